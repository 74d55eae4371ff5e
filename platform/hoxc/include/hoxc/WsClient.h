// A WebSocket client whose subscriptions share one event handler.
#ifndef HOXC_WS_CLIENT_H
#define HOXC_WS_CLIENT_H

#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsEventHandler.h>
#include <hoxc/WsSubscribeCondition.h>

#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include <memory>
#include <string>

namespace ZIB {

/// One WebSocket connection to one service whose messages all go to one
/// event handler, whatever subscription they belong to (unlike
/// WsSubscribeClient, which has a callback per subscription). The handler
/// runs on the client's delivery thread, never on the socket reader.
///
/// The connection is made on the first subscribe; a lost connection is
/// reported through onError and onClosed and made again on the next
/// subscribe (when the keep-alive flag is set).
class WsClient {
 public:
  /// The empty token: the local service interface asks for none.
  static const std::string NO_AUTH_TOKEN;

  /// Builds an unconnected client for host and port with a copy of
  /// `handler`. The flags and user mean what they mean in
  /// HoxClientConnectOption (secure, authenticate, user, keepAlive); TLS or a
  /// login fail with HoxClientException.
  WsClient(const std::string& host, Poco::UInt16 port, const AbsWsEventHandler& handler,
           bool secure, bool authenticate, const std::string& user, bool keepAlive);
  /// Closes the connection and joins the threads. Must not run inside the
  /// client's own handler.
  virtual ~WsClient();

  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  /// Asks the service for the subscription and waits for its answer; true
  /// when accepted. The acknowledgement and all later messages go to the
  /// handler's onMessage. Throws WsClientException when the service cannot
  /// be reached.
  bool subscribe(const WsSubscribeCondition& condition);
  /// Ends every subscription to `uri`; true when there was one and the
  /// service confirmed it. The confirmation also goes to onMessage.
  bool unsubscribe(const std::string& uri);
  /// Closes the connection; the subscriptions end. Does nothing when there
  /// is no connection. The next subscribe connects again.
  void close();

  bool isConnected() const;
  const HoxClientConnectOption& getOption() const;
  /// Changes the time subscribe and unsubscribe wait for an answer (10 s).
  void setAnswerTimeout(const Poco::Timespan& timeout);

 private:
  class Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace ZIB

#endif
