// The audio reader end to end: the fake Apple device as a process plays the
// port's audio channel (its audio socket), the transport's parameters come
// from a scripted transport, and recording tracks take what the reader
// writes.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/DaxIAPAudioReader.h"
#include "transport/DaxIAPTransport.h"
#include "fake_apple_process.h"
#include "log_capture.h"
#include "recording_track.h"
#include "scripted_transport.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingTrack;
using dax_iap_test::Wire;
using dax_iap_test::WireHook;
// Pairs of (bytes the track had received, value) as RecordingTrack::Of returns them, so a whole
// expected history can be compared in one EXPECT_EQ.
typedef std::vector<std::pair<size_t, uint32_t>> Marks;

/// A 440 Hz tone, 16-bit stereo, of the given length at 44.1 kHz.
Bytes Tone(double seconds) {
  // Each frame is 4 bytes, two per channel: 3.0 s gives 132300 frames and 529200 bytes, and 0.1 s
  // gives 17640 bytes. The offsets used in the tests have to stay below these lengths.
  size_t frames = static_cast<size_t>(44100 * seconds);
  Bytes pcm(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    int16_t v = static_cast<int16_t>(12000 * sin(2 * M_PI * 440 * static_cast<double>(i) / 44100));
    // The right channel mirrors the left, so swapped channels or a shift by one sample changes the
    // bytes and shows in a comparison.
    int16_t right = static_cast<int16_t>(-v);
    memcpy(&pcm[i * 4], &v, 2);
    memcpy(&pcm[i * 4 + 2], &right, 2);
  }
  return pcm;
}

// Reduces a recording of half a megabyte to one number, so that a mismatch prints two integers
// instead of two long byte lists.
uint64_t Checksum(const Bytes& bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

/// A file of bytes for the fake to play, removed with the object.
class PcmFile {
 public:
  explicit PcmFile(const Bytes& bytes) {
    // mkstemp writes the chosen name over the X's in place, so the pattern must be a writable
    // array and the path can be copied only after the call.
    char pattern[] = "/tmp/dax_pcm_XXXXXX";
    int fd = mkstemp(pattern);
    m_path = pattern;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
  }
  ~PcmFile() { unlink(m_path.c_str()); }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// Each test calls Start, then the reader's Create itself, because some tests expect Create to
// fail. Members are destroyed in reverse order, so the reader goes before the transport it points
// to, and the tracks go last. The ASSERTs in the void helpers leave only the helper, not the test
// that called it.
class AudioReaderTest : public ::testing::Test {
 protected:
  /// The fake with options; the port's protocol (1 USB, 2 Bluetooth), USB
  /// product id and state; with_audio: the transport reaches the fake's
  /// audio socket.
  void Start(const std::vector<std::string>& options, uint32_t protocol = 2, uint16_t product = 0,
             uint32_t state = 2, bool with_audio = true) {
    wire = std::make_shared<Wire>();
    // The old hook must be gone before the new one is made: its destructor clears the factory's
    // hook, so a plain reset(new WireHook) would install the new hook and then remove it. This
    // matters in tests that call Start more than once.
    hook.reset();
    hook.reset(new WireHook(wire));
    fake.reset(new FakeAppleProcess(options, true, false));
    ASSERT_TRUE(fake->Ready());
    // Left empty, the path makes the scripted transport's OpenAudio answer DAXERR_NOT_IMPLEMENTED,
    // which is how a port without audio is played.
    if (with_audio) wire->audio_socket = fake->AudioSocket();
    wire->SetProtocol(protocol);
    // The id is stored low byte first, 0x1209 as 09 12. With product 0 the parameter stays absent,
    // and reading it fails instead of giving 0.
    if (product) wire->params[CTLI_PARAM_DEVICE_PID] = Bytes{static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8)};
    wire->SetU32(CTLI_PARAM_STATE, state);
    params.url = "usb://1-1";
    ASSERT_EQ(transport.Create(&params, nullptr), DAX_OK);
    reader.reset(new DaxIAPAudioReader(&transport));
  }
  // The reader is destroyed first because it holds a pointer to the transport. Tests that run
  // several cases call this themselves between them, and the framework calls it once more at the
  // end, so it has to work on a fixture that is already torn down.
  void TearDown() override {
    reader.reset();
    transport.Delete();
  }
  void Attach(RecordingTrack& track) {
    uint32_t count = 0;
    ASSERT_EQ(reader->Attach(&track, &count), DAX_OK);
  }
  VelmoraError Enable(RecordingTrack& track) {
    uint32_t count = 0;
    return reader->EnableStream(&track, &count);
  }
  VelmoraError Disable(RecordingTrack& track) {
    uint32_t count = 0;
    return reader->DisableStream(&track, &count, 0);
  }
  // Static and given its reader so that a second thread can use it too. One frame is 4 bytes, so a
  // rate of 48000 gives 192000 bytes per second.
  static void WriteFormat(DaxIAPAudioReader& r, uint32_t rate) {
    DaxMedia media;
    VelmoraMediaType* type = media.GetMediaType();
    *type = VelmoraMediaType{2, 0x1023, 2, rate, 2, 3, 16, 3, 4, 4 * rate, {}, 0, 0};
    EXPECT_EQ(r.WriteMediaFormat(&media), DAX_OK);
  }

  /// A track that outlives the reader (the reader's Delete writes to it).
  RecordingTrack& Track() {
    // A deque keeps references to its elements valid when more are appended, so tracks handed out
    // earlier survive later calls. The elements also hold a mutex and cannot be moved, which rules
    // out a growing vector.
    tracks_.emplace_back();
    return tracks_.back();
  }

  std::deque<RecordingTrack> tracks_;
  std::shared_ptr<Wire> wire;
  std::unique_ptr<WireHook> hook;
  std::unique_ptr<FakeAppleProcess> fake;
  ctli_create_params params{};
  DaxIAPTransport transport;
  std::unique_ptr<DaxIAPAudioReader> reader;
};

TEST_F(AudioReaderTest, ThreeSecondsOfToneReachTwoStreamingTracksByteForByte) {
  Bytes tone = Tone(3.0);
  PcmFile file(tone);
  Start({"--audio-file", file.Path(), "--audio-wait"});
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack &first = Track(), &second = Track(), &idle = Track();
  Attach(first);
  Attach(second);
  Attach(idle);
  ASSERT_EQ(Enable(first), DAX_OK);
  ASSERT_FALSE(fake->WaitEvent("audio_connected").empty()) << "the first EnableStream returns with the channel open";
  ASSERT_EQ(Enable(second), DAX_OK);
  // Sent only after both tracks stream, so that both recordings can be compared with the tone from
  // its first byte.
  ASSERT_TRUE(fake->Command("audio-start"));

  ASSERT_TRUE(first.WaitForBytes(tone.size()));
  ASSERT_TRUE(second.WaitForBytes(tone.size()));
  EXPECT_EQ(Checksum(first.Audio()), Checksum(tone));
  EXPECT_EQ(Checksum(second.Audio()), Checksum(tone));
  EXPECT_EQ(first.Audio().size(), tone.size());
  for (RecordingTrack* track : {&first, &second}) {
    Marks formats = track->Of(RecordingTrack::kFormat);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0], std::make_pair(size_t{0}, 44100u));
    // The last event is the format because the play status written by Attach comes before it and
    // nothing but audio follows.
    VelmoraMediaType f = track->Events().back().format;
    EXPECT_EQ(f.major_type, 2u);
    EXPECT_EQ(f.subtype, 0x1023u);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_EQ(f.bits_per_sample, 16u);
    EXPECT_EQ(f.sample_format, 3u);
    EXPECT_EQ(f.block_align, 4u);
    EXPECT_EQ(f.bytes_per_second, 176400u);
  }
  EXPECT_TRUE(idle.Audio().empty());
  EXPECT_TRUE(idle.Of(RecordingTrack::kFormat).empty()) << "formats go to streaming tracks only";

  // A track starting now gets the known format at once.
  RecordingTrack &late = Track();
  Attach(late);
  ASSERT_EQ(Enable(late), DAX_OK);
  // The offset is 0 although the channel is already 529200 bytes in, since a track counts only the
  // bytes it received itself. Nothing waits here, so EnableStream must have written the format
  // before it returned.
  EXPECT_EQ(late.Of(RecordingTrack::kFormat), (Marks{{0, 44100u}}));
}

TEST_F(AudioReaderTest, FormatChangeDiscontinuityAndShutdownReachTheTracksInStreamOrder) {
  Bytes tone = Tone(3.0);
  PcmFile file(tone);
  // The number before each event is its byte position in the audio. All three lie inside the
  // 529200 bytes of the tone, so the shutdown cuts the stream short at 400000.
  Start({"--audio-file", file.Path(), "--audio-wait", "--audio-event", "200000:params:48000,2,16",
         "--audio-event", "300000:discontinuity", "--audio-event", "400000:shutdown"});
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack &first = Track(), &second = Track(), &idle = Track();
  Attach(first);
  Attach(second);
  Attach(idle);
  ASSERT_EQ(Enable(first), DAX_OK);
  ASSERT_EQ(Enable(second), DAX_OK);
  ASSERT_TRUE(fake->Command("audio-start"));

  for (RecordingTrack* track : {&first, &second}) {
    // The shutdown is the last thing a track gets from this channel, so once it has arrived the
    // audio and event lists can be read without further waiting.
    ASSERT_TRUE(track->WaitForError(DAXERR_AUDIO_SHUTDOWN));
    Bytes audio = track->Audio();
    // Fatal on purpose: the comparison below runs over the length of the recording and would read
    // past the tone if that were longer.
    ASSERT_EQ(audio.size(), 400000u);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), tone.begin()));
    EXPECT_EQ(track->Of(RecordingTrack::kFormat), (Marks{{0, 44100u}, {200000, 48000u}}));
    // Value 31 is what the discontinuity arrives as and 166 is DAXERR_AUDIO_SHUTDOWN; the offsets
    // show that neither overtook the audio written before it.
    EXPECT_EQ(track->Of(RecordingTrack::kError), (Marks{{300000, 31u}, {400000, 166u}}));
  }
  // The reader tells the tracks one after the other: the idle one may hear
  // of the shutdown after the streaming ones.
  ASSERT_TRUE(idle.WaitForError(DAXERR_AUDIO_SHUTDOWN));
  EXPECT_EQ(idle.Of(RecordingTrack::kError), (Marks{{0, 31u}, {0, 166u}})) << "errors reach every attached track";

  // The thread ended by itself: a track that starts now learns why, and
  // stays stopped.
  RecordingTrack &late = Track();
  Attach(late);
  // Starts at a value the reader would not give, so the 2 below proves that the failing call wrote
  // it. Both earlier tracks still count as streaming although the thread has ended, and the
  // refused one is not added.
  uint32_t count = 99;
  EXPECT_EQ(reader->EnableStream(&late, &count), DAXERR_AUDIO_SHUTDOWN);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Disable(late), DAXERR_NOT_AVAILABLE) << "its slot stayed clear";

  // Once every track stopped, streaming starts over on a new channel.
  ASSERT_EQ(Disable(first), DAX_OK);
  ASSERT_EQ(Disable(second), DAX_OK);
  ASSERT_FALSE(fake->WaitEvent("audio_closed").empty());
  ASSERT_EQ(Enable(late), DAX_OK);
  // WaitEvent hands out events of one name in turn. This call takes the event of the first
  // channel, which nothing has read so far, and only the next call proves that a new channel was
  // opened.
  ASSERT_FALSE(fake->WaitEvent("audio_connected").empty());
  ASSERT_FALSE(fake->WaitEvent("audio_connected").empty()) << "a second channel";
}

TEST_F(AudioReaderTest, TrackOperationsOutsideTheirStateAnswer13) {
  Start({"--audio-wait"});
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack &attached = Track(), &stranger = Track();
  uint32_t count = 0;
  EXPECT_EQ(reader->EnableStream(&attached, &count), DAXERR_NOT_AVAILABLE) << "no track attached";
  Attach(attached);
  EXPECT_EQ(reader->EnableStream(&stranger, &count), DAXERR_NOT_AVAILABLE) << "not attached";
  EXPECT_EQ(reader->DisableStream(&attached, &count, 0), DAXERR_NOT_AVAILABLE) << "not streaming";
  ASSERT_EQ(reader->EnableStream(&attached, &count), DAX_OK);
  EXPECT_EQ(count, 1u);
  // Capturing starts here because the refused calls above answer 13 as well, and their log lines
  // would spoil the count of exactly one.
  LogCapture log;
  EXPECT_EQ(reader->EnableStream(&attached, &count), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(log.Count("EnableStream() <=: 13"), 1u);
  EXPECT_EQ(log.Count(" - Audio stream already enabled"), 1u);
  EXPECT_EQ(reader->Detach(&stranger, &count), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("Track could not be found in total tracks list"), 1u);
  // Detaching keeps the streaming count; the last DisableStream is gone with it.
  ASSERT_EQ(reader->Detach(&attached, &count), DAX_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(reader->Delete(), DAX_OK);
  // A second Delete still succeeds and only leaves a log line, so callers need not remember
  // whether the reader was already deleted.
  EXPECT_EQ(reader->Delete(), DAX_OK);
  EXPECT_EQ(log.Count("Delete() redundant"), 1u);
}

TEST_F(AudioReaderTest, TheFirstEnableStreamReportsAFailedChannel) {
  struct Case {
    const char* name;
    bool with_audio;
    VelmoraError result;
  } cases[] = {{"port without audio (16)", false, DAXERR_NOT_HONOURED}};
  for (const Case& c : cases) {
    Start({}, 2, 0, 2, c.with_audio);
    ASSERT_EQ(reader->Create(0), DAX_OK);
    RecordingTrack &track = Track();
    Attach(track);
    // The 9 makes sure the 0 expected below was written by the failing call and was not there from
    // the start.
    uint32_t count = 9;
    EXPECT_EQ(reader->EnableStream(&track, &count), c.result) << c.name;
    EXPECT_EQ(count, 0u) << c.name;
    EXPECT_EQ(Disable(track), DAXERR_NOT_AVAILABLE) << c.name << ": the slot was cleared";
    TearDown();
  }
  // Nobody listening on the audio socket.
  Start({});
  // A path where no socket listens makes connect fail, so OpenAudio answers DAXERR_NOT_CONNECTED
  // and EnableStream passes that on. Changing it after Start works because the transport reads the
  // path at each OpenAudio.
  wire->audio_socket = fake->Directory() + "/nobody";
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack &track = Track();
  Attach(track);
  uint32_t count = 0;
  EXPECT_EQ(reader->EnableStream(&track, &count), DAXERR_NOT_CONNECTED);
}

TEST_F(AudioReaderTest, AFormatWrittenWhileStreamingIsAppliedWithAZeroRateFirst) {
  // Played in real time: the format is applied before the next read, and
  // reads go on only while audio comes.
  Bytes tone = Tone(2.0);
  PcmFile file(tone);
  // A chunk of 1764 bytes is 441 frames, or 10 ms at 44.1 kHz, so the 17640 bytes awaited below
  // are about 100 ms of playing.
  Start({"--audio-file", file.Path(), "--audio-pace", "--audio-chunk", "1764"});
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack &track = Track();
  Attach(track);
  ASSERT_EQ(Enable(track), DAX_OK);
  ASSERT_TRUE(track.WaitForBytes(17640));
  WriteFormat(*reader, 48000);
  // The two calls take the requests in the order they were made, so this pair checks both the zero
  // rate and that it comes before the new one.
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("audio_params_requested"), "rate"), "0");
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("audio_params_requested"), "rate"), "48000");
  // The condition is tried at once, and back() needs a list that is not empty; the play status
  // from Attach guarantees that.
  ASSERT_TRUE(track.WaitFor([](const Bytes&, const std::vector<RecordingTrack::Event>& events) {
    return events.back().kind == RecordingTrack::kFormat && events.back().value == 48000;
  }));
}

TEST_F(AudioReaderTest, DeviceModeAudioWaitsForTheFirstFormatAndSpecialDevicesKeepTheirRate) {
  Bytes tone = Tone(2.0);
  PcmFile file(tone);
  // USB state 1 sets bit 1 of the state mask; product 0x1209 is special.
  Start({"--audio-file", file.Path(), "--audio-pace", "--audio-chunk", "1764"}, 1, 0x1209, 1);
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack &track = Track();
  Attach(track);
  ASSERT_EQ(Enable(track), DAX_OK);
  ASSERT_FALSE(fake->WaitEvent("audio_connected").empty());
  // There is no event to wait for when nothing should happen. At 10 ms a chunk, this pause would
  // have let about 20 chunks through if the reader did not hold back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(track.Audio().empty()) << "nothing read before the first format";
  EXPECT_TRUE(track.Events().size() == 1) << "only the play status of Attach";

  WriteFormat(*reader, 44100);
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("audio_params_requested"), "rate"), "44100")
      << "no zero rate: no format was applied";
  ASSERT_TRUE(track.WaitForBytes(17640));
  WriteFormat(*reader, 48000);
  // A zero rate sent in between would be the next request in turn and would be returned here
  // instead of 48000.
  EXPECT_EQ(FakeAppleProcess::Field(fake->WaitEvent("audio_params_requested"), "rate"), "48000")
      << "a special device gets no zero rate in between";
}

TEST_F(AudioReaderTest, ABadChannelEndsTheThreadAndEveryAttachedTrackLearnsWhy) {
  struct Case {
    const char* name;
    const char* event;
    uint32_t error;
  } cases[] = {
      {"AAC codec in the raw container", "1000:record:1,3,1,44100,2,16", DAXERR_INVALID_ARG},
      {"unknown sample layout", "1000:record:1,1,7,44100,2,16", DAXERR_INVALID_REQUEST},
      {"bytes that are no record", "1000:garbage:0900000000000000", DAXERR_CORRUPT},
  };
  // One file serves every case. Its 17640 bytes reach well past position 1000, where each case
  // breaks the channel.
  Bytes tone = Tone(0.1);
  PcmFile file(tone);
  for (const Case& c : cases) {
    Start({"--audio-file", file.Path(), "--audio-wait", "--audio-event", c.event});
    ASSERT_EQ(reader->Create(0), DAX_OK);
    RecordingTrack &streaming = Track(), &idle = Track();
    Attach(streaming);
    Attach(idle);
    ASSERT_EQ(Enable(streaming), DAX_OK);
    ASSERT_TRUE(fake->Command("audio-start"));
    ASSERT_TRUE(streaming.WaitForError(c.error)) << c.name;
    ASSERT_TRUE(idle.WaitForError(c.error)) << c.name;
    // The bytes before the bad record must still be delivered, all 1000 of them, and the error
    // must come after them.
    EXPECT_EQ(streaming.Audio().size(), 1000u) << c.name;
    EXPECT_EQ(streaming.Of(RecordingTrack::kError), (Marks{{1000, c.error}})) << c.name;
    TearDown();
  }
}

TEST_F(AudioReaderTest, PlayStatusAndPoolReachAttachedTracksAndTracksAttachedLater) {
  Start({});
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack &early = Track(), &late = Track(), &without_pool = Track();
  Attach(without_pool);
  EXPECT_EQ(without_pool.Of(RecordingTrack::kPlayStatus).size(), 1u);
  // No status has been written yet, so Attach hands over the reader's initial one, with no current
  // track.
  EXPECT_EQ(without_pool.PlayStatus().now_playing_index, -1);
  EXPECT_EQ(uint32_t{without_pool.PlayStatus().shuffle}, 3u);  // a packed field, read as a value
  EXPECT_TRUE(without_pool.Of(RecordingTrack::kPool).empty()) << "no pool stored yet";
  Attach(early);

  DaxIAPPlayStatus status;
  DaxIAPPlayStatusInit(&status);
  status.state = kDaxIAPPlayPlaying;
  status.track_id = 4;
  status.now_playing_index = 3;
  status.speed = 1000;
  EXPECT_EQ(reader->WritePlayStatus(status), DAX_OK);
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  EXPECT_EQ(reader->WritePool(pool), DAX_OK);
  EXPECT_EQ(early.Of(RecordingTrack::kPlayStatus).back().second, 1u);
  EXPECT_EQ(early.Events().back().pool, pool);

  Attach(late);
  std::vector<RecordingTrack::Event> events = late.Events();
  // Exactly one status and one pool, in that order: a late track gets the latest state, not the
  // history.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, RecordingTrack::kPlayStatus);
  DaxIAPPlayStatus given = late.PlayStatus();
  // Comparing the whole structure also catches a field lost on the way that this test does not
  // name.
  EXPECT_EQ(memcmp(&status, &given, sizeof status), 0);
  EXPECT_EQ(events[1].kind, RecordingTrack::kPool);
  EXPECT_EQ(events[1].pool, pool);

  // Delete tells every attached track 30 and lets the pool go.
  ASSERT_EQ(reader->Delete(), DAX_OK);
  EXPECT_EQ(late.Of(RecordingTrack::kError), (Marks{{0, 30u}}));
  EXPECT_EQ(early.Of(RecordingTrack::kError), (Marks{{0, 30u}}));
  // Release returns the remaining count, so 0 means the test held the last reference and the
  // reader gave up its own in Delete.
  EXPECT_EQ(pool->Release(), 0);
}

TEST_F(AudioReaderTest, ProductWithItsChannelFromTheStartOpensItInCreate) {
  Start({"--audio-wait"}, 1, 0x120A, 2);
  ASSERT_EQ(reader->Create(0), DAX_OK);
  ASSERT_FALSE(fake->WaitEvent("audio_connected").empty()) << "opened by Create";
  RecordingTrack &track = Track();
  Attach(track);
  ASSERT_EQ(Enable(track), DAX_OK);
  // The call above already took the event of the channel opened by Create, so one found here would
  // mean that EnableStream opened a second channel.
  EXPECT_TRUE(fake->WaitEvent("audio_connected", 1).empty()) << "the channel of Create is used";
  TearDown();

  Start({}, 1, 0x120A, 2, /*with_audio=*/false);
  // With this product the failure to open the channel surfaces in Create, where other products
  // report it from the first EnableStream.
  EXPECT_EQ(reader->Create(0), DAXERR_NOT_HONOURED);
}

TEST_F(AudioReaderTest, TracksStartAndStopWhileTheDeviceWritesFromOtherThreads) {
  Bytes tone = Tone(1.0);
  PcmFile file(tone);
  Start({"--audio-file", file.Path(), "--audio-pace", "--audio-chunk", "1764"});
  ASSERT_EQ(reader->Create(0), DAX_OK);
  RecordingTrack* tracks[3] = {&Track(), &Track(), &Track()};
  for (RecordingTrack* t : tracks) Attach(*t);
  std::atomic<bool> stop{false};
  // Until this thread and the front threads are joined, use only EXPECT here: a failing ASSERT
  // would return from the test and destroy a running std::thread, which ends the whole process.
  std::thread engine([&] {
    DaxIAPPlayStatus status;
    DaxIAPPlayStatusInit(&status);
    for (uint32_t i = 0; !stop; ++i) {
      status.position_ms = i;
      reader->WritePlayStatus(status);
      // Every 50th turn writes a format and the rate alternates: 44100 at turn 0, 48000 at 50,
      // 44100 again at 100.
      if (i % 50 == 0) WriteFormat(*reader, i % 100 ? 48000 : 44100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> fronts;
  for (RecordingTrack* track : tracks) {
    // The lambda captures by reference, and the loop variable changes with each turn; going
    // through t ties each thread to its own track.
    RecordingTrack& t = *track;
    fronts.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        uint32_t count = 0;
        VelmoraError err = reader->EnableStream(&t, &count);
        EXPECT_TRUE(err == DAX_OK || err == DAXERR_NOT_CONNECTED) << err;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The result is ignored because a refused EnableStream leaves the track stopped, and then
        // there is nothing to disable.
        reader->DisableStream(&t, &count, 0);
      }
    });
  }
  // The front threads are joined before the writer is told to stop, so that every start and stop
  // runs against concurrent writes.
  for (std::thread& f : fronts) f.join();
  stop = true;
  engine.join();
  // A disconnection in the middle of streaming.
  uint32_t count = 0;
  ASSERT_EQ(reader->EnableStream(tracks[0], &count), DAX_OK);
  ASSERT_EQ(reader->Delete(), DAX_OK);
  // Only the last error is checked, since the starts and stops above may have left others before
  // it.
  EXPECT_EQ(tracks[0]->Of(RecordingTrack::kError).back().second, 30u);
}

}  // namespace
