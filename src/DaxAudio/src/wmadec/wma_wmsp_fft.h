#ifndef WMA_WMSP_FFT_H
#define WMA_WMSP_FFT_H

// WMA Voice transforms, single precision: the radix-2 complex FFT of 64 or
// 128 points, the real FFT pair of 128 or 256 points on it (the spectral
// postfilter's), a general real FFT of 4 to 1024 points with twiddles
// computed at run time, and the two-band synthesis filter bank cascaded
// into trees of up to four bands.
//
// Real FFT buffers hold N + 2 floats: time samples x[0..N-1], or the N/2 + 1
// bins of the unnormalised DFT X[k] = sum x[n] e^(-2 pi i k n / N) as
// (real, imaginary) pairs, the imaginary slots of bins 0 and N/2 zero. The
// inverse is exact (it divides by N). Everything is reentrant; the constant
// tables are built once on first use from any thread.

#include <stdint.h>

// Forward complex FFT in place of 2^order points (order 6 or 7), real and
// imaginary parts in two arrays, unnormalised.
void wma_wmsp_cfft(float* re, float* im, int32_t order);

// Real FFT pair of 2^order points (order 7 or 8), in place. 0, or
// WMA_E_INVALIDARG for another order (buffer unchanged).
int32_t wma_wmsp_rfft(float* buffer, int32_t order);
int32_t wma_wmsp_irfft(float* buffer, int32_t order);

// The same pair for 2^order points, order 2..10; direction 0 forward, 1
// inverse. WMA_E_INVALIDARG for another order or direction.
int32_t wma_wmsp_rfft_any(float* buffer, int32_t order, int32_t direction);

// The decoder object's two entry points of the general real FFT: the order
// is 2^sizeArgument (so size arguments 1 to 3).
int32_t wma_wmsp_rfft_any_fwd(void* context, float* buffer, int32_t sizeArgument);
int32_t wma_wmsp_rfft_any_inv(void* context, float* buffer, int32_t sizeArgument);

// One two-band synthesis stage: filter order (even, at most 48), its
// coefficients and a history of order - 2 floats.
struct WmaVoiceMergeStage {
  int32_t order;
  const float* coefficients;
  float history[46];
};

struct WmaVoiceMergeState {
  WmaVoiceMergeStage stage[3];  // stages 1, 2, 3
};

// Merges bandCount band signals into n output samples by mode: 0 copies band
// 0; 1 merges bands 0, 1 with stage 1; 2 merges bands 2, 1 with stage 2, then
// band 0 and that with stage 1; 3 merges bands 0, 1 with stage 1, then that
// and band 2 with stage 2; 4 merges bands 3, 2 with stage 3 and bands 0, 1
// with stage 2, then the (0, 1) result and the (3, 2) result with stage 1.
// WMA_E_FAIL for a length or band count that does not fit the mode or a stage
// order outside 2..48 (or odd), WMA_E_UNSUPPORTED for a mode above 4.
int32_t wma_wmsp_merge_bands(int32_t mode, int32_t bandCount, WmaVoiceMergeState* state, const float* const* bands,
                             int32_t n, float* out);

#endif  // WMA_WMSP_FFT_H
