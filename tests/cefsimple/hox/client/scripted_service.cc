/*
 * Plays the server side for client tests on a loopback port. Factory makes a Handler for each
 * request, which either records a plain HTTP request and sends the next scripted answer, or turns
 * into the reader of a WebSocket that records text frames and acknowledges subscriptions. Server
 * threads and the test share the logs, the answer queue and the connection list under mutex_.
 * Frames are sent after that mutex is released, under a lock of the connection's own. The
 * destructor ends all readers before it stops the server.
 */
#include "scripted_service.h"

#include <sstream>
#include <thread>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>

namespace hox_test {

namespace {

// Builds an acknowledgement that names the event it answers; its status is ok in every case.
std::string Frame(const std::string& type, const std::string& event) {
  Poco::JSON::Object frame;
  frame.set("type", type);
  frame.set("status", "ok");
  frame.set("event", event);
  std::ostringstream text;
  frame.stringify(text);
  return text.str();
}

// Returns false for text that isn't a JSON object. A missing key is no failure: it gives an empty
// string, so a frame without a type parses but counts as neither subscribe nor unsubscribe.
bool ParseFrame(const std::string& text, std::string* type, std::string* event) {
  try {
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr object =
        parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    *type = object->optValue<std::string>("type", "");
    *event = object->optValue<std::string>("event", "");
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

}  // namespace

// Held through shared pointers by the reader, by connections_ and by held acknowledgements, so a
// sender working on a copy of the list can still use the object after the reader has removed it.
struct ScriptedService::Connection {
  explicit Connection(Poco::Net::WebSocket socket) : socket(std::move(socket)) {}
  void Send(const std::string& text) {
    std::lock_guard<std::mutex> lock(send_mutex);
    try {
      socket.sendFrame(text.data(), static_cast<int>(text.size()),
                       Poco::Net::WebSocket::FRAME_TEXT);
    } catch (const Poco::Exception&) {
      // The client went away; the reader ends the connection.
    }
  }
  std::mutex send_mutex;  // one frame at a time from the reader and the test
  Poco::Net::WebSocket socket;
};

class ScriptedService::Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(ScriptedService* service) : service_(service) {}

  // Counts itself in for as long as Serve runs, which for a WebSocket is the whole life of the
  // connection. The destructor waits for this count to reach zero.
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override {
    {
      std::lock_guard<std::mutex> lock(service_->mutex_);
      ++service_->active_handlers_;
    }
    Serve(request, response);
    // This lock lasts to the end of the method, so the destructor, which needs the mutex to go on,
    // can't finish before the notification is done.
    std::lock_guard<std::mutex> lock(service_->mutex_);
    --service_->active_handlers_;
    service_->handlers_idle_.notify_all();
  }

 private:
  void Serve(Poco::Net::HTTPServerRequest& request,
             Poco::Net::HTTPServerResponse& response) {
    if (Poco::icompare(request.get("Upgrade", ""), "websocket") == 0) {
      service_->ServeWebSocket(request, response);
      return;
    }
    Request recorded;
    recorded.method = request.getMethod();
    recorded.uri = request.getURI();
    recorded.content_type = request.getContentType();
    std::ostringstream body;
    Poco::StreamCopier::copyStream(request.stream(), body);
    recorded.body = body.str();
    const Answer answer = service_->Next(recorded);
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
    if (!answer.location.empty())
      response.set("Location", answer.location);
    response.setContentType("application/json");
    // The connection may be kept alive, so the client needs the length to know where the body
    // ends.
    response.setContentLength(static_cast<std::streamsize>(answer.body.size()));
    response.send() << answer.body;
  }

  ScriptedService* service_;
};

class ScriptedService::Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(ScriptedService* service) : service_(service) {}
  // The server deletes the handler once the request is done, so each request gets a new one.
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new Handler(service_);
  }

 private:
  ScriptedService* service_;
};

ScriptedService::ScriptedService() {
  // Port 0 lets the system choose a free port, so services can run side by side; the real number
  // is read back below.
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setKeepAlive(true);
  // An open WebSocket occupies its server thread until it ends, so plain requests need further
  // threads beside those.
  params->setMaxThreads(32);
  server_.reset(new Poco::Net::HTTPServer(new Factory(this), socket, params));
  server_->start();
}

ScriptedService::~ScriptedService() {
  // Cut every WebSocket's receiving side until no handler runs any more (a
  // client may still be connecting while we do). A WebSocket close frame
  // would leave the reader waiting for the client's answer.
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait gives up the mutex, which lets readers remove themselves and late connections
  // register. The time limit makes the loop go round again and shut down a connection that was
  // added after the last pass.
  while (active_handlers_ > 0) {
    for (const auto& connection : connections_) {
      try {
        connection->socket.shutdownReceive();
      } catch (const Poco::Exception&) {
      }
    }
    handlers_idle_.wait_for(lock, std::chrono::milliseconds(50));
  }
  lock.unlock();
  server_->stopAll(true);
  // The server's stop leaves connection threads finishing on their own; one
  // still holding its buffer when the program ends would look like a leak.
  WaitFor([this] { return server_->currentConnections() == 0; });
}

void ScriptedService::ServeWebSocket(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(Poco::Net::WebSocket(request, response));
  } catch (const Poco::Exception&) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(connection);
  }
  // Reads without a time-out: the client closes, or the destructor shuts
  // the socket down.
  connection->socket.setReceiveTimeout(Poco::Timespan(0, 0));
  // Room for 65536 bytes. A larger frame makes the receive throw, which ends the connection.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    int flags = 0;
    int size = 0;
    try {
      size = connection->socket.receiveFrame(buffer.data(),
                                             static_cast<int>(buffer.size()), flags);
    } catch (const Poco::Exception&) {
      break;
    }
    // The flags also carry the final-frame bit: a whole text frame arrives as 0x81, and the mask
    // leaves the opcode 0x1.
    const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
    if (size <= 0 || opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE)
      break;
    if (opcode == Poco::Net::WebSocket::FRAME_OP_TEXT)
      OnFrame(connection, std::string(buffer.data(), static_cast<std::size_t>(size)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Finds the entry by identity, since other connections may have come or gone in the meantime.
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (*it == connection) {
      connections_.erase(it);
      break;
    }
  }
}

void ScriptedService::OnFrame(const std::shared_ptr<Connection>& connection,
                              const std::string& text) {
  std::string type;
  std::string event;
  const bool parsed = ParseFrame(text, &type, &event);
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the parse result is looked at, so Frames() also shows text that isn't valid
    // JSON.
    frames_.push_back(text);
    if (!parsed)
      return;
    if (type == "subscribe") {
      if (hold_acknowledgements_)
        held_.emplace_back(connection, event);
      else
        answer = Frame("subscribe", event);
    } else if (type == "unsubscribe") {
      answer = Frame("unsubscribe", event);
    }
  }
  if (!answer.empty())
    connection->Send(answer);
}

void ScriptedService::HoldAcknowledgements() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_acknowledgements_ = true;
}

// Takes the held entries out under the lock and sends them after it. A subscription that arrives
// in between is answered at once and may overtake them.
void ScriptedService::ReleaseAcknowledgements() {
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_acknowledgements_ = false;
    held.swap(held_);
  }
  for (const auto& entry : held)
    entry.first->Send(Frame("subscribe", entry.second));
}

// Sends the text unchanged to every open connection, whatever it subscribed to, so a test can also
// push malformed messages.
void ScriptedService::Push(const std::string& text) {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections = connections_;
  }
  for (const auto& connection : connections)
    connection->Send(text);
}

std::vector<std::string> ScriptedService::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

// Events in order of arrival over all connections; repeated subscriptions stay in the list.
std::vector<std::string> ScriptedService::SubscribeEvents() const {
  std::vector<std::string> events;
  for (const std::string& frame : Frames()) {
    std::string type;
    std::string event;
    if (ParseFrame(frame, &type, &event) && type == "subscribe")
      events.push_back(event);
  }
  return events;
}

std::vector<std::string> ScriptedService::UnsubscribeEvents() const {
  std::vector<std::string> events;
  for (const std::string& frame : Frames()) {
    std::string type;
    std::string event;
    if (ParseFrame(frame, &type, &event) && type == "unsubscribe")
      events.push_back(event);
  }
  return events;
}

// Polls every 5 ms and checks the condition before the deadline, so even a bound of zero gives it
// one try. Call it without holding mutex_: a condition that uses Requests() or Frames() locks it
// itself.
bool ScriptedService::WaitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ScriptedService::Queue(const Answer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(answer);
}

void ScriptedService::SetDefault(const Answer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = answer;
}

std::vector<ScriptedService::Request> ScriptedService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Records the request and picks its answer in one locked step, so parallel requests each take a
// different queued answer. Method and URI play no part in the choice: with one 404 queued and a
// default of 200, the first request gets 404 and later ones 200.
ScriptedService::Answer ScriptedService::Next(const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  if (queue_.empty())
    return default_;
  Answer answer = queue_.front();
  queue_.pop_front();
  return answer;
}

}  // namespace hox_test
