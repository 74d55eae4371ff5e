// The engine's device-information group against a scripted device:
// Bluetooth connection updates handed to their client, the USB
// device-mode audio information and commands, app launch and the
// Bluetooth connection-update requests, with the results of malformed
// messages.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DaxIAPBluetoothUpdates.h"
#include "DaxMetaNames.h"
#include "eventually.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {
namespace {

// Exercises an engine in two directions. Incoming messages are wrapped in a packet and passed
// straight to the engine, so each case checks the returned result and, for Bluetooth updates, the
// text the client recorded. Outgoing calls go through the engine's senders, and the tests compare
// the control messages the rig collected, byte for byte and in call order. The recorders take a
// mutex on both write and read, because a result may arrive on another thread while the test polls
// for it.
class RecordingBluetoothClient : public IDaxIAPBluetoothUpdates {
 public:
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& status) override {
    const VelmoraIAPBluetoothComponentStatus& s = *status.get();
    char line[96];
    snprintf(line, sizeof line, "component %u enabled %u mask 0x%llX", s.ComponentIdentifier, s.ProfilesPresent,
             static_cast<unsigned long long>(s.ProfileMask));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_updates.push_back(line);
    return DAX_OK;
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override { return DAX_OK; }
  std::vector<std::string> Updates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updates;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_updates;
};

/// A response that records its outcome.
class RecordingResponse : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    results.push_back(result);
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  std::vector<VelmoraError> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return results;
  }

 private:
  std::mutex m_mutex;
  std::vector<VelmoraError> results;
};

// The caller owns the returned packet and must Release it. The weak response is empty, so no one
// is told of an outcome.
DaxIAP2Packet* InfoTestPacket(const Bytes& payload) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), payload.data(), static_cast<uint32_t>(payload.size()));
  return p;
}

// The handler's result comes back as OnPacket's return value, so no waiting is needed. The test's
// own reference is dropped only after the call.
VelmoraError InfoTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = InfoTestPacket(message);
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

// Encodes each id as a parameter without data: a two-byte length of 4, which counts only the
// header, then the id high byte first. Id 70 becomes 0, 4, 0, 0x46.
Bytes InfoTestGroup(std::initializer_list<uint16_t> ids) {
  Bytes out;
  for (uint16_t id : ids) out.insert(out.end(), {0, 4, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
  return out;
}

TEST(Iap2DeviceInfoTest, BluetoothConnectionUpdates) {
  // The expected mask 0x4A is 0x02 + 0x08 + 0x40: ids 1 and 3 set their own bits, and 70 is
  // expected on bit 6 (70 - 64). The undecodable group claims 9 bytes but holds 3, so the client
  // must hear nothing. Without a holder the message still answers DAX_OK.
  const struct {
    const char* name;
    bool holder;
    std::vector<Iap2Param> params;
    VelmoraError result;
    const char* update;  // null: none
  } kCases[] = {
      {"profiles 1, 3 and 70", true, {{0, {0, 5}}, {1, InfoTestGroup({1, 3, 70})}}, DAX_OK,
       "component 5 enabled 1 mask 0x4A"},
      {"no profiles group", true, {{0, {0, 6}}}, DAX_OK, "component 6 enabled 0 mask 0x0"},
      {"undecodable profiles group", true, {{0, {0, 5}}, {1, {0, 9, 0}}}, DAXERR_INVALID_ARG, nullptr},
      {"no holder", false, {{0, {0, 5}}, {1, InfoTestGroup({1})}}, DAX_OK, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig so that it is destroyed after it: the rig's open parameters refer to
    // this stack object.
    RecordingBluetoothClient seen;
    Iap2EngineRig rig;
    if (c.holder) rig.open.bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>::Plain(&seen);
    ASSERT_EQ(rig.Create(), DAX_OK);
    EXPECT_EQ(InfoTestDeliver(rig, Iap2ControlMessage(0x4E04, c.params)), c.result);
    if (c.update) EXPECT_EQ(seen.Updates(), std::vector<std::string>{c.update});
    else EXPECT_TRUE(seen.Updates().empty());
  }
}

TEST(Iap2DeviceInfoTest, UsbAudioInformationRefusesBadCodes) {
  const struct {
    const char* name;
    std::vector<Iap2Param> params;
    VelmoraError result;
  } kCases[] = {
      // Without an audio reader a good code reaches the format step (13).
      {"code 7", {{0, {7}}}, DAXERR_NOT_AVAILABLE},
      {"code 8", {{0, {8}}}, DAXERR_NOT_AVAILABLE},
      {"code 9", {{0, {9}}}, DAXERR_INVALID_ARG},
      {"two bytes", {{0, {0, 7}}}, DAXERR_INVALID_ARG},
      {"no parameter 0", {{1, {7}}}, DAXERR_INVALID_ARG},
      {"no parameters", {}, DAXERR_INVALID_ARG},
  };
  // One engine serves all rows, so a refused message must not affect how the next one is answered.
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InfoTestDeliver(rig, Iap2ControlMessage(0xDA01, c.params)), c.result);
  }
}

TEST(Iap2DeviceInfoTest, SendersPutTheirMessagesOnTheControlSession) {
  // With 2 the rig's link is Bluetooth, so components 2 and 3 qualify without an address.
  Iap2EngineRig rig(2);
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1);  // USB: not asked for
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 2);
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 3, 2);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Over Bluetooth every Bluetooth component qualifies, one parameter each.
  EXPECT_EQ(rig.engine.StartBluetoothConnectionUpdates(), DAX_OK);
  EXPECT_EQ(rig.engine.StopBluetoothConnectionUpdates(true), DAX_OK);
  EXPECT_EQ(rig.engine.RequestAppLaunch("com.example.app", 1), DAX_OK);
  EXPECT_EQ(rig.engine.RequestAppLaunch(nullptr, 0), DAX_OK);
  auto response = std::make_shared<RecordingResponse>();
  DaxSharedRef<DaxIAPResponse> ref = DaxSharedRef<DaxIAPResponse>::Plain(response.get());
  rig.engine.StartUSBDeviceModeAudio(ref);
  // Five of the calls above send one message each; stopping here on a shortfall keeps the indexing
  // below within bounds.
  ASSERT_TRUE(rig.WaitControl(5));
  std::vector<Bytes> sent = rig.Control();
  EXPECT_EQ(sent[0], Iap2ControlMessage(0x4E03, {{0, {0, 2}}, {0, {0, 3}}}));
  EXPECT_EQ(sent[1], Iap2ControlMessage(0x4E05));
  Bytes app = {'c', 'o', 'm', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'a', 'p', 'p', 0};
  EXPECT_EQ(sent[2], Iap2ControlMessage(0xEA02, {{0, app}, {1, {1}}}));
  // A null app identifier goes out as an empty parameter, without even the terminating NUL.
  EXPECT_EQ(sent[3], Iap2ControlMessage(0xEA02, {{0, {}}, {1, {0}}}));
  EXPECT_EQ(sent[4], Iap2ControlMessage(0xDA00));
  // The response completes once the link has the acknowledgement.
  EXPECT_TRUE(Eventually([&] { return response->Results() == std::vector<VelmoraError>{DAX_OK}; }));
}

TEST(Iap2DeviceInfoTest, NoQualifyingComponentSendsNothing) {
  Iap2EngineRig rig(1);
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1);
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 2);  // Bluetooth without MAC over USB
  ASSERT_EQ(rig.Create(), DAX_OK);
  EXPECT_EQ(rig.engine.StartBluetoothConnectionUpdates(), DAX_OK);
  // Serves as a marker: the start above returns DAX_OK without sending, so this launch must be the
  // first control message.
  EXPECT_EQ(rig.engine.RequestAppLaunch("a", 0), DAX_OK);
  ASSERT_TRUE(rig.WaitControl(1));
  // Byte 4 is the high byte of the message id: 0xEA for the launch (0xEA02), where a start message
  // (0x4E03) would show 0x4E.
  EXPECT_EQ(rig.Control()[0][4], 0xEA);
}

}  // namespace
}  // namespace dax_iap_test
