#include "WsConnection.h"

#include <hoxc/HoxClientException.h>

#include "HoxcLog.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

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
  try {
    Poco::Net::HTTPClientSession session(_option.getHost(), _option.getPort());
    session.setTimeout(timeout);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    _socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    _socket->setMaxPayloadSize(kMaxMessageSize);
    _socket->setReceiveTimeout(kFrameTimeout);
    _socket->setSendTimeout(kFrameTimeout);
  } catch (const Poco::Exception& error) {
    throw WsClientException("cannot open a WebSocket to " + _option.toString(), error);
  }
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
      if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) break;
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
