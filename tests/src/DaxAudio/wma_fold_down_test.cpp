// Stereo fold-down: the matrix from channel masks, the reduced rows, the
// surround filter and delay lines across blocks, the limiter, the mixers and
// the PCM conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wma_fold_down.h"
#include "wma_result.h"

namespace {

// Exercises the fold-down from building its matrix to writing PCM. Setup turns a channel mask into
// left, right and surround rows; a mix then delays the front rows, filters the surround and limits
// the sum, or skips those steps when the layout has no surround. Filter history, delay lines and
// limiter gain live in the fold object and carry over from block to block, so tests that need a
// fresh start use a new fixture. Expected samples come from the matrix rows or a direct
// convolution.
const double kFoldG3 = 0.7079457843841379;
// This is 10^(-15/20), a cut of 15 dB; the constant above is 10^(-3/20), a cut of 3 dB.
const double kFoldG15 = 0.1778279410038923;

struct FoldFixture {
  FoldFixture() { wma_fold_init(&fold); }
  ~FoldFixture() { wma_fold_free(&fold); }
  // The 40 is the half length n: it gives a surround filter of 2 x 40 + 1 = 81 taps and front
  // delay lines of 40 samples. The result is returned unchecked so that refusals can be tested
  // too.
  int32_t Setup(uint32_t channels, uint32_t mask, uint32_t rate = 48000, uint32_t block = 1000, float peak = 32767.0f) {
    WmaFoldPcmFormat f = {rate, channels, mask, 16, 2, 0};
    return wma_fold_setup(&fold, 40, rate, block, &f, peak);
  }
  // The matrix is stored row by row; row 0 is left, 1 right and 2 surround, and columns follow the
  // input channels.
  float Row(uint32_t row, uint32_t input) const { return fold.matrix[row * fold.inputs + input]; }
  WmaFoldDown fold;
};

TEST(WmaFoldDown, MatrixFromMasks) {
  struct Case {
    const char* name;
    uint32_t inputs, outputs, inMask, outMask;
    // Columns follow the set mask bits from the lowest up, so in 0x130 the back centre is column
    // 2. Rows that blend several inputs still sum to 1: 0.962 + 0.038, or 0.586 + 0.414.
    std::vector<float> expected;  // outputs x inputs
  } cases[] = {
      {"5.1 into 5.1 is the identity", 6, 6, 0x3F, 63,
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
      {"sides fold onto the backs", 6, 6, 0x60F, 63,
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
      {"a centre alone lands in the centre row", 1, 6, 0x4, 63, {0, 0, 1, 0, 0, 0}},
      {"low-frequency without an output feeds every row", 6, 5, 0x3F, 0x37,
       {0.962f, 0, 0, 0.038f, 0, 0, 0, 0.962f, 0, 0.038f, 0, 0, 0, 0, 0.962f, 0.038f, 0, 0,
        0, 0, 0, 0.038f, 0.962f, 0, 0, 0, 0, 0.038f, 0, 0.962f}},
      {"a back centre between the backs", 3, 2, 0x130, 0x30, {0.586f, 0, 0.414f, 0, 0.586f, 0.414f}},
  };
  for (const Case& c : cases) {
    // The -1 fill exposes entries the builder fails to write, zeros included.
    std::vector<float> m(c.inputs * c.outputs, -1.0f);
    ASSERT_EQ(wma_fold_build_matrix(c.inputs, c.outputs, c.inMask, c.outMask, m.data()), WMA_OK) << c.name;
    for (size_t k = 0; k < m.size(); ++k) EXPECT_NEAR(m[k], c.expected[k], 1e-6) << c.name << " entry " << k;
  }
}

TEST(WmaFoldDown, MatrixRefusals) {
  struct Case {
    const char* name;
    uint32_t inputs, outputs, inMask, outMask;
    int32_t result;
  } cases[] = {
      {"33 inputs", 33, 6, 0x3F, 63, WMA_E_INVALIDARG},
      {"more mask bits than channels", 2, 6, 0x7, 63, WMA_E_INVALIDARG},
      {"an unplaced speaker in one layout", 3, 2, 0x803, 0x3, WMA_E_UNSUPPORTED},
      {"no channels", 0, 2, 0, 3, WMA_E_INVALIDARG},
  };
  std::vector<float> m(64 * 64);
  for (const Case& c : cases)
    EXPECT_EQ(wma_fold_build_matrix(c.inputs, c.outputs, c.inMask, c.outMask, m.data()), c.result) << c.name;
  // The same unplaced speaker in both layouts passes through.
  ASSERT_EQ(wma_fold_build_matrix(3, 3, 0x803, 0x803, m.data()), WMA_OK);
  EXPECT_FLOAT_EQ(m[2 * 3 + 2], 1.0f);
}

TEST(WmaFoldDown, FiveOneReducesToLeftRightAndSurround) {
  FoldFixture f;
  ASSERT_EQ(f.Setup(6, 0x3F), WMA_OK);
  // The divisor counts kFoldG3 twice but row 0 uses it once, for the centre, so that row sums to
  // 1.886 / 2.594 = 0.727 and not to 1.
  double n = 1.0 + kFoldG3 + kFoldG3 + kFoldG15;
  EXPECT_NEAR(n, 2.5937, 1e-4);
  EXPECT_NEAR(f.Row(0, 0), 1.0 / n, 1e-6);
  EXPECT_NEAR(f.Row(0, 2), kFoldG3 / n, 1e-6);
  EXPECT_NEAR(f.Row(0, 3), kFoldG15 / n, 1e-6);
  EXPECT_EQ(f.Row(0, 1), 0.0f);
  EXPECT_NEAR(f.Row(1, 1), 1.0 / n, 1e-6);
  EXPECT_NEAR(f.Row(1, 2), kFoldG3 / n, 1e-6);
  EXPECT_FLOAT_EQ(f.Row(2, 4), 0.5f);
  EXPECT_FLOAT_EQ(f.Row(2, 5), 0.5f);
  EXPECT_EQ(f.fold.surroundSilent, 0u);
  // The limiter's constants for a 16-bit peak at 48 kHz.
  EXPECT_FLOAT_EQ(f.fold.limitLevel, 32757.0f);
  EXPECT_FLOAT_EQ(f.fold.kneeThreshold, 0.92f * 32767.0f);
  EXPECT_GE(f.fold.kneeEnd, 32767.0f);
  // The time constants span 4800 samples (100 ms) and 24000 samples (500 ms) at 48 kHz; after that
  // many samples exp(-2.2), about 11 %, of a step remains.
  EXPECT_NEAR(f.fold.attack, 1.0 - std::exp(-2.2 / 4800.0), 1e-9);
  EXPECT_NEAR(f.fold.release, 1.0 - std::exp(-2.2 / 24000.0), 1e-9);
  EXPECT_EQ(f.fold.capacity, 1000u);
  EXPECT_EQ(f.fold.surround.tapCount, 81);
  EXPECT_EQ(f.fold.left.length, 40u);
  EXPECT_EQ(f.fold.state, 1u);
}

TEST(WmaFoldDown, SetupRefusesAndASecondSetupReplacesTheFirst) {
  FoldFixture f;
  EXPECT_EQ(f.Setup(1, 0x4), WMA_E_INVALIDARG);
  EXPECT_EQ(f.Setup(33, 0x3F), WMA_E_INVALIDARG);
  EXPECT_EQ(f.Setup(6, 0x3F, 48000, 0), WMA_E_INVALIDARG);
  EXPECT_EQ(f.Setup(6, 0x3F, 48000, 100001), WMA_E_INVALIDARG);
  // The state is 1 after refused setups as well as after a good one, so it does not tell whether a
  // setup succeeded.
  EXPECT_EQ(f.fold.state, 1u);
  ASSERT_EQ(f.Setup(6, 0x3F), WMA_OK);
  ASSERT_EQ(f.Setup(2, 0x3, 44100, 256), WMA_OK);
  EXPECT_EQ(f.fold.capacity, 256u);
  EXPECT_EQ(f.fold.surroundSilent, 1u);
}

// The filter run and the delay lines give the same samples whatever the
// block sizes, and equal a direct antisymmetric convolution delayed by n.
TEST(WmaFoldDown, FilterAndDelayRunAcrossBlocks) {
  FoldFixture f;
  ASSERT_EQ(f.Setup(6, 0x3F, 48000, 64), WMA_OK);
  const int n = 40;
  std::vector<float> input(700);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.05 * i) + 0.3 * std::cos(0.31 * i));
  std::vector<float> filtered = input, delayed = input;
  // The sizes add up to 700 and fall below, on and above the delay of 40 and the capacity of 64,
  // so history is carried over in blocks both shorter and longer than itself.
  const uint32_t blocks[] = {1, 63, 64, 200, 7, 39, 40, 41, 245};
  size_t at = 0;
  for (uint32_t b : blocks) {
    wma_fold_fir_run_antisym(&f.fold, filtered.data() + at, b);
    uint32_t out = 0;
    wma_fold_delay_run(&f.fold.left, delayed.data() + at, b, &out);
    EXPECT_EQ(out, b);
    at += b;
  }
  ASSERT_EQ(at, input.size());
  const float* c = f.fold.surround.coefs;
  for (size_t i = 0; i < input.size(); ++i) {
    double direct = 0.0;
    for (int j = 0; j < n; ++j) {
      // Tap j pairs input i - 80 + j with i - j. The pairs mirror around i - 40, whose own weight
      // is zero, so the filter is centred on the same delay as the front lines. Inputs before the
      // start count as 0.
      long a = static_cast<long>(i) - 2 * n + j, b = static_cast<long>(i) - j;
      direct += c[j] * ((a >= 0 ? input[a] : 0.0f) - (b >= 0 ? input[b] : 0.0f));
    }
    ASSERT_NEAR(filtered[i], direct, 1e-5) << "sample " << i;
    ASSERT_EQ(delayed[i], i >= static_cast<size_t>(n) ? input[i - n] : 0.0f) << "sample " << i;
  }
}

TEST(WmaFoldDown, LimiterHoldsLoudBlocksAndPassesQuietOnes) {
  FoldFixture f;
  ASSERT_EQ(f.Setup(6, 0x3F, 48000, 1000), WMA_OK);
  // A full-scale front-left and centre square: the fold exceeds the peak and
  // the limiter brings every sample under the limit level.
  std::vector<float> in(6 * 1000), out(2 * 1000);
  for (int i = 0; i < 1000; ++i) {
    float v = (i / 50) % 2 ? 32767.0f : -32767.0f;
    // Row 0 alone gives 0.727 x 32767 = 23823, below the knee at 0.92 x 32767 = 30146, so it takes
    // the filtered surround to bring the gain down.
    for (int ch = 0; ch < 6; ++ch) in[6 * i + ch] = v;
  }
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(wma_fold_mix_float(&f.fold, 1000, in.data(), out.data()), WMA_OK);
    for (float v : out) ASSERT_LE(std::fabs(v), f.fold.limitLevel * 1.0001f);
  }
  EXPECT_LT(f.fold.currentGain, 1.0f);
  // A quiet block after gain recovery passes at unity: the left output is the
  // left row delayed by n (the surround silent here).
  FoldFixture q;
  ASSERT_EQ(q.Setup(6, 0x3F, 48000, 1000), WMA_OK);
  for (int i = 0; i < 1000; ++i)
    for (int ch = 0; ch < 6; ++ch) in[6 * i + ch] = ch == 0 ? 100.0f * std::sin(0.01f * i) : 0.0f;
  ASSERT_EQ(wma_fold_mix_float(&q.fold, 1000, in.data(), out.data()), WMA_OK);
  // The first 40 frames are skipped because the delay line is still giving out its initial zeros.
  for (int i = 40; i < 1000; ++i)
    ASSERT_NEAR(out[2 * i], q.Row(0, 0) * in[6 * (i - 40)], 1e-3) << "frame " << i;
  EXPECT_EQ(q.fold.currentGain, 1.0f);
}

TEST(WmaFoldDown, SilentSurroundMixesWithoutFilterOrLimiter) {
  FoldFixture f;
  ASSERT_EQ(f.Setup(2, 0x3), WMA_OK);
  ASSERT_EQ(f.fold.surroundSilent, 1u);
  // Rows 0 and 1 straight through, no delay, even beyond the limit; the block
  // may be converted in place.
  std::vector<float> buf = {40000.0f, -1.0f, 2.0f, 3.0f};
  ASSERT_EQ(wma_fold_mix_block(&f.fold, 2, buf.data(), buf.data()), WMA_OK);
  EXPECT_FLOAT_EQ(buf[0], 40000.0f * f.Row(0, 0));
  EXPECT_FLOAT_EQ(buf[1], -1.0f * f.Row(1, 1));
  EXPECT_FLOAT_EQ(buf[2], 2.0f * f.Row(0, 0));
  // One frame over the capacity of 1000 is refused; buf holds just two frames, so the check has to
  // come before any sample is touched.
  EXPECT_EQ(wma_fold_mix_block(&f.fold, 1001, buf.data(), buf.data()), WMA_E_INVALIDARG);
}

TEST(WmaFoldDown, PcmConversions) {
  struct Case {
    const char* name;
    uint32_t bits, bytes, type;
    std::vector<uint8_t> bytesIn;
    std::vector<float> floats;
  } cases[] = {
      {"16-bit", 16, 2, WMA_FOLD_PCM16, {0x00, 0x40, 0x00, 0x80}, {0.5f, -1.0f}},
      {"8-bit unsigned", 8, 1, WMA_FOLD_PCM8, {0xC0, 0x00}, {0.5f, -1.0f}},
      {"24-bit packed", 24, 3, WMA_FOLD_PCM24_PACKED, {0x00, 0x00, 0x40, 0x00, 0x00, 0x80}, {0.5f, -1.0f}},
      {"32-bit", 32, 4, WMA_FOLD_PCM32, {0, 0, 0, 0x40, 0, 0, 0, 0x80}, {0.5f, -1.0f}},
      {"20 bits in 4 bytes", 20, 4, WMA_FOLD_PCM_OTHER, {0, 0, 0, 0x40, 0, 0, 0, 0xC0}, {0.5f, -0.5f}},
  };
  // Input is divided by the container's full scale: 0x4000 / 32768 = 0.5, and 8-bit first loses
  // its offset, (192 - 128) / 128 = 0.5. The 20-bit case shows that valid bits sit at the top of
  // the container.
  for (const Case& c : cases) {
    WmaFoldPcmFormat format = {48000, 2, 3, c.bits, c.bytes, 0};
    WmaFoldPcmDescriptor d;
    wma_fold_pcm_describe(&format, &d);
    EXPECT_EQ(d.sampleType, c.type) << c.name;
    std::vector<float> floats(2);
    wma_fold_pcm_to_float(&d, c.bytesIn.data(), floats.data(), 2);
    EXPECT_FLOAT_EQ(floats[0], c.floats[0]) << c.name;
    EXPECT_FLOAT_EQ(floats[1], c.floats[1]) << c.name;
  }
  WmaFoldPcmFormat format = {48000, 2, 3, 16, 2, 0};
  WmaFoldPcmDescriptor d;
  wma_fold_pcm_describe(&format, &d);
  const float values[] = {0.5f, -1.0f, 1.5f, -2.0f};
  uint8_t out[8];
  // Output scales by 32767 and drops the fraction: 0.5 gives 16383.5, stored as 16383, and -1.0
  // gives -32767. The last argument turns clipping on, and the count is in samples, not frames.
  wma_fold_float_to_pcm(&d, out, values, 4, 1);
  int16_t s[4];
  memcpy(s, out, 8);
  EXPECT_EQ(s[0], 16383);
  EXPECT_EQ(s[1], -32767);
  EXPECT_EQ(s[2], 32767);
  EXPECT_EQ(s[3], -32768);
  // Without clipping the code wraps in its container; no undefined conversion.
  wma_fold_float_to_pcm(&d, out, values, 4, 0);
  memcpy(s, out, 8);
  // 1.5 x 32767 = 49150.5 is cut to 49150, which wraps to -16386 in 16 bits.
  EXPECT_EQ(s[2], static_cast<int16_t>(49150 - 65536));
}

TEST(WmaFoldDown, PcmMixerFoldsFiveOneBlocks) {
  FoldFixture f;
  WmaFoldPcmFormat format = {44100, 6, 0x3F, 16, 2, 0};
  ASSERT_EQ(wma_fold_setup_pcm(&f.fold, 40, 44100, 300, &format, 32767.0f), WMA_OK);
  std::vector<int16_t> in(6 * 1000, 0), out(2 * 1000, 0);
  for (int i = 0; i < 1000; ++i) in[6 * i] = static_cast<int16_t>(8000.0 * std::sin(0.02 * i));
  // 1000 frames pass through a capacity of 300 in one call, where wma_fold_mix_block refuses a
  // block over its capacity.
  ASSERT_EQ(wma_fold_mix_pcm(&f.fold, 1000, reinterpret_cast<const uint8_t*>(in.data()),
                             reinterpret_cast<uint8_t*>(out.data())),
            WMA_OK);
  for (int i = 40; i < 1000; ++i) {
    double expected = f.Row(0, 0) * in[6 * (i - 40)];
    // The margin of 1.5 covers the dropped fraction and the small mismatch between dividing by
    // 32768 on input and scaling by 32767 on output.
    ASSERT_NEAR(out[2 * i], expected, 1.5) << "frame " << i;
    ASSERT_EQ(out[2 * i + 1], 0) << "frame " << i;
  }
}

}  // namespace
