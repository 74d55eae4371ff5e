/*
 * Turns a channel's quantised levels into Q5 coefficients, weighting them by an LPC envelope or by
 * scale-factor band gains. Both routines check their inputs, fill below the coded range, walk the
 * range with one shared walker that calls back for coded or noise coefficients, then fill above
 * it. The walker also serves the level count, so the count checked beforehand equals the number of
 * levels consumed. The scale-factor path computes its noise amplitudes itself, while the LPC path
 * expects them already in the channel. Random draws advance the core's generator, so changing
 * their number or order alters all later noise.
 */
#include "wma_v12_reconstruct.h"

#include <math.h>

#include "wma_band_tables.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_result.h"
#include "wma_v12_noise.h"

namespace {

const double kRecQ31 = 2147483648.0;
const double kRecQ5 = 32.0;
const double kRecDitherLpc = 0.16;   // of n / 2^31
// Against 2^32 this equals 0.08 of n / 2^31, the same strength as kRecAboveSf.
const double kRecDitherSf = 0.16;    // of n / 2^32
const double kRecNoiseBandScale = 4.0;
const double kRecAboveLpc = 0.16;
const double kRecAboveSf = 0.08;

inline int32_t RecSaturate(double v) {
  // NaN and out-of-range values are caught first because converting them to int32_t is undefined
  // in C++.
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
  return static_cast<int32_t>(v);  // truncation toward zero
}

inline double RecGainValue(uint64_t packed) {
  return ldexp(static_cast<double>(wma_gain_mantissa(packed)), -wma_gain_fraction_bits(packed));
}

inline double RecDraw(WmaCore* core) { return static_cast<double>(wma_rec_noise_draw(&core->noiseGen)); }

inline int32_t RecClamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Band b's part of [highBandStart, coefEnd).
inline void RecNoiseBandPart(const WmaCore* core, int32_t b, int32_t* start, int32_t* end) {
  const WmaCoreGeometry& g = core->geometry;
  int32_t s = core->bandEdges[b], e = core->bandEdges[b + 1];
  *start = s > g.highBandStart ? s : g.highBandStart;
  *end = e < g.coefEnd ? e : g.coefEnd;
}

// The limit of 28 bands keeps bandEdges[b + 1] inside a layout of 29 edges. A highBandValue equal
// to bandCount is accepted and simply leaves no band to replace.
bool RecNoiseLayoutUsable(const WmaCore* core) {
  const WmaCoreGeometry& g = core->geometry;
  return core->bandEdges && core->bandCount >= 1 && core->bandCount <= 28 && g.highBandValue >= 1 &&
         g.highBandValue <= core->bandCount;
}

// The noise amplitude of the j-th noise band as a real number.
inline double RecAmplitude(const WmaChannel* ch, int32_t j) {
  return ldexp(static_cast<double>(ch->noise.ampMantissa[j]), -ch->noise.ampExponent[j]);
}

// Walks the subframe's regions in coefficient order: the coded part up to
// the noise boundary, then band by band from the boundary to the coded end
// (a noise band or more coded coefficients), then what no band covers.
// coded(i) and noise(i, j) write coefficient i; j counts the noise bands.
template <typename Coded, typename Noise>
void RecWalkCodedRange(const WmaCore* core, const WmaChannel* ch, int32_t from, int32_t boundary, int32_t to,
                    Coded coded, Noise noise) {
  int32_t pos = from;
  for (; pos < boundary; ++pos) coded(pos);
  if (boundary < to && RecNoiseLayoutUsable(core)) {
    int32_t j = 0;
    for (int32_t b = core->geometry.highBandValue; b < core->bandCount && j < 28; ++b) {
      int32_t start, end;
      RecNoiseBandPart(core, b, &start, &end);
      if (start >= to) break;
      // Never step back over coefficients already handed out, so each one is written once and
      // takes at most one level.
      if (start < pos) start = pos;
      if (end <= start) continue;
      for (; pos < start; ++pos) coded(pos);
      // Flags are indexed by band, but powers and amplitudes by noise band, so j advances only
      // when a flagged band has coefficients in the range. wma_rec_noise_band_amplitudes_sf has to
      // number the bands the same way.
      if (ch->noise.flags[b]) {
        for (; pos < end; ++pos) noise(pos, j);
        ++j;
      } else {
        for (; pos < end; ++pos) coded(pos);
      }
    }
  }
  for (; pos < to; ++pos) coded(pos);
}

// The band of the current layout that holds coefficient i of a subframe of
// size n (the layout's edges are in its reference size).
struct RecBandCursor {
  // The band only moves forward, so one cursor must be asked for non-decreasing i; going back
  // needs a new cursor.
  const WmaCore* core;
  int32_t reference, size, band;
  int32_t At(int32_t i) {
    // Scales i to the layout's size, in 64 bits so that the product cannot overflow: with
    // reference 1024 and size 2048, coefficient 600 is looked up at 300. Positions past the last
    // edge stay in the last band.
    int64_t x = static_cast<int64_t>(i) * reference / size;
    while (band + 1 < core->bandCount && core->bandEdges[band + 1] <= x) ++band;
    return band;
  }
};

int32_t RecReferenceSize(const WmaCore* core) {
  // The layout's distance into the class table, at 29 edges per class, gives its size class: 58
  // entries in is class 2, so a frame of 2048 has reference 512. An index out of range counts as
  // class 0, which also keeps the shift valid.
  int32_t k = core->classBandEdges && core->bandEdges ? static_cast<int32_t>((core->bandEdges - core->classBandEdges) / 29)
                                                      : 0;
  if (k < 0 || k > 30) k = 0;
  return static_cast<int32_t>(core->frameSize >> k);
}

inline double RecScaleFactorGain(const WmaChannel* ch, int32_t band) {
  // The band with the maximum scale factor gets 1.0, and one 16 lower gets 0.1.
  return pow(10.0, static_cast<double>(ch->scaleFactors[band] - ch->maxScaleFactor) / 16.0);
}

// 10^((sf - max) / 16) of every band of the layout, once per subframe.
void RecBandGains(const WmaCore* core, const WmaChannel* ch, double* gains) {
  for (int32_t b = 0; b < 28; ++b) gains[b] = b < core->bandCount ? RecScaleFactorGain(ch, b) : 0.0;
}

// The noise level 10^(p/20) x a of each noise band.
void RecNoiseLevels(const WmaChannel* ch, double* levels) {
  // All 28 entries are computed, but only those whose j the walk hands out are used. The
  // amplitudes must be in place before this runs. A power of 20 multiplies the amplitude by 10.
  for (int32_t j = 0; j < 28; ++j) levels[j] = pow(10.0, ch->noise.powers[j] / 20.0) * RecAmplitude(ch, j);
}

}  // namespace

int32_t wma_rec_coded_level_count(const WmaCore* core, const WmaChannel* ch) {
  const WmaCoreGeometry& g = core->geometry;
  int32_t count = 0;
  // Without noise substitution the boundary is the coded end, so the walk skips its band loop and
  // counts the whole range. With a range of 0 to 100 and one noise band over 70 to 90, the count
  // is 80.
  int32_t boundary = g.noiseCoding ? RecClamp(g.highBandStart, g.coefStart, g.coefEnd) : g.coefEnd;
  RecWalkCodedRange(core, ch, g.coefStart, boundary, g.coefEnd, [&](int32_t) { ++count; }, [](int32_t, int32_t) {});
  return count;
}

int32_t wma_rec_reconstruct_lpc(WmaCore* core, WmaChannel* ch, const uint32_t* envelope) {
  const WmaCoreGeometry& g = core->geometry;
  const int32_t n = ch->geometry.codedSize;
  const uint32_t e = ch->envelopeMax;
  if (e == 0 || n < 1 || !envelope || !ch->coefs || !ch->levels) return WMA_E_CORRUPT;
  const int32_t cs = g.coefStart, ce = g.coefEnd;
  if (cs < 0 || cs > ce || ce > n) return WMA_E_CORRUPT;
  // The walk below takes levels without a bounds check, so too few of them must be refused here.
  if (wma_rec_coded_level_count(core, ch) > ch->levelCount) return WMA_E_CORRUPT;
  const bool noise = g.noiseCoding != 0;
  const int32_t boundary = noise ? RecClamp(g.highBandStart, cs, ce) : ce;
  const double gain = RecGainValue(core->quantFactor);
  // Folds the Q5 factor and the division by the envelope maximum into one multiplier: level 3 with
  // gain 2 and an envelope at half its maximum gives 3 x 2 x 0.5 x 32 = 96, which is 3.0 in Q5.
  const double scale = gain * kRecQ5 / static_cast<double>(e);
  double noiseLevels[28];
  if (noise) RecNoiseLevels(ch, noiseLevels);
  int32_t* out = ch->coefs;
  const int32_t* levels = ch->levels;
  int32_t k = 0;

  if (!noise) {
    for (int32_t i = 0; i < cs; ++i) out[i] = 0;
    for (int32_t i = cs; i < ce; ++i) out[i] = RecSaturate(levels[k++] * scale * envelope[i]);
    for (int32_t i = ce; i < n; ++i) out[i] = 0;
    return WMA_OK;
  }
  for (int32_t i = 0; i < cs; ++i) {
    // The whole region below the range takes the envelope value at coefStart. The 2^-21 here is
    // cancelled by the 2097152 below; the casts round the product to single precision, so removing
    // them can change results.
    float first = static_cast<float>(ldexp(static_cast<double>(envelope[cs]), -21)) *
                  static_cast<float>(ldexp(RecDraw(core), -29) * core->noiseScale);
    out[i] = RecSaturate(static_cast<double>(first) * gain * 2097152.0 / e * kRecQ5);
  }
  RecWalkCodedRange(
      core, ch, cs, boundary, ce,
      [&](int32_t i) {
        // The draw is a signed 32-bit value, so the dither stays within 0.16 of a quantiser step,
        // and a zero level still yields faint noise.
        double d = kRecDitherLpc * RecDraw(core) / kRecQ31;
        out[i] = RecSaturate((levels[k++] + d) * scale * envelope[i]);
      },
      [&](int32_t i, int32_t j) {
        // The quantiser gain is absent here: a noise band's loudness comes from its power and
        // amplitude, shaped by the envelope.
        out[i] = RecSaturate(kRecNoiseBandScale * RecDraw(core) / kRecQ31 * noiseLevels[j] * envelope[i] / e * kRecQ5);
      });
  // The last coded coefficient's envelope value is held above the range, so the fill there is as
  // strong as a dithered zero level at that coefficient.
  const double top = ce > 0 ? envelope[ce - 1] : envelope[0];
  for (int32_t i = ce; i < n; ++i) out[i] = RecSaturate(kRecAboveLpc * RecDraw(core) / kRecQ31 * gain * top / e * kRecQ5);
  return WMA_OK;
}

int32_t wma_rec_noise_band_amplitudes_sf(WmaCore* core, WmaChannel* ch) {
  const WmaCoreGeometry& g = core->geometry;
  if (!RecNoiseLayoutUsable(core) || !ch->scaleFactors || ch->geometry.codedSize < 1) return WMA_E_CORRUPT;
  RecBandCursor cursor = {core, RecReferenceSize(core), ch->geometry.codedSize, 0};
  double gains[28];
  RecBandGains(core, ch, gains);
  double energy[28];
  int32_t count = 0;
  for (int32_t b = g.highBandValue; b < core->bandCount && count < 28; ++b) {
    int32_t start, end;
    RecNoiseBandPart(core, b, &start, &end);
    if (start >= g.coefEnd) break;
    if (!ch->noise.flags[b] || end <= start) continue;
    // The mean over the band's coefficients of the squared gains of the
    // class bands they lie in.
    double sum = 0.0;
    // Averaging per coefficient weights each gain by how much of the noise band it covers, since
    // the band may span several bands of the layout once positions are scaled.
    for (int32_t i = start; i < end; ++i) {
      double gb = gains[cursor.At(i)];
      sum += gb * gb;
    }
    energy[count++] = sum / (end - start);
  }
  for (int32_t j = 0; j < count; ++j) {
    // Energies are squared gains, hence the root: 0.04 against a last band of 0.01 gives 2.0,
    // stored as mantissa 2^30 with exponent 29.
    double a = j == count - 1 ? 1.0 : sqrt(energy[j] / energy[count - 1]);
    // Normalised: a = f x 2^e, f in [0.5, 1), as a mantissa in [2^30, 2^31).
    int32_t e = 0;
    double f = frexp(a, &e);
    int64_t m = static_cast<int64_t>(llround(f * 2147483648.0));
    int32_t exponent = 31 - e;
    // Rounding can lift a fraction just under 1 to 2^31, which does not fit int32_t; halving the
    // mantissa and lowering the exponent by one keeps the value.
    if (m >= 2147483648ll) {
      m = 1073741824;
      --exponent;
    }
    if (a <= 0.0 || exponent < -60 || exponent > 90) {
      m = 0;
      exponent = 30;
    }
    ch->noise.ampExponent[j] = exponent;
    ch->noise.ampMantissa[j] = static_cast<int32_t>(m);
  }
  // Entry 0 is free to hold the count because noise bands start at highBandValue, which is at
  // least 1, so the walk never reads it as a flag.
  ch->noise.flags[0] = static_cast<uint8_t>(count);
  return WMA_OK;
}

int32_t wma_rec_reconstruct_sf(WmaCore* core, WmaChannel* ch) {
  const WmaCoreGeometry& g = core->geometry;
  const int32_t n = ch->geometry.codedSize;
  if (core->frameSize < 1 || n < 1 || !ch->coefs || !ch->levels || !ch->scaleFactors || !core->bandEdges ||
      core->bandCount < 1 || core->bandCount > 28)
    return WMA_E_CORRUPT;
  const int32_t cs = g.coefStart, ce = g.coefEnd;
  if (cs < 0 || cs > ce || ce > n) return WMA_E_CORRUPT;
  if (wma_rec_coded_level_count(core, ch) > ch->levelCount) return WMA_E_CORRUPT;
  // Has to precede RecNoiseLevels, which reads the amplitudes stored here, and the first write to
  // coefs, so that a failure leaves the output untouched.
  int32_t result = g.noiseCoding ? wma_rec_noise_band_amplitudes_sf(core, ch) : WMA_OK;
  if (result < 0) return result;
  const int32_t boundary = g.noiseCoding ? RecClamp(g.highBandStart, cs, ce) : ce;
  const double gain = RecGainValue(core->quantFactor);
  RecBandCursor cursor = {core, RecReferenceSize(core), n, 0};
  double gains[28], noiseLevels[28];
  RecBandGains(core, ch, gains);
  RecNoiseLevels(ch, noiseLevels);
  int32_t* out = ch->coefs;
  const int32_t* levels = ch->levels;
  int32_t k = 0;

  // Finds the band holding coefficient 0, passing over bands that end at or before 0; its gain
  // serves the whole region below the range.
  int32_t b0 = 0;
  while (b0 + 1 < core->bandCount && core->bandEdges[b0 + 1] <= 0) ++b0;
  const double below = core->noiseScale * gains[b0] * gain * kRecQ5;
  for (int32_t i = 0; i < cs; ++i) out[i] = RecSaturate(ldexp(RecDraw(core), -29) * below);
  RecWalkCodedRange(
      core, ch, cs, boundary, ce,
      [&](int32_t i) {
        double d = kRecDitherSf * RecDraw(core) / 4294967296.0;
        // Level 2 with gain 8 and a scale factor 16 below the maximum gives 2 x 8 x 0.1 x 32 =
        // 51.2 before dither, truncated to 51 if the dither were zero.
        out[i] = RecSaturate((levels[k++] + d) * gain * gains[cursor.At(i)] * kRecQ5);
      },
      [&](int32_t i, int32_t j) {
        out[i] = RecSaturate(kRecNoiseBandScale * RecDraw(core) / kRecQ31 * noiseLevels[j] * gains[cursor.At(i)] * kRecQ5);
      });
  // Reuses the cursor after the walk, which is valid because ce - 1 is not before any coefficient
  // already looked up. That band's gain is held up to the end of the subframe.
  const double top = gain * gains[cursor.At(ce > 0 ? ce - 1 : 0)] * kRecQ5;
  for (int32_t i = ce; i < n; ++i) out[i] = RecSaturate(kRecAboveSf * RecDraw(core) / kRecQ31 * top);
  return WMA_OK;
}
