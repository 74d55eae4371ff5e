/*
 * Decodes one lossless subframe from its header to finished samples, as nested state machines that
 * can stop on a failed read and go on later. The header picks the channels that share the next
 * position and size, and a seekable one also sets up and restarts the filters. Channel data then
 * yields residuals that each channel's LMS cascade turns into samples, while raw subframes store
 * plain samples and skip reconstruction. Reconstruction undoes the cross-channel, mid/side,
 * de-emphasis, quantiser and LPC stages in that order. Finishing restores the padding bits and
 * moves the channels on. Progress lives in llParse, so states and indexes must advance only after
 * the matching read has succeeded.
 */
#include "wma_ll_subframe.h"

#include <string.h>

#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_fixed.h"
#include "wma_ll_bits.h"
#include "wma_ll_filters.h"
#include "wma_ll_fixed.h"
#include "wma_ll_predict.h"
#include "wma_result.h"
#include "wma_shared_routines.h"
#include "wma_subframe_header.h"
#include "wma_tiles.h"

namespace {

// Header element states; the numbers are those the syntax is told in, so a
// state seen in a debugger names its element.
enum : uint32_t {
  // The numbers do not give the reading order. A seekable header runs from kSeekable through
  // kArith, kDeemphOn, kMidSide and kMcOn to kQuantStep and only then to kRawFlag, where a
  // non-seekable one goes at once.
  kChannelSet = 0,
  kRawFlag = 1,
  kSeekable = 2,
  kMidSide = 3,
  kHeaderDone = 10,
  kDeemphOn = 17,
  kArith = 18,
  kMcOn = 19,
  kDeemphOrder = 20,
  kDeemphShift = 21,
  kDeemphCoefs = 22,
  kMcOrder = 23,
  kMcShift = 24,
  kMcSend = 25,
  kMcCoefBits = 26,
  kMcCoefs = 27,
  kMcCrossCoefs = 28,
  kLmsSend = 29,
  kCodedFlags = 32,
  kChannelFilters = 33,
  kMeanShift = 34,
  kQuantStep = 35,
  kLpcOrder = 37,
  kLpcOn = 38,
  kLpcShift = 44,
  kLpcIntBits = 46,
  kLpcCoefs = 47,
  kLpcOption = 49,
  kPadFlag = 50,
  kPadShift = 51,
};

// Channel filter section sub-states.
enum : uint32_t { kFilterCount, kFilterOrders, kFilterShifts, kSentCount, kSentBits, kSentCoefs };

// Channel data sub-states.
enum : uint32_t { kEntry, kTransientFlag, kTransient, kMean, kFirstSample, kResiduals, kCascade, kChannelDone };

// Residual sub-states.
enum : uint32_t { kPrefix, kEscapeWidth, kEscapeBits, kRemainder };

// The index is a place in the subframe's channel list, not a channel number.
inline WmaChannel& ListedLl(WmaDecoder* d, int32_t i) { return d->channels[d->core->listedChannels[i]]; }
inline WmaSubframeLayout& Layout(WmaChannel& ch) { return ch.geometry.layouts[0]; }

// Bits that hold 0 to shift: 0 for shift 0, else ceil(log2(shift + 1)).
inline uint32_t WidthFor(uint32_t shift) {
  uint32_t w = 0;
  while ((1u << w) < shift + 1) ++w;
  return w;
}

// Gives ceil(log2(v)), and 0 for v of 0 or 1: a value of 24 needs 5 bits, since 16 < 24 <= 32.
inline uint32_t BitsForCount(uint32_t v) {
  uint32_t w = 0;
  while ((1u << w) < v) ++w;
  return w;
}

// A sent coefficient of k bits with filter shift s: (v << (32 - k)) >> (30 - s)
// on 32 bits, kept as 16 bits.
inline int16_t ConvertCoef(uint32_t v, uint32_t k, uint32_t s) {
  // The sent bits become the top bits of the full coefficient, and those left out are zero. With s
  // = 2, both k = 4, v = 12 and k = 2, v = 3 give 0xC0000000 >> 28 = -4. k must be at least 1, as
  // a shift by 32 is undefined; the callers pass 2 or more.
  int32_t top = wma_from_u32(v << (32 - k));
  return wma_wrap16(wma_asr32(top, 30 - s));
}

void ClearResidual(WmaLlParse& p) {
  p.residualSub = kPrefix;
  p.unary = 0;
  p.escapeWidth = 0;
  p.highBit = 0;
  p.highBitSub = 0;
}

int32_t SelectChannels(WmaDecoder* d) {
  WmaCore* core = d->core;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  uint32_t channels = core->channelCount;
  // The subframe starts at the lowest fill position of all channels; channels that are further
  // ahead wait for a later one.
  int32_t pos = frame;
  for (uint32_t c = 0; c < channels; ++c)
    if (Layout(d->channels[c]).fillPos < pos) pos = Layout(d->channels[c]).fillPos;
  int32_t size = frame;
  for (uint32_t c = 0; c < channels; ++c) {
    WmaChannel& ch = d->channels[c];
    if (Layout(ch).fillPos == pos) {
      // The first channel at that position sets the size. Others at the same position join only if
      // their own next size is equal.
      size = wma_layout_size(&Layout(ch), ch.subframeIndex);
      break;
    }
  }
  int16_t count = 0;
  // Counts the samples the frame still lacks after this subframe, over all channels. With a frame
  // of 2048, two channels at 1024 and size 1024 it is 4096 - 2 x 1024 - 2 x 1024 = 0, which marks
  // the last subframe.
  int32_t remaining = frame * static_cast<int32_t>(channels);
  for (uint32_t c = 0; c < channels; ++c) {
    WmaChannel& ch = d->channels[c];
    WmaSubframeLayout& l = Layout(ch);
    // Subtracted before the tests below, so channels that are not listed still count with what
    // they already hold.
    remaining -= l.fillPos;
    if (l.fillPos != pos || ch.subframeIndex < 0 || ch.subframeIndex >= l.count) continue;
    if (wma_layout_size(&l, ch.subframeIndex) != size || size < 1) continue;
    core->listedChannels[count++] = static_cast<int16_t>(c);
    ch.prevSize = wma_layout_size(&l, ch.subframeIndex - 1);
    ch.curSize = static_cast<int16_t>(size);
    ch.nextSize = wma_layout_size(&l, ch.subframeIndex + 1);
    remaining -= size;
  }
  core->listedCount = count;
  if (count < 1 || count > static_cast<int16_t>(channels) || remaining < 0) return WMA_E_CORRUPT;
  // Raw samples, silent channels and the filters write the subframe's
  // samples without the per-channel entry checks: it must lie in the frame.
  int32_t room = core->geometry.outFrameSize < frame ? core->geometry.outFrameSize : frame;
  if (pos < 0 || pos + size > room) return WMA_E_CORRUPT;
  for (int16_t i = 0; i < count; ++i)
    if (!d->channels[core->listedChannels[i]].geometry.reconCursor) return WMA_E_FAIL;
  d->llParse.lastSubframe = remaining == 0;
  int32_t result = wma_rec_setup_subframe(core);
  if (result < 0) return result;
  return wma_core_place_cursors(core);
}

inline bool ListsEveryChannel(const WmaCore* core) { return core->listedCount == static_cast<int16_t>(core->channelCount); }

// The filter section of one channel, resumable within the channel.
int32_t ReadChannelFilters(WmaDecoder* d, WmaChannel& ch) {
  // A failed read returns with channelSub, filterIndex and coefIndex unchanged, so the next call
  // takes up the same element again. Values already stored in the filters stay there.
  WmaLlParse& p = d->llParse;
  WmaBitReader* r = &d->reader;
  uint32_t v = 0;
  int32_t result;
  for (;;) {
    switch (p.channelSub) {
      case kFilterCount:
        if ((result = wma_bits_get(r, 3, &v)) < 0) return result;
        if (v > 3) return WMA_E_CORRUPT;
        ch.llFilterCount = static_cast<int16_t>(v + 1);
        p.filterIndex = 0;
        p.channelSub = kFilterOrders;
        break;
      case kFilterOrders:
        while (p.filterIndex < ch.llFilterCount) {
          if ((result = wma_bits_get(r, 7, &v)) < 0) return result;
          // Orders are multiples of 8. The 7-bit field could express up to 1024, so both the limit
          // of 256 and the filter's own capacity are tested before the order is stored.
          uint32_t order = 8 * (v + 1);
          if (order > 256 || order > ch.llFilters[p.filterIndex].capacity) return WMA_E_CORRUPT;
          ch.llFilters[p.filterIndex++].order = order;
        }
        p.filterIndex = 0;
        p.channelSub = kFilterShifts;
        break;
      case kFilterShifts:
        while (p.filterIndex < ch.llFilterCount) {
          if ((result = wma_bits_get(r, 4, &v)) < 0) return result;
          if (v > 12) return WMA_E_CORRUPT;
          ch.llFilters[p.filterIndex++].shift = v;
        }
        p.filterIndex = 0;
        // Without sent coefficients the section ends here, and the next channel starts with its
        // filter count.
        if (!d->core->llLmsSend) return WMA_OK;
        p.channelSub = kSentCount;
        break;
      case kSentCount: {
        // The count, width and coefficient states repeat once per filter, and this is where that
        // loop ends.
        if (p.filterIndex >= ch.llFilterCount) return WMA_OK;
        WmaLmsFilter& f = ch.llFilters[p.filterIndex];
        // The width follows from the order: order 24 takes 5 bits, so up to 32 coefficients could
        // be announced, more than the order. The test below is therefore against the capacity.
        if ((result = wma_bits_get(r, BitsForCount(f.order), &v)) < 0) return result;
        if (v + 1 > f.capacity) return WMA_E_CORRUPT;
        f.sentCount = v + 1;
        p.channelSub = kSentBits;
        break;
      }
      case kSentBits: {
        WmaLmsFilter& f = ch.llFilters[p.filterIndex];
        if ((result = wma_bits_get(r, WidthFor(f.shift), &v)) < 0) return result;
        f.sentBits = v + 2;
        p.coefIndex = 0;
        p.channelSub = kSentCoefs;
        break;
      }
      case kSentCoefs: {
        WmaLmsFilter& f = ch.llFilters[p.filterIndex];
        // sentCount never exceeds the capacity: 2^ceil(log2 order) <= 256.
        while (p.coefIndex < static_cast<int32_t>(f.sentCount)) {
          if ((result = wma_bits_get(r, f.sentBits, &v)) < 0) return result;
          f.sentCoefs[p.coefIndex++] = ConvertCoef(v, f.sentBits, f.shift);
        }
        p.filterIndex++;
        p.channelSub = kSentCount;
        break;
      }
      default:
        return WMA_E_FAIL;
    }
  }
}

int32_t ReadResidual(WmaDecoder* d, WmaChannel& ch, uint32_t* u) {
  WmaLlParse& p = d->llParse;
  WmaCore* core = d->core;
  WmaBitReader* r = &d->reader;
  uint32_t v = 0;
  int32_t result;
  // Nearly every residual is a short unary prefix and a remainder of up to
  // 24 bits: read both straight from the filled cache when it holds them
  // all, consuming and counting exactly what the steps below would.
  if (p.residualSub == kPrefix && p.unary == 0) {
    // Refills only when 24 bits or fewer are left, so most residuals can be read without touching
    // the input.
    if (r->cacheBits <= 24) wma_bits_fill(r);
    uint32_t valid = r->cacheBits;
    if (valid > 0) {
      // Ones appended below the valid bits stop the count at their end.
      uint32_t top = valid == 32 ? r->cache : (r->cache << (32 - valid)) | wma_bit_masks[32 - valid];
      // The complement turns leading ones into leading zeros for clz, whose result is undefined
      // for 0; hence the separate case for 32 ones.
      uint32_t ones = ~top == 0 ? 32 : static_cast<uint32_t>(__builtin_clz(~top));
      uint32_t shift = static_cast<uint32_t>(core->ll.meanShift);
      // llMean holds about 2^shift times the average residual, and m is half that average,
      // rounded. With shift 3 and llMean 80, m = (8 + 80) >> 4 = 5 and j = 3 remainder bits.
      uint32_t m = static_cast<uint32_t>(((1ull << shift) + ch.llMean) >> (shift + 1));
      uint32_t j = m > 1 ? 32 - static_cast<uint32_t>(__builtin_clz(m - 1)) : 0;
      // ones < valid proves that the terminating zero is in the cache. It also limits ones to 31,
      // so an escape, which starts at 32, always takes the steps below.
      if (ones < valid && j <= 24 && ones + 1 + j <= valid) {
        r->cacheBits -= ones + 1 + j;
        uint32_t rest = (r->cache >> r->cacheBits) & wma_bit_masks[j];
        r->bitsConsumed += j;
        *u = (ones << j) + rest;
        // The mean must move exactly as in the slow path, or the next remainder width would go
        // wrong. With shift 3 and mean 80, a prefix of 2 and a remainder of 5 give 2 x 8 + 5 = 21
        // and a new mean of 80 - 10 + 21 = 91.
        ch.llMean = ch.llMean - (ch.llMean >> shift) + *u;
        return WMA_OK;
      }
    }
  }
  for (;;) {
    switch (p.residualSub) {
      case kPrefix:
        // The count builds up in llParse, so a prefix cut off by the end of the input continues
        // from the ones already seen.
        if ((result = wma_bits_count_ones(r, &p.unary)) < 0) return result;
        p.residualSub = p.unary >= 32 ? kEscapeWidth : kRemainder;
        break;
      case kEscapeWidth:
        if ((result = wma_bits_get(r, 5, &v)) < 0) return result;
        // The escape field is 1 to 32 bits wide, and its value is added to the ones already
        // counted.
        p.escapeWidth = v + 1;
        p.residualSub = kEscapeBits;
        break;
      case kEscapeBits:
        if ((result = wma_ll_get_wide(r, p.escapeWidth, &v)) < 0) return result;
        p.unary += v;
        p.residualSub = kRemainder;
        break;
      case kRemainder: {
        uint32_t shift = static_cast<uint32_t>(core->ll.meanShift);
        uint32_t m = static_cast<uint32_t>(((1ull << shift) + ch.llMean) >> (shift + 1));
        uint32_t j = 0, rest = 0;
        // For m of 0 or 1 there are no remainder bits and the residual is the unary count itself.
        if (m > 1) {
          j = BitsForCount(m);
          if ((result = wma_ll_get_wide(r, j, &rest)) < 0) return result;
        }
        *u = static_cast<uint32_t>((static_cast<uint64_t>(p.unary) << j) + rest);
        ch.llMean = ch.llMean - (ch.llMean >> shift) + *u;
        // Cleared only once the residual is complete: a read that fails earlier needs the partial
        // values to resume.
        ClearResidual(p);
        return WMA_OK;
      }
      default:
        return WMA_E_FAIL;
    }
  }
}

// Even codes are the non-negative values and odd ones the negative: 0, 1, 2, 3 and 4 give 0, -1,
// 1, -2 and 2. Negating before subtracting 1 lets the largest code reach -2^31 without overflow.
inline int32_t Unfold(uint32_t u) {
  return (u & 1u) ? -static_cast<int32_t>(u >> 1) - 1 : static_cast<int32_t>(u >> 1);
}

int32_t Reconstruct(WmaDecoder* d) {
  WmaCore* core = d->core;
  const WmaLlConfig& ll = core->ll;
  // One size serves all listed channels, since SelectChannels lists only channels whose sizes
  // agree.
  int32_t n = ListedLl(d, 0).curSize;
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = ListedLl(d, i);
    if (ch.coded) continue;
    // An uncoded channel had no samples written for this subframe, so it is zeroed before the
    // filters below read it.
    memset(wma_ll_subframe_samples(&ch), 0, sizeof(int32_t) * static_cast<size_t>(ch.curSize));
    ch.geometry.nonzero = 0;
  }
  if (ll.mcOn) {
    // The multichannel filter walks all channels of the core, so a subframe that lacks one cannot
    // be run through it.
    if (!ListsEveryChannel(core)) return WMA_E_CORRUPT;
    if (!core->llMcFrame || !core->llMcFlags) return WMA_E_FAIL;
    uint32_t channels = core->channelCount;
    // Uses the same limit of 16 bits as wma_ll_select_runner, so the history width agrees between
    // the two kinds of filter.
    bool narrow = core->bitsPerSample <= 16;
    // Works one instant at a time, because each prediction draws on the rebuilt samples of the
    // instants before it in all channels.
    for (int32_t s = 0; s < n; ++s) {
      for (uint32_t c = 0; c < channels; ++c) {
        core->llMcFrame[c] = wma_ll_subframe_samples(&d->channels[c])[s];
        // The flag asks for a prediction and is then overwritten with it, so it has to be set
        // again for each instant.
        core->llMcFlags[c] = d->channels[c].coded ? 1 : 0;
      }
      if (narrow) wma_ll_mc_run16(core, &core->llMcFilter, core->llMcFrame, core->llMcFlags);
      else wma_ll_mc_run32(core, &core->llMcFilter, core->llMcFrame, core->llMcFlags);
      for (uint32_t c = 0; c < channels; ++c) wma_ll_subframe_samples(&d->channels[c])[s] = core->llMcFrame[c];
    }
  }
  if (ll.midSide && core->listedCount == 2) {
    int32_t* a = wma_ll_subframe_samples(&ListedLl(d, 0));
    int32_t* b = wma_ll_subframe_samples(&ListedLl(d, 1));
    for (int32_t s = 0; s < n; ++s) {
      // The first channel must be restored before the second, which is built on it: a = 8, b = 3
      // gives a = 8 - 1 = 7 and then b = 3 + 7 = 10. The arithmetic shift keeps this exact for
      // negative odd differences too.
      a[s] = wma_sub32(a[s], wma_asr32(b[s], 1));
      b[s] = wma_add32(b[s], a[s]);
    }
  }
  if (!ListsEveryChannel(core)) return WMA_E_CORRUPT;
  if (ll.deemphOn) wma_ll_run_deemphasis(core);
  if (ll.quantStep != 1) wma_ll_apply_quant_step(core);
  if (core->llOptionLpc && ll.lpcOn) {
    for (int16_t i = 0; i < core->listedCount; ++i) {
      WmaChannel& ch = ListedLl(d, i);
      int32_t* x = wma_ll_subframe_samples(&ch);
      // Residuals and output share one buffer, which the synthesis allows, and the channel's own
      // history links it to the previous subframe.
      wma_ll_run_lpc_synthesis(core, x, ch.llLpcHist, x, ch.llLpcCoefs, ch.curSize, ll.lpcOrder);
    }
  }
  return WMA_OK;
}

void FinishSubframe(WmaDecoder* d) {
  WmaCore* core = d->core;
  uint32_t pad = static_cast<uint32_t>(core->ll.padShift);
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = ListedLl(d, i);
    if (pad) {
      int32_t* x = wma_ll_subframe_samples(&ch);
      // Puts back the zero low bits that were not coded. This must precede the move of fillPos
      // below, because the sample pointer is taken at the fill position.
      for (int32_t s = 0; s < ch.curSize; ++s) x[s] = wma_shl32(x[s], pad);
    }
    Layout(ch).fillPos = static_cast<int16_t>(Layout(ch).fillPos + ch.curSize);
    ch.llSamplesDone += ch.curSize;
    ch.subframeIndex = static_cast<int16_t>(ch.subframeIndex + 1);
  }
}

}  // namespace

int32_t (*wma_ll_select_runner(const WmaCore* core))(WmaCore*, WmaLmsFilter*, int32_t*, int32_t) {
  return core->bitsPerSample <= 16 ? wma_ll_run_lms16 : wma_ll_run_lms32;
}

int32_t wma_ll_read_subframe_header(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaLlConfig& ll = core->ll;
  WmaLlParse& p = d->llParse;
  WmaBitReader* r = &d->reader;
  WmaMcFilter& mc = core->llMcFilter;
  uint32_t channels = core->channelCount;
  uint32_t v = 0;
  int32_t result;
  // Each state reads at most one kind of element and stores the next state only after success. A
  // negative result therefore leaves the header ready to resume at the same element, with
  // coefIndex marking the place inside a list.
  for (;;) {
    if (core->version < 3) return WMA_E_CORRUPT;
    switch (p.headerState) {
      case kChannelSet:
        if ((result = SelectChannels(d)) < 0) return result;
        p.headerState = kSeekable;
        break;
      case kSeekable:
        if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
        if (!ListsEveryChannel(core)) return WMA_E_CORRUPT;
        ll.seekable = v;
        // A non-seekable subframe skips the whole filter setup and goes on with the settings and
        // histories of earlier subframes.
        p.headerState = v ? kArith : kRawFlag;
        break;
      case kArith:
        if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
        if (v) return WMA_E_CORRUPT;
        ll.arith = 0;
        p.headerState = kDeemphOn;
        break;
      case kDeemphOn:
        if ((result = wma_bits_get(r, 1, &ll.deemphOn)) < 0) return result;
        p.headerState = kMidSide;
        break;
      case kMidSide:
        if ((result = wma_bits_get(r, 1, &ll.midSide)) < 0) return result;
        p.headerState = kMcOn;
        break;
      case kMcOn:
        if ((result = wma_bits_get(r, 1, &ll.mcOn)) < 0) return result;
        p.headerState = kDeemphOrder;
        break;
      case kDeemphOrder:
        // The states of an absent element are still passed through, without reading a bit, so the
        // chain of states is the same for all seekable headers.
        if (ll.deemphOn) {
          if ((result = wma_bits_get(r, 4, &v)) < 0) return result;
          if (v > 3) return WMA_E_CORRUPT;
          core->llDeemphOrder = v + 1;
        }
        p.headerState = kDeemphShift;
        break;
      case kDeemphShift:
        if (ll.deemphOn) {
          if ((result = wma_bits_get(r, 4, &v)) < 0) return result;
          if (v > 12) return WMA_E_CORRUPT;
          ll.deemphShift = static_cast<int16_t>(v);
        }
        p.coefIndex = 0;
        p.headerState = kDeemphCoefs;
        break;
      case kDeemphCoefs:
        while (ll.deemphOn && p.coefIndex < static_cast<int32_t>(core->llDeemphOrder)) {
          // The field is as wide as the shift, so the coefficient runs from 1 to 2^shift. With
          // shift 0 no bits are read and the coefficient is 1.
          if ((result = wma_bits_get(r, static_cast<uint32_t>(ll.deemphShift), &v)) < 0) return result;
          if (v + 1 > (1u << ll.deemphShift)) return WMA_E_CORRUPT;
          ll.deemphCoefs[p.coefIndex++] = static_cast<int32_t>(v + 1);
        }
        p.headerState = kMcOrder;
        break;
      case kMcOrder:
        if (ll.mcOn) {
          if ((result = wma_bits_get(r, 4, &v)) < 0) return result;
          // Orders are 2, 4, 6 or 8. The channel count is tested against the filter's as well,
          // since both set how many coefficients are stored.
          uint32_t order = 2 * (v + 1);
          if (order > 8 || order > mc.capacity || channels > mc.channels) return WMA_E_CORRUPT;
          mc.order = order;
        }
        p.headerState = kMcShift;
        break;
      case kMcShift:
        if (ll.mcOn) {
          if ((result = wma_bits_get(r, 4, &v)) < 0) return result;
          if (v > 12) return WMA_E_CORRUPT;
          mc.shift = v;
          // The reset waits for both order and shift and comes before any sent coefficient is read
          // into the record.
          wma_ll_reset_mc_filter(core, &mc);
        }
        p.headerState = kMcSend;
        break;
      case kMcSend:
        if (ll.mcOn && (result = wma_bits_get(r, 1, &core->llMcSend)) < 0) return result;
        p.headerState = kMcCoefBits;
        break;
      case kMcCoefBits:
        if (ll.mcOn && core->llMcSend) {
          if ((result = wma_bits_get(r, WidthFor(mc.shift), &v)) < 0) return result;
          // The width field can hold more than the shift allows: shift 5 takes 3 bits, so 6 and 7
          // are refused and coefBits lies between 2 and 7.
          if (v > mc.shift) return WMA_E_CORRUPT;
          mc.coefBits = v + 2;
        }
        p.coefIndex = 0;
        p.headerState = kMcCoefs;
        break;
      case kMcCoefs:
        if (ll.mcOn && core->llMcSend) {
          // Each channel has order taps for each channel: two channels at order 4 send 2 x 4 x 2 =
          // 16 coefficients.
          int32_t total = static_cast<int32_t>(channels * mc.order * channels);
          while (p.coefIndex < total) {
            if ((result = wma_bits_get(r, mc.coefBits, &v)) < 0) return result;
            mc.sentCoefs[p.coefIndex++] = ConvertCoef(v, mc.coefBits, mc.shift);
          }
        }
        // filterIndex now serves as the row of the cross table. Row 0 is skipped because channel 0
        // has no lower channel to draw on.
        p.filterIndex = 1;
        p.coefIndex = 0;
        p.headerState = kMcCrossCoefs;
        break;
      case kMcCrossCoefs:
        if (ll.mcOn && core->llMcSend) {
          // Only the part below the diagonal is sent, though it is stored in a full square: three
          // channels fill entries 3, 6 and 7. Resetting coefIndex in the loop step, not at the
          // row's start, lets an interrupted row resume.
          for (; p.filterIndex < static_cast<int32_t>(channels); ++p.filterIndex, p.coefIndex = 0) {
            while (p.coefIndex < p.filterIndex) {
              if ((result = wma_bits_get(r, mc.coefBits, &v)) < 0) return result;
              mc.sentCrossCoefs[p.filterIndex * static_cast<int32_t>(channels) + p.coefIndex++] =
                  ConvertCoef(v, mc.coefBits, mc.shift);
            }
          }
        }
        p.headerState = kLmsSend;
        break;
      case kLmsSend:
        if ((result = wma_bits_get(r, 1, &core->llLmsSend)) < 0) return result;
        p.channelIndex = 0;
        p.channelSub = kFilterCount;
        p.headerState = kChannelFilters;
        break;
      case kChannelFilters:
        while (p.channelIndex < core->listedCount) {
          if ((result = ReadChannelFilters(d, ListedLl(d, p.channelIndex))) < 0) return result;
          p.channelIndex++;
          // Set back for the next channel only after this one is complete, since channelSub is
          // what an interrupted section resumes from.
          p.channelSub = kFilterCount;
        }
        p.headerState = kMeanShift;
        break;
      case kMeanShift:
        if ((result = wma_bits_get(r, 3, &v)) < 0) return result;
        ll.meanShift = static_cast<int16_t>(v);
        p.headerState = kQuantStep;
        break;
      case kQuantStep:
        if ((result = wma_bits_get(r, 8, &v)) < 0) return result;
        if (v > 127) return WMA_E_CORRUPT;
        ll.quantStep = static_cast<int16_t>(v + 1);
        // The channel filters restart only now, when the orders, shifts and any sent coefficients
        // of all listed channels are in.
        wma_ll_reset_channel_filters(core, d->channels);
        p.headerState = kRawFlag;
        break;
      case kRawFlag:
        if ((result = wma_bits_get(r, 1, &ll.raw)) < 0) return result;
        // Marks all channels coded first; a raw subframe leaves it so, while the next state
        // replaces it with the sent flags.
        for (int16_t i = 0; i < core->listedCount; ++i) ListedLl(d, i).coded = 1;
        p.headerState = ll.raw ? kPadFlag : kCodedFlags;
        break;
      case kCodedFlags: {
        uint32_t count = static_cast<uint32_t>(core->listedCount);
        if ((result = wma_ll_get_wide(r, count, &v)) < 0) return result;
        // The first listed channel takes the highest bit: with two channels, v = 2 means the first
        // is coded and the second silent.
        for (uint32_t i = 0; i < count; ++i) ListedLl(d, static_cast<int32_t>(i)).coded = (v >> (count - 1 - i)) & 1u;
        p.headerState = kLpcOption;
        break;
      }
      case kLpcOption:
        // LPC settings come after the raw flag, so with the option on they are sent in each
        // subframe that is not raw, seekable or not.
        p.headerState = core->llOptionLpc ? kLpcOn : kPadFlag;
        break;
      case kLpcOn:
        if ((result = wma_bits_get(r, 1, &ll.lpcOn)) < 0) return result;
        p.headerState = kLpcOrder;
        break;
      case kLpcOrder:
        if (ll.lpcOn) {
          if ((result = wma_bits_get(r, 5, &v)) < 0) return result;
          ll.lpcOrder = static_cast<int16_t>(v + 1);
        }
        p.headerState = kLpcShift;
        break;
      case kLpcShift:
        if (ll.lpcOn) {
          if ((result = wma_bits_get(r, 4, &v)) < 0) return result;
          if (v > 12) return WMA_E_CORRUPT;
          ll.lpcShift = static_cast<int16_t>(v);
        }
        p.headerState = kLpcIntBits;
        break;
      case kLpcIntBits:
        if (ll.lpcOn) {
          if ((result = wma_bits_get(r, 3, &v)) < 0) return result;
          ll.lpcIntBits = static_cast<int16_t>(v + 1);
        }
        p.channelIndex = 0;
        p.coefIndex = 0;
        p.headerState = kLpcCoefs;
        break;
      case kLpcCoefs:
        if (ll.lpcOn) {
          // The width is fraction bits plus integer bits, 1 to 20 in all. It is worked out again
          // on each entry, so a resumed list uses the same width.
          uint32_t k = static_cast<uint32_t>(ll.lpcShift + ll.lpcIntBits);
          for (; p.channelIndex < core->listedCount; ++p.channelIndex, p.coefIndex = 0) {
            WmaChannel& ch = ListedLl(d, p.channelIndex);
            while (p.coefIndex < ll.lpcOrder) {
              if ((result = wma_bits_get(r, k, &v)) < 0) return result;
              ch.llLpcCoefs[p.coefIndex++] = wma_ll_sign_extend(v, k);
            }
          }
        }
        p.headerState = kPadFlag;
        break;
      case kPadFlag:
        if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
        // Written explicitly, because the shift of the previous subframe would otherwise still
        // apply.
        if (!v) ll.padShift = 0;
        p.headerState = v ? kPadShift : kHeaderDone;
        break;
      case kPadShift:
        if ((result = wma_bits_get(r, 5, &v)) < 0) return result;
        // Keeps at least one coded bit per sample, which the raw reader needs for its field width.
        if (v >= core->bitsPerSample) return WMA_E_CORRUPT;
        ll.padShift = static_cast<int8_t>(v);
        p.headerState = kHeaderDone;
        break;
      case kHeaderDone:
        // Set only when the header is complete, so a seekable header that breaks off does not
        // count as a usable setup.
        if (ll.seekable) p.configured = 1;
        return WMA_OK;
      default:
        return WMA_E_FAIL;
    }
  }
}

int32_t wma_ll_decode_channel(WmaCore* core, WmaDecoder* d, WmaChannel* ch) {
  WmaLlParse& p = d->llParse;
  WmaBitReader* r = &d->reader;
  const WmaLlConfig& ll = core->ll;
  uint32_t b = core->bitsPerSample;
  int32_t n = ch->curSize;
  int32_t* x = wma_ll_subframe_samples(ch);
  uint32_t v = 0;
  int32_t result;
  for (;;) {
    switch (p.channelSub) {
      case kEntry: {
        int32_t frame = static_cast<int32_t>(core->frameSize);
        int32_t room = core->geometry.outFrameSize < frame ? core->geometry.outFrameSize : frame;
        int32_t fill = Layout(*ch).fillPos;
        if (!x) return WMA_E_FAIL;
        // Checked before the first write: n samples from the fill position must fit both the frame
        // and the output buffer.
        if (fill < 0 || fill >= frame || n < 1 || fill + n > room) return WMA_E_CORRUPT;
        if (ch->llFilterCount < 1 || ch->llFilterCount > 4) return WMA_E_CORRUPT;
        p.channelSub = kTransientFlag;
        break;
      }
      case kTransientFlag:
        if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
        if (!v) ch->llTransient = -1;
        p.channelSub = v ? kTransient : kMean;
        break;
      case kTransient: {
        // The width is floor(log2(n)), so the position always falls inside the subframe: n = 2048
        // reads 11 bits, up to 2047, and n = 1500 reads 10 bits, up to 1023.
        uint32_t width = n <= 1 ? 0 : static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(n)));
        if ((result = wma_bits_get(r, width, &v)) < 0) return result;
        ch->llTransient = static_cast<int32_t>(v);
        p.channelSub = kMean;
        break;
      }
      case kMean:
        if (ll.seekable) {
          if ((result = wma_ll_get_wide(r, b, &v)) < 0) return result;
          // A seekable subframe sends a new starting mean; others keep adapting the one left by
          // the channel's earlier residuals.
          ch->llMean = v * 64u;
          p.sampleIndex = 0;
          p.channelSub = kFirstSample;
        } else {
          p.channelSub = kResiduals;
        }
        break;
      case kFirstSample:
        // With mid/side the first sample has b + 1 bits, as a difference of two 16-bit values can
        // need 17. The top bit is read and kept apart, and highBitSub stops a resumed call from
        // reading it twice.
        if (ll.midSide && !p.highBitSub) {
          if ((result = wma_bits_get(r, 1, &p.highBit)) < 0) return result;
          p.highBitSub = 1;
        }
        if ((result = wma_ll_get_wide(r, b, &v)) < 0) return result;
        x[0] = ll.midSide ? wma_ll_sign_extend((static_cast<uint64_t>(p.highBit) << b) | v, b + 1) : wma_ll_sign_extend(v, b);
        p.highBit = 0;
        p.highBitSub = 0;
        p.sampleIndex = 1;
        p.channelSub = kResiduals;
        break;
      case kResiduals:
        // Starts at 1 after a plainly sent first sample and at 0 otherwise. sampleIndex counts
        // finished samples, so a resumed call does not overwrite them.
        while (p.sampleIndex < n) {
          uint32_t u = 0;
          if ((result = ReadResidual(d, *ch, &u)) < 0) return result;
          x[p.sampleIndex++] = Unfold(u);
        }
        p.channelSub = kCascade;
        break;
      case kCascade: {
        int32_t fastLeft = ch->llFastLeft;
        // After a restart the filters adapt fast over the whole subframe: a carry of n makes the
        // first window [0, n).
        if (ll.seekable) ch->llFastLeft = fastLeft = n;
        // Falls back on the sample width when the decoder has no runner set, whereas
        // wma_ll_run_channel_filters refuses that case.
        auto runner = d->llRunner ? d->llRunner : wma_ll_select_runner(core);
        if ((result = wma_ll_run_cascade(core, ch, runner, x, n, fastLeft)) < 0) return result;
        p.channelSub = kChannelDone;
        break;
      }
      case kChannelDone:
        return WMA_OK;
      default:
        return WMA_E_FAIL;
    }
  }
}

int32_t wma_ll_read_raw_channel(WmaCore* core, WmaDecoder* d, WmaChannel* ch) {
  WmaLlParse& p = d->llParse;
  if (core->ll.padShift < 0 || static_cast<uint32_t>(core->ll.padShift) >= core->bitsPerSample) return WMA_E_CORRUPT;
  // Raw samples are sent without their zero low bits, which FinishSubframe puts back: 24-bit
  // samples with a pad of 8 are read as 16 bits.
  uint32_t k = core->bitsPerSample - static_cast<uint32_t>(core->ll.padShift);
  int32_t n = ListedLl(d, 0).curSize;
  int32_t* x = wma_ll_subframe_samples(ch);
  if (!x) return WMA_E_FAIL;
  while (p.sampleIndex < n) {
    uint32_t v = 0;
    int32_t result = wma_ll_get_wide(&d->reader, k, &v);
    if (result < 0) return result;
    x[p.sampleIndex++] = wma_ll_sign_extend(v, k);
  }
  return WMA_OK;
}

// Runs the subframe as far as the input allows. On a negative result the state is kept, so calling
// again continues from the same step. The decoder, its core and its channels must exist, and
// nothing is read otherwise.
int32_t wma_ll_decode_subframe(WmaDecoder* d) {
  if (!d || !d->core || !d->channels) return WMA_E_INVALIDARG;
  WmaCore* core = d->core;
  if (core->bitsPerSample < 1 || core->bitsPerSample > 32) return WMA_E_INVALIDARG;
  WmaLlParse& p = d->llParse;
  int32_t result;
  for (;;) {
    switch (p.subframeState) {
      case WMA_LL_HEADER:
        if ((result = wma_ll_read_subframe_header(d)) < 0) return result;
        // The header used these same indexes for its own lists, so they are set back before the
        // channel data starts.
        p.channelIndex = 0;
        p.channelSub = kEntry;
        p.sampleIndex = 0;
        ClearResidual(p);
        p.subframeState = WMA_LL_CHANNELS;
        break;
      case WMA_LL_CHANNELS:
        if (core->ll.raw) {
          // The sample index returns to 0 only when moving on to the next channel, so an
          // interrupted channel resumes at its next sample.
          for (; p.channelIndex < core->listedCount; ++p.channelIndex, p.sampleIndex = 0) {
            if ((result = wma_ll_read_raw_channel(core, d, &ListedLl(d, p.channelIndex))) < 0) return result;
          }
          p.subframeState = WMA_LL_FINISH;
          break;
        }
        // Predicted data needs the filter setup of a seekable subframe. Raw subframes have left by
        // now and may come before one.
        if (!p.configured) return WMA_E_CORRUPT;
        while (p.channelIndex < core->listedCount) {
          WmaChannel& ch = ListedLl(d, p.channelIndex);
          // A channel that is not coded takes no bits here; Reconstruct fills it with zeros.
          if (ch.coded && (result = wma_ll_decode_channel(core, d, &ch)) < 0) return result;
          if (p.sampleIndex > ch.curSize) return WMA_E_CORRUPT;
          p.channelSub = kEntry;
          p.sampleIndex = 0;
          ClearResidual(p);
          // Advanced last, once the sub-states are clean, so the next channel starts from kEntry.
          p.channelIndex++;
        }
        p.subframeState = WMA_LL_RECONSTRUCT;
        break;
      case WMA_LL_RECONSTRUCT:
        if ((result = Reconstruct(d)) < 0) return result;
        p.subframeState = WMA_LL_FINISH;
        break;
      case WMA_LL_FINISH:
        FinishSubframe(d);
        p.subframeState = WMA_LL_DONE;
        break;
      case WMA_LL_DONE:
        // The state stays here, so further calls return at once without consuming input until it
        // is set back from outside.
        return WMA_OK;
      default:
        return WMA_E_FAIL;
    }
  }
}
