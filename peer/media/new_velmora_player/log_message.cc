#include "log_message.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <zunder/qd_log.h>

namespace base {
namespace logging {

namespace {

// The process's first record fixes the start; a function-local static is
// initialised exactly once, so concurrent first records agree on it.
std::chrono::system_clock::time_point StartTime() {
  static const std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  return start;
}

}  // namespace

unsigned int CurrentThreadId() {
  return static_cast<unsigned int>(static_cast<std::uintptr_t>(pthread_self()));
}

LogMessage::LogMessage(int level, const std::string& file, const std::string& function,
                       unsigned int thread_id, int line)
    : level_(level), file_(file), function_(function), line_(line) {
  const std::chrono::system_clock::time_point start = StartTime();
  const long long ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start)
          .count();
  stream_ << '[' << ticks / 1000 << "][" << std::hex << static_cast<unsigned int>(getpid()) << "]["
          << thread_id << ']' << std::dec;
}

LogMessage::~LogMessage() {
  try {
    const std::string text = stream_.str();
    qd_log_print(file_.c_str(), function_.c_str(), line_, level_, kTraceId, kTraceSubId, "%s",
                 text.c_str());
  } catch (...) {
    // A record that cannot be built is lost; logging never ends the caller.
  }
}

}  // namespace logging
}  // namespace base
