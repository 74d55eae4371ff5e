// PCM output: the channel matrix (panning, the low-frequency channel, the
// client matrix), mixing with its gain, and retrieval's conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wma_decoder.h"
#include "wma_pcm_output.h"
#include "wma_result.h"

namespace {

// Checks integer output arithmetic against values worked out independently in floating point.
// Matrix owns the coefficient rows and the row-pointer arrays the builder writes through; the
// pointers refer to this object's own vectors, so a copy would still point at the original's rows.
// The decoder tests instead set up the matrix held in a WmaDecoder and then mix through it, in
// that order. The rate tests pack samples with Interleave16, convert them in place and read them
// back with Sample16, handing phase and last from call to call because both carry the stream
// across block boundaries.
struct Matrix {
  std::vector<std::vector<int32_t>> q23;
  std::vector<std::vector<float>> rows;
  std::vector<int32_t*> q23Rows;
  std::vector<float*> floatRows;
  Matrix(uint32_t k, uint32_t n) : q23(k, std::vector<int32_t>(n)), rows(k, std::vector<float>(n)) {
    for (uint32_t o = 0; o < k; ++o) {
      q23Rows.push_back(q23[o].data());
      floatRows.push_back(rows[o].data());
    }
  }
  int32_t Build(uint32_t n, uint32_t m, uint32_t k, uint32_t q) {
    return wma_mix_build_matrix(n, m, k, q, q23Rows.data(), floatRows.data());
  }
};

// Q23 puts 1.0 at 2^23 = 8388608 and rounds to nearest, so an int32_t result holds magnitudes
// below 256. The largest value converted here is under 1.
int32_t ToQ23(double v) { return static_cast<int32_t>(std::lround(v * 8388608.0)); }

TEST(ChannelMatrixTest, FiveOneToStereoSharesTheCentreAndTheLowFrequencies) {
  Matrix mx(2, 6);
  ASSERT_EQ(mx.Build(6, 0x3F, 2, 0x3), WMA_OK);
  // Channels of 0x3F: FL, FR, C, LFE, BL, BR. Row sums before the division:
  // 1 (own side) + cos 45 (centre) + sin 58.5 + sin 31.5 (the back pair
  // between 30 and 330 degrees, through 180).
  const double deg = M_PI / 180;
  // The left row sums to about 1 + 0.7071 + 0.8526 + 0.5225 = 3.0822. The right row has the same
  // sum because the back pair swaps its sines and cosines.
  double s = 1 + std::cos(45 * deg) + std::sin(58.5 * deg) + std::sin(31.5 * deg);
  // Each share is rounded to thousandths before the low-frequency weight joins: 1 / 3.0822 gives
  // 0.324, then 0.324 x 2 / 2.2 = 0.2945. The five shares fill 2 / 2.2 of the row and the LFE the
  // other 0.2 / 2.2, so a row still totals 1.
  auto share = [&](double x) { return std::round(1000 * x / s) / 1000 * 2 / 2.2; };
  const double want[2][6] = {
      {share(1), 0, share(std::cos(45 * deg)), 0.2 / 2.2, share(std::sin(58.5 * deg)), share(std::sin(31.5 * deg))},
      {0, share(1), share(std::sin(45 * deg)), 0.2 / 2.2, share(std::cos(58.5 * deg)), share(std::cos(31.5 * deg))},
  };
  // The slack of 2 is in Q23 units, about 2.4e-7, and only absorbs rounding differences between
  // the double and integer paths. A skipped thousandths step would miss by far more.
  for (int o = 0; o < 2; ++o)
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(mx.q23[o][i], ToQ23(want[o][i]), 2) << "output " << o << " input " << i;
  EXPECT_EQ(mx.q23[0][2], mx.q23[1][2]);
  EXPECT_EQ(mx.q23[0][3], ToQ23(0.2 / 2.2));
}

TEST(ChannelMatrixTest, LayoutCases) {
  {
    SCOPED_TRACE("mono to stereo: the centre between both fronts, normalised to 1");
    Matrix mx(2, 1);
    ASSERT_EQ(mx.Build(1, 0x4, 2, 0x3), WMA_OK);
    EXPECT_EQ(mx.q23[0][0], WMA_MIX_ONE);
    EXPECT_EQ(mx.q23[1][0], WMA_MIX_ONE);
  }
  {
    SCOPED_TRACE("stereo to mono: one output speaker takes both");
    Matrix mx(1, 2);
    ASSERT_EQ(mx.Build(2, 0x3, 1, 0x4), WMA_OK);
    // The halves add up to exactly one, so two full-scale inputs in phase cannot push the single
    // output past full scale.
    EXPECT_EQ(mx.q23[0][0], WMA_MIX_ONE / 2);
    EXPECT_EQ(mx.q23[0][1], WMA_MIX_ONE / 2);
  }
  {
    SCOPED_TRACE("5.1 with back speakers to 5.1 with side speakers: the LFE passes alone");
    Matrix mx(6, 6);
    // The masks 0x3F and 0x60F differ only in the surround pair, bits 4 and 5 against bits 9 and
    // 10. Bit 3 is the fourth set bit in both, so the LFE is index 3 on either side. The loop
    // checks its whole row and its whole column: nothing leaks in, and nothing leaks out.
    ASSERT_EQ(mx.Build(6, 0x3F, 6, 0x60F), WMA_OK);
    for (int o = 0; o < 6; ++o) {
      EXPECT_EQ(mx.q23[o][3], o == 3 ? WMA_MIX_ONE : 0) << "output " << o;
      EXPECT_EQ(mx.q23[3][o], o == 3 ? WMA_MIX_ONE : 0) << "input " << o;
    }
  }
  {
    SCOPED_TRACE("stereo to 2.1: the LFE output stays silent");
    Matrix mx(3, 2);
    // Outputs follow the set bits of the mask in ascending order, so 0xB (bits 0, 1 and 3) puts
    // the LFE at row 2, not row 3.
    ASSERT_EQ(mx.Build(2, 0x3, 3, 0xB), WMA_OK);
    EXPECT_EQ(mx.q23[2][0], 0);
    EXPECT_EQ(mx.q23[2][1], 0);
    EXPECT_EQ(mx.q23[0][0], WMA_MIX_ONE);
  }
  {
    SCOPED_TRACE("the 5-channel layouts 0x607 and 0x37 map one to one");
    Matrix mx(5, 5);
    ASSERT_EQ(mx.Build(5, 0x607, 5, 0x37), WMA_OK);
    for (int o = 0; o < 5; ++o)
      for (int i = 0; i < 5; ++i) EXPECT_EQ(mx.q23[o][i], o == i ? WMA_MIX_ONE : 0);
  }
  Matrix mx(2, 6);
  EXPECT_EQ(mx.Build(6, 0x1F, 2, 0x3), WMA_E_INVALIDARG);   // 5 bits for 6 channels
  EXPECT_EQ(mx.Build(1, 0x8, 2, 0x3), WMA_E_UNSUPPORTED);   // only the LFE coded
  EXPECT_EQ(mx.Build(2, 0x3, 1, 0x8), WMA_E_UNSUPPORTED);   // only the LFE wanted
  // 0x1001 has two bits for two channels, so it gets past the bit-count check that refuses 0x1F
  // above, and the result is a different code.
  EXPECT_EQ(mx.Build(2, 0x1001, 2, 0x3), WMA_E_UNSUPPORTED);  // beyond the 11 speakers
  EXPECT_EQ(mx.Build(0, 0, 2, 0x3), WMA_E_UNSUPPORTED);
}

TEST(ChannelMatrixTest, ClientMatrixInDecibelsAndTheMute) {
  WmaDecoder* d = wma_dec_create();
  ASSERT_NE(d, nullptr);
  // Two inputs to two outputs; entry (o, i) at [i x 2 + o].
  const int32_t client[4] = {0, static_cast<int32_t>(0x80000000u), -6 * 65536, 20 * 65536};
  // Entries are decibels in 1/65536 steps, with the most negative int32_t as the mute. Index 2 is
  // input 1 to output 0: -6 dB gives 10^(-0.3) = 0.501. Index 3 is input 1 to output 1: 20 dB
  // gives 10. Client rows are not normalised, which is why a coefficient of ten survives.
  ASSERT_EQ(wma_mix_setup_matrix(d, client, 2, 0x3, 2, 0x3), WMA_OK);
  EXPECT_EQ(d->clientMatrix, 1u);
  EXPECT_EQ(d->matrixQ23[0][0], WMA_MIX_ONE);
  EXPECT_EQ(d->matrixQ23[1][0], 0);  // muted
  EXPECT_EQ(d->matrixQ23[0][1], ToQ23(std::pow(10.0, -6 / 20.0)));
  EXPECT_EQ(d->matrixQ23[1][1], 10 * WMA_MIX_ONE);
  wma_dec_destroy(d);
}

TEST(ChannelMatrixTest, MixingInPlaceWithTheEnergyGain) {
  WmaDecoder* d = wma_dec_create();
  ASSERT_NE(d, nullptr);
  // A null client matrix selects the built one, here 0.5 from each side.
  ASSERT_EQ(wma_mix_setup_matrix(d, nullptr, 2, 0x3, 1, 0x4), WMA_OK);
  std::vector<int32_t> left = {1000, -3000, 7}, right = {1000, 1000, 8};
  int32_t* channels[] = {left.data(), right.data()};
  ASSERT_EQ(wma_mix_apply(d, channels, 2, 3, 1, 32767), WMA_OK);
  // The mono result replaces the first channel's buffer. (7 + 8) / 2 = 7.5 comes out as 7, and the
  // samples are stored without the gain, which is only reported in matrixGain.
  EXPECT_EQ(left, (std::vector<int32_t>{1000, -1000, 7}));
  double in = 2e6 + 9e6 + 1e6 + 49 + 64, out = 1e6 + 1e6 + 49;
  // The gain is the square root of input energy over output energy, about sqrt(6) = 2.449 here. It
  // restores the loudness lost where the opposed second samples partly cancel.
  EXPECT_NEAR(d->matrixGain, std::sqrt(in / out), 1e-5);
  // A gain that would take the peak past the largest sample is held at 98 %.
  left = {1000, 1000};
  right = {1000, 1000};
  ASSERT_EQ(wma_mix_apply(d, channels, 2, 2, 1, 1200), WMA_OK);
  // Energy alone asks for sqrt(4e6 / 2e6) = 1.414, which would lift the peak of 1000 to 1414, over
  // the limit of 1200. The held value is 1200 / 1000 x 0.98 = 1.176, and nothing of the previous
  // call's 2.449 remains in it.
  EXPECT_NEAR(d->matrixGain, 1.2 * 0.98, 1e-6);
  ASSERT_EQ(wma_mix_apply(d, channels, 2, 2, 0, 1200), WMA_OK);
  EXPECT_EQ(d->matrixGain, 1.0f);
  wma_dec_destroy(d);
}

// Both channels need the same length, no greater than frames. The zeroed tail is spare capacity,
// needed because the converters write their output into the same buffer.
std::vector<uint8_t> Interleave16(const std::vector<int32_t>& a, const std::vector<int32_t>& b, size_t frames) {
  std::vector<uint8_t> pcm(frames * 4, 0);
  for (size_t t = 0; t < a.size(); ++t) {
    int16_t x = static_cast<int16_t>(a[t]), y = static_cast<int16_t>(b[t]);
    std::memcpy(&pcm[4 * t], &x, 2);
    std::memcpy(&pcm[4 * t + 2], &y, 2);
  }
  return pcm;
}

// The index counts samples, not frames: in stereo, 2 x j is the left sample of frame j and 2 x j +
// 1 the right.
int16_t Sample16(const std::vector<uint8_t>& pcm, size_t index) {
  int16_t v;
  std::memcpy(&v, &pcm[2 * index], 2);
  return v;
}

TEST(RateConversionTest, FortyEightToFortyFourPointOneCountsAndFollowsTheSignal) {
  // 160 : 147; every call gives (n x 147 - p) / 160 + 1 outputs, p carried.
  const uint32_t I = 160, O = 147;
  uint32_t phase = 0;
  int32_t last[2] = {-10, 15};  // the ramps continued one sample back
  int64_t produced = 0;
  int64_t inputs = 0;
  const uint32_t blocks[] = {1024, 1000, 7, 1};
  for (uint32_t n : blocks) {
    // The ramps run on across blocks through inputs. After 2032 frames the steeper one reaches -15
    // x 2031 = -30465, still inside 16 bits, so the cast in Interleave16 loses nothing.
    std::vector<int32_t> up(n), down(n);
    for (uint32_t t = 0; t < n; ++t) {
      up[t] = static_cast<int32_t>(10 * (inputs + t));
      down[t] = static_cast<int32_t>(-15 * (inputs + t));
    }
    std::vector<uint8_t> pcm = Interleave16(up, down, 1100);
    uint32_t count = n;
    uint32_t p = phase;
    ASSERT_EQ(wma_pcm_resample(pcm.data(), 2, 2, &count, 1100, I, O, &phase, last), WMA_OK);
    // The first block gives 1024 x 147 / 160 + 1 = 941 outputs and leaves a phase of 941 x 160 -
    // 1024 x 147 = 32, so the next gives (147000 - 32) / 160 + 1 = 919. The formula is unsigned
    // and holds only while p is at most n x 147, which these block sizes keep true.
    EXPECT_EQ(count, (n * O - p) / I + 1) << "block of " << n;
    for (uint32_t j = 0; j < count; ++j) {
      // Output J sits J x 160 / 147 inputs after x[-1] of the first call.
      double position = static_cast<double>(produced + j) * I / O - 1;
      EXPECT_NEAR(Sample16(pcm, 2 * j), 10 * position, 1.0) << "output " << produced + j;
      EXPECT_NEAR(Sample16(pcm, 2 * j + 1), -15 * position, 1.0) << "output " << produced + j;
    }
    // Running totals keep the expected position on one time line, so a phase or last sample lost
    // between calls shows up as a jump at the block edge.
    produced += count;
    inputs += n;
    EXPECT_EQ(last[0], up[n - 1]);
  }
}

TEST(RateConversionTest, SingleFramesGiveOneFortySevenPerOneSixty) {
  uint32_t phase = 0;
  int32_t last[1] = {0};
  uint32_t total = 0, silent = 0;
  for (int call = 0; call < 160; ++call) {
    uint8_t pcm[4] = {1, 0, 0, 0};
    uint32_t count = 1;
    ASSERT_EQ(wma_pcm_resample(pcm, 1, 2, &count, 2, 160, 147, &phase, last), WMA_OK);
    total += count;
    silent += count == 0;
  }
  // Outputs 0..147 sit at inputs -1 .. 159 (x 160 / 147): the last one
  // lands on the last input, and the next is a whole input step away.
  EXPECT_EQ(total, 148u);
  // Each call yields one output or none. An output adds 160 - 147 = 13 to the phase and a silent
  // call takes 147 off, so 148 x 13 - 12 x 147 = 160, the phase checked next.
  EXPECT_EQ(silent, 12u);
  EXPECT_EQ(phase, 160u);
  uint8_t pcm[8] = {};
  uint32_t count = 4;
  // Four frames cannot fit a stated capacity of three, so the call must be refused rather than
  // write beyond it.
  EXPECT_EQ(wma_pcm_resample(pcm, 1, 2, &count, 3, 147, 160, &phase, last), WMA_E_INVALIDARG);
}

TEST(RateConversionTest, DoublingCarriesTheLastSample) {
  int32_t last[2] = {0, 0};
  // Each input yields two outputs: the midpoint with its predecessor, then the input itself. The
  // first midpoint uses the zeros in last, (0 + 100) / 2 = 50.
  std::vector<uint8_t> pcm = Interleave16({100, 200, 300}, {-2, -4, -6}, 6);
  uint32_t count = 3;
  ASSERT_EQ(wma_pcm_double(pcm.data(), 2, 2, &count, 6, last), WMA_OK);
  ASSERT_EQ(count, 6u);
  const int16_t left[] = {50, 100, 150, 200, 250, 300};
  const int16_t right[] = {-1, -2, -3, -4, -5, -6};
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(Sample16(pcm, 2 * j), left[j]) << j;
    EXPECT_EQ(Sample16(pcm, 2 * j + 1), right[j]) << j;
  }
  pcm = Interleave16({400}, {-8}, 2);
  count = 1;
  // The carried samples are now 300 and -6, giving (300 + 400) / 2 = 350 and (-6 - 8) / 2 = -7.
  // Without the carry, a click would appear at each block edge.
  ASSERT_EQ(wma_pcm_double(pcm.data(), 2, 2, &count, 2, last), WMA_OK);
  EXPECT_EQ(Sample16(pcm, 0), 350);
  EXPECT_EQ(Sample16(pcm, 1), -7);
  EXPECT_EQ(Sample16(pcm, 2), 400);
  count = 2;
  EXPECT_EQ(wma_pcm_double(pcm.data(), 2, 2, &count, 3, last), WMA_E_INVALIDARG);
  count = 1;
  // Capacity is ample in this call and the next, so what is refused is the sample width of 0 or 5
  // bytes.
  EXPECT_EQ(wma_pcm_double(pcm.data(), 2, 0, &count, 8, last), WMA_E_INVALIDARG);
  uint32_t phase = 0;
  EXPECT_EQ(wma_pcm_resample(pcm.data(), 2, 5, &count, 8, 160, 147, &phase, last), WMA_E_INVALIDARG);
}

TEST(RateConversionTest, SixteenBitConversionOfThreeByteSamples) {
  uint8_t pcm[9] = {0x56, 0x34, 0x12, 0xAA, 0xCB, 0xED, 0xFF, 0xFF, 0x7F};  // 0x123456, -0x123456, 0x7FFFFF
  // The samples are little-endian and shrink in place from 9 bytes to 6. The low byte is dropped
  // without rounding: -0x123456 is 0xEDCBAA, whose top half 0xEDCB is -0x1235, and 0x7FFFFF stays
  // at 0x7FFF instead of overflowing.
  wma_pcm_to_16bit(pcm, 3, 3, 24);
  int16_t out[3];
  std::memcpy(out, pcm, 6);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -0x1235);
  EXPECT_EQ(out[2], 0x7FFF);
}

}  // namespace
