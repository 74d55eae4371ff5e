// The iAP navigator's command handlers on a scripted track: every command
// as a row of what it returns and what reaches the track (with its
// response id) and the event sink; then the rules that depend on the
// state: Play and Stop, stream selection while playing, seeks and keys of
// a track-by-track navigator stopped or paused, the engine's signals in
// and out of the cue.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAPPlayStatus.h"
#include "DaxMetaNames.h"
#include "DaxNavIAP.h"
#include "IDaxPool.h"
#include "eventually.h"
#include "log_capture.h"
#include "nav_iap_rig.h"

namespace {

using dax_iap_test::Eventually;
using dax_iap_test::NavIAPRig;

const DaxTime kMs = DAX_TIME_UNITS_PER_MS;

// A metapool that states a duration.
IDaxPool* PoolWithDuration(uint32_t ms) {
  IDaxPool* pool = nullptr;
  EXPECT_EQ(DaxCreatePool(&pool), DAX_OK);
  EXPECT_EQ(pool->AddUint32(DAXMETANAME_DURATION, 0, ms), DAX_OK);
  return pool;
}

class NavIAPExecuteTest : public NavIAPRig {
 protected:
  void TearDown() override {
    NavIAPRig::TearDown();
    if (pool) pool->Release();
  }
  /// Lines the track logged (its device operations) since the last call.
  std::vector<std::string> TrackOperations() {
    std::vector<std::string> lines = log.Starting("track ");
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(m_seen_track), lines.end());
    m_seen_track = lines.size();
    return fresh;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> lines = log.Starting("event ");
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(m_seen_events), lines.end());
    m_seen_events = lines.size();
    return fresh;
  }
  /// Plays a now-playing navigator until the cue was left.
  void PlayNowPlaying() {
    track.media_type = 1;
    Start("", pool);
    // A stopped now-playing navigator reads on and drops what it reads:
    // the audio comes once it plays.
    ASSERT_EQ(nav->Play(), DAX_OK);
    track.Push(44100 * 4);  // one second: past the cue lead
    ASSERT_TRUE(Eventually([&] { return output.Bytes() == 44100u * 4; }));
    ASSERT_TRUE(Eventually([&] { return Status().cue == 0u; }));
  }

  IDaxPool* pool = nullptr;

 private:
  size_t m_seen_track = 0;
  size_t m_seen_events = 0;
};

// Every command a stopped now-playing navigator handles itself, on a track
// of 60 s. Its thread waits in the track's Read: each command reaches it
// through the track's Unblock.
TEST_F(NavIAPExecuteTest, CommandsOfAStoppedNowPlayingNavigator) {
  track.media_type = 1;
  pool = PoolWithDuration(60000);
  Start("", pool);
  ASSERT_TRUE(Eventually([&] { return track.WaitsInRead(); }));
  TrackOperations();
  struct Case {
    const char* name;
    std::function<VelmoraError()> command;
    VelmoraError expected;
    std::vector<std::string> operations;  // "track <operation> #<response id>"
  };
  auto seek = [&](int64_t value, uint32_t format) {
    return [this, value, format] {
      VelmoraPosition position{value, format};
      return nav->Seek(&position);
    };
  };
  auto seek_title = [&](uint32_t title, uint32_t chapter, uint64_t reserved) {
    return [this, title, chapter, reserved] {
      DaxSeekTitle record{title, chapter, reserved};
      return nav->SeekTitle(&record);
    };
  };
  auto key = [&](uint32_t kind, uint32_t key, int value) {
    return [this, kind, key, value] {
      return nav->KeyUserEvent(static_cast<VELMORA_KEYEVENT>(kind), static_cast<VELMORA_KEY>(key), value);
    };
  };
  std::vector<Case> cases = {
      {"next track", [&] { return nav->NextTrack(); }, DAX_OK, {"track NextTrack #18"}},
      {"previous track", [&] { return nav->PrevTrack(); }, DAX_OK, {"track PreviousTrack #19"}},
      {"next chapter", [&] { return nav->NextChapter(); }, DAX_OK, {"track NextTrack #18"}},
      {"previous chapter", [&] { return nav->PrevChapter(); }, DAX_OK, {"track PreviousTrack #19"}},
      {"seek past the end", seek(90000, VELMORA_POSITION_MS), DAX_OK, {"track Seek(60000) #1"}},
      {"seek to the end", seek(0, VELMORA_POSITION_END), DAX_OK, {"track Seek(60000) #1"}},
      {"seek to the start", seek(12345, VELMORA_POSITION_START), DAX_OK, {"track Seek(0) #1"}},
      {"seek in engine time", seek(1500 * kMs + 7, VELMORA_POSITION_TIME), DAX_OK, {"track Seek(1500) #1"}},
      {"seek before the start", seek(-5, VELMORA_POSITION_MS), DAX_OK, {"track Seek(0) #1"}},
      {"seek in format 3", seek(1000, 3), DAXERR_INVALID_ARG, {}},
      {"seek without a position", [&] { return nav->Seek(nullptr); }, DAXERR_INVALID_ARG, {}},
      {"title 1", seek_title(1, 0, 0), DAX_OK, {"track PlayNowPlayingIndex(0) #2"}},
      {"title 4", seek_title(4, 0, 0), DAX_OK, {"track PlayNowPlayingIndex(3) #2"}},
      {"chapter 3", seek_title(0, 3, 0), DAX_OK, {"track SeekChapter(3) #2"}},
      {"title and chapter", seek_title(1, 1, 0), DAXERR_NOT_IMPLEMENTED, {}},
      {"neither title nor chapter", seek_title(0, 0, 0), DAXERR_NOT_IMPLEMENTED, {}},
      {"a further word", seek_title(1, 0, 5), DAXERR_NOT_IMPLEMENTED, {}},
      {"speed 1000", [&] { return nav->SetSpeed(1000); }, DAX_OK, {"track SetSpeed(1000) #12"}},
      {"speed 0", [&] { return nav->SetSpeed(0); }, DAX_OK, {"track SetSpeed(0) #14"}},
      {"speed 2000", [&] { return nav->SetSpeed(2000); }, DAX_OK, {"track SetSpeed(2000) #17"}},
      {"speed -500", [&] { return nav->SetSpeed(-500); }, DAX_OK, {"track SetSpeed(-500) #17"}},
      {"key next", key(2, 7, 0), DAX_OK, {"track KeyUserEvent(2, 7, 0) #18"}},
      {"key play", key(2, 1, 0), DAX_OK, {"track KeyUserEvent(2, 1, 0) #12"}},
      {"key pause", key(1, 3, 0), DAX_OK, {"track KeyUserEvent(1, 3, 0) #14"}},
      {"key play/pause", key(2, 4, 0), DAX_OK, {"track KeyUserEvent(2, 4, 0) #15"}},
      {"key stop", key(2, 6, 0), DAX_OK, {"track KeyUserEvent(2, 6, 0) #17"}},
      {"key previous", key(2, 8, 0), DAX_OK, {"track KeyUserEvent(2, 8, 0) #19"}},
      {"key 1025", key(2, 1025, 0), DAX_OK, {"track KeyUserEvent(2, 1025, 0) #26"}},
      {"key 1026", key(2, 1026, 0), DAX_OK, {"track KeyUserEvent(2, 1026, 0) #27"}},
      {"mute", key(2, 1281, 0), DAX_OK, {"track KeyUserEvent(2, 1281, 0) #28"}},
      {"volume 5", key(2, 1281, 5), DAXERR_INVALID_ARG, {}},
      {"key 1282", key(2, 1282, 0), DAX_OK, {"track KeyUserEvent(2, 1282, 0) #29"}},
      {"key 1283", key(2, 1283, 0), DAX_OK, {"track KeyUserEvent(2, 1283, 0) #30"}},
      {"key 1363", key(2, 1363, 0), DAX_OK, {"track KeyUserEvent(2, 1363, 0) #31"}},
      {"key 1409", key(2, 1409, 0), DAX_OK, {"track KeyUserEvent(2, 1409, 0) #33"}},
      {"key 1410", key(2, 1410, 0), DAX_OK, {"track KeyUserEvent(2, 1410, 0) #34"}},
      {"key 100", key(2, 100, 0), DAX_OK, {"track KeyUserEvent(2, 100, 0) #38"}},
      {"key 2000", key(2, 2000, -3), DAX_OK, {"track KeyUserEvent(2, 2000, -3) #38"}},
      {"scan forward", [&] { return nav->ScanForward(); }, DAX_OK, {"track ScanForward #1"}},
      {"scan backwards", [&] { return nav->ScanBackwards(); }, DAX_OK, {"track ScanBackwards #1"}},
      {"audiobook speed", [&] { return nav->SetAudiobookSpeed(1200); }, DAX_OK, {"track SetAudiobookSpeed(1200) #1"}},
      {"audiobook speed without an output", [&] { return nav->GetAudiobookSpeed(nullptr); }, DAXERR_INVALID_ARG, {}},
  };
  // Every key the device has no event for is refused before the track.
  const uint32_t refused[] = {0, 2, 5, 9, 12, 16, 257, 261, 265, 512, 521, 768, 771, 1364, 1411, 1536, 1537};
  for (uint32_t k : refused) cases.push_back({"refused key", key(2, k, 0), DAXERR_INVALID_ARG, {}});
  for (const Case& c : cases) {
    dax_iap_test::LogCapture capture;
    // The thread waits in the track's Read: the command reaches it through
    // the track's Unblock.
    ASSERT_TRUE(Eventually([&] { return track.WaitsInRead(); })) << c.name;
    int unblocks = track.Unblocks();
    EXPECT_EQ(c.command(), c.expected) << c.name;
    EXPECT_GT(track.Unblocks(), unblocks) << c.name;
    EXPECT_EQ(TrackOperations(), c.operations) << c.name;
    EXPECT_EQ(Events(), std::vector<std::string>()) << c.name;
    if (std::string(c.name) == "refused key") {
      EXPECT_EQ(capture.Count("unsupported key"), 1u) << c.name;
    }
    if (std::string(c.name) == "volume 5") {
      EXPECT_EQ(capture.Count("for iAP only mute allowed: volume = 5 <- should be 0!"), 1u);
    }
  }
  EXPECT_EQ(Status().domain, 5u) << "a command stopped the navigator";
}

TEST_F(NavIAPExecuteTest, RefusalsAndFailuresOfTheDevice) {
  track.media_type = 1;
  Start();
  ASSERT_TRUE(Eventually([&] { return track.WaitsInRead(); }));
  TrackOperations();
  // The track's own refusal is the command's answer.
  track.can_next = 13;
  track.can_previous = 162;
  EXPECT_EQ(nav->NextTrack(), 13);
  EXPECT_EQ(nav->PrevTrack(), 162);
  EXPECT_TRUE(TrackOperations().empty());
  // Device failures come as operation errors: {35, error, id, speed for
  // the speeds 12 and 17}.
  struct Case {
    const char* operation;
    std::function<VelmoraError()> command;
    VelmoraError answer;
    std::string event;
  };
  const Case cases[] = {
      {"SetSpeed", [&] { return nav->SetSpeed(2000); }, 17, "event 35 17 17 2000"},
      {"SetSpeed", [&] { return nav->SetSpeed(1000); }, 38, "event 35 38 12 1000"},
      {"SetSpeed", [&] { return nav->SetSpeed(0); }, 38, "event 35 38 14"},
      {"Seek",
       [&] {
         VelmoraPosition position{1000, VELMORA_POSITION_MS};
         return nav->Seek(&position);
       },
       162, "event 35 162 1"},
      {"KeyUserEvent", [&] { return nav->KeyUserEvent(VELMORA_KEYEVENT_PRESS, VELMORA_KEY_NEXT, 0); }, 38,
       "event 35 38 18"},
      {"SetSpeed", [&] { return nav->SetSpeed(2000); }, DAX_OK, ""},
  };
  for (const Case& c : cases) {
    track.Answer(c.operation, c.answer);
    EXPECT_EQ(c.command(), DAX_OK) << c.event;
    std::vector<std::string> expected;
    if (!c.event.empty()) expected.push_back(c.event);
    EXPECT_EQ(Events(), expected) << c.operation;
  }
  // Without memory for the response the track operation is not started.
  track.can_next = DAX_OK;
  TrackOperations();
  track.starve_next_track = true;
  EXPECT_EQ(nav->NextTrack(), DAXERR_OUT_OF_MEMORY);
  track.starve_next_track = false;
  EXPECT_TRUE(TrackOperations().empty());
  EXPECT_EQ(nav->NextTrack(), DAX_OK);
  EXPECT_EQ(TrackOperations(), std::vector<std::string>{"track NextTrack #18"});
}

// A key event that was not sent through the layer (a record posted on the
// heap, no sender's reference) is not the engine's: 18.
TEST_F(NavIAPExecuteTest, AKeyEventWithoutItsSenderIsRefused) {
  track.media_type = 1;
  Start();
  NavCmd* posted = new NavCmd(NAVCMD_KEY_USER_EVENT, VELMORA_KEYEVENT_PRESS, VELMORA_KEY_NEXT, 0);
  posted->self_deleting = 1;
  dax_iap_test::LogCapture capture;
  ASSERT_EQ(static_cast<DaxNavIAP*>(nav)->PostCommand(posted), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return capture.Count("Invalid command instance provided") == 1; }));
  EXPECT_TRUE(log.Starting("track KeyUserEvent").empty());
}

TEST_F(NavIAPExecuteTest, QueriesOfAStoppedNavigator) {
  pool = PoolWithDuration(60000);
  Start("", pool);
  VelmoraPosition position{7, VELMORA_POSITION_DEFAULT};
  EXPECT_EQ(nav->GetDuration(&position), DAX_OK);
  EXPECT_EQ(position.value, 60000 * kMs);
  EXPECT_EQ(position.format, VELMORA_POSITION_TIME);
  position = {7, VELMORA_POSITION_MS};
  EXPECT_EQ(nav->GetDuration(&position), DAX_OK);
  EXPECT_EQ(position.value, 60000);
  position = {7, VELMORA_POSITION_END};
  EXPECT_EQ(nav->GetDuration(&position), DAXERR_INVALID_ARG);
  position = {7, VELMORA_POSITION_DEFAULT};
  EXPECT_EQ(nav->GetPosition(&position), DAX_OK);
  EXPECT_EQ(position.value, 0);
  EXPECT_EQ(nav->GetPosition(nullptr), DAXERR_INVALID_ARG);
  // Buffered: every field 0.
  VelmoraBuffered buffered{1, 2, 3, 4, 5};
  EXPECT_EQ(nav->GetBuffered(&buffered), DAX_OK);
  EXPECT_EQ(buffered.start | buffered.position | buffered.duration, 0);
  EXPECT_EQ(buffered.percent | buffered.flags, 0u);
  // Title info: title 1 only; 0 asks for the status's title (0 while
  // stopped).
  struct TitleCase {
    uint32_t asked;
    VelmoraError expected;
  };
  for (TitleCase c : {TitleCase{0, DAXERR_INVALID_ARG}, TitleCase{2, DAXERR_INVALID_ARG}, TitleCase{1, DAX_OK}}) {
    VelmoraTitle title{c.asked, 9, 9, 9, 9, 9};
    EXPECT_EQ(nav->GetTitleInfo(&title), c.expected) << c.asked;
    if (c.expected) continue;
    EXPECT_EQ(title.title, 1u);
    EXPECT_EQ(title.flags, 0u);
    EXPECT_EQ(title.chapters, 1u);
    EXPECT_EQ(title.reserved, 0u);
    EXPECT_EQ(title.start, 0);
    EXPECT_EQ(title.duration, DaxNavIAP::kUnknownDuration);
  }
  // No streams while stopped: every index is out of range, 0 always.
  VelmoraMediaType type{};
  EXPECT_EQ(nav->GetAudioAttributes(0, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->GetAudioAttributes(1, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->GetAngleAttributes(1, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->GetSubpictureAttributes(1, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->SetAudio(1), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->SetAudio(0), DAX_OK);
  // Gapless: the lead is only armed at the end of a stream; revert asks the
  // stopped output to go back.
  EXPECT_EQ(nav->NotifyOpenGapless(), DAX_OK);
  EXPECT_EQ(nav->FinishGapless(), DAX_OK);
  EXPECT_EQ(nav->RevertGapless(), DAX_OK);
  EXPECT_EQ(log.Count("output Revert"), 1);
  // The stopped track-by-track navigator plays nothing on Stop.
  EXPECT_EQ(nav->Stop(), DAX_OK);
  EXPECT_FALSE(log.Has("track Play"));
}

// A seek of a track whose metadata reported a duration of 0 goes where it
// was asked: the 0 says nothing about where the track ends.
TEST_F(NavIAPExecuteTest, ASeekIsClampedOnlyToAKnownDuration) {
  track.media_type = 1;
  Start();
  ASSERT_TRUE(Eventually([&] { return track.WaitsInRead(); }));
  IDaxPool* zero = PoolWithDuration(0);
  track.PushPool(zero);  // the navigator takes this reference
  ASSERT_TRUE(Eventually([&] { return log.Has("event 21"); }));
  VelmoraPosition duration{0, VELMORA_POSITION_MS};
  ASSERT_EQ(nav->GetDuration(&duration), DAX_OK);
  ASSERT_EQ(duration.value, 0);
  struct Case {
    int64_t value;
    uint32_t format;
    std::string operation;
  };
  const Case cases[] = {
      {90000, VELMORA_POSITION_MS, "track Seek(90000) #1"},
      {0, VELMORA_POSITION_END, "track Seek(0) #1"},
      {int64_t(1) << 40, VELMORA_POSITION_MS, "track Seek(4294967295) #1"},
  };
  for (const Case& c : cases) {
    VelmoraPosition position{c.value, c.format};
    EXPECT_EQ(nav->Seek(&position), DAX_OK);
    EXPECT_EQ(log.Starting("track Seek").back(), c.operation);
  }
}

TEST_F(NavIAPExecuteTest, AnUnknownDurationHasNoEndToSeekTo) {
  track.media_type = 1;
  Start();
  dax_iap_test::LogCapture capture;
  VelmoraPosition position{0, VELMORA_POSITION_END};
  EXPECT_EQ(nav->Seek(&position), DAXERR_INVALID_ARG);
  EXPECT_EQ(capture.Count("the end of a track of unknown duration"), 1u);
  position = {90000, VELMORA_POSITION_MS};
  EXPECT_EQ(nav->Seek(&position), DAX_OK);
  EXPECT_TRUE(log.Has("track Seek(90000) #1"));
}

TEST_F(NavIAPExecuteTest, PlayAndStopFollowTheState) {
  Start();
  // Stopped, a Stop changes nothing and the navigator stays usable.
  EXPECT_EQ(nav->Stop(), DAX_OK);
  EXPECT_EQ(Status().domain, 5u);
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  // Play while playing finishes at once and does not restart playback.
  track.Push(44100 * 4);
  ASSERT_EQ(nav->Play(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return output.Bytes() == 44100u * 4; }));
  ASSERT_EQ(nav->Play(), DAX_OK);
  EXPECT_EQ(log.Count("track EnableStreaming"), 1);
  EXPECT_EQ(log.Count("output OnNavBegin"), 1);
  EXPECT_EQ(Status().domain, 4u);
  ASSERT_EQ(nav->Stop(), DAX_OK);
  EXPECT_EQ(Status().domain, 5u);
  EXPECT_EQ(log.Count("track DisableStreaming"), 1);
  EXPECT_EQ(log.Count("track Stop"), 1);
}

TEST_F(NavIAPExecuteTest, StreamsAndAttributesWhilePlaying) {
  PlayNowPlaying();
  EXPECT_EQ(nav->SetAudio(2), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->SetAudio(1), DAX_OK);
  DaxNavStatus status = Status();
  EXPECT_EQ(status.audio.index, 1u);
  EXPECT_EQ(status.audio.count, 1u);
  EXPECT_EQ(status.audio.flags, 0u);
  VelmoraMediaType type{};
  EXPECT_EQ(nav->GetAudioAttributes(0, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->GetAudioAttributes(2, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->GetAudioAttributes(1, nullptr), DAXERR_INVALID_ARG);
  ASSERT_EQ(nav->GetAudioAttributes(1, &type), DAX_OK);
  EXPECT_EQ(type.sample_rate, 44100u);
  EXPECT_EQ(type.channels, 2u);
  // The navigator has no video or subpicture stream.
  EXPECT_EQ(nav->GetAngleAttributes(1, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->SetAngle(1), DAXERR_INVALID_ARG);
  EXPECT_EQ(nav->SetSubpicture(1), DAXERR_INVALID_ARG);
  // Title 0 now means the playing title 1.
  VelmoraTitle title{};
  EXPECT_EQ(nav->GetTitleInfo(&title), DAX_OK);
  EXPECT_EQ(title.title, 1u);
}

// Underflow re-enters the cue only once the audio was ready; a missing
// audio stream (20) leaves the cue with a local warning instead of
// stopping; any other stream error stops with its code.
TEST_F(NavIAPExecuteTest, SignalsInAndOutOfTheCue) {
  track.media_type = 1;
  Start();
  ASSERT_EQ(nav->Play(), DAX_OK);
  track.Push(4 * 441);  // 10 ms: the cue stays
  ASSERT_TRUE(Eventually([&] { return output.Bytes() == 4u * 441; }));
  ASSERT_EQ(Status().cue, 1u);
  ASSERT_EQ(nav->SignalAudio(NAV_SIGNAL_UNDERFLOW), DAX_OK);
  ASSERT_EQ(nav->SignalVideo(NAV_SIGNAL_READY), DAX_OK);  // no video stream: the audio holds the cue
  ASSERT_EQ(Status().cue, 1u);
  EXPECT_EQ(log.Count("output speed 0"), 0);
  ASSERT_EQ(nav->SignalAudio(NAV_SIGNAL_READY), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return Status().cue == 0u; }));
  EXPECT_EQ(Status().selected_speed, 1000);
  ASSERT_EQ(nav->SignalAudio(NAV_SIGNAL_BUFFERFULL_STARVING), DAX_OK);
  ASSERT_EQ(nav->SignalAudio(NAV_SIGNAL_UNDERFLOW), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return Status().cue == 1u; }));
  EXPECT_EQ(Status().selected_speed, 0);
  ASSERT_EQ(nav->SignalStreamError(NAV_MIN_AUDIO, 20), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return Status().cue == 0u; }));
  EXPECT_EQ(Status().warning, 20);
  EXPECT_EQ(Status().domain, 4u);
  EXPECT_FALSE(log.Has("event 22 20")) << "the warning is the navigator's own";
  ASSERT_EQ(nav->SignalStreamError(NAV_MIN_AUDIO, 44), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return Status().domain == 5u; }));
  EXPECT_EQ(Status().error, 44);
  EXPECT_TRUE(log.Has("event 15 44"));
}

// Track by track, stopped or paused: a seek waits for the next play status
// of the playback it starts; the play keys set the speed the state machine
// plays with.
TEST_F(NavIAPExecuteTest, TrackByTrackSeeksAndKeysWhileStoppedOrPaused) {
  pool = PoolWithDuration(60000);
  Start("", pool);
  VelmoraPosition position{20000, VELMORA_POSITION_MS};
  ASSERT_EQ(nav->Seek(&position), DAX_OK);
  // Device speed 0: the seek pauses.
  EXPECT_EQ(Status().domain, 4u);
  EXPECT_EQ(Status().puops, 0xfff7ff8u);
  EXPECT_TRUE(log.Starting("track Seek").empty());
  // Keys 1, 3 and 4 of another kind than a press do nothing here.
  ASSERT_EQ(nav->KeyUserEvent(VELMORA_KEYEVENT_DOWN, VELMORA_KEY_PLAY, 0), DAX_OK);
  EXPECT_FALSE(log.Has("track Play"));
  EXPECT_TRUE(log.Starting("track KeyUserEvent").empty());
  // A pressed play key resumes.
  DaxIAPPlayStatus playing;
  DaxIAPPlayStatusInit(&playing);
  playing.state = kDaxIAPPlayPlaying;
  playing.position_ms = 100;
  track.PushStatus(playing);  // the first status: the seek waits for the next
  ASSERT_EQ(nav->KeyUserEvent(VELMORA_KEYEVENT_PRESS, VELMORA_KEY_PLAY, 0), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Has("track Play"); }));
  EXPECT_TRUE(log.Starting("track KeyUserEvent").empty()) << "the key went to the device";
  playing.position_ms = 200;
  track.PushStatus(playing);
  ASSERT_TRUE(Eventually([&] { return log.Count("track Seek(20000) #1") == 1; }));
  playing.position_ms = 300;
  track.PushStatus(playing);
  ASSERT_TRUE(Eventually([&] { return Status().position == 300 * kMs; }));
  EXPECT_EQ(log.Starting("track Seek").size(), 1u) << "the pending seek was sent twice";
  // Playing, a seek goes to the device at once, and the play keys too.
  position = {30000, VELMORA_POSITION_MS};
  ASSERT_EQ(nav->Seek(&position), DAX_OK);
  EXPECT_TRUE(log.Has("track Seek(30000) #1"));
  ASSERT_EQ(nav->KeyUserEvent(VELMORA_KEYEVENT_PRESS, VELMORA_KEY_PAUSE, 0), DAX_OK);
  EXPECT_TRUE(log.Has("track KeyUserEvent(2, 3, 0) #14"));
  // Stopped again, a pressed pause key keeps the next Play paused.
  ASSERT_EQ(nav->Stop(), DAX_OK);
  ASSERT_EQ(nav->KeyUserEvent(VELMORA_KEYEVENT_PRESS, VELMORA_KEY_PAUSE, 0), DAX_OK);
  EXPECT_EQ(Status().domain, 5u);
  EXPECT_EQ(Status().playspeed, 0);
  ASSERT_EQ(nav->Play(), DAX_OK);
  EXPECT_EQ(Status().domain, 4u);
  EXPECT_EQ(Status().puops, 0xfff7ff8u);
  EXPECT_EQ(log.Count("track Play"), 1);
}

TEST_F(NavIAPExecuteTest, TrackByTrackSeekWhileStoppedPlaysWithASpeed) {
  Start();
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  EXPECT_TRUE(log.Starting("track SetSpeed").empty()) << "stopped: only the device speed is kept";
  VelmoraPosition position{5000, VELMORA_POSITION_MS};
  ASSERT_EQ(nav->Seek(&position), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Has("track Play"); }));
  // Playing, the speed goes to the device.
  ASSERT_EQ(nav->SetSpeed(2000), DAX_OK);
  EXPECT_TRUE(log.Has("track SetSpeed(2000) #17"));
}

}  // namespace

namespace {

// Four application threads send commands while the navigator plays; the
// device holds their responses and answers them from its own thread while
// the navigator is released; reference timers fire while it stops and
// plays again. Nothing may be left waiting, and answers after the release
// do nothing.
TEST_F(NavIAPExecuteTest, SendersDeviceAnswersAndTimersRaceTheNavigatorsRelease) {
  track.media_type = 1;
  Start();
  ASSERT_EQ(nav->Play(), DAX_OK);
  track.Push(44100 * 4);
  ASSERT_TRUE(Eventually([&] { return output.Bytes() == 44100u * 4 && Status().cue == 0u; }));
  track.Hold(true);
  DaxNavIAP* navigator = static_cast<DaxNavIAP*>(nav);
  std::atomic<int> answered{0};
  std::atomic<bool> stop_timers{false};
  std::thread timers([&] {
    struct timespec now = {0, 0};
    while (!stop_timers) {
      navigator->AddReferenceTimer(-11, 0, now);
      navigator->AddReferenceTimer(-2, 0, now);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        VelmoraPosition position{1000 * i, VELMORA_POSITION_MS};
        DaxNavStatus status{};
        VelmoraError err = DAX_OK;
        switch ((t + i) % 5) {
          case 0: err = nav->GetStatus(&status); break;
          case 1: err = nav->SetSpeed(1000 + i); break;
          case 2: err = nav->Seek(&position); break;
          case 3: err = nav->KeyUserEvent(VELMORA_KEYEVENT_PRESS, VELMORA_KEY_NEXT, 0); break;
          default: err = nav->NextTrack(); break;
        }
        if (err == DAX_OK) ++answered;
        if (t == 0 && i % 25 == 24) {
          // Stop and play again while the timers fire.
          nav->Stop();
          track.Push(4 * 4410);
          nav->Play();
        }
      }
    });
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(answered.load(), 400);
  EXPECT_GT(track.Held(), 0u);
  // The device answers what it held from its own thread while the
  // navigator goes.
  std::thread device([&] { track.ReleaseHeld(38); });
  stop_timers = true;
  timers.join();
  nav->ExitThread();
  nav->Release();
  nav = nullptr;
  device.join();
  // Answers held past the release: nothing happens, nothing is touched.
  track.Hold(false);
  track.ReleaseHeld(38);
}

}  // namespace

namespace {

size_t NavThreadsOfTheProcess() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Create, play, stop and release, two hundred times, each time with a
// response the device still holds: afterwards the navigator and clock
// threads are gone and the held answers do nothing (also run under
// valgrind's leak checker).
TEST_F(NavIAPExecuteTest, TwoHundredCyclesLeaveNothingBehind) {
  track.media_type = 1;
  // Threads a process makes once, at its first navigator (a sanitizer's
  // own, the logger's), are counted after the first cycle: a cycle that
  // left a thread behind would leave 199 of them.
  size_t threads = 0;
  for (int i = 0; i < 200; ++i) {
    if (i == 1) threads = NavThreadsOfTheProcess();
    Start();
    ASSERT_EQ(nav->Play(), DAX_OK) << i;
    track.Push(4 * 4410);
    ASSERT_TRUE(Eventually([&] { return output.Bytes() == 4u * 4410 * (i + 1); })) << i;
    track.Hold(true);
    ASSERT_EQ(nav->NextTrack(), DAX_OK) << i;
    track.Hold(false);
    ASSERT_EQ(nav->Stop(), DAX_OK) << i;
    nav->ExitThread();
    nav->Release();
    nav = nullptr;
    // Answered after the navigator went: no event, no command.
    track.ReleaseHeld(38);
  }
  EXPECT_TRUE(log.Starting("event 35").empty());
  EXPECT_TRUE(Eventually([&] { return NavThreadsOfTheProcess() == threads; }));
}

}  // namespace
