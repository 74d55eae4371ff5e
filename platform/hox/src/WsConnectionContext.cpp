#include "WsConnectionContext.h"

#include <hox/HoxException.h>
#include <hox/WsResource.h>
#include <hox/WsSubscription.h>
#include <hox/util/TimedReadWriteLock.h>

#include "HoxLog.h"
#include "HoxServerCore.h"
#include "JsonText.h"

#include <Poco/Buffer.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace ZIB {

const int WsConnectionContext::kMaxMessageSize = 1024 * 1024;
const std::size_t WsConnectionContext::kMaxQueuedFrames = 4096;
const std::size_t WsConnectionContext::kMaxQueuedBytes = 64 * 1024 * 1024;
const std::size_t WsConnectionContext::kMaxWaitingPerSubscription = 4;
const std::uint64_t WsConnectionContext::kNoLane;

namespace {
// How often the reader looks whether it should stop.
const int kPollIntervalMs = 100;
// A frame whose header arrived must be complete within this time, and a
// client must take a frame within this time, or the connection ends.
const Poco::Timespan kFrameTimeout(5, 0);
const int kFrameTimeoutMs = 5000;
// How long a server that closes waits for the socket to take its Close and
// for the client's Close in return: short, since a whole service's shutdown
// waits for it (its connections close together).
const int kClosingWaitMs = 250;
// Close status codes (RFC 6455, 7.4.1).
const Poco::UInt16 kCloseGoingAway = 1001;
const Poco::UInt16 kCloseProtocolError = 1002;
const Poco::UInt16 kCloseTooBig = 1009;

std::string closePayload(Poco::UInt16 status) {
  std::string payload;
  payload.push_back(static_cast<char>(status >> 8));
  payload.push_back(static_cast<char>(status & 0xFF));
  return payload;
}

// The header of a final, unmasked frame (a server's frames carry no mask):
// the bytes Poco's WebSocket writes before a payload.
std::string frameHeader(int opcode, std::size_t length) {
  std::string header;
  header.push_back(static_cast<char>(Poco::Net::WebSocket::FRAME_FLAG_FIN | opcode));
  if (length < 126) {
    header.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>((length >> 8) & 0xFF));
    header.push_back(static_cast<char>(length & 0xFF));
  } else {
    header.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return header;
}
}  // namespace

WsConnectionContext::WsConnectionContext(HoxServerCore& core, const Poco::Net::WebSocket& socket,
                                         const std::string& peer)
    : _core(core),
      _socket(socket),
      _peer(peer),
      _stopping(false),
      _finished(false),
      _broken(false),
      _queuedBytes(0) {
  _socket.setMaxPayloadSize(kMaxMessageSize);
  _socket.setReceiveTimeout(kFrameTimeout);
  _socket.setSendTimeout(kFrameTimeout);
}

WsConnectionContext::~WsConnectionContext() { stop(); }

void WsConnectionContext::start() {
  HOX_INFO("WebSocket connection %s opened", _peer.c_str());
  _writer = std::thread([this] { writeLoop(); });
  _reader = std::thread([this] { readLoop(); });
}

bool WsConnectionContext::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(_queueMutex);
  return _queueChanged.wait_until(lock, deadline, [this] {
    return _broken || _stopping || (_queue.empty() && !_writerBusy && !_inFlightLeft);
  });
}

void WsConnectionContext::requestStop() {
  _stopping = true;
  std::lock_guard<std::mutex> lock(_queueMutex);
  _queueChanged.notify_all();
}

void WsConnectionContext::stop() {
  requestStop();
  if (_reader.joinable() && _reader.get_id() != std::this_thread::get_id()) _reader.join();
  if (_writer.joinable() && _writer.get_id() != std::this_thread::get_id()) _writer.join();
  endSubscriptions();
  try {
    _socket.close();
  } catch (const Poco::Exception&) {
  }
}

bool WsConnectionContext::finished() const { return _finished; }
const std::string& WsConnectionContext::peer() const { return _peer; }

std::uint64_t WsConnectionContext::openLane() {
  std::lock_guard<std::mutex> lock(_queueMutex);
  return ++_lastLane;
}

bool WsConnectionContext::enqueue(std::uint64_t laneId, WsFramePtr frame) {
  if (_broken || _stopping || !frame) return false;
  bool full = false;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    Lane* lane = nullptr;
    if (laneId != kNoLane) {
      lane = &_lanes[laneId];
      if (lane->waiting > 0) {
        // The lane's last waiting frame, and what the client gets just before it.
        auto last = _queue.end();
        const WsFramePtr* before = &lane->taken;
        for (auto it = _queue.end(); it != _queue.begin();) {
          --it;
          if (it->lane != laneId) continue;
          if (last == _queue.end()) {
            last = it;
            if (lane->waiting == 1) break;
          } else {
            before = &it->frame;
            break;
          }
        }
        const bool returning = *before && (*before == frame || (*before)->sameText(*frame));
        if (!returning) {
          // The client has not taken the older state yet: it gets the
          // newest instead, in the older one's place.
          _queuedBytes = _queuedBytes - last->frame->size() + frame->size();
          last->frame = std::move(frame);
          _queueChanged.notify_all();
          return true;
        }
        if (lane->waiting >= kMaxWaitingPerSubscription) {
          // Back to the state waiting before the last one: the excursion
          // is left out rather than showing that state twice in a row.
          _queuedBytes -= last->frame->size();
          _queue.erase(last);
          --lane->waiting;
          return true;
        }
        // Back to the state the client gets before the waiting one: replacing
        // would hide the change, so it waits behind.
      }
    }
    if (_queue.empty() && !_writerBusy && !_inFlightLeft) {
      // Nothing goes before this frame: the socket takes it now, sparing a
      // wake-up of the writer (once per subscriber of a change; milliseconds
      // on a busy machine). Only a try: the reader may be answering a ping.
      std::unique_lock<std::mutex> sendLock(_sendMutex, std::try_to_lock);
      if (sendLock.owns_lock() && !_inFlightPayload && !_closeSent) {
        const Sent sent = writeWithoutWaiting(Poco::Net::WebSocket::FRAME_OP_TEXT, frame);
        if (sent == Sent::kAll || sent == Sent::kPart) {
          if (lane != nullptr) lane->taken = std::move(frame);
          if (sent == Sent::kPart) {
            // The rest goes before anything else, on the writer.
            _inFlightLeft = true;
            _queueChanged.notify_all();
          }
          return true;
        }
        // Not taken (the socket is full, or broken): nothing stays in flight.
        forgetInFlight();
        failed = sent == Sent::kFailed;
      }
    }
    full = !failed && (_queue.size() >= kMaxQueuedFrames || _queuedBytes + frame->size() > kMaxQueuedBytes);
    if (!full && !failed) {
      if (lane != nullptr) ++lane->waiting;
      _queuedBytes += frame->size();
      _queue.push_back(Queued{laneId, std::move(frame)});
      _queueChanged.notify_all();
      return true;
    }
  }
  if (full) {
    HOX_ERROR("WebSocket connection %s: the client takes no frames, %zu queued; closing", _peer.c_str(),
              kMaxQueuedFrames);
  }
  breakConnection();
  return false;
}

void WsConnectionContext::forget(std::uint64_t laneId) {
  std::lock_guard<std::mutex> lock(_queueMutex);
  auto found = _lanes.find(laneId);
  if (found == _lanes.end()) return;
  if (found->second.waiting == 0) _lanes.erase(found);
  else found->second.forgotten = true;
}

void WsConnectionContext::takenFromQueue(const Queued& queued) {
  auto found = _lanes.find(queued.lane);
  if (found == _lanes.end()) return;
  Lane& lane = found->second;
  if (lane.waiting > 0) --lane.waiting;
  if (lane.forgotten && lane.waiting == 0) _lanes.erase(found);
  else lane.taken = queued.frame;
}

void WsConnectionContext::breakConnection() {
  _broken = true;
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    _queue.clear();
    _queuedBytes = 0;
    _lanes.clear();
    _queueChanged.notify_all();
  }
  // Not the WebSocket's shutdown, which sends a Close frame of its own.
  ::shutdown(_socket.impl()->sockfd(), SHUT_RDWR);
}

void WsConnectionContext::writeLoop() {
  while (true) {
    Queued next{kNoLane, nullptr};
    {
      std::unique_lock<std::mutex> lock(_queueMutex);
      _queueChanged.wait(lock, [this] { return _stopping || _broken || _inFlightLeft || !_queue.empty(); });
      if (_stopping || _broken) return;
      _writerBusy = true;
      if (_inFlightLeft) {
        // The rest of a frame written in part comes before the queue.
        _inFlightLeft = false;
      } else {
        next = std::move(_queue.front());
        _queue.pop_front();
        _queuedBytes -= next.frame->size();
        if (next.lane != kNoLane) takenFromQueue(next);
      }
    }
    const bool sent = sendWaiting(Poco::Net::WebSocket::FRAME_OP_TEXT, next.frame);
    {
      std::lock_guard<std::mutex> lock(_queueMutex);
      _writerBusy = false;
      _queueChanged.notify_all();  // drain() waits for it
    }
    if (!sent) return;
  }
}

WsConnectionContext::Sent WsConnectionContext::writeWithoutWaiting(int opcode, const WsFramePtr& payload) {
  _inFlightHeader = frameHeader(opcode, payload->size());
  _inFlightPayload = payload;
  _inFlightSent = 0;
  return writeInFlight();
}

void WsConnectionContext::forgetInFlight() {
  _inFlightHeader.clear();
  _inFlightPayload.reset();
  _inFlightSent = 0;
}

WsConnectionContext::Sent WsConnectionContext::writeInFlight() {
  const int fd = _socket.impl()->sockfd();
  const WsFrame& frame = *_inFlightPayload;
  // The frame's header and its payload's parts in one call: a body shared
  // by every subscriber is never copied into a frame of its own.
  const iovec parts[4] = {
      {&_inFlightHeader[0], _inFlightHeader.size()},
      {const_cast<char*>(frame.head.data()), frame.head.size()},
      {frame.body ? const_cast<char*>(frame.body->data()) : nullptr, frame.body ? frame.body->size() : 0},
      {const_cast<char*>(frame.tail.data()), frame.tail.size()}};
  const std::size_t total = _inFlightHeader.size() + frame.size();
  while (_inFlightSent < total) {
    // What is left: the parts from the first byte not yet written on.
    iovec left[4];
    std::size_t count = 0;
    std::size_t skip = _inFlightSent;
    for (const iovec& part : parts) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      left[count].iov_base = static_cast<char*>(part.iov_base) + skip;
      left[count].iov_len = part.iov_len - skip;
      skip = 0;
      ++count;
    }
    msghdr message{};
    message.msg_iov = left;
    message.msg_iovlen = count;
    const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return _inFlightSent == 0 ? Sent::kNothing : Sent::kPart;
      HOX_ERROR("WebSocket connection %s: send failed: %s", _peer.c_str(), std::strerror(errno));
      return Sent::kFailed;
    }
    _inFlightSent += static_cast<std::size_t>(written);
  }
  forgetInFlight();
  return Sent::kAll;
}

bool WsConnectionContext::finishInFlight(int waitMs) {
  const int fd = _socket.impl()->sockfd();
  while (_inFlightPayload) {
    const Sent sent = writeInFlight();
    if (sent == Sent::kAll) return true;
    if (sent == Sent::kFailed) return false;
    // A client that does not take its frames loses its connection rather
    // than holding up its subscriptions' publications for good.
    pollfd wanted{fd, POLLOUT, 0};
    const int ready = ::poll(&wanted, 1, waitMs);
    if (ready == 0) {
      HOX_ERROR("WebSocket connection %s: send failed: the client took nothing for %d ms", _peer.c_str(),
                waitMs);
      return false;
    }
    if (ready < 0 && errno != EINTR) {
      HOX_ERROR("WebSocket connection %s: send failed: %s", _peer.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool WsConnectionContext::sendWaiting(int opcode, const WsFramePtr& payload) {
  if (_broken) return false;
  bool sent = true;
  {
    std::lock_guard<std::mutex> sendLock(_sendMutex);
    // The closing handshake is under way: nothing follows the Close.
    if (_closeSent) return false;
    sent = finishInFlight(kFrameTimeoutMs);
    if (sent && payload) {
      _inFlightHeader = frameHeader(opcode, payload->size());
      _inFlightPayload = payload;
      _inFlightSent = 0;
      sent = finishInFlight(kFrameTimeoutMs);
    }
    if (!sent) forgetInFlight();
  }
  if (!sent) breakConnection();
  return sent;
}

bool WsConnectionContext::sendClose(const std::string& payload, int waitMs) {
  {
    // What still waits would follow the Close: it is dropped.
    std::lock_guard<std::mutex> lock(_queueMutex);
    _queue.clear();
    _queuedBytes = 0;
    _inFlightLeft = false;
    _queueChanged.notify_all();
  }
  if (_broken) return false;
  // A writer stuck on a client that takes nothing keeps the socket: the
  // connection then ends without a Close (a frame cannot be cut short).
  // Tried in slices rather than with a timed mutex, whose timed lock the
  // thread sanitizer cannot follow.
  std::unique_lock<std::mutex> sendLock(_sendMutex, std::try_to_lock);
  const auto lockDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!sendLock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= lockDeadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sendLock.try_lock();
  }
  if (_closeSent) return false;
  _closeSent = true;
  bool sent = finishInFlight(waitMs);
  if (sent) {
    _inFlightHeader = frameHeader(Poco::Net::WebSocket::FRAME_OP_CLOSE, payload.size());
    _inFlightPayload = WsFrame::of(payload);
    _inFlightSent = 0;
    sent = finishInFlight(waitMs);
  }
  if (!sent) forgetInFlight();
  return sent;
}

void WsConnectionContext::awaitClose(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  Poco::Buffer<char> buffer(0);
  try {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      pollfd wanted{_socket.impl()->sockfd(), POLLIN, 0};
      if (::poll(&wanted, 1, static_cast<int>(left)) <= 0) continue;
      // A frame begun must end within what is left of the wait.
      _socket.setReceiveTimeout(Poco::Timespan(static_cast<long>(left) * 1000));
      int flags = 0;
      buffer.resize(0);
      const int length = _socket.receiveFrame(buffer, flags);
      if (length == 0 && flags == 0) return;
      if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE) return;
    }
  } catch (const Poco::Exception&) {
    // A broken or silent client: the connection ends all the same.
  }
}

void WsConnectionContext::endSubscriptions() {
  std::map<std::string, Poco::SharedPtr<WsSubscription>> ended;
  {
    std::lock_guard<std::mutex> lock(_subscriptionsMutex);
    ended.swap(_subscriptions);
  }
  for (auto& entry : ended) _core.removeSubscription(entry.second);
}

bool WsConnectionContext::readable() {
  // poll(2) itself: Socket::poll makes and closes an epoll instance on
  // every call, four system calls for each connection ten times a second.
  pollfd wanted{_socket.impl()->sockfd(), POLLIN, 0};
  return ::poll(&wanted, 1, kPollIntervalMs) > 0;  // POLLERR and POLLHUP count: the read then fails
}

void WsConnectionContext::readLoop() {
  Poco::Buffer<char> buffer(0);
  // How the reading ended: the client's Close came (and was answered), the
  // stream ended or failed (no handshake is possible), or the server closes
  // with this status (it asks the client for its Close).
  bool closeReceived = false;
  bool streamEnded = false;
  Poco::UInt16 closeStatus = kCloseGoingAway;
  while (!_stopping && !_broken) {
    try {
      if (!readable()) continue;
      int flags = 0;
      buffer.resize(0);
      const int length = _socket.receiveFrame(buffer, flags);
      const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
      if (length == 0 && flags == 0) {
        streamEnded = true;
        break;
      }
      if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
        // The answer echoes the client's status code; then the server
        // closes the TCP connection first.
        closeReceived = true;
        sendClose(std::string(buffer.begin(), static_cast<std::size_t>(std::min(length, 2))), kFrameTimeoutMs);
        break;
      }
      if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
        if (!sendWaiting(Poco::Net::WebSocket::FRAME_OP_PONG,
                         WsFrame::of(std::string(buffer.begin(), static_cast<std::size_t>(length)))))
          break;
        continue;
      }
      if (opcode != Poco::Net::WebSocket::FRAME_OP_TEXT || (flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) == 0) {
        answer("error", "", 400, "one JSON message per unfragmented text frame");
        continue;
      }
      handleMessage(std::string(buffer.begin(), static_cast<std::size_t>(length)));
    } catch (const Poco::Net::WebSocketException& error) {
      // Such as a frame above the size limit: the stream cannot be trusted after it.
      HOX_ERROR("WebSocket connection %s: %s", _peer.c_str(), error.displayText().c_str());
      closeStatus = error.code() == Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG ? kCloseTooBig : kCloseProtocolError;
      break;
    } catch (const Poco::Exception& error) {
      if (!_stopping) HOX_INFO("WebSocket connection %s ended: %s", _peer.c_str(), error.displayText().c_str());
      streamEnded = true;
      break;
    } catch (const std::exception& error) {
      HOX_ERROR("WebSocket connection %s ended: %s", _peer.c_str(), error.what());
      break;
    }
  }
  endSubscriptions();
  // The server closes: its Close, then a short wait for the client's.
  if (!closeReceived && !streamEnded && !_broken && sendClose(closePayload(closeStatus), kClosingWaitMs))
    awaitClose(kClosingWaitMs);
  // Nothing sends any more (the subscriptions are ended), so the socket can
  // go now: the server closes the TCP connection first, as the client
  // expects after the closing handshake. A writer blocked on a client that
  // takes nothing is woken by it.
  breakConnection();
  if (_writer.joinable()) _writer.join();
  {
    std::lock_guard<std::mutex> lock(_sendMutex);
    try {
      _socket.close();
    } catch (const Poco::Exception&) {
    }
  }
  HOX_INFO("WebSocket connection %s closed", _peer.c_str());
  _finished = true;
}

void WsConnectionContext::answer(const std::string& type, const std::string& event, int code, const std::string& text) {
  if (_message != nullptr && (type == "subscribe" || type == "unsubscribe"))
    _core.observeMessage(type, event, *_message, code == 0 ? 200 : code);
  Poco::JSON::Object message;
  message.set("type", type);
  if (!event.empty()) message.set("event", event);
  if (code == 0) {
    message.set("status", "ok");
  } else {
    message.set("status", "err");
    message.set("code", code);
    message.set("message", text);
  }
  enqueue(kNoLane, WsFrame::of(json_text::compact(message)));
}

void WsConnectionContext::handleMessage(const std::string& text) {
  // The answers name the message they answer to the server's observer.
  _message = &text;
  struct ForgetOnExit {
    const std::string*& message;
    ~ForgetOnExit() { message = nullptr; }
  } forget{_message};
  Poco::JSON::Object::Ptr message;
  try {
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var parsed = parser.parse(text);
    if (parsed.type() == typeid(Poco::JSON::Object::Ptr)) message = parsed.extract<Poco::JSON::Object::Ptr>();
  } catch (const Poco::Exception&) {
    message = nullptr;
  }
  if (message.isNull()) {
    answer("error", "", 400, "message is no JSON object");
    return;
  }
  std::string type;
  std::string event;
  try {
    if (message->has("type") && !message->get("type").isEmpty()) type = message->get("type").convert<std::string>();
    if (message->has("event") && !message->get("event").isEmpty()) event = message->get("event").convert<std::string>();
  } catch (const Poco::Exception&) {
    answer("error", "", 400, "\"type\" and \"event\" must be texts");
    return;
  }
  if (type == "subscribe" || type == "unsubscribe") {
    if (event.empty() || event[0] != '/') {
      answer(type, event, 400, "\"event\" must name a URI");
      return;
    }
    if (type == "subscribe") {
      subscribe(event, Poco::Dynamic::Var(message));
    } else {
      unsubscribe(event);
    }
    return;
  }
  answer("error", event, 400, "unknown message type \"" + type + "\"");
}

void WsConnectionContext::subscribe(const std::string& event, const Poco::Dynamic::Var& messageVar) {
  Poco::JSON::Object::Ptr message = messageVar.extract<Poco::JSON::Object::Ptr>();
  std::string elementId;
  const std::string uri = event.substr(0, event.find('#'));
  WsResource* resource = _core.resolve(uri, elementId);
  if (resource == nullptr || !resource->isReady()) {
    answer("subscribe", event, 404, "no such resource: " + uri);
    return;
  }
  Poco::SharedPtr<WsSubscription> subscription;
  try {
    subscription = new WsSubscription(event, resource);
    if (subscription->isElementSubscription() && resource->lookupElement(elementId) == nullptr) {
      answer("subscribe", event, 404, "no such element: " + uri);
      return;
    }
  } catch (const HoxBadRequestException& error) {
    answer("subscribe", event, 400, error.displayText());
    return;
  } catch (const Util::LockTimeoutException& error) {
    answer("subscribe", event, 503, error.displayText());
    return;
  } catch (const Poco::Exception& error) {
    answer("subscribe", event, 500, error.displayText());
    return;
  }
  bool skipInitialData = false;
  try {
    if (message->has("skipInitialData")) skipInitialData = message->get("skipInitialData").convert<bool>();
  } catch (const Poco::Exception&) {
    skipInitialData = false;
  }

  subscription->attach(this);
  // Changes published before the initial data is written are shown by it.
  if (!skipInitialData) subscription->awaitInitialData();
  Poco::SharedPtr<WsSubscription> replaced;
  {
    std::lock_guard<std::mutex> lock(_subscriptionsMutex);
    auto found = _subscriptions.find(event);
    if (found != _subscriptions.end()) replaced = found->second;
    _subscriptions[event] = subscription;
  }
  if (replaced) _core.removeSubscription(replaced);
  _core.addSubscription(subscription);
  // The acknowledgement goes out before the publisher can send data.
  answer("subscribe", event, 0, std::string());
  if (!skipInitialData) _core.queueInitialPublication(subscription);
}

void WsConnectionContext::unsubscribe(const std::string& event) {
  std::vector<Poco::SharedPtr<WsSubscription>> ended;
  {
    std::lock_guard<std::mutex> lock(_subscriptionsMutex);
    // Subscriptions the server ended (410) are gone already.
    for (auto it = _subscriptions.begin(); it != _subscriptions.end();) {
      if (it->second->isActive()) ++it;
      else it = _subscriptions.erase(it);
    }
    auto exact = _subscriptions.find(event);
    if (exact != _subscriptions.end()) {
      ended.push_back(exact->second);
      _subscriptions.erase(exact);
    } else if (event.find('#') == std::string::npos) {
      // A bare URI ends every subscription of this connection to it.
      for (auto it = _subscriptions.begin(); it != _subscriptions.end();) {
        if (it->second->getURI() == event) {
          ended.push_back(it->second);
          it = _subscriptions.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  if (ended.empty()) {
    answer("unsubscribe", event, 404, "not subscribed: " + event);
    return;
  }
  for (auto& subscription : ended) _core.removeSubscription(subscription);
  answer("unsubscribe", event, 0, std::string());
}

}  // namespace ZIB
