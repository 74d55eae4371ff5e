// Turns a published browser instance into InstanceElementListener calls.
#ifndef HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/browser/instance/instance_element_listener.h"
#include "hox/client/element_message_handler.h"

namespace hox {

class InstanceElementMessageHandler : public ElementMessageHandler {
 public:
  InstanceElementMessageHandler() : listener_(nullptr) {}

  // Reports every attribute the element carries, in alphabetical order. The
  // viewport values must be JSON integers (others are logged and skipped);
  // any other value the JSON library cannot convert throws and ends the
  // message there.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  InstanceElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_ELEMENT_MESSAGE_HANDLER_H_
