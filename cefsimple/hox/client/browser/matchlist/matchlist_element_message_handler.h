// Turns a published match list into MatchlistElementListener calls.
#ifndef HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/browser/matchlist/matchlist_element_listener.h"
#include "hox/client/element_message_handler.h"

namespace hox {

class MatchlistElementMessageHandler : public ElementMessageHandler {
 public:
  MatchlistElementMessageHandler();
  // Writes a trace line with the handler's address.
  ~MatchlistElementMessageHandler() override;

  // One OnMatchlistChange per element that has a "uri". "matchTexts" and
  // "textIdsHmi" must be arrays; otherwise the JSON library's exception ends
  // the message before the call.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  MatchlistElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_MESSAGE_HANDLER_H_
