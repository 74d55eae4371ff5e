/*
 * Supplies the default expansions of a resolver: the tree form finds nothing, and the text form is
 * built from whatever the tree form delivers.
 */
#include <hox/HoxElementRefResolver.h>

#include <hox/HoxObject.h>
#include <hox/util/JsonWriter.h>

namespace ZIB {

HoxElementRefResolver::~HoxElementRefResolver() = default;

bool HoxElementRefResolver::refToJSON(const std::string&, Poco::JSON::Object&, const HoxQueryOption&, int) {
  return false;
}

bool HoxElementRefResolver::refToText(const std::string& id, const std::string& uri, std::string& out,
                                      const HoxQueryOption& option, int level) {
  Poco::JSON::Object object;
  if (!refToJSON(id, object, option, level)) return false;
  // Set last, so the reference's URI replaces one that refToJSON may have written.
  object.set(HoxObject::KEY_URI, uri);
  Util::appendJsonObject(out, object);
  return true;
}

}  // namespace ZIB
