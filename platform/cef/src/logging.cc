// The logging back end: the minimum level, the capture handler and the
// writing of finished lines.
#include "include/base/cef_logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::atomic<int> g_min_log_level{cef::logging::LOG_INFO};

// Guards g_handler. The handler is copied out and called without the lock,
// so a handler may log itself.
std::mutex g_handler_mutex;
std::shared_ptr<const cef::logging::LogMessageHandler> g_handler;

const char* BaseName(const char* file) {
  if (!file) return "";
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

std::string SeverityName(int severity) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  if (severity < 0) return "VERBOSE" + std::to_string(-severity);
  if (severity < cef::logging::LOG_NUM_SEVERITIES) return kNames[severity];
  return "UNKNOWN";
}

void WriteToStderr(const char* file, int line, int severity, const char* message) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%02d%02d/%02d%02d%02d.%06ld", local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_usec));
  std::string text = std::string("[") + stamp + ":" + SeverityName(severity) + ":" +
                     BaseName(file) + "(" + std::to_string(line) + ")] " + message + "\n";
  // One write, so that lines of concurrent threads never interleave.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" {

int cef_get_min_log_level(void) { return g_min_log_level.load(std::memory_order_relaxed); }

int cef_get_vlog_level(const char* /*file_start*/, size_t /*n*/) {
  // One verbosity for every file, derived from the minimum level.
  return cef::logging::LOG_INFO - cef_get_min_log_level();
}

void cef_log(const char* file, int line, int severity, const char* message) {
  std::shared_ptr<const cef::logging::LogMessageHandler> handler;
  {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    handler = g_handler;
  }
  const char* text = message ? message : "";
  if (handler && *handler) {
    (*handler)(severity, file, line, text);
  } else {
    WriteToStderr(file, line, severity, text);
  }
  if (severity >= cef::logging::LOG_FATAL) std::abort();
}

}  // extern "C"

namespace cef {
namespace logging {

void SetMinLogLevel(int level) { g_min_log_level.store(level, std::memory_order_relaxed); }

LogMessageHandler SetLogMessageHandler(LogMessageHandler handler) {
  auto next = handler ? std::make_shared<const LogMessageHandler>(std::move(handler))
                      : std::shared_ptr<const LogMessageHandler>();
  std::shared_ptr<const LogMessageHandler> previous;
  {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    previous.swap(g_handler);
    g_handler = next;
  }
  return previous ? *previous : LogMessageHandler();
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  cef_log(file_, line_, severity_, stream_.str().c_str());
}

}  // namespace logging
}  // namespace cef
