// The Player the engine holds: its answers with and without a manager or a
// player, start and pause against the audio-management client, the surface
// under IVI operation, and the probe with its effect on the next element.
#include <gtest/gtest.h>
#include <ilm_control.h>

#include <string>
#include <vector>

#include "peer_fixture.h"
#include "test/VelmoraSDKTest.h"
#include "trace_capture.h"

namespace peer {
namespace media {
namespace {

using peer_test::Element;
using peer_test::TraceCapture;
using Calls = std::vector<std::string>;

// Compared with the trace as text, so it has to stay as the player code writes it, spelling
// included; a corrected copy here would match nothing.
constexpr const char* kMiss = "cannot find player, maybe already releaseed";

// Adds nothing to the fixture, but gives these tests a suite name of their own. They run against
// the fixture's client_, which records the calls made to it until Take() collects them.
class BridgeTest : public peer_test::PeerFixture {};

// Every operation's answer and miss message, with the player released and
// with no manager at all.
TEST_F(BridgeTest, AnswersWithoutPlayerOrManager) {
  // The released player comes first, while the manager still exists; the second round sets
  // manager_ to null after the release.
  for (bool with_manager : {true, false}) {
    SCOPED_TRACE(with_manager ? "player released" : "no manager");
    Element& element = Create(1, sdk_test::Media().wav);
    Player& player = *element.player;
    player.release();
    if (!with_manager) manager_ = nullptr;
    // Drops what creation and release recorded, so that the check for an empty record after the
    // loop covers the operations alone.
    client_->Take();
    TraceCapture trace;
    // Each answer is held as text: std::to_string turns a bool into "1" or "0", and calls without
    // a result give "". The lambdas hold player by reference, so they may run only while the
    // element exists.
    const struct {
      const char* name;
      std::function<std::string()> call;
      std::string answer;
      bool miss;  // writes the miss message when the manager exists
    } ops[] = {
        {"setDataSource", [&] { return std::to_string(player.setDataSource("file:///x", {})); }, "1",
         true},
        {"setSurface", [&] { player.setSurface(Player::kSurfaceHole, {0, 0, 1, 1}); return std::string(); },
         "", true},
        {"prepareAsync", [&] { return std::to_string(player.prepareAsync()); }, "0", true},
        {"start", [&] { player.start(); return std::string(); }, "", true},
        {"pause", [&] { player.pause(); return std::string(); }, "", true},
        {"isPlaying", [&] { return std::to_string(player.isPlaying()); }, "0", true},
        {"hasVideo", [&] { return std::to_string(player.hasVideo()); }, "0", true},
        {"hasAudio", [&] { return std::to_string(player.hasAudio()); }, "0", true},
        {"getVideoWidth", [&] { return std::to_string(player.getVideoWidth()); }, "1280", false},
        {"getVideoHeight", [&] { return std::to_string(player.getVideoHeight()); }, "720", false},
        {"getCurrentPosition", [&] { return std::to_string(player.getCurrentPosition()); }, "0", true},
        {"getDuration", [&] { return std::to_string(player.getDuration()); }, "0", true},
        {"setRate", [&] { player.setRate(2.0); return std::string(); }, "", true},
        {"seekTo", [&] { player.seekTo(10); return std::string(); }, "", true},
        {"canPause", [&] { return std::to_string(player.canPause()); }, "0", true},
        {"canSeekForward", [&] { return std::to_string(player.canSeekForward()); }, "0", true},
        {"canSeekBackward", [&] { return std::to_string(player.canSeekBackward()); }, "0", true},
        {"release", [&] { player.release(); return std::string(); }, "", false},
        {"destroy", [&] { player.destroy(); return std::string(); }, "", false},
        {"toggleFullscreen", [&] { player.toggleFullscreen(true); return std::string(); }, "", false},
        {"setVolume", [&] { player.setVolume(0.5); return std::string(); }, "", false},
    };
    for (const auto& op : ops) {
      // The trace keeps growing over the whole table, so the count before the call is needed to
      // see what this one operation added.
      const size_t before = trace.Matching(kMiss).size();
      EXPECT_EQ(op.call(), op.answer) << op.name;
      const auto misses = trace.Matching(kMiss);
      // One message is expected only with a manager and a row marked as a miss. For example,
      // "start" adds 1 in the first round and 0 in the second, where there is no manager.
      EXPECT_EQ(misses.size() - before, with_manager && op.miss ? 1u : 0u) << op.name;
      if (misses.size() > before) {
        // The trace carries the name of the function that wrote it, so the names in the table must
        // be spelt like the methods.
        EXPECT_EQ(misses.back().function, op.name);
      }
    }
    EXPECT_TRUE(client_->Take().empty());
    elements_.clear();
    // The second round leaves manager_ null, and Create in the next round needs a manager, so each
    // round ends with a new one.
    Restart();
  }
}

TEST_F(BridgeTest, TheElementsCallsReachItsPlayer) {
  Element& element = Create(1, sdk_test::Media().wav);
  Player& player = *element.player;
  EXPECT_TRUE(player.prepareAsync());
  EXPECT_EQ(host_.Take(), Calls{"requested 1"});
  // This test sets no on_requested handler, so the request stays unanswered until the grant is
  // given here by hand.
  manager_->ResponseActivateAudio(1);
  ASSERT_TRUE(element.listener.WaitFor("onPrepared"));
  EXPECT_NEAR(player.getDuration(), sdk_test::ProbeDurationMs(sdk_test::Media().wav), 50);
  EXPECT_TRUE(player.hasAudio());
  EXPECT_TRUE(player.canPause());
  player.setRate(1.5);
  client_->Take();
  player.start();
  // The SDK's speed is in thousandths: the rate 1.5 set before the start arrives as 1500.
  EXPECT_EQ(velmora_test::PlayerSpeed(PlayerOf(element)->wrapper()->player_.get()), 1500);
  EXPECT_TRUE(player.isPlaying());
  // The order counts: the status is refreshed first, and "playing" is posted on the strength of
  // it.
  EXPECT_EQ(client_->Take(), (Calls{"UpdateStatus", "sources:playing"}));
  EXPECT_TRUE(manager_->loop_audio());
  player.release();
  EXPECT_FALSE(player.isPlaying());
}

TEST_F(BridgeTest, StartAndPauseAgainstTheAudioManagement) {
  // A held pause outweighs the status: with kFadedIn, start posts "connections:stopped" instead of
  // "sources:playing", and pause posts "sources:muted" instead of "sources:idle".
  const struct {
    const char* name;
    bool pause_held;
    int audio_status;
    bool starts;
    Calls start_posts;
    Calls pause_posts;
  } cases[] = {
      {"pause held", true, AudioFocusClient::kFadedIn, false, {"UpdateStatus", "connections:stopped"},
       {"sources:muted"}},
      {"ready to fade", false, AudioFocusClient::kReadyToFade, true,
       {"UpdateStatus", "sources:playing"}, {"sources:idle"}},
      {"faded in", false, AudioFocusClient::kFadedIn, true, {"UpdateStatus", "sources:playing"},
       {"sources:idle"}},
      // Asked for the connection; the audio management's "may play" starts it.
      {"muted", false, AudioFocusClient::kMuted, false, {"UpdateStatus", "connections:started"},
       {"sources:idle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Element& element = Create(1, sdk_test::Media().wav);
    manager_->ResponseActivateAudio(1);
    ASSERT_TRUE(element.listener.WaitFor("onPrepared"));
    // Set only after onPrepared, so the case's values govern start and pause but not the opening.
    client_->pause_held = c.pause_held;
    client_->audio_status = c.audio_status;
    client_->Take();
    // Cleared first, so that finding it true below shows start() set it, even in the cases where
    // nothing plays.
    manager_->SetLoopAudio(false);
    TraceCapture trace;
    element.player->start();
    EXPECT_EQ(client_->Take(), c.start_posts);
    EXPECT_EQ(element.player->isPlaying(), c.starts);
    EXPECT_TRUE(manager_->loop_audio());
    EXPECT_EQ(trace.Matching("need AudioMGMT fade in").size(),
              c.audio_status == AudioFocusClient::kMuted && !c.pause_held ? 1u : 0u);
    // Empties the listener, so that an onSeekComplete from before the pause cannot satisfy the
    // wait below.
    element.listener.Take();
    element.player->pause();
    EXPECT_EQ(client_->Take(), c.pause_posts);
    ASSERT_TRUE(element.listener.WaitFor("onSeekComplete")) << "the player paused first";
    client_->pause_held = false;
    client_->audio_status = AudioFocusClient::kReadyToFade;
  }
}

// Under IVI operation a probe of video makes the next element a video player
// on the host's display; its surface goes where the page puts it, relative
// to the display's surface.
TEST_F(BridgeTest, ProbeAndSurfaceUnderIvi) {
  // Values no probe here is expected to give, so the 0 found later in width and height was written
  // by the probe.
  long duration = -1;
  int width = -1;
  int height = -1;
  manager_->SetIviEnabled(true);
  manager_->SetGetDisplayId([](unsigned long) { return 7; });
  // The SDK's set-up connects to ILM only once per process; an earlier test
  // of this process may have reset that connection.
  ilm_init();
  ilm_hostCreateSurface(7, 1280, 720, 100, 50, 1280, 720);
  // Starts at 0, 0 with 320 by 240, unlike any value expected later, so a match proves that
  // setSurface moved it.
  ilm_hostCreateSurface(102, 320, 240, 0, 0, 320, 240);

  ASSERT_TRUE(Player::ExtractMediaMetadata(sdk_test::Media().mp4, {}, &duration, &width, &height));
  EXPECT_EQ(duration, sdk_test::ProbeDurationMs(sdk_test::Media().mp4));
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_TRUE(last_probe_has_video.load());
  // Must come between the two successful probes: the flag is true here, which makes this element a
  // video player.
  Element& video = Create(1, sdk_test::Media().mp4);
  manager_->ResponseActivateAudio(1);
  ASSERT_TRUE(video.listener.WaitFor("onPrepared"));
  // A failed probe leaves the flag as it was.
  EXPECT_FALSE(Player::ExtractMediaMetadata("file:///no/such/file.mp4", {}, &duration, &width,
                                            &height));
  // The failed probe does overwrite the duration with 0, though it leaves the flag alone.
  EXPECT_EQ(duration, 0);
  EXPECT_TRUE(last_probe_has_video.load());
  ASSERT_TRUE(Player::ExtractMediaMetadata(sdk_test::Media().wav, {}, &duration, &width, &height));
  EXPECT_FALSE(last_probe_has_video.load());
  // Created after the probe of the wav cleared the flag, so this one is an audio element; video
  // stays in use beside it.
  Element& audio = Create(1, sdk_test::Media().wav);

  video.player->setSurface(Player::kSurfaceHole, {10, 20, 640, 360});
  ilmSurfaceProperties properties{};
  ASSERT_EQ(ilm_getPropertiesOfSurface(102, &properties), ILM_SUCCESS);
  // The display's surface lies at x 100 and the page asks for 10, giving 110.
  EXPECT_EQ(properties.destX, 110u);
  // ILM keeps destY unsigned, so a negative place is stored wrapped round; the cast brings back
  // -30.
  EXPECT_EQ(static_cast<int>(properties.destY), -30);
  EXPECT_EQ(properties.destWidth, 640u);
  EXPECT_EQ(properties.destHeight, 360u);
  // The audio element has no display: its surface call moves nothing.
  audio.player->setSurface(Player::kSurfaceHole, {0, 0, 1, 1});
  ASSERT_EQ(ilm_getPropertiesOfSurface(102, &properties), ILM_SUCCESS);
  // Had the audio element moved the surface to its own x of 0, this would read 100.
  EXPECT_EQ(properties.destX, 110u);

  // Without IVI a probe of video leaves the flag false and places nothing.
  manager_->SetIviEnabled(false);
  ASSERT_TRUE(Player::ExtractMediaMetadata(sdk_test::Media().mp4, {}, &duration, &width, &height));
  EXPECT_FALSE(last_probe_has_video.load());
  video.player->setSurface(Player::kSurfaceHole, {0, 0, 2, 2});
  ASSERT_EQ(ilm_getPropertiesOfSurface(102, &properties), ILM_SUCCESS);
  EXPECT_EQ(properties.destX, 110u);

  manager_ = nullptr;
  TraceCapture trace;
  EXPECT_FALSE(Player::ExtractMediaMetadata(sdk_test::Media().mp4, {}, &duration, &width, &height));
  EXPECT_EQ(trace.Matching("VelmoraPlayerManager is null").size(), 1u);
  EXPECT_EQ(trace.Matching("VelmoraPlayerManager is null")[0].level, 192);
  elements_.clear();
  // The flag is global to the process and would otherwise reach the first element of a later test.
  last_probe_has_video.store(false);
}

}  // namespace
}  // namespace media
}  // namespace peer
