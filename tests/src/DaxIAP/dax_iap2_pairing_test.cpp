// The engine's Bluetooth pairing and out-of-band Bluetooth pairing against
// a scripted Apple device: the device's starts and stops as the clients see
// them, the accessory's answers refused while no pairing is active, the
// replays of an active pairing, and no pairing secret in any log line in
// either direction, whatever the packets a secret comes in.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Puts a whole control message into one packet and hands it to the engine on the test's own
// thread, past the link. The result of OnPacket is thus available at once, and client calls have
// been recorded when it returns. The caller's reference is released afterwards.
VelmoraError PairingDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

// Writes bytes as "A0,A1", the form of the packet dumps, so the result can also be searched for in
// the log. The comma goes before each byte but the first; four chars hold comma, two digits and
// terminator.
std::string PairingHex(const uint8_t* bytes, size_t length) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < length; ++i) {
    snprintf(byte, sizeof byte, out.empty() ? "%02X" : ",%02X", bytes[i]);
    out += byte;
  }
  return out;
}
std::string PairingHex(const Bytes& bytes) { return PairingHex(bytes.data(), bytes.size()); }

// Counts up from first, so a swapped, shifted or cut block shows in a comparison: 0xA0 and 20 give
// A0 to B3.
Bytes PairingBytes(uint8_t first, size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

// Plays both pairing clients and turns each callback into one line of text, so a test can compare
// order and arguments in a single vector. Each callback returns the answer the test has set.
class RecordingPairingClients : public IDaxIAPBluetoothPairing, public IDaxIAPOOBBTPairing {
 public:
  VelmoraError StartBluetoothPairing(uint16_t id, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& data) override {
    return Note("start " + std::to_string(id) + " [" + PairingHex(data->Bytes, data->Length) + "]");
  }
  VelmoraError StopBluetoothPairing(uint16_t id, uint8_t f1, uint8_t f2, uint8_t f3) override {
    return Note("stop " + std::to_string(id) + " " + std::to_string(f1) + std::to_string(f2) + std::to_string(f3));
  }
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override { return Note("oob " + std::to_string(activity)); }
  VelmoraError OnOOBBTPairingLinkKeyInformation(
      const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& info) override {
    return Note("keys [" + PairingHex(info->Parameter0, info->Parameter0Length) + "] [" +
                PairingHex(info->Parameter1, info->Parameter1Length) + "]");
  }
  // Swapping under the lock empties the list in the same step, so a call is handed out once and
  // each test step sees only what it caused itself.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.swap(m_calls);
    return out;
  }
  VelmoraError answer = DAX_OK;

 private:
  VelmoraError Note(const std::string& line) {
    // In the log test the callbacks arrive on the link's control thread while the test thread
    // polls Take.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(line);
    return answer;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

struct PairingRig : Iap2EngineRig {
  explicit PairingRig(bool with_clients = true) {
    // The clients are entered in open before Create is called. Without them the engine still
    // starts, but has no one to pass the device's pairing messages to.
    if (with_clients) {
      open.bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>::Plain(&clients);
      open.oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>::Plain(&clients);
    }
    created = Create();
  }
  RecordingPairingClients clients;
  VelmoraError created;
};

TEST(Iap2PairingTest, BluetoothPairingFromStartToStop) {
  const Bytes kData = PairingBytes(0xA0, 20);
  const Bytes kP192a = PairingBytes(0x10, 16), kP192b = PairingBytes(0x20, 16);
  const Bytes kP256a = PairingBytes(0x30, 16), kP256b = PairingBytes(0x40, 16);
  const Bytes kShort = PairingBytes(0x50, 15);
  // The two blocks of a curve travel joined in one parameter, so the expected message needs them
  // as one byte string.
  auto both = [](const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  // Declared before the rig and therefore destroyed after it, so the capture is still in place
  // while the rig shuts down.
  LogCapture log;
  PairingRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  const std::string kStart = "start 4660 [" + PairingHex(kData) + "]";
  // The steps run in order on one rig and build on each other: the same status call is refused
  // before the start and after the stop, and the replay calls the client only in between. The
  // identifier bytes 0x12, 0x34 are read high byte first and give 4660.
  const struct {
    const char* name;
    std::function<VelmoraError()> call;
    VelmoraError result;
    std::vector<std::string> calls;
  } kSteps[] = {
      {"the accessory's answer before any start", [&] { return rig.engine.BluetoothPairingStatus(1, true, false, nullptr); },
       DAXERR_NOT_AVAILABLE, {}},
      {"the replay before any start", [&] { return rig.engine.TriggerBluetoothPairingCallback(); }, DAX_OK, {}},
      {"0x0B00 with 0x1234 and 20 bytes",
       [&] { return PairingDeliver(rig, Iap2ControlMessage(0x0B00, {{0, {0x12, 0x34}}, {1, kData}})); }, DAX_OK,
       {kStart}},
      {"the replay, from the engine's copy", [&] { return rig.engine.TriggerBluetoothPairingCallback(); }, DAX_OK,
       {kStart}},
      {"P-192 only", [&] {
         // Zero lengths for the P-256 blocks are allowed and leave parameter 2 out of the message.
         return rig.engine.BluetoothPairingAccessoryInformation(0x1234, 16, kP192a.data(), 16, kP192b.data(), 0,
                                                                nullptr, 0, nullptr);
       }, DAX_OK, {}},
      {"P-192 and P-256", [&] {
         return rig.engine.BluetoothPairingAccessoryInformation(7, 16, kP192a.data(), 16, kP192b.data(), 16,
                                                                kP256a.data(), 16, kP256b.data());
       }, DAX_OK, {}},
      {"a 15-byte fourth block", [&] {
         // One bad block refuses the whole call: the valid P-192 blocks are not sent on their own.
         return rig.engine.BluetoothPairingAccessoryInformation(7, 16, kP192a.data(), 16, kP192b.data(), 16,
                                                                kP256a.data(), 15, kShort.data());
       }, DAXERR_INVALID_ARG, {}},
      {"a 15-byte first block", [&] {
         return rig.engine.BluetoothPairingAccessoryInformation(7, 15, kShort.data(), 16, kP192b.data(), 0, nullptr,
                                                                0, nullptr);
       }, DAXERR_INVALID_ARG, {}},
      {"a missing second block", [&] {
         // The length says 16 but the pointer is null; this is refused like a wrong length and
         // logged with the same text, which makes two P192 lines with the step before.
         return rig.engine.BluetoothPairingAccessoryInformation(7, 16, kP192a.data(), 16, nullptr, 0, nullptr, 0,
                                                                nullptr);
       }, DAXERR_INVALID_ARG, {}},
      {"status with the marker", [&] { return rig.engine.BluetoothPairingStatus(0x1234, true, true, "ignored"); },
       DAX_OK, {}},
      {"status with a cancel reason", [&] { return rig.engine.BluetoothPairingStatus(0x1234, false, true, "busy"); },
       DAX_OK, {}},
      {"status with an empty cancel reason", [&] { return rig.engine.BluetoothPairingStatus(1, false, true, ""); },
       DAXERR_INVALID_ARG, {}},
      {"status without marker or reason", [&] { return rig.engine.BluetoothPairingStatus(1, false, false, "x"); },
       DAXERR_INVALID_ARG, {}},
      {"0x0B03 with parameters 0 and 2",
       [&] { return PairingDeliver(rig, Iap2ControlMessage(0x0B03, {{0, {0x12, 0x34}}, {2, {}}})); }, DAX_OK,
       {"stop 4660 010"}},
      {"the accessory's answer after the stop", [&] { return rig.engine.BluetoothPairingStatus(1, true, false, nullptr); },
       DAXERR_NOT_AVAILABLE, {}},
      {"no replay after the stop", [&] { return rig.engine.TriggerBluetoothPairingCallback(); }, DAX_OK, {}},
      {"a stop without identifier and with flags 1 and 3",
       [&] { return PairingDeliver(rig, Iap2ControlMessage(0x0B03, {{1, {9, 9}}, {3, {}}, {0, {1}}})); }, DAX_OK,
       {"stop 0 101"}},
  };
  // Take after each call also proves the empty lists, that is, that a refused or purely outgoing
  // call reaches no client. In the stop lines the three digits tell which of parameters 1 to 3
  // were present: an empty parameter 2 gives "010". An identifier of one byte instead of two is
  // reported as 0, and parameter order does not matter.
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call(), s.result);
    EXPECT_EQ(rig.clients.Take(), s.calls);
  }
  // Messages go out asynchronously, so wait for the four that were accepted before comparing.
  ASSERT_TRUE(rig.WaitControl(4));
  // Comparing the full list shows that the refused calls sent nothing. In the first 0x0B02 the
  // marker wins over the reason "ignored", which does not appear; in the second the reason is sent
  // with its terminating zero.
  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{
                Iap2ControlMessage(0x0B01, {{0, {0x12, 0x34}}, {1, both(kP192a, kP192b)}}),
                Iap2ControlMessage(0x0B01, {{0, {0, 7}}, {1, both(kP192a, kP192b)}, {2, both(kP256a, kP256b)}}),
                Iap2ControlMessage(0x0B02, {{0, {0x12, 0x34}}, {1, {}}}),
                Iap2ControlMessage(0x0B02, {{0, {0x12, 0x34}}, {2, {'b', 'u', 's', 'y', 0}}}),
            }));
  EXPECT_EQ(log.Count("unexpected value of PairingDataP256"), 1u);
  EXPECT_EQ(log.Count("unexpected value of PairingDataP192"), 2u);
  EXPECT_EQ(log.Count("unexpected value of CancelReason"), 2u);

  // A client's error is logged and returned; the pairing starts anyway.
  rig.clients.answer = 13;
  EXPECT_EQ(PairingDeliver(rig, Iap2ControlMessage(0x0B00, {{0, {0, 5}}, {1, {1}}})), 13);
  EXPECT_EQ(log.Count("->OnStartBluetoothPairing: passing information returned: "), 1u);
  rig.clients.answer = DAX_OK;
  // The replay works only while a pairing is active, so its success shows that the client's error
  // did not undo the start. The list below holds two lines, one from the delivery and one from the
  // replay.
  EXPECT_EQ(rig.engine.TriggerBluetoothPairingCallback(), DAX_OK);
  EXPECT_EQ(rig.clients.Take(), (std::vector<std::string>{"start 5 [01]", "start 5 [01]"}));
}

TEST(Iap2PairingTest, OutOfBandPairing) {
  LogCapture log;
  PairingRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  const struct {
    const char* name;
    std::function<VelmoraError()> call;
    VelmoraError result;
    std::vector<std::string> calls;
  } kSteps[] = {
      {"information before the start", [&] { return rig.engine.OOBBTPairingAccessoryInformation(1, 2); },
       DAXERR_NOT_AVAILABLE, {}},
      {"the completion while inactive is sent", [&] { return rig.engine.OOBBTPairingCompletionInformation(1); },
       DAX_OK, {}},
      {"no replay while inactive", [&] { return rig.engine.TriggerOOBBTCallback(); }, DAX_OK, {}},
      {"0x00B0", [&] { return PairingDeliver(rig, Iap2ControlMessage(0x00B0, {{5, {1}}})); }, DAX_OK, {"oob 1"}},
      {"the replay", [&] { return rig.engine.TriggerOOBBTCallback(); }, DAX_OK, {"oob 1"}},
      {"information while active", [&] { return rig.engine.OOBBTPairingAccessoryInformation(0x0102, 0x03040506); },
       DAX_OK, {}},
      {"link keys", [&] {
         // The parameters come out of order and are matched by their number; the unknown parameter
         // 2 is left out of what the client gets.
         return PairingDeliver(rig, Iap2ControlMessage(0x00B2, {{1, {7, 8}}, {0, {1, 2, 3}}, {2, {9}}}));
       }, DAX_OK, {"keys [01,02,03] [07,08]"}},
      {"link keys with parameter 1 only", [&] {
         // An empty parameter 0 counts as no first key, and the client is still called with the
         // second one alone.
         return PairingDeliver(rig, Iap2ControlMessage(0x00B2, {{1, {4}}, {0, {}}}));
       }, DAX_OK, {"keys [] [04]"}},
      {"0x00B4", [&] { return PairingDeliver(rig, Iap2ControlMessage(0x00B4)); }, DAX_OK, {"oob 0"}},
      {"information after the stop", [&] { return rig.engine.OOBBTPairingAccessoryInformation(1, 2); },
       DAXERR_NOT_AVAILABLE, {}},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call(), s.result);
    EXPECT_EQ(rig.clients.Take(), s.calls);
  }
  ASSERT_TRUE(rig.WaitControl(2));
  // The completion comes first because it is sent even while pairing is inactive. The values go
  // out high byte first, one as two bytes and the other as four: 0x0102 becomes 1, 2.
  EXPECT_EQ(rig.Control(), (std::vector<Bytes>{Iap2ControlMessage(0x00B3, {{0, {1}}}),
                                               Iap2ControlMessage(0x00B1, {{0, {1, 2}}, {1, {3, 4, 5, 6}}})}));
  EXPECT_EQ(log.Count("out of band bluetooth pairing is not started!"), 2u);

  // A client's error is logged and returned; the flag takes its new value.
  rig.clients.answer = 13;
  EXPECT_EQ(PairingDeliver(rig, Iap2ControlMessage(0x00B0)), 13);
  EXPECT_EQ(log.Count("->OnStartOOBBTPairing: passing information returned: "), 1u);
  // The step table left the pairing stopped, so acceptance here means that the failed start did
  // switch it on.
  EXPECT_EQ(rig.engine.OOBBTPairingAccessoryInformation(1, 2), DAX_OK);
}

TEST(Iap2PairingTest, WithoutClientsTheDeviceMessagesAnswer17AndChangeNothing) {
  PairingRig rig(false);
  ASSERT_EQ(rig.created, DAX_OK);
  for (uint16_t id : {0x00B0, 0x00B2, 0x00B4, 0x0B00, 0x0B03}) {
    SCOPED_TRACE(id);
    // The same parameters serve all five messages and would make a complete 0x0B00, so the refusal
    // there comes from the absent client and not from missing data.
    EXPECT_EQ(PairingDeliver(rig, Iap2ControlMessage(id, {{0, {0, 1}}, {1, {1}}})), DAXERR_INVALID_REQUEST);
  }
  EXPECT_EQ(rig.engine.OOBBTPairingAccessoryInformation(1, 2), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(rig.engine.BluetoothPairingStatus(1, true, false, nullptr), DAXERR_NOT_AVAILABLE);
  // A replay with nothing to report is not an error.
  EXPECT_EQ(rig.engine.TriggerOOBBTCallback(), DAX_OK);
  EXPECT_EQ(rig.engine.TriggerBluetoothPairingCallback(), DAX_OK);
}

// Every message that carries pairing data or keys, both ways, through the
// link's threads with every log line at the finest level: the dumps are
// there, the secrets not, also when a secret spans packets, when a packet
// of it comes again and when one arrives before its predecessor.
TEST(Iap2PairingTest, NoPairingSecretInAnyLogLine) {
  const std::string kDeviceData = "device-pairing-secret-4711";
  const std::string kLinkKey = "device-link-key-0815";
  const std::string kSpanning = "spanning-pairing-secret-2024";
  const std::string kLate = "late-arriving-secret-4242";
  const Bytes kP192a = PairingBytes(0x61, 16), kP192b = PairingBytes(0x71, 16);
  const uint32_t kOobValue = 0x5EC2E7A5;
  LogCapture log;
  {
    // The rig lives in an inner block so that it is stopped and destroyed before the log is
    // searched; lines written during shutdown are then searched as well.
    PairingRig rig;
    ASSERT_EQ(rig.created, DAX_OK);
    // The client calls come on the link's control thread, one by one.
    size_t heard = 0;
    // The argument is the total since the start of the test, not the number of new calls: Take
    // empties the list, so heard has to add up what earlier polls took. It is used with 2, 3 and
    // 4.
    auto hear = [&](size_t calls) {
      return Eventually([&] {
        heard += rig.clients.Take().size();
        return heard >= calls;
      });
    };
    rig.device.SendData(1, Iap2ControlMessage(0x0B00, {{0, {0, 1}}, {1, Bytes(kDeviceData.begin(), kDeviceData.end())}}));
    rig.device.SendData(1, Iap2ControlMessage(0x00B0));
    ASSERT_TRUE(hear(2));

    // Link keys in three packets: the header, the first key, the second;
    // the middle packet comes again.
    Bytes keys = Iap2ControlMessage(0x00B2, {{0, Bytes(kLinkKey.begin(), kLinkKey.end())},
                                             {1, Bytes(kSpanning.begin(), kSpanning.end())}});
    // The first key has 20 characters, so the cuts fall at 10 and 30. The middle packet is then
    // nothing but key bytes, with no message header by which a dump could tell that they are
    // secret.
    const size_t cut1 = 10, cut2 = 10 + kLinkKey.size();
    rig.device.SendData(1, Bytes(keys.begin(), keys.begin() + cut1));
    rig.device.SendData(1, Bytes(keys.begin() + cut1, keys.begin() + cut2));
    rig.device.Repeat();
    rig.device.SendData(1, Bytes(keys.begin() + cut2, keys.end()));
    ASSERT_TRUE(hear(3));

    // Pairing data in two packets whose second arrives first.
    Bytes late = Iap2ControlMessage(0x0B00, {{0, {0, 2}}, {1, Bytes(kLate.begin(), kLate.end())}});
    // SendPacket takes its number as an argument, so the device's counter is moved past both
    // packets by hand. With the counter at 7 they get 8 and 9, and it ends at 9. The casts let the
    // numbers wrap from 255 to 0.
    const uint8_t first_psn = static_cast<uint8_t>(rig.device.psn + 1);
    rig.device.psn = static_cast<uint8_t>(first_psn + 1);
    // The cut at 14 lies before the pairing data itself, so the packet that arrives first carries
    // the whole secret while the message it belongs to is still unknown.
    rig.device.SendPacket(0x40, static_cast<uint8_t>(first_psn + 1), 1, Bytes(late.begin() + 14, late.end()));
    rig.device.SendPacket(0x40, first_psn, 1, Bytes(late.begin(), late.begin() + 14));
    ASSERT_TRUE(hear(4));

    // Now the other direction: the accessory's own blocks and the out-of-band value must stay out
    // of the dumps of sent packets too. Both calls are accepted because the device has started
    // both pairings above.
    EXPECT_EQ(rig.engine.BluetoothPairingAccessoryInformation(2, 16, kP192a.data(), 16, kP192b.data(), 0, nullptr, 0,
                                                              nullptr),
              DAX_OK);
    EXPECT_EQ(rig.engine.OOBBTPairingAccessoryInformation(0x5EC2, kOobValue), DAX_OK);
    EXPECT_EQ(rig.engine.TriggerBluetoothPairingCallback(), DAX_OK);
    // Stopping earlier could end the link before the two messages were sent and dumped.
    ASSERT_TRUE(rig.WaitControl(2));
    rig.Stop();
  }
  // The dumps were written (the headers are there) but no secret.
  EXPECT_GT(log.Count("40,40,00"), 0u);
  // Guards against an empty success: with no dumps in the log, the searches for secrets below
  // would find nothing either.
  EXPECT_GT(log.Count("content suppressed"), 0u);
  for (const std::string& secret : {kDeviceData, kLinkKey, kSpanning, kLate}) {
    EXPECT_EQ(log.Count(secret), 0u) << secret;
    // Searches the hex form in pieces of six bytes, at 0, 6 and 12 for a secret of 20, because a
    // dump may hold only part of it when it is cut short or the secret spans packets. The line
    // above looks for the plain text.
    for (size_t at = 0; at + 6 <= secret.size(); at += 6) {
      std::string piece = PairingHex(reinterpret_cast<const uint8_t*>(secret.data()) + at, 6);
      EXPECT_EQ(log.Count(piece), 0u) << secret << " at " << at;
    }
  }
  for (const Bytes* block : {&kP192a, &kP192b}) EXPECT_EQ(log.Count(PairingHex(block->data(), 6)), 0u);
  // The same 32-bit value as a dump would show it, high byte first.
  EXPECT_EQ(log.Count("5E,C2,E7,A5"), 0u);
  EXPECT_EQ(log.Count("1589831589"), 0u);  // the 32-bit value in decimal
}

}  // namespace
}  // namespace dax_iap_test
