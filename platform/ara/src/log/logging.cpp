/*
 * Turns streamed text into single log lines on standard error, or hands it to a capture hook when
 * one is set. CreateLogger keeps one Logger per context id in a process-wide registry; WithLevel
 * opens a LogStream whose enabled state is fixed at that moment, and Flush or the destructor
 * passes the collected text to Emit. The registry's mutex guards the loggers, hook and application
 * id, while the threshold is a separate atomic read without that lock.
 */
#include "ara/log/logging.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace ara {
namespace log {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kWarn)};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
  CaptureHook hook;
  std::string app_id = "APP";
};

// Never destroyed: loggers are referenced from static objects that may be
// destroyed after this registry would be.
Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kVerbose: return "verbose";
    default: return "off";
  }
}

void Emit(const Logger& logger, LogLevel level, const std::string& text) {
  Registry& registry = GetRegistry();
  // Both are copied under the lock and used after its release, so a hook may itself log or install
  // another hook without deadlocking on the non-recursive mutex.
  CaptureHook hook;
  std::string app_id;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    hook = registry.hook;
    app_id = registry.app_id;
  }
  if (hook) {
    hook(logger.GetId(), level, text);
    return;
  }
  std::string line = app_id + " " + logger.GetId() + " " + LevelName(level) + " " + text + "\n";
  // One write per line, so that lines of concurrent threads never interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

void InitLogging(std::string app_id, std::string, LogLevel level, LogMode) {
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.app_id = std::move(app_id);
  }
  SetLogLevel(level);
}

Logger& CreateLogger(std::string ctx_id, std::string ctx_description) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.loggers.find(ctx_id);
  // A repeated id returns the logger made first and drops the new description. Entries are never
  // erased, so returned references stay valid.
  if (found != registry.loggers.end()) return *found->second;
  auto logger = std::make_unique<Logger>(ctx_id, std::move(ctx_description));
  Logger& result = *logger;
  registry.loggers.emplace(std::move(ctx_id), std::move(logger));
  return result;
}

void SetCaptureHook(CaptureHook hook) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.hook = std::move(hook);
}

LogLevel GetLogLevel() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Logger::Logger(std::string ctx_id, std::string ctx_description)
    : ctx_id_(std::move(ctx_id)), ctx_description_(std::move(ctx_description)) {}

// A level passes when its number is at most the threshold's: with the initial kWarn, kWarn itself
// passes. kOff never does.
bool Logger::IsEnabled(LogLevel level) const noexcept {
  return level != LogLevel::kOff && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

LogStream Logger::WithLevel(LogLevel level) const { return LogStream(this, level, IsEnabled(level)); }

LogStream::LogStream(const Logger* logger, LogLevel level, bool enabled)
    : logger_(logger), level_(level), enabled_(enabled) {}

// Copies the collected text and disables the source, whose destructor would otherwise emit it a
// second time.
LogStream::LogStream(LogStream&& other) noexcept
    : logger_(other.logger_), level_(other.level_), enabled_(other.enabled_) {
  if (enabled_) text_ << other.text_.str();
  other.enabled_ = false;
}

LogStream::~LogStream() { Flush(); }

void LogStream::Flush() {
  if (!enabled_) return;
  std::string text = text_.str();
  if (text.empty()) return;
  // Emptied before emitting, so the destructor that follows an explicit Flush does not repeat the
  // text.
  text_.str(std::string());
  Emit(*logger_, level_, text);
}

}  // namespace log
}  // namespace ara
