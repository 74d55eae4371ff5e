#ifndef WMA_TILES_H
#define WMA_TILES_H

// The frame's tile list and each tile channel's subframe set-up: sizes,
// size class, coded range, output-rate scaling and window overlaps, plus the
// positions the output side needs. Window coordinates: a subframe of n
// samples is windowed over 2n positions and its n transform outputs sit at
// n/2 .. 3n/2 - 1; overlap bounds are given in these coordinates.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;

// Builds the core's tile list from layout slot slot of every channel. A
// layout that does not tile the frame (a count outside 1 .. 32, a size
// below 1 or sizes that do not add up to the frame size) is 0x80040002,
// refused before any list entry is written.
int32_t wma_rec_build_tile_list(WmaCore* core, int32_t slot);

// Prepares the current subframe of every channel listed for the tile;
// 0x80040002 when a size has no size class (the channels set up before it
// keep their fields). Ends with the window recurrence words. With
// extension frames, each channel the set-up reconstructs directly goes into
// the ring's records: prepared by the ring at the frame's first tile (its
// failure returned), its cursors at the ring's write offset plus its fill
// position, which grows by the subframe; 0x80040000 without a ring,
// 0x80040002 for a place outside the channel's area.
int32_t wma_rec_setup_subframe(WmaCore* core);

// Overlap bounds in window coordinates, with the lossless no-overlap switch
// and the coefficient layer's overlap limit. side is carried for the
// callers (1 on every decoding path) and does not change the result.
void wma_rec_compute_left_overlap(const WmaCore* core, int32_t side, int32_t prev, int32_t cur, int16_t* start,
                                  int16_t* end);
void wma_rec_compute_right_overlap(const WmaCore* core, int32_t side, int32_t cur, int32_t next, int32_t base,
                                   int16_t* start, int16_t* end);

// The channel's nonzero flag: 0, or 1 when nothing was delivered since the
// start (phase 3), the channel is coded and one of the n values is nonzero.
void wma_rec_flag_nonzero_levels(const int32_t* values, int32_t n, WmaChannel* channel, uint32_t phase);
void wma_rec_flag_nonzero_coefs(const int32_t* values, int32_t n, WmaChannel* channel, uint32_t phase);

// Shifts n values right (arithmetic) by the core's output shift.
void wma_rec_shift_block(const WmaCore* core, int32_t* values, int32_t n);

// Stream sample position of the current subframe of the n listed channels.
void wma_rec_compute_subframe_positions(WmaCore* core, int32_t n, const int16_t* channels);

// Advances the sample clock by a frame: 10 000 000 when it wrapped, else 0.
// With extension frames the ring is told of the wrap as well.
int32_t wma_rec_advance_sample_clock(WmaCore* core);

// Tile-mode flags 1 .. 5 from flag 0 and the frame's extension flags.
void wma_rec_select_tile_mode(WmaCore* core);

// Half the largest last-subframe size of the previous frame plus half the
// largest first size of this one (version 3, lossy); 0 otherwise.
int32_t wma_rec_compute_frame_delay(const WmaCore* core);

// Output samples per channel that are final after the frame.
void wma_rec_compute_ready_samples(const WmaCore* core, int32_t* count);

// A coded size at the output rate.
int32_t wma_rec_scale_to_output_rate(const WmaCore* core, int32_t n);

#endif  // WMA_TILES_H
