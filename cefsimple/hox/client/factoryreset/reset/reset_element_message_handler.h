// Turns a published reset element into ResetElementListener calls.
#ifndef HOX_CLIENT_FACTORYRESET_RESET_RESET_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_FACTORYRESET_RESET_RESET_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/element_message_handler.h"
#include "hox/client/factoryreset/reset/reset_element_listener.h"

namespace hox {

class ResetElementMessageHandler : public ElementMessageHandler {
 public:
  ResetElementMessageHandler() : listener_(nullptr) {}

  // Logs and reports "category", "isFactoryDefault" (a number is true unless
  // 0), "lastReset" and "restrictionReason" of an element with a "uri". A
  // value the JSON library cannot convert throws and ends the message there.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  ResetElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_FACTORYRESET_RESET_RESET_ELEMENT_MESSAGE_HANDLER_H_
