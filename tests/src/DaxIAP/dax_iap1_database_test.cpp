// The engine's database and playback commands over a scripted device: one
// table of every operation with the exact payload the device reads and the
// completion its answer gives; then the checks before sending, the
// Play/Pause state table, UID lists in sections, the track-information
// fallback and the artwork requests without a sink.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "iap1_command_rig.h"

namespace iap1_database_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

// The base type in which the engine takes completions; the recording completions below are
// converted to it.
typedef DaxSharedRef<DaxIAPResponse> Done;

// Adds three helpers to the rig's scripted device: one waits for a completion, the other two set
// what the engine believes about the device. Tests can thereby reach a capability or play state
// without the exchange that would normally lead to it.
class DaxIAP1DatabaseTest : public IAP1CommandRig {
 protected:
  void SetUp() override {
    IAP1CommandRig::SetUp();
    ASSERT_EQ(manager.Create(), DAX_OK);
  }
  /// Runs an asynchronous operation and waits for its one completion.
  VelmoraError Complete(const std::function<void(const Done&)>& call) {
    DaxSharedRef<RecordingCompletion> completion;
    DaxSharedRef<RecordingCompletion>::Make(&completion);
    call(Done(completion));
    // Blocks until the operation reports its first result. The count below then catches a second
    // one that has already arrived by that time.
    VelmoraError result = completion->WaitFirst();
    EXPECT_EQ(completion->Results().size(), 1u) << "completed exactly once";
    return result;
  }
  /// Lingo 4's options and version, as identification would store them.
  void Capabilities(uint64_t options, uint16_t version) { engine->SetLingoTraits(4, options, version); }
  /// Sets the cache's state, index (one-based track id follows) and count.
  void CacheState(uint32_t state, int32_t index, uint32_t count) {
    // Starts from the current status, so fields other than these three keep their values.
    DaxIAPPlayStatus r = engine->PlayStatus();
    r.state = state;
    r.now_playing_index = index;
    r.now_playing_count = count;
    engine->UpdatePlayStatus(r, false);
  }
  DaxIAPResponseManager manager;
};

// A row scripts the device's answer, runs one operation, and compares the payload sent and the
// result. Values read from answers land in the locals above the table and are checked after the
// loop.
TEST_F(DaxIAP1DatabaseTest, EveryOperationOnTheWire) {
  ASSERT_EQ(Start(0x1234), DAX_OK);
  // 0x42 sets bits 1 and 6. Bit 6 lets PlayOrPause send its own codes 10 and 11; bit 1 and the
  // version open the track information commands, which the next test finds refused without them.
  Capabilities(0x42, 0x0110);
  // Track 2 of 5 is playing, so selecting track 4 below is a real change and has to be sent.
  CacheState(kDaxIAPPlayPlaying, 2, 5);
  uint32_t count = 0;
  DaxArray<DaxString> names;
  uint8_t byte = 0;
  IAP1IndexedTrackInfo indexed;
  DaxString name;
  DaxArray<IAP1TrackInfo> records;
  DaxArray<DaxString> titles;
  DaxArray<uint64_t> uids;
  // The four bytes of the mask differ, so the expected payload 00 01 02 03 shows that it goes out
  // least significant byte first, unlike the index 4 and the count 2 before it.
  IAP1TrackInfosRequest request{2, 0x03020100, 4, 2, pool};
  // Lingo, command and payload describe the request the device must see; answer is what it sends
  // back and result what the completion must then receive.
  struct Row {
    const char* name;
    std::function<void(DaxIAP1&, const Done&)> call;
    uint32_t lingo;
    uint32_t command;
    Bytes payload;
    IAP1Answer answer;
    VelmoraError result;
  };
  // Sent as it lies in memory, 01 to 08 on a little-endian host. The GetUIDTrackInfo row differs:
  // there 0x0102030405060708 is written most significant byte first to give the same order.
  const uint64_t wire_uid = 0x0807060504030201ull;  // bytes 01..08 in memory
  // Acknowledgement status 0 completes with 0, 2 and 5 with 17, and 4 with 11. Some arguments
  // change on the way: chapter 3 is sent as 2, chapters 0 and 1 share index 0, and the launch flag
  // 0 becomes the byte 2 while flag 1 becomes 1.
  Row rows[] = {
      {"ResetDBSelection", [](DaxIAP1& e, const Done& d) { e.ResetDBSelection(d); }, 4, 0x16, {}, IAP1Ack(4, 0x16, 0), 0},
      {"ResetDBSelectionHierarchy", [](DaxIAP1& e, const Done& d) { e.ResetDBSelectionHierarchy(1, 2, 5, d); }, 4, 0x3B,
       {0x01}, IAP1Ack(4, 0x3B, 0), 0},
      {"SelectDBRecord max", [](DaxIAP1& e, const Done& d) { e.SelectDBRecord(2, 1, 0xFFFFFFFFull, d); }, 4, 0x17,
       {0x02, 0xFF, 0xFF, 0xFF, 0xFF}, IAP1Ack(4, 0x17, 0), 0},
      {"GetNumberDBRecords", [&](DaxIAP1& e, const Done& d) { e.GetNumberDBRecords(3, &count, d); }, 4, 0x18, {0x03},
       {4, 0x19, {0, 0, 0, 7}}, 0},
      {"RetrieveDBRecords", [&](DaxIAP1& e, const Done& d) { e.RetrieveDBRecords(1, 0x0102, 1, &names, d); }, 4, 0x1A,
       {0x01, 0, 0, 0x01, 0x02, 0, 0, 0, 1}, {4, 0x1B, {0, 0, 0x01, 0x02, 'A', 0}}, 0},
      {"GetPlaylistInfo", [&](DaxIAP1& e, const Done& d) { e.GetPlaylistInfo(3, &byte, d); }, 4, 0x48, {0, 0, 0, 0, 3},
       {4, 0x49, {0, 0, 0, 0, 9}}, 0},
      {"PlayCurrentSelection", [](DaxIAP1& e, const Done& d) { e.PlayCurrentSelection(0x0A0B, d); }, 4, 0x28,
       {0, 0, 0x0A, 0x0B}, IAP1Ack(4, 0x28, 0), 0},
      {"SetCurrentPlayingTrack other", [](DaxIAP1& e, const Done& d) { e.SetCurrentPlayingTrack(4, d); }, 4, 0x37,
       {0, 0, 0, 4}, IAP1Ack(4, 0x37, 0), 0},
      {"PlayControl next", [](DaxIAP1& e, const Done& d) { e.PlayControl(8, d); }, 4, 0x29, {0x08},
       IAP1Ack(4, 0x29, 0), 0},
      {"PlayControl refused", [](DaxIAP1& e, const Done& d) { e.PlayControl(2, d); }, 4, 0x29, {0x02},
       IAP1Ack(4, 0x29, 2), 17},
      {"Play with option bit 6", [](DaxIAP1& e, const Done& d) { e.PlayOrPause(true, d); }, 4, 0x29, {0x0A},
       IAP1Ack(4, 0x29, 0), 0},
      {"Pause with option bit 6", [](DaxIAP1& e, const Done& d) { e.PlayOrPause(false, d); }, 4, 0x29, {0x0B},
       IAP1Ack(4, 0x29, 0), 0},
      {"SetRepeat", [](DaxIAP1& e, const Done& d) { e.SetRepeat(2, d); }, 4, 0x31, {0x02, 0x00}, IAP1Ack(4, 0x31, 0), 0},
      {"SetShuffle", [](DaxIAP1& e, const Done& d) { e.SetShuffle(1, d); }, 4, 0x2E, {0x01, 0x00}, IAP1Ack(4, 0x2E, 0), 0},
      {"SetAudiobookSpeed", [](DaxIAP1& e, const Done& d) { e.SetAudiobookSpeed(0xFF, 1, d); }, 4, 0x0B, {0xFF, 0x01},
       IAP1Ack(4, 0x0B, 0), 0},
      {"SetTrackPosition", [](DaxIAP1& e, const Done& d) { e.SetTrackPosition(0x01020304, d); }, 3, 0x0E,
       {0x00, 1, 2, 3, 4}, IAP1Ack(3, 0x0E, 0), 0},
      {"SetChapter 3", [](DaxIAP1& e, const Done& d) { e.SetChapter(3, d); }, 3, 0x0E, {0x02, 0, 2}, IAP1Ack(3, 0x0E, 0), 0},
      {"SetChapter 0 as 1", [](DaxIAP1& e, const Done& d) { e.SetChapter(0, d); }, 3, 0x0E, {0x02, 0, 0},
       IAP1Ack(3, 0x0E, 0), 0},
      {"PlayPreparedUIDList", [&](DaxIAP1& e, const Done& d) { e.PlayPreparedUIDList(wire_uid, d); }, 4, 0x4B,
       {0, 1, 2, 3, 4, 5, 6, 7, 8}, IAP1Ack(4, 0x4B, 0), 0},
      {"RequestAppLaunch", [](DaxIAP1& e, const Done& d) { e.RequestAppLaunch("com.example", 0, d); }, 0, 0x64,
       {0, 2, 0, 'c', 'o', 'm', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}, IAP1Ack(0, 0x64, 0), 0},
      {"RequestAppLaunch flag", [](DaxIAP1& e, const Done& d) { e.RequestAppLaunch("a", 1, d); }, 0, 0x64,
       {0, 1, 0, 'a', 0}, IAP1Ack(0, 0x64, 0), 0},
      {"GetIndexedPlayingTrackInfo", [&](DaxIAP1& e, const Done& d) { e.GetIndexedPlayingTrackInfo(0, 6, &indexed, d); },
       4, 0x0C, {0, 0, 0, 0, 6, 0, 0}, {4, 0x0D, {0, 0, 0, 0, 3, 0, 0, 0x10, 0}}, 0},
      {"GetIndexedPlayingTrackTitle", [&](DaxIAP1& e, const Done& d) { e.GetIndexedPlayingTrackName(0, 6, &name, d); },
       4, 0x20, {0, 0, 0, 6}, {4, 0x21, {'S', 0}}, 0},
      {"GetIndexedPlayingTrackArtistName", [&](DaxIAP1& e, const Done& d) { e.GetIndexedPlayingTrackName(1, 6, &name, d); },
       4, 0x22, {0, 0, 0, 6}, {4, 0x23, {'A', 0}}, 0},
      {"GetIndexedPlayingTrackAlbumName", [&](DaxIAP1& e, const Done& d) { e.GetIndexedPlayingTrackName(2, 6, &name, d); },
       4, 0x24, {0, 0, 0, 6}, {4, 0x25, {'B', 0}}, 0},
      // Flags 0 and 1 (title, artist) become mask bits 0, 1 and 2.
      {"GetDBTrackInfo", [&](DaxIAP1& e, const Done& d) { e.GetDBTrackInfo(9, &records, 0x3, d); }, 4, 0x40,
       {0, 0, 0, 9, 0, 0, 0, 1, 0x07, 0, 0, 0}, IAP1Ack(4, 0x40, 5), 17},
      {"GetDBTrackInfos", [&](DaxIAP1& e, const Done& d) { e.GetDBTrackInfos(&request, d); }, 4, 0x40,
       {0, 0, 0, 4, 0, 0, 0, 2, 0x00, 0x01, 0x02, 0x03}, IAP1Ack(4, 0x40, 5), 17},
      {"GetUIDTrackInfo", [&](DaxIAP1& e, const Done& d) { e.GetUIDTrackInfo(0x0102030405060708ull, 0x0403, &records, d); },
       4, 0x3E, {1, 2, 3, 4, 5, 6, 7, 8, 0x03, 0x04, 0, 0}, IAP1Ack(4, 0x3E, 5), 17},
      {"GetPBTrackTitles", [&](DaxIAP1& e, const Done& d) { e.GetPBTrackTitles(1, 2, &titles, &uids, d); }, 4, 0x42,
       {0, 0, 0, 1, 0, 0, 0, 2, 0x82, 0, 0, 0}, IAP1Ack(4, 0x42, 4), 11},
      {"GetArtworkByIdx", [&](DaxIAP1& e, const Done& d) {
         uint32_t id = 0;
         // The fourth argument goes out ahead of the third: 0x0102 follows the index 5 as two
         // bytes, and 0x0A fills the last four.
         e.GetArtworkByIdx(2, 5, 0x0A, 0x0102, nullptr, &id, d);
       },
       4, 0x4E, {2, 0, 0, 0, 5, 1, 2, 0, 0, 0, 0x0A}, {4, 0x4F, {}}, 0},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Several rows use the same command, PlayControl for instance, and the rig keeps what earlier
    // rows sent. Only growth from this count belongs to the row.
    size_t before = PayloadsOf(row.lingo, row.command).size();
    // Queued before the call, since the request may reach the device before the call returns.
    Script(row.lingo, row.command, {row.answer});
    EXPECT_EQ(Complete([&](const Done& d) { row.call(*engine, d); }), row.result);
    // A request without an answer handler completes once queued: it may
    // reach the wire a moment later.
    std::vector<Bytes> sent;
    // The predicate stores each poll in sent, so the checks below see the list that ended the
    // wait. Accepting more than one new request lets the exact count below report a surplus
    // instead of a timeout.
    EXPECT_TRUE(Eventually([&] { return (sent = PayloadsOf(row.lingo, row.command)).size() >= before + 1; }));
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), row.payload);
  }
  // The answer 00 00 00 07 read as one big-endian number. The 9 below is the byte after the
  // four-byte index of the GetPlaylistInfo answer.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(byte, 9);
  ASSERT_EQ(names.length(), 1u);
  // The answer names record 0x0102, but the string is stored at 0: positions count from the first
  // record asked for.
  EXPECT_STREQ(names[0].c_str(), "A");
}

TEST_F(DaxIAP1DatabaseTest, ChecksBeforeSending) {
  ASSERT_EQ(Start(0x1234), DAX_OK);
  Capabilities(0x00, 0x010C);  // neither Play/Pause codes nor track information
  // Bad arguments end with 11 and operations the device cannot do with 162. The null output
  // pointers in some rows are not reached, because the refusal comes first.
  struct Row {
    const char* name;
    std::function<void(DaxIAP1&, const Done&)> call;
    VelmoraError result;
  } rows[] = {
      {"index above 32 bits", [](DaxIAP1& e, const Done& d) { e.SelectDBRecord(1, 1, 0x100000000ull, d); }, 11},
      {"empty now-playing list", [](DaxIAP1& e, const Done& d) { e.SetCurrentPlayingTrack(0, d); }, 11},
      {"PlayControl 10 unsupported", [](DaxIAP1& e, const Done& d) { e.PlayControl(10, d); }, 162},
      {"PlayControl 11 unsupported", [](DaxIAP1& e, const Done& d) { e.PlayControl(11, d); }, 162},
      {"GetDBTrackInfo incapable", [](DaxIAP1& e, const Done& d) { e.GetDBTrackInfo(0, nullptr, 1, d); }, 162},
      {"GetUIDTrackInfo incapable", [](DaxIAP1& e, const Done& d) { e.GetUIDTrackInfo(1, 1, nullptr, d); }, 162},
      {"GetPBTrackTitles incapable", [](DaxIAP1& e, const Done& d) { e.GetPBTrackTitles(0, 1, nullptr, nullptr, d); },
       162},
      {"artwork selector 3", [](DaxIAP1& e, const Done& d) { e.GetArtworkByIdx(3, 0, 0, 0, nullptr, nullptr, d); }, 11},
  };
  // Taken after Start, so that packets sent while starting do not count.
  size_t written = WrittenCount();
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Complete([&](const Done& d) { row.call(*engine, d); }), row.result);
  }
  EXPECT_EQ(WrittenCount(), written) << "nothing sent";

  // The current track while playing or paused: done, nothing sent; while
  // stopped the device is asked.
  struct Current {
    uint32_t state;
    bool sent;
  } current[] = {{kDaxIAPPlayPlaying, false}, {kDaxIAPPlayPaused, false}, {kDaxIAPPlayStopped, true}};
  for (const Current& c : current) {
    SCOPED_TRACE(c.state);
    // Track 3 is both the cached and the requested one, so the play state alone decides whether a
    // request goes out.
    CacheState(c.state, 3, 6);
    size_t before = PayloadsOf(4, 0x37).size();
    // The first two states send nothing and leave their answers in the queue. The stopped case
    // uses one of them, which does not matter as all three are equal.
    Script(4, 0x37, {IAP1Ack(4, 0x37, 0)});
    EXPECT_EQ(Complete([&](const Done& d) { engine->SetCurrentPlayingTrack(3, d); }), DAX_OK);
    // No polling is needed here: a request that waits for its acknowledgement has been written by
    // the time it completes.
    EXPECT_EQ(PayloadsOf(4, 0x37).size(), before + (c.sent ? 1 : 0));
  }

  // Play and Pause without the codes follow the play state.
  struct State {
    // Play sends from stopped and paused, Pause only from playing. A state that already fits
    // completes with 0 and no packet; pausing while stopped, or either call while winding, gives
    // 1. The unknown state 7 gives 10.
    uint32_t state;
    VelmoraError play;
    bool play_sends;
    VelmoraError pause;
    bool pause_sends;
  } states[] = {
      {kDaxIAPPlayStopped, 0, true, 1, false},      {kDaxIAPPlayPlaying, 0, false, 0, true},
      {kDaxIAPPlayFastForward, 1, false, 1, false}, {kDaxIAPPlayRewind, 1, false, 1, false},
      {kDaxIAPPlayPaused, 0, true, 0, false},       {7, 10, false, 10, false},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.state);
    // Set once for both calls, so sending must leave the cache alone. If the Play sent from
    // stopped changed it to playing, the Pause after it would send a packet instead of giving 1.
    CacheState(s.state, 1, 4);
    for (bool play : {true, false}) {
      size_t before = PayloadsOf(4, 0x29).size();
      Script(4, 0x29, {IAP1Ack(4, 0x29, 0)});
      EXPECT_EQ(Complete([&](const Done& d) { engine->PlayOrPause(play, d); }), play ? s.play : s.pause);
      std::vector<Bytes> sent = PayloadsOf(4, 0x29);
      bool sends = play ? s.play_sends : s.pause_sends;
      ASSERT_EQ(sent.size(), before + (sends ? 1 : 0));
      // An answer not used here stays queued for the next PlayControl.
      if (sends) {
        // Play and Pause send the same code here, so the byte itself does not tell the device
        // which was meant. That is why the cached state is consulted first.
        EXPECT_EQ(sent.back(), Bytes{0x01});
      }
    }
  }
}

TEST_F(DaxIAP1DatabaseTest, MediaEngineDisabledAndOptionWord) {
  // Bit 0 of the flags turns the media commands off. It is in place before Start, as are the
  // options.
  pool->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, 0x1);
  IDaxOptions* opts = nullptr;
  ASSERT_EQ(DaxCreateOptions(&opts), DAX_OK);
  opts->SetOption(DAXOPTION_IAP1_REPEAT_SHUFFLE_OPTIONS, "3");
  options = opts;
  ASSERT_EQ(Start(0x1234), DAX_OK);
  size_t written = WrittenCount();
  // The refusal arrives through the completion as 13, as it does for SetRepeat; GetPBTrackInfo
  // below returns it directly.
  EXPECT_EQ(Complete([&](const Done& d) { engine->ResetDBSelection(d); }), 13);
  EXPECT_EQ(Complete([&](const Done& d) { engine->SetRepeat(1, d); }), 13);
  EXPECT_EQ(WrittenCount(), written);
  DaxArray<IAP1TrackInfo> records;
  // The blocking calls take a factory in place of a completion and return the result themselves.
  DaxIAPResponseFactory factory(&manager);
  EXPECT_EQ(engine->GetPBTrackInfo(0, &records, 1, 0, &factory), 13);
  // The three that skip the test.
  Script(0, 0x64, {IAP1Ack(0, 0x64, 0)});
  EXPECT_EQ(Complete([&](const Done& d) { engine->RequestAppLaunch("x", 0, d); }), DAX_OK);
  Script(4, 0x4B, {IAP1Ack(4, 0x4B, 0)});
  EXPECT_EQ(Complete([&](const Done& d) { engine->PlayPreparedUIDList(0, d); }), DAX_OK);
  Script(4, 0x4A, {IAP1Ack(4, 0x4A, 0)});
  DaxArray<uint64_t> none;
  EXPECT_EQ(engine->PrepareUIDList(none, &factory), DAX_OK);
  // An empty list still goes out as one section, made of the header alone: index 0 and last index
  // 0.
  EXPECT_EQ(PayloadsOf(4, 0x4A).back(), (Bytes{0, 0, 0, 0}));
  // Gives back the reference from DaxCreateOptions, after the last use of the engine in this test.
  opts->Release();
}

TEST_F(DaxIAP1DatabaseTest, RepeatAndShuffleCarryTheOptionWord) {
  IDaxOptions* opts = nullptr;
  ASSERT_EQ(DaxCreateOptions(&opts), DAX_OK);
  // The value 2 has bit 1 set and bit 0 clear. Below, the second byte is then 1 for shuffle and
  // stays 0 for repeat, while the table test without this option sees 0 in both.
  opts->SetOption(DAXOPTION_IAP1_REPEAT_SHUFFLE_OPTIONS, "2");
  options = opts;
  ASSERT_EQ(Start(0x1234), DAX_OK);
  Script(4, 0x31, {IAP1Ack(4, 0x31, 0)});
  Script(4, 0x2E, {IAP1Ack(4, 0x2E, 0)});
  EXPECT_EQ(Complete([&](const Done& d) { engine->SetRepeat(1, d); }), DAX_OK);
  EXPECT_EQ(Complete([&](const Done& d) { engine->SetShuffle(2, d); }), DAX_OK);
  EXPECT_EQ(PayloadsOf(4, 0x31).back(), (Bytes{1, 0}));
  EXPECT_EQ(PayloadsOf(4, 0x2E).back(), (Bytes{2, 1}));
  opts->Release();
}

// A section holds at most 62 UIDs, 4 + 8 * 62 = 500 bytes. The rows cover a full section, one UID
// more, and two full sections plus one: 125 = 62 + 62 + 1.
TEST_F(DaxIAP1DatabaseTest, PrepareUIDListSections) {
  ASSERT_EQ(Start(0x1234), DAX_OK);
  DaxIAPResponseFactory factory(&manager);
  struct Row {
    uint32_t uids;
    std::vector<std::pair<uint32_t, uint32_t>> sections;  // (index, UIDs)
  } rows[] = {{62, {{0, 62}}}, {63, {{0, 62}, {1, 1}}}, {125, {{0, 62}, {1, 62}, {2, 1}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uids);
    DaxArray<uint64_t> list;
    // Consecutive values, so the first UID of a section tells how many were sent before it.
    for (uint32_t i = 0; i < row.uids; ++i) list.append(0x1000 + i);
    std::vector<IAP1Answer> answers;
    // Status 0x13 acknowledges a section with more to follow and only the last gets 0, so one
    // section needs no 0x13. Writing s + 1 on the left avoids subtracting from an unsigned size.
    for (size_t s = 0; s + 1 < row.sections.size(); ++s) answers.push_back(IAP1Ack(4, 0x4A, 0x13));
    answers.push_back(IAP1Ack(4, 0x4A, 0));
    Script(4, 0x4A, answers);
    size_t before = PayloadsOf(4, 0x4A).size();
    ASSERT_EQ(engine->PrepareUIDList(list, &factory), DAX_OK);
    std::vector<Bytes> sent = PayloadsOf(4, 0x4A);
    // The call has waited for the acknowledgement of the last section when it returns, so the list
    // can be read at once.
    ASSERT_EQ(sent.size(), before + row.sections.size());
    uint32_t last = static_cast<uint32_t>(row.sections.size() - 1);
    uint32_t offset = 0;
    for (size_t s = 0; s < row.sections.size(); ++s) {
      const Bytes& b = sent[before + s];
      // Index and last index take two bytes each, high byte first. The indexes in these rows fit
      // into the low bytes at 1 and 3.
      EXPECT_EQ(b[1], row.sections[s].first);
      EXPECT_EQ(b[3], last) << "the last index in every header";
      ASSERT_EQ(b.size(), 4 + 8 * row.sections[s].second);
      uint64_t first_uid = 0;
      // Read back in host byte order through memcpy, which also avoids an unaligned access at
      // offset 4.
      memcpy(&first_uid, b.data() + 4, 8);
      EXPECT_EQ(first_uid, 0x1000u + offset) << "UIDs copied as they are";
      offset += row.sections[s].second;
    }
  }
  // A refusal ends the list with 17; a too small maximum payload with 11.
  DaxArray<uint64_t> two;
  two.append(1);
  two.append(2);
  Script(4, 0x4A, {IAP1Ack(4, 0x4A, 2)});
  EXPECT_EQ(engine->PrepareUIDList(two, &factory), 17);
  // One UID needs 4 + 8 = 12 bytes, so 11 leaves no room for even a single one and the call ends
  // before sending.
  engine->SetMaxOutgoingPayload(11);
  size_t before = PayloadsOf(4, 0x4A).size();
  EXPECT_EQ(engine->PrepareUIDList(two, &factory), 11);
  EXPECT_EQ(PayloadsOf(4, 0x4A).size(), before);
  engine->SetMaxOutgoingPayload(12);
  // With 12 bytes the two UIDs take two sections, hence one 0x13 and one final 0.
  Script(4, 0x4A, {IAP1Ack(4, 0x4A, 0x13), IAP1Ack(4, 0x4A, 0)});
  EXPECT_EQ(engine->PrepareUIDList(two, &factory), DAX_OK) << "one UID a section";
  EXPECT_EQ(PayloadsOf(4, 0x4A).size(), before + 2);
}

TEST_F(DaxIAP1DatabaseTest, PBTrackInfoAndItsFallback) {
  ASSERT_EQ(Start(0x1234), DAX_OK);
  DaxIAPResponseFactory factory(&manager);
  DaxArray<IAP1TrackInfo> records;
  // Version 0x010C without option bit 1: the older commands, in order.
  Capabilities(0x00, 0x010C);
  // The fallback sends 0x0C twice, before and after the names, so two answers are queued. They are
  // used in this order; the first byte of each differs, 0 and then 7.
  Script(4, 0x0C, {IAP1Answer{4, 0x0D, {0, 0, 0, 0, 3, 0, 0, 0x10, 0}}, IAP1Answer{4, 0x0D, {7, 0, 1, 0, 2}}});
  Script(4, 0x20, {IAP1Answer{4, 0x21, {'T', 0}}});
  Script(4, 0x22, {IAP1Answer{4, 0x23, {'A', 0}}});
  ASSERT_EQ(engine->GetPBTrackInfo(4, &records, 0x3, 0, &factory), DAX_OK);
  std::vector<uint32_t> order;
  // The filter also lets 0x42 through, although it must not occur, so that its use by mistake
  // would show in the order.
  for (const IAP1Seen& s : Written())
    if (s.lingo == 4 && (s.command == 0x0C || s.command == 0x20 || s.command == 0x22 || s.command == 0x42))
      order.push_back(s.command);
  EXPECT_EQ(order, (std::vector<uint32_t>{0x0C, 0x20, 0x22, 0x0C}));
  ASSERT_EQ(records.length(), 1u);
  EXPECT_STREQ(records[0].title.c_str(), "T");
  EXPECT_STREQ(records[0].artist.c_str(), "A");
  // The last four bytes of the first answer are 00 00 10 00, which is 0x1000 = 4096.
  EXPECT_EQ(records[0].duration, 4096u);
  // Version 0x010D: one request, the mask least significant byte first.
  Capabilities(0x00, 0x010D);
  // Status 4 ends the call with 11 as in the table test, which is enough here because only the
  // request is of interest.
  Script(4, 0x42, {IAP1Ack(4, 0x42, 4)});
  EXPECT_EQ(engine->GetPBTrackInfo(4, &records, 0x7FFFF, 2, &factory), 11);
  std::vector<Bytes> sent = PayloadsOf(4, 0x42);
  // Exactly one in the whole test, so the fallback above did not send 0x42 either.
  ASSERT_EQ(sent.size(), 1u);
  // Index 4, count 1, then the mask 0x021AFFFF. Flags 0 to 14 and the fixed bit 0 fill the low 16
  // bits; flags 15, 16 and 17 set bits 17, 19 and 20, giving 0x1A, and flag 18 sets bit 25, giving
  // 0x02.
  EXPECT_EQ(sent[0], (Bytes{0, 0, 0, 4, 0, 0, 0, 1, 0xFF, 0xFF, 0x1A, 0x02}));
}

TEST_F(DaxIAP1DatabaseTest, TrackInfoMaskAndAcknowledgements) {
  struct Mask {
    // Bit 0 of the mask is set even for no flags. The upper flags do not move by one common
    // distance: 14 goes to 15 but 18 to 25. Flag 19 has no mask bit and is dropped.
    uint32_t flags;
    uint32_t mask;
  } masks[] = {{0, 0x1}, {1u << 14, 1u << 15 | 1}, {1u << 15, 1u << 17 | 1}, {1u << 16, 1u << 19 | 1},
               {1u << 17, 1u << 20 | 1}, {1u << 18, 1u << 25 | 1}, {1u << 19, 1}};
  for (const Mask& m : masks) EXPECT_EQ(DaxIAP1::TrackInfoMask(m.flags), m.mask) << m.flags;

  struct Ack {
    // The acknowledged command follows a status byte. It is one byte long except in lingo 4, where
    // it takes two, so {0, 0x29} is too short there. Short payloads and commands that are not an
    // acknowledgement of their lingo give 0xFFFFFFFF.
    uint32_t lingo;
    uint32_t command;
    Bytes payload;
    uint32_t acked;
  } acks[] = {
      {0x00, 0x02, {0, 0x37}, 0x37},       {0x03, 0x00, {0, 0x0E}, 0x0E},  {0x0A, 0x01, {0, 0x04}, 0x04},
      {0x0E, 0x80, {0, 0x09}, 0x09},       {0x04, 0x01, {0, 0x00, 0x29}, 0x29},
      {0x04, 0x01, {0, 0x29}, 0xFFFFFFFF}, {0x00, 0x02, {0}, 0xFFFFFFFF},  {0x05, 0x01, {0, 1}, 0xFFFFFFFF},
      {0x00, 0x03, {0, 0x37}, 0xFFFFFFFF},
  };
  for (const Ack& a : acks) {
    // Held by a reference of its own for one case and released at the end of the loop body.
    DaxIAP1Cmd* cmd = new DaxIAP1Cmd();
    cmd->AddRef();
    cmd->Create(a.lingo, a.command, -1, -1, a.payload.data(), static_cast<uint32_t>(a.payload.size()));
    EXPECT_EQ(GetAckedCommand(cmd, nullptr), a.acked) << a.lingo << "/" << a.command;
    cmd->Release();
  }
}

// No answer is scripted: without a sink the completion reports that the request was queued, not
// that artwork arrived. The packet is therefore looked for separately.
TEST_F(DaxIAP1DatabaseTest, ArtworkWithoutSinkCompletesOnceQueued) {
  ASSERT_EQ(Start(0x1234), DAX_OK);
  uint32_t id = 0;
  EXPECT_EQ(Complete([&](const Done& d) { engine->GetArtworkNP(3, 1000, 0x0102, nullptr, &id, d); }), DAX_OK);
  IAP1Seen sent;
  // The packet may be written after the completion has fired, so the list is polled. If it never
  // appears, sent stays empty and the payload check fails as well.
  EXPECT_TRUE(Eventually([&] {
    for (const IAP1Seen& s : Written())
      if (s.lingo == 4 && s.command == 0x10) {
        sent = s;
        return true;
      }
    return false;
  }));
  // The index 3 takes four bytes, then 0x0102 two, then 1000 = 0x03E8 four. As in GetArtworkByIdx,
  // the last numeric argument goes out ahead of the one before it.
  EXPECT_EQ(sent.payload, (Bytes{0, 0, 0, 3, 1, 2, 0, 0, 0x03, 0xE8}));
  // The id handed back matches the one on the wire when ids are in use. Otherwise it is
  // 0xFFFFFFFF, the unsigned form of the -1 that stands for no id.
  if (engine->TransactionIdsOn()) {
    EXPECT_EQ(static_cast<int32_t>(id), sent.tid);
  } else {
    EXPECT_EQ(id, 0xFFFFFFFFu);
  }
}

}  // namespace iap1_database_test_local
