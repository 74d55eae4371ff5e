// Service discovery through the runtime's binding pool, against a real
// someipd_posix and a vehicle played by the test on 127.0.0.2 (SOME/IP-SD
// offers with their UDP endpoints). Runs in private namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/exceptions.h"
#include "ara/com/runtime.h"
#include "ara/com/internal/someip_binding/someip_client_manager.h"
#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "sd_message.h"
#include "test_time_scale.h"
#include "tlv_builder.h"

namespace {

using drn::services::gnss::proxy::GNSSProxy;

// Fixture with three parties: the daemon as a child process, the vehicle as two UDP sockets of the
// test, and the process-wide runtime as the application. A test body calls Start itself, not
// through SetUp, because the daemon's configuration differs from test to test. Offer, Acknowledge
// and Notify then speak for the vehicle, and NextSubscribe listens for what the daemon asks of it.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Starts the daemon with `extra` JSON members added to its configuration,
  // and the runtime against it.
  void Start(const std::string& extra) {
    // Returns once the daemon has reported itself ready, so the runtime initialized below finds it
    // running.
    StartDaemon(extra);

    vehicle_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The vehicle has a loopback address of its own, so that it and the daemon can both use the
    // service discovery port 30490 on one host.
    sockaddr_in address = Address("127.0.0.2", 30490);
    ASSERT_EQ(0, ::bind(vehicle_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    vehicle_data_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // This is the port Offer announces for instance 1 (30508 + 1), so requests for that instance
    // arrive on this socket.
    address = Address("127.0.0.2", 30509);
    ASSERT_EQ(0, ::bind(vehicle_data_, reinterpret_cast<sockaddr*>(&address), sizeof address));

    std::ofstream("/tmp/discovery_app.json") << "{\"log_level\": 5}";
    // Set before the runtime is initialized, so lines logged during its start are kept too. The
    // hook can run on a thread of the runtime while the test counts lines, hence the lock.
    ara::log::SetCaptureHook([this](const std::string&, ara::log::LogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, text});
    });
    ara::com::Runtime::getInstance().Initialize("/tmp/discovery_app.json");
  }

  // The daemon alone, its standard error in /tmp/someipd_discovery.log.
  void StartDaemon(const std::string& extra) {
    {
      // The inner scope closes the file before the fork, so the daemon reads it complete. `extra`
      // follows a member and therefore starts with a comma: `, "client_id_result": 8` gives
      // `{"find_wait_ms": 150, "client_id_result": 8}`.
      std::ofstream config("/tmp/someipd_discovery.json");
      config << "{\"find_wait_ms\": 150" << extra << "}";
    }
    // The pipe takes the daemon's standard output; reading its first line is how the test waits
    // for the daemon to be up.
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::dup2(out[1], 1);
      // Opened for appending, so a daemon started again within a test adds to the log of the one
      // before.
      int log = ::open("/tmp/someipd_discovery.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) ::dup2(log, 2);
      ::execl(SOMEIPD_POSIX, "someipd_posix", "--config", "/tmp/someipd_discovery.json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char line[64] = {};
    // With the parent's write end closed above, a child that exits without a word (127 when the
    // exec fails) gives a read of 0 and a failed assertion instead of a wait without end.
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
    ::close(out[0]);
    ASSERT_EQ(0, std::string(line).find("someipd_posix ready"));
  }

  void StopDaemon() {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    // The process has been reaped, so TearDown must not signal or wait for this pid again.
    daemon_ = -1;
  }

  // The runtime goes first, while the daemon still runs, and the hook after it, because the hook
  // refers to this fixture's members. DaemonAnswers also calls this by hand between its cases.
  void TearDown() override {
    ara::com::Runtime::getInstance().Deinitialize();
    ara::log::SetCaptureHook(nullptr);
    if (vehicle_ >= 0) ::close(vehicle_);
    if (vehicle_data_ >= 0) ::close(vehicle_data_);
    // Only a real pid may get here: kill with -1 would signal every process the test is allowed to
    // signal.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  static sockaddr_in Address(const char* ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
  }

  // The vehicle offers (ttl > 0) or stops offering (ttl 0) a GNSS instance.
  void Offer(std::uint16_t instance, std::uint32_t ttl, std::uint8_t major = 3) {
    // Each instance gets its own port: instance 1 is offered at 30509, where vehicle_data_
    // listens, and instance 2 at 30510. A stop offer is the same entry with TTL 0.
    someipd::SdEntry entry;
    entry.type = someipd::kOfferService;
    entry.count1 = 1;
    entry.service = 0x601C;
    entry.instance = instance;
    entry.major = major;
    entry.ttl = ttl;
    std::vector<std::uint8_t> datagram = someipd::BuildSdMessage(
        ++session_, 0xC0, {entry}, {someipd::SdEndpoint{0x7F000002, 0x11, static_cast<std::uint16_t>(30508 + instance)}});
    sockaddr_in daemon = Address("127.0.0.1", 30490);
    ::sendto(vehicle_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon);
  }

  // The next SubscribeEventgroup entry the daemon sends the vehicle (finds
  // are skipped), with where it came from; false after `seconds`.
  bool NextSubscribe(someipd::SdMessage& message, sockaddr_in& from, double seconds) {
    // The deadline is checked between receives of at most 50 ms each, so a silent daemon delays
    // the return by little more than that. `message` and `from` are overwritten by skipped
    // datagrams too, so they mean something only when the result is true.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      timeval timeout{0, 50000};
      ::setsockopt(vehicle_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::uint8_t buffer[1500];
      socklen_t length = sizeof from;
      ssize_t size = ::recvfrom(vehicle_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      std::string error;
      // Only the first entry decides whether a message counts as a subscription. Entries with TTL
      // 0, which end a subscription, pass as well, so callers that need a live one check the TTL
      // themselves.
      if (size > 0 && someipd::ParseSdMessage(buffer, static_cast<std::size_t>(size), message, error) &&
          !message.entries.empty() && message.entries[0].type == someipd::kSubscribeEventgroup) {
        return true;
      }
    }
    return false;
  }

  // The vehicle acknowledges (ttl > 0) or refuses (ttl 0) a subscription.
  void Acknowledge(const someipd::SdEntry& subscribe, std::uint32_t ttl, const sockaddr_in& to) {
    // Starting from a copy of the subscription keeps its service, instance, major version and
    // eventgroup, which tie the answer to the request.
    someipd::SdEntry ack = subscribe;
    ack.type = someipd::kSubscribeEventgroupAck;
    // The message is built without options, so the entry must not refer to the endpoint option the
    // subscription carried.
    ack.count1 = 0;
    ack.ttl = ttl;
    std::vector<std::uint8_t> datagram = someipd::BuildSdMessage(++session_, 0xC0, {ack}, {});
    ::sendto(vehicle_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Counts the captured lines of exactly this level that contain `text` anywhere. Lines logged
  // before the call count too, unless lines_ was cleared.
  std::size_t Count(ara::log::LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.first == level && line.second.find(text) != std::string::npos;
    return n;
  }

  // The condition is tried at least once and then about every 5 ms, for 10 s before scaling.
  // Several callers send an offer or a notification inside it, so it must bear being repeated.
  static bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + headunit_test::Scaled(std::chrono::seconds(10));
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A notification of GNSS positions (one record with messageCounter
  // `counter`) from the vehicle's data endpoint of instance 1.
  void Notify(std::uint32_t counter, std::uint8_t protocol = 1, std::uint8_t interface = 3) {
    using namespace telvo_test;
    const Bytes payload = Array({Sized(Item(2, 1, U32(counter)))});
    // The first 16 bytes are the SOME/IP header; the payload follows directly.
    std::vector<std::uint8_t> message(16 + payload.size());
    someip_posix_common::someip::SomeIpMessageHeader header;
    header.service_id_ = 0x601C;
    header.method_id_ = 0xC010;
    // The SOME/IP length leaves out the first 8 header bytes (message id and the length itself),
    // so it is the other 8 plus the payload.
    header.length_ = static_cast<std::uint32_t>(8 + payload.size());
    header.session_id_ = static_cast<std::uint16_t>(counter);
    header.protocol_version_ = protocol;
    header.interface_version_ = interface;
    header.message_type_ = someip_posix_common::someip::kNotification;
    someip_posix_common::someip::WriteHeader(header, message.data());
    std::copy(payload.begin(), payload.end(), message.begin() + 16);
    // Port 30501 is the endpoint the daemon names in its subscriptions, as
    // SubscriptionPendingAcknowledgedRenewedAndRefused checks.
    sockaddr_in daemon = Address("127.0.0.1", 30501);
    ::sendto(vehicle_data_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon);
  }

  // Offers GNSS instance 1 until discovery finds it; false after 10 s.
  bool OfferedGnss(ara::com::ServiceHandleContainer& handles) {
    // The offer is sent again with each attempt, so success does not depend on the daemon having
    // handled the first one before the first search.
    return WaitFor([&] {
      Offer(1, 3);
      handles = GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
      return !handles.empty();
    });
  }

  // Subscribes positions (newest sample) and keeps the messageCounter of
  // the last sample the receive handler saw in `last_counter`.
  static void FollowCounter(GNSSProxy& proxy, std::atomic<std::uint32_t>& last_counter) {
    proxy.positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
    // Proxy and counter are captured by reference, so both must live as long as the handler can
    // run; the tests unsubscribe before they leave.
    proxy.positions.SetReceiveHandler([&proxy, &last_counter] {
      if (!proxy.positions.Update()) return;
      for (const auto& sample : proxy.positions.GetCachedSamples()) last_counter = sample->at(0).messageCounter.value();
    });
  }

  // Offers GNSS instance 1, waits for the daemon's subscription of
  // positions and acknowledges it; false when none came within `seconds`.
  bool OfferAndAcknowledge(double seconds) {
    Offer(1, 3);
    someipd::SdMessage subscribe;
    sockaddr_in from{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      // Listening for 0.2 s at a time repeats the offer well within its TTL of 3 s. An entry with
      // TTL 0 withdraws a subscription and is not acknowledged.
      if (NextSubscribe(subscribe, from, 0.2) && subscribe.entries[0].ttl > 0) {
        Acknowledge(subscribe.entries[0], 3, from);
        return true;
      }
      Offer(1, 3);
    }
    return false;
  }

  pid_t daemon_ = -1;
  int vehicle_ = -1;
  int vehicle_data_ = -1;
  // Session id of the last discovery message sent. Set to 0, it makes the next message carry 1
  // again, which together with the reboot flag looks like a restarted vehicle.
  std::uint16_t session_ = 0;
  // Guards lines_, which the capture hook fills and Count reads.
  std::mutex mutex_;
  std::vector<std::pair<ara::log::LogLevel, std::string>> lines_;
};

TEST_F(DiscoveryTest, InstancesOfferedGiveHandles) {
  Start("");
  Offer(1, 3);
  Offer(2, 3);
  // Offers are handled asynchronously, so the test waits until both instances are known before it
  // looks at single handles.
  ASSERT_TRUE(WaitFor([] { return GNSSProxy::FindService(ara::com::InstanceIdentifier::Any).size() == 2; }));
  ara::com::ServiceHandleContainer any = GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
  EXPECT_EQ(1, any[0].GetInstanceId().GetInstanceId());
  EXPECT_EQ(2, any[1].GetInstanceId().GetInstanceId());
  EXPECT_EQ(any[0].GetFactory(), any[1].GetFactory());
  // A search for one instance must leave out the other, although both are on offer.
  ara::com::ServiceHandleContainer specific = GNSSProxy::FindService(ara::com::InstanceIdentifier(2));
  ASSERT_EQ(1u, specific.size());
  EXPECT_EQ(2, specific[0].GetInstanceId().GetInstanceId());
  // A proxy type without a registered factory finds nothing.
  ara::com::internal::ProxyIdObject unknown;
  EXPECT_TRUE(ara::com::Runtime::getInstance()
                  .GetBindingPool()
                  .FindService("Other", &unknown, ara::com::InstanceIdentifier::Any)
                  .empty());
}

TEST_F(DiscoveryTest, OfferAndStopOfferEachRunOneUpdateTask) {
  Start("");
  auto& observers = GNSSProxy::findservice_observers_manager_;
  // The observers belong to the proxy class and outlive a single test, so updates are counted from
  // here rather than from zero.
  std::size_t before = observers.GetUpdateCount();
  Offer(1, 3);
  ASSERT_TRUE(WaitFor([&] { return observers.GetUpdateCount() == before + 1; }));
  Offer(1, 3);  // a repeated offer is no news
  Offer(1, 0);
  ASSERT_TRUE(WaitFor([&] { return observers.GetUpdateCount() == before + 2; }));
  EXPECT_TRUE(GNSSProxy::FindService(ara::com::InstanceIdentifier::Any).empty());
  // The first offer gives before + 1, the repeated one adds nothing and the stop offer gives
  // before + 2. Had the repeated offer counted, the stop offer would have brought a third update.
  EXPECT_EQ(before + 2, observers.GetUpdateCount());
}

TEST_F(DiscoveryTest, DaemonAnswers) {
  struct Case {
    const char* name;
    std::string config;
    // Compared below with the name noted in the catch block; null stands for an empty name.
    const char* exception;  // null: none
    const char* error_line;
    const char* debug_line;
  };
  // The result code set for the service picks the outcome: 8 throws, 2147483651 (0x80000003)
  // throws the access exception and logs an error, and another code such as 5 gives an empty list
  // with an error line. With no code set and nothing offered, the list is empty with only a debug
  // line.
  const Case cases[] = {
      {"not available", ", \"find_results\": {\"0x601C\": 8}", "BackendNotAvailableException", nullptr, nullptr},
      {"access denied", ", \"find_results\": {\"0x601C\": 2147483651}", "IamAccessDeniedException",
       "FindService request (0x601C, 0xFFFF) denied by identity and access management.", nullptr},
      {"other code", ", \"find_results\": {\"0x601C\": 5}", nullptr,
       "FindService request failed with return code 0x00000005. Returning an empty list of offered service instances.",
       nullptr},
      {"no entries", "", nullptr, nullptr, "FindService request returned without found service instances."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a daemon of its own, because the result codes come from the file it is
    // started with.
    Start(c.config);
    std::string thrown;
    ara::com::ServiceHandleContainer handles;
    try {
      handles = GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
    } catch (const ara::com::BackendNotAvailableException&) {
      thrown = "BackendNotAvailableException";
    } catch (const ara::com::IamAccessDeniedException& error) {
      thrown = "IamAccessDeniedException";
      EXPECT_STREQ("FindService", error.what());
    }
    EXPECT_EQ(c.exception ? c.exception : "", thrown);
    EXPECT_TRUE(handles.empty());
    if (c.error_line) {
      // Exactly one line is expected, which holds only because lines_ is emptied after each case.
      EXPECT_EQ(1u, Count(ara::log::LogLevel::kError, c.error_line));
    }
    if (c.debug_line) {
      EXPECT_EQ(1u, Count(ara::log::LogLevel::kDebug, c.debug_line));
    }
    // GoogleTest calls TearDown once more after the test body. The members are therefore reset
    // here, so that the second call neither closes descriptors nor signals a process that are
    // already gone.
    TearDown();
    daemon_ = -1;
    vehicle_ = -1;
    vehicle_data_ = -1;
    lines_.clear();
  }
}

TEST_F(DiscoveryTest, SubscriptionPendingAcknowledgedRenewedAndRefused) {
  Start("");
  Offer(1, 3);
  ara::com::ServiceHandleContainer handles;
  ASSERT_TRUE(WaitFor([&] {
    handles = GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
    return !handles.empty();
  }));
  GNSSProxy proxy(handles.front());
  proxy.positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  someipd::SdMessage subscribe;
  sockaddr_in daemon{};
  // Subscribing in the proxy is what makes the daemon send this entry; the vehicle then holds back
  // its answer, so the pending state can be observed.
  ASSERT_TRUE(NextSubscribe(subscribe, daemon, 10));
  // A reference into `subscribe`, valid only until the next NextSubscribe overwrites that message.
  // The acknowledgement below is sent before then.
  const someipd::SdEntry& entry = subscribe.entries[0];
  EXPECT_EQ(0xC010, entry.eventgroup);
  EXPECT_EQ(3, entry.major);
  someipd::SdEndpoint endpoint;
  ASSERT_TRUE(someipd::FindEndpoint(subscribe, entry, endpoint));
  EXPECT_EQ(0x7F000001u, endpoint.address);
  EXPECT_EQ(30501, endpoint.port);
  EXPECT_EQ(0x11, endpoint.protocol);
  ASSERT_TRUE(WaitFor([&] {
    return proxy.positions.GetSubscriptionState() == ara::com::SubscriptionState::kSubscriptionPending;
  }));
  Acknowledge(entry, 3, daemon);
  ASSERT_TRUE(WaitFor(
      [&] { return proxy.positions.GetSubscriptionState() == ara::com::SubscriptionState::kSubscribed; }));
  // Renewed before its TTL of 3 s runs out.
  auto acknowledged = std::chrono::steady_clock::now();
  // Nothing is offered or subscribed in between, so this entry is the daemon's own renewal.
  ASSERT_TRUE(NextSubscribe(subscribe, daemon, 3));
  EXPECT_LT(std::chrono::steady_clock::now() - acknowledged, std::chrono::seconds(3));
  // A refusal ends the subscription.
  Acknowledge(subscribe.entries[0], 0, daemon);
  ASSERT_TRUE(WaitFor(
      [&] { return proxy.positions.GetSubscriptionState() == ara::com::SubscriptionState::kNotSubscribed; }));
  proxy.positions.Unsubscribe();
}

TEST_F(DiscoveryTest, ClientIdRefusedByTheDaemon) {
  // The setting affects client ids only: discovery still succeeds, and the failure shows when the
  // proxy is constructed.
  Start(", \"client_id_result\": 8");
  Offer(1, 3);
  ara::com::ServiceHandleContainer handles;
  ASSERT_TRUE(WaitFor([&] {
    handles = GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
    return !handles.empty();
  }));
  EXPECT_THROW(GNSSProxy proxy(handles.front()), ara::com::BackendNotAvailableException);
}

// A vehicle that restarts (session ids from 1 again with the reboot flag)
// is subscribed anew: after a refusal at its next offer, after an
// acknowledgement at once rather than at the next renewal.
TEST_F(DiscoveryTest, RestartedVehicleIsSubscribedAgain) {
  Start("");
  ara::com::ServiceHandleContainer handles;
  ASSERT_TRUE(OfferedGnss(handles));
  GNSSProxy proxy(handles.front());
  std::atomic<std::uint32_t> last_counter{0};
  FollowCounter(proxy, last_counter);
  someipd::SdMessage subscribe;
  sockaddr_in daemon{};
  ASSERT_TRUE(NextSubscribe(subscribe, daemon, 5));
  // TTL 0 turns the acknowledgement into a refusal, so the restart below begins from an
  // unsubscribed state.
  Acknowledge(subscribe.entries[0], 0, daemon);
  ASSERT_TRUE(WaitFor(
      [&] { return proxy.positions.GetSubscriptionState() == ara::com::SubscriptionState::kNotSubscribed; }));

  // Restarted, offering once a second.
  session_ = 0;
  const auto restarted = std::chrono::steady_clock::now();
  bool subscribed = false;
  while (!subscribed && std::chrono::steady_clock::now() - restarted < std::chrono::milliseconds(1500)) {
    Offer(1, 3);
    // The wait of up to 1 s also sets the pace of the offers, one for each turn of the loop.
    subscribed = NextSubscribe(subscribe, daemon, 1.0) && subscribe.entries[0].ttl > 0;
  }
  ASSERT_TRUE(subscribed) << "no subscription within 1.5 s of the restart";
  Acknowledge(subscribe.entries[0], 3, daemon);
  ASSERT_TRUE(WaitFor(
      [&] { return proxy.positions.GetSubscriptionState() == ara::com::SubscriptionState::kSubscribed; }));

  // Restarted right after a renewal: the next renewal is a second away.
  ASSERT_TRUE(NextSubscribe(subscribe, daemon, 2));
  Acknowledge(subscribe.entries[0], 3, daemon);
  // The next offer carries session id 1 again while the subscription is still acknowledged, unlike
  // the first restart, which followed a refusal.
  session_ = 0;
  const auto restarted_again = std::chrono::steady_clock::now();
  Offer(1, 3);
  // The limit of 0.4 s is shorter than the second left until the regular renewal, so a
  // subscription seen here was caused by the restart.
  ASSERT_TRUE(NextSubscribe(subscribe, daemon, 0.4)) << "not subscribed anew at once";
  Acknowledge(subscribe.entries[0], 3, daemon);
  bool resumed = false;
  while (!resumed && std::chrono::steady_clock::now() - restarted_again < std::chrono::milliseconds(500)) {
    // No other notification in this test carries 7, so seeing it in the handler shows that samples
    // flow after the restart.
    Notify(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    resumed = last_counter.load() == 7;
  }
  EXPECT_TRUE(resumed) << "no sample within 0.5 s of the restart";
  proxy.positions.Unsubscribe();
}

// The daemon stops and starts again under a subscribed proxy: a getter in
// flight fails, the runtime connects again, claims its client id and
// subscription anew, and samples flow again.
TEST_F(DiscoveryTest, RestartedDaemonIsJoinedAgain) {
  Start("");
  ara::com::ServiceHandleContainer handles;
  ASSERT_TRUE(OfferedGnss(handles));
  GNSSProxy proxy(handles.front());
  std::atomic<std::uint32_t> last_counter{0};
  FollowCounter(proxy, last_counter);
  ASSERT_TRUE(OfferAndAcknowledge(5));
  // The notification is repeated until one gets through, which shows a working subscription before
  // the daemon is stopped.
  ASSERT_TRUE(WaitFor([&] {
    Notify(1);
    return last_counter.load() == 1;
  }));
  // The vehicle never answers this request.
  auto in_flight = proxy.positions.Get();

  StopDaemon();
  // Waiting first keeps a future that is never completed from blocking the test in get().
  ASSERT_EQ(std::future_status::ready, in_flight.wait_for(headunit_test::Scaled(std::chrono::seconds(5))));
  EXPECT_THROW(in_flight.get(), ara::com::ServiceNotAvailableException);
  // The proxy's subscription is kept, not dropped: it goes back to pending until a daemon and the
  // vehicle confirm it again.
  EXPECT_TRUE(WaitFor([&] {
    return proxy.positions.GetSubscriptionState() == ara::com::SubscriptionState::kSubscriptionPending;
  }));
  // Down for a while: the pause between attempts has grown meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Only the daemon is started anew; the vehicle's sockets, the runtime and the proxy stay as they
  // were, since joining again is the runtime's task.
  StartDaemon("");
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(OfferAndAcknowledge(3));
  bool resumed = false;
  while (!resumed && std::chrono::steady_clock::now() - restarted < std::chrono::seconds(3)) {
    // Counter 2 tells a new sample from the one with counter 1 received before the stop.
    Notify(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resumed = last_counter.load() == 2;
  }
  EXPECT_TRUE(resumed) << "no sample within 3 s of the restart";
  // One line for the loss and one for the recovery, however many attempts to connect failed in
  // between.
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError, "Connection to SOME/IP daemon lost."));
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kInfo, "Connection to SOME/IP daemon established again."));
  // The client id claimed again is the binding's: a getter reaches the
  // vehicle (which does not answer) instead of being refused.
  auto after = proxy.positions.Get();
  std::uint8_t request[64];
  timeval timeout{2, 0};
  ::setsockopt(vehicle_data_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t size = ::recv(vehicle_data_, request, sizeof request, 0);
  // A getter's request has no payload, so the datagram is the 16-byte header alone. Bytes 2 and 3
  // hold the method id, and 0x40 is the upper half of 0x4010, the getter that
  // OtherVersionsAreRefused calls.
  ASSERT_EQ(16, size);
  EXPECT_EQ(0x40, request[2]);
  proxy.positions.Unsubscribe();
}

// An application's connection to the daemon at the frame level, for asking
// many client ids without a round trip each.
class RawDaemonConnection {
 public:
  RawDaemonConnection() {
    // A SOCK_SEQPACKET socket keeps message boundaries, so one send is one frame and one recv
    // takes one frame, with no length prefix.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/tmp/someipd.42");
    // A constructor cannot use ASSERT, so the outcome is kept for the test to check through
    // connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawDaemonConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Asks `count` client ids at once; answers (code, id) per request, in order.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> Request(int count) {
    // All requests go out before an answer is read, so `count` must be small enough for both
    // directions to fit the socket's buffers; the tests ask at most 100.
    for (int i = 0; i < count; ++i) {
      const std::uint32_t seq = static_cast<std::uint32_t>(i);
      // A request is the type byte 1 and a big-endian 32-bit sequence number: number 258 would be
      // 1, 0, 0, 1, 2.
      const std::uint8_t frame[5] = {1, static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                     static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
      ::send(fd_, frame, sizeof frame, MSG_NOSIGNAL);
    }
    std::vector<std::pair<std::uint32_t, std::uint16_t>> answers;
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (int i = 0; i < count; ++i) {
      std::uint8_t answer[16];
      // An answer has 11 bytes: type, four of sequence number, four of result code and two of
      // client id. Another size, a timeout or a closed connection ends the reading, so callers
      // check how many answers came back.
      if (::recv(fd_, answer, sizeof answer, 0) != 11) break;
      // The bytes 0, 0, 0, 0, 1, 1 from offset 5 give code 0 and client id 0x0101. The sequence
      // number is not compared; pairing relies on the order of the answers.
      answers.emplace_back(static_cast<std::uint32_t>(answer[5] << 24 | answer[6] << 16 | answer[7] << 8 | answer[8]),
                           static_cast<std::uint16_t>(answer[9] << 8 | answer[10]));
    }
    return answers;
  }
  void Send(const std::vector<std::uint8_t>& frame) { ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL); }
  // The next frame, empty when none comes within 2 s.
  std::vector<std::uint8_t> Receive() {
    timeval timeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A frame longer than the buffer would be cut off by recv, so the buffer is larger than 64
    // KiB.
    std::vector<std::uint8_t> frame(70000);
    ssize_t size = ::recv(fd_, frame.data(), frame.size(), 0);
    frame.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return frame;
  }
  void Release(std::uint16_t id) {
    // Type 10 and the big-endian id. No answer is read for it, so the next Request can follow
    // directly.
    const std::uint8_t frame[3] = {10, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    ::send(fd_, frame, sizeof frame, MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Client ids: given back when a binding goes, never two live holders of one
// id over 70,000 request/release cycles on one connection, and a clear
// refusal once every id is held.
TEST_F(DiscoveryTest, ClientIdsComeBackAndRunOut) {
  Start("");
  // A manager of the test's own, apart from the runtime's, so that bindings can be made and
  // dropped without discovery or proxies.
  ara::com::internal::someip_binding::SomeIpClientManager manager{ara::com::configuration::Configuration()};
  ASSERT_TRUE(manager.Connect());
  drn::services::gnss::resources::GNSSResourceManager resources;
  using Binding = drn::services::gnss::internal::someip_binding::GNSSProxySomeIpBinding;
  auto held = std::make_shared<Binding>(1, manager, resources.GetProxyResourceManager());
  // This id stays taken for the whole test; every id handed out later is compared with it.
  const std::uint16_t held_id = held->GetClientId();
  ASSERT_NE(0, held_id);
  // Bindings that go give their ids back (counted below: all but the held
  // one are free again).
  for (int cycle = 0; cycle < 1000; ++cycle) {
    // The binding is destroyed at the end of each turn, which gives its id back before the next
    // one asks.
    auto binding = std::make_shared<Binding>(1, manager, resources.GetProxyResourceManager());
    ASSERT_NE(0, binding->GetClientId());
    ASSERT_NE(held_id, binding->GetClientId());
  }

  RawDaemonConnection raw;
  ASSERT_TRUE(raw.connected());
  int cycles = 0;
  // A client id has 16 bits, so 70,000 cycles are more than there are ids and force the daemon to
  // reuse released ones.
  while (cycles < 70000) {
    auto answers = raw.Request(100);
    ASSERT_EQ(100u, answers.size());
    // Starts empty for each batch, because all hundred ids of the batch before have been released;
    // a repeat matters only among ids held at the same time.
    std::set<std::uint16_t> live;
    for (const auto& answer : answers) {
      ASSERT_EQ(0u, answer.first) << "after " << cycles << " cycles";
      ASSERT_NE(held_id, answer.second) << "after " << cycles << " cycles";
      ASSERT_TRUE(live.insert(answer.second).second) << "client id " << answer.second << " twice";
    }
    for (std::uint16_t id : live) raw.Release(id);
    cycles += 100;
  }

  // Asked in batches that fit the socket: every id but the held one, then
  // refusals.
  std::set<std::uint16_t> ids;
  std::uint32_t refusal = 0;
  // Nothing is released here. With 65,534 ids free, 655 batches are served in full; the next one
  // gets the last 34 ids and 66 refusals, which ends the loop.
  while (refusal == 0) {
    auto answers = raw.Request(100);
    ASSERT_EQ(100u, answers.size());
    for (const auto& answer : answers) {
      if (answer.first != 0) {
        refusal = answer.first;
        // A refusal carries id 0, which is never handed out as a client id.
        EXPECT_EQ(0, answer.second);
        continue;
      }
      ASSERT_TRUE(answer.second != held_id && ids.insert(answer.second).second) << "client id " << answer.second << " twice";
    }
  }
  EXPECT_EQ(0x80000004u, refusal);
  // 0xFFFE ids here and the held one make 65,535, every 16-bit value except 0. The count would
  // fall short if one of the thousand bindings above had kept its id.
  EXPECT_EQ(0xFFFEu, ids.size());
  // The same refusal through the manager gives 0 and logs one line. The refusals seen by the raw
  // connection log none in this process, as it bypasses the manager.
  EXPECT_EQ(0u, manager.RequestClientId());
  EXPECT_EQ(1u, Count(ara::log::LogLevel::kError,
                      "Client id request failed with return code 0x80000004. The SOME/IP daemon has no client id free."));
  // One given back is handed out again.
  raw.Release(*ids.begin());
  auto again = raw.Request(1);
  ASSERT_EQ(1u, again.size());
  EXPECT_EQ(0u, again[0].first);
  // It is the only free id at this point, so no other can be the answer.
  EXPECT_EQ(*ids.begin(), again[0].second);
  // The binding uses the manager it was given by reference, so it goes before the connection is
  // closed.
  held.reset();
  manager.Disconnect();
}

// Versions: an offer of another major version is not taken, notifications
// of another protocol or interface version are not delivered, and requests
// of them (or for an instance not offered) are answered with the SOME/IP
// error codes.
TEST_F(DiscoveryTest, OtherVersionsAreRefused) {
  Start("");
  Offer(1, 3, 4);
  EXPECT_TRUE(GNSSProxy::FindService(ara::com::InstanceIdentifier::Any).empty());
  ara::com::ServiceHandleContainer handles;
  ASSERT_TRUE(OfferedGnss(handles));
  GNSSProxy proxy(handles.front());
  std::mutex seen_mutex;
  std::set<std::uint32_t> seen;
  // Sixteen samples are kept rather than the newest one, so a wrongly delivered sample would still
  // be in the cache when the handler looks, even with a good one right behind it.
  proxy.positions.Subscribe(ara::com::EventCacheUpdatePolicy::kLastN, 16);
  proxy.positions.SetReceiveHandler([&] {
    if (!proxy.positions.Update()) return;
    std::lock_guard<std::mutex> lock(seen_mutex);
    for (const auto& sample : proxy.positions.GetCachedSamples()) seen.insert(sample->at(0).messageCounter.value());
  });
  ASSERT_TRUE(OfferAndAcknowledge(5));
  // The two unwanted notifications are sent before the good one each time, so once counter 1 has
  // been seen, 2 and 7 have had their chance to arrive.
  ASSERT_TRUE(WaitFor([&] {
    Notify(2, 2, 3);  // protocol version 2
    Notify(7, 1, 7);  // interface version 7
    Notify(1);
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen.count(1) != 0;
  }));
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_EQ(std::set<std::uint32_t>{1}, seen);
  }
  // The handler captures local variables of this test and must not run after they are gone.
  proxy.positions.Unsubscribe();

  struct Case {
    const char* name;
    std::uint16_t instance;
    std::uint8_t protocol;
    std::uint8_t interface;
    std::uint8_t return_code;
  };
  // The expected codes are those of SOME/IP: 0x07 for a wrong protocol version, 0x08 for a wrong
  // interface version and 0x02 for an unknown service, which here means instance 2, never offered.
  const Case cases[] = {{"protocol version 2", 1, 2, 3, 0x07},
                        {"interface version 9", 1, 1, 9, 0x08},
                        {"instance not offered", 2, 1, 3, 0x02}};
  // The requests are written by hand on a raw connection, because the proxy offers no way to
  // choose the versions.
  RawDaemonConnection raw;
  ASSERT_TRUE(raw.connected());
  auto id = raw.Request(1);
  ASSERT_EQ(1u, id.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    someip_posix_common::someip::SomeIpMessageHeader request;
    request.service_id_ = 0x601C;
    request.method_id_ = 0x4010;
    request.length_ = 8;
    request.client_id_ = id[0].second;
    request.session_id_ = 1;
    request.protocol_version_ = c.protocol;
    request.interface_version_ = c.interface;
    request.message_type_ = someip_posix_common::someip::kRequest;
    // Type 8 and the big-endian instance id come before the SOME/IP message. With a bare header
    // the frame has 3 + 16 = 19 bytes, and the answer is expected in the same layout.
    std::vector<std::uint8_t> frame = {8, static_cast<std::uint8_t>(c.instance >> 8), static_cast<std::uint8_t>(c.instance)};
    frame.resize(3 + 16);
    someip_posix_common::someip::WriteHeader(request, frame.data() + 3);
    raw.Send(frame);
    std::vector<std::uint8_t> answer = raw.Receive();
    ASSERT_EQ(3u + 16u, answer.size());
    someip_posix_common::someip::SomeIpMessageHeader response;
    ASSERT_TRUE(someip_posix_common::someip::ReadHeader(answer.data() + 3, 16, response));
    EXPECT_EQ(someip_posix_common::someip::kError, response.message_type_);
    EXPECT_EQ(c.return_code, response.return_code_);
    // The error answer repeats the request's session id, by which a client finds the call it
    // belongs to.
    EXPECT_EQ(1, response.session_id_);
  }
}

// A receiving thread slowed by its trace lines under a flood of 10,000
// notifications a second: every getter still gets its answer, and the
// daemon reports the notifications it coalesced meanwhile.
TEST_F(DiscoveryTest, ResponsesReachASlowApplicationUnderAFlood) {
  Start("");
  ara::com::ServiceHandleContainer handles;
  ASSERT_TRUE(OfferedGnss(handles));
  GNSSProxy proxy(handles.front());
  proxy.positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  ASSERT_TRUE(OfferAndAcknowledge(5));
  // Takes the place of the fixture's hook, so nothing reaches lines_ from here on and Count is of
  // no use in this test. At 300 microseconds a sample, the receiver manages at most about 3,300 a
  // second.
  ara::log::SetCaptureHook([](const std::string&, ara::log::LogLevel, const std::string& text) {
    if (text.find("Received and deserialized sample") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<int> answered_by_vehicle{0};
  // From here until the join only this thread sends as the vehicle, so session_, which Offer
  // changes without a lock, has a single user.
  std::thread vehicle([&] {
    using namespace telvo_test;
    const Bytes empty_out_val = U32(0);
    std::uint32_t counter = 0;
    auto next_offer = std::chrono::steady_clock::now();
    while (!stop.load()) {
      // The offer's TTL is 3 s: renewed as a vehicle would.
      if (std::chrono::steady_clock::now() >= next_offer) {
        Offer(1, 3);
        next_offer += std::chrono::milliseconds(500);
      }
      // Ten notifications and a pause of 1 ms make at most 10,000 a second.
      for (int i = 0; i < 10; ++i) Notify(++counter);
      std::uint8_t request[64];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t size;
      // Takes all waiting requests without blocking, so the flood goes on when there are none. A
      // getter request is exactly 16 bytes; an empty socket gives -1 and ends the loop.
      while ((size = ::recvfrom(vehicle_data_, request, sizeof request, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                &length)) == 16) {
        // Copying the request's header keeps the client and session ids that lead the response
        // back to its getter. Only the lowest length byte (7) and the message type (14) change.
        std::vector<std::uint8_t> response(request, request + 16);
        response[7] = static_cast<std::uint8_t>(8 + empty_out_val.size());
        response[14] = someip_posix_common::someip::kResponse;
        response.insert(response.end(), empty_out_val.begin(), empty_out_val.end());
        ::sendto(vehicle_data_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        ++answered_by_vehicle;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int answered = 0;
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<ara::com::Future<std::vector<drn::services::gnss::DT_positions_struct>>> futures;
    // Ten getters are in flight at once, twenty times over, which gives the 200 answers expected
    // below.
    for (int i = 0; i < 10; ++i) futures.push_back(proxy.positions.Get());
    for (auto& future : futures) {
      // Failures are counted rather than asserted: an ASSERT would return while the vehicle thread
      // is still joinable, and destroying it then ends the whole process.
      if (future.wait_for(headunit_test::Scaled(std::chrono::seconds(5))) != std::future_status::ready) {
        ++failed;
        continue;
      }
      try {
        future.get();
        ++answered;
      } catch (const std::exception&) {
        ++failed;
      }
    }
  }
  stop = true;
  vehicle.join();
  EXPECT_EQ(200, answered);
  EXPECT_EQ(0, failed);
  // The vehicle answered as often as the getters asked, so no request was lost or sent twice on
  // its way.
  EXPECT_EQ(200, answered_by_vehicle.load());
  proxy.positions.Unsubscribe();
  // Stopped before the log is read, so that the file holds everything the daemon wrote.
  StopDaemon();
  std::ifstream log("/tmp/someipd_discovery.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const std::size_t coalesced = text.find(" notifications to an application coalesced");
  EXPECT_NE(std::string::npos, coalesced) << text.substr(0, 2000);
  if (coalesced != std::string::npos) {
    // Start of the line that holds the match. When the match is in the first line, rfind gives
    // npos, and adding 1 wraps it to 0, the start of the text.
    const std::size_t line = text.rfind('\n', coalesced) + 1;
    std::printf("%s\n", text.substr(line, text.find('\n', coalesced) - line).c_str());
  }
}

}  // namespace
