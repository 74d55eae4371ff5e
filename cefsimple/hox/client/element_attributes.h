// The attribute table of an element family whose attributes each go to one
// listener callback, and the walk that reads an element by it.
#ifndef HOX_CLIENT_ELEMENT_ATTRIBUTES_H_
#define HOX_CLIENT_ELEMENT_ATTRIBUTES_H_

#include <cstddef>
#include <string>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include "hox/client/hox_log.h"

namespace hox {

// How an attribute's value is read.
enum class AttributeKind {
  kText,       // converted to text
  kReference,  // an object; its "uri" is handed on
  kNumber,     // converted to int, whatever its JSON type
  kNumeric,    // a JSON number converted to int; anything else is logged
  kInteger,    // a JSON integer; anything else is logged
};

template <typename Listener>
struct ElementAttribute {
  const char* name;
  AttributeKind kind;
  // kText and kReference call the first, the number kinds the second.
  void (Listener::*text_callback)(const std::string& uri,
                                  const std::string& value);
  void (Listener::*number_callback)(const std::string& uri, int value);
};

// Reads the attributes `data` has in the order of `attributes` and calls the
// listener's callback of each with the element's "uri"; an element without
// "uri" is ignored. A value of the wrong kind for a logged kind is skipped
// with an error line; one that does not convert throws the JSON library's
// exception, ending the walk. Without a listener the values are still read.
template <typename Listener, std::size_t N>
void ReadElementAttributes(const Poco::SharedPtr<Poco::JSON::Object>& data,
                           const ElementAttribute<Listener> (&attributes)[N],
                           Listener* listener) {
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();

  for (const ElementAttribute<Listener>& attribute : attributes) {
    if (!data->has(attribute.name))
      continue;
    const Poco::Dynamic::Var value = data->get(attribute.name);
    switch (attribute.kind) {
      case AttributeKind::kText: {
        const std::string text = value.convert<std::string>();
        if (listener)
          (listener->*attribute.text_callback)(uri, text);
        continue;
      }
      case AttributeKind::kReference: {
        Poco::JSON::Object::Ptr reference =
            value.extract<Poco::JSON::Object::Ptr>();
        const std::string reference_uri =
            reference->get("uri").convert<std::string>();
        if (listener)
          (listener->*attribute.text_callback)(uri, reference_uri);
        continue;
      }
      case AttributeKind::kInteger:
        if (!value.isInteger()) {
          LOG(ERROR) << "OnElementData" << " " << attribute.name
                     << " is not integer type";
          continue;
        }
        break;
      case AttributeKind::kNumeric:
        if (!value.isNumeric()) {
          LOG(ERROR) << "OnElementData" << " " << attribute.name
                     << " is not number type";
          continue;
        }
        break;
      case AttributeKind::kNumber:
        break;
    }
    const int number = value.convert<int>();
    if (listener)
      (listener->*attribute.number_callback)(uri, number);
  }
}

}  // namespace hox

#endif  // HOX_CLIENT_ELEMENT_ATTRIBUTES_H_
