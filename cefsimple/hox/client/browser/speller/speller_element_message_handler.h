// Turns a published speller element into SpellerElementListener calls.
#ifndef HOX_CLIENT_BROWSER_SPELLER_SPELLER_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_SPELLER_SPELLER_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/browser/speller/speller_element_listener.h"
#include "hox/client/element_message_handler.h"

namespace hox {

class SpellerElementMessageHandler : public ElementMessageHandler {
 public:
  // Writes a trace line with the handler's address.
  SpellerElementMessageHandler();

  // For an element with a "uri": OnSpellerSelected, OnSpellerValue and
  // OnSpellerState for the members present, then OnSpellerConfig with every
  // parameter read. A value the JSON library cannot convert throws and ends
  // the message there. The value is never logged.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  SpellerElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_SPELLER_SPELLER_ELEMENT_MESSAGE_HANDLER_H_
