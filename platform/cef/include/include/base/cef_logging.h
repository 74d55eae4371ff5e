// The web engine's logging: LOG(INFO|WARNING|ERROR|FATAL) << ... and verbose
// VLOG(n) << ..., gated by a process-wide minimum log level. A statement that
// is gated off does not evaluate its stream operands.
//
// Gating: LOG(severity) is written when severity >= GetMinLogLevel(); VLOG(n)
// is written when n <= GetVlogLevel(), the verbosity, which is
// LOG_INFO - GetMinLogLevel(): at the default level (LOG_INFO) VLOG(0) is
// written and VLOG(1) is not; at level -1, VLOG(1) is written too.
//
// Lines go to standard error as "[MMDD/HHMMSS.uuuuuu:SEVERITY:file(line)] text"
// (one write per line), or to the handler installed with
// SetLogMessageHandler. LOG(FATAL) aborts the process after writing.
#ifndef CEF_INCLUDE_BASE_CEF_LOGGING_H_
#define CEF_INCLUDE_BASE_CEF_LOGGING_H_

#include <cstddef>
#include <functional>
#include <sstream>
#include <string>

#include "include/internal/cef_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The minimum severity that is written.
CEF_EXPORT int cef_get_min_log_level(void);
// The verbosity for `file_start` (`n` bytes): the highest VLOG level written.
CEF_EXPORT int cef_get_vlog_level(const char* file_start, size_t n);
// Writes one finished line of `severity` (negative: verbose level -severity).
CEF_EXPORT void cef_log(const char* file, int line, int severity,
                        const char* message);

#ifdef __cplusplus
}
#endif

namespace cef {
namespace logging {

typedef int LogSeverity;
const LogSeverity LOG_VERBOSE = -1;
const LogSeverity LOG_INFO = 0;
const LogSeverity LOG_WARNING = 1;
const LogSeverity LOG_ERROR = 2;
const LogSeverity LOG_FATAL = 3;
const LogSeverity LOG_NUM_SEVERITIES = 4;

// The minimum level that is written (default LOG_INFO).
inline int GetMinLogLevel() { return cef_get_min_log_level(); }
// Sets the minimum level, process-wide; any thread.
CEF_EXPORT void SetMinLogLevel(int level);
// The verbosity: VLOG(n) is written when n is at most this.
inline int GetVlogLevel(const char* file) {
  return cef_get_vlog_level(file, file ? std::char_traits<char>::length(file) : 0);
}

// Receives every admitted line instead of standard error: the severity
// (negative for VLOG(n): -n), the source file and line, and the text alone.
// Called on the logging thread, never while the logging holds its lock.
typedef std::function<void(int severity, const char* file, int line,
                           const std::string& message)>
    LogMessageHandler;
// Installs `handler` (an empty one restores standard error) and returns the
// one it replaces. Meant for tests that capture the lines.
CEF_EXPORT LogMessageHandler SetLogMessageHandler(LogMessageHandler handler);

// One line under construction; the destructor hands it to cef_log.
class CEF_EXPORT LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // The stream the statement writes its text into.
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
};

// Turns the stream expression into void, so that LOG can sit in a ?: whose
// other branch is (void)0. & binds more loosely than << and tighter than ?:.
class LogMessageVoidify {
 public:
  LogMessageVoidify() {}
  void operator&(std::ostream&) {}
};

}  // namespace logging
}  // namespace cef

#define CEF_LAZY_STREAM_(stream, condition) \
  !(condition) ? (void)0 : ::cef::logging::LogMessageVoidify() & (stream)

// Whether LOG(severity) is written now.
#define LOG_IS_ON(severity) \
  ((::cef::logging::LOG_##severity) >= ::cef::logging::GetMinLogLevel())
// Whether VLOG(verbose_level) is written now.
#define VLOG_IS_ON(verbose_level) \
  ((verbose_level) <= ::cef::logging::GetVlogLevel(__FILE__))

#define LOG_STREAM(severity)                                                  \
  ::cef::logging::LogMessage(__FILE__, __LINE__, ::cef::logging::LOG_##severity) \
      .stream()
#define VLOG_STREAM(verbose_level) \
  ::cef::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream()

#define LOG(severity) CEF_LAZY_STREAM_(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  CEF_LAZY_STREAM_(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))
#define VLOG(verbose_level) \
  CEF_LAZY_STREAM_(VLOG_STREAM(verbose_level), VLOG_IS_ON(verbose_level))

// Aborts with a FATAL line when `condition` is false; always checked.
#define CHECK(condition)                                                  \
  CEF_LAZY_STREAM_(::cef::logging::LogMessage(__FILE__, __LINE__,         \
                                              ::cef::logging::LOG_FATAL)  \
                           .stream()                                      \
                       << "Check failed: " #condition ". ",               \
                   !(condition))

// CHECK in debug builds; in release builds the condition is not evaluated.
#ifdef NDEBUG
#define DCHECK_IS_ON() 0
#define DCHECK(condition) CEF_LAZY_STREAM_(LOG_STREAM(FATAL), false && (condition))
#else
#define DCHECK_IS_ON() 1
#define DCHECK(condition) CHECK(condition)
#endif

#define NOTREACHED() DCHECK(false)

#endif  // CEF_INCLUDE_BASE_CEF_LOGGING_H_
