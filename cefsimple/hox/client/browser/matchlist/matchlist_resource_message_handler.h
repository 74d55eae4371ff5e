// Follows the list of "/browser/matchlists".
#ifndef HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_RESOURCE_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_RESOURCE_MESSAGE_HANDLER_H_

#include "hox/client/resource_message_handler.h"

namespace hox {

class MatchlistResourceMessageHandler : public ResourceMessageHandler {
 public:
  MatchlistResourceMessageHandler();
  // Writes a trace line with the handler's address.
  ~MatchlistResourceMessageHandler() override;

  HoxResourceListener* GetResourceListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  HoxResourceListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_RESOURCE_MESSAGE_HANDLER_H_
