// The lossless prediction kernels and fixed filters: the LMS update decay,
// the history clamps, the sliding window, the high-speed windows, the
// multichannel filter and the de-emphasis, quantiser step and LPC cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_ll_filters.h"
#include "wma_ll_fixed.h"
#include "wma_ll_kernels.h"
#include "wma_ll_kernels_agree.h"
#include "wma_ll_predict.h"
#include "wma_memory.h"
#include "wma_transforms.h"

namespace {

// A core with one channel's filters and the multichannel filter allocated.
class FilterCore {
 public:
  explicit FilterCore(uint16_t channels = 1, uint16_t bits = 16) {
    core_ = WmaCore_create();
    // Set before the allocations below, because the multichannel filter is allocated from the core
    // and its cross coefficients form a channels by channels matrix.
    core_->channelCount = core_->allocChannels = channels;
    core_->bitsPerSample = bits;
    // The limits the history is clamped to: -32768 to 32767 up to 16 bits, and -8388608 to 8388607
    // for anything wider.
    core_->sampleMax = bits <= 16 ? 32767 : 8388607;
    core_->sampleMin = -core_->sampleMax - 1;
    EXPECT_EQ(wma_ll_alloc_filter(&filter_, 256), 0);
    EXPECT_EQ(wma_ll_alloc_mc_filter(core_, &core_->llMcFilter, 8), 0);
  }
  ~FilterCore() {
    wma_ll_free_filter(&filter_);
    WmaCore_destroy(core_);
  }
  WmaCore* core() { return core_; }
  // The channel filter restarted at an order and shift.
  WmaLmsFilter* Filter(uint32_t order, uint32_t shift) {
    // Order and shift must be in place before the reset, which puts recent at the order: a filter
    // of order 8 starts with recent at 8 and counts down with each sample. A second call restarts
    // the same filter, so pointers from earlier calls see the change.
    filter_.order = order;
    filter_.shift = shift;
    wma_ll_reset_filter(core_, &filter_);
    return &filter_;
  }
  WmaMcFilter* Mc(uint32_t order, uint32_t shift) {
    // The multichannel tests fill llMcSend and sentCrossCoefs before they call this, because the
    // reset starts the working cross coefficients from the sent ones.
    core_->llMcFilter.order = order;
    core_->llMcFilter.shift = shift;
    wma_ll_reset_mc_filter(core_, &core_->llMcFilter);
    return &core_->llMcFilter;
  }

 private:
  WmaCore* core_;
  WmaLmsFilter filter_{};
};

TEST(WmaLlLms, OrderEightQuartersANewEntryAtOnceAndHalvesThePrevious) {
  for (int high = 0; high <= 1; ++high) {
    FilterCore fc;
    WmaLmsFilter* f = fc.Filter(8, 0);
    if (high) wma_ll_set_filter_step(fc.core(), f, 1);
    int32_t r[2] = {100, 100};
    wma_ll_run_lms16(fc.core(), f, r, 2);
    int16_t fresh = high ? 4 : 2;
    // The newest entry sits at recent and older ones follow it. At normal speed the step for order
    // 8 is 8, so the new entry is 8 / 4 = 2 and the one before it has fallen to 1; high speed
    // doubles both, to 4 and 2.
    EXPECT_EQ(f->updates[f->recent], fresh) << "high " << high;
    EXPECT_EQ(f->updates[f->recent + 1], fresh / 2) << "high " << high;
  }
}

TEST(WmaLlLms, AZeroResidualKeepsTheCoefficientsAndAZeroOutputPushesAZeroEntry) {
  FilterCore fc;
  WmaLmsFilter* f = fc.Filter(16, 2);
  int32_t r[3] = {50, -20, 0};
  wma_ll_run_lms16(fc.core(), f, r, 2);
  std::vector<int16_t> before(f->coefs, f->coefs + 16);
  // The first two residuals have given the filter a history and coefficients, so the zero residual
  // meets a state that a wrong update would visibly change.
  wma_ll_run_lms16(fc.core(), f, r + 2, 1);
  EXPECT_EQ(std::vector<int16_t>(f->coefs, f->coefs + 16), before);
  FilterCore fz;
  WmaLmsFilter* z = fz.Filter(16, 2);
  // A fresh filter predicts 0, so a zero residual makes a zero output, and the sign of the output
  // decides the entry pushed.
  int32_t zero = 0;
  wma_ll_run_lms16(fz.core(), z, &zero, 1);
  EXPECT_EQ(z->updates[z->recent], 0);
}

TEST(WmaLlLms, TheRunsClampTheHistoryButReturnTheSample) {
  struct Case {
    uint16_t bits;
    int32_t residual;
    int32_t stored;
  } cases[] = {{16, 40000, 32767}, {16, -40000, -32768}, {24, 9000000, 8388607}, {24, -9000000, -8388608}};
  for (const Case& c : cases) {
    FilterCore fc(1, c.bits);
    WmaLmsFilter* f = fc.Filter(8, 0);
    int32_t r = c.residual;
    // The sample width picks both the run and the type behind history: 16-bit words for the first,
    // 32-bit words for the second. Reading it as the other type would give wrong elements.
    if (c.bits <= 16) {
      wma_ll_run_lms16(fc.core(), f, &r, 1);
      EXPECT_EQ(static_cast<int16_t*>(f->history)[f->recent], c.stored) << c.residual;
    } else {
      wma_ll_run_lms32(fc.core(), f, &r, 1);
      EXPECT_EQ(static_cast<int32_t*>(f->history)[f->recent], c.stored) << c.residual;
    }
    // The fresh filter predicts 0, so the output equals the residual: 40000 is returned although
    // 32767 is what the history keeps.
    EXPECT_EQ(r, c.residual);
  }
}

// A filter no stream has configured (order 0) would slide its window below
// the buffer: the runs leave it and the samples alone.
TEST(WmaLlLms, RunsRefuseAnOrderOutsideTheirBuffers) {
  FilterCore fc;
  // 0 and 4 are smaller than the eight-sample group, and 264 is a multiple of 8 but beyond the 256
  // the filter was allocated for.
  for (uint32_t order : {0u, 4u, 264u}) {
    WmaLmsFilter* f = fc.Filter(8, 0);
    // Overwritten after a valid reset, so recent still holds 8 and any movement of the window
    // would show below.
    f->order = order;
    int32_t r[2] = {5, 6};
    EXPECT_EQ(wma_ll_run_lms16(fc.core(), f, r, 2), static_cast<int32_t>(0x80070057u)) << order;
    EXPECT_EQ(wma_ll_run_lms32(fc.core(), f, r, 2), static_cast<int32_t>(0x80070057u)) << order;
    EXPECT_EQ(r[0], 5);
    EXPECT_EQ(f->recent, 8u);
  }
}

TEST(WmaLlLms, TheWindowMovesUpOnlyAtTheOrderPlusFirstSample) {
  FilterCore fc;
  WmaLmsFilter* f = fc.Filter(8, 0);
  std::vector<int32_t> r = {1, 2, 3, 4, 5, 6, 7, 8};
  wma_ll_run_lms16(fc.core(), f, r.data(), 8);
  ASSERT_EQ(f->recent, 0u);
  // Copied before the ninth sample, because that run moves these eight entries from the start of
  // the buffer to index 8 and then writes the new sample at 7.
  std::vector<int16_t> newest(static_cast<int16_t*>(f->history), static_cast<int16_t*>(f->history) + 8);
  int32_t next = 9;
  wma_ll_run_lms16(fc.core(), f, &next, 1);
  EXPECT_EQ(f->recent, 7u);
  int16_t* h = static_cast<int16_t*>(f->history);
  // The eight samples before the ninth sit behind it, newest first.
  EXPECT_EQ(std::vector<int16_t>(h + 8, h + 16), newest);
  EXPECT_EQ(h[7], next < 32767 ? next : 32767);
}

// The 16-bit run (its dot product and update in the vector kernels) and the
// 32-bit scalar run agree wherever no sample leaves 16 bits, and a run cut
// into pieces is the run whole.
TEST(WmaLlLms, SixteenBitKernelsMatchTheScalarRunAndRunsCutAnywhere) {
  std::mt19937 rng(75);
  for (uint32_t order : {8u, 16u, 32u, 72u, 256u}) {
    std::vector<int32_t> r(800);
    // Residuals from -30 to 30 keep the outputs inside 16 bits.
    for (int32_t& v : r) v = static_cast<int32_t>(rng() % 61) - 30;
    FilterCore a, b, c;
    std::vector<int32_t> x16 = r, x32 = r, cut = r;
    wma_ll_run_lms16(a.core(), a.Filter(order, 12), x16.data(), 800);
    wma_ll_run_lms32(b.core(), b.Filter(order, 12), x32.data(), 800);
    // Restarted once, outside the loop: the pieces must share one history and one set of
    // coefficients to equal the whole run.
    WmaLmsFilter* fc = c.Filter(order, 12);
    // The pieces have 1, 4, 13, 40, 121 and 364 samples; the next step, 393, would pass the end at
    // 543, so the last piece takes the remaining 257.
    for (size_t at = 0, step = 1; at < cut.size(); at += step, step = step * 3 % 701 + 1) {
      size_t n = at + step < cut.size() ? step : cut.size() - at;
      wma_ll_run_lms16(c.core(), fc, cut.data() + at, static_cast<int32_t>(n));
    }
    bool narrow = true;
    for (int32_t v : x16) narrow = narrow && v >= -32768 && v <= 32767;
    ASSERT_TRUE(narrow) << "order " << order;
    EXPECT_EQ(x16, x32) << "order " << order;
    EXPECT_EQ(x16, cut) << "order " << order;
  }
}

// Every vector form this processor runs gives the portable words, and the
// portable ones are the scalar reference kernels'.
TEST(WmaLlKernels, EveryFormGivesThePortableWords) {
  const WmaLlKernels* machine = wma_ll_machine_kernels();
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(wma_ll_kernels_named(machine->name), machine);
  for (const char* name : {"portable", "sse2", "avx2", "neon"}) {
    const WmaLlKernels* form = wma_ll_kernels_named(name);
    // A form that is not available on this processor comes back null and is passed over.
    if (!form) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(wma_ll_kernels_agree(form, [](const char* what, int32_t groups) {
                ADD_FAILURE() << what << " differs at " << groups << " groups";
              }),
              0);
  }
  const WmaLlKernels* portable = wma_ll_portable_kernels();
  std::mt19937 random(5);
  std::vector<int16_t> a(256), b(256), c(256), d(256);
  // A group is eight words, so 32 groups use all 256 elements, the largest order the channel
  // filter has room for.
  for (int32_t groups = 1; groups <= 32; ++groups) {
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<int16_t>(random());
      b[i] = static_cast<int16_t>(random());
    }
    EXPECT_EQ(portable->dot16(a.data(), b.data(), groups), wma_dsp_dot_i16(a.data(), b.data(), groups)) << groups;
    for (int32_t sign = -1; sign <= 1; ++sign) {
      c = a;
      d = a;
      portable->addSign16(c.data(), b.data(), groups, sign);
      // The reference counts words while the portable kernel counts groups, hence 8 * groups. Both
      // add in place, so c and d start as copies of a.
      wma_dsp_add_sign_i16(d.data(), b.data(), 8 * groups, sign);
      EXPECT_EQ(c, d) << groups << " groups, sign " << sign;
    }
  }
}

TEST(WmaLlLms, SingleSampleFormsMatchTheRun) {
  std::mt19937 rng(7);
  FilterCore a, b;
  WmaLmsFilter* fa = a.Filter(32, 3);
  WmaLmsFilter* fb = b.Filter(32, 3);
  for (int i = 0; i < 500; ++i) {
    int32_t r = static_cast<int32_t>(rng() % 301) - 150;
    // The prediction must come before the update, which stores the new sample. The update needs
    // the output p + r as well as p to recover the sign of the residual.
    int32_t p = wma_ll_lms_predict16(fb);
    wma_ll_lms_update16(b.core(), fb, p + r, p);
    int32_t s = r;
    wma_ll_run_lms16(a.core(), fa, &s, 1);
    ASSERT_EQ(s, p + r) << i;
  }
  EXPECT_EQ(std::vector<int16_t>(fa->coefs, fa->coefs + 32), std::vector<int16_t>(fb->coefs, fb->coefs + 32));
}

TEST(WmaLlCascade, HighSpeedWindowsFollowTheTransientAndTheCarry) {
  // The carry from the previous block covers the first fastLeft samples, and a transient opens a
  // high-speed window of n / 2 samples. For n = 1024, a transient at 700 and a carry of 100, high
  // speed covers 0 to 100 and 700 to 1024, and 700 + 512 - 1024 = 188 samples are left for the
  // next block. With the transient at 200 the window ends at 712 and swallows the carry of 300, so
  // one segment results. A transient of -1 means none: a carry of 600 over 512 samples leaves 88.
  struct Case {
    int32_t n, transient, fastLeft;
    std::vector<WmaLlSpeedSegment> segments;
    int32_t left;
  } cases[] = {
      {2048, 1500, 2048, {{0, 2048, 1}}, 476},
      {1024, 700, 100, {{0, 100, 1}, {100, 700, 0}, {700, 1024, 1}}, 188},
      {1024, 200, 300, {{0, 712, 1}, {712, 1024, 0}}, 0},
      {1024, -1, 0, {{0, 1024, 0}}, 0},
      {512, -1, 600, {{0, 512, 1}}, 88},
  };
  for (const Case& c : cases) {
    WmaLlSpeedSegment got[4];
    int32_t left = -1;
    int32_t count = wma_ll_speed_windows(c.n, c.transient, c.fastLeft, got, &left);
    ASSERT_EQ(count, static_cast<int32_t>(c.segments.size())) << c.n << "/" << c.transient << "/" << c.fastLeft;
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(got[i].start, c.segments[i].start) << c.transient << " segment " << i;
      EXPECT_EQ(got[i].end, c.segments[i].end) << c.transient << " segment " << i;
      EXPECT_EQ(got[i].high, c.segments[i].high) << c.transient << " segment " << i;
    }
    EXPECT_EQ(left, c.left) << c.transient;
  }
}

// The cascade runs the last filter first and leaves every filter at normal
// speed whatever its windows were.
TEST(WmaLlCascade, RunsTheLastFilterFirstAndEndsAtNormalSpeed) {
  FilterCore fc;
  WmaCore* core = fc.core();
  WmaChannel* ch = static_cast<WmaChannel*>(wma_mem_zalloc(sizeof(WmaChannel)));
  ASSERT_EQ(wma_core_alloc_lms_filters(core, ch), 0) << "one channel";
  ch->llFilterCount = 2;
  ch->llFilters[0].order = 8;
  ch->llFilters[1].order = 16;
  ch->llFilters[1].shift = 2;
  for (int k = 0; k < 2; ++k) wma_ll_reset_filter(core, &ch->llFilters[k]);
  ch->llTransient = 40;
  std::vector<int32_t> x(64);
  for (int i = 0; i < 64; ++i) x[i] = (i * 37) % 23 - 11;
  std::vector<int32_t> expect = x;
  // By hand: filter 1 over the windows, then filter 0 over its output.
  WmaLmsFilter f0{}, f1{};
  ASSERT_EQ(wma_ll_alloc_filter(&f0, 256), 0);
  ASSERT_EQ(wma_ll_alloc_filter(&f1, 256), 0);
  f0.order = 8;
  f1.order = 16;
  f1.shift = 2;
  wma_ll_reset_filter(core, &f0);
  wma_ll_reset_filter(core, &f1);
  WmaLlSpeedSegment seg[4];
  int32_t left = 0;
  int32_t count = wma_ll_speed_windows(64, 40, 10, seg, &left);
  // Filter 1 runs over all segments before filter 0 starts, since its output is the input of
  // filter 0.
  for (WmaLmsFilter* f : {&f1, &f0}) {
    for (int32_t s = 0; s < count; ++s) {
      // High speed is switched on just around its segment, so the next segment and the next filter
      // start from the normal step.
      if (seg[s].high) wma_ll_set_filter_step(core, f, 1);
      wma_ll_run_lms16(core, f, expect.data() + seg[s].start, seg[s].end - seg[s].start);
      if (seg[s].high) wma_ll_set_filter_step(core, f, 0);
    }
  }
  // The carry of 10 is an argument while the transient at 40 is read from the channel; both must
  // match the values given to wma_ll_speed_windows above.
  ASSERT_EQ(wma_ll_run_cascade(core, ch, wma_ll_run_lms16, x.data(), 64, 10), 0);
  EXPECT_EQ(x, expect);
  EXPECT_EQ(ch->llFastLeft, left);
  EXPECT_EQ(ch->llFilters[0].step, 8);
  EXPECT_EQ(ch->llFilters[1].speed, 1);
  wma_ll_free_filter(&f0);
  wma_ll_free_filter(&f1);
  wma_core_destroy_channels(core, ch);
}

TEST(WmaLlMultichannel, PredictsFromLowerChannelsOfTheInstantAndAdapts) {
  FilterCore fc(2);
  WmaCore* core = fc.core();
  core->llMcSend = 1;
  // The row is the predicted channel and the column its source, so this lets channel 0 contribute
  // to channel 1 with weight 1.
  core->llMcFilter.sentCrossCoefs[1 * 2 + 0] = 1;
  WmaMcFilter* f = fc.Mc(2, 0);
  int32_t x[2] = {5, 3};
  // On entry a nonzero flag marks a coded channel; the call replaces it with the prediction.
  // Channel 1 gets 3 + 5 * 1 = 8 and its flag becomes 5, which the update then reads, so flags
  // must be filled anew for each instant.
  int32_t flags[2] = {1, 1};
  wma_ll_mc_predict16(core, f, x, flags, 1);
  EXPECT_EQ(x[0], 5);
  EXPECT_EQ(x[1], 8);
  EXPECT_EQ(flags[1], 5);
  wma_ll_mc_update16(core, f, x, flags);
  // The residual 3 and the source sample 5 are both positive, so the weight rises from 1 to 2.
  EXPECT_EQ(f->crossCoefs[2], 2);
  int16_t* h = static_cast<int16_t*>(f->history);
  // One instant takes neighbouring entries, channel 0 first, beginning at recent.
  EXPECT_EQ(h[f->recent], 5);
  EXPECT_EQ(h[f->recent + 1], 8);
  // An uncoded channel keeps its value and a zero prediction.
  int32_t y[2] = {4, 4};
  int32_t off[2] = {1, 0};
  wma_ll_mc_predict16(core, f, y, off, 1);
  EXPECT_EQ(y[1], 4);
  EXPECT_EQ(off[1], 0);
}

TEST(WmaLlMultichannel, FusedRunMatchesPredictThenUpdateInBothWidths) {
  for (uint16_t bits : {16, 24}) {
    std::mt19937 rng(bits);
    FilterCore a(3, bits), b(3, bits);
    for (FilterCore* fc : {&a, &b}) {
      fc->core()->llMcSend = 1;
      for (int i = 0; i < 9; ++i) fc->core()->llMcFilter.sentCrossCoefs[i] = static_cast<int16_t>(i - 4);
    }
    WmaMcFilter* fa = a.Mc(4, 3);
    WmaMcFilter* fb = b.Mc(4, 3);
    for (int i = 0; i < 400; ++i) {
      int32_t base[3];
      for (int32_t& v : base) v = static_cast<int32_t>(rng() % 2001) - 1000;
      int32_t xa[3] = {base[0], base[1], base[2]}, xb[3] = {base[0], base[1], base[2]};
      // Channel 2 is coded at odd instants only, so both paths also meet the uncoded case. The
      // arrays are rebuilt each time because the calls overwrite samples and flags.
      int32_t pa[3] = {1, 1, i & 1}, pb[3] = {1, 1, i & 1};
      if (bits <= 16) {
        wma_ll_mc_run16(a.core(), fa, xa, pa);
        wma_ll_mc_predict16(b.core(), fb, xb, pb, 1);
        wma_ll_mc_update16(b.core(), fb, xb, pb);
      } else {
        wma_ll_mc_run32(a.core(), fa, xa, pa);
        wma_ll_mc_predict32(b.core(), fb, xb, pb, 1);
        wma_ll_mc_update32(b.core(), fb, xb, pb);
      }
      for (int c = 0; c < 3; ++c) ASSERT_EQ(xa[c], xb[c]) << bits << " instant " << i;
    }
    EXPECT_EQ(fa->recent, fb->recent);
  }
}

TEST(WmaLlFixed, DeemphasisOrderOneRecursesThroughItsHistory) {
  int32_t x[3] = {0, 0, 0};
  int32_t h[4] = {8, 0, 0, 0};
  int32_t c[4] = {3, 0, 0, 0};
  // Each output is x + (3 * previous >> 2): 24 >> 2 = 6, 18 >> 2 = 4, 12 >> 2 = 3. The last output
  // becomes the newest history entry.
  wma_ll_deemphasis(x, 3, h, 1, c, 2);
  EXPECT_EQ(x[0], 6);
  EXPECT_EQ(x[1], 4);
  EXPECT_EQ(x[2], 3);
  EXPECT_EQ(h[0], 3);
}

TEST(WmaLlFixed, NegativeSumsShiftTowardMinusInfinity) {
  int32_t x[1] = {0};
  int32_t h[4] = {-5, 0, 0, 0};
  int32_t c[4] = {1, 0, 0, 0};
  // -5 >> 1 is -3, where a division by 2 would give -2.
  wma_ll_deemphasis(x, 1, h, 1, c, 1);
  EXPECT_EQ(x[0], -3);
}

TEST(WmaLlFixed, SeekableLpcStartsWithTheFixedSecondOrderPredictor) {
  FilterCore fc;
  WmaCore* core = fc.core();
  core->ll.seekable = 1;
  core->ll.lpcShift = 1;
  int32_t x[6] = {5, 1, 0, 0, 0, 0};
  int32_t h[40] = {99, 99, 99};
  int32_t a[4] = {-2, 0, 0, 0};
  // The first four samples, as many as the order, ignore the history of 99s: 5, then 1 + 5 = 6,
  // then twice the last minus the one before, 12 - 5 = 7 and 14 - 6 = 8. From x[4] on the
  // coefficients take over; the fixed predictor would have given 16 - 7 = 9 there.
  wma_ll_run_lpc_synthesis(core, x, h, x, a, 6, 4);
  EXPECT_EQ(x[0], 5);
  EXPECT_EQ(x[1], 6);
  EXPECT_EQ(x[2], 7);
  EXPECT_EQ(x[3], 8);
  EXPECT_EQ(x[4], 8);  // 0 - ((-2 x 8) >> 1)
  EXPECT_EQ(x[5], 8);
  EXPECT_EQ(h[0], 8);
  EXPECT_EQ(h[5], 5);
  EXPECT_EQ(h[6], 99);  // the older history continues behind a short subframe
}

TEST(WmaLlFixed, LpcAfterAnUnseekableStartReadsItsHistory) {
  FilterCore fc;
  WmaCore* core = fc.core();
  core->ll.lpcShift = 1;
  int32_t x[2] = {0, 0};
  int32_t h[40] = {5};
  int32_t a[1] = {1};
  // With no warm-up the first sample already uses h[0]. The prediction is subtracted here, whereas
  // the de-emphasis adds it.
  wma_ll_run_lpc_synthesis(core, x, h, x, a, 2, 1);
  EXPECT_EQ(x[0], -2);  // 0 - (5 >> 1)
  EXPECT_EQ(x[1], 1);   // 0 - (-2 >> 1)
}

TEST(WmaLlFixed, ScalingKeepsTheLowThirtyTwoBits) {
  int32_t x[3] = {3, -1, 0x40000000};
  // 0x40000000 * 128 is 2 to the 37th, whose low 32 bits are zero.
  wma_ll_scale_samples(x, 3, 128);
  EXPECT_EQ(x[0], 384);
  EXPECT_EQ(x[1], -128);
  EXPECT_EQ(x[2], 0);
}

}  // namespace
