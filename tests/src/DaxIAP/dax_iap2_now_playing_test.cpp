// Now playing in the engine, on an engine linked to a scripted device with
// the real audio reader and a recording track behind it: the updates the
// device is asked for, what each NowPlayingUpdate changes in the packed play
// status (checked byte for byte at the track), what the device object
// hears, and the seek flag read from another thread while updates arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxIAP2Packet.h"
#include "DaxIAPPlayStatus.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"
#include "recording_track.h"
#include "transport/DaxIAPAudioReader.h"

namespace dax_iap_test {
namespace {

Bytes NowPlayingTestGroup(const std::vector<Iap2Param>& params) {
  // Builds a whole control message and drops its 6 header bytes, which leaves the encoded
  // parameters alone. That is the form a group takes as the data of an outer parameter.
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}
Bytes NowPlayingTestBig(uint64_t value, int bytes) {
  Bytes out;
  // Writes the highest byte first: 61000 in 4 bytes gives 0, 0, 0xEE, 0x48. shift has to be
  // signed, since the loop ends when it drops from 0 to -8.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}
Bytes NowPlayingTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  // Text travels with its terminating zero, so "Music" becomes 6 bytes.
  out.push_back(0);
  return out;
}
/// The 64-bit FNV-1a hash, written out here as the standard gives it.
uint64_t NowPlayingTestFnv(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  // Read as unsigned, so a byte above 127 is not sign-extended into the upper bits of the hash.
  // The multiplication is meant to wrap at 64 bits.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

/// The engine with an audio reader and an attached recording track. version
/// 1 sets the configuration flag that asks for file-transfer version 1.
struct NowPlayingRig {
  explicit NowPlayingRig(uint8_t version = 2, bool hash = false) : reader(&rig.transport) {
    DaxCreateOptions(&options);
    if (hash) options->SetOption(DAXOPTION_IAP_TRACK_HASH, "1");
    rig.options = options;
    rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x5001);
    // Flag bit 0x08 in the pool is what selects version 1. Without the entry the engine runs on
    // version 2, as the tests of the queue transfer rely on.
    if (version == 1) rig.pool.U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x08);
    // The engine's record gets the reader before Create runs, although the reader itself is
    // created and attached to the track only afterwards.
    rig.record.audio_reader = &reader;
    // Each step runs only if the ones before it succeeded, so created keeps the first error and is
    // DAX_OK only for a complete set-up. Tests assert it before they use the rig.
    created = rig.Create();
    if (!created) created = reader.Create(0);
    uint32_t count = 0;
    if (!created) created = reader.Attach(&track, &count);
  }
  ~NowPlayingRig() {
    // The engine stops first because it holds a pointer to the reader. The options, which the rig
    // also points to, are released last.
    rig.Stop();
    reader.Delete();
    DaxSafeRelease(options);
  }
  /// Hands the engine one control message, as the control thread does.
  VelmoraError Deliver(const Bytes& message) {
    DaxIAP2Packet* p = new DaxIAP2Packet();
    p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
    // Called directly on the test's thread, so the play status, the item and the recorded calls
    // can be checked as soon as Deliver returns.
    VelmoraError result = rig.engine.OnPacket(p);
    // Gives up the test's own reference; the result was saved before, and an engine that wants to
    // keep the packet needs a reference of its own.
    p->Release();
    return result;
  }
  VelmoraError Playback(const std::vector<Iap2Param>& attributes) {
    // Parameter 1 of the update carries the playback attributes and parameter 0, used by Item, the
    // media item. Each helper sends just one of the two.
    return Deliver(Iap2ControlMessage(0x5001, {{1, NowPlayingTestGroup(attributes)}}));
  }
  VelmoraError Item(const std::vector<Iap2Param>& attributes) {
    return Deliver(Iap2ControlMessage(0x5001, {{0, NowPlayingTestGroup(attributes)}}));
  }
  /// The now-playing calls the device object heard.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    // Keeps the order of the calls but drops those unrelated to now playing, such as what the
    // device object hears while the engine links, so tests can compare the whole list.
    for (const std::string& call : rig.listener.Calls())
      if (call.find("NowPlaying") != std::string::npos || call.find("Shuffle") != std::string::npos ||
          call.find("Repeat") != std::string::npos)
        out.push_back(call);
    return out;
  }

  // Declared before reader because the constructor hands the reader the address of rig.transport.
  // Members are destroyed in reverse order, so the transport also outlives the reader.
  Iap2EngineRig rig;
  RecordingTrack track;
  DaxIAPAudioReader reader;
  IDaxOptions* options = nullptr;
  VelmoraError created;
};

// Each row: playback-attribute groups delivered in order, what the device
// object hears, and how the play status differs from the one at creation.
TEST(Iap2NowPlayingTest, PlaybackAttributesTable) {
  using Edit = std::function<void(DaxIAPPlayStatus&)>;
  // groups holds one message per inner list, and edit turns a fresh play status into the expected
  // one. An edit that does nothing means that the record ends as it began, as for status 0 after
  // playing. A null line skips the check of the log.
  const struct {
    const char* name;
    std::vector<std::vector<Iap2Param>> groups;
    std::vector<std::string> calls;
    Edit edit;
    const char* line;
  } kCases[] = {
      {"status 1 is playing", {{{0, {1}}}}, {}, [](DaxIAPPlayStatus& s) { s.state = kDaxIAPPlayPlaying; },
       "-> Status: 1"},
      {"status 2 is paused", {{{0, {2}}}}, {}, [](DaxIAPPlayStatus& s) { s.state = kDaxIAPPlayPaused; }, nullptr},
      {"status 3 is fast forward", {{{0, {3}}}}, {}, [](DaxIAPPlayStatus& s) { s.state = kDaxIAPPlayFastForward; },
       nullptr},
      {"status 4 is rewind", {{{0, {4}}}}, {}, [](DaxIAPPlayStatus& s) { s.state = kDaxIAPPlayRewind; }, nullptr},
      {"status 0 after playing is stopped", {{{0, {1}}}, {{0, {0}}}}, {}, [](DaxIAPPlayStatus&) {}, nullptr},
      {"status 7 keeps the state, and is logged", {{{0, {1}}}, {{0, {7}}}}, {},
       [](DaxIAPPlayStatus& s) { s.state = kDaxIAPPlayPlaying; }, "-> Status: 7"},
      {"elapsed time, speed times ten, set-elapsed available",
       {{{1, NowPlayingTestBig(61000, 4)}, {12, {0, 15}}, {13, {1}}}}, {},
       [](DaxIAPPlayStatus& s) {
         // Elapsed time is stored as sent. The speed bytes 0, 15 are read as 15 and stored times
         // ten, as 150.
         s.position_ms = 61000;
         s.speed = 150;
         s.seek = 1;
       },
       "-> PlaybackSpeed: 15 (* 10)"},
      {"queue index and count: the device object hears the playback",
       {{{2, NowPlayingTestBig(4, 4)}, {3, NowPlayingTestBig(9, 4)}}}, {"OnNowPlayingPlayback"},
       [](DaxIAPPlayStatus& s) {
         s.now_playing_index = 4;
         s.now_playing_count = 9;
       },
       "-> QueueIndex: 4"},
      {"queue count 0 after 9: the empty queue, then the playback",
       {{{3, NowPlayingTestBig(9, 4)}}, {{3, NowPlayingTestBig(0, 4)}}},
       {"OnNowPlayingPlayback", "OnEmptyNowPlayingPlaylist", "OnNowPlayingPlayback"}, [](DaxIAPPlayStatus&) {},
       "-> QueueCount: 0"},
      {"chapter index 0x00010002 is chapter 3", {{{4, NowPlayingTestBig(0x00010002, 4)}}}, {},
       [](DaxIAPPlayStatus& s) { s.chapter_index = 3; }, "-> QueueChapterIndex: 65538"},
      {"shuffle 3 is heard as 3 and stored as 0, repeat 2 as 2",
       {{{5, {3}}, {6, {2}}}}, {"OnShuffleMode 3", "OnRepeatMode 2"},
       [](DaxIAPPlayStatus& s) {
         s.shuffle = 0;
         s.repeat = 2;
       },
       "-> ShuffleMode: 3"},
      {"shuffle 1 and repeat 7", {{{5, {1}}, {6, {7}}}}, {"OnShuffleMode 1", "OnRepeatMode 7"},
       [](DaxIAPPlayStatus& s) {
         // The device object hears both modes as they came, but the record takes only values it
         // knows: shuffle 1 is kept, while repeat 7 is stored as 0.
         s.shuffle = 1;
         s.repeat = 0;
       },
       "-> RepeatMode: 7"},
      {"app name and bundle identifier",
       {{{7, NowPlayingTestText("Music")}, {16, NowPlayingTestText("com.apple.Music")}}},
       {"OnNowPlayingAppName Music (null)", "OnNowPlayingAppName (null) com.apple.Music"}, [](DaxIAPPlayStatus&) {},
       "-> PlaybackAppBundleID: com.apple.Music"},
      {"radio: station name, playlist and advertisement",
       {{{10, NowPlayingTestText("Jazz")}, {11, NowPlayingTestBig(0x0102030405060708ull, 8)}, {9, {1}}}},
       {"OnNowPlayingPlaylistRadioStation 5"},
       [](DaxIAPPlayStatus& s) {
         const uint64_t id = 0x0102030405060708ull;
         // The station identifier occupies bytes 1 to 8 of reserved1 as a native 64-bit value,
         // although it arrives with the highest byte first. Byte 0 is the flag for the queue list
         // and byte 9 the one for an advertisement, so the three do not overlap.
         memcpy(&s.reserved1[1], &id, sizeof id);
         s.reserved1[9] = 1;
       },
       "-> iTunesRadioStationName: Jazz"},
      {"the queue list becomes available: the playback is heard", {{{14, {1}}}}, {"OnNowPlayingPlayback"},
       [](DaxIAPPlayStatus& s) { s.reserved1[0] = 1; }, "-> PlaybackQueueListAvail: 1"},
      {"the library identifier and the content transfer are only logged",
       {{{8, NowPlayingTestText("LIB-1")}, {17, {0, 0, 0, 0}}}}, {}, [](DaxIAPPlayStatus&) {},
       "-> MediaLibraryUniqueIdentifier: LIB-1"},
      {"the queue transfer on version 2 is only logged", {{{15, {150}}}}, {}, [](DaxIAPPlayStatus&) {},
       "-> PlaybackQueueListTransferID: 150"},
      {"wrong lengths and unknown identifiers are ignored",
       {{{0, {1, 1}}, {1, {0, 1}}, {5, {}}, {7, {}}, {12, {1}}, {40, {1}}}}, {}, [](DaxIAPPlayStatus&) {}, nullptr},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    // A fresh engine for each row, so no state, call or queue count carries over from the row
    // before.
    NowPlayingRig r;
    ASSERT_EQ(r.created, DAX_OK) << c.name;
    for (const auto& group : c.groups) EXPECT_EQ(r.Playback(group), DAX_OK) << c.name;
    DaxIAPPlayStatus expected;
    DaxIAPPlayStatusInit(&expected);
    c.edit(expected);
    // Compares the whole packed record, so a field that changes without being named in edit fails
    // the row as well.
    EXPECT_EQ(memcmp(&r.rig.engine.PlayStatus(), &expected, sizeof expected), 0) << c.name;
    EXPECT_EQ(r.Calls(), c.calls) << c.name;
    if (c.line) {
      EXPECT_GE(log.Count(c.line), 1u) << c.name;
    }
    // The track holds the stored record whenever one changed it.
    DaxIAPPlayStatus initial;
    DaxIAPPlayStatusInit(&initial);
    // The track is compared only if the record differs from the initial one. For rows that leave
    // it untouched, the track may not have been sent a record at all.
    if (memcmp(&expected, &initial, sizeof expected) != 0) {
      DaxIAPPlayStatus at_track = r.track.PlayStatus();
      EXPECT_EQ(memcmp(&at_track, &expected, sizeof expected), 0) << c.name;
    }
    // No row may arm a file transfer. This matters for the one that announces transfer 150, which
    // on version 2 is only logged.
    EXPECT_EQ(r.rig.engine.QueuedFileTransfers(), 0u) << c.name;
    DaxSharedRef<DaxIAP2FileTransfer> none;
    EXPECT_EQ(r.rig.engine.FindFileTransfer(150, &none), DAXERR_NOT_FOUND) << c.name;
  }
}

TEST(Iap2NowPlayingTest, ThePlayStatusReachesTheTrackOnlyWhenItChanges) {
  NowPlayingRig r;
  ASSERT_EQ(r.created, DAX_OK);
  // Taken after the attachment, so a play status the track may already have received then is not
  // counted.
  size_t before = r.track.Of(RecordingTrack::kPlayStatus).size();
  ASSERT_EQ(r.Playback({{0, {1}}, {1, NowPlayingTestBig(500, 4)}}), DAX_OK);
  // Two attributes changed in one message, yet the track hears one new status: the record is sent
  // once per update and not per field.
  ASSERT_EQ(r.track.Of(RecordingTrack::kPlayStatus).size(), before + 1);
  // The same attributes again change nothing: the track hears nothing more.
  ASSERT_EQ(r.Playback({{0, {1}}, {1, NowPlayingTestBig(500, 4)}}), DAX_OK);
  EXPECT_EQ(r.track.Of(RecordingTrack::kPlayStatus).size(), before + 1);
  ASSERT_EQ(r.Playback({{0, {2}}}), DAX_OK);
  auto statuses = r.track.Of(RecordingTrack::kPlayStatus);
  ASSERT_EQ(statuses.size(), before + 2);
  EXPECT_EQ(statuses.back().second, static_cast<uint32_t>(kDaxIAPPlayPaused));
  // The last update carried only the status, so the position keeps its 500 from the first:
  // attributes absent from an update leave their fields alone.
  EXPECT_EQ(r.track.PlayStatus().position_ms, 500u);

  // A pool handed through the engine reaches the track.
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  EXPECT_EQ(r.rig.engine.WritePool(pool), DAX_OK);
  auto events = r.track.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, RecordingTrack::kPool);
  // The track sees the very pool that was passed in and not a copy.
  EXPECT_EQ(events.back().pool, pool);
  EXPECT_EQ(r.rig.engine.WritePool(nullptr), DAX_OK);
  pool->Release();
}

TEST(Iap2NowPlayingTest, TheItemAndItsTrackHash) {
  const std::string title = "So What";
  const std::string artist = "Miles Davis";
  const struct {
    const char* name;
    bool hash;
    std::vector<std::vector<Iap2Param>> items;
    std::vector<std::string> calls;
    uint64_t track_id;
    uint64_t track_hash;
  } kCases[] = {
      {"a new identifier, no artist: FNV-1a of the title", true,
       {{{0, NowPlayingTestBig(11, 8)}, {1, NowPlayingTestText(title)}, {4, NowPlayingTestBig(545000, 4)}}},
       {"OnNowPlayingMediaItem -1", "OnNowPlayingPlayback"}, 11, NowPlayingTestFnv(title)},
      {"with an artist: title XOR artist", true,
       {{{0, NowPlayingTestBig(11, 8)}, {1, NowPlayingTestText(title)}, {12, NowPlayingTestText(artist)}}},
       {"OnNowPlayingMediaItem -1", "OnNowPlayingPlayback"}, 11,
       NowPlayingTestFnv(title) ^ NowPlayingTestFnv(artist)},
      {"without the option no hash", false,
       {{{0, NowPlayingTestBig(11, 8)}, {1, NowPlayingTestText(title)}}},
       {"OnNowPlayingMediaItem -1", "OnNowPlayingPlayback"}, 11, 0},
      {"the same item again: no call", true,
       {{{0, NowPlayingTestBig(11, 8)}, {1, NowPlayingTestText(title)}},
        {{0, NowPlayingTestBig(11, 8)}, {1, NowPlayingTestText(title)}}},
       {"OnNowPlayingMediaItem -1", "OnNowPlayingPlayback"}, 11, NowPlayingTestFnv(title)},
      {"the same identifier with a new title: a new track", true,
       {{{0, NowPlayingTestBig(11, 8)}, {1, NowPlayingTestText(title)}},
        {{0, NowPlayingTestBig(11, 8)}, {1, NowPlayingTestText("Blue in Green")}}},
       {"OnNowPlayingMediaItem -1", "OnNowPlayingPlayback", "OnNowPlayingMediaItem -1", "OnNowPlayingPlayback"}, 11,
       NowPlayingTestFnv("Blue in Green")},
  };
  for (const auto& c : kCases) {
    NowPlayingRig r(2, c.hash);
    ASSERT_EQ(r.created, DAX_OK) << c.name;
    // Calls collect over all items of a row. The repeated item adds nothing to the first pair of
    // calls, while the same identifier with a new title adds a second pair.
    for (const auto& item : c.items) EXPECT_EQ(r.Item(item), DAX_OK) << c.name;
    EXPECT_EQ(r.Calls(), c.calls) << c.name;
    const DaxIAPPlayStatus& s = r.rig.engine.PlayStatus();
    EXPECT_EQ(s.track_id, c.track_id) << c.name;
    EXPECT_EQ(uint64_t{s.title_hash}, c.track_hash) << c.name;  // a packed field, read as a value
    const VelmoraIAPMediaItem& item = r.rig.engine.NowPlayingItem();
    // The stored item and the play status must agree on the identifier, since both are filled from
    // the same update.
    EXPECT_EQ(item.PersistentIdentifier.Value, c.track_id) << c.name;
    EXPECT_TRUE(item.Title.Present) << c.name;
  }

  // The item's duration and chapter count go into the record, which the
  // track sees with the next playback change.
  NowPlayingRig r;
  ASSERT_EQ(r.created, DAX_OK);
  ASSERT_EQ(r.Item({{0, NowPlayingTestBig(5, 8)}, {1, NowPlayingTestText("T")}, {4, NowPlayingTestBig(1000, 4)},
                    {27, NowPlayingTestBig(4, 2)}}),
            DAX_OK);
  // The mask has one bit for each attribute identifier: 0, 1, 4 and 27 give 0x08000013.
  EXPECT_EQ(r.rig.engine.NowPlayingItem().ReceivedAttributes(), (1ull << 0) | (1ull << 1) | (1ull << 4) | (1ull << 27));
  // The item alone fills the record; this change of state brings it to the track, where the item's
  // fields and the new state are then seen together.
  ASSERT_EQ(r.Playback({{0, {1}}}), DAX_OK);
  DaxIAPPlayStatus at_track = r.track.PlayStatus();
  EXPECT_EQ(at_track.track_id, 5u);
  EXPECT_EQ(at_track.track_length_ms, 1000u);
  EXPECT_EQ(at_track.chapter_count, 4);
  EXPECT_EQ(at_track.state, static_cast<uint32_t>(kDaxIAPPlayPlaying));
  // An update builds on the item it replaces: one that repeats only the
  // identifier and title leaves the item as it was and calls nobody.
  size_t calls = r.Calls().size();
  ASSERT_EQ(r.Item({{0, NowPlayingTestBig(5, 8)}, {1, NowPlayingTestText("T")}}), DAX_OK);
  EXPECT_EQ(r.Calls().size(), calls);
  // The repeated update carried no duration, and the earlier 1000 is still there.
  EXPECT_EQ(r.rig.engine.NowPlayingItem().PlaybackDurationInMilliseconds.Value, 1000u);
  // A new duration is a change: the item is replaced, with the mask of
  // what this update carried.
  ASSERT_EQ(r.Item({{0, NowPlayingTestBig(5, 8)}, {4, NowPlayingTestBig(2000, 4)}}), DAX_OK);
  // Two more calls, one for the media item and one for the playback, as for a new track.
  EXPECT_EQ(r.Calls().size(), calls + 2);
  EXPECT_EQ(r.rig.engine.NowPlayingItem().ReceivedAttributes(), (1ull << 0) | (1ull << 4));
  // The title survives although the mask no longer has bit 1. The mask tells what the last update
  // carried and not which fields of the item hold a value, so it cannot stand in for the Present
  // flags.
  EXPECT_STREQ(r.rig.engine.NowPlayingItem().Title.Value, "T");
}

TEST(Iap2NowPlayingTest, MessagesThatCannotBeUsed) {
  const struct {
    const char* name;
    Bytes message;
    VelmoraError result;
  } kCases[] = {
      {"no parameters", Iap2ControlMessage(0x5001), DAXERR_INVALID_ARG},
      {"neither item nor playback", Iap2ControlMessage(0x5001, {{2, {1}}}), DAXERR_INVALID_ARG},
      {"an item group that cannot be read", Iap2ControlMessage(0x5001, {{0, {0, 9, 0}}}), DAXERR_INVALID_ARG},
      {"a playback group that cannot be read", Iap2ControlMessage(0x5001, {{1, {0, 9, 0}}}), DAXERR_INVALID_ARG},
      {"an empty playback group", Iap2ControlMessage(0x5001, {{1, {}}}), DAX_OK},
  };
  // A refused message must leave no trace: the record stays byte for byte as initialised and the
  // device object hears nothing. The empty playback group is accepted, but with no attributes it
  // has no effect either.
  for (const auto& c : kCases) {
    NowPlayingRig r;
    ASSERT_EQ(r.created, DAX_OK) << c.name;
    EXPECT_EQ(r.Deliver(c.message), c.result) << c.name;
    DaxIAPPlayStatus initial;
    DaxIAPPlayStatusInit(&initial);
    EXPECT_EQ(memcmp(&r.rig.engine.PlayStatus(), &initial, sizeof initial), 0) << c.name;
    EXPECT_EQ(r.Calls(), std::vector<std::string>()) << c.name;
  }
}

// On file-transfer version 1 the queue transfer is armed; a second
// announcement of the same transfer while it runs is refused with its line
// and the rest of the group still applies.
TEST(Iap2NowPlayingTest, TheQueueTransferOnVersionOne) {
  LogCapture log;
  NowPlayingRig r(1);
  ASSERT_EQ(r.created, DAX_OK);
  uint8_t version = 0;
  r.rig.engine.GetFileTransferSessionVersion(&version);
  // The rest depends on version 1, since on version 2 the announcement would only be logged and no
  // transfer found.
  ASSERT_EQ(version, 1);
  ASSERT_EQ(r.Playback({{15, {150}}}), DAX_OK);
  DaxSharedRef<DaxIAP2FileTransfer> transfer;
  ASSERT_EQ(r.rig.engine.FindFileTransfer(150, &transfer), DAX_OK);
  EXPECT_EQ(transfer->FileType(), 3u);
  // Kept to tell the transfer by its address. The reference in transfer holds the object until the
  // next lookup replaces it, so a new transfer made in between could not end up at the same
  // address.
  DaxIAP2FileTransfer* first = transfer.get();
  // The refused attribute 15 does not fail the message: the result is DAX_OK, and the status in
  // the same group still sets the state to playing.
  EXPECT_EQ(r.Playback({{15, {150}}, {0, {1}}}), DAX_OK);
  EXPECT_EQ(log.Count("FileTransferIdentifier 150 received, which is already in use"), 1u);
  EXPECT_EQ(r.rig.engine.PlayStatus().state, static_cast<uint32_t>(kDaxIAPPlayPlaying));
  ASSERT_EQ(r.rig.engine.FindFileTransfer(150, &transfer), DAX_OK);
  EXPECT_EQ(transfer.get(), first);
  // The device's set-up of a transfer the engine knows nothing of yet is
  // taken over when the queue announces it.
  Bytes setup = {160, DaxIAP2FileTransfer::kSetup, 0, 0, 0, 0, 0, 0, 0, 20};
  // The datagram is the transfer identifier 160, the set-up code and the size 20 in eight bytes,
  // highest first. It comes before the announcement, so the engine has to keep a transfer whose
  // purpose it does not know yet.
  ASSERT_EQ(r.rig.engine.OnFileTransfer(setup.data(), setup.size()), DAX_OK);
  ASSERT_EQ(r.Playback({{15, {160}}}), DAX_OK);
  ASSERT_EQ(r.rig.engine.FindFileTransfer(160, &transfer), DAX_OK);
  // The same type as the transfer armed by an announcement, so the order in which set-up and
  // announcement arrive makes no difference.
  EXPECT_EQ(transfer->FileType(), 3u);
}

TEST(Iap2NowPlayingTest, StartAndStopAskForTheAttributesOfTheSession) {
  // A parameter without data asks for the attribute of that identifier. The identifiers stand in
  // the order in which the engine must send them, because the whole message is compared byte for
  // byte.
  const Bytes kItem = NowPlayingTestGroup({{0, {}}, {1, {}}, {4, {}}, {6, {}}, {7, {}}, {8, {}}, {9, {}}, {10, {}},
                                           {12, {}}, {16, {}}, {18, {}}, {21, {}}, {22, {}}, {23, {}}, {24, {}},
                                           {26, {}}, {27, {}}});
  std::vector<Iap2Param> playback;
  // Identifiers 0 to 14 are asked for on both versions; the lists below differ only in what
  // follows them.
  for (uint16_t id = 0; id <= 14; ++id) playback.push_back({id, {}});
  std::vector<Iap2Param> playback_v1 = playback;
  playback_v1.push_back({15, {}});
  playback_v1.push_back({16, {}});
  // Version 2 adds 17, which carries four bytes of data, and leaves out 15, the queue transfer,
  // unless the caller asks for the queue list.
  std::vector<Iap2Param> playback_v2 = playback;
  playback_v2.push_back({16, {}});
  playback_v2.push_back({17, {0, 0, 0, 0}});
  std::vector<Iap2Param> playback_v2_queue = playback;
  playback_v2_queue.push_back({15, {}});
  playback_v2_queue.push_back({16, {}});
  playback_v2_queue.push_back({17, {0, 0, 0, 0}});
  // The third group, for the queue's items, is expected on version 2 with or without the queue
  // list and on version 1 not at all.
  const Bytes kQueue = NowPlayingTestGroup({{0, {}}, {1, {}}, {6, {}}, {12, {}}, {14, {}}, {16, {}}, {18, {}}});
  const struct {
    const char* name;
    uint8_t version;
    bool queue_list;
    Bytes expected;
  } kCases[] = {
      {"version 1", 1, false, Iap2ControlMessage(0x5000, {{0, kItem}, {1, NowPlayingTestGroup(playback_v1)}})},
      {"version 1 asks for the queue transfer anyway", 1, true,
       Iap2ControlMessage(0x5000, {{0, kItem}, {1, NowPlayingTestGroup(playback_v1)}})},
      {"version 2 without the queue list", 2, false,
       Iap2ControlMessage(0x5000, {{0, kItem}, {1, NowPlayingTestGroup(playback_v2)}, {2, kQueue}})},
      {"version 2 with the queue list", 2, true,
       Iap2ControlMessage(0x5000, {{0, kItem}, {1, NowPlayingTestGroup(playback_v2_queue)}, {2, kQueue}})},
  };
  for (const auto& c : kCases) {
    NowPlayingRig r(c.version);
    ASSERT_EQ(r.created, DAX_OK) << c.name;
    size_t before = r.rig.Control().size();
    EXPECT_EQ(r.rig.engine.StartNowPlayingUpdates(c.queue_list), DAX_OK) << c.name;
    EXPECT_EQ(r.rig.engine.StopNowPlayingUpdates(), DAX_OK) << c.name;
    // The messages go out on their own time, so the test waits for two more than before and then
    // reads them by position: the start first, the stop behind it.
    ASSERT_TRUE(r.rig.WaitControl(before + 2)) << c.name;
    auto control = r.rig.Control();
    EXPECT_EQ(control[before], c.expected) << c.name;
    EXPECT_EQ(control[before + 1], Iap2ControlMessage(0x5002)) << c.name;
  }
}

// The elapsed time may be set only once the device said so; CanSeek and
// the sender read the flag the control thread publishes, here from another
// thread while updates keep arriving.
TEST(Iap2NowPlayingTest, TheSeekFlagIsPublishedToOtherThreads) {
  NowPlayingRig r;
  ASSERT_EQ(r.created, DAX_OK);
  // CanSeek answers the other way round from its name: 1 means that the elapsed time may not be
  // set, 0 that it may. The engine starts with 1, and setting the time is refused until the device
  // sends attribute 13 with 1.
  EXPECT_EQ(r.rig.engine.CanSeek(), 1);
  EXPECT_EQ(r.rig.engine.SetNowPlayingInformation(1000, true, 0, false), DAXERR_NOT_HONOURED);
  ASSERT_EQ(r.Playback({{13, {1}}}), DAX_OK);
  EXPECT_EQ(r.rig.engine.CanSeek(), 0);
  size_t before = r.rig.Control().size();
  EXPECT_EQ(r.rig.engine.SetNowPlayingInformation(1000, true, 0, false), DAX_OK);
  ASSERT_TRUE(r.rig.WaitControl(before + 1));
  // 1000 is 0x03E8, sent as four bytes in parameter 0. The second value was passed with false, so
  // no parameter is sent for it.
  EXPECT_EQ(r.rig.Control()[before], Iap2ControlMessage(0x5003, {{0, {0, 0, 0x03, 0xE8}}}));

  std::atomic<bool> stop(false);
  std::atomic<int> bad(0);
  // Reads the flag without any lock while the loop below changes it. Only 0 and 1 are valid
  // answers, so anything above 1 is counted as bad.
  std::thread reader([&] {
    while (!stop.load())
      if (r.rig.engine.CanSeek() > 1) ++bad;
  });
  // Alternates the flag between 0 and 1. The last round, i = 399, leaves it at 1, so the update
  // after the join is a real change back to 0.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(r.Playback({{13, {static_cast<uint8_t>(i & 1)}}}), DAX_OK);
  stop = true;
  // Joined before bad is read, so the count is final.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_EQ(r.Playback({{13, {0}}}), DAX_OK);
  EXPECT_EQ(r.rig.engine.CanSeek(), 1);
}

}  // namespace
}  // namespace dax_iap_test
