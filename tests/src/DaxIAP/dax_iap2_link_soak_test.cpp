// The iAP2 link carrying 1,000 payloads each way at once while both
// directions lose, repeat, reorder and corrupt what they carry (seeded):
// every payload arrives once and in order on both sides. In process, so
// that ThreadSanitizer watches the link's three threads through it all.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "DaxIAP2Link.h"
#include "DaxLogEx.h"
#include "iap2_link_rig.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::Iap2LinkRig;
using dax_iap_test::Iap2Wire;
typedef std::chrono::steady_clock SoakClock;

constexpr int kSoakPayloads = 1000;
constexpr int kSoakFaultPercent = 3;  ///< of each fault, each way

/// Faults on what the link writes, before the device reads it: a write
/// lost, read twice, or held back until after the next one.
class LossyAccessoryWire {
 public:
  LossyAccessoryWire(Iap2LinkRig& rig, uint32_t seed) : m_random(seed) {
    auto device = rig.wire->reply;
    rig.wire->SetReply([this, device](const Bytes& bytes, int n) {
      std::vector<Bytes> written;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        int roll = m_faults ? static_cast<int>(m_random() % 100) : 100;
        if (roll < kSoakFaultPercent) return std::vector<Bytes>();  // lost
        written.push_back(bytes);
        if (roll < 2 * kSoakFaultPercent) written.push_back(bytes);  // read twice
        if (roll < 3 * kSoakFaultPercent && m_held.empty()) {
          m_held = bytes;  // overtaken by the next write
          return std::vector<Bytes>();
        }
        if (!m_held.empty()) {
          written.push_back(m_held);
          m_held.clear();
        }
      }
      std::vector<Bytes> answers;
      for (const Bytes& w : written)
        for (Bytes& a : device(w, n)) answers.push_back(std::move(a));
      return answers;
    });
  }
  void StartFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = true;
  }

 private:
  std::mutex m_mutex;
  std::mt19937 m_random;
  bool m_faults = false;
  Bytes m_held;
};

/// The device's sender: a window of five, each packet resent until the
/// link acknowledges it, each write lost, repeated, corrupted or held back
/// now and then.
class LossyDeviceSender {
 public:
  LossyDeviceSender(Iap2LinkRig& rig, uint32_t seed) : m_rig(rig), m_random(seed) {}

  /// Sends payloads in order; returns once the link acknowledged them all
  /// or the bound passed.
  bool Run(const std::vector<Bytes>& payloads, SoakClock::time_point bound) {
    size_t next = 0;
    while (SoakClock::now() < bound) {
      int pan = m_rig.device.AccessoryPan();
      while (!m_window.empty() && pan >= 0 && ((static_cast<uint8_t>(pan) - m_window.front().psn) & 0xFF) < 128)
        m_window.pop_front();
      if (next == payloads.size() && m_window.empty()) return true;
      if (m_window.size() < 5 && next < payloads.size()) {
        m_window.push_back({m_rig.device.NextPsn(), payloads[next++], SoakClock::now()});
        Write(m_window.back());
        continue;
      }
      for (auto& out : m_window) {
        if (SoakClock::now() - out.sent_at > std::chrono::milliseconds(60)) {
          out.sent_at = SoakClock::now();
          Write(out);
        }
      }
      // Woken by what the link writes (its acknowledgements among it).
      std::unique_lock<std::mutex> lock(m_rig.wire->mutex);
      size_t before = m_rig.wire->sent.size();
      m_rig.wire->changed.wait_for(lock, std::chrono::milliseconds(5),
                                   [&] { return m_rig.wire->sent.size() != before; });
    }
    return false;
  }

 private:
  struct Out {
    uint8_t psn;
    Bytes payload;
    SoakClock::time_point sent_at;
  };
  void Write(const Out& out) {
    Bytes bytes = Iap2Wire::Encode(0x40, out.psn, static_cast<uint8_t>(m_rig.device.LastTaken()), 1, out.payload);
    int roll = static_cast<int>(m_random() % 100);
    if (roll < kSoakFaultPercent) return;  // lost
    if (roll < 2 * kSoakFaultPercent) m_rig.device.SendRaw(bytes);  // twice
    if (roll < 3 * kSoakFaultPercent) bytes[9 + m_random() % out.payload.size()] ^= 0x10;  // corrupt: dropped, resent
    if (roll < 4 * kSoakFaultPercent && m_held.empty()) {
      m_held = bytes;
      return;
    }
    m_rig.device.SendRaw(bytes);
    if (!m_held.empty()) {
      m_rig.device.SendRaw(m_held);
      m_held.clear();
    }
  }
  Iap2LinkRig& m_rig;
  std::mt19937 m_random;
  std::deque<Out> m_window;
  Bytes m_held;
};

TEST(Iap2LinkSoakTest, ThousandPayloadsEachWayUnderRandomFaultsArriveOnceAndInOrder) {
  // The faults make the link log every loss it notices.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  const uint32_t seed = 7;
  std::mt19937 random(seed);
  Iap2LinkRig rig;
  LossyAccessoryWire faults(rig, seed + 1);
  // Short timers, so that a loss costs little; a budget no fault run
  // spends.
  const DaxIAP2LinkParams params = {1, 5, 1024, 40, 20, 30, 3};
  ASSERT_EQ(rig.Create(params, 0x05), DAX_OK);
  faults.StartFaults();

  // The accessory's payloads: 1 byte to three packets, on all three sessions.
  std::vector<Bytes> by_session[4];
  std::vector<std::pair<uint8_t, Bytes>> outgoing;
  for (int i = 0; i < kSoakPayloads; ++i) {
    uint8_t session = static_cast<uint8_t>(1 + random() % 3);
    Bytes payload(1 + random() % 3000);
    for (auto& b : payload) b = static_cast<uint8_t>(random());
    payload[0] = static_cast<uint8_t>(i);
    outgoing.push_back({session, payload});
  }
  std::vector<Bytes> incoming;
  for (int i = 0; i < kSoakPayloads; ++i) {
    Bytes payload(1 + random() % 1000);
    for (auto& b : payload) b = static_cast<uint8_t>(random());
    incoming.push_back(payload);
  }

  const auto bound = SoakClock::now() + std::chrono::seconds(120);
  LossyDeviceSender device_sender(rig, seed + 2);
  bool device_done = false;
  std::thread device_thread([&] { device_done = device_sender.Run(incoming, bound); });
  for (const auto& out : outgoing) {
    ASSERT_EQ(rig.link.SendPackets(out.second.data(), out.second.size(), out.first, true, 0,
                                   DaxWeakRef<DaxIAPResponse>()),
              DAX_OK);
  }
  EXPECT_EQ(rig.link.WaitUntilAcknowledged(120000), DAX_OK);
  device_thread.join();
  EXPECT_TRUE(device_done) << "the link acknowledged every payload of the device";
  EXPECT_EQ(rig.link.Status(), DAX_OK);
  EXPECT_TRUE(rig.listener.Errors().empty());

  // The device took every piece once, in PSN order: per session the pieces
  // joined are the payloads joined.
  for (uint8_t session = 1; session <= 3; ++session) {
    Bytes sent;
    for (const auto& out : outgoing)
      if (out.first == session) sent.insert(sent.end(), out.second.begin(), out.second.end());
    Bytes taken;
    for (const Bytes& piece : rig.device.Taken(session)) taken.insert(taken.end(), piece.begin(), piece.end());
    EXPECT_TRUE(taken == sent) << "session " << int(session) << ": " << taken.size() << " bytes taken of "
                               << sent.size();
  }
  // The link delivered the device's payloads once each, in order (its
  // control thread may still hand over the last ones).
  ASSERT_TRUE(rig.listener.WaitPackets(incoming.size()));
  std::vector<std::pair<uint8_t, Bytes>> delivered = rig.listener.Packets();
  ASSERT_EQ(delivered.size(), incoming.size());
  for (size_t i = 0; i < incoming.size(); ++i) {
    ASSERT_EQ(delivered[i].second, incoming[i]) << "payload " << i;
  }
  rig.Stop();
}

}  // namespace
