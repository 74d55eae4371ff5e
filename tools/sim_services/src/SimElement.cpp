/*
 * Keeps an element's free-form JSON attributes beside the id, URI and name that the base class
 * handles. fromJSON merges members in and toJSON writes them out over the base's output. match and
 * textSearch read values through attributeText, so a filter compares texts whatever JSON type was
 * stored. Nothing here locks: SimResource guards the elements in its map with its own lock.
 */
#include "SimElement.h"

#include <hox/HoxQueryOption.h>

#include <sstream>

namespace sim {

SimElement::SimElement(ZIB::HoxObject* parent) : ZIB::HoxElement(parent) {}

SimElement* SimElement::fromJSON(const Poco::JSON::Object* json) {
  ZIB::HoxElement::fromJSON(json);
  if (json == nullptr) return this;
  for (const auto& member : *json) {
    // toJSON sets the attributes after the base's members, so a stored copy of these three would
    // replace the element's real values in every answer.
    if (member.first == KEY_NAME || member.first == KEY_URI || member.first == KEY_ID) continue;
    _attributes.set(member.first, member.second);
    markChanged(member.first);
  }
  return this;
}

Poco::JSON::Object& SimElement::toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                                       int level) const {
  ZIB::HoxElement::toJSON(object, option, level);
  if (level < 0) return object;
  for (const auto& member : _attributes) {
    if (option.includeField(member.first)) object.set(member.first, member.second);
  }
  return object;
}

std::string SimElement::attributeText(const std::string& name) const {
  if (!_attributes.has(name)) return std::string();
  const Poco::Dynamic::Var value = _attributes.get(name);
  // A JSON null is stored as an empty Var, whose toString would throw; it reads like an absent
  // attribute instead.
  if (value.isEmpty()) return std::string();
  if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
    // A reference object compares by the URI it names.
    Poco::JSON::Object::Ptr nested = value.extract<Poco::JSON::Object::Ptr>();
    if (nested->has(KEY_URI)) return nested->get(KEY_URI).toString();
    std::ostringstream text;
    nested->stringify(text);
    return text.str();
  }
  if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
    std::ostringstream text;
    value.extract<Poco::JSON::Array::Ptr>()->stringify(text);
    return text.str();
  }
  return value.toString();
}

Poco::Dynamic::Var SimElement::attribute(const std::string& name) const {
  return _attributes.has(name) ? _attributes.get(name) : Poco::Dynamic::Var();
}

bool SimElement::match(const ZIB::HoxQueryOption& option) const {
  if (!ZIB::HoxElement::match(option)) return false;
  // Every filter applies, also to an attribute the element lacks (its
  // value is then the empty text): elements here have no fixed attributes.
  for (const auto& filter : option.data().filters) {
    // The base class's match has already judged these three, and _attributes never holds them, so
    // testing them here would compare against the empty text.
    if (filter.first == KEY_NAME || filter.first == KEY_ID || filter.first == KEY_URI) continue;
    if (!option.match(filter.first, attributeText(filter.first))) return false;
  }
  return true;
}

bool SimElement::textSearch(const ZIB::HoxQueryOption& option) const {
  if (!option.hasTextSearch() || ZIB::HoxElement::textSearch(option)) return true;
  for (const auto& member : _attributes) {
    if (option.textSearch(attributeText(member.first))) return true;
  }
  return false;
}

void SimElement::deleteAttributes(const std::set<std::string>& names) {
  for (const std::string& name : names) {
    // Names the element lacks are skipped, so only real removals are marked as changed.
    if (_attributes.has(name)) {
      _attributes.remove(name);
      markChanged(name);
    }
  }
}

}  // namespace sim
