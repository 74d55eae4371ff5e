// Packet routing of the service's receive loop by sender id.
#include "service_fixture.h"

namespace {

using ml_test::ServiceFixture;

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

}  // namespace
