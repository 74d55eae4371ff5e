// Client of the browser service's own "/browser/engines" resource.
#ifndef HOX_CLIENT_BROWSER_ENGINE_ENGINE_CLIENT_H_
#define HOX_CLIENT_BROWSER_ENGINE_ENGINE_CLIENT_H_

#include "hox/client/hox_client.h"

namespace hox {

// Reads and posts engine elements and follows the resource. The port given
// (normally 49585) is replaced by "BROWSER_SERVICE_PORT" when that holds a
// port number.
class EngineClient : public HoxClient {
 public:
  static const char kResourceUri[];      // "/browser/engines"
  static const char kAcceptLanguages[];  // "acceptLanguages"
  static const char kCacheUsed[];        // "cacheUsed"
  static const char kReset[];            // "reset"

  explicit EngineClient(unsigned short port);
  ~EngineClient() override;

  // Applies "BROWSER_SERVICE_PORT"; always 0.
  int WillPrepare() override;
  // Subscribes to "/browser/engines"; data goes to the sub-handlers installed
  // in the client's router.
  bool SubscribeToResource();
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_ENGINE_ENGINE_CLIENT_H_
