#ifndef WMA_SUBFRAME_HEADER_H
#define WMA_SUBFRAME_HEADER_H

// The subframe (tile) header: which channels take part, their coded flags,
// the stereo or multichannel transform, the quantiser step and modifiers,
// noise substitution, and the scale factors or envelope codes; in version 3
// also the tile payload of the coding extensions and the lossless-tile
// header. Resumable like the frame header: the state (0 .. 52, 10 when done)
// and the loop indices live in the decoder's syntax record.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;
struct WmaDecoder;

// Reads the header of the next tile; the frame layer sets the state to 0
// for each tile and calls until the state is 10. 0x80040002 for sizes out of
// range, an empty or over-full tile, a reserved bit set, a lossless tile in
// band-extension mode 2 or 3, a payload larger than its buffer, lossless
// filter counts, orders or shifts out of range, or a first subframe without
// a new envelope.
int32_t wma_sub_read_header(WmaDecoder* decoder);

// Versions 1 and 2: the step increment, 7 bits at a time (127 continues),
// added to the core's step.
int32_t wma_sub_read_step_v1(WmaDecoder* decoder);

// Installs the run-level table set of the stream's class and the side flag.
void wma_sub_select_coef_tables(WmaDecoder* decoder, WmaChannel* channel, int32_t side);

// The tile services the header calls: the saved scale factors mapped to the
// current size after a coded flag; versions 1 and 2: the next subframe size
// appended to every tile channel's layout; the tile channels' transform
// cursors placed in their reconstruction areas.
int32_t wma_dec_refresh_scale_factors(WmaCore* core, WmaChannel* channel);
int32_t wma_dec_append_next_size(WmaDecoder* decoder, int32_t size);
int32_t wma_core_place_cursors(WmaCore* core);

#endif  // WMA_SUBFRAME_HEADER_H
