// What the service-registry listener makes of the registry's publications.

#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include "hox/service/browser/service_registry_listener.h"

namespace {

// Records the delegate calls as texts: "new <name> <port>" and "end".
class RecordingDelegate : public hox::ServiceRegistryDelegate {
 public:
  // The text carries name and port alone; tests check the other attributes through the listener's
  // registry().
  void OnNewService(const hox::ServiceRegistry& service) override {
    calls.push_back("new " + service.name + " " + std::to_string(service.port));
  }
  void OnServiceListEnd() override { calls.push_back("end"); }

  // Public so that tests can compare the whole sequence, order included, and clear it between two
  // messages.
  std::vector<std::string> calls;
};

// The returned pointer shares ownership of the parsed object, so it outlives the temporary parser.
// The text must hold a JSON object at its top level, because extract throws for another type.
Poco::SharedPtr<Poco::JSON::Object> Message(const std::string& text) {
  return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The first entry carries the full set of attributes; the other two leave some out, which must not
// keep them from being reported.
const char kThreeServices[] =
    R"({"data":[
      {"id":"1","name":"factoryresetcontroller","uri":"/factoryresetcontroller","port":49602,
       "privileges":"","serviceCategories":"system","timestamp":"2026-01-01T00:00:00Z"},
      {"id":"2","name":"FactoryReset","uri":"/FactoryReset","port":49585},
      {"id":"3","name":"browser","uri":"/browser","port":49585}]})";

TEST(ServiceRegistryListenerTest, NewEntriesAreReportedOnceInListOrder) {
  RecordingDelegate delegate;
  hox::ServiceRegistryListener listener(&delegate);

  listener.OnHoxData(Message(kThreeServices));
  EXPECT_EQ(delegate.calls,
            (std::vector<std::string>{"new factoryresetcontroller 49602", "new FactoryReset 49585",
                                      "new browser 49585", "end"}));
  // The table is keyed by the entry's id, not by its name.
  const hox::ServiceRegistry& controller = listener.registry().at("1");
  EXPECT_EQ(controller.uri, "/factoryresetcontroller");
  EXPECT_EQ(controller.serviceCategories, "system");
  EXPECT_EQ(controller.timestamp, "2026-01-01T00:00:00Z");

  // The same list again, then a known id on another port: stored silently.
  delegate.calls.clear();
  listener.OnHoxData(Message(kThreeServices));
  // This message lists id 3 alone and without a uri. It yields no "new" call since the id is
  // known, but it still yields "end", which makes two "end" calls for the two messages.
  listener.OnHoxData(Message(R"({"data":[{"id":"3","name":"browser","port":49999}]})"));
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"end", "end"}));
  EXPECT_EQ(listener.registry().at("3").port, 49999);
  EXPECT_EQ(listener.registry().at("3").uri, "") << "an update replaces every field";
  // Ids 1 and 2 were absent from the last message and are still there: a message adds or updates
  // entries and does not drop the ones it leaves out.
  EXPECT_EQ(listener.registry().size(), 3u);
}

// An empty list still produces "end", while a message without "data" produces no call at all.
TEST(ServiceRegistryListenerTest, EntryAttributes) {
  struct Case {
    const char* name;
    const char* message;
    std::vector<std::string> calls;
    // A value of -1 means that the table must stay empty; 0 is a real expectation, as an entry
    // without a port is stored with port 0.
    int port_of_first;
  };
  const Case cases[] = {
      {"port as text", R"({"data":[{"id":"a","name":"browser","port":"49585"}]})",
       {"new browser 49585", "end"}, 49585},
      {"no port", R"({"data":[{"id":"a","name":"browser"}]})", {"new browser 0", "end"}, 0},
      {"two entries without id share the empty id",
       R"({"data":[{"name":"first","port":1},{"name":"second","port":2}]})",
       {"new first 1", "end"}, 2},
      {"empty list", R"({"data":[]})", {"end"}, -1},
      {"no data", R"({"status":"ok"})", {}, -1},
  };
  for (const Case& c : cases) {
    RecordingDelegate delegate;
    hox::ServiceRegistryListener listener(&delegate);
    listener.OnHoxData(Message(c.message));
    EXPECT_EQ(delegate.calls, c.calls) << c.name;
    if (c.port_of_first >= 0) {
      // For the two entries without id, "first" is stored under the empty id and announced, then
      // "second" counts as an update of it. That leaves one entry with port 2 and a single "new"
      // call.
      ASSERT_EQ(listener.registry().size(), 1u) << c.name;
      EXPECT_EQ(listener.registry().begin()->second.port, c.port_of_first) << c.name;
    } else {
      EXPECT_TRUE(listener.registry().empty()) << c.name;
    }
  }
}

TEST(ServiceRegistryListenerTest, WithoutDelegateTheTableIsStillKept) {
  hox::ServiceRegistryListener listener(nullptr);
  listener.OnHoxData(Message(kThreeServices));
  EXPECT_EQ(listener.registry().size(), 3u);
}

// None of these cases expects "end": a delegate gets it after a list was read through, not after
// one that broke off.
TEST(ServiceRegistryListenerTest, MalformedMessagesEndTheirHandlingWithoutHarm) {
  struct Case {
    const char* name;
    const char* message;
    std::vector<std::string> calls;
    // Entries handled before the bad one stay in the table. The entry with the unusable port is
    // itself not stored, so those cases expect 0.
    std::size_t recorded;
  };
  const Case cases[] = {
      {"data is no list", R"({"data":{"id":"1"}})", {}, 0},
      {"an entry that is no object stops after the ones before",
       R"({"data":[{"id":"1","name":"browser","port":1},7,{"id":"2","name":"x","port":2}]})",
       {"new browser 1"}, 1},
      {"a port that is no number", R"({"data":[{"id":"1","name":"browser","port":"eighty"}]})",
       {}, 0},
      {"a port beyond 32 bits", R"({"data":[{"id":"1","name":"browser","port":99999999999}]})",
       {}, 0},
      {"null values", R"({"data":[{"id":null,"name":"browser"}]})", {}, 0},
  };
  for (const Case& c : cases) {
    RecordingDelegate delegate;
    hox::ServiceRegistryListener listener(&delegate);
    // The listener has to keep conversion errors to itself. Message parses outside of it, so the
    // texts here must be valid JSON and wrong merely in their types or values.
    EXPECT_NO_THROW(listener.OnHoxData(Message(c.message))) << c.name;
    EXPECT_EQ(delegate.calls, c.calls) << c.name;
    EXPECT_EQ(listener.registry().size(), c.recorded) << c.name;
  }
  hox::ServiceRegistryListener listener(nullptr);
  // A null message has to be tolerated as well, here with no delegate set either.
  EXPECT_NO_THROW(listener.OnHoxData(nullptr));
}

}  // namespace
