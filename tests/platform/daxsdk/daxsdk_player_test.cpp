// Playlists and players: open, events in order, the clock, the WAV dump,
// callbacks, interruption and the ILM surface of video.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "VelmoraAutoPtr.h"
#include "VelmoraSDK.h"
#include "event_recorder.h"
#include "media_files.h"
#include "media_server.h"
#include "test/VelmoraSDKTest.h"
#include "test/ilm_host.h"

namespace {

using sdk_test::EventRecorder;
using std::chrono::milliseconds;

// Drives players from opening to release against media files, small local servers and pushed
// bytes, and checks the events, clock, dump and surface that result. Opening and playing go on in
// the background: calls return early and their outcome arrives as events, which recorder_ collects
// and the tests wait for. The usual order is MakePlayer, options, OpenItem, Play, then releasing
// the player before its playlist. Timeouts such as this one limit the wait for an expected event;
// they are not pauses.
constexpr milliseconds kOpenTimeout(5000);

// Holds the objects a playback test needs. recorder_ is declared last and so destroyed first,
// while the player keeps a pointer to it; TearDown therefore has to release the player before the
// members go.
class SdkPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::Reset();
    ilm_hostReset();
    ASSERT_EQ(VelmoraCreateConfig(config_.Receive()), DAX_OK);
  }
  void TearDown() override {
    player_.Reset();
    playlist_.Reset();
    config_.Reset();
    // Counted only after all three references are dropped, so a test that keeps a reference to an
    // SDK object fails here.
    EXPECT_EQ(velmora_test::LiveObjects(), 0);
    velmora_test::Reset();
  }

  // A playlist with `url` and its player, delivering to recorder_.
  void MakePlayer(const std::string& url) {
    // Tests that build a second player reset player_ and playlist_ before calling this again.
    ASSERT_EQ(VelmoraCreatePlaylist(playlist_.Receive()), DAX_OK);
    ASSERT_EQ(playlist_->AddUrl(url.c_str(), 0), DAX_OK);
    ASSERT_EQ(playlist_->GetPlayer(player_.Receive()), DAX_OK);
    ASSERT_EQ(player_->SetEventCallback(&recorder_, &EventRecorder::Callback), DAX_OK);
  }
  // Sets the option on this player alone, in contrast to config_->SetOption, which sets it for the
  // process.
  void SetPlayerOption(const char* name, const char* value) {
    VelmoraAutoPtr<IVelmoraOption> option;
    ASSERT_EQ(player_->QueryInterface(IVelmoraOption::iid, option.ReceiveVoid()), DAX_OK);
    ASSERT_EQ(option->SetOption(name, value), DAX_OK);
  }
  // Opens the first item and waits for the result. Open returning DAX_OK means only that the work
  // was accepted; success is an OPEN event whose words[1] is 0. Tests that expect a failed open
  // call Open themselves.
  void OpenItem() {
    uint64_t item = 0;
    ASSERT_EQ(playlist_->GetItem(1, &item), DAX_OK);
    ASSERT_EQ(player_->Open(item), DAX_OK);
    // WaitFor gives the index of the event among the recorded entries, or a negative number when
    // the time runs out.
    int open = recorder_.WaitFor(VELMORA_EC_OPEN, kOpenTimeout);
    ASSERT_GE(open, 0);
    ASSERT_EQ(recorder_.Entries()[open].event.words[1], 0u);
  }

  VelmoraAutoPtr<IVelmoraConfig> config_;
  VelmoraAutoPtr<IVelmoraPlaylist> playlist_;
  VelmoraAutoPtr<IVelmoraPlayer> player_;
  EventRecorder recorder_;
};

TEST_F(SdkPlayerTest, OpenEventsThenPlayToTheEndAtOneAndTwoTimesSpeed) {
  const sdk_test::MediaFiles& media = sdk_test::Media();
  for (int32_t speed : {1000, 2000}) {
    SCOPED_TRACE(speed);
    recorder_.Clear();
    player_.Reset();
    playlist_.Reset();
    MakePlayer(media.mp4);
    SetPlayerOption(VELMORA_OPTION_VIDEO_ENABLE, "1");
    OpenItem();
    // Open events before anything plays: OPEN, AUDIO, ANGLE, METADATA, and
    // PROHIBITED_UOPS for a seekable medium with audio and video.
    std::vector<uint32_t> codes = recorder_.Codes();
    // PROHIBITED_UOPS is the last of the open events. Waiting for it before reading the codes
    // again lets the exact comparison below see the full list.
    ASSERT_GE(recorder_.WaitFor(VELMORA_EC_PROHIBITED_UOPS, kOpenTimeout), 0);
    codes = recorder_.Codes();
    ASSERT_EQ(codes, (std::vector<uint32_t>{VELMORA_EC_OPEN, VELMORA_EC_AUDIO, VELMORA_EC_ANGLE,
                                            VELMORA_EC_METADATA, VELMORA_EC_PROHIBITED_UOPS}));
    std::vector<EventRecorder::Entry> entries = recorder_.Entries();
    EXPECT_EQ(entries[1].event.words[2], 1u);  // one audio stream
    EXPECT_EQ(entries[2].event.words[2], 1u);  // one video stream

    VelmoraPosition duration{0, VELMORA_SEEKUNIT_MS};
    ASSERT_EQ(player_->GetDuration(&duration), DAX_OK);
    EXPECT_EQ(duration.value, sdk_test::ProbeDurationMs(media.mp4));

    ASSERT_EQ(player_->SetSpeed(speed), DAX_OK);
    // Taken before Play, so the measured time includes the start of playback.
    const auto started = EventRecorder::Clock::now();
    ASSERT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
    const int finished = recorder_.WaitFor(VELMORA_EC_FINISHED, milliseconds(10000));
    ASSERT_GE(finished, 0);
    entries = recorder_.Entries();
    const double took_ms =
        std::chrono::duration<double, std::milli>(entries[finished].at - started).count();
    // Speed is in thousandths: 2000 ms of media at speed 2000 should take 2000 * 1000 / 2000 =
    // 1000 ms, and the check allows 100 ms either way.
    const double expected_ms = duration.value * 1000.0 / speed;
    EXPECT_NEAR(took_ms, expected_ms, expected_ms * 0.1);
    EXPECT_EQ(static_cast<size_t>(finished), entries.size() - 1) << "FINISHED is last";

    // On play: AUDIO_STATUS 1, VIDEO_STATUS 1 with the size, CUE 1; a TIME
    // event per second of media and GRAPH_STATUS as the demuxer reads.
    EXPECT_EQ(entries[5].event.words[0], VELMORA_EC_AUDIO_STATUS);
    EXPECT_EQ(entries[5].event.words[1], 1u);
    EXPECT_EQ(entries[6].event.words[0], VELMORA_EC_VIDEO_STATUS);
    EXPECT_EQ(entries[6].event.words[1], 1u);
    EXPECT_EQ(entries[6].event.words[2], 320u);
    EXPECT_EQ(entries[6].event.words[3], 240u);
    EXPECT_EQ(entries[7].event.words[0], VELMORA_EC_CUE);
    int times = 0, graphs = 0;
    for (const auto& entry : entries) {
      if (entry.event.words[0] == VELMORA_EC_TIME) {
        // A TIME event packs its clock fields into single bytes, so the words are read as bytes
        // here.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(entry.event.words);
        ++times;
        // `times` is raised first, so the nth TIME event must carry second n: none may be missing,
        // repeated or out of order.
        EXPECT_EQ(bytes[6], times);  // seconds of the current time
        EXPECT_EQ(bytes[10], duration.value / 1000);  // total 00:00:02.xx
        // Hundredths of a second: a duration of 2040 ms leaves 40 after the whole seconds, and 40
        // / 10 = 4.
        EXPECT_EQ(bytes[11], duration.value % 1000 / 10);
      }
      if (entry.event.words[0] == VELMORA_EC_GRAPH_STATUS) ++graphs;
    }
    // The medium runs a little over two seconds, so seconds 1 and 2 are reported.
    EXPECT_EQ(times, 2);
    EXPECT_GE(graphs, 1);
    VelmoraPosition position{0, VELMORA_SEEKUNIT_MS};
    ASSERT_EQ(player_->GetPosition(&position), DAX_OK);
    // At the end the position rests exactly on the duration, neither short of it nor beyond.
    EXPECT_EQ(position.value, duration.value);
    VelmoraGraphStatus status{};
    ASSERT_EQ(player_->GetGraphStatus(&status), DAX_OK);
    EXPECT_EQ(status.state, VELMORA_GRAPH_FINISHED);
  }
}

TEST_F(SdkPlayerTest, PauseHaltsTheClockAndBufferingStaysAFewSecondsAhead) {
  MakePlayer(sdk_test::Media().wav);
  OpenItem();
  ASSERT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(player_->Pause(), DAX_OK);
  VelmoraPosition first{0, VELMORA_SEEKUNIT_TICKS};
  ASSERT_EQ(player_->GetPosition(&first), DAX_OK);
  // A second is 70560000 ticks, so this asks for more than 100 ms of progress after a 300 ms wait,
  // leaving room for a slow start.
  EXPECT_GT(first.value, 70560000LL / 10);
  std::this_thread::sleep_for(milliseconds(200));
  VelmoraPosition second{0, VELMORA_SEEKUNIT_TICKS};
  ASSERT_EQ(player_->GetPosition(&second), DAX_OK);
  // Compared in ticks and for equality: a paused clock may not creep at all.
  EXPECT_EQ(first.value, second.value);
  VelmoraBuffered buffered{};
  ASSERT_EQ(player_->GetBuffered(&buffered), DAX_OK);
  // What is buffered lies ahead of the playing position but never past the end of the medium.
  EXPECT_GT(buffered.position, first.value);
  EXPECT_LE(buffered.position, buffered.duration);
  // Paused: AUDIO_STATUS 2 and, the medium having no video, no VIDEO_STATUS.
  ASSERT_GE(recorder_.WaitFor(VELMORA_EC_AUDIO_STATUS, kOpenTimeout), 0);
  std::vector<uint32_t> codes = recorder_.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), VELMORA_EC_VIDEO_STATUS), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), VELMORA_EC_PROHIBITED_UOPS), 0);
  EXPECT_EQ(recorder_.Entries().back().event.words[0], VELMORA_EC_AUDIO_STATUS);
  EXPECT_EQ(recorder_.Entries().back().event.words[1], 2u);

  // Speed 0 halts as well; 1500 is one and a half times.
  ASSERT_EQ(player_->SetSpeed(0), DAX_OK);
  // Starts from the tick position just read, so a halted clock must give back the very same
  // number, with no rounding to milliseconds in between.
  ASSERT_EQ(player_->Play(second), DAX_OK);
  std::this_thread::sleep_for(milliseconds(100));
  VelmoraPosition halted{0, VELMORA_SEEKUNIT_TICKS};
  ASSERT_EQ(player_->GetPosition(&halted), DAX_OK);
  EXPECT_EQ(halted.value, second.value);
}

TEST_F(SdkPlayerTest, VideoDisabledGivesNoVideoEventsAndNoSurface) {
  MakePlayer(sdk_test::Media().mp4);
  // Set for the process after the player was made, and the player gets no VIDEO_ENABLE of its own,
  // so the process value has to reach it by the time it opens.
  ASSERT_EQ(config_->SetOption(VELMORA_OPTION_VIDEO_ENABLE, "0"), DAX_OK);
  // Names a surface id all the same, so that the final check has a definite surface to find
  // missing.
  SetPlayerOption(VELMORA_OPTION_VIDEO_DEVICE_ID, "?ivi-app-id=102");
  OpenItem();
  ASSERT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
  // With video on, VIDEO_STATUS comes before CUE, as the first test shows. Once CUE is here, a
  // missing VIDEO_STATUS is truly absent and not merely late.
  ASSERT_GE(recorder_.WaitFor(VELMORA_EC_CUE, kOpenTimeout), 0);
  std::vector<uint32_t> codes = recorder_.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), VELMORA_EC_VIDEO_STATUS), 0);
  EXPECT_FALSE(ilm_hostHasSurface(102));
}

TEST_F(SdkPlayerTest, VideoEnabledCreatesTheIviSurfaceUntilRelease) {
  MakePlayer(sdk_test::Media().mp4);
  SetPlayerOption(VELMORA_OPTION_VIDEO_ENABLE, "1");
  SetPlayerOption(VELMORA_OPTION_VIDEO_DEVICE_ID, "?ivi-app-id=102");
  std::string seen;
  EXPECT_TRUE(velmora_test::PlayerOption(player_.get(), VELMORA_OPTION_VIDEO_DEVICE_ID, &seen));
  EXPECT_EQ(seen, "?ivi-app-id=102");
  OpenItem();
  // The surface is there once the medium is open, before anything plays.
  EXPECT_TRUE(ilm_hostHasSurface(102));
  player_.Reset();
  playlist_.Reset();
  EXPECT_FALSE(ilm_hostHasSurface(102));
}

TEST_F(SdkPlayerTest, MetapoolHoldsTheTags) {
  MakePlayer(sdk_test::Media().mp4);
  OpenItem();
  VelmoraAutoPtr<IVelmoraMetapool> pool;
  ASSERT_EQ(player_->GetMetapool(pool.Receive()), DAX_OK);
  uint64_t count = 0;
  ASSERT_EQ(pool->GetCount(&count), DAX_OK);
  std::map<std::string, std::string> tags;
  // Entries are numbered from 1 to count inclusive; 0 and count + 1 are both refused below.
  for (uint64_t i = 1; i <= count; ++i) {
    VelmoraMetaAttributes attributes{};
    // Reading takes two steps: the attributes give the key and the size, then GetData fills a
    // string made to that size.
    ASSERT_EQ(pool->GetAttributes(i, &attributes), DAX_OK);
    std::string value(attributes.size, '\0');
    ASSERT_EQ(pool->GetData(&value[0], attributes.key, 0, attributes.size), DAX_OK);
    tags[attributes.name] = value;
  }
  EXPECT_EQ(tags["title"], "Clip");
  EXPECT_EQ(tags["artist"], "Band");
  VelmoraMetaAttributes attributes{};
  EXPECT_EQ(pool->GetAttributes(0, &attributes), DAXERR_NOT_FOUND);
  EXPECT_EQ(pool->GetAttributes(count + 1, &attributes), DAXERR_NOT_FOUND);
  char byte;
  // Asks for one byte at offset 100 under key 1, beyond the end of that tag's data.
  EXPECT_EQ(pool->GetData(&byte, 1, 100, 1), DAXERR_INVALID_REQUEST);
}

// The WAV dump's length is the media time played: the whole medium, or the
// part before a seek plus the part after it.
TEST_F(SdkPlayerTest, WavDumpLengthIsTheMediaTimePlayed) {
  const sdk_test::MediaFiles& media = sdk_test::Media();
  char folder[] = "/tmp/daxsdk_dump_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(config_->SetOption(VELMORA_OPTION_FILE_DUMP_FOLDER, folder), DAX_OK);
  for (const std::string& path : {media.mp4, media.mp3}) {
    for (bool seek : {false, true}) {
      SCOPED_TRACE(path + (seek ? " with a seek" : ""));
      // Removes the dumps of the round before, so that the listing below finds only this round's
      // file.
      std::system((std::string("rm -f ") + folder + "/*.wav").c_str());
      recorder_.Clear();
      player_.Reset();
      playlist_.Reset();
      MakePlayer(path);
      VelmoraAudioParams params{};
      // The parameters are read, changed and written back, so that only the device differs from
      // what the player had.
      ASSERT_EQ(player_->GetAudioParams(&params), DAX_OK);
      // The app_id given here shows up in the dump's name, which is why the listing looks for
      // app7-*.wav.
      std::snprintf(params.device, sizeof params.device, "?app_id=7");
      ASSERT_EQ(player_->SetAudioParams(params), DAX_OK);
      OpenItem();
      // Four times normal speed shortens the test. The dump must still be as long as the media
      // time, not the time spent playing.
      ASSERT_EQ(player_->SetSpeed(4000), DAX_OK);
      long long played_ms = sdk_test::ProbeDurationMs(path);
      ASSERT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
      if (seek) {
        // Jump from about 0.8 s forward to 2.0 s: the time between is skipped.
        std::this_thread::sleep_for(milliseconds(200));
        // Pausing first fixes the position, so the value read next is the point where the first
        // part ended.
        ASSERT_EQ(player_->Pause(), DAX_OK);
        VelmoraPosition at{0, VELMORA_SEEKUNIT_MS};
        ASSERT_EQ(player_->GetPosition(&at), DAX_OK);
        ASSERT_EQ(player_->Play(VelmoraPosition{2000, VELMORA_SEEKUNIT_MS}), DAX_OK);
        // With a stop at 800 ms and a medium of 2040 ms, 800 + (2040 - 2000) = 840 ms should be in
        // the dump.
        played_ms = at.value + (played_ms - 2000);
      }
      ASSERT_GE(recorder_.WaitFor(VELMORA_EC_FINISHED, milliseconds(10000)), 0);
      player_.Reset();
      playlist_.Reset();  // closes the dump
      const std::string dump = sdk_test::CommandOutput(std::string("ls ") + folder + "/app7-*.wav");
      ASSERT_FALSE(dump.empty());
      // Only the first line of the listing is used, without its newline, as the path to probe.
      const long long dumped_ms = sdk_test::ProbeDurationMs(dump.substr(0, dump.find('\n')));
      EXPECT_NEAR(dumped_ms, played_ms, 50);
    }
  }
  std::system((std::string("rm -rf ") + folder).c_str());
}

// A medium cut short (a truncated file, a server that drops the connection
// halfway) plays what arrived and then ends in ERROR, not FINISHED; a whole
// medium, also over HTTP, finishes. The WAV dump holds what was decoded.
TEST_F(SdkPlayerTest, ACutMediumEndsInErrorAfterWhatArrived) {
  const sdk_test::MediaFiles& media = sdk_test::Media();
  char folder[] = "/tmp/daxsdk_cut_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(config_->SetOption(VELMORA_OPTION_FILE_DUMP_FOLDER, folder), DAX_OK);
  const std::string wav = sdk_test::ReadFile(media.wav);
  const std::string mp4 = sdk_test::ReadFile(media.mp4);
  // Half of the whole file, header included, so the header's 44 bytes come off before the rest is
  // turned into time. At 2 * 44100 = 88200 bytes a second, a half of 88244 bytes would be 1000 ms
  // of sound.
  const size_t wav_half = wav.size() / 2;
  // 16-bit mono at 44.1 kHz after a 44-byte header.
  const long long wav_half_ms = static_cast<long long>(wav_half - 44) * 1000 / (2 * 44100);
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before its path is returned.
  auto write = [&](const std::string& name, const std::string& content) {
    const std::string path = std::string(folder) + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  sdk_test::ServingRules dropping;
  dropping.close_after = wav_half;
  // Both servers are declared ahead of the loop because the cases keep only their URLs; the
  // servers must still be running when those are opened.
  sdk_test::MediaServer dropped(wav, "audio/wav", dropping);
  sdk_test::MediaServer whole(wav, "audio/wav", sdk_test::ServingRules());
  const struct {
    const char* name;
    std::string url;
    uint32_t end;          // the last event
    long long dumped_ms;   // -1: not checked
  } cases[] = {
      // (A WAV file cut short is no case: libavformat takes its length from
      // the file's size, so the medium is whole as far as it can tell.)
      {"MP4 cut in half", write("cut.mp4", mp4.substr(0, mp4.size() / 2)), VELMORA_EC_ERROR, -1},
      {"connection dropped halfway", dropped.url(), VELMORA_EC_ERROR, wav_half_ms},
      {"whole WAV over HTTP", whole.url(), VELMORA_EC_FINISHED, sdk_test::ProbeDurationMs(media.wav)},
      {"whole MP4", media.mp4, VELMORA_EC_FINISHED, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the dumps are removed: cut.mp4 lies in the same folder and is needed by its own case.
    std::system((std::string("rm -f ") + folder + "/app7-*.wav").c_str());
    recorder_.Clear();
    player_.Reset();
    playlist_.Reset();
    MakePlayer(c.url);
    VelmoraAudioParams params{};
    ASSERT_EQ(player_->GetAudioParams(&params), DAX_OK);
    std::snprintf(params.device, sizeof params.device, "?app_id=7");
    ASSERT_EQ(player_->SetAudioParams(params), DAX_OK);
    // Even a medium cut short must open without error; the failure may appear only once playing
    // reaches the cut.
    OpenItem();
    ASSERT_EQ(player_->SetSpeed(4000), DAX_OK);
    ASSERT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t last = 0;
    // Watches for either ending instead of waiting for the expected one, so a wrong ending is
    // reported at once and not after a timeout.
    while (last == 0 && std::chrono::steady_clock::now() < deadline) {
      for (uint32_t code : recorder_.Codes()) {
        if (code == VELMORA_EC_ERROR || code == VELMORA_EC_FINISHED) last = code;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(last, c.end);
    // Leaves time for a second ending to arrive, so that the count below can catch an ERROR
    // followed by FINISHED or the reverse.
    std::this_thread::sleep_for(milliseconds(100));
    int endings = 0;
    for (uint32_t code : recorder_.Codes()) {
      endings += code == VELMORA_EC_ERROR || code == VELMORA_EC_FINISHED ? 1 : 0;
    }
    EXPECT_EQ(endings, 1);
    VelmoraGraphStatus status{};
    ASSERT_EQ(player_->GetGraphStatus(&status), DAX_OK);
    // The graph's final state must agree with the ending that was reported.
    EXPECT_EQ(status.state, c.end == VELMORA_EC_ERROR ? VELMORA_GRAPH_ERROR : VELMORA_GRAPH_FINISHED);
    player_.Reset();
    playlist_.Reset();  // closes the dump
    // Skipped only after the release above, so the dump is closed in these cases too before the
    // next round deletes it.
    if (c.dumped_ms < 0) continue;
    const std::string dump = sdk_test::CommandOutput(std::string("ls ") + folder + "/app7-*.wav");
    ASSERT_FALSE(dump.empty());
    EXPECT_NEAR(sdk_test::ProbeDurationMs(dump.substr(0, dump.find('\n'))), c.dumped_ms, 50);
  }
  std::system((std::string("rm -rf ") + folder).c_str());
}

// A player released while libavformat waits for a server that never answers
// returns at once.
// A server that drips its medium a byte at a time never holds a probe or an
// open beyond the open deadline (shortened here by its setting): both end
// with DAXERR_TIMEOUT. A medium that opens in time plays on past it.
TEST_F(SdkPlayerTest, ProbeAndOpenEndAtTheDeadline) {
  constexpr int kDeadlineMs = 1000;
  // Set before the VFS and the players of this test exist, and removed at the end so that later
  // tests in the process get the usual deadline.
  setenv("DAXSDK_OPEN_DEADLINE_MS", std::to_string(kDeadlineMs).c_str(), 1);
  const std::string wav = sdk_test::ReadFile(sdk_test::Media().wav);
  sdk_test::ServingRules drip;
  // At one byte every 200 ms only about five bytes arrive within the 1000 ms deadline; the WAV
  // header's 44 bytes alone would take 8.8 s.
  drip.drip_ms = 200;
  sdk_test::MediaServer dripping(wav, "audio/wav", drip);
  // Dripped whole, the medium would take hours; a loaded machine under a
  // sanitizer may end the deadline's wait seconds late, never hours.
  const milliseconds bound(kDeadlineMs + 20000);

  VelmoraAutoPtr<IVelmoraVFS> vfs;
  ASSERT_EQ(VelmoraCreateVFS(vfs.Receive()), DAX_OK);
  auto began = std::chrono::steady_clock::now();
  // The probe blocks, so the timeout is its return value. The player's open below returns DAX_OK
  // and carries the same error in its OPEN event.
  EXPECT_EQ(vfs->Open(dripping.url().c_str(), VELMORA_VFS_OPEN_INFO), DAXERR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
  vfs.Reset();

  MakePlayer(dripping.url());
  // The clock starts afresh, so that the probe's wait is not charged to the player's open.
  began = std::chrono::steady_clock::now();
  uint64_t item = 0;
  ASSERT_EQ(playlist_->GetItem(1, &item), DAX_OK);
  ASSERT_EQ(player_->Open(item), DAX_OK);
  const int open = recorder_.WaitFor(VELMORA_EC_OPEN, bound);
  ASSERT_GE(open, 0);
  EXPECT_EQ(recorder_.Entries()[open].event.words[1], static_cast<uint32_t>(DAXERR_TIMEOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - began, bound);

  // Served at a pace that lets it open at once but takes longer than the
  // deadline to arrive whole: it plays to its end.
  sdk_test::ServingRules paced;
  // At this rate anything over 15000 bytes takes longer to arrive than the one-second deadline.
  paced.bytes_per_second = 15000;
  sdk_test::MediaServer pacing(sdk_test::ReadFile(sdk_test::Media().mp4), "video/mp4", paced);
  recorder_.Clear();
  player_.Reset();
  playlist_.Reset();
  MakePlayer(pacing.url());
  OpenItem();
  ASSERT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
  EXPECT_GE(recorder_.WaitFor(VELMORA_EC_FINISHED, milliseconds(10000)), 0);
  // A 1 ms wait amounts to a look at what is already recorded; a negative result means there was
  // no error.
  EXPECT_LT(recorder_.WaitFor(VELMORA_EC_ERROR, milliseconds(1)), 0);
  unsetenv("DAXSDK_OPEN_DEADLINE_MS");
}

TEST_F(SdkPlayerTest, ReleaseInterruptsABlockingOpen) {
  // This socket listens but never accepts. The kernel completes the connection from the backlog,
  // so the client gets through, sends its request and waits for an answer that does not come.
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // The port was left at zero, so the kernel chose a free one; this reads it back for the URL.
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(server, 4), 0);
  MakePlayer("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent.mp4");
  ASSERT_EQ(player_->Open(1), DAX_OK);
  // Gives the open time to reach its wait for the server; a release before that would not test the
  // interruption.
  std::this_thread::sleep_for(milliseconds(200));
  const auto before = std::chrono::steady_clock::now();
  player_.Reset();
  playlist_.Reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000));
  // Closed only after the measurement: closing earlier would end the client's wait by itself and
  // hide a release that fails to interrupt it.
  close(server);
}

// A callback that stays inside its call until the test lets it go. The delivery thread and the
// test thread both touch the flags, hence the atomics.
struct BlockingCallback {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
  static void Callback(void* context, const VelmoraEvent&) {
    auto* self = static_cast<BlockingCallback*>(context);
    // Counted before `entered` is set, so whoever sees `entered` also sees the call in the count.
    ++self->calls;
    self->entered = true;
    while (!self->release) std::this_thread::sleep_for(milliseconds(1));
    self->returned = true;
  }
};

TEST_F(SdkPlayerTest, RemovingTheCallbackWaitsForADeliveryUnderWay) {
  MakePlayer(sdk_test::Media().wav);
  BlockingCallback blocking;
  ASSERT_EQ(player_->SetEventCallback(&blocking, &BlockingCallback::Callback), DAX_OK);
  VelmoraEvent event{};
  event.words[0] = VELMORA_EC_INTERNAL;
  velmora_test::InjectEvent(player_.get(), event);
  // The first event occupies the callback while this second one waits behind it; the removal must
  // keep it from being delivered.
  velmora_test::InjectEvent(player_.get(), event);
  while (!blocking.entered) std::this_thread::sleep_for(milliseconds(1));
  // The removal is expected to block while the callback runs, so it needs its own thread; made
  // here, it would keep the test from ever setting `release`.
  std::thread remover([&] { player_->SetEventCallback(nullptr, nullptr); });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(blocking.returned);
  blocking.release = true;
  remover.join();
  // join returns only after SetEventCallback has, so the callback must have finished before the
  // removal came back.
  EXPECT_TRUE(blocking.returned);
  // Time in which the second event would show up if the removal had not stopped it.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(blocking.calls, 1) << "nothing is delivered after the removal";
}

// A callback that removes itself, or releases the last reference of its
// player, on the delivery thread does not wait for itself.
TEST_F(SdkPlayerTest, CallbackMayRemoveItselfOrReleaseThePlayer) {
  // Passed to the callbacks as their context, since a lambda turned into a function pointer can
  // capture nothing. `done` is set last, after the step under test has returned.
  struct Context {
    IVelmoraPlayer* player;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
  };
  MakePlayer(sdk_test::Media().wav);
  Context remove{player_.get()};
  ASSERT_EQ(player_->SetEventCallback(&remove, [](void* c, const VelmoraEvent&) {
    auto* self = static_cast<Context*>(c);
    ++self->calls;
    // Removal from another thread waits for the running call; here that call is its own caller, so
    // the same wait would never end.
    self->player->SetEventCallback(nullptr, nullptr);
    self->done = true;
  }), DAX_OK);
  VelmoraEvent event{};
  event.words[0] = VELMORA_EC_INTERNAL;
  velmora_test::InjectEvent(player_.get(), event);
  // Queued behind the event whose callback removes itself; the count of 1 shows that it is not
  // delivered.
  velmora_test::InjectEvent(player_.get(), event);
  while (!remove.done) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(remove.calls, 1);

  IVelmoraPlayer* last = player_.get();
  // A reference held by hand, outside any auto pointer, which the callback below gives up. It
  // keeps the player alive through the two resets.
  last->AddRef();
  player_.Reset();
  playlist_.Reset();  // `last` is now the only reference
  Context release{last};
  ASSERT_EQ(last->SetEventCallback(&release, [](void* c, const VelmoraEvent&) {
    auto* self = static_cast<Context*>(c);
    // The old value of the counter is tested, so the reference is released on the first call only,
    // even if another event were delivered.
    if (self->calls++ == 0) self->player->Release();
    self->done = true;
  }), DAX_OK);
  velmora_test::InjectEvent(last, event);
  while (!release.done) std::this_thread::sleep_for(milliseconds(1));
  // `done` can be set before the player is fully gone, so the count is polled for up to 200 * 5 ms
  // = 1 s.
  for (int i = 0; i < 200 && velmora_test::LiveObjects() != 1; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(velmora_test::LiveObjects(), 1);  // the configuration alone
}

TEST_F(SdkPlayerTest, EventQueueAndFailuresOnDemand) {
  MakePlayer(sdk_test::Media().wav);
  VelmoraAutoPtr<IVelmoraEventQueue> queue;
  ASSERT_EQ(VelmoraCreateEventQueue(queue.Receive()), DAX_OK);
  // The recorder's callback is taken off first, so that the queue is the player's only receiver.
  ASSERT_EQ(player_->SetEventCallback(nullptr, nullptr), DAX_OK);
  ASSERT_EQ(player_->SetEventQueue(queue.get()), DAX_OK);
  ASSERT_EQ(player_->Open(1), DAX_OK);
  VelmoraEvent event{};
  ASSERT_EQ(queue->Read(&event, 5000), DAX_OK);
  EXPECT_EQ(event.words[0], VELMORA_EC_OPEN);
  EXPECT_EQ(event.words[1], 0u);
  // Drains the remaining open events until none arrives for 100 ms, so that the next read meets an
  // empty queue.
  while (queue->Read(&event, 100) == DAX_OK) {
  }
  EXPECT_EQ(queue->Read(&event, 10), DAXERR_TIMEOUT);

  velmora_test::FailNext("Play", DAXERR_BUSY);
  EXPECT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAXERR_BUSY);
  // The call that was made to fail counts as well. The failure applies once: the next Play
  // succeeds.
  EXPECT_EQ(velmora_test::CallCount("Play"), 1);
  EXPECT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
  // The playlist has one item. Opening a missing one is refused directly, with no event to wait
  // for, and under a different code from GetItem's.
  EXPECT_EQ(player_->Open(2), DAXERR_INVALID_ARG);
  uint64_t item = 0;
  EXPECT_EQ(playlist_->GetItem(2, &item), DAXERR_NOT_FOUND);
}

TEST_F(SdkPlayerTest, UnopenableMediumReportsTheOpenError) {
  MakePlayer("concat:/a|/b");
  // Accepted even though the URL form is not supported; the refusal arrives in the OPEN event.
  ASSERT_EQ(player_->Open(1), DAX_OK);
  int open = recorder_.WaitFor(VELMORA_EC_OPEN, kOpenTimeout);
  ASSERT_GE(open, 0);
  // Event words are unsigned, so the code is cast back to the error type before comparing.
  EXPECT_EQ(static_cast<VelmoraError>(recorder_.Entries()[open].event.words[1]), DAXERR_NOT_SUPPORTED);
  // With no medium open, Play and GetDuration both answer DAXERR_NOT_AVAILABLE.
  EXPECT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAXERR_NOT_AVAILABLE);
  VelmoraPosition duration{0, VELMORA_SEEKUNIT_MS};
  EXPECT_EQ(player_->GetDuration(&duration), DAXERR_NOT_AVAILABLE);
}

TEST_F(SdkPlayerTest, LiveStreamPlaysPushedBytes) {
  FILE* file = std::fopen(sdk_test::Media().mp3.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  std::fclose(file);

  VelmoraAutoPtr<IVelmoraLiveStream> live;
  ASSERT_EQ(VelmoraCreateLiveStream("live://tone", 0, live.Receive()), DAX_OK);
  VelmoraMediaType type{};
  std::snprintf(type.format, sizeof type.format, "mp3");
  // The format is announced before any data is written.
  ASSERT_EQ(live->WriteFormat(type), DAX_OK);
  // The whole medium is written before there is a player, so the stream has to keep the bytes
  // until one reads them.
  ASSERT_EQ(live->Write(bytes.data(), bytes.size()), DAX_OK);
  // An empty write marks the end of the stream; without it the player would go on waiting for data
  // and not reach FINISHED.
  ASSERT_EQ(live->Write(nullptr, 0), DAX_OK);
  ASSERT_EQ(VelmoraCreatePlaylist(playlist_.Receive()), DAX_OK);
  // The item comes from the stream object and not from a URL, so the playlist is put together here
  // instead of by MakePlayer.
  ASSERT_EQ(playlist_->AddStream(live.get(), 0), DAX_OK);
  ASSERT_EQ(playlist_->GetPlayer(player_.Receive()), DAX_OK);
  ASSERT_EQ(player_->SetEventCallback(&recorder_, &EventRecorder::Callback), DAX_OK);
  OpenItem();
  // Eight times normal speed: two seconds of sound would pass in 250 ms.
  ASSERT_EQ(player_->SetSpeed(8000), DAX_OK);
  ASSERT_EQ(player_->Play(VelmoraPosition{0, VELMORA_SEEKUNIT_MS}), DAX_OK);
  EXPECT_GE(recorder_.WaitFor(VELMORA_EC_FINISHED, milliseconds(5000)), 0);
}

}  // namespace
