// Versions 1 and 2: the noise source's draws and the noise-substitution
// boundary by version, rate and bits per sample.
#include <gtest/gtest.h>

#include <cstdint>

#include "wma_core.h"
#include "wma_result.h"
#include "wma_v12_noise.h"

namespace {

const uint32_t kQ27 = 1u << 27;

TEST(WmaV12Noise, DrawsFromTheLinearCongruence) {
  WmaNoiseGenerator g = {12345, 0};
  EXPECT_EQ(wma_rec_noise_draw(&g), 27384021);
  EXPECT_EQ(wma_rec_noise_draw(&g), -5173876);
  // Starting from y = 0, two draws leave y at their sum: 27384021 - 5173876 = 22210145.
  EXPECT_EQ(g.y, 22210145u);
  // Every sample stays below 1.25 in Q31.
  for (int i = 0; i < 100000; ++i) {
    int64_t n = wma_rec_noise_draw(&g);
    // The bound is 2684354560, more than an int32_t holds, so the comparison is made in 64 bits.
    ASSERT_LT(n < 0 ? -n : n, 5ll << 29);
  }
}

// Owns a core holding just the inputs of the boundary choice. The two bit rates are given as plain
// numbers and stored in Q27, so 0.5 becomes 67108864.
struct BoundaryCore {
  BoundaryCore(int32_t version, uint32_t rate, double b1, double b2) : core(WmaCore_create()) {
    core->version = version;
    core->sampleRate = rate;
    core->bitsPerSampleQ27 = static_cast<uint32_t>(b1 * kQ27);
    core->weightedBitsQ27 = static_cast<uint32_t>(b2 * kQ27);
    core->frameSize = 2048;
  }
  ~BoundaryCore() { WmaCore_destroy(core); }
  WmaCore* core;
};

// Each expected boundary is a fraction of the sample rate: 7717.5 is 0.35 of 22050 and 2400 is
// 0.15 of 16000. The first two rows differ in b2 alone, which moves the fraction from 0.35 to
// 0.30.
TEST(WmaV12Noise, BoundaryFrequencyByVersionRateAndBits) {
  struct Case {
    int32_t version;
    uint32_t rate;
    double b1, b2;
    float highFreq;  // 0: noise substitution off
  } cases[] = {
      {1, 22050, 0.5, 0.8, 7717.5f},  {1, 22050, 0.5, 0.7, 6615.0f}, {1, 22050, 0.8, 1.2, 0.0f},
      {1, 44100, 0.3, 0.5, 8820.0f},  {1, 44100, 0.4, 0.62, 0.0f},   {1, 32000, 0.7, 1.0, 9600.0f},
      {2, 48000, 0.3, 0.5, 9600.0f},  {2, 96000, 0.3, 0.5, 0.0f},    {2, 16000, 0.4, 0.6, 2400.0f},
      {2, 16000, 0.6, 0.9, 4000.0f},  {2, 11025, 1.0, 1.0, 3858.75f}, {2, 8000, 0.8, 0.8, 0.0f},
      {2, 8000, 0.7, 0.7, 2600.0f},   {2, 7000, 0.61, 0.61, 2100.0f},  {3, 44100, 0.1, 0.1, 0.0f},
  };
  for (const Case& c : cases) {
    BoundaryCore b(c.version, c.rate, c.b1, c.b2);
    ASSERT_EQ(wma_rec_init_high_band_freq(b.core), WMA_OK);
    EXPECT_EQ(b.core->geometry.noiseCoding, c.highFreq != 0.0f ? 1 : 0) << c.version << " " << c.rate;
    // With substitution off the row holds no frequency to compare, so highFreq is left unchecked.
    if (c.highFreq != 0.0f) {
      EXPECT_FLOAT_EQ(b.core->geometry.highFreq, c.highFreq) << c.version << " " << c.rate;
    }
  }
}

// Band tables for up to two size classes, lent to a core. Release must run before the core is
// destroyed, because the core would otherwise keep pointers to arrays it does not own.
struct ClassTables {
  int32_t counts[2] = {25, 25};
  int32_t edges[2 * 29] = {};
  int32_t high[2] = {};
  void Install(WmaCore* core, uint32_t classes) {
    // Each class takes 29 edges whatever its band count. Class 0 steps by 64 and class 1 by 32, so
    // band 22 starts at 1408 in one and at 704 in the other.
    for (int k = 0; k < 2; ++k)
      for (int b = 0; b < 29; ++b) edges[29 * k + b] = b * (64 >> k);
    core->sizeClassCount = classes;
    core->classBandCounts = counts;
    core->classBandEdges = edges;
    core->classHighValues = high;
  }
  void Release(WmaCore* core) {
    core->classBandCounts = nullptr;
    core->classBandEdges = nullptr;
    core->classHighValues = nullptr;
  }
};

TEST(WmaV12Noise, FirstNoiseBandOfVersion1) {
  BoundaryCore b(1, 22050, 0.5, 0.8);
  ClassTables t;
  t.Install(b.core, 1);
  ASSERT_EQ(wma_rec_init_high_band_freq(b.core), WMA_OK);
  ASSERT_EQ(wma_rec_init_high_band_start(b.core), WMA_OK);
  EXPECT_EQ(b.core->geometry.highBandValue, 21);  // 9500 Hz, the first band above 7717
  EXPECT_EQ(b.core->geometry.noiseCoding, 1);

  // No band of the class lies above the boundary: substitution goes off.
  t.counts[0] = 21;
  // With 21 bands the last index is 20, so band 21 no longer exists; the class then records its
  // last band.
  ASSERT_EQ(wma_rec_init_high_band_start(b.core), WMA_OK);
  EXPECT_EQ(b.core->geometry.noiseCoding, 0);
  EXPECT_EQ(t.high[0], 20);

  // A boundary below the first band is refused.
  b.core->geometry.noiseCoding = 1;
  // The frequency is written directly, and the flag set again because the call before cleared it.
  b.core->geometry.highFreq = 50.0f;
  EXPECT_EQ(wma_rec_init_high_band_start(b.core), WMA_E_UNSUPPORTED);
  t.Release(b.core);
}

TEST(WmaV12Noise, FirstNoiseBandOfVersion2PerSizeClass) {
  BoundaryCore b(2, 22050, 0.5, 0.8);
  ClassTables t;
  // 28 bands use all 29 edges of a class.
  t.counts[0] = t.counts[1] = 28;
  t.Install(b.core, 2);
  ASSERT_EQ(wma_rec_init_high_band_freq(b.core), WMA_OK);
  ASSERT_EQ(wma_rec_init_high_band_start(b.core), WMA_OK);
  // Coefficient 1434 of 2048 (edges every 64) and 717 of 1024 (every 32).
  EXPECT_EQ(t.high[0], 22);
  EXPECT_EQ(t.high[1], 22);
  EXPECT_EQ(b.core->geometry.highBandValue, 22);
  // 5 Hz falls on coefficient 1 (4096 x 5 / 22050 + 0.5, truncated), which lies inside band 0.
  b.core->geometry.highFreq = 5.0f;
  EXPECT_EQ(wma_rec_init_high_band_start(b.core), WMA_E_UNSUPPORTED);
  t.Release(b.core);
}

// Nothing is installed here, so the failure is WMA_E_CORRUPT, as distinct from the
// WMA_E_UNSUPPORTED of a boundary that lies too low.
TEST(WmaV12Noise, BoundaryStartNeedsTheClassTables) {
  BoundaryCore b(2, 22050, 0.5, 0.8);
  ASSERT_EQ(wma_rec_init_high_band_freq(b.core), WMA_OK);
  EXPECT_EQ(wma_rec_init_high_band_start(b.core), WMA_E_CORRUPT);
}

}  // namespace
