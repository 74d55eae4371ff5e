// The exact bytes of every answer and publication of the browser service's
// five resources, compared with a recorded file: lists and elements with
// filters, field selections, sorting, paging, nested references and text
// search, and the WebSocket frames that a series of changes sends to list
// and element subscribers. The library may change how it writes JSON and
// how it delivers publications; what a client receives must stay the same.
//
// Runs in private namespaces: the server listens on the browser service's
// own port (the engine's "reset" reference expands only there) and the
// instances resource opens "/tmp/fifo_io".
//
// HEADUNIT_RECORD_ANSWERS=<file> writes the file anew instead of comparing.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>

#include <hox/HoxServer.h>
#include <hox/WsService.h>

#include <gtest/gtest.h>

#include "hox/service/browser/browser_service.h"
#include "hox/service/browser/engine/engine_resource.h"
#include "hox/service/browser/instances/instance_resource.h"
#include "hox/service/browser/matchlist/matchlist_resource.h"
#include "hox/service/browser/speller/speller_resource.h"
#include "hox/service/factoryreset/factoryreset_service.h"
#include "hox/service/factoryreset/reset/reset_resource.h"

#ifndef BROWSER_ANSWERS_FILE
#error "BROWSER_ANSWERS_FILE must name the recorded answers"
#endif

namespace {

const unsigned short kPort = 49585;

// The ids are part of the requested URIs, and with them of the names of the recorded lines, so a
// changed id needs a new record.
const char kEngine1[] = "e1000000-0000-4000-8000-000000000001";
const char kEngine2[] = "e2000000-0000-4000-8000-000000000002";
const char kReset1[] = "a1000000-0000-4000-8000-000000000001";
const char kReset2[] = "a2000000-0000-4000-8000-000000000002";
const char kInstance1[] = "b1000000-0000-4000-8000-000000000001";
const char kInstance2[] = "b2000000-0000-4000-8000-000000000002";
const char kInstance3[] = "b3000000-0000-4000-8000-000000000003";
const char kMatchlist1[] = "c1000000-0000-4000-8000-000000000001";
const char kMatchlist2[] = "c2000000-0000-4000-8000-000000000002";
const char kSpeller1[] = "d1000000-0000-4000-8000-000000000001";
const char kSpeller2[] = "d2000000-0000-4000-8000-000000000002";

std::string Uri(const std::string& resource, const std::string& id) { return resource + "/" + id; }

// Throws when the text is no JSON or its top value is no object, so a mistyped body ends the test
// at once instead of setting up a half-filled element.
Poco::JSON::Object::Ptr Body(const std::string& text) {
  return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The caller names only Element; Resource is deduced from the pointer. The returned pointer lets
// the fixture set further values on an element that is already in its resource.
template <typename Element, typename Resource>
Element* Add(Resource* resource, const std::string& id, const std::string& name,
             const std::string& body) {
  Element* element = new Element(resource);
  element->setName(name);
  element->setUUID(id);
  // The temporary object pointer lives until the end of this statement, so the raw pointer is
  // valid for the whole call.
  element->fromJSON(Body(body).get());
  // Comes last, so that the resource receives an element that already has its name, id and values.
  resource->addElement(element);
  return element;
}

// The two services with elements of fixed ids and varied values, served on
// the browser service's port.
class Fixture {
 public:
  Fixture() : server_("browser_service", kPort) {
    // Without the variable the engine's reset reference takes its default port, the one this
    // server listens on; a value left in the environment would send the nested reads elsewhere.
    unsetenv("BROWSER_SERVICE_PORT");
    auto* browser = new hox::BrowserService();
    auto* factory_reset = new hox::FactoryResetService();
    server_.addService(browser);
    server_.addService(factory_reset);
    // The casts are unchecked: the type on the left has to be the one registered under that name.
    auto* engines = static_cast<hox::EngineResource*>(browser->getResource("engines"));
    auto* instances = static_cast<hox::InstanceResource*>(browser->getResource("instances"));
    auto* matchlists = static_cast<hox::MatchlistResource*>(browser->getResource("matchlists"));
    auto* spellers = static_cast<hox::SpellerResource*>(browser->getResource("spellers"));
    auto* resets = static_cast<hox::ResetResource*>(factory_reset->getResource("resets"));
    // Elements the resources start with, such as the default engine, would add entries that are
    // not from this fixture to every list; only the fixed ones below may remain.
    engines->ClearElements();
    resets->ClearElements();

    Add<hox::ResetElement>(resets, kReset1, "browser_reset",
                           R"({"category":"webApps","isFactoryDefault":false,)"
                           R"("lastReset":"2024-05-01T08:30:00Z"})");
    Add<hox::ResetElement>(resets, kReset2, "media_reset",
                           R"({"category":"media","restrictionReason":"driving \"fast\""})");

    // The first engine refers to kReset1 and has the largest 32-bit value in cacheUsed; the second
    // has no reset and a negative number, which the filter "cacheUsed=-7" looks for.
    Add<hox::EngineElement>(engines, kEngine1, "webApps_engine",
                            std::string(R"({"acceptLanguages":"de-DE,en","cacheUsed":2147483647,)") +
                                R"("reset":"/FactoryReset/resets/)" + kReset1 + R"("})");
    Add<hox::EngineElement>(engines, kEngine2, "second_engine",
                            R"({"acceptLanguages":"fr","cacheUsed":-7})");

    const std::string engine = "/browser/engines/" + std::string(kEngine1);
    // The raw string hands the escapes to the JSON parser unchanged, so the title really holds a
    // tab, quotes and a non-ASCII letter, and the URL holds "&", "<" and ">". Those are characters
    // that JSON writers may escape differently. The surface, input target and service URIs name
    // services that this server does not have.
    hox::InstanceElement* first = Add<hox::InstanceElement>(
        instances, kInstance1, "",
        R"({"browserState":"complete","instanceState":"visible","pageTitle":"Tab\t\"quoted\" \u00fc",)"
        R"("url":"http://localhost:8000/a?b=1&c=<2>","pageContentHeight":2000,"pageContentWidth":1560,)"
        R"("scrollPositionY":120,"viewportWidth":800,"viewportHeight":480,)"
        R"("renderingSurface":"/displaymanagement/renderingSurfaces/s1",)"
        R"("inputTarget":"/inputmanagement/inputTargets/t1","service":"/servicemanagement/services/x",)"
        R"("engine":")" + engine + R"("})");
    first->SetAudioInfo("/AudioInformation/entertainmentSources/a1",
                        hox::InstanceElement::Remote::kBorrowed);
    Add<hox::InstanceElement>(instances, kInstance2, "named",
                              R"({"browserState":"loading","pageTitle":"Zebra","url":"about:blank",)"
                              R"("scrollPositionX":-3,"engine":")" + engine + R"("})");
    // Has a control character in the title and no engine, so that reads and sorts also meet an
    // instance with fields left out.
    Add<hox::InstanceElement>(instances, kInstance3, "",
                              R"({"browserState":"idle","pageTitle":"Alpha \u0001 ctl",)"
                              R"("instanceState":"suspended"})");

    Add<hox::MatchlistElement>(matchlists, kMatchlist1, "cities",
                               R"({"matchTexts":["Berlin","Bonn","Bremen","Ulm"],"textIdsHmi":[4,3,2,1]})");
    Add<hox::MatchlistElement>(matchlists, kMatchlist2, "empty", R"({})");

    // Refers to the first instance and the first matchlist, which gives the nested reads of the
    // spellers something to expand. Its "abc" and the other speller's "xyz" let the filtered
    // changes further down tell the two apart.
    Add<hox::SpellerElement>(spellers, kSpeller1, "",
                             std::string(R"({"enabledCharacters":"abc","instance":"/browser/instances/)") +
                                 kInstance1 + R"(","matchlist":"/browser/matchlists/)" + kMatchlist1 +
                                 R"(","placeholder":"City","placeholderIdHmi":12,"selectedMatchTextId":1,)"
                                 R"("title":"Where","titleIdHmi":3,"type":"text","useEnabledCharacters":true,)"
                                 R"("useMatchlist":true,"value":"Bo"})");
    Add<hox::SpellerElement>(spellers, kSpeller2, "pw",
                             R"({"enabledCharacters":"xyz","type":"password","value":"secret"})");
    // Started after the last element is in place, so no request can see a partly filled resource.
    server_.start();
  }
  ~Fixture() { server_.shutdown(true); }

 private:
  ZIB::HoxServer server_;
};

struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

// Opens a connection of its own for each call, so no answer depends on the one before it. An error
// status is returned like any other, which lets the record hold error answers too; only a failed
// connection or a broken message throws.
Answer Request(const std::string& method, const std::string& uri, const std::string& body = "") {
  Poco::Net::HTTPClientSession session("127.0.0.1", kPort);
  Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  Answer answer;
  answer.status = response.getStatus();
  answer.location = response.get("Location", "");
  // The stream belongs to the local session, so the body has to be copied out before the function
  // returns.
  Poco::StreamCopier::copyToString(in, answer.body);
  return answer;
}

// One WebSocket connection with one subscription.
class Subscriber {
 public:
  // The WebSocket constructor makes the upgrade handshake over session_, which is therefore ready
  // before this body runs. The event is put into the message without escaping, so it must hold no
  // quotes or backslashes.
  explicit Subscriber(const std::string& event) : event_(event) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    socket_.reset(new Poco::Net::WebSocket(session_, request, response));
    // Limits how long a frame that has begun may take to arrive; the wait for its first byte is
    // the poll in Next.
    socket_->setReceiveTimeout(Poco::Timespan(5, 0));
    const std::string message = R"({"type":"subscribe","event":")" + event + R"("})";
    socket_->sendFrame(message.data(), static_cast<int>(message.size()));
  }

  const std::string& event() const { return event_; }

  // The next frame, or empty when none comes within `wait`.
  std::string Next(Poco::Timespan wait) {
    if (!socket_->poll(wait, Poco::Net::Socket::SELECT_READ)) return std::string();
    // Starts empty because receiveFrame grows the buffer to the size of the frame, so long lists
    // are not cut off. A frame without payload comes back as an empty string, which the callers
    // take as silence.
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    const int length = socket_->receiveFrame(buffer, flags);
    return std::string(buffer.begin(), static_cast<std::size_t>(length));
  }

 private:
  std::string event_;
  Poco::Net::HTTPClientSession session_{"127.0.0.1", kPort};
  std::unique_ptr<Poco::Net::WebSocket> socket_;
};

// Recorded lines "<case>\t<text>" in file order.
using Record = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened gives an empty record, and Compare then fails on its first line.
// Lines without a tab are skipped.
Record ReadRecord(const std::string& path) {
  Record record;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first tab separates, so further tabs stay in the text. A text must not contain a
    // line break, since each entry is one line of the file.
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    record.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return record;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. An empty search text would
// match everywhere without end, hence the early return.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The constructor picks one of two modes. Either way the test passes each answer and frame through
// Keep in a fixed order; a recording run writes the lines out in the destructor, the other
// compares them with the file in Compare.
class BrowserAnswersTest : public ::testing::Test {
 protected:
  BrowserAnswersTest() {
    const char* record_path = std::getenv("HEADUNIT_RECORD_ANSWERS");
    // A variable that is set but empty counts as not set.
    recording_ = record_path != nullptr && *record_path != '\0';
    if (recording_) {
      record_path_ = record_path;
    } else {
      expected_ = ReadRecord(BROWSER_ANSWERS_FILE);
      // Counts the frames recorded for each step and subscriber by cutting off the index:
      // "subscribe /browser/engines #0" and "... #1" give 2 for "subscribe /browser/engines".
      // Names without " #" are kept whole, and TakeFrames does not ask for them.
      for (const auto& line : expected_) counts_[line.first.substr(0, line.first.rfind(" #"))]++;
    }
  }

  ~BrowserAnswersTest() override {
    if (!recording_) return;
    std::ofstream out(record_path_);
    for (const auto& line : actual_) out << line.first << '\t' << line.second << '\n';
  }

  // Changes the text only, not the name, and does so in both modes, so the file already holds the
  // replaced form. A replacement affects what is kept after it was added.
  void Keep(const std::string& name, std::string text) {
    for (const auto& replacement : replacements_) ReplaceAll(text, replacement.first, replacement.second);
    actual_.emplace_back(name, text);
  }

  // The frames a subscriber gets for one step: as many as recorded (a
  // recording run takes what comes until it is quiet).
  void TakeFrames(Subscriber& subscriber, const std::string& step) {
    const std::string name = step + " " + subscriber.event();
    if (recording_) {
      int index = 0;
      // 0.4 s without a frame ends the step for this subscriber.
      for (std::string frame; !(frame = subscriber.Next(Poco::Timespan(0, 400000))).empty();)
        Keep(name + " #" + std::to_string(index++), frame);
      return;
    }
    // A name that is not in the record gives 0, so a subscriber for which nothing was recorded
    // costs no waiting time. A surplus frame stays in the socket and is read in the next step that
    // expects one there, where its text is compared.
    const int count = counts_[name];
    for (int index = 0; index < count; ++index) {
      const std::string frame = subscriber.Next(Poco::Timespan(5, 0));
      // Leaves the missing line out, so that Compare finds a different name at this place.
      if (frame.empty()) break;
      Keep(name + " #" + std::to_string(index), frame);
    }
  }

  // Everything kept equals the record, line by line.
  void Compare() {
    if (recording_) return;
    // Runs to the end of the longer list, so a missing or surplus line at the end shows up against
    // "(nothing)".
    const std::size_t lines = std::max(expected_.size(), actual_.size());
    for (std::size_t i = 0; i < lines; ++i) {
      const std::string expected_name = i < expected_.size() ? expected_[i].first : "(nothing)";
      const std::string actual_name = i < actual_.size() ? actual_[i].first : "(nothing)";
      // Stops at the first differing name, because every later pair would be shifted. It also
      // guards the next line: past the end of one list the names differ, so neither vector is read
      // out of range.
      ASSERT_EQ(expected_name, actual_name) << "line " << i + 1;
      EXPECT_EQ(expected_[i].second, actual_[i].second) << expected_name;
    }
  }

  // As the first member it is built before the constructor's body runs and destroyed last.
  Fixture fixture_;
  bool recording_ = false;
  std::string record_path_;
  Record expected_;
  Record actual_;
  std::map<std::string, int> counts_;
  std::vector<std::pair<std::string, std::string>> replacements_;
};

TEST_F(BrowserAnswersTest, ReadsAndPublicationsAreByteForByteTheRecordedOnes) {
  const std::string engines = "/browser/engines";
  const std::string instances = "/browser/instances";
  const std::string matchlists = "/browser/matchlists";
  const std::string spellers = "/browser/spellers";
  const std::string resets = "/FactoryReset/resets";

  // The order of these URIs is the order of the recorded lines, so an inserted or moved case needs
  // a new record. All of them run before the first change.
  const std::vector<std::string> reads = {
      // engines
      engines, engines + "?$fields=name,cacheUsed", engines + "?$sort=-cache_used_",
      engines + "?cacheUsed=-7", engines + "?$q=de-DE", engines + "?$nested=reset",
      engines + "?$fields=reset&$nested=reset", engines + "?$offset=1&$limit=5",
      Uri(engines, kEngine1), Uri(engines, kEngine1) + "?$nested=reset",
      Uri(engines, kEngine2) + "?$fields=acceptLanguages,uri",
      // instances
      instances, instances + "?$fields=pageTitle,url,engine", instances + "?$sort=page_title_",
      instances + "?$sort=-browser_state_,id", instances + "?browserState=loading,idle",
      instances + "?$q=quoted", instances + "?$q=nothing-matches", instances + "?$nested=engine",
      instances + "?$nested=engine,renderingSurface&$fields=engine,renderingSurface",
      instances + "?$offset=1&$limit=1", instances + "?$offset=" + kInstance2 + "&$limit=-2",
      instances + "?$offset=9&$limit=2", instances + "?$sort=-page_title_&$offset=0&$limit=2",
      Uri(instances, kInstance1), Uri(instances, kInstance1) + "?$fields=pageTitle,engine",
      Uri(instances, kInstance1) + "?$nested=engine", Uri(instances, kInstance3),
      // matchlists
      matchlists, matchlists + "?$limit.matchTexts=2&$offset.matchTexts=1",
      matchlists + "?$offset.textIdsHmi=Bonn&$limit.textIdsHmi=-1", matchlists + "?name=empty",
      matchlists + "?$fields=matchTexts", Uri(matchlists, kMatchlist1),
      Uri(matchlists, kMatchlist1) + "?$limit.matchTexts=1",
      // spellers
      spellers, spellers + "?$nested=instance", spellers + "?$nested=instance,matchlist",
      spellers + "?enabledCharacters=xyz", spellers + "?$q=ab", spellers + "?$fields=value,type",
      spellers + "?$sort=-name", Uri(spellers, kSpeller1), Uri(spellers, kSpeller1) + "?$nested=matchlist",
      // resets
      resets, resets + "?category=media", resets + "?$q=2024", resets + "?$sort=-category_",
      resets + "?$fields=lastReset,isFactoryDefault", resets + "?isFactoryDefault=false",
      Uri(resets, kReset2), Uri(resets, kReset1) + "?$fields=name",
      // errors
      Uri(instances, "no-such-id"), instances + "?$limit=x",
  };
  for (const std::string& uri : reads) {
    const Answer answer = Request("GET", uri);
    Keep("GET " + uri, std::to_string(answer.status) + " " + answer.body);
  }

  const std::vector<std::string> events = {
      instances,
      instances + "?$fields=pageTitle,engine&$sort=-page_title_",
      instances + "?$offset=1&$limit=1",
      Uri(instances, kInstance1),
      Uri(instances, kInstance1) + "?$fields=pageTitle,url&$nested=engine",
      Uri(instances, kInstance3) + "#gone",
      engines,
      Uri(engines, kEngine1) + "?$nested=reset",
      matchlists + "?$limit.matchTexts=1&$sort=name",
      Uri(matchlists, kMatchlist1),
      spellers + "?$q=abc",
      Uri(spellers, kSpeller1),
      resets,
      Uri(resets, kReset2) + "#tag",
  };
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (const std::string& event : events) subscribers.emplace_back(new Subscriber(event));
  // Takes the frames that answer the subscriptions, which would otherwise be counted under step 0.
  for (auto& subscriber : subscribers) TakeFrames(*subscriber, "subscribe");

  struct Change {
    const char* method;
    std::string uri;
    std::string body;
  };
  // The steps build on each other: step 1 removes fields from the instance that step 0 changed,
  // and step 6 deletes the instance that one subscriber follows by its id.
  const std::vector<Change> changes = {
      {"POST", Uri(instances, kInstance1), R"({"pageTitle":"Changed","scrollPositionY":5})"},
      {"DELETE", Uri(instances, kInstance1) + "?$fields=url,scrollPositionY", ""},
      {"POST", Uri(engines, kEngine1), R"({"acceptLanguages":"fr"})"},
      {"PUT", spellers + "?enabledCharacters=abc", R"({"state":"confirmed","value":"Bonn"})"},
      {"POST", Uri(resets, kReset2), R"({"restrictionReason":"none"})"},
      {"POST", matchlists, R"({"name":"new","matchTexts":["x","y"]})"},
      {"DELETE", Uri(instances, kInstance3), ""},
      {"DELETE", spellers + "?$q=xyz", ""},
  };
  for (std::size_t step = 0; step < changes.size(); ++step) {
    const Change& change = changes[step];
    const Answer answer = Request(change.method, change.uri, change.body);
    // A created element gets a new id in each run. The last part of its location is replaced by
    // "<new>" from here on, before the answer is kept, so the answer's body and the frames that
    // follow compare equal.
    if (!answer.location.empty())
      replacements_.emplace_back(answer.location.substr(answer.location.rfind('/') + 1), "<new>");
    const std::string name = "step " + std::to_string(step) + " " + change.method + " " + change.uri;
    Keep(name, std::to_string(answer.status) + " " + answer.body);
    // Each subscriber is read before the next change is sent, so that a frame is filed under the
    // step that caused it.
    for (auto& subscriber : subscribers) TakeFrames(*subscriber, "step " + std::to_string(step));
  }
  Compare();
}

}  // namespace
