// The "FactoryReset" service of browser_service: the browser's reset
// elements, which the factory-reset controller and the reset flow follow.

#ifndef CEFSIMPLE_HOX_SERVICE_FACTORYRESET_FACTORYRESET_SERVICE_H_
#define CEFSIMPLE_HOX_SERVICE_FACTORYRESET_FACTORYRESET_SERVICE_H_

#include <string>

#include <hox/WsService.h>

namespace hox {

class ResetResource;

class FactoryResetService : public ZIB::WsService {
 public:
  static const std::string SERVICE_NAME;   // "FactoryReset"
  static const std::string CATEGORY_NAME;  // "webApps"

  // Builds the service with its "resets" resource.
  FactoryResetService();
  ~FactoryResetService() override;

  // The resets resource; owned by the service.
  ResetResource* reset_resource() const { return reset_resource_; }

 private:
  ResetResource* reset_resource_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_FACTORYRESET_FACTORYRESET_SERVICE_H_
