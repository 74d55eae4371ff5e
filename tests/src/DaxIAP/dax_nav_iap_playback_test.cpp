// The iAP navigator while it plays, on a scripted track: the device's play
// statuses become speed, position, chapters, prohibited operations and
// playlist events (tables); a chunk that starts a new time base arms the
// flush timer; a new format restarts the presentation; the metapool's image
// reaches the output as a still.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DaxIAPPlayStatus.h"
#include "DaxImage.h"
#include "DaxMetaNames.h"
#include "DaxNavIAP.h"
#include "IDaxPool.h"
#include "eventually.h"
#include "nav_iap_rig.h"

namespace {

using dax_iap_test::Eventually;
using dax_iap_test::NavIAPRig;

const DaxTime kPlayMs = DAX_TIME_UNITS_PER_MS;
const size_t kSecond = 44100 * 4;

DaxIAPPlayStatus PlayStatus(uint32_t state, uint32_t position_ms = 0) {
  DaxIAPPlayStatus status;
  DaxIAPPlayStatusInit(&status);
  status.state = state;
  status.position_ms = position_ms;
  return status;
}

class NavIAPPlaybackTest : public NavIAPRig {
 protected:
  void TearDown() override {
    NavIAPRig::TearDown();
    if (pool) pool->Release();
  }
  /// Plays (now playing, or track by track at speed 1000) until one
  /// second of tone reached the output and the cue was left.
  void Play(uint32_t media_type, const char* options = "") {
    track.media_type = media_type;
    Start(options, pool);
    if (media_type != 1) {
      ASSERT_EQ(nav->SetSpeed(1000), DAX_OK);
    }
    m_base = output.Bytes();
    // A stopped now-playing navigator reads on and drops what it reads:
    // the audio comes once it plays.
    ASSERT_EQ(nav->Play(), DAX_OK);
    track.Push(kSecond);
    ASSERT_TRUE(Eventually([&] { return output.Bytes() == m_base + kSecond && Status().cue == 0u; }));
    m_base += kSecond;
    m_applied = 0;
  }
  /// Hands status to the playing navigator and waits until it was applied.
  void Apply(const DaxIAPPlayStatus& status) {
    size_t before = ++m_applied;
    DaxIAPPlayStatus marked = status;
    // The track's id is not looked at: it tells the test which status the
    // navigator reached (its position is read back).
    track.PushStatus(marked);
    track.Push(4);  // one frame after it: the status was read once it arrived
    ASSERT_TRUE(Eventually([&] { return output.Bytes() == m_base + 4 * before; }));
  }
  std::vector<std::string> NewEvents() {
    std::vector<std::string> lines = log.Starting("event ");
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(m_seen), lines.end());
    m_seen = lines.size();
    return fresh;
  }

  IDaxPool* pool = nullptr;

 private:
  size_t m_base = 0;  // bytes delivered when the last Play left the cue
  size_t m_applied = 0;
  size_t m_seen = 0;
};

IDaxPool* DurationPool(uint32_t ms) {
  IDaxPool* pool = nullptr;
  EXPECT_EQ(DaxCreatePool(&pool), DAX_OK);
  EXPECT_EQ(pool->AddUint32(DAXMETANAME_DURATION, 0, ms), DAX_OK);
  return pool;
}

// Now playing, scan speed 4000, a 10 s track: each status in turn.
TEST_F(NavIAPPlaybackTest, PlayStatusesBecomeSpeedPositionAndPlaylistEvents) {
  pool = DurationPool(10000);
  Play(1, "nav.scan_speed = 4000\n");
  NewEvents();
  struct Case {
    const char* name;
    uint32_t state;
    uint16_t speed;
    uint32_t position_ms;
    int32_t playspeed;
    DaxTime position;
    std::vector<std::string> events;  // besides the first shuffle and repeat
  };
  const Case cases[] = {
      {"fast forward", kDaxIAPPlayFastForward, 0, 1000, 4000, 1000 * kPlayMs, {"event 45"}},
      {"rewind", kDaxIAPPlayRewind, 0, 900, -4000, 900 * kPlayMs, {}},
      {"stopped", kDaxIAPPlayStopped, 0, 0, 0, 0, {"event 45 1"}},
      {"stopped again", kDaxIAPPlayStopped, 0, 0, 0, 0, {}},
      {"playing at 0", kDaxIAPPlayPlaying, 0, 2000, 1000, 2000 * kPlayMs, {"event 45"}},
      {"playing at 500", kDaxIAPPlayPlaying, 500, 2100, 500, 2100 * kPlayMs, {}},
      {"paused", kDaxIAPPlayPaused, 0, 2200, 0, 2200 * kPlayMs, {}},
      {"past the duration", kDaxIAPPlayPlaying, 1000, 12000, 1000, 10000 * kPlayMs, {}},
      {"an unknown state", 9, 0, 3000, 1000, 3000 * kPlayMs, {}},
  };
  bool first = true;
  for (const Case& c : cases) {
    DaxIAPPlayStatus status = PlayStatus(c.state, c.position_ms);
    status.speed = c.speed;
    status.shuffle = 0;
    status.repeat = 2;
    Apply(status);
    DaxNavStatus now = Status();
    EXPECT_EQ(now.playspeed, c.playspeed) << c.name;
    EXPECT_EQ(now.position, c.position) << c.name;
    EXPECT_EQ(now.duration, 10000 * kPlayMs) << c.name;
    std::vector<std::string> events = c.events;
    if (first) {
      // The first shuffle and repeat reports carry the first-report flag.
      events.insert(events.end(), {"event 37 1 1", "event 38 1 1"});
      EXPECT_EQ(now.playspeed_flags, 1u) << "the first status";
    } else if (c.state <= kDaxIAPPlayPaused) {
      EXPECT_EQ(now.playspeed_flags, 0u) << c.name;
    }
    first = false;
    EXPECT_EQ(NewEvents(), events) << c.name;
  }
}

TEST_F(NavIAPPlaybackTest, ShuffleAndRepeatAreReportedWhenTheyChange) {
  Play(1);
  NewEvents();
  struct Case {
    uint32_t shuffle, repeat;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {1, 1, {"event 45", "event 37 3 1", "event 38 2 1"}},
      {1, 1, {}},
      {2, 1, {"event 37 4"}},
      {0, 0, {"event 37 1", "event 38"}},
      {3, 2, {"event 37 1", "event 38 1"}},
      // 3 is also the mark of "nothing reported yet".
      {7, 9, {"event 37 0 1", "event 38"}},
      {7, 9, {}},
  };
  for (const Case& c : cases) {
    DaxIAPPlayStatus status = PlayStatus(kDaxIAPPlayPlaying, 100);
    status.shuffle = c.shuffle;
    status.repeat = c.repeat;
    Apply(status);
    EXPECT_EQ(NewEvents(), c.events) << c.shuffle << " " << c.repeat;
  }
}

// Metadata may state a duration of 0 (at creation it counts as unknown).
TEST_F(NavIAPPlaybackTest, AZeroDurationLeavesThePositionUnclamped) {
  Play(1);
  track.PushPool(DurationPool(0));  // the navigator takes this reference
  ASSERT_TRUE(Eventually([&] { return log.Has("event 21"); }));
  Apply(PlayStatus(kDaxIAPPlayPlaying, 123456));
  EXPECT_EQ(Status().position, 123456 * kPlayMs);
  EXPECT_EQ(Status().duration, 0);
}

// Chapters and the device's seek ability set their bits; track by track,
// the playing and paused states set the play and pause bits.
TEST_F(NavIAPPlaybackTest, ProhibitedOperationsFollowChaptersAndState) {
  struct Case {
    const char* name;
    uint32_t media_type;
    uint32_t state;
    uint16_t index, count;
    VelmoraError can_seek;
    uint32_t set, clear;  // bits the mask must have set, and clear
  };
  const Case cases[] = {
      {"chapter 1 of 5", 1, kDaxIAPPlayPlaying, 1, 5, DAX_OK, 0x20, 0x10 | 0x40 | 0x4},
      {"chapter 5 of 5", 1, kDaxIAPPlayPlaying, 5, 5, DAX_OK, 0x40, 0x10 | 0x20},
      {"chapter 3 of 5", 1, kDaxIAPPlayPlaying, 3, 5, DAX_OK, 0, 0x10 | 0x20 | 0x40},
      {"no chapters", 1, kDaxIAPPlayPlaying, 0, 0, DAX_OK, 0x10 | 0x20 | 0x40, 0},
      {"no seeking", 1, kDaxIAPPlayPlaying, 3, 5, 162, 0x4, 0},
      {"track by track playing", 2, kDaxIAPPlayPlaying, 3, 5, DAX_OK, 0x1, 0x8000},
      {"track by track paused", 2, kDaxIAPPlayPaused, 3, 5, DAX_OK, 0x8000, 0x1},
      {"track by track scanning", 2, kDaxIAPPlayFastForward, 3, 5, DAX_OK, 0, 0x8001},
  };
  for (const Case& c : cases) {
    log.Clear();
    track.can_seek = c.can_seek;
    Play(c.media_type);
    DaxIAPPlayStatus status = PlayStatus(c.state, 100);
    status.chapter_index = c.index;
    status.chapter_count = c.count;
    Apply(status);
    DaxNavStatus now = Status();
    EXPECT_EQ(now.puops & c.set, c.set) << c.name;
    EXPECT_EQ(now.puops & c.clear, 0u) << c.name;
    EXPECT_EQ(now.chapter, c.index) << c.name;
    EXPECT_EQ(now.chapters, c.count) << c.name;
    // Bits outside the rules keep the play mask's.
    EXPECT_EQ(now.puops & 0xf9c0000u, 0xf9c0000u) << c.name;
    nav->ExitThread();
    nav->Release();
    nav = nullptr;
    ASSERT_EQ(track.References(), 1);
    // The next row's track starts again.
    track.~ScriptTrack();
    new (&track) dax_iap_test::ScriptTrack(&log);
  }
}

// A chunk that starts a new time base at P, lasting D, arms timer 0 for
// P + D after the write; its expiry outside the cue flushes (a new
// presentation), inside the cue it does nothing.
TEST_F(NavIAPPlaybackTest, ANewTimeBaseArmsTheFlushTimer) {
  Play(1);
  DaxNavIAP* navigator = static_cast<DaxNavIAP*>(nav);
  ASSERT_EQ(log.Count("output OnNavBegin"), 1);
  output.now = kSecond * 1000;  // far ahead: the timer is not due before it is armed anew
  navigator->MarkNextChunk(0x20);
  track.Push(4 * 441);  // one 10 ms chunk at 1 s
  ASSERT_TRUE(Eventually([&] { return output.Bytes() == kSecond + 4 * 441; }));
  EXPECT_EQ(log.Count("output flags 32"), 1);
  // Armed at 1 s + 10 ms, before the clock: it fires at once, out of the
  // cue, and the presentation starts again with a new format read.
  ASSERT_TRUE(Eventually([&] { return log.Count("output OnNavBegin") == 2; }));
  EXPECT_EQ(log.Count("track ReadFormat 44100"), 2);
  EXPECT_EQ(Status().cue, 1u) << "a new presentation starts in the cue";
  // In the cue the timer's expiry changes nothing.
  navigator->MarkNextChunk(0x20);
  track.Push(4 * 441);
  ASSERT_TRUE(Eventually([&] { return output.Bytes() == kSecond + 2 * 4 * 441; }));
  ASSERT_TRUE(Eventually([&] { return navigator->Clock().Armed() == 0u; }));
  Status();  // a round trip through the thread after the timer's command
  EXPECT_EQ(log.Count("output OnNavBegin"), 2);
  EXPECT_EQ(Status().domain, 4u);
}

// A change to 48 kHz ends the presentation; the next one reads the new
// format, announces it and starts again in the cue.
TEST_F(NavIAPPlaybackTest, ANewFormatStartsANewPresentation) {
  Play(2);
  track.PushFormat(48000);
  track.Push(48000 * 4);
  ASSERT_TRUE(Eventually([&] { return log.Has("output OnNavFormat 48000"); }));
  ASSERT_TRUE(Eventually([&] { return output.Bytes() == kSecond + 48000 * 4; }));
  std::vector<std::string> lines = log.Lines();
  int format = log.Find("output OnNavFormat 48000");
  EXPECT_GT(format, log.Find("track ReadFormat 48000"));
  EXPECT_GT(log.Find("output OnNavBegin", format), format);
  // The second presentation left the cue on its own audio.
  EXPECT_EQ(log.Count("output speed 1000"), 2);
  EXPECT_EQ(log.Count("track Play"), 1) << "the device was started again";
  DaxNavStatus status = Status();
  EXPECT_EQ(status.domain, 4u);
  EXPECT_EQ(status.audio.count, 1u);
}

std::vector<uint8_t> ReadArtwork(const char* name) {
  std::ifstream in(std::string(NAV_ARTWORK_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ffmpeg -f lavfi -i testsrc=s=320x240 -frames:v 1: ffprobe gives 320x240
// for both.
TEST_F(NavIAPPlaybackTest, TheImageOfTheMetapoolReachesTheOutput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool stored;
    std::string expected;
  };
  std::vector<uint8_t> jpeg = ReadArtwork("testsrc_320x240.jpg");
  std::vector<uint8_t> png = ReadArtwork("testsrc_320x240.png");
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(png.empty());
  std::vector<uint8_t> cut(png.begin(), png.begin() + 20);
  const Case cases[] = {
      {"JPEG", jpeg, true, "output image 179 320x240 " + std::to_string(jpeg.size())},
      {"PNG", png, true, "output image 179 320x240 " + std::to_string(png.size())},
      {"no image", {}, false, "output state 512 6"},
      {"neither JPEG nor PNG", {1, 2, 3, 4, 5, 6, 7, 8}, true, "output state 512 6"},
      {"a PNG cut in its header", cut, true, "output state 512 6"},
  };
  for (const Case& c : cases) {
    log.Clear();
    pool = nullptr;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    if (c.stored) {
      ASSERT_EQ(pool->AddData(DAXMETANAME_IMAGE, 0, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), DAX_OK);
    }
    Play(1, "nav.artwork = 1\n");
    EXPECT_EQ(log.Starting("output image").size() + log.Starting("output state").size(), 1u) << c.name;
    EXPECT_TRUE(log.Has(c.expected)) << c.name;
    EXPECT_LT(log.Find(c.expected), log.Find("output speed 1000")) << "the still comes before the audio";
    nav->ExitThread();
    nav->Release();
    nav = nullptr;
    pool->Release();
    pool = nullptr;
    track.~ScriptTrack();
    new (&track) dax_iap_test::ScriptTrack(&log);
  }
}

// A pool the device hands over while playing replaces the metadata and
// brings its image along.
TEST_F(NavIAPPlaybackTest, ANewPoolWhilePlayingBringsItsImage) {
  Play(1, "nav.artwork = 1\n");
  EXPECT_TRUE(log.Has("output state 512 6"));
  IDaxPool* fresh = nullptr;
  ASSERT_EQ(DaxCreatePool(&fresh), DAX_OK);
  std::vector<uint8_t> png = ReadArtwork("testsrc_320x240.png");
  ASSERT_EQ(fresh->AddData(DAXMETANAME_IMAGE, 0, png.data(), static_cast<uint32_t>(png.size())), DAX_OK);
  ASSERT_EQ(fresh->AddUint32(DAXMETANAME_DURATION, 0, 5000), DAX_OK);
  track.PushPool(fresh);
  ASSERT_TRUE(Eventually([&] { return log.Has("output image 179 320x240 " + std::to_string(png.size())); }));
  EXPECT_TRUE(log.Has("event 21"));
  VelmoraPosition duration{0, VELMORA_POSITION_MS};
  ASSERT_EQ(nav->GetDuration(&duration), DAX_OK);
  EXPECT_EQ(duration.value, 5000);
}

TEST(NavIAPImageTest, AnalyseImageTellsTheFormats) {
  std::vector<uint8_t> jpeg = ReadArtwork("testsrc_320x240.jpg");
  std::vector<uint8_t> png = ReadArtwork("testsrc_320x240.png");
  VelmoraMediaType type{};
  ASSERT_EQ(DaxNavIAP::AnalyseImage(jpeg.data(), jpeg.size(), &type), DAX_OK);
  EXPECT_EQ(type.subtype, DAX_IMAGE_SUBTYPE_JPEG);
  EXPECT_EQ(type.width, 320u);
  EXPECT_EQ(type.height, 240u);
  type = VelmoraMediaType{};
  ASSERT_EQ(DaxNavIAP::AnalyseImage(png.data(), png.size(), &type), DAX_OK);
  EXPECT_EQ(type.subtype, DAX_IMAGE_SUBTYPE_PNG);
  EXPECT_EQ(type.width, 320u);
  EXPECT_EQ(type.height, 240u);
  EXPECT_EQ(DaxNavIAP::AnalyseImage(nullptr, 0, &type), DAXERR_WRONG_SOURCE);
  EXPECT_EQ(DaxNavIAP::AnalyseImage(jpeg.data(), 3, &type), DAXERR_CORRUPT);
}

}  // namespace
