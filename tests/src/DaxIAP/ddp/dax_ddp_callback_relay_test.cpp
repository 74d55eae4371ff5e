// The serving process's callback requests, sent by tools/ddp_iap_server as a
// process, through the device client's decoding and the proxy's relay to a
// client of the open parameters: the values each record carries field by
// field, the answers (the client's result, the identification pool after
// 0), and what bad requests are answered (16 unknown interface or request,
// 13 unknown or null handle, 11 missing values or values of another kind).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP1.h"
#include "DaxIAPIdentificationResult.h"
#include "DaxIAPOpenParameters.h"
#include "DaxVfsDDPIAPCallbackRelay.h"
#include "DaxVfsDDPIAPDeviceImplClientStub.h"
#include "IDaxPool.h"
#include "dax_iap_feature_headers.h"
#include "ddp_iap_server_process.h"

namespace {

using dax::shared_ptr;
using dax::ddp::IAPDeviceClient;

// Writes a text as + or - for its flag, then the quoted text, with a null pointer spelled (null)
// so that it can't pass for an empty string. The text is written even when the flag is false,
// which shows what the relay left in the record: the string "lost" sent with a false flag in
// OnCallStateUpdate must come out as -"", neither -"lost" nor -"(null)".
std::string RelayText(uint8_t present, const char* text) {
  return std::string(present ? "+" : "-") + "\"" + (text ? text : "(null)") + "\"";
}
// The number form of RelayText. Unlike a text, a number keeps its sent value beside a false flag:
// the 9 sent with false in OnPowerUpdate is expected as -9. The cast makes bytes and flags print
// as digits and keeps a signed field's own sign, so a temperature of -12 reads +-12. An unsigned
// 16-bit field that received -90 reads +65446, which is 65536 - 90.
template <class T>
std::string RelayNum(uint8_t present, T value) {
  return std::string(present ? "+" : "-") + std::to_string(static_cast<long long>(value));
}
// Writes the count, a colon and two hex digits per byte, high half first, so the bytes ff d8 read
// 2:ffd8. The caller must pass a length that is really readable, since the loop trusts it. With
// length 0 the pointer is not touched and may be null, giving "0:".
std::string RelayBytes(uint64_t length, const uint8_t* bytes) {
  // The count goes through the stream as a decimal number and the digits as single characters, so
  // the stream's own number format plays no part in the hex.
  std::ostringstream s;
  s << length << ":";
  for (uint64_t i = 0; i < length; ++i) {
    static const char hex[] = "0123456789abcdef";
    s << hex[bytes[i] >> 4] << hex[bytes[i] & 15];
  }
  return s.str();
}

// One client of every local interface: records each call with the values of
// its record, keeps the last record of a few kinds, answers `result`.
class RelayRecordingClient : public IDaxIAPIdentificationResult,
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
  // The name appears in the text of OnOnStatus alone. Tests that set up two clients use that
  // request to tell which one was called, as in client.OnOnStatus(6) against
  // override.OnOnStatus(5). The default "client" is what the table of cases expects.
  explicit RelayRecordingClient(const std::string& name = "client") : m_name(name) {}
  // What the callbacks return, and so the error the server sees in the answer. It is atomic
  // because a test changes it on its own thread while callbacks read it on the thread that
  // delivers them. Set it before sending the callback it is meant for.
  std::atomic<VelmoraError> result{DAX_OK};
  // References taken by the callbacks and still held after they return. Both are written under
  // m_mutex, so read them through KeptBluetooth and KeptCallState. A later callback of the same
  // kind replaces the reference and does not alter the older record.
  DaxSharedRef<VelmoraIAPBluetoothComponentStatus> kept_bluetooth;
  DaxSharedRef<VelmoraIAPCallStateUpdate> kept_call_state;

  // The kept records, taken under the lock the callbacks stored them under
  // (the answer's way back through the server is no order the tools see).
  DaxSharedRef<VelmoraIAPBluetoothComponentStatus> KeptBluetooth() {
    // The return value is copied while the lock is held, so the caller gets its own reference and
    // the record stays alive even if a callback replaces the member right afterwards.
    std::lock_guard<std::mutex> lock(m_mutex);
    return kept_bluetooth;
  }
  DaxSharedRef<VelmoraIAPCallStateUpdate> KeptCallState() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return kept_call_state;
  }
  // Returns a copy, so a test can compare or count the calls while further callbacks append to the
  // list.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // The newest call, or an empty text when nothing was recorded. Because the list is never
  // cleared, a callback that failed to arrive leaves the text of the one before it here. A test
  // that must prove that no call happened compares the size of Calls() instead.
  std::string Last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.empty() ? "" : m_calls.back();
  }

  // Goes through all ten tokens and writes the status of those not rejected as well, so a value
  // that slipped into a neighbouring token is seen. In the first case tokens 0, 2 and 9 are
  // rejected with 1, 2 and 255, which gives +1,-0,+2, then six times -0, then +255.
  VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* r) override {
    std::string s = "OnIAP1Rejected(";
    for (int k = 0; k < 10; ++k) s += RelayNum(r->tokens[k].rejected, r->tokens[k].status) + (k < 9 ? "," : ")");
    return Record(s);
  }
  // Writes a selection of the record. Name and HardwareVersion stand together without a comma, as
  // do the power and Bluetooth transport flags, so "11,1:[43520 16725]" means both flags set, then
  // the sent-messages flag and its two ids. A field that is not written here is not checked by any
  // test that compares this text.
  VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection* r) override {
    std::string s = "OnIAP2Rejected(" + std::to_string(r->Name) + std::to_string(r->HardwareVersion) + "," +
                    std::to_string(r->MessagesSentByAccessory) + ":[";
    // The count in the record is the limit of the loop, so it must already be cut down to the ids
    // that arrived. With three stated and two sent the relay has to leave 2 here, or the third
    // step would read past the array.
    for (size_t i = 0; i < r->MessagesSentByAccessoryCount; ++i)
      s += std::to_string(r->MessagesSentByAccessoryIds[i]) + (i + 1 < r->MessagesSentByAccessoryCount ? " " : "");
    s += "]," + std::to_string(r->MessagesReceivedFromDevice) + ":[";
    for (size_t i = 0; i < r->MessagesReceivedFromDeviceCount; ++i)
      s += std::to_string(r->MessagesReceivedFromDeviceIds[i]) + (i + 1 < r->MessagesReceivedFromDeviceCount ? " " : "");
    s += "]," + std::to_string(r->PowerProvidingCapability) + std::to_string(r->BluetoothTransportComponent) + "," +
         std::to_string(r->iAP2HIDComponentCount) + "," + std::to_string(r->LocationInformationComponent) + "," +
         std::to_string(r->USBHostHIDComponentCount) + "," + std::to_string(r->WirelessCarPlayTransportComponentCount) +
         "," + std::to_string(r->BluetoothHIDComponent) + "," + std::to_string(r->RouteGuidanceDisplayComponentCount) +
         "," + std::to_string(r->ProductPlanUUID) + ")";
    return Record(s);
  }
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* r, uint32_t value) override {
    return Record("OnEAPSessionActivity(" + std::to_string(r->Activity) + "," + std::to_string(r->SessionIdentifier) +
                  "," + std::to_string(r->ProtocolIndex) + "," + std::to_string(r->TransactionIdentifier) + "," +
                  std::to_string(value) + ")");
  }
  // The mask is unsigned although the request carries it as a signed 32-bit value. The bits pass
  // unchanged, so -7 on the wire is expected as 4294967289, which is 4294967296 - 7.
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    return Record("OnLocationInfoActivity(" + std::to_string(activity) + "," + std::to_string(mask) + ")");
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t mask) override {
    return Record("OnGPRMCDataStatusValuesNotification(" + std::to_string(mask) + ")");
  }
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& r) override {
    return Record("OnPowerUpdate(" + RelayNum(r->Parameter0Present, r->Parameter0) + "," +
                  RelayNum(r->Parameter1Present, r->Parameter1) + "," + RelayNum(r->Parameter2Present, r->Parameter2) +
                  "," + RelayNum(r->Parameter4Present, r->Parameter4) + "," +
                  RelayNum(r->Parameter5Present, r->Parameter5) + "," + RelayNum(r->Parameter6Present, r->Parameter6) +
                  ")");
  }
  // Kept apart from the callback, and static, so that the same text can be made from a record long
  // after its callback returned. AKeptRecordOwnsItsTextsAfterTheCallback compares it with what the
  // callback would have recorded, which covers all fourteen values at once.
  static std::string CallState(const VelmoraIAPCallStateUpdateView& r) {
    return "OnCallStateUpdate(" + RelayText(r.Parameter0Present, r.Parameter0) + "," +
           RelayText(r.Parameter1Present, r.Parameter1) + "," +
           RelayNum(r.Parameter2DefaultPresent, r.Parameter2Default) + "," +
           RelayNum(r.Parameter2LegacyPresent, r.Parameter2Legacy) + "," +
           RelayNum(r.Parameter3DefaultPresent, r.Parameter3Default) + "," +
           RelayNum(r.Parameter3LegacyPresent, r.Parameter3Legacy) + "," + RelayText(r.Parameter4Present, r.Parameter4) +
           "," + RelayText(r.Parameter6Present, r.Parameter6) + "," + RelayText(r.Parameter7Present, r.Parameter7) + "," +
           RelayNum(r.Parameter8Present, r.Parameter8) + "," + RelayNum(r.Parameter9Present, r.Parameter9) + "," +
           RelayNum(r.Parameter10Present, r.Parameter10) + "," + RelayNum(r.Parameter11Present, r.Parameter11) + "," +
           RelayNum(r.Parameter12Present, r.Parameter12) + ")";
  }
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& r) override {
    // The text is built before the lock is taken, since it needs nothing but the record the caller
    // passed in.
    std::string call = CallState(*r);
    {
      // The lock has a block of its own and must be released before Record, which takes the same
      // mutex. std::mutex is not recursive, so calling Record with the lock held would hang the
      // callback and with it the answer. OnBluetoothUpdate follows the same order.
      std::lock_guard<std::mutex> lock(m_mutex);
      kept_call_state = r;
    }
    return Record(call);
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& r) override {
    return Record("OnCommunicationsUpdate(" + RelayNum(r->Parameter0Present, r->Parameter0) + "," +
                  RelayNum(r->Parameter2Present, r->Parameter2) + "," + RelayText(r->Parameter4Present, r->Parameter4) +
                  "," + RelayNum(r->Parameter9Present, r->Parameter9) + "," +
                  RelayNum(r->Parameter11Present, r->Parameter11) + "," +
                  RelayNum(r->Parameter17Present, r->Parameter17) + ")");
  }
  // Walks both entry lists by the record's counts. A name or number inside an entry has no flag
  // and is written bare in quotes, so its pointer must not be null, while the optional texts go
  // through RelayText. The case for this request states three recents but sends 29 elements: two
  // entries of 14 and one left over, so two entries are expected.
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& r) override {
    std::string s = "OnListUpdate(" + RelayNum(r->Parameter0Present, r->Parameter0) + ",[";
    for (uint64_t i = 0; i < r->RecentsCount; ++i) {
      const VelmoraIAPRecentsListItemView& e = r->Recents[i];
      s += "{" + std::to_string(e.SubParameter0) + ",\"" + e.SubParameter1 + "\",\"" + e.SubParameter2 + "\"," +
           RelayText(e.SubParameter3Present, e.SubParameter3) + "," + RelayText(e.SubParameter4Present, e.SubParameter4) +
           "," + std::to_string(e.SubParameter5) + "," + std::to_string(e.SubParameter6) + "," +
           RelayNum(e.SubParameter7Present, e.SubParameter7) + "," + RelayNum(e.SubParameter8Present, e.SubParameter8) +
           "," + std::to_string(e.SubParameter9) + "}";
    }
    s += "]," + RelayNum(r->Parameter2Present, r->Parameter2) + "," + RelayNum(r->Parameter5Present, r->Parameter5) + ",[";
    for (uint64_t i = 0; i < r->FavoritesCount; ++i) {
      const VelmoraIAPFavoritesListItemView& e = r->Favorites[i];
      s += "{" + std::to_string(e.SubParameter0) + ",\"" + e.SubParameter1 + "\",\"" + e.SubParameter2 + "\"," +
           RelayText(e.SubParameter3Present, e.SubParameter3) + "," + RelayText(e.SubParameter4Present, e.SubParameter4) +
           "," + std::to_string(e.SubParameter5) + "}";
    }
    return Record(s + "]," + RelayNum(r->Parameter7Present, r->Parameter7) + ")");
  }
  // Writes five of the values, so the others sent in the case stay unchecked. The temperature is
  // signed and keeps its sign here: -12 is expected as +-12, the first sign being the flag.
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& r) override {
    return Record("OnVehicleActivity(" + std::to_string(activity) + "," + RelayNum(r->rangePresent, r->range) + "," +
                  RelayNum(r->temperaturePresent, r->temperature) + "," +
                  RelayNum(r->rangeWarningPresent, r->rangeWarning) + "," + RelayNum(r->rangeCngPresent, r->rangeCng) +
                  "," + RelayNum(r->rangeWarningCngPresent, r->rangeWarningCng) + ")");
  }
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& r) override {
    {
      // Keeps the record under the lock, in a block that ends before Record locks the mutex again.
      // What is stored is a counted reference to the record, so the record must own its text for
      // the test that reads it later.
      std::lock_guard<std::mutex> lock(m_mutex);
      kept_bluetooth = r;
    }
    return Record("OnBluetoothUpdate(" + std::to_string(r->ComponentIdentifier) + "," +
                  RelayNum(r->Byte1Present, r->Byte1) + "," + RelayNum(r->Byte2Present, r->Byte2) + "," +
                  RelayNum(r->Value32Present, r->Value32) + "," + RelayNum(r->Byte3Present, r->Byte3) + "," +
                  RelayText(r->TextPresent, r->Text) + "," + RelayNum(r->ProfilesPresent, r->ProfileMask) + ")");
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override {
    return Record("OnInitialBluetoothComponentInformationRequest()");
  }
  // The argument is a pointer to a shared reference, not a reference to one as in most callbacks
  // here. That is why it is dereferenced twice: once to the shared reference and once to the
  // record.
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* r) override {
    const VelmoraIAPMediaLibraryInformation& i = **r;
    return Record("OnOnMediaLibraryInformation(" + RelayText(i.Name.Present, i.Name.Value) + "," +
                  RelayText(i.UniqueIdentifier.Present, i.UniqueIdentifier.Value) + "," +
                  RelayNum(i.Type.Present, i.Type.Value) + ")");
  }
  // Writes four values of each item: identifier, title, liked flag and artwork. It serves the
  // library's own items and those nested in a playlist, so both are compared in the same form. The
  // artwork's count must be a real byte count here, because RelayBytes reads that many bytes.
  static std::string Items(const VelmoraIAPList<VelmoraIAPMediaItemView>& l) {
    std::string s = "[";
    for (uint64_t i = 0; i < l.Count; ++i)
      s += "{" + O(l.Items[i].PersistentIdentifier) + "," + O(l.Items[i].Title) + "," + O(l.Items[i].IsLiked) + "," +
           RelayBytes(l.Items[i].Artwork.ByteCount, l.Items[i].Artwork.Bytes) + "}";
    return s + "]";
  }
  // Follows the nesting of the update: the items, then the playlists, each with its own
  // identifiers and items, then the two delete lists. MediaLibraryReset is a plain value without a
  // flag, so it is written as 0 or 1 and not as +0 or -1.
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* r) override {
    const MediaLibraryUpdateInfo& u = **r;
    std::string s = "OnOnMediaLibraryUpdate(" + O(u.MediaLibraryUniqueIdentifier) + "," + O(u.MediaLibraryRevision) +
                    "," + Items(u.MediaItems) + ",[";
    for (uint64_t i = 0; i < u.MediaPlaylists.Count; ++i) {
      const VelmoraIAPMediaPlaylistView& p = u.MediaPlaylists.Items[i];
      s += "{" + O(p.PersistentIdentifier) + "," + O(p.Name) + "," + O(p.ParentPersistentIdentifier) + "," +
           O(p.Flag1) + "," + O(p.Flag2) + "," + List(p.ItemIdentifiers) + "," + Items(p.MediaItems) + "," +
           O(p.Flag3) + "}";
    }
    return Record(s + "]," + List(u.MediaItemDeletePersistentIdentifiers) + "," +
                  List(u.MediaPlaylistDeletePersistentIdentifier) + "," + std::to_string(u.MediaLibraryReset) + "," +
                  O(u.MediaLibraryUpdateProgress) + "," + O(u.MediaLibraryIsHidingRemoteItems) + "," +
                  O(u.PlayAllSongsCapable) + ")");
  }
  // Items handed back: the first with every value set, the second almost empty.
  static void AddItems(IDaxIAPMediaItemList* list, int count) {
    // Static, as the item only points at these bytes. They stay valid after this function returns,
    // whatever the list does with the pointer it is given.
    static const uint8_t art[] = {0xde, 0xad};
    for (int i = 0; i < count; ++i) {
      // Starting from zeroes makes the flag of each value not set below false, and its value 0 or
      // null. The reply must still carry such values, as false with 0 or "", which the second item
      // checks almost throughout.
      VelmoraIAPMediaItemView item = {};
      // Identifiers count up from 1000, so the items can be told apart in the reply and their
      // order is checked: 1000 for the first, 1001 for the second. A count of 0 adds nothing.
      item.PersistentIdentifier = {1, 1000u + static_cast<uint64_t>(i)};
      if (i == 0) {
        item.Title = {1, "Song"};
        item.MediaType = {1, 1};
        item.PlaybackDurationInMilliseconds = {1, 180000};
        item.AlbumTrackNumber = {1, 7};
        item.Artist = {1, "Band"};
        item.IsLiked = {1, 1};
        item.Artwork = {2, art};
        item.ChapterCount = {1, 3};
      } else {
        // Here the length is a marker and not a size: there are no bytes and the pointer is null.
        // The relay must pass the marker on without reading that many bytes, and the reply is
        // expected to hold 4294967295 beside an empty binary.
        item.Artwork = {kVelmoraIAPArtworkPending, nullptr};
      }
      list->Add(&item);
    }
  }
  // How many items OnGetMediaItem hands back, set by the test thread and read on the callback's
  // thread. With 0 a test gets the empty but accepted answer.
  std::atomic<int> items_to_add{2};
  // The items are added whatever result is to be returned. When the result is an error the relay
  // must leave the list out of the answer, as the client makes no such distinction.
  VelmoraError OnGetMediaItem(uint64_t id, IDaxIAPMediaItemList* list) override {
    AddItems(list, items_to_add);
    return Record("OnGetMediaItem(" + std::to_string(id) + ")");
  }
  // Adds one item regardless of the limit asked for and reports 42 as the total. The two numbers
  // differ on purpose of the check: a reply that took the total from the length of the list would
  // show 1 instead of 42.
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest r, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override {
    AddItems(list, 1);
    *total = 42;
    std::string s = "OnGetCollectionListing(" + std::to_string(r.Kind) + ",";
    // All six identifier slots are written, each with its flag and a comma after it, so an
    // identifier that lands in the wrong slot shows. The case sets the first and the fourth:
    // +11,-0,-0,+44,-0,-0.
    for (int k = 0; k < 6; ++k) s += RelayNum(r.CollectionIdentifiers[k].Present, r.CollectionIdentifiers[k].Value) + ",";
    return Record(s + std::to_string(r.ListingMode) + "," + std::to_string(r.StartIndex) + "," +
                  std::to_string(r.Limit) + "," + std::to_string(r.Options) + "," + std::to_string(r.QueryIdentifier) +
                  ")");
  }
  // The binary value reaches the client as a blob, so length and bytes come from two calls on it.
  // They are copied into the text during the callback, and no reference to the blob is kept.
  VelmoraError OnOnArtwork(uint64_t id, IDaxBlob* blob, const VelmoraIAPOptionalU32* duration) override {
    return Record("OnOnArtwork(" + std::to_string(id) + "," +
                  RelayBytes(blob->GetSize(), static_cast<const uint8_t*>(blob->GetData())) + "," +
                  RelayNum(duration->Present, duration->Value) + ")");
  }
  VelmoraError OnOnStatus(uint32_t mask) override { return Record(m_name + ".OnOnStatus(" + std::to_string(mask) + ")"); }
  VelmoraError OnStopWatching(uint32_t id) override { return Record("OnStopWatching(" + std::to_string(id) + ")"); }
  // The casts write the numbers as signed 32-bit values, as the request sends them, so -5 reads
  // -5. The texts without a flag become std::string or are appended directly and must not be null.
  // A table of 29 elements at two per pair gives 14 pairs, the number PairCount must hold even
  // though 15 were stated.
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& r) override {
    std::string s = "OnDestinationInformation(\"" + std::string(r->Parameter0) + "\"," +
                    RelayText(r->Parameter1Present, r->Parameter1) + "," +
                    std::to_string(static_cast<int32_t>(r->Parameter2Value0)) + "," +
                    std::to_string(static_cast<int32_t>(r->Parameter2Value1)) + ",\"" + r->Parameter3 + "\",[";
    for (uint64_t i = 0; i < r->PairCount; ++i)
      s += std::to_string(static_cast<int32_t>(r->Pairs[i].Value0)) + "/" +
           std::to_string(static_cast<int32_t>(r->Pairs[i].Value1)) + (i + 1 < r->PairCount ? " " : "");
    return Record(s + "]," + std::to_string(r->Parameter5) + ",\"" + r->Parameter6 + "\"," +
                  RelayText(r->Parameter7Present, r->Parameter7) + ")");
  }
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& r) override {
    return Record("OnWifiInformation(" + std::to_string(r->Parameter0) + "," +
                  RelayText(r->Parameter2Present, r->Parameter2) + "," + RelayText(r->Parameter3Present, r->Parameter3) +
                  ")");
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Record("OnRequestAccessoryWiFiConfig()"); }
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override {
    return Record("OnAssistiveTouchInformation(" + std::to_string(enabled) + ")");
  }
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override {
    return Record("OnOOBBTPairingActivity(" + std::to_string(activity) + ")");
  }
  VelmoraError OnOOBBTPairingLinkKeyInformation(const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& r) override {
    return Record("OnOOBBTPairingLinkKeyInformation(" + RelayBytes(r->Parameter0Length, r->Parameter0) + "," +
                  RelayBytes(r->Parameter1Length, r->Parameter1) + ")");
  }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& r) override {
    return Record("OnVoiceOverUpdate(" + RelayNum(r->Parameter0Present, r->Parameter0) + "," +
                  RelayNum(r->Parameter1Present, r->Parameter1) + "," + RelayNum(r->Parameter2Present, r->Parameter2) +
                  ")");
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& r) override {
    return Record("OnVoiceOverCursorUpdate(" + RelayText(r->Parameter0Present, r->Parameter0) + "," +
                  RelayText(r->Parameter1Present, r->Parameter1) + "," + RelayText(r->Parameter2Present, r->Parameter2) +
                  "," + RelayBytes(r->Parameter3Length, r->Parameter3) + ")");
  }
  // For lists of plain numbers, separated by spaces. An empty list gives [] and its items are
  // never touched, so a null pointer with count 0 is fine. Lists of records have their own
  // functions, such as Items.
  template <class T>
  static std::string List(const VelmoraIAPList<T>& l) {
    std::string s = "[";
    for (uint64_t i = 0; i < l.Count; ++i) s += std::to_string(l.Items[i]) + (i + 1 < l.Count ? " " : "");
    return s + "]";
  }
  // Writes an optional number. The overload below takes optional texts, so the callbacks can write
  // O(...) for either kind and the field's type picks the right form.
  template <class T>
  static std::string O(const VelmoraIAPOptional<T>& o) {
    return RelayNum(o.Present, o.Value);
  }
  static std::string O(const VelmoraIAPOptionalString& o) { return RelayText(o.Present, o.Value); }
  // Lists the values in the order the request carries them, so the text can be laid beside the
  // sent values. The current maneuver list shows the limit on counts: three are stated, one is
  // sent, and [5] is expected.
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& r) override {
    return Record("OnRouteGuidanceUpdate(" + List(r->componentIds) + "," + O(r->routeGuidanceState) + "," +
                  O(r->maneuverState) + "," + O(r->currentRoadName) + "," + O(r->destinationName) + "," +
                  O(r->estimatedTimeOfArrival) + "," + O(r->timeRemainingToDestination) + "," +
                  O(r->distanceRemaining) + "," + O(r->distanceRemainingDisplayString) + "," +
                  O(r->distanceRemainingDisplayUnits) + "," + O(r->distanceToNextManeuver) + "," +
                  O(r->distanceToNextManeuverDisplayString) + "," + O(r->distanceToNextManeuverDisplayUnits) + "," +
                  List(r->maneuverCurrentList) + "," + O(r->maneuverCount) + "," + O(r->visibleInApp) + "," +
                  O(r->laneGuidanceIndex) + "," + O(r->laneGuidanceTotalCount) + "," + O(r->laneGuidanceShowing) +
                  "," + O(r->sourceName) + "," + O(r->sourceSupportsRouteGuidance) + ")");
  }
  // The exit angle is sent as a signed -90 and expected as +65446, while the angles of the list
  // keep their sign and read [-90 45]. The two fields therefore hold the same kind of wire value
  // differently, and a change of either field's type changes the expected text.
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& r) override {
    return Record("OnRouteGuidanceManeuverUpdate(" + List(r->componentIds) + "," + std::to_string(r->maneuverListIndex) +
                  "," + O(r->maneuverDescription) + "," + O(r->maneuverType) + "," + O(r->afterManeuverRoadName) + "," +
                  O(r->distanceBetweenManeuver) + "," + O(r->distanceBetweenManeuverDisplayString) + "," +
                  O(r->distanceBetweenManeuverDisplayUnits) + "," + O(r->drivingSide) + "," + O(r->junctionType) +
                  "," + List(r->junctionElementAngles) + "," + O(r->junctionElementExitAngle) + "," +
                  O(r->linkedLaneGuidanceInformation) + ")");
  }
  // Each lane holds a list of its own, so counts are limited at two levels. The second lane in the
  // case states three angles and sends one, and must read [-30] without upsetting the lane before
  // it.
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& r) override {
    std::string s = "OnLaneGuidanceInfoUpdate(" + List(r->componentIds) + "," + O(r->laneGuidanceIndex) + ",[";
    for (uint64_t i = 0; i < r->lanes.Count; ++i) {
      const VelmoraIAPLaneInformationView& l = r->lanes.Items[i];
      s += "{" + std::to_string(l.lanePosition) + "," + std::to_string(l.laneStatus) + "," + List(l.laneAngles) + "," +
           O(l.laneDirection) + "}";
    }
    return Record(s + "])");
  }
  // Used for both application lists of an update, which is why it takes a count and a pointer. The
  // byte count inside an entry is limited too: three stated for the bytes 01 02 is expected as
  // 2:0102.
  static std::string Apps(uint64_t count, const VelmoraIAPAppDiscoveryAppView* apps) {
    std::string s = "[";
    for (uint64_t i = 0; i < count; ++i) {
      const VelmoraIAPAppDiscoveryAppView& a = apps[i];
      s += "{" + RelayNum(a.Parameter0Present, a.Parameter0) + "," + RelayText(a.Parameter1Present, a.Parameter1) + "," +
           RelayText(a.Parameter2Present, a.Parameter2) + "," + RelayNum(a.Parameter3Present, a.Parameter3) + "," +
           RelayBytes(a.Parameter4Length, a.Parameter4) + "}";
    }
    return s + "]";
  }
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& r) override {
    return Record("OnAppDiscoveryUpdate(" + RelayNum(r->Parameter0Present, r->Parameter0) + "," +
                  Apps(r->FirstCount, r->First) + "," + RelayNum(r->Parameter2Present, r->Parameter2) + "," +
                  RelayNum(r->Parameter3Present, r->Parameter3) + "," + Apps(r->SecondCount, r->Second) + "," +
                  RelayNum(r->Parameter5Present, r->Parameter5) + ")");
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& r) override {
    return Record("OnAppDiscoveryAppIcon(" + RelayText(r->Parameter0Present, r->Parameter0) + "," +
                  RelayNum(r->Parameter1Present, r->Parameter1) + "," + RelayBytes(r->Parameter3Length, r->Parameter3) +
                  "," + RelayBytes(r->TransferLength, r->Transfer) + ")");
  }
  // The request on the wire is OnStartBluetoothPairing, but the client's method has no On in
  // front, and neither has the recorded text. The stop request differs in the same way.
  VelmoraError StartBluetoothPairing(uint16_t c, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& r) override {
    return Record("StartBluetoothPairing(" + std::to_string(c) + "," + RelayBytes(r->Length, r->Bytes) + ")");
  }
  // The three flags are written as digits side by side, so true, false, true reads 101 after the
  // comma.
  VelmoraError StopBluetoothPairing(uint16_t c, uint8_t a, uint8_t b, uint8_t d) override {
    return Record("StopBluetoothPairing(" + std::to_string(c) + "," + std::to_string(a) + std::to_string(b) +
                  std::to_string(d) + ")");
  }

 private:
  // Every callback ends here. The call is in the list before the result is returned, and the
  // answer depends on that result, so once a test has received the answer it can rely on finding
  // the call with Last(). A refused call is recorded just like an accepted one.
  VelmoraError Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    return result.load();
  }
  std::string m_name;
  // Guards the list of calls and the two kept records. Callbacks come in on another thread than
  // the test's, so none of these may be read without it.
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// Open parameters naming one client for all sixteen interfaces.
void RelayFillParameters(DaxIAPOpenParameters* p, const DaxSharedRef<RelayRecordingClient>& c) {
  // The same object is assigned sixteen times, each time converted to another of its base
  // interfaces and held by a reference of its own. A request relayed to the wrong interface still
  // ends in this client, so the tests notice it by the recorded name and values.
  p->identification_result = DaxSharedRef<IDaxIAPIdentificationResult>(c);
  p->eap_announce = DaxSharedRef<IDaxIAPEAPAnnounce>(c);
  p->location_info = DaxSharedRef<IDaxIAPLocationInfo>(c);
  p->power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(c);
  p->communications = DaxSharedRef<IDaxIAPCommunications>(c);
  p->vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>(c);
  p->bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>(c);
  p->media_library_access = DaxSharedRef<IDaxIAPMediaLibraryAccess>(c);
  p->destination_info = DaxSharedRef<IDaxIAPDestinationInfo>(c);
  p->wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>(c);
  p->assistive_touch = DaxSharedRef<IDaxIAPAssistiveTouch>(c);
  p->oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>(c);
  p->voice_over = DaxSharedRef<IDaxIAPVoiceOver>(c);
  p->route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>(c);
  p->app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>(c);
  p->bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>(c);
}

// The server, a connected stub and a relay opened with one recording
// client of every interface (as the proxy's OpenIAP does it).
struct RelayRig {
  // The order of the members matters. The server is built first, since the others need its
  // address, and is destroyed last, after the stub that is connected to it has gone.
  DDPIAPServerProcess server;
  // The client side of the connection. It decodes the server's callback requests and passes them
  // to the relay views it was given when opening.
  IAPDeviceClient stub;
  shared_ptr<DaxVfsDDPIAPCallbackRelay> relay;
  DaxSharedRef<RelayRecordingClient> client;
  // Kept so that a test can alter it and hand it over again. The relay works from what
  // StoreParameters last gave it, so a change made here has no effect until that is called.
  DaxIAPOpenParameters parameters;

  // Connects first and opens last, because opening needs both a connected stub and a relay with
  // its client. The checks are EXPECT and not ASSERT, as ASSERT returns from the function and
  // cannot be used in a constructor. A failed step is therefore reported and the next ones still
  // run.
  explicit RelayRig(DDPIAPServerProcess::Where where = DDPIAPServerProcess::kUnix) : server(where) {
    DaxSockAddr address;
    EXPECT_EQ(DaxSocket::DecodeURL(server.Url().c_str(), &address), DAX_OK);
    EXPECT_EQ(stub.Construct(address, 0x18), DAX_OK);
    relay = shared_ptr<DaxVfsDDPIAPCallbackRelay>::make();
    EXPECT_EQ(relay->Create(), DAX_OK);
    EXPECT_EQ(DaxSharedRef<RelayRecordingClient>::Make(&client), DAX_OK);
    RelayFillParameters(&parameters, client);
    EXPECT_EQ(Open(parameters), DAX_OK);
  }
  // The parameters go into the relay before the request is sent, so a callback that arrives while
  // the open is still under way already finds its client. The views made from the relay and the
  // parameters tell the server which handles it may name in its callbacks.
  VelmoraError Open(const DaxIAPOpenParameters& p) {
    relay->StoreParameters(p);
    uint32_t type = 0;
    DaxString text;
    DaxArray<uint8_t> bytes;
    VelmoraError e = stub.OpenIAP(&type, false, false, false, false, false, false, 0, text, bytes,
                                  DaxVfsDDPIAPCallbackRelay::Views(relay, p));
    // Takes the server's event for the open request itself. A test that later waits for the
    // message of a request of its own would otherwise be given this one.
    server.WaitEvent("message");
    return e;
  }
  // Sends a callback and returns its answer event.
  std::string Callback(const std::string& interface, const std::string& request, const std::string& options) {
    // The options are a JSON object with the values and, if wanted, a handle. Without a handle the
    // server uses the one it remembers from the latest open. Waiting for the answer makes this a
    // full round trip: the client has been called, or the request refused, before the function
    // returns.
    EXPECT_TRUE(server.Command("callback " + interface + " " + request + " " + options));
    return server.WaitEvent("answer");
  }
  // Runs before any member is destroyed, so the stub stops delivering callbacks while the relay
  // and the client still exist.
  ~RelayRig() { stub.Teardown(); }
};

// One row of the table: what to send and the exact text the client must record. The first test
// walks the whole table, and the test of kept records picks two rows by request name.
// OnGetMediaItem and OnOnMediaLibraryUpdate have no row, as tests of their own build their longer
// values.
struct RelayCase {
  const char* interface;
  const char* request;
  const char* values;  // typed values after the handle
  const char* call;    // what the client saw
};

// Each request the relay carries, with values the client must see one by one.
const RelayCase kRelayCases[] = {
    {"IIAPIdentificationResult", "OnIAP1Rejected",
     R"([["bool",true],["u8",1],["bool",false],["u8",0],["bool",true],["u8",2],["bool",false],["u8",0],)"
     R"(["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["u8",0],)"
     R"(["bool",false],["u8",0],["bool",true],["u8",255]])",
     "OnIAP1Rejected(+1,-0,+2,-0,-0,-0,-0,-0,-0,+255)"},
    {"IIAPIdentificationResult", "OnIAP2Rejected",
     R"([["bool",true],["bool",false],["bool",false],["bool",false],["bool",false],["bool",true],)"
     R"(["bool",true],["u64",2],["array",[["u16",43520],["u16",16725]]],["bool",false],["u64",0],["array",[]],)"
     R"(["bool",true],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],)"
     R"(["bool",false],["bool",false],["bool",true],["u64",3],["bool",false],["bool",false],["bool",true],)"
     R"(["u64",4],["u64",5],["bool",true],["u64",6],["bool",true]])",
     "OnIAP2Rejected(11,1:[43520 16725],0:[],11,3,1,4,5,1,6,1)"},
    {"IIAPEAPAnnounce", "OnEAPSessionActivity",
     R"([["u32",1],["u16",4660],["u8",3],["u16",77],["u32",4000000000]])",
     "OnEAPSessionActivity(1,4660,3,77,4000000000)"},
    {"IIAPLocationInfo", "OnLocationInfoActivity", R"([["u32",1],["s32",-7]])",
     "OnLocationInfoActivity(1,4294967289)"},
    {"IIAPLocationInfo", "OnGPRMCDataStatusValuesNotification", R"([["s32",5]])",
     "OnGPRMCDataStatusValuesNotification(5)"},
    {"IIAPPowerUpdates", "OnPowerUpdate",
     R"([["bool",true],["u16",1500],["bool",false],["bool",false],["bool",true],["u8",2],)"
     R"(["bool",true],["bool",true],["bool",false],["u8",9],["bool",true],["u16",65535]])",
     "OnPowerUpdate(+1500,-0,+2,+1,-9,+65535)"},
    // The third text absent: "" and its flag false.
    {"IIAPCommunications", "OnCallStateUpdate",
     R"([["bool",true],["string","+49 30 1234"],["bool",true],["string","Ann"],["bool",true],["u8",4],)"
     R"(["bool",false],["u8",0],["bool",true],["u8",1],["bool",false],["u8",0],["bool",false],["string","lost"],)"
     R"(["bool",true],["string","caf\u00e9"],["bool",true],["string","uuid-1"],["bool",true],["u8",2],)"
     R"(["bool",true],["bool",true],["bool",false],["u8",0],["bool",true],["u8",7],["bool",true],["u64",123456789012]])",
     "OnCallStateUpdate(+\"+49 30 1234\",+\"Ann\",+4,-0,+1,-0,-\"\",+\"caf\xC3\xA9\",+\"uuid-1\",+2,+1,-0,+7,"
     "+123456789012)"},
    {"IIAPCommunications", "OnCommunicationsUpdate",
     R"([["bool",true],["u8",5],["bool",false],["u8",0],["bool",true],["bool",true],["bool",true],["string","Op"],)"
     R"(["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],)"
     R"(["bool",false],["bool",true],["bool",true],["bool",false],["u8",0],["bool",true],["u8",3],)"
     R"(["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],)"
     R"(["bool",false],["bool",false],["bool",false],["bool",false],["bool",true],["bool",false]])",
     "OnCommunicationsUpdate(+5,+1,+\"Op\",+1,+3,+0)"},
    // 29 elements of 14-value recents entries: two entries, the stated three
    // limited to them; one favorite.
    {"IIAPCommunications", "OnListUpdate",
     R"([["bool",true],["bool",true],["u64",3],["array",[)"
     R"(["u16",1],["string","Ann"],["string","+1 555"],["bool",true],["string","mobile"],["bool",false],["string",""],)"
     R"(["u32",2],["u32",0],["bool",true],["u64",1700000000],["bool",true],["u32",65],["u8",1],)"
     R"(["u16",2],["string","Bob"],["string","+1 556"],["bool",false],["string",""],["bool",true],["string","ab-7"],)"
     R"(["u32",1],["u32",1],["bool",false],["u64",0],["bool",false],["u32",0],["u8",0],["u16",3]]],)"
     R"(["bool",true],["u16",2],["bool",false],["bool",false],["u64",1],["array",[)"
     R"(["u16",9],["string","Cy"],["string","+1 557"],["bool",true],["string","work"],["bool",false],["string",""],["u32",3]]],)"
     R"(["bool",true],["u16",1]])",
     "OnListUpdate(+1,[{1,\"Ann\",\"+1 555\",+\"mobile\",-\"\",2,0,+1700000000,+65,1}"
     "{2,\"Bob\",\"+1 556\",-\"\",+\"ab-7\",1,1,-0,-0,0}],+2,-0,[{9,\"Cy\",\"+1 557\",+\"work\",-\"\",3}],+1)"},
    {"IIAPVehicleStatus", "OnVehicleActivity",
     R"([["u32",1],["bool",true],["u16",420],["bool",true],["s16",-12],["bool",true],["bool",true],)"
     R"(["bool",false],["u16",0],["bool",false],["u16",0],["bool",false],["u16",0],["bool",true],["u16",99],)"
     R"(["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",true],["bool",false]])",
     "OnVehicleActivity(1,+420,+-12,+1,+99,+0)"},
    {"IIAPBluetoothUpdates", "OnBluetoothUpdate",
     R"([["u16",3],["bool",true],["u8",1],["bool",false],["u8",0],["bool",true],["u32",70000],)"
     R"(["bool",false],["u8",0],["bool",true],["string","00:11:22:33:44:55"],["bool",true],["u64",6]])",
     "OnBluetoothUpdate(3,+1,-0,+70000,-0,+\"00:11:22:33:44:55\",+6)"},
    {"IIAPBluetoothUpdates", "OnInitialBluetoothComponentInformationRequest", "[]",
     "OnInitialBluetoothComponentInformationRequest()"},
    {"IIAPMediaLibraryAccess", "OnOnMediaLibraryInformation",
     R"([["bool",true],["string","Library"],["bool",true],["string","ML-1"],["bool",false],["u8",0]])",
     "OnOnMediaLibraryInformation(+\"Library\",+\"ML-1\",-0)"},
    {"IIAPMediaLibraryAccess", "OnOnStatus", R"([["u32",3]])", "client.OnOnStatus(3)"},
    {"IIAPMediaLibraryAccess", "OnOnArtwork", R"([["u64",77],["binary","89504e47"],["bool",true],["u32",5000]])",
     "OnOnArtwork(77,4:89504e47,+5000)"},
    {"IIAPMediaLibraryAccess", "OnGetCollectionListing",
     R"([["u32",6],["bool",true],["u64",11],["bool",false],["u64",0],["bool",false],["u64",0],["bool",true],)"
     R"(["u64",44],["bool",false],["u64",0],["bool",false],["u64",0],["u32",2],["u32",10],["u64",4294967295],)"
     R"(["u64",3],["u32",4294967294]])",
     "OnGetCollectionListing(6,+11,-0,-0,+44,-0,-0,2,10,4294967295,3,4294967294)"},
    // A table of 29 elements of two values per entry gives fourteen pairs;
    // the stated 15 is limited to them.
    {"IIAPDestinationInfo", "OnDestinationInformation",
     R"([["string","Home"],["bool",true],["string","Main St 1"],["s32",-5],["s32",52000000],["string","DE"],)"
     R"(["u64",15],["array",[["s32",1],["s32",-1],["s32",2],["s32",-2],["s32",3],["s32",-3],["s32",4],["s32",-4],)"
     R"(["s32",5],["s32",-5],["s32",6],["s32",-6],["s32",7],["s32",-7],["s32",8],["s32",-8],["s32",9],["s32",-9],)"
     R"(["s32",10],["s32",-10],["s32",11],["s32",-11],["s32",12],["s32",-12],["s32",13],["s32",-13],["s32",14],)"
     R"(["s32",-14],["s32",99]]],["u32",8],["string","pin"],["bool",false],["string","gone"]])",
     "OnDestinationInformation(\"Home\",+\"Main St 1\",-5,52000000,\"DE\",[1/-1 2/-2 3/-3 4/-4 5/-5 6/-6 "
     "7/-7 8/-8 9/-9 10/-10 11/-11 12/-12 13/-13 14/-14],8,\"pin\",-\"\")"},
    {"IIAPMediaLibraryAccess", "OnStopWatching", R"([["u32",12]])", "OnStopWatching(12)"},
    {"IIAPWiFiInfoSharing", "OnWifiInformation",
     R"([["u32",0],["bool",true],["string","car-ssid"],["bool",true],["string","secret"]])",
     "OnWifiInformation(0,+\"car-ssid\",+\"secret\")"},
    {"IIAPWiFiInfoSharing", "OnRequestAccessoryWiFiConfig", "[]", "OnRequestAccessoryWiFiConfig()"},
    {"IIAPAssistiveTouch", "OnAssistiveTouchInformation", R"([["bool",true]])", "OnAssistiveTouchInformation(1)"},
    {"IIAPOOBBTPairing", "OnOOBBTPairingActivity", R"([["u32",2]])", "OnOOBBTPairingActivity(2)"},
    // A stated length above the bytes sent is limited to them.
    {"IIAPOOBBTPairing", "OnOOBBTPairingLinkKeyInformation",
     R"([["u64",2],["binary","a1b2"],["u64",9],["binary","c3"]])", "OnOOBBTPairingLinkKeyInformation(2:a1b2,1:c3)"},
    {"IIAPVoiceOver", "OnVoiceOverUpdate",
     R"([["bool",true],["u8",80],["bool",false],["u8",0],["bool",true],["bool",true]])",
     "OnVoiceOverUpdate(+80,-0,+1)"},
    {"IIAPVoiceOver", "OnVoiceOverCursorUpdate",
     R"([["bool",true],["string","Play"],["bool",false],["string",""],["bool",true],["string","button"],)"
     R"(["u64",1],["binary","05"]])",
     "OnVoiceOverCursorUpdate(+\"Play\",-\"\",+\"button\",1:05)"},
    {"IIAPRouteGuidance", "OnRouteGuidanceUpdate",
     R"([["u64",2],["array",[["u16",1],["u16",2]]],["bool",true],["u8",1],["bool",false],["u8",0],)"
     R"(["bool",true],["string","A1"],["bool",true],["string","Berlin"],["bool",true],["u64",1700000000],)"
     R"(["bool",false],["u64",0],["bool",true],["u32",12000],["bool",true],["string","12 km"],["bool",true],["u8",2],)"
     R"(["bool",true],["u32",300],["bool",false],["string",""],["bool",false],["u8",0],)"
     R"(["u64",3],["array",[["u16",5]]],["bool",true],["u16",9],["bool",true],["bool",true],)"
     R"(["bool",false],["u16",0],["bool",true],["u16",4],["bool",false],["bool",false],)"
     R"(["bool",true],["string","Maps"],["bool",true],["bool",true]])",
     "OnRouteGuidanceUpdate([1 2],+1,-0,+\"A1\",+\"Berlin\",+1700000000,-0,+12000,+\"12 km\",+2,+300,-\"\",-0,"
     "[5],+9,+1,-0,+4,-0,+\"Maps\",+1)"},
    {"IIAPRouteGuidance", "OnRouteGuidanceManeuverUpdate",
     R"([["u64",1],["array",[["u16",7]]],["u16",3],["bool",true],["string","Turn left"],["bool",true],["u8",2],)"
     R"(["bool",true],["string","Elm"],["bool",true],["u32",250],["bool",false],["string",""],["bool",true],["u8",1],)"
     R"(["bool",true],["u8",0],["bool",false],["u8",0],["u64",2],["array",[["s16",-90],["s16",45]]],)"
     R"(["bool",true],["s16",-90],["bool",false],["s16",0]])",
     "OnRouteGuidanceManeuverUpdate([7],3,+\"Turn left\",+2,+\"Elm\",+250,-\"\",+1,+0,-0,[-90 45],+65446,-0)"},
    // Two lanes of six values each; the second states three angles of one.
    {"IIAPRouteGuidance", "OnLaneGuidanceInfoUpdate",
     R"([["u64",0],["array",[]],["bool",true],["u16",2],["u64",2],["array",[)"
     R"(["u16",1],["u32",1],["u64",2],["array",[["s16",0],["s16",30]]],["bool",true],["s16",30],)"
     R"(["u16",2],["u32",0],["u64",3],["array",[["s16",-30]]],["bool",false],["s16",0]]]])",
     "OnLaneGuidanceInfoUpdate([],+2,[{1,1,[0 30],+30}{2,0,[-30],-0}])"},
    {"IIAPAppDiscovery", "OnAppDiscoveryUpdate",
     R"([["bool",true],["u8",1],["u64",1],["array",[["bool",true],["u16",5],["bool",true],["string","com.maps"],)"
     R"(["bool",true],["string","Maps"],["bool",false],["u16",0],["u64",3],["binary","0102"]]],)"
     R"(["bool",false],["u16",0],["bool",true],["u8",2],["u64",0],["array",[]],["bool",true],["u16",8]])",
     "OnAppDiscoveryUpdate(+1,[{+5,+\"com.maps\",+\"Maps\",-0,2:0102}],-0,+2,[],+8)"},
    {"IIAPAppDiscovery", "OnAppDiscoveryAppIcon",
     R"([["bool",true],["string","com.maps"],["bool",true],["bool",true],["u64",2],["binary","ffd8"],)"
     R"(["u64",0],["binary",""]])",
     "OnAppDiscoveryAppIcon(+\"com.maps\",+1,2:ffd8,0:)"},
    {"IIAPBluetoothPairing", "OnStartBluetoothPairing", R"([["u16",4],["u64",3],["binary","010203"]])",
     "StartBluetoothPairing(4,3:010203)"},
    {"IIAPBluetoothPairing", "OnStopBluetoothPairing",
     R"([["u16",4],["bool",true],["bool",false],["bool",true]])", "StopBluetoothPairing(4,101)"},
};

// Has no set-up of its own. Each test builds its RelayRig, and so starts with a new server
// process, connection and client and an empty list of calls.
class DDPCallbackRelayTest : public testing::Test {};

// Sends the whole table twice, first to a client that accepts and then to one that refuses. The
// second pass shows that the values arrive the same way and that the client's error reaches the
// server unchanged for each kind of request.
TEST_F(DDPCallbackRelayTest, EveryCarriedRequestReachesItsClientWithItsValuesAndTheClientsResult) {
  RelayRig rig;
  VelmoraError results[] = {DAX_OK, DAXERR_NOT_SUPPORTED};
  for (VelmoraError result : results) {
    // Set before the requests go out, as the callback reads it when it returns.
    rig.client->result = result;
    for (const RelayCase& c : kRelayCases) {
      std::string answer = rig.Callback(c.interface, c.request, std::string("{\"values\": ") + c.values + "}");
      EXPECT_EQ(DDPIAPServerProcess::Field(answer, "request"), c.request);
      EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), std::to_string(result)) << c.request;
      // Only the newest call is compared, as the list grows over both passes. Neighbouring rows
      // have different texts, so a request that never reached the client is caught by the older
      // text still standing there.
      EXPECT_EQ(rig.client->Last(), c.call) << c.request;
    }
  }
}

// The command is a std::string and not a literal pointer because one of the cases contains a
// handle known only at run time. The error is kept as text, the form in which the answer's field
// is read.
struct RelayBadCase {
  std::string command;
  const char* error;
};

// The 54 values of a media item with only its identifier, title and
// artwork set.
std::string RelayItemValues(uint64_t id, const std::string& title, const std::string& artwork_hex) {
  // The values add up to 54: two pairs for identifier and title, 17 absent pairs, six pairs of
  // flags, the artwork's length and bytes, and a last absent pair, so 4 + 34 + 12 + 2 + 2. The
  // title goes into the JSON as it is, so it must not contain quotes or backslashes.
  std::string s = R"(["bool",true],["u64",)" + std::to_string(id) + R"(],["bool",true],["string",")" + title + R"("])";
  const char* rest[] = {"u8", "u8", "u32", "u64", "string", "u16", "u16", "u16", "u16", "u64", "string",
                        "u64", "string", "u64", "string", "u64", "string"};
  for (const char* kind : rest) {
    // An absent value still needs a placeholder of its own kind, "" for a text and 0 for a number,
    // because a value of another kind is refused with error 11.
    s += R"(,["bool",false],[")" + std::string(kind) + (std::string(kind) == "string" ? R"(",""])" : R"(",0])");
  }
  // The fourth pair of flags, k equal to 3, is the liked flag. It is the one set, which is why
  // each item in the expected text shows +1 after its title.
  for (int k = 0; k < 6; ++k) s += k == 3 ? R"(,["bool",true],["bool",true])" : R"(,["bool",false],["bool",false])";
  // Two hex digits make a byte, so the stated length is half the text's: "bbcc" gives 2 and an
  // empty text 0. The hex must have an even number of digits.
  s += R"(,["u64",)" + std::to_string(artwork_hex.size() / 2) + R"(],["binary",")" + artwork_hex + R"("])";
  return s + R"(,["bool",false],["u16",0])";
}

TEST_F(DDPCallbackRelayTest, AMediaLibraryUpdateArrivesWithItsItemsAndPlaylists) {
  RelayRig rig;
  // Two items, a playlist with two identifiers (three stated) and one item,
  // and the deleted identifiers.
  std::string values = R"([["bool",true],["string","ML-1"],["bool",true],["string","rev 9"],["u64",2],["array",[)" +
                       RelayItemValues(1, "One", "aa") + "," + RelayItemValues(2, "Two", "") +
                       R"(]],["u64",1],["array",[["bool",true],["u64",50],["bool",true],["string","Road trip"],)"
                       R"(["bool",false],["u64",0],["bool",true],["bool",false],["bool",false],["bool",false],)"
                       R"(["u64",3],["array",[["u64",1],["u64",2]]],["u64",1],["array",[)" +
                       RelayItemValues(3, "Three", "bbcc") +
                       R"(]],["bool",true],["bool",true]]],["u64",1],["array",[["u64",7]]],["u64",0],["array",[]],)"
                       R"(["bool",false],["bool",true],["u8",100],["bool",false],["bool",false],["bool",true],["bool",true]])";
  // The items travel as one flat array, 108 elements for two items, which the relay has to cut at
  // every 54th. In a playlist entry the nested arrays count as one element each, so an entry is 16
  // elements long however many items it holds.
  std::string answer = rig.Callback("IIAPMediaLibraryAccess", "OnOnMediaLibraryUpdate", "{\"values\": " + values + "}");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  // The playlist states three identifiers and sends two, hence [1 2]. Its own item stands inside
  // the entry with 2:bbcc and must not turn up among the library's two items. The single 7 belongs
  // to the deleted items, and the empty list after it to the deleted playlists.
  EXPECT_EQ(rig.client->Last(),
            "OnOnMediaLibraryUpdate(+\"ML-1\",+\"rev 9\",[{+1,+\"One\",+1,1:aa}{+2,+\"Two\",+1,0:}],"
            "[{+50,+\"Road trip\",-0,+0,-0,[1 2],[{+3,+\"Three\",+1,2:bbcc}],+1}],[7],[],0,+100,-0,+1)");
}

TEST_F(DDPCallbackRelayTest, MediaItemsTheClientAddsGoBackWith54ValuesEach) {
  RelayRig rig;
  // The value asked for is only recorded: the client adds its two default items whatever the
  // identifier.
  std::string answer = rig.Callback("IIAPMediaLibraryAccess", "OnGetMediaItem", R"({"values": [["u64",1000]]})");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  EXPECT_EQ(rig.client->Last(), "OnGetMediaItem(1000)");
  // The 54 values of the first item in wire order, in the server's own spacing, since the fields
  // are compared as text. Each value set in AddItems appears after a true, for example 180000 as a
  // u32 and 7 as a u16, and the two artwork bytes as "dead" after their length 2.
  const std::string first =
      R"(["bool", true], ["u64", 1000], ["bool", true], ["string", "Song"], ["bool", true], ["u8", 1], )"
      R"(["bool", false], ["u8", 0], ["bool", true], ["u32", 180000], ["bool", false], ["u64", 0], )"
      R"(["bool", false], ["string", ""], ["bool", true], ["u16", 7], ["bool", false], ["u16", 0], )"
      R"(["bool", false], ["u16", 0], ["bool", false], ["u16", 0], ["bool", false], ["u64", 0], )"
      R"(["bool", true], ["string", "Band"], ["bool", false], ["u64", 0], ["bool", false], ["string", ""], )"
      R"(["bool", false], ["u64", 0], ["bool", false], ["string", ""], ["bool", false], ["u64", 0], )"
      R"(["bool", false], ["string", ""], ["bool", false], ["bool", false], ["bool", false], ["bool", false], )"
      R"(["bool", false], ["bool", false], ["bool", true], ["bool", true], ["bool", false], ["bool", false], )"
      R"(["bool", false], ["bool", false], ["u64", 2], ["binary", "dead"], ["bool", true], ["u16", 3])";
  // The second item's artwork is pending: its stated length and no bytes.
  const std::string second =
      R"(["bool", true], ["u64", 1001], ["bool", false], ["string", ""], ["bool", false], ["u8", 0], )"
      R"(["bool", false], ["u8", 0], ["bool", false], ["u32", 0], ["bool", false], ["u64", 0], )"
      R"(["bool", false], ["string", ""], ["bool", false], ["u16", 0], ["bool", false], ["u16", 0], )"
      R"(["bool", false], ["u16", 0], ["bool", false], ["u16", 0], ["bool", false], ["u64", 0], )"
      R"(["bool", false], ["string", ""], ["bool", false], ["u64", 0], ["bool", false], ["string", ""], )"
      R"(["bool", false], ["u64", 0], ["bool", false], ["string", ""], ["bool", false], ["u64", 0], )"
      R"(["bool", false], ["string", ""], ["bool", false], ["bool", false], ["bool", false], ["bool", false], )"
      R"(["bool", false], ["bool", false], ["bool", false], ["bool", false], ["bool", false], ["bool", false], )"
      R"(["bool", false], ["bool", false], ["u64", 4294967295], ["binary", ""], ["bool", false], ["u16", 0])";
  // Both items stand one after the other in a single array of 108 elements, with no count in front
  // and no array around each item.
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "values"), "[[\"array\", [" + first + ", " + second + "]]]");
  // The listing: one item, then the client's total.
  answer = rig.Callback("IIAPMediaLibraryAccess", "OnGetCollectionListing",
                        R"({"values": [["u32",6],["bool",false],["u64",0],["bool",false],["u64",0],["bool",false],)"
                        R"(["u64",0],["bool",false],["u64",0],["bool",false],["u64",0],["bool",false],["u64",0],)"
                        R"(["u32",0],["u32",0],["u64",1],["u64",1],["u32",1]]})");
  // The listing's answer has a second value after the array. The 42 is what the client wrote
  // through its total pointer, although the array holds one item.
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "values"), "[[\"array\", [" + first + "]], [\"u64\", 42]]");
  // Nothing added: an empty array; a refusal: the error alone.
  rig.client->items_to_add = 0;
  // An accepted answer without items still contains the array, so the server can tell "nothing
  // found" from the refusal tested next.
  answer = rig.Callback("IIAPMediaLibraryAccess", "OnGetMediaItem", R"({"values": [["u64",5]]})");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "values"), "[[\"array\", []]]");
  rig.client->result = DAXERR_NOT_SUPPORTED;
  answer = rig.Callback("IIAPMediaLibraryAccess", "OnGetMediaItem", R"({"values": [["u64",5]]})");
  // With the error set not even the empty array is sent. The list was equally empty in the
  // accepted case above, so the difference comes from the result alone.
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "values"), "[]");
}

TEST_F(DDPCallbackRelayTest, BadRequestsAreAnsweredWithoutACall) {
  RelayRig rig;
  // A handle is the address of the relay's part for one interface, written as a number. The cast
  // is needed: the relay has several bases, each at its own address, and the address of another
  // one would not be the handle of the power updates.
  std::string power = std::to_string(reinterpret_cast<uintptr_t>(
      static_cast<dax::ddp::IIAPPowerUpdates*>(rig.relay.get())));
  // The cases with a known interface and request but a wrong handle get 13, and the power handle
  // under another interface's name is one of them: a registered handle counts only together with
  // its interface. In the last case all five values are there, but the fourth is a u32 where a u16
  // belongs.
  const RelayBadCase cases[] = {
      // Unknown interface, and a request of another interface.
      {R"(callback IIAPNoSuch OnPowerUpdate {"values": []})", "16"},
      {R"(callback IIAPPowerUpdates OnVehicleActivity {"values": [["u32",1]]})", "16"},
      // A null handle and one nobody registered.
      {R"(callback IIAPPowerUpdates OnStopWatching {"values": []})", "16"},
      {R"(callback IIAPAssistiveTouch OnAssistiveTouchInformation {"handle": 0, "values": [["bool",true]]})", "13"},
      {R"(callback IIAPAssistiveTouch OnAssistiveTouchInformation {"handle": 4096, "values": [["bool",true]]})",
       "13"},
      // The power handle named for another interface.
      {std::string(R"(callback IIAPOOBBTPairing OnOOBBTPairingActivity {"handle": )") + power +
           R"(, "values": [["u32",1]]})",
       "13"},
      // Values missing, and of another kind.
      {R"(callback IIAPPowerUpdates OnPowerUpdate {"values": [["bool",true],["u16",1]]})", "11"},
      {R"(callback IIAPAssistiveTouch OnAssistiveTouchInformation {"values": [["u8",1]]})", "11"},
      {R"(callback IIAPEAPAnnounce OnEAPSessionActivity {"values": [["u32",1],["u16",2],["u8",3],["u32",4],["u32",5]]})",
       "11"},
  };
  // Counted before the cases, so the check after them covers all the bad requests together. Last()
  // could not show a call that should not have happened.
  size_t before = rig.client->Calls().size();
  for (const RelayBadCase& c : cases) {
    // Stops the test if the command could not be given, as the wait that follows would then be for
    // an answer to nothing.
    ASSERT_TRUE(rig.server.Command(c.command));
    std::string answer = rig.server.WaitEvent("answer");
    EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), c.error) << c.command;
  }
  EXPECT_EQ(rig.client->Calls().size(), before);
  // Requests without an interface name or handle at all.
  ASSERT_TRUE(rig.server.Command(R"(send 0 [["u32", 1]])"));
  EXPECT_EQ(DDPIAPServerProcess::Field(rig.server.WaitEvent("answer"), "error"), "11");
  // Both names are valid here but the handle and all values are missing, which is again 11 and not
  // 13: a missing handle is a decoding error, unlike a null one. The request is sent with 6, and
  // its answer is expected to carry type 7.
  ASSERT_TRUE(rig.server.Command(R"(send 6 [["string", "dax::ddp::IIAPPowerUpdates"], ["string", "OnPowerUpdate"]])"));
  std::string answer = rig.server.WaitEvent("answer");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "11");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "type"), "7");
  // The connection still serves callbacks.
  answer = rig.Callback("IIAPMediaLibraryAccess", "OnOnStatus", R"({"values": [["u32",1]]})");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  // Exactly one more call than before shows that none of the bad requests was held back and
  // delivered late.
  EXPECT_EQ(rig.client->Calls().size(), before + 1);
}

// A record's counts limit the loops of whoever reads it, so a stated count larger than what was
// sent would lead a client past the end of the array. A smaller one is respected: with one stated
// and two sent, the second value is dropped.
TEST_F(DDPCallbackRelayTest, StatedCountsAboveTheElementsSentAreLimitedToThem) {
  RelayRig rig;
  std::string answer = rig.Callback(
      "IIAPIdentificationResult", "OnIAP2Rejected",
      R"({"values": [["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],)"
      R"(["bool",true],["u64",3],["array",[["u16",1],["u16",2]]],["bool",true],["u64",1],["array",[["u16",9],["u16",8]]],)"
      R"(["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],)"
      R"(["bool",false],["bool",false],["bool",false],["u64",0],["bool",false],["bool",false],["bool",false],)"
      R"(["u64",0],["u64",0],["bool",false],["u64",0],["bool",false]]})");
  // A count that is too large is no error for the server: the request is delivered and answered 0,
  // with the count corrected.
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  // Three stated, two sent: two; one stated of two sent: one.
  EXPECT_EQ(rig.client->Last(), "OnIAP2Rejected(00,1:[1 2],1:[9],00,0,0,0,0,0,0,0)");
}

// Clients may keep the reference they are given, so a record must not point into the message it
// was decoded from. The test keeps two records, lets another request with a different, longer text
// go through, and then reads the old texts.
TEST_F(DDPCallbackRelayTest, AKeptRecordOwnsItsTextsAfterTheCallback) {
  RelayRig rig;
  for (const RelayCase& c : kRelayCases) {
    std::string request = c.request;
    // The two requests whose records the client keeps. The rows of the table are reused, so the
    // expected texts are the ones already known from there.
    if (request != "OnBluetoothUpdate" && request != "OnCallStateUpdate") continue;
    rig.Callback(c.interface, c.request, std::string("{\"values\": ") + c.values + "}");
  }
  // A later request with other texts changes nothing in the kept records.
  rig.Callback("IIAPCommunications", "OnCommunicationsUpdate",
               R"({"values": [["bool",true],["u8",1],["bool",false],["u8",0],["bool",false],["bool",false],)"
               R"(["bool",true],["string","XXXXXXXXXXXXXXXXXXXXXXXXXXXXX"],["bool",false],["bool",false],["bool",false],)"
               R"(["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],)"
               R"(["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["bool",false],["bool",false],)"
               R"(["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],["bool",false],)"
               R"(["bool",false],["bool",false],["bool",false]]})");
  // A reference of the test's own, which keeps the record alive for the comparison below.
  DaxSharedRef<VelmoraIAPBluetoothComponentStatus> bluetooth = rig.client->KeptBluetooth();
  // ASSERT, since the next line dereferences the record.
  ASSERT_TRUE(bluetooth);
  EXPECT_STREQ(bluetooth->Text, "00:11:22:33:44:55");
  DaxSharedRef<VelmoraIAPCallStateUpdate> call_state = rig.client->KeptCallState();
  ASSERT_TRUE(call_state);
  // Written from the kept record by the function the callback used, so it must match the table's
  // text to the last value. That includes the absent text, which is still "" and not null.
  EXPECT_EQ(RelayRecordingClient::CallState(*call_state),
            "OnCallStateUpdate(+\"+49 30 1234\",+\"Ann\",+4,-0,+1,-0,-\"\",+\"caf\xC3\xA9\",+\"uuid-1\",+2,+1,-0,+7,"
            "+123456789012)");
}

TEST_F(DDPCallbackRelayTest, TheMediaLibraryOverrideTakesTheStatusUntilItIsCleared) {
  RelayRig rig;
  DaxSharedRef<RelayRecordingClient> other;
  // The extra argument goes to the client's constructor and gives it the name that will stand
  // before OnOnStatus.
  ASSERT_EQ(DaxSharedRef<RelayRecordingClient>::Make(&other, std::string("override")), DAX_OK);
  // While an override is set it is called in place of the client from the open parameters. The
  // parameters are left alone, which is why clearing it is enough to bring the first client back.
  rig.relay->SetMediaLibraryOverride(DaxSharedRef<IDaxIAPMediaLibraryAccess>(other));
  rig.Callback("IIAPMediaLibraryAccess", "OnOnStatus", R"({"values": [["u32",5]]})");
  // An empty reference clears the override. No new open or StoreParameters is needed.
  rig.relay->SetMediaLibraryOverride(DaxSharedRef<IDaxIAPMediaLibraryAccess>());
  rig.Callback("IIAPMediaLibraryAccess", "OnOnStatus", R"({"values": [["u32",6]]})");
  // The whole list is compared and not only its last entry, which shows that the override was
  // called once and not again after it was cleared.
  EXPECT_EQ(other->Calls(), std::vector<std::string>{"override.OnOnStatus(5)"});
  EXPECT_EQ(rig.client->Last(), "client.OnOnStatus(6)");
}

TEST_F(DDPCallbackRelayTest, AnAcceptedRejectionReturnsTheIdentificationPool) {
  RelayRig rig;
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  // One entry of each of three kinds, with an index other than 0 in the last one, so that type,
  // index, size and value can each be recognised in the answer.
  ASSERT_EQ(pool->AddString("IAP_NAME", 0, "Head unit"), DAX_OK);
  ASSERT_EQ(pool->AddUint32("IAP_FLAGS", 0, 0x18), DAX_OK);
  ASSERT_EQ(pool->AddUint64("IAP_SERIAL", 1, 0x0102030405060708ull), DAX_OK);
  rig.parameters.SetPool(pool);
  // The relay took its copy of the parameters when the rig opened, before there was a pool, so
  // they have to be stored again for the relay to know it.
  ASSERT_EQ(rig.relay->StoreParameters(rig.parameters), DAX_OK);
  const char* rejection =
      R"({"values": [["bool",true],["u8",1],["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["u8",0],)"
      R"(["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["u8",0],)"
      R"(["bool",false],["u8",0],["bool",false],["u8",0]]})";
  // The pool is held by the caller, the caller's parameters and the relay's copy.
  int32_t references = pool->AddRef() - 1;
  pool->Release();
  std::string answer = rig.Callback("IIAPIdentificationResult", "OnIAP1Rejected", rejection);
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  // The pool becomes a map from each name to an array of five values. The first is the entry's
  // type, the second its index, the third its size in bytes and the fifth its value. "Head unit"
  // has size 9, its letters without an end mark, and travels as binary; 0x18 appears as 24 with
  // size 4, and 72623859790382856 is 0x0102030405060708.
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "values"),
            R"([["map", [[["string", "IAP_NAME"], ["array", [["u32", 1], ["u32", 0], ["u32", 9], ["u32", 0], )"
            R"(["binary", "4865616420756e6974"]]]], [["string", "IAP_FLAGS"], ["array", [["u32", 2], ["u32", 0], )"
            R"(["u32", 4], ["u32", 0], ["u32", 24]]]], [["string", "IAP_SERIAL"], ["array", [["u32", 3], )"
            R"(["u32", 1], ["u32", 8], ["u32", 0], ["u64", 72623859790382856]]]]]]])");
  // The answer's reference went with the answer.
  EXPECT_EQ(pool->AddRef() - 1, references);
  pool->Release();
  rig.client->result = DAXERR_NOT_SUPPORTED;
  // A client that refuses gets no pool sent on its behalf, although one is stored: the answer
  // holds the error, here 162 for DAXERR_NOT_SUPPORTED, and no values.
  answer = rig.Callback("IIAPIdentificationResult", "OnIAP1Rejected", rejection);
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "162");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "values"), "[]");
  // Without a pool the accepted rejection answers the result alone.
  rig.client->result = DAX_OK;
  // Clearing it in the parameters and storing them again drops both of their references. What
  // remains is the one from DaxCreatePool, released at the end.
  rig.parameters.SetPool(nullptr);
  ASSERT_EQ(rig.relay->StoreParameters(rig.parameters), DAX_OK);
  answer = rig.Callback("IIAPIdentificationResult", "OnIAP1Rejected", rejection);
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "values"), "[]");
  pool->Release();
}

// A pool that cannot read its text entries, around a real one.
class RelayUnreadablePool : public IDaxPool {
 public:
  // The inner pool is borrowed and gets no extra reference, so it has to outlive this object.
  explicit RelayUnreadablePool(IDaxPool* inner) : m_inner(inner) {}
  // Reference counts go to the inner pool and never delete the wrapper, so a test can keep the
  // wrapper on its stack even when the code under test adds and releases references.
  int32_t AddRef() override { return m_inner->AddRef(); }
  int32_t Release() override { return m_inner->Release(); }
  VelmoraError QueryInterface(void** out, const char* iid) override { return m_inner->QueryInterface(out, iid); }
  VelmoraError GetItemCount(uint32_t* count) override { return m_inner->GetItemCount(count); }
  // Lists the text entries like all others. The writer therefore learns that a text cannot be read
  // only when it asks for the value, after it has already counted and named the entry.
  VelmoraError GetItem(uint32_t position, DaxString* name, uint32_t* stamp, uint32_t* index, uint32_t* type) override {
    return m_inner->GetItem(position, name, stamp, index, type);
  }
  // The one method that does not pass the call on. The output text is left untouched, so a caller
  // that ignored the error would find its own old contents in it.
  VelmoraError GetString(const char*, uint32_t, uint32_t, DaxString*) override { return DAXERR_CHANGED; }
  VelmoraError GetUint32(const char* k, uint32_t s, uint32_t i, uint32_t* v) override { return m_inner->GetUint32(k, s, i, v); }
  VelmoraError GetUint64(const char* k, uint32_t s, uint32_t i, uint64_t* v) override { return m_inner->GetUint64(k, s, i, v); }
  VelmoraError GetData(const char* k, uint32_t s, uint32_t i, IDaxBlob** v) override { return m_inner->GetData(k, s, i, v); }
  VelmoraError Count(const char* key, uint32_t* count) override { return m_inner->Count(key, count); }
  VelmoraError Exists(const char* key, uint32_t index) override { return m_inner->Exists(key, index); }
  VelmoraError AddString(const char* k, uint32_t i, const char* v) override { return m_inner->AddString(k, i, v); }
  VelmoraError AddUint32(const char* k, uint32_t i, uint32_t v) override { return m_inner->AddUint32(k, i, v); }
  VelmoraError AddUint64(const char* k, uint32_t i, uint64_t v) override { return m_inner->AddUint64(k, i, v); }
  VelmoraError AddData(const char* k, uint32_t i, const void* d, uint32_t n, uint32_t t) override {
    return m_inner->AddData(k, i, d, n, t);
  }
  VelmoraError RemoveItem(const char* key, uint32_t index) override { return m_inner->RemoveItem(key, index); }
  VelmoraError RemoveKey(const char* key) override { return m_inner->RemoveKey(key); }
  VelmoraError Merge(IDaxPool* source) override { return m_inner->Merge(source); }
  VelmoraError ResetItems() override { return m_inner->ResetItems(); }
  VelmoraError BeginChanges() override { return m_inner->BeginChanges(); }
  VelmoraError EndChanges() override { return m_inner->EndChanges(); }
  void Lock() override { m_inner->Lock(); }
  void Unlock() override { m_inner->Unlock(); }

 private:
  IDaxPool* m_inner;
};

// Calls write_pool directly and reads the buffer back, so it needs neither a server nor a
// connection, and the stub is never constructed for an address.
TEST(DDPWritePoolTest, TheMapStatesTheItemsThatCouldBeReadAndNoPoolWritesNothing) {
  IAPDeviceClient stub;
  DDPWriteBuffer out(1, 1);
  EXPECT_EQ(stub.write_pool(&out, nullptr), DAX_OK);
  // A new buffer already holds its header, so an unchanged size means that nothing was written,
  // not even an empty map. The same buffer can be used for the second part for that reason.
  EXPECT_EQ(out.size(), kDDPHeaderSize);
  IDaxPool* inner = nullptr;
  ASSERT_EQ(DaxCreatePool(&inner), DAX_OK);
  ASSERT_EQ(inner->AddUint32("A", 0, 1), DAX_OK);
  // The unreadable entry stands between two readable ones, so the test also shows that the writer
  // goes on after it and does not stop there.
  ASSERT_EQ(inner->AddString("B", 0, "unreadable"), DAX_OK);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(inner->AddData("C", 2, bytes, 3), DAX_OK);
  RelayUnreadablePool pool(inner);
  EXPECT_EQ(stub.write_pool(&out, &pool), DAX_OK);
  DDPReadBuffer in;
  ASSERT_EQ(in.assign(out.payload(), out.size()), DAX_OK);
  // Reading starts behind the header. get_map moves the position past the map, and the comparison
  // with the size proves that nothing follows it, such as the rest of the dropped entry.
  uint64_t pos = kDDPHeaderSize;
  BufferArrayIterator map;
  ASSERT_EQ(in.get_map(&pos, &map), DAX_OK);
  EXPECT_EQ(pos, in.size());
  // The text item is left out and the count says so.
  ASSERT_EQ(map.size(), 2u);
  // The size is the count the map states, and this is the number of entries really there. They
  // would differ, 3 against 2, if the count had been taken from the pool before its entries were
  // read.
  EXPECT_EQ(map.available(), 2u);
  DaxString key;
  BufferArrayIterator entry;
  // Names and values alternate in the map's positions: 0 and 1 belong to "A", so 2 is the second
  // name and 3 its array. Finding "C" here shows that "B" left no gap.
  ASSERT_EQ(map.get_string(2, &key), DAX_OK);
  EXPECT_STREQ(key.c_str(), "C");
  ASSERT_EQ(map.get_array(3, &entry), DAX_OK);
  ASSERT_EQ(entry.size(), 5u);
  uint32_t word = 0;
  ASSERT_EQ(entry.get_unsigned32(0, &word), DAX_OK);
  EXPECT_EQ(word, static_cast<uint32_t>(DAX_POOL_BINARY));
  // The second value is the index given to AddData, 2, and the third the size of the data, 3
  // bytes.
  ASSERT_EQ(entry.get_unsigned32(1, &word), DAX_OK);
  EXPECT_EQ(word, 2u);
  ASSERT_EQ(entry.get_unsigned32(2, &word), DAX_OK);
  EXPECT_EQ(word, 3u);
  DaxArray<uint8_t> value;
  // The data is at position 4, the last of the five. Its length is checked before an element is
  // read.
  ASSERT_EQ(entry.get_binary_array(4, &value), DAX_OK);
  ASSERT_EQ(value.length(), 3u);
  EXPECT_EQ(value[2], 3);
  // The test's own reference. The wrapper has none to give back and must not be used after this.
  inner->Release();
}

// A record that cannot be allocated must be answered with an error and never passed on half made.
// Two requests are used: one whose record has numbers and flags alone, and one whose record also
// has texts.
TEST_F(DDPCallbackRelayTest, AFailedRecordAllocationAnswers12WithoutACall) {
  RelayRig rig;
  const char* power =
      R"({"values": [["bool",true],["u16",1],["bool",false],["bool",false],["bool",false],["u8",0],)"
      R"(["bool",false],["bool",false],["bool",false],["u8",0],["bool",false],["u16",0]]})";
  const char* call_state =
      R"({"values": [["bool",true],["string","a"],["bool",false],["string",""],["bool",false],["u8",0],)"
      R"(["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["string",""],)"
      R"(["bool",false],["string",""],["bool",false],["string",""],["bool",false],["u8",0],)"
      R"(["bool",false],["bool",false],["bool",false],["u8",0],["bool",false],["u8",0],["bool",false],["u64",0]]})";
  size_t before = rig.client->Calls().size();
  // Step 1 is the record, step 2 its control block.
  for (int32_t step = 1; step <= 2; ++step) {
    // Arms one failure at the given allocation. It is used up by the next callback, so it has to
    // be set again before each of them.
    DaxVfsDDPIAPCallbackRelay::FailAllocation(step);
    EXPECT_EQ(DDPIAPServerProcess::Field(rig.Callback("IIAPPowerUpdates", "OnPowerUpdate", power), "error"), "12");
    DaxVfsDDPIAPCallbackRelay::FailAllocation(step);
    EXPECT_EQ(DDPIAPServerProcess::Field(rig.Callback("IIAPCommunications", "OnCallStateUpdate", call_state), "error"),
              "12");
  }
  // None of the four failed requests may have reached the client, not even with an empty record.
  EXPECT_EQ(rig.client->Calls().size(), before);
  // Nothing is disarmed before this request, so its success shows that a failure hits one request
  // only and leaves the relay working.
  EXPECT_EQ(DDPIAPServerProcess::Field(rig.Callback("IIAPPowerUpdates", "OnPowerUpdate", power), "error"), "0");
  EXPECT_EQ(rig.client->Calls().size(), before + 1);
}

// Opens twice on one stub with two relays, so that both have a view for each interface. The handle
// in a request must then decide which of them is called, and not the order in which they were
// opened.
TEST_F(DDPCallbackRelayTest, OnlyTheRelayWhoseHandleIsNamedIsCalled) {
  RelayRig rig;
  shared_ptr<DaxVfsDDPIAPCallbackRelay> second = shared_ptr<DaxVfsDDPIAPCallbackRelay>::make();
  ASSERT_EQ(second->Create(), DAX_OK);
  DaxSharedRef<RelayRecordingClient> other;
  ASSERT_EQ(DaxSharedRef<RelayRecordingClient>::Make(&other, std::string("second")), DAX_OK);
  DaxIAPOpenParameters p;
  RelayFillParameters(&p, other);
  // As in the rig's Open, the relay gets its parameters before the request is sent.
  ASSERT_EQ(second->StoreParameters(p), DAX_OK);
  uint32_t type = 0;
  DaxString text;
  DaxArray<uint8_t> bytes;
  ASSERT_EQ(rig.stub.OpenIAP(&type, false, false, false, false, false, false, 0, text, bytes,
                             DaxVfsDDPIAPCallbackRelay::Views(second, p)),
            DAX_OK);
  // Waits until the server has seen the second open, because from then on it uses that relay's
  // handles for callbacks that name none.
  rig.server.WaitEvent("message");
  // The second open adds its views to those of the first and does not replace them, so both relays
  // can be reached at the same time.
  EXPECT_EQ(rig.stub.callback_count(7), 2u);
  // The server now remembers the second relay's handles; the first one's by number.
  std::string first = std::to_string(reinterpret_cast<uintptr_t>(
      static_cast<dax::ddp::IIAPMediaLibraryAccess*>(rig.relay.get())));
  rig.Callback("IIAPMediaLibraryAccess", "OnOnStatus", R"({"values": [["u32",1]]})");
  rig.Callback("IIAPMediaLibraryAccess", "OnOnStatus", "{\"handle\": " + first + ", \"values\": [[\"u32\",2]]}");
  // Comparing the full lists shows both halves: each client got the request meant for it, and
  // neither got the other's.
  EXPECT_EQ(other->Calls(), std::vector<std::string>{"second.OnOnStatus(1)"});
  EXPECT_EQ(rig.client->Calls(), std::vector<std::string>{"client.OnOnStatus(2)"});
}

// A callback has to be served while a caller is blocked waiting for its own reply. If callbacks
// waited for that caller, the server would wait for the answer and the caller for the server, and
// neither would move.
TEST_F(DDPCallbackRelayTest, AReplyHeldUntilTheCallbacksAnswerArrivesAfterIt) {
  RelayRig rig;
  // Tells the server to hold its reply to CloseIAP until a callback has been answered. It must be
  // given before the request is sent.
  ASSERT_TRUE(rig.server.Command("after-callback CloseIAP"));
  // -1 stands for "not returned yet". It has to differ from DAX_OK, or the check before the
  // callback would prove nothing.
  std::atomic<VelmoraError> closed{-1};
  // CloseIAP blocks until the reply comes, so it needs a thread of its own while the test sends
  // the callback.
  std::thread closer([&] { closed = rig.stub.CloseIAP(DaxVfsDDPIAPCallbackRelay::Views(rig.relay, rig.parameters)); });
  // The message event means that the server has the request and is holding the reply. Without this
  // wait the next check could pass merely because the thread had not started.
  ASSERT_FALSE(rig.server.WaitEvent("message").empty());
  EXPECT_EQ(closed.load(), -1);
  std::string answer = rig.Callback("IIAPPowerUpdates", "OnPowerUpdate",
                                    R"({"values": [["bool",true],["u16",7],["bool",false],["bool",false],)"
                                    R"(["bool",false],["u8",0],["bool",false],["bool",false],["bool",false],)"
                                    R"(["u8",0],["bool",false],["u16",0]]})");
  EXPECT_EQ(DDPIAPServerProcess::Field(answer, "error"), "0");
  // The answer to the callback lets the server send the held reply, so the thread can end. The
  // result is read after the join, when it is certain to be there.
  closer.join();
  EXPECT_EQ(closed.load(), DAX_OK);
  EXPECT_EQ(rig.client->Last(), "OnPowerUpdate(+7,-0,-0,-0,-0,-0)");
}

// Callbacks arrive while another thread replaces the open parameters and
// the override again and again, and the stub goes in the middle of them.
TEST_F(DDPCallbackRelayTest, CallbacksWhileTheParametersChangeThenTeardown) {
  // Uses TCP, while the other tests run on the default of AF_UNIX.
  RelayRig rig(DDPIAPServerProcess::kTcp);
  std::atomic<bool> stop(false);
  DaxSharedRef<RelayRecordingClient> other;
  ASSERT_EQ(DaxSharedRef<RelayRecordingClient>::Make(&other, std::string("override")), DAX_OK);
  std::thread changer([&] {
    // Names no client at all. While these parameters are stored, a request whose interface has no
    // override finds nobody to call.
    DaxIAPOpenParameters empty;
    for (int i = 0; !stop.load(); ++i) {
      // Even rounds store the full parameters and odd ones the empty ones, while the override is
      // cleared in every third round. The two patterns meet in all combinations within six rounds:
      // after round 3, for example, there is neither a client nor an override for the media
      // library.
      rig.relay->StoreParameters(i % 2 ? empty : rig.parameters);
      rig.relay->SetMediaLibraryOverride(i % 3 ? DaxSharedRef<IDaxIAPMediaLibraryAccess>(other)
                                               : DaxSharedRef<IDaxIAPMediaLibraryAccess>());
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The commands are sent without waiting for answers, so up to 80 callbacks are on their way
    // together. One of the two requests can be taken by the override and the other cannot, so both
    // ways of finding a client run against the changes.
    ASSERT_TRUE(rig.server.Command(R"(callback IIAPMediaLibraryAccess OnOnStatus {"values": [["u32",1]]})"));
    ASSERT_TRUE(rig.server.Command(
        R"(callback IIAPBluetoothUpdates OnBluetoothUpdate {"values": [["u16",3],["bool",true],["u8",1],)"
        R"(["bool",false],["u8",0],["bool",true],["u32",70000],["bool",false],["u8",0],["bool",true],)"
        R"(["string","name"],["bool",true],["u64",6]]})"));
  }
  // Reads ten of the 80 answers, which shows that callbacks are being served, and leaves the
  // others for the teardown to meet.
  for (int i = 0; i < 10; ++i) {
    std::string answer = rig.server.WaitEvent("answer");
    std::string error = DDPIAPServerProcess::Field(answer, "error");
    // 0 means that a client was found and accepted, 13 that the parameters were empty at that
    // moment. Which one comes depends on timing, but no other error may appear.
    EXPECT_TRUE(error == "0" || error == "13") << answer;
  }
  // Runs while callbacks may still be arriving and the other thread is still replacing parameters.
  // The rig's destructor calls Teardown once more, so a second call has to do no harm.
  rig.stub.Teardown();
  // The thread uses the rig and the other client by reference, so it must be stopped and joined
  // before they are destroyed at the end of the test.
  stop.store(true);
  changer.join();
}

}  // namespace
