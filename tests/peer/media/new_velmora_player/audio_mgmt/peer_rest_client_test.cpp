// hox::RestClient against a plain HTTP server that answers what each case
// needs and records what reached it on the wire.
#include "audio_mgmt/hox/peer_rest_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/HoxClientFactory.h>

#include "../trace_capture.h"
#include "audio_mgmt_sim.h"

namespace {

using peer_test::TraceCapture;

// One request as the server parsed it, copied by value so that it outlives the Poco request. Poco
// reports a missing Content-Type as an empty string, which is what MethodsOnTheWire compares with.
struct Seen {
  std::string method;
  std::string uri;
  std::string content_type;
  bool has_content_length;
  std::string body;
};

// Answers each request with the next queued answer (200 {"status":"ok"}
// when none is queued) and records it.
class RecordingServer {
 public:
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; port()
  // then reports the number that was bound.
  RecordingServer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    // Neither raw new is deleted here: the HTTPServer takes over both the parameters and the
    // handler factory.
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket_, params);
    // Started in the constructor's body, when the mutex, the queue and the list that handlers use
    // already exist.
    server_->start();
  }
  // Stopping has to happen here, before any member goes: members are destroyed in reverse order,
  // so seen_, answers_ and mutex_ would otherwise vanish while server_ could still run a handler
  // that uses them.
  ~RecordingServer() { server_->stopAll(true); }

  uint16_t port() const { return socket_.address().port(); }
  // Queues an answer for one request, first in, first out. It has to be called before the request
  // it is meant for, since the handler looks at the queue only once.
  void Answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back({status, body});
  }
  // Hands out a copy taken under the lock, so a test can walk through it while handler threads go
  // on recording.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  struct Canned {
    int status;
    std::string body;
  };
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(RecordingServer& server) : server_(server) {}
    // Reads the body first, then records the request and takes its answer under a single lock.
    // With several server threads this keeps the order of seen_ in step with the order in which
    // answers are used up; the network is touched only outside the lock.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      std::string body(std::istreambuf_iterator<char>(request.stream()), {});
      Canned answer{200, R"({"status":"ok"})"};
      {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        server_.seen_.push_back({request.getMethod(), request.getURI(), request.getContentType(),
                                 request.hasContentLength(), body});
        if (!server_.answers_.empty()) {
          answer = server_.answers_.front();
          server_.answers_.pop_front();
        }
      }
      // The cast lets through numbers that Poco's enum has no name for, such as the 199 in
      // AnswersTable.
      response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
      response.setContentType("application/json");
      // Sends the header together with the body and sets Content-Length, so status and content
      // type must be set before it.
      response.sendBuffer(answer.body.data(), answer.body.size());
    }

   private:
    RecordingServer& server_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(RecordingServer& server) : server_(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      // The server owns the returned handler and deletes it after the request, hence a new one
      // each time.
      return new Handler(server_);
    }

   private:
    RecordingServer& server_;
  };

  Poco::Net::ServerSocket socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  mutable std::mutex mutex_;  // guards answers_, seen_
  std::deque<Canned> answers_;
  std::vector<Seen> seen_;
};

bool Logged(TraceCapture& capture, const std::string& text) { return !capture.Matching(text).empty(); }

// Every captured text, for the message of a failed check.
std::string AllTexts(TraceCapture& capture) {
  std::string all;
  for (const auto& line : capture.Lines()) all += "\n  " + line.text;
  return all;
}

// An answer is accepted only with a fitting HTTP status and a "status" of exactly "ok". The logged
// texts tell the refusals apart: "not json" with 201 logs an Exception, so it went to the parser,
// while 300 with a valid ok body is refused without one.
TEST(PeerRestClient, AnswersTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool accepted;
    std::vector<std::string> logged;  // texts that must be logged at level 192
    std::vector<std::string> absent;  // texts that must not be logged
  };
  const std::vector<Case> cases = {
      {"ok", 200, R"({"status":"ok","data":{"a":1}})", true, {}, {"Exception", "fatal"}},
      {"upper case", 200, R"({"status":"OK"})", false, {R"(SendHttpRequest {"status":"OK"})"}, {"Exception"}},
      {"blank before ok", 200, R"({"status":" ok"})", false, {R"(SendHttpRequest {"status":" ok"})"}, {}},
      {"no status", 200, R"({"data":{}})", false,
       {"IsRestResponseStatusOk fatal: no {status}", R"(SendHttpRequest {"data":{}})"}, {"Exception"}},
      {"204 empty", 204, "", false, {"SendHttpRequest Exception : "}, {}},
      {"not an object", 200, "[1,2]", false, {"SendHttpRequest Exception : "}, {}},
      {"not JSON", 201, "not json", false, {"SendHttpRequest Exception : "}, {}},
      // A 1xx answer has no body in HTTP; the empty text is not parsed either.
      {"199 not parsed", 199, "", false, {"SendHttpRequest "}, {"Exception", "fatal"}},
      {"300 not parsed", 300, R"({"status":"ok"})", false, {R"(SendHttpRequest {"status":"ok"})"}, {"Exception"}},
      {"500 with ok", 500, R"({"status":"ok"})", false, {}, {"Exception"}},
  };
  RecordingServer server;
  auto client = hox::RestClient::Create(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The absent texts rely on a capture that starts anew with each row; an "Exception" from "not
    // JSON" would otherwise fail "199 not parsed".
    TraceCapture capture;
    server.Answer(c.status, c.body);
    auto response = client->SendHttpRequest("/svc/res/1", R"({"x": 1})", hox::RestClient::kPost);
    EXPECT_EQ(response != nullptr, c.accepted);
    if (response) {
      EXPECT_EQ(response->getStatus(), c.status);
      EXPECT_EQ(response->getBody(), c.body);
    }
    for (const std::string& text : c.logged) EXPECT_TRUE(Logged(capture, text)) << text << AllTexts(capture);
    for (const std::string& text : c.absent) EXPECT_FALSE(Logged(capture, text)) << text << AllTexts(capture);
    // The request text has no blank before the brace, while the answer texts in the table do, so
    // neither can be mistaken for the other.
    EXPECT_TRUE(Logged(capture, R"(SendHttpRequest{"x": 1})"));  // every request is logged with its body
    for (const auto& line : capture.Matching("SendHttpRequest")) EXPECT_EQ(line.level, 192);
  }
  // One request per row also shows that a refused answer is not retried.
  EXPECT_EQ(server.seen().size(), cases.size());
}

TEST(PeerRestClient, MethodBeyondTheTableAndRefusedConnection) {
  RecordingServer server;
  auto client = hox::RestClient::Create(server.port());
  {
    TraceCapture capture;
    // The cast makes a value outside the named methods. Both calls must return null, and the empty
    // seen() below proves that nothing was sent.
    EXPECT_EQ(client->ResolveHttpMethod("/a", "{}", static_cast<hox::RestClient::HttpMethod>(4)), nullptr);
    EXPECT_EQ(client->SendHttpRequest("/a", "{}", static_cast<hox::RestClient::HttpMethod>(4)), nullptr);
    EXPECT_TRUE(Logged(capture, "SendHttpRequest failed to resolve a http-method"));
    EXPECT_TRUE(server.seen().empty());
  }

  // With no server started on this port, the connection failure must come back as null plus a
  // logged text, not as an exception thrown at the caller.
  auto refused = hox::RestClient::Create(peer_test::FreePort());
  TraceCapture capture;
  EXPECT_EQ(refused->SendHttpRequest("/a"), nullptr);
  EXPECT_TRUE(Logged(capture, "SendHttpRequest Exception : "));
}

// Content-Type goes out only along with a body, and a body given to GET is dropped: the first row
// passes {"ignored":true}, yet the server must see neither text nor type.
TEST(PeerRestClient, MethodsOnTheWire) {
  struct Case {
    hox::RestClient::HttpMethod method;
    std::string body;
    const char* wire_method;
    bool carries_body;
  };
  const std::vector<Case> cases = {
      {hox::RestClient::kGet, R"({"ignored":true})", "GET", false},
      {hox::RestClient::kGet, "", "GET", false},
      {hox::RestClient::kPost, "", "POST", false},
      {hox::RestClient::kPut, "", "PUT", false},
      {hox::RestClient::kDelete, "", "DELETE", false},
      {hox::RestClient::kPost, R"({"playStatus": "idle"})", "POST", true},
      {hox::RestClient::kPut, R"({"a":1})", "PUT", true},
      {hox::RestClient::kDelete, R"({"a":2})", "DELETE", true},
  };
  RecordingServer server;
  auto client = hox::RestClient::Create(server.port());
  // Nothing is queued, so the server's default ok answer makes each call return non-null.
  for (const Case& c : cases) EXPECT_NE(client->SendHttpRequest("/svc/res/7", c.body, c.method), nullptr);
  // Body and method left out: the last two checks expect a GET.
  EXPECT_NE(client->SendHttpRequest("/svc/res/8"), nullptr);

  const std::vector<Seen> seen = server.seen();
  // Must stop the test on a mismatch, because the loop below indexes seen by row.
  ASSERT_EQ(seen.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].wire_method) + " " + cases[i].body);
    EXPECT_EQ(seen[i].method, cases[i].wire_method);
    EXPECT_EQ(seen[i].uri, "/svc/res/7");
    if (cases[i].carries_body) {
      EXPECT_EQ(seen[i].body, cases[i].body);
      EXPECT_EQ(seen[i].content_type, "application/json");
    } else {
      EXPECT_EQ(seen[i].body, "");
      EXPECT_EQ(seen[i].content_type, "");
    }
  }
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().uri, "/svc/res/8");
}

TEST(PeerRestClient, DestructorRemovesTheFactoryEntryWhileOtherHandlesKeepWorking) {
  RecordingServer server;
  // Has to equal the option the client builds for itself, or the lookups below would concern a
  // different factory entry.
  const ZIB::HoxClientConnectOption option(server.port(), ZIB::HoxClientConnectOption::DEFAULT_HOST, false, false,
                                           ZIB::HoxClientConnectOption::DEFAULT_USER, true);
  auto first = hox::RestClient::Create(server.port());
  auto second = hox::RestClient::Create(server.port());
  // Kept as a raw pointer so that the test holds no reference of its own; it is only compared,
  // never dereferenced.
  ZIB::HoxClient* shared = ZIB::HoxClientFactory::instance().get(option).get();

  first.reset();
  // The entry is gone: the factory makes a new client for the port ...
  EXPECT_NE(ZIB::HoxClientFactory::instance().get(option).get(), shared);
  // ... and the other holder goes on with the handle it took.
  EXPECT_NE(second->SendHttpRequest("/svc/res/1", "{}", hox::RestClient::kPut), nullptr);
  // The lookup above put a new entry into the process-wide factory; removing it keeps it from
  // leaking into later tests.
  ZIB::HoxClientFactory::instance().remove(option);
}

}  // namespace
