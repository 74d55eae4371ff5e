// The application file of a process using ara::com: where the SOME/IP daemon
// listens, how packets are processed, the thread pools and their workers,
// the receive-buffer size and the log level (docs/someip-runtime.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "ara/log/logstream.h"

namespace ara {
namespace com {
namespace configuration {

enum class MemoryMode : std::uint8_t { kDefault = 0 };

enum class ProcessingMode : std::uint8_t { kThreadDriven = 0, kPolling = 1 };

class Configuration {
 public:
  // The built-in values: daemon at "/tmp/someipd" port 42, thread-driven,
  // pools "" (2 workers), "Proxy" and "ProxyMethod" (1 each), 65536-byte
  // receive buffers, log level 3, 2000 ms connection and request time-outs.
  Configuration();

  // Reads an application file; throws std::runtime_error naming the file
  // and the fault when it cannot be read or a value has the wrong type.
  static Configuration FromFile(const std::string& path);

  const std::string& GetSomeIpdIpcDomain() const { return ipc_domain_; }
  std::uint32_t GetSomeIpdIpcPort() const { return ipc_port_; }
  ProcessingMode GetProcessingMode() const { return processing_mode_; }
  // The daemon's Unix socket: "<ipc domain>.<ipc port>".
  std::string GetSomeIpdSocketPath() const;
  // Workers of each thread-pool assignment, by assignment name.
  const std::map<std::string, std::size_t>& GetThreadPools() const { return thread_pools_; }
  std::size_t GetReceiveBufferSize() const { return receive_buffer_size_; }
  ara::log::LogLevel GetLogLevel() const { return log_level_; }
  std::uint32_t GetConnectionTimeoutMs() const { return connection_timeout_ms_; }
  std::uint32_t GetRequestTimeoutMs() const { return request_timeout_ms_; }

  void SetSomeIpdIpc(const std::string& domain, std::uint32_t port) {
    ipc_domain_ = domain;
    ipc_port_ = port;
  }
  void SetReceiveBufferSize(std::size_t size) { receive_buffer_size_ = size; }
  void SetConnectionTimeoutMs(std::uint32_t ms) { connection_timeout_ms_ = ms; }

 private:
  std::string ipc_domain_;
  std::uint32_t ipc_port_;
  ProcessingMode processing_mode_;
  std::map<std::string, std::size_t> thread_pools_;
  std::size_t receive_buffer_size_;
  ara::log::LogLevel log_level_;
  std::uint32_t connection_timeout_ms_;
  std::uint32_t request_timeout_ms_;
};

}  // namespace configuration
}  // namespace com
}  // namespace ara
