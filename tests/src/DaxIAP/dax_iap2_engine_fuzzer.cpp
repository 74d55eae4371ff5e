// Fuzz target of the engine's control-session path: the input is cut into
// link packets of sizes the input itself chooses and handed to OnPacket in
// turn, so that reassembly across packets, the dispatch table and the
// handlers built so far (identification with its builders and the
// repairs of rejections, authentication with a scripted provider, power
// updates, location, vehicle status, call state, communications, lists,
// Wi-Fi, assistive touch, VoiceOver, destinations, route guidance, app
// discovery, Bluetooth connections and both pairings to their clients (a
// client in every feature's place), now-playing updates, media-library
// information and updates) all see malformed, truncated and oversized
// messages, and the file-transfer routing sees datagrams (marked in the
// input) between the messages that announce their transfers. The engine runs on a link to a scripted device that
// acknowledges its answers; the link's control thread stays idle, so the
// calls here are the only ones on the engine's control path. Seeds:
// dax_iap2_engine_fuzzer_seeds (two bytes choosing the packet sizes, then
// control messages, with "F7 02 <n> <n bytes>" for a file-transfer
// datagram).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "fuzz/fuzz_target.h"
#include "iap2_engine_rig.h"

namespace {

class Iap2FuzzPowerClient : public IDaxIAPPowerUpdates {
 public:
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) override {
    return update.get() ? DAX_OK : DAXERR_INVALID_ARG;
  }
};

class Iap2FuzzAuth : public IDaxAppleAuth {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError ReadSerialNumber(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    const char text[] = "0A1bZZ";
    uint32_t n = capacity < sizeof text ? capacity : sizeof text;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(text[i]);
    *length = n;
    return DAX_OK;
  }
  VelmoraError ReadCertificate(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    for (uint32_t i = 0; i < 16 && i < capacity; ++i) buffer[i] = static_cast<uint8_t>(i);
    *length = 16;
    return DAX_OK;
  }
  VelmoraError SignChallenge(uint8_t* signature, uint32_t capacity, uint32_t* length, const uint8_t* challenge,
                             uint32_t challenge_length) override {
    uint32_t n = challenge_length < capacity ? challenge_length : capacity;
    for (uint32_t i = 0; i < n; ++i) signature[i] = static_cast<uint8_t>(challenge[i] ^ 0x5A);
    *length = n;
    return DAX_OK;
  }
};

/// The feature clients the handlers call: each takes what it is given.
class Iap2FuzzFeatureClients : public IDaxIAPLocationInfo,
                               public IDaxIAPVehicleStatus,
                               public IDaxIAPCommunications,
                               public IDaxIAPWiFiInfoSharing,
                               public IDaxIAPAssistiveTouch,
                               public IDaxIAPDestinationInfo,
                               public IDaxIAPRouteGuidance,
                               public IDaxIAPAppDiscovery,
                               public IDaxIAPBluetoothPairing,
                               public IDaxIAPOOBBTPairing,
                               public IDaxIAPVoiceOver,
                               public IDaxIAPBluetoothUpdates {
 public:
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return DAX_OK; }
  VelmoraError OnVehicleActivity(int32_t, const DaxSharedRef<VelmoraIAPVehicleStatus>&) override { return DAX_OK; }
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& u) override {
    return u.get() ? DAX_OK : DAXERR_INVALID_ARG;
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& u) override {
    return u.get() ? DAX_OK : DAXERR_INVALID_ARG;
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& u) override {
    // Every entry's texts are readable.
    size_t sum = 0;
    for (uint64_t i = 0; i < u.get()->RecentsCount; ++i) sum += strlen(u.get()->Recents[i].SubParameter1);
    for (uint64_t i = 0; i < u.get()->FavoritesCount; ++i) sum += strlen(u.get()->Favorites[i].SubParameter2);
    return sum == static_cast<size_t>(-1) ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& i) override {
    return i.get() ? DAX_OK : DAXERR_INVALID_ARG;
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return DAX_OK; }
  VelmoraError OnAssistiveTouchInformation(uint8_t) override { return DAX_OK; }
  // Every list element and text of the records is readable.
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& d) override {
    uint64_t sum = strlen(d.get()->Parameter0) + strlen(d.get()->Parameter3);
    for (uint64_t i = 0; i < d.get()->PairCount; ++i) sum += d.get()->Pairs[i].Value0 + d.get()->Pairs[i].Value1;
    return sum == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& u) override {
    return Sum(u.get()->componentIds) + Sum(u.get()->maneuverCurrentList) == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(
      const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& m) override {
    return Sum(m.get()->componentIds) + Sum(m.get()->junctionElementAngles) == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& l) override {
    uint64_t sum = Sum(l.get()->componentIds);
    for (uint64_t i = 0; i < l.get()->lanes.Count; ++i) sum += Sum(l.get()->lanes.Items[i].laneAngles);
    return sum == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  // Every app entry's texts and bytes, every icon's bytes are readable.
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& u) override {
    uint64_t sum = SumApps(u.get()->FirstCount, u.get()->First) + SumApps(u.get()->SecondCount, u.get()->Second);
    return sum == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& i) override {
    const VelmoraIAPAppDiscoveryAppIcon& icon = *i.get();
    uint64_t sum = icon.Parameter0Present ? strlen(icon.Parameter0) : 0;
    for (uint64_t k = 0; k < icon.Parameter3Length; ++k) sum += icon.Parameter3[k];
    for (uint64_t k = 0; k < icon.TransferLength; ++k) sum += icon.Transfer[k];
    return sum == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError StartBluetoothPairing(uint16_t, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& d) override {
    uint64_t sum = 0;
    for (uint64_t k = 0; k < d.get()->Length; ++k) sum += d.get()->Bytes[k];
    return sum == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError StopBluetoothPairing(uint16_t, uint8_t, uint8_t, uint8_t) override { return DAX_OK; }
  VelmoraError OnOOBBTPairingActivity(int32_t) override { return DAX_OK; }
  VelmoraError OnOOBBTPairingLinkKeyInformation(
      const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& k) override {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < k.get()->Parameter0Length; ++i) sum += k.get()->Parameter0[i];
    for (uint64_t i = 0; i < k.get()->Parameter1Length; ++i) sum += k.get()->Parameter1[i];
    return sum == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& u) override {
    return u.get() ? DAX_OK : DAXERR_INVALID_ARG;
  }
  // The cursor's texts and bytes are readable.
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& c) override {
    const VelmoraIAPVoiceOverCursorUpdate& cursor = *c.get();
    uint64_t sum = 0;
    if (cursor.Parameter0Present) sum += strlen(cursor.Parameter0);
    if (cursor.Parameter1Present) sum += strlen(cursor.Parameter1);
    if (cursor.Parameter2Present) sum += strlen(cursor.Parameter2);
    for (uint64_t k = 0; k < cursor.Parameter3Length; ++k) sum += cursor.Parameter3[k];
    return sum == ~0ull ? DAXERR_INVALID_ARG : DAX_OK;
  }
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& s) override {
    return s.get() ? DAX_OK : DAXERR_INVALID_ARG;
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override { return DAX_OK; }

 private:
  static uint64_t SumApps(uint64_t count, const VelmoraIAPAppDiscoveryAppView* apps) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (apps[i].Parameter1Present) sum += strlen(apps[i].Parameter1);
      if (apps[i].Parameter2Present) sum += strlen(apps[i].Parameter2);
      for (uint64_t k = 0; k < apps[i].Parameter4Length; ++k) sum += apps[i].Parameter4[k];
    }
    return sum;
  }
  template <class T>
  static uint64_t Sum(const VelmoraIAPList<T>& list) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < list.Count; ++i) sum += static_cast<uint64_t>(list.Items[i]);
    return sum;
  }
};

struct Iap2FuzzRig {
  Iap2FuzzRig() {
    rig.record.auth = &auth;
    rig.open.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>::Plain(&power);
    rig.open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&features);
    rig.open.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&features);
    rig.open.communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&features);
    rig.open.wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>::Plain(&features);
    rig.open.assistive_touch = DaxSharedRef<IDaxIAPAssistiveTouch>::Plain(&features);
    rig.open.destination_info = DaxSharedRef<IDaxIAPDestinationInfo>::Plain(&features);
    rig.open.route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>::Plain(&features);
    rig.open.app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>::Plain(&features);
    rig.open.bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>::Plain(&features);
    rig.open.oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>::Plain(&features);
    rig.open.voice_over = DaxSharedRef<IDaxIAPVoiceOver>::Plain(&features);
    rig.open.bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>::Plain(&features);
    ResetPool();
    created = rig.Create();
  }
  /// An identification with something for every builder and for each
  /// repair of a rejection.
  void ResetPool() {
    IDaxPool* pool = rig.pool.pool;
    pool->ResetItems();
    pool->AddString(DAXMETANAME_IAP_CURRENT_LANGUAGE, 0, "en");
    pool->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 1, 0x4158);
    pool->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 2, 0x5000);
    pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E0C);
    // Now playing and library updates: the link offers the file-transfer
    // session that their datagrams use.
    pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 2, 0x5001);
    pool->AddUint32(DAXMETANAME_IAP_RECV_MSGS, 3, 0x4C04);
    pool->AddString(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, 0, "plan");
    pool->AddUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1);
    pool->AddString(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
    pool->AddUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 3);
    pool->AddString(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 2, "wifi");
    pool->AddString(DAXMETANAME_IAP_HID_COMPONENT_NAME, 1, "pad");
    pool->AddUint32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, 1, 1);
    pool->AddUint32(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, 1, 2);
    pool->AddString(DAXMETANAME_IAP_LOC_COMPONENT_NAME, 1, "gps");
    pool->AddUint32(DAXMETANAME_IAP_LOC_CAPABILITIES_BITMASK, 1, 0x1F);
  }
  Iap2FuzzPowerClient power;
  Iap2FuzzFeatureClients features;
  Iap2FuzzAuth auth;
  dax_iap_test::Iap2EngineRig rig;
  VelmoraError created;
};

Iap2FuzzRig*& FuzzRigSlot() {
  static Iap2FuzzRig* rig = nullptr;  // lives for the process: its link threads run to the end
  return rig;
}
Iap2FuzzRig& FuzzRig() {
  Iap2FuzzRig*& rig = FuzzRigSlot();
  if (!rig) rig = new Iap2FuzzRig();
  return *rig;
}
/// Media-library updates held back for transfers that never come stay
/// queued, as they do on a device: a fresh engine keeps a long run's
/// memory flat.
void FuzzRigRenewWhenHeavy() {
  Iap2FuzzRig*& rig = FuzzRigSlot();
  if (rig && (rig->rig.engine.HeldBackLibraryUpdates() > 16 || rig->rig.engine.QueuedFileTransfers() > 16 ||
              rig->rig.engine.PendingAppIcons() > 16)) {
    delete rig;
    rig = nullptr;
  }
}

/// The mark of a file-transfer datagram in the input.
const uint8_t kFuzzDatagramMark[2] = {0xF7, 0x02};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed message is an error line of the engine; written out, the
  // lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  Iap2FuzzRig& fuzz = FuzzRig();
  if (fuzz.created != DAX_OK) __builtin_trap();
  // Every input starts from the same identification configuration: a
  // rejection's repair changes the pool, and what one input left must not
  // steer the next.
  fuzz.ResetPool();
  // Byte 0 chooses the packet sizes (1 + its value, cycling through the
  // bits of byte 1), the rest is the stream of control bytes.
  if (size < 2) return 0;
  size_t base = 1 + data[0];
  uint8_t pattern = data[1];
  size_t at = 2;
  int turn = 0;
  while (at < size) {
    // F7 02 <n> hands the next n bytes to the file-transfer session as one
    // datagram (cover art, playlists and the queue arrive so, between the
    // control messages that announce them); control pieces end before it.
    uint8_t session = kIAP2SessionControl;
    size_t piece;
    if (size - at >= 3 && data[at] == kFuzzDatagramMark[0] && data[at + 1] == kFuzzDatagramMark[1]) {
      session = kIAP2SessionFileTransfer;
      piece = data[at + 2];
      at += 3;
    } else {
      piece = (pattern >> (turn++ % 8)) & 1 ? base : base / 2 + 1;
      const void* mark = memmem(data + at + 1, size - at - 1, kFuzzDatagramMark, sizeof kFuzzDatagramMark);
      if (mark) piece = std::min(piece, static_cast<size_t>(static_cast<const uint8_t*>(mark) - (data + at)));
    }
    if (piece > size - at) piece = size - at;
    if (!piece) continue;
    DaxIAP2Packet* packet = new DaxIAP2Packet();
    packet->Create(0x40, session, DaxWeakRef<DaxIAPResponse>(), data + at, static_cast<uint32_t>(piece));
    fuzz.rig.engine.OnPacket(packet);
    packet->Release();
    at += piece;
  }
  // A start that cannot be a message's ends what the input left collected,
  // unless that announced more bytes still: the next input then goes on
  // with it, which is worth trying as well.
  static const uint8_t kReset[] = {0x41, 0x41, 0, 6, 0, 0};
  DaxIAP2Packet* reset = new DaxIAP2Packet();
  reset->Create(0x40, kIAP2SessionControl, DaxWeakRef<DaxIAPResponse>(), kReset, sizeof kReset);
  fuzz.rig.engine.OnPacket(reset);
  reset->Release();
  // What the rig recorded of this input (the packets the device took, the
  // listener's calls) goes: an input that leaves more allocations than it
  // found has libFuzzer scan the heap for leaks, most of the run's time.
  fuzz.rig.device.Forget();
  fuzz.rig.listener.Forget();
  FuzzRigRenewWhenHeavy();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x40\x00\x01\x02\x03\x04\x06\x0A\x1D\x22\xAA\xAE\xFF\xF7\xC0", 15);
  corpus.rounds = 3000;
  return corpus;
}
