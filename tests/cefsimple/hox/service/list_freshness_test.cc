// A list read that follows the answer of a change shows that change, for
// every resource of the browser service and every kind of change that is
// answered before its publication: an element update, a list update and the
// deletion of attributes of one element or of the list.
//
// The list read runs at the moment the answer is written (on the thread
// that holds the resource's lock, which may take it again shared): that is
// the window in which a client that has its answer may already read, so a
// kept list text that was not yet out of date there is served stale. A
// second test sends the same changes over real connections, the answer
// read on one and the list on another.
//
// Runs in private namespaces: the instances resource opens "/tmp/fifo_io"
// and the server listens on a fixed port.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/HoxServer.h>
#include <hox/WsResource.h>

#include <gtest/gtest.h>

#include "hox/service/browser/browser_service.h"
#include "hox/service/browser/engine/engine_resource.h"
#include "hox/service/browser/instances/instance_resource.h"
#include "hox/service/browser/matchlist/matchlist_resource.h"
#include "hox/service/browser/speller/speller_resource.h"
#include "hox/service/factoryreset/factoryreset_service.h"
#include "hox/service/factoryreset/reset/reset_resource.h"

namespace {

const unsigned short kListFreshnessPort = 49585;

// How a resource's element is changed: a body whose text carries the round
// number, and an attribute whose deletion changes the element seeded with
// `seed`.
struct FreshnessCase {
  const char* resource;  // path below its service
  const char* seed;      // body of the element made before
  const char* update;    // body, "%" stands for the round's value
  const char* deleted;   // attribute to delete
};

const FreshnessCase kFreshnessCases[] = {
    {"/browser/matchlists", R"({"matchTexts":["a"],"textIdsHmi":[1]})", R"({"matchTexts":["%"]})",
     "matchTexts"},
    {"/browser/spellers", R"({"value":"a","enabledCharacters":"abc"})", R"({"value":"%"})",
     "enabledCharacters"},
    {"/browser/engines", R"({"acceptLanguages":"de"})", R"({"acceptLanguages":"%"})",
     "acceptLanguages"},
    {"/browser/instances", R"({"url":"http://a/","pageTitle":"a"})", R"({"pageTitle":"%"})", "url"},
    {"/FactoryReset/resets", R"({"category":"a","restrictionReason":"r"})", R"({"category":"%"})",
     "restrictionReason"},
};

std::string WithValue(const char* pattern, const std::string& value) {
  std::string text(pattern);
  const std::size_t at = text.find('%');
  if (at != std::string::npos) text.replace(at, 1, value);
  return text;
}

// The browser service's five resources in a server of their own, with one
// seeded element each; the engines keep only their standard element.
class ListFreshnessServer {
 public:
  ListFreshnessServer() : server_("browser_service", kListFreshnessPort) {
    unsetenv("BROWSER_SERVICE_PORT");
    browser_ = new hox::BrowserService();
    factory_reset_ = new hox::FactoryResetService();
    server_.addService(browser_);
    server_.addService(factory_reset_);
    for (const FreshnessCase& entry : kFreshnessCases) {
      ZIB::WsResource* resource = Resource(entry.resource);
      ZIB::HoxElement* element = NewElement(entry.resource, resource);
      element->fromJSON(Parse(entry.seed).get());
      resource->addElement(element);
      ids_.push_back(element->getId());
    }
    server_.start();
  }
  ~ListFreshnessServer() { server_.shutdown(true); }

  ZIB::WsResource* Resource(const std::string& path) {
    const bool reset = path.rfind("/FactoryReset/", 0) == 0;
    return (reset ? static_cast<ZIB::WsService*>(factory_reset_) : browser_)
        ->getResource(path.substr(path.rfind('/') + 1));
  }
  const std::string& IdOf(std::size_t case_index) const { return ids_[case_index]; }

  static Poco::JSON::Object::Ptr Parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
  }

 private:
  static ZIB::HoxElement* NewElement(const std::string& path, ZIB::WsResource* resource) {
    if (path == "/browser/matchlists") return new hox::MatchlistElement(resource);
    if (path == "/browser/spellers") return new hox::SpellerElement(resource);
    if (path == "/browser/engines") return new hox::EngineElement(resource);
    if (path == "/browser/instances") return new hox::InstanceElement(resource);
    return new hox::ResetElement(resource);
  }

  ZIB::HoxServer server_;
  hox::BrowserService* browser_;             // owned by server_
  hox::FactoryResetService* factory_reset_;  // owned by server_
  std::vector<std::string> ids_;
};

// The plain list of a resource, read as a client reads it.
std::string ReadList(ZIB::WsResource& resource) {
  ZIB::HoxRequest request("GET", resource.getURI(), "");
  ZIB::HoxResponse response(request.getQueryOption());
  resource.onReadElementList(request, response);
  return response.getBody();
}

// Runs one change; at the moment its answer is written, reads the list.
// Answers the list read then and the one read after the change returned.
std::pair<std::string, std::string> ReadAtAnswer(ZIB::WsResource& resource,
                                                 const std::string& method, const std::string& id,
                                                 const std::string& query,
                                                 const std::string& body) {
  std::string uri = resource.getURI();
  if (!id.empty()) uri += "/" + id;
  if (!query.empty()) uri += "?" + query;
  ZIB::HoxRequest request(method, uri, body);
  ZIB::HoxResponse response(request.getQueryOption());
  std::string at_answer;
  response.setWriter([&](int, const std::string&, const Poco::Net::NameValueCollection&) {
    at_answer = ReadList(resource);
  });
  if (method == "POST") {
    resource.onUpdateElement(id, request, response);
  } else if (method == "PUT") {
    resource.onUpdateElementList(request, response);
  } else if (id.empty()) {
    resource.onDeleteElementList(request, response);
  } else {
    resource.onDeleteElement(id, request, response);
  }
  EXPECT_EQ(200, response.getStatus()) << method << " " << uri << ": " << response.getBody();
  return {at_answer, ReadList(resource)};
}

TEST(ListFreshnessTest, ListReadAtTheAnswerShowsTheChange) {
  ListFreshnessServer server;
  for (std::size_t i = 0; i < sizeof kFreshnessCases / sizeof kFreshnessCases[0]; ++i) {
    const FreshnessCase& entry = kFreshnessCases[i];
    ZIB::WsResource& resource = *server.Resource(entry.resource);
    const std::string& id = server.IdOf(i);
    struct Change {
      const char* method;
      bool element;
      std::string query;
      std::string body;
    };
    const std::string fields = std::string("$fields=") + entry.deleted;
    const Change changes[] = {
        {"POST", true, "", WithValue(entry.update, "posted")},
        {"PUT", false, "", WithValue(entry.update, "put")},
        {"DELETE", true, fields, ""},
        {"POST", true, "", WithValue(entry.seed, "")},
        {"DELETE", false, fields, ""},
    };
    for (const Change& change : changes) {
      // Read once before, so that the list text is kept and served.
      const std::string before = ReadList(resource);
      const auto lists =
          ReadAtAnswer(resource, change.method, change.element ? id : "", change.query, change.body);
      EXPECT_NE(before, lists.second) << entry.resource << " " << change.method << " "
                                      << change.query << change.body << ": changed nothing";
      EXPECT_EQ(lists.second, lists.first)
          << entry.resource << " " << change.method << (change.element ? " element " : " list ")
          << change.query << change.body << ": the list read at the answer is stale";
    }
  }
}

// One keep-alive connection.
class FreshnessConnection {
 public:
  FreshnessConnection() : session_("127.0.0.1", kListFreshnessPort) { session_.setKeepAlive(true); }

  int Send(const std::string& method, const std::string& uri, const std::string& body,
           std::string* answer) {
    Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(true);
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session_.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session_.receiveResponse(response);
    answer->clear();
    Poco::StreamCopier::copyToString(in, *answer);
    return response.getStatus();
  }

 private:
  Poco::Net::HTTPClientSession session_;
};

// Rounds per resource; HEADUNIT_FRESHNESS_ROUNDS raises them for a long run
// by hand (the fault showed in about 2 % of rounds).
int FreshnessRounds() {
  const char* text = std::getenv("HEADUNIT_FRESHNESS_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 150;
}

TEST(ListFreshnessTest, ListReadOnAnotherConnectionAfterTheAnswerShowsTheChange) {
  ListFreshnessServer server;
  FreshnessConnection writer;
  FreshnessConnection reader;
  const int rounds = FreshnessRounds();
  for (std::size_t i = 0; i < sizeof kFreshnessCases / sizeof kFreshnessCases[0]; ++i) {
    const FreshnessCase& entry = kFreshnessCases[i];
    const std::string element = std::string(entry.resource) + "/" + server.IdOf(i);
    int stale = 0;
    std::string answer;
    for (int round = 0; round < rounds; ++round) {
      const std::string value = "v" + std::to_string(round) + "x";
      ASSERT_EQ(200, writer.Send("POST", element, WithValue(entry.update, value), &answer)) << answer;
      ASSERT_EQ(200, reader.Send("GET", entry.resource, "", &answer)) << answer;
      if (answer.find("\"" + value + "\"") == std::string::npos) ++stale;
    }
    EXPECT_EQ(0, stale) << entry.resource << ": " << stale << " of " << rounds << " reads stale";
  }
}

}  // namespace
