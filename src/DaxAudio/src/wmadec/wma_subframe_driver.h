#ifndef WMA_SUBFRAME_DRIVER_H
#define WMA_SUBFRAME_DRIVER_H

// The standard subframe driver of version-3 lossy streams: one tile per
// call of the frame state machine, from its header through run-level
// decoding, placement, the inverse channel transform, inverse quantisation
// and the DCT-IV, leaving each tile channel's time-domain block at its
// reconstruction cursor for the window. Resumable at every bit: a shortage
// returns 0x80040004 with the driver state, the channel cursor and the
// run-level decoder's position kept, and the next call after the next
// packet continues there.
//
// The code tables the format leaves to data are bound from the table
// registry when the driver is installed; everything the driver works with
// is allocated then, nothing per tile.

#include <stdint.h>

#include "wma_channel_transform.h"
#include "wma_run_level.h"

struct WmaCore;
struct WmaDecoder;
struct WmaTableRegistry;

// Driver states (WmaDecoder::driverState).
enum : uint32_t {
  WMA_DRV_START = 0,         // the tile header
  WMA_DRV_COEFFICIENTS = 1,  // run-level decoding of the listed channels
  WMA_DRV_LL_CHANNELS = 2,   // lossless-mode channels
  WMA_DRV_LL_END = 4,
  WMA_DRV_RECONSTRUCT = 5,   // channel transform, dequantisation, DCT-IV
  WMA_DRV_DONE = 8,
};

// What the driver keeps of an instance (WmaDecoder::driver, owned).
struct WmaDriverState {
  // The registry's code tables, bound once.
  WmaRunLevelSet v12Sets[6];  // by (class - 1) x 2 + side, the parsers' rlSets
  WmaRunLevelSet v3Sets[2];   // [selector bit]: 0 set B, 1 set A
  WmaRunLevelTables tables;
  // The channel being decoded.
  WmaRunLevelState rl;
  uint32_t channelStarted;    // rl was reset for the channel at the cursor
  uint16_t tileCodedEnd;      // the largest decoded length of the tile's channels
  // Version-3 inverse quantisation, per tile list position.
  int32_t fracBase[32];
  int32_t coefExponent[32];
  uint64_t peakGain[32];
  int32_t bandLevels[32][28];
  // Scratch of the channel transform.
  int32_t* rows[32];          // per core channel
  uint32_t coded[32];
  int32_t rotationA[32], rotationB[32];
  WmaGroupView views[32];
};

// Installs the standard driver for a version-3 lossy stream: binds the
// registry's run-level, vector and scale-factor tables into the parsers'
// slots and allocates the driver state. 0, 0x80040000 (a table is missing:
// the opening's table check refuses such a stream first), 0x8007000E.
int32_t wma_dec_install_standard_driver(WmaDecoder* decoder, const WmaTableRegistry* registry);
// Frees the driver state; the decoder's release calls it.
void wma_dec_free_driver(WmaDecoder* decoder);

// Decodes one tile: 0 when its blocks are reconstructed (driverState 8),
// 0x80040004 when input is needed, 0x80040002 for a corrupt tile,
// 0x80040000 (logged) for a lossless-mode tile, which this driver does not
// decode.
int32_t wma_dec_drive_subframe_standard(WmaDecoder* decoder);

// The coefficient decoders call this when they move to the next channel:
// channelStep 0 for versions 1 and 2, 4 for version 3 (then the per-channel
// hook, when installed).
void wma_dec_restart_channel_step(WmaDecoder* decoder, void* value);

// Appends size to every listed channel's subframe-size list (count in
// front); size 0 only marks the frame complete. A subframe that would run
// past the frame end is 0x80040002.
int32_t wma_dec_append_subframe_size(WmaDecoder* decoder, int32_t size);

#endif  // WMA_SUBFRAME_DRIVER_H
