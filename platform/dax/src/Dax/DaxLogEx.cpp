/*
 * Formats log lines, filters them by a level per category and writes each to descriptor 2 or hands
 * it to one capture hook. A logger starts with an unresolved threshold; ResolveThreshold works it
 * out from the SetThreshold rules, caches it in the logger and links the logger into a list, so
 * that later rules can update the cached value. MessageV drops what the logger does not admit,
 * expands the text with FormatV, adds a prefix and delivers the line. One mutex guards the rules,
 * the logger list and the hook, and it is held during delivery too.
 */
#include "DaxLogEx.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace DaxLogEx {
namespace {

constexpr int32_t kDefaultThreshold = LEVEL_WARNING;

// Loggers are chained through their own next field and nothing here unlinks them, so a logger must
// stay alive once it has been resolved.
struct LoggerRegistry {
  std::mutex mutex;
  const Logger* loggers = nullptr;                       // every resolved logger
  std::vector<std::pair<std::string, int32_t>> rules;  // SetThreshold calls, in order
  CaptureHook hook = nullptr;
  void* hook_context = nullptr;
};

LoggerRegistry& loggerRegistry() {
  static LoggerRegistry* r = new LoggerRegistry;  // never destroyed: loggers log until the very end
  return *r;
}

// Call with the registry mutex held. The last matching prefix wins: after the rules "Dax" at info
// and "DaxNet" at error, "DaxNetHttp" gets error, "DaxTool" gets info and "Other" keeps the
// default.
int32_t ThresholdFor(const LoggerRegistry& r, const char* category) {
  int32_t level = kDefaultThreshold;
  for (const auto& rule : r.rules) {
    if (strncmp(category, rule.first.c_str(), rule.first.size()) == 0) level = rule.second;
  }
  return level;
}

// Gives "" instead of null, so callers can pass the result straight to strncmp and std::string.
const char* CategoryOf(const Logger& logger) {
  return logger.description && logger.description->category ? logger.description->category : "";
}


const char* ErrorName(VelmoraError e) {
  switch (e) {
    case DAX_OK: return "ok";
    case DAXERR_UNEXPECTED: return "unexpected";
    case DAXERR_INVALID_ARG: return "invalid argument";
    case DAXERR_OUT_OF_MEMORY: return "out of memory";
    case DAXERR_NOT_AVAILABLE: return "not available";
    case DAXERR_CANCELLED: return "cancelled";
    case DAXERR_UNBLOCKED: return "unblocked";
    case DAXERR_NOT_IMPLEMENTED: return "not implemented";
    case DAXERR_INVALID_REQUEST: return "invalid request";
    case DAXERR_NOT_APPLICABLE: return "not applicable";
    case DAXERR_WRONG_SOURCE: return "wrong source";
    case DAXERR_NOT_MINE: return "not for this factory";
    case DAXERR_TIMEOUT: return "timeout";
    case DAXERR_WRONG_TYPE: return "wrong type";
    case DAXERR_BUSY: return "busy";
    case DAXERR_NOT_CONNECTED: return "not connected";
    case DAXERR_CORRUPT: return "corrupt data";
    case DAXERR_MORE_DATA: return "more data needed";
    case DAXERR_CHANGED: return "changed";
    case DAXERR_END_OF_FILE: return "end of file";
    case DAXERR_NOT_FOUND_OBJECT: return "object not found";
    case DAXERR_NOT_FOUND: return "not found";
    case DAXERR_NOT_SUPPORTED: return "not supported";
    // Null makes FormatV print the bare number.
    default: return nullptr;
  }
}

const char* LevelName(int32_t level) {
  switch (level) {
    case LEVEL_FINEST: return "finest";
    case LEVEL_TRACE: return "trace";
    case LEVEL_DEBUG: return "debug";
    case LEVEL_INFO: return "info";
    case LEVEL_WARNING: return "warning";
    case LEVEL_ERROR: return "error";
    case LEVEL_FATAL: return "fatal";
    // Levels past either end take the name of the nearest end.
    default: return level < LEVEL_FINEST ? "finest" : "fatal";
  }
}

// Appends to a bounded buffer and keeps counting what would not fit, as
// snprintf does.
struct Sink {
  char* buffer;
  size_t size;
  size_t length;
  void put(const char* text, size_t n) {
    if (length < size) {
      // One byte stays reserved for the final NUL: with size 8 and length 5 there is room for 2
      // more characters.
      size_t room = size - 1 - length;
      memcpy(buffer + length, text, n < room ? n : room);
    }
    // Counts the full n even when the copy was cut, which tells the caller how large a buffer the
    // whole text needs.
    length += n;
  }
  void putf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char tmp[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof tmp) {
      put(tmp, static_cast<size_t>(n));
      return;
    }
    // The text did not fit in tmp, but n is now its exact length, so a second pass fills a string
    // of that size. The argument list has to be restarted because the first vsnprintf used it up.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(args, fmt);
    vsnprintf(&big[0], big.size(), fmt, args);
    va_end(args);
    put(big.data(), static_cast<size_t>(n));
  }
};

}  // namespace

int32_t ResolveThreshold(const Logger& logger) {
  LoggerRegistry& r = loggerRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Read again under the lock, because another thread may have resolved this logger meanwhile.
  // Linking it twice could point next back at the logger itself, and the walk in SetThreshold
  // would not end.
  int32_t t = DaxInterlockedRead(&logger.threshold);
  if (t != kThresholdUnresolved) return t;
  logger.next = r.loggers;
  r.loggers = &logger;
  t = ThresholdFor(r, CategoryOf(logger));
  // Linking and storing happen under one lock, so a SetThreshold call either is already among the
  // rules used here or finds the logger in the list.
  DaxInterlockedExchange(&logger.threshold, t);
  return t;
}

// Expands printf-style text with three differences: %e takes a VelmoraError, %T takes an engine
// time, and %p prints bare hex digits. Returns the full length even if the buffer was too small,
// as Sink counts it. The caller's args stay unread, since the work is done on a copy.
int FormatV(char* buffer, size_t size, const char* fmt, va_list args) {
  Sink out{buffer, size, 0};
  if (!fmt) fmt = "(null format)";
  va_list ap;
  va_copy(ap, args);
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      const char* next = strchr(p, '%');
      size_t n = next ? static_cast<size_t>(next - p) : strlen(p);
      out.put(p, n);
      p += n;
      continue;
    }
    // One conversion: flags, width, precision, length, conversion letter.
    const char* start = p++;
    // The conversion is rebuilt piece by piece so that vsnprintf can format this one argument. A
    // '*' stays in the spec, and its int is taken from the list here, in the order the arguments
    // were passed.
    std::string spec = "%";
    while (*p && strchr("-+ #0", *p)) spec += *p++;
    int star_width = 0, star_precision = 0;
    bool has_star_width = false, has_star_precision = false;
    if (*p == '*') {
      has_star_width = true;
      star_width = va_arg(ap, int);
      spec += '*';
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    if (*p == '.') {
      spec += *p++;
      if (*p == '*') {
        has_star_precision = true;
        star_precision = va_arg(ap, int);
        spec += '*';
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec += *p++;
      }
    }
    std::string length;
    while (*p && strchr("hlLqjzt", *p)) length += *p++;
    char conv = *p;
    // The format ended inside a conversion: "50%" prints its "%" as it stands.
    if (!conv) {
      out.put(start, static_cast<size_t>(p - start));
      break;
    }
    ++p;
    // Captures by reference, so the %s and %p cases can change length or conv before calling it.
    auto emit = [&](auto value) {
      std::string f = spec + length + conv;
      if (has_star_width && has_star_precision)
        out.putf(f.c_str(), star_width, star_precision, value);
      else if (has_star_width)
        out.putf(f.c_str(), star_width, value);
      else if (has_star_precision)
        out.putf(f.c_str(), star_precision, value);
      else
        out.putf(f.c_str(), value);
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    switch (conv) {
      case '%':
        out.put("%", 1);
        break;
      case 'e': {  // VelmoraError
        VelmoraError e = va_arg(ap, VelmoraError);
        const char* name = ErrorName(e);
        if (name)
          out.putf("%d (%s)", e, name);
        else
          out.putf("%d", e);
        break;
      }
      case 'T': {  // engine time
        int64_t t = va_arg(ap, int64_t);
        // Negating as unsigned keeps the most negative int64_t well defined.
        uint64_t magnitude = t < 0 ? 0 - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
        uint64_t ms = magnitude / DAX_TIME_UNITS_PER_MS;
        // 3661005 ms prints as 01:01:01.005. Hours are not wrapped at 24.
        out.putf("%s%02llu:%02llu:%02llu.%03llu", t < 0 ? "-" : "",
                 static_cast<unsigned long long>(ms / 3600000), static_cast<unsigned long long>(ms / 60000 % 60),
                 static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
        break;
      }
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        // The type given to va_arg must match what the caller passed. The h and hh lengths fall
        // through to int, because variadic arguments are promoted to it.
        if (length == "ll" || length == "q" || length == "j")
          emit(va_arg(ap, long long));
        else if (length == "l" || length == "z" || length == "t")
          emit(va_arg(ap, long));
        else
          emit(va_arg(ap, int));
        break;
      case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': case 'E':
        if (length == "L")
          emit(va_arg(ap, long double));
        else
          emit(va_arg(ap, double));
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        // A length modifier is dropped, so the argument is read as a narrow string.
        length.clear();
        emit(s ? s : "(null)");
        break;
      }
      case 'p': {
        // Bare hex digits: the engine's lines write "0x%p".
        length = "ll";
        conv = 'x';
        emit(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
        break;
      }
      case 'n':
        // Never write through a log argument.
        (void)va_arg(ap, void*);
        break;
      default:
        // An unknown letter is copied through as written, and no argument is taken for it.
        out.put(start, static_cast<size_t>(p - start));
        break;
    }
#pragma GCC diagnostic pop
  }
  va_end(ap);
  // With size 0 nothing is written, not even the NUL. Otherwise the NUL goes after the text, or
  // into the last byte when the text was cut.
  if (size > 0) buffer[out.length < size ? out.length : size - 1] = '\0';
  return static_cast<int>(out.length);
}

void MessageV(const Logger& logger, int32_t level, int line, const char* source, const char* function,
              const char* fmt, va_list args) {
  if (!logger.Admits(level)) return;

  char text[1024];
  va_list copy;
  va_copy(copy, args);
  // Formats from a copy, because a second pass over args is needed if the text is too long. A text
  // of 1500 characters returns 1500 here and is then formatted again into 1501 bytes.
  int needed = FormatV(text, sizeof text, fmt, copy);
  va_end(copy);
  std::string long_text;
  const char* body = text;
  if (needed >= static_cast<int>(sizeof text)) {
    long_text.resize(static_cast<size_t>(needed) + 1);
    FormatV(&long_text[0], long_text.size(), fmt, args);
    body = long_text.c_str();
  }
  // Keeps only the part after the last slash: "a/b/c.cpp" becomes "c.cpp".
  const char* file = source ? strrchr(source, '/') : nullptr;
  file = file ? file + 1 : (source ? source : "?");
  std::string out = "[" + std::string(CategoryOf(logger)) + "] " + LevelName(level) + " " + file + ":" +
                    std::to_string(line) + " " + (function ? function : "?") + ": " + body;

  LoggerRegistry& r = loggerRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.hook) {
    // Runs with the registry mutex held, so the hook must not log or call SetThreshold or
    // SetCaptureHook: the mutex is not recursive. The line it receives has no newline.
    r.hook(r.hook_context, level, CategoryOf(logger), out.c_str());
    return;
  }
  out += '\n';
  // One write per line so that lines of different threads never interleave.
  ssize_t ignored = ::write(2, out.data(), out.size());
  (void)ignored;
}

void Message(const Logger& logger, int32_t level, int line, const char* source, const char* function,
             const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MessageV(logger, level, line, source, function, fmt, args);
  va_end(args);
}

// Sets the level for the categories starting with prefix; null counts as "". The change reaches
// resolved loggers at once and later ones through the stored rule.
void SetThreshold(const char* prefix, int32_t level) {
  LoggerRegistry& r = loggerRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string p = prefix ? prefix : "";
  // Rules apply in order, the last match wins; a new rule for a prefix
  // replaces the old one, and "" resets everything below it.
  for (auto it = r.rules.begin(); it != r.rules.end();) {
    // Drops each rule whose prefix starts with the new one: a rule for "DaxNet" removes "DaxNet"
    // and "DaxNetHttp" but leaves "Dax".
    if (it->first.compare(0, p.size(), p) == 0)
      it = r.rules.erase(it);
    else
      ++it;
  }
  r.rules.emplace_back(p, level);
  // Resolved loggers do not look at the rules again, so their cached level is overwritten. The new
  // rule is the last one and wins, so level can be stored without calling ThresholdFor.
  for (const Logger* l = r.loggers; l; l = l->next) {
    if (strncmp(CategoryOf(*l), p.c_str(), p.size()) == 0) DaxInterlockedExchange(&l->threshold, level);
  }
}

// A null hook sends lines back to descriptor 2. Since hooks run under the same mutex, the old hook
// is no longer running when this returns, and its context can then be released.
void SetCaptureHook(CaptureHook hook, void* context) {
  LoggerRegistry& r = loggerRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.hook = hook;
  r.hook_context = context;
}

}  // namespace DaxLogEx
