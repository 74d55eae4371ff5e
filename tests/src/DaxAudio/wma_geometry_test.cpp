// The frame size rule, the tile list and the subframe set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>

#include "support/wma_failing_allocator.h"
#include "wma_frame_size.h"
#include "wma_geometry_fixture.h"
#include "wma_result.h"
#include "wma_tiles.h"
#include "wma_window_output.h"

namespace {

using wma_test::GeometryCore;

// Rows that differ in one input show what that input does. At 48 kHz in version 3, options 0, 2, 4
// and 6 give 2048, 4096, 1024 and 512: the base size, doubled, halved and quartered. A bit rate of
// 0 is refused in version 2 but accepted in version 3.
TEST(WmaFrameSize, Cases) {
  struct Case {
    const char* name;
    int32_t rate;
    uint32_t bitRate;
    int32_t version;
    uint16_t options;
    uint32_t want;
  } cases[] = {
      {"44.1 kHz v2", 44100, 128000, 2, 0, 2048},
      {"22.05 kHz v2", 22050, 64000, 2, 0, 1024},
      {"32 kHz v1", 32000, 64000, 1, 0, 1024},
      {"32 kHz v2", 32000, 64000, 2, 0, 2048},
      {"32 kHz v3", 32000, 64000, 3, 0, 2048},
      {"48 kHz v3 options 0", 48000, 192000, 3, 0, 2048},
      {"48 kHz v3 options 2", 48000, 192000, 3, 2, 4096},
      {"48 kHz v3 options 4", 48000, 192000, 3, 4, 1024},
      {"48 kHz v3 options 6", 48000, 192000, 3, 6, 512},
      {"96 kHz v3", 96000, 192000, 3, 0, 4096},
      {"96.001 kHz v3", 96001, 192000, 3, 0, 8192},
      {"v3 bit rate 0", 44100, 0, 3, 0, 2048},
      {"v2 bit rate 0", 44100, 0, 2, 0, 0},
      {"version 4", 44100, 128000, 4, 0, 0},
      {"rate 0", 0, 128000, 2, 0, 0},
      {"8000 Hz at 1 bps doubles to 4096", 8000, 1, 2, 0, 4096},
      // 524288 x 8192 wraps to 0 for every doubling: refused, not a hang.
      {"unbounded doubling", 524288, 524288, 2, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wma_cfg_frame_size(c.rate, c.bitRate, c.version, c.options), c.want) << c.name;
}

TEST(WmaFrameSize, TheUnboundedCaseEndsAtOnce) {
  auto begin = std::chrono::steady_clock::now();
  // 524288 is 2^19, so with a size of 8192 (2^13) each product is k x 2^32, which is 0 in 32 bits.
  // The largest rate, 64 x 524288 = 33554432, still fits int32_t.
  for (int32_t k = 1; k <= 64; ++k)
    EXPECT_EQ(wma_cfg_frame_size(524288 * k, 524288, 2, 0), 0u) << "rate " << 524288 * k;
  // The time limit catches a loop that ends but runs far too long; a loop that never ended would
  // hang before reaching this line.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
}

TEST(WmaFrameSize, AlwaysEndsWithZeroOrAPowerOfTwoBelowTheCap) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(20261228);
  for (int i = 0; i < 200000; ++i) {
    // The cast from 32 random bits also yields negative rates. The two lines below override it in
    // turn: when i is divisible by both 3 and 7, the multiple of 524288 wins.
    int32_t rate = static_cast<int32_t>(random());
    if (i % 3 == 0) rate = static_cast<int32_t>(random() % 200000);
    if (i % 7 == 0) rate = static_cast<int32_t>((random() % 64) * 524288);
    // Every fifth round takes a bit rate from 0 to 63, which brings in zero and the very low rates
    // that make the rule double the size.
    uint32_t bitRate = i % 5 == 0 ? random() % 64 : random();
    // The range is -1 to 4, so versions on both sides of the supported 1 to 3 are tried.
    int32_t version = static_cast<int32_t>(random() % 6) - 1;
    uint16_t options = static_cast<uint16_t>(random());
    uint32_t size = wma_cfg_frame_size(rate, bitRate, version, options);
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 3072 & 3071 is
    // 2048. Zero, the refusal value, is accepted separately.
    ASSERT_TRUE(size == 0 || ((size & (size - 1)) == 0 && size <= WMA_FRAME_SIZE_CAP))
        << "rate " << rate << " bit rate " << bitRate << " version " << version << ": " << size;
  }
}

TEST(WmaFrameSize, BytesBoundIsTheUnscaledSizeTimes17) {
  // The argument order differs from wma_cfg_frame_size: here the version comes first, then the
  // rate and the bit rate. No options are passed, so their scaling cannot enter the bound.
  EXPECT_EQ(wma_cfg_frame_bytes_bound(3, 48000, 0), 2048u * 17);
  EXPECT_EQ(wma_cfg_frame_bytes_bound(2, 44100, 128000), 2048u * 17);
  // 8000 Hz at 1 bps: the rule doubles to 4096, the bound once only.
  EXPECT_EQ(wma_cfg_frame_bytes_bound(2, 8000, 1), 1024u * 17);
}

// x^2 / 16 and its slope between neighbouring points, scaled by the step.
int32_t QuarterSquare(void* context, int32_t x) {
  // The context must point to an int, which counts the samples taken. The slope function ignores
  // its context, so the count covers this function alone.
  ++*static_cast<int*>(context);
  return x * x / 16;
}
int32_t QuarterSquareSlope(void*, int32_t x, int32_t next, int32_t step) {
  // Integer division truncates toward zero. From x = -32 to next = -16 with step 16 this is (16 -
  // 64) / 16 = -3.
  return (next * next / 16 - x * x / 16) / step;
}

TEST(WmaSampleTable, SamplesTheFunctionOnItsGridAndRecordsTheLookupMasks) {
  // Declared before the build so that it sees the table's allocations; the check at the end then
  // proves that the free released all of them.
  wma_test::FailingAllocator allocator;
  int calls = 0;
  WmaSampleTable table = {};
  // Arguments of 12 bits looked up by an index of 8: shift 4.
  ASSERT_EQ(wma_cfg_build_sample_table(&table, -32, 16, 12, 8, QuarterSquare, QuarterSquareSlope, &calls, nullptr), 0);
  // The end argument, 16, is the index of the last sample and not a count, so the grid has 17
  // points and the function runs once for each.
  EXPECT_EQ(calls, 17);
  EXPECT_EQ(table.count, 17);
  EXPECT_EQ(table.x0, -32);
  EXPECT_EQ(table.shift, 4);
  // The low 4 bits are the remainder within a step, and the 8 index bits sit above them: 0xFF << 4
  // = 0xFF0.
  EXPECT_EQ(table.mask, 15);
  EXPECT_EQ(table.stepMask, 0xFF0);
  EXPECT_EQ(table.ownsBuffer, 1);
  for (int i = 0; i < 17; ++i) {
    // The grid runs from x = -32 (value 64) in steps of 16 up to x = 224 (value 3136).
    int32_t x = (i << 4) - 32;
    EXPECT_EQ(table.values[i], x * x / 16) << "sample " << i;
  }
  ASSERT_NE(table.slopes, nullptr);
  EXPECT_EQ(table.slopes[0], (16 * 16 / 16 - 32 * 32 / 16) / 16);
  // 17 points have 16 intervals between them, so the last point has no neighbour to take a slope
  // to and its entry is 0.
  EXPECT_EQ(table.slopes[16], 0);  // past the grid
  // A lookup: x = 100 lies 132 past x0, sample 8 and remainder 4.
  EXPECT_EQ(((100 - table.x0) & table.stepMask) >> table.shift, 8);
  EXPECT_EQ((100 - table.x0) & table.mask, 4);
  // Built once: a second build is refused and changes nothing.
  int32_t* values = table.values;
  // Building over a filled table would lose the only pointer to its buffer, so the caller has to
  // free it first. The code is the standard HRESULT for an invalid argument.
  EXPECT_EQ(wma_cfg_build_sample_table(&table, 0, 4, 2, 2, QuarterSquare, nullptr, &calls, nullptr),
            static_cast<int32_t>(0x80070057u));
  EXPECT_EQ(table.values, values);
  wma_cfg_free_sample_table(&table);
  EXPECT_EQ(table.values, nullptr);
  EXPECT_EQ(allocator.outstanding(), 0);
}

TEST(WmaSampleTable, CallersBufferRefusalsAndAFailedAllocation) {
  int calls = 0;
  // The 7s are markers: any write by the build or the free would show up in the checks below.
  int32_t buffer[5] = {7, 7, 7, 7, 7};
  WmaSampleTable table = {};
  // A caller's buffer with no function keeps its contents and gets the grid.
  ASSERT_EQ(wma_cfg_build_sample_table(&table, 10, 4, 3, 3, nullptr, nullptr, &calls, buffer), 0);
  EXPECT_EQ(table.values, buffer);
  // Argument and index are both 3 bits wide, so the shift is 0, no remainder bits are left and the
  // step mask is the plain index mask, 7.
  EXPECT_EQ(table.shift, 0);
  EXPECT_EQ(table.mask, 0);
  EXPECT_EQ(table.stepMask, 7);
  EXPECT_EQ(table.ownsBuffer, 0);
  EXPECT_EQ(buffer[2], 7);
  EXPECT_EQ(calls, 0);
  wma_cfg_free_sample_table(&table);  // the caller's buffer stays the caller's
  EXPECT_EQ(buffer[0], 7);

  struct Refused {
    const char* name;
    int32_t end, argumentBits, indexBits;
    // When false, the function is passed as null as well as the buffer, leaving the build no
    // source for the values.
    bool withFunction;
  } refused[] = {{"neither function nor buffer", 4, 8, 4, false},
                 {"index wider than the argument", 4, 4, 8, true},
                 {"negative end", -1, 8, 4, true},
                 {"grid past 32 bits", 1 << 20, 30, 4, true}};
  for (const Refused& r : refused) {
    // Each case gets a fresh table, because a table that already has values is refused for that
    // reason alone.
    WmaSampleTable t = {};
    EXPECT_EQ(wma_cfg_build_sample_table(&t, 0, r.end, r.argumentBits, r.indexBits,
                                         r.withFunction ? QuarterSquare : nullptr, nullptr, &calls, nullptr),
              static_cast<int32_t>(0x80070057u))
        << r.name;
    EXPECT_EQ(t.values, nullptr) << r.name;
  }

  wma_test::FailingAllocator failing(1);
  WmaSampleTable t = {};
  EXPECT_EQ(wma_cfg_build_sample_table(&t, 0, 4, 8, 4, QuarterSquare, nullptr, &calls, nullptr),
            static_cast<int32_t>(0x8007000Eu));
  // Confirms that the injected failure was really reached, so the error code above comes from the
  // allocation and not from the arguments.
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(t.values, nullptr);
}

TEST(WmaTiles, TwoChannelsGiveFourTilesNotInTimeOrder) {
  GeometryCore g(3, 2, 2048);
  ASSERT_EQ(g.allocResult(), WMA_OK);
  // Both channels start at 0 with different sizes, so each gets its own tile. Channel 1 is then
  // behind, at 512, and adds another. At 1024 both start a block of 1024 and share the fourth
  // tile, mask 3. The first tile therefore ends at 1024, after the third has begun at 512.
  g.SetLayout(0, 2048, {1024, 1024});
  g.SetLayout(1, 2048, {512, 512, 1024});
  ASSERT_EQ(wma_rec_build_tile_list(g.core(), 0), WMA_OK);
  const WmaCoreGeometry& geo = g.core()->geometry;
  ASSERT_EQ(geo.tileCount, 4);
  struct Want {
    int32_t size, start, count;
    uint32_t mask;
  } want[] = {{1024, 0, 1, 1}, {512, 0, 1, 2}, {512, 512, 1, 2}, {1024, 1024, 2, 3}};
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(geo.tileList[t].size, want[t].size) << "tile " << t;
    EXPECT_EQ(geo.tileList[t].start, want[t].start) << "tile " << t;
    EXPECT_EQ(geo.tileList[t].channelCount, want[t].count) << "tile " << t;
    EXPECT_EQ(geo.tileList[t].channelMask, want[t].mask) << "tile " << t;
  }
  // The shared tile takes its layout and index from channel 1, where the block is subframe 2; in
  // channel 0 the same block is subframe 1.
  EXPECT_EQ(geo.tileList[3].layout, &g.channel(1).geometry.layouts[0]);
  EXPECT_EQ(geo.tileList[3].index, 2u);
}

TEST(WmaTiles, LayoutsThatDoNotTileTheFrameAreRefused) {
  // Each of these used to send the list builder past the end of its arrays
  // or round for ever.
  struct Case {
    const char* name;
    // The zero and negative cases still add up to 2048, so comparing the sum with the frame size
    // is not enough: each size has to be checked too.
    std::initializer_list<int16_t> sizes;
  } cases[] = {
      {"short of the frame", {1024, 512}},
      {"beyond the frame", {1024, 1024, 512}},
      {"a zero size", {1024, 0, 1024}},
      {"a negative size", {2048, -1024, 1024}},
      {"no subframes", {}},
  };
  for (const Case& c : cases) {
    GeometryCore g(3, 2, 2048);
    // Channel 0 is valid throughout, so the refusal can only come from channel 1.
    g.SetLayout(0, 2048, {2048});
    g.SetLayout(1, 2048, c.sizes);
    EXPECT_EQ(wma_rec_build_tile_list(g.core(), 0), WMA_E_CORRUPT) << c.name;
    EXPECT_EQ(g.core()->geometry.tileCount, 0) << c.name;
  }
  GeometryCore g(3, 1, 2048);
  WmaSubframeLayout& l = g.channel(0).geometry.layouts[0];
  l.count = 33;
  EXPECT_EQ(wma_rec_build_tile_list(g.core(), 0), WMA_E_CORRUPT) << "33 subframes";
}

TEST(WmaTiles, SetUpSizeClassCodedRangeAndOverlaps) {
  GeometryCore g(3, 1, 2048, 3);
  int32_t counts[3] = {20, 18, 16};
  // Each size class has a row of 29 edges, so class 1 starts at edges + 29.
  int32_t edges[3 * 29] = {};
  int32_t limits[3] = {5, 6, 7};
  // The core only borrows these arrays. They are declared after g and end before its destructor
  // runs, so the pointers are cleared again before the test ends.
  g.core()->classBandCounts = counts;
  g.core()->classBandEdges = edges;
  g.core()->classLowLimits = limits;
  // The entries are 512 from the previous frame, the four sizes, then 0. Subframe 0 thus sees 512
  // before it and 256 after it.
  g.SetLayout(0, 512, {1024, 256, 256, 512}, 0);
  g.List({0});
  g.channel(0).subframeIndex = 0;
  EXPECT_EQ(wma_rec_setup_subframe(g.core()), WMA_OK);
  WmaChannel& ch = g.channel(0);
  EXPECT_EQ(ch.prevSize, 512);
  EXPECT_EQ(ch.curSize, 1024);
  EXPECT_EQ(ch.nextSize, 256);
  EXPECT_EQ(g.core()->bandCount, 18);  // class 1: 2048 / 1024
  EXPECT_EQ(g.core()->bandEdges, edges + 29);
  EXPECT_EQ(g.core()->lowBandLimit, 6);
  EXPECT_EQ(ch.geometry.codedCoefCount, 1024);
  // Left: prev 512 < cur 1024: (256, 768); right: next 256 < 1024: base + 384 .. base + 640.
  EXPECT_EQ(ch.geometry.leftOvlStart, 256);
  // The overlap is as wide as the smaller neighbour: (1024 - 512) / 2 = 256 to (1024 + 512) / 2 =
  // 768 on the left, and (1024 - 256) / 2 = 384 to (1024 + 256) / 2 = 640 on the right.
  EXPECT_EQ(ch.geometry.leftOvlEnd, 768);
  EXPECT_EQ(ch.geometry.rightOvlStart, 1024 + 384);
  EXPECT_EQ(ch.geometry.rightOvlEnd, 1024 + 640);
  // 256 = F/8 is class 3, of which only three exist.
  g.core()->classBandCounts = nullptr;
  // The next call runs with null tables, so the class must be rejected before anything is read
  // through them.
  g.core()->classBandEdges = nullptr;
  g.core()->classLowLimits = nullptr;
  ch.subframeIndex = 1;
  EXPECT_EQ(wma_rec_setup_subframe(g.core()), WMA_E_CORRUPT);
}

TEST(WmaTiles, SingleSubframeUsesClassZeroAndDownscaledOutputLimitsCoefficients) {
  GeometryCore g(3, 1, 2048, 1);
  int32_t counts[1] = {25};
  int32_t edges[29] = {};
  int32_t limits[1] = {3};
  g.core()->classBandCounts = counts;
  g.core()->classBandEdges = edges;
  g.core()->classLowLimits = limits;
  g.core()->downsampled = 1;
  g.core()->rateShift = 1;
  // 1900 lies beyond the 2048 >> 1 = 1024 coefficients of the halved frame, so the limit expected
  // below is 1024.
  g.core()->geometry.coefEndFull = 1900;
  g.SetLayout(0, 2048, {2048}, 2048);
  g.List({0});
  ASSERT_EQ(wma_rec_setup_subframe(g.core()), WMA_OK);
  EXPECT_EQ(g.core()->bandCount, 25);
  EXPECT_EQ(g.channel(0).curSize, 1024);
  EXPECT_EQ(g.core()->geometry.outFrameSize, 1024);
  EXPECT_EQ(g.core()->geometry.outCoefLimit, 1024);
  g.core()->classBandCounts = nullptr;
  g.core()->classBandEdges = nullptr;
  g.core()->classLowLimits = nullptr;
  // Puts the rate and size fields back to full rate before the destructor sees the core.
  g.core()->downsampled = 0;
  g.core()->rateShift = 0;
  g.core()->geometry.outFrameSize = 2048;
}

TEST(WmaTiles, OverlapSwitches) {
  GeometryCore g(3, 1, 2048);
  WmaCoreGeometry& geo = g.core()->geometry;
  int16_t s, e;
  geo.llSubframe = 1;
  wma_rec_compute_left_overlap(g.core(), 1, 512, 1024, &s, &e);
  // With llSubframe set the overlap shrinks to nothing at the middle of the block, 1024 / 2.
  // llKeepLeft brings back the usual 256 to 768.
  EXPECT_EQ(s, 512);
  EXPECT_EQ(e, 512);
  geo.llKeepLeft = 1;
  wma_rec_compute_left_overlap(g.core(), 1, 512, 1024, &s, &e);
  EXPECT_EQ(s, 256);
  EXPECT_EQ(e, 768);
  geo.llSubframe = 0;
  // A limit of 0.5 ms at 44.1 kHz is 22 samples: quarters come off.
  geo.layerInFrame = geo.layerOverlapLimitOn = 1;
  geo.layerOverlapLimit = 0;
  wma_rec_compute_left_overlap(g.core(), 1, 1024, 1024, &s, &e);
  // A quarter of 3 in whole samples is 0, so the width can stop shrinking there and never reach
  // the limit; up to 3 is accepted.
  EXPECT_LE(e - s, 3) << "a zero limit ends";
}

TEST(WmaTiles, SampleClockWrapsAtTenMillion) {
  GeometryCore g(3, 1, 2048);
  g.core()->geometry.sampleClock = 9999000;
  // The return value is the amount taken off the clock: 9999000 + 2048 = 10001048, less 10000000,
  // leaves 1048. In the second case the sum is exactly 10000000, which does not wrap, so only a
  // larger value does.
  EXPECT_EQ(wma_rec_advance_sample_clock(g.core()), 10000000);
  EXPECT_EQ(g.core()->geometry.sampleClock, 1048);
  g.core()->geometry.sampleClock = 9997952;
  EXPECT_EQ(wma_rec_advance_sample_clock(g.core()), 0);
  EXPECT_EQ(g.core()->geometry.sampleClock, 10000000);
}

// An extension-frame ring that records what the geometry asks of it.
struct RecordingRing {
  int prepared[2] = {0, 0};
  int32_t offsets[2] = {100, 40};
  // A test sets this to make the preparation fail.
  int32_t prepareResult = 0;
  int startDelays = 0;
  int32_t lowered = 0;
  int deliveries = 0;

  static int32_t Prepare(void* ring, WmaCore*, int32_t c) {
    auto* self = static_cast<RecordingRing*>(ring);
    ++self->prepared[c];
    return self->prepareResult;
  }
  static int32_t Offset(void* ring, int32_t c) { return static_cast<RecordingRing*>(ring)->offsets[c]; }
  static void StartDelay(void* ring, WmaCore*) { ++static_cast<RecordingRing*>(ring)->startDelays; }
  static void Lowered(void* ring, int32_t amount) { static_cast<RecordingRing*>(ring)->lowered += amount; }
  static int32_t Deliver(void* ring, WmaCore*, void*, uint16_t* count, uint8_t*, uint32_t, uint32_t, int32_t) {
    ++static_cast<RecordingRing*>(ring)->deliveries;
    *count = static_cast<uint16_t>(*count / 2);
    return 0;
  }
  // The services carry a raw pointer to this object, so it has to stay alive and in place while
  // the core may call them.
  WmaExtRingServices Services(int32_t direct) {
    return WmaExtRingServices{this, Prepare, Offset, StartDelay, Lowered, Deliver, direct};
  }
};

TEST(WmaTiles, ExtensionFramesPlaceDirectChannelsInTheRingsRecords) {
  GeometryCore g(3, 2, 2048);
  WmaCoreGeometry& geo = g.core()->geometry;
  RecordingRing ring;
  geo.extFrameMode = 1;
  geo.extRing = ring.Services(1);  // channel 1 only the ring reconstructs (the channel extension's)
  for (int c = 0; c < 2; ++c) {
    g.SetLayout(c, 1024, {1024, 1024}, 0);
    g.channel(c).subframeIndex = 0;
  }
  g.List({0, 1});
  geo.tileIndex = 0;
  ASSERT_EQ(wma_rec_setup_subframe(g.core()), WMA_OK);
  WmaChannelGeometry& c0 = g.channel(0).geometry;
  EXPECT_EQ(ring.prepared[0], 1);
  EXPECT_EQ(ring.prepared[1], 0);
  EXPECT_EQ(c0.reconCursor, c0.reconBase + 100);
  EXPECT_EQ(c0.frameCursor, c0.reconBase + 100);
  // The subframe just set up is already counted here, so the next one is placed after it.
  EXPECT_EQ(c0.fillPos, 1024);
  // The second tile: no preparation, the cursor after the first subframe.
  geo.tileIndex = 1;
  g.channel(0).subframeIndex = 1;
  g.List({0});
  ASSERT_EQ(wma_rec_setup_subframe(g.core()), WMA_OK);
  EXPECT_EQ(ring.prepared[0], 1);
  // The ring's offset 100 plus the 1024 already filled. One more call without a reset would need
  // 100 + 2048 + 1024 = 3172 samples, past 3 x 2048 / 2 = 3072, hence the refusal that follows.
  EXPECT_EQ(c0.reconCursor, c0.reconBase + 100 + 1024);
  // A place past the channel's 3Fo/2 samples is corrupt; a failed
  // preparation is returned as it is.
  ASSERT_EQ(wma_rec_setup_subframe(g.core()), WMA_E_CORRUPT);
  // Preparation runs on the frame's first tile only, so the index goes back to 0. Clearing fillPos
  // keeps the range check from refusing first.
  geo.tileIndex = 0;
  c0.fillPos = 0;
  ring.prepareResult = WMA_E_OUTOFMEMORY;
  EXPECT_EQ(wma_rec_setup_subframe(g.core()), WMA_E_OUTOFMEMORY);

  // The clock's wrap and the start-up drop reach the ring; the delivery is
  // the ring's.
  geo.sampleClock = 9999000;
  EXPECT_EQ(wma_rec_advance_sample_clock(g.core()), 10000000);
  // The ring must be lowered by the same amount as the clock, or its positions would no longer
  // match it.
  EXPECT_EQ(ring.lowered, 10000000);
  geo.streamPhase = 3;
  wma_rec_init_start_delay(g.core(), 0);
  EXPECT_EQ(ring.startDelays, 1);
  EXPECT_EQ(geo.skipStored, 1);
  EXPECT_EQ(geo.skipStoredValue, geo.skipLeft[0]);
  uint8_t pcm[64];
  uint16_t count = 10;
  geo.bytesPerSample = 2;
  EXPECT_EQ(wma_rec_get_pcm(g.core(), nullptr, &count, pcm, sizeof(pcm), 2, 0), WMA_OK);
  EXPECT_EQ(ring.deliveries, 1);
  // Deliver halves the count it is given, so 5 shows that the caller receives the ring's own
  // count.
  EXPECT_EQ(count, 5);

  // Without a ring the stream is refused, not decoded into the wrong place.
  geo.extRing = WmaExtRingServices{};
  // The frame is still in extension mode but the service pointers are now null, so the refusal has
  // to come before any call through them.
  EXPECT_EQ(wma_rec_setup_subframe(g.core()), WMA_E_UNSUPPORTED);
  count = 10;
  EXPECT_EQ(wma_rec_get_pcm(g.core(), nullptr, &count, pcm, sizeof(pcm), 2, 0), WMA_E_UNSUPPORTED);
}

TEST(WmaTiles, FrameDelayAndReadySamples) {
  GeometryCore g(3, 2, 2048);
  g.SetLayout(0, 512, {1024, 1024});
  g.SetLayout(1, 2048, {256, 256, 512, 1024});
  // Channel 0 brings 512 from the previous frame and channel 1 brings 2048: 2048 - 512 = 1536.
  // Version 2 reports no delay for the same layouts.
  EXPECT_EQ(wma_rec_compute_frame_delay(g.core()), 1536);
  g.core()->version = 2;
  EXPECT_EQ(wma_rec_compute_frame_delay(g.core()), 0);
  g.core()->version = 3;
  int32_t ready = 0;
  wma_rec_compute_ready_samples(g.core(), &ready);
  // Both end on 1024: 2048 - 512 + 1024.
  EXPECT_EQ(ready, 2560);
}

TEST(WmaTiles, TileModeAndPositions) {
  GeometryCore g(3, 1, 2048);
  WmaCoreGeometry& geo = g.core()->geometry;
  geo.tileCount = 2;
  geo.tileIndex = 0;
  geo.bwxInFrame = geo.layerInFrame = 1;
  wma_rec_select_tile_mode(g.core());
  // With two tiles, entry 1 is set on the first and entry 4 on the last. Each call also has to
  // clear the entry that the previous tile left set.
  EXPECT_EQ(geo.tileMode[1], 1u);
  EXPECT_EQ(geo.tileMode[4], 0u);
  geo.tileIndex = 1;
  wma_rec_select_tile_mode(g.core());
  EXPECT_EQ(geo.tileMode[4], 1u);
  EXPECT_EQ(geo.tileMode[1], 0u);
  // Entry 0 is an input here: once set, it keeps entry 4 off even on the last tile.
  geo.tileMode[0] = 1;
  wma_rec_select_tile_mode(g.core());
  EXPECT_EQ(geo.tileMode[4], 0u);

  g.SetLayout(0, 2048, {512, 512, 1024});
  g.core()->frameCounter = 2;
  g.channel(0).subframeIndex = 2;
  int16_t listed[1] = {0};
  wma_rec_compute_subframe_positions(g.core(), 1, listed);
  // The blocks ahead of subframe 2 add up to 512 + 512 = 1024, 3072 is 3 x 2048 / 2, and the whole
  // sum is 2048.
  EXPECT_EQ(g.channel(0).geometry.samplePos, 2048 - 3072 + 2048 + 1024);
}

}  // namespace
