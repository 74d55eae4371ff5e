// Receiver of the messages of one subscription.
#ifndef HOXC_ABS_WS_SUBSCRIBE_MESSAGE_CALLBACK_H
#define HOXC_ABS_WS_SUBSCRIBE_MESSAGE_CALLBACK_H

namespace ZIB {

class WsSubscribeClient;
class WsClientMessage;

/// Gets every message of the subscription it was given to
/// (WsSubscribeClient::subscribe): the acknowledgement or refusal, the data
/// messages and the failure that ends the subscription. The subscription
/// client keeps the callback (shared pointer) until the subscription ends.
class AbsWsSubscribeMessageCallback {
 public:
  virtual ~AbsWsSubscribeMessageCallback();

  /// Called on the subscription client's delivery thread, one message at a
  /// time and in the order received; never on the socket reader. May make
  /// synchronous REST calls, sleep, subscribe and unsubscribe. An exception
  /// that leaves it is caught and logged by the library.
  virtual void onMessage(WsSubscribeClient& client, const WsClientMessage& message) = 0;
};

}  // namespace ZIB

#endif
