// CefWriteJSON: compact JSON of a value tree; Poco escapes the strings.
#include <Poco/JSONString.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>

#include "include/cef_parser.h"
#include "values_impl.h"

namespace {

// Fails on NaN and the infinities, which JSON cannot express; the failure travels up through Write
// and makes the whole result empty.
bool WriteDouble(double value, std::ostream& out) {
  if (!std::isfinite(value)) return false;
  char buffer[64];
  // Gives the shortest digits that read back as the same double, whatever the locale. to_chars
  // adds no terminating zero, so the text ends at result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (result.ec != std::errc()) return false;
  std::string text(buffer, result.ptr);
  // Keep the type across a round trip: 1.0 must not read back as the int 1.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out << text;
  return true;
}

// Keys and string values both come here; the flag makes Poco add the enclosing quotes.
void WriteString(const std::string& utf8, std::ostream& out) {
  Poco::toJSON(utf8, out, Poco::JSON_WRAP_STRINGS);
}

// Writes depth first, straight into the stream. On false the stream may already hold part of the
// document, so the caller has to discard it.
bool Write(const CefValueData& data, std::ostream& out) {
  switch (data.type) {
    case VTYPE_NULL:
      out << "null";
      return true;
    case VTYPE_BOOL:
      out << (data.bool_value ? "true" : "false");
      return true;
    case VTYPE_INT:
      out << data.int_value;
      return true;
    case VTYPE_DOUBLE:
      return WriteDouble(data.double_value, out);
    case VTYPE_STRING:
      WriteString(data.string_value.ToString(), out);
      return true;
    case VTYPE_DICTIONARY: {
      out << '{';
      bool first = true;
      for (const auto& entry : data.dictionary->map()) {
        if (!first) out << ',';
        first = false;
        WriteString(entry.first, out);
        out << ':';
        if (!Write(entry.second, out)) return false;
      }
      out << '}';
      return true;
    }
    case VTYPE_LIST: {
      out << '[';
      bool first = true;
      for (const auto& item : data.list->items()) {
        if (!first) out << ',';
        first = false;
        if (!Write(item, out)) return false;
      }
      out << ']';
      return true;
    }
    // A type without a JSON form here fails the whole tree, not just its own entry.
    default:
      return false;
  }
}

}  // namespace

CefString CefWriteJSON(CefRefPtr<CefValue> node, cef_json_writer_options_t /*options*/) {
  auto* impl = dynamic_cast<CefValueImpl*>(node.get());
  // A null node fails the cast as well and gives an empty string.
  if (!impl) return CefString();
  std::ostringstream out;
  if (!Write(impl->data(), out)) return CefString();
  return CefString(out.str());
}
