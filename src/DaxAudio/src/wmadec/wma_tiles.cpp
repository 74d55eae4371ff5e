/*
 * Cuts a frame into tiles and works out sizes, window bounds and buffer positions for the channels
 * of each tile. The channels' layouts are first checked and merged into a tile list; set-up then
 * handles the channels listed for a tile, reading each one's current subframe and its neighbours
 * from layout slot 0. Results land in the core's geometry and the channel records, which the other
 * steps share. Set-up has to run before ready samples are counted, because it writes the output
 * frame size that count reads.
 */
#include "wma_tiles.h"

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_geometry.h"
#include "wma_result.h"
#include "wma_window_output.h"

namespace {

const int32_t kClockWrap = 10000000;

inline WmaSubframeLayout* TileLayout(WmaCore* core, uint32_t c, int32_t slot) {
  return &core->channelRecords[c].geometry.layouts[slot];
}

// The coefficient layer's limit narrows an overlap by quarters; a limit of
// zero stops at the first quarter that no longer moves the bounds.
void LimitOverlap(const WmaCore* core, int32_t* start, int32_t* end) {
  // Each pass takes a quarter of the width off both sides, so the width about halves while the
  // centre stays put. At a rate of 44100 and a limit of 1 the target is 441 samples: 0..2048
  // becomes 512..1536, 768..1280, then 896..1152, which is 256 wide and ends the loop.
  const WmaCoreGeometry& g = core->geometry;
  if (!g.layerInFrame || !g.layerOverlapLimitOn) return;
  int64_t limit = static_cast<int64_t>(core->sampleRate) * g.layerOverlapLimit / 100;
  while (*end - *start > limit) {
    int32_t q = (*end - *start) / 4;
    if (q == 0) break;
    *start += q;
    *end -= q;
  }
}

}  // namespace

int32_t wma_rec_scale_to_output_rate(const WmaCore* core, int32_t n) {
  // The mask keeps the count in 0..31, the range a 32-bit shift defines. Downsampling is tested
  // first and wins if both flags are set.
  uint32_t s = static_cast<uint32_t>(core->rateShift) & 31u;
  if (core->downsampled) return wma_asr32(n, s);
  if (core->upsampled) return wma_shl32(n, s);
  return n;
}

void wma_rec_compute_left_overlap(const WmaCore* core, int32_t /*side*/, int32_t prev, int32_t cur, int16_t* start,
                                  int16_t* end) {
  int32_t s, e;
  // The overlap is as wide as the smaller of the two subframes and centred on cur / 2, the middle
  // of the window's rising half. With cur 2048, prev 512 gives 768..1280 and prev 2048 gives
  // 0..2048.
  if (prev < cur) {
    s = (cur - prev) / 2;
    e = (cur + prev) / 2;
  } else {
    s = 0;
    e = cur;
  }
  const WmaCoreGeometry& g = core->geometry;
  // Putting both bounds on the midpoint leaves an overlap of zero width, which the limit below
  // cannot narrow further.
  if (g.llSubframe && !g.llKeepLeft) s = e = (s + e) / 2;
  LimitOverlap(core, &s, &e);
  *start = static_cast<int16_t>(s);
  *end = static_cast<int16_t>(e);
}

void wma_rec_compute_right_overlap(const WmaCore* core, int32_t /*side*/, int32_t cur, int32_t next, int32_t base,
                                   int16_t* start, int16_t* end) {
  int32_t s, e;
  // The same rule in the falling half, which starts at base: cur 2048, next 512 and base 2048 give
  // 2816..3328. The other branch ends at 2 * base, so base has to equal cur, as the calls here
  // pass it.
  if (next < cur) {
    s = base + (cur - next) / 2;
    e = base + (cur + next) / 2;
  } else {
    s = base;
    e = 2 * base;
  }
  const WmaCoreGeometry& g = core->geometry;
  if (g.llSubframe && !g.llKeepRight) s = e = (s + e) / 2;
  LimitOverlap(core, &s, &e);
  *start = static_cast<int16_t>(s);
  *end = static_cast<int16_t>(e);
}

int32_t wma_rec_build_tile_list(WmaCore* core, int32_t slot) {
  WmaCoreGeometry& g = core->geometry;
  uint32_t channels = core->channelCount;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  // Cleared before the checks, so a refused layout leaves an empty list instead of the previous
  // frame's.
  g.tileCount = 0;
  if (slot < 0 || slot >= WMA_LAYOUT_SLOTS || !core->channelRecords || !g.tileList) return WMA_E_INVALIDARG;
  // Every later pass trusts the layouts to cut the frame exactly.
  for (uint32_t c = 0; c < channels; ++c) {
    const WmaSubframeLayout* layout = TileLayout(core, c, slot);
    if (layout->count < 1 || layout->count > WMA_MAX_SUBFRAMES) return WMA_E_CORRUPT;
    int32_t sum = 0;
    for (int32_t i = 0; i < layout->count; ++i) {
      int16_t size = wma_layout_size(layout, i);
      if (size < 1) return WMA_E_CORRUPT;
      sum += size;
    }
    // Exact sums make the loop below end: while samples remain, some channel is still short of the
    // frame's end and has a subframe to give.
    if (sum != frame) return WMA_E_CORRUPT;
  }
  for (uint32_t c = 0; c < channels; ++c) g.tilePendingPos[c] = g.tilePendingIndex[c] = 0;
  int32_t remaining = frame * static_cast<int32_t>(channels);
  // Each pass emits one tile at the earliest pending position. For a frame of 2048 with channel 0
  // uncut and channel 1 cut into 1024 + 1024, the tiles are 0..2048 (mask 1), 0..1024 (mask 2) and
  // 1024..2048 (mask 2), while remaining goes 4096, 2048, 1024, 0.
  while (remaining > 0) {
    WmaTileEntry& entry = g.tileList[g.tileCount];
    int32_t start = frame, size = frame;
    for (uint32_t c = 0; c < channels; ++c) {
      // The strict test lets the lowest-numbered channel set the size on a tie, and it skips
      // finished channels, whose position equals the frame size.
      if (g.tilePendingPos[c] < start) {
        start = g.tilePendingPos[c];
        size = wma_layout_size(TileLayout(core, c, slot), g.tilePendingIndex[c]);
      }
    }
    entry.channelCount = 0;
    entry.channelMask = 0;
    for (uint32_t c = 0; c < channels; ++c) {
      const WmaSubframeLayout* layout = TileLayout(core, c, slot);
      // A channel that starts here with another size waits for a later pass, which finds the same
      // start again.
      if (g.tilePendingPos[c] != start || g.tilePendingIndex[c] >= layout->count ||
          wma_layout_size(layout, g.tilePendingIndex[c]) != size)
        continue;
      g.tilePendingPos[c] = start + size;
      remaining -= size;
      ++entry.channelCount;
      entry.channelMask |= 1u << c;
      // The last channel to join decides these two, and indexes can differ within a tile: layouts
      // 1024, 1024 and 512, 512, 1024 meet at 1024 as subframes 1 and 2, so index 2 is kept with
      // the second layout.
      entry.layout = layout;
      entry.index = static_cast<uint32_t>(g.tilePendingIndex[c]);
      ++g.tilePendingIndex[c];
    }
    entry.size = size;
    entry.start = start;
    ++g.tileCount;
  }
  return WMA_OK;
}

namespace {

// With extension frames the ring owns the channel's area: at the frame's
// first tile it prepares the channel, and the subframe goes where the ring's
// write offset and the channel's fill position put it.
int32_t PlaceInExtensionRecords(WmaCore* core, int32_t c) {
  WmaCoreGeometry& g = core->geometry;
  const WmaExtRingServices& ring = g.extRing;
  if (!ring.prepareChannel || !ring.writeOffset) return WMA_E_UNSUPPORTED;
  WmaChannelGeometry& cg = core->channelRecords[c].geometry;
  // Preparation comes before the write offset and the base are read, and its failure returns
  // before the cursors and fill position are changed here.
  if (g.tileIndex == 0) {
    int32_t prepared = ring.prepareChannel(ring.ring, core, c);
    if (prepared < 0) return prepared;
  }
  // For an output frame of 2048 the area ends at 3072: a subframe of 1024 fits at 2048, but not at
  // 2049.
  int32_t at = ring.writeOffset(ring.ring, c) + cg.fillPos;
  // The area holds 3Fo/2 samples.
  if (at < 0 || at + cg.outSize32 > 3 * g.outFrameSize / 2 || !cg.reconBase) return WMA_E_CORRUPT;
  cg.reconCursor = cg.frameCursor = cg.reconBase + at;
  cg.fillPos = static_cast<int16_t>(cg.fillPos + cg.outSize32);
  return WMA_OK;
}

}  // namespace

int32_t wma_rec_setup_subframe(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  if (core->lossless > 1) return WMA_OK;
  // Tested ahead of the loop, so a missing ring service leaves the channel records as they were.
  if (g.extFrameMode && (!g.extRing.prepareChannel || !g.extRing.writeOffset)) return WMA_E_UNSUPPORTED;
  for (int16_t i = 0; i < core->listedCount; ++i) {
    int16_t c = core->listedChannels[i];
    WmaChannel& ch = core->channelRecords[c];
    WmaChannelGeometry& cg = ch.geometry;
    const WmaSubframeLayout* layout = &cg.layouts[0];
    int32_t index = ch.subframeIndex;
    int32_t cur = wma_layout_size(layout, index);
    if (cur < 1) return WMA_E_CORRUPT;
    // This mode takes just the two sizes; neighbours, rate scaling, overlaps and the window steps
    // at the end are all skipped.
    if (core->lossless == 1) {
      ch.curSize = static_cast<int16_t>(cur);
      cg.codedSize = static_cast<int16_t>(cur);
      continue;
    }
    ch.curSize = static_cast<int16_t>(cur);
    ch.prevSize = wma_layout_size(layout, index - 1);
    ch.nextSize = wma_layout_size(layout, index + 1);
    int32_t k = 0;
    if (layout->count > 1) {
      // The size class is the floor of log2(frame / cur): with a frame of 2048, a size of 512
      // gives class 2 and 768 gives class 1. An uncut frame stays in class 0.
      int32_t q = frame / cur;
      k = q <= 1 ? 0 : wma_floor_log2(static_cast<uint32_t>(q));
      if (k >= static_cast<int32_t>(core->sizeClassCount)) return WMA_E_CORRUPT;
    }
    // These fields belong to the core, so each listed channel overwrites them; that works because
    // the channels of a tile share one size.
    if (core->classBandCounts) core->bandCount = core->classBandCounts[k];
    if (core->classBandEdges) core->bandEdges = core->classBandEdges + 29 * k;
    if (core->classLowLimits) core->lowBandLimit = core->classLowLimits[k];
    // The full-frame range shrinks in proportion to the subframe: an end of 1800 in a frame of
    // 2048 becomes 450 for a size of 512. The product is formed in 64 bits so that it cannot
    // overflow.
    g.coefStart = static_cast<int32_t>(static_cast<int64_t>(cur) * g.coefStartFull / frame);
    g.coefEnd = static_cast<int32_t>(static_cast<int64_t>(cur) * g.coefEndFull / frame);
    cg.codedSize = static_cast<int16_t>(cur);
    cg.codedCoefCount = g.coefEnd - g.coefStart;
    if (g.noiseCoding == 1 && core->sampleRate) {
      // Turns a frequency into the nearest coefficient index, capped at the subframe size: 11025
      // at a rate of 44100 with 2048 coefficients gives 1024.
      float start = 2.0f * static_cast<float>(cur) * g.highFreq / static_cast<float>(core->sampleRate) + 0.5f;
      int32_t s = static_cast<int32_t>(start);
      g.highBandStart = s < cur ? s : cur;
      if (core->classHighValues) g.highBandValue = core->classHighValues[k];
    }
    int32_t scaled = wma_rec_scale_to_output_rate(core, cur);
    // From here the three sizes are at the output rate, as the overlap bounds need; codedSize and
    // the coefficient range above stay at the coded rate.
    ch.prevSize = static_cast<int16_t>(wma_rec_scale_to_output_rate(core, ch.prevSize));
    ch.curSize = static_cast<int16_t>(scaled);
    ch.nextSize = static_cast<int16_t>(wma_rec_scale_to_output_rate(core, ch.nextSize));
    cg.outSize = static_cast<uint16_t>(scaled);
    cg.outSize32 = scaled;
    // Has to precede the ring placement below, which checks against outFrameSize. When
    // downsampling, coefficients past the scaled size are cut off: a scaled size of 1024 and an
    // end of 1800 give a limit of 1024.
    if (i == 0) {
      g.outWindowSize = wma_rec_scale_to_output_rate(core, 2 * frame);
      g.outFrameSize = wma_rec_scale_to_output_rate(core, frame);
      int16_t scaled16 = static_cast<int16_t>(scaled);
      g.outCoefLimit = core->downsampled && scaled16 < g.coefEnd ? scaled16 : g.coefEnd;
    }
    wma_rec_compute_left_overlap(core, 1, ch.prevSize, ch.curSize, &cg.leftOvlStart, &cg.leftOvlEnd);
    wma_rec_compute_right_overlap(core, 1, ch.curSize, ch.nextSize, cg.outSize32, &cg.rightOvlStart,
                                  &cg.rightOvlEnd);
    if (g.extFrameMode && c < g.extRing.directChannels) {
      int32_t placed = PlaceInExtensionRecords(core, c);
      if (placed < 0) return placed;
    }
  }
  if (core->lossless == 1) return WMA_OK;
  return wma_rec_compute_window_steps(core);
}

void wma_rec_flag_nonzero_levels(const int32_t* values, int32_t n, WmaChannel* channel, uint32_t phase) {
  channel->geometry.nonzero = 0;
  if (phase != 3 || !channel->coded || !values || n < 1) return;
  for (int32_t i = 0; i < n; ++i)
    if (values[i]) {
      channel->geometry.nonzero = 1;
      return;
    }
}

void wma_rec_flag_nonzero_coefs(const int32_t* values, int32_t n, WmaChannel* channel, uint32_t phase) {
  wma_rec_flag_nonzero_levels(values, n, channel, phase);
}

void wma_rec_shift_block(const WmaCore* core, int32_t* values, int32_t n) {
  unsigned s = static_cast<unsigned>(core->geometry.outShift);
  for (int32_t i = 0; i < n; ++i) values[i] = wma_asr32(values[i], s);
}

void wma_rec_compute_subframe_positions(WmaCore* core, int32_t n, const int16_t* channels) {
  int32_t frame = static_cast<int32_t>(core->frameSize);
  for (int32_t i = 0; i < n; ++i) {
    WmaChannel& ch = core->channelRecords[channels[i]];
    const WmaSubframeLayout* layout = &ch.geometry.layouts[0];
    int32_t before = 0;
    for (int32_t j = 0; j < ch.subframeIndex && j < layout->count; ++j) before += wma_layout_size(layout, j);
    // Positions count at the coded rate and can be negative: with a frame of 2048, frame counter 1
    // puts the first subframe at -1024, and a subframe with 1024 samples before it at 0.
    int64_t pos = (static_cast<int64_t>(core->frameCounter) - 1) * frame - (3 * frame) / 2 + frame + before;
    ch.geometry.samplePos = static_cast<int32_t>(pos);
  }
}

int32_t wma_rec_advance_sample_clock(WmaCore* core) {
  int32_t& clock = core->geometry.sampleClock;
  clock += static_cast<int32_t>(core->frameSize);
  // A clock of exactly 10 000 000 stays; 9 999 000 plus 2048 wraps to 1048. The ring gets the same
  // amount as the caller, so both can lower their times alike.
  if (clock > kClockWrap) {
    clock -= kClockWrap;
    const WmaExtRingServices& ring = core->geometry.extRing;
    if (core->geometry.extFrameMode && ring.clockLowered) ring.clockLowered(ring.ring, kClockWrap);
    return kClockWrap;
  }
  return 0;
}

void wma_rec_select_tile_mode(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  for (int i = 1; i < 6; ++i) g.tileMode[i] = 0;
  if (g.tileMode[0]) return;
  // The chain sets at most one flag, so its order is the priority. Two of its tests hold just for
  // the last tile, so earlier tiles of the same frame can end up in another mode.
  bool last = g.tileIndex == g.tileCount - 1;
  if (last && g.bwxInFrame)
    g.tileMode[4] = 1;
  else if (g.layerCfgInFrame)
    g.tileMode[3] = 1;
  else if (last && g.chxInFrame)
    g.tileMode[2] = 1;
  else if (g.auxInFrame)
    g.tileMode[5] = 1;
  else if (g.layerInFrame)
    g.tileMode[1] = 1;
}

int32_t wma_rec_compute_frame_delay(const WmaCore* core) {
  if (core->version < 3 || core->lossless || core->channelCount == 0) return 0;
  int32_t last = 0, first = 0;
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    const WmaSubframeLayout* layout = &core->channelRecords[c].geometry.layouts[0];
    // Index -1 reaches back to the previous frame's last subframe. The two maxima may come from
    // different channels; 2048 and 512 give a delay of 1280.
    int32_t l = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, -1));
    int32_t f = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, 0));
    if (l > last) last = l;
    if (f > first) first = f;
  }
  return wma_asr32(last + first, 1);
}

void wma_rec_compute_ready_samples(const WmaCore* core, int32_t* count) {
  const WmaCoreGeometry& g = core->geometry;
  if (core->channelCount == 0) {
    *count = 32767 - g.readPos;
    return;
  }
  int32_t fo = g.outFrameSize;
  int32_t smallest = 32767;
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    const WmaSubframeLayout* layout = &core->channelRecords[c].geometry.layouts[0];
    int32_t last = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, layout->count - 1));
    int32_t next = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, layout->count));
    int32_t end;
    // Version 3 ends at the start of the widest possible overlap, whatever comes next: an output
    // frame of 2048 and a last size of 512 give 2816. Otherwise the real overlap counts, and a
    // next size of 256 starts it 128 samples later, giving 2944.
    if (core->version == 3) {
      end = fo - last / 2 + fo / 2;
    } else {
      int16_t rs, re;
      wma_rec_compute_right_overlap(core, 1, last, next, last, &rs, &re);
      end = rs + fo - (3 * last) / 2 + fo / 2;
    }
    // The channel that is furthest behind sets the count, since the result applies to all channels
    // alike.
    if (end < smallest) smallest = end;
  }
  *count = smallest - g.readPos;
}
