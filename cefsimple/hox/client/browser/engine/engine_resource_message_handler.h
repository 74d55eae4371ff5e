// Follows the list of "/browser/engines" for an EngineResourceListener.
#ifndef HOX_CLIENT_BROWSER_ENGINE_ENGINE_RESOURCE_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_ENGINE_ENGINE_RESOURCE_MESSAGE_HANDLER_H_

#include "hox/client/browser/engine/engine_resource_listener.h"
#include "hox/client/resource_message_handler.h"

namespace hox {

class EngineResourceMessageHandler : public ResourceMessageHandler {
 public:
  EngineResourceMessageHandler() : listener_(nullptr) {}

  HoxResourceListener* GetResourceListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  EngineResourceListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_ENGINE_ENGINE_RESOURCE_MESSAGE_HANDLER_H_
