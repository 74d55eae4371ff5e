/*
 * Parses the start of a compressed audio frame into the decoder's syntax record and the channels'
 * subframe layouts. The header reader is a state machine that calls the layout reader and then the
 * mix matrix reader, which keeps a state of its own. Progress lives in the decoder and not in
 * locals, so a call that ran out of input can be repeated once more bits arrive. The mix matrices
 * must be allocated before a matrix can be read, and a layout slot must be reset before a new
 * version 3 layout is read into it.
 */
#include "wma_frame_header.h"

#include <string.h>

#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_geometry.h"
#include "wma_memory.h"
#include "wma_result.h"
#include "wma_syntax_state.h"
#include "wma_tiles.h"

namespace {

inline WmaSubframeLayout& HeaderLayout(WmaDecoder* d, uint32_t c, int32_t slot) {
  return d->channels[c].geometry.layouts[slot];
}

// Longest size code of the layout syntax, in bits.
uint32_t SizeCodeBits(const WmaCore* core) {
  // Lossless codes count multiples of the smallest size, so N = 32 needs 5 bits. Lossy codes are
  // shift counts: N = 8 needs shifts 0 to 3, hence 2 bits. For N = 4 and N = 16 the code has a
  // variable length, and the longest form is returned.
  int32_t n = core->geometry.maxSubframes;
  if (core->lossless) return n <= 2 ? 1 : static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(n - 1)) + 1);
  if (n == 4) return 2;
  if (n == 16) return 3;
  return n <= 2 ? 1 : static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(n)))) + 1);
}

// One size code, its bits already made available.
int32_t ReadSize(WmaDecoder* d, int32_t* size) {
  WmaCore* core = d->core;
  WmaBitReader* r = &d->reader;
  int32_t n = core->geometry.maxSubframes;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  uint32_t code = 0, bit = 0;
  int32_t result;
  if (core->lossless) {
    result = wma_bits_get(r, SizeCodeBits(core), &code);
    // The code is one less than the multiple: with a smallest size of 128, code 3 gives 512. A
    // result above the frame size is left to the caller's range check.
    if (result < 0) return result;
    *size = core->geometry.minSubframeSize * static_cast<int32_t>(1 + code);
    return WMA_OK;
  }
  if (n == 4 || n == 16) {
    result = wma_bits_get(r, 1, &bit);
    if (result < 0) return result;
    // A 0 bit alone means the whole frame. After a 1 bit the shift is the next field plus 1, so N
    // = 4 reaches F/2 and F/4, and N = 16 reaches F/2 to F/16.
    if (bit) {
      result = wma_bits_get(r, n == 4 ? 1 : 2, &code);
      if (result < 0) return result;
      ++code;
    }
  } else {
    result = wma_bits_get(r, SizeCodeBits(core), &code);
    if (result < 0) return result;
  }
  *size = static_cast<int16_t>(frame >> (code & 31u));
  return WMA_OK;
}

// Drops the start-up samples the first frames' overlap produces (version 3).
void AccountStartupDrop(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  int64_t delay = wma_rec_compute_frame_delay(core);
  // A remaining drop shorter than the delay is used up entirely, which also keeps the counter from
  // going negative in the branches below.
  if (s.samplesToDrop < delay) {
    s.samplesToDrop = 0;
  } else if (s.trailingTrim == 0 || core->lossless) {
    s.samplesToDrop -= delay;
  } else {
    // On a frame with a trailing trim, only ready samples beyond that trim reduce the drop, and by
    // no more than the delay. With delay 1024, 1500 samples ready and a scaled trim of 1000, the
    // drop falls by 500; with fewer ready than the trim it stays as it is.
    int64_t t = wma_rec_scale_to_output_rate(core, static_cast<int32_t>(s.trailingTrim));
    int32_t ready = 0;
    wma_rec_compute_ready_samples(core, &ready);
    const WmaCoreGeometry& g = core->geometry;
    if (g.writePos > g.readPos) ready -= g.writePos - g.readPos;
    if (ready >= t) s.samplesToDrop -= (ready - t < delay) ? ready - t : delay;
    if (s.samplesToDrop < 0) s.samplesToDrop = 0;
  }
  // Clearing the flag keeps later frame headers from applying the adjustment again.
  s.dropPending = 0;
}

}  // namespace

// Both matrices have room for allocChannels squared entries, so the channel count used when
// reading must not exceed allocChannels. Older matrices are released first, which lets the call be
// repeated. If only one allocation succeeds, it stays in the record for wma_syn_free_state to
// release.
int32_t wma_syn_alloc_state(WmaDecoder* decoder) {
  if (!decoder || !decoder->core) return WMA_E_INVALIDARG;
  size_t n = decoder->core->allocChannels;
  wma_syn_free_state(decoder);
  decoder->syntax.mixCurrent = static_cast<int32_t*>(wma_mem_zalloc_array(n * n, sizeof(int32_t)));
  decoder->syntax.mixPrevious = static_cast<int32_t*>(wma_mem_zalloc_array(n * n, sizeof(int32_t)));
  if (!decoder->syntax.mixCurrent || !decoder->syntax.mixPrevious) return WMA_E_OUTOFMEMORY;
  decoder->syntax.stepDirection = 0x7FFFFFFF;
  decoder->syntax.modifierChannel = -1;
  return WMA_OK;
}

void wma_syn_free_state(WmaDecoder* decoder) {
  wma_mem_free(decoder->syntax.mixCurrent);
  wma_mem_free(decoder->syntax.mixPrevious);
  decoder->syntax.mixCurrent = decoder->syntax.mixPrevious = nullptr;
}

void wma_hdr_reset_subframe_layout(WmaDecoder* d, int32_t slot) {
  if (slot < 0 || slot >= WMA_LAYOUT_SLOTS) return;
  for (uint32_t c = 0; c < d->core->channelCount; ++c) {
    WmaSubframeLayout& l = HeaderLayout(d, c, slot);
    // Must run before the list is cleared. With sizes 1024, 512, 512 the last 512 moves to
    // entries[0]; with a count of 0 the earlier entries[0] stays.
    if (l.count > 0 && l.count <= WMA_MAX_SUBFRAMES) l.entries[0] = l.entries[l.count];
    for (int i = 1; i < WMA_MAX_SUBFRAMES + 2; ++i) l.entries[i] = 0;
    l.count = 0;
    l.fillPos = 0;
  }
}

// Builds the layouts in steps: each step takes the channels that are filled least and appends one
// size to some or all of them, until the channels' fills add up to the whole frame. Between steps
// fillPos and count hold the progress, so a repeated call recomputes what remains from them. Sizes
// are appended after the current count, so the slot must start out reset.
int32_t wma_hdr_read_subframe_layout(WmaDecoder* d, int32_t slot) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  uint32_t channels = core->channelCount;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  int32_t n = core->geometry.maxSubframes;
  int32_t smallest = core->geometry.minSubframeSize;
  if (slot < 0 || slot >= WMA_LAYOUT_SLOTS || channels == 0 || channels > 32) return WMA_E_INVALIDARG;
  // A lossless stream's frame carries its layout even with one size: the
  // shared-layout flag (every size then being the frame, no code follows).
  if (n <= 1 && !core->lossless) {
    for (uint32_t c = 0; c < channels; ++c) {
      WmaSubframeLayout& l = HeaderLayout(d, c, slot);
      l.count = 1;
      l.entries[1] = static_cast<int16_t>(frame);
      l.fillPos = 0;
    }
    return WMA_OK;
  }
  const int32_t whole = frame * static_cast<int32_t>(channels);
  const uint32_t codeBits = SizeCodeBits(core);
  for (;;) {
    int32_t remaining = whole;
    for (uint32_t c = 0; c < channels; ++c) remaining -= HeaderLayout(d, c, slot).fillPos;
    if (remaining <= 0) break;
    // The whole step's bits first, so that a shortage consumes nothing.
    int32_t result = wma_bits_ensure(&d->reader, channels + codeBits + 1);
    if (result < 0) return result;
    uint32_t bit = 0;
    // Only the first step carries the shared flag. It is kept in the syntax record because later
    // steps, perhaps in a later call, still depend on it.
    if (remaining == whole) {
      result = wma_bits_get(&d->reader, 1, &bit);
      if (result < 0) return result;
      s.sharedLayout = bit;
    }
    // The lowest fill position picks the candidates. While samples remain at least one channel is
    // below the frame size, so there is at least one candidate and the division by m is defined.
    int32_t pos = frame;
    for (uint32_t c = 0; c < channels; ++c)
      if (HeaderLayout(d, c, slot).fillPos < pos) pos = HeaderLayout(d, c, slot).fillPos;
    uint32_t listed = 0;
    uint32_t candidates = 0;
    for (uint32_t c = 0; c < channels; ++c)
      if (HeaderLayout(d, c, slot).fillPos == pos) candidates |= 1u << c;
    int32_t size = smallest;
    bool readCode = true;
    if (s.sharedLayout) {
      // Shifting a 32-bit value by 32 is undefined in C++, so 32 channels need their own mask.
      listed = channels == 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
      // When each channel has just one smallest subframe left, the size is already determined and
      // no code is in the stream. Reading one here would misalign the bits that follow.
      if (smallest == remaining / static_cast<int32_t>(channels)) readCode = false;
    } else {
      int32_t m = 0;
      for (uint32_t c = 0; c < channels; ++c) m += (candidates >> c) & 1u;
      // The same shortcut for separate layouts: with two candidates, 256 samples remaining in
      // total and a smallest size of 128, both must take 128, so neither channel bits nor a size
      // code are read.
      if (remaining / m == smallest) {
        listed = candidates;
        readCode = false;
      } else if (m == 1) {
        listed = candidates;
      } else {
        // One bit per candidate, lowest channel first, in pieces of 24.
        uint32_t c = 0;
        for (int32_t left = m; left > 0;) {
          uint32_t piece = left > 24 ? 24 : static_cast<uint32_t>(left);
          uint32_t bits = 0;
          result = wma_bits_get(&d->reader, piece, &bits);
          if (result < 0) return result;
          for (uint32_t i = piece; i > 0; --i) {
            while (!((candidates >> c) & 1u)) ++c;
            // The highest bit of a piece belongs to the lowest candidate. Candidates 0, 1 and 3
            // with bits 101 list channels 0 and 3.
            if ((bits >> (i - 1)) & 1u) listed |= 1u << c;
            ++c;
          }
          left -= static_cast<int32_t>(piece);
        }
      }
    }
    if (readCode) {
      result = ReadSize(d, &size);
      if (result < 0) return result;
    }
    // An empty channel list would advance nothing and repeat the loop without progress, so it is
    // refused along with sizes out of range.
    if (size < smallest || size > frame || listed == 0) return WMA_E_CORRUPT;
    for (uint32_t c = 0; c < channels; ++c) {
      if (!((listed >> c) & 1u)) continue;
      WmaSubframeLayout& l = HeaderLayout(d, c, slot);
      // Keeps the list inside its array and the fill within the frame. The whole-frame test at the
      // top of the loop relies on no channel overshooting.
      if (l.count >= WMA_MAX_SUBFRAMES || l.fillPos + size > frame) return WMA_E_CORRUPT;
      l.entries[1 + l.count++] = static_cast<int16_t>(size);
      l.fillPos = static_cast<int16_t>(l.fillPos + size);
    }
  }
  // During parsing fillPos measured the layout read so far; from here it counts samples handed to
  // subframes, so it has to restart at 0.
  for (uint32_t c = 0; c < channels; ++c) HeaderLayout(d, c, slot).fillPos = 0;
  return WMA_OK;
}

int32_t wma_hdr_read_mix_matrix(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  uint32_t n = core->channelCount;
  uint32_t bit = 0;
  int32_t result;
  for (;;) {
    switch (s.mixState) {
      case 0:
        if (s.mixCurrent && s.mixPrevious) {
          // The old matrix has to be saved before it is cleared. Entries are packed with a stride
          // of channelCount, not allocChannels.
          memcpy(s.mixPrevious, s.mixCurrent, sizeof(int32_t) * n * n);
          memset(s.mixCurrent, 0, sizeof(int32_t) * n * n);
        }
        s.mixPrevPresent = s.mixPresent;
        s.mixPresent = s.mixExplicit = 0;
        s.mixRow = s.mixColumn = 0;
        if (core->version != 3 || n < 2 || core->lossless || !s.mixCurrent) {
          s.mixState = 4;
          return WMA_OK;
        }
        s.mixState = 1;
        break;
      case 1:
        result = wma_bits_get(&d->reader, 1, &bit);
        if (result < 0) return result;
        s.mixPresent = bit;
        s.mixState = bit ? 2 : 4;
        break;
      case 2:
        result = wma_bits_get(&d->reader, 1, &bit);
        if (result < 0) return result;
        s.mixExplicit = bit;
        if (bit) {
          s.mixState = 3;
          break;
        }
        // Without explicit coefficients only the six-channel layout with mask 0x3F has a built-in
        // matrix: ones on the diagonal except in row 2, which takes half of columns 0 and 1. Other
        // layouts count as having no matrix.
        if (n == 6 && core->channelMask == 0x3F) {
          const int32_t one = 0x40000000, half = 0x20000000;
          static const int kOnes[5] = {0, 1, 3, 4, 5};
          for (int i : kOnes) s.mixCurrent[i * 6 + i] = one;
          s.mixCurrent[2 * 6 + 0] = s.mixCurrent[2 * 6 + 1] = half;
        } else {
          s.mixPresent = 0;
        }
        s.mixState = 4;
        break;
      case 3:
        // Row and column are kept in the syntax record, so a shortage in mid-matrix resumes at the
        // next unread coefficient.
        while (s.mixRow < static_cast<int32_t>(n)) {
          uint32_t v = 0;
          result = wma_bits_get(&d->reader, 4, &v);
          if (result < 0) return result;
          int32_t code = v >= 8 ? static_cast<int32_t>(v) - 16 : static_cast<int32_t>(v);
          // The 4-bit two's complement code is negated and scaled by 2^27. Code 8 reads as -8 and
          // gives 2^30, the same value as one in the built-in matrix; code 4 gives -2^29.
          s.mixCurrent[s.mixRow * n + s.mixColumn] = -code * (1 << 27);
          if (++s.mixColumn == static_cast<int32_t>(n)) {
            s.mixColumn = 0;
            ++s.mixRow;
          }
        }
        s.mixState = 4;
        break;
      default:
        return WMA_OK;
    }
  }
}

int32_t wma_hdr_read_frame_follows(WmaDecoder* d) {
  uint32_t bit = 0;
  int32_t result = wma_bits_get(&d->reader, 1, &bit);
  if (result < 0) return result;
  d->syntax.framesToCome = static_cast<uint16_t>(bit);
  return WMA_OK;
}

// Each state is stored only after its own reads succeed, so a repeated call re-enters at the field
// that was short. Version 3 runs 2, 1, 3, 4, 5, 6, then through the trim states to 11. Versions 1
// and 2 go from 2 straight to 11, or from 1 through 3 to 6 without reading header bits.
int32_t wma_hdr_read_frame_header(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  WmaBitReader* r = &d->reader;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  int32_t n = core->geometry.maxSubframes;
  int32_t smallest = core->geometry.minSubframeSize;
  bool v3 = core->version == 3;
  if (core->variableSubframes && n < 2) return WMA_E_CORRUPT;
  if (s.frameHeaderState == 1 || s.frameHeaderState == 2) {
    // A lossless frame without a trim field must count as full length in state 11, so the previous
    // frame's value is cleared. This is limited to the starting states because a resumed call may
    // already have read the new trim.
    if (core->lossless) s.trailingTrim = 0;
  }
  uint32_t v = 0;
  int32_t result;
  for (;;) {
    switch (s.frameHeaderState) {
      case 0:
        return WMA_OK;
      case 2:
        if (v3) {
          wma_hdr_reset_subframe_layout(d, 0);
          s.frameHeaderState = 1;
          break;
        }
        if (core->variableSubframes) {
          int32_t k = wma_floor_log2(static_cast<uint32_t>(n));
          uint32_t w = n < 4 ? 1 : static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(k)) + 1);
          // Both codes are made available together; otherwise a shortage after the first would
          // make the repeated call read the second code as the first.
          result = wma_bits_ensure(r, 2 * w);
          if (result < 0) return result;
          uint32_t a = 0, b = 0;
          result = wma_bits_get(r, w, &a);
          if (result < 0) return result;
          result = wma_bits_get(r, w, &b);
          if (result < 0) return result;
          int16_t prev = static_cast<int16_t>(frame >> (a & 31u)), cur = static_cast<int16_t>(frame >> (b & 31u));
          // The code width can express more shifts than allowed: N = 32 uses 3 bits, so shifts 6
          // and 7 are readable but fall below the smallest size.
          if (prev < smallest || prev > frame || cur < smallest || cur > frame) return WMA_E_CORRUPT;
          for (uint32_t c = 0; c < core->channelCount; ++c) {
            WmaSubframeLayout& l = HeaderLayout(d, c, 0);
            l.count = 1;
            l.entries[0] = prev;
            l.entries[1] = cur;
            l.fillPos = 0;
          }
        }
        s.frameHeaderState = 11;
        break;
      case 1:
        if (v3 && s.lengthPrefix) {
          result = wma_bits_get(r, s.lengthWidth, &v);
          if (result < 0) return result;
          s.frameLength = v;
          // The length includes its own prefix, so the reader's limit is what is left after it: a
          // 14-bit prefix holding 5000 leaves 4986.
          if (v > s.lengthWidth) wma_bits_limit_to_frame(r, v - s.lengthWidth);
        }
        s.frameHeaderState = 3;
        break;
      case 3:
        if (v3) {
          result = wma_hdr_read_subframe_layout(d, 0);
          if (result < 0) return result;
        }
        // Restarting the matrix reader belongs here and not in state 4, which is entered again
        // after a shortage and would lose the coefficients already read.
        s.mixState = 0;
        s.frameHeaderState = 4;
        break;
      case 4:
        result = wma_hdr_read_mix_matrix(d);
        if (result < 0) return result;
        s.frameHeaderState = 5;
        break;
      case 5:
        if (v3 && s.drcCodeFlag) {
          result = wma_bits_get(r, 8, &v);
          if (result < 0) return result;
          s.drcCode = static_cast<uint8_t>(v);
        }
        s.frameHeaderState = 6;
        break;
      case 6:
        if (!v3) {
          s.frameHeaderState = 11;
          break;
        }
        result = wma_bits_get(r, 1, &v);
        if (result < 0) return result;
        s.leadingTrimFlag = s.trailingTrimFlag = 0;
        s.frameHeaderState = v ? 7 : 11;
        break;
      case 7:
        result = wma_bits_get(r, 1, &v);
        if (result < 0) return result;
        s.leadingTrimFlag = v;
        s.frameHeaderState = v ? 8 : 9;
        break;
      case 8:
        // The width leaves room for a trim of the whole frame: for 2048 samples it is 12 bits,
        // enough for 2048 itself.
        result = wma_bits_get(r, static_cast<uint32_t>(wma_floor_log2(2u * frame)), &v);
        if (result < 0) return result;
        s.leadingTrim = v;
        s.frameHeaderState = 9;
        break;
      case 9:
        result = wma_bits_get(r, 1, &v);
        if (result < 0) return result;
        s.frameHeaderState = v ? 10 : 11;
        break;
      case 10:
        result = wma_bits_get(r, static_cast<uint32_t>(wma_floor_log2(2u * frame)), &v);
        if (result < 0) return result;
        s.trailingTrim = v;
        s.trailingTrimFlag = 1;
        s.frameHeaderState = 11;
        break;
      case 11:
        // Done last because the adjustment depends on the trailing trim, which is the final field
        // of the header.
        if (v3 && s.dropPending && s.startupCountdown == 0) AccountStartupDrop(d);
        if (core->lossless) s.llValidLength = static_cast<uint32_t>(frame) - s.trailingTrim;
        s.frameHeaderState = 0;
        return WMA_OK;
      default:
        return WMA_E_FAIL;
    }
  }
}
