#ifndef WMA_FRAME_SIZE_H
#define WMA_FRAME_SIZE_H

// The frame size of a stream: not carried by the bitstream, derived by
// encoder and decoder alike from the format record.

#include <stdint.h>

// Largest frame size the rule can give: the base size of the highest rates
// (8192) doubled by version 3's option scaling.
const uint32_t WMA_FRAME_SIZE_CAP = 16384;

// Samples per channel per frame for a stream of sample rate (Hz), bit rate
// (bits per second), version (1 to 3) and the 16-bit encoder option word; 0
// for a stream that has none (the opening refuses it with 0x80040000).
// Versions 1 and 2 double the size until a frame holds at least one byte's
// worth of bits; a stream for which no size up to the cap passes gets 0
// instead of an endless doubling.
uint32_t wma_cfg_frame_size(int32_t sampleRate, uint32_t bitRate, int32_t version, uint16_t options);

// The same rule without version 3's option scaling and with one doubling at
// most for versions 1 and 2, times 17. Not on the decoding path.
uint32_t wma_cfg_frame_bytes_bound(int32_t version, int32_t sampleRate, uint32_t bitRate);

// A function sampled on a regular grid x_i = (i << shift) + x0, i = 0 ..
// count - 1, with what a lookup of an argument x needs beside it:
// i = ((x - x0) & stepMask) >> shift, the remainder (x - x0) & mask.
struct WmaSampleTable {
  int32_t* values;     // count samples, null until built
  int32_t* slopes;     // count slopes, or null when none were asked for
  int32_t count;
  int32_t x0;
  int32_t shift;       // the difference of the argument's and the index's exponents
  int32_t mask;        // 2^shift - 1
  int32_t stepMask;    // (2^indexBits - 1) << shift
  int32_t ownsBuffer;  // the samples (and slopes) are the table's own allocation
};
// The sampled function: its value at x.
typedef int32_t (*WmaSampleValueFn)(void* context, int32_t x);
// The slope between two neighbouring sample points x and next, with step =
// 2^shift (next - x).
typedef int32_t (*WmaSampleSlopeFn)(void* context, int32_t x, int32_t next, int32_t step);

// Samples value at x_i = (i << shift) + x0 for i = 0 .. end (end + 1
// samples), shift = argumentBits - indexBits (0 .. 30), into buffer (end + 1
// words; 2 x (end + 1) with slopes, the slopes after the values) or, when
// buffer is null, into one it allocates and owns; slope, when given, fills
// the slopes. A null value leaves a caller's buffer as it holds (a table
// built elsewhere) and records the grid. Records x0, shift, mask and step
// mask. 0x80070057 when the table is already built, when neither value nor
// buffer is given, or for a grid outside 32 bits; 0x8007000E when the
// allocation fails. Not on the decoding path.
int32_t wma_cfg_build_sample_table(WmaSampleTable* table, int32_t x0, int32_t end, int32_t argumentBits,
                                   int32_t indexBits, WmaSampleValueFn value, WmaSampleSlopeFn slope, void* context,
                                   int32_t* buffer);
// Releases what the table owns and clears it (built or not).
void wma_cfg_free_sample_table(WmaSampleTable* table);

#endif  // WMA_FRAME_SIZE_H
