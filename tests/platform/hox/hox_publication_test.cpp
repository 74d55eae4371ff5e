// Publications: queued, delivered outside the resources' locks, in order,
// the final state always.
#include <hox/HoxElement.h>
#include <hox/WsSubscription.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsSubscribeClient.h>

#include "HoxTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using hoxtest::Inbox;

// Collects the text of every message that reaches the first handler. The tests pass onOther for
// the other two handlers, so waits and counts on the inbox see only what onData got. The callback
// keeps a plain pointer to the counter, so a counter has to outlive the client that delivers to
// it.
struct Counter {
  Inbox inbox;
  void onData(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) { inbox.add(message.getText()); }
  void onOther(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) {}
};

// Eight writers post to one element at once while five clients each watch it twice, through the
// element's own URI and through the list's. Both views are held to the same rules.
TEST(PublicationTest, BurstOfUpdatesEndsEverySubscriberOnTheFinalValueInOrder) {
  hoxtest::DemoServer demo;
  // The start value is negative because the writers' values begin at 0, so the initial data can't
  // be mistaken for an update.
  const std::string uri = hoxtest::create(demo.port(), "/demo/items", R"({"n":-1})");
  constexpr int kSubscribers = 5;
  constexpr int kWriters = 8;
  constexpr int kUpdates = 25;

  // Counters before clients: the clients, and their delivery threads, go first.
  std::vector<std::unique_ptr<Counter>> elementCounters;
  std::vector<std::unique_ptr<Counter>> listCounters;
  std::vector<std::unique_ptr<ZIB::WsSubscribeClient>> clients;
  for (int s = 0; s < kSubscribers; ++s) {
    clients.push_back(std::make_unique<ZIB::WsSubscribeClient>(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1")));
    elementCounters.push_back(std::make_unique<Counter>());
    listCounters.push_back(std::make_unique<Counter>());
    Counter* element = elementCounters.back().get();
    Counter* list = listCounters.back().get();
    ASSERT_TRUE(clients.back()->subscribe(ZIB::WsSubscribeCondition(uri),
                                          new ZIB::WsClientMessageCallback<Counter>(element, &Counter::onData,
                                                                                    &Counter::onOther, &Counter::onOther)));
    ASSERT_TRUE(clients.back()->subscribe(ZIB::WsSubscribeCondition("/demo/items"),
                                          new ZIB::WsClientMessageCallback<Counter>(list, &Counter::onData,
                                                                                    &Counter::onOther, &Counter::onOther)));
    // Both subscriptions must have their initial data before any writer starts. The upper bound on
    // the message count below counts that one message plus the updates.
    ASSERT_TRUE(element->inbox.waitForCount(1));
    ASSERT_TRUE(list->inbox.waitForCount(1));
  }

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it; the rest may be captured by reference
    // since the threads are joined in the same scope.
    writers.emplace_back([&, w] {
      ZIB::HoxClient client(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
      for (int u = 0; u < kUpdates; ++u) {
        ZIB::HoxClientPostRequest request(uri);
        // The number tells who wrote it and when: writer 3's update 4 is 3 * 25 + 4 = 79, and 79 /
        // 25 = 3 and 79 % 25 = 4 give both back.
        request.setBody("{\"n\":" + std::to_string(w * kUpdates + u) + "}", ZIB::HoxClientRequest::MIME_TYPE_JSON);
        ZIB::HoxServerResponse response(request);
        client.send(request, response);
      }
    });
  }
  for (auto& writer : writers) writer.join();

  // Which writer comes last depends on how the threads interleave, so the final value can't be
  // computed. It is read back once all writers have joined and nothing changes it any more.
  const std::string final = hoxtest::call(demo.port(), "GET", uri).getBody();
  Poco::JSON::Parser parser;
  const int finalN = parser.parse(final).extract<Poco::JSON::Object::Ptr>()->getObject("data")->getValue<int>("n");
  const std::string finalText = "\"n\":" + std::to_string(finalN);
  // A subscriber that takes its frames more slowly than the updates come may
  // get fewer of them, but it gets the final value last, every value in the
  // order it was set, and never one value twice in a row.
  const std::size_t published = 1 + kWriters * kUpdates;  // the initial data, then one per update
  // The key with its quotes and colon is 4 characters long, and atoi stops at the first character
  // after the digits. -2 marks a message without a value, distinct from the initial -1 and from
  // the -3 that checkOrder starts with.
  auto valueOf = [](const std::string& message) {
    const std::size_t at = message.find("\"n\":");
    return at == std::string::npos ? -2 : std::atoi(message.c_str() + at + 4);
  };
  auto checkOrder = [&](const std::vector<std::string>& messages, const std::string& what) {
    // One entry per writer with its highest update index so far; -1 lets index 0 pass as the
    // first.
    std::vector<int> lastOfWriter(kWriters, -1);
    int previous = -3;
    for (const std::string& message : messages) {
      const int n = valueOf(message);
      EXPECT_NE(previous, n) << what << ": the same value twice in a row";
      previous = n;
      // The initial -1 belongs to no writer. Without this line -1 / 25 = 0 and -1 % 25 = -1 would
      // hold it against writer 0 and fail.
      if (n < 0) continue;
      // Order is fixed only within one writer, as the writers run side by side. 79, 5, 80 passes:
      // writer 3 goes from index 4 to 5, with writer 0's index 5 between. 79 then 78 fails, as 3
      // is not above 4.
      EXPECT_GT(n % kUpdates, lastOfWriter[n / kUpdates]) << what << ": value " << n << " out of order";
      lastOfWriter[n / kUpdates] = n % kUpdates;
    }
  };
  for (int s = 0; s < kSubscribers; ++s) {
    for (Counter* counter : {elementCounters[s].get(), listCounters[s].get()}) {
      ASSERT_TRUE(counter->inbox.waitFor([&](const std::string& text) { return valueOf(text) == finalN; }))
          << "subscriber " << s;
    }
  }
  // Nothing arrives after the final value.
  Counter witness;
  // A new client's whole subscription, up to its initial data, gives a stray frame time to reach
  // the older subscribers before their inboxes are read.
  ZIB::WsSubscribeClient late(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
  ASSERT_TRUE(late.subscribe(ZIB::WsSubscribeCondition(uri), new ZIB::WsClientMessageCallback<Counter>(
                                                                  &witness, &Counter::onData, &Counter::onOther,
                                                                  &Counter::onOther)));
  ASSERT_TRUE(witness.inbox.waitForCount(1));
  for (int s = 0; s < kSubscribers; ++s) {
    const std::string name = "subscriber " + std::to_string(s);
    for (Counter* counter : {elementCounters[s].get(), listCounters[s].get()}) {
      const std::vector<std::string> messages = counter->inbox.messages();
      EXPECT_LE(messages.size(), published) << name;
      EXPECT_NE(messages.back().find(finalText), std::string::npos) << name;
      checkOrder(messages, name);
    }
  }
}

// Subscribers that arrive while the element keeps changing: the initial
// data and the publications of changes meet, yet each subscriber gets every
// value at most once, in order, ending with the final one.
TEST(PublicationTest, ASubscriptionMadeDuringChangesGetsNoValueTwice) {
  hoxtest::DemoServer demo;
  const std::string uri = hoxtest::create(demo.port(), "/demo/items", R"({"n":0})");
  constexpr int kSubscribers = 24;
  std::atomic<bool> stop(false);
  std::atomic<int> last(0);
  std::thread writer([&] {
    ZIB::HoxClient client(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
    while (!stop) {
      ZIB::HoxClientPostRequest request(uri);
      // The only writer sends last + 1 and raises last after the send returns, so the values run
      // 1, 2, 3 and so on without a repeat.
      request.setBody("{\"n\":" + std::to_string(last + 1) + "}", ZIB::HoxClientRequest::MIME_TYPE_JSON);
      ZIB::HoxServerResponse response(request);
      client.send(request, response);
      ++last;
    }
  });
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // ends the whole program. This guard is declared after the thread, so it runs first; after the
  // normal join below it finds nothing to join.
  struct StopWriter {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~StopWriter() {
      stop = true;
      if (writer.joinable()) writer.join();
    }
  } stopWriter{stop, writer};

  std::vector<std::unique_ptr<Counter>> counters;
  std::vector<std::unique_ptr<ZIB::WsSubscribeClient>> clients;
  for (int s = 0; s < kSubscribers; ++s) {
    counters.push_back(std::make_unique<Counter>());
    clients.push_back(std::make_unique<ZIB::WsSubscribeClient>(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1")));
    // Unlike in the burst test, there is no wait for the initial data here: the subscriptions are
    // meant to overlap with the running updates.
    ASSERT_TRUE(clients.back()->subscribe(ZIB::WsSubscribeCondition(uri), new ZIB::WsClientMessageCallback<Counter>(
                                                                              counters.back().get(), &Counter::onData,
                                                                              &Counter::onOther, &Counter::onOther)));
  }
  stop = true;
  // last may be one behind the element until the writer has finished its current round; after the
  // join it equals the final value.
  writer.join();
  auto valueOf = [](const std::string& message) {
    const std::size_t at = message.find("\"n\":");
    return at == std::string::npos ? -1 : std::atoi(message.c_str() + at + 4);
  };
  for (int s = 0; s < kSubscribers; ++s) {
    ASSERT_TRUE(counters[s]->inbox.waitFor([&](const std::string& text) { return valueOf(text) == last; }))
        << "subscriber " << s;
    // Starting at -1 accepts the initial 0 but fails a message without a value. The strict
    // comparison allows gaps and rejects repeats: 3, 5, 9 passes, 3, 3 does not.
    int previous = -1;
    for (const std::string& message : counters[s]->inbox.messages()) {
      const int n = valueOf(message);
      EXPECT_GT(n, previous) << "subscriber " << s << ": " << n << " after " << previous;
      previous = n;
    }
  }
}

TEST(PublicationTest, PublishingClearsTheChangedAttributes) {
  hoxtest::DemoServer demo;
  Poco::JSON::Object attributes;
  attributes.set("state", "idle");
  sim::SimElement* element = demo.items()->seed(attributes);
  element->markChanged("state");
  // Exactly 1 also shows that seeding left no other attribute marked as changed.
  EXPECT_EQ(element->getChangedAttributeCount(), 1u);
  demo.items()->publishElement(element);
  EXPECT_EQ(element->getChangedAttributeCount(), 0u);
}

TEST(PublicationTest, SubscriptionWithoutConnectionKeepsWhatItWouldSend) {
  hoxtest::DemoServer demo;
  Poco::JSON::Object a;
  a.set("name", "a");
  Poco::JSON::Object b;
  b.set("name", "b");
  demo.items()->seed(a);
  demo.items()->seed(b);
  // The part from # on tells subscriptions to the same URI apart: getURI leaves it out, while the
  // event of a sent message carries it.
  ZIB::WsSubscription list("/demo/items/?$sort=-name&$fields=name#7", demo.items());
  EXPECT_FALSE(list.isElementSubscription());
  EXPECT_EQ(list.getURI(), "/demo/items/?$sort=-name&$fields=name");
  demo.items()->onPublishList(list, true);
  ASSERT_EQ(list.sentMessages().size(), 1u);
  const std::string sent = list.sentMessages()[0];
  EXPECT_NE(sent.find("\"event\":\"/demo/items/?$sort=-name&$fields=name#7\""), std::string::npos) << sent;
  // The elements were seeded as a, then b, so b coming first shows the descending sort at work and
  // not the order of creation.
  EXPECT_LT(sent.find("\"name\":\"b\""), sent.find("\"name\":\"a\"")) << sent;
  list.deactivate();
  // Publishing to a deactivated subscription adds nothing, and the message kept earlier stays, so
  // the count remains 1.
  demo.items()->onPublishList(list, false);
  EXPECT_EQ(list.sentMessages().size(), 1u);
}

}  // namespace

// A service whose name has several segments is found for subscriptions too.
TEST(PublicationTest, SubscriptionReachesAServiceNamedBySeveralSegments) {
  sim::RequestLog log{std::string()};  // outlives the server that writes to it
  hoxtest::DemoServer demo;
  auto* audio = new ZIB::WsService("api/v1/audiomanagement", nullptr);
  audio->addResource(new sim::SimResource("sources", audio, 0, log, nullptr));
  demo.server().addService(audio);
  const std::string uri =
      hoxtest::create(demo.port(), "/api/v1/audiomanagement/sources", R"({"playStatus":"idle"})");
  // rfind with position 0 matches only at the start, so this checks that the new element's URI
  // begins with the full service name and the resource.
  ASSERT_EQ(uri.rfind("/api/v1/audiomanagement/sources/", 0), 0u) << uri;

  Counter counter;
  ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
  ASSERT_TRUE(client.subscribe(ZIB::WsSubscribeCondition(uri),
                               new ZIB::WsClientMessageCallback<Counter>(
                                   &counter, &Counter::onData, &Counter::onOther, &Counter::onOther)));
  // The initial data has to be in before the change is posted. Otherwise the subscription could
  // start on the changed state and a second message might not come.
  ASSERT_TRUE(counter.inbox.waitForCount(1));
  EXPECT_EQ(hoxtest::call(demo.port(), "POST", uri, R"({"playStatus":"playing"})").getStatus(), 200);
  ASSERT_TRUE(counter.inbox.waitForCount(2));
  EXPECT_NE(counter.inbox.messages().back().find("playing"), std::string::npos);
}
