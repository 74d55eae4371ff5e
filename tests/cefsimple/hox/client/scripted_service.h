// A real HTTP and WebSocket service on a free local port that answers what
// the test scripts and records every request and frame it gets: the peer for
// the clients' tests where answers the head unit's services never give (a
// 2xx without "status", a body that is no JSON, a late acknowledgement, a
// failure without "code") must be produced on demand.
//
// WebSocket: the service interface's subscription protocol. A "subscribe"
// frame is acknowledged with {"type":"subscribe","status":"ok","event":...}
// (at once, or when released while acknowledgements are held); an
// "unsubscribe" frame is confirmed the same way. Anything else the test
// pushes itself.
#ifndef TESTS_CEFSIMPLE_HOX_CLIENT_SCRIPTED_SERVICE_H_
#define TESTS_CEFSIMPLE_HOX_CLIENT_SCRIPTED_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace hox_test {

class ScriptedService {
 public:
  struct Request {
    std::string method;
    std::string uri;
    std::string body;
    std::string content_type;
  };
  struct Answer {
    int status = 200;
    std::string body = R"({"status":"ok"})";
    std::string location;  // sent as "Location" when not empty
  };

  // Listens on 127.0.0.1 on a port the system picks.
  ScriptedService();
  ~ScriptedService();

  unsigned short port() const { return port_; }
  // The next requests get these answers, in order; then the default answer.
  void Queue(const Answer& answer);
  // Answer given when the queue is empty.
  void SetDefault(const Answer& answer);
  std::vector<Request> Requests() const;
  void ClearRequests();

  // Text frames received on every WebSocket connection, in order.
  std::vector<std::string> Frames() const;
  // The "event" of every subscribe (or unsubscribe) frame received.
  std::vector<std::string> SubscribeEvents() const;
  std::vector<std::string> UnsubscribeEvents() const;
  // While held, subscribe frames are recorded but not acknowledged.
  void HoldAcknowledgements();
  // Acknowledges the held subscribe frames and stops holding.
  void ReleaseAcknowledgements();
  // Sends a text frame on every open WebSocket connection.
  void Push(const std::string& text);
  // Waits until `condition` holds, up to a bound generous enough for a
  // loaded machine; answers whether it held.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  class Handler;
  class Factory;
  struct Connection;
  Answer Next(const Request& request);
  void ServeWebSocket(Poco::Net::HTTPServerRequest& request,
                      Poco::Net::HTTPServerResponse& response);
  void OnFrame(const std::shared_ptr<Connection>& connection,
               const std::string& text);

  mutable std::mutex mutex_;  // guards everything below up to server_
  std::vector<Request> requests_;
  std::deque<Answer> queue_;
  Answer default_;
  std::vector<std::string> frames_;
  bool hold_acknowledgements_ = false;
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // Handlers running on the server's threads; the destructor waits for them,
  // since the server's stop does not.
  int active_handlers_ = 0;
  std::condition_variable handlers_idle_;
  unsigned short port_ = 0;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace hox_test

#endif  // TESTS_CEFSIMPLE_HOX_CLIENT_SCRIPTED_SERVICE_H_
