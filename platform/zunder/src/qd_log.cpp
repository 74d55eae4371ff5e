/*
 * Filters, formats and delivers trace lines. A call first compares its level with an atomic
 * threshold; an admitted one expands its arguments, then goes either to the installed sink or,
 * with none set, to standard error behind a time and location prefix. A mutex guards the sink
 * state but not the threshold, so rejected calls neither format nor wait for a running sink.
 */
#include <zunder/qd_log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kDefaultThreshold = QD_LOG_LEVEL_NORMAL;

// Base 0 lets strtol pick the radix: "0x80" and "128" both give 128, while a leading zero means
// octal, so "010" gives 8. Trailing text as in "128x", a negative number or one above 0xFFFF
// selects the default.
int ThresholdFromEnvironment() {
  const char* text = std::getenv("ZUNDER_LOG_LEVEL");
  if (text == nullptr || *text == '\0') return kDefaultThreshold;
  char* end = nullptr;
  long value = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || value < 0 || value > 0xFFFF) return kDefaultThreshold;
  return static_cast<int>(value);
}

// The local static is initialised on first use, so tracing from another file's static constructor
// already sees a valid threshold.
std::atomic<int>& Threshold() {
  static std::atomic<int> threshold{ThresholdFromEnvironment()};
  return threshold;
}

// The sink and its context change together, so they share one lock; the lock
// is also held while the sink runs so that a sink being removed is never
// called afterwards.
std::mutex g_sink_mutex;
// At most one of the two sink pointers is non-null, because each setter clears the other.
qd_log_sink g_sink = nullptr;
qd_log_located_sink g_located_sink = nullptr;
void* g_sink_context = nullptr;

std::string FormatText(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  // The first pass consumes the copy, leaving args intact for a second pass. The returned length
  // excludes the terminator: 511 characters still fit in the buffer, 512 need the 513-byte vector.
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, needed);
  std::vector<char> large(static_cast<size_t>(needed) + 1);
  std::vsnprintf(large.data(), large.size(), format, args);
  return std::string(large.data(), static_cast<size_t>(needed));
}

const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" int qd_log_threshold(void) { return Threshold().load(std::memory_order_relaxed); }

extern "C" void qd_log_set_threshold(int level) { Threshold().store(level, std::memory_order_relaxed); }

extern "C" void qd_log_set_sink(qd_log_sink sink, void* context) {
  // Waits for a sink call in progress, so the old context may be released once this returns.
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_located_sink = nullptr;
  g_sink_context = context;
}

extern "C" void qd_log_set_located_sink(qd_log_located_sink sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = nullptr;
  g_located_sink = sink;
  g_sink_context = context;
}

extern "C" void qd_log_print(const char* file, const char* function, int line, int level,
                             int category, int subcategory, const char* format, ...) {
  if (level < qd_log_threshold() || format == nullptr) return;

  va_list args;
  va_start(args, format);
  std::string text = FormatText(format, args);
  va_end(args);

  {
    // The mutex is not recursive: a sink that traces an admitted line or replaces the sink would
    // block itself.
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink != nullptr) {
      g_sink(g_sink_context, level, category, subcategory, function ? function : "", text.c_str());
      return;
    }
    if (g_located_sink != nullptr) {
      g_located_sink(g_sink_context, file ? file : "", line, level, category, subcategory,
                     function ? function : "", text.c_str());
      return;
    }
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);

  char head[256];
  // A prefix longer than 255 characters is cut, but the message text is appended in full.
  std::snprintf(head, sizeof head, "%s.%03ld [%d] [%03X:%03X] %s:%d %s: ", stamp,
                static_cast<long>(now.tv_usec / 1000), level, category, subcategory,
                BaseName(file), line, function ? function : "");
  std::string out = head + text;
  if (out.empty() || out.back() != '\n') out += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}
