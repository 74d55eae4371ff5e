// The element-resource pattern (sorting, filtering, field selection, bad
// input) shown on the resets resource, plus its own time stamping.

#include "hox/service/factoryreset/reset/reset_resource.h"

#include <string>

#include <hox/HoxException.h>
#include <hox/WsService.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "resource_test_util.h"

namespace {

using ::testing::MatchesRegex;
using hox_test::Answer;
using hox_test::Call;
using hox_test::Column;

// Holds a resets resource that already contains the element made by its own constructor, so lists
// and counts in these tests start from one and not from zero.
class ResetResourceTest : public ::testing::Test {
 protected:
  ResetResourceTest() : service_("FactoryReset", nullptr) {
    resets_ = new hox::ResetResource(&service_);
    service_.addResource(resets_);
  }

  std::string Create(const std::string& body) {
    Answer answer = Call(*resets_, "POST", "", "", body);
    EXPECT_EQ(201, answer.status) << body;
    return hox_test::IdOf(answer.location);
  }

  Poco::JSON::Object::Ptr Read(const std::string& id) {
    return Call(*resets_, "GET", id).data();
  }

  // Finds the built-in element by its name, because its id is not known in advance; the tests then
  // address it by id as a client does.
  std::string BrowserResetId() {
    return resets_->GetElementByName(hox::ResetResource::kBrowserResetName)->getId();
  }

  ZIB::WsService service_;
  hox::ResetResource* resets_;  // owned by service_
};

// Only a read is made here, so the single element and its values come from the resource's
// construction alone.
TEST_F(ResetResourceTest, StartsWithTheBrowsersResetElement) {
  Answer answer = Call(*resets_, "GET", "");
  ASSERT_EQ(1u, answer.list()->size());
  Poco::JSON::Object::Ptr element = answer.list()->getObject(0);
  EXPECT_EQ("browser_reset", element->getValue<std::string>("name"));
  EXPECT_EQ("webApps", element->getValue<std::string>("category"));
  EXPECT_FALSE(element->getValue<bool>("isFactoryDefault"));
  EXPECT_EQ("", element->getValue<std::string>("lastReset"));
  EXPECT_EQ("", element->getValue<std::string>("restrictionReason"));
}

// Adds four elements to the built-in one, with repeated categories, reasons and flags so that
// sorts need a second key and filters match more than one. Element d leaves out the flag and the
// reason to show their defaults.
class ResetListTest : public ResetResourceTest {
 protected:
  void SetUp() override {
    Create(R"({"name":"a","category":"x","restrictionReason":"r2"})");
    Create(R"({"name":"b","category":"y","isFactoryDefault":true,"restrictionReason":"r1"})");
    Create(R"({"name":"c","category":"x","isFactoryDefault":true,"lastReset":"2024-01-01T00:00:00Z",)"
           R"("restrictionReason":"r1"})");
    Create(R"({"name":"d","category":"y"})");
  }
};

TEST_F(ResetListTest, SortsByKeys) {
  struct Case {
    const char* sort;
    const char* names;
  };
  // Sort keys are the names with the trailing underscore. An unknown key gives name order even
  // when a known key follows it, as "unknown,-category_" shows. In the last_reset_ row a,
  // browser_reset and d have no time and come first by name, c has its given 2024 time, and b
  // comes last because creating it with isFactoryDefault true stamped the current time.
  const Case cases[] = {
      {"name", "a,b,browser_reset,c,d"},
      {"-name", "d,c,browser_reset,b,a"},
      {"category_,name", "browser_reset,a,c,b,d"},
      {"-category_,name", "b,d,a,c,browser_reset"},
      {"-is_factory_default_,name", "b,c,a,browser_reset,d"},
      {"restriction_reason_,-name", "d,browser_reset,c,b,a"},
      {"last_reset_,name", "a,browser_reset,d,c,b"},
      {"category", "a,b,browser_reset,c,d"},   // JSON name: no key, name order
      {"unknown,-category_", "a,b,browser_reset,c,d"},
  };
  for (const Case& c : cases) {
    Answer answer = Call(*resets_, "GET", "", std::string("$sort=") + c.sort);
    EXPECT_EQ(c.names, Column(answer, "name")) << "$sort=" << c.sort;
  }
}

TEST_F(ResetListTest, FiltersAndSearches) {
  struct Case {
    const char* query;
    const char* names;
  };
  // A comma lists alternatives for one attribute, while & requires both conditions: x,y matches
  // four elements, but category x with isFactoryDefault true matches only c. An empty value
  // matches elements whose text is empty, and $q searches the texts, finding "r2" in a reason and
  // "webApps" in a category.
  const Case cases[] = {
      {"category=x", "a,c"},
      {"category=x,y", "a,b,c,d"},
      {"isFactoryDefault=true", "b,c"},
      {"category=x&isFactoryDefault=true", "c"},
      {"restrictionReason=", "browser_reset,d"},
      {"$q=r2", "a"},
      {"$q=webApps", "browser_reset"},
      {"name=d", "d"},
      {"category=none", ""},
  };
  for (const Case& c : cases) {
    // Sorting by name fixes the order, so the comparison depends only on which elements were
    // selected.
    Answer answer = Call(*resets_, "GET", "", std::string(c.query) + "&$sort=name");
    EXPECT_EQ(c.names, Column(answer, "name")) << c.query;
  }
}

TEST_F(ResetListTest, SelectsFields) {
  // The filter on name works although name is not among the selected fields, and uri is written
  // even though it was not asked for.
  Answer answer = Call(*resets_, "GET", "", "$fields=category,lastReset&name=c");
  ASSERT_EQ(1u, answer.list()->size());
  Poco::JSON::Object::Ptr element = answer.list()->getObject(0);
  EXPECT_EQ("x", element->getValue<std::string>("category"));
  EXPECT_EQ("2024-01-01T00:00:00Z", element->getValue<std::string>("lastReset"));
  EXPECT_FALSE(element->has("isFactoryDefault"));
  EXPECT_FALSE(element->has("restrictionReason"));
  EXPECT_TRUE(element->has("uri"));
}

// Follows lastReset through a series of updates to one element: setting the flag stamps the time,
// clearing it keeps the stamp, and a lastReset in the same body takes precedence over the stamp.
// The steps build on each other, so their order matters.
TEST_F(ResetResourceTest, FactoryDefaultStampsLastReset) {
  const std::string id = BrowserResetId();
  ASSERT_EQ(200, Call(*resets_, "POST", id, "", R"({"isFactoryDefault":true})").status);
  const std::string stamped = Read(id)->getValue<std::string>("lastReset");
  // The time itself cannot be predicted, so only its form is checked: UTC to the second, with a
  // closing Z.
  EXPECT_THAT(stamped, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_TRUE(Read(id)->getValue<bool>("isFactoryDefault"));

  ASSERT_EQ(200, Call(*resets_, "POST", id, "", R"({"isFactoryDefault":false})").status);
  EXPECT_EQ(stamped, Read(id)->getValue<std::string>("lastReset"));

  // The flag is false at this point, so this body does switch it on, and "x" shows that the
  // client's value is kept and no new stamp is written over it.
  ASSERT_EQ(200, Call(*resets_, "POST", id, "", R"({"isFactoryDefault":true,"lastReset":"x"})").status);
  EXPECT_EQ("x", Read(id)->getValue<std::string>("lastReset"));

  // Deleting the attribute puts it back without touching lastReset.
  ASSERT_EQ(200, Call(*resets_, "DELETE", id, "$fields=isFactoryDefault").status);
  EXPECT_FALSE(Read(id)->getValue<bool>("isFactoryDefault"));
  EXPECT_EQ("x", Read(id)->getValue<std::string>("lastReset"));
}

// isFactoryDefault true starts a whole factory reset: only values that
// plainly say yes or no are taken; anything else is refused naming the
// attribute and changes nothing.
TEST_F(ResetResourceTest, FactoryDefaultTakesOnlyPlainBooleans) {
  const std::string id = BrowserResetId();
  struct Case {
    const char* value;  // JSON text of the value
    const char* result;  // "true", "false" or "refused"
  };
  // Upper and lower case do not matter in texts, but surrounding spaces do, so " true" is refused.
  // Of the numbers, as JSON or as text, only 1 and 0 are taken; 2 and 0.5 are not rounded or
  // treated as true.
  const Case cases[] = {
      {"true", "true"},       {"false", "false"},     {R"("true")", "true"},
      {R"("FALSE")", "false"}, {R"("True")", "true"},   {R"("1")", "true"},
      {R"("0")", "false"},    {"1", "true"},          {"0", "false"},
      {R"("no")", "refused"}, {R"("yes")", "refused"}, {R"("")", "refused"},
      {R"("2")", "refused"},  {"2", "refused"},       {"0.5", "refused"},
      {"null", "refused"},    {"[]", "refused"},      {R"(" true")", "refused"},
  };
  // Running every value from both starting states tells a value that was applied from one that was
  // ignored: "false" from a true start must really switch the flag off.
  for (const bool start : {false, true}) {
    for (const Case& c : cases) {
      ASSERT_EQ(200, Call(*resets_, "POST", id, "",
                          std::string(R"({"isFactoryDefault":)") + (start ? "true" : "false") + "}")
                         .status);
      // Taken after the start value is set, because setting it to true may itself have stamped
      // lastReset.
      const std::string before = hox_test::Stringify(Read(id));
      std::string result;
      try {
        Call(*resets_, "POST", id, "", std::string(R"({"category":"z","isFactoryDefault":)") + c.value + "}");
        result = Read(id)->getValue<bool>("isFactoryDefault") ? "true" : "false";
      } catch (const ZIB::HoxBadRequestException& e) {
        result = "refused";
        // The message must name the attribute, so a client can tell which part of its body was
        // refused.
        EXPECT_NE(std::string::npos, e.displayText().find("isFactoryDefault")) << e.displayText();
        EXPECT_EQ(before, hox_test::Stringify(Read(id))) << c.value;
      }
      EXPECT_EQ(c.result, result) << c.value << " from " << start;
    }
  }
}

TEST_F(ResetResourceTest, BadInputChangesNothing) {
  const std::string id = BrowserResetId();
  struct Case {
    const char* name;
    const char* method;
    std::string id;
    const char* body;
    const char* expected;  // "bad request" or "not found"
  };
  // Several rows put a good category "z" beside a bad value, so applying the body piece by piece
  // would show up in the list. POST with an empty id creates an element and PUT with an empty id
  // updates the whole list, so a refused create must add nothing and a refused list update must
  // alter no element.
  const Case cases[] = {
      {"body not JSON", "POST", id, "{category:", "bad request"},
      {"body a JSON array", "POST", id, "[1,2]", "bad request"},
      {"object for a boolean", "POST", id, R"({"category":"z","isFactoryDefault":{}})", "bad request"},
      {"null for a text", "POST", id, R"({"category":null})", "bad request"},
      {"array for a text", "POST", id, R"({"restrictionReason":["a"],"category":"z"})", "bad request"},
      {"unknown id, update", "POST", "no-such-id", R"({"category":"z"})", "not found"},
      {"unknown id, read", "GET", "no-such-id", "", "not found"},
      {"unknown id, delete", "DELETE", "no-such-id", "", "not found"},
      {"create with a bad body", "POST", "", R"({"name":"new","isFactoryDefault":[]})", "bad request"},
      {"update list with a bad body", "PUT", "", R"({"category":"z","lastReset":{}})", "bad request"},
  };
  // One snapshot of the whole list serves all rows and is not renewed, so it also catches an
  // element added or removed by mistake.
  const std::string before = hox_test::Stringify(Call(*resets_, "GET", "").body);
  for (const Case& c : cases) {
    // Stays "answered" if the call returns normally, which matches no expected outcome, so a
    // request that was wrongly accepted fails the row.
    std::string outcome = "answered";
    try {
      Call(*resets_, c.method, c.id, "", c.body);
    } catch (const ZIB::HoxBadRequestException&) {
      outcome = "bad request";
    } catch (const ZIB::HoxNotFoundException&) {
      outcome = "not found";
    }
    EXPECT_EQ(c.expected, outcome) << c.name;
    EXPECT_EQ(before, hox_test::Stringify(Call(*resets_, "GET", "").body)) << c.name;
  }
}

}  // namespace
