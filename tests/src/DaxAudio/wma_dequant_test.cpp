// Version-3 inverse quantisation: fraction-bit bases, band dequantisation,
// headroom normalisation and the exponent shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "wma_band_tables.h"
#include "wma_dequant.h"
#include "wma_fixed.h"
#include "wma_result.h"

namespace {

// Checks the integer arithmetic that turns band levels in dB into scaled 32-bit coefficients. The
// quietest level sets the fraction bits, the loudest sets the gain, and dequantisation scales the
// bands in place. Headroom normalisation then shifts channels towards a target bit and adds the
// shift to an exponent. Steps within a test often reuse a buffer the previous call changed, so
// their order matters.
TEST(FracBaseTest, TheListedLevels) {
  // The expected values fit (level - 1) / 6 held between 0 and 30: 13 gives 2, 186 gives 30, and
  // 187 would give 31 but stops at 30.
  const int32_t cases[][2] = {{-5, 0}, {0, 0}, {1, 0}, {6, 0}, {7, 1}, {13, 2}, {186, 30}, {187, 30}, {500, 30}};
  for (const auto& c : cases) EXPECT_EQ(wma_rec_frac_base_for_level(c[0]), c[1]) << c[0] << " dB";
}

TEST(GainFormatTest, QuietestBandSetsTheBaseLoudestTheGain) {
  EXPECT_EQ(wma_rec_band_level(3, 40, 10, 7, 2), 3 + 40 - 6);
  const int32_t levels[] = {20, 7, 13};
  int32_t base = -1, peak = 0;
  uint64_t gain = 0;
  wma_rec_gain_format(levels, 3, &base, &gain, &peak);
  EXPECT_EQ(base, 1);
  EXPECT_EQ(peak, 20);
  EXPECT_EQ(gain, wma_rec_db_to_fixed(20, 1));
  // A count of 0 still writes the outputs: the base takes its ceiling of 30 and the peak a floor
  // far below real levels.
  wma_rec_gain_format(levels, 0, &base, &gain, &peak);
  EXPECT_EQ(base, 30);
  EXPECT_EQ(peak, -100000);

  // Both entries move to one scale: the smaller base, 1, and the gain of the louder peak, 30 dB.
  int32_t bases[] = {3, 1};
  uint64_t gains[2] = {};
  const int32_t peaks[] = {30, 20};
  wma_rec_gain_format_common(2, bases, gains, peaks);
  EXPECT_EQ(bases[0], 1);
  EXPECT_EQ(bases[1], 1);
  EXPECT_EQ(gains[0], wma_rec_db_to_fixed(30, 1));
  EXPECT_EQ(gains[1], gains[0]);
}

const int32_t kDequantEdges[] = {0, 4, 8, 12};

TEST(DequantizeTest, FortyFractionBitsMoveEightIntoTheMantissa) {
  // 0 dB with base 10: the pair (2^30, 40) becomes (2^22, 32), the value 2^-10.
  ASSERT_EQ(wma_gain_fraction_bits(wma_rec_db_to_fixed(0, 10)), 40);
  std::vector<int32_t> c = {1024, -1024, 3 << 20, -1, 7, 0, 0, 0, 0, 0, 0, 0};
  const int32_t levels[] = {0, 0, 0};
  ASSERT_EQ(wma_rec_dequantize_coefs(c.data(), kDequantEdges, 3, 12, levels, 10), WMA_OK);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(c[1], -1);
  EXPECT_EQ(c[2], 3 << 10);
  EXPECT_EQ(c[3], -1);  // arithmetic shift: towards minus infinity
  EXPECT_EQ(c[4], 0);
}

TEST(DequantizeTest, ValuesFollowTheBandGainsAndStopAtTheCodedEnd) {
  std::vector<int32_t> c(12, 1000);
  const int32_t levels[] = {6, 20, 40};
  ASSERT_EQ(wma_rec_dequantize_coefs(c.data(), kDequantEdges, 3, 6, levels, 2), WMA_OK);
  for (int32_t i = 0; i < 12; ++i) {
    // Bands are four wide, so the coded end of 6 cuts the second in half: 0 to 3 become 1000 x
    // 1.995 / 4 = 499, 4 and 5 become 2500, and the rest stay at 1000.
    double want = i < 6 ? 1000 * std::pow(10.0, levels[i / 4] / 20.0) / 4 : 1000;
    EXPECT_NEAR(c[i], want, 1.0) << "coefficient " << i;
  }
}

TEST(DequantizeTest, MoreThanSixtyThreeFractionBitsIsCorrupt) {
  std::vector<int32_t> c(12, 1 << 20);
  // Base 34 on 0 dB gives 64 fraction bits; the first band is 20 dB (61 bits).
  const int32_t levels[] = {20, 0, 0};
  // Bands are scaled in order and in place, so this error leaves the vector partly converted.
  EXPECT_EQ(wma_rec_dequantize_coefs(c.data(), kDequantEdges, 3, 12, levels, 34), WMA_E_CORRUPT);
  EXPECT_NE(c[0], 1 << 20);  // scaled before the fault
  EXPECT_EQ(c[4], 1 << 20);
}

TEST(HeadroomTest, TargetTwentyNineWithAPeakOfTwoToTheTwentyShiftsNine) {
  struct Case {
    const char* name;
    std::vector<int32_t> coefs;
    int32_t target;
    int32_t want;
  };
  // The shift is the target less the smallest e with 2^e at or above the OR: 2^20 gives 29 - 20 =
  // 9, while 2^20 | 3 needs 21 and gives 8. INT32_MIN has magnitude 2^31, hence -2.
  const Case cases[] = {
      {"peak 2^20", {1 << 20, 0, -(1 << 20)}, 29, 9},
      {"the OR of the magnitudes, not their largest", {1 << 20, 3}, 29, 8},
      {"peak just above 2^20", {(1 << 20) + 1}, 29, 8},
      {"negative peak", {-(1 << 20)}, 29, 9},
      {"most negative", {INT32_MIN}, 29, -2},
      {"peak 1", {1, 0, -1}, 30, 30},
  };
  for (const Case& c : cases) {
    int32_t shift = 1234;
    EXPECT_EQ(wma_rec_headroom_shift(c.coefs.data(), static_cast<int32_t>(c.coefs.size()), c.target, nullptr, &shift),
              1)
        << c.name;
    EXPECT_EQ(shift, c.want) << c.name;
  }
  const int32_t zeros[4] = {};
  int32_t shift = 1234;
  // Silence returns 0 and leaves the shift unwritten, so a caller must test the result first.
  EXPECT_EQ(wma_rec_headroom_shift(zeros, 4, 29, nullptr, &shift), 0);
  EXPECT_EQ(shift, 1234);
  // The gain still to come (20 dB = 0x50000000 / 2^27 = 10) counts: 2^20 x 10 needs 24 bits.
  const int32_t peak[1] = {1 << 20};
  uint64_t gain = wma_rec_db_to_fixed(20, 0);
  EXPECT_EQ(wma_rec_headroom_shift(peak, 1, 29, &gain, &shift), 1);
  EXPECT_EQ(shift, 29 - 24);
}

TEST(HeadroomTest, OwnOrCommonShiftsAndSilenceKeepsItsExponent) {
  std::vector<int32_t> a = {1 << 20, 0}, b = {1 << 24, 0}, z = {0, 0};
  int32_t* channels[] = {a.data(), b.data(), z.data()};
  int32_t exponents[] = {0, 0, 0};
  const uint64_t gains[3] = {};
  wma_rec_normalize_headroom(channels, 3, 2, 29, 0, 0, gains, nullptr, exponents);
  EXPECT_EQ(exponents[0], 9);
  EXPECT_EQ(exponents[1], 5);
  EXPECT_EQ(exponents[2], 0);
  EXPECT_EQ(a[0], 1 << 29);
  EXPECT_EQ(b[0], 1 << 29);

  a = {1 << 20, 0};
  b = {1 << 24, 0};
  // Common mode applies the smallest shift, 5 from b, to the three channels and adds it to the
  // exponents already there: 1 + 5 = 6, the silent channel included.
  int32_t common[] = {1, 1, 1};
  wma_rec_normalize_headroom(channels, 3, 2, 29, 0, 1, gains, nullptr, common);
  EXPECT_EQ(common[0], 6);
  EXPECT_EQ(common[1], 6);
  EXPECT_EQ(common[2], 6);
  EXPECT_EQ(a[0], 1 << 25);
  EXPECT_EQ(b[0], 1 << 29);

  int32_t* silent[] = {z.data()};
  int32_t silentExponent[] = {3};
  wma_rec_normalize_headroom(silent, 1, 2, 29, 0, 1, gains, nullptr, silentExponent);
  EXPECT_EQ(silentExponent[0], 3);
  const uint8_t extOnly[] = {1};
  int32_t* skipped[] = {a.data()};
  int32_t skippedExponent[] = {0};
  // a[0] is still 2^25, so a target of 20 would ask for a shift of -5; the flag keeps the exponent
  // at 0.
  wma_rec_normalize_headroom(skipped, 1, 2, 20, 0, 0, gains, extOnly, skippedExponent);
  EXPECT_EQ(skippedExponent[0], 0);
}

TEST(ExponentTest, ShiftsUndoTheExponentWithoutOverflow) {
  EXPECT_EQ(wma_rec_exponent_shift(9, 2, 5), 2);
  std::vector<int32_t> s = {-7, 7, 0x40000000};
  wma_rec_shift_samples(s.data(), 3, -1);
  EXPECT_EQ(s, (std::vector<int32_t>{-4, 3, 0x20000000}));
  wma_rec_shift_samples(s.data(), 3, 2);
  EXPECT_EQ(s, (std::vector<int32_t>{-16, 12, static_cast<int32_t>(0x80000000u)}));
  // Counts past the word width have a defined result: -40 leaves just the sign, -1 or 0, and 40
  // clears the sample.
  wma_rec_shift_samples(s.data(), 3, -40);
  EXPECT_EQ(s, (std::vector<int32_t>{-1, 0, -1}));
  wma_rec_shift_samples(s.data(), 3, 40);
  EXPECT_EQ(s, (std::vector<int32_t>{0, 0, 0}));
}

}  // namespace
