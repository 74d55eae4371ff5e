// Coefficient placement arithmetic: the reference-scale ratio and band
// edges, weighted levels, and the stereo-prediction gains.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "wma_fixed.h"
#include "wma_placement.h"
#include "wma_result.h"

namespace {

// Checks fixed-point placement helpers against plain arithmetic. Gains travel as one 64-bit pair
// of mantissa and fraction-bit count, and PairValue turns such a pair into mantissa x 2^-bits so
// that it can be compared with a double. The scale tests feed the shift found by the ratio step
// into the band-edge step, as the second depends on the first. The stereo tests do the same with
// gains, deriving a pair and then applying it to coefficients.
double PairValue(uint64_t pair) {
  return std::ldexp(static_cast<double>(wma_gain_mantissa(pair)), -wma_gain_fraction_bits(pair));
}

TEST(PlacementScaleTest, RatioAndBandEdgesTable) {
  struct Case {
    int32_t T, N;
    uint32_t r, l;
    int32_t edge;
    int16_t scaled;
  };
  // The ratio is 4096 x T / N and l is its base-2 logarithm, so 12 means equal scales. Above 12 an
  // edge is shifted right by l - 12 with rounding, as in (101 + 1) >> 1 = 51; below 12 it is
  // shifted left by 12 - l.
  const Case cases[] = {
      {512, 512, 4096, 12, 100, 100},   // same scale: the edges as they are
      {512, 256, 8192, 13, 101, 51},    // (E + 1) >> 1
      {256, 512, 2048, 11, 100, 200},   // E << 1
      {2048, 128, 65536, 16, 100, 6},   // (E + 8) >> 4
      {128, 2048, 256, 8, 3, 48},       // E << 4
      {1, 4096, 1, 0, 1, 4096},         // r at most 1: l = 0
  };
  for (const Case& c : cases) {
    std::string name = "T " + std::to_string(c.T) + ", N " + std::to_string(c.N);
    uint32_t r = 0, l = 0;
    ASSERT_EQ(wma_rec_reference_ratio(c.T, c.N, &r, &l), WMA_OK) << name;
    EXPECT_EQ(r, c.r) << name;
    EXPECT_EQ(l, c.l) << name;
    EXPECT_EQ(wma_rec_scaled_band_edge(c.edge, l), c.scaled) << name;
  }
  uint32_t r, l;
  // Either size at zero has no usable ratio, and a zero N would also be a division by zero.
  EXPECT_EQ(wma_rec_reference_ratio(0, 512, &r, &l), WMA_E_CORRUPT);
  EXPECT_EQ(wma_rec_reference_ratio(512, 0, &r, &l), WMA_E_CORRUPT);
  EXPECT_EQ(wma_rec_reference_position(300, 8192), 600);
  // Positions are scaled by r / 4096 and truncated, unlike the rounded band edges: 301 / 2 = 150.5
  // gives 150.
  EXPECT_EQ(wma_rec_reference_position(301, 2048), 150);
}

TEST(PlacementScaleTest, WeightedLevelsCarryFiveFractionBits) {
  // 1.0 = (2^30, 30): a level v becomes v x 32, negated through the mask.
  const uint64_t one = wma_pack_gain(1 << 30, 30);
  EXPECT_EQ(wma_rec_weight_level(5, one, 0), 160);
  EXPECT_EQ(wma_rec_weight_level(5, one, 0xFFFFFFFFu), -160);
  // 0.75 at a small exponent shifts left: (3 x 2^28, 18) = 3072.
  const uint64_t big = wma_pack_gain(3 << 28, 18);
  EXPECT_EQ(wma_rec_weight_level(2, big, 0), 2 * 3072 * 32);
  // Zero must stay zero under a full mask; inverting the bits without the matching add of one
  // would leave -1.
  EXPECT_EQ(wma_rec_weight_level(0, big, 0xFFFFFFFFu), 0);
}

TEST(StereoGainTest, EqualLevelsAndTheTransformFlag) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(wma_rec_stereo_gains(0, 0, &a, &b), 1);
  EXPECT_EQ(a, wma_pack_gain(759331264, 30));
  EXPECT_EQ(b, a);
  // At d = 0 the flagged formulas below would give 1 and 0, which changes nothing, so the function
  // returns 0 to report that there are no gains to apply.
  EXPECT_EQ(wma_rec_stereo_gains(0, 1, &a, &b), 0);

  struct Case {
    int32_t d;
    int32_t flag;
    double wantA, wantB;
  };
  // The expected root comes from the stored mantissa, about 0.70718. The exact 1 / sqrt(2) is some
  // 7.6e-5 away and would fail the 1e-6 tolerance.
  const double root = 759331264.0 / (1 << 30);
  const Case cases[] = {
      {6, 1, (1 + std::pow(10, 0.3)) / 2, (std::pow(10, 0.3) - 1) / 2},
      {-6, 1, (1 + std::pow(10, -0.3)) / 2, (std::pow(10, -0.3) - 1) / 2},
      {20, 1, 5.5, 4.5},
      {6, 0, root, root * std::pow(10, 0.3)},
      {-12, 0, root, root * std::pow(10, -0.6)},
  };
  for (const Case& c : cases) {
    std::string name = "d " + std::to_string(c.d) + (c.flag ? " with the flag" : " without the flag");
    ASSERT_EQ(wma_rec_stereo_gains(c.d, c.flag, &a, &b), 1) << name;
    EXPECT_NEAR(PairValue(a), c.wantA, 1e-6) << name;
    EXPECT_NEAR(PairValue(b), c.wantB, 1e-6) << name;
    for (uint64_t g : {a, b}) {
      int64_t m = wma_gain_mantissa(g);
      // Mantissas must be normalised to use all 31 magnitude bits. The negative range excludes
      // -2^30 itself, and the case d = -6 with the flag reaches it, since its second gain is about
      // -0.249.
      EXPECT_TRUE((m >= (1 << 30) && m < (1ll << 31)) || (m < -(1 << 30) && m >= -(1ll << 31))) << name;
    }
  }
  // A gain applied: 1000 x (1 + 2) / 2 for d = 9.54 dB is near 1500.
  ASSERT_EQ(wma_rec_stereo_gains(10, 1, &a, &b), 1);
  // For d = 10 the level ratio is 10^0.5 = 3.162, so the gains are about 2.081 and 1.081, and the
  // results land near 2081 and -1081.
  EXPECT_NEAR(wma_rec_scale_by_gain(1000, a), 1000 * PairValue(a), 1.0);
  EXPECT_NEAR(wma_rec_scale_by_gain(-1000, b), -1000 * PairValue(b), 1.0);
  // 2^20 x 2^30 / 2^40 = 2^10: the intermediate product needs 51 bits, so it must be formed in
  // 64-bit arithmetic.
  EXPECT_EQ(wma_rec_scale_by_gain(1 << 20, wma_pack_gain(1 << 30, 40)), 1 << 10);
}

}  // namespace
