#include "WsConnection.h"

#include <hoxc/HoxClientException.h>

#include "HoxcLog.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <sys/socket.h>

#include <algorithm>

namespace ZIB {

const int WsConnection::kMaxMessageSize = 4 * 1024 * 1024;

namespace {
// How often the reader looks whether it should stop.
const Poco::Timespan kPollInterval(0, 100 * 1000);
// A frame whose header arrived must be complete within this time.
const Poco::Timespan kFrameTimeout(10, 0);
}  // namespace

WsConnection::WsConnection(const HoxClientConnectOption& option, FrameHandler onFrame, LostHandler onLost)
    : _option(option),
      _onFrame(std::move(onFrame)),
      _onLost(std::move(onLost)),
      _open(false),
      _closing(false),
      _reported(false) {}

WsConnection::~WsConnection() { close(); }

void WsConnection::open(const Poco::Timespan& timeout) {
  const std::string failure = "cannot open a WebSocket to " + _option.toString();
  std::unique_ptr<Poco::Net::WebSocket> socket;
  try {
    // The connect and the upgrade run on a socket that close() can shut
    // down from another thread; the connect itself waits in short slices
    // that look at the closing flag.
    Poco::Net::StreamSocket raw;
    const Poco::Net::SocketAddress address(_option.getHost(), _option.getPort());
    raw.connectNB(address);
    {
      std::lock_guard<std::mutex> lock(_stateMutex);
      if (_closing) throw WsClientException(failure + ": closed while connecting");
      _connectingFd = raw.impl()->sockfd();
    }
    struct ForgetConnecting {
      WsConnection& connection;
      ~ForgetConnecting() {
        std::lock_guard<std::mutex> lock(connection._stateMutex);
        connection._connectingFd = -1;
      }
    } forget{*this};
    Poco::Timespan left = timeout;
    const Poco::Timespan slice(0, 50 * 1000);
    while (!raw.poll(std::min(left, slice), Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR)) {
      if (_closing) throw WsClientException(failure + ": closed while connecting");
      left -= slice;
      if (left <= 0) throw Poco::TimeoutException("connect");
    }
    if (_closing) throw WsClientException(failure + ": closed while connecting");
    const int error = raw.impl()->socketError();
    if (error != 0) throw Poco::Net::ConnectionRefusedException(address.toString(), error);
    raw.setBlocking(true);
    // A session made over a connected socket leaves the socket's own
    // time-outs alone, so the upgrade is bounded here: what is left of the
    // time after the connect, for the request and for each read of the
    // answer. A service that takes the connection and never answers fails
    // the subscribe in that time, and the caller can try again.
    const Poco::Timespan upgradeBound = std::max(left, Poco::Timespan(0, 10 * 1000));
    raw.setSendTimeout(upgradeBound);
    raw.setReceiveTimeout(upgradeBound);
    Poco::Net::HTTPClientSession session(raw);
    session.setTimeout(upgradeBound);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(_option.getHost(), _option.getPort());
    Poco::Net::HTTPResponse response;
    // A close() meanwhile shuts the socket down: the upgrade fails at once.
    socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket->setMaxPayloadSize(kMaxMessageSize);
    socket->setReceiveTimeout(kFrameTimeout);
    socket->setSendTimeout(kFrameTimeout);
  } catch (const WsClientException&) {
    throw;
  } catch (const Poco::Exception& error) {
    if (_closing) throw WsClientException(failure + ": closed while connecting");
    throw WsClientException(failure, error);
  }
  std::lock_guard<std::mutex> lock(_stateMutex);
  if (_closing) throw WsClientException(failure + ": closed while connecting");
  _socket = std::move(socket);
  _open = true;
  _reader = std::thread([this] { readLoop(); });
}

void WsConnection::send(const std::string& text) {
  if (!_open) throw WsClientException("WebSocket to " + _option.toString() + " is closed");
  std::lock_guard<std::mutex> lock(_sendMutex);
  try {
    _socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
  } catch (const Poco::Exception& error) {
    throw WsClientException("cannot send to " + _option.toString(), error);
  }
}

void WsConnection::close() {
  {
    std::lock_guard<std::mutex> lock(_stateMutex);
    _closing = true;
    // Ends a connect or an upgrade under way (open() then throws).
    if (_connectingFd >= 0) ::shutdown(_connectingFd, SHUT_RDWR);
  }
  if (_socket && _open.exchange(false)) {
    _closing = true;
    std::lock_guard<std::mutex> lock(_sendMutex);
    try {
      _socket->shutdown(Poco::Net::WebSocket::WS_NORMAL_CLOSE, "");
    } catch (const Poco::Exception&) {
      // The peer may be gone already; the reader ends either way.
    }
  }
  _closing = true;
  if (_reader.joinable() && _reader.get_id() != std::this_thread::get_id()) _reader.join();
  if (_socket) {
    try {
      _socket->close();
    } catch (const Poco::Exception&) {
    }
  }
}

bool WsConnection::isOpen() const { return _open; }

void WsConnection::reportLost(const std::string& reason, bool closedByUs) {
  {
    std::lock_guard<std::mutex> lock(_stateMutex);
    if (_reported) return;
    _reported = true;
  }
  _open = false;
  if (_onLost) _onLost(reason, closedByUs);
}

void WsConnection::readLoop() {
  Poco::Buffer<char> buffer(0);
  std::string reason = "connection closed by the service";
  while (true) {
    try {
      if (!_socket->poll(kPollInterval, Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
        if (_closing) {
          reason = "connection closed";
          break;
        }
        continue;
      }
      int flags = 0;
      buffer.resize(0);
      const int length = _socket->receiveFrame(buffer, flags);
      const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
      if (length == 0 && flags == 0) break;
      if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
        // The service closes: its Close is answered with one of ours (its
        // status code echoed), after which the service ends the TCP
        // connection. After our own Close this was the answer.
        // Whoever takes the open flag first sends the one Close.
        std::lock_guard<std::mutex> lock(_sendMutex);
        if (_open.exchange(false)) {
          _socket->sendFrame(buffer.begin(), std::min(length, 2),
                             Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_CLOSE);
        }
        break;
      }
      if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
        std::lock_guard<std::mutex> lock(_sendMutex);
        _socket->sendFrame(buffer.begin(), length,
                           Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PONG);
        continue;
      }
      if (opcode != Poco::Net::WebSocket::FRAME_OP_TEXT) {
        // The service sends one JSON message per text frame; anything else
        // (binary, fragments, pongs) carries nothing for us.
        HOXC_DEBUG("%s: frame with opcode %d ignored", _option.toString().c_str(), opcode);
        continue;
      }
      _onFrame(std::string(buffer.begin(), static_cast<std::size_t>(length)));
    } catch (const Poco::Exception& error) {
      reason = _closing ? "connection closed" : "connection failed: " + error.displayText();
      break;
    } catch (const std::exception& error) {
      reason = _closing ? "connection closed" : std::string("connection failed: ") + error.what();
      break;
    }
  }
  reportLost(reason, _closing.load());
}

}  // namespace ZIB
