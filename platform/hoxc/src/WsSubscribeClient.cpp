/*
 * Offers a subscription client in which each subscription brings its own callback, unlike one
 * handler for the whole connection. Options are checked on construction, and the remaining work is
 * forwarded to a WsSubscriptionCore without connection hooks. Callbacks run on the core's delivery
 * thread, and the connection is opened by the first subscribe.
 */
#include <hoxc/WsSubscribeClient.h>

#include <hoxc/HoxClientException.h>

#include "HoxcLog.h"
#include "WsSubscriptionCore.h"

namespace ZIB {

// Ten seconds; the core starts with this value until setAnswerTimeout replaces it.
const Poco::Timespan WsSubscribeClient::DEFAULT_ANSWER_TIMEOUT(10, 0);

class WsSubscribeClient::Impl {
 public:
  explicit Impl(const HoxClientConnectOption& option) : core(option, WsSubscriptionCore::Hooks()) {}
  WsSubscriptionCore core;
};

namespace {
void checkSubscribeSupported(const HoxClientConnectOption& option) {
  if (option.isSecure()) throw HoxClientException("TLS is not offered by the local service interface", option.toString());
  if (option.isAuthenticate())
    throw HoxClientException("login is not offered by the local service interface", option.toString());
  if (option.getHost().empty() || option.getPort() == 0)
    throw HoxClientException("no service address", option.toString());
}
}  // namespace

WsSubscribeClient::WsSubscribeClient(const HoxClientConnectOption& option) {
  // Runs before the Impl is made, so a refused option starts no delivery thread.
  checkSubscribeSupported(option);
  _impl = std::make_unique<Impl>(option);
}

WsSubscribeClient::~WsSubscribeClient() = default;

bool WsSubscribeClient::subscribe(const WsSubscribeCondition& condition,
                                  Poco::SharedPtr<AbsWsSubscribeMessageCallback> callback) {
  if (callback.isNull()) throw HoxClientException("subscribe without callback", condition.getURI());
  HOXC_INFO("subscribe %s at %s", condition.getURI().c_str(), _impl->core.option().toString().c_str());
  // The lambda holds a share of the callback, keeping it alive while the subscription or a queued
  // message needs it. It is mutable to get non-const access through the captured Poco::SharedPtr.
  return _impl->core.subscribe(condition, [this, callback](const WsClientMessage& message) mutable {
    callback->onMessage(*this, message);
  });
}

bool WsSubscribeClient::unsubscribe(const std::string& uri) {
  HOXC_INFO("unsubscribe %s at %s", uri.c_str(), _impl->core.option().toString().c_str());
  return _impl->core.unsubscribe(uri);
}

std::size_t WsSubscribeClient::subscriptionCount() const { return _impl->core.count(); }
bool WsSubscribeClient::isConnected() const { return _impl->core.isConnected(); }
const HoxClientConnectOption& WsSubscribeClient::getOption() const { return _impl->core.option(); }
void WsSubscribeClient::setAnswerTimeout(const Poco::Timespan& timeout) { _impl->core.setAnswerTimeout(timeout); }
// Leaves the client usable: a later subscribe opens a new connection.
void WsSubscribeClient::disconnect() { _impl->core.close(); }

}  // namespace ZIB
