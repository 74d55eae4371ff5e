// The "engines" resource of the "browser" service: the browser's engine
// settings, with its standard element "webApps_engine".

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_ENGINE_ENGINE_RESOURCE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_ENGINE_ENGINE_RESOURCE_H_

#include <string>

#include "hox/service/browser/engine/engine_element.h"
#include "hox/service/element_resource.h"

namespace hox {

class EngineResource : public ElementResource<EngineElement> {
 public:
  static const std::string RESOURCE_NAME;      // "engines"
  static const std::string kWebappEngineName;  // "webApps_engine"

  // Builds the resource below its service, with the element
  // "webApps_engine" (empty accept-languages, cacheUsed 2147483647).
  explicit EngineResource(ZIB::HoxObject* parent);
  ~EngineResource() override;

  // Makes and stores an engine element of that name with the start values
  // above. Publishes nothing.
  void CreateElement(const std::string& name);

  // Logs what the request's query asks of the element, then deletes as
  // every resource does.
  void onDeleteElement(const std::string& id, ZIB::HoxRequest& request,
                       ZIB::HoxResponse& response) override;

 protected:
  const Sorter& sorter() const override;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_ENGINE_ENGINE_RESOURCE_H_
