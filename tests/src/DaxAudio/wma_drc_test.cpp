// Dynamic-range control: the code, time and gain tables, the set-up's
// validation and derived curves, and apply on 24-bit samples, including the
// loud levels a code gain above 1.0 carries past the gain table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "wma_core.h"
#include "wma_drc.h"
#include "wma_memory.h"
#include "wma_result.h"
#include "wma_syntax_fixture.h"

namespace {

const int32_t kDb = 1 << 20;

struct DrcFixture {
  DrcFixture() {
    wma_drc_clear(&state);
    wma_drc_clear_stream_info(&info);
    info.hasFormat = 1;
    info.rate = 48000;
    info.infoChannels = 2;
    info.infoBits = 24;
    wma_drc_default_settings(&settings);
  }
  ~DrcFixture() { wma_drc_free(&state); }
  void References(int32_t peakDb, int32_t avgDb) {
    info.peakRefType = info.avgRefType = WMA_DRC_LEVEL_DB;
    info.peakRef = peakDb;
    info.avgRef = avgDb;
  }
  void Targets(int32_t peakDb, int32_t avgDb) {
    settings.peakTargetType = settings.avgTargetType = WMA_DRC_LEVEL_DB;
    settings.peakTarget = peakDb;
    settings.avgTarget = avgDb;
  }
  WmaDrc state;
  WmaDrcStreamInfo info;
  WmaDrcSettings settings;
};

TEST(WmaDrc, CodeGains) {
  struct Case {
    uint8_t code;
    double gain;
  } cases[] = {{0, 1.0}, {8, 1.25}, {31, 1.96875}, {127, 15.75}, {128, 1.0 / 16}, {255, 0.984375}};
  for (const Case& c : cases) EXPECT_EQ(wma_drc_code_gain(c.code), static_cast<int32_t>(c.gain * kDb)) << int(c.code);
}

TEST(WmaDrc, BlockCounts) {
  EXPECT_EQ(wma_drc_block_count(100), 2);
  EXPECT_EQ(wma_drc_block_count(10000), 16);
  EXPECT_EQ(wma_drc_block_count(1024), 4);
}

TEST(WmaDrc, TimeCoefficientAt48kHz) {
  // 500 ms: N = 24000, k = 5, f = 3520 between K[5] and K[6].
  auto K = [](int k) { return static_cast<int64_t>(std::floor(1073741824.0 * std::exp(-2.2 / (4096.0 * k)))); };
  EXPECT_EQ(wma_drc_time_coefficient(48000, 500), K(5) + (((K(6) - K(5)) * 3520) >> 12));
  EXPECT_EQ(wma_drc_time_coefficient(48000, 0), 0);
}

TEST(WmaDrc, LinearGains) {
  EXPECT_EQ(wma_drc_linear_gain(0), kDb);
  EXPECT_EQ(wma_drc_linear_gain(-0x4000001), 661);
  EXPECT_NEAR(wma_drc_linear_gain(-6 * kDb) / static_cast<double>(kDb), std::pow(10.0, -6.0 / 20), 1e-5);
  EXPECT_NEAR(wma_drc_linear_gain(20 * kDb) / static_cast<double>(kDb), 10.0, 1e-4);
}

TEST(WmaDrc, DecreasingCurveIsRefused) {
  DrcFixture f;
  const double curve[] = {-200.0, -200.0, -40.0, -30.0, -50.0, -40.0, 0.0, 0.0};
  f.settings.followCode = 1;
  f.settings.curve = curve;
  f.settings.curvePoints = 4;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_E_INVALIDARG);
  const double rising[] = {-200.0, -200.0, -50.0, -40.0, -40.0, -30.0, 0.0, 0.0};
  f.settings.curve = rising;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_OK);
}

TEST(WmaDrc, SilentAverageReferenceSwitchesTheCompressorOff) {
  // A 16-bit-scale average reference of 0 or less: no compression, and the
  // caller's settings say so.
  DrcFixture f;
  f.info.peakRefType = f.info.avgRefType = WMA_DRC_LEVEL_16BIT;
  f.info.peakRef = 0;
  f.info.avgRef = 0;
  f.settings.compress = 1;
  ASSERT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_OK);
  EXPECT_EQ(f.settings.compress, 0);
  EXPECT_EQ(f.info.peakRefType, WMA_DRC_LEVEL_DB);
  EXPECT_EQ(f.state.curveCount, 1);
  EXPECT_EQ(f.state.peakLimit[0], 8388606);
}

TEST(WmaDrc, InvalidInfoAndSettings) {
  DrcFixture f;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, nullptr, &f.settings), WMA_E_INVALIDARG);
  f.info.hasFormat = 0;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_E_INVALIDARG);
  f.info.hasFormat = 1;
  f.settings.attackMs = -1;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_E_INVALIDARG);
  f.settings.attackMs = 1;
  f.settings.optionA = f.settings.optionB = 1;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_E_INVALIDARG);
  f.settings.optionB = 0;
  f.settings.layoutCheck = 1;
  f.info.infoChannels = 4;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_E_INVALIDARG);
}

TEST(WmaDrc, CompressorWithoutTablesIsRefused) {
  // Apply would look the compressing curve up in tables that do not exist.
  DrcFixture f;
  f.References(0, -20 * kDb);
  f.Targets(-6 * kDb, -20 * kDb);
  f.settings.compress = 1;
  f.settings.tables = 0;
  EXPECT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_E_INVALIDARG);
}

TEST(WmaDrc, EqualTargetsAndReferencesLiftThePeakTarget) {
  // References -10 / -20 dB with the same targets: the peak target used for
  // the two curves becomes -20 + 12 = -8 dB, curve 0's peak limit its gain.
  DrcFixture f;
  f.References(-10 * kDb, -20 * kDb);
  f.Targets(-10 * kDb, -20 * kDb);
  f.settings.compress = 1;
  f.settings.autoTargets = 1;
  f.settings.perCurve = 1;
  ASSERT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_OK);
  ASSERT_EQ(f.state.curveCount, 2);
  EXPECT_EQ(f.state.settings.compress, 1);
  EXPECT_EQ(f.state.peakLimit[0],
            static_cast<int32_t>((static_cast<int64_t>(wma_drc_linear_gain(-8 * kDb)) * ((1 << 22) - 1)) >> 19));
  EXPECT_EQ(f.state.settings.smoothing, 1);
  EXPECT_EQ(f.state.curGain, kDb);
}

TEST(WmaDrc, FollowedCodeScalesAQuietBlockByOneGain) {
  DrcFixture f;
  f.settings.perCurve = 1;  // follows the codes, no curve
  ASSERT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_OK);
  std::vector<int32_t> left(100, 1000), right(100, -2000);
  int32_t* channels[] = {left.data(), right.data()};
  ASSERT_EQ(wma_drc_apply(&f.state, channels, 8, 1, 100, nullptr), WMA_OK);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(left[i], 1250);
    ASSERT_EQ(right[i], -2500);
  }
  EXPECT_EQ(wma_drc_apply(&f.state, channels, 8, 3, 100, nullptr), WMA_E_INVALIDARG);
}

TEST(WmaDrc, LargestCodeGainOnFullScaleStaysInTheTables) {
  // A compressing curve and code 127 (15.75): the lookup level reaches about
  // 16 000 entries of a 1025-entry table; the last entry holds for it.
  DrcFixture f;
  f.References(0, -20 * kDb);
  f.Targets(-6 * kDb, -20 * kDb);
  f.settings.compress = 1;
  f.settings.perCurve = 1;
  ASSERT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_OK);
  ASSERT_EQ(f.state.curveCount, 1);
  ASSERT_EQ(f.state.compresses[0], 1);
  const int32_t last = f.state.gainTable[0][1024];
  std::vector<int32_t> left(1024), right(1024);
  for (int i = 0; i < 1024; ++i) {
    left[i] = (i & 1) ? 8000000 : -8000000;
    right[i] = 4000000;
  }
  int32_t* channels[] = {left.data(), right.data()};
  ASSERT_EQ(wma_drc_apply(&f.state, channels, 127, 2, 1024, nullptr), WMA_E_INVALIDARG);  // one curve only
  ASSERT_EQ(wma_drc_apply(&f.state, channels, 127, 1, 1024, nullptr), WMA_OK);
  const int64_t t = (static_cast<int64_t>(wma_drc_code_gain(127)) * last) >> 20;
  EXPECT_EQ(right[0], static_cast<int32_t>((4000000ll * t) >> 20));
}

TEST(WmaDrc, PostProcessingHookAppliesTheFrameCode) {
  wma_syntax_test::Stream stream;
  stream.version = 3;
  wma_syntax_test::Decoder holder(stream, 1);
  WmaDecoder* d = holder.get();
  DrcFixture f;
  f.settings.perCurve = 1;
  ASSERT_EQ(wma_drc_setup(&f.state, nullptr, &f.info, &f.settings), WMA_OK);
  std::vector<int32_t> left(64, 400), right(64, -800);
  d->channels[0].geometry.pcmCursor = left.data();
  d->channels[1].geometry.pcmCursor = right.data();
  d->syntax.drcCode = 8;
  d->options.drcMode = 1;
  uint32_t count = 64;
  // Without a state the hook leaves the samples alone.
  ASSERT_EQ(wma_dec_post_process(d, d->core, &count), WMA_OK);
  EXPECT_EQ(left[0], 400);
  d->core->drc = &f.state;
  ASSERT_EQ(wma_dec_post_process(d, d->core, &count), WMA_OK);
  d->core->drc = nullptr;
  EXPECT_EQ(left[63], 500);
  EXPECT_EQ(right[0], -1000);
  EXPECT_EQ(count, 64u);
}

TEST(WmaDrc, CoreReleasesItsStateWithTheTables) {
  // A state the opening would hand to the core: destroying the core frees
  // its curve tables too (LeakSanitizer watches).
  WmaCore* core = WmaCore_create();
  ASSERT_NE(core, nullptr);
  core->drc = static_cast<WmaDrc*>(wma_mem_zalloc(sizeof(WmaDrc)));
  ASSERT_NE(core->drc, nullptr);
  DrcFixture f;
  f.References(0, -20 * kDb);
  f.Targets(-6 * kDb, -20 * kDb);
  f.settings.compress = 1;
  ASSERT_EQ(wma_drc_setup(core->drc, nullptr, &f.info, &f.settings), WMA_OK);
  ASSERT_NE(core->drc->gainTable, nullptr);
  WmaCore_destroy(core);
}

}  // namespace
