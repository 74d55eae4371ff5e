// One client WebSocket connection with its reader thread.
#ifndef HOXC_SRC_WS_CONNECTION_H
#define HOXC_SRC_WS_CONNECTION_H

#include <hoxc/HoxClientConnectOption.h>

#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ZIB {

/// Connects to a service's WebSocket endpoint and reads its frames on a
/// thread of its own. Each text frame goes to the frame handler; the end of
/// the connection (by the peer, by a failure, or by close) goes once to the
/// lost handler. Both handlers run on the reader thread and must not block.
class WsConnection {
 public:
  /// Largest message accepted from a service (4 MiB); a larger frame ends
  /// the connection.
  static const int kMaxMessageSize;

  using FrameHandler = std::function<void(const std::string& text)>;
  using LostHandler = std::function<void(const std::string& reason, bool closedByUs)>;

  WsConnection(const HoxClientConnectOption& option, FrameHandler onFrame, LostHandler onLost);
  /// Closes and joins the reader.
  ~WsConnection();

  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  /// Connects and starts the reader. Throws WsClientException when the
  /// service cannot be reached, refuses the upgrade or does not answer it
  /// within `timeout` (the connect included), and at once when
  /// close() is called from another thread meanwhile (a service that takes
  /// the TCP connection but never answers the upgrade holds nobody up).
  void open(const Poco::Timespan& timeout);
  /// Sends one text frame. Throws WsClientException when it cannot.
  void send(const std::string& text);
  /// Closes the connection (a close frame, then the socket) and joins the
  /// reader; the lost handler hears of it with closedByUs true. Ends an
  /// open() under way on another thread; nothing opens afterwards.
  void close();
  /// Whether the connection is open.
  bool isOpen() const;

 private:
  void readLoop();
  void reportLost(const std::string& reason, bool closedByUs);

  HoxClientConnectOption _option;
  FrameHandler _onFrame;
  LostHandler _onLost;
  std::unique_ptr<Poco::Net::WebSocket> _socket;
  std::mutex _sendMutex;     // one writer at a time on the socket
  std::mutex _stateMutex;    // guards _reported, _connectingFd, and _socket and _reader while open() sets them
  std::atomic<bool> _open;
  std::atomic<bool> _closing;
  bool _reported;
  int _connectingFd = -1;    // the socket open() connects and upgrades; close() shuts it down
  std::thread _reader;
};

}  // namespace ZIB

#endif
