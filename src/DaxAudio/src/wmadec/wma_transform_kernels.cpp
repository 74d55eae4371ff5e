// The FFT's butterfly passes. The vector forms rest on one identity: for a
// 64-bit product sum p and a 32-bit word a, the low 32 bits of
// (a + (p >> 30)) >> 1 are (a >> 1) + (p >> 31) + (a & bit 30 of p), and of
// (a - (p >> 30)) >> 1 they are (a >> 1) - (p >> 31) - (~a & bit 30 of p),
// all wrapping on 32 bits. So only bits 30 to 62 of each product sum are
// needed, which a narrowing shift takes out, and the halving adds run on
// 32-bit lanes, four or eight of them at a time, giving the portable form's
// words exactly.

#include "wma_transform_kernels.h"

#include <pthread.h>
#include <string.h>

#include "wma_transforms.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define WMA_FFT_HAVE_AVX2 1
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define WMA_FFT_HAVE_NEON 1
#endif

namespace {

// The low 32 bits (modular on every compiler this builds with).
inline int32_t NarrowPair(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Signed right shifts are arithmetic on every compiler this builds with
// (implementation-defined, never undefined).
void PortableHalvingPairs(int32_t* a, int32_t* b, const int32_t* t, int32_t count) {
  for (int32_t k = 0; k < 2 * count; k += 2) {
    int64_t tr = t[k], ti = t[k + 1], ur = b[k], ui = b[k + 1];
    int64_t xr = (ur * tr - ui * ti) >> 30;
    int64_t xi = (ur * ti + ui * tr) >> 30;
    int64_t ar = a[k], ai = a[k + 1];
    a[k] = NarrowPair((ar + xr) >> 1);
    a[k + 1] = NarrowPair((ai + xi) >> 1);
    b[k] = NarrowPair((ar - xr) >> 1);
    b[k + 1] = NarrowPair((ai - xi) >> 1);
  }
}

void PortableDifferencePairs(int32_t* a, int32_t* b, const int32_t* t, int32_t count, int32_t conjugate) {
  for (int32_t k = 0; k < 2 * count; k += 2) {
    int64_t wr = t[k], wi = conjugate ? -static_cast<int64_t>(t[k + 1]) : t[k + 1];
    int64_t ar = a[k] >> 1, ai = a[k + 1] >> 1, cr = b[k] >> 1, ci = b[k + 1] >> 1;
    a[k] = NarrowPair(ar + cr);
    a[k + 1] = NarrowPair(ai + ci);
    int64_t dr = ar - cr, di = ai - ci;
    b[k] = NarrowPair((dr * wr - di * wi) >> 30);
    b[k + 1] = NarrowPair((dr * wi + di * wr) >> 30);
  }
}

inline int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// (a + b) / 2 and (a - b) / 2 on 33 bits.
inline int32_t HalfSum(int32_t a, int32_t b) { return NarrowPair((static_cast<int64_t>(a) + b) >> 1); }
inline int32_t HalfDiff(int32_t a, int32_t b) { return NarrowPair((static_cast<int64_t>(a) - b) >> 1); }

// The halving step with the twiddle 1 and with -i (t b = (b.im, -b.re)),
// where the Q30 product gives b's words unchanged.
inline void HalvingByOne(int32_t* a, int32_t* b) {
  int32_t ar = a[0], ai = a[1], br = b[0], bi = b[1];
  a[0] = HalfSum(ar, br);
  a[1] = HalfSum(ai, bi);
  b[0] = HalfDiff(ar, br);
  b[1] = HalfDiff(ai, bi);
}
inline void HalvingByMinusI(int32_t* a, int32_t* b) {
  int32_t ar = a[0], ai = a[1], br = b[0], bi = b[1];
  a[0] = HalfSum(ar, bi);
  a[1] = HalfDiff(ai, br);
  b[0] = HalfDiff(ar, bi);
  b[1] = HalfSum(ai, br);
}

void PortableFirstStages(int32_t* out, const int32_t* in, const uint16_t* reversal, int32_t n,
                         const int32_t* twiddles8) {
  for (int32_t b = 0; b < n; b += 8) {
    int32_t* x = out + 2 * b;
    for (int32_t j = 0; j < 8; j += 2) {
      const int32_t* p = in + 2 * reversal[b + j];
      const int32_t* q = in + 2 * reversal[b + j + 1];
      x[2 * j] = Add32(p[0], q[0]);
      x[2 * j + 1] = Add32(p[1], q[1]);
      x[2 * j + 2] = Sub32(p[0], q[0]);
      x[2 * j + 3] = Sub32(p[1], q[1]);
    }
    for (int32_t blk = 0; blk < 8; blk += 4) {
      int32_t* p = x + 2 * blk;
      HalvingByOne(p, p + 4);
      HalvingByMinusI(p + 2, p + 6);
    }
    PortableHalvingPairs(x, x + 8, twiddles8, 4);
  }
}

void PortableLastStages(int32_t* data, int32_t n, int32_t conjugate) {
  for (int32_t i = 0; i < n; i += 4) {
    int32_t* x = data + 2 * i;
    int32_t ar = x[0] >> 1, ai = x[1] >> 1, cr = x[4] >> 1, ci = x[5] >> 1;
    int32_t br = x[2] >> 1, bi = x[3] >> 1, er = x[6] >> 1, ei = x[7] >> 1;
    // Halved inputs have 31 bits: sums and differences fit 32.
    int32_t s0r = ar + cr, s0i = ai + ci, d0r = ar - cr, d0i = ai - ci;
    int32_t s1r = br + er, s1i = bi + ei, d1r = br - er, d1i = bi - ei;
    int32_t r1r = conjugate ? -d1i : d1i, r1i = conjugate ? d1r : -d1r;
    x[0] = Add32(s0r, s1r);
    x[1] = Add32(s0i, s1i);
    x[2] = Sub32(s0r, s1r);
    x[3] = Sub32(s0i, s1i);
    x[4] = Add32(d0r, r1r);
    x[5] = Add32(d0i, r1i);
    x[6] = Sub32(d0r, r1r);
    x[7] = Sub32(d0i, r1i);
  }
}

void PortablePreRotation(int32_t* x, int32_t n, int32_t first, int32_t count, const int32_t* t1, const int32_t* t2) {
  for (int32_t j = 0; j < count; ++j) {
    int32_t k = first + j;
    int32_t tw[4] = {t1[2 * j], t1[2 * j + 1], t2[2 * j], t2[2 * j + 1]};
    int32_t u[4] = {x[2 * k], x[n - 1 - 2 * k], x[n - 2 - 2 * k], x[2 * k + 1]};
    wma_dsp_cmul2_q31(x + 2 * k, x + n - 2 - 2 * k, tw, u);
  }
}

inline uint32_t WordMagnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

uint32_t PortablePostRotation(int32_t* x, int32_t n, int32_t first, int32_t count, const int32_t* turns) {
  uint32_t peak = 0;
  for (int32_t j = 0; j < count; ++j) {
    int32_t k = first + j;
    int32_t tw[4] = {turns[2 * j], turns[2 * j + 1], turns[2 * j + 2], turns[2 * j + 3]};
    int32_t u[4] = {x[2 * k], x[2 * k + 1], x[n - 2 - 2 * k], x[n - 1 - 2 * k]};
    wma_dsp_cmul2_conj_q31(x + 2 * k, x + n - 2 - 2 * k, tw, u);
    peak |= WordMagnitude(x[2 * k + 1]) | WordMagnitude(x[n - 2 - 2 * k]);
  }
  return peak;
}

const WmaTransformKernels kPortableKernels = {
    PortableHalvingPairs, PortableDifferencePairs, PortableFirstStages, nullptr,  nullptr,
    PortableLastStages,   PortablePreRotation,     PortablePostRotation, "portable"};

#ifdef WMA_FFT_HAVE_AVX2
// Four complex points a register: real parts in the even 32-bit lanes, so
// that the signed 32 x 32 -> 64 multiply (which reads the even lanes) takes
// the real parts directly and the imaginary parts after a pair swap.

// (re x tr - im x ti, re x ti + im x tr) of four points as 64-bit lanes.
__attribute__((target("avx2"))) inline void Avx2Rotate(__m256i u, __m256i t, __m256i* pr, __m256i* pi) {
  __m256i us = _mm256_shuffle_epi32(u, 0xB1);
  __m256i ts = _mm256_shuffle_epi32(t, 0xB1);
  *pr = _mm256_sub_epi64(_mm256_mul_epi32(u, t), _mm256_mul_epi32(us, ts));
  *pi = _mm256_add_epi64(_mm256_mul_epi32(u, ts), _mm256_mul_epi32(us, t));
}

// The halving step of four points: a + tb and a - tb, each halved.
__attribute__((target("avx2"))) inline void Avx2Halving(__m256i a, __m256i b, __m256i t, __m256i* sum,
                                                       __m256i* diff) {
  const __m256i one = _mm256_set1_epi32(1);
  __m256i pr, pi;
  Avx2Rotate(b, t, &pr, &pi);
  // Bits 31..62 and bit 30 of each sum, back in (real, imaginary) order.
  __m256i high = _mm256_blend_epi32(_mm256_srli_epi64(pr, 31), _mm256_slli_epi64(pi, 1), 0xAA);
  __m256i low = _mm256_and_si256(_mm256_blend_epi32(_mm256_srli_epi64(pr, 30), _mm256_slli_epi64(pi, 2), 0xAA), one);
  __m256i half = _mm256_srai_epi32(a, 1);
  *sum = _mm256_add_epi32(_mm256_add_epi32(half, high), _mm256_and_si256(a, low));
  *diff = _mm256_sub_epi32(_mm256_sub_epi32(half, high), _mm256_andnot_si256(a, low));
}

// (re x tr + im x ti, im x tr - re x ti): the product by the conjugate.
__attribute__((target("avx2"))) inline void Avx2RotateConjugate(__m256i u, __m256i t, __m256i* pr, __m256i* pi) {
  __m256i us = _mm256_shuffle_epi32(u, 0xB1);
  __m256i ts = _mm256_shuffle_epi32(t, 0xB1);
  *pr = _mm256_add_epi64(_mm256_mul_epi32(u, t), _mm256_mul_epi32(us, ts));
  *pi = _mm256_sub_epi64(_mm256_mul_epi32(us, t), _mm256_mul_epi32(u, ts));
}

__attribute__((target("avx2"))) void Avx2HalvingPairs(int32_t* a, int32_t* b, const int32_t* t, int32_t count) {
  for (int32_t k = 0; k < 2 * count; k += 8) {
    __m256i sum, diff;
    Avx2Halving(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + k)), &sum, &diff);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + k), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + k), diff);
  }
}

// The first two levels on the four points of a register: plain sums and
// differences of neighbours, then the halving step of points (0, 2) by 1 and
// (1, 3) by -i. Halving sums of 32-bit words on 33 bits come from the halves:
// (a + b) >> 1 = (a >> 1) + (b >> 1) + (a & b & 1) and
// (a - b) >> 1 = (a >> 1) - (b >> 1) - (~a & b & 1).
__attribute__((target("avx2"))) inline __m256i Avx2FirstTwoLevels(__m256i x) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i oddNegated = _mm256_setr_epi32(1, 1, -1, -1, 1, 1, -1, -1);
  __m256i y = _mm256_add_epi32(_mm256_shuffle_epi32(x, 0x44), _mm256_sign_epi32(_mm256_shuffle_epi32(x, 0xEE), oddNegated));
  __m256i a = _mm256_permute4x64_epi64(y, 0x44);  // y0 y1 y0 y1
  __m256i b = _mm256_permute4x64_epi64(y, 0xEE);  // y2 y3 y2 y3
  // -i y3 = (y3.im, -y3.re): swap the words of the second and fourth points.
  b = _mm256_blend_epi32(b, _mm256_shuffle_epi32(b, 0xB1), 0xCC);
  __m256i ah = _mm256_srai_epi32(a, 1), bh = _mm256_srai_epi32(b, 1);
  __m256i sum = _mm256_add_epi32(_mm256_add_epi32(ah, bh), _mm256_and_si256(_mm256_and_si256(a, b), one));
  __m256i diff = _mm256_sub_epi32(_mm256_sub_epi32(ah, bh), _mm256_and_si256(_mm256_andnot_si256(a, b), one));
  // Words 3 .. 6 are differences: (y1.im - y3.re), y0 - y2, (y1.re - y3.im).
  return _mm256_blend_epi32(sum, diff, 0x78);
}

// Complex point i's two words as one 8-byte word.
inline long long Point(const int32_t* data, uint32_t i) {
  long long v;
  memcpy(&v, data + 2 * i, 8);
  return v;
}

__attribute__((target("avx2"))) void Avx2FirstStages(int32_t* out, const int32_t* in, const uint16_t* reversal,
                                                   int32_t n, const int32_t* twiddles8) {
  const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(twiddles8));
  for (int32_t b = 0; b < n; b += 8) {
    const uint16_t* r = reversal + b;
    __m256i lo = _mm256_setr_epi64x(Point(in, r[0]), Point(in, r[1]), Point(in, r[2]), Point(in, r[3]));
    __m256i hi = _mm256_setr_epi64x(Point(in, r[4]), Point(in, r[5]), Point(in, r[6]), Point(in, r[7]));
    __m256i sum, diff;
    Avx2Halving(Avx2FirstTwoLevels(lo), Avx2FirstTwoLevels(hi), t, &sum, &diff);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * b), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * b + 8), diff);
  }
}

__attribute__((target("avx2"))) void Avx2DifferencePairs(int32_t* a, int32_t* b, const int32_t* t, int32_t count,
                                                       int32_t conjugate) {
  const __m256i sign = conjugate ? _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1) : _mm256_set1_epi32(1);
  for (int32_t k = 0; k < 2 * count; k += 8) {
    __m256i va = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)), 1);
    __m256i vb = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)), 1);
    __m256i vt = _mm256_sign_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + k)), sign);
    // Halved inputs have 31 bits: their difference fits 32.
    __m256i d = _mm256_sub_epi32(va, vb);
    __m256i pr, pi;
    Avx2Rotate(d, vt, &pr, &pi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + k), _mm256_add_epi32(va, vb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + k),
                        _mm256_blend_epi32(_mm256_srli_epi64(pr, 30), _mm256_slli_epi64(pi, 2), 0xAA));
  }
}

__attribute__((target("avx2"))) inline __m256i Avx2Load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void Avx2Store(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) void Avx2HalvingStagePair(int32_t* data, int32_t n, int32_t len, const int32_t* tLen,
                                                        const int32_t* tTwice) {
  int32_t h = len / 2;
  for (int32_t b = 0; b < n; b += 2 * len) {
    int32_t* p = data + 2 * b;
    for (int32_t k = 0; k < h; k += 4) {
      // Points k, k + h (first block of span len), k + len, k + len + h.
      int32_t* q0 = p + 2 * k;
      int32_t* q1 = q0 + 2 * h;
      int32_t* q2 = q0 + 2 * len;
      int32_t* q3 = q2 + 2 * h;
      __m256i t = Avx2Load(tLen + 2 * k);
      __m256i a0, a1, a2, a3, r0, r1, r2, r3;
      Avx2Halving(Avx2Load(q0), Avx2Load(q1), t, &a0, &a1);
      Avx2Halving(Avx2Load(q2), Avx2Load(q3), t, &a2, &a3);
      Avx2Halving(a0, a2, Avx2Load(tTwice + 2 * k), &r0, &r2);
      Avx2Halving(a1, a3, Avx2Load(tTwice + 2 * (k + h)), &r1, &r3);
      Avx2Store(q0, r0);
      Avx2Store(q1, r1);
      Avx2Store(q2, r2);
      Avx2Store(q3, r3);
    }
  }
}

// The decimation-in-frequency step of four points: a/2 + b/2 and
// ((a/2 - b/2) x t) >> 30.
__attribute__((target("avx2"))) inline void Avx2Difference(__m256i a, __m256i b, __m256i t, __m256i* sum,
                                                          __m256i* rotated) {
  __m256i ha = _mm256_srai_epi32(a, 1), hb = _mm256_srai_epi32(b, 1);
  __m256i pr, pi;
  Avx2Rotate(_mm256_sub_epi32(ha, hb), t, &pr, &pi);
  *sum = _mm256_add_epi32(ha, hb);
  *rotated = _mm256_blend_epi32(_mm256_srli_epi64(pr, 30), _mm256_slli_epi64(pi, 2), 0xAA);
}

__attribute__((target("avx2"))) void Avx2DifferenceStagePair(int32_t* data, int32_t n, int32_t len,
                                                           const int32_t* tLen, const int32_t* tHalf,
                                                           int32_t conjugate) {
  const __m256i sign = conjugate ? _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1) : _mm256_set1_epi32(1);
  int32_t h = len / 2, q = len / 4;
  for (int32_t b = 0; b < n; b += len) {
    int32_t* p = data + 2 * b;
    for (int32_t k = 0; k < q; k += 4) {
      // Points k, k + q, k + h, k + h + q.
      int32_t* q0 = p + 2 * k;
      int32_t* q1 = q0 + 2 * q;
      int32_t* q2 = q0 + 2 * h;
      int32_t* q3 = q2 + 2 * q;
      __m256i a0, a1, a2, a3, r0, r1, r2, r3;
      Avx2Difference(Avx2Load(q0), Avx2Load(q2), _mm256_sign_epi32(Avx2Load(tLen + 2 * k), sign), &a0, &a2);
      Avx2Difference(Avx2Load(q1), Avx2Load(q3), _mm256_sign_epi32(Avx2Load(tLen + 2 * (k + q)), sign), &a1, &a3);
      __m256i t = _mm256_sign_epi32(Avx2Load(tHalf + 2 * k), sign);
      Avx2Difference(a0, a1, t, &r0, &r1);
      Avx2Difference(a2, a3, t, &r2, &r3);
      Avx2Store(q0, r0);
      Avx2Store(q1, r1);
      Avx2Store(q2, r2);
      Avx2Store(q3, r3);
    }
  }
}

__attribute__((target("avx2"))) void Avx2LastStages(int32_t* data, int32_t n, int32_t conjugate) {
  const __m256i lowPlusHighMinus = _mm256_setr_epi32(1, 1, 1, 1, -1, -1, -1, -1);
  const __m256i oddNegated = _mm256_setr_epi32(1, 1, -1, -1, 1, 1, -1, -1);
  // The fourth point times -i (+i): its words swapped, one of them negated.
  const __m256i turn = conjugate ? _mm256_setr_epi32(1, 1, 1, 1, 1, 1, -1, 1) : _mm256_setr_epi32(1, 1, 1, 1, 1, 1, 1, -1);
  for (int32_t i = 0; i < n; i += 4) {
    __m256i h = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 2 * i)), 1);
    // s0 s1 d0 d1 of the halved points: sums of points (0, 2) and (1, 3),
    // then their differences; 31-bit halves, so nothing wraps.
    __m256i y = _mm256_add_epi32(_mm256_permute4x64_epi64(h, 0x44),
                                 _mm256_sign_epi32(_mm256_permute4x64_epi64(h, 0xEE), lowPlusHighMinus));
    y = _mm256_sign_epi32(_mm256_blend_epi32(y, _mm256_shuffle_epi32(y, 0xB1), 0xC0), turn);
    __m256i z = _mm256_add_epi32(_mm256_shuffle_epi32(y, 0x44), _mm256_sign_epi32(_mm256_shuffle_epi32(y, 0xEE), oddNegated));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + 2 * i), z);
  }
}

// Bits 31..62 of the 64-bit lanes of re and im, as (real, imaginary) words:
// the narrowing of a Q31 product sum.
__attribute__((target("avx2"))) inline __m256i Avx2NarrowQ31(__m256i re, __m256i im) {
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 31), _mm256_slli_epi64(im, 1), 0xAA);
}

// The four points of k .. k + 3 counted from the end: the words
// x[n-8-2k .. n-1-2k] with their points in reverse order.
__attribute__((target("avx2"))) inline __m256i Avx2LoadBack(const int32_t* x, int32_t n, int32_t k) {
  return _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + n - 8 - 2 * k)), 0x1B);
}
__attribute__((target("avx2"))) inline void Avx2StoreBack(int32_t* x, int32_t n, int32_t k, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + n - 8 - 2 * k), _mm256_permute4x64_epi64(v, 0x1B));
}

__attribute__((target("avx2"))) void Avx2PreRotation(int32_t* x, int32_t n, int32_t first, int32_t count,
                                                   const int32_t* t1, const int32_t* t2) {
  for (int32_t j = 0; j < count; j += 4) {
    int32_t k = first + j;
    __m256i front = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 2 * k));
    __m256i back = Avx2LoadBack(x, n, k);
    __m256i u0 = _mm256_blend_epi32(front, back, 0xAA);  // (x[2k], x[n-1-2k])
    __m256i u1 = _mm256_blend_epi32(back, front, 0xAA);  // (x[n-2-2k], x[2k+1])
    __m256i pr, pi;
    Avx2Rotate(u0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + 2 * j)), &pr, &pi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + 2 * k), Avx2NarrowQ31(pr, pi));
    Avx2Rotate(u1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t2 + 2 * j)), &pr, &pi);
    Avx2StoreBack(x, n, k, Avx2NarrowQ31(pr, pi));
  }
}

__attribute__((target("avx2"))) uint32_t Avx2PostRotation(int32_t* x, int32_t n, int32_t first, int32_t count,
                                                        const int32_t* turns) {
  const __m256i oddNegated = _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1);
  __m256i peak = _mm256_setzero_si256();
  for (int32_t j = 0; j < count; j += 4) {
    int32_t k = first + j;
    __m256i yk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 2 * k));
    __m256i ym = Avx2LoadBack(x, n, k);
    __m256i tk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(turns + 2 * j));
    __m256i tnext = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(turns + 2 * j + 2));
    __m256i ar, ai, br, bi;
    Avx2Rotate(yk, tk, &ar, &ai);              // T_k Y_k
    Avx2RotateConjugate(ym, tnext, &br, &bi);  // conj(T_(k+1)) Y_m
    __m256i outA = Avx2NarrowQ31(ar, br);
    __m256i outB = Avx2NarrowQ31(bi, ai);
    outB = _mm256_sign_epi32(outB, oddNegated);  // -Im(T_k Y_k), wrapping as the portable form does
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + 2 * k), outA);
    Avx2StoreBack(x, n, k, outB);
    peak = _mm256_or_si256(peak, _mm256_abs_epi32(_mm256_blend_epi32(outB, outA, 0xAA)));
  }
  __m128i p = _mm_or_si128(_mm256_castsi256_si128(peak), _mm256_extracti128_si256(peak, 1));
  p = _mm_or_si128(p, _mm_shuffle_epi32(p, 0x4E));
  p = _mm_or_si128(p, _mm_shuffle_epi32(p, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(p));
}

const WmaTransformKernels kAvx2Kernels = {
    Avx2HalvingPairs, Avx2DifferencePairs, Avx2FirstStages,  Avx2HalvingStagePair, Avx2DifferenceStagePair,
    Avx2LastStages,   Avx2PreRotation,     Avx2PostRotation, "avx2"};
#endif

#ifdef WMA_FFT_HAVE_NEON
// Four complex points a step, split into real and imaginary registers by
// the de-interleaving loads; products widen into 64-bit accumulators.
struct NeonSums {
  int64x2_t rl, rh, il, ih;  // re x tr - im x ti, re x ti + im x tr (low, high pairs)
};

inline NeonSums NeonRotate(int32x4_t ur, int32x4_t ui, int32x4_t tr, int32x4_t ti) {
  NeonSums s;
  s.rl = vmlsl_s32(vmull_s32(vget_low_s32(ur), vget_low_s32(tr)), vget_low_s32(ui), vget_low_s32(ti));
  s.rh = vmlsl_high_s32(vmull_high_s32(ur, tr), ui, ti);
  s.il = vmlal_s32(vmull_s32(vget_low_s32(ur), vget_low_s32(ti)), vget_low_s32(ui), vget_low_s32(tr));
  s.ih = vmlal_high_s32(vmull_high_s32(ur, ti), ui, tr);
  return s;
}

// The halving step of four points (a + tb and a - tb, each halved).
inline void NeonHalving(int32x4x2_t a, int32x4x2_t b, int32x4x2_t t, int32x4x2_t* sum, int32x4x2_t* diff) {
  const int32x4_t one = vdupq_n_s32(1);
  NeonSums s = NeonRotate(b.val[0], b.val[1], t.val[0], t.val[1]);
  int32x4_t highR = vshrn_high_n_s64(vshrn_n_s64(s.rl, 31), s.rh, 31);
  int32x4_t highI = vshrn_high_n_s64(vshrn_n_s64(s.il, 31), s.ih, 31);
  int32x4_t lowR = vandq_s32(vshrn_high_n_s64(vshrn_n_s64(s.rl, 30), s.rh, 30), one);
  int32x4_t lowI = vandq_s32(vshrn_high_n_s64(vshrn_n_s64(s.il, 30), s.ih, 30), one);
  int32x4_t halfR = vshrq_n_s32(a.val[0], 1), halfI = vshrq_n_s32(a.val[1], 1);
  sum->val[0] = vaddq_s32(vaddq_s32(halfR, highR), vandq_s32(a.val[0], lowR));
  sum->val[1] = vaddq_s32(vaddq_s32(halfI, highI), vandq_s32(a.val[1], lowI));
  diff->val[0] = vsubq_s32(vsubq_s32(halfR, highR), vbicq_s32(lowR, a.val[0]));
  diff->val[1] = vsubq_s32(vsubq_s32(halfI, highI), vbicq_s32(lowI, a.val[1]));
}

// The decimation-in-frequency step of four points: a/2 + b/2 and
// ((a/2 - b/2) x t) >> 30.
inline void NeonDifference(int32x4x2_t a, int32x4x2_t b, int32x4x2_t t, int32x4x2_t* sum, int32x4x2_t* rotated) {
  int32x4_t ar = vshrq_n_s32(a.val[0], 1), ai = vshrq_n_s32(a.val[1], 1);
  int32x4_t cr = vshrq_n_s32(b.val[0], 1), ci = vshrq_n_s32(b.val[1], 1);
  NeonSums s = NeonRotate(vsubq_s32(ar, cr), vsubq_s32(ai, ci), t.val[0], t.val[1]);
  sum->val[0] = vaddq_s32(ar, cr);
  sum->val[1] = vaddq_s32(ai, ci);
  rotated->val[0] = vshrn_high_n_s64(vshrn_n_s64(s.rl, 30), s.rh, 30);
  rotated->val[1] = vshrn_high_n_s64(vshrn_n_s64(s.il, 30), s.ih, 30);
}

// Four twiddles, conjugated when asked (the tables' sines are at most 2^30:
// the negation cannot wrap).
inline int32x4x2_t NeonTwiddles(const int32_t* t, int32_t conjugate) {
  int32x4x2_t w = vld2q_s32(t);
  if (conjugate) w.val[1] = vnegq_s32(w.val[1]);
  return w;
}

void NeonHalvingPairs(int32_t* a, int32_t* b, const int32_t* t, int32_t count) {
  for (int32_t k = 0; k < 2 * count; k += 8) {
    int32x4x2_t sum, diff;
    NeonHalving(vld2q_s32(a + k), vld2q_s32(b + k), vld2q_s32(t + k), &sum, &diff);
    vst2q_s32(a + k, sum);
    vst2q_s32(b + k, diff);
  }
}

void NeonDifferencePairs(int32_t* a, int32_t* b, const int32_t* t, int32_t count, int32_t conjugate) {
  for (int32_t k = 0; k < 2 * count; k += 8) {
    int32x4x2_t sum, rotated;
    NeonDifference(vld2q_s32(a + k), vld2q_s32(b + k), NeonTwiddles(t + k, conjugate), &sum, &rotated);
    vst2q_s32(a + k, sum);
    vst2q_s32(b + k, rotated);
  }
}

void NeonHalvingStagePair(int32_t* data, int32_t n, int32_t len, const int32_t* tLen, const int32_t* tTwice) {
  int32_t h = len / 2;
  for (int32_t b = 0; b < n; b += 2 * len) {
    int32_t* p = data + 2 * b;
    for (int32_t k = 0; k < h; k += 4) {
      // Points k, k + h (first block of span len), k + len, k + len + h.
      int32_t* q0 = p + 2 * k;
      int32_t* q1 = q0 + 2 * h;
      int32_t* q2 = q0 + 2 * len;
      int32_t* q3 = q2 + 2 * h;
      int32x4x2_t t = vld2q_s32(tLen + 2 * k);
      int32x4x2_t a0, a1, a2, a3, r0, r1, r2, r3;
      NeonHalving(vld2q_s32(q0), vld2q_s32(q1), t, &a0, &a1);
      NeonHalving(vld2q_s32(q2), vld2q_s32(q3), t, &a2, &a3);
      NeonHalving(a0, a2, vld2q_s32(tTwice + 2 * k), &r0, &r2);
      NeonHalving(a1, a3, vld2q_s32(tTwice + 2 * (k + h)), &r1, &r3);
      vst2q_s32(q0, r0);
      vst2q_s32(q1, r1);
      vst2q_s32(q2, r2);
      vst2q_s32(q3, r3);
    }
  }
}

void NeonDifferenceStagePair(int32_t* data, int32_t n, int32_t len, const int32_t* tLen, const int32_t* tHalf,
                             int32_t conjugate) {
  int32_t h = len / 2, q = len / 4;
  for (int32_t b = 0; b < n; b += len) {
    int32_t* p = data + 2 * b;
    for (int32_t k = 0; k < q; k += 4) {
      // Points k, k + q, k + h, k + h + q.
      int32_t* q0 = p + 2 * k;
      int32_t* q1 = q0 + 2 * q;
      int32_t* q2 = q0 + 2 * h;
      int32_t* q3 = q2 + 2 * q;
      int32x4x2_t a0, a1, a2, a3, r0, r1, r2, r3;
      NeonDifference(vld2q_s32(q0), vld2q_s32(q2), NeonTwiddles(tLen + 2 * k, conjugate), &a0, &a2);
      NeonDifference(vld2q_s32(q1), vld2q_s32(q3), NeonTwiddles(tLen + 2 * (k + q), conjugate), &a1, &a3);
      int32x4x2_t t = NeonTwiddles(tHalf + 2 * k, conjugate);
      NeonDifference(a0, a1, t, &r0, &r1);
      NeonDifference(a2, a3, t, &r2, &r3);
      vst2q_s32(q0, r0);
      vst2q_s32(q1, r1);
      vst2q_s32(q2, r2);
      vst2q_s32(q3, r3);
    }
  }
}

// (re x tr + im x ti, im x tr - re x ti): the product by the conjugate.
inline NeonSums NeonRotateConjugate(int32x4_t ur, int32x4_t ui, int32x4_t tr, int32x4_t ti) {
  NeonSums s;
  s.rl = vmlal_s32(vmull_s32(vget_low_s32(ur), vget_low_s32(tr)), vget_low_s32(ui), vget_low_s32(ti));
  s.rh = vmlal_high_s32(vmull_high_s32(ur, tr), ui, ti);
  s.il = vmlsl_s32(vmull_s32(vget_low_s32(ui), vget_low_s32(tr)), vget_low_s32(ur), vget_low_s32(ti));
  s.ih = vmlsl_high_s32(vmull_high_s32(ui, tr), ur, ti);
  return s;
}

// Bits 31..62 of each 64-bit sum: the narrowing of a Q31 product.
inline int32x4_t NeonNarrowQ31(int64x2_t low, int64x2_t high) {
  return vshrn_high_n_s64(vshrn_n_s64(low, 31), high, 31);
}

inline int32x4_t NeonReverse(int32x4_t v) {
  int32x4_t r = vrev64q_s32(v);
  return vextq_s32(r, r, 2);
}

// The points of k .. k + 3 counted from the end (x[n-8-2k .. n-1-2k]), in
// the order of k.
inline int32x4x2_t NeonLoadBack(const int32_t* x, int32_t n, int32_t k) {
  int32x4x2_t v = vld2q_s32(x + n - 8 - 2 * k);
  v.val[0] = NeonReverse(v.val[0]);
  v.val[1] = NeonReverse(v.val[1]);
  return v;
}
inline void NeonStoreBack(int32_t* x, int32_t n, int32_t k, int32x4_t re, int32x4_t im) {
  int32x4x2_t v;
  v.val[0] = NeonReverse(re);
  v.val[1] = NeonReverse(im);
  vst2q_s32(x + n - 8 - 2 * k, v);
}

void NeonPreRotation(int32_t* x, int32_t n, int32_t first, int32_t count, const int32_t* t1, const int32_t* t2) {
  for (int32_t j = 0; j < count; j += 4) {
    int32_t k = first + j;
    int32x4x2_t front = vld2q_s32(x + 2 * k), back = NeonLoadBack(x, n, k);
    int32x4x2_t w1 = vld2q_s32(t1 + 2 * j), w2 = vld2q_s32(t2 + 2 * j);
    // u0 = (x[2k], x[n-1-2k]), u1 = (x[n-2-2k], x[2k+1]).
    NeonSums a = NeonRotate(front.val[0], back.val[1], w1.val[0], w1.val[1]);
    NeonSums b = NeonRotate(back.val[0], front.val[1], w2.val[0], w2.val[1]);
    int32x4x2_t out;
    out.val[0] = NeonNarrowQ31(a.rl, a.rh);
    out.val[1] = NeonNarrowQ31(a.il, a.ih);
    vst2q_s32(x + 2 * k, out);
    NeonStoreBack(x, n, k, NeonNarrowQ31(b.rl, b.rh), NeonNarrowQ31(b.il, b.ih));
  }
}

uint32_t NeonPostRotation(int32_t* x, int32_t n, int32_t first, int32_t count, const int32_t* turns) {
  uint32x4_t peak = vdupq_n_u32(0);
  for (int32_t j = 0; j < count; j += 4) {
    int32_t k = first + j;
    int32x4x2_t yk = vld2q_s32(x + 2 * k), ym = NeonLoadBack(x, n, k);
    int32x4x2_t tk = vld2q_s32(turns + 2 * j), tnext = vld2q_s32(turns + 2 * j + 2);
    NeonSums a = NeonRotate(yk.val[0], yk.val[1], tk.val[0], tk.val[1]);                  // T_k Y_k
    NeonSums b = NeonRotateConjugate(ym.val[0], ym.val[1], tnext.val[0], tnext.val[1]);  // conj(T_(k+1)) Y_m
    int32x4x2_t outA;
    outA.val[0] = NeonNarrowQ31(a.rl, a.rh);
    outA.val[1] = NeonNarrowQ31(b.rl, b.rh);
    int32x4_t bRe = NeonNarrowQ31(b.il, b.ih);
    int32x4_t bIm = vnegq_s32(NeonNarrowQ31(a.il, a.ih));  // wraps as the portable form does
    vst2q_s32(x + 2 * k, outA);
    NeonStoreBack(x, n, k, bRe, bIm);
    peak = vorrq_u32(peak, vreinterpretq_u32_s32(vabsq_s32(outA.val[1])));
    peak = vorrq_u32(peak, vreinterpretq_u32_s32(vabsq_s32(bRe)));
  }
  uint32x2_t p = vorr_u32(vget_low_u32(peak), vget_high_u32(peak));
  return vget_lane_u32(p, 0) | vget_lane_u32(p, 1);
}

// The first and last stages move single points about; they stay scalar.
const WmaTransformKernels kNeonKernels = {
    NeonHalvingPairs,   NeonDifferencePairs, PortableFirstStages, NeonHalvingStagePair, NeonDifferenceStagePair,
    PortableLastStages, NeonPreRotation,     NeonPostRotation,    "neon"};
#endif

const WmaTransformKernels* g_machineKernels = &kPortableKernels;
pthread_once_t g_machineKernelsOnce = PTHREAD_ONCE_INIT;

void ChooseMachineKernels() {
#if defined(WMA_FFT_HAVE_NEON)
  g_machineKernels = &kNeonKernels;
#elif defined(WMA_FFT_HAVE_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) g_machineKernels = &kAvx2Kernels;
#endif
}

}  // namespace

const WmaTransformKernels* wma_transform_portable_kernels() { return &kPortableKernels; }

const WmaTransformKernels* wma_transform_machine_kernels() {
  pthread_once(&g_machineKernelsOnce, ChooseMachineKernels);
  return g_machineKernels;
}
