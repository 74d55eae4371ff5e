// The navigator base and its command layer with a real navigator thread and
// clock thread: what each public command reaches on the navigator thread,
// the layer's defaults, the signal senders, the unblock path of a thread
// waiting on its output, the clock's timers, restart and teardown while
// application threads keep sending.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxCharArray.h"
#include "DaxClock.h"
#include "DaxNavBase.h"
#include "allocation_counter.h"
#include "eventually.h"
#include "log_capture.h"

namespace {

using dax_iap_test::Eventually;

// An output whose clock the test sets; its end-of-stream wait blocks until
// Unblock (15) or the test ends the stream (0).
class TestOutput final : public IDaxNavOutput {
 public:
  // The count is not kept: the object is a member of the fixture and lives as long as the test,
  // whatever references the navigator takes or drops.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxNavOutput::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavOutput*>(this);
    return DAX_OK;
  }
  VelmoraError OnNavFormat(const DaxNavStream*, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavSelect(uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavBegin(uint32_t, uint32_t, uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError Deliver(DaxNavLiveSample*) override { return DAX_OK; }
  DaxTime GetCurrentTime() override { return now.load(); }
  // Leaves in one of two ways. A pending Unblock is used up by the wait that returns it, so the
  // next wait blocks again. The end of the stream stays set and lets every later wait through. If
  // both are set, the unblock is reported first.
  VelmoraError WaitEndOfStream(DaxTime) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++waits;
    changed.notify_all();
    changed.wait(lock, [this] { return unblocked || ended; });
    if (unblocked) {
      unblocked = false;
      return DAXERR_UNBLOCKED;
    }
    return DAX_OK;
  }
  VelmoraError WaitTime(DaxTime) override { return DAX_OK; }
  // The flag outlives the call: an Unblock that comes before the wait has begun makes that wait
  // return at once instead of being lost.
  void Unblock() override {
    std::lock_guard<std::mutex> lock(mutex);
    unblocked = true;
    changed.notify_all();
  }
  void Reset() override {}
  void Revert() override {}
  void SetStreamState(uint32_t, uint32_t) override {}
  void SetPlayspeed(int32_t speed) override { playspeed = speed; }
  void End() {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  }
  // Lets a test find out that the navigator thread has really entered the wait before it sends the
  // command meant to interrupt it.
  int Waits() {
    std::lock_guard<std::mutex> lock(mutex);
    return waits;
  }

  // Atomic because the test moves it while the engine's threads may be reading it.
  std::atomic<DaxTime> now{0};
  std::atomic<int32_t> playspeed{0};

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool unblocked = false;
  bool ended = false;
  int waits = 0;
};

// Keeps a copy of each event under a lock, since events arrive while the test thread may be
// reading. Events() hands out a copy for the same reason.
class TestSink final : public IDaxEventSink {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    return DAX_OK;
  }
  std::vector<DaxEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

 private:
  std::mutex mutex;
  std::vector<DaxEvent> events;
};

// The creation context: the media source the navigator feeds.
class TestContext final : public IDaxNavMediaSource {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxNavMediaSource::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavMediaSource*>(this);
    return DAX_OK;
  }
  void AcceptCMI(uint32_t value) override { calls.push_back("AcceptCMI(" + std::to_string(value) + ")"); }
  void MetadataChanged() override { calls.push_back("MetadataChanged"); }
  void MasterReady() override { calls.push_back("MasterReady"); }
  std::vector<std::string> calls;  // written on the navigator thread, read after a command returned
};

// A command's id and its three argument words, copied out because the command itself is not to be
// used after it has been finished.
struct BodyRecord {
  uint32_t id;
  uint64_t word[3];
};

// A navigator on the base: its body waits for commands (or, once StepForward
// asked for it, on the output's end-of-stream wait) and records what it is
// handed; a few handlers record their arguments.
class TestNav final : public DaxNavApplication {
 public:
  // Returns the navigator with one reference that belongs to the caller. The destructor is
  // protected, so callers end it with Release. Create is checked with EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  static TestNav* Make(DaxClassAttributes& attributes) {
    TestNav* nav = new TestNav();
    nav->AddRef();
    EXPECT_EQ(nav->Create(attributes), DAX_OK);
    return nav;
  }

  std::vector<BodyRecord> Body() {
    std::lock_guard<std::mutex> lock(mutex);
    return body;
  }
  // Counts each command that enters ProcessCommand, also those finished there, while Body() lists
  // only those handed on to ThreadNavigator.
  int Processed() { return processed.load(); }
  std::vector<std::pair<uint32_t, uint32_t>> Timers() {
    std::lock_guard<std::mutex> lock(mutex);
    return timers;
  }
  const DaxNavParameters& Parameters() const { return m_params; }
  VelmoraError StartClock() { return InitClockThread(); }
  VelmoraError StopClock() { return ExitClockThread(); }
  /// Sends an arbitrary record, as the engine's own senders do.
  VelmoraError SendRaw(uint32_t id, uint64_t w0, uint64_t w1, uint64_t w2) {
    // The record lives in this frame, so SendCommand has to last until the navigator thread is
    // done with it. The returned code is the command's outcome.
    NavCmd cmd(id, w0, w1, w2);
    return SendCommand(&cmd);
  }

  // These are atomic because the handlers run on the navigator thread while the test reads or sets
  // the values from its own.
  std::atomic<int> speed{0};
  std::atomic<long long> shift{0};
  std::atomic<bool> flush_on_timer{false};
  // Starts at -1, so that a handler that never ran cannot be taken for one that got a result from
  // ExitThread.
  std::atomic<VelmoraError> exit_from_thread{-1};

 protected:
  // Both threads have to end here, while this class is still whole: they call its overrides and
  // use its mutex and vectors, which are gone once this destructor has returned.
  ~TestNav() override {
    ExitThread();
    ExitClockThread();
  }

  // The thread's main loop. It gets a command from the queue or by way of the output wait, records
  // it, and finishes it with DAX_OK. Only the exit command leaves the loop, and it is returned
  // without being finished here.
  NavCmd* ThreadNavigator() override {
    for (;;) {
      NavCmd* cmd = nullptr;
      if (block_in_output) {
        VelmoraError err = ThreadWaitEndOfStream(0);
        // An error, such as the 15 of an unblocked wait, is turned into the command that caused
        // it. With none left for the body, the loop waits on the output again. A wait that ends
        // with 0 means the stream is over, and the loop makes its own exit command.
        cmd = err ? ThreadHandleStreamErrors(err) : ThreadCommand(NAVCMD_EXIT, 0, 0, 0);
        if (!cmd) continue;
      } else {
        cmd = ThreadWaitCommands();
      }
      // 14 is the id StepForward arrives with. OnStepForward passes it on to wake the loop, and
      // leaving it out keeps the record to the commands the tests look for.
      if (cmd->id != 14) {
        std::lock_guard<std::mutex> lock(mutex);
        body.push_back({cmd->id, {cmd->word[0], cmd->word[1], cmd->word[2]}});
      }
      if (cmd->id == NAVCMD_EXIT) return cmd;
      // Done after the recording, because the sender may go on as soon as its command is finished
      // and must then find the entry in Body().
      cmd->Error(DAX_OK);
    }
  }

  // Counts before the base picks a handler, so that an id without one is counted as well.
  NavCmd* ProcessCommand(NavCmd* cmd) override {
    ++processed;
    return DaxNavApplication::ProcessCommand(cmd);
  }
  // Returning the command unfinished hands it on to ThreadNavigator, which records and finishes
  // it. Handlers that return cmd->Error(...) end it here, and the body does not see it.
  NavCmd* OnPlay(NavCmd* cmd) override { return cmd; }
  NavCmd* OnSetSpeed(NavCmd* cmd, int value) override {
    speed = value;
    return cmd->Error(DAX_OK);
  }
  NavCmd* OnShiftTime(NavCmd* cmd, long long time) override {
    shift = time;
    return cmd->Error(DAX_OK);
  }
  // Passed on, so that the body sees the change at once.
  NavCmd* OnStepForward(NavCmd* cmd) override {
    block_in_output = true;
    return cmd;
  }
  NavCmd* OnStepBackwards(NavCmd* cmd) override {
    // Runs on the navigator thread itself, which cannot wait for its own end. The refusal is kept
    // for the test, and the command still succeeds.
    exit_from_thread = ExitThread();
    return cmd->Error(DAX_OK);
  }
  NavCmd* OnGetStatus(NavCmd* cmd, DaxNavStatus* status) override {
    // Has to come before the copy, since the caller receives m_status as it stands at that moment.
    UpdatePuops(0x1234);
    *status = m_status;
    return cmd->Error(DAX_OK);
  }
  void OnTimer(uint32_t id, uint32_t param) override {
    {
      // The lock covers the recording alone. Post is called after it is released, because the
      // navigator thread takes the same mutex to record what it is handed.
      std::lock_guard<std::mutex> lock(mutex);
      timers.push_back({id, param});
    }
    if (flush_on_timer) Post(NAVCMD_FLUSH, NAVCMD_FLUSH_ARGUMENT);
  }
  // Goes into the same list as the presentation timers, so the tests can check the order in which
  // both kinds fired.
  void OnReferenceTimer(uint32_t id, uint32_t param, const struct timespec&) override {
    std::lock_guard<std::mutex> lock(mutex);
    timers.push_back({id, param});
  }

 private:
  std::mutex mutex;
  std::vector<BodyRecord> body;
  std::vector<std::pair<uint32_t, uint32_t>> timers;
  std::atomic<int> processed{0};
  // Set in OnStepForward and read in ThreadNavigator, both on one thread, so it needs no lock.
  bool block_in_output = false;  // navigator thread only
};

class NavBaseTest : public ::testing::Test {
 protected:
  // The sink and the context must be in the attributes before Make, which passes them to Create.
  // The thread is started last, so it finds the renderer already set.
  void SetUp() override {
    attributes = DaxClassAttributes{};
    attributes.io.events = &sink;
    attributes.io.context = &context;
    nav = TestNav::Make(attributes);
    ASSERT_EQ(nav->SetAudioRenderer(&output), DAX_OK);
    ASSERT_EQ(nav->InitThread(), DAX_OK);
  }
  void TearDown() override {
    if (nav) {
      // The thread is ended while the output, sink and context still exist. The Release after it
      // can run the destructor, which calls ExitThread again. A repeated call returns DAX_OK.
      nav->ExitThread();
      nav->Release();
    }
  }

  TestOutput output;
  TestSink sink;
  TestContext context;
  DaxClassAttributes attributes;
  TestNav* nav = nullptr;
};

TEST_F(NavBaseTest, EachCommandReachesItsHandlerOrTheLayersDefault) {
  VelmoraPosition position{1000, VELMORA_POSITION_MS};
  // Each case holds a call and the code it must return, whether that comes from a handler of
  // TestNav, from the layer's default or from the range check on the speed.
  struct Case {
    const char* name;
    std::function<VelmoraError()> call;
    VelmoraError expected;
  };
  const std::vector<Case> cases = {
      {"SetSpeed(128000)", [&] { return nav->SetSpeed(128000); }, DAX_OK},
      {"SetSpeed(-128000)", [&] { return nav->SetSpeed(-128000); }, DAX_OK},
      {"SetSpeed(128001)", [&] { return nav->SetSpeed(128001); }, 116},
      {"SetSpeed(-128001)", [&] { return nav->SetSpeed(-128001); }, 116},
      {"SetRepeat", [&] { return nav->SetRepeat(1); }, DAXERR_NOT_IMPLEMENTED},
      {"SetShuffle", [&] { return nav->SetShuffle(1); }, DAXERR_NOT_IMPLEMENTED},
      {"ShowMenu", [&] { return nav->ShowMenu(VELMORA_MENU_ROOT); }, DAXERR_NOT_IMPLEMENTED},
      {"SaveState", [&] { return nav->SaveState(); }, DAXERR_NOT_IMPLEMENTED},
      {"RestoreState", [&] { return nav->RestoreState("x", 1); }, DAXERR_NOT_IMPLEMENTED},
      {"OpenVfs", [&] { return nav->OpenVfs(nullptr); }, DAXERR_NOT_IMPLEMENTED},
      {"CloseVfs", [&] { return nav->CloseVfs(); }, DAXERR_NOT_IMPLEMENTED},
      {"AddExternalSubtitle", [&] { return nav->AddExternalSubtitle("file:///s.srt"); }, DAXERR_NOT_IMPLEMENTED},
      {"Seek (the layer's default)", [&] { return nav->Seek(&position); }, DAXERR_NOT_IMPLEMENTED},
      {"SetTimeInterval (the base's)", [&] { return nav->SetTimeInterval(5); }, DAX_OK},
      {"KeyEvent (the application's)", [&] { return nav->KeyEvent(VELMORA_KEYEVENT_PRESS, VELMORA_KEYMODIFIER_NONE, 65); },
       DAXERR_NOT_IMPLEMENTED},
  };
  dax_iap_test::LogCapture log;
  for (const Case& c : cases) {
    // Cleared for each case, so that no value is carried over from the one before.
    nav->speed = 0;
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
  // The capture spans all cases, so this also shows that the accepted limits, 128000 and -128000,
  // log no such message.
  EXPECT_EQ(log.Count("SetSpeed (128001): speed is out of range"), 1u);
  EXPECT_EQ(log.Count("SetSpeed (-128001): speed is out of range"), 1u);
  // A valid speed is stored first as a marker. If the refused 128001 got through to the handler,
  // it would overwrite the -128000.
  ASSERT_EQ(nav->SetSpeed(-128000), DAX_OK);
  EXPECT_EQ(nav->speed.load(), -128000);
  ASSERT_EQ(nav->SetSpeed(128001), 116);
  EXPECT_EQ(nav->speed.load(), -128000) << "an out-of-range speed reached OnSetSpeed";
}

TEST_F(NavBaseTest, AnUnknownIdFinishesWith16WithoutAHandler) {
  for (uint32_t id : {88u, 1000u, 0xFFFFFFFFu}) {
    int processed = nav->Processed();
    EXPECT_EQ(nav->SendRaw(id, 0, 0, 0), DAXERR_NOT_IMPLEMENTED) << id;
    // The command did reach the navigator thread and was refused there. Together with the empty
    // body, this shows that it was finished before ThreadNavigator could get it.
    EXPECT_EQ(nav->Processed(), processed + 1) << id;
    EXPECT_TRUE(nav->Body().empty()) << id;
  }
}

TEST_F(NavBaseTest, ShiftTimeJoinsTheLowHalvesOfTwoWords) {
  // The upper halves of both words play no part.
  ASSERT_EQ(nav->SendRaw(71, 0xFFFFFFFF00000002ull, 0xABCD000000000001ull, 0), DAX_OK);
  // The first word gives the low 32 bits, 2, and the second the high 32 bits, 1, which makes
  // 4294967298.
  EXPECT_EQ(nav->shift.load(), (1ll << 32) + 2);
  // A negative time survives the split: -5 travels as the halves FFFFFFFB and FFFFFFFF and is
  // joined to -5 again.
  ASSERT_EQ(nav->ShiftTime(-5), DAX_OK);
  EXPECT_EQ(nav->shift.load(), -5);
}

TEST_F(NavBaseTest, SignalsReachTheThreadAsTheirCommands) {
  // A graph error becomes a Stop carrying it; the CMI signal one event.
  ASSERT_EQ(nav->SignalGraphError(42), DAX_OK);
  ASSERT_EQ(nav->SignalCMIChanged(7), DAX_OK);
  ASSERT_EQ(nav->SignalMetadata(), DAX_OK);
  ASSERT_EQ(nav->SignalMasterReadyRequest(), DAX_OK);
  ASSERT_EQ(nav->AcceptCMI(3), DAX_OK);  // synchronous: the posted ones ran before it
  std::vector<BodyRecord> body = nav->Body();
  // Of the five commands only the Stop gets as far as the body. The others are dealt with by their
  // handlers and leave their traces in the sink and the context.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].id, NAVCMD_STOP);
  EXPECT_EQ(body[0].word[0], 42u);
  EXPECT_EQ(body[0].word[1], 0u);
  EXPECT_EQ(body[0].word[2], 0u);
  std::vector<DaxEvent> events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 36u);
  EXPECT_EQ(events[0].param[0], 7u);
  // The order matters too: the two posted signals come before the synchronous AcceptCMI, just as
  // they were sent.
  EXPECT_EQ(context.calls, (std::vector<std::string>{"MetadataChanged", "MasterReady", "AcceptCMI(3)"}));
}

TEST_F(NavBaseTest, QueriesFillTheCallersRecord) {
  DaxNavStatus status{};
  ASSERT_EQ(nav->GetStatus(&status), DAX_OK);
  EXPECT_EQ(status.puops, 0x1234u);
  DaxOperations operations{};
  ASSERT_EQ(nav->GetOperations(&operations), DAX_OK);
  EXPECT_EQ(operations.prohibited, 0x1234u);
  EXPECT_EQ(nav->GetOperations(nullptr), DAXERR_INVALID_ARG);
  DaxCharArray saved;
  // Filled beforehand, so that the length of 0 below shows that the query emptied the caller's
  // array and did not just leave it alone.
  saved.write("old");
  ASSERT_EQ(nav->GetSavedState(&saved), DAX_OK);
  EXPECT_EQ(saved.length(), 0u);
}

TEST_F(NavBaseTest, ASynchronousCommandAllocatesNothing) {
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);  // the thread is up and waiting
  dax_iap_test::CountingWindow window;
  // One command that its handler finishes and one that goes on to the body, so both ways through
  // the thread are covered.
  ASSERT_EQ(nav->SetSpeed(2000), DAX_OK);
  ASSERT_EQ(nav->Play(), DAX_OK);
  EXPECT_EQ(window.Count(), 0u);
}

TEST_F(NavBaseTest, ACommandReachesAThreadBlockedOnItsOutput) {
  ASSERT_EQ(nav->StepForward(), DAX_OK);  // the body now waits on the output
  // Without this, Play could arrive before the thread blocks, and the unblock path would not be
  // the one tested.
  ASSERT_TRUE(Eventually([&] { return output.Waits() >= 1; }));
  // Sent from a second thread so that the test can put a limit of 30 seconds on the answer.
  auto play = std::async(std::launch::async, [&] { return nav->Play(); });
  ASSERT_EQ(play.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(play.get(), DAX_OK);
  std::vector<BodyRecord> body = nav->Body();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].id, NAVCMD_PLAY);
  // A command its handler finishes does not reach the body, and the wait
  // goes on.
  ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
  EXPECT_EQ(nav->Body().size(), 1u);
  output.End();  // the body's next command: 0 from ThreadCommand ends the thread
  // The thread ends in its own time after End(), so a few commands may still succeed before the
  // first is cancelled.
  ASSERT_TRUE(Eventually([&] { return nav->SetSpeed(0) == DAXERR_CANCELLED; }));
}

TEST_F(NavBaseTest, TheThreadEndsAndStartsAgain) {
  // SetUp has already started the thread, and a second start is refused while it runs.
  EXPECT_EQ(nav->InitThread(), DAXERR_NOT_AVAILABLE);
  ASSERT_EQ(nav->StepBackwards(), DAX_OK);  // ExitThread on the thread itself
  EXPECT_EQ(nav->exit_from_thread.load(), DAXERR_NOT_AVAILABLE);
  ASSERT_EQ(nav->ExitThread(), DAX_OK);
  ASSERT_FALSE(nav->Body().empty());
  // The exit command passes through the body like any other and is the last one recorded.
  EXPECT_EQ(nav->Body().back().id, NAVCMD_EXIT);
  EXPECT_EQ(nav->Play(), DAXERR_CANCELLED);
  // Ending a thread that has already ended is no error, which TearDown and the destructor rely on.
  EXPECT_EQ(nav->ExitThread(), DAX_OK);
  ASSERT_EQ(nav->InitThread(), DAX_OK);
  EXPECT_EQ(nav->Play(), DAX_OK);
  // The record is not cleared by a restart, so only its last entry belongs to the new thread.
  EXPECT_EQ(nav->Body().back().id, NAVCMD_PLAY);
}

TEST(NavBaseParametersTest, ReadFromTheOptionsWithTheirDefaults) {
  struct Case {
    const char* text;
    // In the order of the options: cue lead, artwork, scan speed, missing audio. The last case
    // gives values out of range, -1, 2 and 0, and each falls back to its default.
    DaxNavParameters expected;
  };
  const Case cases[] = {
      {"", {500, 0, 4000, 0}},
      {"nav.cue_lead_ms = 250\nnav.artwork = 1\nnav.scan_speed = 8000\nnav.ignore_missing_audio = 1\n",
       {250, 1, 8000, 1}},
      {"nav.cue_lead_ms = -1\nnav.artwork = 2\nnav.scan_speed = 0\n", {500, 0, 4000, 0}},
  };
  for (const Case& c : cases) {
    IDaxOptions* options = nullptr;
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    ASSERT_EQ(DaxParseOptions(options, c.text, strlen(c.text), nullptr), DAX_OK);
    DaxClassAttributes attributes{};
    attributes.io.options = options;
    // The options are read during Create, so no thread has to be started to look at the
    // parameters.
    TestNav* nav = TestNav::Make(attributes);
    const DaxNavParameters& p = nav->Parameters();
    EXPECT_EQ(p.cue_lead_ms, c.expected.cue_lead_ms) << c.text;
    EXPECT_EQ(p.artwork, c.expected.artwork) << c.text;
    EXPECT_EQ(p.scan_speed, c.expected.scan_speed) << c.text;
    EXPECT_EQ(p.ignore_missing_audio, c.expected.ignore_missing_audio) << c.text;
    // Drops the only reference. The destructor's calls to end the two threads then run although
    // neither was started.
    nav->Release();
    options->Release();
  }
}

// The test's monotonic clock, moved by hand.
std::atomic<uint64_t> g_navTestMs{100000};
uint64_t NavTestMs() { return g_navTestMs.load(); }

// Splits milliseconds into seconds and nanoseconds: 100250 becomes 100 s and 250000000 ns.
struct timespec NavTestDeadline(uint64_t ms) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return t;
}

TEST_F(NavBaseTest, TimersFireOnTheirClocks) {
  // Set before the clock thread starts, so that the thread never works out a deadline from the
  // real clock.
  DaxSetMonotonicSource(&NavTestMs);
  ASSERT_EQ(nav->StartClock(), DAX_OK);
  uint64_t start = g_navTestMs.load();
  // Reference timers on the monotonic clock: the earlier one fires first,
  // and the later one has not when the clock stands between them.
  ASSERT_EQ(nav->AddReferenceTimer(0xFFFFFFF5u, 2, NavTestDeadline(start + 250)), DAX_OK);
  // Armed second but due first, so firing in the order of arming would be noticed.
  ASSERT_EQ(nav->AddReferenceTimer(0xFFFFFFFEu, 3, NavTestDeadline(start + 100)), DAX_OK);
  // One millisecond short of the later deadline: the timer due at 100 must fire and the one due at
  // 250 must not.
  g_navTestMs = start + 249;
  ASSERT_TRUE(Eventually([&] { return nav->Timers().size() == 1; }));
  EXPECT_EQ(nav->Timers()[0], std::make_pair(0xFFFFFFFEu, 3u));
  g_navTestMs = start + 250;
  ASSERT_TRUE(Eventually([&] { return nav->Timers().size() == 2; }));
  EXPECT_EQ(nav->Timers()[1], std::make_pair(0xFFFFFFF5u, 2u));
  // A presentation timer on the output's clock; armed again, it replaces
  // the one before.
  ASSERT_EQ(nav->AddTimer(0, 7, 2000), DAX_OK);
  ASSERT_EQ(nav->AddTimer(0, 8, 1000), DAX_OK);
  // Both reference timers have fired and are gone, and the second AddTimer with id 0 took the
  // place of the first, so one is left.
  EXPECT_EQ(nav->Clock().Armed(), 1u);
  // Exactly the due time, not past it: a timer fires once the clock has reached its value.
  output.now = 1000;
  ASSERT_TRUE(Eventually([&] { return nav->Timers().size() == 3; }));
  EXPECT_EQ(nav->Timers()[2], std::make_pair(0u, 8u));
  // Timers still armed when the clock thread ends are dropped.
  ASSERT_EQ(nav->AddTimer(5, 0, 5000), DAX_OK);
  ASSERT_EQ(nav->StopClock(), DAX_OK);
  EXPECT_EQ(nav->Clock().Armed(), 0u);
  EXPECT_EQ(nav->AddTimer(5, 0, 5000), DAXERR_NOT_AVAILABLE);
  // Past the 5000 of the dropped timer, so it would fire after the restart if it had been kept.
  // The count of 3 below shows that it was not.
  output.now = 6000;
  ASSERT_EQ(nav->StartClock(), DAX_OK);
  ASSERT_EQ(nav->StopClock(), DAX_OK);
  EXPECT_EQ(nav->Timers().size(), 3u);
  // Takes the hand-moved clock out again, so that tests run later in this process are not left
  // with it.
  DaxSetMonotonicSource(nullptr);
}

TEST_F(NavBaseTest, FourSendersTimersAndTheThreadsEndRacing) {
  ASSERT_EQ(nav->StartClock(), DAX_OK);
  // Each timer that fires now posts a flush, so the clock adds to the commands the senders push
  // while the navigator thread is ending.
  nav->flush_on_timer = true;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      // Each sender holds a reference of its own, which keeps the navigator alive for as long as
      // that thread uses it.
      nav->AddRef();
      for (int i = 0; i < 200 && !stop; ++i) {
        DaxNavStatus status{};
        // Takes turns between a command its handler finishes, one that goes on to the body and a
        // query that fills a record on the sender's stack.
        VelmoraError err = (i % 3 == 0) ? nav->SetSpeed(1000 + s) : (i % 3 == 1) ? nav->Play() : nav->GetStatus(&status);
        // Being cancelled is a proper answer once ExitThread has begun. Any other code than DAX_OK
        // is a failure.
        if (err == DAXERR_CANCELLED) ++refused;
        else EXPECT_EQ(err, DAX_OK);
        // Due at once, since the output's clock stands at 0. The sender's number is the id, so a
        // sender replaces only its own timer.
        nav->AddTimer(static_cast<uint32_t>(s), 0, 0);
      }
      nav->Release();
    });
  }
  std::this_thread::yield();
  // Called while senders may be in the middle of a command: each must get its answer and none may
  // be left waiting, or the joins below would hang.
  ASSERT_EQ(nav->ExitThread(), DAX_OK);
  stop = true;
  for (std::thread& t : senders) t.join();
  // After the joins, so that no sender is still arming timers when the clock thread ends.
  ASSERT_EQ(nav->StopClock(), DAX_OK);
  EXPECT_EQ(nav->Play(), DAXERR_CANCELLED);
}

}  // namespace
