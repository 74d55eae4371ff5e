#ifndef VELMORA_IAP_SCOPE_TRACE_H
#define VELMORA_IAP_SCOPE_TRACE_H

#include <stdarg.h>
#include <stdint.h>

#include "DaxDumpMetapool.h"
#include "DaxLogEx.h"

namespace SDK {

/// The log of one facade method, bridge relay or state member, kept on the
/// caller's stack: an entry line "<method> =>: <arguments>" (or
/// "<method> =>" without arguments) when it opens, and an exit line
/// "<method> <=: <result>" with " - <message>" when a message is set. Both
/// are written at the scope's level when the unit's logger admits it (and
/// the level is below 6); nothing is formatted otherwise. One thread uses
/// a scope.
class ScopeTrace {
 public:
  ScopeTrace(const DaxLogEx::Logger& logger, int32_t level, int line, const char* source, const char* function);
  ~ScopeTrace();
  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

  /// True when the scope's lines are written.
  bool Admitted() const { return m_admitted; }
  /// Formats the method text (when admitted).
  void Method(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// Formats the argument text (when admitted) and writes the entry line;
  /// null writes the entry line without arguments.
  void Enter(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// Sets the exit line's message (the logger's formats, "%e" included);
  /// null or "" clears it. Nothing is kept when the scope is not admitted.
  void SetMessage(const char* fmt, ...);
  /// The result the exit line carries; returns it.
  VelmoraError Return(VelmoraError result) {
    m_result = result;
    return result;
  }
  /// The method text (empty when not admitted).
  const char* MethodText() const { return m_method; }

 private:
  const DaxLogEx::Logger& m_logger;
  int32_t m_level;
  int m_line;
  const char* m_source;
  const char* m_function;
  bool m_admitted;
  VelmoraError m_result;
  char m_method[192];
  char m_message[320];
};

/// A text stream that writes each line to a logger at level 0 (metapool
/// dumps), with the source, function and line of the dump.
class LogTextStream final : public IDaxTextStream {
 public:
  LogTextStream(const DaxLogEx::Logger& logger, int line, const char* source, const char* function)
      : m_logger(logger), m_line(line), m_source(source), m_function(function) {}
  void WriteLine(const char* line) override;

 private:
  const DaxLogEx::Logger& m_logger;
  int m_line;
  const char* m_source;
  const char* m_function;
};

}  // namespace SDK

/// A scope named scope at level on the unit's logger s_log.
#define VELMORA_IAP_SCOPE(scope, log, level) SDK::ScopeTrace scope((log), (level), __LINE__, __FILE__, __func__)

#endif  // VELMORA_IAP_SCOPE_TRACE_H
