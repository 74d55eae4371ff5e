// Observer of the list of "/browser/engines".
#ifndef HOX_CLIENT_BROWSER_ENGINE_ENGINE_RESOURCE_LISTENER_H_
#define HOX_CLIENT_BROWSER_ENGINE_ENGINE_RESOURCE_LISTENER_H_

#include <string>

#include "hox/client/hox_resource_listener.h"

namespace hox {

class EngineResourceListener : public HoxResourceListener {
 public:
  void OnNewElement(const std::string& uri) override { (void)uri; }
  void OnElementDeleted(const std::string& uri) override { (void)uri; }
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_ENGINE_ENGINE_RESOURCE_LISTENER_H_
