// Service discovery through the runtime's binding pool, against a real
// someipd_posix and a vehicle played by the test on 127.0.0.2 (SOME/IP-SD
// offers with their UDP endpoints). Runs in private namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/exceptions.h"
#include "ara/com/runtime.h"
#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy.h"
#include "sd_message.h"

namespace {

using drn::services::gnss::proxy::GNSSProxy;

class DiscoveryTest : public ::testing::Test {
 protected:
  // Starts the daemon with `extra` JSON members added to its configuration,
  // and the runtime against it.
  void Start(const std::string& extra) {
    {
      std::ofstream config("/tmp/someipd_discovery.json");
      config << "{\"find_wait_ms\": 150" << extra << "}";
    }
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::dup2(out[1], 1);
      ::execl(SOMEIPD_POSIX, "someipd_posix", "--config", "/tmp/someipd_discovery.json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char line[64] = {};
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
    ::close(out[0]);
    ASSERT_EQ(0, std::string(line).find("someipd_posix ready"));

    vehicle_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Address("127.0.0.2", 30490);
    ASSERT_EQ(0, ::bind(vehicle_, reinterpret_cast<sockaddr*>(&address), sizeof address));

    std::ofstream("/tmp/discovery_app.json") << "{\"log_level\": 5}";
    ara::log::SetCaptureHook([this](const std::string&, ara::log::LogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, text});
    });
    ara::com::Runtime::getInstance().Initialize("/tmp/discovery_app.json");
  }

  void TearDown() override {
    ara::com::Runtime::getInstance().Deinitialize();
    ara::log::SetCaptureHook(nullptr);
    if (vehicle_ >= 0) ::close(vehicle_);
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
  void Offer(std::uint16_t instance, std::uint32_t ttl) {
    someipd::SdEntry entry;
    entry.type = someipd::kOfferService;
    entry.count1 = 1;
    entry.service = 0x601C;
    entry.instance = instance;
    entry.major = 3;
    entry.ttl = ttl;
    std::vector<std::uint8_t> datagram = someipd::BuildSdMessage(
        ++session_, 0xC0, {entry}, {someipd::SdEndpoint{0x7F000002, 0x11, static_cast<std::uint16_t>(30508 + instance)}});
    sockaddr_in daemon = Address("127.0.0.1", 30490);
    ::sendto(vehicle_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon);
  }

  // The next SubscribeEventgroup entry the daemon sends the vehicle (finds
  // are skipped), with where it came from; false after `seconds`.
  bool NextSubscribe(someipd::SdMessage& message, sockaddr_in& from, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      timeval timeout{0, 50000};
      ::setsockopt(vehicle_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::uint8_t buffer[1500];
      socklen_t length = sizeof from;
      ssize_t size = ::recvfrom(vehicle_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      std::string error;
      if (size > 0 && someipd::ParseSdMessage(buffer, static_cast<std::size_t>(size), message, error) &&
          !message.entries.empty() && message.entries[0].type == someipd::kSubscribeEventgroup) {
        return true;
      }
    }
    return false;
  }

  // The vehicle acknowledges (ttl > 0) or refuses (ttl 0) a subscription.
  void Acknowledge(const someipd::SdEntry& subscribe, std::uint32_t ttl, const sockaddr_in& to) {
    someipd::SdEntry ack = subscribe;
    ack.type = someipd::kSubscribeEventgroupAck;
    ack.count1 = 0;
    ack.ttl = ttl;
    std::vector<std::uint8_t> datagram = someipd::BuildSdMessage(++session_, 0xC0, {ack}, {});
    ::sendto(vehicle_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  std::size_t Count(ara::log::LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.first == level && line.second.find(text) != std::string::npos;
    return n;
  }

  static bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  pid_t daemon_ = -1;
  int vehicle_ = -1;
  std::uint16_t session_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<ara::log::LogLevel, std::string>> lines_;
};

TEST_F(DiscoveryTest, InstancesOfferedGiveHandles) {
  Start("");
  Offer(1, 3);
  Offer(2, 3);
  ASSERT_TRUE(WaitFor([] { return GNSSProxy::FindService(ara::com::InstanceIdentifier::Any).size() == 2; }));
  ara::com::ServiceHandleContainer any = GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
  EXPECT_EQ(1, any[0].GetInstanceId().GetInstanceId());
  EXPECT_EQ(2, any[1].GetInstanceId().GetInstanceId());
  EXPECT_EQ(any[0].GetFactory(), any[1].GetFactory());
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
  std::size_t before = observers.GetUpdateCount();
  Offer(1, 3);
  ASSERT_TRUE(WaitFor([&] { return observers.GetUpdateCount() == before + 1; }));
  Offer(1, 3);  // a repeated offer is no news
  Offer(1, 0);
  ASSERT_TRUE(WaitFor([&] { return observers.GetUpdateCount() == before + 2; }));
  EXPECT_TRUE(GNSSProxy::FindService(ara::com::InstanceIdentifier::Any).empty());
  EXPECT_EQ(before + 2, observers.GetUpdateCount());
}

TEST_F(DiscoveryTest, DaemonAnswers) {
  struct Case {
    const char* name;
    std::string config;
    const char* exception;  // null: none
    const char* error_line;
    const char* debug_line;
  };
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
      EXPECT_EQ(1u, Count(ara::log::LogLevel::kError, c.error_line));
    }
    if (c.debug_line) {
      EXPECT_EQ(1u, Count(ara::log::LogLevel::kDebug, c.debug_line));
    }
    TearDown();
    daemon_ = -1;
    vehicle_ = -1;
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
  ASSERT_TRUE(NextSubscribe(subscribe, daemon, 10));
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
  ASSERT_TRUE(NextSubscribe(subscribe, daemon, 3));
  EXPECT_LT(std::chrono::steady_clock::now() - acknowledged, std::chrono::seconds(3));
  // A refusal ends the subscription.
  Acknowledge(subscribe.entries[0], 0, daemon);
  ASSERT_TRUE(WaitFor(
      [&] { return proxy.positions.GetSubscriptionState() == ara::com::SubscriptionState::kNotSubscribed; }));
  proxy.positions.Unsubscribe();
}

TEST_F(DiscoveryTest, ClientIdRefusedByTheDaemon) {
  Start(", \"client_id_result\": 8");
  Offer(1, 3);
  ara::com::ServiceHandleContainer handles;
  ASSERT_TRUE(WaitFor([&] {
    handles = GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
    return !handles.empty();
  }));
  EXPECT_THROW(GNSSProxy proxy(handles.front()), ara::com::BackendNotAvailableException);
}

}  // namespace
