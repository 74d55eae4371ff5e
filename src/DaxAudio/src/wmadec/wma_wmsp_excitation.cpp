/*
 * Turns pitch indices, pulse codes and block counters into the pieces of an excitation signal:
 * lags, sparse pulse blocks, noise offsets and delayed copies of the past signal. No function
 * keeps state; the only history is the buffer the caller passes, which must reach back in front of
 * the excitation pointer by the lag plus half a filter. The interpolators write filtered samples
 * into that same buffer, so with a lag shorter than the block, later samples are built from ones
 * made earlier in the call.
 */
#include "wma_wmsp_excitation.h"

#include <math.h>

#include "wma_wmsp_bits.h"

// The index is reduced by the size of each range it has passed. With breakpoints 20, 40, 80, 120
// the quarter steps take indices 0..79 and the half steps 80..159: index 81 gives 40.5, 200 gives
// 120, and 201 returns 0.
int32_t wma_wmsp_decode_pitch_index(int16_t index, const int16_t* breakpoints, float* lag) {
  int16_t p0 = breakpoints[0], p1 = breakpoints[1], p2 = breakpoints[2], p3 = breakpoints[3];
  int16_t quarter = static_cast<int16_t>(4 * (p1 - p0));
  if (index < quarter) {
    *lag = static_cast<float>(p0) + static_cast<float>(index) * 0.25f;
    return 1;
  }
  int16_t i2 = static_cast<int16_t>(index - quarter);
  int16_t half = static_cast<int16_t>(2 * (p2 - p1));
  if (i2 < half) {
    *lag = static_cast<float>(p1) + static_cast<float>(i2) * 0.5f;
    return 1;
  }
  int16_t i3 = static_cast<int16_t>(i2 - half);
  if (i3 < static_cast<int16_t>(p3 + 1 - p2)) {
    *lag = static_cast<float>(p2 + i3);
    return 1;
  }
  *lag = static_cast<float>(p3);
  return 0;
}

void wma_wmsp_decode_pulse_code(uint32_t code, int32_t trackLength, int32_t pulses, int16_t* positions,
                                int16_t* signs) {
  int32_t b = wma_wmsp_bits_needed(trackLength);
  uint32_t mask = static_cast<uint32_t>(trackLength - 1);
  if (pulses == 1) {
    positions[0] = static_cast<int16_t>(code & mask);
    signs[0] = ((code >> b) & 0xFFFFu) == 1 ? 1 : -1;
    return;
  }
  // From the top: one sign bit, the first position, the second position. With 16 positions (b =
  // 4), code 0x137 gives positions 3 and 7 and sign +1.
  positions[0] = static_cast<int16_t>((code >> b) & mask);
  positions[1] = static_cast<int16_t>(code & mask);
  int16_t s = ((code >> (2 * b)) & 0xFFFFu) == 1 ? 1 : -1;
  signs[0] = s;
  // The order of the positions carries the second sign, which saves a bit: 3 then 7 means opposite
  // signs, 7 then 3 equal ones. Coinciding pulses therefore share a sign and never cancel.
  signs[1] = positions[1] <= positions[0] ? s : static_cast<int16_t>(-s);
}

// n has to be 5 times a power of two, since the track length also serves as a bit mask. For n = 80
// a track has 16 positions, and position 15 of track 4 is sample 79.
void wma_wmsp_place_pulses(int32_t codeCount, int32_t n, float* out, const uint16_t* codes) {
  wma_wmsp_zero(out, n);
  int32_t t = n / 5;
  for (int32_t k = 0; k < 5; ++k) {
    int32_t pulses = k <= codeCount - 6 ? 2 : 1;
    int16_t positions[2], signs[2];
    wma_wmsp_decode_pulse_code(codes[k], t, pulses, positions, signs);
    // Adding instead of assigning lets two pulses on one position give +2 or -2.
    for (int32_t p = 0; p < pulses; ++p) out[5 * positions[p] + k] += static_cast<float>(signs[p]);
  }
}

uint16_t wma_wmsp_noise_offset(uint16_t frameCounter, uint16_t blockIndex, uint16_t blockLength) {
  uint32_t v = static_cast<uint32_t>(blockIndex) * 1879u + frameCounter;
  uint32_t r = v % 65535u;
  // The product is taken as signed on purpose: the offsets of the format
  // follow the wrapped value.
  int32_t m = static_cast<int32_t>(r * 49995u);
  int32_t d = static_cast<int32_t>(5 * (r % 9) + 6);
  // From r = 42954 on, m is negative; the mask brings the quotient back to 0..65535, so the
  // remainder below cannot be negative. Block 1 of frame 0 with length 80: r = 1879, d = 41, q =
  // 63010, offset 450.
  int32_t q = (m / d) & 0xFFFF;
  int32_t span = 1000 - static_cast<int32_t>(blockLength);
  if (span <= 0) return 0;
  return static_cast<uint16_t>(q % span);
}

void wma_wmsp_adaptive_interp8(float* excitation, int16_t n, const float* lags, const float* filter) {
  for (int32_t i = 0; i < n; ++i) {
    float lag = lags[i];
    int16_t whole = static_cast<int16_t>(lag + 0.5f);
    // The rounding error of the lag in eighths, with 4 meaning none: lag 40 gives 4, lag 40.25
    // gives 2. A lag of 40.5 rounds to 41 and gives 8, which is row 0 one sample nearer, hence the
    // decrement below.
    int32_t f = static_cast<int32_t>(fmaf(static_cast<float>(whole) - lag, 8.0f, 4.5f));
    const float* row = filter + 17 * (f & 7);
    if (f == 8) --whole;
    // The middle tap falls on excitation[i - whole] and the newest 8 samples later, so whole must
    // exceed 8 to read finished samples only.
    const float* x = excitation + i + 8 - whole;
    float v = 0.0f;
    for (int32_t k = 0; k <= 16; ++k) v = fmaf(row[16 - k], x[-k], v);
    excitation[i] = v;
  }
}

namespace {

const float kQuarterRows[3][16] = {
    {-0.0392575674f, 0.0331059135f, -0.0187493581f, 0.005306256f, -0.00682232575f, 0.0412485786f, -0.143458948f,
     0.588863492f, 0.588863492f, -0.143458948f, 0.0412485786f, -0.00682232575f, 0.005306256f, -0.0187493581f,
     0.0331059135f, -0.0392575674f},
    {-0.0276240539f, 0.025194237f, -0.0160592403f, 0.00556888059f, -0.00293135503f, 0.0200064592f, -0.0758505315f,
     0.264835864f, 0.856345952f, -0.136049032f, 0.0410402641f, -0.00813913625f, 0.00258649234f, -0.0104795946f,
     0.0212381668f, -0.0273968074f},
    {-0.0273968074f, 0.0212381668f, -0.0104795946f, 0.00258649234f, -0.00813913625f, 0.0410402641f, -0.136049032f,
     0.856345952f, 0.264835864f, -0.0758505315f, 0.0200064592f, -0.00293135503f, 0.00556888059f, -0.0160592403f,
     0.025194237f, -0.0276240539f},
};

}  // namespace

void wma_wmsp_adaptive_interp4(float* excitation, uint16_t n, float* out, float lag) {
  // Adding 0.8 rounds quarter-step fractions up and leaves whole lags alone: 40.25, 40.5 and 40.75
  // all become 41 and are told apart by their distance 0.75, 0.5 or 0.25, while 40 stays 40 and
  // selects no row.
  int16_t whole = static_cast<int16_t>(lag + 0.8f);
  float l = static_cast<float>(whole);
  const float* row = nullptr;
  if (lag < l - 0.6f) row = kQuarterRows[1];
  else if (lag < l - 0.4f) row = kQuarterRows[0];
  else if (lag < l - 0.2f) row = kQuarterRows[2];
  if (row != nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      const float* x = excitation + i - whole - 7;
      float v = 0.0f;
      for (int32_t k = 0; k < 16; ++k) v = fmaf(row[k], x[k], v);
      excitation[i] = v;
      out[i] = v;
    }
    return;
  }
  // With lag 30 and 80 samples, the first 30 come from the excitation and the rest repeat out
  // itself, because excitation[0] onwards is not written here.
  int32_t m = whole < n ? whole : n;
  int32_t i = 0;
  for (; i < m; ++i) out[i] = excitation[i - whole];
  for (; i < n; ++i) out[i] = out[i - whole];
}

float wma_wmsp_dot(const float* a, const float* b, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum = fmaf(a[i], b[i], sum);
  return sum;
}

void wma_wmsp_copy(const void* source, void* destination, int32_t words) {
  if (words > 0) __builtin_memmove(destination, source, static_cast<uint32_t>(words) * 4u);
}

void wma_wmsp_add(const float* a, const float* b, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void wma_wmsp_scale(const float* source, float* destination, int32_t n, float factor) {
  for (int32_t i = 0; i < n; ++i) destination[i] = source[i] * factor;
}

void wma_wmsp_zero(float* vector, int32_t n) {
  for (int32_t i = 0; i < n; ++i) vector[i] = 0.0f;
}

void wma_wmsp_fill16(int16_t* vector, int16_t value, int32_t n) {
  for (int32_t i = 0; i < n; ++i) vector[i] = value;
}

void wma_wmsp_fill(float* vector, int32_t n, float value) {
  for (int32_t i = 0; i < n; ++i) vector[i] = value;
}

double wma_wmsp_abs(double x) { return fabs(x); }

double wma_wmsp_sqrt(double x) { return sqrt(x); }
