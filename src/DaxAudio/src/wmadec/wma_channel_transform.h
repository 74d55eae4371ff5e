#ifndef WMA_CHANNEL_TRANSFORM_H
#define WMA_CHANNEL_TRANSFORM_H

// Channel-group transforms: the encoder decorrelates a tile's channels
// before quantisation, by mid/side stereo (versions 1 and 2) or, in version
// 3, per channel group with a fixed sum/difference, the identity, a default
// orthogonal matrix of the group's channel count or a matrix built from
// coded Givens rotations, each switchable per band. Matrices are Q30,
// row-major, row = output channel. The kernels here run on the dequantised
// coefficients of a tile, before the inverse transforms; they read the
// groups through WmaGroupView, pointers into the records the group syntax
// fills.

#include <stdint.h>

struct WmaCore;

// Most bands of a size class.
enum { WMA_MAX_BANDS = 28 };

// What the transforms read of one channel group of a version-3 tile (the
// channel-group record the group syntax fills): pointers into that record.
struct WmaGroupView {
  int32_t channelCount;     // channels in the group
  const uint32_t* members;  // per core channel: belongs to the group
  uint32_t pass;            // 1: transformed in the tile's first call, 0: in its second
  uint32_t fixed;           // a fixed transform, no rotation angles
  uint32_t fixedKind;       // with fixed: 1 sum/difference, 2 identity, 3 default matrix
  const uint32_t* bandOn;   // per band (WMA_MAX_BANDS): the transform applies
  const int32_t* matrix;    // channelCount^2 Q30 words, row-major, row = output
};

// The default matrices for every channel count k = 1..n in
// WmaCore::transformMatrices (n + 1 entries, entry 0 empty; entry k holds k
// row pointers): k <= 6 the constant matrices, k >= 7 the orthonormal
// DCT-II rounded to eighths. Version 3 only; n = the core's allocChannels.
// 0, 0x80070057 (no core or n outside 1..32), 0x8007000E (what was
// allocated is released).
int32_t wma_rec_alloc_transform_matrices(WmaCore* core);
// Fills the rows: constant matrices pointed at, DCT-II rows computed.
void wma_rec_init_transform_matrices(WmaCore* core);
void wma_rec_free_transform_matrices(WmaCore* core);

// Rotation tables: sin and cos of code x pi / 64 in Q30 for codes -32..31,
// built once for the process. Thread-safe.
int32_t wma_rec_rotation_sin(int32_t code);
int32_t wma_rec_rotation_cos(int32_t code);

// Builds the n x n matrix (stride n) of a coded rotation: the diagonal from
// signs, then one Givens rotation per angle code in the order (i, j), j < i,
// and every entry rounded to the nearest 1/256, halves away from zero.
// scratchA and scratchB hold n words each. 0, or 0x80070057 for a missing
// pointer, n below 1 or n above maxN.
int32_t wma_rec_build_rotation_matrix(const int8_t* angles, const uint8_t* signs, int32_t n, int32_t maxN,
                                      int32_t* out, int32_t* scratchA, int32_t* scratchB);

// The matrix of a group over its members: inputs[r] is the coefficient row
// of the group's r-th member (in the tile's list order). For every band with
// bandOn set and every coefficient i of it below limit, y_r = sum over k of
// (x_k x matrix[r][k]) >> 30, written back to inputs[r]. Bands whose edge
// reaches limit are cut there. 0, or 0x80070057 for a group of more than 32
// channels or a missing row.
int32_t wma_rec_transform_group(const WmaGroupView* group, int32_t* const* inputs, const int32_t* bandEdges,
                                int32_t bandCount, int32_t limit);

// The fixed stereo sum/difference of version 3 on channels a and b: bands
// with bandOn set become (a - b, a + b); the others are multiplied by
// 362/256 (the gain the encoder's unscaled butterfly leaves).
void wma_rec_transform_stereo_fixed(const WmaGroupView* group, int32_t* a, int32_t* b, const int32_t* bandEdges,
                                    int32_t bandCount, int32_t limit);

// Versions 1 and 2 mid/side: the first n coefficient pairs become
// (a + b, a - b), in wrap-around arithmetic.
void wma_rec_ms_stereo(int32_t* a, int32_t* b, int32_t n);

// A tile as the inverse channel transform sees it.
struct WmaTileTransform {
  int32_t version;             // 1, 2 or 3
  int32_t coreChannels;        // the core's channel count
  int32_t listedCount;         // channels of the tile
  const int16_t* listed;       // their indexes, in list order
  int32_t* const* rows;        // per core channel: its coefficient row
  uint32_t* coded;             // per core channel: coded in this tile (mid/side marks both)
  const int32_t* bandEdges;    // the current class's band edges
  int32_t bandCount;
  int32_t limit;               // coefficients from here on are not transformed
  int32_t msStereo;            // versions 1/2: the tile is mid/side coded
  int32_t msLength;            // versions 1/2: coefficients of channel 0 to transform
  int32_t channelExtension;    // the channel extension reconstructs the channels
};

// The inverse channel transform of one pass of a tile (the driver runs
// pass 1, then pass 0, after building the matrix of every group that is not
// fixed). Versions 1/2 (pass 0 only): mid/side when the tile says so and a
// listed channel is coded, marking both coded. Version 3: every group of
// the pass with more than one channel: the identity does nothing, the fixed
// sum/difference of a stereo stream runs on channels 0 and 1, any other
// group multiplies its members' rows (in list order) by its matrix. With the
// channel extension the only valid layout is one fixed group of all
// channels, left to the extension. 0; 0x80040002 for another layout under
// the channel extension; 0x80070057 for a version-3 tile without groups.
int32_t wma_rec_inverse_channel_transform_tile(const WmaTileTransform* tile, const WmaGroupView* groups,
                                               int32_t groupCount, int32_t pass);

#endif  // WMA_CHANNEL_TRANSFORM_H
