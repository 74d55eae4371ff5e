/*
 * Gives a handler without sub-handlers its defaults: delivery is on from construction, the getters
 * answer null, and the setters delete what they receive.
 */
#include "hox/client/hox_message_handler.h"

namespace hox {

HoxMessageHandler::HoxMessageHandler() : hox_data_enabled_(true) {}

HoxMessageHandler::~HoxMessageHandler() = default;

HoxMessageHandler* HoxMessageHandler::GetResourceMessageHandler() {
  return nullptr;
}

// The pointer is dead once this returns, so a caller must not keep it; null is harmless.
void HoxMessageHandler::SetResourceMessageHandler(HoxMessageHandler* handler) {
  delete handler;
}

HoxMessageHandler* HoxMessageHandler::GetElementMessageHandler() {
  return nullptr;
}

void HoxMessageHandler::SetElementMessageHandler(HoxMessageHandler* handler) {
  delete handler;
}

bool HoxMessageHandler::IsHoxDataEnabled() const {
  return hox_data_enabled_.load();
}

void HoxMessageHandler::SetHoxDataEnabled(bool enabled) {
  hox_data_enabled_.store(enabled);
}

}  // namespace hox
