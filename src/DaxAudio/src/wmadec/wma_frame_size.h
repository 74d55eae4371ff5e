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

#endif  // WMA_FRAME_SIZE_H
