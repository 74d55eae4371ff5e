// Every handler of the engine that reads a device text, as one table: the
// text without its terminating NUL (the message's last bytes, so that a
// read past it leaves the packet), with a NUL inside, empty and of the
// largest length a message can carry, each as it reaches the client that
// the handler serves.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2Packet.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {
namespace {

// Feeds the engine one hand-built control message per table row and compares the lines its clients
// record with the row's expected ones. TextsTestGroup encodes parameters as a message of their own
// and drops the 6 bytes ahead of the first one, which leaves the payload of a group parameter.
// TextsRig attaches one TextsTestClients object as listener and as feature clients, then hands
// packets to the engine; the callbacks format their records with TextsLine and append them to one
// list under a mutex. The test clears that list before a delivery and reads it afterwards. Some
// rows rely on state that earlier rows left in the engine.
Bytes TextsTestGroup(const std::vector<Iap2Param>& params) {
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}
// Copies the characters and adds no NUL, so "Bare" becomes exactly 4 bytes: this is how the rows
// get their unterminated texts.
Bytes TextsTestBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

/// Texts of a record, each quoted; absent ones are left out.
class TextsLine {
 public:
  explicit TextsLine(const char* kind) : m_line(kind) {}
  // The other two overloads end up here. A text needs both its flag and a non-null pointer to be
  // added, so a present but empty text shows as '' while an absent one leaves no trace in the
  // line.
  TextsLine& Add(bool present, const char* text) {
    if (present && text) m_line += std::string(" '") + text + "'";
    return *this;
  }
  // For fields without a presence flag: null and empty both count as absent. The null test comes
  // first, so a null pointer is not dereferenced.
  TextsLine& Add(const char* text) { return Add(text && *text, text); }
  TextsLine& Add(const VelmoraIAPOptionalString& text) { return Add(text.Present != 0, text.Value); }
  std::string Done() const { return m_line; }

 private:
  std::string m_line;
};

/// The device listener and every feature client, each call as its texts.
class TextsTestClients : public Iap2DescribingListener,
                         public IDaxIAPCommunications,
                         public IDaxIAPDestinationInfo,
                         public IDaxIAPRouteGuidance,
                         public IDaxIAPAppDiscovery,
                         public IDaxIAPWiFiInfoSharing,
                         public IDaxIAPVoiceOver {
 public:
  // Returns a copy made under the lock, so the caller can walk it while another thread still
  // appends.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

  // The order of the fields is fixed here and does not follow the message: the row that sends
  // parameters 12, 6 and 1 is heard as 'Bare' 'Ok' 'Artist'. The second argument is not recorded.
  VelmoraError OnNowPlayingMediaItem(const VelmoraIAPMediaItem* item, int32_t) override {
    return Heard(TextsLine("item")
                     .Add(item->Title)
                     .Add(item->AlbumTitle)
                     .Add(item->Artist)
                     .Add(item->AlbumArtist)
                     .Add(item->Genre)
                     .Add(item->Composer));
  }
  VelmoraError OnNowPlayingPlaylistRadioStation(const DaxArray<uint8_t>& name) override {
    // The bytes with their NUL: the text ends exactly at the last one.
    const char* text = reinterpret_cast<const char*>(name.data());
    // The last byte is checked before strlen runs, so strlen is bounded by the array here. The sum
    // then rules out an earlier NUL: for "Bare" the length is 5, byte 4 is 0 and 4 + 1 == 5. A
    // failed check changes the kind to "radio-unended", which no row expects.
    bool ended = name.length() && name[name.length() - 1] == 0 && std::strlen(text) + 1 == name.length();
    return Heard(TextsLine(ended ? "radio" : "radio-unended").Add(text));
  }
  // The library's two texts come first, then the titles, then the playlist names. The row sends
  // parameter 1 last, yet its 'Bare' is heard second, right after 'LIB'.
  VelmoraError OnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& u) override {
    TextsLine line("update");
    line.Add(u->MediaLibraryUniqueIdentifier).Add(u->MediaLibraryRevision);
    for (uint64_t i = 0; i < u->MediaItems.Count; ++i) line.Add(u->MediaItems.Items[i].Title);
    for (uint64_t i = 0; i < u->MediaPlaylists.Count; ++i) line.Add(u->MediaPlaylists.Items[i].Name);
    return Heard(line);
  }
  // Goes by parameter number: the row sends 0, 6 and 4 and expects '+1' 'Bare' 'Ok'.
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& u) override {
    return Heard(TextsLine("call")
                     .Add(u->Parameter0Present, u->Parameter0)
                     .Add(u->Parameter1Present, u->Parameter1)
                     .Add(u->Parameter4Present, u->Parameter4)
                     .Add(u->Parameter6Present, u->Parameter6)
                     .Add(u->Parameter7Present, u->Parameter7));
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& u) override {
    return Heard(TextsLine("comms").Add(u->Parameter4Present, u->Parameter4));
  }
  // Recents come before favorites, and within an entry the subparameters go by number. A recent
  // sent as 2 then 1 gives 'R' 'Ok', and a favorite sent as 3 then 1 gives 'Bare' 'label'.
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& u) override {
    TextsLine line("list");
    for (uint64_t i = 0; i < u->RecentsCount; ++i) {
      const VelmoraIAPRecentsListItemView& e = u->Recents[i];
      line.Add(e.SubParameter1).Add(e.SubParameter2).Add(e.SubParameter3Present, e.SubParameter3);
      line.Add(e.SubParameter4Present, e.SubParameter4);
    }
    for (uint64_t i = 0; i < u->FavoritesCount; ++i) {
      const VelmoraIAPFavoritesListItemView& e = u->Favorites[i];
      line.Add(e.SubParameter1).Add(e.SubParameter2).Add(e.SubParameter3Present, e.SubParameter3);
      line.Add(e.SubParameter4Present, e.SubParameter4);
    }
    return Heard(line);
  }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& d) override {
    return Heard(TextsLine("dest")
                     .Add(d->Parameter0)
                     .Add(d->Parameter1Present, d->Parameter1)
                     .Add(d->Parameter3)
                     .Add(d->Parameter6)
                     .Add(d->Parameter7Present, d->Parameter7));
  }
  // Parameter 19 occurs twice in the guidance row, first empty and then as "Bare". One 'Bare' at
  // the end of the line shows that the empty one neither adds a text nor blocks the later one.
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& u) override {
    return Heard(TextsLine("route")
                     .Add(u->currentRoadName)
                     .Add(u->destinationName)
                     .Add(u->distanceRemainingDisplayString)
                     .Add(u->distanceToNextManeuverDisplayString)
                     .Add(u->sourceName));
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(
      const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& m) override {
    return Heard(TextsLine("maneuver")
                     .Add(m->maneuverDescription)
                     .Add(m->afterManeuverRoadName)
                     .Add(m->distanceBetweenManeuverDisplayString));
  }
  // Has no text to show. The bare kind is still recorded, so that a call no row expects makes the
  // comparison fail.
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>&) override {
    return Heard(TextsLine("lanes"));
  }
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& u) override {
    TextsLine line("apps");
    // Parameter1 is added ahead of Parameter2, so the group sent as 2 "App", 1 "one" is heard as
    // 'one' 'App'. The second list's texts follow those of the first.
    for (uint64_t i = 0; i < u->FirstCount; ++i)
      line.Add(u->First[i].Parameter1Present, u->First[i].Parameter1)
          .Add(u->First[i].Parameter2Present, u->First[i].Parameter2);
    for (uint64_t i = 0; i < u->SecondCount; ++i)
      line.Add(u->Second[i].Parameter1Present, u->Second[i].Parameter1)
          .Add(u->Second[i].Parameter2Present, u->Second[i].Parameter2);
    return Heard(line);
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& i) override {
    return Heard(TextsLine("icon").Add(i->Parameter0Present, i->Parameter0));
  }
  // Just the two texts are recorded; the one-byte parameter 0 that the row also sends does not
  // appear in the line.
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& w) override {
    return Heard(TextsLine("wifi").Add(w->Parameter2Present, w->Parameter2).Add(w->Parameter3Present, w->Parameter3));
  }
  // This callback and the next return success without a line, so the table cannot tell whether
  // they were called.
  VelmoraError OnRequestAccessoryWiFiConfig() override { return DAX_OK; }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>&) override { return DAX_OK; }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& u) override {
    return Heard(TextsLine("cursor")
                     .Add(u->Parameter0Present, u->Parameter0)
                     .Add(u->Parameter1Present, u->Parameter1)
                     .Add(u->Parameter2Present, u->Parameter2));
  }

 protected:
  // Lines of the listener's base class, such as "OnDeviceName Bare", and those of the feature
  // clients meet here. Sharing one list keeps the order of calls across both, which the
  // now-playing rows check.
  VelmoraError Note(const std::string& line) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(line);
    return DAX_OK;
  }

 private:
  VelmoraError Heard(const TextsLine& line) { return Note(line.Done()); }
  std::mutex m_mutex;  // the link's threads may report too (a link error)
  std::vector<std::string> m_calls;
};

/// The engine with every client attached, a message delivered as the
/// control thread delivers it.
struct TextsRig {
  // The clients must be in rig.open before Create, which is given that record. The result is kept
  // in a member because a gtest ASSERT cannot be used in a constructor; the test checks it before
  // the first delivery.
  TextsRig() {
    AttachFeatureClients(&rig.open, &clients);
    created = rig.engine.Create(&rig.open, rig.record, rig.options, &clients);
  }
  // Runs the engine's handler on the calling thread and returns its result. The packet is
  // reference-counted: the reference from new is held across OnPacket and dropped by Release, so p
  // must not be used after that.
  VelmoraError Deliver(const Bytes& message) {
    DaxIAP2Packet* p = new DaxIAP2Packet();
    p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
    VelmoraError result = rig.engine.OnPacket(p);
    p->Release();
    return result;
  }
  TextsTestClients clients;  // outlives the engine
  Iap2EngineRig rig;
  VelmoraError created;
};

}  // namespace

TEST(Iap2TextsTest, EveryHandlersTextsReachTheClientWithOrWithoutTheirNul) {
  // The largest text one message carries: 65,535 bytes less the message's
  // header and the parameter's.
  const std::string largest(0xFFFF - 10, 'L');
  const Bytes bare = TextsTestBytes("Bare");
  // Read as a C string this ends at the NUL in the middle, so the rows that send it expect "ab"
  // and nothing of "cd".
  const Bytes inner = {'a', 'b', 0, 'c', 'd'};
  // The terminated counterpart of bare: its third byte is the NUL, and the clients must see "Ok"
  // just the same.
  const Bytes ended = {'O', 'k', 0};
  // In the rows that mix texts, bare is the last parameter of its group or message, so no later
  // parameter's bytes follow it. An empty heard list means that the message is accepted but no
  // client is called, as for the empty device name.
  const struct {
    const char* name;
    Bytes message;
    std::vector<std::string> heard;  // the clients' lines, in order
  } kCases[] = {
      // The device's information.
      {"device name", Iap2ControlMessage(0x4E09, {{0, bare}}), {"OnDeviceName Bare"}},
      {"device name of the largest length", Iap2ControlMessage(0x4E09, {{0, TextsTestBytes(largest)}}),
       {"OnDeviceName " + largest}},
      {"device name with a NUL inside", Iap2ControlMessage(0x4E09, {{0, inner}}), {"OnDeviceName ab"}},
      {"an empty device name is no name", Iap2ControlMessage(0x4E09, {{0, {}}}), {}},
      {"device language", Iap2ControlMessage(0x4E0A, {{0, bare}}), {"OnDeviceLanguage Bare"}},
      {"device UUID", Iap2ControlMessage(0x4E0C, {{0, bare}}), {"OnDeviceUUID Bare"}},
      {"transport identifiers", Iap2ControlMessage(0x4E0E, {{0, ended}, {1, bare}}),
       {"OnDeviceTransportIdentifier Bare Ok"}},
      // Media libraries: the library's group, the update's texts, its
      // items' and playlists' groups.
      {"media library information",
       Iap2ControlMessage(0x4C01, {{0, TextsTestGroup({{2, {1}}, {1, TextsTestBytes("ID")}, {0, bare}})}}),
       {"OnMediaLibraryInformation Bare ID 1"}},
      {"media library update", Iap2ControlMessage(0x4C04, {{0, TextsTestBytes("LIB")},
                                                           {2, TextsTestGroup({{1, TextsTestBytes("One")}})},
                                                           {2, TextsTestGroup({{1, TextsTestBytes("Two")}})},
                                                           {3, TextsTestGroup({{1, TextsTestBytes("List")}})},
                                                           {1, bare}}),
       {"update 'LIB' 'Bare' 'One' 'Two' 'List'"}},
      // Now playing: the item's group, the playback attributes' texts.
      {"now-playing item", Iap2ControlMessage(0x5001, {{0, TextsTestGroup({{12, TextsTestBytes("Artist")},
                                                                            {6, ended},
                                                                            {1, bare}})}}),
       {"item 'Bare' 'Ok' 'Artist'", "OnNowPlayingPlayback"}},
      {"now-playing item with a NUL inside; an empty text keeps what was known",
       Iap2ControlMessage(0x5001, {{0, TextsTestGroup({{6, {}}, {1, inner}})}}),
       {"item 'ab' 'Ok' 'Artist'", "OnNowPlayingPlayback"}},
      {"now-playing application", Iap2ControlMessage(0x5001, {{1, TextsTestGroup({{16, ended}, {7, bare}})}}),
       {"OnNowPlayingAppName (null) Ok", "OnNowPlayingAppName Bare (null)"}},
      {"radio station", Iap2ControlMessage(0x5001, {{1, TextsTestGroup({{10, bare}})}}), {"radio 'Bare'"}},
      // Telephony and lists.
      {"call state", Iap2ControlMessage(0x4155, {{0, TextsTestBytes("+1")}, {6, ended}, {4, bare}}),
       {"call '+1' 'Bare' 'Ok'"}},
      {"communications", Iap2ControlMessage(0x4158, {{4, bare}}), {"comms 'Bare'"}},
      {"recents and favorites",
       Iap2ControlMessage(0x4171, {{1, TextsTestGroup({{2, ended}, {1, TextsTestBytes("R")}})},
                                   {6, TextsTestGroup({{3, TextsTestBytes("label")}, {1, bare}})}}),
       {"list 'R' 'Ok' 'Bare' 'label'"}},
      // Destination, route and maneuver guidance.
      {"destination", Iap2ControlMessage(0x10DB, {{0, TextsTestBytes("Cafe")}, {7, bare}}),
       {"dest 'Cafe' 'Bare'"}},
      {"route guidance",
       Iap2ControlMessage(0x5201, {{3, TextsTestBytes("Road")}, {4, ended}, {19, {}}, {8, TextsTestBytes("2 km")},
                                   {11, inner}, {19, bare}}),
       {"route 'Road' 'Ok' '2 km' 'ab' 'Bare'"}},
      {"route guidance of the largest length", Iap2ControlMessage(0x5201, {{3, TextsTestBytes(largest)}}),
       {"route '" + largest + "'"}},
      {"maneuver", Iap2ControlMessage(0x5202, {{2, TextsTestBytes("Turn")}, {6, bare}}), {"maneuver 'Turn' 'Bare'"}},
      // Application discovery: the apps' groups, the icon.
      {"app discovery",
       Iap2ControlMessage(0xAD01, {{1, TextsTestGroup({{2, TextsTestBytes("App")}, {1, TextsTestBytes("one")}})},
                                   {4, TextsTestGroup({{1, bare}})}}),
       {"apps 'one' 'App' 'Bare'"}},
      {"app icon", Iap2ControlMessage(0xAD04, {{1, {1}}, {0, bare}}), {"icon 'Bare'"}},
      // Wi-Fi and VoiceOver.
      {"Wi-Fi information", Iap2ControlMessage(0x5701, {{0, {0}}, {2, TextsTestBytes("net")}, {3, bare}}),
       {"wifi 'net' 'Bare'"}},
      {"VoiceOver cursor", Iap2ControlMessage(0x5610, {{0, TextsTestBytes("Label")}, {1, {}}, {2, bare}}),
       {"cursor 'Label' 'Bare'"}},
  };
  // One engine serves the whole table, and the order of the rows matters. The second now-playing
  // row sends a new title and an empty parameter 6, yet expects 'Ok' and 'Artist', which the row
  // before it delivered.
  TextsRig r;
  ASSERT_EQ(r.created, DAX_OK);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: a message's length has to fit 16 bits. The largest rows reach the
    // limit exactly, with 65,525 bytes of text, 4 of parameter header and 6 of message header
    // making 65,535.
    ASSERT_LE(c.message.size(), 0xFFFFu);
    // Drops the lines of the previous row, and for the first row those recorded since the engine
    // was created.
    r.clients.Forget();
    EXPECT_EQ(r.Deliver(c.message), DAX_OK);
    std::vector<std::string> heard;
    // Leaves out lines that start with "OnDeviceError", which is 13 characters long. The link's
    // threads can report such an error at any moment, and it would otherwise break the exact
    // comparison below.
    for (const std::string& call : r.clients.Calls())
      if (call.compare(0, 13, "OnDeviceError") != 0) heard.push_back(call);
    // Compares whole lists, so a missing, extra or reordered call fails the row as well as a wrong
    // text.
    EXPECT_EQ(heard, c.heard);
  }
}

}  // namespace dax_iap_test
