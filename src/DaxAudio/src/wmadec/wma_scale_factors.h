#ifndef WMA_SCALE_FACTORS_H
#define WMA_SCALE_FACTORS_H

// Scale factors and the spectral-envelope codes of the tile header: integer
// scale factors per band, Huffman-coded as differences from band to band
// (version-3 updates as run-level deltas), or in versions 1 and 2 without
// scale factors ten line-spectral-pair codes. Resumable per channel, band
// and code; the code tables come from the table registry through the
// decoder's syntax record.

#include <stdint.h>

struct WmaChannel;
struct WmaDecoder;

// The scale factors of every channel of the tile (the core's listed
// channels), B being the core's band count. The loop's channel and band
// index survive a shortage of input.
int32_t wma_sf_read_scale_factors(WmaDecoder* decoder);

// Version 3, once per channel and tile: the new-envelope flag and the
// scale-factor step or the copy of the stored scale factors.
int32_t wma_sf_read_header_v3(WmaDecoder* decoder, WmaChannel* channel);

// Version 3 run-level deltas over bands bands: never a corrupt stream, a run
// that leaves the band range ends the list.
int32_t wma_sf_read_deltas_rl(WmaDecoder* decoder, WmaChannel* channel, int32_t bands);

// One delta event: run and signed level (the band position is not moved).
int32_t wma_sf_read_rl_symbol(WmaDecoder* decoder, int32_t bands, int32_t position, int32_t* run, int32_t* level);

// Versions 1 and 2 without scale factors: the ten envelope codes of every
// coded tile channel with a new envelope (3, 4 x 7, 3, 3 bits), resumable
// per code. Their conversion into an envelope is the LPC stage's.
int32_t wma_env_read_lpc(WmaDecoder* decoder);

#endif  // WMA_SCALE_FACTORS_H
