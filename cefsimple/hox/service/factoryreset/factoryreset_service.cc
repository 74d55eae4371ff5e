/*
 * Sets up the service with one category and one resource, a ResetResource that gets the service as
 * its parent.
 */
#include "hox/service/factoryreset/factoryreset_service.h"

#include "hox/client/hox_log.h"
#include "hox/service/factoryreset/reset/reset_resource.h"

namespace hox {

const std::string FactoryResetService::SERVICE_NAME = "FactoryReset";
const std::string FactoryResetService::CATEGORY_NAME = "webApps";

FactoryResetService::FactoryResetService() : ZIB::WsService(SERVICE_NAME, nullptr) {
  LOG(INFO) << LogPrefix("FactoryResetService", "FactoryResetService") << " ";
  addCategory(CATEGORY_NAME);
  // Kept in a member as well as registered, so reset_resource() can return it without a look-up.
  reset_resource_ = new ResetResource(this);
  addResource(reset_resource_);
}

FactoryResetService::~FactoryResetService() {
  LOG(INFO) << LogPrefix("FactoryResetService", "~FactoryResetService") << " ";
}

}  // namespace hox
