// The engine's MediaItem and MediaPlaylist decoders on an engine linked to a
// scripted device: presence and mask rules of both modes, parameters that
// do not fit, the artwork identifier against the file-transfer table (with
// the START a transfer set up first receives on the wire), and where the
// lines of each mode go.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"
#include "iap2_link_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Checks the engine's media item and playlist decoders by calling them directly on parameter bytes
// built here, with no message sent by the device. The helpers encode parameters, and the group
// helper drops the six bytes that precede them in a control message. A row may first put a
// transfer in the engine's file-transfer table, because the decoders' answer to a transfer
// identifier depends on what that table holds. The tests then compare the filled view, the
// reported identifier, the log lines and, for media items, the mask and the datagrams reaching the
// scripted device.
Bytes MediaItemsTestGroup(const std::vector<Iap2Param>& params) {
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}
// Encodes the low bytes of value, highest byte first; higher bits are dropped. For example, 215000
// in 4 bytes gives 00 03 47 D8.
Bytes MediaItemsTestBig(uint64_t value, int bytes) {
  Bytes out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}
// The terminating NUL counts in the parameter's length, so an empty text is one zero byte and not
// an empty parameter.
Bytes MediaItemsTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// An engine up on a scripted device that offers the file-transfer session.
struct MediaItemsRig : Iap2EngineRig {
  // The message id goes into the pool before Create, which runs in this constructor, so a test
  // cannot add pool entries ahead of it.
  MediaItemsRig() {
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x5001);
    created = Create();
  }
  // Kept for the test to assert on, since gtest's fatal assertions cannot be used in a
  // constructor.
  VelmoraError created;
};

/// A transfer the device set up first (state 2, no type yet), made on a link
/// of its own that speaks file-transfer version 1.
// A transfer the device set up before anyone asked for it: on a version-1
// link (no type), or on version 2 with the cover-art type.
DaxSharedRef<DaxIAP2FileTransfer> SetUpByDevice(uint8_t id, bool version2 = false) {
  // This link is separate from the one of the engine under test and ends with this function; only
  // the transfer is handed on.
  Iap2LinkRig link_rig;
  const DaxIAP2LinkParams params = {1, 5, 65535, 100, 22, 3, 3};
  DaxSharedRef<DaxIAP2FileTransfer> transfer;
  // 0x04 selects version 2 and 0x0C version 1. If either step fails, the reference comes back
  // empty, which callers catch with ASSERT_TRUE(t.get()).
  if (link_rig.Create(params, version2 ? 0x04 : 0x0C) != DAX_OK ||
      DaxSharedRef<DaxIAP2FileTransfer>::Make(&transfer) != DAX_OK)
    return transfer;
  // Identifier, set-up code, then the size as eight bytes, highest first: 4 bytes of content here.
  // Version 2 appends two type bytes; 0, 2 is read back as kFileTypeCoverArt.
  Bytes setup = {id, DaxIAP2FileTransfer::kSetup, 0, 0, 0, 0, 0, 0, 0, 4};
  if (version2) setup.insert(setup.end(), {0, 2});
  // Leaves the transfer in kStateSetupReceived, waiting for an owner. The START is expected only
  // later, on the engine's own link, once a media item names the identifier.
  transfer->Recv(setup.data(), setup.size(), &link_rig.link);
  return transfer;
}

TEST(Iap2MediaItemsTest, MediaItemTable) {
  typedef std::function<void(DaxIAP2&)> Table;
  typedef std::function<void(const VelmoraIAPMediaItemView&)> Check;
  // All eight bytes differ, so a wrong byte order or a truncated value would show up in the
  // comparison.
  const Bytes kUid = MediaItemsTestBig(0x1122334455667788ull, 8);
  const Bytes kDuration = MediaItemsTestBig(215000, 4);
  const struct {
    const char* name;
    bool now_playing;
    Table table;  // what the file-transfer table holds first (or null)
    std::vector<Iap2Param> params;
    VelmoraError result;
    // What OnMediaItem must report: the identifier of the transfer that will bring the image, or
    // -1 when there is none to wait for. The row that fails with DAXERR_NOT_AVAILABLE still
    // reports 9.
    int32_t artwork_id;
    uint64_t mask;  // now-playing mode only
    Check check;
    const char* line;         // a line that must be written (or null)
    const char* absent_line;  // one that must not (or null)
    // The exact content expected on session 2; an empty list means that nothing may have been
    // sent.
    std::vector<Bytes> sent;  // file-transfer datagrams
  } kCases[] = {
      {"every kind of field, library mode", false, nullptr,
       {{0, kUid}, {1, MediaItemsTestText("Song")}, {2, {1}}, {3, {5}}, {4, kDuration}, {7, {0, 3}}, {19, {7}},
        {27, {0, 2}}},
       DAX_OK, -1, 0,
       [](const VelmoraIAPMediaItemView& i) {
         EXPECT_EQ(i.PersistentIdentifier.Present, 1);
         EXPECT_EQ(i.PersistentIdentifier.Value, 0x1122334455667788ull);
         EXPECT_STREQ(i.Title.Value, "Song");
         EXPECT_EQ(i.MediaType.Value, 1);
         EXPECT_EQ(i.Rating.Value, 5);
         EXPECT_EQ(i.PlaybackDurationInMilliseconds.Value, 215000u);
         EXPECT_EQ(i.AlbumTrackNumber.Value, 3);
         EXPECT_EQ(i.IsPartOfCompilation.Present, 1);
         EXPECT_EQ(i.IsPartOfCompilation.Value, 1);  // any byte but 0 is true
         EXPECT_EQ(i.ChapterCount.Value, 2);
       },
       "-> +PlaybackDurationInMilliseconds: 215000", nullptr, {}},
      {"now playing: empty title absent, bit 1 set", true, nullptr, {{1, {0}}, {6, MediaItemsTestText("Album")}},
       DAX_OK, -1, (1u << 1) | (1u << 6),
       [](const VelmoraIAPMediaItemView& i) {
         // The mask records that a parameter arrived, Present whether it holds a usable value. The
         // empty title therefore sets bit 1 but stays absent, and with album bit 6 the mask is
         // 0x42. The log marks an absent value with a minus sign.
         EXPECT_EQ(i.Title.Present, 0);
         EXPECT_EQ(i.AlbumTitle.Present, 1);
       },
       "-> -Title: ", nullptr, {}},
      {"now playing: zero numbers absent, bytes always present", true, nullptr,
       {{4, {0, 0, 0, 0}}, {7, {0, 0}}, {3, {0}}}, DAX_OK, -1, (1u << 4) | (1u << 7) | (1u << 3),
       [](const VelmoraIAPMediaItemView& i) {
         // Here too the mask has the bits of all three parameters, 0x10 + 0x80 + 0x08 = 0x98,
         // although two of the values count as absent.
         EXPECT_EQ(i.PlaybackDurationInMilliseconds.Present, 0);
         EXPECT_EQ(i.AlbumTrackNumber.Present, 0);
         EXPECT_EQ(i.Rating.Present, 1);
       },
       "-> +Rating: 0", nullptr, {}},
      {"a parameter twice: the second wins", true, nullptr,
       {{12, MediaItemsTestText("First")}, {12, MediaItemsTestText("Second")}}, DAX_OK, -1, 1u << 12,
       [](const VelmoraIAPMediaItemView& i) { EXPECT_STREQ(i.Artist.Value, "Second"); }, "-> +Artist: Second",
       nullptr, {}},
      {"a 64-bit parameter of 7 bytes: ignored, no line", true, nullptr, {{11, Bytes(7, 1)}}, DAX_OK, -1, 0,
       [](const VelmoraIAPMediaItemView& i) { EXPECT_EQ(i.ArtistPersistentIdentifier.Present, 0); }, nullptr,
       "ArtistPersistentIdentifier", {}},
      {"a text without NUL kept up to its length; id 20 and ids above 27: ignored", true, nullptr,
       {{14, {'a', 'b'}}, {20, {1}}, {28, {1}}, {40, {1}}}, DAX_OK, -1, 1u << 14,
       [](const VelmoraIAPMediaItemView& i) {
         // The view must give a terminated string although the parameter carries no NUL. Ids 20,
         // 28 and 40 leave no trace in the mask, which is bit 14 alone.
         EXPECT_EQ(i.AlbumArtist.Present, 1);
         EXPECT_STREQ(i.AlbumArtist.Value, "ab");
       },
       "-> +AlbumArtist: ab", "IsPartOfCompilation", {}},
      {"artwork id 0 in library mode: no artwork, no transfer", false, nullptr, {{26, {0}}}, DAX_OK, -1, 0,
       [](const VelmoraIAPMediaItemView& i) {
         EXPECT_EQ(i.Artwork.ByteCount, 0u);
         EXPECT_EQ(i.Artwork.Bytes, nullptr);
       },
       nullptr, "ArtworkFileTransferIdentifier: 0", {}},
      {"a new artwork id: pending, cover art armed", true, nullptr, {{0, kUid}, {4, kDuration}, {26, {9}}}, DAX_OK, 9,
       (1u << 0) | (1u << 4) | (1u << 26),
       [](const VelmoraIAPMediaItemView& i) {
         // The pending marker tells an image still to come from no image at all, which has a byte
         // count of 0.
         EXPECT_EQ(i.Artwork.ByteCount, kVelmoraIAPArtworkPending);
         EXPECT_EQ(i.Artwork.Bytes, nullptr);
       },
       "->  ArtworkFileTransferIdentifier: 9", nullptr, {}},
      {"an id already known as cover art", true,
       [](DaxIAP2& e) {
         // A transfer already initialised as cover art is not reported again: the identifier is -1
         // and the view shows no artwork, yet mask bit 26 is set because the parameter did arrive.
         DaxSharedRef<DaxIAP2FileTransfer> t;
         ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Make(&t), DAX_OK);
         ASSERT_EQ(t->Init_Coverart(9, 1, 1, nullptr), DAX_OK);
         ASSERT_EQ(e.AddFileTransfer(9, t), DAX_OK);
       },
       {{26, {9}}}, DAX_OK, -1, 1u << 26,
       [](const VelmoraIAPMediaItemView& i) { EXPECT_EQ(i.Artwork.ByteCount, 0u); },
       "->  ArtworkFileTransferIdentifier: 9 (already known)", nullptr, {}},
      {"an id held by a transfer of another kind", true,
       [](DaxIAP2& e) {
         // The caller gets the same answer as for known cover art; only the log line tells the two
         // cases apart.
         DaxSharedRef<DaxIAP2FileTransfer> t;
         ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Make(&t), DAX_OK);
         ASSERT_EQ(t->Init_Playlist(9, 7, 5, nullptr), DAX_OK);
         ASSERT_EQ(e.AddFileTransfer(9, t), DAX_OK);
       },
       {{26, {9}}}, DAX_OK, -1, 1u << 26,
       [](const VelmoraIAPMediaItemView& i) { EXPECT_EQ(i.Artwork.ByteCount, 0u); }, "already in use",
       "->  ArtworkFileTransferIdentifier: 9", {}},
      {"a later artwork id 0 replaces an earlier one", true, nullptr, {{26, {9}}, {26, {0}}}, DAX_OK, -1, 1u << 26,
       [](const VelmoraIAPMediaItemView& i) { EXPECT_EQ(i.Artwork.ByteCount, 0u); }, nullptr, nullptr, {}},
      {"a transfer the device set up first: START", true,
       [](DaxIAP2& e) {
         // Set up on a version 1 link, this transfer has no type yet. The media item supplies it,
         // and the loop below checks that it became cover art with the item's identifier.
         DaxSharedRef<DaxIAP2FileTransfer> t = SetUpByDevice(9);
         ASSERT_TRUE(t.get());
         ASSERT_EQ(t->State(), DaxIAP2FileTransfer::kStateSetupReceived);
         ASSERT_EQ(e.AddFileTransfer(9, t), DAX_OK);
       },
       {{0, kUid}, {26, {9}}}, DAX_OK, 9, (1u << 0) | (1u << 26),
       [](const VelmoraIAPMediaItemView& i) { EXPECT_EQ(i.Artwork.ByteCount, kVelmoraIAPArtworkPending); }, nullptr,
       nullptr, {{9, DaxIAP2FileTransfer::kStart}}},
      {"a cover art the device set up first with its type: START, not already known", true,
       [](DaxIAP2& e) {
         // The cover-art type alone must not make the identifier count as already known. What
         // matters is the state: this set-up still waits for its START.
         DaxSharedRef<DaxIAP2FileTransfer> t = SetUpByDevice(9, true);
         ASSERT_TRUE(t.get());
         ASSERT_EQ(t->State(), DaxIAP2FileTransfer::kStateSetupReceived);
         ASSERT_EQ(t->FileType(), DaxIAP2FileTransfer::kFileTypeCoverArt);
         ASSERT_EQ(e.AddFileTransfer(9, t), DAX_OK);
       },
       {{0, kUid}, {26, {9}}}, DAX_OK, 9, (1u << 0) | (1u << 26),
       [](const VelmoraIAPMediaItemView& i) { EXPECT_EQ(i.Artwork.ByteCount, kVelmoraIAPArtworkPending); },
       "->  ArtworkFileTransferIdentifier: 9", "already known", {{9, DaxIAP2FileTransfer::kStart}}},
      {"an entry not waiting for its owner: 13", true,
       [](DaxIAP2& e) { ASSERT_EQ(e.AddFileTransfer(9, DaxSharedRef<DaxIAP2FileTransfer>()), DAX_OK); },
       {{26, {9}}}, DAXERR_NOT_AVAILABLE, 9, 1u << 26, nullptr,
       "OnMediaItem: error state of cover art transfer with id = 9", nullptr, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh engine, because a transfer armed under identifier 9 would stay in the
    // table and change the result of the next row that names 9.
    MediaItemsRig rig;
    ASSERT_EQ(rig.created, DAX_OK);
    // A fatal assertion inside a table function ends only that function, so the rest of the row
    // still runs.
    if (c.table) c.table(rig.engine);
    Bytes bytes = MediaItemsTestGroup(c.params);
    DaxIAP2Message::Group group;
    ASSERT_EQ(group.Decode(bytes.data(), bytes.size()), DAX_OK);
    VelmoraIAPMediaItemView item{};
    // Both outputs start with values no row expects, so OnMediaItem has to write them. The 7-byte
    // parameter row, for instance, passes only if the mask is reset to 0 and not just added to.
    int32_t artwork_id = 1234;
    uint64_t mask = 0xFFFF;
    // Starts after the table is filled, so lines logged by that preparation do not count towards
    // the exact counts below.
    LogCapture log;
    DaxIAP2Texts texts;
    // The mask pointer selects the mode: null means library, non-null means now playing.
    EXPECT_EQ(rig.engine.OnMediaItem(group, &texts, &item, &artwork_id, c.now_playing ? &mask : nullptr), c.result);
    EXPECT_EQ(artwork_id, c.artwork_id);
    if (c.now_playing) { EXPECT_EQ(mask, c.mask); }
    if (c.check) c.check(item);
    if (c.line) { EXPECT_EQ(log.Count(c.line), 1u) << c.line; }
    if (c.absent_line) { EXPECT_EQ(log.Count(c.absent_line), 0u) << c.absent_line; }
    // The failing row also reports 9, but its table entry is an empty reference with nothing to
    // inspect. The rows that get here all carry kUid, hence the fixed identifier expected below.
    if (c.artwork_id >= 0 && c.result == DAX_OK) {
      DaxSharedRef<DaxIAP2FileTransfer> armed;
      ASSERT_EQ(rig.engine.FindFileTransfer(static_cast<uint8_t>(c.artwork_id), &armed), DAX_OK);
      EXPECT_EQ(armed->FileType(), DaxIAP2FileTransfer::kFileTypeCoverArt);
      EXPECT_EQ(armed->GetUID(), 0x1122334455667788ull);
      EXPECT_EQ(rig.engine.IsCoverArtTransfer(static_cast<uint8_t>(c.artwork_id)), 1);
    } else if (!c.table) {
      // Nothing may be armed for rows that report no artwork. With 9 followed by 0, this shows
      // that arming waits until all parameters are read, since 9 must not be left in the table.
      EXPECT_EQ(rig.engine.FindFileTransfer(9, nullptr), DAXERR_NOT_FOUND);
    }
    // The START crosses the link asynchronously, so the test waits until enough datagrams have
    // arrived and then compares them exactly. Rows expecting none are compared at once.
    if (!c.sent.empty()) { EXPECT_TRUE(Eventually([&] { return rig.device.Taken(2).size() >= c.sent.size(); })); }
    EXPECT_EQ(rig.device.Taken(2), c.sent);
  }
}

TEST(Iap2MediaItemsTest, ArmedTransferKeepsTheItemsDuration) {
  MediaItemsRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  // The duration comes before the identifiers, and the mask is null below, so this covers arming
  // in library mode. With no set-up from the device yet, the state is kStateArmed.
  Bytes bytes = MediaItemsTestGroup({{4, MediaItemsTestBig(215000, 4)}, {0, MediaItemsTestBig(77, 8)}, {26, {3}}});
  DaxIAP2Message::Group group;
  ASSERT_EQ(group.Decode(bytes.data(), bytes.size()), DAX_OK);
  VelmoraIAPMediaItemView item{};
  int32_t artwork_id = 0;
  DaxIAP2Texts texts;
  ASSERT_EQ(rig.engine.OnMediaItem(group, &texts, &item, &artwork_id, nullptr), DAX_OK);
  DaxSharedRef<DaxIAP2FileTransfer> armed;
  ASSERT_EQ(rig.engine.FindFileTransfer(3, &armed), DAX_OK);
  EXPECT_EQ(armed->State(), DaxIAP2FileTransfer::kStateArmed);
  EXPECT_EQ(armed->GetUID(), 77u);
  EXPECT_EQ(armed->Duration(), 215000u);
}

TEST(Iap2MediaItemsTest, LibraryLinesGoToTheirOwnLogger) {
  MediaItemsRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  Bytes bytes = MediaItemsTestGroup({{1, MediaItemsTestText("Song")}});
  DaxIAP2Message::Group group;
  ASSERT_EQ(group.Decode(bytes.data(), bytes.size()), DAX_OK);
  // One engine serves both modes, as a title alone touches no transfer. The capture is renewed on
  // each pass, so each line must appear exactly once per mode.
  for (bool now_playing : {false, true}) {
    SCOPED_TRACE(now_playing ? "now playing" : "library");
    LogCapture log;
    VelmoraIAPMediaItemView item{};
    int32_t artwork_id = 0;
    uint64_t mask = 0;
    DaxIAP2Texts texts;
    ASSERT_EQ(rig.engine.OnMediaItem(group, &texts, &item, &artwork_id, now_playing ? &mask : nullptr), DAX_OK);
    std::vector<LogCapture::Line> lines = log.Matching("OnMediaItem() - np = ");
    std::vector<LogCapture::Line> title = log.Matching("-> +Title: Song");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(title.size(), 1u);
    // The main line and the field lines must agree on the logger: library decoding uses the
    // medialibupd child, now playing its parent.
    const char* category = now_playing ? "Velmora/iAP/iAP2/protocol" : "Velmora/iAP/iAP2/protocol/medialibupd";
    EXPECT_EQ(lines[0].category, category);
    EXPECT_EQ(title[0].category, category);
    EXPECT_NE(lines[0].text.find(now_playing ? "np = 1" : "np = 0"), std::string::npos);
  }
}

TEST(Iap2MediaItemsTest, MediaPlaylistTable) {
  const struct {
    const char* name;
    Bytes data;
    VelmoraError result;
    std::function<void(const VelmoraIAPMediaPlaylistView&, int32_t)> check;
  } kCases[] = {
      {"every field, content by transfer, contained items id",
       MediaItemsTestGroup({{0, MediaItemsTestBig(5, 8)},
                            {1, MediaItemsTestText("Road")},
                            {2, MediaItemsTestBig(4, 8)},
                            {3, {1}},
                            {4, {0}},
                            {5, {12}},
                            {6, {2}},
                            {7, {}},
                            {8, {1}}}),
       DAX_OK,
       [](const VelmoraIAPMediaPlaylistView& p, int32_t id) {
         EXPECT_EQ(p.PersistentIdentifier.Value, 5u);
         EXPECT_STREQ(p.Name.Value, "Road");
         EXPECT_EQ(p.ParentPersistentIdentifier.Present, 1);
         EXPECT_EQ(p.Flag1.Value, 1);
         EXPECT_EQ(p.Flag2.Present, 1);
         // A flag byte of 0 is a present value of false, not a missing flag.
         EXPECT_EQ(p.Flag2.Value, 0);
         EXPECT_EQ(p.Flag3.Value, 1);
         // Content pending and identifier 12 both come from parameter 5, which names the transfer
         // that will bring the contained items.
         EXPECT_TRUE(VelmoraIAPIsContentPending(p));
         EXPECT_EQ(id, 12);
       }},
      {"misfitting lengths skipped", MediaItemsTestGroup({{0, Bytes(7, 1)}, {1, {}}, {3, {1, 1}}, {5, {1, 2}}}), DAX_OK,
       [](const VelmoraIAPMediaPlaylistView& p, int32_t id) {
         // A parameter of the wrong length is skipped without failing the call: 7 bytes for a
         // 64-bit identifier, no bytes for a name, 2 bytes for a flag or a transfer identifier.
         EXPECT_EQ(p.PersistentIdentifier.Present, 0);
         EXPECT_EQ(p.Name.Present, 0);
         EXPECT_EQ(p.Flag1.Present, 0);
         EXPECT_FALSE(VelmoraIAPIsContentPending(p));
         EXPECT_EQ(id, -1);
       }},
      {"no parameters: untouched", {}, DAX_OK,
       [](const VelmoraIAPMediaPlaylistView& p, int32_t id) {
         EXPECT_EQ(p.PersistentIdentifier.Present, 0);
         EXPECT_EQ(id, -1);
       }},
      {"undecodable", {0, 9, 0}, DAXERR_CORRUPT, nullptr},
  };
  // One engine is enough for all rows, since only the first names a usable transfer identifier and
  // no later row can collide with it.
  MediaItemsRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPMediaPlaylistView playlist{};
    // Starts at -1 because the decoder is expected to leave it alone when no usable identifier
    // arrives, unlike the artwork identifier of OnMediaItem.
    int32_t contained = -1;
    DaxIAP2Texts texts;
    EXPECT_EQ(rig.engine.OnMediaPlaylist(c.data.data(), c.data.size(), &texts, &playlist, &contained), c.result);
    if (c.check) c.check(playlist, contained);
  }
}

TEST(Iap2MediaItemsTest, ContainedItemsIdInUseIsNotReported) {
  MediaItemsRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  DaxSharedRef<DaxIAP2FileTransfer> t;
  ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Make(&t), DAX_OK);
  // Takes identifier 12 before the playlist names it. The same parameter reports 12 in the table
  // test above; here the call still succeeds, but contained stays at -1.
  ASSERT_EQ(t->Init_Playlist(12, 7, 5, nullptr), DAX_OK);
  ASSERT_EQ(rig.engine.AddFileTransfer(12, t), DAX_OK);
  Bytes data = MediaItemsTestGroup({{5, {12}}});
  VelmoraIAPMediaPlaylistView playlist{};
  int32_t contained = -1;
  DaxIAP2Texts texts;
  EXPECT_EQ(rig.engine.OnMediaPlaylist(data.data(), data.size(), &texts, &playlist, &contained), DAX_OK);
  EXPECT_EQ(contained, -1);
}

}  // namespace
}  // namespace dax_iap_test
