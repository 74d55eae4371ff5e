#include "wma_window_output.h"

#include <math.h>
#include <string.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_geometry.h"
#include "wma_result.h"
#include "wma_tiles.h"
#include "wma_transforms.h"

namespace {

inline int32_t Area(const WmaCore* core) { return 3 * core->geometry.outFrameSize / 2; }
inline int32_t* AreaOf(WmaCore* core, uint32_t c) { return core->geometry.reconBuffer + c * Area(core); }

inline int32_t WindowMul30(int32_t a, int32_t b) {
  return wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_asr64(static_cast<int64_t>(a) * b, 30))));
}

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void ShiftRight(int32_t* p, int32_t from, int32_t to, unsigned sh) {
  for (int32_t i = from; i < to; ++i) p[i] = wma_asr32(p[i], sh);
}

void SampleRange(const WmaCore* core, int32_t* lo, int32_t* hi) {
  uint32_t bits = core->bitsPerSample;
  if (bits < 1 || bits > 32) bits = 16;
  if (bits == 32) {
    *lo = static_cast<int32_t>(-2147483647 - 1);
    *hi = 2147483647;
    return;
  }
  *lo = -(1 << (bits - 1));
  *hi = (1 << (bits - 1)) - 1;
}

// The left overlap a subframe of the tile windows with, recomputed from the
// channel's output-scale sizes with both switches.
int32_t HalfOverlap(const WmaCore* core, int32_t prev, int32_t cur) {
  int16_t start, end;
  wma_rec_compute_left_overlap(core, 1, prev, cur, &start, &end);
  return (end - start) / 2;
}

}  // namespace

int32_t wma_rec_compute_window_steps(WmaCore* core) {
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = core->channelRecords[core->listedChannels[i]];
    WmaChannelGeometry& g = ch.geometry;
    int32_t l = ch.prevSize < ch.curSize ? ch.prevSize : ch.curSize;
    const int32_t* k = l <= 2048 ? wma_dsp_size_constants(l) : nullptr;
    if (k) {
      g.winSin = k[0] >> 1;
      g.winCos = k[1] >> 1;
      g.winSinPrev = -g.winSin;
      g.winCosPrev = g.winCos;
      g.winStep = k[8];
    } else if (l > 0) {
      double x = M_PI / (2.0 * l);
      double s = sin(x / 2), c = cos(x / 2);
      g.winSin = static_cast<int32_t>(s * 1073741824.0);
      g.winCos = g.winCosPrev = static_cast<int32_t>(c * 1073741824.0);
      g.winSinPrev = static_cast<int32_t>(-s * 1073741824.0);
      g.winStep = static_cast<int32_t>(sin(x) * 2147483647.0);
    } else {
      g.winSin = g.winSinPrev = g.winStep = 0;
      g.winCos = g.winCosPrev = 1 << 30;
    }
  }
  return WMA_OK;
}

int32_t wma_rec_apply_window(WmaCore* core) {
  const WmaCoreGeometry& geo = core->geometry;
  unsigned sh = static_cast<unsigned>(geo.outShift);
  bool v3 = core->version == 3;
  // Every sample is shifted once: between the overlaps by the first and
  // last loops, inside an overlap by its butterfly.
  if (v3) {
    for (int16_t i = 0; i < core->listedCount; ++i) {
      WmaChannel& ch = core->channelRecords[core->listedChannels[i]];
      int32_t h = HalfOverlap(core, ch.prevSize, ch.curSize);
      ShiftRight(ch.geometry.reconCursor, -ch.prevSize / 2, -h, sh);
    }
  }
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = core->channelRecords[core->listedChannels[i]];
    WmaChannelGeometry& g = ch.geometry;
    int32_t* p = g.reconCursor;
    wma_dsp_reverse(p, ch.curSize);
    int32_t h = HalfOverlap(core, ch.prevSize, ch.curSize);
    int32_t s = g.winSin, c = g.winCos, sp = g.winSinPrev, cp = g.winCosPrev, t = g.winStep;
    for (int32_t k = 0; k < h; ++k) {
      int32_t l = p[-h + k], u = p[h - 1 - k];
      p[-h + k] = wma_asr32(wma_add32(WindowMul30(u, -s), WindowMul30(c, l)), sh);
      p[h - 1 - k] = wma_asr32(wma_add32(WindowMul30(l, s), WindowMul30(u, c)), sh);
      int32_t sn = wma_add32(sp, WindowMul30(c, t));
      int32_t cn = wma_sub32(cp, WindowMul30(s, t));
      sp = s;
      cp = c;
      s = sn;
      c = cn;
    }
  }
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = core->channelRecords[core->listedChannels[i]];
    int32_t n = ch.curSize;
    int32_t h = HalfOverlap(core, ch.prevSize, n);
    int32_t e;
    if (v3) {
      e = n / 2;
    } else {
      int16_t rs, re;
      wma_rec_compute_right_overlap(core, 1, n, ch.nextSize, n, &rs, &re);
      e = n - (re - rs) / 2;
    }
    ShiftRight(ch.geometry.reconCursor, h, e, sh);
  }
  return WMA_OK;
}

void wma_rec_init_start_delay(WmaCore* core, int32_t flush) {
  WmaCoreGeometry& g = core->geometry;
  if (g.streamPhase != 3 || core->lossless) return;
  int32_t fo = g.outFrameSize;
  uint32_t channels = core->channelCount;
  if (core->version == 3) {
    g.skipFromOverlap = 0;
    if (g.skipStored) {
      for (uint32_t c = 0; c < channels; ++c) g.skipLeft[c] = wma_rec_scale_to_output_rate(core, g.skipStoredValue);
    } else {
      int32_t d = 0;
      if (flush) {
        d = -fo;
      } else {
        for (uint32_t c = 0; c < channels; ++c) {
          int32_t first = wma_rec_scale_to_output_rate(core, wma_layout_size(&core->channelRecords[c].geometry.layouts[0], 0));
          if (first > d) d = first;
        }
      }
      for (uint32_t c = 0; c < channels; ++c) g.skipLeft[c] = (d + fo) / 2;
    }
    if (g.extFrameMode && channels) {
      g.skipStored = 1;
      g.skipStoredValue = g.skipLeft[0];
    }
    if (g.extFrameMode && g.extRing.startDelaySet) g.extRing.startDelaySet(g.extRing.ring, core);
  } else if (channels) {
    const WmaSubframeLayout* layout = &core->channelRecords[0].geometry.layouts[0];
    bool silent = layout->firstFrame != 0;
    for (uint32_t c = 0; c < channels && silent; ++c)
      silent = core->channelRecords[c].coded && !core->channelRecords[c].geometry.nonzero;
    if (silent) {
      g.skipFromOverlap = 0;
      for (uint32_t c = 0; c < channels; ++c) g.skipLeft[c] = 2 * fo;
    } else {
      int32_t prev = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, -1));
      int32_t first = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, 0));
      int16_t start, end;
      wma_rec_compute_left_overlap(core, 1, prev, first, &start, &end);
      g.skipFromOverlap = 1;
      for (uint32_t c = 0; c < channels; ++c) g.skipLeft[c] = end + fo / 2 - first / 2;
    }
  }
  g.streamPhase = 1;
}

namespace {

// Per channel: samples reconstructed and not yet delivered, less the start-
// up drop (taken when consume is set); the smallest over the channels.
int32_t SmallestCount(WmaCore* core, bool lookAhead) {
  WmaCoreGeometry& g = core->geometry;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  int32_t smallest = 32767;
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    int32_t v = static_cast<int16_t>(g.reconPos[c]);
    int32_t skip = g.skipLeft[c];
    int32_t contribution;
    if (lookAhead) {
      const WmaSubframeLayout* layout = &core->channelRecords[c].geometry.layouts[0];
      int32_t covered = 0;
      for (int32_t i = 0; i < layout->count && covered < frame; ++i) {
        int32_t coded = wma_layout_size(layout, i);
        int32_t size = wma_rec_scale_to_output_rate(core, coded);
        int32_t prev = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, i - 1));
        if (core->version == 3) {
          v += (prev + size) / 2;
        } else {
          int16_t ls, le, rs, re;
          int32_t next = wma_rec_scale_to_output_rate(core, wma_layout_size(layout, i + 1));
          wma_rec_compute_left_overlap(core, 1, prev, size, &ls, &le);
          wma_rec_compute_right_overlap(core, 1, size, next, size, &rs, &re);
          v += rs - ls;
        }
        covered += coded > 0 ? coded : frame;
      }
      contribution = skip > 0 ? (skip <= v ? v - skip : 0) : v;
    } else {
      if (skip > 0) {
        if (skip <= v) {
          v -= skip;
          skip = 0;
        } else {
          skip -= v;
          v = 0;
        }
        g.skipLeft[c] = skip;
      }
      g.reconPos[c] = v;
      contribution = v;
    }
    if (contribution < smallest) smallest = contribution;
  }
  return smallest;
}

}  // namespace

void wma_rec_compute_output_count(WmaCore* core, uint16_t* count, int32_t /*unused*/, int32_t lookAhead,
                                  int32_t flush) {
  WmaCoreGeometry& g = core->geometry;
  if (g.streamPhase == 3) wma_rec_init_start_delay(core, flush);
  int32_t smallest = SmallestCount(core, lookAhead != 0);
  if (core->lossless) {
    int32_t frame = static_cast<int32_t>(core->frameSize);
    int32_t base = lookAhead ? frame : smallest;
    int32_t avail = g.llAvailable < base ? g.llAvailable : base;
    smallest = avail - g.llDelivered;
    if (smallest < 0) smallest = 0;
  }
  *count = static_cast<uint16_t>(smallest < 0 ? 0 : smallest);
}

void wma_rec_compute_output_count_alt(WmaCore* core, uint16_t* count, int32_t flush) {
  WmaCoreGeometry& g = core->geometry;
  if (g.streamPhase == 3) wma_rec_init_start_delay(core, flush);
  for (int16_t i = 0; i < core->listedCount; ++i) {
    int16_t c = core->listedChannels[i];
    if (c < 0 || static_cast<uint32_t>(c) >= core->channelCount) continue;
    WmaChannel& ch = core->channelRecords[c];
    ch.geometry.finishedMarked = 1;
    ch.geometry.finishedStart = ch.geometry.leftOvlStart;
  }
  int32_t smallest = 32767;
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    const WmaChannel& ch = core->channelRecords[c];
    int32_t v = static_cast<int16_t>(g.reconPos[c]);
    if (ch.geometry.finishedMarked) {
      v += core->version == 3 ? (ch.prevSize + ch.curSize) / 2
                              : ch.geometry.rightOvlStart - ch.geometry.leftOvlStart;
    }
    int32_t skip = g.skipLeft[c];
    if (skip > 0) v = skip <= v ? v - skip : 0;
    if (v < smallest) smallest = v;
  }
  if (core->lossless) {
    int32_t avail = g.llAvailable < smallest ? g.llAvailable : smallest;
    smallest = avail - g.llDelivered;
  }
  *count = static_cast<uint16_t>(smallest < 0 ? 0 : smallest);
}

int32_t wma_rec_get_pcm(WmaCore* core, void* hookContext, uint16_t* count, uint8_t* buffer, uint32_t bufferBytes,
                        uint32_t storeChannels, int32_t flush) {
  WmaCoreGeometry& g = core->geometry;
  if (!buffer || g.bytesPerSample == 0 || g.outChannels == 0) return WMA_E_INVALIDARG;
  int32_t cap = static_cast<int32_t>(bufferBytes / g.bytesPerSample / g.outChannels);
  if (cap > 32767) cap = 32767;
  uint16_t savedChannels = core->channelCount;
  uint32_t savedMask = core->channelMask;
  bool swapped = g.outMask != core->channelMask;
  if (swapped) {
    g.savedChannels = savedChannels;
    g.savedMask = savedMask;
    g.layoutSwapped = 1;
    core->channelCount = static_cast<uint16_t>(g.outChannels);
    core->channelMask = g.outMask;
  }
  int32_t result = WMA_OK;
  uint32_t n = *count;
  if (g.extFrameMode) {
    const WmaExtRingServices& ring = g.extRing;
    uint16_t delivered = *count;
    result = ring.deliver ? ring.deliver(ring.ring, core, hookContext, &delivered, buffer, bufferBytes, storeChannels,
                                         flush)
                          : WMA_E_UNSUPPORTED;
    n = delivered;
  } else if (core->lossless) {
    if (g.streamPhase == 3) wma_rec_init_start_delay(core, flush);
    int32_t smallest = SmallestCount(core, false);
    int32_t avail = g.llAvailable < smallest ? g.llAvailable : smallest;
    int32_t c0 = avail - g.llDelivered;
    if (c0 < 0) c0 = 0;
    if (static_cast<uint32_t>(c0) > n) {
      n &= ~15u;
      c0 = static_cast<int32_t>(n);
    }
    int32_t perChannelCap = cap & ~15;
    uint8_t* outs[32];
    uint32_t channels = core->channelCount < 32 ? core->channelCount : 32;
    for (uint32_t c = 0; c < channels; ++c) {
      WmaChannelGeometry& cg = core->channelRecords[c].geometry;
      cg.pcmRequest = c0;
      int32_t want = c0 < perChannelCap ? c0 : perChannelCap;
      g.llCounts[c] = static_cast<int16_t>(want);
      cg.pcmCursor = cg.reconCursor + g.llDelivered;
      outs[c] = buffer + c * g.bytesPerSample;
    }
    uint32_t hooked = static_cast<uint32_t>(c0);
    if (g.postHook) result = g.postHook(hookContext, core, &hooked);
    if (result >= 0) result = wma_rec_store_lossless_pcm(core, outs, g.llCounts);
    if (result >= 0) n = channels ? static_cast<uint16_t>(g.llCounts[0]) : 0;
    if (g.streamPhase == 3) g.streamPhase = 1;
  } else {
    uint32_t channels = core->channelCount;
    for (uint32_t c = 0; c < channels; ++c) core->channelRecords[c].geometry.pcmRequest = static_cast<int32_t>(n);
    int32_t ready = static_cast<int16_t>(g.writePos - g.readPos);
    if (ready > 32767) ready = 32767;
    int32_t take = static_cast<int32_t>(n) < cap ? static_cast<int32_t>(n) : cap;
    if (ready < take) take = ready;
    // Never past the channel's area, whatever the positions say.
    if (Area(core) - g.readPos < take) take = Area(core) - g.readPos;
    if (take <= 0) {
      n = 0;
    } else {
      for (uint32_t c = 0; c < channels; ++c) core->channelRecords[c].geometry.pcmCursor = AreaOf(core, c) + g.readPos;
      uint32_t hooked = static_cast<uint32_t>(take);
      if (g.postHook) result = g.postHook(hookContext, core, &hooked);
      if (result >= 0) {
        if (static_cast<int32_t>(hooked) < take) take = static_cast<int32_t>(hooked);
        uint16_t listed = core->channelCount;
        core->channelCount = static_cast<uint16_t>(storeChannels < listed ? storeChannels : listed);
        result = g.pcmStore ? g.pcmStore(core, buffer, take) : WMA_E_FAIL;
        core->channelCount = listed;
      }
      if (result >= 0) {
        g.readPos += take;
        n = static_cast<uint32_t>(take);
        int32_t fo = g.outFrameSize;
        if (g.readPos >= fo) {
          g.readPos -= fo;
          g.writePos -= fo;
          if (g.readPos >= fo / 2) {
            result = WMA_E_FAIL;
          } else {
            // Every reconstructed channel's tail moves, also those a
            // downmix leaves out of the output layout swapped in above.
            const uint32_t areas = swapped ? savedChannels : channels;
            for (uint32_t c = 0; c < areas; ++c) {
              int32_t* area = AreaOf(core, c);
              memmove(area + g.readPos, area + fo + g.readPos, sizeof(int32_t) * (fo / 2 - g.readPos));
            }
          }
        }
      }
    }
    if (g.streamPhase == 3) g.streamPhase = 1;
  }
  if (result >= 0) *count = static_cast<uint16_t>(n);
  if (swapped) {
    core->channelCount = savedChannels;
    core->channelMask = savedMask;
    g.layoutSwapped = 0;
  }
  return result;
}

void wma_rec_shift_frame_buffers(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  int32_t fo = g.outFrameSize;
  if (g.readPos < fo) return;
  if (!g.extFrameMode) {
    for (uint32_t c = 0; c < core->channelCount; ++c) {
      int32_t* area = AreaOf(core, c);
      memmove(area, area + fo, sizeof(int32_t) * (fo / 2));
    }
  }
  g.readPos -= fo;
  g.writePos -= fo;
}

int32_t wma_rec_discard_samples(WmaCore* core, int32_t n) {
  WmaCoreGeometry& g = core->geometry;
  if (n <= 0 || n > g.readPos) return g.readPos;
  if (!g.extFrameMode) {
    int32_t moved = g.outFrameSize / 2 - (g.readPos - n);
    if (moved > 0 && g.readPos + moved <= Area(core)) {
      for (uint32_t c = 0; c < core->channelCount; ++c) {
        int32_t* area = AreaOf(core, c);
        memmove(area + g.readPos - n, area + g.readPos, sizeof(int32_t) * moved);
      }
    }
  }
  g.readPos -= n;
  g.writePos -= n;
  return g.readPos;
}

int32_t wma_dsp_store_pcm_interleaved(WmaCore* core, uint8_t* out, int32_t n) {
  const WmaCoreGeometry& g = core->geometry;
  uint32_t k = core->channelCount;
  if (k == 0 || n <= 0) return WMA_OK;
  int32_t lo, hi;
  SampleRange(core, &lo, &hi);
  int32_t i = 0;
  if (k == 2 && n >= 4 && g.sampleFormat == 61) {
    // Four frames at a time through the saturating interleave.
    const int32_t* l = core->channelRecords[0].geometry.pcmCursor;
    const int32_t* r = core->channelRecords[1].geometry.pcmCursor;
    int16_t block[2 * 64];
    int32_t vector = n & ~3;
    while (i < vector) {
      int32_t m = vector - i < 64 ? vector - i : 64;
      wma_dsp_interleave_sat16(l + i, r + i, block, m);
      memcpy(out + 4 * i, block, 4 * m);
      i += m;
    }
    for (; i < n; ++i) {
      wma_dsp_write_sample16(core, out, 2 * i, Clamp(l[i], lo, hi));
      wma_dsp_write_sample16(core, out, 2 * i + 1, Clamp(r[i], lo, hi));
    }
    return WMA_OK;
  }
  for (uint32_t c = 0; c < k; ++c) wma_rec_store_channel_pcm(core, c, out, n);
  return WMA_OK;
}

int32_t wma_dsp_sample_unsupported(WmaCore*, uint8_t*, int32_t) { return WMA_E_FAIL; }

int32_t wma_rec_store_lossless_channel(WmaCore* core, uint32_t c, uint8_t* dst, int16_t* count) {
  WmaCoreGeometry& g = core->geometry;
  uint32_t k = core->channelCount;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  int32_t start = g.llDelivered;
  int32_t end = g.reconPos[c];
  if (end > frame) return WMA_E_FAIL;
  int32_t written = 0;
  if (start < end) written = *count < end - start ? *count : end - start;
  if (written < 0) written = 0;
  const int32_t* src = core->channelRecords[c].geometry.reconCursor + start;
  int32_t lo, hi;
  SampleRange(core, &lo, &hi);
  for (int32_t i = 0; i < written; ++i) {
    int32_t v = src[i];
    uint8_t* at = dst + static_cast<size_t>(i) * k * g.bytesPerSample;
    switch (g.sampleFormat) {
      case 78: {
        uint32_t u = static_cast<uint32_t>(Clamp(v, -(1 << 19), (1 << 19) - 1)) << 4;
        at[0] = static_cast<uint8_t>(u);
        at[1] = static_cast<uint8_t>(u >> 8);
        at[2] = static_cast<uint8_t>(u >> 16);
        break;
      }
      case 94: {
        uint32_t u = static_cast<uint32_t>(Clamp(v, -(1 << 23), (1 << 23) - 1));
        at[0] = static_cast<uint8_t>(u);
        at[1] = static_cast<uint8_t>(u >> 8);
        at[2] = static_cast<uint8_t>(u >> 16);
        break;
      }
      case 61: {
        uint32_t u = static_cast<uint32_t>(Clamp(v, -32768, 32767));
        at[0] = static_cast<uint8_t>(u);
        at[1] = static_cast<uint8_t>(u >> 8);
        break;
      }
      default:
        g.writeSample(core, at, 0, Clamp(v, lo, hi));
    }
  }
  *count = static_cast<int16_t>(written);
  return WMA_OK;
}

int32_t wma_rec_store_lossless_pcm(WmaCore* core, uint8_t* const* outs, int16_t* counts) {
  WmaCoreGeometry& g = core->geometry;
  uint32_t k = core->channelCount;
  if (k == 0) {
    g.llDelivered = static_cast<uint16_t>(g.llDelivered + counts[0]);
    return WMA_OK;
  }
  for (uint32_t c = 0; c < k; ++c) {
    int32_t result = wma_rec_store_lossless_channel(core, c, outs[c], &counts[c]);
    if (result < 0) return result;
  }
  g.llDelivered = static_cast<uint16_t>(g.llDelivered + counts[0]);
  return WMA_OK;
}

int32_t wma_rec_store_channel_pcm(WmaCore* core, uint32_t c, uint8_t* out, int32_t n) {
  uint32_t k = core->channelCount;
  int32_t lo, hi;
  SampleRange(core, &lo, &hi);
  const int32_t* p = core->channelRecords[c].geometry.pcmCursor;
  for (int32_t i = 0; i < n; ++i) core->geometry.writeSample(core, out, static_cast<int32_t>(c + i * k), Clamp(p[i], lo, hi));
  return WMA_OK;
}

int32_t wma_dsp_write_sample16(WmaCore*, uint8_t* out, int32_t index, int32_t value) {
  uint32_t u = static_cast<uint32_t>(value);
  out[2 * index] = static_cast<uint8_t>(u);
  out[2 * index + 1] = static_cast<uint8_t>(u >> 8);
  return value;
}

int32_t wma_dsp_write_sample20(WmaCore*, uint8_t* out, int32_t index, int32_t value) {
  uint32_t u = static_cast<uint32_t>(value) << 4;
  out[3 * index] = static_cast<uint8_t>(u);
  out[3 * index + 1] = static_cast<uint8_t>(u >> 8);
  out[3 * index + 2] = static_cast<uint8_t>(u >> 16);
  return value;
}

int32_t wma_dsp_write_sample24(WmaCore*, uint8_t* out, int32_t index, int32_t value) {
  uint32_t u = static_cast<uint32_t>(value);
  out[3 * index] = static_cast<uint8_t>(u);
  out[3 * index + 1] = static_cast<uint8_t>(u >> 8);
  out[3 * index + 2] = static_cast<uint8_t>(u >> 16);
  return value;
}

int32_t wma_dsp_write_sample(WmaCore* core, uint8_t* out, int32_t index, int32_t value) {
  const WmaCoreGeometry& g = core->geometry;
  uint32_t k = g.bytesPerSample;
  uint32_t u = static_cast<uint32_t>(value) << ((g.containerBits - core->bitsPerSample) & 31u);
  for (uint32_t b = 0; b < k && b < 4; ++b) out[static_cast<size_t>(index) * k + b] = static_cast<uint8_t>(u >> (8 * b));
  return value;
}

int32_t wma_dsp_pass_value(WmaCore*, uint8_t*, int32_t, int32_t value) { return value; }

int32_t wma_dsp_read_sample16(WmaCore*, const uint8_t* in, int32_t index) {
  return static_cast<int16_t>(static_cast<uint16_t>(in[2 * index] | in[2 * index + 1] << 8));
}

namespace {
int32_t Read24(const uint8_t* at) {
  uint32_t u = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16;
  return wma_asr32(wma_from_u32(u << 8), 8);
}
}  // namespace

int32_t wma_dsp_read_sample20(WmaCore*, const uint8_t* in, int32_t index) {
  return wma_asr32(Read24(in + 3 * index), 4);
}

int32_t wma_dsp_read_sample24(WmaCore*, const uint8_t* in, int32_t index) { return Read24(in + 3 * index); }

int32_t wma_dsp_read_sample(WmaCore* core, const uint8_t* in, int32_t index) {
  uint32_t k = core->geometry.bytesPerSample;
  if (k < 1 || k > 4) return 0;
  uint32_t u = 0;
  for (uint32_t b = 0; b < k; ++b) u |= static_cast<uint32_t>(in[static_cast<size_t>(index) * k + b]) << (8 * b);
  u <<= 8 * (4 - k);
  uint32_t bits = core->bitsPerSample;
  if (bits < 1 || bits > 32) return 0;
  return wma_asr32(wma_from_u32(u), 32 - bits);
}

int32_t wma_dsp_return_zero(WmaCore*, const uint8_t*, int32_t) { return 0; }

void wma_rec_select_sample_routines(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  g.containerBits = 8 * g.bytesPerSample;
  g.sampleFormat = g.pcmKind == 0 && g.bytesPerSample > 0 && core->bitsPerSample > 0
                       ? (g.bytesPerSample - 1) | (core->bitsPerSample - 1u) * 4
                       : 0;
  g.pcmStore = g.pcmKind == 0 ? wma_dsp_store_pcm_interleaved : wma_dsp_sample_unsupported;
  switch (g.sampleFormat) {
    case 61:
      g.writeSample = wma_dsp_write_sample16;
      g.readSample = wma_dsp_read_sample16;
      break;
    case 78:
      g.writeSample = wma_dsp_write_sample20;
      g.readSample = wma_dsp_read_sample20;
      break;
    case 94:
      g.writeSample = wma_dsp_write_sample24;
      g.readSample = wma_dsp_read_sample24;
      break;
    case 0:
      g.writeSample = wma_dsp_pass_value;
      g.readSample = wma_dsp_return_zero;
      break;
    default:
      g.writeSample = wma_dsp_write_sample;
      g.readSample = wma_dsp_read_sample;
  }
}
