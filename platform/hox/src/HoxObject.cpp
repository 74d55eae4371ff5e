/*
 * Holds an object's name, UUID and parent, and derives its URI, JSON and query matches from them.
 * getURI and getServer climb the parent chain by recursion, so parents must not form a cycle and
 * must still exist when these are called. Setting a name or UUID also raises a process-wide change
 * count.
 */
#include <hox/HoxObject.h>

#include <hox/HoxQueryOption.h>
#include <hox/util/JsonWriter.h>

#include <atomic>

namespace ZIB {

const std::string HoxObject::KEY_NAME = "name";
const std::string HoxObject::KEY_ID = "id";
const std::string HoxObject::KEY_URI = "uri";

HoxObject::HoxObject(HoxObject* parent) : _parent(parent) {}
HoxObject::HoxObject(const std::string& name, HoxObject* parent) : _name(name), _parent(parent) {}
HoxObject::~HoxObject() = default;

std::string HoxObject::uriSegment() const { return _name; }

// Joins segments from the root down: under a parent at "/", segment "a" gives "/a", and "b" below
// that gives "/a/b". An empty segment adds nothing, so the object shares its parent's URI.
std::string HoxObject::getURI() const {
  const std::string parentURI = _parent != nullptr ? _parent->getURI() : std::string();
  const std::string segment = uriSegment();
  if (segment.empty()) return parentURI.empty() ? std::string("/") : parentURI;
  if (parentURI.empty() || parentURI == "/") return "/" + segment;
  return parentURI + "/" + segment;
}

namespace {
// One count for all objects: two equal readings mean that no change was noted in between.
std::atomic<unsigned long long> g_changeCount{0};
}  // namespace

unsigned long long HoxObject::changeCount() { return g_changeCount.load(std::memory_order_acquire); }
void HoxObject::noteChange() { g_changeCount.fetch_add(1, std::memory_order_acq_rel); }

void HoxObject::setName(const std::string& name) {
  _name = name;
  noteChange();
}
void HoxObject::setUUID(const std::string& uuid) {
  _uuid = uuid;
  noteChange();
}

// Goes through the toJSON tree, so the text carries the same members as the tree.
void HoxObject::writeJSON(std::string& out, const HoxQueryOption& option, int level) const {
  Poco::JSON::Object object;
  toJSON(object, option, level);
  Util::appendJsonObject(out, object);
}
void HoxObject::setParent(HoxObject* parent) { _parent = parent; }

// The filters on name, id and uri must all accept; filters on other attributes are not looked at
// here.
bool HoxObject::match(const HoxQueryOption& option) const {
  return option.match(KEY_NAME, _name) && option.match(KEY_ID, _uuid) && option.match(KEY_URI, getURI());
}

// A hit in either the name or the UUID is enough.
bool HoxObject::textSearch(const HoxQueryOption& option) const {
  if (!option.hasTextSearch()) return true;
  return option.textSearch(_name) || option.textSearch(_uuid);
}

Poco::JSON::Object& HoxObject::toJSON(Poco::JSON::Object& object, const HoxQueryOption& option) const {
  return toJSON(object, option, 0);
}

Poco::JSON::Object& HoxObject::toJSON(Poco::JSON::Object& object, const HoxQueryOption& /*option*/, int /*level*/) const {
  object.set(KEY_URI, getURI());
  object.set(KEY_ID, _uuid);
  object.set(KEY_NAME, _name);
  return object;
}

const std::string& HoxObject::getName() const { return _name; }
const std::string& HoxObject::getUUID() const { return _uuid; }
const std::string& HoxObject::getId() const { return _uuid; }
HoxObject* HoxObject::getParent() const { return _parent; }
HoxServer* HoxObject::getServer() const { return _parent != nullptr ? _parent->getServer() : nullptr; }

}  // namespace ZIB
