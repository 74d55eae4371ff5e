// The player of one media element on the SDK stand-in and real media: its
// event handlers, its operations, the failed set-up reaching the engine, and
// the event road from the SDK's delivery thread while the engine calls.
#include <gtest/gtest.h>
#include <test/ilm_host.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_environment.h"
#include "media_files.h"
#include "peer_doubles.h"
#include "test/VelmoraSDKTest.h"
#include "trace_capture.h"
#include "velmora_player.h"

namespace peer {
namespace media {
namespace {

using peer_test::RecordingListener;
using peer_test::TraceCapture;
using Calls = std::vector<std::string>;

// The calls without the buffering updates that real playback sends.
Calls WithoutBuffering(const Calls& calls) {
  Calls kept;
  for (const std::string& call : calls) {
    if (call.rfind("onBufferingUpdate", 0) != 0) kept.push_back(call);
  }
  return kept;
}

VelmoraEvent Event(uint32_t code, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0) {
  VelmoraEvent event{};
  event.words[0] = code;
  event.words[1] = w1;
  event.words[2] = w2;
  event.words[3] = w3;
  return event;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_test::ResetEngineEnvironment();
    player_ = new VelmoraPlayer(&listener_, 7, "", "", "", false);
    player_->SetAppId(190);
  }
  void TearDown() override {
    player_->DetachListener();
    player_->release();
    player_ = nullptr;
  }
  // Opens `path` through the SDK and waits for the open event.
  void Open(const std::string& path) {
    ASSERT_TRUE(player_->setDataSource(path, {}));
    player_->openTrack();
    ASSERT_TRUE(listener_.WaitFor("onPrepared"));
    // The flag is set right after the listener was told.
    ASSERT_TRUE(peer_test::WaitUntil([this] { return player_->IsMediaPrepared(); }));
    listener_.Take();
  }
  IVelmoraPlayer* SdkPlayer() { return player_->wrapper()->player_.get(); }

  RecordingListener listener_;
  CefRefPtr<VelmoraPlayer> player_;
};

TEST_F(PlayerTest, DefaultsBeforeAnyMediaIsKnown) {
  EXPECT_TRUE(player_->hasAudio());
  EXPECT_TRUE(player_->canPause());
  EXPECT_FALSE(player_->hasVideo());
  EXPECT_FALSE(player_->canSeekForward());
  EXPECT_FALSE(player_->canSeekBackward());
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(player_->getVideoWidth(), 1280);
  EXPECT_EQ(player_->getVideoHeight(), 720);
  EXPECT_TRUE(player_->prepareAsync());
  EXPECT_EQ(player_->GetRenderGroupId(), 7u);
  EXPECT_EQ(player_->GetPlayerId(), 190);
  EXPECT_TRUE(listener_.Calls().empty());
}

// The handlers of the event codes, each from a fresh player, one row each:
// the listener's calls and the flags afterwards.
TEST_F(PlayerTest, EventHandlerTable) {
  struct Flags {
    bool playing, audio, video, seek;
  };
  const struct {
    const char* name;
    std::vector<VelmoraEvent> events;
    Calls calls;
    Flags flags;
    std::vector<std::string> lines;  // trace texts in order (after the prefix)
  } cases[] = {
      {"video status 1", {Event(VELMORA_EC_VIDEO_STATUS, 1, 320, 240)},
       {"onVideoSizeChanged 320x240"}, {true, true, true, false}, {}},
      {"video status 0", {Event(VELMORA_EC_VIDEO_STATUS, 0, 640, 360)},
       {"onVideoSizeChanged 640x360"}, {false, true, false, false}, {"video-status: 0"}},
      {"video status 2", {Event(VELMORA_EC_VIDEO_STATUS, 2, 0xFFFFFFFFu, 5)},
       {"onVideoSizeChanged -1x5"}, {false, true, false, false}, {}},
      {"audio status 1", {Event(VELMORA_EC_AUDIO_STATUS, 1)}, {}, {true, true, false, false}, {}},
      {"audio status 0", {Event(VELMORA_EC_AUDIO_STATUS, 0)}, {}, {false, true, false, false},
       {"No audio"}},
      {"audio status 2", {Event(VELMORA_EC_AUDIO_STATUS, 2)}, {}, {false, true, false, false}, {}},
      {"cue 0 then 1", {Event(VELMORA_EC_CUE, 0), Event(VELMORA_EC_CUE, 1)}, {},
       {true, true, false, false}, {}},
      {"angle", {Event(VELMORA_EC_ANGLE, 0, 0), Event(VELMORA_EC_ANGLE, 0, 2)}, {},
       {false, true, true, false}, {}},
      {"audio streams", {Event(VELMORA_EC_AUDIO, 4294967295u, 0)}, {}, {false, true, false, false},
       {"current audio stream: 4294967295", "total # of audio streams: 0"}},
      {"prohibited uops 0", {Event(VELMORA_EC_PROHIBITED_UOPS, 0)}, {}, {false, true, false, false},
       {}},
      {"prohibited uops 1", {Event(VELMORA_EC_PROHIBITED_UOPS, 1)}, {}, {false, true, true, true},
       {}},
      {"error", {Event(VELMORA_EC_ERROR, DAXERR_BUSY)}, {"onError 1", "onPlaybackStateChanged"},
       {false, true, false, false}, {std::string("VelmoraPlayer OnError : ") + VelmoraErrorToString(DAXERR_BUSY)}},
      {"open failure", {Event(VELMORA_EC_OPEN, DAXERR_NOT_AVAILABLE)},
       {"onError 1", "onPlaybackStateChanged"}, {false, true, false, false},
       {"VelmoraPlayer OnOpen : ",
        std::string("VelmoraPlayer OnOpen : ") + VelmoraErrorToString(DAXERR_NOT_AVAILABLE)}},
      {"unlisted codes", {Event(19, 1, 1, 1), Event(26, 1, 1, 1), Event(2, 1), Event(65, 1)}, {},
       {false, true, false, false}, {}},
      {"time and viewport", {Event(VELMORA_EC_TIME, 1, 2, 3), Event(VELMORA_EC_VIDEO_VIEWPORT, 1)},
       {}, {false, true, false, false}, {}},
  };
  for (const auto& c : cases) {
    RecordingListener listener;
    CefRefPtr<VelmoraPlayer> player(new VelmoraPlayer(&listener, 1, "", "", "", false));
    TraceCapture trace;
    for (const VelmoraEvent& event : c.events) player->OnVelmoraEvent(event);
    EXPECT_EQ(listener.Calls(), c.calls) << c.name;
    // isPlaying answers the flag while the wrapper is held.
    EXPECT_EQ(player->isPlaying(), c.flags.playing) << c.name;
    EXPECT_EQ(player->hasAudio(), c.flags.audio) << c.name;
    EXPECT_EQ(player->hasVideo(), c.flags.video) << c.name;
    EXPECT_EQ(player->canSeekForward(), c.flags.seek) << c.name;
    EXPECT_EQ(player->canSeekBackward(), c.flags.seek) << c.name;
    EXPECT_TRUE(player->canPause()) << c.name;
    std::vector<std::string> texts;
    for (const peer_test::TraceLine& line : trace.Lines()) {
      const std::string text = line.text.substr(line.text.rfind(']') + 1);
      if (text.rfind("is_playing", 0) == 0 || text.rfind("hasAudio", 0) == 0) continue;
      texts.push_back(text);
    }
    EXPECT_EQ(texts, c.lines) << c.name;
    player->release();
  }
}

TEST_F(PlayerTest, OpenTwiceTellsPreparedOnceAndRefreshesTheDuration) {
  TraceCapture trace;
  Open(sdk_test::Media().wav);
  EXPECT_TRUE(player_->IsMediaPrepared());
  player_->OnVelmoraEvent(Event(VELMORA_EC_OPEN, DAX_OK));
  EXPECT_TRUE(listener_.Calls().empty());
  const long long duration = sdk_test::ProbeDurationMs(sdk_test::Media().wav);
  const auto lines = trace.Matching("OnOpen - duration : ");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    const long long logged = std::stoll(line.text.substr(line.text.rfind(": ") + 2));
    EXPECT_NEAR(logged, duration, 50);
    EXPECT_EQ(line.function, "OnOpen");
  }
  EXPECT_NEAR(player_->getDuration(), duration, 50);
}

// Buffered positions 0, 25, 25, 50 and 0 % of the duration while playing:
// only the changes above 0 are told.
TEST_F(PlayerTest, BufferingUpdatesOnlyWhenChangedAndAboveZero) {
  Open(sdk_test::Media().wav);
  const int64_t ticks = player_->wrapper()->GetDuration(VELMORA_SEEKUNIT_TICKS);
  ASSERT_GT(ticks, 100000);
  // Not playing yet: nothing is told.
  velmora_test::OverrideBuffered(SdkPlayer(), ticks / 2);
  player_->OnVelmoraEvent(Event(VELMORA_EC_GRAPH_STATUS));
  EXPECT_TRUE(listener_.Calls().empty());
  player_->OnVelmoraEvent(Event(VELMORA_EC_CUE, 1));
  const int64_t whole = ticks / 1000;
  Calls expected;
  int64_t last = 0;
  for (int64_t percent : {0, 25, 25, 50, 0}) {
    const int64_t position = whole * percent / 100 * 1000;
    velmora_test::OverrideBuffered(SdkPlayer(), position);
    player_->OnVelmoraEvent(Event(VELMORA_EC_GRAPH_STATUS));
    const int64_t told = (100 * (position / 1000)) / whole;
    if (told != last && told > 0) expected.push_back("onBufferingUpdate " + std::to_string(told));
    last = told;
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(listener_.Take(), expected);
  // The stand-in's 2.5 s clip: exact quarters.
  if (whole == 176400) {
    EXPECT_EQ(expected, (Calls{"onBufferingUpdate 25", "onBufferingUpdate 50"}));
  }

  TraceCapture trace;
  velmora_test::FailNext("GetBuffered", DAXERR_BUSY);
  player_->OnVelmoraEvent(Event(VELMORA_EC_GRAPH_STATUS));
  EXPECT_EQ(trace.Matching("failed to GetBuffered()").size(), 1u);
}

TEST_F(PlayerTest, FinishedWithAndWithoutTheManagersCallback) {
  player_->OnVelmoraEvent(Event(VELMORA_EC_CUE, 1));
  ASSERT_TRUE(player_->isPlaying());
  player_->OnVelmoraEvent(Event(VELMORA_EC_FINISHED));
  EXPECT_EQ(listener_.Take(), Calls{"onPlaybackComplete"});
  EXPECT_FALSE(player_->isPlaying());

  std::vector<std::string> order;
  player_->SetFinishedCallback([&](CefRefPtr<VelmoraPlayer> finished) {
    EXPECT_EQ(finished.get(), player_.get());
    order.push_back("callback");
    finished->CallListener([](PlayerListener* l) { l->onPlaybackComplete(); });
  });
  player_->OnVelmoraEvent(Event(VELMORA_EC_FINISHED));
  EXPECT_EQ(order, std::vector<std::string>{"callback"});
  EXPECT_EQ(listener_.Take(), Calls{"onPlaybackComplete"});
  EXPECT_EQ(player_->wrapper()->GetStatus(), VelmoraWrapper::kIdle);
}

TEST_F(PlayerTest, StartUsesTheRateLastSet) {
  Open(sdk_test::Media().wav);
  player_->start();
  EXPECT_EQ(velmora_test::PlayerSpeed(SdkPlayer()), 1000);
  EXPECT_TRUE(player_->isPlaying());
  player_->setRate(1.5);
  player_->pause();
  EXPECT_EQ(velmora_test::PlayerSpeed(SdkPlayer()), 0);
  player_->start();
  EXPECT_EQ(velmora_test::PlayerSpeed(SdkPlayer()), 1500);

  velmora_test::FailNext("Play", DAXERR_BUSY);
  listener_.Take();
  player_->start();
  EXPECT_EQ(WithoutBuffering(listener_.Take()), Calls{"onError 1"});
}

TEST_F(PlayerTest, PauseSeeksBackToWhereItStoppedAndIsNoLongerPlaying) {
  Open(sdk_test::Media().wav);
  player_->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TraceCapture trace;
  player_->pause();
  EXPECT_EQ(WithoutBuffering(listener_.Take()), Calls{"onSeekComplete"});
  // isPlaying answers the paused state; the started playback stays marked.
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_TRUE(player_->PlaybackStarted());
  EXPECT_EQ(player_->wrapper()->GetStatus(), VelmoraWrapper::kPaused);
  const auto seeks = trace.Matching("seekTo : ");
  ASSERT_EQ(seeks.size(), 1u);
  const int position = std::stoi(seeks[0].text.substr(seeks[0].text.rfind(' ') + 1));
  EXPECT_GT(position, 0);
  EXPECT_LT(position, player_->getDuration());
  EXPECT_EQ(velmora_test::PlayerSpeed(SdkPlayer()), 0);
}

TEST_F(PlayerTest, SeekAtOrPastTheEndGoesToTheEndAtNormalSpeed) {
  // Before any open the duration is 0: every position counts as past it.
  player_->seekTo(5);
  EXPECT_EQ(WithoutBuffering(listener_.Take()), Calls{"onSeekComplete"});

  Open(sdk_test::Media().wav);
  // The end reached at normal speed would finish the medium at once and set
  // the speed back to 0: the events stop here.
  player_->wrapper()->SetEventCallback(std::function<void(const VelmoraEvent&)>());
  const int duration = player_->getDuration();
  for (int position : {duration, duration + 1, 1 << 30}) {
    velmora_test::ResetCounters();
    player_->seekTo(position);
    EXPECT_EQ(velmora_test::PlayerSpeed(SdkPlayer()), 1000) << position;
    EXPECT_EQ(WithoutBuffering(listener_.Take()), Calls{"onSeekComplete"}) << position;
  }
  // A failed seek is still completed towards the engine.
  velmora_test::FailNext("Play", DAXERR_BUSY);
  TraceCapture trace;
  player_->seekTo(100);
  EXPECT_EQ(WithoutBuffering(listener_.Take()), Calls{"onSeekComplete"});
  EXPECT_EQ(trace.Matching("seek error : DAXERR_BUSY").size(), 1u);
}

// setDataSource answers true whatever happened; a failed set-up is told to
// the engine by the open.
TEST_F(PlayerTest, AFailedSetUpReachesTheEngineAtTheOpen) {
  TraceCapture trace;
  velmora_test::FailNext("AddUrl", DAXERR_NOT_AVAILABLE);
  EXPECT_TRUE(player_->setDataSource(sdk_test::Media().wav, {{"Cookie", "x"}}));
  EXPECT_EQ(trace.Matching("failed to InitVelmora()").size(), 1u);
  EXPECT_TRUE(listener_.Calls().empty());
  player_->openTrack();
  EXPECT_EQ(listener_.Take(), (Calls{"onError 1", "onPlaybackStateChanged"}));

  // The next set-up that works opens as usual.
  Open(sdk_test::Media().wav);
}

TEST_F(PlayerTest, ReleasedPlayerAnswersWithoutItsWrapper) {
  Open(sdk_test::Media().wav);
  player_->OnVelmoraEvent(Event(VELMORA_EC_CUE, 1));
  player_->release();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(player_->getCurrentPosition(), 0);
  EXPECT_EQ(player_->getDuration(), 0);
  player_->seekTo(10);
  EXPECT_EQ(WithoutBuffering(listener_.Take()), Calls{"onSeekComplete"});
  player_->start();
  player_->pause();
  player_->OnVelmoraEvent(Event(VELMORA_EC_GRAPH_STATUS));
  player_->OnVelmoraEvent(Event(VELMORA_EC_METADATA));
  EXPECT_TRUE(listener_.Calls().empty());
}

// The SDK's delivery thread writes the flags while the engine's thread reads
// them; once DetachListener returned, no call reaches the listener.
TEST_F(PlayerTest, EventsOnTheDeliveryThreadWhileTheEngineCalls) {
  Open(sdk_test::Media().wav);
  std::atomic<bool> detached{false};
  std::atomic<int> late{0};
  listener_.OnCall([&](const std::string&) {
    if (detached.load()) late.fetch_add(1);
  });
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      player_->isPlaying();
      player_->hasVideo();
      player_->canSeekForward();
      player_->getCurrentPosition();
    }
  });
  IVelmoraPlayer* sdk = SdkPlayer();
  for (int i = 0; i < 200; ++i) {
    velmora_test::InjectEvent(sdk, Event(VELMORA_EC_VIDEO_STATUS, i % 3, 320, 240));
    velmora_test::InjectEvent(sdk, Event(VELMORA_EC_PROHIBITED_UOPS, 1));
    velmora_test::InjectEvent(sdk, Event(VELMORA_EC_GRAPH_STATUS));
  }
  ASSERT_TRUE(listener_.WaitFor("onVideoSizeChanged 320x240"));
  ASSERT_TRUE(peer_test::WaitUntil([this] { return player_->hasVideo(); }));
  player_->DetachListener();
  detached.store(true);
  player_->release();
  stop.store(true);
  engine.join();
  EXPECT_EQ(late.load(), 0);
}

// The page pauses its element: the engine's isPlaying answers from the
// wrapper's named state (paused), while the manager's mark of started
// playback stays, so that a paused element keeps its audio focus.
TEST_F(PlayerTest, APausedElementIsNotPlayingAndKeepsItsStartedPlayback) {
  Open(sdk_test::Media().wav);
  player_->start();
  ASSERT_TRUE(player_->isPlaying());
  player_->pause();
  EXPECT_EQ(player_->wrapper()->GetStatus(), VelmoraWrapper::kPaused);
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_TRUE(player_->PlaybackStarted());
  // An event of the engine that marks playback (a cue) leaves it paused.
  player_->OnVelmoraEvent(Event(VELMORA_EC_CUE, 1));
  EXPECT_FALSE(player_->isPlaying());
  player_->start();
  EXPECT_TRUE(player_->isPlaying());
}

}  // namespace
}  // namespace media
}  // namespace peer
