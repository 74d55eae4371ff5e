// Writing compact JSON text straight into a string.
#ifndef HOX_UTIL_JSON_WRITER_H
#define HOX_UTIL_JSON_WRITER_H

#include <Poco/JSON/Object.h>

#include <string>

namespace ZIB {
namespace Util {

/// Appends `text` as a JSON string: quotes, backslash escapes for '"', '\\'
/// and the control characters ("\b", "\f", "\n", "\r", "\t", else
/// "\u00XX"); every other byte (UTF-8 included) as it is.
void appendJsonString(std::string& out, const std::string& text);
void appendJsonString(std::string& out, const char* text, std::size_t length);

/// Appends a JSON tree compactly, members in the object's own order (name
/// order for the library's objects), the same text as the library's answers.
void appendJsonObject(std::string& out, const Poco::JSON::Object& object);
void appendJsonValue(std::string& out, const Poco::Dynamic::Var& value);

/// Writes one JSON object member by member, with no tree in between. The
/// members must come in ascending byte order of their names, the order the
/// library's JSON objects write theirs in (checked in debug builds).
class JsonObjectWriter {
 public:
  /// Appends "{".
  explicit JsonObjectWriter(std::string& out);
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  void text(const char* name, const std::string& value);
  void integer(const char* name, long long value);
  void boolean(const char* name, bool value);
  /// Appends the member's name and ":"; the caller appends the value.
  std::string& member(const char* name);
  /// Appends "}"; the writer takes no member after it.
  void end();

 private:
  std::string& _out;
  bool _first;
#ifndef NDEBUG
  std::string _last;
#endif
};

}  // namespace Util
}  // namespace ZIB

#endif
