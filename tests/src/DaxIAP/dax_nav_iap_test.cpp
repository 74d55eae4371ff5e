// The iAP navigator on a scripted track: its factory, the two variants, the
// state machines' streaming, pause and refusal rules, the navigator's own
// timers and commands, and a presentation played to its end, each step in
// one log shared by the track, the output and the event sink.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClock.h"
#include "DaxIAPPlayStatus.h"
#include "DaxNavIAP.h"
#include "allocation_counter.h"
#include "eventually.h"
#include "log_capture.h"
#include "nav_iap_rig.h"
#include "vfs_track_stub.h"

namespace {

using dax_iap_test::Eventually;

using CallLog = dax_iap_test::NavCallLog;
using dax_iap_test::ScriptTrack;
using NavIAPTest = dax_iap_test::NavIAPRig;

TEST(NavIAPFactoryTest, RefusesRequestsThatAreNotForIt) {
  CallLog log;
  ScriptTrack track(&log);
  class NoTrack final : public IDaxUnknown {
   public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  } no_track;
  struct Case {
    const char* name;
    const char* iid;
    IDaxUnknown* source;
    int answered_queries;
    VelmoraError expected;
  };
  const Case cases[] = {
      {"not IDaxNav", "IDaxVfs", &track, 1000, DAXERR_NOT_MINE},
      {"no source", "IDaxNav", nullptr, 1000, DAXERR_NOT_MINE},
      {"a source without the track interface", "IDaxNav", &no_track, 1000, DAXERR_NOT_MINE},
      {"the second query failing", "IDaxNav", &track, 1, DAXERR_WRONG_SOURCE},
  };
  for (const Case& c : cases) {
    dax_iap_test::LogCapture capture;
    track.answered_queries = c.answered_queries;
    DaxClassAttributes attributes{};
    attributes.iid = c.iid;
    attributes.source = c.source;
    void* out = nullptr;
    EXPECT_EQ(DaxCreateNavIAP(&out, attributes), c.expected) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_EQ(capture.Count("DaxCreateNavIAP(): Error getting source VFS: "), c.expected == 20 ? 1u : 0u) << c.name;
    EXPECT_EQ(track.References(), 1) << c.name;
  }
}

TEST_F(NavIAPTest, TheMediaTypeChoosesTheVariant) {
  struct Case {
    uint32_t media_type;
    VelmoraError can_next, can_previous;
    uint32_t caps;
  };
  // Now playing: 0x314, plus 2 when the track can go back, plus 1 forward.
  const Case cases[] = {{1, 13, DAX_OK, 0x316}, {1, DAX_OK, DAX_OK, 0x317}, {0, DAX_OK, DAX_OK, 4}, {2, 13, 13, 4}};
  for (const Case& c : cases) {
    track.media_type = c.media_type;
    track.can_next = c.can_next;
    track.can_previous = c.can_previous;
    ASSERT_EQ(Make(), DAX_OK) << c.media_type;
    uint32_t caps = 0;
    ASSERT_EQ(nav->GetCapabilities(&caps), DAX_OK);
    EXPECT_EQ(caps, c.caps) << c.media_type;
    void* found = nullptr;
    ASSERT_EQ(nav->QueryVfsInterface(&found, IDaxVfsIAPTrack::iid), DAX_OK);
    EXPECT_EQ(found, static_cast<IDaxVfsIAPTrack*>(&track));
    track.Release();
    nav->Release();
    nav = nullptr;
  }
}

// Plays 2 s of tone to its end: every byte reaches the output, and the end
// runs in order: the end sample, the device's stop, EOF, the end-of-stream
// wait, FINISHED.
TEST_F(NavIAPTest, TrackByTrackPlaysAnItemToItsEnd) {
  const size_t kTone = 44100 * 4 * 2;
  track.Push(kTone);
  track.Push(0, DAXERR_END_OF_FILE);
  Start();
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);  // stopped: only the device speed is kept
  ASSERT_EQ(nav->Play(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Has("event 20"); }));
  EXPECT_EQ(output.Bytes(), kTone);
  int end = log.Find("output end 257");
  int stop = log.Find("track Stop", end);
  int eof = log.Find("event 19", stop);
  int wait = log.Find("output WaitEndOfStream", eof);
  int finished = log.Find("event 20", wait);
  EXPECT_TRUE(end >= 0 && stop > end && eof > stop && wait > eof && finished > wait);
  EXPECT_LT(log.Find("track Play"), log.Find("output OnNavFormat 44100"));
  EXPECT_GE(log.Find("output speed 1000"), 0) << "the cue was never left";
  // The synthesized Stop leaves the navigator stopped with streaming off
  // and the track detached.
  ASSERT_TRUE(Eventually([&] { return Status().domain == 5; }));
  EXPECT_TRUE(log.Has("track DisableStreaming"));
  EXPECT_TRUE(log.Has("track DetachTrack"));
}

TEST_F(NavIAPTest, TrackByTrackPausesWhileTheDeviceSpeedIs0) {
  Start();
  ASSERT_EQ(nav->Play(), DAX_OK);
  DaxNavStatus status = Status();
  EXPECT_EQ(status.domain, 4u);
  EXPECT_EQ(status.title, 1u);
  EXPECT_EQ(status.titles, 1u);
  EXPECT_EQ(status.position, 0);
  EXPECT_EQ(status.duration, DaxNavIAP::kUnknownDuration);
  EXPECT_EQ(status.puops, 0xfff7ff8u);
  EXPECT_FALSE(log.Has("track EnableStreaming"));
  // A speed plays.
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Has("track Play"); }));
  EXPECT_TRUE(log.Has("track AttachTrack"));
}

TEST_F(NavIAPTest, StreamingAnswered16) {
  struct Case {
    uint32_t media_type;
    const char* options;
    bool plays;
  };
  const Case cases[] = {
      {2, "nav.ignore_missing_audio = 1\n", true},  // track by track: plays on with the warning
      {2, "", false},
  };
  for (const Case& c : cases) {
    dax_iap_test::LogCapture capture;
    track.media_type = c.media_type;
    track.streaming_answer = DAXERR_NOT_IMPLEMENTED;
    ASSERT_EQ(Make(c.options), DAX_OK);
    ASSERT_EQ(nav->SetAudioRenderer(&output), DAX_OK);
    ASSERT_EQ(nav->InitThread(), DAX_OK);
    ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
    ASSERT_EQ(nav->Play(), DAX_OK);
    ASSERT_TRUE(Eventually([&] { return capture.Count("failed to enable audio streaming from device") == 1; }));
    if (c.plays) {
      ASSERT_TRUE(Eventually([&] { return Status().domain == 4; })) << c.options;
      EXPECT_EQ(capture.Count("Ignoring not implemented audio support"), 1u);
    } else {
      ASSERT_TRUE(Eventually([&] { return Status().error == DAXERR_NOT_IMPLEMENTED; })) << c.media_type;
      EXPECT_EQ(Status().domain, 5u);
    }
    nav->ExitThread();
    nav->Release();
    nav = nullptr;
  }
}

// A now-playing navigator whose streaming is answered 16 stops with 16 and
// reads on in its stopped state (the device plays its own queue): each
// command sent while that read waits reaches the thread through the
// track's Unblock and is answered.
TEST_F(NavIAPTest, StreamingAnswered16StopsANowPlayingNavigator) {
  dax_iap_test::LogCapture capture;
  track.media_type = 1;
  track.streaming_answer = DAXERR_NOT_IMPLEMENTED;
  Start();
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  ASSERT_EQ(nav->Play(), DAX_OK);
  // Streaming is switched off again only on the way to the stopped state,
  // so the next read that waits is that state's.
  ASSERT_TRUE(Eventually([&] { return log.Has("track DisableStreaming") && track.WaitsInRead(); }));
  EXPECT_EQ(capture.Count("failed to enable audio streaming from device"), 1u);
  for (int i = 0; i < 20; ++i) {
    DaxNavStatus status = Status();
    EXPECT_EQ(status.error, DAXERR_NOT_IMPLEMENTED) << i;
    EXPECT_EQ(status.domain, 5u) << i;
    ASSERT_TRUE(Eventually([&] { return track.WaitsInRead(); })) << i;
  }
  EXPECT_EQ(nav->SetSpeed(0), DAX_OK);
  EXPECT_TRUE(log.Has("track SetSpeed(0) #14"));
  // Four senders at once: however the track's releases of the read pair
  // with their commands, none is left queued while the thread waits.
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        DaxNavStatus status{};
        if (nav->GetStatus(&status) == DAX_OK && status.error == DAXERR_NOT_IMPLEMENTED) ++answered;
      }
    });
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(answered.load(), 400);
  EXPECT_FALSE(log.Has("track Play")) << "a now-playing navigator started the device";
}

// The device answers the stopped state's DisableStreaming late, and a
// status request comes at the same time: the track releases the stopped
// read once for both, and the streaming answer, passed on, is taken first.
// The request behind it must still be answered.
TEST_F(NavIAPTest, ACommandQueuedBehindALateStreamingAnswerReachesTheStoppedRead) {
  track.media_type = 1;
  track.streaming_answer = DAXERR_NOT_IMPLEMENTED;
  track.hold_disable = true;
  Start();
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  ASSERT_EQ(nav->Play(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return track.HoldsDisable() && track.WaitsInRead(); }));
  track.HoldReleases();
  track.AnswerHeldDisable(DAX_OK);
  std::atomic<bool> answered{false};
  DaxNavStatus status{};
  VelmoraError err = DAXERR_NOT_AVAILABLE;
  std::thread sender([&] {
    err = nav->GetStatus(&status);
    answered = true;
  });
  // Both commands are queued once both asked for a release.
  ASSERT_TRUE(Eventually([&] { return track.HeldReleases() == 2; }));
  track.ReleaseOnce();
  bool reached = Eventually([&] { return answered.load(); });
  if (!reached) track.Unblock();  // frees the stranded sender
  sender.join();
  EXPECT_TRUE(reached) << "the status request waited behind the streaming answer";
  EXPECT_EQ(err, DAX_OK);
  EXPECT_EQ(status.error, DAXERR_NOT_IMPLEMENTED);
  EXPECT_EQ(status.domain, 5u);
}

// Without memory for the streaming response the navigator cannot learn
// the outcome: it stops with 12 instead of waiting for an answer that
// cannot come.
TEST_F(NavIAPTest, AStreamingResponseThatCannotBeMadeStopsWith12) {
  track.starve_streaming = true;
  Start();
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  ASSERT_EQ(nav->Play(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Has("track DetachTrack"); }));
  DaxNavStatus status = Status();
  EXPECT_EQ(status.error, DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(status.domain, 5u);
  EXPECT_FALSE(log.Has("track EnableStreaming"));
  EXPECT_FALSE(log.Has("track Play"));
  // The next Play finds memory again and plays.
  track.starve_streaming = false;
  ASSERT_EQ(nav->Play(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Has("track Play"); }));
}

TEST_F(NavIAPTest, AGraphErrorStopsANowPlayingNavigatorWithItsCode) {
  track.media_type = 1;
  Start();
  ASSERT_EQ(nav->Play(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Has("track EnableStreaming"); }));
  // The thread blocks in the track's Read: the signal reaches it through
  // the track's Unblock.
  ASSERT_EQ(nav->SignalGraphError(44), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return Status().error == 44 && Status().domain == 5; }));
  EXPECT_TRUE(log.Has("event 15 44"));
  EXPECT_TRUE(log.Has("track DisableStreaming"));
  EXPECT_FALSE(log.Has("track Play")) << "a now-playing navigator started the device";
}

// Nothing but the navigator asks a track-by-track track whether its device
// still reports: from the start of playback on, its timer does so again and
// again while the thread waits in the track's Read, and a Stop racing the
// timer ends it cleanly.
TEST_F(NavIAPTest, TrackByTrackPlaybackAsksTheTrackForItsUpdateTimeout) {
  Start();
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  EXPECT_FALSE(log.Has("track CheckUpdateTimeout"));
  ASSERT_EQ(nav->Play(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return log.Count("track CheckUpdateTimeout") >= 3; }));
  EXPECT_LT(log.Find("track Play"), log.Find("track CheckUpdateTimeout"));
  ASSERT_EQ(nav->Stop(), DAX_OK);
  ASSERT_TRUE(Eventually([&] { return Status().domain == 5; }));
}

TEST_F(NavIAPTest, TheNavigatorsOwnTimersAndCommands) {
  // Timer -11 asks the device for its key events; -2 (track by track) lets
  // the track check its update time-out.
  Start();
  ASSERT_EQ(Status().domain, 5u);
  DaxNavIAP* navigator = static_cast<DaxNavIAP*>(nav);
  struct timespec now = {0, 0};
  navigator->AddReferenceTimer(-11, 0, now);
  ASSERT_TRUE(Eventually([&] { return log.Has("track RefreshKeyUserEvents #0"); }));
  navigator->AddReferenceTimer(-2, 0, now);
  ASSERT_TRUE(Eventually([&] { return log.Has("track CheckUpdateTimeout"); }));
}

}  // namespace
