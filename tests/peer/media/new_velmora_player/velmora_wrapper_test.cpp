// The wrapper's operations on a set-up SDK: configuration texts, the 19 of a
// missing SDK object, statuses, the event road, probing, surface placement,
// and the event names and log bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ilm_control.h>
#include <pthread.h>
#include <test/ilm_host.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_environment.h"
#include "media_files.h"
#include "test/VelmoraSDKTest.h"
#include "trace_capture.h"
#include "velmora_wrapper.h"

namespace peer {
namespace media {
namespace {

using ::testing::MatchesRegex;
using peer_test::TraceCapture;

// Gives each test a fresh wrapper built with the IVI flag on, over a reset engine environment. The
// tests drive it through its operations, read its members directly and compare them with what the
// test SDK and the ILM host recorded.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_test::ResetEngineEnvironment();
    wrapper_.reset(new VelmoraWrapper("", true));
    // Comes after the construction, so that the calls made by the set-up do not show in the counts
    // the tests compare.
    velmora_test::ResetCounters();
  }
  void TearDown() override {
    // The wrapper goes first, while the ILM state it was built on still stands.
    wrapper_.reset();
    ilm_hostReset();
  }
  // Brings the wrapper to the state most operations need: a player exists and the status is
  // kReady. May be called again on the same wrapper.
  void InitWithMedia(const std::string& path) {
    ASSERT_EQ(wrapper_->Init(path, false), DAX_OK);
    ASSERT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kReady);
  }
  // Asks the SDK's player and not the wrapper, so it shows what really arrived. The result stays
  // empty if nothing is written to it.
  std::string PlayerOption(const char* name) {
    std::string value;
    velmora_test::PlayerOption(wrapper_->player_.get(), name, &value);
    return value;
  }
  std::unique_ptr<VelmoraWrapper> wrapper_;
};

// The operations run while the table is being built, in the order of its rows, and the loop only
// compares the stored results. They therefore share one wrapper without a player, and the checks
// after the loop see the effects of the whole series.
TEST_F(WrapperTest, WithoutAPlayerEveryOperationAnswers19) {
  TraceCapture trace;
  VelmoraEvent event{};
  VelmoraGraphStatus graph{};
  VelmoraBuffered buffered{};
  VelmoraMediaType type{};
  const struct {
    const char* name;
    VelmoraError result;
  } cases[] = {
      {"SetEventCallback(context)", wrapper_->SetEventCallback(nullptr, nullptr)},
      {"SetEventCallback(callable)", wrapper_->SetEventCallback([](const VelmoraEvent&) {})},
      {"SetEventQueue", wrapper_->SetEventQueue()},
      {"ReadEvent", wrapper_->ReadEvent(event, 0)},
      {"Write", wrapper_->Write("x", 1)},
      {"WriteFormatChange", wrapper_->WriteFormatChange(type)},
      {"OpenTrack", wrapper_->OpenTrack()},
      {"Start", wrapper_->Start()},
      {"Pause", wrapper_->Pause()},
      {"Seek", wrapper_->Seek(1000)},
      {"SetSpeed", wrapper_->SetSpeed(1000.0)},
      {"SetVolume", wrapper_->SetVolume(0.5)},
      {"Mute", wrapper_->Mute(true)},
      {"GetGraphStatus", wrapper_->GetGraphStatus(graph)},
      {"GetBuffered", wrapper_->GetBuffered(buffered)},
      {"SetAppID", wrapper_->SetAppID(195)},
      {"SetProxyServer", wrapper_->SetProxyServer("http://proxy:3128")},
      {"SetIviAppID", wrapper_->SetIviAppID(102)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, VELMORA_ERR_NO_OBJECT) << c.name;
  EXPECT_EQ(wrapper_->ivi_app_id_, 102) << "stored before anything can fail";
  // Position and duration have no error code to return. Without a player the one answers -1 and
  // the other 0.
  EXPECT_EQ(wrapper_->GetPosition(VELMORA_SEEKUNIT_MS), -1);
  EXPECT_EQ(wrapper_->GetDuration(VELMORA_SEEKUNIT_MS), 0);
  EXPECT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kIdle);
  // Only Seek logs; no SDK object was asked for anything, and ReadEvent
  // created no queue.
  std::vector<peer_test::TraceLine> lines = trace.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("]player is empty!!!"), std::string::npos);
  EXPECT_EQ(lines[0].function, "Seek");
  EXPECT_FALSE(wrapper_->event_queue_);
  EXPECT_EQ(velmora_test::CallCount("QueryInterface"), 0);
  // Posting creates the queue even without a player, and from then on ReadEvent has something to
  // read. The same call answered 19 before the queue existed.
  EXPECT_EQ(wrapper_->PostEvent(event), DAX_OK);
  EXPECT_TRUE(wrapper_->event_queue_);
  EXPECT_EQ(wrapper_->ReadEvent(event, 10), DAX_OK);
}

TEST_F(WrapperTest, AppIdIviAppIdAndProxyTexts) {
  InitWithMedia(sdk_test::Media().mp4);
  // The id is not checked for range: it goes into the text as a plain decimal, so -1 gives
  // "?app_id=-1".
  for (int id : {195, -1, 0, INT_MAX}) {
    ASSERT_EQ(wrapper_->SetAppID(id), DAX_OK);
    VelmoraAudioParams params{};
    ASSERT_EQ(wrapper_->player_->GetAudioParams(&params), DAX_OK);
    EXPECT_EQ(std::string(params.device), "?app_id=" + std::to_string(id));
  }
  // Volume and mute rewrite their field and leave the rest as read.
  ASSERT_EQ(wrapper_->SetVolume(0.25), DAX_OK);
  ASSERT_EQ(wrapper_->Mute(true), DAX_OK);
  VelmoraAudioParams params{};
  ASSERT_EQ(wrapper_->player_->GetAudioParams(&params), DAX_OK);
  // 0.25 has an exact binary form, so the double passed in and the float stored can be compared
  // for equality.
  EXPECT_EQ(params.volume, 0.25f);
  EXPECT_EQ(params.mute, 1);
  // This is the id from the last round of the loop above, still there after two rewrites of the
  // same structure.
  EXPECT_EQ(std::string(params.device), "?app_id=" + std::to_string(INT_MAX));
  ASSERT_EQ(wrapper_->Mute(false), DAX_OK);
  ASSERT_EQ(wrapper_->player_->GetAudioParams(&params), DAX_OK);
  EXPECT_EQ(params.mute, 0);
  EXPECT_EQ(params.volume, 0.25f);

  ASSERT_EQ(wrapper_->SetIviAppID(102), DAX_OK);
  // One call sets four options on the player. Video, which the process set-up turned off, is
  // turned on here for this player alone.
  EXPECT_EQ(PlayerOption(VELMORA_OPTION_VIDEO_ENABLE), "1");
  EXPECT_EQ(PlayerOption(VELMORA_OPTION_VIDEO_HARDWARE_DECODE), "0");
  EXPECT_EQ(PlayerOption(VELMORA_OPTION_VIDEO_ASPECT), "Stretch");
  EXPECT_EQ(PlayerOption(VELMORA_OPTION_VIDEO_DEVICE_ID), "?ivi-app-id=102");
  ASSERT_EQ(wrapper_->SetProxyServer("http://proxy:3128"), DAX_OK);
  EXPECT_EQ(PlayerOption(VELMORA_OPTION_HTTP_PROXY_URL), "http://proxy:3128");

  // A refused aspect is logged; the device id is still set and counts.
  TraceCapture trace;
  // The third argument limits the failure to this one option, so the others of the same call go
  // through.
  velmora_test::FailNext("SetOption", DAXERR_BUSY, VELMORA_OPTION_VIDEO_ASPECT);
  EXPECT_EQ(wrapper_->SetIviAppID(-7), DAX_OK);
  EXPECT_EQ(PlayerOption(VELMORA_OPTION_VIDEO_DEVICE_ID), "?ivi-app-id=-7");
  ASSERT_EQ(trace.Matching("DAXERR_BUSY").size(), 1u);
  EXPECT_EQ(trace.Matching("DAXERR_BUSY")[0].function, "SetIviAppID");
  // Unlike the aspect, the device id decides the result of the call.
  velmora_test::FailNext("SetOption", DAXERR_BUSY, VELMORA_OPTION_VIDEO_DEVICE_ID);
  EXPECT_EQ(wrapper_->SetIviAppID(5), DAXERR_BUSY);
  // The options are reached through an interface that must be queried first. A failure there is
  // returned as it is, before any option is set.
  velmora_test::FailNext("QueryInterface", DAXERR_NOT_MINE);
  EXPECT_EQ(wrapper_->SetProxyServer("http://p"), DAXERR_NOT_MINE);
  velmora_test::FailNext("SetOption", DAXERR_BUSY, VELMORA_OPTION_HTTP_PROXY_URL);
  EXPECT_EQ(wrapper_->SetProxyServer("http://p"), DAXERR_BUSY);
  EXPECT_EQ(trace.Matching("DAXERR_NOT_MINE")[0].function, "SetProxyServer");
  // SetAppID reads the current parameters before it writes them back, so a failed read ends it
  // with that error.
  velmora_test::FailNext("GetAudioParams", DAXERR_BUSY);
  EXPECT_EQ(wrapper_->SetAppID(1), DAXERR_BUSY);
}

TEST_F(WrapperTest, StatusesAndSpeed) {
  InitWithMedia(sdk_test::Media().wav);
  // Init again: the first playlist and player are released.
  const int live = velmora_test::LiveObjects();
  InitWithMedia(sdk_test::Media().wav);
  EXPECT_EQ(velmora_test::LiveObjects(), live);

  // The two operations differ when the SDK refuses: a failed Play leaves kIdle, while a failed
  // Pause still leaves kPaused. Callers must look at the returned error and not at the status
  // alone.
  velmora_test::FailNext("Play", DAXERR_BUSY);
  EXPECT_EQ(wrapper_->Start(), DAXERR_BUSY);
  EXPECT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kIdle);
  velmora_test::FailNext("Pause", DAXERR_BUSY);
  EXPECT_EQ(wrapper_->Pause(), DAXERR_BUSY);
  EXPECT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kPaused);
  // A failing audio-device check ends the operation before any status.
  wrapper_->SetStatus(VelmoraWrapper::kReady);
  velmora_test::FailNext("GetAudioParams", DAXERR_BUSY);
  EXPECT_EQ(wrapper_->Pause(), DAXERR_BUSY);
  EXPECT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kReady);

  // The speed is cut towards zero, not rounded: 999.9 becomes 999 and 0.5 becomes 0. NaN must give
  // 0 and 1e12 must stop at INT_MAX. Converting either with a bare cast is undefined in C++, so
  // these two rows guard the explicit handling.
  const struct {
    double speed;
    int32_t passed;
  } speeds[] = {{1000.0, 1000}, {999.9, 999}, {0.5, 0}, {1500.0, 1500}, {0.0, 0},
                {std::nan(""), 0}, {1e12, INT_MAX}};
  for (const auto& s : speeds) {
    ASSERT_EQ(wrapper_->SetSpeed(s.speed), DAX_OK) << s.speed;
    EXPECT_EQ(velmora_test::PlayerSpeed(wrapper_->player_.get()), s.passed) << s.speed;
  }
  EXPECT_NE(wrapper_->SetSpeed(-1.0), DAX_OK);  // the SDK refuses negative speeds
}

TEST_F(WrapperTest, AudioDeviceCheck) {
  InitWithMedia(sdk_test::Media().wav);
  TraceCapture trace;
  // No app id has been set, so the check finds none in the device text. It only logs a hint, and
  // the track is opened all the same.
  EXPECT_EQ(wrapper_->OpenTrack(), DAX_OK);
  EXPECT_EQ(velmora_test::CallCount("GetAudioParams"), 1);
  EXPECT_EQ(trace.Matching("]app-id should be set: e.g. ?app-id=195 ").size(), 1u);
  EXPECT_EQ(trace.Matching("]app-id should be set: e.g. ?app-id=195 ")[0].function, "OpenTrack");

  // The variable counts as set even when it is empty, and then the check is skipped: none of the
  // three operations reads the audio parameters.
  setenv("VELMORA_OPTION_PLUGIN_AUDIO_DEVICE", "", 1);
  velmora_test::ResetCounters();
  wrapper_->OpenTrack();
  wrapper_->Pause();
  wrapper_->Start();
  EXPECT_EQ(velmora_test::CallCount("GetAudioParams"), 0);
  unsetenv("VELMORA_OPTION_PLUGIN_AUDIO_DEVICE");
}

// The player's road: a callable on the SDK's delivery thread; Stop drops it
// and what follows is never delivered.
TEST_F(WrapperTest, EventsReachTheCallableUntilStop) {
  InitWithMedia(sdk_test::Media().mp4);
  ASSERT_EQ(wrapper_->SetAppID(5), DAX_OK);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> codes;
  std::thread::id delivery;
  // Runs on another thread, so the mutex guards both the list and the thread id. The callable
  // holds references to locals of this test, which is why Stop has to drop it before they go out
  // of scope.
  ASSERT_EQ(wrapper_->SetEventCallback([&](const VelmoraEvent& event) {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(event.words[0]);
    delivery = std::this_thread::get_id();
    changed.notify_all();
  }), DAX_OK);
  ASSERT_EQ(wrapper_->OpenTrack(), DAX_OK);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers an event that arrived before the wait began as well as spurious
    // wake-ups. The time limit keeps a missing event from hanging the test.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !codes.empty(); }));
    EXPECT_EQ(codes[0], VELMORA_EC_OPEN);
    EXPECT_NE(delivery, std::this_thread::get_id());
  }
  EXPECT_EQ(wrapper_->GetDuration(VELMORA_SEEKUNIT_MS), sdk_test::ProbeDurationMs(sdk_test::Media().mp4));
  ASSERT_EQ(wrapper_->Start(), DAX_OK);
  EXPECT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kPlaying);
  EXPECT_GE(wrapper_->GetPosition(VELMORA_SEEKUNIT_MS), 0);
  EXPECT_EQ(wrapper_->Seek(2000), DAX_OK);
  // A lower bound only, because playback goes on between the seek and the question.
  EXPECT_GE(wrapper_->GetPosition(VELMORA_SEEKUNIT_MS), 2000);
  EXPECT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kPlaying) << "Seek keeps the status";
  VelmoraPosition position{};
  (void)position;
  VelmoraWrapper::PrintMetaPool(*wrapper_);  // walks the tags without a trace

  wrapper_->Stop();
  EXPECT_EQ(wrapper_->GetStatus(), VelmoraWrapper::kIdle);
  EXPECT_FALSE(wrapper_->player_);
  EXPECT_FALSE(wrapper_->playlist_);
  // Stop gives up the callable together with the player and the playlist, so a caller that starts
  // anew has to set it again.
  EXPECT_FALSE(wrapper_->event_callback_);
  // Stop on an idle wrapper changes nothing, not even the callable.
  wrapper_->SetEventCallback([](const VelmoraEvent&) {});
  wrapper_->Stop();
  EXPECT_TRUE(wrapper_->event_callback_);
}

TEST_F(WrapperTest, EventArrivingWithoutCallableIsDropped) {
  // There is nothing to compare: the test passes if both calls return. The first has no wrapper as
  // context, the second has a wrapper without a callable.
  VelmoraWrapper::VelmoraEventReceived(nullptr, VelmoraEvent{});
  VelmoraWrapper::VelmoraEventReceived(wrapper_.get(), VelmoraEvent{});
}

// The order of the files matters. The mp3 comes first, while the video flag still has its initial
// value; the mp4 sets it, and the wav then shows that it stays set. The duration, in contrast, is
// replaced by each successful probe.
TEST_F(WrapperTest, ProbeConvertsTicksAndKeepsVideo) {
  const sdk_test::MediaFiles& media = sdk_test::Media();
  EXPECT_EQ(wrapper_->Probe(media.mp3, nullptr), DAX_OK);
  EXPECT_FALSE(wrapper_->has_video_);
  EXPECT_EQ(wrapper_->duration_ms_, sdk_test::ProbeDurationMs(media.mp3));
  EXPECT_EQ(velmora_test::CallCount("QueryInterface"), 0) << "no proxy, no option interface";
  // An empty proxy text is not the same as null: null skips the option interface altogether, while
  // "" is handed on as a value.
  EXPECT_EQ(wrapper_->Probe(media.mp4, ""), DAX_OK);
  EXPECT_TRUE(wrapper_->has_video_);
  EXPECT_EQ(velmora_test::CallCount("SetOption"), 1) << "an empty proxy text is still set";
  EXPECT_EQ(wrapper_->Probe(media.wav, nullptr), DAX_OK);
  EXPECT_TRUE(wrapper_->has_video_) << "never cleared";
  EXPECT_EQ(wrapper_->duration_ms_, 2500);

  TraceCapture trace;
  EXPECT_EQ(wrapper_->Probe("pipe:0", nullptr), DAXERR_NOT_SUPPORTED);
  EXPECT_EQ(trace.Matching("DAXERR_NOT_SUPPORTED")[0].function, "Probe");
  // The failures are placed at different depths: reading the information fails with the VFS
  // objects already made, creating the VFS fails before. Neither path may leave an object behind.
  velmora_test::FailNext("GetInfo", DAXERR_BUSY);
  EXPECT_EQ(wrapper_->Probe(media.wav, nullptr), DAXERR_BUSY);
  velmora_test::FailNext("VelmoraCreateVFS", DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(wrapper_->Probe(media.wav, nullptr), DAXERR_OUT_OF_MEMORY);
  // The one object left is the configuration of the process, which outlives the probes.
  EXPECT_EQ(velmora_test::LiveObjects(), 1) << "every VFS object released";
}

TEST_F(WrapperTest, SetBoundsPlacesTheVideoUnderItsParent) {
  ASSERT_EQ(ilm_init(), ILM_SUCCESS);
  // The last four numbers are the place on the screen: left 100, top 50, width 800, height 480. As
  // a rectangle this gives right 100 + 800 = 900 and bottom 50 + 480 = 530.
  ASSERT_EQ(ilm_hostCreateSurface(3, 1920, 720, 100, 50, 800, 480), ILM_SUCCESS);
  ASSERT_EQ(ilm_hostCreateSurface(102, 640, 360, 0, 0, 640, 360), ILM_SUCCESS);
  wrapper_->parent_surface_id_ = 3;
  VelmoraRect parent{};
  wrapper_->UpdateParentBound(parent);
  EXPECT_EQ(parent.left, 100);
  EXPECT_EQ(parent.top, 50);
  EXPECT_EQ(parent.right, 900);
  EXPECT_EQ(parent.bottom, 530);

  // With the bounds 10, 20, 640, 360 the left edge is 100 + 10 = 110. The top is expected at -30
  // and not at 50 + 20 = 70, so the two axes do not follow the same sum. Id 104 has no surface:
  // both ILM calls fail and are logged at 192, yet the commit and the closing line at 128 still
  // follow. For -1 and 0 nothing is placed, logged or committed.
  const struct {
    int ivi_app_id;
    bool video_surface;
    unsigned commits;
    std::vector<std::string> texts;  // what the trace shows after the prefix
    std::vector<int> levels;
  } cases[] = {
      {102, true, 1, {"110,-30,640,360"}, {128}},
      {104, false, 1,
       {" failed to ilm_getPropertiesOfSurface", "failed to ilm_surfaceSetDestinationRectangle",
        "110,-30,640,360"},
       {192, 192, 128}},
      {-1, false, 0, {}, {}},
      {0, false, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ivi_app_id);
    // The host's count keeps growing over the rounds, so only the difference belongs to this row.
    const unsigned commits = ilm_hostCommitCount();
    wrapper_->ivi_app_id_ = c.ivi_app_id;
    TraceCapture trace;
    wrapper_->SetBounds(10, 20, 640, 360);
    EXPECT_EQ(ilm_hostCommitCount() - commits, c.commits);
    std::vector<peer_test::TraceLine> lines = trace.Lines();
    // Must hold before the loop, which walks the lines, texts and levels by one index.
    ASSERT_EQ(lines.size(), c.texts.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Cuts off the bracketed prefix. What follows the last bracket is compared exactly,
      // including the leading space in one of the texts.
      EXPECT_EQ(lines[i].text.substr(lines[i].text.rfind(']') + 1), c.texts[i]);
      EXPECT_EQ(lines[i].level, c.levels[i]);
      EXPECT_EQ(lines[i].function, "SetBounds");
    }
    if (c.video_surface) {
      ilmSurfaceProperties properties{};
      ASSERT_EQ(ilm_getPropertiesOfSurface(102, &properties), ILM_SUCCESS);
      EXPECT_EQ(properties.destX, 110);
      EXPECT_EQ(properties.destY, -30);
      EXPECT_EQ(properties.destWidth, 640);
      EXPECT_EQ(properties.destHeight, 360);
    }
  }
  // No parent: its rectangle counts as zero and the failure is logged.
  wrapper_->parent_surface_id_ = 9;
  wrapper_->ivi_app_id_ = -1;
  TraceCapture trace;
  wrapper_->SetBounds(10, 20, 640, 360);
  ASSERT_EQ(trace.Lines().size(), 1u);
  EXPECT_EQ(trace.Lines()[0].function, "UpdateParentBound");
  EXPECT_NE(trace.Lines()[0].text.find("]failed to ilm_getPropertiesOfSurface"), std::string::npos);
}

// The event's bytes from offset 4 on, right after the code, are two groups of four: the current
// time and the total. 1, 2, 3, 4 prints as "01:02:03.04". The text ends in a carriage return, so
// on a terminal the next time overwrites it.
TEST(WrapperStatics, PrintTimeWritesTheEightTimeBytes) {
  VelmoraEvent event{};
  event.words[0] = VELMORA_EC_TIME;
  const uint8_t bytes[8] = {1, 2, 3, 4, 0, 5, 6, 7};
  std::memcpy(reinterpret_cast<uint8_t*>(event.words) + 4, bytes, sizeof bytes);
  testing::internal::CaptureStderr();
  VelmoraWrapper::PrintTime(event);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "01:02:03.04 of 00:05:06.07\r");
  // Two digits are a minimum and not a limit: larger bytes print in full, and nothing is cut or
  // checked against a clock's range.
  const uint8_t wide[8] = {255, 200, 99, 100, 0, 0, 0, 0};
  std::memcpy(reinterpret_cast<uint8_t*>(event.words) + 4, wide, sizeof wide);
  testing::internal::CaptureStderr();
  VelmoraWrapper::PrintTime(event);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "255:200:99.100 of 00:00:00.00\r");
}

TEST(WrapperStatics, EventNames) {
  // The codes have gaps, and a code without a name gives null, so callers must test the result
  // before they print it.
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {{1, "VELMORA_EC_OPEN"},       {4, "VELMORA_EC_CUE"},
               {13, "VELMORA_EC_PROHIBITED_UOPS"}, {20, "VELMORA_EC_FINISHED"},
               {21, "VELMORA_EC_METADATA"},  {47, "VELMORA_EC_AUDIO_STATUS"},
               {49, "VELMORA_EC_VIDEO_VIEWPORT"}, {65, "VELMORA_EC_INTERNAL"},
               {0, nullptr},  {6, nullptr},  {11, nullptr}, {18, nullptr}, {23, nullptr},
               {39, nullptr}, {51, nullptr}, {64, nullptr}, {66, nullptr}, {-1, nullptr}};
  for (const auto& c : cases) {
    if (c.name == nullptr) {
      EXPECT_EQ(VelmoraWrapper::VelmoraEventString(c.code), nullptr) << c.code;
    } else {
      EXPECT_STREQ(VelmoraWrapper::VelmoraEventString(c.code), c.name) << c.code;
    }
  }
  int named = 0;
  // Sweeps from -5 to 99 and counts the names, which catches an entry added or lost outside the
  // table above. The 44 has to change whenever a name is added or removed.
  for (int32_t code = -5; code < 100; ++code) named += VelmoraWrapper::VelmoraEventString(code) != nullptr;
  EXPECT_EQ(named, 44);
}

TEST(WrapperStatics, LogCallbackBridgesItemsToTheTrace) {
  // Several SDK levels share one trace level: verbose, info, debug and trace all become 128.
  // Values outside the enumeration, such as 9 and -2, must give 0.
  const struct {
    VELMORA_LOGLEVEL level;
    int trace_level;
  } levels[] = {{VELMORA_LOGLEVEL_NONE, -1}, {VELMORA_LOGLEVEL_ALWAYS, -1}, {VELMORA_LOGLEVEL_VERBOSE, 128},
                {VELMORA_LOGLEVEL_INFO, 128}, {VELMORA_LOGLEVEL_WARNING, 160}, {VELMORA_LOGLEVEL_ERROR, 192},
                {VELMORA_LOGLEVEL_FATAL, 224}, {VELMORA_LOGLEVEL_DEBUG, 128}, {VELMORA_LOGLEVEL_TRACE, 128},
                {static_cast<VELMORA_LOGLEVEL>(9), 0}, {static_cast<VELMORA_LOGLEVEL>(-2), 0}};
  TraceCapture trace;
  for (const auto& l : levels) {
    VelmoraLogItem item{};
    item.level = l.level;
    item.thread_id = 0xdeadbeef;
    item.line = 42;
    item.file = "player.cc";
    item.function = "Open";
    // Holds "%s" and a lone "%" on purpose. The message has to come through as plain text; used as
    // a format string it would read arguments that do not exist.
    item.message = "open %s 100%";
    VelmoraWrapper::LogCallback(nullptr, item);
  }
  // File, function and message keep their initial values. The bridge must turn them into empty
  // texts and still write the line with its prefix.
  VelmoraLogItem bare{};
  bare.level = VELMORA_LOGLEVEL_INFO;
  bare.thread_id = 7;
  VelmoraWrapper::LogCallback(nullptr, bare);

  std::vector<peer_test::TraceLine> lines = trace.Lines();
  ASSERT_EQ(lines.size(), std::size(levels) + 1);
  // MatchesRegex compares the whole text. The first two brackets vary from run to run, so only
  // their form is checked; the third is the item's thread id in lower-case hexadecimal without a
  // prefix.
  const auto record = MatchesRegex(R"(\[-?[0-9]+\]\[[0-9a-f]+\]\[deadbeef\]open %s 100%)");
  for (size_t i = 0; i < std::size(levels); ++i) {
    SCOPED_TRACE(levels[i].level);
    EXPECT_EQ(lines[i].level, levels[i].trace_level);
    EXPECT_THAT(lines[i].text, record);
    EXPECT_EQ(lines[i].file, "player.cc");
    EXPECT_EQ(lines[i].function, "Open");
    EXPECT_EQ(lines[i].line, 42);
    // Category and subcategory are the same for every row, whatever its level.
    EXPECT_EQ(lines[i].category, 0xA00);
    EXPECT_EQ(lines[i].subcategory, 0x300);
  }
  EXPECT_THAT(lines.back().text, MatchesRegex(R"(\[-?[0-9]+\]\[[0-9a-f]+\]\[7\])"));
  EXPECT_EQ(lines.back().file, "");
  EXPECT_EQ(lines.back().function, "");
}

}  // namespace
}  // namespace media
}  // namespace peer
