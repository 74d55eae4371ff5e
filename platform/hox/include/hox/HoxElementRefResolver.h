// Something that can write an element named by id into JSON.
#ifndef HOX_HOX_ELEMENT_REF_RESOLVER_H
#define HOX_HOX_ELEMENT_REF_RESOLVER_H

#include <Poco/JSON/Object.h>

#include <string>

namespace ZIB {

class HoxQueryOption;

/// Implemented by resources so that element references pointing into them
/// can be written with the element's own JSON.
class HoxElementRefResolver {
 public:
  virtual ~HoxElementRefResolver();

  /// Writes the element with that id into `object` (its toJSON with option
  /// and level); returns false when there is no such element. The default
  /// knows no element.
  virtual bool refToJSON(const std::string& id, Poco::JSON::Object& object,
                         const HoxQueryOption& option, int level);
  /// Appends the element's JSON text as refToJSON writes it, with "uri" set
  /// to `uri` (the reference's own); false, with nothing appended, when there
  /// is no such element. The default goes through refToJSON.
  virtual bool refToText(const std::string& id, const std::string& uri, std::string& out,
                         const HoxQueryOption& option, int level);
};

}  // namespace ZIB

#endif
