// The "matchlists" resource of the "browser" service. It starts empty;
// clients create, update and delete match lists, and spellers refer to them.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_RESOURCE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_RESOURCE_H_

#include <string>

#include "hox/service/browser/matchlist/matchlist_element.h"
#include "hox/service/element_resource.h"

namespace hox {

class MatchlistResource : public ElementResource<MatchlistElement> {
 public:
  static const std::string RESOURCE_NAME;  // "matchlists"

  explicit MatchlistResource(ZIB::HoxObject* parent);
  ~MatchlistResource() override;

 protected:
  const Sorter& sorter() const override;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_RESOURCE_H_
