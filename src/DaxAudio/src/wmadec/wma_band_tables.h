#ifndef WMA_BAND_TABLES_H
#define WMA_BAND_TABLES_H

// Band geometry of the subframe size classes and the number format of every
// band gain: normalised pairs (mantissa m, fraction bits e), value m x 2^-e,
// 2^30 <= m < 2^31 or m = 0, packed mantissa-high (wma_fixed.h).

#include <stdint.h>

struct WmaChannel;
struct WmaCore;

// 10^(level/20) as a normalised pair, base added to its fraction bits. Levels
// -32..257 dB come from a table built once; others are computed the same way
// (clamped to the single-precision range; very small levels give mantissa 0).
uint64_t wma_rec_db_to_fixed(int32_t levelDb, uint32_t base);

// Band gain for versions 1 and 2: the base pair scaled by -1.25 dB per step
// of the band's scale-factor distance to the channel's largest (distance
// clipped to 0..71). Reads the channel's maxScaleFactor and scaleFactors.
uint64_t wma_rec_band_gain_from_scale_factor(uint64_t baseGain, const WmaChannel* channel, int32_t band);

// Fills classBandCounts and classBandEdges (allocated by the configuration,
// sizeClassCount classes of 29 edges) and makes class 0 current. 0x80070057
// without the arrays or a frame size; 0x80040000 for a version 1 stream at a
// rate so high that no band edge passes the frame size (49 kHz and more),
// which has no band layout.
int32_t wma_rec_init_band_tables(WmaCore* core);

// Fills classLowLimits (the coefficient of 220 Hz, at least 4, at most the
// subframe size) and makes class 0's current. 0 or 0x80070057.
int32_t wma_rec_init_low_band_limits(WmaCore* core);

// Version 3 band maps: [source class][target class] -> 28 band indices.
// Nothing for versions 1 and 2. 0 or 0x8007000E (what was allocated stays
// for wma_rec_free_band_maps, which tolerates missing parts).
int32_t wma_rec_alloc_band_maps(WmaCore* core);
void wma_rec_free_band_maps(WmaCore* core);
// For every band of every class, the band of every other class that holds
// its centre. Needs the band tables.
void wma_rec_build_band_maps(WmaCore* core);

// destination[b] = source[band of the source size's class holding the
// centre of band b of the destination size's class], b < n. 0, or
// 0x80070057 without maps, for a size outside the classes or n above 28.
int32_t wma_rec_map_band_values(WmaCore* core, const int32_t* source, uint32_t sourceSize, int32_t* destination,
                                uint32_t destinationSize, uint32_t n);

// levelBits and levelMax for the quantiser step (version 3: 31 bits).
void wma_rec_set_level_limit(WmaCore* core, int32_t quantStep);

// Channel index of speaker (a one-bit mask, such as 0x8 for the low-frequency
// channel) in the interleaved order of mask: the set mask bits up to and
// including it, minus one; 0xFFFF when the speaker is not in the mask.
// 0, or 0x80070057 without out.
int32_t wma_cfg_find_speaker_index(uint32_t mask, uint32_t speaker, uint16_t* out);

#endif  // WMA_BAND_TABLES_H
