// WebSocket subscriptions to the resources and elements of one service.
#ifndef HOXC_WS_SUBSCRIBE_CLIENT_H
#define HOXC_WS_SUBSCRIBE_CLIENT_H

#include <hoxc/AbsWsSubscribeMessageCallback.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsSubscribeCondition.h>

#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>

#include <memory>
#include <string>

namespace ZIB {

class WsConnection;

/// Follows resources and elements of one service over one WebSocket
/// connection. Each subscription has its own callback; a socket reader
/// thread takes the messages off the connection and a delivery thread of
/// this client hands them to the callbacks, one at a time, in the order
/// received. So a callback may make synchronous REST calls, sleep, or
/// subscribe and unsubscribe without stalling the connection.
///
/// The connection is made on the first subscribe. When it is lost, every
/// subscription ends: its callback gets a TYPE_ERROR message with code 503
/// and the subscribed URI in "event"; the next subscribe connects again.
///
/// Usually obtained from WsSubscribeClientFactory (one client per port).
/// Thread-safe.
class WsSubscribeClient {
 public:
  /// Time subscribe and unsubscribe wait for the service's answer (10 s).
  static const Poco::Timespan DEFAULT_ANSWER_TIMEOUT;

  /// Builds an unconnected client. Throws HoxClientException when the option
  /// asks for TLS or a login.
  explicit WsSubscribeClient(const HoxClientConnectOption& option);
  /// Ends every subscription, closes the connection and joins the threads.
  /// Must not run inside one of this client's callbacks.
  virtual ~WsSubscribeClient();

  WsSubscribeClient(const WsSubscribeClient&) = delete;
  WsSubscribeClient& operator=(const WsSubscribeClient&) = delete;

  /// Asks the service for the subscription and waits for its answer.
  /// Returns true when the service accepted it; the callback is kept and
  /// gets the acknowledgement, then the current data (unless the condition
  /// skips it), then every publication, until unsubscribe or until the
  /// service ends the subscription (such as code 410 when its element is
  /// deleted). Returns false when the service refused it (the callback gets
  /// the refusal, then is dropped) or did not answer in time. Throws
  /// WsClientException when the service cannot be reached. Subscribing the
  /// same URI again makes a second subscription with its own callback.
  bool subscribe(const WsSubscribeCondition& condition,
                 Poco::SharedPtr<AbsWsSubscribeMessageCallback> callback);

  /// Ends every subscription of this client to `uri` (the text given to
  /// subscribe, query included). Returns true when there was one and the
  /// service confirmed the end; false when there was none. Once it returns,
  /// the callbacks of those subscriptions are no longer called (when it runs
  /// on another thread than the delivery thread it waits for a callback under
  /// way to return); the service's confirmation is not delivered to them.
  bool unsubscribe(const std::string& uri);

  /// Number of live subscriptions.
  std::size_t subscriptionCount() const;
  /// Whether the WebSocket connection is open.
  bool isConnected() const;
  const HoxClientConnectOption& getOption() const;

  /// Changes the time subscribe and unsubscribe wait for an answer.
  void setAnswerTimeout(const Poco::Timespan& timeout);

  /// Closes the connection now, as its owner going away would: a subscribe
  /// or unsubscribe waiting for its answer returns false at once, every
  /// subscription ends without a message, and the next subscribe connects
  /// again.
  void disconnect();

 private:
  class Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace ZIB

#endif
