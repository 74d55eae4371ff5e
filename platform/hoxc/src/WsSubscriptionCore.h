// Subscriptions over one WebSocket connection: the part that WsSubscribeClient
// and WsClient share.
#ifndef HOXC_SRC_WS_SUBSCRIPTION_CORE_H
#define HOXC_SRC_WS_SUBSCRIPTION_CORE_H

#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsSubscribeCondition.h>

#include "WsConnection.h"
#include "WsDelivery.h"

#include <Poco/Timespan.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ZIB {

/// Keeps the subscriptions of one client over one connection (made on first
/// use and again after a loss), matches the service's answers to waiting
/// subscribe and unsubscribe calls, and hands each subscription's messages to
/// its delivery function on the delivery thread.
///
/// Every subscription gets its own event text "<uri>#<n>", which the service
/// echoes in each message; so two subscriptions to the same URI through one
/// connection each receive their own messages once.
class WsSubscriptionCore {
 public:
  using Deliver = std::function<void(const WsClientMessage& message)>;

  struct Hooks {
    /// A connection was opened (delivery thread).
    std::function<void()> onOpened;
    /// The connection ended (delivery thread), with the reason and whether
    /// this side closed it.
    std::function<void(const std::string& reason, bool closedByUs)> onLost;
    /// Messages that belong to no live subscription, such as the answer to
    /// an unsubscribe (delivery thread); null: dropped.
    Deliver onOther;
  };

  WsSubscriptionCore(const HoxClientConnectOption& option, Hooks hooks);
  ~WsSubscriptionCore();

  WsSubscriptionCore(const WsSubscriptionCore&) = delete;
  WsSubscriptionCore& operator=(const WsSubscriptionCore&) = delete;

  bool subscribe(const WsSubscribeCondition& condition, Deliver deliver);
  bool unsubscribe(const std::string& uri);
  void close();

  std::size_t count() const;
  bool isConnected() const;
  void setAnswerTimeout(const Poco::Timespan& timeout);
  const HoxClientConnectOption& option() const;

 private:
  struct Subscription {
    std::string uri;
    Deliver deliver;
    std::shared_ptr<WsDeliveryToken> token;
  };
  struct Answer {
    bool done = false;
    bool ok = false;
  };

  void ensureConnected(std::unique_lock<std::mutex>& lock);
  void onFrame(const std::string& text);
  void onLost(const std::string& reason, bool closedByUs);
  bool waitForAnswer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Answer>& answer);
  void sendQuietly(const std::string& text);

  const HoxClientConnectOption _option;
  const std::string _name;
  Hooks _hooks;
  WsDelivery _delivery;
  mutable std::mutex _mutex;  // guards everything below
  std::condition_variable _answered;  // also: a connect has ended
  std::shared_ptr<WsConnection> _connection;  // shared: senders keep it while they send unlocked
  std::shared_ptr<WsConnection> _connecting;  // being opened without the lock; close() ends it
  std::map<std::string, Subscription> _subscriptions;    // by event
  std::map<std::string, std::shared_ptr<Answer>> _subscribeAnswers;
  std::map<std::string, std::shared_ptr<Answer>> _unsubscribeAnswers;
  unsigned long _nextTag;
  Poco::Timespan _answerTimeout;
};

}  // namespace ZIB

#endif
