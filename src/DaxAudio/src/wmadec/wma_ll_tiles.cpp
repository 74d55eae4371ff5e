/*
 * Turns the bits of a time-domain tile into samples in two passes over one buffer, the channel's
 * reconCursor. The reading pass fills it with raw values or unfolded Rice residuals and keeps its
 * position in llParse, so a call that ran out of input can be repeated. The rebuilding pass then
 * undoes the prediction in place and writes shifted output to frameCursor, or back to the same
 * buffer when that is null. Filter histories live in the channel and carry over between tiles, so
 * tiles must be rebuilt once each and in stream order.
 */
#include "wma_ll_tiles.h"

#include <string.h>

#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_fixed.h"
#include "wma_ll_bits.h"
#include "wma_ll_fixed.h"
#include "wma_ll_predict.h"
#include "wma_ll_subframe.h"
#include "wma_result.h"

namespace {

// Channel sub-states of a tile channel's values.
enum : uint32_t { kTileLpcCoefs = 6, kTileRiceParam = 7, kTileValues = 10 };

// Even codes are non-negative values and odd codes negative ones: 0, 1, 2, 3 become 0, -1, 1, -2.
inline int32_t UnfoldTileValue(int32_t u) { return (u & 1) ? -wma_asr32(wma_add32(u, 1), 1) : wma_asr32(u, 1); }

// The first listed channel's size serves for whichever tile channel is being processed.
inline int32_t TileLength(WmaDecoder* d) { return d->channels[d->core->listedChannels[0]].curSize; }

// The tile header's words the LPC synthesis reads from the core.
void LoadLpcConfig(WmaCore* core, const WmaSyntaxState& s) {
  core->ll.seekable = s.llSeekable;
  core->ll.lpcShift = static_cast<int16_t>(s.llLpcShift);
}

// Scaling comes first because the synthesis runs on the scaled values, in place. With llLpcOn
// clear, the scaling is the whole step.
void ScaleAndLpc(WmaDecoder* d, WmaChannel* ch, int32_t* x, int32_t n) {
  const WmaSyntaxState& s = d->syntax;
  wma_ll_scale_samples(x, n, static_cast<int16_t>(s.llTileScale));
  if (s.llLpcOn) {
    LoadLpcConfig(d->core, s);
    wma_ll_run_lpc_synthesis(d->core, x, ch->llLpcHist, x, ch->llLpcCoefs, n, s.llLpcOrder);
  }
}

// x[i] += (x[i - 1] x c + 32) >> 6 from the second value on.
void FirstOrderRecursion(int32_t* x, int32_t n, int32_t c) {
  // Ascending order matters: x[i - 1] is already filtered when it is used. The coefficient counts
  // in 64ths and the 32 rounds: with c = 32, the values 10, 4 become 10, 9, since (320 + 32) >> 6
  // is 5.
  for (int32_t i = 1; i < n; ++i) x[i] = wma_add32(x[i], wma_asr32(wma_add32(wma_mul32(x[i - 1], c), 32), 6));
}

void RunTileFilters(WmaDecoder* d, WmaChannel* ch, int32_t* x, int32_t n) {
  auto runner = d->llRunner ? d->llRunner : wma_ll_select_runner(d->core);
  int32_t filters = ch->llFilterCount < 0 ? 0 : ch->llFilterCount > 4 ? 4 : ch->llFilterCount;
  // The cascade is undone from the highest filter index down to 0, each filter working on the
  // previous one's output.
  for (int32_t k = filters; k-- > 0;) runner(d->core, &ch->llFilters[k], x, n);
}

}  // namespace

int32_t wma_ll_read_tile_channel(WmaCore* core, WmaDecoder* d, WmaChannel* ch) {
  const WmaSyntaxState& s = d->syntax;
  WmaLlParse& p = d->llParse;
  WmaBitReader* r = &d->reader;
  uint32_t b = core->bitsPerSample;
  int32_t n = TileLength(d);
  int32_t* x = ch->geometry.reconCursor;
  if (!x || b < 1 || b > 32) return WMA_E_FAIL;
  uint32_t v = 0;
  int32_t result;
  if (s.llRaw) {
    while (p.sampleIndex < n) {
      if ((result = wma_ll_get_wide(r, b, &v)) < 0) return result;
      // The index moves only after a successful read, so a repeated call resumes at the value that
      // failed.
      x[p.sampleIndex++] = wma_shl32(wma_ll_sign_extend(v, b), static_cast<uint32_t>(core->ll.levelShift + 1));
    }
    return WMA_OK;
  }
  for (;;) {
    switch (p.channelSub) {
      case kTileLpcCoefs:
        if (s.llOptionLpc && s.llLpcOn) {
          // Each coefficient is a signed field as wide as its fraction and integer bits together.
          uint32_t k = s.llLpcShift + s.llLpcIntBits;
          while (p.coefIndex < s.llLpcOrder) {
            if ((result = wma_bits_get(r, k, &v)) < 0) return result;
            ch->llLpcCoefs[p.coefIndex++] = wma_ll_sign_extend(v, k);
          }
        }
        p.channelSub = kTileRiceParam;
        break;
      case kTileRiceParam:
        if ((result = wma_bits_get(r, 5, &v)) < 0) return result;
        if (v > b) return WMA_E_CORRUPT;
        p.riceParam = static_cast<uint16_t>(v);
        p.sampleIndex = 0;
        p.channelSub = kTileValues;
        break;
      case kTileValues:
        // The first value of a seekable tile is stored directly in b + 1 bits, not as a Rice
        // residual. Its top bit is read separately and kept in llParse, with highBitSub marking it
        // as read, so a retry does not consume it twice. With b = 16, a top bit of 1 and a zero
        // rest give -65536.
        if (s.llSeekable && p.sampleIndex == 0) {
          if (!p.highBitSub) {
            if ((result = wma_bits_get(r, 1, &p.highBit)) < 0) return result;
            p.highBitSub = 1;
          }
          if ((result = wma_ll_get_wide(r, b, &v)) < 0) return result;
          x[0] = wma_ll_sign_extend((static_cast<uint64_t>(p.highBit) << b) | v, b + 1);
          p.highBit = p.highBitSub = 0;
          p.sampleIndex = 1;
        }
        while (p.sampleIndex < n) {
          // residualSub records that the unary prefix is complete, so a retry goes straight to the
          // remainder bits.
          if (p.residualSub == 0) {
            if ((result = wma_bits_count_ones(r, &p.unary)) < 0) return result;
            p.residualSub = 1;
          }
          uint32_t rest = 0;
          if ((result = wma_ll_get_wide(r, p.riceParam, &rest)) < 0) return result;
          // The prefix supplies the high part: with a Rice parameter of 3, prefix 2 and remainder
          // 5 give 21, which unfolds to -11.
          int32_t u = wma_from_u32(static_cast<uint32_t>((static_cast<uint64_t>(p.unary) << p.riceParam) + rest));
          x[p.sampleIndex++] = UnfoldTileValue(u);
          p.unary = 0;
          p.residualSub = 0;
        }
        // Rewinds the sub-state and coefficient index for the next channel; sampleIndex stays at
        // the end of this one.
        p.channelSub = kTileLpcCoefs;
        p.coefIndex = 0;
        return WMA_OK;
      default:
        return WMA_E_FAIL;
    }
  }
}

int32_t wma_ll_rebuild_tile_channel(WmaCore* core, WmaDecoder* d, WmaChannel* ch) {
  const WmaSyntaxState& s = d->syntax;
  const WmaCoreGeometry& g = core->geometry;
  int32_t n = TileLength(d);
  int32_t* x = ch->geometry.reconCursor;
  int32_t* out = ch->geometry.frameCursor ? ch->geometry.frameCursor : x;
  if (!x || n < 1) return WMA_E_FAIL;
  int32_t result = 1;
  if (s.llRaw) {
    result = 0;
  } else if (g.llSubframe && !s.llKeepLeft && !s.llKeepRight) {
    if (!s.llConfigured) return WMA_E_CORRUPT;
    RunTileFilters(d, ch, x, n);
    if (s.llOptionLpc) {
      ScaleAndLpc(d, ch, x, n);
    } else {
      int32_t c = static_cast<int32_t>(s.llDeemphCoef);
      int32_t& h = ch->llDeemphHist[0];
      // A tile that is not seekable continues the recursion from the last value of the preceding
      // predictive tile; a seekable one starts from its own first value.
      if (!s.llSeekable) x[0] = wma_add32(x[0], wma_asr32(wma_add32(wma_mul32(h, c), 32), 6));
      FirstOrderRecursion(x, n, c);
      // Must be saved before the reversal below, which moves this value to the front.
      h = x[n - 1];
    }
    for (int32_t k = 0; k < n / 2; ++k) {
      int32_t t = x[k];
      x[k] = x[n - 1 - k];
      x[n - 1 - k] = t;
    }
  } else {
    if (!s.llSeekable) return WMA_E_CORRUPT;
    if (s.llOptionLpc) {
      ScaleAndLpc(d, ch, x, n);
    } else {
      wma_ll_scale_samples(x, n, static_cast<int16_t>(s.llTileScale));
      FirstOrderRecursion(x, n, static_cast<int32_t>(s.llDeemphCoef));
    }
  }
  // Raw tiles also pass through this shift and the spreading below.
  for (int32_t k = 0; k < n; ++k) out[k] = wma_shl32(x[k], static_cast<uint32_t>(core->ll.levelShift));
  if (core->upsampled) wma_ll_spread_tile_values(out, n);
  return result;
}

// Accepts the same buffer for input and output, or overlapping ones. It updates the channel's
// filter history like the decoding path, but leaves out the output shift and the spreading.
int32_t wma_ll_rebuild_tile_lms(WmaDecoder* d, WmaChannel* ch, int32_t* out, const int32_t* in, int32_t n) {
  if (out != in) memmove(out, in, sizeof(int32_t) * static_cast<size_t>(n > 0 ? n : 0));
  RunTileFilters(d, ch, out, n);
  const WmaSyntaxState& s = d->syntax;
  if (s.llOptionLpc) {
    ScaleAndLpc(d, ch, out, n);
  } else if (n > 0) {
    int32_t c = static_cast<int32_t>(s.llDeemphCoef);
    if (!s.llSeekable) out[0] = wma_add32(out[0], wma_asr32(wma_add32(wma_mul32(ch->llDeemphHist[0], c), 32), 6));
    FirstOrderRecursion(out, n, c);
    ch->llDeemphHist[0] = out[n - 1];
  }
  for (int32_t k = 0; k < n / 2; ++k) {
    int32_t t = out[k];
    out[k] = out[n - 1 - k];
    out[n - 1 - k] = t;
  }
  return 1;
}

int32_t wma_ll_rebuild_tile_lpc(WmaDecoder* d, WmaChannel* ch, int32_t* x, int32_t n) {
  ScaleAndLpc(d, ch, x, n);
  return 1;
}

// Uses no channel history: x[0] is only scaled and then seeds the recursion.
int32_t wma_ll_rebuild_tile_first_order(WmaDecoder* d, WmaChannel*, int32_t* x, int32_t n) {
  wma_ll_scale_samples(x, n, static_cast<int16_t>(d->syntax.llTileScale));
  FirstOrderRecursion(x, n, static_cast<int32_t>(d->syntax.llDeemphCoef));
  return 1;
}

void wma_ll_spread_tile_values(int32_t* x, int32_t n) {
  // Going downwards keeps unread inputs intact, as the writes land at or above the index being
  // read. For example 1000, 500 becomes 707, 707, 353, 353; going upwards, the first step would
  // overwrite the 500.
  for (int32_t k = n; k-- > 0;) {
    int32_t v = static_cast<int32_t>(static_cast<float>(x[k]) / 1.414f);
    x[2 * k] = v;
    x[2 * k + 1] = v;
  }
}
