// Reports the resettables that appear in and leave a subscribed list of the
// factory-reset controller's "/factoryresetcontroller/resettables".

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_RESETTABLE_RESOURCE_MESSAGE_HANDLER_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_RESETTABLE_RESOURCE_MESSAGE_HANDLER_H_

#include "hox/client/hox_resource_listener.h"
#include "hox/client/resource_message_handler.h"

namespace hox {

// Observer of the resettables list; OnNewElement and OnElementDeleted run on
// the WebSocket delivery thread.
class ResettableResourceListener : public HoxResourceListener {};

class ResettableResourceMessageHandler : public ResourceMessageHandler {
 public:
  ResettableResourceMessageHandler() : listener_(nullptr) {}

  HoxResourceListener* GetResourceListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  ResettableResourceListener* listener_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_RESETTABLE_RESOURCE_MESSAGE_HANDLER_H_
