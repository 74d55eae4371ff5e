// The clients' WebSocket subscriptions against a real peer: acknowledgement
// bookkeeping, data delivery to the handlers, the service ending a
// subscription, malformed messages, and messages that arrive after their
// client is gone.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/browser/engine/engine_element_message_handler.h"
#include "hox/client/browser/engine/engine_resource_message_handler.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"
#include "hox/client/input/hox_touch_client.h"
#include "include/base/cef_logging.h"
#include "recording_listeners.h"
#include "scripted_service.h"

namespace hox_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Splices data in unquoted and unescaped, so the argument must be JSON already: a text needs its
// own quotes, and R"("no object")" becomes "data":"no object". The event goes in as it stands too;
// the tests take it from SubscribeEvents(), with the suffix that the client added after the URI.
std::string Data(const std::string& event, const std::string& data) {
  return R"({"type":"data","event":")" + event + R"(","data":)" + data + "}";
}

// The message with which the service ends a subscription. The numeric code 410 is what matters:
// the client then drops the URI from its list, while the code 500 used in a later test leaves it
// there.
std::string Gone(const std::string& event) {
  return R"({"type":"error","status":"err","code":410,"message":"deleted","event":")" +
         event + "\"}";
}

// Engine listeners, for element and list data; and a log capture.
class SubscriptionTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the port variable is in place before a client is made. The port
  // is known by now because service_ was constructed with the fixture.
  void SetUp() override {
    setenv("BROWSER_SERVICE_PORT", std::to_string(service_.port()).c_str(), 1);
    // The handler captures this and can be called from the library's delivery thread while the
    // test thread reads the log, hence the lock around the append. TearDown must put the previous
    // handler back before the fixture's members are destroyed.
    previous_ = cef::logging::SetLogMessageHandler(
        [this](int, const char*, int, const std::string& message) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_ += message + "\n";
        });
  }
  // The clients are locals of the test bodies, so they are gone by now and what they log during
  // teardown is still captured.
  void TearDown() override {
    cef::logging::SetLogMessageHandler(previous_);
    unsetenv("BROWSER_SERVICE_PORT");
  }

  // An engine client whose router reports to the two listeners.
  std::unique_ptr<hox::EngineClient> MakeClient() {
    // The fixture keeps no pointer to either message handler and never deletes one. The listeners
    // are the other way round: they are fixture members to which the handlers hold plain pointers,
    // so a client must not outlive the fixture.
    auto* resources = new hox::EngineResourceMessageHandler();
    resources->listener_ = &resource_listener_;
    auto* elements = new hox::EngineElementMessageHandler();
    elements->listener_ = &element_listener_;
    std::unique_ptr<hox::EngineClient> client(new hox::EngineClient(9));
    client->GetMessageHandler()->SetResourceMessageHandler(resources);
    client->GetMessageHandler()->SetElementMessageHandler(elements);
    return client;
  }

  // Returns a copy made under the lock, so a caller can search the text while other threads go on
  // logging.
  std::string Log() const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  // Looks for the exact URI as the client stores it, without the suffix that the service sees.
  // GetSubscribedUris() can change from another thread, so tests usually poll this through
  // WaitFor.
  static bool Subscribed(const hox::HoxClient& client, const std::string& uri) {
    return client.GetSubscribedUris().count(uri) != 0;
  }

  // Declared first, so it is destroyed last, after the listeners and the log.
  ScriptedService service_;
  RecordingResourceListenerOf<hox::EngineResourceListener> resource_listener_;
  RecordingEngineListener element_listener_;
  // Mutable because Log() is const and still has to lock.
  mutable std::mutex log_mutex_;
  std::string log_;
  cef::logging::LogMessageHandler previous_;
};

// The service is asked for the URI followed by '#' and a suffix, but the client's list holds the
// bare URI. A caller can therefore unsubscribe with the same text it subscribed with.
TEST_F(SubscriptionTest, AcknowledgedUriIsStoredWithoutSuffix) {
  auto client = MakeClient();
  ASSERT_TRUE(client->SubscribeToResource());
  const auto events = service_.SubscribeEvents();
  ASSERT_EQ(1u, events.size());
  // rfind with position 0 can match only at the very start, so the result 0 means "begins with".
  // The rest of the event is left open.
  EXPECT_EQ(0u, events[0].rfind("/browser/engines#", 0)) << events[0];
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(*client, "/browser/engines"); }));
  EXPECT_THAT(client->GetSubscribedUris(), ElementsAre("/browser/engines"));
}

// The shape of the data selects the listener: an array goes to the resource listener as a list, a
// single object goes to the element listener.
TEST_F(SubscriptionTest, DataReachesTheListenersThroughTheRouter) {
  auto client = MakeClient();
  ASSERT_TRUE(client->SubscribeToResource());
  const std::string event = service_.SubscribeEvents().at(0);
  service_.Push(Data(event, R"([{"uri":"/browser/engines/webApps_engine"}])"));
  service_.Push(Data(event, R"({"uri":"/browser/engines/webApps_engine","cacheUsed":5})"));
  // The list was pushed before the element and one thread delivers both in order. Once the
  // element's three calls are there, the list has been handled too, and both logs can be compared
  // without another wait.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return element_listener_.log.Calls().size() == 3; }));
  EXPECT_THAT(resource_listener_.log.Calls(),
              ElementsAre("New(/browser/engines/webApps_engine)"));
  EXPECT_THAT(element_listener_.log.Calls(),
              ElementsAre("Before(/browser/engines/webApps_engine)",
                          "CacheUsed(/browser/engines/webApps_engine,5)",
                          "After(/browser/engines/webApps_engine)"));
}

// After the service has ended a subscription, there is nothing left to end from this side: the URI
// is gone from the list, Unsubscribe returns false, and no unsubscribe request is sent.
TEST_F(SubscriptionTest, ServiceEndingTheSubscriptionRemovesIt) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Subscribe("/browser/engines/webApps_engine"));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(*client, "/browser/engines/webApps_engine"); }));
  service_.Push(Gone(service_.SubscribeEvents().at(0)));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return client->GetSubscribedUris().empty(); }));
  EXPECT_FALSE(client->Unsubscribe("/browser/engines/webApps_engine"));
  EXPECT_THAT(service_.UnsubscribeEvents(), IsEmpty());
}

// Here the code is the text "500" and not a number, and it still shows up as 500 in the log line.
// Only the log tells of this failure; the subscription stays listed.
TEST_F(SubscriptionTest, OtherFailureCodeIsLoggedAndKeepsTheUri) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Subscribe("/browser/engines/a"));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(*client, "/browser/engines/a"); }));
  service_.Push(R"({"type":"error","status":"err","code":"500","event":")" +
                service_.SubscribeEvents().at(0) + "\"}");
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Log().find("Subscribe Failed! code: 500") != std::string::npos; }));
  EXPECT_TRUE(Subscribed(*client, "/browser/engines/a"));
}

// An error in one message must end that message only. If it got out of the delivery code, the
// messages queued behind it would not arrive.
TEST_F(SubscriptionTest, MalformedMessagesAreLoggedAndDeliveryGoesOn) {
  auto client = MakeClient();
  ASSERT_TRUE(client->SubscribeToResource());
  // Two more subscriptions for the messages after which the library ends a
  // subscription itself.
  ASSERT_TRUE(client->Subscribe("/browser/engines/x"));
  ASSERT_TRUE(client->Subscribe("/browser/engines/y"));
  // The events are in the order of the Subscribe calls: 0 is the resource list, 1 is x and 2 is y.
  // The malformed messages below rely on these positions.
  const auto events = service_.SubscribeEvents();
  ASSERT_EQ(3u, events.size());
  const std::string malformed[] = {
      Data(events[0], R"("no object")"),                       // element no object
      Data(events[0], R"([{"uri":"/a"},7])"),                  // list item no object
      Data(events[0], R"({"uri":"/a","reset":"no object"})"),  // bad cast in a family
      R"({"type":"error","status":"err","code":null,"event":")" + events[1] + "\"}",
      R"({"type":"subscribe","event":")" + events[2] + "\"}",  // no status at all
  };
  for (const std::string& message : malformed)
    service_.Push(message);
  // A well-formed message as end marker. Delivery is in order, so once it has arrived, the five
  // before it have been dealt with and the log can be checked without waiting.
  service_.Push(Data(events[0], R"({"uri":"/browser/engines/1","cacheUsed":1})"));
  // Compares the last call instead of a count, because a malformed element can leave calls behind
  // before it fails. The one with the bad reset, for example, yields Before(/a) and
  // CacheUsed(/a,0) and then stops without After.
  ASSERT_TRUE(ScriptedService::WaitFor([&] {
    const auto calls = element_listener_.log.Calls();
    return !calls.empty() && calls.back() == "After(/browser/engines/1)";
  }));
  EXPECT_THAT(Log(), HasSubstr("Data Error: "));
  EXPECT_THAT(Log(), HasSubstr("Subscribe failure dropped: "));
  EXPECT_THAT(Log(), HasSubstr("Subscribe message dropped: "));
  // The first item of the bad list, /a, is valid, yet no New(/a) may be reported: a list takes
  // effect as a whole or not at all.
  EXPECT_THAT(resource_listener_.log.Calls(), IsEmpty())
      << "the list with a bad item changed nothing";
}

// A URI is listed only once its subscription has been answered. Until then Unsubscribe finds
// nothing to end, returns false and leaves the running Subscribe alone, which still succeeds.
TEST_F(SubscriptionTest, UnsubscribeBeforeAcknowledgementSendsNothing) {
  auto client = MakeClient();
  // Must come before the subscriber starts, or the answer could be out before Unsubscribe is
  // tried.
  service_.HoldAcknowledgements();
  bool subscribed = false;
  // Subscribe runs on a thread of its own because this thread has to call Unsubscribe and release
  // the answer while it is still in progress.
  std::thread subscriber([&] { subscribed = client->Subscribe("/browser/engines/a"); });
  // Waits until the request has reached the service. Without this, Unsubscribe could run before
  // Subscribe had begun and the test would show nothing about the time in between.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return service_.SubscribeEvents().size() == 1; }));
  EXPECT_FALSE(client->Unsubscribe("/browser/engines/a"));
  service_.ReleaseAcknowledgements();
  // The join also orders the write to the plain bool in the subscriber before the read below.
  subscriber.join();
  EXPECT_TRUE(subscribed);
  EXPECT_THAT(service_.UnsubscribeEvents(), IsEmpty());

  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(*client, "/browser/engines/a"); }));
  EXPECT_TRUE(client->Unsubscribe("/browser/engines/a"));
  EXPECT_EQ(1u, service_.UnsubscribeEvents().size());
  EXPECT_THAT(client->GetSubscribedUris(), IsEmpty());
}

// A repeated Subscribe is not filtered out on the client's side: the service gets two requests.
// The list is keyed by the bare URI, so both acknowledgements end in one entry.
TEST_F(SubscriptionTest, SecondSubscribeAsksAgainAndStoresOnce) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Subscribe("/browser/engines/a"));
  ASSERT_TRUE(client->Subscribe("/browser/engines/a"));
  EXPECT_EQ(2u, service_.SubscribeEvents().size());
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(*client, "/browser/engines/a"); }));
  EXPECT_THAT(client->GetSubscribedUris(), ElementsAre("/browser/engines/a"));
}

// The service's unsubscribe count adds up over the test: two from UnsubscribeAll, then a third
// from the destructor for the subscription made afterwards. It is read without waiting, so the
// requests must have arrived when UnsubscribeAll and the destructor return.
TEST_F(SubscriptionTest, UnsubscribeAllAndTeardownEndEverySubscription) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Subscribe("/browser/engines/b"));
  ASSERT_TRUE(client->Subscribe("/browser/engines/a"));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return client->GetSubscribedUris().size() == 2; }));
  client->UnsubscribeAll();
  EXPECT_THAT(client->GetSubscribedUris(), IsEmpty());
  EXPECT_EQ(2u, service_.UnsubscribeEvents().size());

  ASSERT_TRUE(client->Subscribe("/browser/engines/c"));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(*client, "/browser/engines/c"); }));
  client.reset();
  EXPECT_EQ(3u, service_.UnsubscribeEvents().size());
}

// Blocks the library's delivery thread in a listener until released.
class BlockingListener : public hox::EngineElementListener {
 public:
  // Reached for an element that has a uri even when cacheUsed is absent, since the handler then
  // reports 0. The wait gives up the mutex, so the other methods can be called meanwhile. After
  // Release the condition is already true, and later calls are counted and pass straight through.
  void OnCacheUsedChange(const std::string&, int) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    blocked_ = true;
    // One condition variable serves two waits, for blocked_ and for released_, hence notify_all
    // and a predicate in each wait.
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // blocked_ is never cleared, so this also returns at once when the listener was entered before
  // the call.
  void WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return blocked_; });
  }
  // May be called more than once: ReleaseAndDrain and the destructor of DeliveryHold both do so.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool blocked_ = false;
  bool released_ = false;
};

// Holds the port's one delivery thread in a listener of its own client: the
// first subscription of the test, with a message that blocks its delivery.
class DeliveryHold {
 public:
  // When this returns with held() true, the delivery thread is inside the blocker, and whatever is
  // pushed afterwards queues up behind it. The first event is taken as its own, so no other client
  // may subscribe earlier in the test.
  explicit DeliveryHold(ScriptedService& service) : service_(service), holder_(9) {
    auto* blocking = new hox::EngineElementMessageHandler();
    blocking->listener_ = &blocker_;
    holder_.GetMessageHandler()->SetElementMessageHandler(blocking);
    subscribed_ = holder_.Subscribe("/browser/engines/hold");
    // Without a subscription no message would arrive and WaitUntilBlocked would never return.
    if (!subscribed_) return;
    event_ = service_.SubscribeEvents().at(0);
    service_.Push(Data(event_, R"({"uri":"/hold"})"));
    blocker_.WaitUntilBlocked();
  }
  // A test that ends early must not leave the thread held: the holder's
  // teardown waits for the delivery in progress.
  ~DeliveryHold() { blocker_.Release(); }

  // To be checked before anything else is used: if it is false, event_ is empty and nothing holds
  // the thread.
  bool held() const { return subscribed_; }
  const hox::EngineClient& holder() const { return holder_; }

  // Lets the thread go on; true once everything queued behind the hold has
  // been delivered (shown by a message for the holder pushed last).
  bool ReleaseAndDrain() {
    blocker_.Release();
    service_.Push(Data(event_, R"({"uri":"/hold","cacheUsed":2})"));
    // The first call came from the message that blocked, the second comes from the one just
    // pushed. The count fits a single drain for each hold.
    return ScriptedService::WaitFor([this] { return blocker_.Calls() == 2; });
  }

 private:
  ScriptedService& service_;
  // Declared before holder_ and so destroyed after it: the holder's message handler points to this
  // listener until the client is gone.
  BlockingListener blocker_;
  hox::EngineClient holder_;
  bool subscribed_ = false;
  std::string event_;
};

TEST_F(SubscriptionTest, LateMessagesNeverReachADestroyedClient) {
  // Both clients share the port's subscription client and so its one
  // delivery thread, which the first client's listener holds up while the
  // second client receives its acknowledgement and data and is destroyed.
  DeliveryHold hold(service_);
  ASSERT_TRUE(hold.held());

  auto doomed = MakeClient();
  ASSERT_TRUE(doomed->Subscribe("/browser/engines/late"));
  // Event 0 belongs to the hold, so the doomed client's subscription is number 1.
  const std::string event = service_.SubscribeEvents().at(1);
  service_.Push(Data(event, R"({"uri":"/browser/engines/late","cacheUsed":9})"));
  service_.Push(Gone(event));
  EXPECT_THAT(doomed->GetSubscribedUris(), ElementsAre("/browser/engines/late"))
      << "the end of the subscription is not delivered yet";
  // Destroyed while its data and the end of its subscription are still queued. Delivery must find
  // out later that the receiver is gone and not touch it.
  doomed.reset();

  // The drain makes the empty log below meaningful: the doomed client's messages were queued
  // before the final one and have therefore been passed over by now, not merely delayed.
  ASSERT_TRUE(hold.ReleaseAndDrain());
  EXPECT_TRUE(Subscribed(hold.holder(), "/browser/engines/hold"));
  EXPECT_THAT(element_listener_.log.Calls(), IsEmpty());
}

// A subscription the service has answered counts from the answer on, also
// while the delivery thread, busy elsewhere, has not yet passed its
// acknowledgement on: a client that stops then still ends it at the service.
TEST_F(SubscriptionTest, AnAnsweredSubscriptionCanBeEndedBeforeItsAcknowledgementIsDelivered) {
  DeliveryHold hold(service_);
  ASSERT_TRUE(hold.held());

  auto client = MakeClient();
  ASSERT_TRUE(client->Subscribe("/browser/engines/a"));
  // Checked without WaitFor on purpose: the delivery thread is held, so the entry can only come
  // from Subscribe itself.
  EXPECT_TRUE(Subscribed(*client, "/browser/engines/a"));
  EXPECT_TRUE(client->Unsubscribe("/browser/engines/a"));
  EXPECT_EQ(1u, service_.UnsubscribeEvents().size());
  EXPECT_THAT(client->GetSubscribedUris(), IsEmpty());

  // The acknowledgement delivered after the end records nothing again.
  ASSERT_TRUE(hold.ReleaseAndDrain());
  EXPECT_THAT(client->GetSubscribedUris(), IsEmpty());
}

// Each of the 4 threads uses 10 URIs of its own, t0r0 to t3r9. That makes 40 different
// subscriptions, and the sums below can be exact whatever the interleaving.
TEST_F(SubscriptionTest, OneClientSharedByManyThreads) {
  // Preparation, subscriptions and acknowledgements all race here: the first
  // calls of every thread prepare the same fresh client while the library's
  // thread records acknowledgements.
  auto client = MakeClient();
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The client is captured by reference, which
    // holds because all threads are joined before it goes out of scope.
    threads.emplace_back([this, &client, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string uri =
            "/browser/engines/t" + std::to_string(t) + "r" + std::to_string(round);
        EXPECT_EQ(service_.port(), client->GetPort());
        EXPECT_TRUE(client->Subscribe(uri)) << uri;
        client->Unsubscribe(uri);  // acknowledged by now or not: either is fine
        // The result is dropped; the call is there to read the list while other threads change it.
        client->GetSubscribedUris();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kRounds),
            service_.SubscribeEvents().size());
  // Every acknowledgement arrives; what Unsubscribe missed is still listed.
  ASSERT_TRUE(ScriptedService::WaitFor([&] {
    // A URI is either still listed or was ended at the service, so the two counts settle at 40. If
    // 25 were ended in the threads, for example, 15 remain listed.
    return client->GetSubscribedUris().size() + service_.UnsubscribeEvents().size() ==
           static_cast<std::size_t>(kThreads * kRounds);
  }));
  client->UnsubscribeAll();
  EXPECT_THAT(client->GetSubscribedUris(), IsEmpty());
  // Again 40 and not more: UnsubscribeAll ended just the remaining ones, and no URI was ended
  // twice.
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kRounds),
            service_.UnsubscribeEvents().size());
}

// An empty query leaves the resource's URI as it is; any other is appended after "/?", in front of
// the '#' suffix. The two are separate entries in the client's list.
TEST_F(SubscriptionTest, ResettablesFollowedWithAndWithoutQuery) {
  setenv("FACTORYRESETCONTROLLER_SERVICE_PORT",
         std::to_string(service_.port()).c_str(), 1);
  hox::ResettableClient client(9);
  ASSERT_TRUE(client.SubscribeToResource(""));
  ASSERT_TRUE(client.SubscribeToResource("name=browser_reset"));
  const auto events = service_.SubscribeEvents();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(0u, events[0].rfind("/factoryresetcontroller/resettables#", 0)) << events[0];
  EXPECT_EQ(0u, events[1].rfind("/factoryresetcontroller/resettables/?name=browser_reset#", 0))
      << events[1];
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return client.GetSubscribedUris().size() == 2; }));
  // TearDown clears only the browser's port variable, so a test that sets another one clears it
  // itself.
  unsetenv("FACTORYRESETCONTROLLER_SERVICE_PORT");
}

// A result other than 0 from WillPrepare is passed on by Prepare and logged. Subscribe and
// SendHttpRequest then refuse with false and a null pointer, and nothing is sent to the service.
TEST_F(SubscriptionTest, FailedPreparationIsNoSubscription) {
  class Unpreparable : public hox::HoxClient {
   public:
    Unpreparable() : hox::HoxClient(9, nullptr) {}
    int WillPrepare() override { return 7; }
  } client;
  EXPECT_EQ(7, client.Prepare());
  EXPECT_FALSE(client.Subscribe("/browser/engines"));
  EXPECT_EQ(nullptr, client.SendHttpRequest("/browser/engines"));
  EXPECT_THAT(Log(), HasSubstr(" failed to WillPrepare() ->7"));
  EXPECT_THAT(service_.Frames(), IsEmpty());
}

// The client follows one input target at a time: subscribing to b ends a at the service first. The
// input-state class is followed beside the target and does not replace it.
TEST_F(SubscriptionTest, TouchClientFollowsOneTargetAndOneStateClass) {
  setenv("INPUT_SERVICE_PORT", std::to_string(service_.port()).c_str(), 1);
  hox::HoxTouchClient client(9);

  EXPECT_FALSE(client.Subscribe()) << "nothing remembered yet";
  EXPECT_FALSE(client.Subscribe("")) << "empty URI";
  ASSERT_TRUE(client.Subscribe("/input/inputTargets/a"));
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(client, "/input/inputTargets/a"); }));
  ASSERT_TRUE(client.Subscribe("/input/inputTargets/b"));
  EXPECT_EQ(1u, service_.UnsubscribeEvents().size()) << "a was dropped";
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(client, "/input/inputTargets/b"); }));
  EXPECT_FALSE(Subscribed(client, "/input/inputTargets/a"));

  // The input target names its input-state class.
  ScriptedService::Answer target;
  target.body = R"({"status":"ok","data":{"uri":"/input/inputTargets/b",
                   "inputStateClass":{"uri":"/input/inputStateClasses/7"}}})";
  // Queued before the call that fetches the target, since the service answers that request with
  // it.
  service_.Queue(target);
  EXPECT_EQ(0, client.SubscribeToInputStateClassFromInputTarget());
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Subscribed(client, "/input/inputStateClasses/7"); }));

  // Malformed answers end the attempt quietly.
  const char* const malformed[] = {
      R"({"status":"ok"})",
      R"({"status":"ok","data":"x"})",
      R"({"status":"ok","data":{"inputStateClass":"x"}})",
      R"({"status":"ok","data":{"inputStateClass":{}}})",
      R"({"status":"ok","data":{"uri":"/input/inputTargets/b"}})",
  };
  for (const char* body : malformed) {
    ScriptedService::Answer answer;
    answer.body = body;
    service_.Queue(answer);
    // The result is 0 here as well as after the successful attempt above, so it does not tell
    // whether a subscription was made. Only the list of URIs shows that.
    EXPECT_EQ(0, client.SubscribeToInputStateClassFromInputTarget()) << body;
  }
  // Target b and state class 7: the malformed answers neither added a subscription nor ended one.
  EXPECT_EQ(2u, client.GetSubscribedUris().size());
  unsetenv("INPUT_SERVICE_PORT");
}

}  // namespace
}  // namespace hox_test
