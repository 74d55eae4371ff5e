// Turns a published resettable into ResettableElementListener calls.
#ifndef HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/element_message_handler.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_element_listener.h"

namespace hox {

class ResettableElementMessageHandler : public ElementMessageHandler {
 public:
  ResettableElementMessageHandler() : listener_(nullptr) {}

  // Reports "category", "isFactoryDefault", "state" and
  // "resettableClientsResets", in this order, of an element with a "uri". A
  // value the JSON library cannot convert throws and ends the message there.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  ResettableElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_ELEMENT_MESSAGE_HANDLER_H_
