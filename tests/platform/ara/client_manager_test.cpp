// The client manager's receiving thread against a daemon played by the test
// on a Unix socket of its own: a flood of notifications, taken a burst at a
// time, while the application disconnects and connects again; nothing is
// delivered once Disconnect has returned, and nothing is lost or reordered
// while connected.
#include "ara/com/internal/someip_binding/someip_client_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/configuration/configuration.h"
#include "someip_posix_common/someip/someip_message_header.h"

namespace {

using ara::com::internal::someip_binding::AraComSomeIpProxyInterface;
using ara::com::internal::someip_binding::Deserializer;
using ara::com::internal::someip_binding::SomeIpClientManager;
using ara::com::internal::someip_binding::SomeIpMessageHeader;

constexpr std::uint16_t kService = 0x601C;
constexpr std::uint16_t kInstance = 1;
constexpr std::uint8_t kMessageFrame = 8;  // the daemon's frame type of a SOME/IP message

// Counts the notifications it is given, checks their order by session id
// and notes any that comes while the test says no delivery may come.
class CountingBinding : public AraComSomeIpProxyInterface {
 public:
  void HandleMethodResponse(const SomeIpMessageHeader&, Deserializer&&) override {}
  void HandleMethodResponseBufferOverflow(const SomeIpMessageHeader&) override {}
  void HandleEventNotification(const SomeIpMessageHeader& header, Deserializer&&) override {
    if (closed.load()) ++late;
    std::lock_guard<std::mutex> lock(mutex);
    if (header.session_id_ != next_session) ++out_of_order;
    next_session = static_cast<std::uint16_t>(header.session_id_ + 1);
    ++delivered;
  }
  void HandleEventNotificationBufferOverflow(const SomeIpMessageHeader&) override {}
  void HandleEventSubscriptionStateUpdate(std::uint16_t, ara::com::SubscriptionState) override {}

  // A new connection's flood starts again at session 1.
  void Restart() {
    std::lock_guard<std::mutex> lock(mutex);
    next_session = 1;
  }
  std::size_t Delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }

  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  std::mutex mutex;
  std::uint16_t next_session = 1;  // guarded by mutex
  int out_of_order = 0;            // guarded by mutex
  std::size_t delivered = 0;       // guarded by mutex
};

// A notification frame of the daemon: instance, then a SOME/IP
// notification with an empty payload and session id `session`.
std::vector<std::uint8_t> NotificationFrame(std::uint16_t session) {
  SomeIpMessageHeader header;
  header.service_id_ = kService;
  header.method_id_ = 0xC010;
  header.length_ = 8;
  header.session_id_ = session;
  header.protocol_version_ = 1;
  header.interface_version_ = 3;
  header.message_type_ = someip_posix_common::someip::kNotification;
  std::vector<std::uint8_t> frame = {kMessageFrame, static_cast<std::uint8_t>(kInstance >> 8),
                                     static_cast<std::uint8_t>(kInstance)};
  frame.resize(frame.size() + someip_posix_common::someip::kHeaderSize);
  someip_posix_common::someip::WriteHeader(header, frame.data() + 3);
  return frame;
}

class ClientManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/ara_client_manager_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    folder_ = folder;
    configuration_.SetSomeIpdIpc(folder_ + "/someipd", 42);
    configuration_.SetConnectionTimeoutMs(5000);
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = configuration_.GetSomeIpdSocketPath();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener_, 4));
  }

  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    ::unlink(configuration_.GetSomeIpdSocketPath().c_str());
    ::rmdir(folder_.c_str());
  }

  std::string folder_;
  ara::com::configuration::Configuration configuration_;
  int listener_ = -1;
};

TEST_F(ClientManagerTest, DisconnectRacingAFloodOfNotificationsEndsTheirDelivery) {
  SomeIpClientManager manager(configuration_);
  auto binding = std::make_shared<CountingBinding>();
  manager.RegisterProxyBinding({kService, kInstance, 0x0101}, binding);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    binding->Restart();
    binding->closed = false;
    ASSERT_TRUE(manager.Connect());
    const int daemon = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(daemon, 0);
    // The first frames of each round are all taken before the disconnect,
    // the rest race it.
    constexpr std::uint16_t kWaited = 64;
    const std::size_t before = binding->Delivered();
    std::thread flood([daemon] {
      for (std::uint16_t session = 1; session < 2000; ++session) {
        const std::vector<std::uint8_t> frame = NotificationFrame(session);
        if (::send(daemon, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return;  // the application is gone
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (binding->Delivered() < before + kWaited && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GE(binding->Delivered(), before + kWaited);
    EXPECT_TRUE(manager.Disconnect());
    binding->closed = true;
    flood.join();
    ::close(daemon);
    EXPECT_EQ(0, binding->late.load());
    std::lock_guard<std::mutex> lock(binding->mutex);
    EXPECT_EQ(0, binding->out_of_order);
  }
  manager.DeRegisterProxyBinding({kService, kInstance, 0x0101});
}

}  // namespace
