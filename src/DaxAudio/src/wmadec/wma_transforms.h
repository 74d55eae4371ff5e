#ifndef WMA_TRANSFORMS_H
#define WMA_TRANSFORMS_H

// The fixed-point inverse transforms of the reconstruction and the small
// signal kernels other stages share. Complex data are interleaved pairs of
// signed 32-bit words (real, imaginary), transformed in place. Nothing here
// allocates or keeps state between calls; the constant tables are built once
// per process on first use (any thread) and only read afterwards.

#include <stdint.h>

struct WmaCore;
struct WmaTransformKernels;

// The transform routine slots of the core: the FFT and the DCT-IV are
// reached through them so that a stage can be handed another implementation.
// The context is carried along and not used by the routines of this module.
typedef void (*WmaFftFn)(void* context, int32_t* data, int32_t log2n, int32_t direction);
typedef int32_t (*WmaDct4Fn)(int32_t* data, int32_t gain, int32_t* peak, int32_t n, WmaFftFn fft, void* context);

// Complex FFT of 2^log2n points: (2/n) x sum_j x_j e^(-2 pi i j k / n) for
// direction 0, truncating. Forward transforms of 8 to 1024 points take the
// table-driven path (bit reversal, 8-point stage, halving radix-2 stages);
// every other size and the inverse direction (direction 1, the conjugate
// sum additionally divided by n) take the generic decimation-in-frequency
// path. 1 point is left as it is, 2 points get one plain sum and difference.
void wma_dsp_fft(void* context, int32_t* data, int32_t log2n, int32_t direction);

// The generic path alone, for any size (tests compare the two paths).
void wma_dsp_fft_generic(int32_t* data, int32_t log2n, int32_t direction);

// wma_dsp_fft on the given butterfly passes (wma_transform_kernels.h):
// wma_dsp_fft runs the machine's, tests compare them with the portable ones.
void wma_dsp_fft_on(const WmaTransformKernels* kernels, int32_t* data, int32_t log2n, int32_t direction);

// DCT-IV of n words in place, scaled by gain / 2^30:
// x_k = (gain / 2^30) x sum_j x_j cos(pi (j + 1/2)(k + 1/2) / n), up to
// rounding, computed through an n/2-point FFT given by fft. n is a power of
// two; below 4 only the output shift is applied. The peak (OR of the
// magnitudes of the odd outputs of the first half and the even outputs of
// the second half) is stored when peak is not null. Result 0.
int32_t wma_dsp_dct4(int32_t* data, int32_t gain, int32_t* peak, int32_t n, WmaFftFn fft, void* context);
// wma_dsp_dct4 with its rotations on the given kernels (the FFT is still
// the routine passed in).
int32_t wma_dsp_dct4_on(const WmaTransformKernels* kernels, int32_t* data, int32_t gain, int32_t* peak, int32_t n,
                        WmaFftFn fft, void* context);

// DST-IV through a DCT routine: reverses the input when reverse is set, runs
// dct and, when it succeeded and n >= 2, negates every output at an odd
// index. The DCT routine's result.
int32_t wma_dsp_dst4_via_dct4(int32_t* data, int32_t gain, int32_t* peak, int32_t n, WmaDct4Fn dct, WmaFftFn fft,
                              void* context, int32_t reverse);

// Reverses n words in place.
void wma_dsp_reverse(int32_t* values, int32_t n);

// Inverse real FFT of 2^log2n real outputs from the n/2 + 1 complex bins at
// the start of data (n + 2 words), through the inverse complex FFT, using work (at least
// 2n words). 0x80070057 for a missing pointer or a short work buffer.
int32_t wma_dsp_inverse_real_fft(void* context, int32_t* data, int32_t log2n, int32_t* work, int32_t workWords);

// The 256-coefficient forward transform of the channel extension. A block
// is 256 factor words followed by four quarters of 128 data words; the 256
// outputs are left in the first two quarters:
// out_k = -(1/64) x sum_n w(n) s(n) cos(pi/256 (n + 1/2 + 128)(k + 1/2)),
// w(n) = sin((n + 1/2) pi / 512), s the 512 data words.
enum { WMA_EXT_BLOCK_WORDS = 256 + 512 };
// Fills the 256 factor words at the start of block.
void wma_dsp_init_ext_factors(int32_t* factors);
// The windowed fold of the four quarters by the factors.
void wma_dsp_ext_fold(int32_t* block);
// The complex FFT of the folded data and the post-rotation (n = 256 uses the
// built-in 128-point path, any other n the fft routine with log2(n/2)).
void wma_dsp_fft_with_256_path(int32_t* block, int32_t n, WmaFftFn fft, void* context);
// Fold and transform with the output scaled by 2^s, s the halvings that
// gain x 2^-30 x n x (2^31 - 1) / 4 needs to fit 31 bits. The peak, when
// asked, is stored as 0. Result 0.
int32_t wma_dsp_extension_transform(int32_t* block, int32_t gain, int32_t* peak, int32_t n, WmaFftFn fft,
                                    void* context);

// Block headroom of the extension work block: normalises the 2n words of
// block so that their largest magnitude has 30 - floor(log2 n) bits and
// keeps the shift in the core; restore shifts the first n words back and
// clears the shift.
void wma_rec_normalize_ext_block(WmaCore* core, int32_t* block, int32_t n);
void wma_rec_restore_ext_block(WmaCore* core, int32_t* block, int32_t n);

// The process-wide set-up tables, built once (by the first caller of any
// transform or of wma_dsp_init_tables) and read-only afterwards.
struct WmaDspTables {
  int32_t twiddle64[128];          // 64 pairs (cos, -sin)(k pi / 64), Q30
  int32_t dct256PreG1[256];        // 128 pairs G (cos, -sin)((4k + 1) pi / 1024), gain 1
  int32_t dct256PreG128[256];      // the same for gain 1/128
  int32_t dct256ShiftG1;           // 6
  int32_t dct256ShiftG128;         // 0
  int32_t post256[256];            // 128 pairs (cos, -sin)(k pi / 256), Q31
};
const WmaDspTables* wma_dsp_tables();
void wma_dsp_init_tables();

// The 14 per-size constants for n = 64 .. 4096 (powers of two), Q31 unless
// noted: sin(pi/4n), cos(pi/4n), sin(3pi/4n), cos(3pi/4n), sin(pi/n),
// cos(pi/n), sin(2pi/n), cos(2pi/n), sin(pi/2n), cos(pi/2n), 2 sin(pi/n),
// sin(4pi/n) Q30, cos(4pi/n) Q30, 0. Null for any other n.
const int32_t* wma_dsp_size_constants(int32_t n);

// The two routines the decoding path does not call: a decimation-in-
// frequency FFT of up to 128 points on twiddle64 whose output stays in
// bit-reversed order, and a 256-point DCT-IV on the dct256 tables (the gain-1
// table when gain is exactly 2^30, else the gain-1/128 one).
void wma_dsp_fft_dif_64table(int32_t* data, int32_t log2n);
int32_t wma_dsp_dct4_256(int32_t* data, int32_t gain);

// Kernels. Complex rotations: out_a = t0 x u0, out_b = t1 x u1 (each
// component a sum of two 64-bit products shifted right by 31); the
// conjugate form stores (Re(t0 u0), Re(conj(t1) u1)) and
// (Im(conj(t1) u1), -Im(t0 u0)). twiddles = t0, t1; inputs = u0, u1.
void wma_dsp_cmul2_q31(int32_t* outA, int32_t* outB, const int32_t* twiddles, const int32_t* inputs);
void wma_dsp_cmul2_conj_q31(int32_t* outA, int32_t* outB, const int32_t* twiddles, const int32_t* inputs);
// Sum of a[i] x b[i] over 8 x groups pairs (at least one group), wrapping.
int32_t wma_dsp_dot_i16(const int16_t* a, const int16_t* b, int32_t groups);
// sign > 0 adds update to the coefficients, sign < 0 subtracts it (16-bit
// wrapping), in groups of 8 over n; sign 0 does nothing.
void wma_dsp_add_sign_i16(int16_t* coefs, const int16_t* update, int32_t n, int32_t sign);
// out[i] = (in[i] x factor) >> 22 for i below n rounded down to 8.
void wma_dsp_scale_q22(int32_t* out, const int32_t* in, int32_t factor, int32_t n);
// Saturating 16-bit interleave of n rounded down to 4 frames.
void wma_dsp_interleave_sat16(const int32_t* left, const int32_t* right, int16_t* out, int32_t n);

#endif  // WMA_TRANSFORMS_H
