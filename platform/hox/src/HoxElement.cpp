/*
 * Gives an element a random UUID at construction and uses it as its URI segment, so a rename
 * leaves that segment alone. Names of changed attributes collect in a set behind a read/write lock
 * until they are cleared. Marking one also raises the change count shared by all objects.
 */
#include <hox/HoxElement.h>

#include <Poco/UUIDGenerator.h>

namespace ZIB {

namespace {
std::string newUUID() { return Poco::UUIDGenerator::defaultGenerator().createRandom().toString(); }
}  // namespace

HoxElement::HoxElement(HoxObject* parent) : HoxObject(parent) { _uuid = newUUID(); }
HoxElement::HoxElement(const std::string& name, HoxObject* parent) : HoxObject(name, parent) { _uuid = newUUID(); }
HoxElement::~HoxElement() = default;

std::string HoxElement::uriSegment() const { return _uuid; }

// Copies the name but not the UUID, so this element keeps its own URI segment.
void HoxElement::set(const HoxElement& other) { setName(other.getName()); }

HoxElement* HoxElement::fromJSON(const Poco::JSON::Object* json) {
  if (json != nullptr && json->has(KEY_NAME)) setName(json->get(KEY_NAME).convert<std::string>());
  return this;
}

void HoxElement::markChanged(const std::string& attribute) {
  noteChange();
  Util::ScopedWriteLock lock(_elementLock);
  _changedAttributes.insert(attribute);
}

// Returns a copy, so the caller can walk it without holding the lock.
std::set<std::string> HoxElement::getChangedAttributes() const {
  Util::ScopedReadLock lock(_elementLock);
  return _changedAttributes;
}

std::size_t HoxElement::getChangedAttributeCount() const {
  Util::ScopedReadLock lock(_elementLock);
  return _changedAttributes.size();
}

void HoxElement::clearChangedAttributes() {
  Util::ScopedWriteLock lock(_elementLock);
  _changedAttributes.clear();
}

}  // namespace ZIB
