#ifndef WMA_RUN_LEVEL_H
#define WMA_RUN_LEVEL_H

// Run-level coefficient decoding: a channel's quantised coefficients come as
// (run, level, sign) events: skip run zeros, place the level with its sign;
// an end event closes the channel early. The symbol decoders deliver one
// event per call; the consumer places it (wma_rl_place_event) and calls
// again. Every decoder is resumable: a shortage of input (0x80040004) keeps
// the state, partial values and nothing of the interrupted symbol is
// consumed, so the call is repeated after the next packet.
//
// Version 1 and 2 streams and the whole-channel decoders use the basic
// symbol decoder over a run-level set; version 3 channels start in vector
// mode (levels in groups of four through the 4-vector, pair and scalar
// codes) and fall back to run-level pairs where zeros dominate.

#include <stdint.h>

#include "wma_huffman.h"

struct WmaBitReader;

// A run-level set: tree of symbols (0 escape, 1 end of channel, 2.. pairs)
// and run and level tables indexed by symbol - 2.
struct WmaRunLevelSet {
  const WmaHuffTable* tree;
  const int32_t* runs;
  const int32_t* levels;
  uint32_t pairs;          // entries of runs and levels
  uint32_t escapeOffset;   // added to an escaped level whose run is 0
};

// The version-3 vector codes: a 4-vector symbol below 126 holds four 4-bit
// levels (first in bits 15..12), a pair symbol below 136 two (first in bits
// 7..4), a scalar symbol below 100 its level.
struct WmaVectorCodes {
  const WmaHuffTable* vec4;
  const int32_t* nibbles;
  const WmaHuffTable* pair;
  const int32_t* pairLevels;
  const WmaHuffTable* scalar;
};

// One event: skip run zeros, then place (level XOR signMask) - signMask.
struct WmaRunLevelEvent {
  int32_t run;
  uint32_t level;
  uint32_t signMask;  // 0 positive, all ones negative
};

// Where a decoder resumes.
enum WmaRunLevelStep : uint32_t {
  WMA_RL_SYMBOL = 0,       // next symbol of the run-level set
  WMA_RL_SIDE_FLAG = 4,    // basic decoder: the side flag first (version-3 tiles)
  WMA_RL_V12_ESC_LEVEL,    // versions 1/2 escape: the level field
  WMA_RL_V12_ESC_RUN,      // then run and sign
  WMA_RL_V3_ESC_PREFIX,    // basic decoder, version 3: the level prefix
  WMA_RL_V3_ESC_VALUE,     // its value and sign
  WMA_RL_V3_ESC_RUN,       // its run escape
  WMA_RL_EXPLICIT_PREFIX,  // explicit level field
  WMA_RL_EXPLICIT_VALUE,
  WMA_RL_EXPLICIT_LOW,
  WMA_RL_RUN_ESCAPE,       // version-3 symbol decoder: run escape, then sign
  WMA_RL_SIGN,
  WMA_RL_GROUP,            // vector decoder: start of a group of four
  WMA_RL_PAIR,
  WMA_RL_SCALAR,
  WMA_RL_SCALAR_ESCAPED,   // a scalar escape's explicit field is read
  WMA_RL_GROUP_SIGNS,
  WMA_RL_DELIVER,
  WMA_RL_ENDED,            // the end event was delivered
  WMA_RL_SET_SELECT,       // version 3: the channel's run-level set first
};

// The decoder's state for the channel being decoded.
struct WmaRunLevelState {
  uint32_t step;            // WmaRunLevelStep
  uint32_t vectorMode;      // version 3: 1 while levels come in groups
  uint32_t afterExplicit;   // where the explicit level field returns to
  int32_t position;         // last placed coefficient; the consumer advances it by run + 1
  uint32_t count;           // coefficients of the channel
  uint32_t runEscapeWidth;  // w: floor(log2(count - 1)) + 1, 1 when count - 1 <= 1
  uint32_t pending;         // zeros of the current group not yet delivered
  uint32_t switchToPairs;   // the vector decoder hands over after this group
  uint32_t vectorCountMode; // the tile gives the number of groups
  uint32_t vectorGroups;    // that number
  uint32_t groups;          // groups decoded
  uint32_t element;         // level of the group being decoded or delivered
  uint32_t groupLevels[4];
  uint32_t groupSigns[4];
  uint32_t escBase, escWidth, escPartial, escLevel, escSign;
  uint32_t sideFlag;        // basic decoder: the set chosen by the side flag
  uint32_t codedEnd;        // whole-channel decoder: after the last nonzero level so far
};

// What the decoders read with.
struct WmaRunLevelTables {
  const WmaRunLevelSet* sets[2];  // basic decoder: [side flag]; version 3: [selector bit] (1 = set A)
  const WmaRunLevelSet* set;      // the channel's current set
  WmaVectorCodes vector;
  int32_t version;                // 1, 2 or 3
  uint32_t levelBits;             // versions 1/2 escape: level width L
  uint32_t log2FrameSize;         // versions 1/2 escape: run field log2(F) + 1 bits with the sign
};

// w for a channel of count coefficients.
uint32_t wma_rl_run_escape_width(uint32_t count);

// Starts a channel of count coefficients whose first coded coefficient is
// first: position first - 1, w from count, everything else cleared but the
// tile's vector-count mode and group count. Version 3 (vectorMode) begins
// with the bit that selects the run-level set, then groups of four.
void wma_rl_reset_channel(WmaRunLevelState* state, uint32_t count, int32_t first, int32_t vectorMode);

// Run escape of width w: 0xx run 0; 10x then 2 bits v, run v + 1; 110 then
// w bits v, run v + 4; 111 0x80040002. Consumes nothing on a shortage.
int32_t wma_rl_read_run_escape(WmaBitReader* reader, uint32_t w, uint32_t* run);

// The basic symbol decoder (versions 1 and 2, and the whole-channel
// decoders): one event.
int32_t wma_rl_decode_symbol_basic(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader,
                                   WmaRunLevelEvent* event);
// Version 3: one event, from vector groups or run-level pairs as the state
// says (wma_rl_decode_vector and wma_rl_decode_symbol in one entry).
int32_t wma_rl_decode_v3(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader,
                         WmaRunLevelEvent* event);

// The consumer's step: advances *position by run + 1 and stores the signed
// level there, the skipped coefficients cleared. An event that would place
// a level at or past count is 0x80040002 before anything is written (an
// escaped run can reach any length); the end event (level 0 landing on
// count) sets *done. 0 or 0x80040002.
int32_t wma_rl_place_event(int32_t* coefs, uint32_t count, int32_t* position, const WmaRunLevelEvent* event,
                           int32_t* done);

// Whole-channel decoding with the basic decoder into coefs (count entries,
// all written): resumable like the symbol decoders; *codedEnd receives the
// index after the last nonzero level (count when the last event carried
// one). 0, a reader result, or 0x80040002 (an event past the count).
int32_t wma_rl_decode_channel(WmaRunLevelState* state, WmaRunLevelTables* tables, WmaBitReader* reader,
                              int32_t* coefs, uint32_t* codedEnd);

#endif  // WMA_RUN_LEVEL_H
