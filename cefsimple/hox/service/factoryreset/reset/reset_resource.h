// The "resets" resource of the "FactoryReset" service, with the browser's own
// reset element "browser_reset".

#ifndef CEFSIMPLE_HOX_SERVICE_FACTORYRESET_RESET_RESET_RESOURCE_H_
#define CEFSIMPLE_HOX_SERVICE_FACTORYRESET_RESET_RESET_RESOURCE_H_

#include <string>

#include "hox/service/element_resource.h"
#include "hox/service/factoryreset/reset/reset_element.h"

namespace hox {

class ResetResource : public ElementResource<ResetElement> {
 public:
  static const std::string RESOURCE_NAME;      // "resets"
  static const std::string kBrowserResetName;  // "browser_reset"

  // Builds the resource below the "FactoryReset" service, with the element
  // "browser_reset" (category "webApps", not at factory default).
  explicit ResetResource(ZIB::HoxObject* parent);
  ~ResetResource() override;

  // Makes and stores a reset element of that name in category "webApps".
  void CreateElement(const std::string& name);
  // The element stored under id, or null. Takes the lock shared.
  ResetElement* GetResetElement(const std::string& id);

 protected:
  const Sorter& sorter() const override;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_FACTORYRESET_RESET_RESET_RESOURCE_H_
