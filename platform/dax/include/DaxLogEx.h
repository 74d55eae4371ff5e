#ifndef DAX_LOG_EX_H
#define DAX_LOG_EX_H

#include <stdarg.h>

#include "DaxAtomic.h"
#include "DaxTypes.h"

/// The engine's logging. Each source unit owns one static Logger built from a
/// Description; a message is formatted only when the logger's threshold, read
/// atomically, admits its level.
///
/// Levels: -1 below trace, 0 trace, 1 debug, 2 info, 3 warning, 4 error,
/// 5 fatal. Formats are printf-style; in addition "%e" prints a VelmoraError
/// (argument: VelmoraError) and "%T" an engine time (argument: DaxTime).
namespace DaxLogEx {

/// Log levels.
enum Level : int32_t {
  LEVEL_FINEST = -1,
  LEVEL_TRACE = 0,
  LEVEL_DEBUG = 1,
  LEVEL_INFO = 2,
  LEVEL_WARNING = 3,
  LEVEL_ERROR = 4,
  LEVEL_FATAL = 5,
};

/// What a source unit tells about its logger.
struct Description {
  const char* category;    ///< Category path, such as "Velmora/iAP/device".
  const char* class_name;  ///< Class logged by the unit.
  uint32_t flags;          ///< Free use of the unit; kept with the logger.
};

/// Threshold value of a logger whose threshold has not been looked up yet:
/// it admits every level, so that the first message looks it up.
constexpr int32_t kThresholdUnresolved = -0x7FFFFFFF;

struct Logger;
/// Looks the logger's threshold up (first use) and returns it. Engine use:
/// Logger::Admits calls it.
DAX_API int32_t ResolveThreshold(const Logger& logger);

/// One logger per source unit. Constant-initialised, so that loggers of a
/// plug-in need no constructor to run before their first use.
struct Logger {
  /// A logger for description; its threshold is looked up at the first message.
  constexpr explicit Logger(const Description& d)
      : description(&d), threshold(kThresholdUnresolved), next(nullptr) {}

  /// True when a message of level would be written. Callers test this (or
  /// use DAXLOG) before calling Message, so that nothing is formatted when
  /// the level is filtered.
  bool Admits(int32_t level) const {
    int32_t t = DaxInterlockedRead(&threshold);
    if (t == kThresholdUnresolved) t = ResolveThreshold(*this);
    return level >= t;
  }

  const Description* description;  ///< The unit's description.
  mutable volatile int32_t threshold;  ///< Lowest level written; read atomically.
  mutable const Logger* next;  ///< Link in the engine's list of known loggers (engine use).
};

/// Writes one message of level when the logger admits it: line, source path
/// and function of the call, and the formatted text. Thread-safe.
DAX_API void Message(const Logger& logger, int32_t level, int line, const char* source,
                     const char* function, const char* fmt, ...);
/// As Message, with a va_list.
DAX_API void MessageV(const Logger& logger, int32_t level, int line, const char* source,
                      const char* function, const char* fmt, va_list args);

/// Sets the threshold of every logger whose category begins with prefix (all
/// for "" or null), now and for loggers resolved later; settings made
/// earlier for longer prefixes under it are replaced, other categories keep
/// theirs. The default threshold is 3 (warning).
DAX_API void SetThreshold(const char* prefix, int32_t level);

/// Receives each written line (without the final newline) instead of
/// standard error, with the level and the logger's category.
typedef void (*CaptureHook)(void* context, int32_t level, const char* category, const char* line);
/// Sends written lines to hook (null: back to standard error). Meant for tests.
DAX_API void SetCaptureHook(CaptureHook hook, void* context);

/// Formats fmt with the logger's conversions ("%e", "%T" and printf's) into
/// buffer of size bytes, always NUL-terminated when size > 0; returns the
/// length the full text would have.
DAX_API int FormatV(char* buffer, size_t size, const char* fmt, va_list args);

}  // namespace DaxLogEx

/// Logs through a source unit's logger when it admits level; the arguments
/// are evaluated only then.
#define DAXLOG(logger, level, ...)                                                   \
  do {                                                                               \
    if ((logger).Admits(level))                                                      \
      DaxLogEx::Message((logger), (level), __LINE__, __FILE__, __func__, __VA_ARGS__); \
  } while (0)

#endif  // DAX_LOG_EX_H
