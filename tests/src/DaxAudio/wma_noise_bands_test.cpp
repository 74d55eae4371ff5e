// Noise substitution of versions 1 and 2: the band flags and powers on bits
// written by the tests (fed whole and cut at every bit), the band means and
// amplitudes against double-precision square roots, and the bands without
// energy or width that must neither hang nor divide by zero.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "wma_noise_bands.h"
#include "wma_syntax_harness.h"

namespace {

using namespace wma_syntax_test;

// Five bands, the noise-capable ones from band 2 (coefficient 64) on.
int32_t g_noiseEdges[29] = {0, 32, 64, 128, 192, 256};

Code& NoisePowerCode() {
  static Code code({{18, 1}, {20, 2}, {16, 2}});
  return code;
}

void SetUpNoiseBands(WmaDecoder* d, int32_t coefEnd) {
  WmaCore* core = d->core;
  core->bandCount = 5;
  core->bandEdges = g_noiseEdges;
  core->geometry.coefStart = 0;
  core->geometry.coefEnd = coefEnd;
  core->geometry.highBandValue = 2;
  core->geometry.highBandStart = 64;
  d->syntax.noisePowerCode = NoisePowerCode().table.data();
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    d->channels[c].coded = 1;
    d->channels[c].geometry.codedSize = 256;
  }
}

std::vector<int64_t> NoiseState(WmaDecoder* d) {
  const WmaSyntaxState& s = d->syntax;
  std::vector<int64_t> v = {s.noisePhase, s.noiseChannel, s.noiseBand};
  for (uint32_t c = 0; c < d->core->channelCount; ++c) {
    const WmaChannel& ch = d->channels[c];
    v.push_back(ch.geometry.codedCoefCount);
    for (int b = 0; b < 6; ++b) v.push_back(ch.noise.flags[b]);
    for (int j = 0; j < ch.noise.flags[0]; ++j) v.push_back(ch.noise.powers[j]);
  }
  return v;
}

Stream NoiseStereoV2() {
  Stream stream;
  stream.version = 2;
  stream.channels = 2;
  stream.frameSize = 256;
  stream.maxSubframes = 1;
  return stream;
}

TEST(WmaNoiseBands, FlagsAndPowersOfTwoChannels) {
  // Channel 0 replaces bands 2 and 4: first power 0010011 (0), then symbol
  // 20 (+2). Channel 1 codes every band and reads no power.
  Bits bits;
  bits.Put("1 0 1").Put("0 0 0").Put("0010011");
  NoisePowerCode().Write(bits, 20);
  Outcome o = ExpectResumable(NoiseStereoV2(), [](WmaDecoder* d) { SetUpNoiseBands(d, 256); }, wma_nss_read_bands,
                              NoiseState, bits, "two channels");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.consumed, bits.size());
  EXPECT_EQ(o.state, (std::vector<int64_t>{0, 0, 0,
                                           // channel 0: below the noise bands and band 3
                                           64 + 64, 2, 0, 1, 0, 1, 0, 0, 2,
                                           // channel 1: everything coded
                                           256, 0, 0, 0, 0, 0, 0}));
}

TEST(WmaNoiseBands, FlagsStopAtTheCodedEnd) {
  // The coded range ends inside band 3: band 4 reads no flag and is marked 0.
  Stream stream = NoiseStereoV2();
  stream.channels = 1;
  Bits bits;
  bits.Put("0 1").Put("0010100");
  auto setup = [](WmaDecoder* d) {
    SetUpNoiseBands(d, 150);
    d->channels[0].noise.flags[4] = 1;
  };
  Outcome o = ExpectResumable(stream, setup, wma_nss_read_bands, NoiseState, bits, "coded end");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state, (std::vector<int64_t>{0, 0, 0, 64 + 64, 1, 0, 0, 1, 0, 0, 1}));
}

TEST(WmaNoiseBands, UncodedChannelReadsNothing) {
  Stream stream = NoiseStereoV2();
  Bits bits;
  bits.Put("0 0 0");
  auto setup = [](WmaDecoder* d) {
    SetUpNoiseBands(d, 256);
    d->channels[0].coded = 0;
    d->channels[0].geometry.codedCoefCount = 77;
  };
  Outcome o = ExpectResumable(stream, setup, wma_nss_read_bands, NoiseState, bits, "uncoded");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.consumed, 3u);
  EXPECT_EQ(o.state[3], 0);
  EXPECT_EQ(o.state[10], 256);
}

TEST(WmaNoiseBands, LayoutTheFlagsCannotIndexIsCorrupt) {
  Decoder holder(NoiseStereoV2(), 1);
  WmaDecoder* d = holder.get();
  SetUpNoiseBands(d, 256);
  d->core->geometry.highBandValue = 0;  // would overwrite the count in entry 0
  EXPECT_EQ(wma_nss_read_bands(d), WMA_E_CORRUPT);
  d->core->geometry.highBandValue = 2;
  d->core->bandCount = 29;
  EXPECT_EQ(wma_nss_read_bands(d), WMA_E_CORRUPT);
}

double NoiseValue(int32_t exponent, uint32_t mantissa) { return std::ldexp(static_cast<double>(mantissa), -exponent); }

TEST(WmaNoiseBands, AmplitudesOfTheLastBandsMultiples) {
  // The last band's mean pair against one of the same, twice and four times
  // its energy.
  const int32_t eL = 20;
  const uint32_t mL = 0x50000000;
  struct Case {
    int32_t exponent;
    int32_t wantExponent;
    int32_t wantMantissa;
  } cases[] = {{eL, 30, 0x40000000}, {eL - 1, 30, 0x5A827998}, {eL - 2, 29, 0x40000000}};
  for (const Case& c : cases) {
    int32_t e = 0, m = 0;
    wma_nss_amplitude(c.exponent, mL, eL, mL, &e, &m);
    EXPECT_EQ(e, c.wantExponent) << c.exponent;
    EXPECT_EQ(m, c.wantMantissa) << c.exponent;
  }
}

TEST(WmaNoiseBands, SquareRootTable) {
  const uint32_t* T = wma_nss_sqrt_table();
  EXPECT_EQ(T[0], 0x40000000u);
  EXPECT_EQ(T[256], 0x5A827999u);
  EXPECT_EQ(T[128], static_cast<uint32_t>(std::floor(1073741824.0 * std::sqrt(1.5))));
}

TEST(WmaNoiseBands, BandWithoutEnergyOrWidthHasMeanZero) {
  // Both used to search for a leading one that is not there.
  int32_t e = -1;
  uint32_t m = 1;
  wma_nss_band_mean(0, 16, &e, &m);
  EXPECT_EQ(m, 0u);
  e = -1;
  m = 1;
  wma_nss_band_mean(12345, 0, &e, &m);
  EXPECT_EQ(m, 0u);
  int32_t ae = 0, am = 1;
  wma_nss_amplitude(0, 0, 20, 0x50000000, &ae, &am);
  EXPECT_EQ(am, 0);
}

TEST(WmaNoiseBands, SumsWithTheTopBitSetAreReadUnsigned) {
  // From 2^63 on the upper word reaches 2^31, which a signed division reads
  // as negative.
  for (uint64_t sum : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0xC000000000000001ull}) {
    int32_t e = 0;
    uint32_t m = 0;
    wma_nss_band_mean(sum, 3, &e, &m);
    EXPECT_GE(m, 1u << 30) << sum;
    EXPECT_LT(m, 1u << 31) << sum;
    EXPECT_NEAR(NoiseValue(e - 42, m) / (static_cast<double>(sum) / 3), 1.0, 1e-8) << sum;
  }
}

TEST(WmaNoiseBands, MeansAndAmplitudesOverRandomSumsAndWidths) {
  // Every sum and width 0 .. 4096 ends with a normalised mean, and the
  // amplitudes are the square roots of the ratios of the means.
  std::mt19937_64 rng(76);
  for (int n = 0; n < 20000; ++n) {
    uint64_t sum = rng() >> (rng() % 64);
    uint32_t width = static_cast<uint32_t>(rng() % 4097);
    int32_t e = 0;
    uint32_t m = 0;
    wma_nss_band_mean(sum, width, &e, &m);
    if (sum == 0 || width == 0) {
      EXPECT_EQ(m, 0u);
      continue;
    }
    ASSERT_GE(m, 1u << 30);
    ASSERT_LT(m, 1u << 31);
    const double mean = static_cast<double>(sum) / width;
    ASSERT_NEAR(NoiseValue(e - 42, m) / mean, 1.0, 4.0 * width / 1073741824.0 + 1e-9) << sum << " / " << width;

    uint64_t sum2 = rng() >> (rng() % 64);
    if (sum2 == 0) continue;
    uint32_t width2 = 1 + static_cast<uint32_t>(rng() % 4096);
    int32_t e2 = 0, ae = 0, am = 0;
    uint32_t m2 = 0;
    wma_nss_band_mean(sum2, width2, &e2, &m2);
    wma_nss_amplitude(e, m, e2, m2, &ae, &am);
    ASSERT_GE(am, 1 << 30);
    const double want = std::sqrt(NoiseValue(e - 42, m) / NoiseValue(e2 - 42, m2));
    ASSERT_NEAR(NoiseValue(ae, static_cast<uint32_t>(am)) / want, 1.0, 1e-6);
  }
}

TEST(WmaNoiseBands, AmplitudesFromTheEnvelope) {
  // Band 2 has twice the envelope of the last noise band 4 (four times its
  // energy), band 3 is coded; a second channel's first band has no energy.
  Decoder holder(NoiseStereoV2(), 1);
  WmaDecoder* d = holder.get();
  SetUpNoiseBands(d, 256);
  std::vector<uint32_t> env0(256, 1000), env1(256, 1000);
  for (int i = 64; i < 128; ++i) env0[i] = 2000;
  for (int i = 64; i < 128; ++i) env1[i] = 0;
  d->channels[0].envelope = env0.data();
  d->channels[1].envelope = env1.data();
  const uint8_t flags[] = {2, 0, 1, 0, 1};
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 5; ++b) d->channels[c].noise.flags[b] = flags[b];
  ASSERT_EQ(wma_nss_band_amplitudes(d), WMA_OK);
  const WmaChannelNoise& n0 = d->channels[0].noise;
  EXPECT_EQ(n0.ampExponent[0], 29);
  EXPECT_EQ(n0.ampMantissa[0], 0x40000000);
  EXPECT_EQ(n0.ampExponent[1], 30);
  EXPECT_EQ(n0.ampMantissa[1], 0x40000000);
  EXPECT_EQ(n0.flags[0], 2);
  EXPECT_EQ(d->channels[1].noise.ampMantissa[0], 0);
  EXPECT_EQ(d->channels[1].noise.ampMantissa[1], 0x40000000);
}

TEST(WmaNoiseBands, BandOutsideTheCodedRangeIsSkipped) {
  // The high band start lies past band 2: its part of the coded range is
  // empty, so it gets amplitude 0 and no division by its width.
  Decoder holder(NoiseStereoV2(), 1);
  WmaDecoder* d = holder.get();
  SetUpNoiseBands(d, 256);
  d->core->geometry.highBandStart = 140;
  std::vector<uint32_t> env(256, 1000);
  d->channels[0].envelope = env.data();
  d->channels[1].coded = 0;
  const uint8_t flags[] = {2, 0, 1, 0, 1};
  for (int b = 0; b < 5; ++b) d->channels[0].noise.flags[b] = flags[b];
  ASSERT_EQ(wma_nss_band_amplitudes(d), WMA_OK);
  EXPECT_EQ(d->channels[0].noise.ampMantissa[0], 0);
  EXPECT_EQ(d->channels[0].noise.ampMantissa[1], 0x40000000);
}

TEST(WmaNoiseBands, ChannelWithoutEnvelopeIsRefused) {
  Decoder holder(NoiseStereoV2(), 1);
  WmaDecoder* d = holder.get();
  SetUpNoiseBands(d, 256);
  d->channels[0].noise.flags[0] = 1;
  d->channels[0].noise.flags[2] = 1;
  EXPECT_EQ(wma_nss_band_amplitudes(d), WMA_E_CORRUPT);
}

}  // namespace
