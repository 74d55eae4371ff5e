// Band tables, the dB-to-fixed conversion, band gains, the speaker index,
// the lossless channel resets, the table square root and nested arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/wma_failing_allocator.h"
#include "support/wma_test_decoder.h"
#include "wma_band_tables.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_shared_routines.h"

namespace {

using wma_test::BuildOpenedDecoder;
using wma_test::TestStream;

// A packed gain stands for mantissa x 2^-fractionBits. The pair 0x50000000 with 27 bits, for
// instance, is 1342177280 / 134217728 = 10.0, the factor for 20 dB.
double GainValue(uint64_t packed) {
  return std::ldexp(static_cast<double>(wma_gain_mantissa(packed)), -wma_gain_fraction_bits(packed));
}

TEST(DbToFixedTest, TheListedLevels) {
  struct Case {
    int32_t db;
    uint32_t base;
    int32_t mantissa;
    int32_t fraction;
  };
  // The base is simply added to the fraction bits, so 0 dB with base 5 gives 35 instead of 30 and
  // the mantissa stays the same. At -200 dB the factor 1e-10 x 2^24 is below one and truncates to
  // mantissa 0; the fraction bits are then the bare base.
  const Case cases[] = {
      {0, 0, 0x40000000, 30}, {0, 5, 0x40000000, 35}, {6, 0, 0x7FB26100, 30},
      {20, 0, 0x50000000, 27}, {-200, 0, 0, 0},       {-200, 7, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.db) + " dB, base " + std::to_string(c.base));
    uint64_t g = wma_rec_db_to_fixed(c.db, c.base);
    EXPECT_EQ(wma_gain_mantissa(g), c.mantissa);
    EXPECT_EQ(wma_gain_fraction_bits(g), c.fraction);
  }
}

TEST(DbToFixedTest, EveryLevelIsNormalisedAndClose) {
  for (int32_t db = -60; db <= 300; ++db) {
    SCOPED_TRACE(std::to_string(db) + " dB");
    uint64_t g = wma_rec_db_to_fixed(db, 0);
    int32_t m = wma_gain_mantissa(g);
    // Bit 30 must be set at every level, including those below 0 dB, so the full mantissa
    // precision is in use.
    ASSERT_GE(m, 1 << 30);
    double expected = std::pow(10.0, db / 20.0);
    // Levels below 0 dB keep the bits of value x 2^24 (truncated) only.
    double tolerance = std::max(2e-6, 2.0 / (expected * 16777216.0));
    // The ratio is compared because the factors run from 0.001 to 1e15. At -60 dB only about 16777
    // units of 2^-24 remain, which allows an error of 1.2e-4; from roughly -24 dB upwards the
    // fixed 2e-6 is the larger bound.
    EXPECT_NEAR(GainValue(g) / expected, 1.0, tolerance);
  }
}

TEST(BandGainTest, ScaleFactorDistancesAreClipped) {
  WmaChannel channel = {};
  int32_t scaleFactors[3] = {10, 90, 95};
  channel.scaleFactors = scaleFactors;
  channel.maxScaleFactor = 90;
  const uint64_t unity = wma_rec_db_to_fixed(0, 0);
  struct Case {
    int32_t band;
    double db;
  };
  // One step of distance costs 1.25 dB. Distance 80 would be -100 dB but is held at 71 steps, 71 x
  // 1.25 = 88.75. A band above the maximum has a negative distance, which counts as 0 and never
  // amplifies.
  const Case cases[] = {{0, -88.75}, {1, 0.0}, {2, 0.0}};  // distance 80, 0, -5
  for (const Case& c : cases) {
    SCOPED_TRACE("band " + std::to_string(c.band));
    uint64_t g = wma_rec_band_gain_from_scale_factor(unity, &channel, c.band);
    EXPECT_GE(wma_gain_mantissa(g), 1 << 30);
    EXPECT_NEAR(20.0 * std::log10(GainValue(g)), c.db, 1e-4);
  }
  channel.maxScaleFactor = 12;  // distance 2: -2.5 dB
  EXPECT_NEAR(20.0 * std::log10(GainValue(wma_rec_band_gain_from_scale_factor(unity, &channel, 0))), -2.5, 1e-4);
}

class BandTableTest : public ::testing::Test {
 protected:
  // The result is stored, not asserted, because one test expects the open to fail. Each call
  // overwrites decoder_, so a test that opens twice has to destroy the first decoder itself.
  void Open(int32_t version, uint32_t rate, uint32_t frameSize, uint32_t classes) {
    TestStream stream;
    stream.version = version;
    stream.sampleRate = rate;
    stream.frameSize = frameSize;
    stream.sizeClasses = classes;
    result_ = BuildOpenedDecoder(stream, &decoder_);
  }
  void TearDown() override { wma_dec_destroy(decoder_); }
  // Each size class owns a row of 29 entries in one flat array. A class with n bands uses n + 1 of
  // them, since the last band needs its closing edge; a row therefore holds at most 28 bands.
  std::vector<int32_t> Edges(uint32_t k) const {
    const WmaCore* core = decoder_->core;
    const int32_t* e = core->classBandEdges + 29 * k;
    return std::vector<int32_t>(e, e + core->classBandCounts[k] + 1);
  }

  WmaDecoder* decoder_ = nullptr;
  int32_t result_ = 0;
};

TEST_F(BandTableTest, Version3At44100) {
  Open(3, 44100, 2048, 5);
  ASSERT_EQ(result_, WMA_OK);
  EXPECT_EQ(Edges(0), (std::vector<int32_t>{0,   8,   20,  28,  36,  48,  60,  72,  84,   100,  116,  136,  160, 184,
                                            216, 252, 292, 344, 408, 492, 596, 716, 884, 1116, 1440, 1920, 2048}));
  EXPECT_EQ(decoder_->core->classBandCounts[0], 26);
  // Class 4: W = 256.
  EXPECT_EQ(Edges(4), (std::vector<int32_t>{0, 4, 8, 12, 16, 20, 24, 32, 36, 44, 56, 68, 88, 120, 128}));
  // The active layout after opening is the row of class 0 itself, compared by pointer, not a copy
  // of its values.
  EXPECT_EQ(decoder_->core->bandEdges, decoder_->core->classBandEdges);
  EXPECT_EQ(decoder_->core->bandCount, 26);
}

TEST_F(BandTableTest, Version2At48000TakesTheFixedList) {
  Open(2, 48000, 512, 1);
  ASSERT_EQ(result_, WMA_OK);
  EXPECT_EQ(Edges(0), (std::vector<int32_t>{0, 4, 12, 20, 24, 36, 48, 56, 64, 88, 104, 124, 148, 180, 220, 280, 360,
                                            512}));
}

TEST_F(BandTableTest, Version1HasNoBandLayoutFrom49kHz) {
  Open(1, 48000, 2048, 1);
  ASSERT_EQ(result_, WMA_OK);
  EXPECT_EQ(decoder_->core->classBandCounts[0], 25);
  EXPECT_EQ(Edges(0).back(), 2048);
  // The pointer is cleared as well as destroyed: the second Open is expected to fail, and TearDown
  // must not destroy the first decoder again.
  wma_dec_destroy(decoder_);
  decoder_ = nullptr;
  Open(1, 49000, 2048, 1);
  EXPECT_EQ(result_, WMA_E_UNSUPPORTED) << "every edge at or below the frame size: the stream is refused";
}

TEST_F(BandTableTest, LowBandLimitsAndLevelLimits) {
  Open(3, 44100, 2048, 5);
  ASSERT_EQ(result_, WMA_OK);
  WmaCore* core = decoder_->core;
  ASSERT_EQ(wma_rec_init_low_band_limits(core), WMA_OK);
  // 220 x 4096 / 44100 = 20.43, plus a half is 20.93, which rounds up to 21. For class 4 the same
  // sum with W = 256 gives 1.78 and so 2, which the minimum raises to 4.
  EXPECT_EQ(core->classLowLimits[0], 21);  // 220 Hz of W = 4096, plus a half, rounded up
  EXPECT_EQ(core->classLowLimits[4], 4);   // at least 4
  EXPECT_EQ(core->lowBandLimit, 21);
  wma_rec_set_level_limit(core, 10);
  EXPECT_EQ(core->levelBits, 31);
  // Only the version field is switched on the open decoder. In version 3 step 10 left 31 bits,
  // while in version 2 the step size decides.
  core->version = 2;
  // The rows sit on both sides of the changes at 14/15, 31/32 and 44/45. The largest level is
  // 2^bits - 1, so 13 bits give 8191.
  const int32_t steps[][3] = {{14, 13, 8191}, {15, 12, 4095}, {31, 12, 4095}, {32, 11, 2047},
                              {40, 10, 1023}, {44, 10, 1023}, {45, 9, 511}};
  for (const auto& s : steps) {
    wma_rec_set_level_limit(core, s[0]);
    EXPECT_EQ(core->levelBits, s[1]) << "step " << s[0];
    EXPECT_EQ(core->levelMax, s[2]) << "step " << s[0];
  }
}

TEST_F(BandTableTest, BandMapsCarryValuesBetweenSizes) {
  Open(3, 44100, 2048, 5);
  ASSERT_EQ(result_, WMA_OK);
  WmaCore* core = decoder_->core;
  for (uint32_t k = 0; k < 5; ++k) {
    for (int32_t b = 0; b < core->classBandCounts[k]; ++b) {
      EXPECT_EQ(core->classBandMaps[k][k][b], b) << "class " << k << " band " << b << " onto itself";
    }
  }
  // From the 14 bands of W = 256 (size 128) to the 26 of W = 4096 (size 2048).
  std::vector<int32_t> source(28), destination(28, -1);
  // Each source value carries its band number plus 100, so a destination value tells which band it
  // came from. Entries that were not written keep -1 and fail the check for k >= 0.
  for (int32_t b = 0; b < 28; ++b) source[b] = 100 + b;
  ASSERT_EQ(wma_rec_map_band_values(core, source.data(), 128, destination.data(), 2048, 26), WMA_OK);
  const int32_t* fine = core->classBandEdges;
  const int32_t* coarse = core->classBandEdges + 29 * 4;
  for (int32_t b = 0; b < 26; ++b) {
    // A fine band takes the value of the coarse band that contains its centre, with the coarse
    // edges scaled by 2048 / 128 = 16. Band 25 spans 1920 to 2048, its centre is 1983, and it
    // falls in coarse band 13 (120 x 16 to 128 x 16). A centre exactly on a scaled edge belongs to
    // the lower band.
    int32_t centre = (fine[b] + fine[b + 1] - 1) / 2;
    int32_t k = destination[b] - 100;
    ASSERT_GE(k, 0);
    EXPECT_TRUE(k == 0 ? centre <= coarse[1] << 4 : (centre > coarse[k] << 4 && centre <= coarse[k + 1] << 4))
        << "band " << b << " centre " << centre << " mapped to " << k;
  }
  // 29 bands are more than a row can describe, and 64 is not one of the five sizes, 128 to 2048,
  // of this stream.
  EXPECT_EQ(wma_rec_map_band_values(core, source.data(), 128, destination.data(), 2048, 29), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_rec_map_band_values(core, source.data(), 64, destination.data(), 2048, 4), WMA_E_INVALIDARG);
}

TEST(SpeakerIndexTest, ChannelOfASpeakerInTheMask) {
  struct Case {
    uint32_t mask;
    uint32_t speaker;
    uint16_t index;
  };
  // The index is the number of mask bits set below the speaker's bit: in 0x37 speaker 0x4 has bits
  // 0 and 1 below it, so 2. A speaker that is absent or 0 still returns WMA_OK, and only the index
  // 0xFFFF tells the caller.
  const Case cases[] = {{0x3F, 0x8, 3}, {0x3, 0x8, 0xFFFF}, {0x60F, 0x8, 3}, {0x37, 0x4, 2},
                        {0x1, 0x1, 0},  {0x3F, 0, 0xFFFF},  {0x80000001, 0x80000000, 1}};
  for (const Case& c : cases) {
    uint16_t index = 0;
    ASSERT_EQ(wma_cfg_find_speaker_index(c.mask, c.speaker, &index), WMA_OK);
    EXPECT_EQ(index, c.index) << "mask " << c.mask << " speaker " << c.speaker;
  }
  EXPECT_EQ(wma_cfg_find_speaker_index(0x3F, 8, nullptr), WMA_E_INVALIDARG);
}

TEST(SqrtApproxTest, TheListedValuesAndTheClamp) {
  // Zero has to be a case of its own: the node formula used below would give 0x2000 x 16384 = 2^27
  // for it.
  EXPECT_EQ(wma_dsp_sqrt_approx(0), 0u);
  EXPECT_EQ(wma_dsp_sqrt_approx(0x20000000u), 379617280u);
  EXPECT_EQ(wma_dsp_sqrt_approx(0x10000000u), 1u << 28);
  // Within the nodes the result stays close to 2^14 sqrt(x) (the 16-bit
  // reciprocals keep about 13 bits).
  for (uint32_t x = 0x10000000u; x < 0x40000000u; x += 0x00123457u) {
    EXPECT_NEAR(wma_dsp_sqrt_approx(x) / (16384.0 * std::sqrt(static_cast<double>(x))), 1.0, 2.5e-4) << x;
  }
  // Outside them the end nodes serve, never a read past the table.
  auto fromNode = [](uint32_t x, uint32_t k) {
    // One Newton step from node n = 2^28 + k x 2^22: (x + n) / 2^15 times the truncated reciprocal
    // 2^28 / sqrt(n). For x = 0x20000000 the node is k = 64, the root 23170 and the reciprocal
    // 11585, so 32768 x 11585 = 379617280, the value listed above.
    uint32_t root = static_cast<uint32_t>(std::sqrt(static_cast<double>((1u << 28) + (k << 22))));
    uint32_t r = static_cast<uint16_t>((1u << 28) / root);
    return ((x >> 15) + 0x2000u + (k << 7)) * r;
  };
  for (uint32_t x : {1u, 0x0FDFFFFFu, 0x08000000u}) EXPECT_EQ(wma_dsp_sqrt_approx(x), fromNode(x, 0)) << x;
  for (uint32_t x : {0x40600000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) EXPECT_EQ(wma_dsp_sqrt_approx(x), fromNode(x, 193)) << x;
}

TEST(NestedArrayTest, ThreeLevels) {
  const int32_t counts[] = {2, 3, 4};
  // One element size per level: the two outer levels hold 8-byte pointers, the innermost 4-byte
  // integers.
  const uint32_t sizes[] = {8, 8, 4};
  void* array = nullptr;
  ASSERT_EQ(wma_mem_alloc_nested(&array, 3, counts, sizes), WMA_OK);
  int32_t*** levels = static_cast<int32_t***>(array);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(levels[i], nullptr);
    for (int j = 0; j < 3; ++j) {
      ASSERT_NE(levels[i][j], nullptr);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(levels[i][j][k], 0);
    }
  }
  wma_mem_free_nested(array, 3, counts);
  wma_mem_free_nested(nullptr, 3, counts);

  EXPECT_EQ(wma_mem_alloc_nested(&array, 0, counts, sizes), WMA_E_INVALIDARG);
  // 0x10000 x 0x10000 is 2^32, one more than a 32-bit byte count can hold, so it must be refused
  // before it wraps to 0.
  const int32_t huge[] = {0x10000, 1};
  const uint32_t hugeSizes[] = {0x10000, 4};
  EXPECT_EQ(wma_mem_alloc_nested(&array, 1, huge, hugeSizes), WMA_E_INVALIDARG);
  const uint32_t narrow[] = {4, 4, 4};
  EXPECT_EQ(wma_mem_alloc_nested(&array, 3, counts, narrow), WMA_E_INVALIDARG) << "pointer levels hold pointers";

  // The array takes 1 + 2 + 6 = 9 blocks, so each allocation fails once. The partly built array is
  // released with the same counts, and no block may remain, whichever level the failure hit.
  for (uint64_t failAt = 1; failAt <= 9; ++failAt) {
    wma_test::FailingAllocator allocator(failAt);
    void* partial = nullptr;
    EXPECT_EQ(wma_mem_alloc_nested(&partial, 3, counts, sizes), WMA_E_OUTOFMEMORY) << failAt;
    wma_mem_free_nested(partial, 3, counts);
    EXPECT_EQ(allocator.outstanding(), 0) << failAt;
  }
}

TEST(LosslessResetTest, AChannelWithThreeFiltersRestartsThemAndKeepsTheFourth) {
  WmaDecoder* decoder = nullptr;
  ASSERT_EQ(BuildOpenedDecoder(TestStream{}, &decoder), WMA_OK);
  WmaCore* core = decoder->core;
  core->listedCount = 1;
  core->listedChannels = static_cast<int16_t*>(wma_mem_zalloc(sizeof(int16_t)));
  ASSERT_NE(core->listedChannels, nullptr);
  // Only channels named in this list are reset, so channel 1 is the one prepared with stale state.
  core->listedChannels[0] = 1;
  WmaChannel& channel = decoder->channels[1];
  channel.llFilterCount = 3;
  channel.llHighSpeed = 1;
  channel.llMean = 77;
  channel.llFastLeft = 12;
  channel.llTransient = 300;
  channel.llTransientAux[0] = channel.llTransientAux[1] = 5;
  channel.llLpcHist[39] = 9;
  channel.llDeemphHist[3] = 9;
  // All four filters get the same stale values although the channel uses three; the fourth shows
  // that the reset stops at llFilterCount.
  for (WmaLmsFilter& f : channel.llFilters) {
    f.order = 32;
    f.shift = 4;
    f.speed = 2;
    f.step = 16;
    f.coefs[0] = 111;
    f.updates[0] = 16;
    static_cast<int16_t*>(f.history)[0] = 5;
  }
  ASSERT_EQ(wma_ll_reset_channel_filters(core, decoder->channels), WMA_OK);
  for (int k = 0; k < 3; ++k) {
    const WmaLmsFilter& f = channel.llFilters[k];
    SCOPED_TRACE("filter " + std::to_string(k));
    EXPECT_EQ(f.coefs[0], 0);
    EXPECT_EQ(f.updates[0], 0);
    EXPECT_EQ(static_cast<int16_t*>(f.history)[0], 0);
    // These follow from order 32 and shift 4: 32 / 8 = 4 groups, 32 / 16 = 2 groups, and a
    // rounding term of 1 << 3 = 8. The speed goes back to 1 and the step from 16 to 8.
    EXPECT_EQ(f.recent, 32u);
    EXPECT_EQ(f.groups8, 4u);
    EXPECT_EQ(f.groups16, 2u);
    EXPECT_EQ(f.rounding, 8u);
    EXPECT_EQ(f.speed, 1);
    EXPECT_EQ(f.step, 8);
  }
  const WmaLmsFilter& fourth = channel.llFilters[3];
  EXPECT_EQ(fourth.coefs[0], 111);
  EXPECT_EQ(fourth.speed, 2);
  EXPECT_EQ(channel.llHighSpeed, 0u);
  EXPECT_EQ(channel.llMean, 0u);
  EXPECT_EQ(channel.llFastLeft, 0);
  // The idle value here is -1, unlike the zeros of the neighbouring fields.
  EXPECT_EQ(channel.llTransient, -1);
  EXPECT_EQ(channel.llTransientAux[1], 0);
  EXPECT_EQ(channel.llLpcHist[39], 0);
  EXPECT_EQ(channel.llDeemphHist[3], 0);
  EXPECT_EQ(core->llMcFilter.recent, 16u) << "multichannel filter restarted: 2 channels x order 8";

  // The tile clear restarts from zero coefficients even when sent ones exist.
  core->llLmsSend = 1;
  channel.llFilters[0].sentCount = 1;
  channel.llFilters[0].sentCoefs[0] = 42;
  channel.llMean = 3;
  ASSERT_EQ(wma_ll_clear_channel_filters(core, decoder->channels), WMA_OK);
  EXPECT_EQ(core->llLmsSend, 0u);
  EXPECT_EQ(core->llDeemphOrder, 1u);
  EXPECT_EQ(channel.llFilters[0].coefs[0], 0);
  EXPECT_EQ(channel.llMean, 0u);
  // With sent coefficients a plain reset starts from them.
  core->llLmsSend = 1;
  // The clear dropped only the send flag. The coefficient 42 stored before it is still there, so
  // raising the flag again is enough for the reset to load it.
  ASSERT_EQ(wma_ll_reset_filter(core, &channel.llFilters[0]), WMA_OK);
  EXPECT_EQ(channel.llFilters[0].coefs[0], 42);
  wma_dec_destroy(decoder);
}

TEST(FixedPointTest, ProductsAndShiftsOfNegativeValues) {
  EXPECT_EQ(wma_mul_q31(0x40000000, 0x40000000), 0x20000000);
  EXPECT_EQ(wma_mul_q31(-0x40000000, 0x40000000), -0x20000000);
  EXPECT_EQ(wma_mul_q31(INT32_MIN, INT32_MIN), INT32_MIN) << "the one product that wraps";
  EXPECT_EQ(wma_mul_q31(-1, 1), -2) << "truncation toward minus infinity, doubled";
  EXPECT_EQ(wma_mul_q30(0x40000000, -0x40000000), -0x40000000);
  EXPECT_EQ(wma_mul_q30(-1, 1), -1);
  // Sums and differences wrap modulo 2^32, where plain signed arithmetic in C++ would be undefined
  // on overflow.
  EXPECT_EQ(wma_add32(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(wma_sub32(INT32_MIN, 1), INT32_MAX);
  EXPECT_EQ(wma_shl32(-3, 2), -12);
  EXPECT_EQ(wma_shl32(0x40000000, 1), INT32_MIN);
  EXPECT_EQ(wma_asr32(-1, 5), -1);
  // Right shifts round toward minus infinity: -17 / 4 = -4.25 becomes -5, where integer division
  // would give -4.
  EXPECT_EQ(wma_asr32(-17, 2), -5);
  EXPECT_EQ(wma_asr32(INT32_MIN, 31), -1);
  EXPECT_EQ(wma_asr64(INT64_MIN, 63), -1);
  // Only the low 16 bits survive, read as signed: 40000 - 65536 = -25536. Likewise the low 32 bits
  // of 2^32 are 0.
  EXPECT_EQ(wma_wrap16(40000), -25536);
  EXPECT_EQ(wma_mul32(0x10000, 0x10000), 0);
}

}  // namespace
