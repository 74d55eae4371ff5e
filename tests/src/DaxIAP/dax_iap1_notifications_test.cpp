// The device's notifications and the play-status cache over a scripted
// device: the three handlers' items on the products whose quirks they
// follow, the track-change detector, what reaches the owner and what the
// real audio reader hands an attached track; and the cache under writers
// on several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iap1_command_rig.h"
#include "recording_track.h"
#include "transport/DaxIAPAudioReader.h"

namespace iap1_notifications_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// Records what the engine tells its owner, in order.
class NotedOwner : public NullIAP1Owner {
 public:
  VelmoraError OnNowPlayingTrackIndex(uint32_t index, uint32_t* count) override {
    Note("index " + std::to_string(static_cast<int32_t>(index)));
    if (count_override >= 0) *count = static_cast<uint32_t>(count_override);
    return DAX_OK;
  }
  VelmoraError OnNowPlayingPlaylistChanged() override { return Note("playlist"); }
  VelmoraError OnDatabaseChanged() override { return Note("database"); }
  VelmoraError OnShuffleModeChanged(uint8_t v) override { return Note("shuffle " + std::to_string(v)); }
  VelmoraError OnRepeatModeChanged(uint8_t v) override { return Note("repeat " + std::to_string(v)); }
  VelmoraError OnNowPlayingAppName(const char* display, const char* bundle) override {
    return Note(std::string("app ") + (display ? display : "-") + " " + (bundle ? bundle : "-"));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(notes);
    return out;
  }
  int count_override = -1;

 private:
  VelmoraError Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back(text);
    return DAX_OK;
  }
  std::mutex mutex;
  std::vector<std::string> notes;
};

class DaxIAP1NotificationsTest : public IAP1CommandRig {
 protected:
  void SetUp() override {
    IAP1CommandRig::SetUp();
    engine_owner = &noted;
  }
  void TearDown() override {
    if (reader) reader->Delete();
    IAP1CommandRig::TearDown();
    reader.reset();
  }
  /// Starts on product with the real audio reader and an attached track.
  void StartWithTrack(uint16_t product) {
    reader.reset(new DaxIAPAudioReader(&transport));
    audio_reader = reader.get();
    ASSERT_EQ(Start(product), DAX_OK);
    ASSERT_EQ(reader->Create(0), DAX_OK);
    uint32_t count = 0;
    ASSERT_EQ(reader->Attach(&track, &count), DAX_OK);
  }
  /// Hands the engine one device command, as the control thread does.
  VelmoraError Deliver(uint32_t lingo, uint32_t command, const Bytes& payload) {
    DaxIAP1Cmd* cmd = new DaxIAP1Cmd();
    cmd->AddRef();
    EXPECT_EQ(cmd->Create(lingo, command, -1, 7, payload.data(), static_cast<uint32_t>(payload.size())), DAX_OK);
    VelmoraError result = engine->OnDeviceCommand(cmd);
    cmd->Release();
    return result;
  }
  VelmoraError PlayStatusItem(const Bytes& payload) { return Deliver(0x04, 0x0027, payload); }
  VelmoraError RemoteEvent(const Bytes& payload) { return Deliver(0x03, 0x09, payload); }
  VelmoraError IPodNotification(const Bytes& payload) { return Deliver(0x00, 0x4A, payload); }
  /// Sets the cache to a known, playing record through the public entry.
  void Playing(int32_t index, uint32_t count) {
    DaxIAPPlayStatus r = engine->PlayStatus();
    r.state = kDaxIAPPlayPlaying;
    r.now_playing_index = index;
    r.now_playing_count = count;
    r.speed = 1000;
    engine->UpdatePlayStatus(r, false);
    noted.Take();
  }

  NotedOwner noted;
  std::unique_ptr<DaxIAPAudioReader> reader;
  RecordingTrack track;
};

Bytes Be32(uint8_t item, uint32_t v) {
  return {item, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

TEST_F(DaxIAP1NotificationsTest, StopAndMalformedItems) {
  StartWithTrack(0x1234);
  Playing(3, 9);
  EXPECT_EQ(PlayStatusItem({}), 11) << "an empty notification is refused";
  EXPECT_EQ(RemoteEvent({}), 11);
  EXPECT_EQ(IPodNotification({}), 11);
  // Items of the wrong length change nothing.
  EXPECT_EQ(PlayStatusItem({0x00, 0x01}), DAX_OK);
  EXPECT_EQ(PlayStatusItem({0x01, 0, 0, 5}), DAX_OK);
  EXPECT_EQ(RemoteEvent({0x01, 0, 0}), DAX_OK);
  EXPECT_EQ(engine->PlayStatus().now_playing_index, 3);
  EXPECT_TRUE(noted.Take().empty());

  LogCapture log;
  ASSERT_EQ(PlayStatusItem({0x00}), DAX_OK);
  DaxIAPPlayStatus s = engine->PlayStatus();
  EXPECT_EQ(s.state, kDaxIAPPlayStopped);
  EXPECT_EQ(s.now_playing_index, -1);
  EXPECT_EQ(s.now_playing_count, 0u);
  EXPECT_EQ(s.speed, 0);
  EXPECT_EQ(s.track_id, 0u);
  EXPECT_EQ(noted.Take(), (std::vector<std::string>{"index -1", "playlist"})) << "forced index, then the list";
  EXPECT_EQ(log.Count("-> Playback stopped"), 1u);
  // The track got the stored record whole.
  DaxIAPPlayStatus at_track = track.PlayStatus();
  EXPECT_EQ(memcmp(&at_track, &s, sizeof s), 0);

  ASSERT_EQ(PlayStatusItem({0x63, 1}), DAX_OK);
  EXPECT_EQ(log.Count("OnPlayStatusChangeNotification: unknown item 99 received"), 1u);
  ASSERT_EQ(RemoteEvent({0x40}), DAX_OK);
  EXPECT_EQ(log.Count("OnRemoteEventNotification: unknown item 64 received"), 1u);
}

TEST_F(DaxIAP1NotificationsTest, PositionDetectionByProduct) {
  // Rows: product, arm and mark first, then position, whether it fires.
  struct Row {
    uint16_t product;
    bool mark;
    uint32_t position;
    bool fires;
  } rows[] = {
      {0x1263, false, 0, true},     // start and early sets consume at 0
      {0x1263, false, 300, true},   // early set consumes below 500
      {0x1290, false, 0, true},     // start set consumes at 0 only
      {0x1290, false, 300, false},
      {0x1261, true, 300, false},   // start set, 300: no detection
      {0x1234, false, 0, false},    // others: no detection below 500
      {0x1234, false, 1500, false}, // no mark: Trigger never fires
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.product << std::dec << " at " << row.position);
    ASSERT_EQ(Start(row.product), DAX_OK);
    Playing(1, 5);
    engine->ArmTrackChange();
    if (row.mark) engine->MarkTrackChangeTime();
    ASSERT_EQ(PlayStatusItem(Be32(0x04, row.position)), DAX_OK);
    EXPECT_EQ(engine->PlayStatus().position_ms, row.position);
    std::vector<std::string> expected;
    if (row.fires) expected = {"index 1", "playlist"};
    EXPECT_EQ(noted.Take(), expected);
    transport.Abort();
    engine->Delete();
    engine.reset();
    transport.Delete();
    transport_made = false;
  }
}

TEST_F(DaxIAP1NotificationsTest, PositionTwoSecondsAfterTheMarkFiresOnce) {
  // The detector reads the monotonic clock: this is the one test that
  // waits past its 2 s window.
  ASSERT_EQ(Start(0x1261), DAX_OK);
  Playing(4, 8);
  engine->ArmTrackChange();
  engine->MarkTrackChangeTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  LogCapture log;
  ASSERT_EQ(PlayStatusItem(Be32(0x04, 1500)), DAX_OK);
  EXPECT_EQ(noted.Take(), (std::vector<std::string>{"index 4", "playlist"}));
  EXPECT_EQ(log.Count("change detect: 'ms == 1500' trigger returns 'true'"), 1u);
  ASSERT_EQ(PlayStatusItem(Be32(0x04, 1600)), DAX_OK);
  EXPECT_TRUE(noted.Take().empty()) << "the arm is used up";
}

TEST_F(DaxIAP1NotificationsTest, TrackIndexAndUidByProduct) {
  struct Row {
    uint16_t product;
    bool armed;
    std::vector<std::string> expected;
  } rows[] = {
      {0x1265, false, {}},                              // consume set: only with an arm pending
      {0x1265, true, {"index 6", "playlist"}},
      {0x1291, false, {"index 6"}},                     // elsewhere always forced
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.product << " armed " << row.armed);
    ASSERT_EQ(Start(row.product), DAX_OK);
    Playing(2, 0);  // an empty list: only a forced report reaches the owner
    if (row.armed) engine->ArmTrackChange();
    ASSERT_EQ(PlayStatusItem(Be32(0x01, 6)), DAX_OK);
    EXPECT_EQ(engine->PlayStatus().now_playing_index, 6);
    EXPECT_EQ(engine->PlayStatus().track_id, 7u) << "playing: index + 1";
    EXPECT_EQ(noted.Take(), row.expected);
    transport.Abort();
    engine->Delete();
    engine.reset();
    transport.Delete();
    transport_made = false;
  }

  ASSERT_EQ(Start(0x1234), DAX_OK);
  Playing(1, 0);
  Bytes uid = {0x0A, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  ASSERT_EQ(PlayStatusItem(uid), DAX_OK);
  EXPECT_EQ(noted.Take(), (std::vector<std::string>{"index 1"})) << "a new UID forces the report";
  ASSERT_EQ(PlayStatusItem(uid), DAX_OK);
  EXPECT_TRUE(noted.Take().empty()) << "the cached UID forces nothing";
  EXPECT_EQ(engine->PlayStatus().track_uid, 0x1234u);
}

TEST_F(DaxIAP1NotificationsTest, PlayStatesChaptersAndSpeeds) {
  StartWithTrack(0x1234);
  Playing(0, 3);
  struct Row {
    const char* name;
    bool remote;
    Bytes payload;
    uint32_t state;
    uint16_t speed;
  } rows[] = {
      {"FFW", false, {0x06, 5}, kDaxIAPPlayFastForward, 1000},
      {"REW", false, {0x06, 6}, kDaxIAPPlayRewind, 1000},
      {"seek stop pauses", false, {0x06, 7}, kDaxIAPPlayPaused, 1000},
      {"playing", false, {0x06, 10}, kDaxIAPPlayPlaying, 1000},
      {"paused", false, {0x06, 11}, kDaxIAPPlayPaused, 1000},
      {"reserved keeps", false, {0x06, 3}, kDaxIAPPlayPaused, 1000},
      {"remote FFW", true, {0x03, 3}, kDaxIAPPlayFastForward, 1000},
      {"remote unknown keeps", true, {0x03, 9}, kDaxIAPPlayFastForward, 1000},
      {"remote play", true, {0x03, 1}, kDaxIAPPlayPlaying, 1000},
      // The audiobook indicator sets the speed an audiobook plays at; this
      // track is none.
      {"audiobook speed, no audiobook", true, {0x0E, 0xFF}, kDaxIAPPlayPlaying, 1000},
      // Capability bit 0: the current track is an audiobook.
      {"audiobook track", false, {0x0D, 0, 0, 0, 1}, kDaxIAPPlayPlaying, 500},
      {"normal again", true, {0x0E, 0x00}, kDaxIAPPlayPlaying, 1000},
      {"faster", true, {0x0E, 0x01}, kDaxIAPPlayPlaying, 2000},
  };
  LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.remote ? RemoteEvent(row.payload) : PlayStatusItem(row.payload), DAX_OK);
    DaxIAPPlayStatus s = engine->PlayStatus();
    EXPECT_EQ(s.state, row.state);
    EXPECT_EQ(s.speed, row.speed);
    DaxIAPPlayStatus at_track = track.PlayStatus();
    EXPECT_EQ(memcmp(&at_track, &s, sizeof s), 0) << "the track has the cache";
  }
  EXPECT_EQ(log.Count("OnRemoteEventNotification: unknown play status 9 received"), 1u);
  EXPECT_EQ(log.Count("-> reserved playback status!"), 1u);

  // Chapters: 0xFFFF reads as none, chapter 0 of 5 as the first.
  ASSERT_EQ(RemoteEvent({0x02, 0, 0, 0, 1, 0, 5, 0xFF, 0xFF}), DAX_OK);
  EXPECT_EQ(engine->PlayStatus().chapter_index, 0);
  EXPECT_EQ(engine->PlayStatus().chapter_count, 5);
  ASSERT_EQ(RemoteEvent({0x02, 0, 0, 0, 1, 0, 5, 0, 0}), DAX_OK);
  EXPECT_EQ(engine->PlayStatus().chapter_index, 1);
  ASSERT_EQ(PlayStatusItem(Be32(0x05, 2)), DAX_OK);
  EXPECT_EQ(engine->PlayStatus().chapter_index, 3);
  noted.Take();

  // Shuffle and repeat reach the owner and the record; shuffle re-reads
  // the index.
  Script(0x04, 0x001E, {IAP1Answer{0x04, 0x001F, {0, 0, 0, 2}}});
  ASSERT_EQ(RemoteEvent({0x07, 1}), DAX_OK);
  EXPECT_EQ(uint32_t{engine->PlayStatus().shuffle}, 1u);  // a packed field, read as a value
  EXPECT_EQ(engine->PlayStatus().now_playing_index, 2);
  ASSERT_EQ(RemoteEvent({0x08, 7}), DAX_OK);
  EXPECT_EQ(uint32_t{engine->PlayStatus().repeat}, 0u) << "an unknown mode reads as off";
  EXPECT_EQ(noted.Take(), (std::vector<std::string>{"shuffle 1", "index 2", "repeat 7"}));

  ASSERT_EQ(RemoteEvent(Be32(0x12, 11)), DAX_OK);
  EXPECT_EQ(engine->PlayStatus().now_playing_count, 11u);
  EXPECT_EQ(noted.Take(), (std::vector<std::string>{"index 2", "playlist"}));
  // The owner may correct the count it is told.
  noted.count_override = 4;
  ASSERT_EQ(RemoteEvent(Be32(0x01, 1)), DAX_OK);
  EXPECT_EQ(engine->PlayStatus().now_playing_count, 4u);
  EXPECT_EQ(track.PlayStatus().now_playing_count, 4u);
}

TEST_F(DaxIAP1NotificationsTest, ContentsChangedReReadsTheIndexBeforeVersionSix) {
  struct Row {
    uint8_t version[3];
    bool reread;
  } rows[] = {{{5, 9, 9}, true}, {{6, 0, 0}, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.version[0]));
    ASSERT_EQ(Start(0x1234), DAX_OK);
    engine->SetiPodSoftwareVersion(row.version[0], row.version[1], row.version[2]);
    Playing(1, 3);
    Script(0x04, 0x001E, {IAP1Answer{0x04, 0x001F, {0, 0, 0, 5}}});
    ASSERT_EQ(PlayStatusItem(Be32(0x0E, 7)), DAX_OK);
    EXPECT_EQ(PayloadsOf(0x04, 0x001E).size(), row.reread ? 1u : 0u);
    EXPECT_EQ(engine->PlayStatus().now_playing_count, 7u);
    EXPECT_EQ(engine->PlayStatus().now_playing_index, row.reread ? 5 : 1);
    std::vector<std::string> expected = {"playlist"};
    if (row.reread) expected = {"index 5", "playlist"};
    EXPECT_EQ(noted.Take(), expected);
    transport.Abort();
    engine->Delete();
    engine.reset();
    transport.Delete();
    transport_made = false;
    wire->sent.clear();
  }
}

TEST_F(DaxIAP1NotificationsTest, IPodNotifications) {
  ASSERT_EQ(Start(0x1234), DAX_OK);
  LogCapture log;
  ASSERT_EQ(IPodNotification({0x09}), DAX_OK);
  Bytes bundle = {0x0A, 'c', 'o', 'm', '.', 'x', 0};
  ASSERT_EQ(IPodNotification(bundle), DAX_OK);
  // A name without its zero byte ends at the payload's end.
  ASSERT_EQ(IPodNotification({0x13, 'M', 'u', 's'}), DAX_OK);
  ASSERT_EQ(IPodNotification({0x02, 0, 0, 0, 50}), DAX_OK);
  ASSERT_EQ(IPodNotification({0x02, 0, 0, 0, 50, 0, 3}), DAX_OK);
  EXPECT_EQ(noted.Take(), (std::vector<std::string>{"database", "app - com.x", "app Mus -"}));
  EXPECT_EQ(log.Count("-> Flow control for 50 ms (non-IDPS)"), 1u);
  EXPECT_EQ(log.Count("-> Flow control for 50 ms (overflow_id = 3)"), 1u);
  // Bluetooth status of 13 value bytes: without a client not even checked.
  Bytes short_status(14, 0);
  short_status[0] = 0x11;
  ASSERT_EQ(IPodNotification(short_status), DAX_OK);
  EXPECT_EQ(log.Count("OnBluetoothConnectionStatus: Invalid payload size"), 0u);
}

TEST_F(DaxIAP1NotificationsTest, NotificationsThroughTheLinkReachTheTrack) {
  StartWithTrack(0x1234);
  wire->Push(IAP1Packet(0x04, 0x0027, 1, {0x06, 10}));
  wire->Push(IAP1Packet(0x04, 0x0027, 2, Be32(0x04, 4321)));
  EXPECT_TRUE(Eventually([&] { return track.PlayStatus().position_ms == 4321; }));
  EXPECT_EQ(track.PlayStatus().state, kDaxIAPPlayPlaying);
}

// The cache under writers on several threads: the control thread's
// handlers, the receive thread's refreshes after PlayControl answers in
// one-byte mode, and a device thread reading the device's state in a loop.
// No record tears, and the track ends with the cache.
TEST_F(DaxIAP1NotificationsTest, WritersOnThreeThreadsKeepTheCacheWhole) {
  StartWithTrack(0x1234);
  // One-byte mode: the PlayControl answers refresh the cache.
  Script(0x04, 0x0026, {IAP1Ack(0x04, 0x0026, 4), IAP1Ack(0x04, 0x0026, 0)});
  ASSERT_EQ(engine->SetPlayStatusChangeNotification(0x1B0F), DAX_OK);
  // The device answers every state query and PlayControl at once.
  SetReply([](const Bytes& packet, int) -> std::vector<Bytes> {
    IAP1Seen seen = IAP1Parse(packet, true);
    if (seen.lingo != 0x04) return {};
    switch (seen.command) {
      case 0x001C: return {IAP1Packet(0x04, 0x001D, seen.tid, {0, 0, 0x10, 0, 0, 0, 0, 5, 1})};
      case 0x0035: return {IAP1Packet(0x04, 0x0036, seen.tid, {0, 0, 0, 9})};
      case 0x001E: return {IAP1Packet(0x04, 0x001F, seen.tid, {0, 0, 0, 3})};
      case 0x0029: return {IAP1Packet(0x04, 0x0001, seen.tid, {0, 0x00, 0x29})};
      default: return {};
    }
  });
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop) engine->UpdateMediaType();
  });
  std::thread controls([&] {
    while (!stop) {
      DaxSharedRef<RecordingCompletion> completion;
      DaxSharedRef<RecordingCompletion>::Make(&completion);
      DaxIAP1Response* r = new PlayControlResponse(DaxSharedRef<DaxIAPResponse>(completion), engine.get(), 1, 0);
      r->AddRef();
      uint8_t code = 1;
      VelmoraError err = engine->AsyncIAP1Command(r, 0x04, 0x0029, 0x0001, 0, -1, &code, 1, -1);
      r->Release();
      if (err != DAX_OK) break;
      completion->WaitFirst();
    }
  });
  for (int i = 0; i < 300; ++i) {
    PlayStatusItem(Be32(0x04, static_cast<uint32_t>(i)));
    RemoteEvent({0x03, static_cast<uint8_t>(i % 6)});
  }
  stop = true;
  device.join();
  controls.join();
  EXPECT_TRUE(Eventually([&] {
    DaxIAPPlayStatus cache = engine->PlayStatus();
    DaxIAPPlayStatus at_track = track.PlayStatus();
    return memcmp(&cache, &at_track, sizeof cache) == 0;
  }));
}

}  // namespace iap1_notifications_test_local
