// Packet routing of the service's receive loop by sender id.
#include "service_fixture.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "MlIPCBluetooth.h"
#include "MlIPCDCManager.h"
#include "MlIPCNetwork.h"

namespace {

using ml_test::HmiMessage;
using ml_test::ServiceFixture;

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The system call the thread `tid` of this process is blocked in; -1 while
// it runs.
long BlockedCall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// Waits (30 s at most) until the thread whose id `tid` receives is blocked in
// one of `calls`, or `done` is set. True when it was blocked.
bool WaitBlockedIn(const std::atomic<pid_t>& tid, std::initializer_list<long> calls, const std::atomic<bool>& done) {
  for (int i = 0; i < 6000 && !done; ++i) {
    if (tid != 0) {
      long call = BlockedCall(tid);
      for (long wanted : calls) {
        if (call == wanted) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Continues the broker however the test ends, so the teardown's sends are
// answered.
class BrokerHold {
 public:
  explicit BrokerHold(pid_t broker) : broker_(broker) { kill(broker_, SIGSTOP); }
  ~BrokerHold() { Release(); }
  void Release() {
    if (broker_ > 0) kill(broker_, SIGCONT);
    broker_ = -1;
  }

 private:
  pid_t broker_;
};

class RoutingTest : public ServiceFixture {};

TEST_F(RoutingTest, PacketsGoToTheirPeerBySender) {
  struct Case {
    unsigned long src;
    std::string payload;
    const char* line;  // the trace line the packet leads to
  } cases[] = {
      {0x100, "x", "[ML#][IPC] received message from BT"},
      {0x1000, "x", "[ML#][IPC] received message from DCM"},
      {0x200000000000000, "x", "[ML#][IPC] received message from CAN"},
      {0x800000000000000, "x", "[ML#][IPC] DIAG_MCU Receive Message"},
      {0x10000000000, std::string("\x0d\0\0\0", 4), "[ML#][IPCHOX] E_AVAILABLE_KEYS"},
      {0, std::string("/data/sharedmemory/shm_mirror_link_ro\0", 38), "[ML#][YOM] mlYomRo datas"},
      {0, std::string("/data/sharedmemory/shm_mirror_link_rw\0", 38), "[ML#][YOM] mlYomRw datas"},
      {0x1000000, "x", "[ML#][IPC] Recevied data from 16777216 PID. Not handle !"},
      {0x2000, "x", "[ML#][IPC] Recevied data from 8192 PID. Not handle !"},
      {0x1100, "x", "[ML#][IPC] Recevied data from 4352 PID. Not handle !"},
  };
  for (const Case& c : cases) {
    int before = LogCount(c.line);
    std::vector<char> data(c.payload.begin(), c.payload.end());
    ipc_->event_handler(c.src, static_cast<unsigned int>(data.size()), data.data());
    EXPECT_EQ(LogCount(c.line) - before, 1) << c.line;
  }
  int yom = LogCount("[ML#][YOM] mlYom");
  std::string other("/data/sharedmemory/shm_cp_yom\0", 30);
  ipc_->event_handler(0, static_cast<unsigned int>(other.size()), &other[0]);
  EXPECT_EQ(LogCount("[ML#][YOM] mlYom"), yom);
  EXPECT_EQ(LogCount("shm_cp_yom"), 1);  // logged, nothing else
  ipc_->event_handler(0x100, 0, nullptr);
  EXPECT_EQ(LogCount("[ML#][IPC] event_handler : msg data is null"), 1);
}

TEST_F(RoutingTest, BeforeWiringPacketsReachNoPeer) {
  MirrorLinkIPCService unwired(0x2);
  int before = static_cast<int>(log_.size());
  char data[] = "x";
  unwired.event_handler(0x200000000000000, 1, data);
  unwired.event_handler(0x10000000000, 1, data);
  std::lock_guard<std::mutex> lock(log_mutex_);
  EXPECT_EQ(static_cast<int>(log_.size()), before);
}

class EndpointTest : public ServiceFixture {
 protected:
  MlIPCHOX* Hox() { return dynamic_cast<MlIPCHOX*>(MLHMI_Factory::get_instance()); }
};

constexpr const char* kHoxRefused = "[ML#][IPCHOX] m_process_if == NULL . Can't send pkt";

TEST_F(EndpointTest, CloseWaitsForASendInProgressAndLaterSendsAreRefused) {
  ASSERT_NE(Hox(), nullptr);
  // With the broker stopped, a send waits in the driver for its result.
  BrokerHold hold(broker_->pid());
  std::atomic<pid_t> senderId{0}, closerId{0};
  std::atomic<bool> sent{false}, closed{false};
  std::thread sender([&] {
    senderId = ThreadId();
    char body[] = "held";
    Hox()->sendMsg2TELVO(body, 306, 4);
    sent = true;
  });
  EXPECT_TRUE(WaitBlockedIn(senderId, {SYS_poll, SYS_ppoll, SYS_recvfrom, SYS_recvmsg}, sent))
      << "the send never waited in the driver";
  std::thread closer([&] {
    closerId = ThreadId();
    ipc_->close_endpoint();
    closed = true;
  });
  // The close waits at the gate for the send in the driver.
  EXPECT_TRUE(WaitBlockedIn(closerId, {SYS_futex}, closed));
  EXPECT_FALSE(closed);
  hold.Release();
  sender.join();
  closer.join();
  HmiMessage held = NextHmi(30000);
  EXPECT_EQ(held.id, 306u);
  EXPECT_EQ(held.body, "held");
  EXPECT_EQ(LogCount(kHoxRefused), 0);

  char body[] = "late";
  Hox()->sendMsg2TELVO(body, 307, 4);
  EXPECT_EQ(LogCount(kHoxRefused), 1);
  EXPECT_EQ(NextHmi(300).id, 0u);
}

TEST_F(EndpointTest, EverySenderIsRefusedOnceTheEndpointIsClosed) {
  ASSERT_NE(Hox(), nullptr);
  char address[] = {10, 0, 0, 2};
  char body[] = "body";
  struct Case {
    const char* sender;
    std::function<void()> send;
    const char* refused;
  } cases[] = {
      {"hmi", [&] { Hox()->sendMsg2TELVO(body, 306, 4); }, kHoxRefused},
      {"connection manager", [] { MlIPCDCManager::getInstance()->notifyMLReadyToConnect(); },
       "[ML#][IPCDCManager] m_process_if == NULL . Can't send pkt"},
      {"bluetooth", [&] { MlIPCBluetooth::getInstance()->send_message(MlIPCHOX::kHmiProcessId, body, 4, 306); },
       "[ML#][IPCBT] m_process_if == NULL . Can't send pkt"},
      {"network", [&] { MlIPCNetwork::getInstance()->sendNetworkMLIPEnable(address, 4); },
       "[ML#][IPCNetwork] m_process_if == NULL . Can't send pkt"},
  };
  for (const Case& c : cases) {
    c.send();
    EXPECT_EQ(LogCount(c.refused), 0) << c.sender;
  }
  HmiIds();
  ipc_->close_endpoint();
  for (const Case& c : cases) {
    c.send();
    EXPECT_EQ(LogCount(c.refused), 1) << c.sender;
  }
  EXPECT_EQ(NextHmi(300).id, 0u);
  // A second close (the teardown's) finds nothing to take back.
  ipc_->close_endpoint();
  EXPECT_EQ(LogCount("Can't send pkt"), 4);
}

TEST_F(EndpointTest, SendsOnSeveralThreadsMeetTheClose) {
  ASSERT_NE(Hox(), nullptr);
  std::atomic<bool> closed{false};
  std::vector<std::thread> senders;
  // Each way to the HMI with an id of its own.
  const std::vector<std::function<void()>> ways = {
      [this] {
        char body[] = "race";
        Hox()->sendMsg2TELVO(body, 306, 4);
      },
      [] {
        char body[] = "race";
        MlIPCBluetooth::getInstance()->send_message(MlIPCHOX::kHmiProcessId, body, 4, 308);
      },
      [] {
        std::string raw = U32(309);
        MlIPCNetwork::getInstance()->send_message(MlIPCHOX::kHmiProcessId, &raw[0], 4);
      },
  };
  for (const auto& way : ways) {
    senders.emplace_back([&closed, way] {
      // Each goes on until it has sent a few times after the close.
      for (int afterClose = 0; afterClose < 20;) {
        bool wasClosed = closed;
        way();
        afterClose += wasClosed;
      }
    });
  }
  // The HMI reads all along, so nothing waits for it; every way has reached
  // it before the close.
  std::mutex seenMutex;
  std::set<uint32_t> seen;
  std::atomic<bool> joined{false};
  std::thread hmi([&] {
    while (!joined) {
      HmiMessage m = NextHmi(100);
      std::lock_guard<std::mutex> lock(seenMutex);
      if (m.id != 0) seen.insert(m.id);
    }
  });
  const std::set<uint32_t> all{306, 308, 309};
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      if (seen == all) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ipc_->close_endpoint();
  closed = true;
  for (std::thread& sender : senders) sender.join();
  joined = true;
  hmi.join();
  EXPECT_EQ(seen, all);
  EXPECT_GE(LogCount(kHoxRefused), 20);
  EXPECT_GE(LogCount("[ML#][IPCBT] m_process_if == NULL . Can't send pkt"), 20);
  EXPECT_GE(LogCount("[ML#][IPCNetwork] m_process_if == NULL . Can't send pkt"), 20);
}

}  // namespace
