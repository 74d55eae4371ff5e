// Base of the elements of a resource.
#ifndef HOX_HOX_ELEMENT_H
#define HOX_HOX_ELEMENT_H

#include <hox/HoxObject.h>
#include <hox/util/TimedReadWriteLock.h>

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <set>
#include <string>

namespace ZIB {

/// One element of a resource: a name, a fresh UUID as id, the parent
/// resource, and the set of the attribute names changed since the element
/// was last published, guarded by the element's own lock.
///
/// Derived elements add attributes and override match, textSearch,
/// toJSON(object, option, level) and fromJSON.
class HoxElement : public HoxObject {
 public:
  /// Builds an element with an empty name and a new UUID.
  explicit HoxElement(HoxObject* parent);
  /// Builds a named element with a new UUID.
  HoxElement(const std::string& name, HoxObject* parent);
  ~HoxElement() override;

  /// Copies the other element's name (not its id or parent).
  virtual void set(const HoxElement& other);
  /// Reads the base attributes from a request body: the name (KEY_NAME)
  /// when present, converted to text. Returns this element.
  virtual HoxElement* fromJSON(const Poco::JSON::Object* json);

  /// Adds `attribute` to the changed set under the element lock (exclusive).
  void markChanged(const std::string& attribute);
  /// A copy of the changed set (taken shared).
  std::set<std::string> getChangedAttributes() const;
  /// Size of the changed set (taken shared).
  std::size_t getChangedAttributeCount() const;
  /// Empties the changed set (exclusive). The resource's publishElement does
  /// it when it publishes the element.
  void clearChangedAttributes();

 protected:
  std::string uriSegment() const override;

  /// The element's own lock; guards _changedAttributes only.
  mutable Util::TimedReadWriteLock _elementLock;
  /// Attribute names changed since the last publication.
  std::set<std::string> _changedAttributes;
};

}  // namespace ZIB

#endif
