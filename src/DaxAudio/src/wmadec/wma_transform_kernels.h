#ifndef WMA_TRANSFORM_KERNELS_H
#define WMA_TRANSFORM_KERNELS_H

// The inner loops of the fixed-point FFT and DCT-IV. An FFT pass combines
// count pairs of complex points (a[k], b[k]) with the twiddles t[k], all
// three arrays of interleaved (real, imaginary) words; the DCT-IV's rotations
// take the twiddles its recurrences produced. Counts are multiples of 4.
// Each loop exists in portable C++ and, where the processor has them, in
// vector instructions (AVX2 on x86-64 when the processor reports it, NEON on 64-bit
// Arm). Every form writes the same words bit for bit: products are exact
// 64-bit ones, and only the bits the portable form's narrowing keeps are
// taken from them, so the sums can run on 32-bit lanes.

#include <stdint.h>

struct WmaTransformKernels {
  // The halving radix-2 step of the table-driven path, t in Q30:
  // a' = (a + tb) / 2, b' = (a - tb) / 2, tb = (b x t) >> 30 per component,
  // each sum taken on 64 bits, shifted right by one and narrowed.
  void (*halvingPairs)(int32_t* a, int32_t* b, const int32_t* twiddles, int32_t count);
  // The decimation-in-frequency step of the generic path, t in Q30:
  // a' = a/2 + b/2, b' = ((a/2 - b/2) x t) >> 30, each input halved by an
  // arithmetic shift first; t conjugated when conjugate is set.
  void (*differencePairs)(int32_t* a, int32_t* b, const int32_t* twiddles, int32_t count, int32_t conjugate);
  // The first three stages of the table-driven path on n >= 8 points (a
  // multiple of 8): out[i] = in[reversal[i]] (the bit-reversal permutation,
  // out of place), then on every block of 8 the plain sums and differences,
  // the halving step with the twiddles 1 and -i and the halving step with
  // twiddles8 (the four span-8 twiddles, Q30): scale 1/4.
  void (*firstStages)(int32_t* out, const int32_t* in, const uint16_t* reversal, int32_t n, const int32_t* twiddles8);
  // Optional (null: the pair passes above, stage by stage): two stages in
  // one pass, each group of four points kept in registers between them,
  // writing the words the two stages write one after the other. Table-
  // driven path: the stages of span len and 2 len (len >= 16) over n points,
  // twiddles tLen and tTwice. Generic path: the stages of span len and
  // len / 2 (len >= 16), twiddles tLen and tHalf, conjugated when asked.
  void (*halvingStagePair)(int32_t* data, int32_t n, int32_t len, const int32_t* tLen, const int32_t* tTwice);
  void (*differenceStagePair)(int32_t* data, int32_t n, int32_t len, const int32_t* tLen, const int32_t* tHalf,
                              int32_t conjugate);
  // The last two stages of the generic path on n >= 4 points, fused: per
  // block of 4, the span-4 step with the twiddles 1 and -i (+i when
  // conjugate), which need no product, then the plain span-2 sums and
  // differences.
  void (*lastStages)(int32_t* data, int32_t n, int32_t conjugate);
  // The DCT-IV's pre-rotation of n words for k = first .. first + count - 1
  // (n >= 16): (x[2k], x[2k+1]) = t1 x (x[2k], x[n-1-2k]) and
  // (x[n-2-2k], x[n-1-2k]) = t2 x (x[n-2-2k], x[2k+1]), Q31 products
  // (wma_dsp_cmul2_q31); t1 and t2 hold count pairs, those of k = first on.
  void (*preRotation)(int32_t* data, int32_t n, int32_t first, int32_t count, const int32_t* t1, const int32_t* t2);
  // The post-rotation, the same range: with turns[j] = T_(first + j)
  // (count + 1 pairs), (x[2k], x[2k+1]) and (x[n-2-2k], x[n-1-2k]) from
  // wma_dsp_cmul2_conj_q31 (T_k, T_(k+1); Y_k, Y_(n/2-1-k)). Returns the OR of
  // the magnitudes of x[2k+1] and x[n-2-2k] written.
  uint32_t (*postRotation)(int32_t* data, int32_t n, int32_t first, int32_t count, const int32_t* turns);
  const char* name;  // "portable", "avx2" or "neon"
};

// The portable passes (any processor).
const WmaTransformKernels* wma_transform_portable_kernels();
// The fastest passes this processor runs; the portable ones when it has no
// vector form. Decided once per process, safe from any thread.
const WmaTransformKernels* wma_transform_machine_kernels();

#endif  // WMA_TRANSFORM_KERNELS_H
