#ifndef DAX_HTTP_HEADERS_H
#define DAX_HTTP_HEADERS_H

#include <stdarg.h>

#include "DaxTypes.h"

/// The first line and the header fields of an HTTP request or response, as
/// the engine's HTTP server and client send them: fields go out in the
/// order added, with the names as written. Operations that allocate return
/// 12 when memory runs out and leave the headers unchanged. Not
/// thread-safe: the owner guards it.
class DAX_API DaxHTTPHeaders {
 public:
  DaxHTTPHeaders();
  ~DaxHTTPHeaders();
  DaxHTTPHeaders(const DaxHTTPHeaders&) = delete;
  DaxHTTPHeaders& operator=(const DaxHTTPHeaders&) = delete;

  /// Sets the first line ("HTTP/1.1 200 OK", "POST /path HTTP/1.1"): 0, 11
  /// (also for a line break in it), 12.
  VelmoraError SetStatusLine(const char* line);
  /// The first line; "" when none is set.
  const char* GetStatusLine() const;
  /// The status code of a response's first line, or 0 when it has none.
  int GetStatusCode() const;
  /// Appends a field; a name already present is added again: 0, 12, or 11
  /// for an empty name, a name with ':' and a name or value with a line
  /// break (it would start a field, or the body, of its own).
  VelmoraError Add(const char* name, const char* value);
  /// Appends a field with a printf-style formatted value.
  VelmoraError AddFormat(const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  /// The value of the first field with this name (ASCII case ignored), or null.
  const char* Get(const char* name) const;
  /// Removes every field with this name: 0, or 118 when there was none.
  VelmoraError Remove(const char* name);
  /// Removes the first line and every field.
  void RemoveAll();
  /// Number of fields.
  uint32_t Count() const;
  /// Name of field i (0 first), or null past the end.
  const char* NameAt(uint32_t i) const;
  /// Value of field i, or null past the end.
  const char* ValueAt(uint32_t i) const;
  /// Adds "DATE" with the current time in the form of RFC 7231 (IMF-fixdate).
  VelmoraError SetDate();
  /// Adds "USER-AGENT" with the engine's DLNA product tokens.
  VelmoraError SetUserAgentDLNA();
  /// Adds "SERVER" with the engine's product tokens (OS, UPnP/1.0, engine).
  VelmoraError SetServer();
  /// The product tokens SetServer and SetUserAgentDLNA send.
  static const char* ProductTokens();

 private:
  struct Fields;
  Fields* m_fields;
};

#endif  // DAX_HTTP_HEADERS_H
