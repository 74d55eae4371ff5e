// The client base's pure parts: request bodies, the service-level status
// check, the request per method, the port override rule and reference
// counting. No network.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "hox/client/audioinfo/audio_info_client.h"
#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/browser/instance/instance_client.h"
#include "hox/client/browser/matchlist/matchlist_client.h"
#include "hox/client/browser/speller/speller_client.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_client.h"
#include "hox/client/factoryreset/reset/reset_client.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"
#include "hox/client/hox_client.h"
#include "hox/client/hox_message_handler_impl.h"
#include "hox/client/input/hox_touch_client.h"
#include "hox/client/port_override.h"
#include "include/cef_base.h"

namespace hox_test {
namespace {

using PropertyMap = hox::HoxClient::PropertyMap;
using Var = Poco::Dynamic::Var;

// The comparison covers the whole text, so spacing, order and value types all count: the number 0
// must come out without quotes. An empty Var drops its name from the body, whereas an empty set
// stays as [], which lets a caller clear a list on the service.
TEST(MakePropertyJsonStringTest, CompactSortedAndTyped) {
  struct Case {
    const char* what;
    PropertyMap properties;
    const char* json;
  };
  const Case cases[] = {
      {"text", {{"state", std::string("ENTERTAINMENTSOURCE_INACTIVE")}},
       R"({"state":"ENTERTAINMENTSOURCE_INACTIVE"})"},
      {"int", {{"cacheUsed", 0}}, R"({"cacheUsed":0})"},
      {"bool", {{"isFactoryDefault", true}}, R"({"isFactoryDefault":true})"},
      {"names in byte order",
       {{"width", 800}, {"name", std::string("browserservice")}, {"height", 480}},
       R"({"height":480,"name":"browserservice","width":800})"},
      {"upper case sorts first", {{"b", 1}, {"B", 2}, {"a", 3}},
       R"({"B":2,"a":3,"b":1})"},
      {"empty value left out", {{"gone", Var()}, {"kept", 1}}, R"({"kept":1})"},
      {"empty map", {}, R"({})"},
      {"set of ints ascending", {{"textIdsHmi", std::set<int>{3, 1, 2}}},
       R"({"textIdsHmi":[1,2,3]})"},
      {"empty set", {{"textIdsHmi", std::set<int>{}}}, R"({"textIdsHmi":[]})"},
      {"set of texts", {{"matchTexts", std::set<std::string>{"yes", "no"}}},
       R"({"matchTexts":["no","yes"]})"},
      {"vector keeps its order",
       {{"v", std::vector<Var>{Var(2), Var(std::string("x")), Var(true)}}},
       R"({"v":[2,"x",true]})"},
      {"quotes escaped, slashes kept",
       {{"t", std::string("a\"b/c")}}, R"({"t":"a\"b/c"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.json, hox::HoxClient::MakePropertyJsonString(c.properties))
        << c.what;
}

// There are two kinds of negative outcome. A JSON object whose status is missing or not exactly
// "ok" gives false, while a body that is not a JSON object throws, so callers need to handle both.
TEST(IsRestResponseStatusOkTest, OnlyExactlyOk) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"status":"ok"})", true},
      {R"({"status":"ok","data":{"uri":"/a"}})", true},
      {R"({"status":"OK"})", false},
      {R"({"status":"ok "})", false},
      {R"({"status":"err"})", false},
      {R"({"data":{}})", false},
      {R"({"status":true})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ok, hox::HoxClient::IsRestResponseStatusOk(c.body)) << c.body;
  // The last two bodies are valid JSON but not objects, and they throw just like the broken ones.
  for (const char* body : {"", "not json", "[1,2]", "\"ok\""})
    EXPECT_THROW(hox::HoxClient::IsRestResponseStatusOk(body), Poco::Exception)
        << body;
}

// The values sit on both sides of the limits: 199 and 300 fail, 200 and 299 pass.
TEST(IsHttpResponseStatusOkTest, TwoHundredsOnly) {
  for (int status : {200, 201, 204, 299})
    EXPECT_TRUE(hox::HoxClient::IsHttpResponseStatusOk(status)) << status;
  for (int status : {0, 199, 300, 404, 410, 500})
    EXPECT_FALSE(hox::HoxClient::IsHttpResponseStatusOk(status)) << status;
}

TEST(ResolveHttpMethodTest, MethodAndBodyPerVerb) {
  struct Case {
    hox::HoxClient::HttpMethod method;
    const char* name;
    // Says whether a body that was passed in ends up in the request: GET drops it, DELETE keeps
    // it.
    bool carries_body;
  };
  const Case cases[] = {
      {hox::HoxClient::kPost, "POST", true},
      {hox::HoxClient::kPut, "PUT", true},
      {hox::HoxClient::kGet, "GET", false},
      {hox::HoxClient::kDelete, "DELETE", true},
  };
  for (const Case& c : cases) {
    auto request = hox::HoxClient::ResolveHttpMethod("/a/b", "{}", c.method);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(c.name, request->getMethod());
    EXPECT_EQ("/a/b", request->getURI());
    EXPECT_EQ(c.carries_body, request->hasBody()) << c.name;
    if (c.carries_body) {
      EXPECT_EQ("{}", request->getBody());
      EXPECT_EQ(ZIB::HoxClientRequest::MIME_TYPE_JSON, request->getContentType());
    }
    // An empty text means no body for all four methods, not a body of length zero with a content
    // type.
    auto bare = hox::HoxClient::ResolveHttpMethod("/a/b", "", c.method);
    EXPECT_FALSE(bare->hasBody()) << c.name << " with an empty body";
  }
  // A method value that resolves to no verb gives an empty pointer, so the result has to be
  // checked before use.
  EXPECT_FALSE(hox::HoxClient::ResolveHttpMethod(
      "/a", "{}", static_cast<hox::HoxClient::HttpMethod>(4)));
}

// "null" and "[1]" parse as JSON but are no objects, so they throw as the unparsable texts do; a
// caller never gets a null object for them.
TEST(ExtractPocoObjFromHoxStringTest, ObjectsOnly) {
  EXPECT_EQ(1, hox::HoxClient::ExtractPocoObjFromHoxString(R"({"a":1})")
                   ->getValue<int>("a"));
  for (const char* text : {"", "[1]", "nope", "null", "{\"a\":"})
    EXPECT_THROW(hox::HoxClient::ExtractPocoObjFromHoxString(text),
                 Poco::Exception)
        << text;
}

// Leading blanks and a plus sign are skipped and text after the digits is ignored, so "49702abc"
// gives 49702. Zero and negative numbers are ignored, and the sign decides before the size does:
// "-99999999999" is ignored, while an equally oversized positive number is refused. No digits, or
// a value above 65535, is refused too.
TEST(ParsePortOverrideTest, DecimalRule) {
  struct Case {
    const char* text;
    hox::PortOverride result;
    unsigned short port;  // after the call; 1000 means unchanged
  };
  using R = hox::PortOverride;
  const Case cases[] = {
      {"49700", R::kApplied, 49700},   {"  +49701", R::kApplied, 49701},
      {"49702abc", R::kApplied, 49702}, {"65535", R::kApplied, 65535},
      {"1", R::kApplied, 1},            {"0", R::kIgnored, 1000},
      {"-5", R::kIgnored, 1000},        {"-99999999999", R::kIgnored, 1000},
      {"abc", R::kRefused, 1000},       {"", R::kRefused, 1000},
      {"  ", R::kRefused, 1000},        {"-", R::kRefused, 1000},
      {"65536", R::kRefused, 1000},     {"99999999999999999999", R::kRefused, 1000},
  };
  for (const Case& c : cases) {
    // Starting from 1000, which none of the applied cases yields, shows that the output is left
    // untouched unless the result is kApplied.
    unsigned short port = 1000;
    EXPECT_EQ(c.result, hox::ParsePortOverride(c.text, &port)) << '"' << c.text << '"';
    EXPECT_EQ(c.port, port) << '"' << c.text << '"';
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which lets one loop cover both the set and
  // the unset case.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // The variable is removed, not put back to what it was before, so a value set outside the scope
  // is gone afterwards.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // The pointer is kept without a copy, so the name has to outlive the object; the names passed
  // here are string literals.
  const char* name_;
};

// Crosses the eight client types with six values. An unusable value, such as "0" or "70000", must
// leave the constructed port 40000 in force and not produce an error.
TEST(GetPortTest, EachFamilyReadsItsVariable) {
  struct Family {
    const char* variable;  // null: no override
    // A plain function pointer is enough because the lambdas capture nothing. Each call builds a
    // new client, which matters because a client that has settled on a port does not look at the
    // variable again.
    unsigned short (*port_of)(unsigned short constructed);
  };
  const Family families[] = {
      {"BROWSER_SERVICE_PORT",
       [](unsigned short p) { return hox::EngineClient(p).GetPort(); }},
      {"BROWSER_SERVICE_PORT",
       [](unsigned short p) { return hox::InstanceClient(p).GetPort(); }},
      {"BROWSER_SERVICE_PORT",
       [](unsigned short p) { return hox::MatchlistClient(p, nullptr).GetPort(); }},
      {"BROWSER_SERVICE_PORT",
       [](unsigned short p) { return hox::SpellerClient(p, nullptr).GetPort(); }},
      {"BROWSER_SERVICE_PORT",
       [](unsigned short p) { return hox::ResetClient(p).GetPort(); }},
      {"DISPLAY_MGMT_PORT",
       [](unsigned short p) { return hox::RenderingSurfaceClient(p).GetPort(); }},
      {"INPUT_SERVICE_PORT",
       [](unsigned short p) { return hox::HoxTouchClient(p).GetPort(); }},
      {"FACTORYRESETCONTROLLER_SERVICE_PORT",
       [](unsigned short p) { return hox::ResettableClient(p).GetPort(); }},
  };
  struct Value {
    const char* text;  // null: unset
    unsigned short expected;
  };
  const Value values[] = {{nullptr, 40000}, {"41000", 41000}, {"0", 40000},
                          {"-41000", 40000}, {"not a port", 40000},
                          {"70000", 40000}};
  for (const Family& family : families) {
    for (const Value& value : values) {
      // Lives for one pass of the loop and is set before port_of builds and asks the client, so no
      // value carries over to the next pass.
      ScopedEnv env(family.variable, value.text);
      EXPECT_EQ(value.expected, family.port_of(40000))
          << family.variable << "=" << (value.text ? value.text : "(unset)");
    }
  }
  // The audio information client takes no variable.
  ScopedEnv env("BROWSER_SERVICE_PORT", "41000");
  EXPECT_EQ(40000, hox::AudioInfoClient(40000).GetPort());
}

TEST(GetPortTest, OverrideIsReadOnlyUntilPrepared) {
  ScopedEnv env("BROWSER_SERVICE_PORT", "41001");
  hox::EngineClient client(49585);
  // This first call reads the variable and settles the port; the change to 41002 below comes too
  // late for this client.
  EXPECT_EQ(41001, client.GetPort());
  setenv("BROWSER_SERVICE_PORT", "41002", 1);
  EXPECT_EQ(41001, client.GetPort());
}

// Counts its destruction.
class CountedRouter : public hox::HoxMessageHandlerImpl {
 public:
  // The counter belongs to the test and not to the object, so it can still be read after the
  // object is gone.
  explicit CountedRouter(int* deleted) : deleted_(deleted) {}
  ~CountedRouter() override { ++*deleted_; }

 private:
  int* deleted_;
};

class CountedElementHandler : public hox::ElementMessageHandler {
 public:
  explicit CountedElementHandler(int* deleted) : deleted_(deleted) {}
  ~CountedElementHandler() override { ++*deleted_; }

 private:
  int* deleted_;
};

// The router is on the stack, so a client that deleted it would destroy it twice. The counter is
// read while the router is still in scope and must therefore be 0.
TEST(HoxClientTest, GivenHandlerOutlivesTheClient) {
  int deleted = 0;
  CountedRouter router(&deleted);
  { hox::SpellerClient client(49585, &router); EXPECT_EQ(&router, client.GetMessageHandler()); }
  EXPECT_EQ(0, deleted);
}

TEST(HoxClientTest, OwnHandlerAndItsSubHandlersGoWithTheClient) {
  int deleted = 0;
  {
    // Both handlers are handed over as raw pointers and are not deleted in this test: the client
    // takes ownership and reaches them through a message handler of its own.
    hox::HoxClient client(49585, new CountedElementHandler(&deleted),
                          new CountedElementHandler(&deleted));
    ASSERT_NE(nullptr, client.GetMessageHandler());
    EXPECT_NE(nullptr, client.GetMessageHandler()->GetElementMessageHandler());
  }
  // Two means that each handler was destroyed exactly once; 0 or 1 would be a leak, and more a
  // double deletion.
  EXPECT_EQ(2, deleted);
}

// After Reset the client has no message handler, so code that uses GetMessageHandler has to allow
// for null.
TEST(HoxClientTest, ResetForgetsTheHandler) {
  hox::EngineClient client(49585);
  client.Reset();
  EXPECT_EQ(nullptr, client.GetMessageHandler());
  client.SetEnableHoxData(false);  // nothing to forward to; must not crash
}

// The flag is kept in the message handler, and the client passes the setting on. Setting false and
// then true shows that the value gets through whatever the initial state is.
TEST(HoxClientTest, SetEnableHoxDataReachesTheRouter) {
  hox::EngineClient client(49585);
  client.SetEnableHoxData(false);
  EXPECT_FALSE(client.GetMessageHandler()->IsHoxDataEnabled());
  client.SetEnableHoxData(true);
  EXPECT_TRUE(client.GetMessageHandler()->IsHoxDataEnabled());
}

TEST(HoxClientTest, LastReleaseDeletesTheClient) {
  // A raw pointer is used so that the return values of Release can be seen. A new object starts
  // without references: after two AddRef calls the first Release leaves one and returns false, the
  // second leaves none, returns true and deletes the object.
  hox::EngineClient* client = new hox::EngineClient(49585);
  client->AddRef();
  client->AddRef();
  EXPECT_FALSE(client->HasOneRef());
  EXPECT_FALSE(client->Release());
  EXPECT_TRUE(client->HasOneRef());
  EXPECT_TRUE(client->Release());  // deleted here; ASan checks the rest

  // The smart pointer takes the sole reference, and its end deletes a ResetClient through a
  // pointer to the base type.
  CefRefPtr<hox::HoxClient> held(new hox::ResetClient(49585));
  EXPECT_TRUE(held->HasOneRef());
}

TEST(HoxClientTest, UnsubscribeOfUnknownUriSendsNothing) {
  hox::EngineClient client(49585);
  EXPECT_FALSE(client.Unsubscribe("/browser/engines")) << "before preparation";
  // Asking for the port prepares the client without any network traffic, so the next call reaches
  // the check for a subscription that was never acknowledged.
  client.GetPort();
  EXPECT_FALSE(client.Unsubscribe("/browser/engines")) << "never acknowledged";
  // With no subscriptions this has nothing to do, and the set of subscribed URIs stays empty.
  client.UnsubscribeAll();
  EXPECT_TRUE(client.GetSubscribedUris().empty());
}

}  // namespace
}  // namespace hox_test
