/*
 * Writes paired entry and exit lines around one operation, and sends dump text to the log a line
 * at a time. The constructor decides once whether the scope logs, and the other calls return at
 * once when it does not. Method has to come before Enter, because both the entry line and the
 * destructor's exit line print the text it stored. The result and message set in between wait in
 * the object until it goes out of scope.
 */
#include "VelmoraIAPScopeTrace.h"

namespace SDK {

namespace {

// Levels above fatal are never written by a scope.
const int32_t kScopeLevelLimit = 6;

}  // namespace

ScopeTrace::ScopeTrace(const DaxLogEx::Logger& logger, int32_t level, int line, const char* source,
                       const char* function)
    : m_logger(logger),
      m_level(level),
      m_line(line),
      m_source(source),
      m_function(function),
      m_admitted(level < kScopeLevelLimit && logger.Admits(level)),
      m_result(DAX_OK) {
  // Empty texts keep MethodText and the exit line well defined when Method or SetMessage was not
  // called.
  m_method[0] = '\0';
  m_message[0] = '\0';
}

ScopeTrace::~ScopeTrace() {
  if (!m_admitted) return;
  if (m_message[0])
    DaxLogEx::Message(m_logger, m_level, m_line, m_source, m_function, "%s <=: %e - %s", m_method, m_result,
                      m_message);
  else
    DaxLogEx::Message(m_logger, m_level, m_line, m_source, m_function, "%s <=: %e", m_method, m_result);
}

void ScopeTrace::Method(const char* fmt, ...) {
  if (!m_admitted) return;
  va_list args;
  va_start(args, fmt);
  DaxLogEx::FormatV(m_method, sizeof m_method, fmt, args);
  va_end(args);
}

void ScopeTrace::Enter(const char* fmt, ...) {
  if (!m_admitted) return;
  if (!fmt || !*fmt) {
    DaxLogEx::Message(m_logger, m_level, m_line, m_source, m_function, "%s =>", m_method);
    return;
  }
  char arguments[384];
  va_list args;
  va_start(args, fmt);
  DaxLogEx::FormatV(arguments, sizeof arguments, fmt, args);
  va_end(args);
  DaxLogEx::Message(m_logger, m_level, m_line, m_source, m_function, "%s =>: %s", m_method, arguments);
}

void ScopeTrace::SetMessage(const char* fmt, ...) {
  if (!m_admitted) return;
  if (!fmt || !*fmt) {
    m_message[0] = '\0';
    return;
  }
  va_list args;
  va_start(args, fmt);
  DaxLogEx::FormatV(m_message, sizeof m_message, fmt, args);
  va_end(args);
}

void LogTextStream::WriteLine(const char* line) {
  if (m_logger.Admits(DaxLogEx::LEVEL_TRACE))
    DaxLogEx::Message(m_logger, DaxLogEx::LEVEL_TRACE, m_line, m_source, m_function, "%s", line ? line : "");
}

}  // namespace SDK
