// Client of the browser service's own "/FactoryReset/resets" resource.
#ifndef HOX_CLIENT_FACTORYRESET_RESET_RESET_CLIENT_H_
#define HOX_CLIENT_FACTORYRESET_RESET_RESET_CLIENT_H_

#include <string>

#include "hox/client/hox_client.h"

namespace hox {

// Creates reset elements and follows the resource. The port given (normally
// 49585) is replaced by "BROWSER_SERVICE_PORT" when that holds a port number.
class ResetClient : public HoxClient {
 public:
  static const char kResourceUri[];        // "/FactoryReset/resets"
  static const char kCategory[];           // "category"
  static const char kIsFactoryDefault[];   // "isFactoryDefault"
  static const char kLastReset[];          // "lastReset"
  static const char kRestrictionReason[];  // "restrictionReason"

  explicit ResetClient(unsigned short port);
  ~ResetClient() override;

  // Applies "BROWSER_SERVICE_PORT"; always 0.
  int WillPrepare() override;
  // Subscribes to "/FactoryReset/resets".
  bool SubscribeToResource();
  // Creates a reset element; its URI, or empty.
  std::string CreateReset(const std::string& name, const std::string& category,
                          bool is_factory_default);
};

}  // namespace hox

#endif  // HOX_CLIENT_FACTORYRESET_RESET_RESET_CLIENT_H_
