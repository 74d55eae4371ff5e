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

  // Points the "reset" of the engine element with id `engine_id` at
  // `reset_uri`, if that element still exists: a client may delete it at any
  // time, so whoever acts on it later finds it here by id rather than keeping
  // a pointer. False (and a log line) when it is gone. Any thread.
  bool SetResetOf(const std::string& engine_id, const std::string& reset_uri);

  // Logs what the request's query asks of the element, then deletes as
  // every resource does.
  void onDeleteElement(const std::string& id, ZIB::HoxRequest& request,
                       ZIB::HoxResponse& response) override;

 protected:
  const Sorter& sorter() const override;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_ENGINE_ENGINE_RESOURCE_H_
