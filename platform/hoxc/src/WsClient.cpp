/*
 * Offers a WebSocket client that reports everything through one event handler. The constructor
 * clones the handler and turns its methods into hooks for a WsSubscriptionCore, which does the
 * connecting, matching and queueing. Subscription messages and messages that match no subscription
 * both end in the handler's onMessage, called on the core's delivery thread.
 */
#include <hoxc/WsClient.h>

#include <hoxc/HoxClientException.h>

#include "HoxcLog.h"
#include "WsSubscriptionCore.h"

namespace ZIB {

const std::string WsClient::NO_AUTH_TOKEN = "";

class WsClient::Impl {
 public:
  Impl(WsClient& owner, const HoxClientConnectOption& option, const AbsWsEventHandler& prototype)
      : handler(prototype.clone()), core(option, hooks(owner)) {}

  WsSubscriptionCore::Hooks hooks(WsClient& owner) {
    WsSubscriptionCore::Hooks result;
    AbsWsEventHandler* events = handler.get();
    WsClient* client = &owner;
    result.onOpened = [events, client] { events->onOpened(*client); };
    // A connection lost from outside gives onError with the reason and then onClosed; one closed
    // by this side gives onClosed alone.
    result.onLost = [events, client](const std::string& reason, bool closedByUs) {
      if (!closedByUs) events->onError(*client, reason);
      events->onClosed(*client);
    };
    result.onOther = [events, client](const WsClientMessage& message) { events->onMessage(*client, message); };
    return result;
  }

  // Must stay declared before core: hooks() reads this pointer while core is being constructed,
  // and members are destroyed in reverse order, so the handler outlives the core that calls it.
  std::unique_ptr<AbsWsEventHandler> handler;
  WsSubscriptionCore core;
};

WsClient::WsClient(const std::string& host, Poco::UInt16 port, const AbsWsEventHandler& handler, bool secure,
                   bool authenticate, const std::string& user, bool keepAlive) {
  const HoxClientConnectOption option(port, host, secure, authenticate, user, keepAlive);
  // Unsupported options are refused before the Impl exists, so a throwing constructor has started
  // no thread. No connection is attempted here; the first subscribe does that.
  if (secure) throw HoxClientException("TLS is not offered by the local service interface", option.toString());
  if (authenticate) throw HoxClientException("login is not offered by the local service interface", option.toString());
  if (host.empty() || port == 0) throw HoxClientException("no service address", option.toString());
  _impl = std::make_unique<Impl>(*this, option, handler);
}

WsClient::~WsClient() {
  // The connection goes first: its end reaches the handler, which must still exist.
  _impl->core.close();
}

bool WsClient::subscribe(const WsSubscribeCondition& condition) {
  HOXC_INFO("subscribe %s at %s", condition.getURI().c_str(), _impl->core.option().toString().c_str());
  AbsWsEventHandler* events = _impl->handler.get();
  return _impl->core.subscribe(condition,
                               [this, events](const WsClientMessage& message) { events->onMessage(*this, message); });
}

bool WsClient::unsubscribe(const std::string& uri) {
  HOXC_INFO("unsubscribe %s at %s", uri.c_str(), _impl->core.option().toString().c_str());
  return _impl->core.unsubscribe(uri);
}

void WsClient::close() { _impl->core.close(); }
bool WsClient::isConnected() const { return _impl->core.isConnected(); }
const HoxClientConnectOption& WsClient::getOption() const { return _impl->core.option(); }
void WsClient::setAnswerTimeout(const Poco::Timespan& timeout) { _impl->core.setAnswerTimeout(timeout); }

}  // namespace ZIB
