#include "JsonText.h"

#include <hox/HoxElement.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>

#include <algorithm>
#include <sstream>

namespace ZIB {
namespace json_text {

namespace {

void writeValue(std::string& out, const Poco::Dynamic::Var& value);

void writeString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;  // UTF-8 passes as it is
        }
    }
  }
  out += '"';
}

void writeObject(std::string& out, const Poco::JSON::Object& object) {
  out += '{';
  bool first = true;
  // getNames keeps the object's own order (insertion order when it
  // preserves it, name order otherwise), as Poco's writer does.
  for (const std::string& name : object.getNames()) {
    if (!first) out += ',';
    first = false;
    writeString(out, name);
    out += ':';
    writeValue(out, object.get(name));
  }
  out += '}';
}

void writeArray(std::string& out, const Poco::JSON::Array& array) {
  out += '[';
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i != 0) out += ',';
    writeValue(out, array.get(static_cast<unsigned>(i)));
  }
  out += ']';
}

// Poco's writer sends every character of a text through the stream on its
// own, which made writing an element list the main cost of an answer; this
// one appends to a string. Types it does not know go to Poco's writer.
void writeValue(std::string& out, const Poco::Dynamic::Var& value) {
  if (value.isEmpty()) {
    out += "null";
    return;
  }
  const std::type_info& type = value.type();
  if (type == typeid(std::string)) {
    writeString(out, value.extract<std::string>());
  } else if (type == typeid(Poco::JSON::Object::Ptr)) {
    const Poco::JSON::Object::Ptr& object = value.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) out += "null";
    else writeObject(out, *object);
  } else if (type == typeid(Poco::JSON::Array::Ptr)) {
    const Poco::JSON::Array::Ptr& array = value.extract<Poco::JSON::Array::Ptr>();
    if (array.isNull()) out += "null";
    else writeArray(out, *array);
  } else if (type == typeid(Poco::JSON::Object)) {
    writeObject(out, value.extract<Poco::JSON::Object>());
  } else if (type == typeid(Poco::JSON::Array)) {
    writeArray(out, value.extract<Poco::JSON::Array>());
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

}  // namespace

std::string compact(const Poco::JSON::Object& object) {
  std::string out;
  out.reserve(256);
  writeObject(out, object);
  return out;
}

void writeList(Poco::JSON::Object& message, const std::vector<const HoxElement*>& elements,
               const HoxQueryOption& option, const HoxPagingParam* paging) {
  Poco::JSON::Array::Ptr all = new Poco::JSON::Array;
  for (const HoxElement* element : elements) {
    if (element == nullptr) continue;
    Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
    element->toJSON(*item, option, 0);
    all->add(item);
  }
  if (paging == nullptr && option.hasData()) paging = option.getPaging();
  if (paging == nullptr) {
    message.set("data", all);
    return;
  }
  const long long total = static_cast<long long>(all->size());
  const long long offset = HoxQueryOption::findOffset(*all, paging->offset);
  long long first = offset;
  long long last = offset;
  if (offset < total) {
    if (paging->limit >= 0) {
      first = offset;
      last = std::min(offset + static_cast<long long>(paging->limit), total);
    } else {
      first = std::min(std::max(offset + paging->limit + 1, 0LL), total);
      last = offset + 1;
    }
  }
  Poco::JSON::Array::Ptr page = new Poco::JSON::Array;
  for (long long i = first; i < last; ++i) page->add(all->get(static_cast<unsigned>(i)));
  message.set("data", page);
  Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
  info->set("offset", first);
  info->set("limit", paging->limit);
  info->set("total", total);
  message.set("paging", info);
}

}  // namespace json_text
}  // namespace ZIB
