// WebSocket subscriptions of the client library against a live server.
#include <hoxc/HoxClientException.h>
#include <hoxc/WsClient.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsEventHandler.h>
#include <hoxc/WsSubscribeClient.h>

#include "HoxTestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using hoxtest::contains;
using hoxtest::Inbox;

// Collects what one subscription delivers, with the handler's name in front.
struct Recorder {
  Inbox inbox;
  std::function<void(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&)> onDataHook;
  // The inbox is filled last: a test may end as soon as it sees the message.
  void onData(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message) {
    if (onDataHook) onDataHook(client, message);
    inbox.add("data " + message.getText());
  }
  void onSuccess(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
    inbox.add("success " + message.getText());
  }
  void onFailure(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage& message) {
    inbox.add("failure " + message.getText());
  }
  Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback() {
    return new ZIB::WsClientMessageCallback<Recorder>(this, &Recorder::onData, &Recorder::onSuccess,
                                                      &Recorder::onFailure);
  }
};

ZIB::WsSubscribeCondition condition(const std::string& uri) {
  return ZIB::WsSubscribeCondition(uri, 0, 0, ZIB::WsSubscribeCondition::NO_AUTH_TOKEN, false);
}

// The recorders are members declared before the client: the client goes
// first, and with it its delivery thread, so no callback outlives them.
class WsSubscribeClientTest : public ::testing::Test {
 protected:
  hoxtest::DemoServer demo;
  Recorder recorder;
  Recorder first;
  Recorder second;
  ZIB::WsSubscribeClient client{ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1")};
};

TEST_F(WsSubscribeClientTest, AcknowledgementDataAfterChangeAndGoneAfterDelete) {
  const std::string uri = hoxtest::create(demo.port(), "/demo/items", R"({"state":"idle"})");
  ASSERT_TRUE(client.subscribe(condition(uri), recorder.callback()));
  ASSERT_TRUE(recorder.inbox.waitForCount(2));
  std::vector<std::string> got = recorder.inbox.messages();
  EXPECT_TRUE(contains(got[0], {"success ", "\"type\":\"subscribe\"", "\"status\":\"ok\"", uri.c_str()})) << got[0];
  EXPECT_TRUE(contains(got[1], {"data ", "\"state\":\"idle\""})) << got[1];

  hoxtest::call(demo.port(), "POST", uri, R"({"state":"busy"})");
  ASSERT_TRUE(recorder.inbox.waitForCount(3));
  EXPECT_TRUE(contains(recorder.inbox.messages()[2], {"data ", "\"state\":\"busy\""}));

  hoxtest::call(demo.port(), "DELETE", uri);
  ASSERT_TRUE(recorder.inbox.waitForCount(4));
  const std::string gone = recorder.inbox.messages()[3];
  EXPECT_TRUE(contains(gone, {"failure ", "\"code\":410", "\"type\":\"error\"", uri.c_str()})) << gone;
  EXPECT_EQ(client.subscriptionCount(), 0u);
}

TEST_F(WsSubscribeClientTest, ListSubscriptionWithFilterGetsTheMatchingList) {
  hoxtest::create(demo.port(), "/demo/items", R"({"name":"a"})");
  ASSERT_TRUE(client.subscribe(condition("/demo/items/?name=a,c"), recorder.callback()));
  ASSERT_TRUE(recorder.inbox.waitForCount(2));
  EXPECT_TRUE(contains(recorder.inbox.messages()[1], {"\"name\":\"a\""}));
  hoxtest::create(demo.port(), "/demo/items", R"({"name":"b"})");
  hoxtest::create(demo.port(), "/demo/items", R"({"name":"c"})");
  ASSERT_TRUE(recorder.inbox.waitFor(
      [](const std::string& m) { return contains(m, {"\"name\":\"a\"", "\"name\":\"c\""}); }));
  for (const std::string& message : recorder.inbox.messages())
    EXPECT_FALSE(contains(message, {"\"name\":\"b\""})) << message;
}

TEST_F(WsSubscribeClientTest, RefusedSubscriptionAnswersFalseAndReportsTheFailure) {
  struct Case {
    const char* uri;
    const char* code;
  };
  const Case cases[] = {{"/demo/nothing", "404"}, {"/nothing/at/all", "404"}, {"/demo/items/no-such-id", "404"}};
  for (const Case& c : cases) {
    const std::size_t before = recorder.inbox.size();
    EXPECT_FALSE(client.subscribe(condition(c.uri), recorder.callback())) << c.uri;
    ASSERT_TRUE(recorder.inbox.waitForCount(before + 1)) << c.uri;
    EXPECT_TRUE(contains(recorder.inbox.messages()[before], {"failure ", "\"status\":\"err\"", c.code})) << c.uri;
  }
  EXPECT_EQ(client.subscriptionCount(), 0u);
}

TEST_F(WsSubscribeClientTest, UnsubscribeEndsDeliveryAndUnknownUriAnswersFalse) {
  ASSERT_TRUE(client.subscribe(condition("/demo/items"), recorder.callback()));
  ASSERT_TRUE(recorder.inbox.waitForCount(2));
  EXPECT_TRUE(client.unsubscribe("/demo/items"));
  EXPECT_FALSE(client.unsubscribe("/demo/items"));
  EXPECT_FALSE(client.unsubscribe("/demo/others"));
  // A change after the unsubscribe reaches nobody; an independent
  // subscription shows when its publication has gone out.
  Recorder& witness = first;
  ASSERT_TRUE(client.subscribe(condition("/demo/items"), witness.callback()));
  ASSERT_TRUE(witness.inbox.waitForCount(2));
  hoxtest::create(demo.port(), "/demo/items", "{}");
  ASSERT_TRUE(witness.inbox.waitFor([](const std::string& m) { return contains(m, {"data ", "\"uri\""}); }));
  EXPECT_EQ(recorder.inbox.size(), 2u);
}

TEST_F(WsSubscribeClientTest, TwoSubscriptionsToOneUriEachGetTheirMessagesOnce) {
  ASSERT_TRUE(client.subscribe(condition("/demo/items"), first.callback()));
  ASSERT_TRUE(client.subscribe(condition("/demo/items"), second.callback()));
  ASSERT_TRUE(first.inbox.waitForCount(2));
  ASSERT_TRUE(second.inbox.waitForCount(2));
  hoxtest::create(demo.port(), "/demo/items", R"({"name":"one"})");
  hoxtest::create(demo.port(), "/demo/items", R"({"name":"two"})");
  // Each sees the list with both elements once, in its own messages: an
  // echo of the other subscription's messages would show twice.
  for (Recorder* recorder : {&first, &second}) {
    ASSERT_TRUE(recorder->inbox.waitFor(
        [](const std::string& m) { return contains(m, {"\"name\":\"one\"", "\"name\":\"two\""}); }));
    int both = 0;
    for (const std::string& message : recorder->inbox.messages())
      if (contains(message, {"\"name\":\"one\"", "\"name\":\"two\""})) ++both;
    EXPECT_EQ(both, 1);
    for (const std::string& message : recorder->inbox.messages()) {
      if (contains(message, {"data "})) {
        EXPECT_NE(message.find("#"), std::string::npos) << message;
      }
    }
  }
  const std::string firstEvent = first.inbox.messages()[0].substr(first.inbox.messages()[0].find("\"event\""));
  const std::string secondEvent = second.inbox.messages()[0].substr(second.inbox.messages()[0].find("\"event\""));
  EXPECT_NE(firstEvent, secondEvent);
}

TEST_F(WsSubscribeClientTest, CallbackMayCallTheServerSubscribeAndUnsubscribe) {
  // The callback runs on the delivery thread, not the socket reader: a
  // synchronous REST call and a new subscription from inside it must not
  // deadlock.
  Recorder& inner = first;
  Recorder& outer = second;
  std::atomic<bool> done{false};
  std::string innerUri;  // written on the delivery thread before inner's first message
  outer.onDataHook = [&](ZIB::WsSubscribeClient& self, const ZIB::WsClientMessage&) {
    if (done.exchange(true)) return;
    innerUri = hoxtest::create(demo.port(), "/demo/others", R"({"made":"inside"})");
    self.subscribe(condition(innerUri), inner.callback());
    self.unsubscribe("/demo/items");
  };
  ASSERT_TRUE(client.subscribe(condition("/demo/items"), outer.callback()));
  ASSERT_TRUE(inner.inbox.waitForCount(2));
  EXPECT_TRUE(contains(inner.inbox.messages()[1], {"\"made\":\"inside\""}));
  // Once unsubscribe returns no callback of it runs any more.
  EXPECT_TRUE(client.unsubscribe(innerUri));
}

// Unsubscribe lets go of the subscription's callback before it returns, also
// where its messages still wait behind another subscription's callback on the
// delivery thread: an owner whose callback's code goes with it (a library
// unloaded after its last call) must not have it released there later.
TEST_F(WsSubscribeClientTest, UnsubscribeLetsGoOfTheCallbackOfMessagesStillQueued) {
  struct Watched : ZIB::AbsWsSubscribeMessageCallback {
    Watched(std::atomic<int>* messages, std::atomic<bool>* gone) : messages(messages), gone(gone) {}
    ~Watched() override { *gone = true; }
    void onMessage(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) override { ++*messages; }
    std::atomic<int>* messages;
    std::atomic<bool>* gone;
  };
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool holding = false;
  bool open = false;
  // Opened on every way out, before the fixture's client joins its delivery thread.
  struct OpenAtEnd {
    std::mutex& mutex;
    std::condition_variable& gate;
    bool& open;
    ~OpenAtEnd() {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      gate.notify_all();
    }
  } open_at_end{gate_mutex, gate, open};
  first.onDataHook = [&](ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    holding = true;
    gate.notify_all();
    gate.wait(lock, [&] { return open; });
  };
  ASSERT_TRUE(client.subscribe(condition("/demo/others"), first.callback()));
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }
  // The delivery thread is held in first's data: the watched subscription's
  // acknowledgement, posted before subscribe returns, waits behind it.
  std::atomic<int> messages{0};
  std::atomic<bool> gone{false};
  ASSERT_TRUE(client.subscribe(condition("/demo/items"), new Watched(&messages, &gone)));
  EXPECT_TRUE(client.unsubscribe("/demo/items"));
  EXPECT_TRUE(gone.load()) << "the client still holds the callback";
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
    gate.notify_all();
  }
  ASSERT_TRUE(first.inbox.waitForCount(2));
  EXPECT_EQ(messages.load(), 0) << "a callback ran after its unsubscribe";
  EXPECT_TRUE(client.unsubscribe("/demo/others"));  // no hook of this test's runs later
}

TEST(WsSubscribeClientLossTest, LostConnectionIsReportedAndMadeAgainOnNextUse) {
  auto demo = std::make_unique<hoxtest::DemoServer>();
  const Poco::UInt16 port = demo->port();
  Recorder recorder;
  Recorder later;
  ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(port, "127.0.0.1"));
  ASSERT_TRUE(client.subscribe(condition("/demo/items"), recorder.callback()));
  ASSERT_TRUE(recorder.inbox.waitForCount(2));
  demo.reset();  // the service goes away
  ASSERT_TRUE(recorder.inbox.waitFor([](const std::string& m) { return contains(m, {"failure ", "503"}); }));
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(client.subscriptionCount(), 0u);
  EXPECT_THROW(client.subscribe(condition("/demo/items"), recorder.callback()), ZIB::WsClientException);

  // The service comes back on its port: the next subscribe connects again.
  ZIB::HoxServer again("demo", port);
  sim::RequestLog log{std::string()};
  auto* service = new ZIB::WsService("demo", nullptr);
  again.addService(service);
  service->addResource(new sim::SimResource("items", service, 0, log, nullptr));
  again.start();
  EXPECT_TRUE(client.subscribe(condition("/demo/items"), later.callback()));
  EXPECT_TRUE(later.inbox.waitForCount(2));
  again.shutdown(true);
}

// The MirrorLink service's style: one handler for every message.
struct EventOwner {
  Inbox inbox;
  void onMessage(const ZIB::WsClient&, const ZIB::WsClientMessage& message) { inbox.add(message.getText()); }
  void onClosed(const ZIB::WsClient&) { inbox.add("closed"); }
};

TEST(WsClientTest, HandlerGetsEveryMessageAndTheClose) {
  hoxtest::DemoServer demo;
  EventOwner owner;
  ZIB::WsEventHandler<EventOwner> handler(&owner, &EventOwner::onMessage, &EventOwner::onClosed);
  ZIB::WsClient client("127.0.0.1", demo.port(), handler, false, false, "", true);
  const std::string uri = hoxtest::create(demo.port(), "/demo/items", R"({"audioStatus":"muted"})");
  ASSERT_TRUE(client.subscribe(ZIB::WsSubscribeCondition(uri + "?$fields=audioStatus", 0, 0,
                                                         ZIB::WsClient::NO_AUTH_TOKEN, false)));
  ASSERT_TRUE(owner.inbox.waitForCount(2));
  EXPECT_TRUE(contains(owner.inbox.messages()[1], {"\"audioStatus\":\"muted\""}));
  EXPECT_TRUE(client.unsubscribe(uri + "?$fields=audioStatus"));
  ASSERT_TRUE(owner.inbox.waitFor([](const std::string& m) { return contains(m, {"\"type\":\"unsubscribe\""}); }));
  client.close();
  client.close();  // nothing to close any more
  ASSERT_TRUE(owner.inbox.waitFor([](const std::string& m) { return m == "closed"; }));
}

}  // namespace

// A service that takes the TCP connection and never answers the upgrade
// (the kernel accepts from the backlog of a socket nobody accepts on):
// disconnect from another thread ends a subscribe that is connecting, at
// once rather than after the answer time-out.
TEST(WsSubscribeClientConnectTest, DisconnectEndsAConnectThatWaitsForTheUpgrade) {
  Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
  ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(silent.address().port(), "127.0.0.1"));
  Recorder recorder;
  std::atomic<bool> ended{false};
  std::thread subscriber([&] {
    try {
      client.subscribe(condition("/demo/items"), recorder.callback());
    } catch (const ZIB::WsClientException&) {
    }
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the 10 s wait
  EXPECT_FALSE(ended.load()) << "the upgrade was not awaited";
  const auto began = std::chrono::steady_clock::now();
  client.disconnect();
  subscriber.join();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(client.isConnected());
}

// The same silent service without a disconnect: the subscribe fails once
// the answer time has passed (the upgrade's bound), so the caller can try
// again, and the next subscribe connects afresh.
TEST(WsSubscribeClientConnectTest, AnUnansweredUpgradeFailsWithinTheAnswerTime) {
  Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
  ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(silent.address().port(), "127.0.0.1"));
  client.setAnswerTimeout(Poco::Timespan(0, 300 * 1000));
  Recorder recorder;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::atomic<bool> ended{false};
    bool threw = false;
    std::thread subscriber([&] {
      try {
        client.subscribe(condition("/demo/items"), recorder.callback());
      } catch (const ZIB::WsClientException&) {
        threw = true;
      }
      ended = true;
    });
    // Far beyond the bound: a subscribe still waiting then waits for ever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool endedByItself = ended;
    if (!endedByItself) client.disconnect();  // lets the thread go so that the test can end
    subscriber.join();
    EXPECT_TRUE(endedByItself) << "attempt " << attempt << ": the upgrade was not bounded";
    EXPECT_TRUE(threw) << "attempt " << attempt;
    EXPECT_FALSE(client.isConnected()) << "attempt " << attempt;
  }
}
