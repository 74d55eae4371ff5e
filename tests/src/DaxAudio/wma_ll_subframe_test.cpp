// Lossless subframes and version-3 lossless tiles read from the main bit
// reader: the header's cases, the Rice residuals with their running mean,
// raw PCM, the reconstruction order, the failures, and resumability (the
// same bits whole and cut anywhere give the same samples and state).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wma_ll_predict.h"
#include "wma_ll_subframe.h"
#include "wma_ll_tiles.h"
#include "wma_shared_routines.h"
#include "wma_syntax_harness.h"

namespace {

using wma_syntax_test::Bits;
using wma_syntax_test::ExpectResumable;
using wma_syntax_test::Outcome;
using wma_syntax_test::RunParser;
using wma_syntax_test::Stream;

// A lossless stream of one frame cut into the given subframes per channel.
struct LlStream {
  uint16_t channels = 1;
  uint16_t bits = 16;
  // One frame's subframe sizes, used alike for each channel; their sum is the frame size, so {24,
  // 8} makes a frame of 32 samples.
  std::vector<int16_t> sizes = {8};
  uint32_t optionLpc = 0;

  Stream stream() const {
    Stream s;
    s.channels = channels;
    s.lossless = 1;
    s.channelMask = (1u << channels) - 1;
    int32_t frame = 0;
    for (int16_t v : sizes) frame += v;
    s.frameSize = static_cast<uint32_t>(frame);
    s.maxSubframes = static_cast<int32_t>(sizes.size());
    return s;
  }
  // Gives each channel the same layout, on top of the core's sample range and filters. ASSERT_EQ
  // needs a void function and leaves by a plain return, so a failed allocation ends Prepare and
  // not the test that called it.
  void Prepare(WmaDecoder* d) const {
    WmaCore* core = d->core;
    core->bitsPerSample = bits;
    core->sampleMax = bits <= 16 ? 32767 : 8388607;
    // One further from zero than the maximum: -32768 for 16 bits, -8388608 for 24.
    core->sampleMin = -core->sampleMax - 1;
    core->llOptionLpc = optionLpc;
    ASSERT_EQ(wma_core_alloc_lms_filters(core, d->channels), 0);
    ASSERT_EQ(wma_ll_alloc_mc_filter(core, &core->llMcFilter, 8), 0);
    core->llMcFrame = static_cast<int32_t*>(wma_mem_zalloc_array(channels, sizeof(int32_t)));
    core->llMcFlags = static_cast<int32_t*>(wma_mem_zalloc_array(channels, sizeof(int32_t)));
    d->llRunner = wma_ll_select_runner(core);
    for (uint16_t c = 0; c < channels; ++c) {
      WmaSubframeLayout& l = d->channels[c].geometry.layouts[0];
      l.count = static_cast<int16_t>(sizes.size());
      // Sizes start at entries[1], so subframe i of the frame is entry i + 1.
      for (size_t i = 0; i < sizes.size(); ++i) l.entries[i + 1] = sizes[i];
      l.fillPos = 0;
      d->channels[c].subframeIndex = 0;
    }
  }
};

// The encoder side of the residual code, for writing streams: the same
// running mean the decoder keeps.
struct RiceWriter {
  uint32_t meanShift = 0;
  uint32_t mean = 0;
  // Folds the sign into the lowest bit, picks the remainder width from the mean so far, writes
  // quotient and remainder, then updates the mean. The calls must come in sample order, since each
  // width depends on the residuals before it.
  void Put(Bits& out, int32_t residual) {
    // 0, -1, 1, -2 become 0, 1, 2, 3. Adding 1 before the negation keeps the most negative 32-bit
    // value in range.
    uint32_t u = residual >= 0 ? 2u * static_cast<uint32_t>(residual) : 2u * static_cast<uint32_t>(-(residual + 1)) + 1;
    // mean holds the average of u scaled by 2^meanShift, so m is about half that average, rounded.
    // With shift 2 and mean 200, m = 204 >> 3 = 25. The 64-bit one keeps the sum from wrapping.
    uint32_t m = static_cast<uint32_t>(((1ull << meanShift) + mean) >> (meanShift + 1));
    uint32_t j = 0;
    // The smallest j with 2^j at least m: 25 gives 5, while 0 and 1 give no remainder bits.
    if (m > 1)
      while ((1ull << j) < m) ++j;
    uint32_t q = u >> j;
    // A quotient of 32 or more is escaped: 32 ones and the zero, then a width less one in 5 bits
    // and the rest in that width. For q = 34 the rest is 2, so the width field is 1 and the bits
    // are 10; q = 32 still sends one bit, a 0.
    if (q >= 32) {
      for (int i = 0; i < 32; ++i) out.Put(1, 1);
      out.Put(0, 1);
      uint32_t rest = q - 32, k = 1;
      while (k < 32 && (rest >> k)) ++k;
      out.Put(k - 1, 5);
      out.Put(rest, k);
    } else {
      for (uint32_t i = 0; i < q; ++i) out.Put(1, 1);
      out.Put(0, 1);
    }
    if (j) out.Put(u & ((1u << j) - 1), j);
    // Last, because the decoder learns u only after the old mean has given it the width. With
    // shift 0 the old mean drops out whole and u replaces it.
    mean = mean - (mean >> meanShift) + u;
  }
};

// A seekable header with one LMS filter of the order per channel.
struct SeekableHeader {
  uint32_t midSide = 0;
  // Must be a multiple of 8, at least 8: the header sends order / 8 - 1 in 7 bits, so 16 goes out
  // as 1.
  uint32_t order = 8;
  uint32_t shift = 0;
  uint32_t meanShift = 0;
  uint32_t quantField = 0;
  uint32_t deemph = 0;  // order 1 coefficient 1 with shift 1 when set
  uint32_t mc = 0;      // multichannel order 2, shift 3, coefficients not sent
  uint32_t lpc = 0;     // with the LPC option: order 2, shift 3, 1 integer bit, coefficients 3 and -2
  // The order of the writes is the format: a field added or moved here shifts the meaning of the
  // bits after it. Bit c of codedMask marks channel c, sent from channel 0 up.
  void Put(Bits& b, uint16_t channels, uint32_t codedMask) const {
    b.Put(1, 1).Put(0, 1).Put(deemph, 1).Put(midSide, 1).Put(mc, 1);  // seekable, arith, de-emphasis, M/S, mc
    if (deemph) b.Put(0, 4).Put(1, 4).Put(0, 1);                         // order 1, shift 1, coefficient 1
    if (mc) b.Put(0, 4).Put(3, 4).Put(0, 1);
    b.Put(0, 1);                                                          // no LMS coefficients sent
    // The 3-bit filter count is sent less one, so 0 stands for one filter.
    for (uint16_t c = 0; c < channels; ++c) b.Put(0, 3).Put(order / 8 - 1, 7).Put(shift, 4);
    b.Put(meanShift, 3).Put(quantField, 8);
    b.Put(0, 1);  // not raw
    for (uint16_t c = 0; c < channels; ++c) b.Put((codedMask >> c) & 1u, 1);
    // Goes with LlStream::optionLpc, since streams without the option carry no LPC flag at all.
    // Each coefficient takes 4 bits, 1 integer and 3 fractional, so 0xE is -2.
    if (lpc) {
      b.Put(1, 1).Put(1, 5).Put(3, 4).Put(0, 3);
      for (uint16_t c = 0; c < channels; ++c) b.Put(3, 4).Put(0xE, 4);
    }
    b.Put(0, 1);  // no pad shift
  }
};

// A channel's data on a seekable subframe: no transient, the mean field,
// the first sample and the residuals.
void PutChannel(Bits& b, uint16_t bits, uint32_t meanField, int32_t first, uint32_t midSide,
                const std::vector<int32_t>& residuals, uint32_t meanShift) {
  b.Put(0, 1).Put(meanField, bits);
  // The mask cuts the two's complement form to the field's width: with mid/side and 16-bit
  // samples, -1000 goes out in 17 bits as 130072.
  if (midSide) b.Put(static_cast<uint32_t>(first) & ((1u << (bits + 1)) - 1), bits + 1);
  else b.Put(static_cast<uint32_t>(first) & ((1u << bits) - 1), bits);
  RiceWriter w;
  w.meanShift = meanShift;
  // The field counts in steps of 64: field 3 starts the writer at 192, and with mean shift 2 that
  // gives m = 196 >> 3 = 24, so the first remainder is 5 bits wide.
  w.mean = meanField * 64;
  // The first sample is already sent, so a seekable subframe of n samples takes n - 1 residuals.
  for (int32_t r : residuals) w.Put(b, r);
}

// Flattens the parser's position, the samples and the adaptive state into plain numbers, so that
// two runs can be compared as wholes. Filter 0 is enough, as SeekableHeader sets up one filter per
// channel.
std::vector<int64_t> Snapshot(WmaDecoder* d) {
  std::vector<int64_t> s;
  const WmaLlParse& p = d->llParse;
  for (int64_t v : {int64_t(p.subframeState), int64_t(p.headerState), int64_t(p.configured), int64_t(p.lastSubframe),
                    int64_t(p.channelIndex), int64_t(p.channelSub), int64_t(p.sampleIndex), int64_t(p.unary)})
    s.push_back(v);
  WmaCore* core = d->core;
  for (uint16_t c = 0; c < core->channelCount; ++c) {
    WmaChannel& ch = d->channels[c];
    const int32_t* x = ch.geometry.reconCursor;
    for (uint32_t i = 0; i < core->frameSize; ++i) s.push_back(x[i]);
    s.push_back(ch.llMean);
    s.push_back(ch.llFastLeft);
    s.push_back(ch.geometry.layouts[0].fillPos);
    for (uint32_t j = 0; j < ch.llFilters[0].order; ++j) s.push_back(ch.llFilters[0].coefs[j]);
  }
  return s;
}

// Decodes every subframe of the frame, restarting the states between them
// as the frame loop does.
int32_t DecodeFrame(WmaDecoder* d) {
  for (;;) {
    int32_t r = wma_ll_decode_subframe(d);
    // A negative result goes up before the states are reset, so the next call goes on inside the
    // same subframe.
    if (r < 0) return r;
    if (d->llParse.lastSubframe) return r;
    // Just the positions return to the start; the configuration from a seekable subframe must last
    // for a later one that is not seekable.
    d->llParse.subframeState = 0;
    d->llParse.headerState = 0;
  }
}

std::vector<int32_t> Samples(WmaDecoder* d, int c, int n) {
  const int32_t* x = d->channels[c].geometry.reconCursor;
  return std::vector<int32_t>(x, x + n);
}

struct LlDecoded {
  Outcome outcome;
  std::vector<std::vector<int32_t>> samples;
  uint32_t marker = 0;  // the 8 bits after the subframe: 0xA5 when every bit was taken
};

const uint32_t kMarker = 0xA5;

LlDecoded Decode(const LlStream& ls, Bits bits) {
  LlDecoded run;
  // bits is a copy, so the caller's stream does not grow; one test measures its length after this
  // call.
  bits.Put(kMarker, 8);
  Stream s = ls.stream();
  run.outcome = RunParser(
      s, [&](WmaDecoder* d) { ls.Prepare(d); },
      [&](WmaDecoder* d) {
        int32_t r = DecodeFrame(d);
        // Read only after a success, so a failed run leaves the marker at 0. A decoder that took a
        // bit too few or too many does not find 0xA5 here.
        if (r >= 0) wma_bits_get(&d->reader, 8, &run.marker);
        run.samples.clear();
        for (int c = 0; c < ls.channels; ++c) run.samples.push_back(Samples(d, c, static_cast<int>(s.frameSize)));
        return r;
      },
      Snapshot, bits.bits(), {});
  return run;
}

TEST(WmaLlSubframe, EscapedPrefixAddsItsBitsToTheCount) {
  // Mean 0 with mean shift 0: m = 0, no remainder bits; 33 ones, 0, then
  // the 5-bit width 0 and 1 bit 1: q = 34, residual 17. First sample 0, so
  // the zero-coefficient filter passes the residual through.
  LlStream ls;
  // Two samples: the first is sent in full, the second comes from the one residual.
  ls.sizes = {2};
  Bits b;
  SeekableHeader().Put(b, 1, 1);
  b.Put(0, 1).Put(0, 16).Put(0, 16);
  for (int i = 0; i < 33; ++i) b.Put(1, 1);
  b.Put("0 00000 1");
  LlDecoded run = Decode(ls, b);
  ASSERT_EQ(run.outcome.result, 0);
  EXPECT_EQ(run.samples[0], (std::vector<int32_t>{0, 17}));
  EXPECT_EQ(run.marker, kMarker);
}

TEST(WmaLlSubframe, TheRunningMeanChoosesTheRemainderWidth) {
  // Mean shift 6: m = (64 + 64 v) >> 7.
  struct Case {
    uint32_t meanField;
    // Field values 1, 3, 7 and 9 give m = 1, 2, 4 and 5, hence 0, 1, 2 and 3 bits; the 5 shows
    // that the width rounds up to the next power of two.
    uint32_t j;
  } cases[] = {{1, 0}, {3, 1}, {7, 2}, {9, 3}};
  for (const Case& c : cases) {
    LlStream ls;
    ls.sizes = {2};
    SeekableHeader h;
    h.meanShift = 6;
    Bits b;
    h.Put(b, 1, 1);
    b.Put(0, 1).Put(c.meanField, 16).Put(0, 16);
    size_t before = b.size();
    b.Put("110");                              // q = 2
    if (c.j) b.Put((1u << c.j) - 1, c.j);      // the remainder's ones
    // Quotient 2 above a remainder of all ones: for j = 3, u = 16 + 7 = 23, which is odd and so
    // unfolds to -11 - 1 = -12.
    uint32_t u = (2u << c.j) + ((1u << c.j) - 1);
    LlDecoded run = Decode(ls, b);
    ASSERT_EQ(run.outcome.result, 0) << c.meanField;
    EXPECT_EQ(run.marker, kMarker) << c.meanField;
    EXPECT_EQ(b.size() - before, 3 + c.j) << c.meanField;
    int32_t expect = (u & 1) ? -static_cast<int32_t>(u >> 1) - 1 : static_cast<int32_t>(u >> 1);
    EXPECT_EQ(run.samples[0][1], expect) << c.meanField;
  }
}

TEST(WmaLlSubframe, MidSideFirstSampleHasOneBitMore) {
  LlStream ls;
  ls.channels = 2;
  ls.sizes = {2};
  SeekableHeader h;
  h.midSide = 1;
  Bits b;
  h.Put(b, 2, 3);
  b.Put(0, 1).Put(0, 16).Put("1 0000000000000000").Put("0");  // -65536, residual 0
  b.Put(0, 1).Put(0, 16).Put(0, 17).Put("0");
  LlDecoded run = Decode(ls, b);
  ASSERT_EQ(run.outcome.result, 0);
  EXPECT_EQ(run.marker, kMarker);
  // a -= d >> 1, then d += a.
  EXPECT_EQ(run.samples[0], (std::vector<int32_t>{-65536, 0}));
  // Channel 0 carries a = -65536 and channel 1 carries d = 0, so a stays and d becomes -65536. The
  // value lies below the 16-bit minimum, so nothing may clamp it here.
  EXPECT_EQ(run.samples[1], (std::vector<int32_t>{-65536, 0}));
}

TEST(WmaLlSubframe, RawSamplesWithPadShiftAreNarrowerAndShiftedLast) {
  LlStream ls;
  ls.sizes = {3};
  Bits b;
  b.Put("0 1");         // not seekable, raw
  b.Put("1").Put(4, 5); // four zero low bits
  // 16 - 4 = 12 bits each, sign extended and then shifted left by 4: -1, 2047 and -2048 become
  // -16, 32752 and -32768.
  b.Put(0xFFF, 12).Put(0x7FF, 12).Put(0x800, 12);
  LlDecoded run = Decode(ls, b);
  ASSERT_EQ(run.outcome.result, 0);
  EXPECT_EQ(run.marker, kMarker);
  EXPECT_EQ(run.samples[0], (std::vector<int32_t>{-16, 32752, -32768}));
}

TEST(WmaLlSubframe, QuantiserStepFieldIsTheMultiplierLessOne) {
  LlStream ls;
  ls.sizes = {2};
  SeekableHeader h;
  // The step is 127 + 1 = 128, so the first sample, sent as 1, comes out as 128. This is the
  // highest field accepted; 128 is among the failures below.
  h.quantField = 127;
  Bits b;
  h.Put(b, 1, 1);
  b.Put(0, 1).Put(0, 16).Put(1, 16).Put("0");
  LlDecoded run = Decode(ls, b);
  ASSERT_EQ(run.outcome.result, 0);
  EXPECT_EQ(run.samples[0], (std::vector<int32_t>{128, 0}));
}

TEST(WmaLlSubframe, UncodedChannelsAreSilentAndTheFillPositionMoves) {
  LlStream ls;
  ls.channels = 2;
  ls.sizes = {2, 2};
  Bits b;
  // Mask 1 codes channel 0 alone, so data for one channel follows, and channel 1 still has to move
  // past its two samples.
  SeekableHeader().Put(b, 2, 1);
  b.Put(0, 1).Put(0, 16).Put(7, 16).Put("0");
  // The second subframe: not seekable, not raw, channel 1 coded only.
  b.Put("0 0 01 0");
  // No transient. Without a seekable header there is no mean field and no first sample, so both
  // samples are residuals, one bit each while the mean is 0.
  b.Put(0, 1);
  RiceWriter w;
  w.Put(b, 0);
  w.Put(b, 0);
  LlDecoded run = Decode(ls, b);
  ASSERT_EQ(run.outcome.result, 0);
  EXPECT_EQ(run.marker, kMarker);
  EXPECT_EQ(run.samples[0], (std::vector<int32_t>{7, 0, 0, 0}));
  EXPECT_EQ(run.samples[1], (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST(WmaLlSubframe, FailuresAreCorrupt) {
  struct Case {
    const char* name;
    // Counts and orders are sent less one: 100 asks for five filters and 0100 for order 5. Shifts
    // are sent as they are: 1101 is 13, and the pad shift 10000 is 16, which would leave no bits
    // of a 16-bit sample.
    const char* bits;
  } cases[] = {
      {"coded subframe before any seekable one", "0 0 1 0"},
      {"arithmetic coding", "1 1"},
      {"quantiser step field 128", "1 0 0 0 0 0 000 0000111 0000 000 10000000"},
      {"filter count above 4", "1 0 0 0 0 0 100"},
      {"de-emphasis order above 4", "1 0 1 0 0 0100"},
      {"de-emphasis shift above 12", "1 0 1 0 0 0000 1101"},
      {"pad shift not below the bit depth", "0 1 1 10000"},
  };
  for (const Case& c : cases) {
    LlStream ls;
    ls.sizes = {2};
    Bits b;
    b.Put(c.bits);
    LlDecoded run = Decode(ls, b);
    EXPECT_EQ(run.outcome.result, static_cast<int32_t>(0x80040002u)) << c.name;
  }
}

TEST(WmaLlSubframe, EveryCutGivesTheSameSamplesAndState) {
  struct Case {
    const char* name;
    uint16_t bits;
    uint32_t deemph, mc, lpc;
  } cases[] = {{"16-bit, de-emphasis", 16, 1, 0, 0}, {"24-bit, multichannel and LPC", 24, 0, 1, 1}};
  for (const Case& c : cases) {
    LlStream ls;
    ls.channels = 2;
    ls.bits = c.bits;
    ls.sizes = {24, 8};
    ls.optionLpc = c.lpc;
    SeekableHeader h;
    h.midSide = 1;
    h.order = 16;
    h.shift = 2;
    h.meanShift = 2;
    h.deemph = c.deemph;
    h.mc = c.mc;
    h.lpc = c.lpc;
    Bits b;
    h.Put(b, 2, 3);
    std::vector<int32_t> r1, r2;
    for (int i = 1; i < 24; ++i) {
      r1.push_back((i * 53) % 41 - 20);
      // Each fifth value is above 300 among values of -4 to 4, to make the width swing: at i = 5
      // the mean goes from 213 to 770 and the remainder from 5 bits to 7. The quotient there is
      // 610 >> 5 = 19, short of the escape.
      r2.push_back(i % 5 == 0 ? 300 + i : (i * 7) % 9 - 4);
    }
    PutChannel(b, c.bits, 3, -1000, 1, r1, 2);
    PutChannel(b, c.bits, 10, 4000, 1, r2, 2);
    // Second subframe: not seekable, both coded, a transient at 3.
    b.Put("0 0 11");
    if (c.lpc) b.Put("0");
    b.Put("0");
    for (int ch = 0; ch < 2; ++ch) {
      b.Put(1, 1).Put(3, 3);
      RiceWriter w;
      w.meanShift = 2;
      w.mean = 200;  // only the remainder widths depend on it: any value makes valid bits
      // Eight residuals for eight samples, as this subframe sends no first sample.
      for (int i = 0; i < 8; ++i) w.Put(b, i - 3);
    }
    Stream s = ls.stream();
    // No sample values are fixed here: the whole run is the reference for the cut ones, and the
    // tests above pin the values themselves.
    Outcome whole = ExpectResumable(
        s, [&](WmaDecoder* d) { ls.Prepare(d); }, DecodeFrame, Snapshot, b, c.name);
    EXPECT_EQ(whole.result, 0) << c.name;
  }
}

TEST(WmaLlTile, EveryCutGivesTheSameValues) {
  LlStream ls;
  ls.sizes = {6};
  Bits b;
  b.Put(2, 5).Put("1 0000000000000011");  // R = 2, first value -65533
  // These unfold to 0, -4, -7, 1 and 20; 40 has the longest prefix, ten ones.
  for (uint32_t u : {0u, 7u, 13u, 2u, 40u}) {
    for (uint32_t i = 0; i < (u >> 2); ++i) b.Put(1, 1);
    b.Put(0, 1).Put(u & 3u, 2);
  }
  auto setup = [&](WmaDecoder* d) {
    ls.Prepare(d);
    // Cleared after Prepare, which sets up the lossless stream's filters; the tiles are then read
    // as part of a lossy stream.
    d->core->lossless = 0;
    d->syntax.llSeekable = 1;
    d->core->listedCount = 1;
    d->channels[0].curSize = 6;
    d->llParse.channelSub = 6;
  };
  auto snap = [](WmaDecoder* d) {
    std::vector<int64_t> v(d->channels[0].geometry.reconCursor, d->channels[0].geometry.reconCursor + 6);
    // The parameter is read once, ahead of the values, so it has to survive each cut too.
    v.push_back(d->llParse.riceParam);
    return v;
  };
  Stream s = ls.stream();
  Outcome whole = ExpectResumable(
      s, setup, [](WmaDecoder* d) { return wma_ll_read_tile_channel(d->core, d, &d->channels[0]); }, snap, b,
      "tile values");
  ASSERT_EQ(whole.result, 0);
  EXPECT_EQ(whole.state, (std::vector<int64_t>{-65533, 0, -4, -7, 1, 20, 2}));
}

TEST(WmaLlTile, RawValuesAreShiftedByTheLevelShiftPlusOne) {
  LlStream ls;
  ls.sizes = {2};
  Bits b;
  // -1 and 3 as 16-bit words; a level shift of 2 moves them left by 3, to -8 and 24.
  b.Put(0xFFFF, 16).Put(3, 16);
  Stream s = ls.stream();
  Outcome out = RunParser(
      s,
      [&](WmaDecoder* d) {
        ls.Prepare(d);
        d->core->lossless = 0;
        d->syntax.llRaw = 1;
        d->core->ll.levelShift = 2;
        d->core->listedCount = 1;
        d->channels[0].curSize = 2;
      },
      [&](WmaDecoder* d) { return wma_ll_read_tile_channel(d->core, d, &d->channels[0]); },
      [&](WmaDecoder* d) {
        std::vector<int64_t> v(d->channels[0].geometry.reconCursor, d->channels[0].geometry.reconCursor + 2);
        return v;
      },
      b.bits(), {});
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(out.state, (std::vector<int64_t>{-8, 24}));
}

TEST(WmaLlTile, PredictiveValuesAreRebuiltAndReversed) {
  // Rice parameter 0: each value is its unary count, u = 3 maps to -2.
  LlStream ls;
  ls.sizes = {4};
  Bits b;
  b.Put(0, 5).Put("1110 10 110 0");  // R = 0, then u = 3, 1, 2, 0
  auto setup = [&](WmaDecoder* d) {
    ls.Prepare(d);
    d->core->lossless = 0;
    d->core->geometry.llSubframe = 1;
    d->syntax.llConfigured = 1;
    d->syntax.llTileScale = 1;
    d->core->listedCount = 1;
    d->channels[0].curSize = 4;
    // With no filters and a tile scale of 1 the rebuild changes nothing but the order of the
    // values.
    d->channels[0].llFilterCount = 0;
    d->llParse.channelSub = 6;
  };
  Stream s = ls.stream();
  auto snap = [&](WmaDecoder* d) {
    std::vector<int64_t> v(d->channels[0].geometry.reconCursor, d->channels[0].geometry.reconCursor + 4);
    return v;
  };
  // Reading is checked alone first, so that a mistake in the unfolding is not taken for one in the
  // rebuild.
  Outcome read = RunParser(s, setup, [&](WmaDecoder* d) { return wma_ll_read_tile_channel(d->core, d, &d->channels[0]); },
                           snap, b.bits(), {});
  ASSERT_EQ(read.result, 0);
  EXPECT_EQ(read.state, (std::vector<int64_t>{-2, -1, 1, 0}));
  Outcome rebuilt = RunParser(
      s, setup,
      [&](WmaDecoder* d) {
        int32_t r = wma_ll_read_tile_channel(d->core, d, &d->channels[0]);
        return r < 0 ? r : wma_ll_rebuild_tile_channel(d->core, d, &d->channels[0]);
      },
      snap, b.bits(), {});
  // A successful read is passed over, so this 1 is the rebuild's own result; failures are
  // negative.
  ASSERT_EQ(rebuilt.result, 1);
  EXPECT_EQ(rebuilt.state, (std::vector<int64_t>{0, 1, -1, -2}));
}

TEST(WmaLlTile, DoubledRateSpreadsEachValueOverTwo) {
  int32_t x[8] = {1414, 0, -1414, 7};
  // Works in place, so the array must hold twice the count passed. Each value is scaled by about 1
  // / sqrt(2), which keeps the energy of the pair near that of the single value: 1414 becomes 1000
  // twice.
  wma_ll_spread_tile_values(x, 4);
  EXPECT_EQ(std::vector<int32_t>(x, x + 8), (std::vector<int32_t>{1000, 1000, 0, 0, -1000, -1000, 4, 4}));
}

TEST(WmaLlTile, RiceParameterAboveTheBitDepthIsCorrupt) {
  LlStream ls;
  ls.sizes = {2};
  Bits b;
  // The 5-bit field can hold up to 31, but the samples have 16 bits, so 17 is the first value
  // refused.
  b.Put(17, 5);
  Stream s = ls.stream();
  Outcome out = RunParser(
      s,
      [&](WmaDecoder* d) {
        ls.Prepare(d);
        d->core->listedCount = 1;
        d->channels[0].curSize = 2;
        d->llParse.channelSub = 6;
      },
      [&](WmaDecoder* d) { return wma_ll_read_tile_channel(d->core, d, &d->channels[0]); },
      [](WmaDecoder*) { return std::vector<int64_t>(); }, b.bits(), {});
  EXPECT_EQ(out.result, static_cast<int32_t>(0x80040002u));
}

}  // namespace
