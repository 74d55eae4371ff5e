// One WebSocket connection of a client to the server.
#ifndef HOX_SRC_WS_CONNECTION_CONTEXT_H
#define HOX_SRC_WS_CONNECTION_CONTEXT_H

#include <Poco/Net/WebSocket.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ZIB {

class HoxServerCore;
class WsSubscription;

/// Reads a client's subscribe and unsubscribe messages on a thread of its
/// own and sends it acknowledgements and publications (from the reader and
/// the publisher thread, one frame at a time). The server core owns it; a
/// malformed message gets an error message and never ends the connection.
class WsConnectionContext {
 public:
  /// Largest message accepted from a client (1 MiB).
  static const int kMaxMessageSize;

  WsConnectionContext(HoxServerCore& core, const Poco::Net::WebSocket& socket, const std::string& peer);
  ~WsConnectionContext();

  WsConnectionContext(const WsConnectionContext&) = delete;
  WsConnectionContext& operator=(const WsConnectionContext&) = delete;

  /// Starts the reader thread.
  void start();
  /// Closes the connection and joins the reader.
  void stop();
  /// Whether the reader has ended (the core then reaps the context).
  bool finished() const;

  /// Sends one text frame; false (and the connection is closed) when it
  /// cannot be sent in time.
  bool send(const std::string& text);
  const std::string& peer() const;

 private:
  void readLoop();
  void handleMessage(const std::string& text);
  void subscribe(const std::string& event, const Poco::Dynamic::Var& message);
  void unsubscribe(const std::string& event);
  void answer(const std::string& type, const std::string& event, int code, const std::string& text);
  void endSubscriptions();

  HoxServerCore& _core;
  Poco::Net::WebSocket _socket;
  const std::string _peer;
  std::mutex _sendMutex;  // one writer at a time on the socket
  std::atomic<bool> _stopping;
  std::atomic<bool> _finished;
  std::atomic<bool> _broken;
  std::mutex _subscriptionsMutex;  // guards _subscriptions
  std::map<std::string, Poco::SharedPtr<WsSubscription>> _subscriptions;  // by event
  std::thread _reader;
};

}  // namespace ZIB

#endif
