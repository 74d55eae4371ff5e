/*
 * Parses the channel grouping, quantiser step and per-channel modifiers of a tile header, and
 * decodes bounded integers from a bit reader. The grouping parser is a state machine: its position
 * lives in the decoder's syntax state and its results in the core's group records, so a call that
 * runs short of bits returns the reader's error and a later call resumes at the same step. To make
 * that work, a step either ensures its bits before changing anything or advances a cursor after
 * each successful read. The step and modifier readers resume in the same way, once
 * wma_pro_reset_step has prepared their cursors. The value readers at the end keep no such state
 * and report running short as a corrupt stream.
 */
#include "wma_channel_groups.h"

#include <string.h>

#include "wma_band_tables.h"
#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_geometry.h"
#include "wma_decoder.h"
#include "wma_huffman.h"
#include "wma_memory.h"
#include "wma_result.h"

namespace {

// Matrix entries are Q30 fixed point, so this is 1.0.
const int32_t kQ30One = 0x40000000;
// Equals 181/256, close to the square root of one half.
const int32_t kRotation = 0x2D400000;  // 0.70703125

// Matrices are packed with the group's own channel count as row stride, not the allocated channel
// count, so entry (row, column) is at row * n + column.
void SetIdentity(WmaChannelGroup& g) {
  int32_t n = g.channelCount;
  memset(g.matrix, 0, sizeof(int32_t) * n * n);
  for (int32_t i = 0; i < n; ++i) g.matrix[i * n + i] = kQ30One;
}

// Kind 3: the default matrix of the group's channel count, copied from the
// table the opening builds (the channel transform multiplies by the
// group's own matrix). A core without that table cannot reconstruct the
// group: 0x80004005.
int32_t SetDefaultMatrix(const WmaCore* core, WmaChannelGroup& g) {
  int32_t n = g.channelCount;
  // The table is indexed by the channel count itself, so transformMatrixCount is the highest
  // usable index rather than one past it.
  if (!core->transformMatrices || n < 1 || static_cast<uint32_t>(n) > core->transformMatrixCount ||
      !core->transformMatrices[n])
    return WMA_E_FAIL;
  for (int32_t row = 0; row < n; ++row) {
    const int32_t* from = core->transformMatrices[n][row];
    if (!from) return WMA_E_FAIL;
    memcpy(g.matrix + row * n, from, sizeof(int32_t) * n);
  }
  return WMA_OK;
}

// Reader failures of the payload reader are a corrupt stream.
inline int32_t Corrupt(int32_t result) { return result < 0 ? WMA_E_CORRUPT : result; }

// The members of the group at the current index; its bits made available.
int32_t ReadMembers(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  WmaChannelGroup& g = core->groups[s.groupIndex];
  uint32_t bit = 0;
  for (int32_t i = 0; i < core->listedCount; ++i) {
    int16_t c = core->listedChannels[i];
    if (c < 0 || c >= 32 || s.assigned[c]) continue;
    bool joins = true;
    // groupsRemaining counts channels not yet in a group, and it stays fixed while one group is
    // read. With one or two left there are no membership bits and all of them join. For example,
    // if five channels are listed and the first group takes three, the last two form the next
    // group without a bit.
    if (s.groupsRemaining >= 3) {
      int32_t result = wma_bits_get(&d->reader, 1, &bit);
      if (result < 0) return result;
      joins = bit != 0;
    }
    if (joins) {
      g.members[c] = 1;
      s.assigned[c] = 1;
      ++g.channelCount;
    }
  }
  // An empty group would leave the number of unassigned channels unchanged, so it is rejected.
  if (g.channelCount == 0) return WMA_E_CORRUPT;
  g.pass = s.twoPass;
  return WMA_OK;
}

// The transform kind of the group at the current index.
int32_t ReadKind(WmaDecoder* d) {
  WmaChannelGroup& g = d->core->groups[d->syntax.groupIndex];
  WmaBitReader* r = &d->reader;
  uint32_t bit = 0;
  int32_t result;
  if (g.channelCount == 1) {
    g.fixed = 1;
    g.fixedKind = 2;
    g.matrix[0] = kQ30One;
    return WMA_OK;
  }
  if ((result = wma_bits_get(r, 1, &bit)) < 0) return result;
  // The codes mean different things for pairs and larger groups. For a pair, 0 is the rotation, 10
  // the identity and 11 a transmitted matrix. For three or more channels, 0 is the identity, 10
  // the default matrix and 11 a transmitted one.
  if (g.channelCount == 2) {
    if (!bit) {
      g.fixed = 1;
      g.fixedKind = 1;
      g.matrix[0] = kRotation;
      g.matrix[1] = -kRotation;
      g.matrix[2] = kRotation;
      g.matrix[3] = kRotation;
      return WMA_OK;
    }
    if ((result = wma_bits_get(r, 1, &bit)) < 0) return result;
    if (!bit) {
      g.fixed = 1;
      g.fixedKind = 2;
      SetIdentity(g);
    }
    return WMA_OK;
  }
  if (!bit) {
    g.fixed = 1;
    g.fixedKind = 2;
    SetIdentity(g);
    return WMA_OK;
  }
  if ((result = wma_bits_get(r, 1, &bit)) < 0) return result;
  if (!bit) {
    g.fixed = 1;
    g.fixedKind = 3;
    return SetDefaultMatrix(d->core, g);
  }
  return WMA_OK;
}

// The band flags of the group at the current index: the first k = min(B + 1,
// 24) bits as one step (state 5), the flags of bands 23 and up as another
// (state 6).
int32_t ReadBandFlags(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  WmaChannelGroup& g = core->groups[s.groupIndex];
  WmaBitReader* r = &d->reader;
  // Clamped to 28 bands, which also bounds the writes to bandOn.
  int32_t bands = core->bandCount < 0 ? 0 : core->bandCount > 28 ? 28 : core->bandCount;
  // One all-bands bit plus up to 23 band flags. With 28 bands the first step takes 24 bits for
  // bands 0 to 22, and the second takes 28 + 1 - 24 = 5 bits for bands 23 to 27.
  int32_t k = bands + 1 < 24 ? bands + 1 : 24;
  uint32_t bit = 0;
  int32_t result;
  if (s.groupState != 6) {
    s.groupState = 5;
    // A lone channel or an identity transform has no band choice to send, so every band is
    // switched on without reading a bit.
    if (g.channelCount == 1 || (g.fixed && g.fixedKind == 2)) {
      for (int32_t b = 0; b < bands; ++b) g.bandOn[b] = 1;
      return WMA_OK;
    }
    if ((result = wma_bits_ensure(r, static_cast<uint32_t>(k))) < 0) return result;
    if ((result = wma_bits_get(r, 1, &bit)) < 0) return result;
    g.allBands = bit;
    if (bit) {
      for (int32_t b = 0; b < bands; ++b) g.bandOn[b] = 1;
      return WMA_OK;
    }
    for (int32_t b = 0; b < k - 1 && b < bands; ++b) {
      if ((result = wma_bits_get(r, 1, &bit)) < 0) return result;
      g.bandOn[b] = bit;
    }
    if (bands < 24) return WMA_OK;
    // Records that the first part is consumed, so a shortage below resumes with band 23 instead of
    // reading the all-bands bit again.
    s.groupState = 6;
  }
  if ((result = wma_bits_ensure(r, static_cast<uint32_t>(bands + 1 - 24))) < 0) return result;
  for (int32_t b = 23; b < bands; ++b) {
    if ((result = wma_bits_get(r, 1, &bit)) < 0) return result;
    g.bandOn[b] = bit;
  }
  return WMA_OK;
}

}  // namespace

int32_t wma_pro_alloc_channel_groups(WmaCore* core) {
  uint32_t n = core->allocChannels;
  if (n == 0 || n > 32) return WMA_E_INVALIDARG;
  size_t records = sizeof(WmaChannelGroup) * n;
  // Records and matrices share one block, with n matrices of n x n entries behind the n records.
  // Freeing core->groups therefore releases both, and a matrix pointer must never be freed by
  // itself.
  size_t block = records + sizeof(int32_t) * n * n * n;
  wma_mem_free(core->groups);
  core->groups = static_cast<WmaChannelGroup*>(wma_mem_zalloc(block));
  if (!core->groups) return WMA_E_OUTOFMEMORY;
  int32_t* matrices = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(core->groups) + records);
  for (uint32_t i = 0; i < n; ++i) core->groups[i].matrix = matrices + i * n * n;
  return WMA_OK;
}

// Starts afresh only when groupState is 0; state 9 means finished, and further calls then return
// success without reading. Apart from the one-channel case, groupCount is written only once every
// listed channel has a group.
int32_t wma_pro_read_channel_groups(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  WmaBitReader* r = &d->reader;
  int32_t tileCount = core->listedCount;
  if (!core->groups || tileCount < 1 || tileCount > 32) return WMA_E_INVALIDARG;
  // A one-channel stream sends no grouping at all, so the single identity group is filled in
  // directly whatever groupState holds.
  if (core->channelCount == 1 && core->allocChannels == 1) {
    WmaChannelGroup& g = core->groups[0];
    // The pointer into the shared block has to survive the clearing of the record.
    int32_t* matrix = g.matrix;
    memset(&g, 0, sizeof(g));
    g.matrix = matrix;
    g.channelCount = 1;
    g.members[0] = 1;
    g.fixed = 1;
    g.fixedKind = 2;
    g.allBands = 1;
    g.matrix[0] = kQ30One;
    core->groupCount = 1;
    s.groupState = 9;
    return WMA_OK;
  }
  uint32_t bit = 0, v = 0;
  int32_t result;
  for (;;) {
    switch (s.groupState) {
      case 0:
        s.groupsRemaining = tileCount;
        s.twoPass = 0;
        s.groupIndex = 0;
        memset(s.assigned, 0, sizeof(s.assigned));
        for (int32_t i = 0; i < tileCount; ++i) {
          WmaChannelGroup& g = core->groups[i];
          int32_t* matrix = g.matrix;
          memset(&g, 0, sizeof(g));
          g.matrix = matrix;
          memset(matrix, 0, sizeof(int32_t) * core->allocChannels * core->allocChannels);
        }
        s.groupState = 1;
        break;
      case 1:
        result = wma_bits_get(r, 1, &bit);
        if (result < 0) return result;
        s.twoPass = bit;
        s.groupState = 2;
        break;
      // With a first pass open, channels may not run out here: that pass has to be ended by the 0
      // bit of state 8.
      case 2: {
        if (s.groupsRemaining == 0) {
          if (s.twoPass) return WMA_E_CORRUPT;
          core->groupCount = static_cast<uint32_t>(s.groupIndex);
          s.groupState = 9;
          break;
        }
        // Covers the membership bits, at most one per unassigned channel, and the kind bits, at
        // most two, so members and kind are read as one step that can be repeated.
        result = wma_bits_ensure(r, static_cast<uint32_t>(s.groupsRemaining) + 3);
        if (result < 0) return result;
        if (s.groupIndex >= static_cast<int32_t>(core->channelCount) || s.groupIndex >= tileCount)
          return WMA_E_CORRUPT;
        result = ReadMembers(d);
        if (result < 0) return result;
        result = ReadKind(d);
        if (result < 0) return result;
        s.angleIndex = s.signIndex = 0;
        s.groupState = 3;
        break;
      }
      case 3: {
        WmaChannelGroup& g = core->groups[s.groupIndex];
        int32_t n = g.channelCount;
        if (!g.fixed) {
          // Each 6-bit angle maps to -32..31, one for each pair of channels: a group of four has 4
          // x 3 / 2 = 6. A large group needs more bits than the reader can ensure at once, so
          // angleIndex keeps the progress angle by angle.
          while (s.angleIndex < n * (n - 1) / 2) {
            result = wma_bits_get(r, 6, &v);
            if (result < 0) return result;
            g.angles[s.angleIndex++] = static_cast<int8_t>(static_cast<int32_t>(v) - 32);
          }
        }
        s.groupState = 4;
        break;
      }
      case 4: {
        WmaChannelGroup& g = core->groups[s.groupIndex];
        if (!g.fixed) {
          while (s.signIndex < g.channelCount) {
            result = wma_bits_get(r, 1, &bit);
            if (result < 0) return result;
            g.signs[s.signIndex++] = static_cast<uint8_t>(bit);
          }
        }
        s.groupState = 5;
        break;
      }
      case 5:
      case 6:
        result = ReadBandFlags(d);
        if (result < 0) return result;
        s.groupState = 7;
        break;
      case 7:
        // Done only after the band flags are complete, because the group's channels must be
        // subtracted exactly once.
        s.groupsRemaining -= core->groups[s.groupIndex].channelCount;
        ++s.groupIndex;
        s.groupState = s.twoPass ? 8 : 2;
        break;
      case 8:
        result = wma_bits_get(r, 1, &bit);
        if (result < 0) return result;
        // A 0 bit ends the first pass. All channels become unassigned again and are grouped a
        // second time, but groupIndex runs on, so the new groups follow the earlier ones and carry
        // pass 0 where those carry 1.
        if (!bit) {
          s.groupsRemaining = tileCount;
          s.twoPass = 0;
          memset(s.assigned, 0, sizeof(s.assigned));
        }
        s.groupState = 2;
        break;
      default:
        return WMA_OK;
    }
  }
}

// Reads just the members of the current group; groupsRemaining and groupIndex are left for the
// caller to advance.
int32_t wma_pro_read_group_members(WmaDecoder* d) {
  int32_t result = wma_bits_ensure(&d->reader, static_cast<uint32_t>(d->syntax.groupsRemaining));
  return result < 0 ? result : ReadMembers(d);
}

int32_t wma_pro_read_group_kind(WmaDecoder* d) {
  int32_t result = wma_bits_ensure(&d->reader, 2);
  return result < 0 ? result : ReadKind(d);
}

// Keeps state 6 on entry, so a call repeated after a shortage in the second part does not start
// over.
int32_t wma_pro_read_band_flags(WmaDecoder* d) {
  if (d->syntax.groupState != 6) d->syntax.groupState = 5;
  int32_t result = ReadBandFlags(d);
  if (result >= 0) d->syntax.groupState = 7;
  return result;
}

// Must run before each new step and modifier set: 0x7FFFFFFF marks the first step field as unread,
// and -1 the modifier width.
void wma_pro_reset_step(WmaDecoder* d) {
  d->syntax.stepDirection = 0x7FFFFFFF;
  d->syntax.stepContinues = 0;
  d->syntax.modifierChannel = -1;
}

int32_t wma_pro_read_step(WmaDecoder* d) {
  WmaSyntaxState& s = d->syntax;
  WmaCore* core = d->core;
  uint32_t v = 0;
  int32_t result;
  if (s.stepDirection == 0x7FFFFFFF) {
    result = wma_bits_get(&d->reader, 6, &v);
    if (result < 0) return result;
    // Sign-extends the 6-bit field, so 63 becomes -1 and 32 becomes -32.
    int32_t step = v >= 32 ? static_cast<int32_t>(v) - 64 : static_cast<int32_t>(v);
    s.stepDirection = step < 0 ? -1 : 1;
    core->quantStep += step;
    // The two extreme values announce 5-bit extensions in the same direction, and an extension of
    // 31 announces another. Fields 31, 31 and 4 add 66 in total; -32 followed by 5 adds -37. Each
    // part is added right after its read, so resuming never counts one twice.
    s.stepContinues = step == 31 || step == -32;
  }
  while (s.stepContinues) {
    result = wma_bits_get(&d->reader, 5, &v);
    if (result < 0) return result;
    core->quantStep += static_cast<int32_t>(v) * s.stepDirection;
    if (v < 31) {
      s.stepContinues = 0;
    } else if (core->quantStep < 1) {
      core->quantStep = 62;
      s.stepContinues = 0;
      return WMA_E_CORRUPT;
    }
  }
  return WMA_OK;
}

int32_t wma_pro_read_modifiers(WmaDecoder* d) {
  WmaSyntaxState& s = d->syntax;
  WmaCore* core = d->core;
  uint32_t v = 0, bit = 0;
  int32_t result;
  // A lone channel has nothing to be weighted against, and no bits are read for it.
  if (core->listedCount == 1) {
    WmaChannel& ch = d->channels[core->listedChannels[0]];
    ch.syntax.quantModifier = 0;
    ch.syntax.modifierGain = wma_rec_db_to_fixed(0, 0);
    return WMA_OK;
  }
  if (s.modifierChannel < 0) {
    result = wma_bits_get(&d->reader, 3, &v);
    if (result < 0) return result;
    s.modifierWidth = static_cast<int32_t>(v);
    s.modifierChannel = 0;
  }
  while (s.modifierChannel < core->listedCount) {
    uint32_t m = static_cast<uint32_t>(s.modifierWidth);
    // Flag and value are ensured together, so a shortage never consumes the flag alone;
    // modifierChannel then names the channel to repeat.
    result = wma_bits_ensure(&d->reader, m + 1);
    if (result < 0) return result;
    result = wma_bits_get(&d->reader, 1, &bit);
    if (result < 0) return result;
    uint32_t modifier = 0;
    if (bit) {
      result = wma_bits_get(&d->reader, m, &v);
      if (result < 0) return result;
      // Stored one higher because 0 means no modifier. With width 3, bits 1 101 give 6; with width
      // 0 the flag alone gives 1. The largest, 128 at width 7, fits the byte.
      modifier = v + 1;
    }
    WmaChannel& ch = d->channels[core->listedChannels[s.modifierChannel]];
    ch.syntax.quantModifier = static_cast<uint8_t>(modifier);
    ch.syntax.modifierGain = wma_rec_db_to_fixed(static_cast<int32_t>(modifier), 0);
    ++s.modifierChannel;
  }
  return WMA_OK;
}

// Reads a truncated binary code: the first u values take k - 1 bits and the others k. Expects k no
// larger than 24, the limit of a peek.
int32_t wma_val_read_truncated_k(WmaBitReader* reader, uint32_t k, uint32_t u, uint32_t* value) {
  if (k == 0) {
    *value = 0;
    return WMA_OK;
  }
  int32_t result = wma_bits_ensure(reader, k);
  if (result < 0) return WMA_E_CORRUPT;
  uint32_t word = 0;
  // At end of stream the peek pads with zeros, so a short code in the very last bits still
  // decodes; the skip then checks that the bits consumed were really there.
  result = wma_bits_peek(reader, k, &word);
  if (result < 0) return WMA_E_CORRUPT;
  uint32_t x = word >> (32 - k);
  if ((x >> 1) < u) {
    *value = x >> 1;
    return Corrupt(wma_bits_skip(reader, k - 1));
  }
  *value = x - u;
  return Corrupt(wma_bits_skip(reader, k));
}

int32_t wma_val_read_truncated(WmaBitReader* reader, uint32_t n, uint32_t* value) {
  if (n < 2) {
    *value = 0;
    return WMA_OK;
  }
  uint32_t k = static_cast<uint32_t>(wma_floor_log2(n - 1) + 1);
  if (k > 24) return WMA_E_INVALIDARG;
  // The number of short codes. For n = 5, k is 3 and u is 3: values 0 to 2 take two bits, while
  // 110 and 111 give 3 and 4. For a power of two u is 0 and all codes have k bits.
  uint32_t u = (1u << k) - n;
  return wma_val_read_truncated_k(reader, k, u, value);
}

// The Huffman symbol covers a window of likely values directly, with one symbol for the values
// below it and one for those above. With count 20, a 4 and b 10, symbol 0 leads to 0..3, symbols 1
// to 7 are 4 to 10, and symbol 8 leads to 11..19. A nonzero firstWidth or escapeWidth replaces the
// truncated code by a plain field of that width.
int32_t wma_val_read_index_raw(WmaBitReader* reader, uint32_t* value, int32_t count, int32_t a, int32_t b,
                               int32_t e, const WmaHuffTable* table, uint32_t firstWidth, uint32_t escapeWidth) {
  if (!table || count < 1 || firstWidth > 24 || escapeWidth > 24 || e < 0 || e > 24) return WMA_E_INVALIDARG;
  int32_t base = a > 0 ? a - 1 : 0;
  uint32_t length = 0, symbol = 0;
  int32_t result = wma_huff_decode(table, reader, &length, &symbol, nullptr);
  if (result < 0) return WMA_E_CORRUPT;
  result = wma_bits_skip(reader, length);
  if (result < 0) return WMA_E_CORRUPT;
  // The symbol is already consumed by now, so a shortage cannot be retried and becomes a corrupt
  // stream.
  auto raw = [reader](uint32_t n, uint32_t* out) -> int32_t {
    if (wma_bits_ensure(reader, n) < 0) return WMA_E_CORRUPT;
    return Corrupt(wma_bits_get(reader, n, out));
  };
  uint32_t v = 0;
  int32_t s = static_cast<int32_t>(symbol);
  if (s == 0 && firstWidth > 0) {
    result = raw(firstWidth, &v);
  } else if (s == 0 && a > 0) {
    // When b is the last index, count - 1, nothing lies above the window and no escape symbol is
    // recognised.
    result = wma_val_read_truncated(reader, static_cast<uint32_t>(a), &v);
  } else if (s == b + 1 - base && b != count - 1) {
    uint32_t rest = 0;
    result = escapeWidth > 0 ? raw(escapeWidth, &rest)
                             : wma_val_read_truncated(reader, static_cast<uint32_t>(count - b - 1), &rest);
    v = static_cast<uint32_t>(b + 1) + rest;
  } else {
    v = static_cast<uint32_t>(base + s);
    result = WMA_OK;
  }
  if (result < 0) return result;
  // The e low bits are sent plainly below the coded part: v = 5 with e = 2 and low bits 11 gives
  // 23.
  if (e > 0) {
    uint32_t low = 0;
    result = raw(static_cast<uint32_t>(e), &low);
    if (result < 0) return result;
    v = (v << e) | low;
  }
  *value = v;
  return WMA_OK;
}

int32_t wma_val_read_index_args(WmaBitReader* reader, uint32_t* value, int32_t count, int32_t a, int32_t b,
                                int32_t e, const WmaHuffTable* table) {
  return wma_val_read_index_raw(reader, value, count, a, b, e, table, 0, 0);
}

int32_t wma_val_read_index(WmaBitReader* reader, uint32_t* value, const WmaValueCode* code) {
  if (!code) return WMA_E_INVALIDARG;
  return wma_val_read_index_args(reader, value, code->count, code->windowStart, code->escapePos, code->extraBits,
                                 code->table);
}
