#include <hox/HoxElementRefResolver.h>

namespace ZIB {

HoxElementRefResolver::~HoxElementRefResolver() = default;

bool HoxElementRefResolver::refToJSON(const std::string&, Poco::JSON::Object&, const HoxQueryOption&, int) {
  return false;
}

}  // namespace ZIB
