// The instance element alone: page state from the pipe, request bodies,
// attribute deletion. Objects at other services are covered end to end.

#include "hox/service/browser/instances/instance_element.h"

#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>
#include <hox/WsResource.h>
#include <hox/WsService.h>

#include <gtest/gtest.h>

#include "resource_test_util.h"

namespace {

// The extract throws unless the top level of the text is a JSON object, so a mistyped literal
// fails loudly. The tests pass Parse(...).get() straight into a call: the temporary Ptr keeps the
// object alive until that full expression ends, and the raw pointer must not be kept beyond it.
Poco::JSON::Object::Ptr Parse(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Gives each test a service and an "instances" resource to hang its elements on. service_ has to
// be declared before resource_, because the resource is built with the service's address; members
// are built in declaration order and destroyed in reverse.
class InstanceElementTest : public ::testing::Test {
 protected:
  InstanceElementTest() : service_("browser", nullptr), resource_("instances", &service_) {}

  // Serialises without a field filter, so a key missing from the result was left out by the
  // element itself and not by a selection.
  Poco::JSON::Object Json(const hox::InstanceElement& element) {
    Poco::JSON::Object object;
    element.toJSON(object, ZIB::HoxQueryOption::NO_FILTER, 0);
    return object;
  }

  ZIB::WsService service_;
  ZIB::WsResource resource_;  // parent of the elements; publishes nowhere
};

TEST_F(InstanceElementTest, NewElementSerialisesItsStartValues) {
  hox::InstanceElement element(&resource_);
  const Poco::JSON::Object json = Json(element);
  // The key streamed after each check names the failing attribute, since all of them share one
  // EXPECT line.
  for (const char* zero : {"pageContentHeight", "pageContentWidth", "scrollPositionX", "scrollPositionY"}) {
    EXPECT_EQ(0, json.getValue<int>(zero)) << zero;
  }
  EXPECT_EQ(1560, json.getValue<int>("viewportWidth"));
  EXPECT_EQ(700, json.getValue<int>("viewportHeight"));
  for (const char* text : {"browserState", "instanceState", "pageTitle", "url"}) {
    EXPECT_EQ("", json.getValue<std::string>(text)) << text;
  }
  // An unset reference is left out of the object altogether, unlike the texts above, which are
  // written as "". That is why has() is asked here and not a value.
  for (const char* reference : {"audioInformation", "engine", "inputTarget", "service", "renderingSurface"}) {
    EXPECT_FALSE(json.has(reference)) << reference;
  }
}

TEST_F(InstanceElementTest, AppliesPageStateItCanRead) {
  // The result tells whether the message had a usable "data" object, not whether a value was
  // taken. "12px" for scrollPositionY therefore answers true and leaves the 5, while a message
  // without "data" answers false.
  struct Case {
    const char* name;
    const char* message;
    bool result;
    const char* key;
    const char* value;  // compact JSON of the value afterwards
  };
  // Each case starts from scrollPositionY 5, pageTitle "t".
  const Case cases[] = {
      {"numeric text", R"({"data":{"id":"x","scrollPositionY":"120"}})", true, "scrollPositionY", "120"},
      {"JSON number", R"({"data":{"id":"x","scrollPositionY":120}})", true, "scrollPositionY", "120"},
      {"negative number", R"({"data":{"scrollPositionY":-3}})", true, "scrollPositionY", "-3"},
      {"whole double", R"({"data":{"scrollPositionY":7.0}})", true, "scrollPositionY", "7"},
      {"fraction", R"({"data":{"scrollPositionY":7.5}})", true, "scrollPositionY", "5"},
      {"text that is no number", R"({"data":{"scrollPositionY":"12px"}})", true, "scrollPositionY", "5"},
      {"empty text", R"({"data":{"scrollPositionY":""}})", true, "scrollPositionY", "5"},
      {"out of range", R"({"data":{"scrollPositionY":"99999999999"}})", true, "scrollPositionY", "5"},
      {"object", R"({"data":{"scrollPositionY":{}}})", true, "scrollPositionY", "5"},
      {"refused value, rest applied", R"({"data":{"scrollPositionY":null,"pageTitle":"new"}})", true,
       "pageTitle", R"("new")"},
      {"number for a text", R"({"data":{"pageTitle":12}})", true, "pageTitle", R"("t")"},
      {"not JSON", "nonsense", false, "scrollPositionY", "5"},
      {"not an object", "[1]", false, "scrollPositionY", "5"},
      {"no data", R"({"scrollPositionY":"1"})", false, "scrollPositionY", "5"},
      {"data not an object", R"({"data":"x"})", false, "scrollPositionY", "5"},
  };
  // A new element for each case keeps the rows independent: the starting 5 and "t" are set again,
  // so an unchanged value can be told from one written by the row before.
  for (const Case& c : cases) {
    hox::InstanceElement element(&resource_);
    element.SetScrollPositionY(5);
    element.SetPageTitle("t");
    EXPECT_EQ(c.result, element.updatePropViaIPC(c.message)) << c.name;
    // Comparing JSON text also checks the type. The message text "120" must come out as the number
    // 120 without quotes, whereas a title keeps its quotes, as in "new".
    EXPECT_EQ(c.value, hox_test::Stringify(Json(element).get(c.key))) << c.name;
  }
}

TEST_F(InstanceElementTest, RefusedBodyChangesNothing) {
  hox::InstanceElement element(&resource_);
  element.fromJSON(Parse(R"({"url":"http://a","viewportWidth":800,"pageTitle":"t"})").get());
  // The whole serialised element is the reference, so a change to any written attribute shows, not
  // just to those named in the body.
  const std::string before = hox_test::Stringify(Poco::JSON::Object::Ptr(new Poco::JSON::Object(Json(element))));
  for (const char* body : {R"({"url":"http://b","viewportWidth":"wide"})",
                           R"({"url":"http://b","scrollPositionX":{}})",
                           R"({"pageTitle":"u","engine":null})",
                           R"({"url":["http://b"]})"}) {
    EXPECT_THROW(element.fromJSON(Parse(body).get()), ZIB::HoxBadRequestException) << body;
    EXPECT_EQ(before, hox_test::Stringify(Poco::JSON::Object::Ptr(new Poco::JSON::Object(Json(element)))))
        << body;
  }
}

TEST_F(InstanceElementTest, ViewportIsRecordedOnlyWhenItChanges) {
  hox::InstanceElement element(&resource_);
  // Empties the record first, so that the exact comparison below sees only what the next body
  // adds.
  element.clearChangedAttributes();
  // Both values equal the start values, yet only pageContentWidth ends up recorded: 1560 for the
  // viewport is no change, while the page size is recorded even when the same 0 is written again.
  element.fromJSON(Parse(R"({"viewportWidth":1560,"pageContentWidth":0})").get());
  EXPECT_EQ(std::set<std::string>{"pageContentWidth"}, element.getChangedAttributes());
  element.fromJSON(Parse(R"({"viewportWidth":800})").get());
  // The set still holds pageContentWidth from the previous body, as it was not cleared in between,
  // so this asks for one member and does not compare the whole set.
  EXPECT_EQ(1u, element.getChangedAttributes().count("viewportWidth"));
}

TEST_F(InstanceElementTest, DeletesOnlyTheAttributesThatMayGo) {
  hox::InstanceElement element(&resource_);
  element.fromJSON(Parse(R"({"url":"http://a","pageTitle":"t","instanceState":"visible",)"
                         R"("scrollPositionX":3,"scrollPositionY":4,"service":"/servicemgr/x"})")
                       .get());
  // Without this check the later test for a missing "service" would also pass if the body had
  // never set it.
  ASSERT_TRUE(Json(element).has("service"));
  // The list mixes deletable attributes with pageTitle and viewportWidth, which must stay, and a
  // name the element does not have, which must be passed over without an exception.
  element.deleteAttributes({"url", "pageTitle", "instanceState", "scrollPositionX", "scrollPositionY",
                            "service", "viewportWidth", "noSuchAttribute"});
  const Poco::JSON::Object json = Json(element);
  EXPECT_EQ("", json.getValue<std::string>("url"));
  EXPECT_EQ("t", json.getValue<std::string>("pageTitle"));
  EXPECT_EQ("", json.getValue<std::string>("instanceState"));
  EXPECT_EQ(0, json.getValue<int>("scrollPositionX"));
  EXPECT_EQ(0, json.getValue<int>("scrollPositionY"));
  EXPECT_FALSE(json.has("service"));
  EXPECT_EQ(1560, json.getValue<int>("viewportWidth"));
}

TEST_F(InstanceElementTest, BodyReferencesAreBorrowed) {
  hox::InstanceElement element(&resource_);
  element.fromJSON(Parse(R"({"renderingSurface":"/displaymanagement/renderingSurfaces/hmi",)"
                         R"("inputTarget":"/input/inputTargets/hmi",)"
                         R"("audioInformation":"/AudioInformation/entertainmentSources/hmi"})")
                       .get());
  // The URI getters return what the body named, while the owned_ getters below stay empty. The two
  // are kept apart so that a surface, input target or audio source named by a client is not taken
  // for one the instance made.
  EXPECT_EQ("/displaymanagement/renderingSurfaces/hmi", element.rendering_surface_uri());
  EXPECT_EQ("/input/inputTargets/hmi", element.input_target_uri());
  EXPECT_EQ("/AudioInformation/entertainmentSources/hmi", element.audio_info_uri());
  // Nothing of it is the instance's to delete.
  EXPECT_EQ("", element.owned_rendering_surface());
  EXPECT_EQ("", element.owned_input_target());
  EXPECT_EQ("", element.owned_audio_info());
  // The audio URI of a body is kept but not written until the browser
  // process reports the instance's own source.
  EXPECT_FALSE(Json(element).has("audioInformation"));
  EXPECT_TRUE(Json(element).has("renderingSurface"));
}

}  // namespace
