#ifndef WMA_LL_STATE_H
#define WMA_LL_STATE_H

// What the lossless subframe header sets for the reconstruction (embedded in
// the core as `ll`) and the resumable parser's states and partial values
// (embedded in the decoder as `llParse`). Both are plain words, zero after
// creation.

#include <stdint.h>

struct WmaLlConfig {
  uint32_t seekable;         // the subframe restarts prediction; first samples sent plainly
  uint32_t arith;            // must be 0
  uint32_t deemphOn;
  int16_t deemphShift;       // 0 to 12 (the order is the core's llDeemphOrder)
  int32_t deemphCoefs[4];    // 1 to 2^shift; the tiles' first-order coefficient in entry 0
  uint32_t midSide;
  uint32_t mcOn;
  int16_t meanShift;         // 0 to 7
  int16_t quantStep;         // 1 to 128
  uint32_t raw;              // plain PCM
  uint32_t lpcOn;
  int16_t lpcOrder;          // 1 to 32
  int16_t lpcShift;          // 0 to 12
  int16_t lpcIntBits;        // 1 to 8
  int8_t padShift;           // zero low bits of every sample
  int16_t tileScale;         // version-3 tiles: sample multiplier
  int32_t levelShift;        // version-3 tiles: left shift of the output
  uint32_t tileRateUp;       // version-3 tiles: output at twice the coded rate
};

struct WmaLlParse {
  uint32_t subframeState;    // 0 header, 3 channel data, 6 reconstruction, 7 finish, 8 done
  uint32_t headerState;      // the header's element states
  uint32_t configured;       // a seekable subframe has been read since the last reset
  uint32_t lastSubframe;     // the subframe ends the frame
  int16_t channelIndex;      // index into the subframe's channel list
  uint32_t channelSub;       // per-channel sub-state (header filters, channel data, tile values)
  int32_t filterIndex;
  int32_t coefIndex;
  int16_t sampleIndex;       // the sample being read in the current channel
  uint32_t residualSub;      // 0 prefix, 1 escape width, 2 escape bits, 3 remainder
  uint32_t unary;            // partial unary count
  uint32_t escapeWidth;
  uint32_t highBit;          // high bit of a first sample read in two pieces
  uint32_t highBitSub;       // 1 once the high bit is in
  uint16_t riceParam;        // version-3 tiles
};

#endif  // WMA_LL_STATE_H
