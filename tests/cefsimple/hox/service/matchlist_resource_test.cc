/*
 * Drives the matchlist resource through whole requests and reads the results back as JSON.
 * Elements are made by POST, then read, updated, sorted or deleted by further calls, so each check
 * sees what a client would get. Paging shapes only the answer of a read; updates replace a whole
 * list, and a refused body leaves both lists as they were.
 */
#include "hox/service/browser/matchlist/matchlist_resource.h"

#include <string>

#include <hox/HoxException.h>
#include <hox/WsService.h>

#include <gtest/gtest.h>

#include "resource_test_util.h"

namespace {

using hox_test::Answer;
using hox_test::Call;
using hox_test::Stringify;

class MatchlistResourceTest : public ::testing::Test {
 protected:
  MatchlistResourceTest() : service_("browser", nullptr) {
    matchlists_ = new hox::MatchlistResource(&service_);
    service_.addResource(matchlists_);
  }

  // Creates an element and returns the id cut from the answer's location. The status is checked
  // with EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  std::string Create(const std::string& body) {
    Answer answer = Call(*matchlists_, "POST", "", "", body);
    EXPECT_EQ(201, answer.status);
    return hox_test::IdOf(answer.location);
  }

  ZIB::WsService service_;
  hox::MatchlistResource* matchlists_;  // owned by service_
};

TEST_F(MatchlistResourceTest, PagesTheListsOnOutput) {
  const std::string id =
      Create(R"({"name":"m1","matchTexts":["a","b","c","d","e"],"textIdsHmi":[1,2,3,4,5]})");
  struct Case {
    const char* query;
    const char* texts;
    const char* ids;
  };
  // Each list has its own offset and limit, so paging matchTexts leaves textIdsHmi whole. An
  // offset that is no number is looked up as a value: "c" stands at position 2, so limit 2 gives c
  // and d. With no offset a negative limit ends at position 0, which leaves just "a".
  const Case cases[] = {
      {"", R"(["a","b","c","d","e"])", "[1,2,3,4,5]"},
      {"$offset.matchTexts=1&$limit.matchTexts=2", R"(["b","c"])", "[1,2,3,4,5]"},
      {"$offset.matchTexts=3&$limit.matchTexts=10", R"(["d","e"])", "[1,2,3,4,5]"},
      {"$offset.matchTexts=5", "[]", "[1,2,3,4,5]"},
      {"$offset.matchTexts=99999999999", "[]", "[1,2,3,4,5]"},
      {"$limit.matchTexts=0", "[]", "[1,2,3,4,5]"},
      {"$offset.matchTexts=3&$limit.matchTexts=-2", R"(["c","d"])", "[1,2,3,4,5]"},
      {"$offset.matchTexts=1&$limit.matchTexts=-5", R"(["a","b"])", "[1,2,3,4,5]"},
      {"$limit.matchTexts=-2147483648", R"(["a"])", "[1,2,3,4,5]"},
      {"$offset.matchTexts=c&$limit.matchTexts=2", R"(["c","d"])", "[1,2,3,4,5]"},
      {"$offset.textIdsHmi=4&$limit.textIdsHmi=1", R"(["a","b","c","d","e"])", "[5]"},
      {"$offset.matchTexts=1&$limit.matchTexts=1&$offset.textIdsHmi=2&$limit.textIdsHmi=-2",
       R"(["b"])", "[2,3]"},
      {"$fields=matchTexts&$limit.matchTexts=1", R"(["a"])", "absent"},
  };
  for (const Case& c : cases) {
    Poco::JSON::Object::Ptr element = Call(*matchlists_, "GET", id, c.query).data();
    EXPECT_EQ(c.texts, Stringify(element->get("matchTexts"))) << c.query;
    // A list left out by $fields must be missing, not empty, so absence gets its own word that no
    // JSON list can equal.
    EXPECT_EQ(c.ids, element->has("textIdsHmi") ? Stringify(element->get("textIdsHmi"))
                                                : std::string("absent"))
        << c.query;
  }
}

// The limit is refused when it is too large or no number, although the same 99999999999 is
// accepted as an offset above and merely gives an empty page.
TEST_F(MatchlistResourceTest, OversizedPagingValueIsRefused) {
  const std::string id = Create(R"({"matchTexts":["a"]})");
  EXPECT_THROW(Call(*matchlists_, "GET", id, "$limit.matchTexts=99999999999"),
               ZIB::HoxBadRequestException);
  EXPECT_THROW(Call(*matchlists_, "GET", id, "$limit.matchTexts=ten"), ZIB::HoxBadRequestException);
}

TEST_F(MatchlistResourceTest, UpdatesReplaceWholeListsOrNothing) {
  const std::string id = Create(R"({"matchTexts":["a","b"],"textIdsHmi":[1,2]})");
  struct Case {
    const char* body;
    bool accepted;
    const char* texts;
    const char* ids;
  };
  // The rows run in order on one element, so the expected lists carry over from row to row. After
  // the second row the texts are "x" and "5", the number 5 having become text, and they stay so
  // through the three refused bodies. The row with "y" and [null] shows that a good list is not
  // applied when the other one is bad.
  const Case cases[] = {
      {R"({"matchTexts":[]})", true, "[]", "[1,2]"},
      {R"({"matchTexts":["x",5]})", true, R"(["x","5"])", "[1,2]"},
      {R"({"textIdsHmi":[1,"x",3]})", false, R"(["x","5"])", "[1,2]"},
      {R"({"matchTexts":"abc"})", false, R"(["x","5"])", "[1,2]"},
      {R"({"matchTexts":["y"],"textIdsHmi":[null]})", false, R"(["x","5"])", "[1,2]"},
      {R"({"textIdsHmi":["7",8]})", true, R"(["x","5"])", "[7,8]"},
  };
  // The lists are read back after refused bodies as well, since the exception alone would not show
  // whether part of the body had been applied.
  for (const Case& c : cases) {
    bool accepted = true;
    try {
      Call(*matchlists_, "POST", id, "", c.body);
    } catch (const ZIB::HoxBadRequestException&) {
      accepted = false;
    }
    Poco::JSON::Object::Ptr element = Call(*matchlists_, "GET", id).data();
    EXPECT_EQ(c.accepted, accepted) << c.body;
    EXPECT_EQ(c.texts, Stringify(element->get("matchTexts"))) << c.body;
    EXPECT_EQ(c.ids, Stringify(element->get("textIdsHmi"))) << c.body;
  }
}

TEST_F(MatchlistResourceTest, SortsByLists) {
  Create(R"({"name":"one","textIdsHmi":[1],"matchTexts":["b"]})");
  Create(R"({"name":"one-five","textIdsHmi":[1,5],"matchTexts":["a","z"]})");
  Create(R"({"name":"two","textIdsHmi":[2],"matchTexts":["a"]})");
  struct Case {
    const char* sort;
    const char* names;
  };
  // Lists compare value by value, and a list that is the beginning of another comes first: [1],
  // then [1,5], then [2]. For the texts ["a"] precedes ["a","z"], which precedes ["b"], giving
  // two, one-five, one.
  const Case cases[] = {
      {"-text_ids_hmi_", "two,one-five,one"},
      {"text_ids_hmi_", "one,one-five,two"},
      {"match_texts_", "two,one-five,one"},
      {"textIdsHmi", "one,one-five,two"},
  };
  for (const Case& c : cases) {
    Answer answer = Call(*matchlists_, "GET", "", std::string("$sort=") + c.sort);
    EXPECT_EQ(c.names, hox_test::Column(answer, "name")) << c.sort;
  }
}

TEST_F(MatchlistResourceTest, DeletingFieldsEmptiesLists) {
  const std::string id = Create(R"({"matchTexts":["a"],"textIdsHmi":[1]})");
  // With $fields a DELETE empties just the named list and keeps the element; the DELETE without it
  // further down removes the element itself, leaving none in the resource.
  ASSERT_EQ(200, Call(*matchlists_, "DELETE", id, "$fields=textIdsHmi").status);
  Poco::JSON::Object::Ptr element = Call(*matchlists_, "GET", id).data();
  EXPECT_EQ(R"(["a"])", Stringify(element->get("matchTexts")));
  EXPECT_EQ("[]", Stringify(element->get("textIdsHmi")));
  ASSERT_EQ(200, Call(*matchlists_, "DELETE", id).status);
  EXPECT_EQ(0u, matchlists_->ElementCount());
}

}  // namespace
