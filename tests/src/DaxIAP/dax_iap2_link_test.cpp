// The iAP2 link on its three threads against a scripted Apple device over a
// scripted transport: SYN bytes, synchronisation, data both ways, the
// window, acknowledgements, retransmission, framing of a faulty stream,
// failures and teardown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2Link.h"
#include "DaxOptionNames.h"
#include "DaxRandom.h"
#include "eventually.h"
#include "iap2_scripted_device.h"
#include "log_capture.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::Eventually;
using dax_iap_test::Iap2ScriptedDevice;
using dax_iap_test::Iap2SynPayload;
using dax_iap_test::Iap2Wire;
using dax_iap_test::LogCapture;
using dax_iap_test::Wire;
using dax_iap_test::WireHook;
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

/// The engine's side: records delivered packets and link errors.
class RecordingListener : public IDaxIAP2LinkListener {
 public:
  VelmoraError OnPacket(DaxIAP2Packet* packet) override {
    std::function<void(DaxIAP2Packet*)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_packets.push_back({packet->session_id, Bytes(packet->payload.data(), packet->payload.data() + packet->payload.length())});
      hook = on_packet;
    }
    m_changed.notify_all();
    if (hook) hook(packet);
    return DAX_OK;
  }
  void OnLinkError(VelmoraError error) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_errors.push_back(error);
    }
    m_changed.notify_all();
  }
  std::vector<std::pair<uint8_t, Bytes>> Packets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
  }
  std::vector<VelmoraError> Errors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  bool WaitPackets(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_packets.size() >= n; });
  }
  bool WaitError() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return !m_errors.empty(); });
  }
  std::function<void(DaxIAP2Packet*)> on_packet;  ///< set before the link runs

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<uint8_t, Bytes>> m_packets;
  std::vector<VelmoraError> m_errors;
};

class Iap2LinkTest : public ::testing::Test {
 protected:
  Iap2LinkTest() : wire(std::make_shared<Wire>()), hook(wire), device(wire) {
    ctli_create_params params{};
    params.url = "usb://1-1";
    EXPECT_EQ(transport.Create(&params, nullptr), DAX_OK);
  }
  ~Iap2LinkTest() override { Stop(); }

  VelmoraError Create(const DaxIAP2LinkParams& params = kFast, uint32_t flags = 0x04, IDaxOptions* options = nullptr) {
    return link.Create(options, &transport, &listener, params, flags);
  }
  /// Create on a thread of its own, for devices that do not answer at once.
  std::future<VelmoraError> CreateLater(const DaxIAP2LinkParams& params = kFast, uint32_t flags = 0x04) {
    return std::async(std::launch::async, [this, params, flags] { return Create(params, flags); });
  }
  void Stop() {
    transport.Abort();
    link.Delete();
  }
  /// The accessory's packets the device saw, decoded.
  std::vector<Iap2Wire> Seen() {
    std::vector<Iap2Wire> out;
    for (const auto& s : device.Seen_()) out.push_back(s.packet);
    return out;
  }
  std::vector<Iap2Wire> SeenData() {
    std::vector<Iap2Wire> out;
    for (const auto& p : Seen())
      if (!p.payload.empty() && !(p.control & 0xA0)) out.push_back(p);
    return out;
  }

  std::shared_ptr<Wire> wire;
  WireHook hook;
  Iap2ScriptedDevice device;
  DaxIAPTransport transport;
  RecordingListener listener;
  DaxIAP2Link link;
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
    auto local_wire = std::make_shared<Wire>();
    WireHook local_hook(local_wire);
    DaxIAPTransport local_transport;
    ctli_create_params params{};
    params.url = "usb://1-1";
    ASSERT_EQ(local_transport.Create(&params, nullptr), DAX_OK);
    RecordingListener local_listener;
    DaxIAP2Link local_link;
    SeedInitialPsn(0x2A);
    auto created = std::async(std::launch::async, [&] {
      return local_link.Create(nullptr, &local_transport, &local_listener, c.params, c.flags);
    });
    ASSERT_TRUE(local_wire->WaitFor([&] { return !local_wire->sent.empty(); }));
    EXPECT_EQ(HexOf(local_wire->Sent()[0]), c.syn);
    local_transport.Abort();
    EXPECT_EQ(created.get(), DAXERR_NOT_CONNECTED);
    ASSERT_TRUE(local_listener.WaitError());
    EXPECT_EQ(local_listener.Errors(), std::vector<VelmoraError>{DAXERR_NOT_CONNECTED});
    local_link.Delete();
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
    auto local_wire = std::make_shared<Wire>();
    WireHook local_hook(local_wire);
    DaxIAPTransport local_transport;
    ctli_create_params params{};
    params.url = "usb://1-1";
    ASSERT_EQ(local_transport.Create(&params, nullptr), DAX_OK);
    RecordingListener local_listener;
    DaxIAP2Link local_link;
    auto created = std::async(std::launch::async, [&] {
      return local_link.Create(nullptr, &local_transport, &local_listener, kUsbDefaults, c.flags);
    });
    ASSERT_TRUE(local_wire->WaitFor([&] { return !local_wire->sent.empty(); }));
    Bytes syn = local_wire->Sent()[0];
    ASSERT_EQ(syn.size(), c.length);
    EXPECT_EQ(HexOf(Bytes(syn.begin() + 19, syn.end() - 1)), c.sessions);
    local_transport.Abort();
    EXPECT_EQ(created.get(), DAXERR_NOT_CONNECTED);
    local_link.Delete();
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
  auto second_wire = std::make_shared<Wire>();
  WireHook second_hook(second_wire);
  Iap2ScriptedDevice second_device(second_wire);
  DaxIAPTransport second_transport;
  ctli_create_params params{};
  params.url = "usb://1-1";
  ASSERT_EQ(second_transport.Create(&params, nullptr), DAX_OK);
  second_device.syn_answer = [](const Bytes& p, int n) {
    Bytes answer = p;
    if (n < 5) answer[5] = 19;
    return answer;
  };
  RecordingListener second_listener;
  EXPECT_EQ(link.Create(nullptr, &second_transport, &second_listener, kFast, 0x04), DAX_OK);
  EXPECT_EQ(second_device.SynCount(), 5);
  second_transport.Abort();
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

TEST_F(Iap2LinkTest, AcknowledgementTimerAndCumulativeAcks) {
  const struct {
    const char* name;
    const char* allowance;  // nullptr: the option unset (10 ms)
    int low_ms, high_ms;
  } kCases[] = {
      {"CAT 22 less allowance 10", nullptr, 11, 60},
      {"allowance 20 gives 10, not 2", "20", 9, 60},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Stop();
    auto local_wire = std::make_shared<Wire>();
    WireHook local_hook(local_wire);
    Iap2ScriptedDevice local_device(local_wire);
    DaxIAPTransport local_transport;
    ctli_create_params params{};
    params.url = "usb://1-1";
    ASSERT_EQ(local_transport.Create(&params, nullptr), DAX_OK);
    IDaxOptions* options = nullptr;
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    if (c.allowance) options->SetOption(DAXOPTION_IAP_THREAD_SCHEDULE_MS, c.allowance);
    RecordingListener local_listener;
    DaxIAP2Link local_link;
    ASSERT_EQ(local_link.Create(options, &local_transport, &local_listener, kFast, 0x04), DAX_OK);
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
    ASSERT_EQ(local_link.SendPackets(Bytes{7}.data(), 1, 1, false, 0, DaxWeakRef<DaxIAPResponse>()), DAX_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Iap2Wire> after;
    for (size_t i = before; i < local_device.Seen_().size(); ++i) after.push_back(local_device.Seen_()[i].packet);
    ASSERT_EQ(after.size(), 1u) << "no pure ACK besides the data packet";
    EXPECT_EQ(after[0].payload, Bytes{7});
    EXPECT_EQ(after[0].control, 0x40);
    EXPECT_EQ(after[0].pan, local_device.psn);
    local_transport.Abort();
    local_link.Delete();
    options->Release();
  }
}

}  // namespace
