/*
 * Starts the handler with a null listener, which GetResourceListener returns until the owner sets
 * one, and logs its address.
 */
#include "hox/client/browser/speller/speller_resource_message_handler.h"

#include "hox/client/hox_log.h"

namespace hox {

SpellerResourceMessageHandler::SpellerResourceMessageHandler()
    : listener_(nullptr) {
  LOG(INFO) << "SpellerResourceMessageHandler"
            << "::" << "SpellerResourceMessageHandler" << " "
            << static_cast<const void*>(this);
}

}  // namespace hox
