#ifndef WMA_WMSP_EXCITATION_H
#define WMA_WMSP_EXCITATION_H

// WMA Voice excitation: pitch index to fractional lag, pulse codes on
// interleaved tracks, the noise table's offset, the two fractional-delay
// interpolators of the adaptive part, and the small vector routines the
// frame decoder uses. Single precision; counts and indices 16-bit.

#include <stdint.h>

// Lag of a pitch index with the breakpoints p0 < p1 < p2 <= p3: quarter
// samples from p0, half samples from p1, whole samples from p2. 1 when the
// index lies in one of the ranges, 0 beyond them (lag = p3).
int32_t wma_wmsp_decode_pitch_index(int16_t index, const int16_t* breakpoints, float* lag);

// Positions and signs (+1 / -1) of one or two pulses of a code on a track of
// trackLength (a power of two) positions.
void wma_wmsp_decode_pulse_code(uint32_t code, int32_t trackLength, int32_t pulses, int16_t* positions,
                                int16_t* signs);

// out = the pulses of codeCount (5..10) codes on the 5 interleaved tracks of
// a block of n samples: tracks 0..codeCount-6 carry two pulses, the rest one.
void wma_wmsp_place_pulses(int32_t codeCount, int32_t n, float* out, const uint16_t* codes);

// Offset into the 1000-value noise table of a block of blockLength values.
uint16_t wma_wmsp_noise_offset(uint16_t frameCounter, uint16_t blockIndex, uint16_t blockLength);

// Adaptive part with a lag per sample through the 8-phase filter (8 rows of
// 17 taps, from the table registry): excitation[i] for i < n from the
// excitation before it (at least the largest lag + 8 samples of it).
void wma_wmsp_adaptive_interp8(float* excitation, int16_t n, const float* lags, const float* filter);

// Adaptive part at one lag: a fractional lag goes through the quarter-sample
// filter and is written both to excitation and out; a whole lag is copied to
// out only, repeated when shorter than the block.
void wma_wmsp_adaptive_interp4(float* excitation, uint16_t n, float* out, float lag);

// Vector routines (fused multiply-adds in index order; a count below 1 does
// nothing or gives 0).
float wma_wmsp_dot(const float* a, const float* b, int32_t n);
void wma_wmsp_copy(const void* source, void* destination, int32_t words);
void wma_wmsp_add(const float* a, const float* b, float* out, int32_t n);
void wma_wmsp_scale(const float* source, float* destination, int32_t n, float factor);
void wma_wmsp_zero(float* vector, int32_t n);
void wma_wmsp_fill16(int16_t* vector, int16_t value, int32_t n);
void wma_wmsp_fill(float* vector, int32_t n, float value);
double wma_wmsp_abs(double x);
double wma_wmsp_sqrt(double x);

#endif  // WMA_WMSP_EXCITATION_H
