/*
 * Drives a device facade from typed console words and prints what the facade answers and what its
 * callbacks deliver. SdkConsole::Execute picks a handler for "sdk ..." or looks the verb up in a
 * map of operations, which turn the words into typed arguments, call the facade and print the
 * result. Opening runs on a thread of its own, so the console stays usable meanwhile; that thread
 * holds its own facade reference, and m_opening tells the console that it is busy. Callbacks land
 * in one SdkInstances object, which formats the values with SdkValues and shares its answer and
 * kept objects under a mutex. An open must come first, and release ends a waiting open before it
 * joins the thread.
 */
#include "sdk_console.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <type_traits>

#include "DaxClassFactory.h"
#include "DaxDumpMetapool.h"
#include "VelmoraIAPSDK.h"
#include "checked_number.h"
#include "console_words.h"
#include "host_print.h"
#include "metapool_file.h"

namespace {

// ---- how the instances print ---------------------------------------------

// The values a callback received, in the record's order, joined by ", ":
// an absent optional value is "-", a text is quoted (bytes outside
// printable ASCII as \xNN), bytes are hex, a list is [a, b] and a list
// entry {a, b}. Secret blocks (pairing data, link keys) show their length
// only: the output is read by others.
class SdkValues {
 public:
  // The other methods add their output through here, one word per field, so a field's place in the
  // output is its place in the calling order. Returning *this lets calls be chained.
  SdkValues& Word(const std::string& word) {
    m_words.push_back(word);
    return *this;
  }
  template <class T>
  SdkValues& Num(T value) {
    // Widening by signedness keeps the value exact: an unsigned 64-bit 18446744073709551615 prints
    // as such and not as -1, while an int16_t of -90 stays -90. A uint8_t prints as a number, not
    // as a character.
    if (std::is_signed<T>::value) return Word(std::to_string(static_cast<long long>(value)));
    return Word(std::to_string(static_cast<unsigned long long>(value)));
  }
  template <class T>
  SdkValues& Opt(uint8_t present, T value) {
    // The "-" keeps an absent field's place, so the fields after it do not shift when outputs are
    // compared.
    return present ? Num(value) : Word("-");
  }
  SdkValues& Bool(uint8_t value) { return Word(value ? "true" : "false"); }
  SdkValues& OptBool(uint8_t present, uint8_t value) { return present ? Bool(value) : Word("-"); }
  SdkValues& Text(const char* text) {
    // A null pointer gives the bare word null, which differs from the quoted text "null".
    return Word(text ? HostQuotedText(text) : "null");
  }
  SdkValues& OptText(uint8_t present, const char* text) { return present ? Text(text) : Word("-"); }
  template <class T>
  SdkValues& Opt(const VelmoraIAPOptional<T>& o) {
    return Opt(o.Present, o.Value);
  }
  SdkValues& Opt(const VelmoraIAPOptionalString& o) { return OptText(o.Present, o.Value); }
  // High digit first, two digits per byte without separators: the bytes 0x3F 0x0A give 3F0A.
  SdkValues& Hex(const uint8_t* bytes, uint64_t length) {
    static const char kSdkDigits[] = "0123456789ABCDEF";
    std::string text;
    // A null pointer ends the loop before the first read, whatever the length says.
    for (uint64_t i = 0; bytes && i < length; ++i) {
      text += kSdkDigits[bytes[i] >> 4];
      text += kSdkDigits[bytes[i] & 15];
    }
    // No bytes gives a pair of quotes, so the field still shows up between its neighbours.
    return Word(text.empty() ? "\"\"" : text);
  }
  // Takes the length alone, so the secret bytes cannot reach the output through this method: 16
  // gives <16 bytes>.
  SdkValues& Secret(uint64_t length) { return Word("<" + std::to_string(length) + " bytes>"); }
  template <class T>
  SdkValues& Numbers(uint64_t count, const T* items) {
    // A nested SdkValues does the joining, and the finished list then counts as one word of the
    // outer record: 3, 5 gives [3, 5]. A null pointer or a count of 0 gives [].
    SdkValues list;
    for (uint64_t i = 0; items && i < count; ++i) list.Num(items[i]);
    return Word("[" + list.Joined() + "]");
  }
  /// A list of entries, each printed by entry into its own values.
  template <class T, class F>
  SdkValues& Entries(uint64_t count, const T* items, F entry) {
    // Two levels of nesting: fields collects one entry, list collects the entries in braces. An
    // entry printer may itself call Numbers or Entries, as the playlist printer does. Two entries
    // of two numbers give [{1, 2}, {3, 4}].
    SdkValues list;
    for (uint64_t i = 0; items && i < count; ++i) {
      SdkValues fields;
      entry(fields, items[i]);
      list.Word("{" + fields.Joined() + "}");
    }
    return Word("[" + list.Joined() + "]");
  }
  std::string Joined() const {
    std::string out;
    // The separator goes before each word but the first, so no words give an empty text and a
    // callback without values prints as Name().
    for (size_t i = 0; i < m_words.size(); ++i) out += (i ? ", " : "") + m_words[i];
    return out;
  }

 private:
  std::vector<std::string> m_words;
};

// Returns DAX_OK so that a callback can print and answer in one return statement. The values go in
// as a %s argument, so a percent sign in a received text is not taken as a format.
VelmoraError SdkSay(const char* method, const SdkValues& values) {
  HostPrint("sdk callback %s(%s)\n", method, values.Joined().c_str());
  return DAX_OK;
}

// Shared by the items of a library update and the items inside its playlists, so both print alike.
// The order of the calls is the output format: a field moved here moves in both places.
void SdkItemFields(SdkValues& f, const VelmoraIAPMediaItem& m) {
  f.Opt(m.PersistentIdentifier).Opt(m.Title).Opt(m.MediaType).Opt(m.Rating).Opt(m.PlaybackDurationInMilliseconds);
  f.Opt(m.AlbumPersistentIdentifier).Opt(m.AlbumTitle).Opt(m.AlbumTrackNumber).Opt(m.AlbumTrackCount);
  f.Opt(m.AlbumDiscNumber).Opt(m.AlbumDiscCount).Opt(m.ArtistPersistentIdentifier).Opt(m.Artist);
  f.Opt(m.AlbumArtistPersistentIdentifier).Opt(m.AlbumArtist).Opt(m.GenrePersistentIdentifier).Opt(m.Genre);
  f.Opt(m.ComposerPersistentIdentifier).Opt(m.Composer).Opt(m.IsPartOfCompilation).Opt(m.IsLikeSupported);
  f.Opt(m.IsBanSupported).Opt(m.IsLiked).Opt(m.IsBanned).Opt(m.IsResidentOnDevice);
  f.Hex(m.Artwork.Bytes, m.Artwork.ByteCount).Opt(m.ChapterCount);
}

// Used for both app lists of an AppDiscoveryUpdate. Parameter4 has no present flag here; with no
// bytes it prints as a pair of quotes.
void SdkAppFields(SdkValues& f, const VelmoraIAPAppDiscoveryApp& a) {
  f.Opt(a.Parameter0Present, a.Parameter0).OptText(a.Parameter1Present, a.Parameter1);
  f.OptText(a.Parameter2Present, a.Parameter2).Opt(a.Parameter3Present, a.Parameter3);
  f.Hex(a.Parameter4, a.Parameter4Length);
}

/// The sixteen callback instances of iap_host: each prints what reaches it
/// and answers 0 (the identification result: the answer "sdk open ...
/// strict" was given, 0 unless set). The media-library records arrive in
/// managed objects that are kept until Drop.
class SdkInstances final : public IVelmoraIAPIdentificationResult,
                           public IVelmoraIAPEAPAnnounce,
                           public IVelmoraIAPLocationInfo,
                           public IVelmoraIAPPowerUpdates,
                           public IVelmoraIAPCommunications,
                           public IVelmoraIAPVehicle,
                           public IVelmoraIAPBluetoothUpdates,
                           public IVelmoraIAPMediaLibraryAccess,
                           public IVelmoraIAPDestinationInfo,
                           public IVelmoraIAPWiFiInfoSharing,
                           public IVelmoraIAPAssistiveTouch,
                           public IVelmoraIAPOOBBTPairing,
                           public IVelmoraIAPVoiceOver,
                           public IVelmoraIAPRouteGuidance,
                           public IVelmoraIAPAppDiscovery,
                           public IVelmoraIAPBluetoothPairing {
 public:
  SdkInstances() = default;
  // m_kept stands for one reference per object; a copy of the vector would release each of them
  // twice.
  SdkInstances(const SdkInstances&) = delete;
  SdkInstances& operator=(const SdkInstances&) = delete;
  ~SdkInstances() { Drop(); }

  /// The identification result's answer and the entries it puts into the
  /// updated configuration ("KEY[index] = value" lines) when it answers 0.
  void SetRejectionAnswer(VelmoraError answer, const std::string& entries) {
    // Both values change under one lock, so Answer cannot pair a new answer with old entries.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rejection_answer = answer;
    m_rejection_entries = entries;
  }
  /// Releases the managed objects kept: how many.
  size_t Drop() {
    std::vector<IDaxUnknown*> kept;
    {
      // Only the swap happens under the lock. The releases run afterwards on the local list, so no
      // object's Release is called while m_mutex is held, and a second Drop finds an empty list
      // and returns 0.
      std::lock_guard<std::mutex> lock(m_mutex);
      kept.swap(m_kept);
    }
    for (IDaxUnknown* object : kept) object->Release();
    return kept.size();
  }

  // IVelmoraIAPIdentificationResult
  VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* r, IDaxPool* updated) override {
    SdkValues f;
    // One word per token, its verdict and its status joined by a slash: a rejected token with
    // status 3 prints as rejected/3, another with status 0 as -/0.
    for (const auto& token : r->tokens) f.Word(std::string(token.rejected ? "rejected" : "-") + "/" +
                                               std::to_string(token.status));
    SdkSay("OnIAP1Rejected", f);
    // The print comes before Answer, so the log shows what was rejected ahead of the answer given
    // to it.
    return Answer(updated);
  }
  VelmoraError OnIAP2Rejected(const VelmoraIAPIAP2Rejection* r, IDaxPool* updated) override {
    SdkValues f;
    f.Bool(r->Name).Bool(r->ModelIdentifier).Bool(r->Manufacturer).Bool(r->SerialNumber).Bool(r->FirmwareVersion);
    f.Bool(r->HardwareVersion).Bool(r->MessagesSentByAccessory);
    // The two message lists follow their own flags directly, so a flag of true is read together
    // with the identifiers in brackets after it.
    f.Numbers(r->MessagesSentByAccessoryCount, r->MessagesSentByAccessoryIds).Bool(r->MessagesReceivedFromDevice);
    f.Numbers(r->MessagesReceivedFromDeviceCount, r->MessagesReceivedFromDeviceIds);
    f.Bool(r->PowerProvidingCapability).Bool(r->MaximumCurrentDrawnFromDevice);
    f.Bool(r->SupportedExternalAccessoryProtocol).Bool(r->AppMatchTeamID).Bool(r->CurrentLanguage);
    f.Bool(r->SupportedLanguage).Bool(r->SerialTransportComponent).Bool(r->USBDeviceTransportComponent);
    f.Bool(r->USBHostTransportComponent).Bool(r->BluetoothTransportComponent).Num(r->iAP2HIDComponentCount);
    f.Bool(r->VehicleInformationComponent).Bool(r->VehicleStatusComponent).Bool(r->LocationInformationComponent);
    f.Num(r->USBHostHIDComponentCount).Num(r->WirelessCarPlayTransportComponentCount).Bool(r->BluetoothHIDComponent);
    f.Num(r->RouteGuidanceDisplayComponentCount).Bool(r->ProductPlanUUID);
    SdkSay("OnIAP2Rejected", f);
    return Answer(updated);
  }
  // IVelmoraIAPEAPAnnounce
  VelmoraError EAPSessionInitiated(uint16_t session, uint8_t protocol) override {
    return SdkSay("EAPSessionInitiated", SdkValues().Num(session).Num(protocol));
  }
  VelmoraError EndEAPSession(uint16_t session) override { return SdkSay("EndEAPSession", SdkValues().Num(session)); }
  VelmoraError EAPPacketArrived(uint16_t session, uint16_t value) override {
    return SdkSay("EAPPacketArrived", SdkValues().Num(session).Num(value));
  }
  // IVelmoraIAPLocationInfo
  VelmoraError StartLocationInformation(uint32_t mask) override {
    // A fixed width of eight digits makes the bits of two masks easy to compare: 5 prints as
    // 0x00000005.
    return SdkSay("StartLocationInformation", SdkValues().Word(Hex32(mask)));
  }
  VelmoraError GPRMCDataStatusValuesNotification(uint32_t mask) override {
    return SdkSay("GPRMCDataStatusValuesNotification", SdkValues().Word(Hex32(mask)));
  }
  VelmoraError StopLocationInformation() override { return SdkSay("StopLocationInformation", SdkValues()); }
  // IVelmoraIAPPowerUpdates
  VelmoraError PowerUpdate(const VelmoraIAPPowerUpdateData* u) override {
    SdkValues f;
    f.Opt(u->Parameter0Present, u->Parameter0).OptBool(u->Parameter1Present, u->Parameter1);
    f.Opt(u->Parameter2Present, u->Parameter2).OptBool(u->Parameter4Present, u->Parameter4);
    f.Opt(u->Parameter5Present, u->Parameter5).Opt(u->Parameter6Present, u->Parameter6);
    return SdkSay("PowerUpdate", f);
  }
  // IVelmoraIAPCommunications
  VelmoraError CallStateUpdate(const VelmoraIAPCallStateUpdate* u) override {
    SdkValues f;
    f.OptText(u->Parameter0Present, u->Parameter0).OptText(u->Parameter1Present, u->Parameter1);
    f.Opt(u->Parameter2DefaultPresent, u->Parameter2Default).Opt(u->Parameter2LegacyPresent, u->Parameter2Legacy);
    f.Opt(u->Parameter3DefaultPresent, u->Parameter3Default).Opt(u->Parameter3LegacyPresent, u->Parameter3Legacy);
    f.OptText(u->Parameter4Present, u->Parameter4).OptText(u->Parameter6Present, u->Parameter6);
    f.OptText(u->Parameter7Present, u->Parameter7).Opt(u->Parameter8Present, u->Parameter8);
    f.OptBool(u->Parameter9Present, u->Parameter9).Opt(u->Parameter10Present, u->Parameter10);
    f.Opt(u->Parameter11Present, u->Parameter11).Opt(u->Parameter12Present, u->Parameter12);
    return SdkSay("CallStateUpdate", f);
  }
  VelmoraError CommunicationsUpdate(const VelmoraIAPCommunicationsUpdate* u) override {
    SdkValues f;
    f.Opt(u->Parameter0Present, u->Parameter0).Opt(u->Parameter1Present, u->Parameter1);
    f.OptBool(u->Parameter2Present, u->Parameter2).OptText(u->Parameter4Present, u->Parameter4);
    // The loop reads the record as 13 adjacent pairs of present byte and value byte, starting at
    // Parameter5. Pair k belongs to parameter 5 + k, so k = 0 reads bytes 0 and 1, and k = 12
    // reads bytes 24 and 25 for Parameter17. A change to the order or width of these members has
    // to be matched here.
    const uint8_t* pairs = &u->Parameter5Present;  // 5 to 9 booleans, 10 and 11 bytes, 12 to 17 booleans
    for (int k = 0; k < 13; ++k) {
      // k = 5 and k = 6 are parameters 10 and 11, which print as numbers; the other pairs print as
      // true or false.
      if (k == 5 || k == 6)
        f.Opt(pairs[2 * k], pairs[2 * k + 1]);
      else
        f.OptBool(pairs[2 * k], pairs[2 * k + 1]);
    }
    return SdkSay("CommunicationsUpdate", f);
  }
  VelmoraError ListUpdate(const VelmoraIAPListUpdate* u) override {
    SdkValues f;
    f.OptBool(u->Parameter0Present, u->Parameter0);
    // SubParameter1 and SubParameter2 come without a present flag, so a missing one shows as null,
    // while a missing SubParameter3 or 4 shows as "-".
    f.Entries(u->RecentsCount, u->Recents, [](SdkValues& e, const VelmoraIAPRecentsListItem& r) {
      e.Num(r.SubParameter0).Text(r.SubParameter1).Text(r.SubParameter2).OptText(r.SubParameter3Present, r.SubParameter3);
      e.OptText(r.SubParameter4Present, r.SubParameter4).Num(r.SubParameter5).Num(r.SubParameter6);
      e.Opt(r.SubParameter7Present, r.SubParameter7).Opt(r.SubParameter8Present, r.SubParameter8).Num(r.SubParameter9);
    });
    f.Opt(u->Parameter2Present, u->Parameter2).OptBool(u->Parameter5Present, u->Parameter5);
    f.Entries(u->FavoritesCount, u->Favorites, [](SdkValues& e, const VelmoraIAPFavoritesListItem& r) {
      e.Num(r.SubParameter0).Text(r.SubParameter1).Text(r.SubParameter2).OptText(r.SubParameter3Present, r.SubParameter3);
      e.OptText(r.SubParameter4Present, r.SubParameter4).Num(r.SubParameter5);
    });
    f.Opt(u->Parameter7Present, u->Parameter7);
    return SdkSay("ListUpdate", f);
  }
  // IVelmoraIAPVehicle
  VelmoraError StartVehicleStatus(const VelmoraIAPVehicleStatusData* s) override {
    SdkValues f;
    f.Opt(s->rangePresent, s->range).Opt(s->temperaturePresent, s->temperature);
    f.OptBool(s->rangeWarningPresent, s->rangeWarning).Opt(s->rangeGasolinePresent, s->rangeGasoline);
    f.Opt(s->rangeDieselPresent, s->rangeDiesel).Opt(s->rangeElectricPresent, s->rangeElectric);
    f.Opt(s->rangeCngPresent, s->rangeCng).OptBool(s->rangeWarningGasolinePresent, s->rangeWarningGasoline);
    f.OptBool(s->rangeWarningDieselPresent, s->rangeWarningDiesel);
    f.OptBool(s->rangeWarningElectricPresent, s->rangeWarningElectric);
    f.OptBool(s->rangeWarningCngPresent, s->rangeWarningCng);
    return SdkSay("StartVehicleStatus", f);
  }
  VelmoraError StopVehicleStatus() override { return SdkSay("StopVehicleStatus", SdkValues()); }
  // IVelmoraIAPBluetoothUpdates
  VelmoraError BluetoothConnectionUpdate(const VelmoraIAPBluetoothUpdateData* u) override {
    SdkValues f;
    // The component identifier is printed without a flag, so it is the first value of each such
    // line and tells which component the rest is about.
    f.Num(u->ComponentIdentifier).Opt(u->Byte1Present, u->Byte1).Opt(u->Byte2Present, u->Byte2);
    f.Opt(u->Value32Present, u->Value32).Opt(u->Byte3Present, u->Byte3).OptText(u->TextPresent, u->Text);
    f.Opt(u->ProfilesPresent, u->ProfileMask);
    return SdkSay("BluetoothConnectionUpdate", f);
  }
  VelmoraError InitialBluetoothComponentInformationRequest() override {
    return SdkSay("InitialBluetoothComponentInformationRequest", SdkValues());
  }
  // IVelmoraIAPMediaLibraryAccess
  VelmoraError OnMediaLibraryInformation(IVelmoraIAPManagedLibraryInformation* object) override {
    // The callback receives a managed object and not a plain record. Keep takes a further
    // reference, so the object stays alive after the return until "sdk mla drop" or the destructor
    // gives it back.
    const VelmoraIAPMediaLibraryInformation* i = object->Get();
    Keep(object);
    return SdkSay("OnMediaLibraryInformation", SdkValues().Opt(i->Name).Opt(i->UniqueIdentifier).Opt(i->Type));
  }
  VelmoraError OnMediaLibraryUpdate(IVelmoraIAPManagedLibraryUpdate* object) override {
    const MediaLibraryUpdateInfo* u = object->Get();
    Keep(object);
    SdkValues f;
    f.Opt(u->MediaLibraryUniqueIdentifier).Opt(u->MediaLibraryRevision);
    // The printer is handed over as a plain function; Entries calls it with a fresh SdkValues for
    // each item.
    f.Entries(u->MediaItems.Count, u->MediaItems.Items, SdkItemFields);
    f.Entries(u->MediaPlaylists.Count, u->MediaPlaylists.Items, [](SdkValues& e, const VelmoraIAPMediaPlaylist& p) {
      e.Opt(p.PersistentIdentifier).Opt(p.Name).Opt(p.ParentPersistentIdentifier).Opt(p.Flag1).Opt(p.Flag2);
      // A playlist may carry bare identifiers, whole items or both, so both lists are printed, an
      // unused one as [].
      e.Numbers(p.ItemIdentifiers.Count, p.ItemIdentifiers.Items);
      e.Entries(p.MediaItems.Count, p.MediaItems.Items, SdkItemFields).Opt(p.Flag3);
    });
    f.Numbers(u->MediaItemDeletePersistentIdentifiers.Count, u->MediaItemDeletePersistentIdentifiers.Items);
    f.Numbers(u->MediaPlaylistDeletePersistentIdentifier.Count, u->MediaPlaylistDeletePersistentIdentifier.Items);
    f.Bool(u->MediaLibraryReset).Opt(u->MediaLibraryUpdateProgress).Opt(u->MediaLibraryIsHidingRemoteItems);
    f.Opt(u->PlayAllSongsCapable);
    return SdkSay("OnMediaLibraryUpdate", f);
  }
  // Answers with one item of that identifier, titled "Item <id>".
  VelmoraError GetMediaItem(uint64_t id, IVelmoraIAPMediaItemSink* sink) override {
    // Prints the request before answering it, so the log keeps the order even if the sink prints
    // or fails.
    SdkSay("GetMediaItem", SdkValues().Num(id));
    // item.Title only points into this string, so it has to stay alive and unchanged until Append
    // has returned.
    std::string title = "Item " + std::to_string(id);
    VelmoraIAPMediaItem item = {};
    // The braces fill the present flag and the value: for id 7 the item carries identifier 7 and
    // the title "Item 7". The remaining fields stay zero and so count as absent.
    item.PersistentIdentifier = {1, id};
    item.Title = {1, title.c_str()};
    sink->Reserve(1);
    return sink->Append(&item);
  }
  // Answers with one item per listing kind (identifier: the start index
  // plus one, title "Listing <kind>") and a total of one.
  VelmoraError GetCollectionListing(const VelmoraIAPCollectionListingRequest* r, IVelmoraIAPMediaItemSink* sink,
                                    uint64_t* total) override {
    SdkValues f;
    f.Num(r->Kind);
    // Each collection identifier takes one place in the output, "-" when absent, so the fields
    // after them stay in fixed positions.
    for (const VelmoraIAPOptionalU64& id : r->CollectionIdentifiers) f.Opt(id);
    f.Num(r->ListingMode).Num(r->StartIndex).Num(r->Limit).Num(r->Options).Num(r->QueryIdentifier);
    SdkSay("GetCollectionListing", f);
    std::string title = "Listing " + std::to_string(r->Kind);
    VelmoraIAPMediaItem item = {};
    // The start index is widened before the addition, so 4294967295 gives 4294967296 instead of
    // wrapping to 0. A request of kind 2 from index 10 is answered with identifier 11 and the
    // title "Listing 2".
    item.PersistentIdentifier = {1, static_cast<uint64_t>(r->StartIndex) + 1};
    item.Title = {1, title.c_str()};
    // The result is kept and not returned at once because the total still has to be set; it is set
    // to one even when the append fails.
    VelmoraError err = sink->Append(&item);
    *total = 1;
    return err;
  }
  VelmoraError OnArtwork(uint64_t id, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration) override {
    SdkValues f;
    f.Num(id);
    // A null pointer prints as null, for the artwork and the duration alike. A duration that is
    // there but carries no value prints as "-", so the two cases can be told apart.
    if (artwork)
      f.Hex(static_cast<const uint8_t*>(artwork->GetData()), artwork->GetSize());
    else
      f.Word("null");
    if (duration)
      f.Opt(*duration);
    else
      f.Word("null");
    return SdkSay("OnArtwork", f);
  }
  VelmoraError OnStatus(uint32_t mask) override { return SdkSay("OnStatus", SdkValues().Num(mask)); }
  VelmoraError StopWatching(uint32_t query) override { return SdkSay("StopWatching", SdkValues().Num(query)); }
  // IVelmoraIAPDestinationInfo
  VelmoraError DestinationInformation(const VelmoraIAPDestinationInformation* d) override {
    SdkValues f;
    f.Text(d->Parameter0).OptText(d->Parameter1Present, d->Parameter1);
    // The casts print the pair as signed numbers: the 32-bit pattern 0xFFFFFFFF shows as -1.
    f.Num(static_cast<int32_t>(d->Parameter2Value0)).Num(static_cast<int32_t>(d->Parameter2Value1)).Text(d->Parameter3);
    f.Entries(d->PairCount, d->Pairs, [](SdkValues& e, const VelmoraIAPDestinationPair& p) {
      e.Num(static_cast<int32_t>(p.Value0)).Num(static_cast<int32_t>(p.Value1));
    });
    f.Num(d->Parameter5).Text(d->Parameter6).OptText(d->Parameter7Present, d->Parameter7);
    return SdkSay("DestinationInformation", f);
  }
  // IVelmoraIAPWiFiInfoSharing: the network name is shown, the passphrase by its length.
  VelmoraError WiFiInformation(const VelmoraIAPWiFiInformation* w) override {
    SdkValues f;
    f.Num(w->Parameter0).OptText(w->Parameter2Present, w->Parameter2);
    // Only strlen looks at the passphrase: one of eight characters prints as <8 bytes>, an absent
    // one as "-".
    if (w->Parameter3Present)
      f.Secret(strlen(w->Parameter3));
    else
      f.Word("-");
    return SdkSay("WiFiInformation", f);
  }
  VelmoraError RequestAccessoryWiFiConfigurationInformation() override {
    return SdkSay("RequestAccessoryWiFiConfigurationInformation", SdkValues());
  }
  // IVelmoraIAPAssistiveTouch
  VelmoraError AssistiveTouchInformation(bool enabled) override {
    return SdkSay("AssistiveTouchInformation", SdkValues().Bool(enabled));
  }
  // IVelmoraIAPOOBBTPairing
  VelmoraError StartOOBBTPairing() override { return SdkSay("StartOOBBTPairing", SdkValues()); }
  // The two byte pointers have no names on purpose of the output rule: the body cannot read the
  // keys and prints their lengths alone.
  VelmoraError OOBBTPairingLinkKeyInformation(uint64_t length1, const uint8_t*, uint64_t length2,
                                              const uint8_t*) override {
    return SdkSay("OOBBTPairingLinkKeyInformation", SdkValues().Secret(length1).Secret(length2));
  }
  VelmoraError StopOOBBTPairing() override { return SdkSay("StopOOBBTPairing", SdkValues()); }
  // IVelmoraIAPVoiceOver
  VelmoraError VoiceOverUpdate(uint16_t pair1, uint16_t pair2, uint16_t pair3) override {
    // Each argument prints as four hex digits, 258 as 0x0102, so its two bytes can be read off
    // separately.
    return SdkSay("VoiceOverUpdate", SdkValues().Word(Hex16(pair1)).Word(Hex16(pair2)).Word(Hex16(pair3)));
  }
  VelmoraError VoiceOverCursorUpdate(uint8_t present1, const char* text1, uint8_t present2, const char* text2,
                                     uint8_t present3, const char* text3, uint64_t count,
                                     const uint8_t* values) override {
    SdkValues f;
    f.OptText(present1, text1).OptText(present2, text2).OptText(present3, text3).Hex(values, count);
    return SdkSay("VoiceOverCursorUpdate", f);
  }
  // IVelmoraIAPRouteGuidance
  VelmoraError RouteGuidanceUpdate(const VelmoraIAPRouteGuidanceUpdate* u) override {
    SdkValues f;
    // An empty component list prints as [], and the optional values after it keep their places, so
    // updates that carry few fields still line up with full ones.
    f.Numbers(u->componentIds.Count, u->componentIds.Items).Opt(u->routeGuidanceState).Opt(u->maneuverState);
    f.Opt(u->currentRoadName).Opt(u->destinationName).Opt(u->estimatedTimeOfArrival);
    f.Opt(u->timeRemainingToDestination).Opt(u->distanceRemaining).Opt(u->distanceRemainingDisplayString);
    f.Opt(u->distanceRemainingDisplayUnits).Opt(u->distanceToNextManeuver);
    f.Opt(u->distanceToNextManeuverDisplayString).Opt(u->distanceToNextManeuverDisplayUnits);
    f.Numbers(u->maneuverCurrentList.Count, u->maneuverCurrentList.Items).Opt(u->maneuverCount);
    f.Opt(u->visibleInApp).Opt(u->laneGuidanceIndex).Opt(u->laneGuidanceTotalCount).Opt(u->laneGuidanceShowing);
    f.Opt(u->sourceName).Opt(u->sourceSupportsRouteGuidance);
    return SdkSay("RouteGuidanceUpdate", f);
  }
  VelmoraError RouteGuidanceManeuverUpdate(const VelmoraIAPRouteGuidanceManeuverInformation* u) override {
    SdkValues f;
    f.Numbers(u->componentIds.Count, u->componentIds.Items).Num(u->maneuverListIndex).Opt(u->maneuverDescription);
    f.Opt(u->maneuverType).Opt(u->afterManeuverRoadName).Opt(u->distanceBetweenManeuver);
    f.Opt(u->distanceBetweenManeuverDisplayString).Opt(u->distanceBetweenManeuverDisplayUnits).Opt(u->drivingSide);
    f.Opt(u->junctionType).Numbers(u->junctionElementAngles.Count, u->junctionElementAngles.Items);
    // The value is reinterpreted as signed before printing: 0xFFA6 shows as -90 and not as 65446.
    // The present flag is passed on separately because the cast needs the bare value.
    f.Opt(u->junctionElementExitAngle.Present, static_cast<int16_t>(u->junctionElementExitAngle.Value));
    f.Opt(u->linkedLaneGuidanceInformation.Present, static_cast<int16_t>(u->linkedLaneGuidanceInformation.Value));
    return SdkSay("RouteGuidanceManeuverUpdate", f);
  }
  VelmoraError LaneGuidanceInfoUpdate(const VelmoraIAPLaneGuidanceInformation* u) override {
    SdkValues f;
    f.Numbers(u->componentIds.Count, u->componentIds.Items).Opt(u->laneGuidanceIndex);
    f.Entries(u->lanes.Count, u->lanes.Items, [](SdkValues& e, const VelmoraIAPLaneInformation& l) {
      e.Num(l.lanePosition).Num(l.laneStatus).Numbers(l.laneAngles.Count, l.laneAngles.Items);
      // The same signed reading as for the junction exit angle, so directions and angles can be
      // compared directly.
      e.Opt(l.laneDirection.Present, static_cast<int16_t>(l.laneDirection.Value));
    });
    return SdkSay("LaneGuidanceInfoUpdate", f);
  }
  // IVelmoraIAPAppDiscovery
  VelmoraError AppDiscoveryUpdate(const VelmoraIAPAppDiscoveryUpdate* u) override {
    SdkValues f;
    // Both app lists use the same printer; which list an app came in shows only by the position of
    // the brackets in the line.
    f.Opt(u->Parameter0Present, u->Parameter0).Entries(u->FirstCount, u->First, SdkAppFields);
    f.Opt(u->Parameter2Present, u->Parameter2).Opt(u->Parameter3Present, u->Parameter3);
    f.Entries(u->SecondCount, u->Second, SdkAppFields).Opt(u->Parameter5Present, u->Parameter5);
    return SdkSay("AppDiscoveryUpdate", f);
  }
  VelmoraError AppDiscoveryAppIcon(const VelmoraIAPAppDiscoveryAppIcon* i) override {
    SdkValues f;
    f.OptText(i->Parameter0Present, i->Parameter0).OptBool(i->Parameter1Present, i->Parameter1);
    f.Hex(i->Parameter3, i->Parameter3Length).Hex(i->Transfer, i->TransferLength);
    return SdkSay("AppDiscoveryAppIcon", f);
  }
  // IVelmoraIAPBluetoothPairing
  VelmoraError StartBluetoothPairing(uint16_t component, uint64_t length, const uint8_t*) override {
    // The pairing data is an unnamed parameter, so nothing but its length can be printed.
    return SdkSay("StartBluetoothPairing", SdkValues().Num(component).Secret(length));
  }
  VelmoraError StopBluetoothPairing(uint16_t component, bool flag1, bool flag2, bool flag3) override {
    return SdkSay("StopBluetoothPairing", SdkValues().Num(component).Bool(flag1).Bool(flag2).Bool(flag3));
  }

 private:
  static std::string Hex32(uint32_t value) {
    char text[16];
    // Ten characters and the terminator need 11 of the 16 bytes, so no value is cut off.
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
  }
  static std::string Hex16(uint16_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%04X", value);
    return text;
  }
  void Keep(IDaxUnknown* object) {
    // The reference is taken before the object enters the list. In the other order a Drop on
    // another thread could release a reference that was not yet added.
    object->AddRef();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kept.push_back(object);
  }
  VelmoraError Answer(IDaxPool* updated) {
    VelmoraError answer;
    std::string entries;
    {
      // Copies both values and lets go of the lock, so reading the entries into the pool and
      // printing do not hold up SetRejectionAnswer or Drop.
      std::lock_guard<std::mutex> lock(m_mutex);
      answer = m_rejection_answer;
      entries = m_rejection_entries;
    }
    // Entries go into the updated configuration only with an answer of DAX_OK and a pool to write
    // to. Text that cannot be read is reported, but the answer stays as it was set.
    if (answer == DAX_OK && updated && !entries.empty()) {
      std::istringstream lines(entries);
      std::string why;
      if (ReadMetapoolText(lines, updated, &why) != DAX_OK) HostPrint("sdk rejection entries: %s\n", why.c_str());
    }
    HostPrint("sdk callback answered %s\n", HostErrorText(answer).c_str());
    return answer;
  }

  // Guards the three members below, which callbacks and the console may use at the same time.
  std::mutex m_mutex;
  std::vector<IDaxUnknown*> m_kept;  // managed media-library objects, one reference each
  VelmoraError m_rejection_answer = DAX_OK;
  std::string m_rejection_entries;
};

}  // namespace

// ---- the commands ----------------------------------------------------------

struct SdkConsole::State {
  using BadArgument = ConsoleWords::BadArgument;
  /// One "sdk <Method>" call: the facade and the words after the name.
  struct Call : ConsoleWords {
    // Borrowed from the State for the length of one operation; the Call neither adds nor releases
    // a reference.
    IVelmoraIAP* iap;
    std::string name;
    // Operations report through here, so success and failure print in the same form under the
    // command's own name.
    void Result(VelmoraError result) { HostPrint("sdk %s: %s\n", name.c_str(), HostErrorText(result).c_str()); }
  };
  using Operation = std::function<void(Call&)>;

  State();
  // Release returns at once when iap is null. That is enough here: the thread is started only
  // after iap is set, and iap is cleared only by Release, which also joins. So m_open is never
  // joinable when it is destroyed, which would end the program.
  ~State() { Release(); }
  void Open(const std::vector<std::string>& words, bool reopen);
  void Eap(const std::vector<std::string>& words);
  void Mla(const std::vector<std::string>& words);
  void Close();
  void Release();
  void JoinOpen() {
    // Does nothing when no thread was started or it is already joined, so callers need no check of
    // their own.
    if (m_open.joinable()) m_open.join();
  }

  // Filled once by the constructor and only read afterwards. The map is ordered, so "sdk list"
  // prints the names sorted.
  std::map<std::string, Operation> operations;
  IVelmoraIAP* iap = nullptr;  // one reference, or null
  std::string last_url;        // of the last "sdk open", for "sdk reopen"
  // Handed to the facade as raw pointers, so it has to live as long as the facade may call back.
  SdkInstances instances;
  // Runs the blocking facade Open; at most one at a time.
  std::thread m_open;
  // Set by the console before the thread starts and cleared by the thread after its Open has
  // returned, hence atomic. False does not mean that the thread has ended, as it still prints its
  // result, so a join is needed all the same.
  std::atomic<bool> m_opening{false};
};

namespace {

using SdkCall = SdkConsole::State::Call;

// Operations with byte blocks, lists or instances are written out below;
// the others register by their parameter types (ConsoleArg).
template <class... A>
typename std::enable_if<ConsoleTyped<A...>::value>::type SdkRegister(
    std::map<std::string, SdkConsole::State::Operation>* ops, const char* name, VelmoraError (IVelmoraIAP::*op)(A...)) {
  (*ops)[name] = [op](SdkCall& c) {
    // Braces evaluate from left to right, so the words are taken in the order of the parameters;
    // as plain function arguments their order would be unspecified. For a method with (uint16_t,
    // bool) the first word becomes the number and the second the flag.
    std::tuple<A...> values{ConsoleArg<A>::Get(c)...};
    // Comes before the call, so whatever Get or Done throws ends the operation while the facade is
    // still untouched.
    c.Done();
    // Unpacks the tuple into the member function; op was captured by value, so the entry stays
    // usable after SdkRegister has returned.
    c.Result(std::apply([&](A... a) { return (c.iap->*op)(a...); }, values));
  };
}
// Chosen when a parameter type has no console form. It registers nothing, which lets the table
// below be run over its operations without exceptions; a name left out here has to be added by
// hand to become a command.
template <class... A>
typename std::enable_if<!ConsoleTyped<A...>::value>::type SdkRegister(
    std::map<std::string, SdkConsole::State::Operation>*, const char*, VelmoraError (IVelmoraIAP::*)(A...)) {}

std::map<std::string, SdkConsole::State::Operation> SdkOperations() {
  std::map<std::string, SdkConsole::State::Operation> ops;
// Each table row becomes one SdkRegister call. Only the name is used: as text for the command word
// and as the member whose type selects the overload.
#define SDK_REGISTER(slot, name, params, args, kind) SdkRegister(&ops, #name, &IVelmoraIAP::name);
  VELMORA_IAP_OPERATIONS(SDK_REGISTER)
#undef SDK_REGISTER
  // The sentences as typed, one word each.
  ops["SendLocationInformation"] = [](SdkCall& c) {
    // The pointers lead into the strings of c.args, so c.args must not change until the call has
    // returned.
    std::vector<const char*> sentences;
    for (const std::string& word : c.args) sentences.push_back(word.c_str());
    // Marks the words as used up, since this operation takes them straight from args and not one
    // by one.
    c.next = c.args.size();
    // Without words the count is 0 and the pointer null.
    c.Result(c.iap->SendLocationInformation(sentences.size(), sentences.empty() ? nullptr : sentences.data()));
  };
  // Adds to the same map after the table has run. The second argument tells the shared code how to
  // get the facade out of a call.
  ConsoleWrittenOutOperations<SdkCall>(&ops, [](SdkCall& c) { return c.iap; });
  return ops;
}

}  // namespace

// Building the map needs no facade, so "sdk list" works before the first open.
SdkConsole::State::State() : operations(SdkOperations()) {}

void SdkConsole::State::Open(const std::vector<std::string>& words, bool reopen) {
  const char* usage = "usage: sdk open <url> [flags] [topts=<text>] [probes=<n>] [pool=<file>] [strict] "
                      "[answer=<code>] [entry=KEY[index]=value]... | sdk reopen [the same without url]";
  // words[0] is "sdk" and words[1] the verb. An open has its url in words[2] and options from
  // index 3; a reopen has options from index 2.
  size_t first = reopen ? 2 : 3;
  if (!reopen && words.size() < 3) return HostPrint("%s\n", usage);
  // A reopen names the device it is opened on again.
  std::string url = reopen ? last_url : words[2];
  // last_url stays empty until an open has passed its checks, so a reopen after refused opens ends
  // here too.
  if (reopen && url.empty()) return HostPrint("sdk reopen: no open before\n");
  uint32_t flags = reopen ? VELMORA_IAP_OPEN_REOPEN : 0;
  std::string topts, pool_file, entries;
  bool strict = false, has_topts = false;
  uint32_t probes = 0;
  VelmoraError answer = DAX_OK;
  // Reads the options in any order and changes no member yet, so a wrong word prints the usage and
  // leaves the console as it was. A repeated topts=, probes=, pool= or answer= replaces the
  // earlier one, while entry= and flag numbers add up.
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    uint32_t number = 0;
    int32_t code = 0;
    // A prefix whose number cannot be parsed fails its own test and falls on to the later ones,
    // down to the usage text.
    if (w.compare(0, 6, "topts=") == 0) {
      topts = w.substr(6);
      // Tells an empty "topts=" from no topts at all: the first passes an empty text to the
      // facade, the second a null pointer.
      has_topts = true;
    } else if (w.compare(0, 7, "probes=") == 0 && iap_host_numbers::ParseChecked(w.substr(7), &probes)) {
    } else if (w.compare(0, 5, "pool=") == 0) {
      pool_file = w.substr(5);
    } else if (w.compare(0, 7, "answer=") == 0 && iap_host_numbers::ParseChecked(w.substr(7), &code)) {
      answer = static_cast<VelmoraError>(code);
    } else if (w.compare(0, 6, "entry=") == 0 && w.find("]=") != std::string::npos) {
      // KEY[index]=value, one word: the line "KEY[index] = value".
      std::string entry = w.substr(6);
      // Only the first "]=" is widened, so a value may contain the same characters: A[0]=x]=y
      // becomes the line "A[0] = x]=y". Each entry adds one line to the text that SdkInstances
      // reads back on a rejection.
      entries += entry.replace(entry.find("]="), 2, "] = ") + "\n";
    } else if (w == "strict") {
      strict = true;
    } else if (iap_host_numbers::ParseChecked(w, &number)) {
      // Numbers are combined bit by bit, so "1 4" gives 5, and on a reopen they join the reopen
      // flag set above.
      flags |= number;
    } else {
      return HostPrint("%s\n", usage);
    }
  }
  // Tested before the join: joining an open that is still waiting would block the console, and
  // with it the "sdk close" that could end the wait.
  if (m_opening) return HostPrint("sdk open: an open is under way\n");
  // Collects the thread of a finished open. Assigning a new thread to m_open while the old one is
  // joinable would end the program.
  JoinOpen();
  // The facade is created by the first open and used again by later ones until "sdk release". If
  // creation fails iap stays null, so the next open tries again.
  if (!iap) {
    void* out = nullptr;
    DaxClassIO io = {};
    io.options = g_class_factory.Options();
    VelmoraError err = g_class_factory.CreateInstance(&out, nullptr, "VelmoraIAP", IDaxIAP::iid, io, 0);
    if (err) return HostPrint("sdk open: creating the facade: %s\n", HostErrorText(err).c_str());
    iap = static_cast<IVelmoraIAP*>(out);
  }
  IDaxPool* pool = nullptr;
  if (!pool_file.empty()) {
    std::string why;
    // The file is read only if the pool was created. On failure the pool may or may not exist, so
    // it is released only when it does, and the command ends before the url or the rejection
    // answer changes.
    if (DaxCreatePool(&pool) != DAX_OK || ReadMetapoolFile(pool_file.c_str(), pool, &why) != DAX_OK) {
      if (pool) pool->Release();
      return HostPrint("sdk open: identification %s unreadable %s\n", pool_file.c_str(), why.c_str());
    }
  }
  // The flag and the identification_result pointer set in the thread go together: both depend on
  // strict.
  if (strict) flags |= VELMORA_IAP_OPEN_STRICT;
  // Has to be in place before the thread starts, because a rejection may arrive while Open is
  // still running.
  instances.SetRejectionAnswer(answer, entries);
  // Stored only after the checks above, so a refused open does not change what a reopen goes to.
  if (!reopen) last_url = url;
  // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
  // had already finished, and later opens would be refused for good.
  m_opening = true;
  IVelmoraIAP* facade = iap;
  // The thread's own reference, taken here while the console's is certain to exist. The thread
  // uses facade and not iap, because Release sets iap to null while the thread may still run.
  facade->AddRef();
  std::string what = reopen ? "reopen" : "open " + url;
  HostPrint("sdk %s ...\n", what.c_str());
  // The strings are captured by value, as the locals of this method are gone while the thread
  // runs. Capturing this requires the State to outlive the thread, which the join in Release
  // ensures.
  m_open = std::thread([this, facade, url, flags, topts, has_topts, probes, pool, strict, what] {
    SdkInstances* i = &instances;
    // Zeroed first, so fields not set below are null or 0. The media-library instance is not among
    // those set; "sdk mla start" hands it over.
    VelmoraIAPConfig config = {};
    config.max_probe_attempts = probes;
    // Points into the lambda's own copy of the text, which lives until the thread ends and so
    // throughout the facade's Open.
    config.topts = has_topts ? topts.c_str() : nullptr;
    config.identify_config = pool;
    // Without strict no object is given for rejections, so a given answer= and entry= stay unused
    // in this open.
    config.identification_result = strict ? i : nullptr;
    // The same object goes into each slot; the assignment converts it to the interface that the
    // slot wants.
    config.eap_announce = i;
    config.location_info = i;
    config.power_updates = i;
    config.communications = i;
    config.vehicle = i;
    config.bluetooth_updates = i;
    config.destination_info = i;
    config.wifi_info_sharing = i;
    config.assistive_touch = i;
    config.oob_bt_pairing = i;
    config.voice_over = i;
    config.route_guidance = i;
    config.app_discovery = i;
    config.bluetooth_pairing = i;
    VelmoraIAPOpenResult result = {};
    // Blocks this thread until the open succeeds, fails or is ended by a Close from the console.
    VelmoraError err = facade->Open(url.c_str(), flags, &config, &result);
    if (pool) pool->Release();
    facade->Release();
    // Cleared only after both references are given back, so a console that sees false finds the
    // thread done with the facade. A new open can be typed from here on, but its join still waits
    // for the result line below.
    m_opening = false;
    if (err)
      HostPrint("sdk %s: %s\n", what.c_str(), HostErrorText(err).c_str());
    else
      HostPrint("sdk %s: %s, device type 0x%08X, file transfer version %u\n", what.c_str(), HostErrorText(err).c_str(),
                result.device_type, result.file_transfer_version);
  });
}

void SdkConsole::State::Eap(const std::vector<std::string>& words) {
  const char* usage = "usage: sdk eap accept|remove|recv|post|send <session> [hex]";
  uint16_t session = 0;
  // The count is tested first, so words[3] exists when it is parsed; session is used only after a
  // successful parse.
  if (words.size() < 4 || !iap_host_numbers::ParseChecked(words[3], &session)) return HostPrint("%s\n", usage);
  const std::string& verb = words[2];
  std::string what = "eap " + verb + " " + words[3];
  if (!iap) return HostPrint("sdk %s: no facade (sdk open first)\n", what.c_str());
  if ((verb == "accept" || verb == "remove") && words.size() == 4) {
    // The two verbs share one call and differ in the status: 0 for accept, 1 for remove.
    VelmoraError err = iap->EAPSessionStatus(session, verb == "accept" ? 0 : 1);
    return HostPrint("sdk %s: %s\n", what.c_str(), HostErrorText(err).c_str());
  }
  if (verb == "recv" && words.size() == 4) {
    IDaxBlob* blob = nullptr;
    VelmoraError err = iap->EAPSessionRecv(session, &blob);
    SdkValues data;
    // The blob decides whether data is shown, not the error code. A blob without bytes prints a
    // pair of quotes, no blob prints no data part at all.
    if (blob) data.Hex(static_cast<const uint8_t*>(blob->GetData()), blob->GetSize());
    HostPrint("sdk %s: %s%s%s\n", what.c_str(), HostErrorText(err).c_str(), blob ? ", data " : "",
              blob ? data.Joined().c_str() : "");
    // Released after the print; the reference came with the out parameter.
    if (blob) blob->Release();
    return;
  }
  if ((verb == "post" || verb == "send") && words.size() == 5) {
    // Borrows the word parser of the operations for a single word. It is declared outside the try
    // block so that it is still alive when the facade is given the bytes it handed out.
    SdkCall call;
    call.args = {words[4]};
    size_t size = 0;
    const uint8_t* bytes = nullptr;
    try {
      bytes = call.Bytes(&size);
    } catch (const BadArgument& bad) {
      // A word that is not a valid byte block ends the command here, before anything is posted or
      // sent.
      return HostPrint("sdk %s: %s\n", what.c_str(), bad.why.c_str());
    }
    VelmoraError err = verb == "post" ? iap->EAPSessionPost(session, bytes, size) : iap->EAPSessionSend(session, bytes, size);
    return HostPrint("sdk %s: %s\n", what.c_str(), HostErrorText(err).c_str());
  }
  HostPrint("%s\n", usage);
}

void SdkConsole::State::Mla(const std::vector<std::string>& words) {
  const std::string verb = words.size() > 2 ? words[2] : "";
  // Comes before the facade test, because kept objects outlast "sdk release" and must still be
  // droppable without a facade.
  if (verb == "drop" && words.size() == 3) return HostPrint("sdk mla drop: %zu released\n", instances.Drop());
  if (!iap) return HostPrint("sdk mla %s: no facade (sdk open first)\n", verb.c_str());
  uint32_t flags = 0;
  // The flags are optional and stay 0 when left out; a fourth word that is no number leads to the
  // usage text.
  if (verb == "start" && (words.size() == 3 || (words.size() == 4 && iap_host_numbers::ParseChecked(words[3], &flags)))) {
    // Media-library records then arrive in instances, which keeps each delivered object until a
    // drop.
    VelmoraError err = iap->StartMediaLibraryInformation(&instances, flags);
    return HostPrint("sdk mla start: %s\n", HostErrorText(err).c_str());
  }
  if (verb == "stop" && words.size() == 3)
    return HostPrint("sdk mla stop: %s\n", HostErrorText(iap->StopMediaLibraryInformation()).c_str());
  HostPrint("usage: sdk mla start [flags] | sdk mla stop | sdk mla drop\n");
}

void SdkConsole::State::Close() {
  // Close keeps the console's reference and iap, so the same facade can be opened again; only
  // Release gives it up.
  if (!iap) return HostPrint("sdk close: no facade\n");
  // The open's thread is joined by the next open or the release: a close
  // that came before the open took the facade leaves that open waiting.
  HostPrint("sdk close: %s\n", HostErrorText(iap->Close()).c_str());
}

void SdkConsole::State::Release() {
  if (!iap) return;
  // An open still waiting is ended first: the open holds a reference of
  // its own, so the release alone would not close the facade.
  if (m_opening) iap->Close();
  // The count is taken before the join, so it can still include the reference of a thread that is
  // just ending.
  int32_t left = iap->Release();
  // Cleared before the join, so iap never holds a pointer whose reference is already given back.
  iap = nullptr;
  // The thread uses instances and m_opening, so it must have ended before the State can be
  // destroyed.
  JoinOpen();
  HostPrint("sdk release: %s (%d references left)\n", HostErrorText(DAX_OK).c_str(), left);
}

SdkConsole::SdkConsole() : m_state(new State) {}

SdkConsole::~SdkConsole() = default;

void SdkConsole::Execute(const std::vector<std::string>& words) {
  State& s = *m_state;
  // "sdk" alone gives an empty verb, which matches no command and ends at the usage text.
  const std::string verb = words.size() > 1 ? words[1] : "";
  // The fixed verbs are tested before the map and so win over an operation of the same name.
  // "close" and "release" with extra words do not match and go on to the map lookup.
  if (verb == "open") return s.Open(words, false);
  if (verb == "reopen") return s.Open(words, true);
  if (verb == "eap") return s.Eap(words);
  if (verb == "mla") return s.Mla(words);
  if (verb == "close" && words.size() == 2) return s.Close();
  if (verb == "release" && words.size() == 2) {
    // State::Release says nothing without a facade, as the destructor uses it too, so the message
    // for a typed command is given here.
    if (!s.iap) return HostPrint("sdk release: no facade\n");
    return s.Release();
  }
  if (verb == "list") {
    for (auto& entry : s.operations) HostPrint("  %s\n", entry.first.c_str());
    return;
  }
  // Looked up before the facade test, so a mistyped name gets the usage text even when nothing is
  // open.
  auto it = s.operations.find(verb);
  if (it == s.operations.end()) {
    return HostPrint("usage: sdk open <url> [flags] ... | sdk reopen ... | sdk <Method> [args] (sdk list) | "
                     "sdk eap ... | sdk mla ... | sdk close | sdk release\n");
  }
  if (!s.iap) return HostPrint("sdk %s: no facade (sdk open first)\n", verb.c_str());
  State::Call call;
  call.iap = s.iap;
  call.name = verb;
  // Leaves out "sdk" and the method name. A verb found in the map means there are at least two
  // words, so begin() + 2 is at most end().
  call.args.assign(words.begin() + 2, words.end());
  try {
    // Operations throw BadArgument for words they cannot use; catching it here keeps a typing
    // mistake from ending the program.
    it->second(call);
  } catch (const State::BadArgument& bad) {
    HostPrint("bad arguments for sdk %s: %s; nothing called\n", verb.c_str(), bad.why.c_str());
  }
}
