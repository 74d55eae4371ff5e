// The SOME/IP libraries' logger wrapper: an ara::log context plus the prefix
// "[" pid ": " name "]". A line reads prefix, operation, ":", the number of
// the logging statement, ": " and the text; it is built only when its level
// is enabled.
#pragma once

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "ara/log/logging.h"

namespace ara_common {
namespace logging {

// A number printed in hexadecimal, zero-padded to the width of its type
// ("0x" is the caller's).
template <typename T>
struct HexValue {
  T value;
};
template <typename T>
HexValue<T> Hex(T value) {
  return HexValue<T>{value};
}
template <typename T>
std::ostream& operator<<(std::ostream& out, const HexValue<T>& hex) {
  std::ios::fmtflags flags = out.flags();
  out << std::hex << std::uppercase << std::setfill('0') << std::setw(sizeof(T) * 2)
      << static_cast<unsigned long long>(hex.value);
  out.flags(flags);
  return out;
}

class AraComLogger {
 public:
  // Context "vcso" is the SOME/IP libraries', "vcom" ara::com's.
  AraComLogger(const std::string& ctx_id, const std::string& ctx_description, const std::string& name);

  const std::string& GetPrefix() const { return prefix_; }
  const ara::log::Logger& GetLogger() const { return *logger_; }

  // Writes one line when `level` is enabled: `build(stream)` appends the text
  // and is not called otherwise.
  template <typename Build>
  void Log(ara::log::LogLevel level, const char* operation, int statement, Build&& build) const {
    if (!logger_->IsEnabled(level)) return;
    ara::log::LogStream stream = logger_->WithLevel(level);
    stream << prefix_ << operation << ":" << statement << ": ";
    build(stream);
  }
  template <typename Build>
  void LogFatal(const char* operation, int statement, Build&& build) const {
    Log(ara::log::LogLevel::kFatal, operation, statement, build);
  }
  template <typename Build>
  void LogError(const char* operation, int statement, Build&& build) const {
    Log(ara::log::LogLevel::kError, operation, statement, build);
  }
  template <typename Build>
  void LogWarn(const char* operation, int statement, Build&& build) const {
    Log(ara::log::LogLevel::kWarn, operation, statement, build);
  }
  template <typename Build>
  void LogInfo(const char* operation, int statement, Build&& build) const {
    Log(ara::log::LogLevel::kInfo, operation, statement, build);
  }
  template <typename Build>
  void LogDebug(const char* operation, int statement, Build&& build) const {
    Log(ara::log::LogLevel::kDebug, operation, statement, build);
  }
  template <typename Build>
  void LogVerbose(const char* operation, int statement, Build&& build) const {
    Log(ara::log::LogLevel::kVerbose, operation, statement, build);
  }

 private:
  ara::log::Logger* logger_;
  std::string prefix_;
};

}  // namespace logging
}  // namespace ara_common
