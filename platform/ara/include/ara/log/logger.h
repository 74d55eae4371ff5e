// One logging context of ara::log.
#pragma once

#include <cstdint>
#include <string>

#include "ara/log/logstream.h"

namespace ara {
namespace log {

class Logger {
 public:
  Logger(std::string ctx_id, std::string ctx_description);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Whether a line of `level` would be emitted; read without a lock.
  bool IsEnabled(LogLevel level) const noexcept;

  // A stream that emits its text as one line when it is destroyed; a stream
  // of a disabled level collects and emits nothing.
  LogStream WithLevel(LogLevel level) const;
  LogStream LogFatal() const { return WithLevel(LogLevel::kFatal); }
  LogStream LogError() const { return WithLevel(LogLevel::kError); }
  LogStream LogWarn() const { return WithLevel(LogLevel::kWarn); }
  LogStream LogInfo() const { return WithLevel(LogLevel::kInfo); }
  LogStream LogDebug() const { return WithLevel(LogLevel::kDebug); }
  LogStream LogVerbose() const { return WithLevel(LogLevel::kVerbose); }

  const std::string& GetId() const { return ctx_id_; }
  const std::string& GetDescription() const { return ctx_description_; }

 private:
  std::string ctx_id_;
  std::string ctx_description_;
};

}  // namespace log
}  // namespace ara
