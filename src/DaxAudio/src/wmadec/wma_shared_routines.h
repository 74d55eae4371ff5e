#ifndef WMA_SHARED_ROUTINES_H
#define WMA_SHARED_ROUTINES_H

// Whole-channel restarts of the lossless prediction state, the fixed-point
// square root of the band extension and nested pointer arrays.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;

// After a seekable lossless subframe: restarts the core's multichannel
// filter and, for every channel listed for the tile, its filters, de-emphasis
// and LPC histories, running mean, high-speed count and transient (-1); a
// channel left at high speed is brought back to normal. Result 0.
int32_t wma_ll_reset_channel_filters(WmaCore* core, WmaChannel* channels);

// At the start of a version-3 lossless tile: de-emphasis order 1, filters
// restarting from zero coefficients (llLmsSend 0), and for every listed
// channel cleared histories, restarted filters and a zero mean. Result 0.
int32_t wma_ll_clear_channel_filters(WmaCore* core, WmaChannel* channels);

// Copies the sent coefficients back into every filter of the core's
// channels and of the multichannel filter, and each filter's first 2 x order
// history entries into its update buffer. Not on the decoding path. Result 0.
int32_t wma_ll_restore_filter_coefs(WmaCore* core, WmaChannel* channels);

// 2^14 x sqrt(x) by one Newton step from the nearest of 194 table nodes, for
// x normalised to [2^28, 2^30). 0 gives 0; inputs outside the nodes' range
// [0x0FE00000, 0x40600000) are served from the nearest end node rather than
// read outside the table. Thread-safe; the table is built once.
uint32_t wma_dsp_sqrt_approx(uint32_t x);

// Allocates a nested array of depth levels: level d holds counts[d] elements
// of sizes[d] bytes, every element above the last level a pointer (sizes[d]
// must then be the size of a pointer) to its own level-(d + 1) array; all
// zero-filled, stored through out. 0x80070057 for depth below 1, a
// pointer level of another element size or a level above 2^32 bytes;
// 0x8007000E when memory runs out (what was allocated stays linked for
// wma_mem_free_nested).
int32_t wma_mem_alloc_nested(void** out, int32_t depth, const int32_t* counts, const uint32_t* sizes);

// Frees a nested array of wma_mem_alloc_nested; null and missing parts are fine.
void wma_mem_free_nested(void* array, int32_t depth, const int32_t* counts);

#endif  // WMA_SHARED_ROUTINES_H
