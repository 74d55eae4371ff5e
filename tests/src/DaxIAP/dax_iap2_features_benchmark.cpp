// The feature flows' own cost, each beside a plain baseline in the same
// run (figures in docs/iap2-features.md):
// - location sentences sent synchronously (the feature mutex held until
//   the device's acknowledgement) beside the same message through
//   SendControlMessage alone, on a link to a scripted device;
// - one message of each family decoded and delivered to a client through
//   OnPacket beside DaxIAP2Message::Decode of the same bytes alone;
// - an app icon of 1 MiB by file transfer (its message, a version-2
//   set-up and 17 data pieces) beside the same bytes inline in the 17 icon
//   messages they need.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "DaxIAP2FileTransfer.h"
#include "DaxIAP2Message.h"
#include "DaxMetaNames.h"
#include "DaxLogEx.h"
#include "iap2_engine_rig.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::Iap2ControlMessage;

// Both location benchmarks send these two sentences, so their messages carry the same bytes and
// the timings can be compared.
const std::string kFeatBenchGGA = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const std::string kFeatBenchRMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

/// Clients that take every call and keep nothing.
class FeatBenchClients : public IDaxIAPLocationInfo,
                         public IDaxIAPCommunications,
                         public IDaxIAPDestinationInfo,
                         public IDaxIAPRouteGuidance,
                         public IDaxIAPAppDiscovery,
                         public IDaxIAPWiFiInfoSharing,
                         public IDaxIAPAssistiveTouch,
                         public IDaxIAPVoiceOver {
 public:
  // The callbacks return at once, so the time measured is the engine's and not a client's.
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return DAX_OK; }
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>&) override { return DAX_OK; }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>&) override { return DAX_OK; }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>&) override { return DAX_OK; }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>&) override {
    return DAX_OK;
  }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>&) override { return DAX_OK; }
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>&) override {
    return DAX_OK;
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>&) override {
    return DAX_OK;
  }
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>&) override { return DAX_OK; }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) override {
    // Adds the length delivered by file transfer and the length delivered inline, so one counter
    // serves both icon benchmarks. Each compares it with the expected total after its loop.
    if (icon.get()) icon_bytes += icon.get()->TransferLength + icon.get()->Parameter3Length;
    return DAX_OK;
  }
  uint64_t icon_bytes = 0;
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>&) override { return DAX_OK; }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return DAX_OK; }
  VelmoraError OnAssistiveTouchInformation(uint8_t) override { return DAX_OK; }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>&) override { return DAX_OK; }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>&) override {
    return DAX_OK;
  }
};

/// An engine on a link to a scripted device, every client attached.
struct FeatBenchRig {
  // Logging is cut down to fatal messages so that it does not enter the timings. Clients and pool
  // entries have to be in place before Create(), and a benchmark must look at the stored result
  // before it uses the engine.
  FeatBenchRig() {
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
    dax_iap_test::AttachFeatureClients(&rig.open, &clients);
    rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x5001);  // offers the file-transfer session
    created = rig.Create();
  }
  /// A control message on the engine's control path (this thread; the
  /// link's control thread stays idle).
  VelmoraError Deliver(const Bytes& message) {
    // Wraps the bytes in a packet as if they had come over the link, with an empty response
    // reference. Release() gives up this function's hold on the packet once the engine has
    // returned.
    DaxIAP2Packet* packet = new DaxIAP2Packet();
    packet->Create(0x40, kIAP2SessionControl, DaxWeakRef<DaxIAPResponse>(), message.data(),
                   static_cast<uint32_t>(message.size()));
    VelmoraError err = rig.engine.OnPacket(packet);
    packet->Release();
    return err;
  }
  // Declared before the rig, so the clients outlive the engine that calls them.
  FeatBenchClients clients;
  dax_iap_test::Iap2EngineRig rig;
  VelmoraError created;
};

// Texts travel with a closing zero, so "Home" becomes 5 bytes.
Bytes FeatBenchText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

void BM_LocationSentencesSynchronous(benchmark::State& state) {
  FeatBenchRig bench;
  // Plays the device's start for parameters 1 and 2. Without it the engine would refuse each send
  // and the loop would time the refusal. A failed creation ends the check before the message is
  // delivered.
  if (bench.created || bench.Deliver(Iap2ControlMessage(0xFFFA, {{1, {}}, {2, {}}}))) {
    state.SkipWithError("no engine");
    return;
  }
  // The arrays point into the constants at the top, so the loop copies no text of its own.
  const uint8_t* sentences[2] = {reinterpret_cast<const uint8_t*>(kFeatBenchGGA.data()),
                                 reinterpret_cast<const uint8_t*>(kFeatBenchRMC.data())};
  uint32_t lengths[2] = {static_cast<uint32_t>(kFeatBenchGGA.size()), static_cast<uint32_t>(kFeatBenchRMC.size())};
  VelmoraIAPLocationInformation location = {2, sentences, lengths};
  for (auto _ : state) {
    if (bench.rig.engine.SendLocationInformation(location) != DAX_OK) state.SkipWithError("send failed");
  }
  // Two sentences go out in each round, so the rate is per sentence, as in the baseline.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2));
}

void BM_SameMessageThroughSendControlMessage(benchmark::State& state) {
  FeatBenchRig bench;
  if (bench.created) {
    state.SkipWithError("no engine");
    return;
  }
  // Built once before the loop, with both sentences as parameter 0 and their zeros already added.
  // The gap to the other benchmark is thus the cost of the location call itself, such as checking
  // and packing the sentences.
  DaxIAP2Message message(0xFFFB);
  Bytes gga = FeatBenchText(kFeatBenchGGA), rmc = FeatBenchText(kFeatBenchRMC);
  message.Params().AddParam(0, gga.data(), gga.size());
  message.Params().AddParam(0, rmc.data(), rmc.size());
  for (auto _ : state) {
    if (bench.rig.engine.SendControlMessage(message, 0, true) != DAX_OK) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2));
}

/// One message of each family the device sends, as it sends them.
std::vector<Bytes> FeatBenchFamilies() {
  // Grouped parameters are written out by hand as length, id and value, two bytes each for length
  // and id, high byte first, with the length counting those four bytes. So 0, 6, 0, 1, 'A', 0 is 6
  // bytes long, has id 1 and holds "A" with its zero. A changed value needs its length adjusted.
  return {
      Iap2ControlMessage(0x4155, {{0, FeatBenchText("+4930123456")}, {1, FeatBenchText("Anna")}, {2, {4}},
                                  {4, FeatBenchText("2F9B0C1E-uuid")}, {12, Bytes(8, 1)}}),
      Iap2ControlMessage(0x4158, {{0, {3}}, {1, {4}}, {4, FeatBenchText("Carrier")}, {5, {1}}, {9, {1}}}),
      Iap2ControlMessage(0x4171, {{1, {0, 6, 0, 0, 0, 1, 0, 6, 0, 1, 'A', 0}}, {1, {0, 6, 0, 0, 0, 2}}, {2, {0, 2}}}),
      Iap2ControlMessage(0x10DB, {{0, FeatBenchText("Home")}, {1, FeatBenchText("Main St 1")},
                                  {4, {0, 8, 0, 0, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0, 2}}}),
      Iap2ControlMessage(0x5201, {{0, {0, 1}}, {1, {2}}, {3, FeatBenchText("Main St")}, {16, {0, 2}}}),
      Iap2ControlMessage(0x5202, {{0, {0, 1}}, {1, {0, 3}}, {2, FeatBenchText("Turn left")}, {10, {0, 30}}}),
      Iap2ControlMessage(0x5204, {{0, {0, 1}}, {1, {0, 0}}, {2, {0, 6, 0, 0, 0, 1, 0, 5, 0, 1, 1, 0, 6, 0, 2, 0, 30}}}),
      Iap2ControlMessage(0xAD01, {{0, {1}}, {1, {0, 6, 0, 0, 0, 7, 0, 10, 0, 1, 'c', 'o', 'm', '.', 'a', 0}}}),
      Iap2ControlMessage(0xAD04, {{0, FeatBenchText("com.a")}, {3, Bytes(512, 0x5A)}}),
      Iap2ControlMessage(0x5701, {{0, {1}}, {2, FeatBenchText("HomeNet")}, {3, FeatBenchText("passphrase")}}),
      Iap2ControlMessage(0x5403, {{0, {2}}}),
      Iap2ControlMessage(0x560C, {{0, {0x32}}, {2, {1}}}),
      Iap2ControlMessage(0x5610, {{0, FeatBenchText("Label")}, {3, Bytes(6, 1)}}),
  };
}

void BM_DecodeEachFamilyAlone(benchmark::State& state) {
  std::vector<Bytes> messages = FeatBenchFamilies();
  for (auto _ : state)
    for (const Bytes& m : messages) {
      // A new object in each round, as a reused one could carry over storage and make decoding
      // look cheaper.
      DaxIAP2Message decoded(0);
      benchmark::DoNotOptimize(decoded.Decode(m.data(), m.size()));
    }
  // Counts messages rather than rounds, so the rate can be set directly against
  // BM_DeliverEachFamily.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
}

void BM_DeliverEachFamily(benchmark::State& state) {
  FeatBenchRig bench;
  if (bench.created) {
    state.SkipWithError("no engine");
    return;
  }
  // Uses the same bytes as the decoding baseline. The difference is the packet around them, the
  // dispatch, the building of each update and the client call.
  std::vector<Bytes> messages = FeatBenchFamilies();
  for (auto _ : state)
    for (const Bytes& m : messages) benchmark::DoNotOptimize(bench.Deliver(m));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
}

constexpr size_t kFeatBenchIcon = 1 << 20;
constexpr size_t kFeatBenchPiece = 61680;  // 17 pieces; as much as one icon message carries inline

void BM_AppIconByFileTransfer(benchmark::State& state) {
  FeatBenchRig bench;
  if (bench.created) {
    state.SkipWithError("no engine");
    return;
  }
  // Parameter 2 names transfer 200 instead of carrying the picture. The set-up and each data piece
  // begin with the same number, which ties them to this icon.
  const Bytes icon = Iap2ControlMessage(0xAD04, {{0, FeatBenchText("com.a")}, {2, {200}}});
  // After the transfer number and the code come eight size bytes, high byte first: 0x10 followed
  // by two zero bytes is 0x100000, or 1048576. They have to agree with kFeatBenchIcon.
  Bytes setup = {200, DaxIAP2FileTransfer::kSetup, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 8, 'c', 'o', 'm', '.', 'a'};
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < kFeatBenchIcon; at += kFeatBenchPiece) {
    // The last piece takes what is left. Seventeen full pieces cover 17 * 61680 = 1048560 bytes,
    // which leaves 16 for the one after them.
    size_t n = kFeatBenchIcon - at < kFeatBenchPiece ? kFeatBenchIcon - at : kFeatBenchPiece;
    // The start is tested before the end, so the codes come out right only when the icon needs
    // more than one piece, as it does with these sizes.
    uint8_t code = at == 0 ? DaxIAP2FileTransfer::kFirstData
                           : (at + n == kFeatBenchIcon ? DaxIAP2FileTransfer::kLastData : DaxIAP2FileTransfer::kData);
    Bytes piece = {200, code};
    piece.insert(piece.end(), n, 0x5A);
    pieces.push_back(piece);
  }
  // Pieces are prepared outside the loop, so copying them is not timed. The icon message goes
  // first, then the set-up, then the data in order. Each round uses number 200 again, so the
  // transfer has to be complete when the round ends.
  for (auto _ : state) {
    bench.Deliver(icon);
    bench.rig.engine.OnFileTransfer(setup.data(), setup.size());
    for (const Bytes& p : pieces) bench.rig.engine.OnFileTransfer(p.data(), p.size());
  }
  // Guards the figure: if transfers were dropped or refused, the loop would look fast while
  // delivering less than a full icon in each round.
  if (bench.clients.icon_bytes != state.iterations() * kFeatBenchIcon) state.SkipWithError("an icon went missing");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFeatBenchIcon));
}

void BM_AppIconInline(benchmark::State& state) {
  FeatBenchRig bench;
  if (bench.created) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<Bytes> messages;
  for (size_t at = 0; at < kFeatBenchIcon; at += kFeatBenchPiece) {
    size_t n = kFeatBenchIcon - at < kFeatBenchPiece ? kFeatBenchIcon - at : kFeatBenchPiece;
    // Each message repeats the app's name and carries its share in parameter 3. The client is
    // called for each message, and the lengths add up to 1048576 in a round.
    messages.push_back(Iap2ControlMessage(0xAD04, {{0, FeatBenchText("com.a")}, {3, Bytes(n, 0x5A)}}));
  }
  for (auto _ : state)
    for (const Bytes& m : messages) bench.Deliver(m);
  // The results of Deliver() are not looked at in the loop, so this total is what reveals a
  // refused message.
  if (bench.clients.icon_bytes != state.iterations() * kFeatBenchIcon) state.SkipWithError("an icon went missing");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFeatBenchIcon));
}

}  // namespace

// Measured by wall clock. In the location benchmarks the thread sleeps until the acknowledgement
// comes, and processor time would leave that wait out.
BENCHMARK(BM_AppIconByFileTransfer)->UseRealTime();
BENCHMARK(BM_AppIconInline)->UseRealTime();
BENCHMARK(BM_LocationSentencesSynchronous)->UseRealTime();
BENCHMARK(BM_SameMessageThroughSendControlMessage)->UseRealTime();
// These two keep the default processor time, since decoding and delivery run on the benchmark's
// own thread.
BENCHMARK(BM_DecodeEachFamilyAlone);
BENCHMARK(BM_DeliverEachFamily);
