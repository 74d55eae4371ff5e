// Helpers shared by the tests of the service-interface libraries: an
// in-process server with simulated resources, and waiting for messages.
#ifndef HEADUNIT_TESTS_HOX_TEST_SUPPORT_H
#define HEADUNIT_TESTS_HOX_TEST_SUPPORT_H

#include "RequestLog.h"
#include "SimResource.h"

#include <hox/HoxServer.h>
#include <hox/WsService.h>
#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>
#include <hoxc/WsClientMessage.h>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <fstream>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hoxtest {

/// Generous bound of every wait for something that should happen at once.
constexpr std::chrono::seconds kWait(10);

/// A server on a free loopback port with one service "demo" holding the
/// simulated resources "items" and "others".
class DemoServer {
 public:
  DemoServer() : _log(std::string()) {
    _server = std::make_unique<ZIB::HoxServer>("demo", 0);
    auto* service = new ZIB::WsService("demo", nullptr);
    _server->addService(service);
    service->addResource(new sim::SimResource("items", service, 0, _log, nullptr));
    service->addResource(new sim::SimResource("others", service, 0, _log, nullptr));
    _server->start();
  }
  ~DemoServer() { _server->shutdown(true); }

  Poco::UInt16 port() const { return _server->getPort(); }
  ZIB::HoxServer& server() { return *_server; }
  sim::SimResource* items() {
    return static_cast<sim::SimResource*>(_server->getService("demo")->getResource("items"));
  }

 private:
  sim::RequestLog _log;
  std::unique_ptr<ZIB::HoxServer> _server;
};

/// One REST exchange with a fresh client; returns the filled response.
inline ZIB::HoxServerResponse call(Poco::UInt16 port, const std::string& method, const std::string& uri,
                                   const std::string& body = std::string()) {
  ZIB::HoxClient client(ZIB::HoxClientConnectOption(port, "127.0.0.1"));
  ZIB::HoxClientRequest request(method, uri);
  if (!body.empty()) request.setBody(body, ZIB::HoxClientRequest::MIME_TYPE_JSON);
  ZIB::HoxServerResponse response(request);
  client.send(request, response);
  return response;
}

/// Creates an element and returns its URI (from "Location").
inline std::string create(Poco::UInt16 port, const std::string& resourceUri, const std::string& body) {
  return call(port, "POST", resourceUri, body).get("Location");
}

/// A WebSocket connection to the server, read only when the test asks
/// (receive time-out 10 s). `receiveBuffer` > 0 shrinks the receive buffer
/// before it connects, so that the server soon waits for a reader that
/// does not read.
inline std::unique_ptr<Poco::Net::WebSocket> openWebSocket(Poco::UInt16 port, int receiveBuffer) {
  Poco::Net::StreamSocket raw(Poco::Net::SocketAddress::IPv4);
  if (receiveBuffer > 0) raw.setReceiveBufferSize(receiveBuffer);
  raw.connect(Poco::Net::SocketAddress("127.0.0.1", port));
  Poco::Net::HTTPClientSession session(raw);
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse response;
  auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
  socket->setReceiveTimeout(Poco::Timespan(10, 0));
  return socket;
}

/// How many frames of `frameSize` bytes, each of a subscription of its own,
/// are more than the kernel may buffer between the server and a reader with
/// a small receive buffer (the send buffer grows up to the largest TCP
/// write buffer): the server then waits for the reader.
inline int framesToStall(std::size_t frameSize) {
  std::size_t largestSendBuffer = 4 * 1024 * 1024;
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0;
  std::size_t initial = 0;
  std::size_t largest = 0;
  if (limits >> least >> initial >> largest) largestSendBuffer = std::max(largestSendBuffer, largest);
  return static_cast<int>((largestSendBuffer + 1024 * 1024) / frameSize) + 1;
}

/// Collects message texts from any thread and waits for them.
class Inbox {
 public:
  // Notifies under the lock: the waiting test may destroy the inbox as
  // soon as it sees the message.
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(_mutex);
    _messages.push_back(text);
    _changed.notify_all();
  }
  /// Waits until `count` messages arrived; false after kWait.
  bool waitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, kWait, [&] { return _messages.size() >= count; });
  }
  /// Waits until a message satisfies `predicate`; false after kWait.
  bool waitFor(const std::function<bool(const std::string&)>& predicate) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, kWait, [&] {
      for (const std::string& message : _messages)
        if (predicate(message)) return true;
      return false;
    });
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages.size();
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _messages;
};

/// Whether the text holds all the given fragments.
inline bool contains(const std::string& text, std::initializer_list<const char*> fragments) {
  for (const char* fragment : fragments)
    if (text.find(fragment) == std::string::npos) return false;
  return true;
}

}  // namespace hoxtest

#endif
