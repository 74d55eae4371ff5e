// Platform trace library: one printf-style trace call used by the browser
// service, the browser process, the media peer, the vehicle-data library and
// the MirrorLink service.
#ifndef ZUNDER_QD_LOG_H
#define ZUNDER_QD_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

// Trace levels in use; a larger number is more severe.
enum {
  QD_LOG_LEVEL_SAMPLE = 32,
  QD_LOG_LEVEL_DETAIL = 64,
  QD_LOG_LEVEL_NORMAL = 128,
  QD_LOG_LEVEL_ERROR = 160,
  QD_LOG_LEVEL_FATAL = 192
};

// Writes one trace line to standard error: UTC time, level, category and
// subcategory (hex), "file:line function", then the formatted text. The line
// is formatted only when `level` is at or above the threshold (default 128,
// environment variable "ZUNDER_LOG_LEVEL" read once, decimal or 0x hex).
// Thread-safe; a line is written with one write call, so lines of concurrent
// threads never interleave.
void qd_log_print(const char* file, const char* function, int line, int level,
                  int category, int subcategory, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

// The current threshold, and a way to change it at run time (tests).
int qd_log_threshold(void);
void qd_log_set_threshold(int level);

// Test hook: when set, every admitted line goes to `sink` (with the formatted
// text alone, without time or location) instead of standard error. Pass a null
// sink to restore standard error. `context` is handed back unchanged.
typedef void (*qd_log_sink)(void* context, int level, int category,
                            int subcategory, const char* function,
                            const char* text);
void qd_log_set_sink(qd_log_sink sink, void* context);

// The same hook with the caller's source file and line as well (null file
// handed on as an empty text). Setting either hook replaces the other.
typedef void (*qd_log_located_sink)(void* context, const char* file, int line, int level,
                                    int category, int subcategory, const char* function,
                                    const char* text);
void qd_log_set_located_sink(qd_log_located_sink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif
