#ifndef WMA_PLACEMENT_H
#define WMA_PLACEMENT_H

// Run-level coefficient reconstruction: the arithmetic that places decoded
// levels with their scale. Versions 1 and 2 weight every coefficient at once
// by its band (bands are given in a reference scale, that of the subframe
// size the header parsed, and mapped to the channel's own size); version 3
// keeps coefficients integer except under the channel extension's stereo
// prediction, whose per-band gains come from the two channels' level
// difference. Gains are pairs (mantissa M, exponent X), value M / 2^X,
// packed as wma_pack_gain does.

#include <stdint.h>

// Q12 ratio r = floor(4096 T / N) of the reference scale (subframe size T)
// to the channel's (N), and l = floor(log2 r) (0 when r <= 1). 0, or
// 0x80040002 for T or N below 1.
int32_t wma_rec_reference_ratio(int32_t tileSize, int32_t channelSize, uint32_t* ratio, uint32_t* log2Ratio);

// Position p of the channel's scale in the reference scale: (p x r) >> 12.
inline int32_t wma_rec_reference_position(int32_t p, uint32_t ratio) {
  return static_cast<int32_t>((static_cast<int64_t>(p) * ratio) >> 12);
}

// Reference band edge E in the channel's scale: E << (12 - l) for l <= 12,
// else (E + 2^(l - 13)) >> (l - 12); as a 16-bit position.
int16_t wma_rec_scaled_band_edge(int32_t edge, uint32_t log2Ratio);

// A level scaled by a weight: t = ((v x 2^16) x M) >> 32 on 32-bit signed
// operands, doubled, then shifted right by X - 20 (X >= 20) or left by 20 - X;
// the sign mask applied last ((t XOR s) - s). Wrap-around arithmetic.
int32_t wma_rec_weight_level(uint32_t level, uint64_t weight, uint32_t signMask);

// v scaled by a stereo gain: v x M >> X on the 64-bit product; for X above
// 32, (v x (M >> (X - 32))) >> 32.
int32_t wma_rec_scale_by_gain(int32_t v, uint64_t gain);

// The stereo-prediction gains of a band whose level difference (second
// channel minus first, dB) is d, with the band's transform flag: d = 0
// without the flag gives both 759331264 / 2^30 (about 0.70718); d = 0 with
// it uses no gains (the levels pass unscaled: result 0); otherwise, with
// g = 10^(d/20): flag set A = (1 + g) / 2, B = (g - 1) / 2; flag clear A =
// 0.70718, B = 0.70718 g; all normalised (|M| in [2^30, 2^31)). 1 when the
// gains apply.
int32_t wma_rec_stereo_gains(int32_t d, int32_t transformFlag, uint64_t* gainA, uint64_t* gainB);

struct WmaBitReader;
struct WmaRunLevelState;
struct WmaRunLevelTables;

// What the weighted placement of a version 1/2 channel reads.
struct WmaWeightedLayout {
  int32_t tileSize;           // T: the subframe size the header parsed (the reference scale)
  int32_t channelSize;        // N: the channel's subframe size
  int32_t codedLength;        // n: coefficients the channel codes
  int32_t bufferLength;       // L: entries of the coefficient buffer
  int32_t firstCoded;         // first coded coefficient
  int32_t codedBandwidth;     // B: coefficients from B on are cleared
  int32_t frameSize;
  const int32_t* classEdges;  // 29 reference edges per size class (class m: frame / 2^m)
  const int32_t* classCounts; // bands per class
  uint32_t classCount;
  const uint64_t* weights;    // the weight of each band of the tile's class
};

// Where the weighted placement resumes.
struct WmaWeightedState {
  uint32_t phase;      // 0 start, 1 next event, 2 place, 3 done
  uint32_t ratio, log2Ratio;
  int32_t sizeClass;
  int32_t band, end;   // current band and its last coefficient in the channel's scale
  int32_t prevEnd;     // last coefficient of the band before (-1 none)
  uint64_t prevWeight;
  uint32_t inBand;     // the band's weight and end are set
  int32_t lastRun;
  uint32_t level, signMask;
};

// Versions 1 and 2: decodes a channel's events with the basic decoder
// (rl started with count n and position first - 1) and places each level
// weighted by the band that holds it in the reference scale. Resumable: a
// reader shortage returns 0x80040004 with everything kept. At the end the
// coefficients below the first coded one and from B on are cleared, and
// *decodedLength is n when the last event lands on n - 1, else the position
// before the end. 0x80040002 for T or N below 1, a size class the tables do
// not have, or a position past N (nothing cleared then). Skipped
// coefficients are written as zeros; nothing is written at or past L.
int32_t wma_rec_decode_weighted_coefs(WmaWeightedState* state, WmaRunLevelState* rl, WmaRunLevelTables* tables,
                                      WmaBitReader* reader, const WmaWeightedLayout* layout, int32_t* coefs,
                                      uint16_t* decodedLength);

#endif  // WMA_PLACEMENT_H
