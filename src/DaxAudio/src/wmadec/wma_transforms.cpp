// Inverse transforms and signal kernels. Every product is taken on 64 bits
// and shifted before it is summed; every narrowing wraps (wma_fixed.h), so
// that a stream built to overflow a stage gives wrong samples, never
// undefined behaviour.

#include "wma_transforms.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include "wma_core.h"
#include "wma_transform_kernels.h"
#include "wma_fixed.h"
#include "wma_geometry.h"

namespace {

// The generic path's twiddles: e^(-2 pi i k / 8192) in Q30 for k below
// 4096; a span L <= 8192 reads every (8192 / L)-th entry. Tables rather
// than the angle-doubling recurrence: at 4096 points the recurrence's seed
// sine has eleven significant bits.
const int32_t kGenericTableLog2 = 13;
const int32_t kGenericTableSize = 1 << kGenericTableLog2;
// Bit-reversal permutations for 2^1 .. 2^13 points (swap pairs i < j).
const int32_t kMaxPermLog2 = 13;

// The twiddles of a stage of span L sit together, in the order its
// butterflies take them, so that a pass reads them with plain vector loads:
// the L/2 pairs e^(-2 pi i k / L), k < L/2, start at pair L/2.
const int32_t kVectorTableLog2 = 10;

struct DspTableSet {
  WmaDspTables dsp;
  int32_t sizeConstants[7][14];                   // n = 64 << i
  int32_t genericStages[2 * kGenericTableSize];   // spans 2 .. 8192, Q30
  int32_t vectorStages[2 << kVectorTableLog2];    // spans 2 .. 1024, Q30
  uint16_t bitReverse[(2 << kMaxPermLog2)];  // offset 2^log2n: the reversal of 0 .. 2^log2n - 1
  // The swaps of the permutation, (i, j) with i < j = reversal of i, in
  // increasing i: those of 2^log2n points start at word swapStart[log2n].
  uint16_t swapPairs[2 << kMaxPermLog2];
  int32_t swapStart[kMaxPermLog2 + 2];
};

DspTableSet g_dspTables;
pthread_once_t g_dspTablesOnce = PTHREAD_ONCE_INIT;

int32_t RoundToFixed(double v, double scale) {
  double x = v * scale;
  x = x < 0 ? x - 0.5 : x + 0.5;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
  return static_cast<int32_t>(x);
}

const double kQ31 = 2147483648.0;
const double kQ30 = 1073741824.0;

void BuildDspTables() {
  const double pi = M_PI;
  for (int i = 0; i < 7; ++i) {
    double n = 64 << i;
    int32_t* c = g_dspTables.sizeConstants[i];
    c[0] = RoundToFixed(sin(pi / (4 * n)), kQ31);
    c[1] = RoundToFixed(cos(pi / (4 * n)), kQ31);
    c[2] = RoundToFixed(sin(3 * pi / (4 * n)), kQ31);
    c[3] = RoundToFixed(cos(3 * pi / (4 * n)), kQ31);
    c[4] = RoundToFixed(sin(pi / n), kQ31);
    c[5] = RoundToFixed(cos(pi / n), kQ31);
    c[6] = RoundToFixed(sin(2 * pi / n), kQ31);
    c[7] = RoundToFixed(cos(2 * pi / n), kQ31);
    c[8] = RoundToFixed(sin(pi / (2 * n)), kQ31);
    c[9] = RoundToFixed(cos(pi / (2 * n)), kQ31);
    c[10] = RoundToFixed(2 * sin(pi / n), kQ31);
    c[11] = RoundToFixed(sin(4 * pi / n), kQ30);
    c[12] = RoundToFixed(cos(4 * pi / n), kQ30);
    c[13] = 0;
  }
  WmaDspTables& d = g_dspTables.dsp;
  for (int k = 0; k < 64; ++k) {
    d.twiddle64[2 * k] = RoundToFixed(cos(k * pi / 64), kQ30);
    d.twiddle64[2 * k + 1] = RoundToFixed(-sin(k * pi / 64), kQ30);
  }
  // G = g x 256 x (2^31 - 1) / 4 halved until it fits: gain 1 needs six
  // halvings, gain 1/128 none.
  struct {
    double gain;
    int32_t* table;
    int32_t* shift;
  } pre[2] = {{1.0, d.dct256PreG1, &d.dct256ShiftG1}, {1.0 / 128, d.dct256PreG128, &d.dct256ShiftG128}};
  for (auto& p : pre) {
    double g = p.gain * 256 * 2147483647.0 / 4;
    int32_t s = 0;
    while (fabs(g) > 2147483647.0) {
      g /= 2;
      ++s;
    }
    *p.shift = s;
    for (int k = 0; k < 128; ++k) {
      double a = (4 * k + 1) * pi / 1024;
      p.table[2 * k] = RoundToFixed(g * cos(a), 1.0);
      p.table[2 * k + 1] = RoundToFixed(-g * sin(a), 1.0);
    }
  }
  for (int k = 0; k < 128; ++k) {
    d.post256[2 * k] = RoundToFixed(cos(k * pi / 256), kQ31);
    d.post256[2 * k + 1] = RoundToFixed(-sin(k * pi / 256), kQ31);
  }
  // Each stage's entries are those of one fine table read at the stage's
  // stride (8192 / L for the generic path, 1024 / L for the table-driven
  // one), each computed from its index in that fine table.
  for (int32_t span = 2; span <= kGenericTableSize; span <<= 1) {
    int32_t* stage = g_dspTables.genericStages + span;
    for (int32_t k = 0; k < span / 2; ++k) {
      int32_t j = k * (kGenericTableSize / span);
      stage[2 * k] = RoundToFixed(cos(2 * pi * j / kGenericTableSize), kQ30);
      stage[2 * k + 1] = RoundToFixed(-sin(2 * pi * j / kGenericTableSize), kQ30);
    }
  }
  for (int32_t span = 2; span <= (1 << kVectorTableLog2); span <<= 1) {
    int32_t* stage = g_dspTables.vectorStages + span;
    for (int32_t k = 0; k < span / 2; ++k) {
      int32_t j = k * (1024 / span);
      stage[2 * k] = RoundToFixed(cos(2 * pi * j / 1024), kQ30);
      stage[2 * k + 1] = RoundToFixed(-sin(2 * pi * j / 1024), kQ30);
    }
  }
  int32_t swapWords = 0;
  for (int32_t log2n = 0; log2n <= kMaxPermLog2; ++log2n) {
    uint16_t* rev = g_dspTables.bitReverse + (1 << log2n);
    g_dspTables.swapStart[log2n] = swapWords;
    for (uint32_t i = 0; i < (1u << log2n); ++i) {
      uint32_t r = 0;
      for (int32_t b = 0; b < log2n; ++b) r |= ((i >> b) & 1u) << (log2n - 1 - b);
      rev[i] = static_cast<uint16_t>(r);
      if (i < r) {
        g_dspTables.swapPairs[swapWords++] = static_cast<uint16_t>(i);
        g_dspTables.swapPairs[swapWords++] = static_cast<uint16_t>(r);
      }
    }
  }
  g_dspTables.swapStart[kMaxPermLog2 + 1] = swapWords;
}

inline const DspTableSet& T() {
  pthread_once(&g_dspTablesOnce, BuildDspTables);
  return g_dspTables;
}

// The low 32 bits: the conversion is modular on every compiler this builds
// with (implementation-defined, never undefined), and costs nothing.
inline int32_t Narrow(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int32_t HalfFloor(int32_t v) { return wma_asr32(v, 1); }

void BitReversePermute(int32_t* data, int32_t log2n) {
  uint32_t n = 1u << log2n;
  if (log2n <= kMaxPermLog2) {
    const DspTableSet& t = T();
    const uint16_t* pair = t.swapPairs + t.swapStart[log2n];
    const uint16_t* end = t.swapPairs + t.swapStart[log2n + 1];
    // A point's two words move as one 8-byte word.
    for (; pair < end; pair += 2) {
      int32_t* a = data + 2 * pair[0];
      int32_t* b = data + 2 * pair[1];
      uint64_t v, w;
      memcpy(&v, a, 8);
      memcpy(&w, b, 8);
      memcpy(a, &w, 8);
      memcpy(b, &v, 8);
    }
    return;
  }
  for (uint32_t i = 0, j = 0; i < n; ++i) {
    if (i < j) {
      int32_t r = data[2 * i], m = data[2 * i + 1];
      data[2 * i] = data[2 * j];
      data[2 * i + 1] = data[2 * j + 1];
      data[2 * j] = r;
      data[2 * j + 1] = m;
    }
    uint32_t bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

void FftVector(const WmaTransformKernels* kernels, int32_t* data, int32_t log2n) {
  const DspTableSet& t = T();
  int32_t n = 1 << log2n;
  // The permutation is taken out of place, on the way into the first stages.
  int32_t source[2 << kVectorTableLog2];
  memcpy(source, data, sizeof(int32_t) * 2 * n);
  kernels->firstStages(data, source, t.bitReverse + n, n, t.vectorStages + 8);
  for (int32_t len = 16; len <= n; len <<= 1) {
    if (kernels->halvingStagePair && 2 * len <= n) {
      kernels->halvingStagePair(data, n, len, t.vectorStages + len, t.vectorStages + 2 * len);
      len <<= 1;
      continue;
    }
    int32_t half = len >> 1;
    const int32_t* stage = t.vectorStages + len;
    for (int32_t b = 0; b < n; b += len) {
      int32_t* p = data + 2 * b;
      kernels->halvingPairs(p, p + 2 * half, stage, half);
    }
  }
}

// The last two stages of a decimation-in-frequency FFT of n >= 2 points
// (from 4 points on the kernels' fused pair of stages, see there).
void DifLastStages(const WmaTransformKernels* kernels, int32_t* data, int32_t n, int32_t conjugate) {
  if (n < 4) {
    int32_t ar = data[0], ai = data[1];
    data[0] = wma_add32(ar, data[2]);
    data[1] = wma_add32(ai, data[3]);
    data[2] = wma_sub32(ar, data[2]);
    data[3] = wma_sub32(ai, data[3]);
    return;
  }
  kernels->lastStages(data, n, conjugate);
}

// The generic path on the given passes.
void FftGeneric(const WmaTransformKernels* kernels, int32_t* data, int32_t log2n, int32_t direction) {
  if (log2n <= 0) return;
  const DspTableSet& t = T();
  int32_t n = 1 << log2n;
  for (int32_t len = n; len >= 8; len >>= 1) {
    int32_t half = len >> 1;
    if (len <= kGenericTableSize && len >= 16 && kernels->differenceStagePair) {
      kernels->differenceStagePair(data, n, len, t.genericStages + len, t.genericStages + half, direction);
      len >>= 1;
      continue;
    }
    if (len <= kGenericTableSize) {
      const int32_t* stage = t.genericStages + len;
      for (int32_t b = 0; b < n; b += len) {
        int32_t* p = data + 2 * b;
        kernels->differencePairs(p, p + 2 * half, stage, half, direction);
      }
      continue;
    }
    // Spans beyond the table (only the inverse real FFT of more than 8192
    // points reaches them) compute their twiddles.
    for (int32_t j = 0; j < half; ++j) {
      double a = -2 * M_PI * j / len;
      int32_t w[2] = {RoundToFixed(cos(a), kQ30), RoundToFixed(sin(a), kQ30)};
      for (int32_t b = j; b < n; b += len) {
        int32_t* p = data + 2 * b;
        wma_transform_portable_kernels()->differencePairs(p, p + 2 * half, w, 1, direction);
      }
    }
  }
  DifLastStages(kernels, data, n, direction);
  BitReversePermute(data, log2n);
  if (direction) {
    for (int32_t i = 0; i < 2 * n; ++i) data[i] /= n;
  }
}

}  // namespace

void wma_dsp_init_tables() { (void)T(); }
const WmaDspTables* wma_dsp_tables() { return &T().dsp; }

const int32_t* wma_dsp_size_constants(int32_t n) {
  for (int i = 0; i < 7; ++i)
    if (n == (64 << i)) return T().sizeConstants[i];
  return nullptr;
}

void wma_dsp_fft_generic(int32_t* data, int32_t log2n, int32_t direction) {
  FftGeneric(wma_transform_machine_kernels(), data, log2n, direction);
}

void wma_dsp_fft_on(const WmaTransformKernels* kernels, int32_t* data, int32_t log2n, int32_t direction) {
  if (direction == 0 && log2n >= 3 && log2n <= kVectorTableLog2) {
    FftVector(kernels, data, log2n);
    return;
  }
  FftGeneric(kernels, data, log2n, direction);
}

void wma_dsp_fft(void* /*context*/, int32_t* data, int32_t log2n, int32_t direction) {
  wma_dsp_fft_on(wma_transform_machine_kernels(), data, log2n, direction);
}

void wma_dsp_cmul2_q31(int32_t* outA, int32_t* outB, const int32_t* t, const int32_t* u) {
  int64_t ar = static_cast<int64_t>(t[0]) * u[0] - static_cast<int64_t>(t[1]) * u[1];
  int64_t ai = static_cast<int64_t>(t[0]) * u[1] + static_cast<int64_t>(t[1]) * u[0];
  int64_t br = static_cast<int64_t>(t[2]) * u[2] - static_cast<int64_t>(t[3]) * u[3];
  int64_t bi = static_cast<int64_t>(t[2]) * u[3] + static_cast<int64_t>(t[3]) * u[2];
  outA[0] = Narrow(wma_asr64(ar, 31));
  outA[1] = Narrow(wma_asr64(ai, 31));
  outB[0] = Narrow(wma_asr64(br, 31));
  outB[1] = Narrow(wma_asr64(bi, 31));
}

void wma_dsp_cmul2_conj_q31(int32_t* outA, int32_t* outB, const int32_t* t, const int32_t* u) {
  // t0 u0 and conj(t1) u1.
  int64_t ar = static_cast<int64_t>(t[0]) * u[0] - static_cast<int64_t>(t[1]) * u[1];
  int64_t ai = static_cast<int64_t>(t[0]) * u[1] + static_cast<int64_t>(t[1]) * u[0];
  int64_t br = static_cast<int64_t>(t[2]) * u[2] + static_cast<int64_t>(t[3]) * u[3];
  int64_t bi = static_cast<int64_t>(t[2]) * u[3] - static_cast<int64_t>(t[3]) * u[2];
  outA[0] = Narrow(wma_asr64(ar, 31));
  outA[1] = Narrow(wma_asr64(br, 31));
  outB[0] = Narrow(wma_asr64(bi, 31));
  outB[1] = Narrow(-wma_asr64(ai, 31));
}

namespace {

// G_d = gain x 2^-30 x n (single precision) x (2^31 - 1) / 4 and the
// halvings it needs to fit 31 bits.
// How far the DCT-IV's twiddle recurrences run ahead of its rotations.
const int32_t kRotationStretch = 64;

double TransformGain(int32_t gain, int32_t n, int32_t* shift) {
  float g = static_cast<float>(gain) * (1.0f / 1073741824.0f) * static_cast<float>(n);
  double gd = static_cast<double>(g) * (2147483647.0 / 4);
  int32_t s = 0;
  while (fabs(gd) > 2147483647.0) {
    gd /= 2;
    ++s;
  }
  *shift = s;
  return gd;
}

int32_t RoundHalfAway(double v) {
  double r = v < 0 ? ceil(v - 0.5) : floor(v + 0.5);
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
  return static_cast<int32_t>(r);
}

int32_t Trunc(double v) {
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
  return static_cast<int32_t>(v);
}

// One step of x_(k+1) = x_(k-1) -/+ 2 sin(d) x (other component of x_k) for
// a pair (c, s) = (cos, sin) of the angle: previous and current in, next out.
inline void Recur(int32_t* cPrev, int32_t* sPrev, int32_t* c, int32_t* s, int32_t step) {
  int32_t cn = wma_sub32(*cPrev, wma_mul_q31(step, *s));
  int32_t sn = wma_add32(*sPrev, wma_mul_q31(step, *c));
  *cPrev = *c;
  *sPrev = *s;
  *c = cn;
  *s = sn;
}

void ShiftLeftAll(int32_t* data, int32_t n, int32_t s) {
  if (s <= 0) return;
  for (int32_t i = 0; i < n; ++i) data[i] = wma_shl32(data[i], static_cast<unsigned>(s));
}

}  // namespace

int32_t wma_dsp_dct4(int32_t* data, int32_t gain, int32_t* peak, int32_t n, WmaFftFn fft, void* context) {
  return wma_dsp_dct4_on(wma_transform_machine_kernels(), data, gain, peak, n, fft, context);
}

int32_t wma_dsp_dct4_on(const WmaTransformKernels* kernels, int32_t* data, int32_t gain, int32_t* peak, int32_t n,
                        WmaFftFn fft, void* context) {
  int32_t s = 0;
  double gd = TransformGain(gain, n, &s);
  if (n < 4) {
    if (n >= 2 && fft) fft(context, data, 0, 0);
    ShiftLeftAll(data, n, s);
    if (peak) *peak = 0;
    return 0;
  }
  // Pre-twiddle seeds at k = -1 and k = 0: (cos, sin) of (4k + 1) pi / 4n
  // for t1 = G e^(-i theta), and of (4k + 3) pi / 4n for t2 = G (sin, -cos).
  int32_t c1p, s1p, c1, s1, c2p, s2p, c2, s2, step;
  const int32_t* k = wma_dsp_size_constants(n);
  if (k && n <= 2048) {
    int32_t g = RoundHalfAway(gd);
    c1p = wma_mul_q31(g, k[3]);
    s1p = -wma_mul_q31(g, k[2]);
    c1 = wma_mul_q31(g, k[1]);
    s1 = wma_mul_q31(g, k[0]);
    c2p = wma_mul_q31(g, k[1]);
    s2p = -wma_mul_q31(g, k[0]);
    c2 = wma_mul_q31(g, k[3]);
    s2 = wma_mul_q31(g, k[2]);
    step = k[10];
  } else {
    const double a = M_PI / (4.0 * n);
    c1p = Trunc(gd * cos(-3 * a));
    s1p = Trunc(gd * sin(-3 * a));
    c1 = Trunc(gd * cos(a));
    s1 = Trunc(gd * sin(a));
    c2p = Trunc(gd * cos(-a));
    s2p = Trunc(gd * sin(-a));
    c2 = Trunc(gd * cos(3 * a));
    s2 = Trunc(gd * sin(3 * a));
    step = Trunc(2 * sin(M_PI / n) * kQ31);
  }
  // The recurrences run a stretch ahead into small tables, which the
  // rotation passes then take four points a step.
  if (n % 16 != 0) kernels = wma_transform_portable_kernels();
  int32_t t1[2 * kRotationStretch], t2[2 * kRotationStretch];
  for (int32_t first = 0; first < n / 4; first += kRotationStretch) {
    int32_t count = n / 4 - first < kRotationStretch ? n / 4 - first : kRotationStretch;
    for (int32_t j = 0; j < count; ++j) {
      t1[2 * j] = c1;
      t1[2 * j + 1] = wma_from_u32(0u - static_cast<uint32_t>(s1));
      t2[2 * j] = s2;
      t2[2 * j + 1] = wma_from_u32(0u - static_cast<uint32_t>(c2));
      Recur(&c1p, &s1p, &c1, &s1, step);
      Recur(&c2p, &s2p, &c2, &s2, step);
    }
    kernels->preRotation(data, n, first, count, t1, t2);
  }
  int32_t log2h = 0;
  while ((1 << (log2h + 1)) < n) ++log2h;
  (fft ? fft : wma_dsp_fft)(context, data, log2h, 0);
  // Post-rotation T_k = e^(-i k pi / n) from T_0 and T_-1.
  int32_t tcp, tsp, step2;
  if (k) {
    tcp = k[5];
    tsp = k[4];
    step2 = k[10];
  } else {
    tcp = Trunc(cos(M_PI / n) * kQ31);
    tsp = Trunc(sin(M_PI / n) * kQ31);
    step2 = step;
  }
  // (c, s) of the angle -k pi / n, so T_k = (c, s): T_0 = (2^31 - 1, 0),
  // and (tcp, tsp) = T_-1 starts the recurrence.
  int32_t cp = tcp, sp = tsp, c = 2147483647, sn = 0;
  uint32_t p = 0;
  int32_t turns[2 * (kRotationStretch + 1)];
  for (int32_t first = 0; first < n / 4; first += kRotationStretch) {
    int32_t count = n / 4 - first < kRotationStretch ? n / 4 - first : kRotationStretch;
    for (int32_t j = 0; j <= count; ++j) {
      turns[2 * j] = c;
      turns[2 * j + 1] = sn;
      if (j < count) Recur(&cp, &sp, &c, &sn, -step2);
    }
    p |= kernels->postRotation(data, n, first, count, turns);
  }
  ShiftLeftAll(data, n, s);
  if (peak) *peak = wma_shl32(wma_from_u32(p), static_cast<unsigned>(s));
  return 0;
}

void wma_dsp_reverse(int32_t* values, int32_t n) {
  for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
    int32_t t = values[i];
    values[i] = values[j];
    values[j] = t;
  }
}

int32_t wma_dsp_dst4_via_dct4(int32_t* data, int32_t gain, int32_t* peak, int32_t n, WmaDct4Fn dct, WmaFftFn fft,
                              void* context, int32_t reverse) {
  if (reverse) wma_dsp_reverse(data, n);
  int32_t result = (dct ? dct : wma_dsp_dct4)(data, gain, peak, n, fft, context);
  if (result >= 0 && n >= 2)
    for (int32_t i = 1; i < n; i += 2) data[i] = wma_from_u32(0u - static_cast<uint32_t>(data[i]));
  return result;
}

int32_t wma_dsp_inverse_real_fft(void* context, int32_t* data, int32_t log2n, int32_t* work, int32_t workWords) {
  if (!data || !work || log2n < 1 || log2n > 24) return static_cast<int32_t>(0x80070057u);
  int32_t n = 1 << log2n;
  if (workWords < 2 * n) return static_cast<int32_t>(0x80070057u);
  memset(work, 0, sizeof(int32_t) * 2 * n);
  memcpy(work, data, sizeof(int32_t) * 2 * (n / 2 + 1));
  for (int32_t k = 1; k < n / 2; ++k) {
    work[2 * (n - k)] = data[2 * k];
    work[2 * (n - k) + 1] = wma_from_u32(0u - static_cast<uint32_t>(data[2 * k + 1]));
  }
  wma_dsp_fft(context, work, log2n, 1);
  for (int32_t i = 0; i < n; ++i) data[i] = work[2 * i];
  return 0;
}

void wma_dsp_init_ext_factors(int32_t* f) {
  const int32_t* t = T().dsp.dct256PreG1;
  for (int k = 0; k < 32; ++k) {
    const int32_t* u = t + 2 * k;
    const int32_t* v = t + 2 * (k + 64);
    const int32_t* x = t + 2 * (63 - k);
    const int32_t* z = t + 2 * (127 - k);
    f[2 * k] = wma_mul_q31(u[0], v[0]);
    f[2 * k + 1] = wma_mul_q31(u[0], v[1]);
    f[64 + 2 * k] = wma_mul_q31(v[1], u[1]);
    f[65 + 2 * k] = wma_mul_q31(v[0], u[1]);
    f[128 + 2 * k] = wma_mul_q31(z[0], x[0]);
    f[129 + 2 * k] = wma_mul_q31(z[0], x[1]);
    f[192 + 2 * k] = wma_mul_q31(x[1], z[1]);
    f[193 + 2 * k] = wma_mul_q31(x[0], z[1]);
  }
}

void wma_dsp_ext_fold(int32_t* block) {
  const int32_t* f = block;
  int32_t* q0 = block + 256;
  int32_t* q1 = q0 + 128;
  int32_t* q2 = q1 + 128;
  int32_t* q3 = q2 + 128;
  auto M = wma_mul_q31;
  for (int k = 0; k < 32; ++k) {
    int lo = 2 * k, hi = 126 - 2 * k;
    int32_t a = f[2 * k], b = f[2 * k + 1], c = f[64 + 2 * k], d = f[65 + 2 * k];
    int32_t e = f[128 + 2 * k], ff = f[129 + 2 * k], g = f[192 + 2 * k], h = f[193 + 2 * k];
    int32_t x_lo = q0[lo], x_lo1 = q0[lo + 1], x_hi = q0[hi], x_hi1 = q0[hi + 1];
    int32_t y_lo = q1[lo], y_lo1 = q1[lo + 1], y_hi = q1[hi], y_hi1 = q1[hi + 1];
    int32_t z_lo = q2[lo], z_lo1 = q2[lo + 1], z_hi = q2[hi], z_hi1 = q2[hi + 1];
    int32_t w_lo = q3[lo], w_lo1 = q3[lo + 1], w_hi = q3[hi], w_hi1 = q3[hi + 1];
    auto sum = [](int32_t p, int32_t q, int32_t r, int32_t s) { return wma_add32(wma_add32(p, q), wma_add32(r, s)); };
    auto neg = [](int32_t v) { return wma_from_u32(0u - static_cast<uint32_t>(v)); };
    q0[lo] = sum(M(a, w_lo), neg(M(b, z_hi1)), M(c, y_lo), M(d, x_hi1));
    q0[lo + 1] = sum(neg(M(a, x_hi1)), neg(M(b, y_lo)), neg(M(z_hi1, c)), M(w_lo, d));
    q1[lo] = sum(M(a, y_hi1), neg(M(b, z_lo)), M(c, w_hi1), M(d, x_lo));
    q1[lo + 1] = sum(M(b, y_hi1), M(a, z_lo), M(c, x_lo), neg(M(d, w_hi1)));
    q0[hi] = sum(M(ff, x_lo1), M(e, w_hi), M(g, y_hi), neg(M(h, z_lo1)));
    q0[hi + 1] = sum(M(w_hi, ff), neg(M(e, x_lo1)), neg(M(g, z_lo1)), neg(M(y_hi, h)));
    q1[hi] = sum(M(ff, x_hi), M(e, y_lo1), M(g, w_lo1), neg(M(h, z_hi)));
    q1[hi + 1] = sum(M(e, z_hi), neg(M(ff, w_lo1)), M(g, x_hi), M(h, y_lo1));
  }
}

void wma_dsp_fft_dif_64table(int32_t* data, int32_t log2n) {
  if (log2n <= 0 || log2n > 7) return;
  const int32_t* tw = T().dsp.twiddle64;
  int32_t n = 1 << log2n;
  for (int32_t len = n; len >= 8; len >>= 1) {
    int32_t half = len >> 1;
    int32_t stride = 128 / len;  // pair step in twiddle64 (e^(-2 pi i / 128) per pair)
    for (int32_t b = 0; b < n; b += len) {
      int32_t* p = data + 2 * b;
      for (int32_t j = 0; j < half; ++j) {
        int32_t wr = tw[2 * j * stride], wi = tw[2 * j * stride + 1];
        int32_t* a = p + 2 * j;
        int32_t* c = p + 2 * (j + half);
        int32_t ar = HalfFloor(a[0]), ai = HalfFloor(a[1]), cr = HalfFloor(c[0]), ci = HalfFloor(c[1]);
        a[0] = wma_add32(ar, cr);
        a[1] = wma_add32(ai, ci);
        int64_t dr = static_cast<int64_t>(ar) - cr, di = static_cast<int64_t>(ai) - ci;
        c[0] = Narrow((dr * wr - di * wi) >> 30);
        c[1] = Narrow((dr * wi + di * wr) >> 30);
      }
    }
  }
  DifLastStages(wma_transform_machine_kernels(), data, n, 0);
}

void wma_dsp_fft_with_256_path(int32_t* block, int32_t n, WmaFftFn fft, void* context) {
  int32_t* y = block + 256;
  bool bitReversed = n == 256;
  if (bitReversed) {
    wma_dsp_fft_dif_64table(y, 7);
  } else {
    int32_t log2h = 0;
    while ((1 << (log2h + 1)) < n) ++log2h;
    (fft ? fft : wma_dsp_fft)(context, y, log2h, 0);
  }
  // W_n = post256[n] x Y_n; word 2n = Re W_n, word 255 - 2n = -Im W_n.
  int32_t out[256];
  const int32_t* post = T().dsp.post256;
  const uint16_t* rev = T().bitReverse + 128;
  for (int32_t i = 0; i < 128; ++i) {
    int32_t src = bitReversed ? rev[i] : i;
    int32_t yr = y[2 * src], yi = y[2 * src + 1];
    int32_t pr = post[2 * i], pi = post[2 * i + 1];
    int32_t wr = wma_sub32(wma_mul_q31(pr, yr), wma_mul_q31(pi, yi));
    int32_t wi = wma_add32(wma_mul_q31(pr, yi), wma_mul_q31(pi, yr));
    out[2 * i] = wr;
    out[255 - 2 * i] = wma_from_u32(0u - static_cast<uint32_t>(wi));
  }
  memcpy(y, out, sizeof(out));
}

int32_t wma_dsp_extension_transform(int32_t* block, int32_t gain, int32_t* peak, int32_t n, WmaFftFn fft,
                                    void* context) {
  int32_t s = 0;
  (void)TransformGain(gain, n, &s);
  wma_dsp_ext_fold(block);
  wma_dsp_fft_with_256_path(block, n, fft, context);
  ShiftLeftAll(block + 256, n, s);
  if (peak) *peak = 0;
  return 0;
}

int32_t wma_dsp_dct4_256(int32_t* data, int32_t gain) {
  const WmaDspTables& d = T().dsp;
  bool unit = gain == (1 << 30);
  const int32_t* pre = unit ? d.dct256PreG1 : d.dct256PreG128;
  int32_t shift = unit ? d.dct256ShiftG1 : d.dct256ShiftG128;
  for (int32_t i = 0; i < 64; ++i) {
    int32_t m = 127 - i;
    int32_t tw[4] = {pre[2 * i], pre[2 * i + 1], pre[2 * m], pre[2 * m + 1]};
    int32_t u[4] = {data[2 * i], data[255 - 2 * i], data[254 - 2 * i], data[2 * i + 1]};
    wma_dsp_cmul2_q31(data + 2 * i, data + 254 - 2 * i, tw, u);
  }
  wma_dsp_fft(nullptr, data, 7, 0);
  for (int32_t i = 0; i < 64; ++i) {
    // post256 holds (cos, -sin); the conjugate kernel wants (cos, sin) of -k pi / 256.
    int32_t tw[4] = {d.post256[2 * i], d.post256[2 * i + 1], d.post256[2 * i + 2], d.post256[2 * i + 3]};
    int32_t u[4] = {data[2 * i], data[2 * i + 1], data[254 - 2 * i], data[255 - 2 * i]};
    wma_dsp_cmul2_conj_q31(data + 2 * i, data + 254 - 2 * i, tw, u);
  }
  ShiftLeftAll(data, 256, shift);
  return 0;
}

void wma_rec_normalize_ext_block(WmaCore* core, int32_t* block, int32_t n) {
  uint32_t p = 0;
  for (int32_t i = 0; i < 2 * n; ++i) p |= block[i] < 0 ? 0u - static_cast<uint32_t>(block[i]) : block[i];
  int32_t shift = 0;
  if (p != 0) {
    int32_t log2p = 31;
    while (!(p >> log2p)) --log2p;
    int32_t log2n = 0;
    while (n >> (log2n + 1)) ++log2n;
    shift = p == 1 ? 30 - log2n : 30 - log2p - log2n;
  }
  core->geometry.extBlockShift = shift;
  if (shift > 0)
    for (int32_t i = 0; i < 2 * n; ++i) block[i] = wma_shl32(block[i], static_cast<unsigned>(shift));
  else if (shift < 0)
    for (int32_t i = 0; i < 2 * n; ++i) block[i] = wma_asr32(block[i], static_cast<unsigned>(-shift));
}

void wma_rec_restore_ext_block(WmaCore* core, int32_t* block, int32_t n) {
  int32_t shift = core->geometry.extBlockShift;
  if (shift > 0)
    for (int32_t i = 0; i < n; ++i) block[i] = wma_asr32(block[i], static_cast<unsigned>(shift));
  else if (shift < 0)
    for (int32_t i = 0; i < n; ++i) block[i] = wma_shl32(block[i], static_cast<unsigned>(-shift));
  core->geometry.extBlockShift = 0;
}

int32_t wma_dsp_dot_i16(const int16_t* a, const int16_t* b, int32_t groups) {
  if (groups < 1) groups = 1;
  uint32_t sum = 0;
  for (int32_t i = 0; i < 8 * groups; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return wma_from_u32(sum);
}

void wma_dsp_add_sign_i16(int16_t* coefs, const int16_t* update, int32_t n, int32_t sign) {
  if (sign == 0) return;
  int32_t count = n & ~7;
  for (int32_t i = 0; i < count; ++i)
    coefs[i] = wma_wrap16(sign > 0 ? coefs[i] + update[i] : coefs[i] - update[i]);
}

void wma_dsp_scale_q22(int32_t* out, const int32_t* in, int32_t factor, int32_t n) {
  int32_t count = n & ~7;
  for (int32_t i = 0; i < count; ++i) out[i] = Narrow(wma_asr64(static_cast<int64_t>(in[i]) * factor, 22));
}

void wma_dsp_interleave_sat16(const int32_t* left, const int32_t* right, int16_t* out, int32_t n) {
  int32_t count = n & ~3;
  for (int32_t i = 0; i < count; ++i) {
    int32_t l = left[i], r = right[i];
    out[2 * i] = static_cast<int16_t>(l > 32767 ? 32767 : l < -32768 ? -32768 : l);
    out[2 * i + 1] = static_cast<int16_t>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
  }
}
