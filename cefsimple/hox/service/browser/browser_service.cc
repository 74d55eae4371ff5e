/*
 * Assembles the browser service by registering one category and four resources while it is being
 * constructed, so the service is complete before the server takes it.
 */
#include "hox/service/browser/browser_service.h"

#include "hox/client/hox_log.h"
#include "hox/service/browser/engine/engine_resource.h"
#include "hox/service/browser/instances/instance_resource.h"
#include "hox/service/browser/matchlist/matchlist_resource.h"
#include "hox/service/browser/speller/speller_resource.h"

namespace hox {

const std::string BrowserService::SERVICE_NAME = "browser";
const std::string BrowserService::CATEGORY_NAME = "webApps";

BrowserService::BrowserService() : ZIB::WsService(SERVICE_NAME, nullptr) {
  LOG(INFO) << LogPrefix("BrowserService", "BrowserService") << " ";
  addCategory(CATEGORY_NAME);
  // Start-up later fetches the instances and engines resources by name from this service, so both
  // must be registered before the constructor returns.
  addResource(new InstanceResource(this));
  addResource(new EngineResource(this));
  addResource(new MatchlistResource(this));
  addResource(new SpellerResource(this));
}

BrowserService::~BrowserService() {
  LOG(INFO) << LogPrefix("BrowserService", "~BrowserService") << " ";
}

}  // namespace hox
