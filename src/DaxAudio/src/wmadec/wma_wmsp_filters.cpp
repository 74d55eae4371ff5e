/*
 * Converts spectral pairs to prediction coefficients, runs them as recursive and feed-forward
 * filters, and builds two postfilters from those parts. The pitch postfilter mixes the history's
 * block with itself one lag earlier, runs the all-pole filter and then shifts the history, so a
 * new block must be written before the next call. The spectral postfilter designs 16 taps from the
 * coefficients by way of a 128-point FFT, applies them with the inverse filter and matches the
 * level to a reference. Filter memories, gain and tilt carry over between calls in the caller's
 * state.
 */
#include "wma_wmsp_filters.h"

#include <math.h>

#include "wma_result.h"
#include "wma_wmsp_fft.h"

namespace {

// (1 - 2 c z^-1 + z^-2) products over c[0..m-1]: 2m + 1 coefficients.
void WmspExpandPairs(const float* c, int32_t m, float* poly) {
  poly[0] = 1.0f;
  for (int32_t k = 1; k <= 2 * m; ++k) poly[k] = 0.0f;
  for (int32_t i = 0; i < m; ++i) {
    float b = -2.0f * c[i];
    int32_t top = 2 * (i + 1);
    // Running k downwards lets the product grow in place, since poly[k - 1] and poly[k - 2] still
    // belong to the previous product. With m = 1 and c = 0.5 the result is 1, -1, 1.
    for (int32_t k = top; k >= 1; --k) {
      float v = poly[k] + b * poly[k - 1];
      if (k >= 2) v += poly[k - 2];
      poly[k] = v;
    }
  }
}

}  // namespace

void wma_wmsp_lsf_to_lpc(const float* lsf, float* coefficients, int32_t order) {
  // Orders outside 2 to 16 also write nothing; the local arrays hold at most m = 8 pairs.
  if (order < 2 || order > 16 || (order & 1) != 0) return;
  int32_t m = order / 2;
  float cp[8], cq[8];
  for (int32_t i = 0; i < m; ++i) {
    cp[i] = static_cast<float>(cos(static_cast<double>(6.2831855f * lsf[2 * i])));
    cq[i] = static_cast<float>(cos(static_cast<double>(6.2831855f * lsf[2 * i + 1])));
  }
  float p[17], q[17];
  WmspExpandPairs(cp, m, p);
  WmspExpandPairs(cq, m, q);
  // P'(z) = P(z)(1 + z^-1), Q'(z) = Q(z)(1 - z^-1); A = (P' + Q') / 2, whose
  // upper half mirrors the lower one (P' symmetric, Q' antisymmetric).
  for (int32_t i = 0; i < m; ++i) {
    // For order 2 with lsf 1/6 and 1/3, cp is 0.5 and cq is -0.5, so p is 1, -1, 1 and q is 1, 1,
    // 1; both coefficients come out 0 up to rounding, a flat filter.
    float pp = p[i + 1] + p[i];
    float qq = q[i + 1] - q[i];
    coefficients[i] = (pp + qq) / 2;
    coefficients[order - 1 - i] = (pp - qq) / 2;
  }
}

void wma_wmsp_interp_vector(float* out, const float* a, const float* b, int32_t n, float t) {
  for (int32_t i = 0; i < n; ++i) out[i] = fmaf(t, b[i], a[i] * (1.0f - t));
}

void wma_wmsp_weight_lpc(float* out, const float* in, int32_t n, float g) {
  if (n > 20) n = 20;
  float power = g;
  for (int32_t k = 0; k < n; ++k) {
    out[k] = in[k] * power;
    power *= g;
  }
}

float* wma_wmsp_synth_filter(float* out, const float* in, const float* coefficients, float* memory, int32_t n,
                             int32_t order, int32_t load, int32_t save) {
  // Without load, the order samples already lying before out act as the filter memory, so
  // consecutive blocks in one buffer simply continue.
  if (load != 0) {
    for (int32_t k = 0; k < order; ++k) out[-1 - k] = memory[k];
  }
  for (int32_t i = 0; i < n; ++i) {
    float y = in[i];
    for (int32_t j = order; j >= 1; --j) y = fmaf(-coefficients[j - 1], out[i - j], y);
    out[i] = y;
  }
  if (save != 0) {
    // For n below order this reaches back into the samples before out, so the older memory is
    // kept.
    for (int32_t k = 0; k < order; ++k) memory[k] = out[n - 1 - k];
  }
  return out + n - 1;
}

int32_t wma_wmsp_inverse_filter(float* out, const float* in, const float* coefficients, float* memory, int32_t n,
                                int32_t order) {
  if (n < 0 || order < 0 || n + order > 1044) return WMA_E_INVALIDARG;
  float work[1044];
  // The inputs are copied behind the memory because each output needs earlier unfiltered inputs,
  // which an in-place call would already have overwritten.
  float* x = work + order;
  for (int32_t k = 0; k < order; ++k) x[-1 - k] = memory[k];
  for (int32_t i = 0; i < n; ++i) x[i] = in[i];
  for (int32_t i = 0; i < n; ++i) {
    float y = x[i];
    for (int32_t j = 1; j <= order; ++j) y = fmaf(coefficients[j - 1], x[i - j], y);
    out[i] = y;
  }
  for (int32_t k = 0; k < order && k < n + order; ++k) memory[k] = x[n - 1 - k];
  return WMA_OK;
}

int32_t wma_wmsp_pitch_postfilter(float* out, const float* coefficients, WmaVoiceResidualHistory* history,
                                  int16_t lag, int16_t n, int32_t order, uint16_t minlag, uint16_t maxlag) {
  if (out == nullptr || history == nullptr || coefficients == nullptr || order < 2 || order > 16 || n < 1 ||
      n > kWmspMaxBlock || maxlag > kWmspMaxLag)
    return WMA_E_INVALIDARG;
  const float* x = wma_wmsp_history_block(history);
  int32_t from = lag - 3 > minlag ? lag - 3 : minlag;
  int32_t to = lag + 3 < maxlag ? lag + 3 : maxlag;
  // Lags reach back at most maxlag + 8 samples, the past field's length.
  if (from < 1) from = 1;
  // Only a positive correlation can replace the given lag; if none is found, best stays 0 and the
  // gain below becomes 0.
  float best = 0.0f;
  int32_t bestLag = lag;
  for (int32_t d = from; d <= to; ++d) {
    float c = 0.0f;
    for (int32_t i = 0; i < n; ++i) c = fmaf(x[i], x[i - d], c);
    if (c > best) {
      best = c;
      bestLag = d;
    }
  }
  // Keeps x[i - bestLag] inside the past field even when the given lag is out of range and the
  // search found nothing.
  if (bestLag < 1 || bestLag > kWmspMaxLag + 8) bestLag = from <= to ? from : 1;
  float energy = 0.0f;
  for (int32_t i = 0; i < n; ++i) energy = fmaf(x[i - bestLag], x[i - bestLag], energy);
  float g, k;
  if (best * energy == 0.0f || best < 0.0f) {
    g = 0.0f;
    k = 1.0f;
  } else if (best > energy) {
    g = 0.6f;
    k = 0.625f;
  } else {
    // k = 1 / (1 + g) holds the level of a periodic signal. A ratio best / energy of 0.5 gives g =
    // 0.3 and k of about 0.77; ratios above 1 are capped at g = 0.6.
    g = 0.6f * best / energy;
    k = static_cast<float>(1.0 / (1.0 + static_cast<double>(g)));
  }
  float work[16 + kWmspMaxBlock];
  float* y = work + order;
  for (int32_t i = 0; i < n; ++i) y[i] = fmaf(g, x[i - bestLag], x[i]) * k;
  wma_wmsp_synth_filter(y, y, coefficients, history->synthesisMemory, n, order, 1, 1);
  for (int32_t i = 0; i < n; ++i) out[i] = y[i];
  int32_t keep = maxlag + 8;
  float* block = wma_wmsp_history_block(history);
  // The regions overlap whenever keep exceeds n, hence memmove. The newest keep samples end up
  // just before block.
  __builtin_memmove(block - keep, block + n - keep, static_cast<uint32_t>(keep) * sizeof(float));
  return WMA_OK;
}

namespace {

// g and h form the factor g + h z^-1 applied to A(z), envelopeScale multiplies the log power,
// exponent and level shape the curve, clip limits it relative to its mean, and tilt is multiplied
// by the curve's range.
struct WmspPostfilterMode {
  float g, h, envelopeScale, exponent, level, clip, tilt;
};

const WmspPostfilterMode kWmspPostfilterModes[8] = {
    {1, 0, 1, 0.125f, 0.5f, 1.1f, 0},       {1, 0, 1, 0.125f, 0.5f, 1.1f, 0},
    {1, 0, 1, 0.125f, 0.5f, 1.1f, 0},       {1, 0, 1, 0.125f, 1.0f, 0.9f, 0},
    {1, 0, 1, 0.135f, 1.0f, 0.95f, 0},      {4, 3, 0.5f, 0.2f, 0.5f, 1.1f, -0.1f},
    {4, 3, 0.5f, 0.2f, 0.375f, 1.1f, -0.02f}, {4, 3, 0.5f, 0.125f, 0.25f, 1.135f, -0.02f},
};

double WmspLogPower(double power) { return power > 0.0 ? log(power) : -30.0; }

}  // namespace

int32_t wma_wmsp_spectral_postfilter(const float* reference, float* signal, const float* coefficients,
                                     WmaVoicePostfilterState* state, int32_t n, int32_t order, int32_t mode) {
  if (reference == nullptr || signal == nullptr || coefficients == nullptr || state == nullptr || order < 2 ||
      order > 16 || mode < 0 || mode > 7 || n < 0 || n > 1044 - 16)
    return WMA_E_INVALIDARG;
  const WmspPostfilterMode& row = kWmspPostfilterModes[mode];
  const float* a = coefficients;
  float b[130];
  for (int32_t k = 0; k < 130; ++k) b[k] = 0.0f;
  b[0] = row.g;
  // b becomes (g + h z^-1) A(z), which has order + 2 coefficients; the zeros after them pad it to
  // the 128-point transform.
  b[1] = row.g * a[0] + row.h;
  for (int32_t k = 2; k <= order; ++k) b[k] = row.g * a[k - 1] + row.h * a[k - 2];
  b[order + 1] = row.h * a[order - 1];
  wma_wmsp_rfft(b, 7);

  float level[65];
  level[0] = static_cast<float>(b[0] != 0.0f ? 2.0 * log(fabs(static_cast<double>(b[0]))) : -30.0);
  level[64] = static_cast<float>(b[128] != 0.0f ? 2.0 * log(fabs(static_cast<double>(b[128]))) : -30.0);
  for (int32_t k = 1; k < 64; ++k) {
    float re = b[2 * k], im = b[2 * k + 1];
    level[k] = static_cast<float>(WmspLogPower(static_cast<double>(re * re + im * im)));
  }
  float top = -30.0f, bottom = 30.0f;
  for (int32_t k = 0; k < 65; ++k) {
    // Negating the log power turns the response of A(z) into that of 1/A(z), so peaks of the
    // envelope become high levels.
    level[k] = -(level[k] * row.envelopeScale);
    if (level[k] > top) top = level[k];
    if (level[k] < bottom) bottom = level[k];
  }
  float range = top - bottom;
  float sum = 0.0f;
  for (int32_t k = 0; k < 65; ++k) {
    // A flat envelope (no range) gives a zero level everywhere; the power
    // below would be undefined for a negative value.
    if (range != 0.0f) {
      // The curve is mapped to 0.1..1.1 before the power. In mode 0 a range of 10 yields levels
      // from about 3.75 to 5.06.
      level[k] = (level[k] - bottom) / range + 0.1f;
      level[k] = (row.level * range) * static_cast<float>(pow(static_cast<double>(level[k]), row.exponent));
    } else {
      level[k] = 0.0f;
    }
    sum += level[k];
  }
  float mean = sum * 0.015384615f;
  float threshold = mean * row.clip;
  float lowest = 30.0f;
  for (int32_t k = 0; k < 65; ++k) {
    if (level[k] > threshold) level[k] = threshold;
    if (level[k] < lowest) lowest = level[k];
  }
  bool tilted = mode >= 5;
  if (tilted && lowest > 0.75f) {
    for (int32_t k = 0; k < 65; ++k) level[k] = level[k] - lowest + 0.75f;
  }
  for (int32_t k = 0; k < 65; ++k) {
    b[2 * k] = static_cast<float>(exp(static_cast<double>(level[k])));
    b[2 * k + 1] = 0.0f;
  }
  wma_wmsp_irfft(b, 7);
  // The spectrum is real, so the inverse transform gives a symmetric sequence; its lags 1 to 16
  // relative to lag 0 become the filter taps.
  for (int32_t i = 0; i < 16; ++i) state->coefficients[i] = b[0] != 0.0f ? b[i + 1] / b[0] : 0.0f;

  wma_wmsp_inverse_filter(signal, signal, state->coefficients, state->history, n, 16);
  if (tilted) {
    float u = range * row.tilt;
    float previous = state->tilt;
    for (int32_t i = 0; i < n; ++i) {
      // previous is the last output, so this is a one-pole smoother with unit gain at DC. In mode
      // 5 a range of 2 gives u = -0.2, hence 0.8 x + 0.2 previous.
      signal[i] = (1.0f + u) * signal[i] - u * previous;
      previous = signal[i];
    }
    state->tilt = previous;
  }
  float q = wma_wmsp_abs_ratio(reference, signal, n);
  float gain = state->gain;
  for (int32_t i = 0; i < n; ++i) {
    // The gain moves 1% of the way to q per sample, covering about 63% of a step in 100 samples,
    // which avoids jumps at block edges.
    gain = 0.99f * gain + 0.01f * q;
    signal[i] *= gain;
  }
  state->gain = gain;
  return WMA_OK;
}

float wma_wmsp_abs_ratio(const float* a, const float* b, int32_t n) {
  float sa = 0.0f, sb = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sa += fabsf(a[i]);
    sb += fabsf(b[i]);
  }
  return sb > 0.0f ? sa / sb : 0.0f;
}

void wma_wmsp_autocorr(const float* signal, float* out, int32_t lags, int32_t n, const float* lagWindow,
                       const float* window) {
  float w[1044];
  if (n > 1044) n = 1044;
  for (int32_t i = 0; i < n; ++i) w[i] = signal[i] * window[i];
  // Lags of n or more have no overlapping samples and give 0.
  for (int32_t k = 0; k < lags; ++k) {
    float sum = 0.0f;
    for (int32_t i = 0; i + k < n; ++i) sum += w[i] * w[i + k];
    out[k] = sum * lagWindow[k];
  }
}
