// Follows the list of "/browser/spellers" for a SpellerResourceListener.
#ifndef HOX_CLIENT_BROWSER_SPELLER_SPELLER_RESOURCE_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_SPELLER_SPELLER_RESOURCE_MESSAGE_HANDLER_H_

#include "hox/client/browser/speller/speller_resource_listener.h"
#include "hox/client/resource_message_handler.h"

namespace hox {

class SpellerResourceMessageHandler : public ResourceMessageHandler {
 public:
  // Writes a trace line with the handler's address.
  SpellerResourceMessageHandler();

  HoxResourceListener* GetResourceListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  SpellerResourceListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_SPELLER_SPELLER_RESOURCE_MESSAGE_HANDLER_H_
