/*
 * Turns integer levels into fixed-point coefficients and keeps their magnitudes inside 32 bits.
 * The band levels in dB first give a fraction-bit base and a peak gain, and dequantisation
 * multiplies each band by its gain at that same base. Normalisation then measures peaks and shifts
 * the samples, adding the same shift to the exponent so that the two stay matched. Nothing is kept
 * between calls: bases and exponents live in the caller's arrays.
 */
#include "wma_dequant.h"

#include "wma_band_tables.h"
#include "wma_fixed.h"
#include "wma_result.h"

namespace {

inline uint32_t Magnitude(int32_t v) {
  // Negating in unsigned arithmetic gives 0x80000000 for the smallest int32_t, where a signed
  // negation would overflow.
  return v >= 0 ? static_cast<uint32_t>(v) : 0u - static_cast<uint32_t>(v);
}

// The smallest k with p <= 2^k.
int32_t BitsFor(uint64_t p) {
  // 0 and 1 both give 0, and 5 gives 3. The bound of 64 ends the loop before an undefined shift by
  // 64.
  int32_t k = 0;
  while (k < 64 && (1ull << k) < p) ++k;
  return k;
}

}  // namespace

int32_t wma_rec_frac_base_for_level(int32_t minLevelDb) {
  if (minLevelDb <= 0) return 0;
  if (minLevelDb >= 187) return 30;
  // About 6 dB double an amplitude, so each further 6 dB add one bit: 7 dB gives 1, 13 dB gives 2.
  return (minLevelDb - 1) / 6;
}

int32_t wma_rec_band_level(int32_t quantModifier, int32_t quantStep, int32_t maxScaleFactor, int32_t scaleFactor,
                           int32_t scaleFactorStep) {
  return wma_sub32(wma_add32(quantModifier, quantStep),
                   wma_mul32(wma_sub32(maxScaleFactor, scaleFactor), scaleFactorStep));
}

void wma_rec_gain_format(const int32_t* levels, int32_t bandCount, int32_t* fracBase, uint64_t* peakGain,
                         int32_t* peakLevel) {
  int32_t dmin = 100000;
  int32_t dmax = -100000;
  for (int32_t b = 0; b < bandCount; ++b) {
    if (levels[b] < dmin) dmin = levels[b];
    if (levels[b] > dmax) dmax = levels[b];
  }
  *fracBase = bandCount > 0 ? wma_rec_frac_base_for_level(dmin) : 30;
  *peakLevel = dmax;
  *peakGain = wma_rec_db_to_fixed(dmax, static_cast<uint32_t>(*fracBase));
}

void wma_rec_gain_format_common(int32_t count, int32_t* fracBases, uint64_t* peakGains, const int32_t* peakLevels) {
  int32_t base = 100;
  int32_t loudest = -100000;
  for (int32_t c = 0; c < count; ++c) {
    if (fracBases[c] < base) base = fracBases[c];
    if (peakLevels[c] > loudest) loudest = peakLevels[c];
  }
  // The incoming peakGains were built with each channel's own base, so none can be reused; the
  // gain is computed anew from the loudest level at the shared base.
  uint64_t gain = wma_rec_db_to_fixed(loudest, static_cast<uint32_t>(base));
  for (int32_t c = 0; c < count; ++c) {
    fracBases[c] = base;
    peakGains[c] = gain;
  }
}

int32_t wma_rec_dequantize_coefs(int32_t* coefs, const int32_t* bandEdges, int32_t bandCount, int32_t limit,
                                 const int32_t* levels, uint32_t fracBase) {
  for (int32_t b = 0; b < bandCount; ++b) {
    int32_t lo = bandEdges[b];
    // A band that starts at or past limit gets an empty range, yet its gain pair is still computed
    // and can still fail the call.
    int32_t hi = bandEdges[b + 1] < limit ? bandEdges[b + 1] : limit;
    uint64_t pair = wma_rec_db_to_fixed(levels[b], fracBase);
    int32_t m = wma_gain_mantissa(pair);
    uint32_t e = static_cast<uint32_t>(wma_gain_fraction_bits(pair));
    if (e > 63) return WMA_E_CORRUPT;
    if (e > 32) {
      m = wma_asr32(m, e - 32);
      e = 32;
    }
    for (int32_t i = lo; i < hi; ++i)
      coefs[i] = wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_mul_shift(coefs[i], m, e))));
  }
  return WMA_OK;
}

int32_t wma_rec_headroom_shift(const int32_t* coefs, int32_t n, int32_t target, const uint64_t* peakGain,
                               int32_t* shift) {
  uint64_t p = 0;
  // The OR has the same top bit as the largest magnitude but may need one bit more: 4 and 3 give
  // 7, hence 3 bits where 4 alone needs 2. The error only adds headroom.
  for (int32_t i = 0; i < n; ++i) p |= Magnitude(coefs[i]);
  if (peakGain) {
    uint64_t m = static_cast<uint32_t>(wma_gain_mantissa(*peakGain));
    uint32_t e = static_cast<uint32_t>(wma_gain_fraction_bits(*peakGain)) & 63u;
    // Rounded up: the peak must not be underestimated. m < 2^31 and p < 2^32,
    // so the product fits; the rounding term is added in 128-bit-free steps.
    uint64_t product = m * p;
    uint64_t q = product >> e;
    if (e > 0 && (product & ((1ull << e) - 1)) != 0) ++q;
    p = q;
  }
  if (p == 0) return 0;
  *shift = target - BitsFor(p);
  return 1;
}

void wma_rec_normalize_headroom(int32_t* const* channels, int32_t count, int32_t n, int32_t target, int32_t gainMode,
                                int32_t common, const uint64_t* peakGains, const uint8_t* extOnly,
                                int32_t* coefExponents) {
  int32_t smallest = 64;
  bool any = false;
  for (int32_t c = 0; c < count; ++c) {
    if (!channels[c] || (extOnly && extOnly[c])) continue;
    if (n < 1 && gainMode != 1) continue;
    bool afterGain = n < 1 || gainMode == 1;
    int32_t shift = 0;
    if (!wma_rec_headroom_shift(channels[c], n, target, afterGain ? &peakGains[c] : nullptr, &shift)) continue;
    any = true;
    // The smallest shift belongs to the largest peak. With shifts of 5 and 2 both channels move by
    // 2, so neither passes the target.
    if (shift < smallest) smallest = shift;
    if (!common) {
      coefExponents[c] += shift;
      wma_rec_shift_samples(channels[c], n, shift);
    }
  }
  // A tile of silence keeps its exponents: there is no peak to align to.
  if (!common || !any) return;
  // Channels left out of the measurement, being silent or marked in extOnly, are shifted here too
  // and their exponents move with the others.
  for (int32_t c = 0; c < count; ++c) {
    if (!channels[c]) continue;
    coefExponents[c] += smallest;
    wma_rec_shift_samples(channels[c], n, smallest);
  }
}

void wma_rec_shift_samples(int32_t* samples, int32_t n, int32_t shift) {
  if (shift > 0) {
    if (shift >= 32) {
      for (int32_t i = 0; i < n; ++i) samples[i] = 0;
      return;
    }
    for (int32_t i = 0; i < n; ++i) samples[i] = wma_shl32(samples[i], static_cast<unsigned>(shift));
  } else if (shift < 0) {
    unsigned s = static_cast<unsigned>(-shift);
    // A shift by 31 already leaves just 0 or -1, and a larger one would be undefined.
    if (s > 31) s = 31;
    for (int32_t i = 0; i < n; ++i) samples[i] = wma_asr32(samples[i], s);
  }
}
