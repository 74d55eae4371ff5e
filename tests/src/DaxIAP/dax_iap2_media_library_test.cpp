// The engine's media-library messages on an engine linked to a scripted
// device, delivered as the control thread delivers them: the libraries the
// device announces reach the listener in order, and what cannot be read
// gets its result.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxIAP2Packet.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "allocation_counter.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

Bytes LibraryTestGroup(const std::vector<Iap2Param>& params) {
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}
Bytes LibraryTestText(const std::string& text, bool nul = true) {
  Bytes out(text.begin(), text.end());
  if (nul) out.push_back(0);
  return out;
}
Bytes LibraryTestLibrary(const std::string& name, const std::string& id, std::vector<uint8_t> type) {
  return LibraryTestGroup({{0, LibraryTestText(name)}, {1, LibraryTestText(id)}, {2, type}});
}

VelmoraError LibraryTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

TEST(Iap2MediaLibraryTest, InformationTable) {
  const struct {
    const char* name;
    std::vector<Iap2Param> params;
    VelmoraError listener_answer;
    VelmoraError result;
    std::vector<std::string> calls;
  } kCases[] = {
      {"two libraries, in order",
       {{0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})}, {0, LibraryTestLibrary("Radio", "R-2", {2})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1", "OnMediaLibraryInformation Radio R-2 2"}},
      {"an unknown parameter is skipped",
       {{5, {1, 2}}, {0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1"}},
      {"a repeated sub-parameter: the first counts",
       {{0, LibraryTestGroup({{0, LibraryTestText("A")}, {0, LibraryTestText("B")}, {1, LibraryTestText("U")},
                              {2, {1}}, {2, {2}}})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation A U 1"}},
      {"a name without its NUL is read within its length",
       {{0, LibraryTestGroup({{0, LibraryTestText("Phone", false)}, {1, LibraryTestText("U")}, {2, {1}}})}},
       DAX_OK,
       DAX_OK,
       {"OnMediaLibraryInformation Phone U 1"}},
      {"the first library reported, the second without type: 38",
       {{0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})},
        {0, LibraryTestGroup({{0, LibraryTestText("B")}, {1, LibraryTestText("U")}})}},
       DAX_OK,
       DAXERR_CORRUPT,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1"}},
      {"an empty identifier parameter: 38",
       {{0, LibraryTestGroup({{0, LibraryTestText("A")}, {1, {}}, {2, {1}}})}},
       DAX_OK,
       DAXERR_CORRUPT,
       {}},
      {"a 2-byte type: 38", {{0, LibraryTestLibrary("A", "U", {0, 1})}}, DAX_OK, DAXERR_CORRUPT, {}},
      {"an undecodable group: 38", {{0, {0, 9, 0}}}, DAX_OK, DAXERR_CORRUPT, {}},
      {"the listener's error ends the message",
       {{0, LibraryTestLibrary("iPhone", "LOCAL-1", {1})}, {0, LibraryTestLibrary("Radio", "R-2", {2})}},
       DAXERR_OUT_OF_MEMORY,
       DAXERR_OUT_OF_MEMORY,
       {"OnMediaLibraryInformation iPhone LOCAL-1 1"}},
      {"no parameters", {}, DAX_OK, DAX_OK, {}},
  };
  for (const auto& c : kCases) {
    Iap2EngineRig rig;
    ASSERT_EQ(rig.Create(), DAX_OK) << c.name;
    rig.listener.answer = c.listener_answer;
    EXPECT_EQ(LibraryTestDeliver(rig, Iap2ControlMessage(0x4C01, c.params)), c.result) << c.name;
    std::vector<std::string> calls;
    for (const std::string& call : rig.listener.Calls())
      if (call.compare(0, 25, "OnMediaLibraryInformation") == 0) calls.push_back(call);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

Bytes LibraryTestBig(uint64_t value, int bytes) {
  Bytes out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}
/// A library media item: its persistent identifier and title (with its
/// NUL or, nul false, without).
Bytes LibraryTestItem(uint64_t id, const std::string& title, bool nul = true) {
  return LibraryTestGroup({{0, LibraryTestBig(id, 8)}, {1, LibraryTestText(title, nul)}});
}
/// A playlist: its identifier, and a contained-items transfer or the
/// content marker.
Bytes LibraryTestPlaylist(uint64_t id, int transfer = -1, bool content = false) {
  std::vector<Iap2Param> params = {{0, LibraryTestBig(id, 8)}, {1, LibraryTestText("P")}};
  if (transfer >= 0) params.push_back({5, {static_cast<uint8_t>(transfer)}});
  if (content) params.push_back({7, {}});
  return LibraryTestGroup(params);
}
Bytes LibraryTestSetup(uint8_t id, uint64_t size, uint16_t type, uint64_t uid, const std::string& name) {
  Bytes out = {id, DaxIAP2FileTransfer::kSetup};
  Bytes more = LibraryTestBig(size, 8);
  out.insert(out.end(), more.begin(), more.end());
  more = LibraryTestBig(type, 2);
  out.insert(out.end(), more.begin(), more.end());
  more = LibraryTestBig(uid, 8);
  out.insert(out.end(), more.begin(), more.end());
  out.insert(out.end(), name.begin(), name.end());
  return out;
}
/// A playlist-content transfer's bytes: the header announcing `announced`
/// items, then one entry per title.
Bytes LibraryTestContent(uint32_t announced, const std::vector<std::string>& titles, bool nul = true) {
  Bytes out(16, 0);
  Bytes n = LibraryTestBig(announced, 4);
  std::copy(n.begin(), n.end(), out.begin() + 4);
  uint64_t id = 1000;
  for (const std::string& title : titles) {
    Bytes item = LibraryTestItem(id++, title, nul);
    Bytes head = LibraryTestBig(item.size() + 4, 2);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), {0, 2});
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

/// The listener keeps every update it is handed.
class LibraryTestListener : public RecordingDeviceListener {
 public:
  VelmoraError OnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& update) override {
    {
      std::lock_guard<std::mutex> lock(m_updates_mutex);
      m_updates.push_back(update);
    }
    return RecordingDeviceListener::OnMediaLibraryUpdate(update);
  }
  std::vector<DaxSharedRef<MediaLibraryUpdateInfo>> Updates() {
    std::lock_guard<std::mutex> lock(m_updates_mutex);
    return m_updates;
  }
  /// Each update as "<revision> items=<n> playlists=<n> progress=<p>".
  std::vector<std::string> Summaries() {
    std::vector<std::string> out;
    for (const auto& u : Updates()) {
      std::string line = u->MediaLibraryRevision.Present ? u->MediaLibraryRevision.Value : "-";
      line += " items=" + std::to_string(u->MediaItems.Count) + " playlists=" + std::to_string(u->MediaPlaylists.Count);
      line += " progress=" + (u->MediaLibraryUpdateProgress.Present ? std::to_string(u->MediaLibraryUpdateProgress.Value)
                                                                     : std::string("-"));
      out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex m_updates_mutex;
  std::vector<DaxSharedRef<MediaLibraryUpdateInfo>> m_updates;
};

/// An engine whose file-transfer session has version 2, its listener
/// keeping the updates; split: the split option set.
struct LibraryRig {
  explicit LibraryRig(bool split = false) {
    DaxCreateOptions(&options);
    if (split) options->SetOption(DAXOPTION_IAP_SPLIT, "1");
    rig.options = options;
    rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4C04);
    created = rig.engine.Create(&rig.open, rig.record, options, &listener);
  }
  ~LibraryRig() {
    rig.Stop();
    DaxSafeRelease(options);
  }
  VelmoraError Update(const std::vector<Iap2Param>& params) {
    return LibraryTestDeliver(rig, Iap2ControlMessage(0x4C04, params));
  }
  VelmoraError Feed(const Bytes& datagram) { return rig.engine.OnFileTransfer(datagram.data(), datagram.size()); }
  /// The device sends a whole transfer: its set-up, then one FIRSTANDONLY.
  void Transfer(uint8_t id, uint16_t type, uint64_t uid, const Bytes& bytes) {
    ASSERT_EQ(Feed(LibraryTestSetup(id, bytes.size(), type, uid, "LIB")), DAX_OK);
    Bytes only = {id, DaxIAP2FileTransfer::kFirstAndOnly};
    only.insert(only.end(), bytes.begin(), bytes.end());
    ASSERT_EQ(Feed(only), DAX_OK);
  }
  IDaxOptions* options = nullptr;
  Iap2EngineRig rig;
  LibraryTestListener listener;
  VelmoraError created;
};

const Iap2Param kLibraryTestLib = {0, LibraryTestText("LIB")};
Iap2Param LibraryTestRevision(const std::string& r) { return {1, LibraryTestText(r)}; }
Iap2Param LibraryTestProgress(uint8_t p) { return {7, {p}}; }

TEST(Iap2MediaLibraryTest, AnUpdateWithoutTransfersIsDeliveredBeforeTheHandlerReturns) {
  LibraryRig r;
  ASSERT_EQ(r.created, DAX_OK);
  ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("1"), {2, LibraryTestItem(1, "One")},
                      {2, LibraryTestItem(2, "Two")}, {4, LibraryTestBig(77, 8)}, {5, LibraryTestBig(78, 8)},
                      {6, {}}, LibraryTestProgress(40), {8, {1}}, {9, {0}}}),
            DAX_OK);
  auto updates = r.listener.Updates();
  ASSERT_EQ(updates.size(), 1u);
  const MediaLibraryUpdateInfo& u = *updates[0];
  EXPECT_STREQ(u.MediaLibraryUniqueIdentifier.Value, "LIB");
  ASSERT_EQ(u.MediaItems.Count, 2u);
  EXPECT_STREQ(u.MediaItems.Items[1].Title.Value, "Two");
  ASSERT_EQ(u.MediaItemDeletePersistentIdentifiers.Count, 1u);
  EXPECT_EQ(u.MediaItemDeletePersistentIdentifiers.Items[0], 77u);
  ASSERT_EQ(u.MediaPlaylistDeletePersistentIdentifier.Count, 1u);
  EXPECT_EQ(u.MediaPlaylistDeletePersistentIdentifier.Items[0], 78u);
  EXPECT_EQ(u.MediaLibraryReset, 1);
  EXPECT_EQ(u.MediaLibraryUpdateProgress.Value, 40);
  EXPECT_EQ(u.MediaLibraryIsHidingRemoteItems.Value, 1);
  EXPECT_EQ(u.PlayAllSongsCapable.Present, 1);

  // Without parameters: an empty update.
  ASSERT_EQ(r.Update({}), DAX_OK);
  EXPECT_EQ(r.listener.Summaries().back(), "- items=0 playlists=0 progress=-");
  // An item group that cannot be read drops the message: 38, nothing more.
  EXPECT_EQ(r.Update({kLibraryTestLib, {2, {0, 9, 0}}}), DAXERR_CORRUPT);
  EXPECT_EQ(r.listener.Updates().size(), 2u);
}

// A waits for the item list of its playlist (transfer 200), B needs none:
// B is queued behind A and both are delivered, A first, when 200 finishes.
TEST(Iap2MediaLibraryTest, UpdatesWaitForTheirPlaylistsInTheDevicesOrder) {
  for (bool split : {false, true}) {
    LibraryRig r(split);
    ASSERT_EQ(r.created, DAX_OK);
    ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("A"), {2, LibraryTestItem(1, "One")},
                        {3, LibraryTestPlaylist(500, 200)}, LibraryTestProgress(100)}),
              DAX_OK);
    ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("B"), {2, LibraryTestItem(2, "Two")}}), DAX_OK);
    EXPECT_EQ(r.rig.engine.HeldBackLibraryUpdates(), 2u);
    // With the split option the complete part of each update goes at once
    // (A's items with its waiting playlist listed empty, A's progress shown
    // as 99; B's item); the texts of the whole stay with the update.
    std::vector<std::string> early =
        split ? std::vector<std::string>{"- items=1 playlists=1 progress=99", "- items=1 playlists=0 progress=-"}
              : std::vector<std::string>{};
    EXPECT_EQ(r.listener.Summaries(), early) << split;
    Bytes list = LibraryTestBig(11, 8);
    Bytes second = LibraryTestBig(12, 8);
    list.insert(list.end(), second.begin(), second.end());
    r.Transfer(200, 4, 500, list);
    std::vector<std::string> expected = early;
    if (split) {
      // A's playlist once complete, then A's remainder with 100, then B's.
      expected.insert(expected.end(), {"- items=0 playlists=1 progress=99", "A items=0 playlists=0 progress=100",
                                       "B items=0 playlists=0 progress=-"});
    } else {
      expected.insert(expected.end(), {"A items=1 playlists=1 progress=100", "B items=1 playlists=0 progress=-"});
    }
    EXPECT_EQ(r.listener.Summaries(), expected) << split;
    auto updates = r.listener.Updates();
    ASSERT_EQ(updates.size(), expected.size());
    const MediaLibraryUpdateInfo& a = *updates[split ? 2 : 0];
    ASSERT_EQ(a.MediaPlaylists.Count, 1u);
    ASSERT_EQ(a.MediaPlaylists.Items[0].ItemIdentifiers.Count, 2u);
    EXPECT_EQ(a.MediaPlaylists.Items[0].ItemIdentifiers.Items[1], 12u);
    EXPECT_EQ(r.rig.engine.HeldBackLibraryUpdates(), 0u);
    // The queue drained: the next update goes at once.
    ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("C")}), DAX_OK);
    EXPECT_EQ(r.listener.Summaries().back(), "C items=0 playlists=0 progress=-");
  }
}

// A playlist's content comes by a transfer the device sets up after the
// update (matched by playlist and library): the announced count bounds
// the items, and the update completes.
TEST(Iap2MediaLibraryTest, PlaylistContentCompletesItsUpdate) {
  LibraryRig r;
  ASSERT_EQ(r.created, DAX_OK);
  ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("A"), {3, LibraryTestPlaylist(600, -1, true)}}), DAX_OK);
  EXPECT_EQ(r.rig.engine.QueuedFileTransfers(), 1u);
  EXPECT_TRUE(r.listener.Updates().empty());
  // Announcing 2 items, carrying 3: 2 items.
  r.Transfer(150, 7, 600, LibraryTestContent(2, {"x", "y", "z"}));
  auto updates = r.listener.Updates();
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0]->MediaPlaylists.Count, 1u);
  const VelmoraIAPMediaPlaylistView& playlist = updates[0]->MediaPlaylists.Items[0];
  ASSERT_EQ(playlist.MediaItems.Count, 2u);
  EXPECT_STREQ(playlist.MediaItems.Items[1].Title.Value, "y");
  EXPECT_EQ(r.rig.engine.QueuedFileTransfers(), 0u);
}

// Texts without their NUL, each in a group of its own that is gone (or
// decoded anew for the next entry) long before the update is stored:
// every one reaches the listener whole.
TEST(Iap2MediaLibraryTest, TextsWithoutTheirNulOutliveTheGroupsTheyCameFrom) {
  LibraryRig r;
  ASSERT_EQ(r.created, DAX_OK);
  ASSERT_EQ(r.Update({{0, LibraryTestText("LIB", false)},
                      {2, LibraryTestItem(1, "One", false)},
                      {2, LibraryTestItem(2, "Two", false)},
                      {3, LibraryTestGroup({{0, LibraryTestBig(600, 8)}, {7, {}}, {1, LibraryTestText("Mix", false)}})},
                      {1, LibraryTestText("R1", false)}}),
            DAX_OK);
  r.Transfer(150, 7, 600, LibraryTestContent(3, {"x", "yy", "zzz"}, false));
  auto updates = r.listener.Updates();
  ASSERT_EQ(updates.size(), 1u);
  const MediaLibraryUpdateInfo& u = *updates[0];
  EXPECT_STREQ(u.MediaLibraryUniqueIdentifier.Value, "LIB");
  EXPECT_STREQ(u.MediaLibraryRevision.Value, "R1");
  ASSERT_EQ(u.MediaItems.Count, 2u);
  EXPECT_STREQ(u.MediaItems.Items[0].Title.Value, "One");
  EXPECT_STREQ(u.MediaItems.Items[1].Title.Value, "Two");
  ASSERT_EQ(u.MediaPlaylists.Count, 1u);
  const VelmoraIAPMediaPlaylistView& playlist = u.MediaPlaylists.Items[0];
  EXPECT_STREQ(playlist.Name.Value, "Mix");
  ASSERT_EQ(playlist.MediaItems.Count, 3u);
  EXPECT_STREQ(playlist.MediaItems.Items[0].Title.Value, "x");
  EXPECT_STREQ(playlist.MediaItems.Items[1].Title.Value, "yy");
  EXPECT_STREQ(playlist.MediaItems.Items[2].Title.Value, "zzz");
}

// Transfers a playlist waits for that end without reaching it (an
// identifier below 127 refused at completion, a content transfer under
// 127 dropped, a cancelled content transfer) release their playlists:
// every later update is still delivered.
TEST(Iap2MediaLibraryTest, APlaylistWhoseTransferEndsBadlyNoLongerHoldsTheLibrary) {
  LogCapture log;
  LibraryRig r;
  ASSERT_EQ(r.created, DAX_OK);
  ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("A"), {3, LibraryTestPlaylist(1, 100)},
                      {3, LibraryTestPlaylist(2, 120)}}),
            DAX_OK);
  ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("B"), {3, LibraryTestPlaylist(3, -1, true)}}), DAX_OK);
  ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("C"), {3, LibraryTestPlaylist(4, -1, true)}}), DAX_OK);
  ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("D")}), DAX_OK);
  EXPECT_TRUE(r.listener.Updates().empty());
  r.Transfer(100, 4, 1, LibraryTestBig(9, 8));
  r.Transfer(120, 4, 2, LibraryTestBig(9, 8));
  // The identifiers below 127 answer 11 as they always did.
  EXPECT_EQ(r.rig.engine.OnPlaylistTransferComplete(100, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(r.listener.Summaries(), (std::vector<std::string>{"A items=0 playlists=2 progress=-"}));
  r.Transfer(110, 7, 3, LibraryTestContent(1, {"x"}));  // content under 127: dropped
  EXPECT_EQ(r.listener.Summaries().size(), 2u);
  ASSERT_EQ(r.Feed(LibraryTestSetup(160, 64, 7, 4, "LIB")), DAX_OK);
  ASSERT_EQ(r.Feed({160, DaxIAP2FileTransfer::kCancel}), DAX_OK);
  EXPECT_EQ(r.listener.Summaries(),
            (std::vector<std::string>{"A items=0 playlists=2 progress=-", "B items=0 playlists=1 progress=-",
                                      "C items=0 playlists=1 progress=-", "D items=0 playlists=0 progress=-"}));
  EXPECT_EQ(r.rig.engine.HeldBackLibraryUpdates(), 0u);
  EXPECT_EQ(log.Count("goes on without it"), 4u);
}

// Counts the device announces bound nothing the bytes cannot hold: a
// 16-byte content announcing 4,709,393 items allocates a few KB at most;
// more than 65,535 entries are all counted.
TEST(Iap2MediaLibraryTest, ContentCountsAreBoundedByTheirBytesAndCountedInThirtyTwoBits) {
  {
    LibraryRig r;
    ASSERT_EQ(r.created, DAX_OK);
    ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("A"), {3, LibraryTestPlaylist(7, -1, true)}}), DAX_OK);
    Bytes header = LibraryTestContent(4709393, {});
    ASSERT_EQ(r.Feed(LibraryTestSetup(150, header.size(), 7, 7, "LIB")), DAX_OK);  // matched: START
    Bytes only = {150, DaxIAP2FileTransfer::kFirstAndOnly};
    only.insert(only.end(), header.begin(), header.end());
    {
      CountingWindow window;
      ASSERT_EQ(r.Feed(only), DAX_OK);
      EXPECT_LE(window.Count(), 16u);
    }
    // The update completed with an empty content.
    ASSERT_EQ(r.listener.Updates().size(), 1u);
    EXPECT_EQ(r.listener.Updates()[0]->MediaPlaylists.Items[0].MediaItems.Count, 0u);
  }
  LibraryRig r;
  ASSERT_EQ(r.created, DAX_OK);
  ASSERT_EQ(r.Update({kLibraryTestLib, LibraryTestRevision("A"), {3, LibraryTestPlaylist(600, -1, true)}}), DAX_OK);
  std::vector<std::string> titles(70000, "t");
  Bytes content = LibraryTestContent(70000, titles);
  ASSERT_LT(content.size(), DaxIAP2FileTransfer::kMaxTransferSize);
  r.Transfer(150, 7, 600, content);
  auto updates = r.listener.Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]->MediaPlaylists.Items[0].MediaItems.Count, 70000u);
}

}  // namespace
}  // namespace dax_iap_test
