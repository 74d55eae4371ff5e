#ifndef WMA_V12_NOISE_H
#define WMA_V12_NOISE_H

// Versions 1 and 2: the core's pseudo-random noise source, which fills the
// uncoded and substituted parts of a spectrum and dithers the coded levels,
// and the placement of the noise-substitution boundary for a stream.

#include <stdint.h>

struct WmaCore;

// The state x and the last mixed value y.
struct WmaNoiseGenerator {
  uint32_t x;
  uint32_t y;
};

// One draw: x = 1664525 x + 1013904223, y' = (x >> 4) + (x >> 2) on x as a
// signed value, the sample y' - y (below 1.25 x 2^31 in magnitude, as a
// signed 32-bit value); y = y'.
inline int32_t wma_rec_noise_draw(WmaNoiseGenerator* g) {
  g->x = g->x * 1664525u + 1013904223u;
  // Arithmetic shifts of x taken as signed, written on the unsigned word.
  const uint32_t sign = (g->x & 0x80000000u) ? 0xFFFFFFFFu : 0u;
  const uint32_t mixed = ((g->x >> 4) | (sign << 28)) + ((g->x >> 2) | (sign << 30));
  const uint32_t n = mixed - g->y;
  g->y = mixed;
  return n <= 0x7FFFFFFFu ? static_cast<int32_t>(n) : -static_cast<int32_t>(~n) - 1;
}

// Decides whether noise substitution runs and where its frequency boundary
// lies (geometry.noiseCoding, geometry.highFreq) from the version, the rate
// and the bits per sample (bitsPerSampleQ27, weightedBitsQ27). Result 0.
int32_t wma_rec_init_high_band_freq(WmaCore* core);

// With noise substitution on, the first band of each size class from which
// bands may be replaced (classHighValues), and geometry.highBandValue from
// class 0. 0x80040000 when the boundary falls below band 1; 0x80040002 when
// the class tables are missing.
int32_t wma_rec_init_high_band_start(WmaCore* core);

#endif  // WMA_V12_NOISE_H
