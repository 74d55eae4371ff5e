/*
 * Decodes the entropy-coded coefficients of a channel into events, each a run of zeros followed by
 * a signed level, and places them in a buffer. Two decoders share one state: the basic one reads
 * tabled pairs with escapes, and the version 3 one can begin with groups of four levels before
 * going over to pairs. The state's step names the next field to read and moves on once that field
 * is consumed, so a call that fails on a shortage can be repeated. The reset must come first, and
 * the position must be advanced after each event, because the end tests and the end event's run
 * are computed from it.
 */
#include "wma_run_level.h"

#include "wma_bit_reader.h"
#include "wma_result.h"

namespace {

// Group values at or above the first two escapes fall through to the next finer code. The scalar
// escape is matched exactly and is also the base added to the explicit level that follows it.
const uint32_t kVec4Escape = 126;
const uint32_t kPairEscape = 136;
const uint32_t kScalarEscape = 100;

// A sign bit of 1 means positive. The mask is applied as (level ^ mask) - mask, so level 5 with
// all ones gives -5 and with 0 stays 5.
inline uint32_t SignMask(uint32_t bit) { return bit ? 0u : 0xFFFFFFFFu; }

// A symbol of tree with enough bits held for it and extra bits after it;
// nothing consumed.
int32_t PeekSymbol(const WmaHuffTable* tree, WmaBitReader* reader, uint32_t extra, uint32_t* length,
                   uint32_t* value) {
  int32_t result = wma_huff_decode(tree, reader, length, value, nullptr);
  if (wma_failed(result)) return result;
  // The symbol and its extra bits are held before anything is consumed, so the caller's read
  // cannot stop between the code and its sign.
  return wma_bits_ensure(reader, *length + extra);
}

void EndEvent(WmaRunLevelState* state, WmaRunLevelEvent* event) {
  // The run is chosen so that position + run + 1 equals count: count 100 at position 40 gives 59.
  // It already spans the zeros still pending, which are therefore dropped.
  event->run = static_cast<int32_t>(state->count) - 1 - state->position;
  event->level = 0;
  event->signMask = 0;
  state->pending = 0;
  state->step = WMA_RL_ENDED;
}

// The explicit level field, steps WMA_RL_EXPLICIT_*; on success the value is
// in escLevel and the step is state->afterExplicit.
int32_t ReadExplicit(WmaRunLevelState* state, WmaBitReader* reader) {
  int32_t result;
  uint32_t bits;
  if (state->step == WMA_RL_EXPLICIT_PREFIX) {
    result = wma_bits_ensure(reader, 3);
    if (wma_failed(result)) return result;
    result = wma_bits_peek(reader, 3, &bits);
    if (wma_failed(result)) return result;
    uint32_t prefix = bits >> 29;
    // The prefix is 0, 10, 110 or 111, for fields of 8, 16, 24 and 31 bits. Three bits are peeked,
    // but only those belonging to the prefix are skipped.
    uint32_t skip = prefix < 4 ? 1 : prefix < 6 ? 2 : 3;
    state->escWidth = prefix < 4 ? 8 : prefix < 6 ? 16 : 24;
    state->escBase = prefix == 7 ? 1 : 0;  // a 31-bit field: 7 more bits follow
    result = wma_bits_skip(reader, skip);
    if (wma_failed(result)) return result;
    state->step = WMA_RL_EXPLICIT_VALUE;
  }
  if (state->step == WMA_RL_EXPLICIT_VALUE) {
    result = wma_bits_get(reader, state->escWidth, &bits);
    if (wma_failed(result)) return result;
    state->escLevel = bits;
    // In this routine escBase is just a flag for the 7 further bits, unlike in the basic decoder,
    // where it holds the base of a level range.
    state->step = state->escBase ? WMA_RL_EXPLICIT_LOW : state->afterExplicit;
  }
  if (state->step == WMA_RL_EXPLICIT_LOW) {
    result = wma_bits_get(reader, 7, &bits);
    if (wma_failed(result)) return result;
    // The 24 bits read first are the upper part: 1 followed by a low field of 5 gives 128 + 5 =
    // 133.
    state->escLevel = (state->escLevel << 7) | bits;
    state->step = state->afterExplicit;
  }
  return WMA_OK;
}

// One code of a run-level set: the end of the channel and a tabled pair
// (run plus the zeros still pending, sign bit after the code) are delivered
// (*delivered 1); the escape is consumed and left to the caller's escape
// steps (*delivered 0). Nothing is consumed on a shortage.
int32_t DecodeTableSymbol(WmaRunLevelState* state, const WmaRunLevelSet* set, WmaBitReader* reader,
                          WmaRunLevelEvent* event, int32_t* delivered) {
  uint32_t length, value, bits;
  *delivered = 0;
  int32_t result = PeekSymbol(set->tree, reader, 1, &length, &value);
  if (wma_failed(result)) return result;
  // Value 0 is the escape, 1 the end of the channel, and from 2 on the value less 2 indexes the
  // pair tables, so value 7 picks entry 5.
  if (value == 1) {
    result = wma_bits_skip(reader, length);
    if (wma_failed(result)) return result;
    EndEvent(state, event);
    *delivered = 1;
    return WMA_OK;
  }
  if (value >= 2) {
    if (value - 2 >= set->pairs) return WMA_E_CORRUPT;
    // Code and sign are taken in one read, which leaves the sign in the lowest bit.
    result = wma_bits_get(reader, length + 1, &bits);
    if (wma_failed(result)) return result;
    // Zeros left over from the vector groups belong in front of this level: a tabled run of 3 with
    // 2 pending becomes 5.
    event->run = set->runs[value - 2] + static_cast<int32_t>(state->pending);
    event->level = static_cast<uint32_t>(set->levels[value - 2]);
    event->signMask = SignMask(bits & 1);
    state->pending = 0;
    *delivered = 1;
    return WMA_OK;
  }
  return wma_bits_skip(reader, length);
}

// Version 3 run-level pairs (the symbol decoder), from state->step.
int32_t DecodePair(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader,
                   WmaRunLevelEvent* event) {
  const WmaRunLevelSet* set = tables->set;
  int32_t result;
  uint32_t bits;
  if (state->step == WMA_RL_SYMBOL) {
    int32_t delivered = 0;
    result = DecodeTableSymbol(state, set, reader, event, &delivered);
    if (wma_failed(result) || delivered) return result;
    state->step = WMA_RL_EXPLICIT_PREFIX;
    state->afterExplicit = WMA_RL_RUN_ESCAPE;
  }
  // The range test relies on the three explicit steps being consecutive values of the step
  // enumeration.
  if (state->step >= WMA_RL_EXPLICIT_PREFIX && state->step <= WMA_RL_EXPLICIT_LOW) {
    result = ReadExplicit(state, reader);
    if (wma_failed(result)) return result;
  }
  if (state->step == WMA_RL_RUN_ESCAPE) {
    uint32_t run;
    result = wma_rl_read_run_escape(reader, state->runEscapeWidth, &run);
    if (wma_failed(result)) return result;
    // The pending zeros are added here but cleared after the sign. A shortage on the sign resumes
    // at that step, so they are not added twice.
    state->escPartial = run + state->pending;
    state->step = WMA_RL_SIGN;
  }
  result = wma_bits_get(reader, 1, &bits);
  if (wma_failed(result)) return result;
  event->run = static_cast<int32_t>(state->escPartial);
  event->level = state->escLevel;
  event->signMask = SignMask(bits);
  state->pending = 0;
  state->step = WMA_RL_SYMBOL;
  return WMA_OK;
}

// Decodes the levels of the next group into groupLevels; WMA_RL_GROUP_SIGNS
// when done.
int32_t DecodeGroup(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader) {
  const WmaVectorCodes& codes = tables->vector;
  int32_t result;
  uint32_t length, value;
  for (;;) {
    switch (state->step) {
      case WMA_RL_GROUP:
        result = PeekSymbol(codes.vec4, reader, 0, &length, &value);
        if (wma_failed(result)) return result;
        result = wma_bits_skip(reader, length);
        if (wma_failed(result)) return result;
        // Counted once the group's first code is consumed, so a repeat after a shortage inside the
        // group does not count it again.
        ++state->groups;
        if (value < kVec4Escape) {
          uint32_t nibbles = static_cast<uint32_t>(codes.nibbles[value]);
          // The first level sits in the highest nibble: 0x1020 gives 1, 0, 2, 0.
          for (uint32_t k = 0; k < 4; ++k) state->groupLevels[k] = (nibbles >> (12 - 4 * k)) & 0xF;
          state->step = WMA_RL_GROUP_SIGNS;
          return WMA_OK;
        }
        state->element = 0;
        state->step = WMA_RL_PAIR;
        break;
      case WMA_RL_PAIR:
        result = PeekSymbol(codes.pair, reader, 0, &length, &value);
        if (wma_failed(result)) return result;
        result = wma_bits_skip(reader, length);
        if (wma_failed(result)) return result;
        if (value < kPairEscape) {
          uint32_t pair = static_cast<uint32_t>(codes.pairLevels[value]);
          state->groupLevels[state->element] = (pair >> 4) & 0xF;
          state->groupLevels[state->element + 1] = pair & 0xF;
          state->element += 2;
          if (state->element == 4) {
            state->step = WMA_RL_GROUP_SIGNS;
            return WMA_OK;
          }
          break;
        }
        state->step = WMA_RL_SCALAR;
        break;
      case WMA_RL_SCALAR:
        result = PeekSymbol(codes.scalar, reader, 0, &length, &value);
        if (wma_failed(result)) return result;
        result = wma_bits_skip(reader, length);
        if (wma_failed(result)) return result;
        if (value == kScalarEscape) {
          state->step = WMA_RL_EXPLICIT_PREFIX;
          state->afterExplicit = WMA_RL_SCALAR_ESCAPED;
          break;
        }
        state->groupLevels[state->element++] = value;
        // Scalars come in twos. An odd index needs the second of the pair, 4 completes the group,
        // and 2 returns to the pair code for the other half.
        state->step = (state->element & 1) ? WMA_RL_SCALAR : state->element == 4 ? WMA_RL_GROUP_SIGNS : WMA_RL_PAIR;
        if (state->step == WMA_RL_GROUP_SIGNS) return WMA_OK;
        break;
      case WMA_RL_EXPLICIT_PREFIX:
      case WMA_RL_EXPLICIT_VALUE:
      case WMA_RL_EXPLICIT_LOW:
        result = ReadExplicit(state, reader);
        if (wma_failed(result)) return result;
        break;
      case WMA_RL_SCALAR_ESCAPED:
        // Explicit levels continue from the escape value, so an explicit 7 stands for level 107.
        // The step then advances as for a plain scalar.
        state->groupLevels[state->element++] = kScalarEscape + state->escLevel;
        state->step = (state->element & 1) ? WMA_RL_SCALAR : state->element == 4 ? WMA_RL_GROUP_SIGNS : WMA_RL_PAIR;
        if (state->step == WMA_RL_GROUP_SIGNS) return WMA_OK;
        break;
      default:
        return WMA_E_CORRUPT;
    }
  }
}

}  // namespace

// The number of bits in count - 1, at least 1: a count of 2048 gives 2047 and 11 bits, a count of
// 100 gives 99 and 7 bits.
uint32_t wma_rl_run_escape_width(uint32_t count) {
  if (count <= 2) return 1;
  uint32_t v = count - 1, k = 0;
  while (v > 1) {
    v >>= 1;
    ++k;
  }
  return k + 1;
}

void wma_rl_reset_channel(WmaRunLevelState* state, uint32_t count, int32_t first, int32_t vectorMode) {
  // The two vector settings survive the reset and may be set before it; everything else in the
  // state is lost, including a step chosen earlier.
  uint32_t countMode = state->vectorCountMode, groups = state->vectorGroups;
  *state = WmaRunLevelState();
  state->vectorCountMode = countMode;
  state->vectorGroups = groups;
  state->count = count;
  // One before the first coefficient, so that an event with run 0 lands exactly on it.
  state->position = first - 1;
  state->runEscapeWidth = wma_rl_run_escape_width(count);
  state->vectorMode = vectorMode ? 1 : 0;
  state->step = vectorMode ? WMA_RL_SET_SELECT : WMA_RL_SYMBOL;
}

int32_t wma_rl_read_run_escape(WmaBitReader* reader, uint32_t w, uint32_t* run) {
  // Holds the longest form, 3 prefix bits and w value bits, which with w of at least 1 also covers
  // the 4-bit form. A shortage thus shows before anything is consumed.
  int32_t result = wma_bits_ensure(reader, w + 3);
  if (wma_failed(result)) return result;
  uint32_t bits;
  result = wma_bits_peek(reader, 3, &bits);
  if (wma_failed(result)) return result;
  uint32_t prefix = bits >> 29;
  uint32_t v = 0;
  // A leading 0 is run 0 in a single bit. The prefix 10 carries two bits for runs 1 to 4, so 1010
  // is run 3, and 110 carries w bits for runs from 4 up.
  if (prefix < 4) {
    result = wma_bits_skip(reader, 1);
    *run = 0;
    return result;
  }
  if (prefix == 7) return WMA_E_CORRUPT;
  // The prefix and its value are held (ensured above): read them as one.
  if (prefix < 6) {
    result = wma_bits_get(reader, 4, &v);
    if (wma_failed(result)) return result;
    *run = (v & 3) + 1;
    return WMA_OK;
  }
  result = wma_bits_skip(reader, 3);
  if (wma_failed(result)) return result;
  result = wma_bits_get(reader, w, &v);
  if (wma_failed(result)) return result;
  *run = v + 4;
  return WMA_OK;
}

// Reads one event through whichever steps remain. It returns the event without moving the
// position, which is left to the caller. Once the channel has ended, further calls deliver the end
// event again and read nothing.
int32_t wma_rl_decode_symbol_basic(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader,
                                   WmaRunLevelEvent* event) {
  int32_t result;
  uint32_t bits;
  if (state->step == WMA_RL_ENDED) {
    EndEvent(state, event);
    return WMA_OK;
  }
  if (state->step == WMA_RL_SIDE_FLAG) {
    result = wma_bits_get(reader, 1, &bits);
    if (wma_failed(result)) return result;
    state->sideFlag = bits;
    // The choice is written to the tables, not to the channel's state, so it lasts until something
    // selects another set. A missing set leaves the current one in use.
    if (tables->sets[bits]) tables->set = tables->sets[bits];
    state->step = WMA_RL_SYMBOL;
  }
  const WmaRunLevelSet* set = tables->set;
  if (state->step == WMA_RL_SYMBOL) {
    int32_t delivered = 0;
    result = DecodeTableSymbol(state, set, reader, event, &delivered);
    if (wma_failed(result) || delivered) return result;
    state->step = tables->version == 3 ? WMA_RL_V3_ESC_PREFIX : WMA_RL_V12_ESC_LEVEL;
  }
  if (state->step == WMA_RL_V12_ESC_LEVEL) {
    result = wma_bits_get(reader, tables->levelBits, &bits);
    if (wma_failed(result)) return result;
    state->escLevel = bits;
    state->step = WMA_RL_V12_ESC_RUN;
  }
  if (state->step == WMA_RL_V12_ESC_RUN) {
    // Run and sign are read as one field with the sign lowest: 1011 in binary is run 5 and a
    // positive sign.
    result = wma_bits_get(reader, tables->log2FrameSize + 1, &bits);
    if (wma_failed(result)) return result;
    event->run = static_cast<int32_t>(bits >> 1);
    event->level = state->escLevel;
    event->signMask = SignMask(bits & 1);
    state->step = WMA_RL_SYMBOL;
    return WMA_OK;
  }
  if (state->step == WMA_RL_V3_ESC_PREFIX) {
    result = wma_bits_ensure(reader, 5);
    if (wma_failed(result)) return result;
    result = wma_bits_peek(reader, 4, &bits);
    if (wma_failed(result)) return result;
    uint32_t ones = 0;
    while (ones < 4 && (bits & (0x80000000u >> ones))) ++ones;
    // Each base is the one before plus the size of its range, 16 = 0 + 2^4 and 272 = 16 + 2^8, so
    // the ranges follow each other without a gap. With the 1 added later, they start at levels 1,
    // 17, 273 and so on.
    static const uint32_t kBase[5] = {0, 16, 272, 65808, 16843024};
    static const uint32_t kWidth[5] = {4, 8, 16, 24, 32};
    // One to three ones end with a zero that is skipped too; after four ones a fifth bit is
    // skipped whatever its value.
    result = wma_bits_skip(reader, ones < 4 ? ones + 1 : 5);
    if (wma_failed(result)) return result;
    state->escBase = kBase[ones];
    state->escWidth = kWidth[ones] + 1;  // the value and its sign
    state->escPartial = 0;
    state->element = 0;  // value bits read so far
    state->step = WMA_RL_V3_ESC_VALUE;
  }
  if (state->step == WMA_RL_V3_ESC_VALUE) {
    // The value and its sign: up to 33 bits, the top 24 first when wider.
    if (state->escWidth > 24 && state->element == 0) {
      result = wma_bits_get(reader, 24, &bits);
      if (wma_failed(result)) return result;
      state->escPartial = bits;
      // Marks the upper 24 bits as read, so a shortage on the rest resumes with the second piece:
      // 9 bits for a width of 33, 1 bit for 25.
      state->element = 24;
    }
    uint32_t piece = state->escWidth - state->element;
    result = wma_bits_get(reader, piece, &bits);
    if (wma_failed(result)) return result;
    uint64_t v = (static_cast<uint64_t>(state->escPartial) << piece) | bits;
    state->escSign = static_cast<uint32_t>(v & 1);
    // After the prefix 10, the nine bits 000000111 give v = 7: the sign is 1, the value 3 and the
    // level 16 + 3 + 1 = 20.
    state->escLevel = static_cast<uint32_t>(static_cast<uint64_t>(state->escBase) + (v >> 1) + 1);
    state->step = WMA_RL_V3_ESC_RUN;
  }
  if (state->step == WMA_RL_V3_ESC_RUN) {
    uint32_t run;
    result = wma_rl_read_run_escape(reader, state->runEscapeWidth, &run);
    if (wma_failed(result)) return result;
    event->run = static_cast<int32_t>(run);
    // An escape with run 0 has its level raised by the set's offset; longer runs take the level as
    // read.
    event->level = state->escLevel + (run == 0 ? set->escapeOffset : 0);
    event->signMask = SignMask(state->escSign);
    state->step = WMA_RL_SYMBOL;
    return WMA_OK;
  }
  return WMA_E_CORRUPT;
}

// Delivers one event per call from either mode. Vector mode works in rounds: decode a group, read
// its signs, then hand out its nonzero levels over several calls. A change to pair mode lasts
// until the next reset.
int32_t wma_rl_decode_v3(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader,
                         WmaRunLevelEvent* event) {
  if (state->step == WMA_RL_ENDED) {
    EndEvent(state, event);
    return WMA_OK;
  }
  int32_t result;
  if (state->step == WMA_RL_SET_SELECT) {
    uint32_t bit;
    result = wma_bits_get(reader, 1, &bit);
    if (wma_failed(result)) return result;
    if (tables->sets[bit]) tables->set = tables->sets[bit];
    state->step = WMA_RL_GROUP;
  }
  if (!state->vectorMode) return DecodePair(state, tables, reader, event);
  for (;;) {
    if (state->step == WMA_RL_GROUP) {
      // In count mode a fixed number of groups is followed by pairs. Zeros still pending are
      // carried into the run of the first pair.
      if (state->vectorCountMode && state->groups == state->vectorGroups) {
        state->vectorMode = 0;
        state->step = WMA_RL_SYMBOL;
        return DecodePair(state, tables, reader, event);
      }
      // Ends the channel without reading a code when the pending zeros reach its end: position 11
      // with 4 pending and a count of 16 gives 16.
      if (static_cast<int64_t>(state->position) + state->pending + 1 >= state->count) {
        EndEvent(state, event);
        return WMA_OK;
      }
    }
    if (state->step != WMA_RL_GROUP_SIGNS && state->step != WMA_RL_DELIVER) {
      result = DecodeGroup(state, tables, reader);
      if (wma_failed(result)) return result;
    }
    if (state->step == WMA_RL_GROUP_SIGNS) {
      uint32_t nonzero = 0;
      for (uint32_t k = 0; k < 4; ++k) nonzero += state->groupLevels[k] != 0;
      uint32_t bits = 0;
      result = wma_bits_get(reader, nonzero, &bits);
      if (wma_failed(result)) return result;
      for (uint32_t k = 0, taken = 0; k < 4; ++k) {
        if (!state->groupLevels[k]) continue;
        // There is one sign bit for each nonzero level, the first in the highest place: levels 3,
        // 0, 1, 2 with bits 101 give signs 1, 0, 1 to the first, third and fourth.
        state->groupSigns[k] = (bits >> (nonzero - 1 - taken)) & 1;
        ++taken;
      }
      state->element = 0;
      state->step = WMA_RL_DELIVER;
    }
    while (state->element < 4) {
      // The index advances before an event is returned, so the next call goes on with the
      // following level of the same group.
      uint32_t k = state->element++;
      if (state->groupLevels[k] == 0) {
        ++state->pending;
        // Outside count mode a long stretch of zeros requests pairs: with a count of 2048 the
        // ninth zero in a row does it. The request takes effect after the rest of the group is
        // delivered.
        if (!state->vectorCountMode && state->pending > state->count / 256) state->switchToPairs = 1;
        if (static_cast<int64_t>(state->position) + state->pending + 1 >= state->count) {
          EndEvent(state, event);
          return WMA_OK;
        }
        continue;
      }
      event->run = static_cast<int32_t>(state->pending);
      event->level = state->groupLevels[k];
      event->signMask = SignMask(state->groupSigns[k]);
      state->pending = 0;
      if (state->element == 4) state->step = WMA_RL_DELIVER;
      return WMA_OK;
    }
    // The group is delivered.
    if (state->switchToPairs) {
      state->vectorMode = 0;
      state->step = WMA_RL_SYMBOL;
      return DecodePair(state, tables, reader, event);
    }
    state->step = WMA_RL_GROUP;
  }
}

// Writes the zeros of the run and then the level: from position 40, run 3 clears 41 to 43 and
// stores at 44. An event reaching count exactly is the end and must have level 0. The checks come
// before any write, so a rejected event changes neither the buffer nor the position.
int32_t wma_rl_place_event(int32_t* coefs, uint32_t count, int32_t* position, const WmaRunLevelEvent* event,
                           int32_t* done) {
  *done = 0;
  int64_t at = static_cast<int64_t>(*position) + event->run + 1;
  if (event->run < 0 || at > static_cast<int64_t>(count) || (at == static_cast<int64_t>(count) && event->level != 0))
    return WMA_E_CORRUPT;
  for (int64_t i = static_cast<int64_t>(*position) + 1; i < at; ++i) coefs[i] = 0;
  *position = static_cast<int32_t>(at);
  if (at == static_cast<int64_t>(count)) {
    *done = 1;
    return WMA_OK;
  }
  coefs[at] = static_cast<int32_t>((event->level ^ event->signMask) - event->signMask);
  return WMA_OK;
}

int32_t wma_rl_decode_channel(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader,
                              int32_t* coefs, uint32_t* codedEnd) {
  for (;;) {
    // Also stops when the last coefficient has been placed, in which case no end code is read.
    if (state->step == WMA_RL_ENDED || static_cast<int64_t>(state->position) + 1 >= state->count) {
      *codedEnd = state->codedEnd;
      return WMA_OK;
    }
    WmaRunLevelEvent event;
    int32_t result = wma_rl_decode_symbol_basic(state, tables, reader, &event);
    if (wma_failed(result)) return result;
    int32_t done = 0;
    result = wma_rl_place_event(coefs, state->count, &state->position, &event, &done);
    if (wma_failed(result)) return result;
    // One past the last nonzero level, so trailing zeros do not count. It stays in the state
    // across shortages and is handed to the caller on success.
    if (!done && event.level != 0) state->codedEnd = static_cast<uint32_t>(state->position) + 1;
    if (done) state->step = WMA_RL_ENDED;
  }
}
