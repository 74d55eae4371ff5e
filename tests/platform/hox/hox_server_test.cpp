// Routing, error answers and calls of a handler to its own server.
#include <hox/HoxElement.h>
#include <hox/HoxException.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/HoxServer.h>
#include <hox/WsResource.h>
#include <hox/WsService.h>
#include <hox/util/TimedReadWriteLock.h>

#include "HoxTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// Notes which operation the server chose, with the element id.
class ProbeResource : public ZIB::WsResource {
 public:
  ProbeResource(const std::string& name, ZIB::HoxObject* parent) : ZIB::WsResource(name, parent) { _ready = true; }

  // Returns a copy under the lock, because the handlers write the note on the server's threads
  // while the test reads it on its own.
  std::string last() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _last;
  }
  // Run before each request, so that an empty note afterwards means that no operation of this
  // resource was called.
  void forget() {
    std::lock_guard<std::mutex> lock(_mutex);
    _last.clear();
  }

  void onReadElement(const std::string& id, ZIB::HoxRequest&, ZIB::HoxResponse& r) override { note("readElement " + id, r); }
  void onReadElementList(ZIB::HoxRequest&, ZIB::HoxResponse& r) override { note("readList", r); }
  void onUpdateElement(const std::string& id, ZIB::HoxRequest&, ZIB::HoxResponse& r) override {
    note("updateElement " + id, r);
  }
  void onCreateElement(ZIB::HoxRequest&, ZIB::HoxResponse& r) override { note("create", r); }
  void onDeleteElement(const std::string& id, ZIB::HoxRequest&, ZIB::HoxResponse& r) override {
    note("deleteElement " + id, r);
  }
  void onUpdateElementList(ZIB::HoxRequest&, ZIB::HoxResponse& r) override { note("updateList", r); }
  void onDeleteElementList(ZIB::HoxRequest&, ZIB::HoxResponse& r) override { note("deleteList", r); }

 private:
  // Stores the note before answering. The client may go on as soon as the answer is sent, so with
  // the order reversed the test could read last() before the note is there.
  void note(const std::string& what, ZIB::HoxResponse& response) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // The URI in front tells which resource was reached, as several probes can note the same
      // operation.
      _last = getURI() + " " + what;
    }
    response.sendOk();
  }
  std::mutex _mutex;
  std::string _last;
};

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests do not collide; the real one comes from
    // getPort().
    server = std::make_unique<ZIB::HoxServer>("routing", 0);
    auto* svc = new ZIB::WsService("svc", nullptr);
    svc->addCategory("webApps");
    res = new ProbeResource("res", svc);
    svc->addResource(res);
    // A service with an empty name serves the root, and its resource with an empty name has the
    // URI "/". Its sibling "named" shows that a resource's name is preferred to reading the
    // segment as an element id.
    auto* root = new ZIB::WsService("", nullptr);
    rootList = new ProbeResource("", root);
    named = new ProbeResource("named", root);
    root->addResource(rootList);
    root->addResource(named);
    // Services whose names have several segments, beside one that names a
    // leading part of them: the longest prefix routes.
    auto* api = new ZIB::WsService("api", nullptr);
    apiV1 = new ProbeResource("v1", api);
    api->addResource(apiV1);
    auto* audio = new ZIB::WsService("api/v1/audiomanagement", nullptr);
    sources = new ProbeResource("sources", audio);
    audio->addResource(sources);
    server->addService(svc);
    server->addService(root);
    // The shorter name is added before the longer one, so a server that took the first matching
    // service would send the audio URIs to the wrong place.
    server->addService(api);
    server->addService(audio);
    server->start();
  }
  // Stops the server before the fixture's members are destroyed.
  void TearDown() override { server->shutdown(true); }

  std::unique_ptr<ZIB::HoxServer> server;
  // Plain pointers to resources handed over to their services; the fixture uses them to read the
  // notes and does not delete them.
  ProbeResource* res = nullptr;
  ProbeResource* rootList = nullptr;
  ProbeResource* named = nullptr;
  ProbeResource* apiV1 = nullptr;
  ProbeResource* sources = nullptr;
};

TEST_F(RoutingTest, MethodAndUriChooseTheOperation) {
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* expected;  // "" when no operation runs
  };
  // /api/v1/other matches only the service "api", so v1 is the resource and other the id.
  // /api/v1/audiomanagement/sources/7 also matches the longer service name, which wins, leaving
  // sources as resource and 7 as id. /abc names no service or resource and becomes an id of the
  // root list, while /svc/nothing is a 404 because svc has no resource with an empty name. POST
  // with an id updates just like PUT; without one, POST creates and PUT updates the list.
  const Case cases[] = {
      {"GET", "/svc/res", 200, "/svc/res readList"},
      {"GET", "/svc/res/", 200, "/svc/res readList"},
      {"GET", "/svc/res/?name=a,b&$sort=-id", 200, "/svc/res readList"},
      {"GET", "/svc/res/id1", 200, "/svc/res readElement id1"},
      {"GET", "/svc/res/id1?$fields=x", 200, "/svc/res readElement id1"},
      {"POST", "/svc/res", 200, "/svc/res create"},
      {"POST", "/svc/res/", 200, "/svc/res create"},
      {"POST", "/svc/res/id1", 200, "/svc/res updateElement id1"},
      {"PUT", "/svc/res/id1", 200, "/svc/res updateElement id1"},
      {"PUT", "/svc/res", 200, "/svc/res updateList"},
      {"DELETE", "/svc/res/id1", 200, "/svc/res deleteElement id1"},
      {"DELETE", "/svc/res/id1?$fields=url", 200, "/svc/res deleteElement id1"},
      {"DELETE", "/svc/res", 200, "/svc/res deleteList"},
      {"GET", "/?name=a,b,c", 200, "/ readList"},
      {"GET", "/", 200, "/ readList"},
      {"GET", "/abc", 200, "/ readElement abc"},
      {"POST", "/", 200, "/ create"},
      {"GET", "/named", 200, "/named readList"},
      {"GET", "/named/n1", 200, "/named readElement n1"},
      {"GET", "/svc", 200, ""},
      {"GET", "/svc/res/id1/extra", 404, ""},
      {"GET", "/svc/nothing", 404, ""},
      {"PATCH", "/svc/res", 405, ""},
      {"GET", "/api/v1/audiomanagement/sources", 200, "/api/v1/audiomanagement/sources readList"},
      {"GET", "/api/v1/audiomanagement/sources/7", 200, "/api/v1/audiomanagement/sources readElement 7"},
      {"POST", "/api/v1/audiomanagement/sources/7", 200, "/api/v1/audiomanagement/sources updateElement 7"},
      {"GET", "/api/v1/other", 200, "/api/v1 readElement other"},
      {"GET", "/api/v1/audiomanagement", 200, ""},
      {"GET", "/api/v1/audiomanagement/sources/7/extra", 404, ""},
      {"GET", "/api/v1/audiomanagement/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    // All probes are cleared, not just the expected one, so a note left from the row before cannot
    // pass for a call.
    for (ProbeResource* probe : {res, rootList, named, apiV1, sources}) probe->forget();
    ZIB::HoxServerResponse response = hoxtest::call(server->getPort(), c.method, c.uri);
    EXPECT_EQ(response.getStatus(), c.status) << c.method << " " << c.uri << ": " << response.getBody();
    // Joining all five notes checks two things at once: the expected probe ran and no other did. A
    // second call anywhere would lengthen the text.
    const std::string chosen =
        res->last() + rootList->last() + named->last() + apiV1->last() + sources->last();
    EXPECT_EQ(chosen, c.expected) << c.method << " " << c.uri;
    // Every answer is a JSON object with a "status".
    EXPECT_TRUE(response.getBodyAsJSON()->has("status")) << c.method << " " << c.uri;
  }
}

TEST_F(RoutingTest, ServiceDescribesItsResources) {
  Poco::JSON::Object::Ptr data = hoxtest::call(server->getPort(), "GET", "/svc").getBodyAsJSON()->getObject("data");
  EXPECT_EQ(data->getValue<std::string>("name"), "svc");
  EXPECT_EQ(data->getArray("categories")->getElement<std::string>(0), "webApps");
  // Resources are listed with their full URI, so a client can call them without joining names.
  EXPECT_EQ(data->getArray("resources")->getElement<std::string>(0), "/svc/res");
  data = hoxtest::call(server->getPort(), "GET", "/api/v1/audiomanagement")
             .getBodyAsJSON()
             ->getObject("data");
  // The slashes belong to the service's name; it is one service, not a chain of nested ones.
  EXPECT_EQ(data->getValue<std::string>("name"), "api/v1/audiomanagement");
  EXPECT_EQ(data->getArray("resources")->getElement<std::string>(0),
            "/api/v1/audiomanagement/sources");
}

// Fails in the way the request body asks for.
class ThrowingResource : public ZIB::WsResource {
 public:
  ThrowingResource(const std::string& name, ZIB::HoxObject* parent) : ZIB::WsResource(name, parent) { _ready = true; }
  // Each word picks one failure, and an unknown or absent word falls through to the plain ok at
  // the end, which is how "{}" gets 200.
  void onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override {
    // Bodies that are not a JSON object already throw here, so the rows "not json" and "[1,2,3]"
    // get their 400 before a word is looked at.
    Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
    const std::string how = body->optValue<std::string>("throw", "");
    if (how == "notfound") throw ZIB::HoxNotFoundException("gone");
    if (how == "badrequest") throw ZIB::HoxBadRequestException("bad");
    if (how == "badcast") throw Poco::BadCastException("cast");
    // Getting an absent key gives an empty value, and converting that throws: what happens to a
    // handler that reads a field the client left out.
    if (how == "empty") body->get("missing").convert<std::string>();
    // The row sends 9999999999, above the largest Int32, 2147483647, so the conversion throws
    // instead of cutting the number.
    if (how == "range") body->get("big").convert<Poco::Int32>();
    if (how == "syntax") throw Poco::SyntaxException("syntax");
    if (how == "stdinvalid") throw std::invalid_argument("stoi");
    if (how == "runtime") throw std::runtime_error("boom");
    if (how == "null") throw Poco::NullPointerException("null");
    if (how == "timeout") throw ZIB::Util::LockTimeoutException("late");
    // The failure after the answer cannot change what was sent, so the client still sees 200.
    if (how == "answeredThenThrow") {
      response.sendOk();
      throw std::runtime_error("after the answer");
    }
    // Returning without an answer must not leave the client waiting; the server answers 500 in its
    // place.
    if (how == "noanswer") return;
    response.sendOk();
  }
};

TEST(ErrorAnswerTest, ExceptionsAreAnsweredNeverFatal) {
  ZIB::HoxServer server("errors", 0);
  auto* svc = new ZIB::WsService("svc", nullptr);
  svc->addResource(new ThrowingResource("thrower", svc));
  server.addService(svc);
  server.start();
  struct Case {
    const char* body;
    int status;
  };
  // Exceptions that point to bad input, such as failed casts, conversions and syntax, become 400.
  // Null pointers and runtime errors become 500, and a lock that was not obtained in time becomes
  // 503.
  const Case cases[] = {
      {R"({"throw":"notfound"})", 404},     {R"({"throw":"badrequest"})", 400},
      {R"({"throw":"badcast"})", 400},      {R"({"throw":"empty"})", 400},
      {R"({"throw":"range","big":9999999999})", 400}, {R"({"throw":"syntax"})", 400},
      {R"({"throw":"stdinvalid"})", 400},   {R"({"throw":"runtime"})", 500},
      {R"({"throw":"null"})", 500},         {R"({"throw":"timeout"})", 503},
      {R"({"throw":"answeredThenThrow"})", 200}, {R"({"throw":"noanswer"})", 500},
      {"not json", 400},                    {"[1,2,3]", 400},
      {"{\"unterminated\":", 400},          {"{}", 200},
  };
  for (const Case& c : cases) {
    ZIB::HoxServerResponse response = hoxtest::call(server.getPort(), "POST", "/svc/thrower", c.body);
    EXPECT_EQ(response.getStatus(), c.status) << c.body << ": " << response.getBody();
    Poco::JSON::Object::Ptr body = response.getBodyAsJSON();
    if (c.status >= 400) {
      EXPECT_EQ(body->getValue<std::string>("status"), "err") << c.body;
      // The code in the body repeats the HTTP status, so a client may rely on either.
      EXPECT_EQ(body->getValue<int>("code"), c.status) << c.body;
      EXPECT_FALSE(body->getValue<std::string>("message").empty()) << c.body;
    } else {
      EXPECT_EQ(body->getValue<std::string>("status"), "ok") << c.body;
    }
  }
  // The server still serves after all of it.
  EXPECT_EQ(hoxtest::call(server.getPort(), "POST", "/svc/thrower", "{}").getStatus(), 200);
  server.shutdown(true);
}

// Like the browser's instances resource: holds its lock exclusively while it
// calls other resources of its own server synchronously.
class CallerResource : public ZIB::WsResource {
 public:
  CallerResource(const std::string& name, ZIB::HoxObject* parent) : ZIB::WsResource(name, parent) { _ready = true; }
  void onCreateElement(ZIB::HoxRequest&, ZIB::HoxResponse& response) override {
    // Held until the handler returns, so simultaneous requests to this resource queue here, each
    // keeping its request thread while it waits.
    ZIB::Util::ScopedWriteLock lock(_lock);
    const Poco::UInt16 port = getServer()->getPort();
    // Gives the URI of the new item, or an empty text on failure, which is checked below together
    // with both statuses.
    const std::string made = hoxtest::create(port, "/demo/items", R"({"by":"caller"})");
    ZIB::HoxServerResponse read = hoxtest::call(port, "GET", made);
    ZIB::HoxServerResponse posted = hoxtest::call(port, "POST", made, R"({"isFactoryDefault":false})");
    if (made.empty() || read.getStatus() != 200 || posted.getStatus() != 200) {
      // Turns a failed inner call into a 500 of the outer one, the only thing the test's threads
      // look at.
      response.sendErr(ZIB::HOX_ERROR_INTERNAL, "inner call failed");
      return;
    }
    response.sendOk();
  }

 private:
  ZIB::Util::TimedReadWriteLock _lock;
};

TEST(SelfCallTest, HandlerCallsItsOwnServerWithoutDeadlock) {
  hoxtest::DemoServer demo;
  // The resource is added while the server is already running and is reachable from then on.
  demo.server().getService("demo")->addResource(new CallerResource("caller", demo.server().getService("demo")));
  // Several at once: each occupies a request thread while its inner calls
  // need more of them.
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 6; ++i) {
    // The async policy forces a thread for each call; the default one could delay them until get()
    // and run them one after the other, which would not put the server under pressure.
    calls.push_back(std::async(std::launch::async, [&] {
      return hoxtest::call(demo.port(), "POST", "/demo/caller", "{}").getStatus();
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), 200);
  // Each of the six handlers creates exactly one item, so a lost or doubled inner call shows in
  // the count.
  EXPECT_EQ(hoxtest::call(demo.port(), "GET", "/demo/items").getBodyAsJSON()->getArray("data")->size(), 6u);
}

// Sends its answer, then waits (holding the request thread) until the test
// says the client has it, then publishes; or sends nothing and throws.
class LateWorkResource : public ZIB::WsResource {
 public:
  LateWorkResource(const std::string& name, ZIB::HoxObject* parent) : ZIB::WsResource(name, parent) {
    _ready = true;
  }
  // Works for one create request only: a promise gives out its future once, and a second
  // get_future() throws.
  std::promise<void> clientHasAnswer;
  // Atomic because the request thread writes it while the test thread reads it.
  std::atomic<bool> finished{false};

  void onCreateElement(ZIB::HoxRequest&, ZIB::HoxResponse& response) override {
    Poco::JSON::Object object;
    object.set("step", "answered");
    response.sendOk(object);
    // Bounded: without the answer on the wire the test fails, not hangs.
    clientHasAnswer.get_future().wait_for(hoxtest::kWait);
    // Set only after the wait, so a client that has its answer and still reads false here knows
    // that the handler has not returned.
    finished = true;
  }
  // The other half of the test, reached by a POST with an id: the ok is sent before the exception
  // leaves the handler.
  void onUpdateElement(const std::string&, ZIB::HoxRequest&, ZIB::HoxResponse& response) override {
    response.sendOk();
    throw std::runtime_error("failed after the answer");
  }
};

// The answer goes out when the handler sends it: the client reads it while
// the handler still works; an answer followed by a failure stands.
TEST(AnswerTimingTest, AnswerReachesTheClientWhileTheHandlerStillRuns) {
  hoxtest::DemoServer demo;
  ZIB::WsService* service = demo.server().getService("demo");
  auto* late = new LateWorkResource("late", service);
  service->addResource(late);

  ZIB::HoxServerResponse answer = hoxtest::call(demo.port(), "POST", "/demo/late", "{}");
  // Has to be read before the promise is set, or the handler could finish in between. If the
  // server kept the answer back until the handler returned, the handler would wait out its whole
  // limit first and the flag would be true by now.
  EXPECT_FALSE(late->finished) << "the answer waited for the handler to return";
  late->clientHasAnswer.set_value();
  EXPECT_EQ(200, answer.getStatus());
  EXPECT_NE(std::string::npos, answer.getBody().find("answered"));

  // The extra segment x is an id and leads to onUpdateElement, which answers and then throws.
  ZIB::HoxServerResponse failed = hoxtest::call(demo.port(), "POST", "/demo/late/x", "{}");
  EXPECT_EQ(200, failed.getStatus());
  // The connection still serves after both.
  EXPECT_EQ(200, hoxtest::call(demo.port(), "GET", "/demo/items").getStatus());
}

// Answers, then calls its own server over the client it is given, once the
// client that sent the request has its answer (and so has put its
// kept-alive connection back for reuse).
class GoesOnResource : public ZIB::WsResource {
 public:
  GoesOnResource(const std::string& name, ZIB::HoxObject* parent, ZIB::HoxClient& client)
      : ZIB::WsResource(name, parent), _client(client) {
    _ready = true;
  }
  // The two promises run in opposite directions: the test tells the handler that the answer has
  // arrived, and the handler reports the status of its own call back.
  std::promise<void> clientHasAnswer;
  std::promise<int> innerStatus;

  // Each step depends on the one before: answer, wait until the outer client is done with its
  // connection, then send over that same client. Without the wait the connection might not be back
  // for reuse yet, and the test would prove nothing.
  void onCreateElement(ZIB::HoxRequest&, ZIB::HoxResponse& response) override {
    // Comes before sendOk() because that call already sends the answer, and a later wish to close
    // could no longer be part of it.
    response.closeConnectionAfterAnswer();
    response.sendOk();
    clientHasAnswer.get_future().wait_for(hoxtest::kWait);
    try {
      ZIB::HoxClientRequest request("GET", "/demo/items");
      ZIB::HoxServerResponse inner(request);
      _client.send(request, inner);
      // Both ways out of the try set the promise, so the test gets a result even when the call
      // fails. The 0 in the handler below is no HTTP status and cannot be mistaken for an answer.
      innerStatus.set_value(inner.getStatus());
    } catch (const Poco::Exception&) {
      innerStatus.set_value(0);
    }
  }

 private:
  // Borrowed, not owned: the client has to stay alive until the handler's inner call has ended.
  ZIB::HoxClient& _client;
};

// A handler that calls its own server after answering, over the very
// client object its request came from: the client never sends that call on
// the connection whose request the handler still serves.
TEST(AnswerTimingTest, HandlerGoingOnAfterItsAnswerGetsAConnectionOfItsOwn) {
  hoxtest::DemoServer demo;
  ZIB::HoxClient client(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
  // Short, so that a call stuck behind its own handler fails soon.
  client.setTimeout(Poco::Timespan(3, 0));
  ZIB::WsService* service = demo.server().getService("demo");
  auto* goesOn = new GoesOnResource("goes_on", service, client);
  service->addResource(goesOn);
  // Taken before the request is sent, so the test already holds the way to the result when the
  // handler starts on its own call.
  std::future<int> inner = goesOn->innerStatus.get_future();

  ZIB::HoxClientRequest request("POST", "/demo/goes_on");
  request.setBody("{}", ZIB::HoxClientRequest::MIME_TYPE_JSON);
  ZIB::HoxServerResponse answer(request);
  // Returns as soon as the answer is in, while the handler is still waiting for the promise set
  // below.
  client.send(request, answer);
  EXPECT_EQ(200, answer.getStatus());
  // May come before the handler asks for its future; the promise keeps the value, so the signal is
  // not lost.
  goesOn->clientHasAnswer.set_value();
  // Ends the test here when no result comes, since the get() that follows would otherwise block
  // without a limit.
  ASSERT_EQ(std::future_status::ready, inner.wait_for(hoxtest::kWait));
  EXPECT_EQ(200, inner.get()) << "the handler's own call went to its busy connection";
  // The client goes on with kept-alive connections as before.
  ZIB::HoxClientRequest again("GET", "/demo/items");
  ZIB::HoxServerResponse second(again);
  client.send(again, second);
  EXPECT_EQ(200, second.getStatus());
}

}  // namespace
