// The "browser" service of browser_service: browser instances, engine
// settings, match lists and spellers.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_BROWSER_SERVICE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_BROWSER_SERVICE_H_

#include <string>

#include <hox/WsService.h>

namespace hox {

class BrowserService : public ZIB::WsService {
 public:
  static const std::string SERVICE_NAME;   // "browser"
  static const std::string CATEGORY_NAME;  // "webApps"

  // Builds the service with its resources "instances", "engines",
  // "matchlists" and "spellers", in that order. The instances resource
  // starts reading its named pipe here.
  BrowserService();
  ~BrowserService() override;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_BROWSER_SERVICE_H_
