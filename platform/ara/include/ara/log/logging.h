// ara::log: the runtime's logging front end. Loggers are made per context
// (a short id and a description) and share one process-wide level. Lines go
// to standard error, or to a capture hook that tests install.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ara/log/logger.h"
#include "ara/log/logstream.h"

namespace ara {
namespace log {

enum class LogMode : std::uint8_t { kRemote = 0x01, kFile = 0x02, kConsole = 0x04 };

// Sets the application id, its description and the process-wide level: a
// line of level L is built only when L <= level (1 fatal ... 6 verbose).
void InitLogging(std::string app_id, std::string app_description, LogLevel level,
                 LogMode mode = LogMode::kConsole);

// The logger of a context; the same object for the same id. Never null; it
// lives until process exit.
Logger& CreateLogger(std::string ctx_id, std::string ctx_description);

// Test hook: every emitted line goes to `hook` (context id, level, text)
// instead of standard error; an empty function restores standard error.
using CaptureHook = std::function<void(const std::string& ctx_id, LogLevel level, const std::string& text)>;
void SetCaptureHook(CaptureHook hook);

// The process-wide level, also settable at run time.
LogLevel GetLogLevel();
void SetLogLevel(LogLevel level);

}  // namespace log
}  // namespace ara
