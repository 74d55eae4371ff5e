// The iAP2 link on its three threads against a scripted Apple device over a
// scripted transport: SYN bytes, synchronisation, data both ways, the
// window, acknowledgements, retransmission, framing of a faulty stream,
// failures and teardown.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2Link.h"
#include "DaxOptionNames.h"
#include "DaxRandom.h"
#include "eventually.h"
#include "iap2_link_rig.h"
#include "log_capture.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::Eventually;
using dax_iap_test::Iap2LinkRig;
using dax_iap_test::Iap2ScriptedDevice;
using dax_iap_test::Iap2SynPayload;
using dax_iap_test::Iap2Wire;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingListener;
typedef std::chrono::steady_clock LinkClock;

const DaxIAP2LinkParams kUsbDefaults = {1, 5, 65535, 2000, 22, 30, 3};
/// Short times so that retransmissions come quickly.
const DaxIAP2LinkParams kFast = {1, 5, 1024, 100, 22, 3, 3};

std::string HexOf(const Bytes& b) {
  std::string s;
  char digits[3];
  for (uint8_t x : b) {
    snprintf(digits, sizeof digits, "%02X", x);
    s += digits;
  }
  return s;
}

/// Names of this process's threads, from /proc.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

/// Seeds the engine's random numbers so that the next link picks psn.
void SeedInitialPsn(uint8_t psn) {
  for (uint64_t seed = 1;; ++seed) {
    DaxRandom::seed(seed);
    if (DaxRandom::next() % 255 == psn) {
      DaxRandom::seed(seed);
      return;
    }
  }
}

class Iap2LinkTest : public ::testing::Test, protected Iap2LinkRig {
 protected:
  ~Iap2LinkTest() override { Stop(); }

  VelmoraError Create(const DaxIAP2LinkParams& params = kFast, uint32_t flags = 0x04, IDaxOptions* options = nullptr) {
    return Iap2LinkRig::Create(params, flags, options);
  }
  std::future<VelmoraError> CreateLater(const DaxIAP2LinkParams& params = kFast, uint32_t flags = 0x04) {
    return Iap2LinkRig::CreateLater(params, flags);
  }
};

TEST_F(Iap2LinkTest, FirstSynBytesFollowParametersAndFlags) {
  const struct {
    const char* name;
    DaxIAP2LinkParams params;
    uint32_t flags;
    const char* syn;
  } kCases[] = {
      {"control only", kUsbDefaults, 0x00, "FF5A0017802A0000E60105FFFF07D000161E03010001EC"},
      {"file transfer", kUsbDefaults, 0x04, "FF5A001A802A0000E30105FFFF07D000161E03010001020102E7"},
      {"Bluetooth values", {1, 5, 2048, 1500, 73, 30, 3}, 0x04, "FF5A001A802A0000E3010508" "0005DC00491E03010001020102A0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2LinkRig rig;
    rig.device.syn_answer = [](const Bytes&, int) { return Bytes(); };
    SeedInitialPsn(0x2A);
    auto created = rig.CreateLater(c.params, c.flags);
    ASSERT_TRUE(rig.wire->WaitFor([&] { return !rig.wire->sent.empty(); }));
    EXPECT_EQ(HexOf(rig.wire->Sent()[0]), c.syn);
    rig.transport.Abort();
    EXPECT_EQ(created.get(), DAXERR_NOT_CONNECTED);
    ASSERT_TRUE(rig.listener.WaitError());
    EXPECT_EQ(rig.listener.Errors(), std::vector<VelmoraError>{DAXERR_NOT_CONNECTED});
  }
  // The flags that change the SYN's sessions and values.
  const struct {
    uint32_t flags;
    size_t length;
    const char* sessions;
  } kFlagCases[] = {
      {0x05, 19 + 10, "010001020102030201"},
      {0x07, 19 + 10, "010002020102030201"},
      {0x0D, 19 + 10, "010001020101030201"},
  };
  for (const auto& c : kFlagCases) {
    SCOPED_TRACE(c.flags);
    Iap2LinkRig rig;
    rig.device.syn_answer = [](const Bytes&, int) { return Bytes(); };
    auto created = rig.CreateLater(kUsbDefaults, c.flags);
    ASSERT_TRUE(rig.wire->WaitFor([&] { return !rig.wire->sent.empty(); }));
    Bytes syn = rig.wire->Sent()[0];
    ASSERT_EQ(syn.size(), c.length);
    EXPECT_EQ(HexOf(Bytes(syn.begin() + 19, syn.end() - 1)), c.sessions);
    rig.transport.Abort();
    EXPECT_EQ(created.get(), DAXERR_NOT_CONNECTED);
  }
}

TEST_F(Iap2LinkTest, ZeroAckProposalStatesFourZeroAcknowledgementFields) {
  device.ack_mode = Iap2ScriptedDevice::AckMode::kNever;  // nothing is acknowledged on such a link
  ASSERT_EQ(Create(kUsbDefaults, 0x15), DAX_OK);
  Iap2Wire syn = Seen()[0];
  EXPECT_EQ(HexOf(syn.payload), "0105FFFF000000000000010001020102030201");
  // Without acknowledgements a send completes once it is out.
  EXPECT_EQ(link.SendPackets(Bytes{1, 2, 3}.data(), 3, 1, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  // A device packet with a wrong PSN resets the link.
  device.SendPacket(0x40, static_cast<uint8_t>(device.psn + 5), 1, {9});
  ASSERT_TRUE(listener.WaitError());
  EXPECT_EQ(listener.Errors()[0], 164);
  EXPECT_EQ(link.Status(), 164);
}

TEST_F(Iap2LinkTest, PureAckCarriesTheLinkPsnAndTheDevicePsn) {
  SeedInitialPsn(7);
  device.psn = 40;  // its SYN+ACK takes 41, its first data packet 42
  DaxIAP2LinkParams params = kFast;
  params.max_cumulative_acks = 0;  // every packet acknowledged at once
  ASSERT_EQ(Create(params, 0), DAX_OK);
  size_t before = wire->Sent().size();
  device.SendData(1, {0x40, 0x40, 0, 6, 0x12, 0x34});
  ASSERT_TRUE(wire->WaitFor([&] { return wire->sent.size() > before; }));
  EXPECT_EQ(HexOf(wire->Sent()[before]), "FF5A0009400" "72A002D");
}

TEST_F(Iap2LinkTest, SynchronisesAndCarriesDataBothWays) {
  // Each delivered packet carries the wall-clock time it was framed at.
  std::atomic<int64_t> framed_ms{0};
  listener.on_packet = [&framed_ms](DaxIAP2Packet* packet) {
    framed_ms = static_cast<int64_t>(packet->receive_time.tv_sec) * 1000 + packet->receive_time.tv_nsec / 1000000;
  };
  ASSERT_EQ(Create(kFast, 0x05), DAX_OK);
  DaxIAP2LinkRecord host = link.HostRecord();
  EXPECT_EQ(host.params.max_outstanding_packets, 5);
  EXPECT_EQ(host.sessions[2].id, 3);
  EXPECT_EQ(link.FileTransferVersion(), 2);

  const Bytes message = {0x40, 0x40, 0x00, 0x06, 0x12, 0x34};
  EXPECT_EQ(link.SendPackets(message.data(), message.size(), 1, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  EXPECT_EQ(device.Taken(1), std::vector<Bytes>{message});
  EXPECT_EQ(link.SendPackets(message.data(), message.size(), 3, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  EXPECT_EQ(device.Taken(3), std::vector<Bytes>{message});

  device.SendData(1, {0x40, 0x40, 0x00, 0x06, 0xAB, 0xCD});
  device.SendData(2, {1, 2, 3});
  ASSERT_TRUE(listener.WaitPackets(2));
  EXPECT_EQ(listener.Packets()[0].second, (Bytes{0x40, 0x40, 0x00, 0x06, 0xAB, 0xCD}));
  EXPECT_EQ(listener.Packets()[1].first, 2);
  EXPECT_TRUE(listener.Errors().empty());
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  EXPECT_LE(framed_ms.load(), now_ms);
  EXPECT_GT(framed_ms.load(), now_ms - 5000);
}

TEST_F(Iap2LinkTest, RenegotiatesAdoptedValuesAndFileTransferVersion) {
  device.syn_answer = [](const Bytes& p, int) {
    Bytes answer = p;
    answer[4] = 0;
    answer[5] = 60;  // RT 60
    answer[7] = 20;  // CAT 20
    answer[15] = 1;  // file transfer version 1
    return answer;
  };
  ASSERT_EQ(Create(kFast, 0x04), DAX_OK);
  EXPECT_EQ(device.SynCount(), 2);
  EXPECT_EQ(link.PeerRecord().params.retransmission_timeout, 60);
  EXPECT_EQ(link.FileTransferVersion(), 1);
  std::vector<Iap2Wire> seen = Seen();
  EXPECT_EQ(seen[1].payload[15], 1) << "the second SYN proposes version 1";
}

TEST_F(Iap2LinkTest, TenRefusedSynsEndTheLinkWith112AndTheCounterRestartsPerCreate) {
  LogCapture log;
  device.syn_answer = [](const Bytes& p, int) {
    Bytes answer = p;
    answer[4] = 0;
    answer[5] = 19;  // a retransmission timeout the link refuses
    return answer;
  };
  EXPECT_EQ(Create(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(device.SynCount(), 10);
  ASSERT_TRUE(listener.WaitError());
  EXPECT_EQ(listener.Errors(), std::vector<VelmoraError>{112});
  EXPECT_EQ(log.Count("Link negotiation retry count exhausted"), 1u);
  std::vector<Iap2Wire> seen = Seen();
  EXPECT_EQ(seen[0].payload, seen[9].payload) << "the unchanged SYN again";

  // A second Create of the same link object gets ten SYNs of its own.
  Stop();
  Iap2LinkRig second;  // a fresh device and transport for the same link object
  second.device.syn_answer = [](const Bytes& p, int n) {
    Bytes answer = p;
    if (n < 5) answer[5] = 19;
    return answer;
  };
  EXPECT_EQ(link.Create(nullptr, &second.transport, &second.listener, kFast, 0x04), DAX_OK);
  EXPECT_EQ(second.device.SynCount(), 5);
  second.transport.Abort();
  link.Delete();
}

TEST_F(Iap2LinkTest, CutsPayloadsToTheDevicePacketSize) {
  device.syn_answer = [](const Bytes& p, int) {
    Bytes answer = p;
    answer[2] = 0;
    answer[3] = 128;
    return answer;
  };
  ASSERT_EQ(Create(), DAX_OK);
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(link.SendPackets(payload.data(), payload.size(), 1, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  std::vector<Bytes> taken = device.Taken(1);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].size(), 118u);
  EXPECT_EQ(taken[1].size(), 118u);
  EXPECT_EQ(taken[2].size(), 64u);
  Bytes joined;
  for (const Bytes& t : taken) joined.insert(joined.end(), t.begin(), t.end());
  EXPECT_EQ(joined, payload);
}

TEST_F(Iap2LinkTest, KeepsAtMostTheDeviceWindowInFlight) {
  DaxIAP2LinkParams params = kFast;
  params.retransmission_timeout = 2000;  // no retransmission while the test looks
  ASSERT_EQ(Create(params), DAX_OK);
  device.ack_mode = Iap2ScriptedDevice::AckMode::kNever;
  DaxIAP2LinkParams peer = link.PeerRecord().params;
  Bytes payload(20 * (peer.max_packet_length - 10), 0x33);
  ASSERT_EQ(link.SendPackets(payload.data(), payload.size(), 1, true, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return device.Taken(1).size() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // less than RT: nothing more leaves
  EXPECT_EQ(SeenData().size(), 5u);
  // An acknowledgement of the first frees one place.
  device.SendAck(SeenData()[0].psn);
  ASSERT_TRUE(Eventually([&] { return device.Taken(1).size() == 6; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(SeenData().size(), 6u);
}

TEST_F(Iap2LinkTest, WaitUntilAcknowledgedEndsAtTheAcknowledgementTheBoundOrTheFailure) {
  // The device acknowledges only when the test says so.
  device.ack_mode = Iap2ScriptedDevice::AckMode::kNever;
  DaxIAP2LinkParams params = kFast;
  params.retransmission_timeout = 2000;  // no retransmission while the test looks
  ASSERT_EQ(Create(params), DAX_OK);
  EXPECT_EQ(link.WaitUntilAcknowledged(30000), DAX_OK) << "nothing queued";
  const Bytes first = {1, 2, 3}, second = {4, 5};
  ASSERT_EQ(link.SendPackets(first.data(), first.size(), 1, true, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  ASSERT_EQ(link.SendPackets(second.data(), second.size(), 1, true, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return device.Taken(1).size() == 2; }));
  EXPECT_EQ(link.WaitUntilAcknowledged(50), DAXERR_TIMEOUT) << "out, but not acknowledged";
  device.SendAck(SeenData().back().psn);
  EXPECT_EQ(link.WaitUntilAcknowledged(30000), DAX_OK) << "the acknowledgement of the last covers both";
  EXPECT_EQ(device.Taken(1), (std::vector<Bytes>{first, second}));
  // A link that fails ends the wait with its status.
  ASSERT_EQ(link.SendPackets(first.data(), first.size(), 1, true, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  auto waited = std::async(std::launch::async, [&] { return link.WaitUntilAcknowledged(30000); });
  transport.Abort();
  EXPECT_EQ(waited.get(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(link.WaitUntilAcknowledged(30000), DAXERR_NOT_CONNECTED);
}

TEST_F(Iap2LinkTest, AcknowledgementTimerAndCumulativeAcks) {
  const struct {
    const char* name;
    const char* allowance;  // nullptr: the option unset (10 ms)
    int low_ms, high_ms;
  } kCases[] = {
      {"CAT 22 less allowance 10", nullptr, 11, 150},
      {"allowance 20 gives 10, not 2", "20", 9, 150},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Stop();
    Iap2LinkRig rig;
    Iap2ScriptedDevice& local_device = rig.device;
    RecordingListener& local_listener = rig.listener;
    IDaxOptions* options = nullptr;
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    if (c.allowance) options->SetOption(DAXOPTION_IAP_THREAD_SCHEDULE_MS, c.allowance);
    ASSERT_EQ(rig.Create(kFast, 0x04, options), DAX_OK);
    size_t before = local_device.Seen_().size();
    auto sent_at = LinkClock::now();
    local_device.SendData(1, {1});
    ASSERT_TRUE(Eventually([&] { return local_device.Seen_().size() > before; }));
    auto ack = local_device.Seen_()[before];
    EXPECT_EQ(ack.packet.control, 0x40);
    EXPECT_TRUE(ack.packet.payload.empty());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ack.at - sent_at).count();
    EXPECT_GE(ms, c.low_ms);
    EXPECT_LE(ms, c.high_ms);

    // Three packets in one write: the third is acknowledged at once, one ACK for all.
    before = local_device.Seen_().size();
    Bytes three;
    for (int i = 1; i <= 3; ++i) {
      Bytes one = Iap2Wire::Encode(0x40, static_cast<uint8_t>(local_device.psn + i), 0, 1, {static_cast<uint8_t>(i)});
      three.insert(three.end(), one.begin(), one.end());
    }
    local_device.psn = static_cast<uint8_t>(local_device.psn + 3);
    local_device.SendRaw(three);
    ASSERT_TRUE(local_listener.WaitPackets(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the timer
    std::vector<Iap2Wire> acks;
    for (size_t i = before; i < local_device.Seen_().size(); ++i) acks.push_back(local_device.Seen_()[i].packet);
    ASSERT_EQ(acks.size(), 1u) << "one acknowledgement for the three";
    EXPECT_EQ(acks[0].pan, local_device.psn);

    // A data packet sent while the timer runs carries the acknowledgement
    // and cancels the timer.
    before = local_device.Seen_().size();
    local_device.SendData(1, {4});
    ASSERT_TRUE(local_listener.WaitPackets(5));
    ASSERT_EQ(rig.link.SendPackets(Bytes{7}.data(), 1, 1, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Iap2Wire> after;
    for (size_t i = before; i < local_device.Seen_().size(); ++i) after.push_back(local_device.Seen_()[i].packet);
    // (A pure ACK may precede the data packet when this thread was slower
    // than the timer; none may follow it.)
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().payload, Bytes{7}) << "no pure ACK after the data packet";
    EXPECT_EQ(after.back().control, 0x40);
    EXPECT_EQ(after.back().pan, local_device.psn);
    rig.Stop();
    options->Release();
  }
}


/// Bytes of a device data packet (ACK set) with the given PSN and PAN.
Bytes DevicePacket(uint8_t control, uint8_t psn, uint8_t pan, uint8_t session, const Bytes& payload) {
  return Iap2Wire::Encode(control, psn, pan, session, payload);
}

TEST_F(Iap2LinkTest, ReceivedPacketsAreOrderedAndRepetitionsNotDeliveredTwice) {
  LogCapture log;
  ASSERT_EQ(Create(), DAX_OK);
  uint8_t e = static_cast<uint8_t>(device.psn + 1);  // the next PSN the link expects
  uint8_t pan = static_cast<uint8_t>(device.LastTaken());
  size_t before = Seen().size();
  // One ahead: buffered and answered with an EAK listing it.
  // (A late acknowledgement of the start-up may go out first on a loaded
  // machine: the EAK is the first packet with its bit.)
  device.SendRaw(DevicePacket(0x40, static_cast<uint8_t>(e + 1), pan, 1, {2}));
  Iap2Wire eak;
  ASSERT_TRUE(Eventually([&] {
    std::vector<Iap2Wire> seen = Seen();
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].control & 0x20) {
        eak = seen[i];
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(eak.payload, Bytes{static_cast<uint8_t>(e + 1)});
  EXPECT_TRUE(listener.Packets().empty());
  // The gap filled: both, in order.
  device.SendRaw(DevicePacket(0x40, e, pan, 1, {1}));
  ASSERT_TRUE(listener.WaitPackets(2));
  EXPECT_EQ(listener.Packets()[0].second, Bytes{1});
  EXPECT_EQ(listener.Packets()[1].second, Bytes{2});

  // The device repeating its last packet: an ACK at once, no second delivery.
  device.psn = static_cast<uint8_t>(e + 1);
  before = Seen().size();
  device.SendRaw(DevicePacket(0x40, static_cast<uint8_t>(e + 1), pan, 1, {2}));
  ASSERT_TRUE(Eventually([&] { return Seen().size() > before; }));
  EXPECT_EQ(Seen()[before].control, 0x40);
  EXPECT_EQ(Seen()[before].pan, static_cast<uint8_t>(e + 1));
  EXPECT_EQ(log.Count("since device repeated packet"), 1u);

  // Three behind the last is a repetition too; 200 away is out of window.
  device.SendRaw(DevicePacket(0x40, static_cast<uint8_t>(e - 2), pan, 1, {3}));
  device.SendRaw(DevicePacket(0x40, static_cast<uint8_t>(e + 201), pan, 1, {4}));
  ASSERT_TRUE(Eventually([&] { return log.Count("Flow Control detected out of window packet!") == 1; }));
  EXPECT_EQ(log.Count("since device repeated packet"), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listener.Packets().size(), 2u);
  EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(Iap2LinkTest, EveryDataPacketIsDeliveredWhetherOrNotItCarriesAnAck) {
  ASSERT_EQ(Create(), DAX_OK);
  uint8_t e = static_cast<uint8_t>(device.psn + 1);
  uint8_t pan = static_cast<uint8_t>(device.LastTaken());
  device.SendRaw(DevicePacket(0x00, e, 0, 1, {1}));                          // no ACK flag
  device.SendRaw(DevicePacket(0x44, static_cast<uint8_t>(e + 1), pan, 1, {2}));  // an unknown bit beside ACK
  device.SendRaw(DevicePacket(0x00, static_cast<uint8_t>(e + 3), 0, 1, {4}));  // no ACK flag, ahead
  device.SendRaw(DevicePacket(0x00, static_cast<uint8_t>(e + 2), 0, 1, {3}));
  ASSERT_TRUE(listener.WaitPackets(4));
  std::vector<Bytes> got;
  for (const auto& p : listener.Packets()) got.push_back(p.second);
  EXPECT_EQ(got, (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
}

TEST_F(Iap2LinkTest, AcceptanceWindowIsTheOneTheAccessoryStated) {
  // The device takes one packet unacknowledged, the accessory five: the
  // device may send up to five ahead, and the link takes them.
  device.syn_answer = [](const Bytes& p, int) {
    Bytes answer = p;
    answer[1] = 1;
    answer[9] = 1;
    return answer;
  };
  ASSERT_EQ(Create(), DAX_OK);
  EXPECT_EQ(link.PeerRecord().params.max_outstanding_packets, 1);
  EXPECT_EQ(link.HostRecord().params.max_outstanding_packets, 5);
  uint8_t e = static_cast<uint8_t>(device.psn + 1);
  uint8_t pan = static_cast<uint8_t>(device.LastTaken());
  Bytes burst;
  for (int i : {3, 2, 1, 0}) {
    Bytes one = DevicePacket(0x40, static_cast<uint8_t>(e + i), pan, 1, {static_cast<uint8_t>(i)});
    burst.insert(burst.end(), one.begin(), one.end());
  }
  device.SendRaw(burst);
  ASSERT_TRUE(listener.WaitPackets(4));
  std::vector<Bytes> got;
  for (const auto& p : listener.Packets()) got.push_back(p.second);
  EXPECT_EQ(got, (std::vector<Bytes>{{0}, {1}, {2}, {3}}));
}

TEST_F(Iap2LinkTest, FramesAFaultyStream) {
  LogCapture log;
  ASSERT_EQ(Create(), DAX_OK);
  uint8_t e = static_cast<uint8_t>(device.psn + 1);
  uint8_t pan = static_cast<uint8_t>(device.LastTaken());
  Bytes p1 = DevicePacket(0x40, e, pan, 1, {1, 1});
  Bytes p2 = DevicePacket(0x40, static_cast<uint8_t>(e + 1), pan, 1, {2, 2});
  Bytes p3 = DevicePacket(0x40, static_cast<uint8_t>(e + 2), pan, 1, {3, 3});
  Bytes p4 = DevicePacket(0x40, static_cast<uint8_t>(e + 3), pan, 1, {4, 4});
  Bytes corrupt = p2;
  corrupt[corrupt.size() - 2] ^= 0x01;  // payload checksum no longer holds
  // Garbage, then the first packet split over two writes.
  device.SendRaw({0x01, 0x02, 0x03});
  device.SendRaw(Bytes(p1.begin(), p1.begin() + 5));
  device.SendRaw(Bytes(p1.begin() + 5, p1.end()));
  // A corrupt copy costs one byte; the good packets after it, coalesced in one write, still count.
  Bytes coalesced = corrupt;
  coalesced.insert(coalesced.end(), p2.begin(), p2.end());
  coalesced.insert(coalesced.end(), p3.begin(), p3.end());
  coalesced.insert(coalesced.end(), p4.begin(), p4.end());
  device.SendRaw(coalesced);
  ASSERT_TRUE(listener.WaitPackets(4));
  std::vector<Bytes> got;
  for (const auto& p : listener.Packets()) got.push_back(p.second);
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(log.Count("Skipped data: 3 bytes -> [01,02,03]"), 1u);
  EXPECT_EQ(log.Count("Payload checksum mismatch"), 1u);
  EXPECT_EQ(log.Count("Error decoding iAP2 packet"), 1u);
  EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(Iap2LinkTest, DeviceResetAndSleep) {
  LogCapture log;
  ASSERT_EQ(Create(), DAX_OK);
  uint8_t pan = static_cast<uint8_t>(device.LastTaken());
  device.SendRaw(DevicePacket(0x08, device.psn, pan, 0, {}));
  ASSERT_TRUE(Eventually([&] { return log.Count("Ignoring SLP packet from device") == 1; }));
  EXPECT_EQ(link.Status(), DAX_OK);
  // Packets queued before the reset are still delivered.
  Bytes burst;
  for (int i = 1; i <= 3; ++i) {
    Bytes one = DevicePacket(0x40, static_cast<uint8_t>(device.psn + i), pan, 1, {static_cast<uint8_t>(i)});
    burst.insert(burst.end(), one.begin(), one.end());
  }
  Bytes rst = DevicePacket(0x10, static_cast<uint8_t>(device.psn + 3), pan, 0, {});
  burst.insert(burst.end(), rst.begin(), rst.end());
  device.SendRaw(burst);
  ASSERT_TRUE(listener.WaitError());
  ASSERT_TRUE(listener.WaitPackets(3));
  EXPECT_EQ(listener.Errors(), std::vector<VelmoraError>{164});
  EXPECT_EQ(link.Status(), 164);
  EXPECT_EQ(log.Count("RST packet from device. Closing link -> 164"), 1u);
  EXPECT_EQ(link.SendPackets(Bytes{1}.data(), 1, 1, true, 0, DaxWeakRef<DaxIAPResponse>()), 164);
}

TEST_F(Iap2LinkTest, AbortedTransportEndsTheLinkWith30) {
  ASSERT_EQ(Create(), DAX_OK);
  transport.Abort();
  ASSERT_TRUE(listener.WaitError());
  EXPECT_EQ(listener.Errors(), std::vector<VelmoraError>{DAXERR_NOT_CONNECTED});
  EXPECT_EQ(link.Status(), DAXERR_NOT_CONNECTED);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listener.Errors().size(), 1u) << "told once";
}

TEST_F(Iap2LinkTest, IgnoredPacketIsResentWithItsPsnUntilTheBudgetIsSpent) {
  LogCapture log;
  DaxIAP2LinkParams params = kFast;
  params.retransmission_timeout = 40;
  params.cumulative_ack_timeout = 20;
  params.max_retransmissions = 2;
  ASSERT_EQ(Create(params), DAX_OK);
  // Ignored once: resent after the retransmission timeout with the same PSN.
  device.ignore_once.insert(static_cast<uint8_t>(Seen()[0].psn + 1));
  ASSERT_EQ(link.SendPackets(Bytes{5}.data(), 1, 1, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  std::vector<Iap2Wire> data = SeenData();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].psn, data[1].psn);
  EXPECT_EQ(device.Taken(1), std::vector<Bytes>{{5}});
  auto seen = device.Seen_();
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen.back().at - seen[seen.size() - 2].at).count();
  EXPECT_GE(gap, 35);

  // A device that acknowledges nothing: three sends, then 24; the waiting
  // sender gets 30, a queued packet is completed with the error.
  device.ack_mode = Iap2ScriptedDevice::AckMode::kNever;
  DaxSharedRef<DaxIAPCommandResponse> response;
  ASSERT_EQ(DaxSharedRef<DaxIAPCommandResponse>::Make(&response), DAX_OK);
  ASSERT_EQ(response->CreatePrimitives(), DAX_OK);
  DaxWeakRef<DaxIAPResponse> weak(response);
  auto waiting = std::async(std::launch::async, [&] {
    return link.SendPackets(Bytes{6}.data(), 1, 1, false, 0, DaxWeakRef<DaxIAPResponse>());
  });
  ASSERT_TRUE(Eventually([&] { return SeenData().size() >= 3; }));
  ASSERT_EQ(link.SendPackets(Bytes{7}.data(), 1, 1, true, 0, weak), DAX_OK);
  EXPECT_EQ(waiting.get(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(response->Wait(), DAXERR_TIMEOUT);
  ASSERT_TRUE(listener.WaitError());
  EXPECT_EQ(listener.Errors(), std::vector<VelmoraError>{DAXERR_TIMEOUT});
  EXPECT_EQ(log.Count("Retransmission count reached for packet"), 1u);
  EXPECT_EQ(log.Count("iAP2 link is considered to be broken"), 1u);
  int sends_of_six = 0;
  for (const auto& p : SeenData()) sends_of_six += p.payload == Bytes{6};
  EXPECT_EQ(sends_of_six, 3) << "the first send and two retransmissions";
}

TEST_F(Iap2LinkTest, SendPacketsRefusals) {
  LogCapture log;
  device.syn_answer = [](const Bytes&, int) { return Bytes(); };  // silent until the test lets it answer
  auto created = CreateLater(kFast, 0x00);
  ASSERT_TRUE(wire->WaitFor([&] { return !wire->sent.empty(); }));
  DaxSharedRef<DaxIAPCommandResponse> response;
  ASSERT_EQ(DaxSharedRef<DaxIAPCommandResponse>::Make(&response), DAX_OK);
  DaxWeakRef<DaxIAPResponse> weak(response);
  const Bytes one = {1};
  const struct {
    const char* name;
    uint8_t session;
    bool asynchronous;
    bool with_response;
    VelmoraError rc;
    const char* line;
  } kCases[] = {
      {"response with a synchronous send", 1, false, true, 11, "Response set for synchronous packet"},
      {"control before synchronisation", 1, true, false, 13, "Invalid session id 0 at position 0!"},
      {"file transfer not proposed", 2, true, false, 13,
       "Cannot send packets in file transfer session, not registered!"},
      {"External Accessory not proposed", 3, true, false, 13, "Cannot send packets in EAP session, not registered!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(link.SendPackets(one.data(), 1, c.session, c.asynchronous, 0,
                               c.with_response ? weak : DaxWeakRef<DaxIAPResponse>()),
              c.rc);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
  // An empty synchronous send has nothing to wait for.
  EXPECT_EQ(link.SendPackets(nullptr, 0, 0, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  transport.Abort();
  EXPECT_EQ(created.get(), DAXERR_NOT_CONNECTED);
}

TEST_F(Iap2LinkTest, AsynchronousSendCompletesItsResponse) {
  ASSERT_EQ(Create(kFast, 0x05), DAX_OK);
  DaxSharedRef<DaxIAPCommandResponse> response;
  ASSERT_EQ(DaxSharedRef<DaxIAPCommandResponse>::Make(&response), DAX_OK);
  ASSERT_EQ(response->CreatePrimitives(), DAX_OK);
  DaxWeakRef<DaxIAPResponse> weak(response);
  ASSERT_EQ(link.SendPackets(Bytes{1, 2}.data(), 2, 3, true, 0, weak), DAX_OK);
  EXPECT_EQ(response->Wait(), DAX_OK);

  // A cancelled response keeps its 14.
  DaxSharedRef<DaxIAPCommandResponse> cancelled;
  ASSERT_EQ(DaxSharedRef<DaxIAPCommandResponse>::Make(&cancelled), DAX_OK);
  ASSERT_EQ(cancelled->CreatePrimitives(), DAX_OK);
  cancelled->OperationResult(DAXERR_CANCELLED);
  DaxWeakRef<DaxIAPResponse> weak_cancelled(cancelled);
  ASSERT_EQ(link.SendPackets(Bytes{3}.data(), 1, 3, true, 0, weak_cancelled), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return device.Taken(3).size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cancelled->Wait(), DAXERR_CANCELLED);
}

TEST_F(Iap2LinkTest, ListenerMaySendFromOnPacket) {
  std::atomic<VelmoraError> echoed{-1};
  listener.on_packet = [this, &echoed](DaxIAP2Packet* packet) {
    Bytes echo(packet->payload.data(), packet->payload.data() + packet->payload.length());
    echoed = link.SendPackets(echo.data(), echo.size(), 1, false, 0, DaxWeakRef<DaxIAPResponse>());
  };
  ASSERT_EQ(Create(), DAX_OK);
  device.SendData(1, {0x40, 0x40, 0x00, 0x06, 0xAB, 0xCD});
  ASSERT_TRUE(Eventually([&] { return echoed.load() != -1; }));
  EXPECT_EQ(echoed.load(), DAX_OK) << "the synchronous send from OnPacket was acknowledged";
  EXPECT_EQ(device.Taken(1), (std::vector<Bytes>{{0x40, 0x40, 0x00, 0x06, 0xAB, 0xCD}}));
}

// An acknowledgement that rides on a packet due for retransmission must not
// renumber it: the device would take the same payload twice.
TEST_F(Iap2LinkTest, AckRidingOnADuePacketKeepsItsPsn) {
  DaxIAP2LinkParams params = kFast;
  params.retransmission_timeout = 2000;
  ASSERT_EQ(Create(params), DAX_OK);
  uint8_t first = static_cast<uint8_t>(Seen()[0].psn + 1);
  device.ignore_once.insert(first);
  ASSERT_EQ(link.SendPackets(Bytes{1}.data(), 1, 1, true, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  ASSERT_EQ(link.SendPackets(Bytes{2}.data(), 1, 1, true, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return SeenData().size() == 2; }));
  // In one write: an EAK listing the second (so the first is due at once)
  // and three data packets, the third of which is acknowledged at once.
  uint8_t pan = static_cast<uint8_t>(device.LastTaken());
  Bytes burst = DevicePacket(0x60, device.psn, pan, 0, {static_cast<uint8_t>(first + 1)});
  for (int i = 1; i <= 3; ++i) {
    Bytes one = DevicePacket(0x40, static_cast<uint8_t>(device.psn + i), pan, 1, {static_cast<uint8_t>(i)});
    burst.insert(burst.end(), one.begin(), one.end());
  }
  device.psn = static_cast<uint8_t>(device.psn + 3);
  device.SendRaw(burst);
  ASSERT_TRUE(Eventually([&] { return device.Taken(1).size() == 2; }));
  std::vector<Iap2Wire> data = SeenData();
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data[2].psn, first) << "the resend carries its first PSN";
  EXPECT_EQ(data[2].pan, device.psn) << "and the acknowledgement";
  EXPECT_EQ(device.Taken(1), (std::vector<Bytes>{{1}, {2}}));
  EXPECT_EQ(device.Repeated(), 0);
}

// An EAK whose gap straddles the PSN wrap resends the packets sent before
// the listed ones, not those with numerically smaller PSNs.
TEST_F(Iap2LinkTest, ExtendedAckAcrossTheWrapResendsWhatWasSentBefore) {
  SeedInitialPsn(253);
  DaxIAP2LinkParams params = kFast;
  params.retransmission_timeout = 2000;
  ASSERT_EQ(Create(params), DAX_OK);
  ASSERT_EQ(Seen()[0].psn, 253);
  device.ignore_once = {254, 255};
  for (uint8_t b = 1; b <= 4; ++b)
    ASSERT_EQ(link.SendPackets(&b, 1, 1, true, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return SeenData().size() == 4; }));
  EXPECT_EQ(SeenData()[2].psn, 0);
  auto sent_eak = LinkClock::now();
  device.SendRaw(DevicePacket(0x60, device.psn, 253, 0, {0, 1}));
  ASSERT_TRUE(Eventually([&] { return device.Taken(1).size() == 4; }));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(LinkClock::now() - sent_eak).count();
  EXPECT_LT(took, 1000) << "resent on the EAK, not after the retransmission timeout";
  std::vector<Iap2Wire> data = SeenData();
  ASSERT_EQ(data.size(), 6u);
  EXPECT_EQ(data[4].psn, 254);
  EXPECT_EQ(data[5].psn, 255);
  EXPECT_EQ(device.Taken(1), (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
}

TEST_F(Iap2LinkTest, DeleteTwiceAndThreadNames) {
  LogCapture log;
  ASSERT_EQ(Create(), DAX_OK);
  // Each thread names itself once it runs.
  for (const char* expected : {"DaxIAP2Link::Se", "DaxIAP2Link::Re", "DaxIAP2Link::Ct"}) {
    EXPECT_TRUE(Eventually([&] {
      std::vector<std::string> names = ThreadNames();
      return std::count(names.begin(), names.end(), expected) == 1;
    })) << expected;
  }
  transport.Abort();
  auto started = LinkClock::now();
  EXPECT_EQ(link.Delete(), DAX_OK);
  EXPECT_LT(LinkClock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(link.Delete(), DAX_OK);
  EXPECT_EQ(log.Count("Delete() redundant"), 1u);
  // A joined thread can stay listed in /proc for a moment after the join.
  EXPECT_TRUE(Eventually([] {
    for (const std::string& n : ThreadNames())
      if (n.find("DaxIAP2Link") != std::string::npos) return false;
    return true;
  })) << ::testing::PrintToString(ThreadNames());
}

TEST_F(Iap2LinkTest, TwoHundredCyclesLeaveNoThreadBehind) {
  Stop();
  // A first cycle before counting: what starts once per process (the
  // ThreadSanitizer runtime's background thread among them) is not the
  // link's.
  {
    Iap2LinkRig rig;
    ASSERT_EQ(rig.Create(kFast, 0x04), DAX_OK);
    rig.Stop();
  }
  size_t threads_before = ThreadNames().size();
  for (int cycle = 1; cycle < 200; ++cycle) {
    Iap2LinkRig rig;
    ASSERT_EQ(rig.Create(kFast, 0x04), DAX_OK);
    rig.Stop();
  }
  // A joined thread can stay listed in /proc for a moment after the join.
  EXPECT_TRUE(Eventually([&] { return ThreadNames().size() <= threads_before; })) << ThreadNames().size();
}


// A pure ACK carries the device's last PSN; when it overtakes the data
// packet of that PSN, the data packet is still taken when it arrives.
TEST_F(Iap2LinkTest, PureAckOvertakingItsDataPacketLosesNothing) {
  ASSERT_EQ(Create(), DAX_OK);
  uint8_t e = static_cast<uint8_t>(device.psn + 1);
  uint8_t pan = static_cast<uint8_t>(device.LastTaken());
  device.SendRaw(DevicePacket(0x40, e, pan, 0, {}));       // pure ACK first
  device.SendRaw(DevicePacket(0x60, e, pan, 0, {}));       // an empty EAK as well
  device.SendRaw(DevicePacket(0x40, e, pan, 1, {0x11}));   // then the data
  ASSERT_TRUE(listener.WaitPackets(1));
  EXPECT_EQ(listener.Packets()[0].second, Bytes{0x11});
}


// Four threads send at once while the device sends too; the transport is
// aborted in the middle. Every synchronous send ends with 0 or 30, every
// packet of the device arrived once and in order, and Delete joins the
// threads (run under ThreadSanitizer as well).
TEST_F(Iap2LinkTest, FourSendersAndAnAbortInTheMiddle) {
  ASSERT_EQ(Create(kFast, 0x05), DAX_OK);
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 400; ++i) {
        Bytes payload(1 + random() % 1500, static_cast<uint8_t>(t));
        payload[0] = static_cast<uint8_t>(i);
        uint8_t session = static_cast<uint8_t>(1 + (t + i) % 3);
        VelmoraError rc = link.SendPackets(payload.data(), payload.size(), session, false, 0,
                                           DaxWeakRef<DaxIAPResponse>());
        if (rc == DAX_OK) {
          ++sent;
        } else if (rc == DAXERR_NOT_CONNECTED) {
          ++failed;
          return;
        } else {
          bad = true;
          return;
        }
      }
    });
  }
  std::thread device_sender([&] {
    for (int i = 0; i < 200 && link.Status() == DAX_OK; ++i) device.SendData(1, {static_cast<uint8_t>(i)});
  });
  ASSERT_TRUE(Eventually([&] { return sent.load() >= 40; }));
  transport.Abort();
  for (std::thread& t : senders) t.join();
  device_sender.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(link.Status(), DAXERR_NOT_CONNECTED);
  ASSERT_TRUE(listener.WaitError());
  EXPECT_EQ(listener.Errors().size(), 1u);
  link.Delete();
  // What the device sent arrived in its order, once.
  std::vector<std::pair<uint8_t, Bytes>> got = listener.Packets();
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].second[0], static_cast<uint8_t>(got[i - 1].second[0] + 1));
}


// Failures that end the link with a cause of their own: each told once,
// a waiting synchronous sender gets the status.
TEST_F(Iap2LinkTest, LinkFailureCausesTable) {
  const struct {
    const char* name;
    std::function<void(Iap2ScriptedDevice&)> fault;
    VelmoraError cause;
    VelmoraError status;
  } kCases[] = {
      {"a second SYN+ACK while data is queued",
       [](Iap2ScriptedDevice& d) {
         // Its PAN stops short of the queued packet, which stays queued.
         d.SendRaw(Iap2Wire::Encode(0xC0, static_cast<uint8_t>(d.psn + 1), static_cast<uint8_t>(d.LastTaken() - 1), 0,
                                    Iap2SynPayload(5, 1024, 2000, 22, 3, 3, {1, 0, 1, 2, 1, 2})));
       },
       DAXERR_NOT_AVAILABLE, DAXERR_NOT_CONNECTED},
      {"an EAK naming a PSN not in the send queue",
       [](Iap2ScriptedDevice& d) {
         // Its PAN stops short of the waiting packet: acknowledging it would
         // let the sender return 0 before the EAK fails the link.
         const int waiting_psn = d.LastTaken();
         d.SendRaw(Iap2Wire::Encode(0x60, d.psn, static_cast<uint8_t>(waiting_psn - 1), 0,
                                    {static_cast<uint8_t>(waiting_psn + 0x40)}));
       },
       DAXERR_NOT_FOUND, DAXERR_NOT_CONNECTED},
      {"a reset", [](Iap2ScriptedDevice& d) { d.SendPacket(0x10, d.psn, 0, {}); }, 164, 164},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2LinkRig rig;
    DaxIAP2LinkParams link_params = kFast;
    link_params.retransmission_timeout = 2000;
    ASSERT_EQ(rig.Create(link_params, 0x04), DAX_OK);
    rig.device.ack_mode = Iap2ScriptedDevice::AckMode::kNever;
    // A synchronous sender waits for a packet the device does not acknowledge.
    auto waiting = std::async(std::launch::async, [&] {
      return rig.link.SendPackets(Bytes{9}.data(), 1, 1, false, 0, DaxWeakRef<DaxIAPResponse>());
    });
    ASSERT_TRUE(Eventually([&] { return rig.device.Taken(1).size() == 1; }));
    c.fault(rig.device);
    EXPECT_EQ(waiting.get(), c.status);
    ASSERT_TRUE(rig.listener.WaitError());
    EXPECT_EQ(rig.listener.Errors(), std::vector<VelmoraError>{c.cause});
    EXPECT_EQ(rig.link.Status(), c.status);
  }
}

// Sessions 2 and 3 proposed but not yet agreed: refused with their position.
TEST_F(Iap2LinkTest, ProposedSessionsAreRefusedUntilAgreed) {
  LogCapture log;
  device.syn_answer = [](const Bytes&, int) { return Bytes(); };
  auto created = CreateLater(kFast, 0x05);
  ASSERT_TRUE(wire->WaitFor([&] { return !wire->sent.empty(); }));
  const uint8_t one = 1;
  EXPECT_EQ(link.SendPackets(&one, 1, 2, true, 0, DaxWeakRef<DaxIAPResponse>()), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("Invalid filetransfer session id 0 at position 1!"), 1u);
  EXPECT_EQ(link.SendPackets(&one, 1, 3, true, 0, DaxWeakRef<DaxIAPResponse>()), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("Invalid EAP session id 0 at position 2!"), 1u);
  transport.Abort();
  EXPECT_EQ(created.get(), DAXERR_NOT_CONNECTED);
}

}  // namespace
