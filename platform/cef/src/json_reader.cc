// CefParseJSON on Poco's JSON parser.
#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <limits>
#include <string>

#include "include/cef_parser.h"
#include "values_impl.h"

namespace {

// The deepest nesting accepted, as the web engine's own reader has it; one
// more level is spent on the wrapping list (see Parse).
constexpr std::size_t kMaxDepth = 200;

// Drops every comma that directly (white space aside) precedes a closing '}'
// or ']' and follows a value, outside strings. A comma after '[', '{', ',' or
// ':' stays, so "[,]" and "[1,,]" remain errors.
std::string DropTrailingCommas(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  char last_significant = '\0';
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        last_significant = '"';
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      size_t next = text.find_first_not_of(" \t\r\n", i + 1);
      bool closes = next != std::string::npos && (text[next] == '}' || text[next] == ']');
      bool after_value = last_significant != '\0' && last_significant != '[' &&
                         last_significant != '{' && last_significant != ',' &&
                         last_significant != ':';
      if (closes && after_value) continue;
    }
    out.push_back(c);
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') last_significant = c;
  }
  return out;
}

CefValueData Convert(const Poco::Dynamic::Var& var) {
  CefValueData data;
  if (var.isEmpty()) return data;  // JSON null
  if (var.type() == typeid(Poco::JSON::Object::Ptr)) {
    Poco::JSON::Object::Ptr object = var.extract<Poco::JSON::Object::Ptr>();
    data.type = VTYPE_DICTIONARY;
    data.dictionary = new CefDictionaryValueImpl();
    if (object) {
      for (const auto& member : *object) data.dictionary->map()[member.first] = Convert(member.second);
    }
  } else if (var.type() == typeid(Poco::JSON::Array::Ptr)) {
    Poco::JSON::Array::Ptr array = var.extract<Poco::JSON::Array::Ptr>();
    data.type = VTYPE_LIST;
    data.list = new CefListValueImpl();
    if (array) {
      for (const auto& item : *array) data.list->items().push_back(Convert(item));
    }
  } else if (var.isBoolean()) {
    data.type = VTYPE_BOOL;
    data.bool_value = var.extract<bool>();
  } else if (var.isString()) {
    data.type = VTYPE_STRING;
    data.string_value = CefString(var.extract<std::string>());
  } else if (var.isInteger() && var.isSigned()) {
    // Integers that fit an int stay integers; larger ones become doubles, as
    // the web engine reads them.
    Poco::Int64 value = var.convert<Poco::Int64>();
    if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
      data.type = VTYPE_INT;
      data.int_value = static_cast<int>(value);
    } else {
      data.type = VTYPE_DOUBLE;
      data.double_value = static_cast<double>(value);
    }
  } else if (var.isInteger()) {
    data.type = VTYPE_DOUBLE;
    data.double_value = static_cast<double>(var.convert<Poco::UInt64>());
  } else if (var.isNumeric()) {
    data.type = VTYPE_DOUBLE;
    data.double_value = var.convert<double>();
  }
  return data;
}

// Poco's parser takes only an object or an array at the top; the web engine
// takes any value. So the text goes inside a list and must come out as
// exactly one element: "[" + text + "]" is a one-element list exactly when the
// text is one JSON value.
CefRefPtr<CefValue> Parse(const std::string& text) {
  try {
    Poco::JSON::Parser parser;
    parser.setDepth(kMaxDepth + 1);
    Poco::Dynamic::Var root = parser.parse("[" + text + "]");
    if (root.type() != typeid(Poco::JSON::Array::Ptr)) return nullptr;
    Poco::JSON::Array::Ptr wrapper = root.extract<Poco::JSON::Array::Ptr>();
    if (!wrapper || wrapper->size() != 1) return nullptr;
    return new CefValueImpl(Convert(wrapper->get(0)));
  } catch (const Poco::Exception&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

CefRefPtr<CefValue> CefParseJSON(const CefString& json_string,
                                 cef_json_parser_options_t options) {
  std::string text = json_string.ToString();
  if (options & JSON_PARSER_ALLOW_TRAILING_COMMAS) text = DropTrailingCommas(text);
  return Parse(text);
}
