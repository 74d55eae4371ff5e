// The "spellers" resource of the "browser" service: the on-screen keyboard
// requests of the browser processes, which the HMI answers by updating them.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_SPELLER_SPELLER_RESOURCE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_SPELLER_SPELLER_RESOURCE_H_

#include <string>

#include "hox/service/browser/speller/speller_element.h"
#include "hox/service/element_resource.h"

namespace hox {

class SpellerResource : public ElementResource<SpellerElement> {
 public:
  static const std::string RESOURCE_NAME;  // "spellers"

  explicit SpellerResource(ZIB::HoxObject* parent);
  ~SpellerResource() override;

  // A new speller with the start values, this resource as parent; the
  // caller owns it until it is stored.
  SpellerElement* ceateElement();

 protected:
  const Sorter& sorter() const override;
  SpellerElement* NewElement() override { return ceateElement(); }
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_SPELLER_SPELLER_RESOURCE_H_
