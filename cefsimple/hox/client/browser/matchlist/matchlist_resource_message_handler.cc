/*
 * Starts without a listener and traces its own destruction; the address in that trace tells
 * several handlers apart in the log.
 */
#include "hox/client/browser/matchlist/matchlist_resource_message_handler.h"

#include "hox/client/hox_log.h"

namespace hox {

MatchlistResourceMessageHandler::MatchlistResourceMessageHandler()
    : listener_(nullptr) {}

MatchlistResourceMessageHandler::~MatchlistResourceMessageHandler() {
  LOG(INFO) << "MatchlistResourceMessageHandler"
            << "::" << "~MatchlistResourceMessageHandler" << " "
            << static_cast<const void*>(this);
}

}  // namespace hox
