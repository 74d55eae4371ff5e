/*
 * Turns quantised line-spectral-pair codes into a fixed-point spectral envelope. The codes select
 * factors that build two polynomials, whose half sum gives the prediction coefficients; the power
 * of the prediction polynomial at each bin then goes through a table-driven inverse fourth root
 * into the channel's envelope buffer. When the subframe size changes, that buffer can be stretched
 * or thinned in place instead of being computed again. The root tables are the only global state
 * and are built once, on first use.
 */
#include "wma_lpc_envelope.h"

#include <math.h>
#include <pthread.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_geometry.h"
#include "wma_result.h"

namespace {

// T[k] = (1 + k/256)^(-1/4) x 2^32 (T[0] held just below 2^32) and
// S[k] = 2^(13 + (k - 2)/4): the mantissa and exponent parts of the
// inverse fourth root.
uint32_t g_rootMantissa[257];
uint32_t g_rootScale[65];
pthread_once_t g_rootOnce = PTHREAD_ONCE_INIT;

void BuildRootTables() {
  for (int k = 0; k <= 256; ++k) {
    double v = floor(pow(1.0 + k / 256.0, -0.25) * 4294967296.0);
    // For k = 0 the value is exactly 2^32, one more than 32 bits can hold, hence the clamp.
    g_rootMantissa[k] = v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  }
  for (int k = 0; k <= 64; ++k) g_rootScale[k] = static_cast<uint32_t>(floor(pow(2.0, 13.0 + (k - 2) / 4.0)));
}

const int32_t kOne27 = 1 << 27;
const double kPi = 3.14159265358979323846;

// Each square is at most 2^62, so the unsigned sum is at most 2^63; a signed sum could overflow
// there.
inline uint64_t Power(int32_t re, int32_t im) {
  return static_cast<uint64_t>(static_cast<int64_t>(re) * re) + static_cast<uint64_t>(static_cast<int64_t>(im) * im);
}

// p <- p x (1 + f z^-1 + z^-2) over a polynomial of degree n (Q27 terms,
// f in Q30); the result has degree n + 2.
void MultiplyFactor(int32_t* p, int32_t n, int32_t f) {
  // Runs from the top down because the product replaces p in place: p[i - 1] and p[i - 2] must
  // still be the old terms. Entries above n are not read before they are written, but p needs room
  // for n + 3 terms.
  for (int32_t i = n + 2; i >= 0; --i) {
    int32_t v = i <= n ? p[i] : 0;
    if (i >= 1 && i - 1 <= n) v = wma_add32(v, wma_mul_q30(f, p[i - 1]));
    if (i >= 2) v = wma_add32(v, p[i - 2]);
    p[i] = v;
  }
}

}  // namespace

int32_t wma_rec_lsp_polynomials(const WmaCore* core, const uint8_t* codes, int32_t* p, int32_t* q, int32_t order) {
  if (order != WMA_LPC_ORDER) return WMA_E_INVALIDARG;
  if (!core->lspCodebook) return WMA_E_UNSUPPORTED;
  int32_t f[WMA_LPC_ORDER];
  for (int32_t k = 0; k < WMA_LPC_ORDER; ++k)
    f[k] = core->lspCodebook[k * WMA_LSP_CODEBOOK_ROW + (codes[k] & (WMA_LSP_CODEBOOK_ROW - 1))];
  // P starts as 1 + z^-1 and takes the five even-indexed factors, degree 1 to 11. Q starts as its
  // first odd-indexed factor, with f[1] moved from Q30 to Q27, and takes the other four, degree 2
  // to 10.
  int32_t P[12] = {kOne27, kOne27};
  int32_t Q[12] = {kOne27, wma_asr32(f[1], 3), kOne27};
  int32_t degree = 1;
  for (int32_t k = 0; k < WMA_LPC_ORDER; k += 2, degree += 2) MultiplyFactor(P, degree, f[k]);
  degree = 2;
  for (int32_t k = 3; k < WMA_LPC_ORDER; k += 2, degree += 2) MultiplyFactor(Q, degree, f[k]);
  // Q x (1 - z^-1), degree 10 to 11.
  for (int32_t i = 11; i >= 1; --i) Q[i] = wma_sub32(Q[i], Q[i - 1]);
  // Five terms are enough, since P[11 - i] = P[i] and Q[11 - i] = -Q[i].
  for (int32_t i = 0; i < 5; ++i) {
    p[i] = P[i + 1];
    q[i] = Q[i + 1];
  }
  return WMA_OK;
}

int32_t wma_rec_lsp_to_lpc(const WmaCore* core, const uint8_t* codes, int32_t* coefficients, int32_t order) {
  int32_t p[5], q[5];
  int32_t result = wma_rec_lsp_polynomials(core, codes, p, q, order);
  if (result < 0) return result;
  // A(z) = (P(z) + Q(z)) / 2; c holds its negated coefficients.
  for (int32_t k = 0; k < 5; ++k) {
    // Halving before adding keeps the sums within 32 bits. Coefficient 9 - k comes from the same
    // pair with the sign of q flipped, by the symmetry of P and Q.
    int32_t hp = wma_asr32(p[k], 1), hq = wma_asr32(q[k], 1);
    coefficients[k] = wma_sub32(-hp, hq);
    coefficients[9 - k] = wma_sub32(hq, hp);
  }
  return WMA_OK;
}

// p is the position of the leading one and x the 32 bits below it; the top 8 bits of x pick a
// table entry and the rest interpolate. For s = 2^50, p is 50, the mantissa 0xFFFFFFFF and the
// scale S[34] = 2^21, giving 2097151, just under 1.0 in Q21. The early return keeps p at 20 or
// more, so 84 - p stays within 21 to 64.
uint32_t wma_rec_inverse_fourth_root(uint64_t s) {
  if (s < (1ull << 20)) return 0xFFFFFFFFu;
  pthread_once(&g_rootOnce, BuildRootTables);
  const uint32_t p = 63u - static_cast<uint32_t>(__builtin_clzll(s));
  const uint32_t x = static_cast<uint32_t>((s << (64u - p)) >> 32);
  const uint32_t i = x >> 24, u = x << 8;
  const uint32_t* T = g_rootMantissa;
  uint32_t mantissa = T[i] - static_cast<uint32_t>((static_cast<uint64_t>(u) * (T[i] - T[i + 1])) >> 32);
  return static_cast<uint32_t>((static_cast<uint64_t>(mantissa) * g_rootScale[84u - p]) >> 32);
}

int32_t wma_rec_compute_lpc_envelope(const WmaCore* core, const int32_t* coefficients, WmaChannel* channel) {
  const int32_t coded = channel->geometry.codedSize;
  if (coded < 1) return WMA_E_FAIL;
  const bool bySubframe = core->version >= 3 || (core->encodeOptions & 0x20u);
  const int32_t n = bySubframe ? coded : static_cast<int32_t>(core->frameSize);
  uint32_t* env = channel->envelope;
  if (!env || n < 4 || (n & 3) || n > static_cast<int32_t>(core->frameSize) || coded > n) return WMA_E_FAIL;

  // A(z)'s coefficients in Q25.
  int32_t x[WMA_LPC_ORDER + 1];
  x[0] = 1 << 25;
  // Going from Q27 to Q25 makes the squared sums Q50, the format the inverse root expects.
  for (int32_t k = 1; k <= WMA_LPC_ORDER; ++k) x[k] = -wma_asr32(coefficients[k - 1], 2);

  // Bins i, N/2 - i, N/2 + i and N - i share the powers of e^(-j pi i / N)
  // up to signs and a swap: sums of the terms by k mod 4 serve all four.
  const int32_t half = n / 2, quarter = n / 4;
  const double step = kPi / n;
  // For n = 8, i = 0 fills bins 0 and 4, i = 1 fills 1, 7, 5 and 3, and i = 2 fills 2 and 6. The
  // conditions on i keep env[n] from being written and a bin from being computed twice.
  for (int32_t i = 0; i <= quarter; ++i) {
    const int32_t c1 = static_cast<int32_t>(lrint(cos(step * i) * 1073741824.0));
    const int32_t s1 = static_cast<int32_t>(lrint(sin(step * i) * 1073741824.0));
    int32_t a[4] = {x[0], 0, 0, 0}, b[4] = {0, 0, 0, 0};
    int32_t ck = c1, sk = s1;  // cos and sin of k pi i / N, Q30
    for (int32_t k = 1; k <= WMA_LPC_ORDER; ++k) {
      a[k & 3] = wma_add32(a[k & 3], wma_mul_q30(x[k], ck));
      b[k & 3] = wma_add32(b[k & 3], wma_mul_q30(x[k], sk));
      // Rotates the angle by one more step; nc waits because the new sine still needs the old
      // cosine.
      const int32_t nc = wma_sub32(wma_mul_q30(ck, c1), wma_mul_q30(sk, s1));
      sk = wma_add32(wma_mul_q30(sk, c1), wma_mul_q30(ck, s1));
      ck = nc;
    }
    const int32_t sa = wma_add32(wma_add32(a[0], a[1]), wma_add32(a[2], a[3]));
    const int32_t sb = wma_add32(wma_add32(b[0], b[1]), wma_add32(b[2], b[3]));
    const int32_t da = wma_add32(wma_sub32(a[0], a[1]), wma_sub32(a[2], a[3]));
    const int32_t db = wma_add32(wma_sub32(b[0], b[1]), wma_sub32(b[2], b[3]));
    env[i] = wma_rec_inverse_fourth_root(Power(sa, sb));
    if (i > 0) env[n - i] = wma_rec_inverse_fourth_root(Power(da, db));
    if (i < quarter) {
      // N/2 + i: (A0 - A2) + (B3 - B1), (A3 - A1) - (B0 - B2);
      // N/2 - i: (A0 - A2) - (B3 - B1), (A3 - A1) + (B0 - B2).
      const int32_t ha = wma_sub32(a[0], a[2]), hb = wma_sub32(b[0], b[2]);
      const int32_t ua = wma_sub32(a[3], a[1]), vb = wma_sub32(b[3], b[1]);
      env[half + i] = wma_rec_inverse_fourth_root(Power(wma_add32(ha, vb), wma_sub32(ua, hb)));
      if (i > 0) env[half - i] = wma_rec_inverse_fourth_root(Power(wma_sub32(ha, vb), wma_add32(ua, hb)));
    }
  }
  uint32_t largest = 0;
  for (int32_t i = 0; i < coded; ++i) largest = env[i] > largest ? env[i] : largest;
  channel->envelopeMax = largest;
  return largest ? WMA_OK : WMA_E_FAIL;
}

int32_t wma_rec_resize_envelope(const WmaCore* core, WmaChannel* channel) {
  const WmaSubframeLayout* layout = &channel->geometry.layouts[0];
  const int32_t cur = wma_layout_size(layout, channel->subframeIndex);
  const int32_t prev = wma_layout_size(layout, channel->subframeIndex - 1);
  const int32_t n = channel->geometry.codedSize;
  const int32_t capacity = static_cast<int32_t>(core->frameSize);
  uint32_t* env = channel->envelope;
  if (cur == prev || n < 1) return WMA_OK;
  if (!env || cur < 1 || prev < 1 || cur > capacity || prev > capacity || n > capacity) return WMA_E_CORRUPT;
  // Growing in place has to run backwards, so that env[j] is read before its slot is overwritten:
  // with r = 2 and n = 8, env[3] fills 7 and 6 first.
  if (prev < cur) {
    const int32_t r = cur / prev;
    for (int32_t j = n / r - 1; j >= 0; --j)
      for (int32_t t = r - 1; t >= 0; --t) env[r * j + t] = env[j];
  } else {
    const int32_t r = prev / cur;
    // The last read is at r * (n - 1), which must lie inside the buffer. Thinning runs forwards,
    // as each source index is at or beyond its target.
    if (static_cast<int64_t>(r) * (n - 1) >= capacity) return WMA_E_CORRUPT;
    for (int32_t j = 0; j < n; ++j) env[j] = env[r * j];
  }
  return WMA_OK;
}
