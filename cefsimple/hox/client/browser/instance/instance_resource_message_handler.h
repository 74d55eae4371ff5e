// Follows the list of "/browser/instances" for an InstanceResourceListener.
#ifndef HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_RESOURCE_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_RESOURCE_MESSAGE_HANDLER_H_

#include "hox/client/browser/instance/instance_resource_listener.h"
#include "hox/client/resource_message_handler.h"

namespace hox {

class InstanceResourceMessageHandler : public ResourceMessageHandler {
 public:
  InstanceResourceMessageHandler() : listener_(nullptr) {}

  HoxResourceListener* GetResourceListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  InstanceResourceListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_RESOURCE_MESSAGE_HANDLER_H_
