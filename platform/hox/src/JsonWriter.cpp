/*
 * Writes Poco JSON values and hand-built objects as compact text at the end of a string the caller
 * owns. appendJsonValue picks the form by the value's type and calls the object and array writers,
 * which call it back for their contents, so recursion goes as deep as the nesting.
 * JsonObjectWriter skips the Poco tree: construct it, add members in name order, then call end.
 */
#include <hox/util/JsonWriter.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>

#include <cassert>
#include <cstring>
#include <sstream>

namespace ZIB {
namespace Util {

// Copies stretches of plain bytes in one go and breaks off just at a byte that needs an escape.
// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it is and is not checked.
void appendJsonString(std::string& out, const char* text, std::size_t length) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = text;  // start of the bytes that need no escape
  const char* const end = text + length;
  for (const char* at = text; at != end; ++at) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and be taken
    // for control characters.
    const unsigned char byte = static_cast<unsigned char>(*at);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(run, static_cast<std::size_t>(at - run));
    run = at + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
  }
  // Adds what follows the last escape, or the whole text when there was none.
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

void appendJsonString(std::string& out, const std::string& text) { appendJsonString(out, text.data(), text.size()); }

namespace {

void appendArray(std::string& out, const Poco::JSON::Array& array) {
  out += '[';
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i != 0) out += ',';
    appendJsonValue(out, array.get(static_cast<unsigned>(i)));
  }
  out += ']';
}

}  // namespace

void appendJsonObject(std::string& out, const Poco::JSON::Object& object) {
  out += '{';
  bool first = true;
  // getNames keeps the object's own order (insertion order when it
  // preserves it, name order otherwise), as Poco's writer does.
  for (const std::string& name : object.getNames()) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, name);
    out += ':';
    appendJsonValue(out, object.get(name));
  }
  out += '}';
}

// Poco's writer sends every character of a text through the stream on its
// own; this one appends to a string. Types it does not know go to Poco's
// writer.
void appendJsonValue(std::string& out, const Poco::Dynamic::Var& value) {
  if (value.isEmpty()) {
    out += "null";
    return;
  }
  const std::type_info& type = value.type();
  if (type == typeid(std::string)) {
    appendJsonString(out, value.extract<std::string>());
  } else if (type == typeid(Poco::JSON::Object::Ptr)) {
    const Poco::JSON::Object::Ptr& object = value.extract<Poco::JSON::Object::Ptr>();
    // A null pointer is written as null rather than dereferenced; arrays are treated alike below.
    if (object.isNull()) out += "null";
    else appendJsonObject(out, *object);
  } else if (type == typeid(Poco::JSON::Array::Ptr)) {
    const Poco::JSON::Array::Ptr& array = value.extract<Poco::JSON::Array::Ptr>();
    if (array.isNull()) out += "null";
    else appendArray(out, *array);
  } else if (type == typeid(Poco::JSON::Object)) {
    appendJsonObject(out, value.extract<Poco::JSON::Object>());
  } else if (type == typeid(Poco::JSON::Array)) {
    appendArray(out, value.extract<Poco::JSON::Array>());
  } else if (type == typeid(bool)) {
    out += value.extract<bool>() ? "true" : "false";
  } else if (value.isInteger()) {
    out += value.convert<std::string>();
  } else {
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text);
    out += text.str();
  }
}

// Keeps a reference to the string, which must outlive the writer. The brace opened here is closed
// by end, so an object without members becomes {}.
JsonObjectWriter::JsonObjectWriter(std::string& out) : _out(out), _first(true) { _out += '{'; }

std::string& JsonObjectWriter::member(const char* name) {
#ifndef NDEBUG
  // Names must rise strictly, so a repeated name fails too: "limit", "offset", "total" passes.
  // Builds with NDEBUG skip the check.
  assert((_first || std::strcmp(_last.c_str(), name) < 0) && "JSON members out of name order");
  _last = name;
#endif
  if (!_first) _out += ',';
  _first = false;
  appendJsonString(_out, name, std::strlen(name));
  _out += ':';
  // The caller must append exactly one value to the returned string before the next member or end.
  return _out;
}

void JsonObjectWriter::text(const char* name, const std::string& value) { appendJsonString(member(name), value); }

void JsonObjectWriter::integer(const char* name, long long value) { member(name) += std::to_string(value); }

void JsonObjectWriter::boolean(const char* name, bool value) { member(name) += value ? "true" : "false"; }

void JsonObjectWriter::end() { _out += '}'; }

}  // namespace Util
}  // namespace ZIB
