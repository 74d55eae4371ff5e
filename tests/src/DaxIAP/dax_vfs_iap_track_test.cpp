// The "iaptrack" object over a recording device of class "DaxIAPDevice":
// which requests its factory takes, its creation and teardown, attachment
// and streaming, the data it carries from the audio reader's side to the
// navigator's (written here as the reader would), and the track-by-track
// decisions on a clock the test moves.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxVfsIAPTrack.h"
#include "IDaxVfsIAPDevice.h"
#include "IDaxOptions.h"
#include "allocation_counter.h"
#include "factory_declines.h"
#include "log_capture.h"
#include "recording_iap_device.h"

// The three factories are declared by hand and have C linkage, so their linker names carry no
// parameter types. A signature changed at the definition must be changed here too, or the call
// would still link with the wrong arguments.
extern "C" VelmoraError DaxCreateVfsIAPTrack(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsIAPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsIAP(void** out, DaxClassAttributes& attributes);

namespace {

using dax_iap_test::CountingWindow;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingIAPDevice;
using dax_iap_test::RecordingIAPDeviceScript;

// The script is one object shared by the test and the recording devices it drives. Whatever a test
// sets there stays until Reset, which SetUp calls and which the tests that loop over cases call
// again between cases.
RecordingIAPDeviceScript& TrackScript() { return RecordingIAPDeviceScript::Get(); }

// These are the two device type codes Track() puts into the script. The status table below expects
// different rules for them: for instance, a foreign id with a position starts the item on the
// first type and not on the second.
const uint32_t kTrackTestIAP1 = 0x30A4066A;
const uint32_t kTrackTestIAP2 = 0x34A5066A;

// The track's clock while a test runs: milliseconds the test moves.
std::atomic<int64_t> g_trackTestNowMs{5000000};

// Splits the milliseconds so that tv_nsec stays below one second: 5001001 ms gives 5001 s and
// 1000000 ns. The counter is read once into ms, so both fields come from the same instant even if
// the test moves the clock meanwhile.
void TrackTestNow(struct timespec* out) {
  int64_t ms = g_trackTestNowMs.load();
  out->tv_sec = static_cast<time_t>(ms / 1000);
  out->tv_nsec = static_cast<long>((ms % 1000) * 1000000);
}

/// A response that keeps its outcome.
class TrackTestResponse final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override { outcome = result; }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  // The tests keep these responses on the stack and read outcome as soon as the call returns. That
  // relies on the answer having arrived by then, and on the response staying in scope for as long
  // as the reference is used.
  DaxIAPResponseRef Ref() { return DaxIAPResponseRef::Plain(this); }
  // Holds -1 until OperationResult runs, so a request that was not answered can't pass for one
  // that succeeded.
  std::atomic<int> outcome{-1};
};

/// Every call whose text starts with prefix.
std::vector<std::string> TrackCallsOf(const std::string& prefix) {
  // The result keeps the order of the calls, so back() is the latest match and size() the number
  // of times it was sent. Matching is from the first character: "EnableStreaming" does not count a
  // "DisableStreaming" call.
  std::vector<std::string> out;
  for (const std::string& c : TrackScript().Calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

// The derived fields must agree with each other: 2 channels of 16 bits make a block of 4 bytes, so
// 44100 gives 176400 bytes per second. Tests tell formats apart by the rate alone.
VelmoraMediaType TrackTestPcm(uint32_t rate) {
  VelmoraMediaType type{};
  type.major_type = 2;
  type.subtype = 4131;
  type.sample_rate = rate;
  type.channels = 2;
  type.bits_per_sample = 16;
  type.block_align = 4;
  type.bytes_per_second = rate * 4;
  return type;
}

// The pattern repeats every 251 bytes, which divides neither 1000 nor 4096, so audio shifted by
// such an amount does not compare equal. Byte 1000 has the value 247, for example, where byte 0
// has 0. With from = 250 the sequence runs 250, 0, 1.
std::vector<uint8_t> TrackTestBytes(size_t count, size_t from = 0) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((from + i) % 251);
  return bytes;
}

DaxIAPPlayStatus TrackTestStatus(uint64_t id, uint32_t position, uint32_t duration, uint32_t state) {
  DaxIAPPlayStatus status;
  // The initialisation comes first because only some fields are set below. The title hash and
  // chapter fields keep their initial values unless a test sets them afterwards.
  DaxIAPPlayStatusInit(&status);
  status.track_id = id;
  status.position_ms = position;
  status.track_length_ms = duration;
  status.state = state;
  // Entry 1 of 5 stands for an ordinary, non-empty now-playing list. An empty list is itself a
  // reason to end an item, so a test that wants one has to overwrite these two fields.
  status.now_playing_index = 1;
  status.now_playing_count = 5;
  return status;
}

// Each test gets a reset script, fresh options and the clock at 5000000 ms. It ends with the count
// of live recording devices, so a test that forgets to release a track or an interface fails in
// TearDown even if its own expectations held.
class VfsIAPTrackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(RecordingIAPDevice::Install(), DAX_OK); }
  void SetUp() override {
    TrackScript().Reset();
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    g_trackTestNowMs = 5000000;
    DaxVfsIAPTrack::SetClock(&TrackTestNow);
  }
  void TearDown() override {
    // A track created with flags 0 leaves its device registered after its release, so the two
    // device names used by the tests are disconnected here. This has to come before the count of
    // live devices below, which would otherwise include them.
    RecordingIAPDevice::Disconnect({"phone", "wifi://phone"});
    // The clock is set on the class and not on one track, so it would outlast this test if it were
    // left in place.
    DaxVfsIAPTrack::SetClock(nullptr);
    if (options) options->Release();
    EXPECT_EQ(TrackScript().alive, 0);
  }

  /// A track of url whose device reports media_type (null on failure; *err
  /// its result).
  IDaxVfsIAPTrack* Track(const char* url, uint32_t media_type, uint32_t device_type = kTrackTestIAP2,
                         uint64_t track_id = 7, uint32_t duration = 10000, uint32_t flags = 0,
                         VelmoraError* err = nullptr, IDaxTaskSource* task = nullptr) {
    {
      // The lock covers only the script's fields and ends with this block. The factory below
      // drives the recording device, which works with the same script, and the mutex is not
      // recursive.
      std::lock_guard<std::mutex> lock(TrackScript().mutex);
      TrackScript().type = device_type;
      // The 1 is what GetType() of the finished track returns, while media_type comes back through
      // GetIAPMediaType() and decides whether the track is now playing or an item. The id and
      // duration are those an item is later judged against.
      TrackScript().track_info = DaxIAPTrackInfo{track_id, 1, duration, media_type};
    }
    DaxClassAttributes attributes{};
    attributes.url = url;
    attributes.iid = IDaxVfsIAPTrack::iid;
    attributes.flags = flags;
    attributes.io.options = options;
    attributes.task_source = task;
    // Stays null when the factory fails, so callers can test the pointer or the code. On success
    // the caller owns one reference, and the tests expect Release() to bring it to 0.
    void* out = nullptr;
    VelmoraError result = DaxCreateVfsIAPTrack(&out, attributes);
    if (err) *err = result;
    return static_cast<IDaxVfsIAPTrack*>(out);
  }
  /// Attached and streaming, with a known format already collected.
  static void Stream(IDaxVfsIAPTrack* track) {
    // Attaching comes first because EnableStreaming answers DAXERR_NOT_AVAILABLE on a detached
    // track. A failed ASSERT leaves only this helper, which is why most callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(track->AttachTrack(), DAX_OK);
    TrackTestResponse enabled;
    track->EnableStreaming(enabled.Ref());
    ASSERT_EQ(enabled.outcome, DAX_OK);
    VelmoraMediaType pcm = TrackTestPcm(44100);
    // Without a format Write drops the audio, and with an uncollected one Read returns 106.
    // Writing and then reading it here takes both out of the way, so the tests that follow see
    // only the effects they cause.
    ASSERT_EQ(track->WriteFormat(&pcm), DAX_OK);
    DaxMedia media;
    ASSERT_EQ(track->ReadFormat(&media), DAX_OK);
  }
  void SetOption(const char* name, const char* value) { ASSERT_EQ(options->SetOption(name, value), DAX_OK); }

  IDaxOptions* options = nullptr;
};

TEST_F(VfsIAPTrackTest, TheFactoryDeclinesOtherRequestsBeforeAllocating) {
  // Each row is a request the track factory must turn down. The rows vary the flags, the source
  // object, the URL and the interface, so a change to one of the factory's conditions shows up
  // under the name of its row.
  dax_iap_test::ExpectFactoryDeclines(
      &DaxCreateVfsIAPTrack,
      {
          {"flag 0x200", "iaptrack://phone?uid=1", IDaxVfsIAPTrack::iid, 0x200, false, false},
          {"a source object", "iaptrack://phone?uid=1", IDaxVfsIAPTrack::iid, 0, true, false},
          {"no URL", nullptr, IDaxVfsIAPTrack::iid, 0, false, false},
          {"no interface", "iaptrack://phone?uid=1", nullptr, 0, false, false},
          {"the selector interface", "iaptrack://phone?uid=1", IDaxVfsTrackSelector::iid, 0, false, false},
          {"scheme in other case", "IAPTRACK://phone?uid=1", IDaxVfsIAPTrack::iid, 0, false, true},
          {"a folder", "iap://phone?pid=0", IDaxVfs::iid, 0, false, true},
      });
  VelmoraError err = DAX_OK;
  EXPECT_EQ(Track("iaptrack://?uid=1", 2, kTrackTestIAP2, 7, 0, 0, &err), nullptr);
  EXPECT_EQ(err, DAXERR_NOT_MINE) << "no device name";
  EXPECT_TRUE(TrackScript().Calls().empty()) << "the registry was never asked";

  // A null output pointer: made, asked, refused with 11 and destroyed.
  DaxClassAttributes attributes{};
  attributes.url = "iaptrack://phone?uid=1";
  attributes.iid = IDaxVfsIAPTrack::iid;
  // No pointer comes back from this call, so the destructor's log line is the evidence that the
  // object was destroyed. The capture has to start before the call.
  LogCapture log;
  EXPECT_EQ(DaxCreateVfsIAPTrack(nullptr, attributes), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("->dtor()"), 1u);
}

TEST_F(VfsIAPTrackTest, CreateOpensTheDeviceAndReadsTheTrack) {
  {
    std::lock_guard<std::mutex> lock(TrackScript().mutex);
    TrackScript().track_texts[DAXMETANAME_TITLE] = "Song";
  }
  IDaxVfsIAPTrack* track = Track("iaptrack://wifi://phone?uid=11&lib=L1", 2);
  ASSERT_NE(track, nullptr);
  std::vector<std::string> calls = TrackScript().Calls();
  // An ASSERT, because the indexes 0 to 3 below would run past the end of a shorter list. The
  // order matters too: the device is opened before the track information is asked for, and its
  // type comes last.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "Create(wifi://phone, 0)");
  EXPECT_EQ(calls[1], "OpenIAP(options=000000)");
  // rfind with position 0 tests for a prefix. The text after the URL is another argument, which
  // this test leaves open.
  EXPECT_EQ(calls[2].rfind("GetTrackInfo(iaptrack://wifi://phone?uid=11&lib=L1, ", 0), 0u) << calls[2];
  EXPECT_EQ(calls[3], "GetType()");
  EXPECT_STREQ(track->GetURL(), "iaptrack://wifi://phone?uid=11&lib=L1");
  EXPECT_EQ(track->GetType(), 1u) << "the VFS type code of the track information";
  uint32_t type = 0;
  EXPECT_EQ(track->GetIAPMediaType(&type), DAX_OK);
  EXPECT_EQ(type, 2u);
  void* selector = nullptr;
  ASSERT_EQ(track->QueryInterface(&selector, IDaxVfsTrackSelector::iid), DAX_OK);
  EXPECT_EQ(static_cast<IDaxVfsTrackSelector*>(selector)->Select(nullptr), DAXERR_NOT_MINE);
  // QueryInterface handed out a reference of its own. If it were kept, the track's Release() below
  // would not return 0 and the session would not be closed.
  static_cast<IDaxVfsTrackSelector*>(selector)->Release();
  EXPECT_EQ(track->QueryInterface(nullptr, IDaxVfs::iid), DAXERR_INVALID_ARG);
  EXPECT_EQ(track->Release(), 0);
  EXPECT_EQ(TrackCallsOf("CloseIAP").size(), 1u) << "the session is closed when the track goes";

  // The device's refusals reach the factory's caller.
  struct Failure {
    const char* operation;
    VelmoraError answer;
  } failures[] = {{"GetTrackInfo", 30}, {"GetType", 13}};
  for (const Failure& f : failures) {
    // Creation asks GetTrackInfo before GetType. Without the reset, the first row's answer of 30
    // would still be in the script and would hide the 13 expected from the second row.
    TrackScript().Reset();
    {
      std::lock_guard<std::mutex> lock(TrackScript().mutex);
      TrackScript().answers[f.operation] = f.answer;
    }
    VelmoraError err = DAX_OK;
    EXPECT_EQ(Track("iaptrack://phone?uid=1", 2, kTrackTestIAP2, 7, 10000, 0, &err), nullptr) << f.operation;
    EXPECT_EQ(err, f.answer) << f.operation;
  }
  TrackScript().Reset();
  TrackScript().open_result = DAXERR_NOT_CONNECTED;
  VelmoraError err = DAX_OK;
  EXPECT_EQ(Track("iaptrack://phone?uid=1", 2, kTrackTestIAP2, 7, 10000, 0, &err), nullptr);
  EXPECT_EQ(err, DAXERR_NOT_CONNECTED) << "a failed open";
  // The open is the first step that can fail on the device, and a failure there must end the
  // creation: no track information is requested from a device that did not open.
  EXPECT_TRUE(TrackCallsOf("GetTrackInfo").empty());
}

TEST_F(VfsIAPTrackTest, NextAndPreviousFollowTheMediaType) {
  // The answers are error codes and not booleans, so 0 means yes. Type 5 is the one row where the
  // two directions differ: next is possible and previous is not. Type 8 expects 16 for both.
  struct Case {
    uint32_t media_type;
    VelmoraError next;
    VelmoraError previous;
  } cases[] = {{0, 1, 1}, {1, 0, 0}, {2, 1, 1}, {3, 1, 1}, {4, 0, 0},
               {5, 0, 1}, {6, 0, 0}, {7, 0, 0}, {8, 16, 16}};
  for (const Case& c : cases) {
    IDaxVfsIAPTrack* track = Track("iaptrack://phone?uid=1", c.media_type);
    ASSERT_NE(track, nullptr) << c.media_type;
    EXPECT_EQ(track->CanNextTrack(), c.next) << "media type " << c.media_type;
    EXPECT_EQ(track->CanPreviousTrack(), c.previous) << "media type " << c.media_type;
    EXPECT_EQ(track->Release(), 0);
  }
}

TEST_F(VfsIAPTrackTest, AttachmentAndStreamingFollowTheirStates) {
  // Media type 1 makes this a now-playing track, which is why the playback changes below succeed
  // without a Play or Stop reaching the device. An item, such as type 2, sends them.
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  TrackTestResponse early;
  track->EnableStreaming(early.Ref());
  EXPECT_EQ(early.outcome, DAXERR_NOT_AVAILABLE) << "not attached";

  EXPECT_EQ(track->AttachTrack(), DAX_OK);
  EXPECT_EQ(track->AttachTrack(), DAXERR_NOT_AVAILABLE) << "attached already";
  EXPECT_EQ(TrackCallsOf("AttachPlayer").size(), 1u);

  // Both requests need their own response, since each caller must be answered even when the track
  // already streams and sends nothing to the device.
  TrackTestResponse first, second;
  track->EnableStreaming(first.Ref());
  track->EnableStreaming(second.Ref());
  EXPECT_EQ(first.outcome, DAX_OK);
  EXPECT_EQ(second.outcome, DAX_OK);
  EXPECT_EQ(TrackCallsOf("EnableStreaming").size(), 1u) << "the second one sends nothing";

  // Now playing: the device plays on its own.
  EXPECT_EQ(track->ChangeDevicePlayback(true), DAX_OK);
  EXPECT_EQ(track->ChangeDevicePlayback(false), DAX_OK);
  EXPECT_TRUE(TrackCallsOf("Play(").empty());
  EXPECT_TRUE(TrackCallsOf("Stop(").empty());
  EXPECT_EQ(track->CanSeek(), DAX_OK) << "now playing: the device's answer";

  TrackTestResponse off, again;
  track->DisableStreaming(off.Ref());
  track->DisableStreaming(again.Ref());
  EXPECT_EQ(off.outcome, DAX_OK);
  EXPECT_EQ(again.outcome, DAX_OK);
  EXPECT_EQ(TrackCallsOf("DisableStreaming").size(), 1u);

  // A status left behind: attaching again needs the reset state.
  EXPECT_EQ(track->WritePlayStatus(TrackTestStatus(3, 100, 1000, kDaxIAPPlayPlaying)), DAX_OK);
  EXPECT_EQ(track->DetachTrack(), DAX_OK);
  EXPECT_EQ(TrackCallsOf("DetachPlayer").size(), 1u);
  EXPECT_EQ(track->DetachTrack(), DAX_OK) << "not attached: only the reset";
  EXPECT_EQ(TrackCallsOf("DetachPlayer").size(), 1u);
  DaxIAPPlayStatus status;
  // The status written before the detach had id 3 and index 1. Reading 0 and -1 shows that the
  // detach replaced it, and DAX_OK shows that reading a status works when none is pending.
  EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);
  EXPECT_EQ(status.track_id, 0u);
  EXPECT_EQ(status.now_playing_index, -1);
  EXPECT_EQ(track->AttachTrack(), DAX_OK) << "the reset state again";

  // The forwarded commands reach the device unchanged.
  TrackTestResponse seek;
  track->Seek(1234, seek.Ref());
  // back() picks the latest matching call, and the text shows that the position of 1234 arrived
  // without conversion.
  EXPECT_EQ(TrackCallsOf("Seek(").back(), "Seek(1234)");
  track->KeyUserEvent(1, 2, -3, seek.Ref());
  EXPECT_EQ(TrackCallsOf("KeyUserEvent(").size(), 1u);

  VelmoraVfsStats stats{};
  EXPECT_EQ(track->GetStats(&stats), DAX_OK);
  EXPECT_EQ(stats.size, 0u);
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, GetStatsCountsTheBytesThroughTheRing) {
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  Stream(track);
  std::vector<uint8_t> audio = TrackTestBytes(3000);
  EXPECT_EQ(track->Write(audio.data(), audio.size()), DAX_OK);
  std::vector<uint8_t> buffer(1000);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), nullptr), DAX_OK);
  // Both figures are running totals, not the fill level. The bytes still held are available minus
  // size, here 3000 - 1000 = 2000, and the benchmark's writer uses the same difference to see how
  // much room is left.
  VelmoraVfsStats stats{};
  EXPECT_EQ(track->GetStats(&stats), DAX_OK);
  EXPECT_EQ(stats.size, 1000u) << "read";
  EXPECT_EQ(stats.available, 3000u) << "written";
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, CancelEndsTheOpenOnlyWhileItRuns) {
  IDaxVfsIAPTrack* idle = Track("iaptrack://phone", 1);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->Cancel(), DAX_OK);
  // Cancel on a finished track reports success although no open is running, and Enable after it
  // succeeds as well. The release must still drop the last reference.
  EXPECT_EQ(idle->Enable(), DAX_OK);
  EXPECT_EQ(idle->Release(), 0);

  // A track that was never created: Cancel before any open does nothing.
  DaxVfsIAPTrack* unborn = new DaxVfsIAPTrack;
  // No factory made this object, so the test takes the reference that the Release() below gives
  // back.
  unborn->AddRef();
  EXPECT_EQ(static_cast<IDaxVfsIAPTrack*>(unborn)->Cancel(), DAX_OK);
  unborn->Release();

}

TEST_F(VfsIAPTrackTest, CancelFromTheTaskWhileCreateWaitsForTheOpen) {
  // The recording device now leaves the open unanswered, so the factory stays in its wait. That is
  // why the creation runs on a thread of its own.
  TrackScript().complete_open = false;
  IDaxTaskSource* source = nullptr;
  ASSERT_EQ(DaxCreateTaskSource(&source), DAX_OK);
  std::atomic<int> code{-1};
  IDaxVfsIAPTrack* made = nullptr;
  std::thread creator([&] {
    VelmoraError err = DAX_OK;
    made = Track("iaptrack://phone", 1, kTrackTestIAP2, 7, 0, 0, &err, source);
    code = err;
  });
  // Cancelling before the open was sent would test a different path. Waiting for the recorded call
  // makes sure the creation has got as far as the device.
  ASSERT_TRUE(TrackScript().WaitFor("OpenIAP"));
  EXPECT_EQ(DaxCancelTaskSource(source, DAXERR_CANCELLED), DAX_OK);
  // made is a plain pointer written by the other thread, so it may be read only after the join.
  creator.join();
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(code, DAXERR_CANCELLED) << "Cancel ended the wait for the open";
  EXPECT_TRUE(TrackCallsOf("GetTrackInfo").empty());
  source->Release();
}

TEST_F(VfsIAPTrackTest, OnlyTheLifecycleInstanceDisconnectsTheDevice) {
  // With flags 0 the device is still registered after the track is gone, and with 0x4000 it is
  // not. The lookup below compares exactly that.
  for (uint32_t flags : {0u, 0x4000u}) {
    TrackScript().Reset();
    IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1, kTrackTestIAP2, 7, 0, flags);
    ASSERT_NE(track, nullptr) << flags;
    EXPECT_EQ(track->Release(), 0);
    void* found = nullptr;
    VelmoraError err = g_class_factory.Devices().Find(&found, "phone", "DaxIAPDevice", IDaxIAPDevice::iid);
    // A successful Find hands over a reference. Keeping it would leave the recording device alive
    // and fail the count in TearDown.
    if (found) static_cast<IDaxIAPDevice*>(found)->Release();
    EXPECT_EQ(err == DAX_OK, flags == 0) << "flags " << flags;
  }
}

// ---- data delivery ----------------------------------------------------------

TEST_F(VfsIAPTrackTest, TheRingKeepsTheNewestBytes) {
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stream(track));
  // One write larger than the whole ring. The track must keep the tail of it, so the first 1000
  // bytes go and the rest fills the ring completely.
  const size_t kTotal = DaxVfsIAPTrack::kRingCapacity + 1000;
  std::vector<uint8_t> audio = TrackTestBytes(kTotal);
  LogCapture log;
  EXPECT_EQ(track->Write(audio.data(), audio.size()), DAX_OK);
  EXPECT_EQ(log.Count("AUDIO OVERFLOW! skipped = 1000, available = 192000"), 1u);
  // The count above fixes the numbers in the message. This one, without numbers, makes sure no
  // second overflow was logged with other values.
  EXPECT_EQ(log.Count("AUDIO OVERFLOW!"), 1u);
  // The buffer has 10 bytes more than the ring can hold, so the count returned shows what was held
  // and not merely what was asked for.
  std::vector<uint8_t> buffer(DaxVfsIAPTrack::kRingCapacity + 10);
  size_t read = 0;
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAX_OK);
  ASSERT_EQ(read, DaxVfsIAPTrack::kRingCapacity) << "with a count: what was held";
  buffer.resize(read);
  EXPECT_EQ(buffer, std::vector<uint8_t>(audio.begin() + 1000, audio.end())) << "the oldest 1000 bytes went";
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, ReadWithoutACountWaitsForAllOfIt) {
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stream(track));
  std::vector<uint8_t> audio = TrackTestBytes(2000);
  std::vector<uint8_t> buffer(2000);
  std::future<VelmoraError> whole =
      std::async(std::launch::async, [&] { return track->Read(buffer.data(), buffer.size(), nullptr); });
  EXPECT_EQ(track->Write(audio.data(), 1000), DAX_OK);
  // This expectation does not depend on how fast the reader's thread starts. Whether Read begins
  // before or after the first write, 1000 of 2000 bytes leave it waiting.
  EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "half is not enough";
  EXPECT_EQ(track->Write(audio.data() + 1000, 1000), DAX_OK);
  EXPECT_EQ(whole.get(), DAX_OK);
  EXPECT_EQ(buffer, audio);

  // With a count: what is there, at once.
  EXPECT_EQ(track->Write(audio.data(), 300), DAX_OK);
  size_t read = 0;
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAX_OK);
  EXPECT_EQ(read, 300u);
  // The length decides whether a null pointer is accepted: null with 10 bytes is refused, in Write
  // as well, while null with 0 bytes is an empty write that succeeds. A read of 0 bytes returns at
  // once although the ring is empty here.
  EXPECT_EQ(track->Read(nullptr, 10, &read), DAXERR_INVALID_ARG);
  EXPECT_EQ(track->Read(buffer.data(), 0, &read), DAX_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(track->Write(nullptr, 10), DAXERR_INVALID_ARG);
  EXPECT_EQ(track->Write(nullptr, 0), DAX_OK);
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, ReadReportsWhatTheWritersLeft) {
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stream(track));
  std::vector<uint8_t> audio = TrackTestBytes(1000);
  std::vector<uint8_t> buffer(4000);
  size_t read = 0;

  // A discontinuity is reported once, then the audio goes on.
  EXPECT_EQ(track->Write(audio.data(), audio.size()), DAX_OK);
  // The error is written after the audio but read before it. A pending code takes precedence over
  // bytes in the ring, and those bytes must survive it.
  EXPECT_EQ(track->WriteError(DAXERR_DISCONTINUITY), DAX_OK);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAXERR_DISCONTINUITY);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAX_OK);
  EXPECT_EQ(read, 1000u) << "the held audio follows";

  // A status stops the reader (13) until it is collected; the held audio
  // follows then.
  EXPECT_EQ(track->Write(audio.data(), audio.size()), DAX_OK);
  EXPECT_EQ(track->WritePlayStatus(TrackTestStatus(3, 1000, 10000, kDaxIAPPlayPlaying)), DAX_OK);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAXERR_NOT_AVAILABLE);
  DaxIAPPlayStatus status;
  EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);
  EXPECT_EQ(status.position_ms, 1000u);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAX_OK);
  EXPECT_EQ(read, 1000u);

  // A blocked reader wakes for a status.
  std::future<VelmoraError> blocked =
      std::async(std::launch::async, [&] { return track->Read(buffer.data(), buffer.size(), nullptr); });
  EXPECT_EQ(track->WritePlayStatus(TrackTestStatus(3, 2000, 10000, kDaxIAPPlayPlaying)), DAX_OK);
  // The reader's result is awaited before the status is collected. If the status were collected
  // first, a reader that started late would find neither a status nor audio and would keep
  // waiting.
  EXPECT_EQ(blocked.get(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);

  // A pool (now playing) the same way, handed over once.
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  EXPECT_EQ(track->WritePool(pool), DAX_OK);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAXERR_NOT_AVAILABLE);
  IDaxPool* taken = nullptr;
  EXPECT_EQ(track->ReadPool(&taken), DAX_OK);
  EXPECT_EQ(taken, pool);
  // ReadPool gave out a reference of its own, separate from the one DaxCreatePool returned, so
  // both are released. A second ReadPool then finds nothing, which shows that the track gave its
  // pool away.
  taken->Release();
  EXPECT_EQ(track->ReadPool(&taken), DAXERR_NOT_MINE);
  pool->Release();

  // A new format: 106 until ReadFormat collects it.
  VelmoraMediaType pcm48 = TrackTestPcm(48000);
  EXPECT_EQ(track->WriteFormat(&pcm48), DAX_OK);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), 106);
  DaxMedia media;
  EXPECT_EQ(track->ReadFormat(&media), DAX_OK);
  EXPECT_EQ(media.GetMediaType()->sample_rate, 48000u);

  // Another error stays until DetachTrack; ReadFormat then says 30.
  EXPECT_EQ(track->WriteError(DAXERR_AUDIO_SHUTDOWN), DAX_OK);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAXERR_AUDIO_SHUTDOWN);
  // The second read must fail in the same way. This is the difference from the discontinuity
  // above, which the first read used up.
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAXERR_AUDIO_SHUTDOWN);
  EXPECT_EQ(track->ReadFormat(&media), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(track->DetachTrack(), DAX_OK);
  // An Unblock is remembered when nobody is waiting, and it ends the next Read. The test therefore
  // needs no second thread, and getting DAXERR_UNBLOCKED instead of the shutdown code proves that
  // the detach cleared the error.
  EXPECT_EQ(track->Unblock(), DAX_OK);
  EXPECT_EQ(track->Read(buffer.data(), buffer.size(), &read), DAXERR_UNBLOCKED) << "the error went with the detach";
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, ACodeMidwayDropsTheBytesOfAReadWithoutACount) {
  // The caller asked for all or nothing: the code wins, as the header says.
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stream(track));
  std::vector<uint8_t> audio = TrackTestBytes(1000);
  std::vector<uint8_t> buffer(2000);
  EXPECT_EQ(track->Write(audio.data(), audio.size()), DAX_OK);
  std::future<VelmoraError> whole =
      std::async(std::launch::async, [&] { return track->Read(buffer.data(), buffer.size(), nullptr); });
  // Until the reader holds the first 1000 bytes and waits for more.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // stats.size reaches 1000 once the reader has copied the first half, even though its Read has
  // not returned. An error written earlier could be reported before any byte was taken, and the
  // case of a half-filled buffer would not be exercised.
  for (VelmoraVfsStats stats{}; track->GetStats(&stats) == DAX_OK && stats.size != 1000;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(track->WriteError(DAXERR_DISCONTINUITY), DAX_OK);
  EXPECT_EQ(whole.get(), DAXERR_DISCONTINUITY);
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, AudioWithoutAFormatOrBeforeTheStartIsDropped) {
  IDaxVfsIAPTrack* now_playing = Track("iaptrack://phone", 1);
  ASSERT_NE(now_playing, nullptr);
  ASSERT_EQ(now_playing->AttachTrack(), DAX_OK);
  std::vector<uint8_t> audio = TrackTestBytes(500);
  // The writer is told DAX_OK although the bytes are dropped, so the audio reader can go on.
  // Dropped bytes don't enter the totals either, hence the 0 in available.
  EXPECT_EQ(now_playing->Write(audio.data(), audio.size()), DAX_OK) << "no format yet";
  VelmoraVfsStats stats{};
  now_playing->GetStats(&stats);
  EXPECT_EQ(stats.available, 0u);
  EXPECT_EQ(now_playing->Release(), 0);

  IDaxVfsIAPTrack* item = Track("iaptrack://phone?uid=7", 2);
  ASSERT_NE(item, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stream(item));
  // This track has a format, so a missing format is not the reason for the drop. It is an item,
  // and no status has started it yet.
  EXPECT_EQ(item->Write(audio.data(), audio.size()), DAX_OK) << "waiting for the item to start";
  item->GetStats(&stats);
  EXPECT_EQ(stats.available, 0u);
  // Track by track: pools are ignored, the item's metadata came at Create.
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  EXPECT_EQ(item->WritePool(pool), DAX_OK);
  IDaxPool* taken = nullptr;
  EXPECT_EQ(item->ReadPool(&taken), DAXERR_NOT_MINE);
  pool->Release();
  // Waiting: position 0 and the item's own duration.
  EXPECT_EQ(item->WritePlayStatus(TrackTestStatus(3, 4321, 99999, kDaxIAPPlayPlaying)), DAX_OK);
  DaxIAPPlayStatus status;
  EXPECT_EQ(item->ReadPlayStatus(&status), DAX_OK);
  EXPECT_EQ(status.position_ms, 0u);
  EXPECT_EQ(status.track_length_ms, 10000u);
  EXPECT_EQ(status.track_id, 3u);
  EXPECT_EQ(item->CanSeek(), 27) << "not started";
  EXPECT_EQ(item->Release(), 0);
}

TEST_F(VfsIAPTrackTest, ReadFormatWaitsUntilAFormatOrUnblock) {
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->AttachTrack(), DAX_OK);
  DaxMedia media;
  std::future<VelmoraError> waiting = std::async(std::launch::async, [&] { return track->ReadFormat(&media); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(track->Unblock(), DAX_OK);
  EXPECT_EQ(waiting.get(), DAXERR_UNBLOCKED);

  // The Unblock above released one wait and is used up. This second ReadFormat waits again, or
  // finds the format already there, and both end in DAX_OK.
  std::future<VelmoraError> formatted = std::async(std::launch::async, [&] { return track->ReadFormat(&media); });
  VelmoraMediaType pcm = TrackTestPcm(44100);
  EXPECT_EQ(track->WriteFormat(&pcm), DAX_OK);
  EXPECT_EQ(formatted.get(), DAX_OK);
  EXPECT_EQ(media.GetMediaType()->sample_rate, 44100u);
  EXPECT_EQ(track->ReadFormat(nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(track->Release(), 0);
}

// ---- track by track ---------------------------------------------------------

struct TrackTestStep {
  int64_t advance_ms;  ///< the clock moves this far first
  uint64_t id;
  uint32_t position;
  uint32_t duration;
  uint32_t state;
  // index and count replace the 1 of 5 that TrackTestStatus fills in. A row with 0 and 0 thus
  // describes an empty now-playing list.
  int32_t index;
  uint32_t count;
  // The chapter fields matter to the audiobook rows, whose media type is 3. Position 9500 of 10000
  // ends the item in chapter 3 of 3 but not in chapter 2 of 3.
  uint16_t chapter;
  uint16_t chapters;
  bool check_update;  ///< CheckUpdateTimeout after the status (no status written when state is 99)
};

const uint32_t kP = kDaxIAPPlayPlaying;
const uint32_t kPaused = kDaxIAPPlayPaused;
const uint32_t kStopped = kDaxIAPPlayStopped;
// A marker for the loop below. A step with this state moves the clock and writes no status, so the
// value does not reach the track.
const uint32_t kNoStatus = 99;

// advance is the last parameter here but the first field of the step, because the clock moves
// before the status is written. Playing(8, 200, 10000, 900) lets 900 ms pass and then reports id 8
// at position 200.
TrackTestStep Playing(uint64_t id, uint32_t position, uint32_t duration = 10000, int64_t advance = 0) {
  return TrackTestStep{advance, id, position, duration, kP, 1, 5, 0, 0, false};
}
TrackTestStep At(uint32_t state, uint64_t id, uint32_t position, int64_t advance = 0) {
  return TrackTestStep{advance, id, position, 10000, state, 1, 5, 0, 0, false};
}
TrackTestStep CheckAfter(int64_t advance) { return TrackTestStep{advance, 0, 0, 0, kNoStatus, 0, 0, 0, 0, true}; }

// The near-end limits can be read from the rows. With a duration of 10000 on the first device
// type, position 9500 (500 ms left) ends the item and 9400 (600 ms left) does not. On the second
// type, 9301 (699 ms left) ends it and 9300 (700 ms left) does not.
TEST_F(VfsIAPTrackTest, TrackByTrackDecidesFromStatusesAndTimers) {
  struct Case {
    const char* name;
    uint32_t device;
    uint32_t media_type;
    // The id the script gives as the track's own. A status with this id belongs to the item, any
    // other id is foreign, and with 0 the rows expect the first PLAYING status to start the item
    // whatever its id.
    uint64_t expected;
    // How long foreign ids are tolerated. With 1000, id 8 arriving 1001 ms after id 7 gives 44,
    // while ids 8, 9 and 10 at steps of 900 ms each restart the wait and end nothing. With -5 the
    // first foreign id gives 44 without the clock moving.
    const char* track_by_track_ms;
    std::vector<TrackTestStep> steps;
    // What ReadFormat must return after the last step, with 0 for a track that goes on. The code
    // tells the reasons apart: 50 for the item's end, 44 for another item, 86 for a device that
    // fell silent.
    VelmoraError code;
    bool started;
  } cases[] = {
      {"iAP1: 500 ms before the duration ends it", kTrackTestIAP1, 2, 7, "1000",
       {Playing(7, 100), Playing(7, 9500)}, 50, true},
      {"iAP1: 600 ms before does not", kTrackTestIAP1, 2, 7, "1000", {Playing(7, 100), Playing(7, 9400)}, 0, true},
      {"iAP1: a position starts a foreign id", kTrackTestIAP1, 2, 7, "1000", {Playing(3, 100)}, 0, true},
      {"iAP1: the track information's duration counts", kTrackTestIAP1, 2, 7, "1000",
       {Playing(7, 100), Playing(7, 9500, 50000)}, 50, true},
      {"iAP2: 699 ms before its duration ends it", kTrackTestIAP2, 2, 7, "1000",
       {Playing(7, 100), Playing(7, 9301)}, 50, true},
      {"iAP2: 700 ms before does not", kTrackTestIAP2, 2, 7, "1000", {Playing(7, 100), Playing(7, 9300)}, 0, true},
      {"iAP2: a foreign id does not start it", kTrackTestIAP2, 2, 7, "1000", {Playing(3, 100)}, 0, false},
      {"audiobook: not before the last chapter", kTrackTestIAP2, 3, 7, "1000",
       {Playing(7, 100), {0, 7, 9500, 10000, kP, 1, 5, 2, 3, false}}, 0, true},
      {"audiobook: the last chapter ends it", kTrackTestIAP2, 3, 7, "1000",
       {Playing(7, 100), {0, 7, 9500, 10000, kP, 1, 5, 3, 3, false}}, 50, true},
      {"PAUSED at 600 right after PLAYING", kTrackTestIAP2, 2, 7, "1000",
       {Playing(7, 100), At(kPaused, 7, 600)}, 50, true},
      {"PAUSED at 601 is a pause", kTrackTestIAP2, 2, 7, "1000", {Playing(7, 100), At(kPaused, 7, 601)}, 0, true},
      {"new ids before expiry restart the timer", kTrackTestIAP2, 2, 7, "1000",
       {Playing(7, 100), Playing(8, 200, 10000, 900), Playing(9, 300, 10000, 900), Playing(10, 400, 10000, 900),
        Playing(10, 500, 10000, 900)},
       0, true},
      {"a foreign id after expiry is another item", kTrackTestIAP2, 2, 7, "1000",
       {Playing(7, 100), Playing(8, 200, 10000, 1001)}, 44, true},
      {"iAP1: a foreign id after expiry", kTrackTestIAP1, 2, 7, "1000",
       {Playing(7, 100), Playing(8, 200, 10000, 1001)}, 44, true},
      {"E = 0 starts at once (iAP2)", kTrackTestIAP2, 2, 0, "1000", {Playing(3, 0)}, 0, true},
      {"E = 0 starts at once (iAP1)", kTrackTestIAP1, 2, 0, "1000", {Playing(3, 0)}, 0, true},
      {"a negative timeout judges the first foreign id", kTrackTestIAP2, 2, 7, "-5",
       {Playing(7, 100), Playing(8, 200)}, 44, true},
      {"condition 1: an empty now-playing list", kTrackTestIAP2, 2, 7, "-5",
       {Playing(7, 100), {0, 7, 0, 10000, kP, 0, 0, 0, 0, false}}, 50, true},
      {"condition 2: stopped without an item after playing", kTrackTestIAP2, 2, 7, "-5",
       {Playing(7, 100), Playing(7, 200), Playing(7, 300), At(kStopped, 0, 0)}, 50, true},
      {"no condition 2 before three PLAYING statuses", kTrackTestIAP2, 2, 7, "-5",
       {Playing(7, 100), At(kStopped, 7, 0)}, 0, true},
      {"iAP2: silent past the now-playing time-out", kTrackTestIAP2, 2, 7, "1000",
       {Playing(7, 100), CheckAfter(2001)}, 86, true},
      {"iAP2: in time", kTrackTestIAP2, 2, 7, "1000", {Playing(7, 100), CheckAfter(1999)}, 0, true},
      {"iAP2: silent after PAUSED is fine", kTrackTestIAP2, 2, 7, "1000",
       {Playing(7, 100), At(kPaused, 7, 700), CheckAfter(5000)}, 0, true},
      {"iAP1: never silent", kTrackTestIAP1, 2, 7, "1000", {Playing(7, 100), CheckAfter(5000)}, 0, true},
  };
  for (const Case& c : cases) {
    TrackScript().Reset();
    // Both options are set again for each case and before the track is made, because the options
    // object is shared by all the cases and would carry the previous row's value.
    SetOption(DAXOPTION_IAP_TRACK_BY_TRACK_TIMEOUT_MS, c.track_by_track_ms);
    // The limit behind the silence rows: 2001 ms without a status gives 86 and 1999 ms does not.
    // After PAUSED, or on the first device type, even 5000 ms are accepted.
    SetOption(DAXOPTION_IAP_NOW_PLAYING_TIMEOUT_MS, "2000");
    IDaxVfsIAPTrack* track = Track("iaptrack://phone?uid=7", c.media_type, c.device, c.expected, 10000);
    ASSERT_NE(track, nullptr) << c.name;
    ASSERT_NO_FATAL_FAILURE(Stream(track)) << c.name;
    ASSERT_EQ(track->ChangeDevicePlayback(true), DAX_OK) << c.name;
    for (const TrackTestStep& s : c.steps) {
      // The clock is not set back between cases. Each case has a new track, so only the time
      // passed within it counts, and the absolute value may keep growing.
      g_trackTestNowMs += s.advance_ms;
      if (s.state != kNoStatus) {
        DaxIAPPlayStatus status = TrackTestStatus(s.id, s.position, s.duration, s.state);
        status.now_playing_index = s.index;
        status.now_playing_count = s.count;
        status.chapter_index = s.chapter;
        status.chapter_count = s.chapters;
        EXPECT_EQ(track->WritePlayStatus(status), DAX_OK) << c.name;
      }
      if (s.check_update) track->CheckUpdateTimeout();
    }
    DaxIAPPlayStatus status;
    // A status left uncollected would make Read answer DAXERR_NOT_AVAILABLE and hide the code that
    // the steps produced.
    EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);
    DaxMedia media;
    // Stream() already collected the format, yet this call must not wait for another. It returns
    // the code of an ended track, or DAX_OK while the track goes on.
    EXPECT_EQ(track->ReadFormat(&media), c.code) << c.name;
    // No case writes audio, so a read is worth making only where a code is due. It shows that
    // ReadFormat did not use the code up.
    if (c.code) {
      size_t read = 0;
      uint8_t byte = 0;
      EXPECT_EQ(track->Read(&byte, 1, &read), c.code) << c.name << ": every read after it";
    }
    // Having started is separate from having ended. Rows with code 50, 44 or 86 still expect
    // DAX_OK here, and 27 is left for the item that no status started.
    EXPECT_EQ(track->CanSeek(), c.started ? DAX_OK : 27) << c.name;
    EXPECT_EQ(track->Release(), 0) << c.name;
  }
}

TEST_F(VfsIAPTrackTest, PlaybackOfAnItemGoesToTheDevice) {
  SetOption(DAXOPTION_IAP_TRACK_BY_TRACK_TIMEOUT_MS, "-5");
  IDaxVfsIAPTrack* track = Track("iaptrack://phone?uid=7&lib=L1", 2);
  ASSERT_NE(track, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stream(track));
  EXPECT_EQ(track->ChangeDevicePlayback(true), DAX_OK);
  EXPECT_EQ(TrackCallsOf("Play("), std::vector<std::string>{"Play(iaptrack://phone?uid=7&lib=L1)"});
  EXPECT_EQ(track->ChangeDevicePlayback(false), DAX_OK);
  EXPECT_EQ(TrackCallsOf("Stop(").size(), 1u);

  // Once the device moved on to another item, stopping would stop that one.
  EXPECT_EQ(track->WritePlayStatus(TrackTestStatus(7, 100, 10000, kP)), DAX_OK);
  EXPECT_EQ(track->WritePlayStatus(TrackTestStatus(8, 100, 10000, kP)), DAX_OK);
  DaxIAPPlayStatus status;
  EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);
  DaxMedia media;
  ASSERT_EQ(track->ReadFormat(&media), 44);
  EXPECT_EQ(track->ChangeDevicePlayback(false), DAX_OK);
  EXPECT_EQ(TrackCallsOf("Stop(").size(), 1u) << "no second Stop";

  // Even after the track has ended with 44, a request to play goes to the device again, and the
  // device's refusal is returned unchanged.
  TrackScript().answers["Play"] = DAXERR_NOT_CONNECTED;
  EXPECT_EQ(track->ChangeDevicePlayback(true), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, ANowPlayingTrackIsNeverJudged) {
  // Both limits are set so tight that an item would be ended by them, and position 9900 of 10000
  // lies inside the final stretch as well. The now-playing track must ignore all three and keep
  // the position as sent.
  SetOption(DAXOPTION_IAP_TRACK_BY_TRACK_TIMEOUT_MS, "-5");
  SetOption(DAXOPTION_IAP_NOW_PLAYING_TIMEOUT_MS, "10");
  IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
  ASSERT_NE(track, nullptr);
  ASSERT_NO_FATAL_FAILURE(Stream(track));
  EXPECT_EQ(track->WritePlayStatus(TrackTestStatus(8, 9900, 10000, kP)), DAX_OK);
  g_trackTestNowMs += 60000;
  track->CheckUpdateTimeout();
  DaxIAPPlayStatus status;
  EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);
  EXPECT_EQ(status.position_ms, 9900u);
  DaxMedia media;
  EXPECT_EQ(track->ReadFormat(&media), DAX_OK);
  EXPECT_EQ(track->Release(), 0);
}

TEST_F(VfsIAPTrackTest, TheTitleHashStartsAndKeepsTheItem) {
  // The now-playing code hashes the device's item with the same function.
  SetOption(DAXOPTION_IAP_TRACK_HASH, "1");
  SetOption(DAXOPTION_IAP_TRACK_BY_TRACK_TIMEOUT_MS, "-5");
  {
    std::lock_guard<std::mutex> lock(TrackScript().mutex);
    // The texts have to be in the script before Track() runs, since the item's title and album are
    // obtained while it is created.
    TrackScript().track_texts[DAXMETANAME_TITLE] = "Blue in Green";
    TrackScript().track_texts[DAXMETANAME_ALBUM_TITLE] = "Kind of Blue";
  }
  struct Case {
    const char* name;
    uint64_t hash;
    VelmoraError code;
    bool started;
  } cases[] = {
      {"the item's hash", DaxIAPTitleHash("Blue in Green", "Kind of Blue"), 0, true},
      {"another item's hash: never started, judged by id", DaxIAPTitleHash("So What", "Kind of Blue"), 44, false},
  };
  // A missing album counts in the hash: the same title with and without one gives different
  // values. With neither text the result is 0.
  EXPECT_NE(DaxIAPTitleHash("a", "b"), DaxIAPTitleHash("a", nullptr));
  EXPECT_EQ(DaxIAPTitleHash(nullptr, nullptr), 0u);
  for (const Case& c : cases) {
    IDaxVfsIAPTrack* track = Track("iaptrack://phone?uid=7", 2, kTrackTestIAP2, 7);
    ASSERT_NE(track, nullptr);
    ASSERT_NO_FATAL_FAILURE(Stream(track));
    ASSERT_EQ(track->ChangeDevicePlayback(true), DAX_OK);
    // The device reports its own ids, never ours.
    for (uint64_t id : {901u, 902u}) {
      DaxIAPPlayStatus status = TrackTestStatus(id, 100, 10000, kP);
      status.title_hash = c.hash;
      EXPECT_EQ(track->WritePlayStatus(status), DAX_OK);
    }
    DaxIAPPlayStatus status;
    EXPECT_EQ(track->ReadPlayStatus(&status), DAX_OK);
    DaxMedia media;
    EXPECT_EQ(track->ReadFormat(&media), c.code) << c.name;
    EXPECT_EQ(track->CanSeek(), c.started ? DAX_OK : 27) << c.name;
    EXPECT_EQ(track->Release(), 0);
  }
}

// ---- cycles -----------------------------------------------------------------

int TrackTestThreads() {
  int count = 0;
  // On Linux this directory has one entry per thread of the process. Entries beginning with a dot
  // are the directory itself and its parent, and the rest are counted.
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Also run under valgrind's leak checker (dax_vfs_iap_cycles_memcheck).
TEST_F(VfsIAPTrackTest, FiveHundredCyclesOfEachFrontEndLeaveNothingBehind) {
  struct FrontEnd {
    const char* name;
    VelmoraError (*factory)(void**, DaxClassAttributes&);
    const char* url;
    const char* iid;
  } front_ends[] = {
      {"device view", &DaxCreateVfsIAPDevice, "iapdevice://phone", IDaxVfsIAPDevice::iid},
      {"folder", &DaxCreateVfsIAP, "iap://phone?pid=0", IDaxVfsFolder::iid},
      {"track", &DaxCreateVfsIAPTrack, "iaptrack://phone?uid=7", IDaxVfsIAPTrack::iid},
  };
  {
    // This test calls the factories directly and not through Track(), so it has to supply the
    // track information itself. Media type 2 makes the track an item.
    std::lock_guard<std::mutex> lock(TrackScript().mutex);
    TrackScript().track_info = DaxIAPTrackInfo{7, 1, 10000, 2};
  }
  // Both figures are taken before the first cycle, and the test compares against them instead of
  // fixed numbers. Threads or devices that exist for other reasons don't disturb it.
  const int threads = TrackTestThreads();
  const uint32_t registered = g_class_factory.Devices().Count();
  for (const FrontEnd& f : front_ends) {
    for (uint32_t flags : {0u, 0x4000u}) {
      for (int i = 0; i < 500; ++i) {
        DaxClassAttributes attributes{};
        attributes.url = f.url;
        attributes.iid = f.iid;
        attributes.flags = flags;
        attributes.io.options = options;
        void* out = nullptr;
        ASSERT_EQ(f.factory(&out, attributes), DAX_OK) << f.name << " cycle " << i;
        // The pointer is read as IDaxVfs first and cast to the requested interface below. This
        // needs the IDaxVfs part to lie at the very address the factory wrote.
        IDaxVfs* object = static_cast<IDaxVfs*>(out);
        if (f.factory == &DaxCreateVfsIAPDevice) {
          DaxIAPOpenParameters params;
          IDaxVfsIAPDevice* view = static_cast<IDaxVfsIAPDevice*>(object);
          ASSERT_EQ(view->OpenIAP(params), DAX_OK) << f.name;
          ASSERT_EQ(view->CloseIAP(params), DAX_OK) << f.name;
        } else if (f.factory == &DaxCreateVfsIAPTrack) {
          IDaxVfsIAPTrack* track = static_cast<IDaxVfsIAPTrack*>(object);
          ASSERT_EQ(track->AttachTrack(), DAX_OK);
          // The track is closed while still attached, without a DetachTrack. The release that
          // follows must nevertheless drop the last reference and leave nothing behind.
          ASSERT_EQ(track->Close(), DAX_OK);
        } else {
          ASSERT_EQ(object->Close(), DAX_OK) << f.name;
        }
        ASSERT_EQ(object->Release(), 0) << f.name << " cycle " << i;
        // With flags 0 the first cycle registers the device and the other 499 find it again, so
        // the count stays one above the start. With 0x4000 it must be back at the start after each
        // cycle.
        ASSERT_EQ(g_class_factory.Devices().Count(), registered + (flags ? 0u : 1u))
            << f.name << " flags " << flags << ": the lifecycle instance disconnects its device";
      }
      // Removes the device that the flags 0 rounds left registered, so the next round starts from
      // the original count. The lock is taken after this call, and the call list is emptied so it
      // does not grow over 3000 cycles.
      RecordingIAPDevice::Disconnect({"phone"});
      std::lock_guard<std::mutex> lock(TrackScript().mutex);
      TrackScript().calls.clear();
    }
  }
  EXPECT_EQ(g_class_factory.Devices().Count(), registered);
  EXPECT_EQ(TrackTestThreads(), threads);
  EXPECT_EQ(TrackScript().alive, 0);
}

// ---- threads ----------------------------------------------------------------

TEST_F(VfsIAPTrackTest, WritersReadersAndTeardownShareTheTrack) {
  for (int round = 0; round < 3; ++round) {
    IDaxVfsIAPTrack* track = Track("iaptrack://phone", 1);
    ASSERT_NE(track, nullptr);
    ASSERT_NO_FATAL_FAILURE(Stream(track));
    std::atomic<bool> stop{false};
    std::vector<uint8_t> audio = TrackTestBytes(4096);
    // The audio reader's thread.
    std::thread audio_writer([&] {
      while (!stop) {
        track->Write(audio.data(), audio.size());
        std::this_thread::yield();
      }
    });
    // The protocol thread.
    std::thread status_writer([&] {
      IDaxPool* pool = nullptr;
      DaxCreatePool(&pool);
      for (uint32_t i = 0; !stop; ++i) {
        track->WritePlayStatus(TrackTestStatus(3, i, 10000, kP));
        // The intervals make the events overlap: each pass writes a status, every eighth also a
        // pool and every sixteenth also a discontinuity. The reader thus meets several pending
        // reports at once.
        if (i % 8 == 0) track->WritePool(pool);
        if (i % 16 == 0) track->WriteError(DAXERR_DISCONTINUITY);
        std::this_thread::yield();
      }
      pool->Release();
    });
    // The navigator.
    std::atomic<int> reads{0};
    std::thread reader([&] {
      std::vector<uint8_t> buffer(8192);
      while (!stop) {
        size_t read = 0;
        // In round 1 the read has no count and must collect all 8192 bytes, which is two of the
        // writer's blocks, so it often waits in the middle. The other rounds take whatever is
        // held.
        VelmoraError err = track->Read(buffer.data(), buffer.size(), round == 1 ? nullptr : &read);
        if (err == DAXERR_NOT_AVAILABLE) {
          // The code does not say whether a status or a pool is waiting, so both are collected.
          // Leaving either behind would make the following reads return the same code.
          DaxIAPPlayStatus status;
          track->ReadPlayStatus(&status);
          IDaxPool* pool = nullptr;
          if (track->ReadPool(&pool) == DAX_OK) pool->Release();
        } else if (err == 106) {
          DaxMedia media;
          track->ReadFormat(&media);
        }
        // Counts every return, whatever its code. The main thread waits for 50 of them, so the
        // teardown starts only after the reader has really been running.
        ++reads;
      }
    });
    // A third thread: Unblock, Cancel and, last, DetachTrack.
    for (int i = 0; i < 200; ++i) {
      track->Unblock();
      // Cancel comes at 0, 50, 100 and 150, and Enable one pass later each time, so the loop ends
      // with the track enabled.
      if (i % 50 == 0) track->Cancel();
      if (i % 50 == 1) track->Enable();
      std::this_thread::yield();
    }
    while (reads < 50) std::this_thread::yield();
    stop = true;
    // Detaches while the writers and the reader may still be inside their calls. The joins come
    // afterwards on purpose, since the track must bear this overlap.
    track->DetachTrack();
    audio_writer.join();
    status_writer.join();
    // Keep releasing until the reader has left its wait.
    std::atomic<bool> joined{false};
    // Once the writers are gone, nothing else wakes a reader that saw stop as false and then
    // entered Read. A single Unblock could be used up by an earlier wait, so it is repeated each
    // millisecond until the reader has been joined.
    std::thread unblocker([&] {
      while (!joined) {
        track->Unblock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    reader.join();
    joined = true;
    unblocker.join();
    // All threads that use the track have been joined by now, so this is the last reference and no
    // call can still be running on the object.
    EXPECT_EQ(track->Release(), 0);
  }
}

}  // namespace
