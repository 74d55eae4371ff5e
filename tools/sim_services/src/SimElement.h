// An element of a simulated service: any JSON attributes.
#ifndef HEADUNIT_SIM_SIM_ELEMENT_H
#define HEADUNIT_SIM_SIM_ELEMENT_H

#include <hox/HoxElement.h>

#include <Poco/JSON/Object.h>

#include <set>
#include <string>

namespace sim {

/// Holds whatever attributes clients give it, as JSON values. The simulated
/// services know no schema: what a client creates or posts is what they
/// store and publish.
class SimElement : public ZIB::HoxElement {
 public:
  explicit SimElement(ZIB::HoxObject* parent);

  /// Merges the body's members into the attributes ("name" becomes the
  /// element's name; "uri" and "id" are the element's own and are ignored).
  SimElement* fromJSON(const Poco::JSON::Object* json) override;
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                             int level) const override;
  bool match(const ZIB::HoxQueryOption& option) const override;
  bool textSearch(const ZIB::HoxQueryOption& option) const override;

  /// Removes the named attributes.
  void deleteAttributes(const std::set<std::string>& names);
  /// The attribute's value as text for filters and sorting ("" when absent).
  std::string attributeText(const std::string& name) const;
  /// The attribute's value (empty when absent).
  Poco::Dynamic::Var attribute(const std::string& name) const;

 private:
  Poco::JSON::Object _attributes;
};

}  // namespace sim

#endif
