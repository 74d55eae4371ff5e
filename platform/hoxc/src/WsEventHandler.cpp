/*
 * Gives the event callbacks empty default bodies, so that a derived handler overrides just the
 * ones it needs.
 */
#include <hoxc/WsEventHandler.h>

namespace ZIB {

AbsWsEventHandler::~AbsWsEventHandler() = default;
void AbsWsEventHandler::onOpened(const WsClient&) {}
void AbsWsEventHandler::onMessage(const WsClient&, const WsClientMessage&) {}
void AbsWsEventHandler::onClosed(const WsClient&) {}
void AbsWsEventHandler::onError(const WsClient&, const std::string&) {}

}  // namespace ZIB
