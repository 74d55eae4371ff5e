/*
 * Computes radix-2 complex FFTs on split real and imaginary arrays, builds real transforms on top
 * of them at half the length, and merges subbands into one signal with two-band synthesis filters.
 * The real transforms work in place on n + 2 floats: samples on one side, n / 2 + 1 interleaved
 * complex bins on the other. They take the complex FFT as a function pointer, either the
 * table-driven one for 64 and 128 points or the general one. The FFT tables are shared, built on
 * first use and read-only afterwards; the band merge keeps its filter history in the caller's
 * state between calls.
 */
#include "wma_wmsp_fft.h"

#include <math.h>
#include <pthread.h>

#include "wma_result.h"

namespace {

// Constant tables of the fixed-size transforms, built once.
struct WmspFftTables {
  // Only the swaps bit reversal really needs: 8 of the 64 indices and 16 of the 128 are their own
  // reversal, which leaves 56 / 2 and 112 / 2 pairs.
  uint8_t pairs64[28][2];
  uint8_t pairs128[56][2];
  // Stages m = 4, 8, 16, 32 and 64 one after another, m - 1 entries each: 3 + 7 + 15 + 31 + 63 =
  // 119.
  float twiddleCos[119];
  float twiddleSin[119];  // -sin
  float quarterCos[257];  // cos(k pi / 512)
  bool fusedInstructions;  // the processor has FMA: the fused loops compile to it
};

WmspFftTables g_wmspFftTables;
pthread_once_t g_wmspFftOnce = PTHREAD_ONCE_INIT;

int32_t WmspReverseBits(int32_t v, int32_t bits) {
  int32_t r = 0;
  for (int32_t b = 0; b < bits; ++b) r |= ((v >> b) & 1) << (bits - 1 - b);
  return r;
}

void WmspBuildFftTables() {
  WmspFftTables* t = &g_wmspFftTables;
  for (int32_t bits = 6, done = 0; bits <= 7; ++bits, done = 0) {
    uint8_t(*pairs)[2] = bits == 6 ? t->pairs64 : t->pairs128;
    for (int32_t i = 0; i < (1 << bits); ++i) {
      int32_t r = WmspReverseBits(i, bits);
      // Storing a pair once, at its smaller index, matters: a second swap would undo the first.
      if (i < r) {
        pairs[done][0] = static_cast<uint8_t>(i);
        pairs[done][1] = static_cast<uint8_t>(r);
        ++done;
      }
    }
  }
  int32_t at = 0;
  // Stages 1 and 2 need no table, and j = 0 is left out because its factor is 1. The 64-point
  // transform uses the same list and stops before m = 64.
  for (int32_t m = 4; m <= 64; m *= 2) {
    for (int32_t j = 1; j < m; ++j, ++at) {
      t->twiddleCos[at] = static_cast<float>(cos(M_PI * j / m));
      t->twiddleSin[at] = static_cast<float>(-sin(M_PI * j / m));
    }
  }
  for (int32_t k = 0; k <= 256; ++k) t->quarterCos[k] = static_cast<float>(cos(k * M_PI / 512));
#if defined(__x86_64__)
  t->fusedInstructions = __builtin_cpu_supports("fma");
#else
  t->fusedInstructions = false;
#endif
}

// All access to the tables goes through here: pthread_once makes concurrent first callers wait
// until the build has finished.
const WmspFftTables* WmspTables() {
  pthread_once(&g_wmspFftOnce, WmspBuildFftTables);
  return &g_wmspFftTables;
}

__attribute__((always_inline)) inline void WmspButterfly(float* re, float* im, int32_t a, int32_t b) {
  float r = re[b], i = im[b];
  re[b] = re[a] - r;
  im[b] = im[a] - i;
  re[a] += r;
  im[a] += i;
}

// t = w x[b] with w = (c, s); x[b] = x[a] - t, x[a] = x[a] + t.
__attribute__((always_inline)) inline void WmspTwiddleButterfly(float* re, float* im, int32_t a, int32_t b, float c, float s) {
  // Both results are formed before either array is written, as each needs the old re[b] and im[b].
  // One product is rounded and the other fused, so swapping their roles would change the last
  // bits.
  float tr = fmaf(c, re[b], -(s * im[b]));
  float ti = fmaf(s, re[b], c * im[b]);
  re[b] = re[a] - tr;
  im[b] = im[a] - ti;
  re[a] += tr;
  im[a] += ti;
}

__attribute__((always_inline)) inline void WmspSwap(float* v, int32_t a, int32_t b) {
  float t = v[a];
  v[a] = v[b];
  v[b] = t;
}

// The general complex FFT of n points: incremental bit reversal, then every
// stage with twiddles from a double precision sincos of the float argument.
__attribute__((always_inline)) inline void WmspCfftAnyBody(float* re, float* im, int32_t n) {
  // j follows i in bit-reversed order by adding one at the top bit and carrying downwards. For n =
  // 8 it runs 4, 2, 6, 1, 5, 3, 7, so only 1 and 4, and 3 and 6, are exchanged.
  for (int32_t i = 1, j = 0; i < n; ++i) {
    int32_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) {
      WmspSwap(re, i, j);
      WmspSwap(im, i, j);
    }
  }
  for (int32_t m = 1; m < n; m *= 2) {
    for (int32_t j = 0; j < m; ++j) {
      double s, c;
      // The angle is rounded to single precision before the sine and cosine are taken, so these
      // factors can differ in the last bits from the tabled ones.
      sincos(static_cast<double>(static_cast<float>(j) * 3.1415927f / static_cast<float>(m)), &s, &c);
      float wc = static_cast<float>(c), ws = static_cast<float>(-s);
      for (int32_t k = 0; k < n; k += 2 * m) WmspTwiddleButterfly(re, im, k + j, k + j + m, wc, ws);
    }
  }
}

typedef void (*WmspComplexFft)(float* re, float* im, int32_t n);

__attribute__((always_inline)) inline void WmspCfftTabledBody(const WmspFftTables* t, float* re, float* im,
                                                              int32_t order) {
  int32_t n = 1 << order;
  // Any order other than 6 is handled as 7, in the pair list and in the count alike.
  const uint8_t(*pairs)[2] = order == 6 ? t->pairs64 : t->pairs128;
  int32_t pairCount = order == 6 ? 28 : 56;
  for (int32_t p = 0; p < pairCount; ++p) {
    WmspSwap(re, pairs[p][0], pairs[p][1]);
    WmspSwap(im, pairs[p][0], pairs[p][1]);
  }
  // The first two stages only have the factors 1 and -i, so they run without multiplications.
  for (int32_t j = 0; j < n; j += 2) WmspButterfly(re, im, j, j + 1);
  for (int32_t j = 0; j < n; j += 4) {
    WmspButterfly(re, im, j, j + 2);
    float tr = im[j + 3], ti = -re[j + 3];  // x[j + 3] times -i
    re[j + 3] = re[j + 1] - tr;
    im[j + 3] = im[j + 1] - ti;
    re[j + 1] += tr;
    im[j + 1] += ti;
  }
  const float* c = t->twiddleCos;
  const float* s = t->twiddleSin;
  for (int32_t m = 4; m < n; m *= 2) {
    for (int32_t k = 0; k < n; k += 2 * m) WmspButterfly(re, im, k, k + m);
    for (int32_t j = 1; j < m; ++j) {
      for (int32_t k = 0; k < n; k += 2 * m) WmspTwiddleButterfly(re, im, k + j, k + j + m, c[j - 1], s[j - 1]);
    }
    // Moves on to the next stage's factors; this relies on the table being laid out in the order
    // these stages run.
    c += m - 1;
    s += m - 1;
  }
}

// The same loops compiled for processors with FMA: the fused multiply-adds
// become single instructions instead of calls into the C library (the
// results are the same, fmaf being exact either way).
#if defined(__x86_64__)
__attribute__((target("fma"))) void WmspCfftTabledFused(const WmspFftTables* t, float* re, float* im,
                                                        int32_t order) {
  WmspCfftTabledBody(t, re, im, order);
}
__attribute__((target("fma"))) void WmspCfftAnyFused(float* re, float* im, int32_t n) {
  WmspCfftAnyBody(re, im, n);
}
#else
void WmspCfftTabledFused(const WmspFftTables* t, float* re, float* im, int32_t order) {
  WmspCfftTabledBody(t, re, im, order);
}
void WmspCfftAnyFused(float* re, float* im, int32_t n) { WmspCfftAnyBody(re, im, n); }
#endif

void WmspCfftAny(float* re, float* im, int32_t n) {
  if (WmspTables()->fusedInstructions) WmspCfftAnyFused(re, im, n);
  else WmspCfftAnyBody(re, im, n);
}

// Adapts the tabled transform to the function pointer type, which passes a point count: real
// orders 7 and 8 arrive here as 64 and 128 points.
void WmspCfftTabled(float* re, float* im, int32_t n) { wma_wmsp_cfft(re, im, n == 64 ? 6 : 7); }

// Forward real FFT of n points on an n/2-point complex FFT.
void WmspRealForward(float* x, int32_t n, WmspComplexFft fft, const float* quarterCos) {
  // Even samples become the real part and odd samples the imaginary part. For 1, 2, 3, 4 the
  // two-point FFT gives 4 + 6i and -2 - 2i, from which come bin 0 = 10, bin 2 = -2 and bin 1 = -2
  // + 2i.
  int32_t half = n / 2;
  float re[512], im[512];
  for (int32_t k = 0; k < half; ++k) {
    re[k] = x[2 * k];
    im[k] = x[2 * k + 1];
  }
  fft(re, im, half);
  // The cosine table is made for 1024 points, so shorter transforms stride through it: at n = 256
  // bin 16 reads entry 64 for the cosine and entry 192 for the sine.
  int32_t step = 1024 / n;
  x[0] = re[0] + im[0];
  x[1] = 0.0f;
  x[n] = re[0] - im[0];
  x[n + 1] = 0.0f;
  // Bins k and half - k are made together, because separating the even and odd samples' spectra
  // takes both values of the packed FFT.
  for (int32_t k = 1; k < n / 4; ++k) {
    float c = quarterCos[k * step], s = quarterCos[256 - k * step];
    float ar = re[k], ai = im[k], br = re[half - k], bi = im[half - k];
    float e = (ai + bi) / 2, f = (br - ar) / 2, d = ai - bi, u = ar + br;
    x[2 * k] = u / 2 + e * c + f * s;
    x[2 * k + 1] = d / 2 + f * c - e * s;
    x[2 * (half - k)] = u / 2 - e * c - f * s;
    x[2 * (half - k) + 1] = -d / 2 + f * c - e * s;
  }
  // The middle bin pairs with itself, and there the formulas reduce to a conjugate.
  x[2 * (n / 4)] = re[n / 4];
  x[2 * (n / 4) + 1] = -im[n / 4];
}

void WmspRealInverse(float* x, int32_t n, WmspComplexFft fft, const float* quarterCos) {
  int32_t half = n / 2;
  float re[512], im[512];
  int32_t step = 1024 / n;
  // The first and last bins are taken as purely real: their imaginary slots x[1] and x[n + 1] are
  // not read.
  re[0] = (x[0] + x[n]) / 2;
  im[0] = (x[0] - x[n]) / 2;
  for (int32_t k = 1; k < n / 4; ++k) {
    float c = quarterCos[k * step], s = quarterCos[256 - k * step];
    float pr = x[2 * k], pi = x[2 * k + 1], qr = x[2 * (half - k)], qi = x[2 * (half - k) + 1];
    float a = c * (pi + qi) + s * (pr - qr);
    float b = c * (pr - qr) - s * (pi + qi);
    re[k] = (pr + qr - a) / 2;
    im[k] = (b + pi - qi) / 2;
    re[half - k] = (a + pr + qr) / 2;
    im[half - k] = (b - pi + qi) / 2;
  }
  re[n / 4] = x[2 * (n / 4)];
  im[n / 4] = -x[2 * (n / 4) + 1];
  // Exchanging the real and imaginary arrays turns the forward transform into
  // the inverse.
  fft(im, re, half);
  // With this factor a forward transform followed by the inverse gives back the input, apart from
  // rounding.
  float scale = 1.0f / static_cast<float>(half);
  for (int32_t k = 0; k < half; ++k) {
    x[2 * k] = re[k] * scale;
    x[2 * k + 1] = im[k] * scale;
  }
  x[n] = x[n + 1] = 0.0f;
}

}  // namespace

void wma_wmsp_cfft(float* re, float* im, int32_t order) {
  const WmspFftTables* t = WmspTables();
  if (t->fusedInstructions) WmspCfftTabledFused(t, re, im, order);
  else WmspCfftTabledBody(t, re, im, order);
}

int32_t wma_wmsp_rfft(float* buffer, int32_t order) {
  // Only these orders lead to the 64 and 128 complex points that have swap tables.
  if (order != 7 && order != 8) return WMA_E_INVALIDARG;
  WmspRealForward(buffer, 1 << order, WmspCfftTabled, WmspTables()->quarterCos);
  return WMA_OK;
}

int32_t wma_wmsp_irfft(float* buffer, int32_t order) {
  if (order != 7 && order != 8) return WMA_E_INVALIDARG;
  WmspRealInverse(buffer, 1 << order, WmspCfftTabled, WmspTables()->quarterCos);
  return WMA_OK;
}

int32_t wma_wmsp_rfft_any(float* buffer, int32_t order, int32_t direction) {
  // Order 10 is the ceiling: its 512 complex points fill the local arrays, and the cosine stride
  // has come down to 1. Order 2 is the smallest with a separate middle bin.
  if (order < 2 || order > 10 || (direction != 0 && direction != 1)) return WMA_E_INVALIDARG;
  const float* quarterCos = WmspTables()->quarterCos;
  if (direction == 0) WmspRealForward(buffer, 1 << order, WmspCfftAny, quarterCos);
  else WmspRealInverse(buffer, 1 << order, WmspCfftAny, quarterCos);
  return WMA_OK;
}

int32_t wma_wmsp_rfft_any_fwd(void*, float* buffer, int32_t sizeArgument) {
  // The argument is an exponent of the order, not the order: 1, 2 and 3 select orders 2, 4 and 8,
  // that is 4, 16 and 256 points. The first parameter is ignored.
  if (sizeArgument < 1 || sizeArgument > 3) return WMA_E_INVALIDARG;
  return wma_wmsp_rfft_any(buffer, 1 << sizeArgument, 0);
}

int32_t wma_wmsp_rfft_any_inv(void*, float* buffer, int32_t sizeArgument) {
  if (sizeArgument < 1 || sizeArgument > 3) return WMA_E_INVALIDARG;
  return wma_wmsp_rfft_any(buffer, 1 << sizeArgument, 1);
}

namespace {

// One two-band merge of a and b (k samples each) into 2k samples.
void WmspMergeTwo(WmaVoiceMergeStage* stage, const float* a, const float* b, int32_t k, float* out) {
  // The work buffer holds the last order - 2 values of the previous call followed by the 2k new
  // ones, so the filter runs across block borders without a gap. Its size covers order 48 and 640
  // outputs.
  int32_t order = stage->order, keep = order - 2;
  float work[46 + 640];
  for (int32_t i = 0; i < keep; ++i) work[i] = stage->history[i];
  for (int32_t i = 0; i < k; ++i) {
    work[keep + 2 * i] = 2.0f * (a[i] + b[i]);
    work[keep + 2 * i + 1] = 2.0f * (a[i] - b[i]);
  }
  const float* c = stage->coefficients;
  for (int32_t i = 0; i < k; ++i) {
    const float* w = work + 2 * i;
    float even = 0.0f, odd = 0.0f;
    for (int32_t j = 0; j < order / 2; ++j) {
      // The window moves on by two values per output pair; even outputs combine the sums with the
      // odd-numbered coefficients, odd outputs the differences with the even-numbered ones.
      even = fmaf(c[2 * j + 1], w[2 * j], even);
      odd = fmaf(c[2 * j], w[2 * j + 1], odd);
    }
    out[2 * i] = even;
    out[2 * i + 1] = odd;
  }
  // The tail is kept as the next call's history, so blocks must be merged in signal order with the
  // same stage.
  for (int32_t i = 0; i < keep; ++i) stage->history[i] = work[2 * k + i];
}

// The upper limit keeps the history within the 46 values reserved in the merge's work buffer, and
// the order must be even because coefficients are used in pairs.
bool WmspStageUsable(const WmaVoiceMergeStage* stage) {
  return stage->order >= 2 && stage->order <= 48 && (stage->order & 1) == 0 && stage->coefficients != nullptr;
}

}  // namespace

int32_t wma_wmsp_merge_bands(int32_t mode, int32_t bandCount, WmaVoiceMergeState* state, const float* const* bands,
                             int32_t n, float* out) {
  if (mode > 4 || mode < 0) return WMA_E_UNSUPPORTED;
  static const int32_t kBands[5] = {1, 2, 3, 3, 4};
  // n counts output samples, not samples per band: with n = 640 in mode 4 each band supplies 160.
  if (n < 1 || bandCount != kBands[mode] || n > 640) return WMA_E_FAIL;
  if (mode == 0) {
    for (int32_t i = 0; i < n; ++i) out[i] = bands[0][i];
    return WMA_OK;
  }
  if (n % 4 != 0) return WMA_E_FAIL;
  // Bit s stands for stage s: 3 needs stages 0 and 1, 7 all three.
  static const uint8_t kStagesUsed[5] = {0, 1, 3, 3, 7};
  // Every stage is checked before the first merge, so a failure leaves the histories and the
  // output as they were.
  for (int32_t s = 0; s < 3; ++s) {
    if ((kStagesUsed[mode] >> s & 1) != 0 && !WmspStageUsable(&state->stage[s])) return WMA_E_FAIL;
  }
  float low[320], high[320];
  switch (mode) {
    case 1:
      WmspMergeTwo(&state->stage[0], bands[0], bands[1], n / 2, out);
      break;
    case 2:
      // The higher-numbered band goes in first, which flips the sign of the difference samples
      // compared with the order used for the low half. The result is half the output length and
      // must exist before the final merge.
      WmspMergeTwo(&state->stage[1], bands[2], bands[1], n / 4, high);
      WmspMergeTwo(&state->stage[0], bands[0], high, n / 2, out);
      break;
    case 3:
      // Here stage 0 does the inner merge and stage 1 the final one, the reverse of mode 2, so a
      // history left by one mode does not fit the other.
      WmspMergeTwo(&state->stage[0], bands[0], bands[1], n / 4, low);
      WmspMergeTwo(&state->stage[1], low, bands[2], n / 2, out);
      break;
    default:
      WmspMergeTwo(&state->stage[2], bands[3], bands[2], n / 4, high);
      WmspMergeTwo(&state->stage[1], bands[0], bands[1], n / 4, low);
      WmspMergeTwo(&state->stage[0], low, high, n / 2, out);
      break;
  }
  return WMA_OK;
}
