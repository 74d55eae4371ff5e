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
#include "vfs_track_stub.h"

extern "C" VelmoraError DaxCreateNavIAP(void** out, DaxClassAttributes& attributes);

namespace {

using dax_iap_test::Eventually;

// One log of everything the navigator does to its peers, in order.
class CallLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }
  /// Position of the first line equal to line at or after from (-1: none).
  int Find(const std::string& line, int from = 0) {
    std::vector<std::string> lines = Lines();
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// A track whose reads follow a script: each Read takes the next step (bytes
// of a tone, or a code); with no step left it blocks until a step comes or
// Unblock (15).
class ScriptTrack final : public VfsTrackStub {
 public:
  explicit ScriptTrack(CallLog* log) : m_log(log) {}

  int32_t AddRef() override { return ++m_refs; }
  int32_t Release() override { return --m_refs; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxVfsIAPTrack::iid) return DAXERR_NOT_MINE;
    if (++m_queries > answered_queries) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxVfsIAPTrack*>(this);
    AddRef();
    return DAX_OK;
  }

  // The writer side is the device's: not used here.
  VelmoraError Write(const void*, size_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus&) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePool(IDaxPool*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteFormat(const VelmoraMediaType*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteError(VelmoraError) override { return DAXERR_NOT_IMPLEMENTED; }

  VelmoraError AttachTrack() override {
    // Every allocation of the navigator thread fails from here to the
    // detachment (track by track: the streaming steps lie between).
    if (starve_streaming) dax_iap_test::StartCounting(1, 1);
    return Note("AttachTrack");
  }
  VelmoraError DetachTrack() override {
    if (starve_streaming) dax_iap_test::StopCounting();
    return Note("DetachTrack");
  }
  void EnableStreaming(const DaxSharedRef<DaxIAPResponse>& response) override {
    Note("EnableStreaming");
    response->OperationResult(streaming_answer);
  }
  void DisableStreaming(const DaxSharedRef<DaxIAPResponse>& response) override {
    Note("DisableStreaming");
    if (hold_disable) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held_disable = response;
      return;
    }
    response->OperationResult(DAX_OK);
  }
  VelmoraError ChangeDevicePlayback(bool start) override { return Note(start ? "Play" : "Stop"); }
  VelmoraError Unblock() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_holding_releases) {
      ++m_held_releases;
      return DAX_OK;
    }
    m_unblocked = true;
    m_changed.notify_all();
    return DAX_OK;
  }
  VelmoraError CanNextTrack() override { return can_next; }
  VelmoraError CanPreviousTrack() override { return can_previous; }
  VelmoraError CanSeek() override { return DAX_OK; }
  VelmoraError GetIAPMediaType(uint32_t* type) override {
    *type = media_type;
    return DAX_OK;
  }
  void SetSpeed(int32_t speed, const DaxSharedRef<DaxIAPResponse>& response) override {
    Note("SetSpeed(" + std::to_string(speed) + ")");
    response->OperationResult(DAX_OK);
  }
  void RefreshKeyUserEvents(const DaxSharedRef<DaxIAPResponse>& response) override {
    Note("RefreshKeyUserEvents");
    response->OperationResult(DAX_OK);
  }
  void CheckUpdateTimeout() override { Note("CheckUpdateTimeout"); }

  VelmoraError Read(void* buffer, size_t size, size_t* read) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiting_reads;
    m_changed.wait(lock, [this] { return m_unblocked || !m_steps.empty(); });
    --m_waiting_reads;
    if (m_steps.empty()) {
      m_unblocked = false;
      return DAXERR_UNBLOCKED;
    }
    Step step = m_steps.front();
    if (step.code) {
      m_steps.pop_front();
      return step.code;
    }
    size_t n = step.bytes < size ? step.bytes : size;
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>((m_tone_offset + i) * 7);
    m_tone_offset += n;
    m_steps.front().bytes -= n;
    if (m_steps.front().bytes == 0) m_steps.pop_front();
    *read = n;
    return DAX_OK;
  }
  VelmoraError ReadPlayStatus(DaxIAPPlayStatus*) override { return DAXERR_NOT_AVAILABLE; }
  VelmoraError ReadPool(IDaxPool**) override { return DAXERR_NOT_FOUND; }
  VelmoraError ReadFormat(DaxMedia* media) override {
    VelmoraMediaType type{};
    type.major_type = 2;
    type.subtype = 4131;
    type.layout = 2;
    type.sample_rate = 44100;
    type.channels = 2;
    type.bits_per_sample = 16;
    type.sample_format = 3;
    type.block_align = 4;
    type.bytes_per_second = 44100 * 4;
    media->SetMediaType(&type);
    return DAX_OK;
  }

  /// Adds a read of bytes tone bytes, or of code.
  void Push(size_t bytes, VelmoraError code = DAX_OK) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back({bytes, code});
    m_changed.notify_all();
  }
  int32_t References() const { return m_refs.load(); }
  /// From here Unblock only counts; ReleaseOnce then releases one read
  /// for all of them, as a track does for Unblocks that came together.
  void HoldReleases() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding_releases = true;
  }
  int HeldReleases() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held_releases;
  }
  void ReleaseOnce() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding_releases = false;
    m_held_releases = 0;
    m_unblocked = true;
    m_changed.notify_all();
  }
  bool HoldsDisable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<bool>(m_held_disable);
  }
  /// Answers the held DisableStreaming from the calling thread.
  void AnswerHeldDisable(VelmoraError answer) {
    DaxSharedRef<DaxIAPResponse> response;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      response.swap(m_held_disable);
    }
    if (response) response->OperationResult(answer);
  }
  /// Whether a read waits for a step or an Unblock right now.
  bool WaitsInRead() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting_reads > 0 && !m_unblocked && m_steps.empty();
  }

  uint32_t media_type = 2;
  VelmoraError streaming_answer = DAX_OK;
  VelmoraError can_next = DAX_OK;
  VelmoraError can_previous = DAX_OK;
  int answered_queries = 1000;
  std::atomic<bool> starve_streaming{false};
  bool hold_disable = false;

 private:
  struct Step {
    size_t bytes;
    VelmoraError code;
  };
  VelmoraError Note(const std::string& line) {
    m_log->Add("track " + line);
    return DAX_OK;
  }

  CallLog* m_log;
  std::atomic<int32_t> m_refs{1};
  std::atomic<int> m_queries{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Step> m_steps;
  bool m_unblocked = false;
  int m_waiting_reads = 0;
  bool m_holding_releases = false;
  int m_held_releases = 0;
  DaxSharedRef<DaxIAPResponse> m_held_disable;
  size_t m_tone_offset = 0;
};

// An output that keeps the delivered PCM and logs its calls; its clock
// stands at 0 and its end-of-stream wait returns at once.
class LogOutput final : public IDaxNavOutput {
 public:
  explicit LogOutput(CallLog* log) : m_log(log) {}
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxNavOutput::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavOutput*>(this);
    return DAX_OK;
  }
  VelmoraError OnNavFormat(const DaxNavStream* streams, uint32_t count) override {
    m_log->Add("output OnNavFormat " + std::to_string(count ? streams[0].type->sample_rate : 0));
    return DAX_OK;
  }
  VelmoraError OnNavSelect(uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavBegin(uint32_t, uint32_t, uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError Deliver(DaxNavLiveSample* sample) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sample->flags & 0x80) {
      m_log->Add("output end " + std::to_string(sample->stream));
      return DAX_OK;
    }
    const uint8_t* bytes = sample->payload().data();
    m_pcm.insert(m_pcm.end(), bytes, bytes + sample->payload().size());
    return DAX_OK;
  }
  DaxTime GetCurrentTime() override { return 0; }
  VelmoraError WaitEndOfStream(DaxTime) override {
    m_log->Add("output WaitEndOfStream");
    return DAX_OK;
  }
  VelmoraError WaitTime(DaxTime) override { return DAX_OK; }
  void Unblock() override {}
  void Reset() override {}
  void Revert() override {}
  void SetStreamState(uint32_t, uint32_t) override {}
  void SetPlayspeed(int32_t speed) override { m_log->Add("output speed " + std::to_string(speed)); }
  size_t Bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pcm.size();
  }

 private:
  CallLog* m_log;
  std::mutex m_mutex;
  std::vector<uint8_t> m_pcm;
};

class LogSink final : public IDaxEventSink {
 public:
  explicit LogSink(CallLog* log) : m_log(log) {}
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::string line = "event " + std::to_string(event.code);
    for (int i = 0; i < 3 && (event.param[i] || i == 0); ++i)
      if (event.param[i]) line += " " + std::to_string(event.param[i]);
    m_log->Add(line);
    return DAX_OK;
  }

 private:
  CallLog* m_log;
};

class NavIAPTest : public ::testing::Test {
 protected:
  NavIAPTest() : track(&log), output(&log), sink(&log) {}

  /// Makes the navigator for the track (0 or the factory's code).
  VelmoraError Make(const char* options_text = "") {
    IDaxOptions* options = nullptr;
    EXPECT_EQ(DaxCreateOptions(&options), DAX_OK);
    EXPECT_EQ(DaxParseOptions(options, options_text, strlen(options_text), nullptr), DAX_OK);
    DaxClassAttributes attributes{};
    attributes.iid = "IDaxNav";
    attributes.source = &track;
    attributes.io.events = &sink;
    attributes.io.options = options;
    void* out = nullptr;
    VelmoraError err = DaxCreateNavIAP(&out, attributes);
    options->Release();
    nav = static_cast<IDaxNav*>(out);
    return err;
  }
  void Start() {
    ASSERT_EQ(Make(), DAX_OK);
    ASSERT_EQ(nav->SetAudioRenderer(&output), DAX_OK);
    ASSERT_EQ(nav->InitThread(), DAX_OK);
  }
  DaxNavStatus Status() {
    DaxNavStatus status{};
    EXPECT_EQ(nav->GetStatus(&status), DAX_OK);
    return status;
  }
  void TearDown() override {
    if (nav) {
      nav->ExitThread();
      nav->Release();
    }
    EXPECT_EQ(track.References(), 1) << "the navigator kept its track";
  }

  CallLog log;
  ScriptTrack track;
  LogOutput output;
  LogSink sink;
  IDaxNav* nav = nullptr;
};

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
  EXPECT_TRUE(log.Has("track SetSpeed(0)"));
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

TEST_F(NavIAPTest, TheNavigatorsOwnTimersAndCommands) {
  // Timer -11 asks the device for its key events; -2 (track by track) lets
  // the track check its update time-out.
  Start();
  ASSERT_EQ(Status().domain, 5u);
  DaxNavIAP* navigator = static_cast<DaxNavIAP*>(nav);
  struct timespec now = {0, 0};
  navigator->AddReferenceTimer(-11, 0, now);
  ASSERT_TRUE(Eventually([&] { return log.Has("track RefreshKeyUserEvents"); }));
  navigator->AddReferenceTimer(-2, 0, now);
  ASSERT_TRUE(Eventually([&] { return log.Has("track CheckUpdateTimeout"); }));
}

}  // namespace
