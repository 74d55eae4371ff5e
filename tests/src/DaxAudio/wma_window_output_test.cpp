// The window, the start-up drop and PCM delivery in every output format,
// and the extension block operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wma_ext_window.h"
#include "wma_geometry_fixture.h"
#include "wma_result.h"
#include "wma_tiles.h"
#include "wma_transform_golden.h"
#include "wma_transforms.h"
#include "wma_window_output.h"

namespace {

using namespace wma_golden;

using wma_test::GeometryCore;

// The selection must come last, since it picks the routines and sampleFormat from the fields set
// above it. Call this again after a change of width or bits, or the old routines stay in place.
void UseFormat(WmaCore* core, uint32_t bytes, uint16_t bits) {
  core->bitsPerSample = bits;
  core->geometry.bytesPerSample = bytes;
  core->geometry.pcmKind = 0;
  wma_rec_select_sample_routines(core);
}

// With an overlap of 512 the words come from the size's constants. With 32, which has no entry,
// they are computed: winSin is the sine of half a step, pi / (4 * 32) = pi / 128, at scale 2^30,
// and winStep the sine of a whole step, pi / (2 * 32) = pi / 64, at scale 2^31.
TEST(WmaWindow, RecurrenceWordsFromTheTableOrComputed) {
  GeometryCore g(3, 1, 2048);
  g.List({0});
  g.channel(0).prevSize = 512;
  g.channel(0).curSize = 2048;
  wma_rec_compute_window_steps(g.core());
  const int32_t* k = wma_dsp_size_constants(512);
  EXPECT_EQ(g.channel(0).geometry.winSin, k[0] >> 1);
  EXPECT_EQ(g.channel(0).geometry.winStep, k[8]);
  g.channel(0).prevSize = 32;
  wma_rec_compute_window_steps(g.core());
  EXPECT_NEAR(g.channel(0).geometry.winSin, std::sin(M_PI / 128) * (1 << 30), 1);
  EXPECT_NEAR(g.channel(0).geometry.winStep, std::sin(M_PI / 64) * 2147483647.0, 1);
}

TEST(WmaWindow, AWindowedDct4ImpulseHasTheSineWindowShape) {
  // Previous tail silent: the overlap's upper half is cos x u, its lower
  // half -sin x u, u the reversed transform output, both shifted by 5.
  GeometryCore g(3, 1, 2048);
  // With all three sizes 256, the overlap spans 256 words centred on the cursor: 128 before it,
  // from the previous block, and 128 after it.
  WmaChannel& ch = g.channel(0);
  ch.prevSize = ch.curSize = 256;
  ch.nextSize = 256;
  g.List({0});
  wma_rec_compute_window_steps(g.core());
  int32_t* p = ch.geometry.reconCursor;
  // Zeroing the words before the cursor removes the previous block's share, so each result below
  // is a single product instead of a sum of two.
  std::memset(p - 128, 0, 128 * sizeof(int32_t));
  std::memset(p, 0, 256 * sizeof(int32_t));
  p[0] = 1 << 24;
  wma_dsp_dct4(p, static_cast<int32_t>((1u << 31) / 256), nullptr, 256, wma_dsp_fft, nullptr);
  // The expected values are built from a copy, because wma_rec_apply_window works in place on the
  // same words.
  std::vector<int32_t> u(p, p + 256);
  std::reverse(u.begin(), u.end());
  ASSERT_EQ(wma_rec_apply_window(g.core()), WMA_OK);
  const int h = 128;
  for (int k = 0; k < h; ++k) {
    // At k = 0, p[127] is u[127] times the window's last value, near 1, and p[-128] is the same
    // u[127] times its first, near 0. Each u thus feeds two outputs mirrored about the cursor; the
    // division by 32 is the shift by 5.
    double s = kSineWindow256[k], c = kSineWindow256[255 - k];
    EXPECT_NEAR(p[h - 1 - k], c * u[h - 1 - k] / 32, 2) << "upper " << k;
    EXPECT_NEAR(p[-h + k], -s * u[h - 1 - k] / 32, 2) << "lower " << k;
  }
}

// With llSubframe set, no window is multiplied in. The first 32 words after the cursor come from
// the mirrored end of the 64-word block, while the 32 before it keep their order.
TEST(WmaWindow, LosslessSubframeWithoutOverlapIsOnlyReversedAndShifted) {
  GeometryCore g(3, 1, 2048);
  WmaChannel& ch = g.channel(0);
  ch.prevSize = ch.curSize = ch.nextSize = 64;
  g.core()->geometry.llSubframe = 1;
  g.List({0});
  wma_rec_compute_window_steps(g.core());
  int32_t* p = ch.geometry.reconCursor;
  // Each word carries its index + 100, which stays positive down to i = -32 (68), scaled by 32 so
  // that the shift by 5 restores it exactly. After the window p[0] holds the old p[63], 163, and
  // p[-32] still holds 68.
  for (int i = -32; i < 64; ++i) p[i] = (i + 100) << 5;
  ASSERT_EQ(wma_rec_apply_window(g.core()), WMA_OK);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 63 - i + 100) << i;
  for (int i = -32; i < 0; ++i) EXPECT_EQ(p[i], i + 100) << i;
}

// Each format is checked by its bytes and by reading the sample back. Values out of range must
// saturate, not wrap, and bytes go out lowest first.
TEST(WmaDelivery, SampleFormats) {
  GeometryCore g(3, 1, 2048);
  uint8_t out[8] = {};
  UseFormat(g.core(), 3, 24);
  EXPECT_EQ(g.core()->geometry.sampleFormat, 94u);
  int32_t v = -9000000;
  // The cursor is set once and stays on v through the stores below; only v changes between them.
  g.channel(0).geometry.pcmCursor = &v;
  g.core()->geometry.pcmStore(g.core(), out, 1);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0x80);
  // -9000000 is below the 24-bit minimum, so it is stored as -8388608, which is 0x800000.
  EXPECT_EQ(wma_dsp_read_sample24(g.core(), out, 0), -8388608);

  UseFormat(g.core(), 3, 20);
  EXPECT_EQ(g.core()->geometry.sampleFormat, 78u);
  // 600000 saturates at 2^19 - 1 = 524287 = 0x7FFFF. The 20 bits sit at the top of the 3 bytes, so
  // 0x7FFFF0 is stored, and the reader shifts it back down.
  v = 600000;
  g.core()->geometry.pcmStore(g.core(), out, 1);
  EXPECT_EQ(out[0], 0xF0);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x7F);
  EXPECT_EQ(wma_dsp_read_sample20(g.core(), out, 0), 524287);

  // Generic: 24 bits in a 4-byte container sit at the top.
  UseFormat(g.core(), 4, 24);
  EXPECT_EQ(g.core()->geometry.sampleFormat, 95u);
  // -2 moved up by 8 bits is 0xFFFFFE00: the lowest byte is empty and the sign fills the top.
  v = -2;
  g.core()->geometry.pcmStore(g.core(), out, 1);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xFE);
  EXPECT_EQ(out[3], 0xFF);
  EXPECT_EQ(wma_dsp_read_sample(g.core(), out, 0), -2);

  // For this kind the selection leaves format 0 and a store routine that only reports failure, so
  // a caller gets an error instead of samples.
  g.core()->geometry.pcmKind = 1;
  wma_rec_select_sample_routines(g.core());
  EXPECT_EQ(g.core()->geometry.sampleFormat, 0u);
  EXPECT_EQ(g.core()->geometry.pcmStore(g.core(), out, 1), WMA_E_FAIL);
}

// Values beyond 16 bits occur in both groups, in frames 3 and 4 as well as 6 and 7, so that the
// two code paths must clamp alike. -32769 and 32768 miss the range by just one.
TEST(WmaDelivery, StereoSixteenBitSevenFrames) {
  // Four frames through the saturating interleave, three one by one.
  GeometryCore g(3, 2, 2048);
  UseFormat(g.core(), 2, 16);
  int32_t left[7] = {1, -2, 40000, -40000, 5, 70000, -70000};
  int32_t right[7] = {-1, 2, -40000, 40000, -5, -32769, 32768};
  g.channel(0).geometry.pcmCursor = left;
  g.channel(1).geometry.pcmCursor = right;
  int16_t out[14];
  ASSERT_EQ(wma_dsp_store_pcm_interleaved(g.core(), reinterpret_cast<uint8_t*>(out), 7), WMA_OK);
  const int16_t want[14] = {1, -1, -2, 2, 32767, -32768, -32768, 32767, 5, -5, 32767, -32768, -32768, 32767};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

// Shared by the hook and the test, which resets it before its first delivery.
int g_hookCalls = 0;
// The context is the second argument of wma_rec_get_pcm. When it is null the count passes
// unchanged; otherwise it is a limit that can lower the count but not raise it.
int32_t CountingHook(void* context, WmaCore*, uint32_t* count) {
  ++g_hookCalls;
  uint32_t* limit = static_cast<uint32_t*>(context);
  if (limit && *count > *limit) *count = *limit;
  return 0;
}
int32_t FailingHook(void*, WmaCore*, uint32_t*) { return WMA_E_CORRUPT; }

// The steps build on each other's positions: the read position goes from 0 to 600, then 700, stays
// there when the hook fails, and reaches 2048, where the frame slides.
TEST(WmaDelivery, DeliversWhatIsFinalAndCallsTheHook) {
  GeometryCore g(3, 1, 2048);
  UseFormat(g.core(), 2, 16);
  WmaCoreGeometry& geo = g.core()->geometry;
  // Phase 1 marks the start-up drop as done, so delivery begins with the first word of the buffer.
  geo.streamPhase = 1;
  geo.writePos = 600;
  geo.postHook = CountingHook;
  int32_t* area = geo.reconBuffer;
  // The buffer holds a frame and a half, 2048 + 1024 words. Each word is its own index, so a
  // delivered sample tells where it was read.
  for (int i = 0; i < 3072; ++i) area[i] = i;
  std::vector<uint8_t> out(8192);
  uint16_t n = 1000;
  g_hookCalls = 0;
  // 1000 are requested but only the 600 up to writePos are final, so n comes back as 600.
  ASSERT_EQ(wma_rec_get_pcm(g.core(), nullptr, &n, out.data(), 8192, 1, 0), WMA_OK);
  EXPECT_EQ(n, 600);
  EXPECT_EQ(geo.readPos, 600);
  EXPECT_EQ(g_hookCalls, 1);
  EXPECT_EQ(wma_dsp_read_sample16(g.core(), out.data(), 599), 599);
  // The hook lowers the count.
  geo.writePos = 1000;
  uint32_t limit = 100;
  n = 1000;
  // 400 samples are ready, from 600 to 1000, and the hook cuts them to 100. The read position
  // advances by the lowered count, to 700, so the other 300 are not lost.
  ASSERT_EQ(wma_rec_get_pcm(g.core(), &limit, &n, out.data(), 8192, 1, 0), WMA_OK);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(g_hookCalls, 2);
  EXPECT_EQ(wma_dsp_read_sample16(g.core(), out.data(), 0), 600);
  // A failing hook is passed on and nothing is delivered.
  geo.postHook = FailingHook;
  n = 10;
  EXPECT_EQ(wma_rec_get_pcm(g.core(), nullptr, &n, out.data(), 8192, 1, 0), WMA_E_CORRUPT);
  EXPECT_EQ(geo.readPos, 700);
  // A whole frame read slides the pending tail down.
  geo.postHook = nullptr;
  geo.writePos = 2048 + 100;
  n = 2048 - 700;
  // 700 + 1348 = 2048 ends the frame exactly. The half frame behind it moves to the front, and
  // both positions drop by 2048: 2048 to 0 and 2148 to 100.
  ASSERT_EQ(wma_rec_get_pcm(g.core(), nullptr, &n, out.data(), 8192, 1, 0), WMA_OK);
  EXPECT_EQ(geo.readPos, 0);
  EXPECT_EQ(geo.writePos, 100);
  EXPECT_EQ(area[0], 2048);
  EXPECT_EQ(area[1023], 3071);
}

// 3200 - 1100 = 2100 samples appear ready, so the request of 2048 is not cut down. It would end at
// 1100 + 2048 = 3148, past the 3072 words of the buffer, and must fail.
TEST(WmaDelivery, InconsistentPositionsAfterASlideFail) {
  GeometryCore g(3, 1, 2048);
  UseFormat(g.core(), 2, 16);
  WmaCoreGeometry& geo = g.core()->geometry;
  geo.streamPhase = 1;
  // Read position and count that end beyond Fo + Fo/2 after the slide.
  geo.readPos = 1100;
  geo.writePos = 3200;
  std::vector<uint8_t> out(8192);
  uint16_t n = 2048;
  EXPECT_EQ(wma_rec_get_pcm(g.core(), nullptr, &n, out.data(), 8192, 1, 0), WMA_E_FAIL);
}

// The first call finds the stream in its start-up phase, sets up the drop from the largest first
// subframe of the two channels, 1024 and not 512, and takes it from both.
TEST(WmaDelivery, StartDelayDropsTheFirstSamples) {
  GeometryCore g(3, 2, 2048);
  g.SetLayout(0, 2048, {1024, 1024});
  g.SetLayout(1, 2048, {512, 512, 1024});
  WmaCoreGeometry& geo = g.core()->geometry;
  geo.reconPos[0] = geo.reconPos[1] = 2560;
  uint16_t count = 0;
  wma_rec_compute_output_count(g.core(), &count, 0, 0, 0);
  // (largest first 1024 + 2048) / 2 = 1536 dropped.
  EXPECT_EQ(geo.streamPhase, 1u);
  EXPECT_EQ(count, 2560 - 1536);
  EXPECT_EQ(geo.skipLeft[0], 0);
  // The drop is spent, so a second call still reports the same 1024 and takes nothing more.
  wma_rec_compute_output_count(g.core(), &count, 0, 0, 0);
  EXPECT_EQ(count, 1024);
}

// A slide needs a whole frame read: at 100 of 256 nothing moves, at 256 the rest comes to the
// front and writePos goes from 300 to 44.
TEST(WmaDelivery, FrameSlideAndDiscard) {
  GeometryCore g(3, 1, 256);
  WmaCoreGeometry& geo = g.core()->geometry;
  for (int i = 0; i < 384; ++i) geo.reconBuffer[i] = i;
  geo.readPos = 100;
  wma_rec_shift_frame_buffers(g.core());
  EXPECT_EQ(geo.reconBuffer[0], 0) << "nothing before a whole frame";
  geo.readPos = 256;
  geo.writePos = 300;
  wma_rec_shift_frame_buffers(g.core());
  EXPECT_EQ(geo.reconBuffer[0], 256);
  EXPECT_EQ(geo.readPos, 0);
  EXPECT_EQ(geo.writePos, 44);
  geo.readPos = 20;
  // Discarding 10 of the 20 samples already read moves the later ones down by 10, so the word at
  // index 20, which is 276 after the slide, is now at index 10.
  EXPECT_EQ(wma_rec_discard_samples(g.core(), 10), 10);
  EXPECT_EQ(geo.reconBuffer[10], 256 + 20);
}

// In lossless mode the count is bounded by the channels' reconPos as well as by llAvailable, and
// llDelivered records the progress.
TEST(WmaDelivery, LosslessStoreClampsAndCounts) {
  GeometryCore g(3, 2, 256);
  g.core()->lossless = 1;
  WmaCoreGeometry& geo = g.core()->geometry;
  geo.streamPhase = 1;
  struct Case {
    uint32_t bytes;
    uint16_t bits;
    int32_t value;
    uint8_t want[3];
  } cases[] = {
      {3, 20, 600000, {0xF0, 0xFF, 0x7F}},
      {3, 24, -9000000, {0x00, 0x00, 0x80}},
      {2, 16, 40000, {0xFF, 0x7F, 0x00}},
  };
  for (const Case& c : cases) {
    UseFormat(g.core(), c.bytes, c.bits);
    geo.llDelivered = 0;
    geo.llAvailable = 100;
    for (int ch = 0; ch < 2; ++ch) {
      geo.reconPos[ch] = 40;
      // Channel 0 carries the value to clamp and channel 1 its index, so that a wrong interleave
      // shows up too.
      for (int i = 0; i < 40; ++i) g.channel(ch).geometry.reconCursor[i] = ch == 0 ? c.value : i;
    }
    // The filler byte occurs in none of the expected patterns, so a byte left unwritten fails the
    // comparison.
    std::vector<uint8_t> out(4096, 0xEE);
    uint16_t n = 100;
    ASSERT_EQ(wma_rec_get_pcm(g.core(), nullptr, &n, out.data(), 4096, 2, 0), WMA_OK) << c.bits;
    EXPECT_EQ(n, 40) << "100 requested, 40 ready";
    // Only the container's own bytes are compared; the third value of the 16-bit case is padding.
    for (int b = 0; b < static_cast<int>(c.bytes); ++b) EXPECT_EQ(out[b], c.want[b]) << c.bits << " byte " << b;
    // The second channel's samples follow the first's in each frame.
    if (c.bytes == 2) {
      EXPECT_EQ(wma_dsp_read_sample16(g.core(), out.data(), 1), 0);
      EXPECT_EQ(wma_dsp_read_sample16(g.core(), out.data(), 3), 1);
    }
    EXPECT_EQ(geo.llDelivered, 40) << c.bits;
  }
  // A request below what is ready is rounded down to whole groups of 16.
  geo.llDelivered = 0;
  // The last loop case is still in force: 16 bits, 40 samples ready per channel. Of the 30
  // requested, 16 go out, whereas the 40 above went out whole because the request covered all that
  // was ready.
  std::vector<uint8_t> part(4096);
  uint16_t thirty = 30;
  ASSERT_EQ(wma_rec_get_pcm(g.core(), nullptr, &thirty, part.data(), 4096, 2, 0), WMA_OK);
  EXPECT_EQ(thirty, 16);
  EXPECT_EQ(geo.llDelivered, 16);
  // An end beyond the frame is refused.
  geo.llDelivered = 0;
  // 300 lies past the 256-sample frame, so the call fails even though it asks for only 16.
  geo.reconPos[0] = geo.reconPos[1] = 300;
  geo.llAvailable = 300;
  std::vector<uint8_t> out(4096);
  uint16_t n = 16;
  EXPECT_EQ(wma_rec_get_pcm(g.core(), nullptr, &n, out.data(), 4096, 2, 0), WMA_E_FAIL);
}

// With the fourth argument 1, the count includes the subframes still to come: 100 + 1536 + 768 +
// 512 - 300 = 2616. The drop is subtracted from the answer, but skipLeft stays as it was.
TEST(WmaDelivery, OutputCountLooksAheadWithoutTakingTheDrop) {
  GeometryCore g(3, 1, 2048);
  g.SetLayout(0, 2048, {1024, 512, 512});
  WmaCoreGeometry& geo = g.core()->geometry;
  geo.streamPhase = 1;
  geo.reconPos[0] = 100;
  geo.skipLeft[0] = 300;
  uint16_t count = 0;
  // (2048 + 1024) / 2 + (1024 + 512) / 2 + (512 + 512) / 2 added, 300 not taken.
  wma_rec_compute_output_count(g.core(), &count, 0, 1, 0);
  EXPECT_EQ(count, 100 + 1536 + 768 + 512 - 300);
  EXPECT_EQ(geo.skipLeft[0], 300);
  // Without the look-ahead the drop is really taken: the 100 samples present go towards the 300,
  // which leaves 200 to skip and a count of 0, not a negative one.
  wma_rec_compute_output_count(g.core(), &count, 0, 0, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(geo.skipLeft[0], 200);
}

// The block is twice the size passed in. A size of 100 is not handled and leaves every word alone,
// while 64 folds its 128 words; on a block of ones a sum gives 2 and a difference 0.
TEST(WmaExtWindow, QuarterFoldOfAnUnlistedSizeDoesNothing) {
  std::vector<int32_t> block(200);
  for (int i = 0; i < 200; ++i) block[i] = i;
  std::vector<int32_t> copy = block;
  wma_rec_fold_quarters(block.data(), 100);
  EXPECT_EQ(block, copy);
  std::vector<int32_t> b(128, 1);
  wma_rec_fold_quarters(b.data(), 64);
  EXPECT_EQ(b[0], 2);   // x[47] + x[48]
  EXPECT_EQ(b[32], 0);  // x[63] - x[0]
}

// The block has 2 * 256 words. Each side overlaps over the smaller neighbour, min(512, 256) and
// min(256, 2048), both 256, so the constant input takes the same sine slope at both ends: about
// 3217 of 2^20 at k = 0.
TEST(WmaExtWindow, AnalysisWindowEdgesCoverTheBlock) {
  // prev 512, n 256, next 2048: both half-overlaps are 128, nothing zeroed.
  GeometryCore g(3, 1, 2048);
  std::vector<int32_t> block(512, 1 << 20);
  wma_rec_apply_analysis_window(g.core(), block.data(), 512, 256, 2048, 0);
  for (int k = 0; k < 128; ++k) {
    double s = std::sin((k + 0.5) * M_PI / 512);
    EXPECT_NEAR(block[k], s * (1 << 20), 4) << k;
    EXPECT_NEAR(block[511 - k], s * (1 << 20), 4) << 511 - k;
  }
}

// For an overlap of 8 the first angle is pi / (4 * 8) = pi / 32 and the step pi / (2 * 8) = pi /
// 16. The words are checked directly first, then through the window they produce.
TEST(WmaExtWindow, ShortOverlapsGetComputedConstants) {
  // A record of 512 / 64 = 8 samples overlaps over 8: no table entry, the
  // words are computed instead of read from another size's constants.
  int32_t w[5];
  wma_rec_init_window_recurrence(8, w);
  EXPECT_NEAR(w[0], std::sin(M_PI / 32) * (1 << 30), 1);
  EXPECT_NEAR(w[1], std::cos(M_PI / 32) * (1 << 30), 1);
  EXPECT_NEAR(w[4], std::sin(M_PI / 16) * 2147483647.0, 1);
  GeometryCore g(3, 1, 512);
  std::vector<int32_t> block(16, 1 << 20);
  wma_rec_apply_analysis_window(g.core(), block.data(), 8, 8, 8, 0);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(block[k], std::sin((k + 0.5) * M_PI / 16) * (1 << 20), 8) << k;
}

// The limit shortens the crossfade to 128 of the 256 samples and centres it: (256 - 128) / 2 = 64
// words are copied from the first block, 128 are blended, and the last 64 come from the second.
TEST(WmaExtWindow, OverlapBlocksModes) {
  GeometryCore g(3, 1, 2048);
  // Two 256-sample blocks, mode (1, 0, 1), an overlap limit leaving 128.
  g.core()->sampleRate = 12800;
  WmaCoreGeometry& geo = g.core()->geometry;
  geo.layerInFrame = geo.layerOverlapLimitOn = 1;
  geo.layerOverlapLimit = 1;  // 128 samples
  // The second block is zero, so the blend shows the first block's falling slope alone. The -1 in
  // the output exposes words that were not written.
  std::vector<int32_t> a(256, 1 << 20), b(256, 0), out(256, -1);
  ASSERT_EQ(wma_rec_overlap_blocks(g.core(), out.data(), a.data(), b.data(), nullptr, nullptr, 256, 256, 1, 0, 1, 1),
            WMA_OK);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 1 << 20) << "head " << i;
  for (int k = 0; k < 64; ++k) EXPECT_NEAR(out[64 + k], std::cos((k + 0.5) * M_PI / 256) * (1 << 20), 8) << k;
  for (int j = 0; j < 64; ++j) EXPECT_EQ(out[192 + j], 0) << "tail " << j;
  // Modes are checked: (0, 0, 1) is answered with a failure.
  EXPECT_EQ(wma_rec_overlap_blocks(g.core(), out.data(), a.data(), b.data(), nullptr, nullptr, 256, 256, 0, 0, 1, 0),
            WMA_E_FAIL);
}

// The count is the smallest over the channels, each made of its reconPos, the share of its marked
// subframe and less its skipLeft. Marks persist between calls, so channels may finish in different
// calls.
TEST(WmaDelivery, OutputCountVariantMarksFinishedSubframesAndCountsThem) {
  struct Case {
    const char* name;
    int32_t version;
    int32_t want;  // channel 0's count with its subframe marked
  } cases[] = {{"version 3: (prev + cur) / 2", 3, 100 + (512 + 1024) / 2 - 40},
               {"versions 1 and 2: right start - left start", 2, 100 + (1280 - 256) - 40}};
  for (const Case& c : cases) {
    GeometryCore g(c.version, 2, 2048);
    WmaCoreGeometry& geo = g.core()->geometry;
    geo.streamPhase = 1;
    for (int ch = 0; ch < 2; ++ch) {
      geo.reconPos[ch] = 100;
      geo.skipLeft[ch] = 40;
    }
    WmaChannel& ch0 = g.channel(0);
    ch0.prevSize = 512;
    ch0.curSize = 1024;
    ch0.geometry.leftOvlStart = 256;
    ch0.geometry.rightOvlStart = 1280;
    g.List({0});
    uint16_t count = 0;
    // Channel 1 has no finished subframe: its 100 - 40 is the smallest.
    wma_rec_compute_output_count_alt(g.core(), &count, 0);
    EXPECT_EQ(count, 60) << c.name;
    EXPECT_EQ(ch0.geometry.finishedMarked, 1u) << c.name;
    EXPECT_EQ(ch0.geometry.finishedStart, 256) << c.name;
    EXPECT_EQ(g.channel(1).geometry.finishedMarked, 0u) << c.name;
    EXPECT_EQ(geo.skipLeft[0], 40) << c.name << ": the drop is held, not taken";
    // Channel 1 marked with a larger share: channel 0's count, its mark kept,
    // is now the smallest.
    WmaChannel& ch1 = g.channel(1);
    ch1.prevSize = ch1.curSize = 2048;
    ch1.geometry.leftOvlStart = 0;
    ch1.geometry.rightOvlStart = 4000;
    g.List({1});
    // Channel 1 now stands at 100 + 2048 - 40 = 2108 in version 3 or 100 + 4000 - 40 = 4060 in
    // version 2, so channel 0 decides.
    wma_rec_compute_output_count_alt(g.core(), &count, 0);
    EXPECT_EQ(count, c.want) << c.name;
    EXPECT_EQ(ch0.geometry.finishedMarked, 1u) << c.name << ": an unlisted channel keeps its mark";
  }
}

// The averaged form must equal the plain overlap followed by a mean with the third block. That
// block alternates in sign and outgrows the other two, so sums of both signs occur and the
// rounding of negative ones matters.
TEST(WmaExtWindow, OverlapAveragedWithAThirdBlock) {
  GeometryCore g(3, 1, 2048);
  std::vector<int32_t> a(64), b(64), c(64), plain(64), averaged(64, 7);
  for (int i = 0; i < 64; ++i) {
    a[i] = (i + 1) * 1000;
    b[i] = -(i + 3) * 777;
    c[i] = (i % 2 ? -1 : 1) * (i * 12345 + 1);
  }
  ASSERT_EQ(wma_rec_overlap_blocks(g.core(), plain.data(), a.data(), b.data(), nullptr, nullptr, 64, 64, 1, 0, 0, 0),
            WMA_OK);
  ASSERT_EQ(wma_rec_overlap_blocks_averaged(g.core(), averaged.data(), a.data(), b.data(), c.data(), 64, 64, 0),
            WMA_OK);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(averaged[i], (plain[i] + c[i]) / 2) << i;  // halved toward zero
}

// A DST-IV equals a DCT-IV of the reversed input with every odd output negated, which is why the
// manual steps reverse the folded words before the transform and flip signs after it.
TEST(WmaExtWindow, WindowedFoldThenDst4) {
  // The same steps taken one by one give the same words.
  GeometryCore g(3, 1, 2048);
  const int n = 256;
  std::vector<int32_t> block(2 * n);
  // The unsigned product wraps and its top 20 bits are kept; less 2^19 this gives repeatable,
  // scattered values from -524288 to 524287.
  for (int i = 0; i < 2 * n; ++i) block[i] = static_cast<int32_t>((i * 2654435761u) >> 12) - (1 << 19);
  std::vector<int32_t> steps = block;
  ASSERT_EQ(wma_rec_window_fold_dst4(g.core(), block.data(), 512, n, 128, 0), 0);
  wma_rec_apply_analysis_window(g.core(), steps.data(), 512, n, 128, 0);
  wma_rec_fold_quarters(steps.data(), n);
  std::reverse(steps.begin(), steps.begin() + n);
  wma_dsp_dct4(steps.data(), 1 << 30, nullptr, n, wma_dsp_fft, nullptr);
  for (int i = 1; i < n; i += 2) steps[i] = -steps[i];
  // All 512 words are compared, so the half behind the 256 outputs must match as well.
  EXPECT_EQ(block, steps);
}

// The new order is Q2 reversed and negated, then Q1, Q0 and Q3, each reversed. The size passed is
// half the block, so 6 means 12 words in quarters of 3.
TEST(WmaExtWindow, QuarterPermutation) {
  // Quarters of 3 words: Q0 = 1 2 3, Q1 = 4 5 6, Q2 = 7 8 9, Q3 = 10 11 12.
  std::vector<int32_t> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  wma_rec_permute_quarters(block.data(), 6);
  EXPECT_EQ(block, (std::vector<int32_t>{-9, -8, -7, 6, 5, 4, 3, 2, 1, 12, 11, 10}));
  std::vector<int32_t> wraps = {0, 0, INT32_MIN, 0};
  wma_rec_permute_quarters(wraps.data(), 2);  // -rev(Q2) = -(-2^31) wraps
  EXPECT_EQ(wraps, (std::vector<int32_t>{INT32_MIN, 0, 0, 0}));
  // An odd size has no whole quarters, and the block must come back unchanged.
  std::vector<int32_t> odd = {1, 2, 3, 4, 5, 6};
  wma_rec_permute_quarters(odd.data(), 3);
  EXPECT_EQ(odd, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
