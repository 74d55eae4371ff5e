#ifndef WMA_LL_TILES_H
#define WMA_LL_TILES_H

// Time-domain tiles inside lossy version-3 streams: when the tile header has
// set the lossless-tile flag, the tile driver reads each coded tile
// channel's values here (a fixed Rice parameter per channel, no escape and
// no running mean, or plain PCM) and rebuilds them where the channel's
// inverse transform output would go. The tile's parameters are the tile
// header's (the decoder's syntax.ll* words), the filter state the channel's.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;
struct WmaDecoder;

// Reads one tile channel's values, resumably: the driver sets
// llParse.channelSub to 6 and clears llParse.sampleIndex and the partial
// values before each channel and calls again after 0x80040004. A Rice
// parameter above the bit depth is 0x80040002.
int32_t wma_ll_read_tile_channel(WmaCore* core, WmaDecoder* decoder, WmaChannel* channel);

// Rebuilds the values read: the LMS filters (predictive tiles, reversed
// afterwards), the scale and LPC synthesis or the first-order recursion,
// the output shift and, with the rate doubled, each value spread over two.
// 1, or 0 for a raw tile; 0x80040002 for a predictive tile before the tile
// header's filter section or a non-predictive tile that is not seekable.
int32_t wma_ll_rebuild_tile_channel(WmaCore* core, WmaDecoder* decoder, WmaChannel* channel);

// Stand-alone forms of the rebuild steps (not on the decoding path; each
// returns 1): the LMS filters over n values of input copied to output; the
// scale and LPC synthesis; the scale and first-order recursion.
int32_t wma_ll_rebuild_tile_lms(WmaDecoder* decoder, WmaChannel* channel, int32_t* output, const int32_t* input,
                                int32_t n);
int32_t wma_ll_rebuild_tile_lpc(WmaDecoder* decoder, WmaChannel* channel, int32_t* samples, int32_t n);
int32_t wma_ll_rebuild_tile_first_order(WmaDecoder* decoder, WmaChannel* channel, int32_t* samples, int32_t n);

// With the output rate doubled: each of the n values at x, from the last
// down, becomes two values v / 1.414 (single precision, truncated toward
// zero) at 2k and 2k + 1; x must hold 2n values.
void wma_ll_spread_tile_values(int32_t* x, int32_t n);

#endif  // WMA_LL_TILES_H
