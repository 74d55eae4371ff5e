// Fuzz target of the remote device client's callback decoding and the
// proxy's relay: each input is one callback request of the serving process.
// The harness names the interface, the request and a handle (the relay's
// own, a null or an unknown one) as byte 0 and 1 choose; the rest of the
// input is the request's values as they come. The client behind the relay
// reads every text, list and byte block of every record it is given and
// hands items back, so that a record pointing past what arrived shows.
//
// Input: byte 0 the request (modulo 34), byte 1 the handle (0 the relay's,
// 1 null, 2 unknown; bit 2 sends the request as type 6), the rest the values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DaxIAP1.h"
#include "DaxIAPIdentificationResult.h"
#include "DaxIAPOpenParameters.h"
#include "DaxLogEx.h"
#include "DaxVfsDDPIAPCallbackRelay.h"
#include "DaxVfsDDPIAPDeviceImplClientStub.h"
#include "dax_iap_feature_headers.h"
#include "fuzz/fuzz_target.h"

namespace {

// One row of the request table: interface_index picks the slot in FuzzRig::handles, and the two
// names go on the wire as text. The names are string literals, so the pointers stay valid for the
// whole process.
struct FuzzRequest {
  uint32_t interface_index;
  const char* interface_name;
  const char* request;
};

// Built from the shared request list, so a request added there is fuzzed without a change here.
// The layout column is dropped on purpose: the values are raw input and need not match what the
// request expects.
const FuzzRequest kFuzzRequests[] = {
#define DAX_FUZZ_REQUEST(index, iface, request, layout) {index, "dax::ddp::" #iface, #request},
    DAX_DDP_IAP_CALLBACK_REQUESTS(DAX_FUZZ_REQUEST)
#undef DAX_FUZZ_REQUEST
};
// Divisor for byte 0, so its value decides what a stored input means: with 34 rows, byte 36 picks
// row 2. Adding, removing or reordering rows makes saved inputs hit other requests.
constexpr uint32_t kFuzzRequestCount = sizeof(kFuzzRequests) / sizeof(kFuzzRequests[0]);

// Volatile, so the compiler can't drop the reads whose results are added here. The total itself is
// never used and may wrap.
volatile uint64_t g_fuzz_sink = 0;

// strlen walks to the terminator, so a text that lost its terminator is read past its end and a
// sanitizer can report it. Null counts as an absent text and is skipped.
void Touch(const char* text) {
  if (text) g_fuzz_sink += std::strlen(text);
}
// Reads exactly count elements and doesn't test the pointer: null is fine with a count of 0, while
// null with a larger count crashes, which is how such a mismatch comes to light.
template <class T>
void Touch(const T* items, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) g_fuzz_sink += static_cast<uint64_t>(items[i]);
}
void TouchBytes(const uint8_t* bytes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) g_fuzz_sink += bytes[i];
}
// Texts are read without looking at any other field of their wrappers, since Touch accepts null.
// Artwork is read only when its pointer is set, whatever ByteCount says.
void TouchItem(const VelmoraIAPMediaItemView& m) {
  Touch(m.Title.Value);
  Touch(m.AlbumTitle.Value);
  Touch(m.Artist.Value);
  Touch(m.AlbumArtist.Value);
  Touch(m.Genre.Value);
  Touch(m.Composer.Value);
  if (m.Artwork.Bytes) TouchBytes(m.Artwork.Bytes, m.Artwork.ByteCount);
}

// One object implements all sixteen callback interfaces, so whichever one a request names ends up
// here. Bodies that only return DAX_OK read nothing of their arguments; the others follow each
// pointer with the count that came beside it.
class FuzzClient : public IDaxIAPIdentificationResult,
                   public IDaxIAPEAPAnnounce,
                   public IDaxIAPLocationInfo,
                   public IDaxIAPPowerUpdates,
                   public IDaxIAPCommunications,
                   public IDaxIAPVehicleStatus,
                   public IDaxIAPBluetoothUpdates,
                   public IDaxIAPMediaLibraryAccess,
                   public IDaxIAPDestinationInfo,
                   public IDaxIAPWiFiInfoSharing,
                   public IDaxIAPAssistiveTouch,
                   public IDaxIAPOOBBTPairing,
                   public IDaxIAPVoiceOver,
                   public IDaxIAPRouteGuidance,
                   public IDaxIAPAppDiscovery,
                   public IDaxIAPBluetoothPairing {
 public:
  // Index 9 needs a record of at least ten tokens. The status read is also the return value, so
  // this callback, unlike the others here, can hand the relay a result other than DAX_OK.
  VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* r) override { return r->tokens[9].status; }
  VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection* r) override {
    Touch(r->MessagesSentByAccessoryIds, r->MessagesSentByAccessoryCount);
    Touch(r->MessagesReceivedFromDeviceIds, r->MessagesReceivedFromDeviceCount);
    return DAX_OK;
  }
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity*, uint32_t) override { return DAX_OK; }
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return DAX_OK; }
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>&) override { return DAX_OK; }
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& r) override {
    Touch(r->Parameter0);
    Touch(r->Parameter1);
    Touch(r->Parameter4);
    Touch(r->Parameter6);
    Touch(r->Parameter7);
    // Keeps a reference beyond the callback, replacing the one from an earlier input. If the
    // record's texts pointed into the receive buffer instead of memory the record owns, the read
    // at the next input would touch memory that may be gone.
    kept_call_state = r;
    return DAX_OK;
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& r) override {
    Touch(r->Parameter4);
    return DAX_OK;
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& r) override {
    for (uint64_t i = 0; i < r->RecentsCount; ++i) {
      Touch(r->Recents[i].SubParameter1);
      Touch(r->Recents[i].SubParameter2);
      Touch(r->Recents[i].SubParameter3);
      Touch(r->Recents[i].SubParameter4);
    }
    for (uint64_t i = 0; i < r->FavoritesCount; ++i) {
      Touch(r->Favorites[i].SubParameter1);
      Touch(r->Favorites[i].SubParameter4);
    }
    return DAX_OK;
  }
  VelmoraError OnVehicleActivity(int32_t, const DaxSharedRef<VelmoraIAPVehicleStatus>&) override { return DAX_OK; }
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& r) override {
    Touch(r->Text);
    kept_bluetooth = r;
    return DAX_OK;
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override { return DAX_OK; }
  // The reference itself arrives by pointer in the two media library callbacks, hence the double
  // dereference here and in the update below.
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* r) override {
    Touch((*r)->Name.Value);
    Touch((*r)->UniqueIdentifier.Value);
    return DAX_OK;
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* r) override {
    const MediaLibraryUpdateInfo& u = **r;
    Touch(u.MediaLibraryUniqueIdentifier.Value);
    Touch(u.MediaLibraryRevision.Value);
    for (uint64_t i = 0; i < u.MediaItems.Count; ++i) TouchItem(u.MediaItems.Items[i]);
    // A playlist carries a list of identifiers and a list of whole items, each with its own count,
    // so both are walked separately.
    for (uint64_t i = 0; i < u.MediaPlaylists.Count; ++i) {
      const VelmoraIAPMediaPlaylistView& p = u.MediaPlaylists.Items[i];
      Touch(p.Name.Value);
      Touch(p.ItemIdentifiers.Items, p.ItemIdentifiers.Count);
      for (uint64_t k = 0; k < p.MediaItems.Count; ++k) TouchItem(p.MediaItems.Items[k]);
    }
    Touch(u.MediaItemDeletePersistentIdentifiers.Items, u.MediaItemDeletePersistentIdentifiers.Count);
    Touch(u.MediaPlaylistDeletePersistentIdentifier.Items, u.MediaPlaylistDeletePersistentIdentifier.Count);
    return DAX_OK;
  }
  // The low two bits of id set how many items go back, 0 to 3: id 7 adds three, id 4 adds none.
  // This exercises the empty answer as well as repeated Add calls with the same item.
  VelmoraError OnGetMediaItem(uint64_t id, IDaxIAPMediaItemList* list) override {
    VelmoraIAPMediaItemView item = {};
    item.PersistentIdentifier = {1, id};
    item.Title = {1, "t"};
    for (uint64_t i = 0; i < (id & 3); ++i) list->Add(&item);
    return DAX_OK;
  }
  // The total is taken from the request's Limit and is independent of the items added: Limit 100
  // with StartIndex 6 reports 100 but adds 6 & 3 = 2 items. The relay thus has to answer with a
  // total that doesn't match the list.
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest r, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override {
    *total = r.Limit;
    return OnGetMediaItem(r.StartIndex, list);
  }
  // Reads the blob through its own pointer and size, so a size larger than the data behind it
  // shows up here.
  VelmoraError OnOnArtwork(uint64_t, IDaxBlob* blob, const VelmoraIAPOptionalU32*) override {
    TouchBytes(static_cast<const uint8_t*>(blob->GetData()), blob->GetSize());
    return DAX_OK;
  }
  VelmoraError OnOnStatus(uint32_t) override { return DAX_OK; }
  VelmoraError OnStopWatching(uint32_t) override { return DAX_OK; }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& r) override {
    Touch(r->Parameter0);
    Touch(r->Parameter1);
    Touch(r->Parameter3);
    Touch(r->Parameter6);
    Touch(r->Parameter7);
    for (uint64_t i = 0; i < r->PairCount; ++i) g_fuzz_sink += r->Pairs[i].Value0 + r->Pairs[i].Value1;
    return DAX_OK;
  }
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& r) override {
    Touch(r->Parameter2);
    Touch(r->Parameter3);
    return DAX_OK;
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return DAX_OK; }
  VelmoraError OnAssistiveTouchInformation(uint8_t) override { return DAX_OK; }
  VelmoraError OnOOBBTPairingActivity(int32_t) override { return DAX_OK; }
  VelmoraError OnOOBBTPairingLinkKeyInformation(const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& r) override {
    TouchBytes(r->Parameter0, r->Parameter0Length);
    TouchBytes(r->Parameter1, r->Parameter1Length);
    return DAX_OK;
  }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>&) override { return DAX_OK; }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& r) override {
    Touch(r->Parameter0);
    Touch(r->Parameter1);
    Touch(r->Parameter2);
    TouchBytes(r->Parameter3, r->Parameter3Length);
    return DAX_OK;
  }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& r) override {
    Touch(r->componentIds.Items, r->componentIds.Count);
    Touch(r->maneuverCurrentList.Items, r->maneuverCurrentList.Count);
    Touch(r->currentRoadName.Value);
    Touch(r->sourceName.Value);
    return DAX_OK;
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& r) override {
    Touch(r->componentIds.Items, r->componentIds.Count);
    Touch(r->junctionElementAngles.Items, r->junctionElementAngles.Count);
    Touch(r->maneuverDescription.Value);
    return DAX_OK;
  }
  // Two levels of counts: each lane has its own angle list, so a wrong outer count would also
  // yield wild inner pointers.
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& r) override {
    Touch(r->componentIds.Items, r->componentIds.Count);
    for (uint64_t i = 0; i < r->lanes.Count; ++i) Touch(r->lanes.Items[i].laneAngles.Items, r->lanes.Items[i].laneAngles.Count);
    return DAX_OK;
  }
  // The two lists have separate counts, and each entry of the first also has a byte block with its
  // own length.
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& r) override {
    for (uint64_t i = 0; i < r->FirstCount; ++i) {
      Touch(r->First[i].Parameter1);
      TouchBytes(r->First[i].Parameter4, r->First[i].Parameter4Length);
    }
    for (uint64_t i = 0; i < r->SecondCount; ++i) Touch(r->Second[i].Parameter2);
    return DAX_OK;
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& r) override {
    Touch(r->Parameter0);
    TouchBytes(r->Parameter3, r->Parameter3Length);
    TouchBytes(r->Transfer, r->TransferLength);
    return DAX_OK;
  }
  VelmoraError StartBluetoothPairing(uint16_t, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& r) override {
    TouchBytes(r->Bytes, r->Length);
    return DAX_OK;
  }
  VelmoraError StopBluetoothPairing(uint16_t, uint8_t, uint8_t, uint8_t) override { return DAX_OK; }

  // Records kept past their callback, read again at the next input.
  DaxSharedRef<VelmoraIAPCallStateUpdate> kept_call_state;
  DaxSharedRef<VelmoraIAPBluetoothComponentStatus> kept_bluetooth;
};

// The stub, relay and client shared by all inputs. State left by one input, such as the kept
// records, is still there for the next, so a crash may depend on the inputs that came before it.
struct FuzzRig {
  dax::ddp::IAPDeviceClient stub;
  dax::shared_ptr<DaxVfsDDPIAPCallbackRelay> relay;
  DaxSharedRef<FuzzClient> client;
  DaxIAPOpenParameters parameters;
  // View addresses as plain integers, indexed by interface. They hold no reference and don't keep
  // a view alive.
  uint64_t handles[16];

  // The order matters: the client must exist before the parameters refer to it, the parameters
  // must be complete before the relay stores them and the views are made from them, and the
  // handles can be read only once the views exist.
  FuzzRig() {
    relay = dax::shared_ptr<DaxVfsDDPIAPCallbackRelay>::make();
    relay->Create();
    DaxSharedRef<FuzzClient>::Make(&client);
    parameters.identification_result = DaxSharedRef<IDaxIAPIdentificationResult>(client);
    parameters.eap_announce = DaxSharedRef<IDaxIAPEAPAnnounce>(client);
    parameters.location_info = DaxSharedRef<IDaxIAPLocationInfo>(client);
    parameters.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(client);
    parameters.communications = DaxSharedRef<IDaxIAPCommunications>(client);
    parameters.vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>(client);
    parameters.bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>(client);
    parameters.media_library_access = DaxSharedRef<IDaxIAPMediaLibraryAccess>(client);
    parameters.destination_info = DaxSharedRef<IDaxIAPDestinationInfo>(client);
    parameters.wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>(client);
    parameters.assistive_touch = DaxSharedRef<IDaxIAPAssistiveTouch>(client);
    parameters.oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>(client);
    parameters.voice_over = DaxSharedRef<IDaxIAPVoiceOver>(client);
    parameters.route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>(client);
    parameters.app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>(client);
    parameters.bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>(client);
    IDaxPool* pool = nullptr;
    // DaxCreatePool returns zero on success. If it fails, the setup goes on without a pool.
    // Release gives up the local reference after the parameters have been given the pool.
    if (!DaxCreatePool(&pool)) {
      pool->AddString("IAP_NAME", 0, "fuzz");
      parameters.SetPool(pool);
      pool->Release();
    }
    relay->StoreParameters(parameters);
    dax::ddp::IAPCallbacks views = DaxVfsDDPIAPCallbackRelay::Views(relay, parameters);
    stub.register_callbacks(views);
// Takes the address of the very view registered with the stub, so a request with handle choice 0
// names an object the stub was given. The index serves as both member suffix and array slot, so it
// must stay below 16.
#define DAX_FUZZ_HANDLE(index, name) handles[index] = reinterpret_cast<uintptr_t>(views.cb##index.get());
    DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_FUZZ_HANDLE)
#undef DAX_FUZZ_HANDLE
  }
};

// Built on first use and deliberately never deleted, so no destructor runs at process exit. The
// static pointer keeps it reachable, so a leak checker doesn't report it.
FuzzRig& Rig() {
  static FuzzRig* rig = new FuzzRig();
  return *rig;
}

}  // namespace

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  // The explicit length of 14 is needed because the literal begins with a zero byte; without it
  // the string would end there and be empty.
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\xff", 14);
  corpus.rounds = 20000;
  return corpus;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed callback is an error line of the code under test; written
  // out, the lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  // Both control bytes must be present. An input of exactly two bytes is accepted and sends a
  // request with no values at all.
  if (size < 2) return 0;
  FuzzRig& rig = Rig();
  // Done before the new request is handled, because handling it may replace the kept record. Both
  // references are empty until a matching callback has arrived.
  if (rig.client->kept_call_state) Touch(rig.client->kept_call_state->Parameter0);
  if (rig.client->kept_bluetooth) Touch(rig.client->kept_bluetooth->Text);
  // The modulo makes every byte value valid: 255 % 34 gives row 17.
  const FuzzRequest& r = kFuzzRequests[data[0] % kFuzzRequestCount];
  uint64_t handle = 0;
  // Only the low two bits count here, so 2 and 3 both give the unknown handle, and a byte of 5
  // gives a null handle together with type 6.
  switch (data[1] & 3) {
    case 0:
      handle = rig.handles[r.interface_index];
      break;
    case 1:
      handle = 0;
      break;
    default:
      // Non-null but not taken from the table. Code that used it as a pointer without looking it
      // up first would most likely fault at once.
      handle = 0x1000;
      break;
  }
  // The writer produces a well-formed start, so that inputs get as far as value decoding instead
  // of failing on the names.
  DDPWriteBuffer head(7, (data[1] & 4) ? 6 : 0);
  head.push_string(r.interface_name);
  head.push_string(r.request);
  head.push_pointer(handle);
  // Copied out of the writer so that the input can be appended byte for byte, with no encoding
  // added. Type marks and lengths of the values are therefore also under the fuzzer's control.
  std::vector<uint8_t> message(head.payload(), head.payload() + head.size());
  message.insert(message.end(), data + 2, data + size);
  // The length doesn't count its own four bytes. The check comes before the narrowing to 32 bits,
  // and oversized messages are dropped.
  if (message.size() - 4 > kDDPMaxLength) return 0;
  uint32_t length = static_cast<uint32_t>(message.size() - 4);
  // The length is written again, high byte first, because the message has grown since the head was
  // built. A message of 264 bytes has length 260, stored as 00 00 01 04.
  message[0] = static_cast<uint8_t>(length >> 24);
  message[1] = static_cast<uint8_t>(length >> 16);
  message[2] = static_cast<uint8_t>(length >> 8);
  message[3] = static_cast<uint8_t>(length);
  dax::ReceivedBuffer received;
  // A new buffer for each input, so this one doesn't reuse the storage of the last, and stale
  // pointers held by kept records aren't hidden by it.
  received.buffer = dax::shared_ptr<DDPReadBuffer>::make();
  // assign returns nonzero on failure; the input is then dropped before it reaches the stub.
  if (!received.buffer || received.buffer->assign(message.data(), message.size())) return 0;
  // Skips the header, so reading starts at the interface name.
  received.position = kDDPHeaderSize;
  // Nothing is checked afterwards: a refused request is a normal outcome, and a defect shows only
  // as a crash or a sanitizer report.
  rig.stub.handle_request(received);
  return 0;
}
