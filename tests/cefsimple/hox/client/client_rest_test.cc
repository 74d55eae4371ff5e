// The clients' REST calls against a real HTTP peer: the exact requests on the
// wire, and how each kind of answer is judged.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hox/client/audioinfo/audio_info_client.h"
#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/browser/instance/instance_client.h"
#include "hox/client/browser/matchlist/matchlist_client.h"
#include "hox/client/browser/speller/speller_client.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_client.h"
#include "hox/client/factoryreset/reset/reset_client.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"
#include "hox/client/input/hox_touch_client.h"
#include "include/base/cef_logging.h"
#include "scripted_service.h"

namespace hox_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every family, on the scripted service's port: the families that read an
// environment variable get the port through it, which also shows that the
// override reaches the wire.
class ClientRestTest : public ::testing::Test {
 protected:
  // Runs after service_ has been constructed, so its port is known, and before a test creates
  // clients, which read the variables when they first need the port.
  void SetUp() override {
    port_text_ = std::to_string(service_.port());
    for (const char* variable :
         {"BROWSER_SERVICE_PORT", "DISPLAY_MGMT_PORT", "INPUT_SERVICE_PORT",
          "FACTORYRESETCONTROLLER_SERVICE_PORT"})
      setenv(variable, port_text_.c_str(), 1);
  }
  // The environment belongs to the whole process, so variables left set would redirect clients in
  // later tests to a service that no longer exists.
  void TearDown() override {
    for (const char* variable :
         {"BROWSER_SERVICE_PORT", "DISPLAY_MGMT_PORT", "INPUT_SERVICE_PORT",
          "FACTORYRESETCONTROLLER_SERVICE_PORT"})
      unsetenv(variable);
  }

  // A port nobody listens on is given to the constructors: only the
  // environment leads to the service.
  static constexpr unsigned short kUnusedPort = 9;

  // GoogleTest builds a new fixture object for each test, so recorded requests, queued answers and
  // the default answer do not carry over.
  ScriptedService service_;
  std::string port_text_;
};

// One client call and the single request it must cause. The call checks its own return value,
// while the remaining fields are compared with what the service received.
struct WireCase {
  const char* what;
  std::function<bool()> call;  // false when the call's own result is wrong
  const char* method;
  const char* uri;
  const char* body;
};

// Bodies are compared as whole texts, so property names have to appear in sorted order whatever
// order the client set them in: width is passed before height, yet "height" comes first. Except
// for the audio client, the clients are built with a port nobody serves, so a request that arrives
// also proves that the environment variable was used.
TEST_F(ClientRestTest, RequestsOnTheWire) {
  // The Create methods are expected to return exactly this text, taken from the answer's location.
  const std::string created = "/created/1";
  ScriptedService::Answer answer;
  answer.status = 201;
  answer.location = created;
  // Used for every request here, since nothing is queued. The answer's body is left as it is by
  // default, and the clients accept it as success.
  service_.SetDefault(answer);

  // Every member set here must turn up in the expected body, next to the name passed separately.
  // That includes useMatchlist, which is sent although it is false.
  hox::SpellerConfig config;
  config.enabledCharacters = "abc";
  config.instance = "/browser/instances/1";
  config.matchlist = "/browser/matchlists/1";
  config.placeholder = "p";
  config.placeholderIdHmi = 7;
  config.title = "t";
  config.titleIdHmi = 8;
  config.type = "text";
  config.useEnabledCharacters = true;
  config.useMatchlist = false;
  config.value = "v";

  const WireCase cases[] = {
      {"entertainment source inactive",
       [&] { return hox::AudioInfoClient(service_.port()).PostStateInactive("/AudioInformation/entertainmentSources/1"); },
       "POST", "/AudioInformation/entertainmentSources/1",
       R"({"state":"ENTERTAINMENTSOURCE_INACTIVE"})"},
      {"entertainment source requested",
       [&] { return hox::AudioInfoClient(service_.port()).PostStateRequested("/AudioInformation/entertainmentSources/1"); },
       "POST", "/AudioInformation/entertainmentSources/1",
       R"({"state":"ENTERTAINMENTSOURCE_REQUESTED"})"},
      {"engine cacheUsed 0",
       [&] { return hox::EngineClient(kUnusedPort).PostProperty("/browser/engines/webApps_engine", hox::EngineClient::kCacheUsed, 0); },
       "POST", "/browser/engines/webApps_engine", R"({"cacheUsed":0})"},
      {"reset isFactoryDefault true",
       [&] { return hox::ResetClient(kUnusedPort).PostProperty("/FactoryReset/resets/1", hox::ResetClient::kIsFactoryDefault, true); },
       "POST", "/FactoryReset/resets/1", R"({"isFactoryDefault":true})"},
      {"reset isFactoryDefault false",
       [&] { return hox::ResetClient(kUnusedPort).PostProperty("/FactoryReset/resets/1", hox::ResetClient::kIsFactoryDefault, false); },
       "POST", "/FactoryReset/resets/1", R"({"isFactoryDefault":false})"},
      {"reset creation",
       [&] { return hox::ResetClient(kUnusedPort).CreateReset("browser_reset", "webApps", false) == created; },
       "POST", "/FactoryReset/resets",
       R"({"category":"webApps","isFactoryDefault":false,"name":"browser_reset"})"},
      {"speller of type text",
       [&] { return hox::SpellerClient(kUnusedPort, nullptr).CreateSpeller("text", "Speller") == created; },
       "POST", "/browser/spellers", R"({"name":"Speller","type":"text"})"},
      {"speller from five texts",
       [&] { return hox::SpellerClient(kUnusedPort, nullptr).CreateSpeller("text", "T", "V", "P", "N") == created; },
       "POST", "/browser/spellers",
       R"({"name":"N","placeholder":"P","title":"T","type":"text","value":"V"})"},
      {"speller from a configuration",
       [&] { return hox::SpellerClient(kUnusedPort, nullptr).CreateSpeller(config, "Speller") == created; },
       "POST", "/browser/spellers",
       R"({"enabledCharacters":"abc","instance":"/browser/instances/1","matchlist":"/browser/matchlists/1","name":"Speller","placeholder":"p","placeholderIdHmi":7,"title":"t","titleIdHmi":8,"type":"text","useEnabledCharacters":true,"useMatchlist":false,"value":"v"})"},
      {"speller state",
       [&] { return hox::SpellerClient(kUnusedPort, nullptr).PostState("/browser/spellers/1", hox::SpellerClient::kStateConfirmed); },
       "POST", "/browser/spellers/1", R"({"state":"confirmed"})"},
      {"speller value",
       [&] { return hox::SpellerClient(kUnusedPort, nullptr).PostValue("/browser/spellers/1", "hello"); },
       "POST", "/browser/spellers/1", R"({"value":"hello"})"},
      {"rendering surface",
       [&] { return hox::RenderingSurfaceClient(kUnusedPort).CreateRenderingSurface("browserservice", 800, 480) == created; },
       "POST", "/displaymanagement/renderingSurfaces",
       R"({"height":480,"name":"browserservice","width":800})"},
      {"rendering surface of the default size",
       [&] { return hox::RenderingSurfaceClient(kUnusedPort).CreateRenderingSurface("s") == created; },
       "POST", "/displaymanagement/renderingSurfaces",
       R"({"height":700,"name":"s","width":1560})"},
      {"touch input target",
       [&] { return hox::HoxTouchClient(kUnusedPort).CreateInputTargetObject("InputTargetElement") == created; },
       "POST", "/input/inputTargets",
       R"({"inputTypeSelector":"touch","name":"InputTargetElement"})"},
      {"resettable",
       [&] { return hox::ResettableClient(kUnusedPort).CreateResettable("browser_reset", "webApps", false, "/FactoryReset/resets/1", "idle") == created; },
       "POST", "/factoryresetcontroller/resettables",
       R"({"category":"webApps","isFactoryDefault":false,"name":"browser_reset","resettableClientsResets":"/FactoryReset/resets/1","state":"idle"})"},
      {"resettable isFactoryDefault as text",
       [&] { return hox::ResettableClient(kUnusedPort).PostIsFactoryDefault("/factoryresetcontroller/resettables/1", "true"); },
       "POST", "/factoryresetcontroller/resettables/1",
       R"({"isFactoryDefault":"true"})"},
      {"resettable state ok",
       [&] { return hox::ResettableClient(kUnusedPort).PostState("/factoryresetcontroller/resettables/1", hox::ResettableClient::kStateOk); },
       "POST", "/factoryresetcontroller/resettables/1", R"({"state":"ok"})"},
      {"instance with viewport",
       [&] { return hox::InstanceClient(kUnusedPort).CreateInstance("/browser/engines/1", "visible", "n", "http://a/", 800, 480) == created; },
       "POST", "/browser/instances",
       R"({"engine":"/browser/engines/1","instanceState":"visible","name":"n","url":"http://a/","viewportHeight":480,"viewportWidth":800})"},
      {"instance without viewport",
       [&] { return hox::InstanceClient(kUnusedPort).CreateInstance("/browser/engines/1", "visible", "n", "http://a/") == created; },
       "POST", "/browser/instances",
       R"({"engine":"/browser/engines/1","instanceState":"visible","name":"n","url":"http://a/"})"},
      {"instance scroll position",
       [&] { return hox::InstanceClient(kUnusedPort).PostScrollPositionX("/browser/instances/1", -5); },
       "POST", "/browser/instances/1", R"({"scrollPositionX":-5})"},
      {"instance name",
       [&] { return hox::InstanceClient(kUnusedPort).PostName("/browser/instances/1", "x"); },
       "POST", "/browser/instances/1", R"({"name":"x"})"},
      {"matchlist",
       [&] { return hox::MatchlistClient(kUnusedPort, nullptr).CreateMatchlist("m") == created; },
       "POST", "/browser/matchlists", R"({"name":"m"})"},
      {"match texts",
       [&] { return hox::MatchlistClient(kUnusedPort, nullptr).PostMatchtexts("/browser/matchlists/1", {"yes", "no"}); },
       "POST", "/browser/matchlists/1", R"({"matchTexts":["no","yes"]})"},
      {"text ids",
       [&] { return hox::MatchlistClient(kUnusedPort, nullptr).PostTextIdsHmi("/browser/matchlists/1", {3, 1, 2}); },
       "POST", "/browser/matchlists/1", R"({"textIdsHmi":[1,2,3]})"},
      {"no text ids",
       [&] { return hox::MatchlistClient(kUnusedPort, nullptr).PostTextIdsHmi("/browser/matchlists/1", {}); },
       "POST", "/browser/matchlists/1", R"({"textIdsHmi":[]})"},
      {"empty property map",
       [&] { return hox::EngineClient(kUnusedPort).PostProperties("/browser/engines/1", {}); },
       "POST", "/browser/engines/1", R"({})"},
      {"backslashes become slashes",
       [&] { return hox::EngineClient(kUnusedPort).PostProperty("\\browser\\engines\\1", "cacheUsed", 1); },
       "POST", "/browser/engines/1", R"({"cacheUsed":1})"},
      {"delete without body",
       [&] { return hox::RenderingSurfaceClient(kUnusedPort).Delete("/displaymanagement/renderingSurfaces/3"); },
       "DELETE", "/displaymanagement/renderingSurfaces/3", ""},
      {"get without body",
       [&] { return hox::ResetClient(kUnusedPort).SendHttpRequest(hox::ResetClient::kResourceUri) != nullptr; },
       "GET", "/FactoryReset/resets", ""},
  };
  for (const WireCase& c : cases) {
    // Forgets the requests of the case before, so that index 0 below belongs to this one.
    service_.ClearRequests();
    EXPECT_TRUE(c.call()) << c.what;
    const auto requests = service_.Requests();
    // Exactly one request is allowed, so a retry or an extra query by the client would fail the
    // case. As an ASSERT it also stops the test before requests[0] is read from an empty list.
    ASSERT_EQ(1u, requests.size()) << c.what;
    EXPECT_EQ(c.method, requests[0].method) << c.what;
    EXPECT_EQ(c.uri, requests[0].uri) << c.what;
    EXPECT_EQ(c.body, requests[0].body) << c.what;
    // The GET and the DELETE case have an empty body, so a content type is not demanded of them.
    if (*c.body) {
      EXPECT_THAT(requests[0].content_type, HasSubstr("application/json"))
          << c.what;
    }
  }
}

// An empty URI means that there is no element to address, for instance after a failed creation,
// which returns an empty text. The calls must then return false without contacting the service.
TEST_F(ClientRestTest, EmptyElementUriSendsNothing) {
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"PostProperty", [&] { return hox::EngineClient(kUnusedPort).PostProperty("", "cacheUsed", 0); }},
      {"PostProperties", [&] { return hox::EngineClient(kUnusedPort).PostProperties("", {}); }},
      {"audio PostState", [&] { return hox::AudioInfoClient(service_.port()).PostState("", "x"); }},
      {"instance PostScrollPositionX", [&] { return hox::InstanceClient(kUnusedPort).PostScrollPositionX("", 1); }},
      {"instance PostUrl", [&] { return hox::InstanceClient(kUnusedPort).PostUrl("", "u"); }},
      {"speller PostValue", [&] { return hox::SpellerClient(kUnusedPort, nullptr).PostValue("", "v"); }},
      {"matchlist PostTextIdsHmi", [&] { return hox::MatchlistClient(kUnusedPort, nullptr).PostTextIdsHmi("", {1}); }},
      {"resettable PostState", [&] { return hox::ResettableClient(kUnusedPort).PostState("", "ok"); }},
  };
  for (const auto& call : calls)
    EXPECT_FALSE(call.second()) << call.first;
  // Checked once after all the calls, so a stray request from any of them fails here.
  EXPECT_THAT(service_.Requests(), IsEmpty());
}

// An answer is a success when two conditions hold together: an HTTP status from 200 to 299 and a
// JSON object with status "ok". A 404 with an ok body fails on the first, a 200 with "OK" on the
// second. A body that cannot be parsed must lead to a failure result and not to an exception.
TEST_F(ClientRestTest, AnswersThatCountAsFailure) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    // The one expectation for all five calls below: reading, deleting, posting, creating and
    // fetching the body judge an answer alike.
    bool ok;
  };
  const Case cases[] = {
      {"200 ok", 200, R"({"status":"ok"})", true},
      {"204-like 2xx with ok", 202, R"({"status":"ok","data":{}})", true},
      {"299 ok", 299, R"({"status":"ok"})", true},
      {"status in upper case", 200, R"({"status":"OK"})", false},
      {"status err", 200, R"({"status":"err","code":400})", false},
      {"no status", 200, R"({"data":{"uri":"/a"}})", false},
      {"empty body", 200, "", false},
      {"body no JSON", 200, "<html>", false},
      {"body a JSON array", 200, "[1,2]", false},
      {"not found with ok body", 404, R"({"status":"ok"})", false},
      {"server error", 500, R"({"status":"err"})", false},
      {"redirect", 302, R"({"status":"ok"})", false},
  };
  hox::EngineClient client(kUnusedPort);
  for (const Case& c : cases) {
    ScriptedService::Answer answer;
    answer.status = c.status;
    answer.body = c.body;
    // Set on failing answers too, so the empty result of CreateElement shows that the answer is
    // judged before its location is used.
    answer.location = "/browser/engines/new";
    // The five client calls below take one answer each. The two numbers have to stay equal: a
    // surplus answer would be served to the next case, and a missing one would be replaced by the
    // default answer.
    for (int i = 0; i < 5; ++i)
      service_.Queue(answer);
    EXPECT_EQ(c.ok, client.SendHttpRequest("/browser/engines/1") != nullptr) << c.what;
    EXPECT_EQ(c.ok, client.Delete("/browser/engines/1")) << c.what;
    EXPECT_EQ(c.ok, client.PostProperty("/browser/engines/1", "cacheUsed", 0)) << c.what;
    EXPECT_EQ(c.ok ? "/browser/engines/new" : "",
              client.CreateElement("/browser/engines", {{"a", 1}}))
        << c.what;
    // On success the body comes back unchanged. On failure the result is empty even if a body such
    // as "<html>" was received.
    EXPECT_EQ(c.ok ? c.body : "",
              client.SendHttpRequestAndGetBodyString("/browser/engines/1"))
        << c.what;
  }
}

TEST_F(ClientRestTest, CreationWithoutLocationGivesEmptyUri) {
  // The default answer counts as a success but names no location. The empty result is the same as
  // for a failed creation, so a caller cannot tell the two apart.
  service_.Queue(ScriptedService::Answer());
  EXPECT_EQ("", hox::ResetClient(kUnusedPort).CreateReset("r", "c", false));
}

TEST_F(ClientRestTest, ServiceThatIsGoneGivesEmptyResults) {
  hox::EngineClient client(kUnusedPort);
  // Has to come before the first request, when the client settles its port. Without the variable
  // it falls back to kUnusedPort, where no connection is possible.
  unsetenv("BROWSER_SERVICE_PORT");
  EXPECT_EQ(nullptr, client.SendHttpRequest("/browser/engines"));
  EXPECT_FALSE(client.Delete("/browser/engines/1"));
  EXPECT_EQ("", client.CreateElement("/browser/engines", {}));
  // Subscribing reports the lost connection through its result as well; none of these calls may
  // throw.
  EXPECT_FALSE(client.Subscribe("/browser/engines"));
}

// The object reader returns "data" when it is an object, the whole body when there is no "data",
// and null when "data" has another type. The array reader has no such fallback: without an array
// in "data" it returns null.
TEST_F(ClientRestTest, ReadsDataOfAGet) {
  struct Case {
    const char* what;
    const char* body;
    const char* object;  // expected member "k" of the object, or null for none
    std::size_t array_size;  // 0: no array
  };
  const Case cases[] = {
      {"data object", R"({"status":"ok","data":{"k":"inner"}})", "inner", 0},
      {"no data: the whole body", R"({"status":"ok","k":"outer"})", "outer", 0},
      {"data array", R"({"status":"ok","data":[{"k":1},{"k":2}]})", nullptr, 2},
      {"data text", R"({"status":"ok","data":"x"})", nullptr, 0},
  };
  hox::EngineClient client(kUnusedPort);
  for (const Case& c : cases) {
    ScriptedService::Answer answer;
    answer.body = c.body;
    // Queued twice because the object reader and the array reader below each send a GET of their
    // own.
    service_.Queue(answer);
    service_.Queue(answer);
    Poco::JSON::Object::Ptr object = client.SendHttpRequestAndGetDataJson("/e");
    if (c.object) {
      ASSERT_FALSE(object.isNull()) << c.what;
      EXPECT_EQ(c.object, object->getValue<std::string>("k")) << c.what;
    } else {
      EXPECT_TRUE(object.isNull()) << c.what;
    }
    Poco::JSON::Array::Ptr array = client.SendHttpRequestAndGetDataJsonArray("/e");
    // A null array counts as size 0 here, so for the cases without a list the test does not
    // distinguish null from an empty array.
    EXPECT_EQ(c.array_size, array.isNull() ? 0u : array->size()) << c.what;
  }
}

// Collects the web engine's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The handler holds a pointer to this object, so the object must stay where it is while the
    // handler is installed. The handler it replaces is kept for the destructor.
    previous_ = cef::logging::SetLogMessageHandler(
        [this](int, const char*, int, const std::string& message) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(message);
        });
  }
  // Puts the former handler back before the members go away; a line logged later would otherwise
  // reach a destroyed mutex and vector.
  ~LogCapture() { cef::logging::SetLogMessageHandler(previous_); }
  // Builds a copy under the lock, so the caller can search the text while further lines arrive.
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : lines_)
      all += line + "\n";
    return all;
  }

 private:
  // Mutable because All is const and still has to lock; lines can be logged from a thread other
  // than the test's.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  cef::logging::LogMessageHandler previous_;
};

// Covers both a successful creation and a failed post, since a failure is where a client might be
// tempted to log the request. The value has to be missing from the log but unchanged on the wire.
TEST_F(ClientRestTest, PasswordAndPinNeverReachTheLog) {
  // A failing answer that echoes nothing of the request.
  ScriptedService::Answer refused;
  refused.status = 400;
  refused.body = R"({"status":"err"})";
  service_.SetDefault(refused);

  for (const char* type : {hox::SpellerClient::kTypePassword, hox::SpellerClient::kTypePin}) {
    // One success is queued for the creation. The post that follows finds the queue empty and gets
    // the default answer with status 400.
    ScriptedService::Answer created;
    created.location = "/browser/spellers/7";
    service_.Queue(created);
    // The list of requests is not cleared between the two types, so it holds 0 requests before the
    // first and 2 before the second.
    const size_t sent_before = service_.Requests().size();

    // Installed before the client exists, so lines from its construction are captured too.
    LogCapture log;
    hox::SpellerClient client(kUnusedPort, nullptr);
    hox::SpellerConfig config;
    // The type is given at creation and PostValue receives just a URI and a value, so the client
    // has to remember from CreateSpeller that this speller's value must not be logged.
    config.type = type;
    // Shares its beginning with the text posted later, so one search of the log covers both
    // values.
    config.value = "s3cret-initial";
    ASSERT_EQ("/browser/spellers/7", client.CreateSpeller(config, "Speller")) << type;
    EXPECT_FALSE(client.PostValue("/browser/spellers/7", "s3cret-typed")) << type;

    const auto requests = service_.Requests();
    ASSERT_EQ(sent_before + 2, requests.size()) << type;
    EXPECT_EQ(R"({"value":"s3cret-typed"})", requests.back().body)
        << type << ": the service still gets the value";
    // Proves that the call was logged and captured at all; without it, the search below would also
    // pass on an empty log.
    EXPECT_THAT(log.All(), HasSubstr("PostValue")) << type;
    EXPECT_THAT(log.All(), Not(HasSubstr("s3cret"))) << type;
  }
}

// The counterpart of the test above: the speller was not created by this client as a password or
// PIN speller, so its value is logged in plain. A client that hid all values would pass above and
// fail here.
TEST_F(ClientRestTest, OrdinaryValueIsLogged) {
  LogCapture log;
  hox::SpellerClient(kUnusedPort, nullptr).PostValue("/browser/spellers/1", "plain");
  EXPECT_THAT(log.All(), HasSubstr("value: plain"));
}

}  // namespace
}  // namespace hox_test
