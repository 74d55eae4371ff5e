// Bindings, notifiers and proxy members against a recording client manager:
// identity, registration, event routing, the sample cache and its policies,
// and the log lines of the failure paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ara/com/internal/someip_binding/ara_com_someip_proxy_factory.h"
#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/odometry/odometry_proxy_someip_binding.h"
#include "drn/services/positioning/positioning_proxy_someip_binding.h"
#include "drn/services/powertrain/powertrain_proxy_someip_binding.h"
#include "log_capturing_test.h"
#include "thread_pool_drain.h"
#include "tlv_builder.h"

namespace {

using namespace telvo_test;
using ara::com::SubscriptionState;
using ara::com::internal::someip_binding::AraComSomeIpProxyInterface;
using ara::com::internal::someip_binding::ProxyBindingIdentity;
using ara::com::internal::someip_binding::SomeIpMessageHeader;
using someip_posix_common::someip::serialization::Deserializer;
namespace gnss = drn::services::gnss;
namespace odometry = drn::services::odometry;

// Records every call in one sequence shared with the test's own doubles.
class RecordingClientManager : public ara::com::internal::someip_binding::AraComSomeIpBindingClientManagerInterface {
 public:
  // This fixed id is the third part of the identities the tests look up, as in (0x601C, 1, 5).
  std::uint16_t RequestClientId() override { return 5; }
  // The map shares ownership, so a registered binding stays alive until it is deregistered, even
  // when nobody else holds it. A second registration under the same identity replaces the first.
  void RegisterProxyBinding(const ProxyBindingIdentity& identity, std::shared_ptr<AraComSomeIpProxyInterface> b) override {
    std::lock_guard<std::mutex> lock(mutex);
    registered[identity] = std::move(b);
  }
  void DeRegisterProxyBinding(const ProxyBindingIdentity& identity) override {
    std::lock_guard<std::mutex> lock(mutex);
    registered.erase(identity);
  }
  void SubscribeEvent(std::uint16_t s, std::uint16_t i, std::uint16_t e) override { Note("subscribe", s, i, e); }
  void UnsubscribeEvent(std::uint16_t s, std::uint16_t i, std::uint16_t e) override { Note("unsubscribe", s, i, e); }
  bool SendMethodRequest(std::uint16_t, ara_common::memory::MemoryBufferPtr) override { return true; }

  // Ids are written in decimal: service 0x601C, instance 1 and event 0xC010 become 24604/1/49168.
  // Public so that other doubles can add their own steps to the same sequence.
  void Note(const char* what, std::uint16_t s, std::uint16_t i, std::uint16_t e) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::string(what) + " " + std::to_string(s) + "/" + std::to_string(i) + "/" + std::to_string(e));
  }

  // Guards both containers against calls from several threads. The tests read them without it, at
  // points where no thread of their own is running.
  std::mutex mutex;
  std::map<ProxyBindingIdentity, std::shared_ptr<AraComSomeIpProxyInterface>> registered;
  std::vector<std::string> calls;
};

class BindingTest : public LogCapturingTest {
 protected:
  // Sets what the routing tests need: the service, the event, which travels in the method id
  // field, and the message type. Tests that look at other fields, such as session or length, fill
  // them in afterwards.
  static SomeIpMessageHeader Notification(std::uint16_t service, std::uint16_t event) {
    SomeIpMessageHeader header;
    header.service_id_ = service;
    header.method_id_ = event;
    header.message_type_ = someip_posix_common::someip::kNotification;
    return header;
  }
  static Deserializer Payload(const Bytes& bytes) { return Deserializer(bytes); }

  // The factories, bindings and proxies are locals of the test bodies and refer to these members,
  // so they are gone before the fixture destroys them.
  RecordingClientManager client_manager_;
  gnss::resources::GNSSResourceManager gnss_resources_;
  odometry::resources::OdometryResourceManager odometry_resources_;
};

using GnssFactory = ara::com::internal::someip_binding::AraComSomeIpProxyFactory<
    gnss::resources::GNSSProxyResourceManager, gnss::proxy::GNSSProxy,
    gnss::internal::someip_binding::GNSSProxySomeIpBinding>;
using OdometryFactory = ara::com::internal::someip_binding::AraComSomeIpProxyFactory<
    odometry::resources::OdometryProxyResourceManager, odometry::proxy::OdometryProxy,
    odometry::internal::someip_binding::OdometryProxySomeIpBinding>;

TEST_F(BindingTest, IdentityAndRegistration) {
  auto binding = std::make_shared<gnss::internal::someip_binding::GNSSProxySomeIpBinding>(
      1, client_manager_, gnss_resources_.GetProxyResourceManager());
  // The client id 5 comes from the manager, so the identity is complete before Initialize is
  // called.
  EXPECT_EQ(ProxyBindingIdentity(0x601C, 1, 5), binding->GetIdentity());
  binding->Initialize();
  EXPECT_EQ(1u, client_manager_.registered.count(ProxyBindingIdentity(0x601C, 1, 5)));
  binding->DeInitialize();
  EXPECT_TRUE(client_manager_.registered.empty());

  // Initialize has to hand the manager a shared_ptr to the binding itself. No shared_ptr owns this
  // stack object, so that throws, and it must throw before anything is registered.
  gnss::internal::someip_binding::GNSSProxySomeIpBinding unshared(1, client_manager_,
                                                                  gnss_resources_.GetProxyResourceManager());
  EXPECT_THROW(unshared.Initialize(), std::bad_weak_ptr);
  EXPECT_TRUE(client_manager_.registered.empty());
}

TEST_F(BindingTest, HandleOfAnotherServiceIsRefused) {
  // The handle carries the factory that creates the implementation, so a GNSS proxy built from
  // this one is given an odometry implementation and the cast in its constructor fails.
  OdometryFactory factory(client_manager_, odometry_resources_.GetProxyResourceManager());
  ara::com::HandleType handle(ara::com::InstanceIdentifier(1), &factory);
  EXPECT_THROW(gnss::proxy::GNSSProxy proxy(handle), std::bad_cast);
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kFatal, "Casting to the concrete proxy implementation failed."));
  // After the exception, nothing the factory created may be left registered.
  EXPECT_TRUE(client_manager_.registered.empty());
}

TEST_F(BindingTest, NewestNKeepsTheNewerSampleOnly) {
  GnssFactory factory(client_manager_, gnss_resources_.GetProxyResourceManager());
  auto proxy = std::make_shared<gnss::proxy::GNSSProxy>(ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
  // Creating the proxy registers its binding. Taking it from the manager lets the test play the
  // receiving side; at() throws if the registration did not happen.
  auto binding = client_manager_.registered.at(ProxyBindingIdentity(0x601C, 1, 5));
  proxy->positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  EXPECT_EQ(std::vector<std::string>{"subscribe 24604/1/49168"}, client_manager_.calls);
  // Two samples arrive before the first Update, but the cache holds one, so counter 1 is pushed
  // out and counter 2 remains.
  for (std::uint32_t counter : {1u, 2u}) {
    binding->HandleEventNotification(Notification(0x601C, 0xC010), Payload(Array({Sized(Item(2, 1, U32(counter)))})));
  }
  DrainThreadPool("");
  EXPECT_TRUE(proxy->positions.Update());
  ASSERT_EQ(1u, proxy->positions.GetCachedSamples().size());
  EXPECT_EQ(2u, (*proxy->positions.GetCachedSamples()[0]).at(0).messageCounter.value());
  // With nothing new since the last call, Update returns false, and under kNewestN it also empties
  // the visible samples.
  EXPECT_FALSE(proxy->positions.Update());
  EXPECT_TRUE(proxy->positions.GetCachedSamples().empty());
  proxy->positions.Unsubscribe();
  // The local binding pointer is still held here, so the empty map shows that the proxy's end
  // removes the registration, not the end of the binding.
  proxy.reset();
  EXPECT_TRUE(client_manager_.registered.empty());
}

TEST_F(BindingTest, UpdateUnderBothPolicies) {
  struct Case {
    ara::com::EventCacheUpdatePolicy policy;
    std::size_t cache_size;
    std::vector<std::vector<std::uint32_t>> rounds;  // notifications before each Update
    std::vector<std::uint32_t> visible;              // after the last Update
    // What the final Update returns: true if samples arrived since the one before, even when older
    // ones are still visible.
    bool last_result;
  };
  // Under kNewestN each Update replaces the visible samples with the new ones, so {1,2} then {3}
  // shows 3, and an empty round shows nothing. Under kLastN new samples are added and the oldest
  // fall out at the cache size: {1,2} then {3,4} with size 3 shows 2, 3, 4, and an empty round
  // keeps 1. The order is oldest first in both.
  const Case cases[] = {
      {ara::com::EventCacheUpdatePolicy::kNewestN, 3, {{1, 2}, {3}}, {3}, true},
      {ara::com::EventCacheUpdatePolicy::kNewestN, 3, {{1, 2}, {}}, {}, false},
      {ara::com::EventCacheUpdatePolicy::kNewestN, 2, {{1, 2, 3}}, {2, 3}, true},
      {ara::com::EventCacheUpdatePolicy::kLastN, 3, {{1, 2}, {3, 4}}, {2, 3, 4}, true},
      {ara::com::EventCacheUpdatePolicy::kLastN, 3, {{1}, {}}, {1}, false},
  };
  GnssFactory factory(client_manager_, gnss_resources_.GetProxyResourceManager());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy) * 100 + c.cache_size);
    // A new proxy for each case starts without samples from the case before. All of them use the
    // same identity, so the lookup below gives the binding of the current one.
    gnss::proxy::GNSSProxy proxy(ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
    auto binding = client_manager_.registered.at(ProxyBindingIdentity(0x601C, 1, 5));
    proxy.positions.Subscribe(c.policy, c.cache_size);
    bool result = false;
    for (const auto& round : c.rounds) {
      for (std::uint32_t counter : round) {
        binding->HandleEventNotification(Notification(0x601C, 0xC010), Payload(Array({Sized(Item(2, 1, U32(counter)))})));
      }
      // Update follows directly, without draining the pool, so a sample has to be in the cache by
      // the time HandleEventNotification returns.
      result = proxy.positions.Update();
    }
    EXPECT_EQ(c.last_result, result);
    std::vector<std::uint32_t> visible;
    for (const auto& sample : proxy.positions.GetCachedSamples()) visible.push_back((*sample).at(0).messageCounter.value());
    EXPECT_EQ(c.visible, visible);
    proxy.positions.Unsubscribe();
    binding.reset();
  }
  DrainThreadPool("");
}

TEST_F(BindingTest, ReceiveHandlerBecomesActiveWithTheNextTaskAndEmptyOneIsRefused) {
  GnssFactory factory(client_manager_, gnss_resources_.GetProxyResourceManager());
  gnss::proxy::GNSSProxy proxy(ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
  auto binding = client_manager_.registered.at(ProxyBindingIdentity(0x601C, 1, 5));
  proxy.positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  std::atomic<int> calls{0};
  // Setting a handler does not call it, although the subscription is already active; calls stays 0
  // until a notification comes in.
  proxy.positions.SetReceiveHandler([&calls] { ++calls; });
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kInfo, "SetReceiveHandler:117: Receive Handler has been set."));
  // An empty function is refused with an error and must not displace the handler set before; the
  // count of 1 further down depends on that one still being in place.
  proxy.positions.SetReceiveHandler(ara::com::EventReceiveHandler());
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError, "SetReceiveHandler:119: Invalid EventReceiveHandler."));
  EXPECT_EQ(0, calls.load());
  binding->HandleEventNotification(Notification(0x601C, 0xC010), Payload(Array({Sized(Item(2, 1, U32(1)))})));
  // Two workers: wait for the handler itself, not for a later marker task.
  for (int i = 0; i < 2000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, calls.load());
  DrainThreadPool("");
  proxy.positions.Unsubscribe();
}

// A client that unsubscribes and subscribes again on its own thread while
// the receiving thread floods notifications and the handler walks the
// visible samples: no sample the handler reads may be freed under it.
TEST_F(BindingTest, UnsubscribeWaitsForTheRunningReceiveHandler) {
  GnssFactory factory(client_manager_, gnss_resources_.GetProxyResourceManager());
  gnss::proxy::GNSSProxy proxy(ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
  auto binding = client_manager_.registered.at(ProxyBindingIdentity(0x601C, 1, 5));
  std::atomic<std::uint64_t> records_read{0};
  // Used for the first subscription and by the client thread for each later one, so every new
  // subscription gets its handler again.
  auto subscribe = [&] {
    proxy.positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
    proxy.positions.SetReceiveHandler([&] {
      // Several notifications can be covered by one Update, so a later handler run may find
      // nothing new and leaves early.
      if (!proxy.positions.Update()) return;
      std::uint64_t sum = 0;
      // This walk is the critical stretch: Unsubscribe on the client thread must not release these
      // samples until the handler has returned.
      for (const auto& sample : proxy.positions.GetCachedSamples()) {
        for (const auto& record : *sample) sum += record.messageCounter.value();
      }
      // Grows by one for each run that read something, not by the number of records. An intact
      // sample has the counters 1, 2 and 3, so its sum is 6 and never 0.
      records_read += sum > 0 ? 1 : 0;
    });
  };
  subscribe();
  std::atomic<bool> stop{false};
  // Keeps sending whether or not a subscription exists at that moment, so notifications also meet
  // the gap between Unsubscribe and the next Subscribe.
  std::thread flood([&] {
    const Bytes payload = Array({Sized(Item(2, 1, U32(1))), Sized(Item(2, 1, U32(2))), Sized(Item(2, 1, U32(3)))});
    // About 5,000 a second: faster than the pool drains would only queue tasks.
    while (!stop.load()) {
      binding->HandleEventNotification(Notification(0x601C, 0xC010), Payload(payload));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread client([&] {
    while (!stop.load()) {
      // No pause between the two calls, so that Unsubscribe often meets a handler in the middle of
      // its run.
      proxy.positions.Unsubscribe();
      subscribe();
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  // Both threads use the proxy and the locals by reference, so they are joined before anything is
  // taken down.
  flood.join();
  client.join();
  DrainThreadPool("");
  // The client's loop ends with a subscribe, so one subscription is still open. It is ended while
  // records_read, which the handler captures by reference, still exists.
  proxy.positions.Unsubscribe();
  // Without this check the test would also succeed if the handler had never seen a sample.
  EXPECT_GT(records_read.load(), 0u);
}

TEST_F(BindingTest, RoutingTableOfTheFifteenEvents) {
  struct Service {
    // Keeps the binding alive, and with it the notifiers whose raw pointers the functions in
    // caches hold.
    std::shared_ptr<AraComSomeIpProxyInterface> binding;
    std::uint16_t service_id;
    std::vector<std::function<std::size_t()>> caches;  // per field, its notifier's cached samples
  };
  // Declared before the bindings that refer to them, so they are destroyed after them.
  drn::services::positioning::resources::PositioningResourceManager positioning_resources;
  drn::services::powertrain::resources::PowertrainResourceManager powertrain_resources;
  auto g = std::make_shared<gnss::internal::someip_binding::GNSSProxySomeIpBinding>(1, client_manager_,
                                                                                   gnss_resources_.GetProxyResourceManager());
  auto o = std::make_shared<odometry::internal::someip_binding::OdometryProxySomeIpBinding>(
      1, client_manager_, odometry_resources_.GetProxyResourceManager());
  auto p = std::make_shared<drn::services::positioning::internal::someip_binding::PositioningProxySomeIpBinding>(
      1, client_manager_, positioning_resources.GetProxyResourceManager());
  auto w = std::make_shared<drn::services::powertrain::internal::someip_binding::PowertrainProxySomeIpBinding>(
      1, client_manager_, powertrain_resources.GetProxyResourceManager());
  // One member serves as subscriber for all fifteen notifiers; the check looks at the caches, not
  // at what the member receives.
  ara::com::internal::ProxyEventBase member(nullptr);
  // Subscribes the notifier and returns a function that reads its cache size, which lets notifiers
  // of different types sit in one vector.
  auto subscribe = [&member](auto* notifier) {
    notifier->Subscribe(&member, ara::com::EventCacheUpdatePolicy::kNewestN, 4);
    return [notifier] { return notifier->GetCacheSize(); };
  };
  // The order within each list matters: position k stands for event 0xC010 + 0x10 * k. The third
  // GNSS notifier belongs to 0xC030 and the seventh odometry notifier to 0xC070. A new field has
  // to be added at the position of its event.
  std::vector<Service> services = {
      {g, 0x601C, {subscribe(g->GetFieldNotifierPositions()), subscribe(g->GetFieldNotifierPosGnssSatInfos()),
                   subscribe(g->GetFieldNotifierPositionsQuality())}},
      {o, 0x6017, {subscribe(o->GetFieldNotifierSpeeds()), subscribe(o->GetFieldNotifierVelocities()),
                   subscribe(o->GetFieldNotifierPose2D()), subscribe(o->GetFieldNotifierAdditionalVehicleMotionInformations()),
                   subscribe(o->GetFieldNotifierWheelCorrections()), subscribe(o->GetFieldNotifierAccelerations()),
                   subscribe(o->GetFieldNotifierAngularRates())}},
      {p, 0x601B, {subscribe(p->GetFieldNotifierPositions()), subscribe(p->GetFieldNotifierPosMapInfo())}},
      {w, 0x6050, {subscribe(w->GetFieldNotifierNotifications()), subscribe(w->GetFieldNotifierDisplayValues()),
                   subscribe(w->GetFieldNotifierStatus())}},
  };
  for (Service& service : services) {
    for (std::size_t k = 0; k < service.caches.size(); ++k) {
      SCOPED_TRACE(std::to_string(service.service_id) + " field " + std::to_string(k + 1));
      // Sizes are taken anew before each notification, because the caches keep the samples of the
      // earlier rounds.
      std::vector<std::size_t> before;
      for (auto& cache : service.caches) before.push_back(cache());
      // Four zero bytes have to be accepted as a sample by each of the fifteen types; a payload
      // that failed to decode would not be cached and the size would stay the same.
      service.binding->HandleEventNotification(Notification(service.service_id, static_cast<std::uint16_t>(0xC010 + 0x10 * k)),
                                               Payload(U32(0)));
      // Exactly the cache at position k may grow, and by one. Checking the others as well catches
      // an event routed to two notifiers or to the wrong one.
      for (std::size_t j = 0; j < service.caches.size(); ++j) EXPECT_EQ(before[j] + (j == k ? 1 : 0), service.caches[j]());
    }
  }
  // An event without an entry is dropped without a line.
  ClearLines();
  // 0xC040 is the first id after the three GNSS events. Notification and state update are both
  // tried, since each needs its own lookup.
  g->HandleEventNotification(Notification(0x601C, 0xC040), Payload(U32(0)));
  g->HandleEventSubscriptionStateUpdate(0xC040, SubscriptionState::kSubscribed);
  EXPECT_EQ(0u, lines_.size());
  DrainThreadPool("");
  // The drain's marker may run on one worker while another still runs a
  // notification of the member: wait for those before the member goes.
  ara::com::Runtime::getInstance()
      .RequestThreadPoolAssignment("", ara::com::InstanceIdentifier::ParseString(""))
      .RemoveTasks(&member);
}

TEST_F(BindingTest, SubscriptionWarningsAndUnsubscriptionOrder) {
  auto binding = std::make_shared<gnss::internal::someip_binding::GNSSProxySomeIpBinding>(
      1, client_manager_, gnss_resources_.GetProxyResourceManager());
  // Writes the state change into the manager's list, so its place relative to the subscribe and
  // unsubscribe calls can be checked.
  struct Recorder : ara::com::internal::someip_binding::ServiceProxySomeIpEventInterface {
    explicit Recorder(RecordingClientManager& m) : manager(m) {}
    void HandleEventNotification(Deserializer&&) override {}
    void HandleBufferOverflow(const SomeIpMessageHeader&) override {}
    void HandleEventSubscriptionStateUpdate(SubscriptionState state) override {
      // The zeros merely fill the format of Note; the last number is the state.
      manager.Note("state", 0, 0, static_cast<std::uint16_t>(state));
    }
    RecordingClientManager& manager;
  };
  Recorder first(client_manager_);
  Recorder second(client_manager_);
  binding->SubscribeEvent(0xC010, &first);
  // An event takes one handler at a time. The second is dropped with a warning, and the manager
  // sees no second subscribe.
  binding->SubscribeEvent(0xC010, &second);
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kWarn, "SubscribeEvent:31: Event with ID 49168 already subscribed! Subscription is dropped."));
  binding->UnsubscribeEvent(0xC010);
  // The entry is already gone, so this call gives a warning and reaches neither the manager nor a
  // handler.
  binding->UnsubscribeEvent(0xC010);
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kWarn,
                      "No subscription active for event with SOME/IP event ID 49168 active. Unsubscription is dropped."));
  // The manager is told to unsubscribe first, and the handler hears of the new state after that.
  // One line of each kind shows that the repeated calls left no trace.
  const std::vector<std::string> expected = {"subscribe 24604/1/49168", "unsubscribe 24604/1/49168", "state 0/0/1"};
  EXPECT_EQ(expected, client_manager_.calls);
}

TEST_F(BindingTest, NotifierLogLines) {
  auto binding = std::make_shared<gnss::internal::someip_binding::GNSSProxySomeIpBinding>(
      1, client_manager_, gnss_resources_.GetProxyResourceManager());
  auto* notifier = binding->GetFieldNotifierPositions();
  // Called before any Subscribe, so there is no member to pass the state to; the notifier logs an
  // error and carries on.
  notifier->HandleEventSubscriptionStateUpdate(SubscriptionState::kSubscribed);
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                      "Routing of event subscription state update failed. No subscription found for event 'Positions'"));
  ara::com::internal::ProxyEventBase member(nullptr);
  EXPECT_TRUE(notifier->Subscribe(&member, ara::com::EventCacheUpdatePolicy::kNewestN, 1));
  // Subscribing again is refused even for the same member with the same settings, and the first
  // subscription stays in force.
  EXPECT_FALSE(notifier->Subscribe(&member, ara::com::EventCacheUpdatePolicy::kNewestN, 1));
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kWarn, "GNSS: Positions is already subscribed. Subscription ignored."));
  // These four bytes do not decode as positions. The failure is logged twice, once for the struct
  // and once for the event, and nothing enters the cache.
  binding->HandleEventNotification(Notification(0x601C, 0xC010), Payload({0, 0, 0, 9}));
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError, "Deserialization failed for DT_positions_struct."));
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError, "Deserialization error occurred for event 'positions'."));
  EXPECT_EQ(0u, notifier->GetCacheSize());
  // An overflow is reported from the header alone, so the fields that the message prints are set
  // here: session 7 appears as 0x0007, the length in decimal.
  SomeIpMessageHeader header = Notification(0x601C, 0xC010);
  header.session_id_ = 7;
  header.length_ = 70000;
  binding->HandleEventNotificationBufferOverflow(header);
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                      "Notification of event 'positions' (service 0x601C, event 0xC010, session 0x0007, length 70000) "
                      "exceeds the receive buffer. Dropped."));
  notifier->Unsubscribe();
  // The member's state has to be updated by the time Unsubscribe returns; the pool is drained only
  // afterwards.
  EXPECT_EQ(member.GetSubscriptionState(), SubscriptionState::kNotSubscribed);
  DrainThreadPool("");
}

}  // namespace
