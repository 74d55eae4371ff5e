// The iAP1 device's playback control against the fake Apple device as a
// process (Bluetooth transport, the real authentication component): every
// operation's commands are checked against the fake's record of playback
// commands and its play state; repeat and shuffle both ways, with the
// device's reports or, on older devices, the device's own handler before
// the caller completes; speed with the scan state machine, the scan keys,
// seeking and 15-second scans, tracks, audiobook speed and UID lists.
// Every completion is counted: each operation completes exactly once.

#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/DaxIAPMediaLibraryCommands.h"
#include "eventually.h"
#include "iap1_fake_device_rig.h"
#include "log_capture.h"

namespace iap1_playback_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// Lingo 4 with play/pause (0x40) and UID commands (0x80) besides track
/// information (0x02); Display Remote 1.05 without options.
const char kPlaybackLingoes[] = R"("lingoes": {"0": {"options": "0x802000", "version": [1, 9]},
  "3": {"options": "0", "version": [1, 5]}, "4": {"options": "0xC2", "version": [1, 14]}})";
constexpr int32_t kPlay = static_cast<int32_t>(0x80000001u);
constexpr int32_t kPause = static_cast<int32_t>(0x80000002u);
constexpr int32_t kStop = static_cast<int32_t>(0x80000003u);

/// A completion target that keeps every outcome and the data handed to it.
class Outcome : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    if (before) before();
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(result);
    cond.notify_all();
  }
  void SetData(const void* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    const uint8_t* b = static_cast<const uint8_t*>(data);
    this->data.assign(b, b + length);
  }
  bool IsActive() override { return true; }
  /// The first outcome (-1000 when none came within 30 s).
  VelmoraError First() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cond.wait_for(lock, std::chrono::seconds(30), [&] { return !results.empty(); })) return -1000;
    return results.front();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }

  /// Runs on the completing thread before the outcome is stored.
  std::function<void()> before;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<VelmoraError> results;
  std::vector<uint8_t> data;
};

/// Events reaching a target, as "code/param".
class SeenEvents : public IDaxEventSink {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::to_string(event.code) + "/" + std::to_string(event.param[0]));
    return DAX_OK;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& s : seen)
      if (s == event) return true;
    return false;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> seen;
};

class Iap1PlaybackTest : public IAP1FakeDeviceRig {
 protected:
  void SetUp() override {
    IAP1FakeDeviceRig::SetUp();
    Open("");
  }
  /// The fake with the example device, the playback lingoes and more
  /// (JSON members), and the device created on it.
  void Open(const std::string& more) {
    Close();
    std::string keys = kPlaybackLingoes;
    if (!more.empty()) keys += ", " + more;
    StartFake(keys);
    ASSERT_TRUE(fake->Ready());
    connection.reset(new Connection(transport_options));
    ASSERT_TRUE(connection->made);
    connection->NameExtendedLingo();
    connection->pool->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 2, 3);  // Display Remote
    device.reset(new DaxIAP1Device());
    ASSERT_EQ(connection->Create(device.get(), auth, options), DAX_OK);
    ASSERT_EQ(device->AttachEvents("iap://bluetooth://00:1B:DC:0F:AA:02?pid=0", &now_playing), DAX_OK);
    Played();
  }
  void Close() {
    if (connection) connection->transport.Abort();
    if (device) device->Delete();
    device.reset();
    connection.reset();
    // Once the device is gone no completion is pending: each came once.
    for (size_t i = 0; i < outcomes.size(); ++i)
      EXPECT_EQ(outcomes[i]->Count(), 1u) << "completion " << i << " (" << names[i] << ")";
    outcomes.clear();
    names.clear();
  }
  void TearDown() override {
    Close();
    IAP1FakeDeviceRig::TearDown();
  }
  /// A new completion target for operation name.
  DaxSharedRef<Outcome> Make(const char* name) {
    DaxSharedRef<Outcome> out;
    EXPECT_EQ(DaxSharedRef<Outcome>::Make(&out), DAX_OK);
    outcomes.push_back(out);
    names.push_back(name);
    return out;
  }
  /// Runs an asynchronous operation with a new target: its first outcome.
  VelmoraError Run(const char* name, const std::function<void(const DaxIAPResponseRef&)>& op,
                   DaxSharedRef<Outcome>* kept = nullptr) {
    DaxSharedRef<Outcome> out = Make(name);
    op(DaxIAPResponseRef(out));
    VelmoraError result = out->First();
    if (kept) *kept = out;
    return result;
  }
  /// The playback commands the fake received since the last call, as
  /// "lingo:command:payload" in hex.
  std::vector<std::string> Played() { return Recorded("iap1_play", true); }
  /// The device reports a track position (ms).
  void Position(uint32_t ms) {
    char line[64];
    snprintf(line, sizeof line, "iap1 4 0x0027 04%08X", ms);
    ASSERT_TRUE(fake->Command(line));
    ASSERT_TRUE(Eventually([&] { return device->Engine().PlayStatus().position_ms == ms; }));
  }

  LogCapture log;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<DaxIAP1Device> device;
  SeenEvents now_playing;
  std::vector<DaxSharedRef<Outcome>> outcomes;
  std::vector<std::string> names;
};

TEST_F(Iap1PlaybackTest, RepeatAndShuffleBothWays) {
  const struct {
    bool repeat;
    int32_t mode;
    VelmoraError result;
    const char* sent;  // "" nothing
    int32_t stored;    // after the device's report; -1 unchanged
  } cases[] = {
      {true, 1, DAX_OK, "4:0031:0200", 1},  {true, 2, DAX_OK, "4:0031:0100", 2},
      {true, 3, DAX_OK, "4:0031:0200", 1},  {true, 0, DAX_OK, "4:0031:0000", 0},
      {true, 4, 17, "", -1},                {true, -1, 17, "", -1},
      {false, 2, DAX_OK, "4:002E:0100", 3}, {false, 4, DAX_OK, "4:002E:0200", 4},
      {false, 3, DAX_OK, "4:002E:0100", 3}, {false, 0, DAX_OK, "4:002E:0000", 1},
      {false, 1, DAX_OK, "4:002E:0000", 1}, {false, 5, 17, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.repeat ? "repeat " : "shuffle ") + std::to_string(c.mode));
    EXPECT_EQ(Run("mode", [&](const DaxIAPResponseRef& r) {
                if (c.repeat)
                  device->SetRepeat(c.mode, r);
                else
                  device->SetShuffle(c.mode, r);
              }),
              c.result);
    std::vector<std::string> sent = Played();
    if (*c.sent) {
      EXPECT_EQ(sent, std::vector<std::string>{c.sent});
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (c.stored < 0) continue;
    // Software 7: the device reports the new mode by a remote event.
    int32_t mode = -1;
    EXPECT_TRUE(Eventually([&] {
      if (c.repeat)
        device->GetRepeat(&mode);
      else
        device->GetShuffle(&mode);
      return mode == c.stored;
    })) << mode;
  }
  EXPECT_EQ(device->GetRepeat(nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(device->GetShuffle(nullptr), DAXERR_INVALID_ARG);
}

TEST_F(Iap1PlaybackTest, AnOldDeviceHasItsModeHandledBeforeTheCallerCompletes) {
  Open(R"("software_version": [2, 3, 1])");
  now_playing.Take();
  DaxSharedRef<Outcome> out = Make("SetShuffle");
  bool seen_first = false;
  out->before = [&] { seen_first = now_playing.Has("37/1"); };
  device->SetShuffle(1, DaxIAPResponseRef(out));
  ASSERT_EQ(out->First(), DAX_OK);
  EXPECT_TRUE(seen_first) << "event 37 with the new mode before the completion";
  EXPECT_EQ(Played(), std::vector<std::string>{"4:002E:0000"});
  int32_t mode = 0;
  ASSERT_EQ(device->GetShuffle(&mode), DAX_OK);
  EXPECT_EQ(mode, 1);

  // Repeat the same way; the device itself reported nothing.
  out = Make("SetRepeat");
  seen_first = false;
  out->before = [&] { seen_first = now_playing.Has("38/2"); };
  device->SetRepeat(2, DaxIAPResponseRef(out));
  ASSERT_EQ(out->First(), DAX_OK);
  EXPECT_TRUE(seen_first);
  ASSERT_EQ(device->GetRepeat(&mode), DAX_OK);
  EXPECT_EQ(mode, 2);
  // A mode the device refuses changes nothing.
  Open(R"("software_version": [2, 3, 1], "command_status": {"0x31": 4})");
  now_playing.Take();
  EXPECT_EQ(Run("SetRepeat", [&](const DaxIAPResponseRef& r) { device->SetRepeat(1, r); }), 17);
  EXPECT_TRUE(now_playing.Take().empty());
}

TEST_F(Iap1PlaybackTest, ModeChangesTheDeviceReports) {
  now_playing.Take();
  const struct {
    bool repeat;
    uint8_t value;
    const char* event;  // "" none
    int32_t stored;
  } cases[] = {
      {true, 1, "38/2", 2}, {true, 1, "", 2},  {true, 3, "", 2},  {true, 2, "38/1", 1}, {true, 0, "38/0", 0},
      {false, 2, "37/4", 4}, {false, 2, "", 4}, {false, 7, "", 4}, {false, 0, "37/1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.repeat ? "repeat " : "shuffle ") + std::to_string(c.value));
    EXPECT_EQ(c.repeat ? device->OnRepeatModeChanged(c.value) : device->OnShuffleModeChanged(c.value), DAX_OK);
    std::vector<std::string> events = now_playing.Take();
    if (*c.event)
      EXPECT_EQ(events, std::vector<std::string>{c.event});
    else
      EXPECT_TRUE(events.empty());
    int32_t mode = -1;
    c.repeat ? device->GetRepeat(&mode) : device->GetShuffle(&mode);
    EXPECT_EQ(mode, c.stored);
  }
  // Through the wire: the device's remote event 8.
  ASSERT_TRUE(fake->Command("iap1 3 0x09 0801"));
  EXPECT_TRUE(Eventually([&] { return now_playing.Has("38/2"); }));
}

TEST_F(Iap1PlaybackTest, SpeedScansAndTheirEnd) {
  // Rewind: the scan state follows the acknowledgement; the next speed
  // ends the scan first.
  EXPECT_EQ(Run("SetSpeed", [&](const DaxIAPResponseRef& r) { device->SetSpeed(-3000, r); }), DAX_OK);
  EXPECT_EQ(Played(), std::vector<std::string>{"4:0029:06"});
  EXPECT_EQ(device->State().ScanState(), 2u);
  EXPECT_EQ(Run("SetSpeed", [&](const DaxIAPResponseRef& r) { device->SetSpeed(0, r); }), DAX_OK);
  EXPECT_EQ(Played(), (std::vector<std::string>{"4:0029:07", "4:0029:0B"})) << "end of the scan, then the pause";
  EXPECT_EQ(device->State().ScanState(), 0u);

  const struct {
    int32_t speed;
    const char* sent;
    uint32_t scan;
  } cases[] = {
      {2000, "4:0029:05", 1}, {kPlay, "4:0029:07|4:0029:0A", 0}, {kPause, "4:0029:0B", 0},
      {kStop, "4:0029:02", 0}, {-1, "4:0029:06", 2},            {1000, "4:0029:07", 0},
      {500, "4:0029:0A", 0},  {1001, "4:0029:05", 1},           {1001, "4:0029:07|4:0029:05", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(Run("SetSpeed", [&](const DaxIAPResponseRef& r) { device->SetSpeed(c.speed, r); }), DAX_OK);
    std::string sent;
    for (const std::string& s : Played()) sent += (sent.empty() ? "" : "|") + s;
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(device->State().ScanState(), c.scan);
  }
  // A refused end of the scan completes the caller with the refusal, the
  // scan state unchanged.
  Open(R"("play_control_status": {"7": 4})");
  EXPECT_EQ(Run("SetSpeed", [&](const DaxIAPResponseRef& r) { device->SetSpeed(-2000, r); }), DAX_OK);
  EXPECT_EQ(Run("SetSpeed", [&](const DaxIAPResponseRef& r) { device->SetSpeed(1000, r); }), 17);
  EXPECT_EQ(device->State().ScanState(), 2u);
}

TEST_F(Iap1PlaybackTest, PlayAndPauseNeedTheDevicesCommands) {
  Open(R"("lingoes": {"0": {"options": "0x802000", "version": [1, 9]}, "3": {"options": "0", "version": [1, 5]},
          "4": {"options": "0x2", "version": [1, 14]}})");
  for (int32_t speed : {kPlay, kPause}) {
    SCOPED_TRACE(speed);
    EXPECT_EQ(Run("SetSpeed", [&](const DaxIAPResponseRef& r) { device->SetSpeed(speed, r); }), 162);
  }
  EXPECT_EQ(log.Count("device does not support play or pause command!"), 2u);
  // Speed 0 pauses with the toggle, by the play state (the example plays).
  EXPECT_EQ(Run("SetSpeed", [&](const DaxIAPResponseRef& r) { device->SetSpeed(0, r); }), DAX_OK);
  EXPECT_EQ(Played(), std::vector<std::string>{"4:0029:01"});
}

TEST_F(Iap1PlaybackTest, ScanKeysPressedHeldAndReleased) {
  // Key 7 pressed: 40 with 1000 handed first; held: fast forward at 2500;
  // released: the end of the scan and nothing more.
  DaxSharedRef<Outcome> pressed;
  EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(1, 7, 0, r); }, &pressed), 40);
  int32_t value = 0;
  ASSERT_EQ(pressed->data.size(), 4u);
  memcpy(&value, pressed->data.data(), 4);
  EXPECT_EQ(value, 1000);
  EXPECT_TRUE(Played().empty());
  EXPECT_EQ(Run("RefreshKeyUserEvents", [&](const DaxIAPResponseRef& r) { device->RefreshKeyUserEvents(r); }), DAX_OK);
  EXPECT_EQ(Played(), std::vector<std::string>{"4:0029:05"});
  EXPECT_EQ(device->State().ScanState(), 1u);
  EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(0, 7, 0, r); }), DAX_OK);
  EXPECT_EQ(Played(), std::vector<std::string>{"4:0029:07"});
  EXPECT_EQ(device->State().ScanState(), 0u);

  // Key 8 tapped: the caller's own action (1), nothing sent.
  EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(1, 8, 0, r); }), 40);
  EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(0, 8, 0, r); }), 1);
  // A release without a press, and a refresh without a key held.
  EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(0, 8, 0, r); }), DAX_OK);
  EXPECT_EQ(log.Count("Ignoring uncought condition for KeyUserEvent 8"), 1u);
  EXPECT_EQ(Run("RefreshKeyUserEvents", [&](const DaxIAPResponseRef& r) { device->RefreshKeyUserEvents(r); }), DAX_OK);
  EXPECT_TRUE(Played().empty());

  // Key 8 held scans backwards, its release ends the scan.
  EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(1, 8, 0, r); }), 40);
  EXPECT_EQ(Run("RefreshKeyUserEvents", [&](const DaxIAPResponseRef& r) { device->RefreshKeyUserEvents(r); }), DAX_OK);
  EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(0, 8, 0, r); }), DAX_OK);
  EXPECT_EQ(Played(), (std::vector<std::string>{"4:0029:06", "4:0029:07"}));
}

TEST_F(Iap1PlaybackTest, OtherKeys) {
  const struct {
    uint32_t state, key, value;
    VelmoraError result;
    const char* sent;  // "" nothing
  } cases[] = {
      {2, 1, 0, DAX_OK, "4:0029:0A"},    {2, 4, 0, DAX_OK, "4:0029:0A"}, {2, 3, 0, DAX_OK, "4:0029:0B"},
      {1, 1, 0, DAX_OK, ""},             {0, 3, 0, DAX_OK, ""},          {2, 6, 3000, DAX_OK, "4:0029:05"},
      {2, 6, 1000, DAX_OK, "4:0029:07"}, {1, 6, 500, DAX_OK, ""},        {2, 99, 0, 1, ""},
      {1, 2, 0, 1, ""},
      // Next repeat mode (off → all) and next shuffle mode (songs → off).
      {2, 1025, 0, DAX_OK, "4:0031:0200"}, {1, 1025, 0, DAX_OK, ""},   {2, 1026, 0, DAX_OK, "4:002E:0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.key));
    EXPECT_EQ(Run("KeyUserEvent", [&](const DaxIAPResponseRef& r) { device->KeyUserEvent(c.state, c.key, c.value, r); }),
              c.result);
    std::vector<std::string> sent = Played();
    if (*c.sent)
      EXPECT_EQ(sent, std::vector<std::string>{c.sent});
    else
      EXPECT_TRUE(sent.empty());
  }
}

TEST_F(Iap1PlaybackTest, SeekingAndFifteenSecondScans) {
  EXPECT_EQ(Run("Seek", [&](const DaxIAPResponseRef& r) { device->Seek(90000, r); }), DAX_OK);
  EXPECT_EQ(Run("SeekChapter", [&](const DaxIAPResponseRef& r) { device->SeekChapter(2, r); }), DAX_OK);
  EXPECT_EQ(Played(), (std::vector<std::string>{"3:000E:0000015F90", "3:000E:020001"}));
  const struct {
    bool forward;
    uint32_t position;
    const char* sent;
  } cases[] = {
      {false, 12000, "3:000E:0000000000"}, {false, 40000, "3:000E:00000061A8"},
      {false, 15000, "3:000E:0000000000"}, {true, 40000, "3:000E:000000D6D8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    ASSERT_NO_FATAL_FAILURE(Position(c.position));
    EXPECT_EQ(Run("Scan", [&](const DaxIAPResponseRef& r) {
                if (c.forward)
                  device->ScanForward(r);
                else
                  device->ScanBackwards(r);
              }),
              DAX_OK);
    EXPECT_EQ(Played(), std::vector<std::string>{c.sent});
  }
  // A Display Remote lingo 1.01 without options sets no positions.
  Open(R"("lingoes": {"0": {"options": "0x802000", "version": [1, 9]}, "3": {"options": "0", "version": [1, 1]},
          "4": {"options": "0xC2", "version": [1, 14]}})");
  EXPECT_EQ(Run("Seek", [&](const DaxIAPResponseRef& r) { device->Seek(1000, r); }), 162);
  EXPECT_EQ(Run("SeekChapter", [&](const DaxIAPResponseRef& r) { device->SeekChapter(1, r); }), 162);
  EXPECT_EQ(Run("ScanForward", [&](const DaxIAPResponseRef& r) { device->ScanForward(r); }), 162);
  EXPECT_EQ(log.Count("->SeekChapter: Display Remote command SetiPodStateInfo not supported"), 1u);
  EXPECT_EQ(log.Count("->Seek: Display Remote command SetiPodStateInfo not supported"), 2u);
  EXPECT_TRUE(Played().empty());
}

TEST_F(Iap1PlaybackTest, TracksStopAndTheNowPlayingIndex) {
  // The example plays its last track (3): previous goes to 2, next back.
  EXPECT_EQ(Run("PreviousTrack", [&](const DaxIAPResponseRef& r) { device->PreviousTrack(r); }), DAX_OK);
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("iap1_now_playing"), "title"), "Long Story");
  EXPECT_EQ(Run("NextTrack", [&](const DaxIAPResponseRef& r) { device->NextTrack(r); }), DAX_OK);
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("iap1_now_playing"), "title"), "Evening");
  EXPECT_EQ(Played(), (std::vector<std::string>{"4:0029:09", "4:0029:08"}));
  EXPECT_TRUE(Eventually([&] { return device->Engine().PlayStatus().now_playing_index == 3; }));
  EXPECT_EQ(Run("PlayNowPlayingIndex", [&](const DaxIAPResponseRef& r) { device->PlayNowPlayingIndex(1, r); }), DAX_OK);
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("iap1_now_playing"), "title"), "Noon");
  EXPECT_EQ(device->Stop(nullptr), DAX_OK);
  EXPECT_EQ(Played(), (std::vector<std::string>{"4:0037:00000001", "4:0029:02"}));

  // The podcast application skips with the older codes.
  ASSERT_EQ(device->OnNowPlayingAppName("Podcasts", "com.apple.podcasts"), DAX_OK);
  EXPECT_EQ(Run("NextTrack", [&](const DaxIAPResponseRef& r) { device->NextTrack(r); }), DAX_OK);
  EXPECT_EQ(Run("PreviousTrack", [&](const DaxIAPResponseRef& r) { device->PreviousTrack(r); }), DAX_OK);
  EXPECT_EQ(Played(), (std::vector<std::string>{"4:0029:03", "4:0029:04"}));

  // A device refusing the newer next track: the engine asks with the
  // older code.
  Open(R"("play_control_status": {"8": 2})");
  EXPECT_EQ(Run("NextTrack", [&](const DaxIAPResponseRef& r) { device->NextTrack(r); }), DAX_OK);
  EXPECT_EQ(Played(), (std::vector<std::string>{"4:0029:08", "4:0029:03"}));
  Open(R"("command_status": {"0x29": 4})");
  EXPECT_EQ(device->Stop(nullptr), 17);
}

TEST_F(Iap1PlaybackTest, AudiobookSpeed) {
  int32_t permille = 0;
  ASSERT_EQ(device->GetAudiobookSpeed(&permille), DAX_OK);
  EXPECT_EQ(permille, 1000) << "no speed reported yet: normal";
  EXPECT_EQ(Run("SetAudiobookSpeed", [&](const DaxIAPResponseRef& r) { device->SetAudiobookSpeed(1000, r); }), DAX_OK);
  EXPECT_TRUE(Played().empty()) << "already at normal speed";
  const struct {
    int32_t permille;
    const char* sent;
    int32_t reported;
  } cases[] = {{750, "4:000B:FF01", 500}, {500, "", 500}, {1500, "4:000B:0101", 2000}, {1000, "4:000B:0001", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permille);
    EXPECT_EQ(
        Run("SetAudiobookSpeed", [&](const DaxIAPResponseRef& r) { device->SetAudiobookSpeed(c.permille, r); }),
        DAX_OK);
    std::vector<std::string> sent = Played();
    if (*c.sent)
      EXPECT_EQ(sent, std::vector<std::string>{c.sent});
    else
      EXPECT_TRUE(sent.empty());
    // The device reports the new speed by its remote event 14.
    EXPECT_TRUE(Eventually([&] { return device->GetAudiobookSpeed(&permille) == DAX_OK && permille == c.reported; }))
        << permille;
  }
}

TEST_F(Iap1PlaybackTest, PlayingAListOfUids) {
  const uint64_t uids[] = {__builtin_bswap64(0x1000000000000002ull), __builtin_bswap64(0x1000000000000003ull),
                           __builtin_bswap64(0x1000000000000001ull)};
  VelmoraIAPUIDList list = {3, uids};
  EXPECT_EQ(device->PlayUIDSelection(&list, 1, nullptr), DAX_OK);
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("iap1_now_playing"), "title"), "Long Story");
  EXPECT_EQ(Played(), (std::vector<std::string>{
                          "4:004A:00000000", "4:004A:00000000100000000000000210000000000000031000000000000001",
                          "4:004B:001000000000000003"}));
  EXPECT_EQ(device->PlayUIDSelection(&list, 3, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(Played().size(), 2u) << "both lists prepared, nothing played";
  EXPECT_EQ(log.Count("invalid index 3 of 3 detected"), 1u);
  EXPECT_EQ(device->PlayUIDSelection(nullptr, 0, nullptr), DAXERR_INVALID_ARG);
  EXPECT_TRUE(Played().empty()) << "no list: nothing prepared";

  Open(R"("lingoes": {"0": {"options": "0x802000", "version": [1, 9]}, "3": {"options": "0", "version": [1, 5]},
          "4": {"options": "0x42", "version": [1, 14]}})");
  EXPECT_EQ(device->PlayUIDSelection(&list, 0, nullptr), 162);
  EXPECT_EQ(log.Count("this iAP device does not support UID-based commands."), 1u);
  EXPECT_TRUE(Played().empty());
}

TEST_F(Iap1PlaybackTest, ChaptersOfTheNowPlayingTrack) {
  // The example's current track (3) has no chapters; track 2 has three.
  EXPECT_EQ(device->HasChapters(), 1);
  ASSERT_TRUE(fake->Command("iap1 4 0x0027 0100000002"));
  EXPECT_TRUE(Eventually([&] { return device->HasChapters() == DAX_OK; }));
  ASSERT_TRUE(fake->Command("iap1 4 0x0027 0100000000"));
  EXPECT_TRUE(Eventually([&] { return device->HasChapters() == 1; }));
}

}  // namespace iap1_playback_test_local
