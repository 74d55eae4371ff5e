// Reports the resettables that appear in and leave a subscribed list of the
// factory-reset controller's "/factoryresetcontroller/resettables".

#ifndef HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_RESOURCE_MESSAGE_HANDLER_H_
#define HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_RESOURCE_MESSAGE_HANDLER_H_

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

#endif  // HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_RESOURCE_MESSAGE_HANDLER_H_
