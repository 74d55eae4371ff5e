// Versions 1 and 2: the LPC and scale-factor reconstruction paths, their
// noise regions and draws, the scale-factor noise amplitudes and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "wma_band_tables.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_result.h"
#include "wma_v12_noise.h"
#include "wma_v12_reconstruct.h"

namespace {

// A subframe of 256 coefficients, coded range [4, 200), noise boundary at
// 120 from band 3 on; bands (in the subframe's own scale) 0 8 40 100 140 180
// 220 256.
struct ReconstructSubframe {
  // The core and the channel are given pointers into this object's own arrays and vectors, so it
  // must not be copied. The member initialisers have run before this body, so the vectors already
  // have their final size.
  explicit ReconstructSubframe(bool noise) : core(WmaCore_create()) {
    core->version = 2;
    core->frameSize = 256;
    core->sampleRate = 22050;
    core->bandEdges = edges;
    core->classBandEdges = edges;
    core->bandCount = 7;
    core->quantFactor = wma_rec_db_to_fixed(6, 0);  // gain 10^(6/20)
    core->noiseScale = 0.04f;
    core->noiseGen = {12345, 0};
    WmaCoreGeometry& g = core->geometry;
    g.coefStart = 4;
    g.coefEnd = 200;
    g.noiseCoding = noise ? 1 : 0;
    g.highBandStart = 120;
    g.highBandValue = 3;
    ch.geometry.codedSize = 256;
    ch.coefs = coefs.data();
    ch.levels = levels.data();
    // 196 levels, one for each coefficient of the coded range 4 to 199.
    ch.levelCount = static_cast<int32_t>(levels.size());
    // The envelope rises steadily, so its last entry is the maximum and a weight taken from the
    // wrong coefficient shows up in the result.
    for (size_t i = 0; i < envelope.size(); ++i) envelope[i] = 1000000 + static_cast<uint32_t>(3000 * i);
    ch.envelope = envelope.data();
    ch.envelopeMax = envelope[255];
    // Levels cycle through -3 to 3, so a level placed one position off is noticed.
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<int32_t>(i % 7) - 3;
    for (int b = 0; b < 7; ++b) scaleFactors[b] = 40 - 2 * b;
    ch.scaleFactors = scaleFactors;
    ch.maxScaleFactor = 40;
  }
  ~ReconstructSubframe() {
    core->bandEdges = core->classBandEdges = nullptr;  // the fixture's own
    WmaCore_destroy(core);
  }
  double Gain() const { return std::pow(10.0, 6.0 / 20.0); }
  // The envelope weight relative to the maximum; coefficient 199 has 1597000 / 1765000, about
  // 0.905.
  double W(int i) const { return static_cast<double>(envelope[i]) / ch.envelopeMax; }
  // The noise bands 4 (140..180) with power 6 dB and amplitude 0.5.
  void SubstituteBand4() {
    ch.noise.flags[4] = 1;
    // Entry 0 holds the number of substituted bands, not a flag for band 0. Powers and amplitudes
    // are indexed by that count, so band 4 uses their entry 0.
    ch.noise.flags[0] = 1;
    ch.noise.powers[0] = 6;
    // An amplitude is mantissa / 2^exponent: 2^30 / 2^31 = 0.5.
    ch.noise.ampExponent[0] = 31;
    ch.noise.ampMantissa[0] = 0x40000000;
  }
  int32_t edges[29] = {0, 8, 40, 100, 140, 180, 220, 256};
  int32_t scaleFactors[28] = {};
  WmaCore* core;
  WmaChannel ch = {};
  // The fill pattern lets a test tell an untouched coefficient from one written as zero.
  std::vector<int32_t> coefs = std::vector<int32_t>(256, 0x5A5A5A5A);
  std::vector<int32_t> levels = std::vector<int32_t>(196, 0);
  std::vector<uint32_t> envelope = std::vector<uint32_t>(256, 0);
};

// Gives the x a generator reaches after a known number of draws, so comparing it with the core's x
// checks how many draws a reconstruction made.
uint32_t V12StateAfterDraws(uint32_t x, uint32_t y, int draws) {
  WmaNoiseGenerator g = {x, y};
  for (int i = 0; i < draws; ++i) wma_rec_noise_draw(&g);
  return g.x;
}

TEST(WmaV12Reconstruct, LpcWithoutNoiseWritesLevelsTimesGainAndEnvelopeOnly) {
  ReconstructSubframe s(false);
  ASSERT_EQ(wma_rec_reconstruct_lpc(s.core, &s.ch, s.envelope.data()), WMA_OK);
  for (int i = 0; i < 256; ++i) {
    // Levels are indexed from the coded start, hence i - 4. Coefficient 4 has level -3 and weight
    // 0.573, which gives about -109.8 in Q5.
    double expected = i < 4 || i >= 200 ? 0.0 : s.levels[i - 4] * s.Gain() * s.W(i) * 32.0;
    ASSERT_NEAR(s.coefs[i], expected, 1.0) << "coefficient " << i;
  }
  // Level 1 with gain 1 and w = 1 is 32 in Q5, up to the truncation.
  ReconstructSubframe unit(false);
  unit.core->quantFactor = wma_rec_db_to_fixed(0, 0);
  // Level 195 belongs to coefficient 199, whose envelope is raised to the maximum on the next line
  // to make its weight exactly 1.
  unit.levels[195] = 1;
  unit.envelope[199] = unit.ch.envelopeMax;
  ASSERT_EQ(wma_rec_reconstruct_lpc(unit.core, &unit.ch, unit.envelope.data()), WMA_OK);
  EXPECT_GE(unit.coefs[199], 31);
  EXPECT_LE(unit.coefs[199], 32);
  EXPECT_EQ(s.core->noiseGen.x, 12345u) << "nothing drawn";
}

TEST(WmaV12Reconstruct, LpcWithNoiseDrawsOncePerCoefficientAndFillsEveryRegion) {
  ReconstructSubframe s(true);
  s.SubstituteBand4();
  // Levels: 116 up to the boundary, bands 3 (from 120) and 5 coded, 4 noise.
  ASSERT_EQ(wma_rec_coded_level_count(s.core, &s.ch), 196 - 40);
  ASSERT_EQ(wma_rec_reconstruct_lpc(s.core, &s.ch, s.envelope.data()), WMA_OK);
  // 256 draws, one per coefficient of the whole subframe, including those outside the coded range.
  EXPECT_EQ(s.core->noiseGen.x, V12StateAfterDraws(12345, 0, 256));
  const double g = s.Gain();
  int k = 0;
  for (int i = 0; i < 256; ++i) {
    double w = s.W(i);
    if (i < 4) {
      // Below the coded range the noise takes the weight of the first coded coefficient, 4; above
      // the range it takes that of the last, 199.
      double bound = std::ldexp(1.25, 2) * 0.04 * g * s.W(4) * 32.0;  // n / 2^29 below 5
      EXPECT_LE(std::fabs(s.coefs[i]), bound + 1) << i;
    } else if (i >= 140 && i < 180) {
      // A substituted band is scaled by its own power and amplitude, not by the quantiser gain;
      // both happen to be 6 dB in this fixture.
      double bound = 4 * 1.25 * std::pow(10.0, 6 / 20.0) * 0.5 * w * 32.0;
      EXPECT_LE(std::fabs(s.coefs[i]), bound + 1) << i;
    } else if (i < 200) {
      // k moves only on coefficients that carry a level, so the 40 of band 4 are skipped and
      // coefficient 180 takes level 136. The tolerance is the noise added on top of the level, at
      // most 0.2 of a step.
      double exact = s.levels[k++] * g * w * 32.0;
      EXPECT_NEAR(s.coefs[i], exact, 0.16 * 1.25 * g * w * 32.0 + 1) << i;
    } else {
      EXPECT_LE(std::fabs(s.coefs[i]), 0.16 * 1.25 * g * s.W(199) * 32.0 + 1) << i;
    }
  }
  EXPECT_EQ(k, 156);
  // The noise band is not silent.
  double energy = 0;
  // The bounds above would also accept zeros, so the energy is checked separately.
  for (int i = 140; i < 180; ++i) energy += double(s.coefs[i]) * s.coefs[i];
  EXPECT_GT(energy, 0.0);
}

// The pattern in the first coefficient and the unchanged generator state show that both paths
// check their input before they write or draw.
TEST(WmaV12Reconstruct, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    void (*spoil)(ReconstructSubframe&);
  } cases[] = {
      {"zero envelope maximum", [](ReconstructSubframe& s) { s.ch.envelopeMax = 0; }},
      {"no coefficients", [](ReconstructSubframe& s) { s.ch.geometry.codedSize = 0; }},
      {"too few levels", [](ReconstructSubframe& s) { s.ch.levelCount = 10; }},
      {"coded end past the subframe", [](ReconstructSubframe& s) { s.core->geometry.coefEnd = 300; }},
  };
  for (const Case& c : cases) {
    for (int path = 0; path < 2; ++path) {
      ReconstructSubframe s(true);
      c.spoil(s);
      // Captureless lambdas convert to plain function pointers, so the case can be recognised by
      // comparing them.
      if (path == 1 && c.spoil == cases[0].spoil) continue;  // the scale-factor path has no envelope
      int32_t r = path == 0 ? wma_rec_reconstruct_lpc(s.core, &s.ch, s.envelope.data())
                            : wma_rec_reconstruct_sf(s.core, &s.ch);
      EXPECT_EQ(r, WMA_E_CORRUPT) << c.name << " path " << path;
      EXPECT_EQ(s.coefs[0], 0x5A5A5A5A) << c.name;
      EXPECT_EQ(s.core->noiseGen.x, 12345u) << c.name;
    }
  }
}

TEST(WmaV12Reconstruct, ScaleFactorNoiseAmplitudes) {
  ReconstructSubframe s(true);
  // Noise bands 4 and 5 with their scale factors 16 steps apart: 10 times the
  // amplitude, 10 = 1.25 x 2^3 as (27, 1.25 x 2^30).
  s.ch.noise.flags[4] = s.ch.noise.flags[5] = 1;
  s.scaleFactors[4] = 30;
  s.scaleFactors[5] = 14;
  ASSERT_EQ(wma_rec_noise_band_amplitudes_sf(s.core, &s.ch), WMA_OK);
  EXPECT_EQ(s.ch.noise.flags[0], 2);
  EXPECT_EQ(s.ch.noise.ampExponent[0], 27);
  // 1342177280 / 2^27 = 10, which is 10^((30 - 14) / 16). Band 5 comes out as 2^30 / 2^30 = 1.
  EXPECT_NEAR(s.ch.noise.ampMantissa[0], 1342177280, 64);
  EXPECT_EQ(s.ch.noise.ampExponent[1], 30);
  EXPECT_EQ(s.ch.noise.ampMantissa[1], 0x40000000);
  // Equal scale factors: 1.0 each.
  s.scaleFactors[4] = 14;
  ASSERT_EQ(wma_rec_noise_band_amplitudes_sf(s.core, &s.ch), WMA_OK);
  EXPECT_EQ(s.ch.noise.ampExponent[0], 30);
  EXPECT_NEAR(s.ch.noise.ampMantissa[0], 0x40000000, 1);
}

TEST(WmaV12Reconstruct, ScaleFactorPathWeightsEachBandAndDrawsOnceEach) {
  ReconstructSubframe s(true);
  // Only the flag and the power are set, because this path works out the band count and amplitudes
  // itself.
  s.ch.noise.flags[4] = 1;
  s.ch.noise.powers[0] = 0;
  ASSERT_EQ(wma_rec_reconstruct_sf(s.core, &s.ch), WMA_OK);
  EXPECT_EQ(s.core->noiseGen.x, V12StateAfterDraws(12345, 0, 256));
  EXPECT_EQ(s.ch.noise.flags[0], 1);
  const int32_t* e = s.edges;
  // Finds the band whose range holds coefficient i, stopping at the last band, 6.
  auto bandOf = [&](int i) {
    int b = 0;
    while (b + 1 < 7 && e[b + 1] <= i) ++b;
    return b;
  };
  int k = 0;
  for (int i = 4; i < 200; ++i) {
    if (i >= 140 && i < 180) continue;
    // 16 scale-factor steps are a factor of 10, counted down from the maximum of 40: band 2 with
    // 36 gets 10^(-4/16), about 0.56 of the gain.
    double gb = s.Gain() * std::pow(10.0, (s.scaleFactors[bandOf(i)] - 40) / 16.0);
    double exact = s.levels[k++] * gb * 32.0;
    ASSERT_NEAR(s.coefs[i], exact, 0.16 * 0.63 * gb * 32.0 + 1) << "coefficient " << i;
  }
  // A half-size subframe of the same layout maps coefficient i to 2i of the
  // reference scale: band 2 (40..100) holds coefficients 20..49.
  ReconstructSubframe h(false);
  h.ch.geometry.codedSize = 128;
  h.core->geometry.coefEnd = 100;
  h.core->geometry.noiseCoding = 0;
  // With all levels at 1 the output is the band weight itself, so neighbouring coefficients show
  // where the band changes.
  for (int32_t& l : h.levels) l = 1;
  ASSERT_EQ(wma_rec_reconstruct_sf(h.core, &h.ch), WMA_OK);
  double g2 = h.Gain() * std::pow(10.0, (h.scaleFactors[2] - 40) / 16.0) * 32.0;
  double g1 = h.Gain() * std::pow(10.0, (h.scaleFactors[1] - 40) / 16.0) * 32.0;
  EXPECT_NEAR(h.coefs[20], g2, 0.16 * 0.63 * g2 + 1);
  EXPECT_NEAR(h.coefs[49], g2, 0.16 * 0.63 * g2 + 1);
  // Coefficient 19 maps to 38, still in band 1 (8..40), while 20 maps to 40 and 49 to 98, both in
  // band 2.
  EXPECT_NEAR(h.coefs[19], g1, 0.16 * 0.63 * g1 + 1);
}

}  // namespace
