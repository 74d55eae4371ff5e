// A line of ara::log under construction.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace ara {
namespace log {

enum class LogLevel : std::uint8_t {
  kOff = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kVerbose = 6
};

class Logger;

// Collects the parts of one line and emits it in its destructor (or Flush).
// Numbers print in decimal. Not shared between threads.
class LogStream {
 public:
  LogStream(const Logger* logger, LogLevel level, bool enabled);
  LogStream(LogStream&& other) noexcept;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  LogStream& operator=(LogStream&&) = delete;
  ~LogStream();

  // Emits what was collected so far as one line and starts a new one.
  void Flush();

  template <typename T>
  LogStream& operator<<(const T& value) {
    if (enabled_) text_ << value;
    return *this;
  }
  LogStream& operator<<(std::uint8_t value) {
    if (enabled_) text_ << static_cast<unsigned>(value);
    return *this;
  }
  LogStream& operator<<(std::int8_t value) {
    if (enabled_) text_ << static_cast<int>(value);
    return *this;
  }

  bool IsEnabled() const { return enabled_; }

 private:
  const Logger* logger_;
  LogLevel level_;
  bool enabled_;
  std::ostringstream text_;
};

}  // namespace log
}  // namespace ara
