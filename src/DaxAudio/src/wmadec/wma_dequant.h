#ifndef WMA_DEQUANT_H
#define WMA_DEQUANT_H

// Version-3 inverse quantisation: the integer levels the coefficient decoder
// left in a channel's buffer become fixed-point coefficients, each band
// scaled by its gain 10^(dB/20), and the magnitude stays inside 32 bits
// through the whole chain by a per-channel binary exponent:
//   1. a fraction-bit base per channel from its quietest band
//      (wma_rec_gain_format, wma_rec_gain_format_common);
//   2. every band scaled by its gain (wma_rec_dequantize_coefs): a
//      coefficient is then level x 10^(dB/20) x 2^-base;
//   3. before the inverse transform, the coefficients normalised to a fixed
//      headroom, the shift added to the channel's exponent
//      (wma_rec_normalize_headroom);
//   4. after it, the exponent undone (wma_rec_exponent_shift with
//      wma_rec_shift_samples).
// The routines work on the arrays and values they are given; the subframe
// driver hands them a tile's channels.

#include <stdint.h>

// Fraction-bit base for a quietest band of minLevelDb (clipped below at 0):
// 0 for 0 dB, (d - 1) / 6 for 1..186 dB, 30 from 187 dB on.
int32_t wma_rec_frac_base_for_level(int32_t minLevelDb);

// Level of a band in dB: quantModifier + quantStep - (maxScaleFactor -
// scaleFactor) x scaleFactorStep.
int32_t wma_rec_band_level(int32_t quantModifier, int32_t quantStep, int32_t maxScaleFactor, int32_t scaleFactor,
                           int32_t scaleFactorStep);

// One channel's format from its band levels: *fracBase from the quietest
// band (30 without bands), *peakLevel the loudest band's level (-100000
// without bands) and *peakGain its gain pair with the base folded in.
void wma_rec_gain_format(const int32_t* levels, int32_t bandCount, int32_t* fracBase, uint64_t* peakGain,
                         int32_t* peakLevel);
// The common format of count channels: every channel gets the smallest base
// and the gain of the loudest band over all of them.
void wma_rec_gain_format_common(int32_t count, int32_t* fracBases, uint64_t* peakGains, const int32_t* peakLevels);

// Scales coefs band by band: band b covers bandEdges[b] up to
// min(bandEdges[b + 1], limit) - 1 and is multiplied by the gain pair of
// levels[b] with fracBase (a 64-bit product, arithmetic shift; a pair of
// more than 32 fraction bits gives its excess to the mantissa first). 0, or
// 0x80040002 for a pair of more than 63 fraction bits (the bands before it
// stay scaled).
int32_t wma_rec_dequantize_coefs(int32_t* coefs, const int32_t* bandEdges, int32_t bandCount, int32_t limit,
                                 const int32_t* levels, uint32_t fracBase);

// Shift of one channel's n coefficients to a peak of target bits: the OR of
// their magnitudes (with peakGain, the peak after that gain, rounded up),
// then target - the smallest k with peak <= 2^k. 0 when the peak is 0 (and
// *shift is left), else 1.
int32_t wma_rec_headroom_shift(const int32_t* coefs, int32_t n, int32_t target, const uint64_t* peakGain,
                               int32_t* shift);

// Normalises count channels of n coefficients each to target bits (a null
// channel is skipped, as is one marked in extOnly when given). gainMode 1
// (or n below 1) measures the peak after peakGains still to come. Common
// clear: each channel by its own shift; set: all by the smallest shift. The
// shift is added to coefExponents; channels whose coefficients are all zero
// keep their exponent.
void wma_rec_normalize_headroom(int32_t* const* channels, int32_t count, int32_t n, int32_t target, int32_t gainMode,
                                int32_t common, const uint64_t* peakGains, const uint8_t* extOnly,
                                int32_t* coefExponents);

// Shift left by shift when positive (wrap-around), right (arithmetic) by
// -shift when negative; shifts of 32 or more give 0 or the sign.
void wma_rec_shift_samples(int32_t* samples, int32_t n, int32_t shift);

// After the inverse transform: the right shift (negative: left) that undoes
// a channel's exponent, coefExponent - fracBase - outShift.
inline int32_t wma_rec_exponent_shift(int32_t coefExponent, int32_t fracBase, int32_t outShift) {
  return coefExponent - fracBase - outShift;
}

#endif  // WMA_DEQUANT_H
