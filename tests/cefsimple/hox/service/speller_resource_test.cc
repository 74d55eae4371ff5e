/*
 * Drives the speller resource through create, update, read, filter and delete requests and
 * compares the JSON that comes back. Requests go straight to the resource objects through Call,
 * not over a socket; the running server is there so that match list references resolve. Each test
 * gets a fresh server, so spellers made in one test do not show up in the lists of another. Within
 * a test the order matters, because the rows of a table often build on what earlier requests
 * stored.
 */
#include "hox/service/browser/speller/speller_resource.h"

#include <mutex>
#include <string>
#include <vector>

#include <hox/HoxException.h>
#include <hox/HoxServer.h>
#include <hox/WsService.h>

#include <gtest/gtest.h>

#include "hox/service/browser/matchlist/matchlist_resource.h"
#include "include/base/cef_logging.h"
#include "resource_test_util.h"

namespace {

using hox_test::Answer;
using hox_test::Call;
using hox_test::Stringify;

// A "browser" service with match lists and spellers, served on a free port
// so that references between the two resolve.
class SpellerResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reset(new ZIB::HoxServer("browser", 0));
    ZIB::WsService* service = new ZIB::WsService("browser", nullptr);
    matchlists_ = new hox::MatchlistResource(service);
    spellers_ = new hox::SpellerResource(service);
    service->addResource(matchlists_);
    service->addResource(spellers_);
    server_->addService(service);
    server_->start();
  }
  void TearDown() override { server_->shutdown(true); }

  // Creates a speller and returns the id cut from the Location of the answer. The status is
  // checked with EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  std::string CreateSpeller(const std::string& body) {
    Answer answer = Call(*spellers_, "POST", "", "", body);
    EXPECT_EQ(201, answer.status) << body;
    return hox_test::IdOf(answer.location);
  }

  std::unique_ptr<ZIB::HoxServer> server_;
  hox::MatchlistResource* matchlists_;  // owned by the server's service
  // Like matchlists_, a plain pointer into the service, valid only while server_ exists.
  hox::SpellerResource* spellers_;
};

TEST_F(SpellerResourceTest, EmptyBodyGivesStartValues) {
  Poco::JSON::Object::Ptr speller = Call(*spellers_, "POST", "", "", "{}").data();
  for (const char* text : {"enabledCharacters", "placeholder", "title", "type", "value"}) {
    EXPECT_EQ("", speller->getValue<std::string>(text)) << text;
  }
  for (const char* number : {"placeholderIdHmi", "selectedMatchTextId", "titleIdHmi"}) {
    EXPECT_EQ(0, speller->getValue<int>(number)) << number;
  }
  EXPECT_EQ("active", speller->getValue<std::string>("state"));
  EXPECT_FALSE(speller->getValue<bool>("useEnabledCharacters"));
  EXPECT_FALSE(speller->getValue<bool>("useMatchlist"));
  EXPECT_FALSE(speller->has("instance"));
  EXPECT_FALSE(speller->has("matchlist"));
}

// A refused body must change nothing, even when some of its members are valid. Each row therefore
// reads back one stored value after the request.
TEST_F(SpellerResourceTest, ConvertsOrRefusesValues) {
  const std::string id = CreateSpeller(R"({"title":"t"})");
  struct Case {
    const char* body;
    bool accepted;
    const char* key;
    const char* stored;  // compact JSON of the stored value
  };
  // The rows share one speller and must stay in this order. Row 2 turns the number 5 into the
  // title "5"; row 6 sends a valid title beside a bad selectedMatchTextId, is refused, and must
  // still find "5". In the same way "no" must leave the true stored by row 3, and "yes" the true
  // stored by "1".
  const Case cases[] = {
      {R"({"titleIdHmi":"7"})", true, "titleIdHmi", "7"},
      {R"({"title":5})", true, "title", R"("5")"},
      {R"({"useMatchlist":true})", true, "useMatchlist", "true"},
      {R"({"placeholder":"p","placeholderIdHmi":null})", false, "placeholder", R"("")"},
      {R"({"state":"nobodyKnowsThis"})", true, "state", R"("nobodyKnowsThis")"},
      {R"({"title":"new","selectedMatchTextId":"two"})", false, "title", R"("5")"},
      {R"({"useEnabledCharacters":{}})", false, "useEnabledCharacters", "false"},
      // The two flags take only plain yes/no values.
      {R"({"useMatchlist":"no"})", false, "useMatchlist", "true"},
      {R"({"useMatchlist":"FALSE"})", true, "useMatchlist", "false"},
      {R"({"useEnabledCharacters":"1"})", true, "useEnabledCharacters", "true"},
      {R"({"useEnabledCharacters":"yes"})", false, "useEnabledCharacters", "true"},
  };
  for (const Case& c : cases) {
    // Call lets the exception of the operation through, so a refusal arrives here as
    // HoxBadRequestException and not as a status.
    bool accepted = true;
    try {
      Call(*spellers_, "POST", id, "", c.body);
    } catch (const ZIB::HoxBadRequestException&) {
      accepted = false;
    }
    EXPECT_EQ(c.accepted, accepted) << c.body;
    // Stringify keeps the JSON type visible: the text "5" comes out with quotes and the number 7
    // without, so a value stored under the wrong type fails.
    EXPECT_EQ(c.stored, Stringify(Call(*spellers_, "GET", id).data()->get(c.key))) << c.body;
  }
}

TEST_F(SpellerResourceTest, ReferencesExpandToTheReferencedElements) {
  Answer matchlist = Call(*matchlists_, "POST", "", "", R"({"name":"m1","matchTexts":["x","y"]})");
  const std::string matchlist_uri = matchlist.location;
  // The raw strings supply the JSON quotes around the address, giving {"matchlist":"<uri>"}.
  const std::string id = CreateSpeller(R"({"matchlist":")" + matchlist_uri + R"("})");

  struct Case {
    const char* query;
    const char* texts;  // "absent" when the nested element is not expanded
  };
  const Case cases[] = {
      {"", "absent"},                                     // level 0: uri, id, name only
      {"$nested=matchlist", R"(["x","y"])"},              // expanded fully
      {"$nested=matchlist&$limit.matchTexts=1", R"(["x","y"])"},  // nested with NO_FILTER
  };
  for (const Case& c : cases) {
    Poco::JSON::Object::Ptr speller = Call(*spellers_, "GET", id, c.query).data();
    ASSERT_TRUE(speller->has("matchlist")) << c.query;
    Poco::JSON::Object::Ptr nested = speller->getObject("matchlist");
    EXPECT_EQ(matchlist_uri, nested->getValue<std::string>("uri")) << c.query;
    // Without $nested the object still carries its uri but has no matchTexts. The limit of 1 in
    // the last row does not reach the nested list, so both x and y are expected.
    EXPECT_EQ(c.texts, nested->has("matchTexts") ? Stringify(nested->get("matchTexts"))
                                                 : std::string("absent"))
        << c.query;
  }
  // The speller keeps its reference when the match list goes.
  ASSERT_EQ(200, Call(*matchlists_, "DELETE", hox_test::IdOf(matchlist_uri)).status);
  // Expansion is asked for although the target is gone: the answer must still hold an object with
  // the old uri instead of failing or dropping the member.
  Poco::JSON::Object::Ptr speller = Call(*spellers_, "GET", id, "$nested=matchlist").data();
  EXPECT_EQ(matchlist_uri, speller->getObject("matchlist")->getValue<std::string>("uri"));
}

// One request names three fields with three outcomes: title stays "t", enabledCharacters falls
// back to its empty start value, and instance disappears from the answer. Naming a field that
// cannot go is no error, so the status is still 200.
TEST_F(SpellerResourceTest, DeletingFieldsDropsOnlyWhatMayGo) {
  const std::string id =
      CreateSpeller(R"({"title":"t","enabledCharacters":"abc","instance":"/browser/instances/x"})");
  ASSERT_EQ(200, Call(*spellers_, "DELETE", id, "$fields=title,instance,enabledCharacters").status);
  Poco::JSON::Object::Ptr speller = Call(*spellers_, "GET", id).data();
  EXPECT_EQ("t", speller->getValue<std::string>("title"));
  EXPECT_EQ("", speller->getValue<std::string>("enabledCharacters"));
  EXPECT_FALSE(speller->has("instance"));
}

TEST_F(SpellerResourceTest, FiltersOnEnabledCharactersAndSortsByMembers) {
  CreateSpeller(R"({"name":"s1","title":"b","enabledCharacters":"abc"})");
  CreateSpeller(R"({"name":"s2","title":"c","enabledCharacters":"xyz"})");
  CreateSpeller(R"({"name":"s3","title":"a","enabledCharacters":"abc"})");
  struct Case {
    const char* query;
    const char* names;
  };
  // The titles are b, c, a in creation order. Sorting by title_ orders by title, so descending
  // gives c, b, a, which is s2,s1,s3. The keys title and matchlist leave the creation order as it
  // was; a real sort by title would give s3,s1,s2.
  const Case cases[] = {
      {"$sort=-title_", "s2,s1,s3"},
      {"$sort=title", "s1,s2,s3"},
      {"$sort=matchlist", "s1,s2,s3"},
      {"enabledCharacters=abc&$sort=title_", "s3,s1"},
      {"title=a&$sort=name", "s1,s2,s3"},  // only enabledCharacters filters
      {"$q=xy", "s2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.names, hox_test::Column(Call(*spellers_, "GET", "", c.query), "name")) << c.query;
  }
}

TEST_F(SpellerResourceTest, PasswordAndPinValuesNeverReachTheLog) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The handler holds references to the local mutex and lines, so it must be replaced before this
  // test returns. The lock covers messages logged from more than one thread.
  cef::logging::LogMessageHandler previous = cef::logging::SetLogMessageHandler(
      [&](int, const char*, int, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message);
      });
  const int previous_level = cef::logging::GetMinLogLevel();
  cef::logging::SetMinLogLevel(cef::logging::LOG_INFO);

  std::vector<std::string> text_ids;
  for (const std::string type : {"password", "pin"}) {
    const std::string id =
        CreateSpeller(R"({"type":")" + type + R"(","value":"s3cr3t-1"})");
    // This body carries no type, so the value can only be recognised as secret by the type already
    // stored.
    Call(*spellers_, "POST", id, "", R"({"value":"s3cr3t-2"})");
    Call(*spellers_, "GET", id);
    Call(*spellers_, "GET", "");
    // A text entry's value may be logged; it shows the logging is on.
    text_ids.push_back(CreateSpeller(R"({"type":"text","value":"visible-1"})"));
    // Switching a text entry to a secret in the same body hides it too.
    Call(*spellers_, "POST", text_ids.back(), "",
         R"({"type":")" + type + R"(","value":"s3cr3t-3"})");
    Call(*spellers_, "GET", text_ids.back());
  }

  // Restored before lines is read, because the loop below reads it without taking the lock.
  cef::logging::SetLogMessageHandler(previous);
  cef::logging::SetMinLogLevel(previous_level);
  bool visible_logged = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find("s3cr3t")) << line;
    if (line.find("visible-1") != std::string::npos) visible_logged = true;
  }
  // Guards against an empty pass: with logging off, no line could contain the secret and the check
  // above would prove nothing.
  EXPECT_TRUE(visible_logged);
  // The HMI still receives the value it has to show.
  for (const std::string& text_id : text_ids) {
    // Both entries were switched from text to a secret type, and hiding the value from the log
    // must not alter what a read returns.
    EXPECT_EQ("s3cr3t-3",
              Call(*spellers_, "GET", text_id).data()->getValue<std::string>("value"));
  }
}

}  // namespace
