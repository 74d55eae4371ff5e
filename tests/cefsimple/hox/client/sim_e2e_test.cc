// The clients against the simulated head-unit services (headunit_sim, started
// as a process): the requests as the services log them, and subscriptions
// followed through creation, change and deletion. A second simulator plays
// the browser service's own resources on 49585, so that the clients of the
// "browser" and "FactoryReset" resources meet the server library too. Runs
// in its own network and mount namespaces, since the services use their
// fixed ports.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hox/client/audioinfo/audio_info_client.h"
#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/browser/engine/engine_element_message_handler.h"
#include "hox/client/browser/instance/instance_client.h"
#include "hox/client/browser/instance/instance_element_message_handler.h"
#include "hox/client/browser/instance/instance_resource_message_handler.h"
#include "hox/client/browser/matchlist/matchlist_client.h"
#include "hox/client/browser/matchlist/matchlist_element_message_handler.h"
#include "hox/client/browser/speller/speller_client.h"
#include "hox/client/browser/speller/speller_element_message_handler.h"
#include "hox/client/browser/speller/speller_resource_message_handler.h"
#include "hox/client/factoryreset/reset/reset_client.h"
#include "hox/client/factoryreset/reset/reset_element_message_handler.h"
#include "include/base/cef_logging.h"
#include "hox/client/audioinfo/audio_info_element_message_handler.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_client.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_element_message_handler.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_element_message_handler.h"
#include "hox/client/input/hox_touch_client.h"
#include "recording_listeners.h"
#include "scripted_service.h"

namespace hox_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The simulators get separate request logs, so a test that looks for a request must read the file
// that belongs to its port; RequestsOn makes that choice. All three paths share one directory,
// which must exist before SetUp writes the configuration, since an ofstream creates no
// directories.
const char kRequestLog[] = "/tmp/hox_clients_e2e/requests.jsonl";
const char kBrowserRequestLog[] = "/tmp/hox_clients_e2e/browser_requests.jsonl";
const char kBrowserConfig[] = "/tmp/hox_clients_e2e/browser_sim.json";
// Must stay equal to the port in kBrowserConfigText: the browser tests connect to this number, and
// RequestsOn uses it to choose the log file.
constexpr unsigned kBrowserPort = 49585;

// The browser service's own resources, schema-less, with the engine element
// the browser service always has.
const char kBrowserConfigText[] = R"({
  "requestLog": "",
  "servers": [{"port": 49585, "services": [
    {"name": "browser", "resources": [
      {"name": "engines", "elements": [
        {"id": "webApps_engine", "name": "webApps_engine", "cacheUsed": 5,
         "acceptLanguages": "de-DE"}]},
      {"name": "instances"}, {"name": "matchlists"}, {"name": "spellers"}]},
    {"name": "FactoryReset", "resources": [{"name": "resets"}]}]}]
})";

// One line of a simulator's request log. RequestsOn and LastRequest fill it by position, so the
// order of the fields must not change without them. A port of 0 stands for "no such request".
struct LoggedRequest {
  unsigned port;
  std::string method;
  std::string uri;
  std::string body;
  int status;
};

// The two simulator processes, for the whole program.
class SimEnvironment : public ::testing::Environment {
 public:
  // Launch returns when the simulator has announced that it is ready, so the tests that follow can
  // connect without a wait of their own. The browser configuration has to be on disk before the
  // second launch, because its path is on that command line.
  void SetUp() override {
    const char* build_dir = std::getenv("HEADUNIT_BUILD_DIR");
    ASSERT_NE(nullptr, build_dir) << "run through ctest";
    const std::string sim = std::string(build_dir) + "/tools/sim_services/headunit_sim";
    Launch(sim, {"--request-log", kRequestLog});
    {
      // The block closes the stream, and so flushes the text to the file, before the process that
      // reads it is started.
      std::ofstream config(kBrowserConfig);
      config << kBrowserConfigText;
    }
    Launch(sim, {"--config", kBrowserConfig, "--request-log", kBrowserRequestLog});
  }
  // Asks a process to end and then waits for it before going on to the next, so neither simulator
  // outlives the test program or keeps its fixed ports.
  void TearDown() override {
    for (auto& handle : handles_) {
      Poco::Process::requestTermination(handle->id());
      handle->wait();
    }
  }

 private:
  // Starts the program with its standard output on a pipe and blocks until it prints its ready
  // line. If the stream ends first, the process has closed its output without getting ready, and
  // the failure is recorded here.
  void Launch(const std::string& program, const Poco::Process::Args& args) {
    Poco::Pipe out;
    // The handle is stored before the wait for the ready line, so TearDown also ends a process
    // that started but never reported ready.
    handles_.emplace_back(new Poco::ProcessHandle(
        Poco::Process::launch(program, args, nullptr, &out, nullptr)));
    Poco::PipeInputStream stream(out);
    std::string line;
    while (std::getline(stream, line)) {
      // rfind with position 0 is a prefix test: the line may carry more text behind "headunit_sim
      // ready".
      if (line.rfind("headunit_sim ready", 0) == 0)
        return;
    }
    FAIL() << "headunit_sim ended before it was ready";
  }

  std::vector<std::unique_ptr<Poco::ProcessHandle>> handles_;
};

// Reads the whole log anew at each call, so repeated calls see lines added in the meantime. The
// first simulator serves several ports (49584, 49600, 49602, 49611) and logs them to one file,
// hence the filter by port after the choice of file. The result keeps the order of the log.
std::vector<LoggedRequest> RequestsOn(unsigned port) {
  std::vector<LoggedRequest> requests;
  std::ifstream file(port == kBrowserPort ? kBrowserRequestLog : kRequestLog);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty())
      continue;
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr object =
        parser.parse(line).extract<Poco::JSON::Object::Ptr>();
    LoggedRequest request{object->getValue<unsigned>("port"),
                          object->getValue<std::string>("method"),
                          object->getValue<std::string>("uri"),
                          object->getValue<std::string>("body"),
                          object->getValue<int>("status")};
    if (request.port == port)
      requests.push_back(request);
  }
  return requests;
}

// The last logged request with that method on that port, waited for.
LoggedRequest LastRequest(unsigned port, const std::string& method,
                          const std::string& uri) {
  // Port 0 marks "not found yet". If the wait runs out, this empty record is returned, so the
  // caller's comparison of body or status fails there and shows what was missing.
  LoggedRequest found{0, "", "", "", 0};
  // The loop goes on after a match, so the newest one wins: after two posts to one uri the second
  // body is returned. The wait ends as soon as there is a match of any age, so a test that posts
  // twice to one uri relies on the second entry being in the log by the time the client's call has
  // returned.
  ScriptedService::WaitFor([&] {
    for (const LoggedRequest& request : RequestsOn(port)) {
      if (request.method == method && request.uri == uri)
        found = request;
    }
    return found.port != 0;
  });
  return found;
}

// Asks about one uri instead of an empty or full set, so it also serves tests whose client holds a
// subscription to the resource list beside the one to the element.
bool Subscribed(const hox::HoxClient& client, const std::string& uri) {
  return client.GetSubscribedUris().count(uri) != 0;
}

TEST(SimE2eTest, RenderingSurfaceCreatedAndDeleted) {
  // The constructor's port is wrong on purpose: the environment leads.
  setenv("DISPLAY_MGMT_PORT", "49600", 1);
  hox::RenderingSurfaceClient client(1);
  const std::string uri = client.CreateRenderingSurface("browserservice", 800, 480);
  // The service picks the last part of the uri, so the test can check just the prefix.
  ASSERT_EQ(0u, uri.rfind("/displaymanagement/renderingSurfaces/", 0)) << uri;
  const LoggedRequest created =
      LastRequest(49600, "POST", "/displaymanagement/renderingSurfaces");
  // Poco's JSON object orders its keys by name unless told otherwise, so the expected bodies in
  // these tests are alphabetical: "height" comes before "width" although the call passes 800
  // before 480.
  EXPECT_EQ(R"({"height":480,"name":"browserservice","width":800})", created.body);
  EXPECT_EQ(201, created.status);

  // A follower of the surface learns its geometry.
  RecordingRenderingSurfaceListener listener;
  auto* handler = new hox::RenderingSurfaceElementMessageHandler();
  handler->listener_ = &listener;
  // The handler is set before Subscribe, so the element's first data already finds a listener. The
  // same order is kept in the tests below.
  client.GetMessageHandler()->SetElementMessageHandler(handler);
  ASSERT_TRUE(client.Subscribe(uri));
  // Properties reach the listener as separate calls, in an order the test does not rely on. It
  // therefore waits for four calls and then looks for the two it needs anywhere among them.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return listener.log.Calls().size() >= 4; }));
  EXPECT_THAT(listener.log.Calls(), Contains("Width(" + uri + ",800)"));
  EXPECT_THAT(listener.log.Calls(), Contains("Height(" + uri + ",480)"));

  EXPECT_TRUE(client.Delete(uri));
  EXPECT_EQ(200, LastRequest(49600, "DELETE", uri).status);
  // The service ends the subscription of the deleted element (410).
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return client.GetSubscribedUris().empty(); }));
  EXPECT_FALSE(client.Delete(uri)) << "a second delete finds nothing";
  unsetenv("DISPLAY_MGMT_PORT");
}

TEST(SimE2eTest, TouchInputTargetAndItsStateClass) {
  hox::HoxTouchClient client(49611);
  const std::string target = client.CreateInputTargetObject("InputTargetElement");
  ASSERT_FALSE(target.empty());
  // The caller passes a name and nothing else; the client itself adds the "touch" selector.
  EXPECT_EQ(R"({"inputTypeSelector":"touch","name":"InputTargetElement"})",
            LastRequest(49611, "POST", "/input/inputTargets").body);

  // This method answers 0 for success, unlike the bool results of the other calls here.
  EXPECT_EQ(0, client.SubscribeToInputStateClassFromInputTarget());
  // The state class must be the sole subscription at this point, because the next check looks at
  // the first entry of the set. Subscribing to the target any earlier could put the target's uri
  // there instead.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return client.GetSubscribedUris().size() == 1; }));
  EXPECT_EQ(0u, client.GetSubscribedUris().begin()->rfind("/input/inputStateClasses/", 0));

  // Without an argument, Subscribe follows the target this client created, which the wait below
  // confirms by its uri.
  ASSERT_TRUE(client.Subscribe());
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(client, target); }));
  // A new client, which did not create the target, deletes it: the uri is all that a delete needs.
  EXPECT_TRUE(hox::HoxTouchClient(49611).Delete(target));
}

TEST(SimE2eTest, EntertainmentSourceFollowedUntilDeleted) {
  // Declared before the client and so destroyed after it: the client's message handler holds the
  // listener's address.
  RecordingAudioInfoListener listener;
  hox::AudioInfoClient client(49584);
  auto* handler = new hox::AudioInfoElementMessageHandler();
  handler->listener_ = &listener;
  client.GetMessageHandler()->SetElementMessageHandler(handler);

  // The argument does not reach the service: the body checked below has the state as its single
  // member.
  const std::string uri = client.CreateAudioInfo("ignored");
  ASSERT_FALSE(uri.empty());
  EXPECT_EQ(R"({"state":"ENTERTAINMENTSOURCE_INACTIVE"})",
            LastRequest(49584, "POST", "/AudioInformation/entertainmentSources/").body);
  // The test never calls Subscribe, so this wait shows that CreateAudioInfo subscribes to the new
  // element by itself.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(client, uri); }));
  // The initial data reports the inactive state.
  ASSERT_TRUE(ScriptedService::WaitFor([&] {
    for (const std::string& call : listener.log.Calls())
      if (call == "State(" + uri + ",ENTERTAINMENTSOURCE_INACTIVE)")
        return true;
    return false;
  }));

  // Both posts go to the same uri, so each is checked before the next is made; LastRequest would
  // otherwise find the later body for both.
  ASSERT_TRUE(client.PostStateRequested(uri));
  EXPECT_EQ(R"({"state":"ENTERTAINMENTSOURCE_REQUESTED"})",
            LastRequest(49584, "POST", uri).body);
  ASSERT_TRUE(client.PostStateInactive(uri));
  EXPECT_EQ(R"({"state":"ENTERTAINMENTSOURCE_INACTIVE"})",
            LastRequest(49584, "POST", uri).body);

  // Someone else deletes the source: the subscription ends.
  EXPECT_TRUE(hox::AudioInfoClient(49584).Delete(uri));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return client.GetSubscribedUris().empty(); }));
  // The requested state was posted above, yet the listener must not have been told of it. The
  // check comes after the subscription has ended, so that an event still on its way has had its
  // chance to show up.
  for (const std::string& call : listener.log.Calls())
    EXPECT_NE("State(" + uri + ",ENTERTAINMENTSOURCE_REQUESTED)", call);
}

TEST(SimE2eTest, ResettableRegisteredAndReported) {
  RecordingResettableListener listener;
  setenv("FACTORYRESETCONTROLLER_SERVICE_PORT", "49602", 1);
  // Here too the environment variable set above leads, not the constructor's port 2: the requests
  // are looked up on 49602.
  hox::ResettableClient client(2);
  auto* handler = new hox::ResettableElementMessageHandler();
  handler->listener_ = &listener;
  client.GetMessageHandler()->SetElementMessageHandler(handler);

  const std::string uri = client.CreateResettable(
      "browser_reset", "webApps", false, "/FactoryReset/resets/1", "idle");
  ASSERT_FALSE(uri.empty());
  EXPECT_EQ(
      R"({"category":"webApps","isFactoryDefault":false,"name":"browser_reset","resettableClientsResets":"/FactoryReset/resets/1","state":"idle"})",
      LastRequest(49602, "POST", "/factoryresetcontroller/resettables").body);

  // Follows the resource list, narrowed to elements of this name, while the next call follows the
  // one element. The state change awaited below is reported by the element handler.
  ASSERT_TRUE(client.SubscribeToResource("name=browser_reset"));
  ASSERT_TRUE(client.Subscribe(uri));
  // Waiting for the subscription first means the post of "ok" is a change to an element already
  // followed.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(client, uri); }));
  ASSERT_TRUE(client.PostState(uri, hox::ResettableClient::kStateOk));
  EXPECT_EQ(R"({"state":"ok"})", LastRequest(49602, "POST", uri).body);
  ASSERT_TRUE(ScriptedService::WaitFor([&] {
    for (const std::string& call : listener.log.Calls())
      if (call == "State(" + uri + ",ok)")
        return true;
    return false;
  }));
  // An empty uri names no element, and the client answers false for it.
  EXPECT_FALSE(client.PostState("", hox::ResettableClient::kStateOk));
  EXPECT_TRUE(client.Delete(uri));
  unsetenv("FACTORYRESETCONTROLLER_SERVICE_PORT");
}

// Compares the whole text of a call, uri and value included, so a call for another element or with
// another value does not count. It gives a plain bool, which WaitFor conditions need.
bool HasCall(const CallLog& log, const std::string& call) {
  for (const std::string& made : log.Calls()) {
    if (made == call)
      return true;
  }
  return false;
}

TEST(BrowserSimE2eTest, EngineReadAndCacheCleared) {
  RecordingEngineListener listener;
  // Checks in passing that this client keeps the port it is constructed with: a client made with 1
  // must report 1 to get 49585 here. If the port came from elsewhere, the real client would be
  // given 1, and the test could not succeed through its constructor argument.
  hox::EngineClient client(hox::EngineClient(1).GetPort() == 1 ? kBrowserPort : 1);
  auto* handler = new hox::EngineElementMessageHandler();
  handler->listener_ = &listener;
  client.GetMessageHandler()->SetElementMessageHandler(handler);

  Poco::JSON::Object::Ptr engine =
      client.SendHttpRequestAndGetDataJson("/browser/engines/webApps_engine");
  ASSERT_FALSE(engine.isNull());
  // The 5 comes from kBrowserConfigText. Reading it first proves that the 0 awaited later is the
  // effect of the post and not the starting value.
  EXPECT_EQ(5, engine->getValue<int>("cacheUsed"));

  ASSERT_TRUE(client.Subscribe("/browser/engines/webApps_engine"));
  ASSERT_TRUE(client.PostProperty("/browser/engines/webApps_engine",
                                  hox::EngineClient::kCacheUsed, 0));
  EXPECT_EQ(R"({"cacheUsed":0})",
            LastRequest(kBrowserPort, "POST", "/browser/engines/webApps_engine").body);
  ASSERT_TRUE(ScriptedService::WaitFor([&] {
    return HasCall(listener.log, "CacheUsed(/browser/engines/webApps_engine,0)");
  }));
  // Nobody posts the language, so this call can stem just from the element's own data. It needs no
  // wait of its own, as the cache value has already been seen.
  EXPECT_TRUE(HasCall(listener.log,
                      "AcceptLanguages(/browser/engines/webApps_engine,de-DE)"));
}

TEST(BrowserSimE2eTest, ResetElementTurnsFactoryDefault) {
  RecordingResetListener listener;
  hox::ResetClient client(kBrowserPort);
  auto* handler = new hox::ResetElementMessageHandler();
  handler->listener_ = &listener;
  client.GetMessageHandler()->SetElementMessageHandler(handler);

  const std::string uri = client.CreateReset("browser_reset", "webApps", false);
  ASSERT_EQ(0u, uri.rfind("/FactoryReset/resets/", 0)) << uri;
  EXPECT_EQ(R"({"category":"webApps","isFactoryDefault":false,"name":"browser_reset"})",
            LastRequest(kBrowserPort, "POST", "/FactoryReset/resets").body);
  ASSERT_TRUE(client.Subscribe(uri));
  ASSERT_TRUE(client.PostProperty(uri, hox::ResetClient::kIsFactoryDefault, true));
  EXPECT_EQ(R"({"isFactoryDefault":true})", LastRequest(kBrowserPort, "POST", uri).body);
  // The boolean is written in two ways: as JSON true in the request body and as 1 in the recorded
  // call.
  ASSERT_TRUE(ScriptedService::WaitFor(
      [&] { return HasCall(listener.log, "IsFactoryDefault(" + uri + ",1)"); }));
  EXPECT_TRUE(HasCall(listener.log, "Category(" + uri + ",webApps)"));
  EXPECT_TRUE(client.Delete(uri));
}

TEST(BrowserSimE2eTest, InstancesListedAndFollowed) {
  // Two recorders for two kinds of news: the list hears of instances that come and go, the element
  // recorder of the properties of the instance followed. Both are declared before the client,
  // whose handlers hold their addresses.
  RecordingResourceListenerOf<hox::InstanceResourceListener> list;
  RecordingInstanceListener element;
  hox::InstanceClient client(kBrowserPort);
  auto* resources = new hox::InstanceResourceMessageHandler();
  resources->listener_ = &list;
  auto* elements = new hox::InstanceElementMessageHandler();
  elements->listener_ = &element;
  client.GetMessageHandler()->SetResourceMessageHandler(resources);
  client.GetMessageHandler()->SetElementMessageHandler(elements);
  // The list is followed before the instance is created, so that the creation arrives as the "New"
  // call awaited below.
  ASSERT_TRUE(client.SubscribeToResource());

  const std::string uri = client.CreateInstance(
      "/browser/engines/webApps_engine", hox::InstanceClient::kInstanceVisible,
      "web", "http://example.invalid/", 800, 480);
  ASSERT_FALSE(uri.empty());
  EXPECT_EQ(
      R"({"engine":"/browser/engines/webApps_engine","instanceState":"visible","name":"web","url":"http://example.invalid/","viewportHeight":480,"viewportWidth":800})",
      LastRequest(kBrowserPort, "POST", "/browser/instances").body);
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return HasCall(list.log, "New(" + uri + ")"); }));

  // The browser service publishes "engine" as a reference object; the
  // schema-less simulator keeps the text it was given, which the element
  // handler refuses (logged) until the reference is posted in its real form.
  Poco::JSON::Object::Ptr engine = new Poco::JSON::Object();
  engine->set("uri", "/browser/engines/webApps_engine");
  // Has to come before Subscribe: then the first data the element handler gets already holds the
  // reference object, and the engine is reported.
  ASSERT_TRUE(client.PostProperties(uri, {{hox::InstanceClient::kEngine, engine}}));
  ASSERT_TRUE(client.Subscribe(uri));
  ASSERT_TRUE(client.PostScrollPositionY(uri, 120));
  // The engine was posted to this same uri a moment ago; the later entry in the log is the one
  // compared.
  EXPECT_EQ(R"({"scrollPositionY":120})", LastRequest(kBrowserPort, "POST", uri).body);
  ASSERT_TRUE(ScriptedService::WaitFor(
      [&] { return HasCall(element.log, "ScrollPositionY(" + uri + ",120)"); }));
  EXPECT_TRUE(HasCall(element.log, "ViewportWidth(" + uri + ",800)"));
  // The handler reports the text under "uri" inside the reference, not the object itself.
  EXPECT_TRUE(HasCall(element.log, "Engine(" + uri + ",/browser/engines/webApps_engine)"));

  EXPECT_TRUE(client.Delete(uri));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return HasCall(list.log, "Deleted(" + uri + ")"); }));
  // Deletion shows in two places: the list reports it, and the element's subscription ends. The
  // test asks for this one uri, not for an empty set, because it has not ended the subscription to
  // the list.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return !Subscribed(client, uri); }));
}

TEST(BrowserSimE2eTest, MatchlistFilledAndFollowed) {
  RecordingMatchlistListener listener;
  hox::MatchlistClient client(kBrowserPort, nullptr);
  auto* handler = new hox::MatchlistElementMessageHandler();
  handler->listener_ = &listener;
  client.GetMessageHandler()->SetElementMessageHandler(handler);

  const std::string uri = client.CreateMatchlist("suggestions");
  ASSERT_FALSE(uri.empty());
  ASSERT_TRUE(client.Subscribe(uri));
  ASSERT_TRUE(client.PostMatchtexts(uri, {"yes", "no"}));
  // The texts leave in sorted order, not in the order given: "yes", "no" becomes "no", "yes". The
  // ids 3, 1, 2 below likewise go out as 1, 2, 3.
  EXPECT_EQ(R"({"matchTexts":["no","yes"]})", LastRequest(kBrowserPort, "POST", uri).body);
  ASSERT_TRUE(client.PostTextIdsHmi(uri, {3, 1, 2}));
  EXPECT_EQ(R"({"textIdsHmi":[1,2,3]})", LastRequest(kBrowserPort, "POST", uri).body);
  // The second post names the ids alone, but the awaited call carries both lists, so the texts of
  // the first post must have survived it. In the recorded text a semicolon ends each entry.
  ASSERT_TRUE(ScriptedService::WaitFor(
      [&] { return HasCall(listener.log, "Matchlist(" + uri + ",[no;yes;],[1;2;3;])"); }));
  EXPECT_TRUE(client.Delete(uri));
}

// The browser process's use of spellers: create one, let "the HMI" type into
// it, follow state and value.
TEST(BrowserSimE2eTest, SpellerTypedIntoAndPasswordKeptOutOfTheLog) {
  // Guards log_text, since the clients may log from threads other than the test's.
  std::mutex mutex;
  std::string log_text;
  // The lambda refers to the local mutex and text, so the previous handler has to be put back
  // before these go out of scope.
  auto previous = cef::logging::SetLogMessageHandler(
      [&](int, const char*, int, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        log_text += message + "\n";
      });

  RecordingResourceListenerOf<hox::SpellerResourceListener> list;
  RecordingSpellerListener element;
  {
    // The clients live in an inner block and are gone before the log handler is restored, so what
    // they log while closing is captured and searched as well.
    hox::SpellerClient client(kBrowserPort, nullptr);
    auto* resources = new hox::SpellerResourceMessageHandler();
    resources->listener_ = &list;
    auto* elements = new hox::SpellerElementMessageHandler();
    elements->listener_ = &element;
    client.GetMessageHandler()->SetResourceMessageHandler(resources);
    client.GetMessageHandler()->SetElementMessageHandler(elements);
    ASSERT_TRUE(client.SubscribeToResource());

    const std::string uri = client.CreateSpeller("text", "Speller");
    ASSERT_FALSE(uri.empty());
    EXPECT_EQ(R"({"name":"Speller","type":"text"})",
              LastRequest(kBrowserPort, "POST", "/browser/spellers").body);
    ASSERT_TRUE(ScriptedService::WaitFor([&] { return HasCall(list.log, "New(" + uri + ")"); }));
    ASSERT_TRUE(client.Subscribe(uri));

    // A client of its own plays the other side. It has no handlers set here, so what the first
    // client's listener records has come through the service.
    hox::SpellerClient hmi(kBrowserPort, nullptr);
    ASSERT_TRUE(hmi.PostValue(uri, "typed"));
    ASSERT_TRUE(hmi.PostState(uri, hox::SpellerClient::kStateConfirmed));
    // The value was posted before the state, so once "confirmed" has been seen the value is
    // expected in the log without another wait.
    ASSERT_TRUE(ScriptedService::WaitFor(
        [&] { return HasCall(element.log, "State(" + uri + ",confirmed)"); }));
    EXPECT_TRUE(HasCall(element.log, "Value(" + uri + ",typed)"));

    // A password speller: the value travels, but no log line carries it.
    const std::string secret = client.CreateSpeller("password", "Speller");
    ASSERT_FALSE(secret.empty());
    ASSERT_TRUE(client.Subscribe(secret));
    ASSERT_TRUE(client.PostValue(secret, "pa55-w0rd"));
    // Shows that the password did reach the service as plain text in the request. Its absence from
    // the log further down is therefore not due to a value that was never sent.
    EXPECT_EQ(R"({"value":"pa55-w0rd"})", LastRequest(kBrowserPort, "POST", secret).body);
    // Receiving the value back is part of the check too: the log must stay free of it on the way
    // in as on the way out.
    ASSERT_TRUE(ScriptedService::WaitFor(
        [&] { return HasCall(element.log, "Value(" + secret + ",pa55-w0rd)"); }));
    EXPECT_TRUE(client.Delete(uri));
    EXPECT_TRUE(client.Delete(secret));
    ASSERT_TRUE(ScriptedService::WaitFor([&] { return HasCall(list.log, "Deleted(" + secret + ")"); }));
  }
  cef::logging::SetLogMessageHandler(previous);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::string::npos, log_text.find("pa55-w0rd"));
  // The counterpart that gives the check above its meaning: with an empty or uncaptured log the
  // search for the password would succeed for the wrong reason.
  EXPECT_NE(std::string::npos, log_text.find("typed")) << "ordinary values are logged";
}

}  // namespace
}  // namespace hox_test

// GoogleTest takes ownership of the environment, so it is not deleted here. RUN_ALL_TESTS runs its
// SetUp before the first test and its TearDown after the last, and the result becomes the exit
// code that ctest judges.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new hox_test::SimEnvironment);
  return RUN_ALL_TESTS();
}
