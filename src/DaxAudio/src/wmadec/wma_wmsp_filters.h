#ifndef WMA_WMSP_FILTERS_H
#define WMA_WMSP_FILTERS_H

// WMA Voice prediction filters and postfilter: spectral pairs to prediction
// coefficients, the all-pole synthesis filter 1/A(z) and its inverse A(z),
// the long-term (pitch) postfilter and the FFT-designed short-term
// (spectral) postfilter with level matching. Single precision; A(z) = 1 +
// a[0] z^-1 + ... + a[p-1] z^-p, filter memories most recent sample first.

#include <stdint.h>

// The largest pitch lag the decoder accepts (0.0185 x rate + 0.2 at rates up
// to 22050 Hz) and the longest postfilter block.
enum : int32_t { kWmspMaxLag = 415, kWmspMaxBlock = 320 };

// The spectral postfilter's state (all zero at start).
struct WmaVoicePostfilterState {
  float history[16];
  float coefficients[16];
  float gain;
  float tilt;
};

// The pitch postfilter's state (all zero at start). samples holds the past
// field (the last maxlag + 8 postfilter inputs, oldest first, ending just
// before block) followed by the block, which the caller writes before each
// call: block = samples + kWmspMaxLag + 8.
struct WmaVoiceResidualHistory {
  float synthesisMemory[16];
  float inverseMemory[16];
  float samples[kWmspMaxLag + 8 + kWmspMaxBlock];
};

inline float* wma_wmsp_history_block(WmaVoiceResidualHistory* h) { return h->samples + kWmspMaxLag + 8; }

// Prediction coefficients of an even order's spectral pairs (cycles per
// sample); an odd order writes nothing.
void wma_wmsp_lsf_to_lpc(const float* lsf, float* coefficients, int32_t order);

// out[i] = a[i] (1 - t) + t b[i].
void wma_wmsp_interp_vector(float* out, const float* a, const float* b, int32_t n, float t);

// out[k] = in[k] g^(k+1), n at most 20.
void wma_wmsp_weight_lpc(float* out, const float* in, int32_t n, float g);

// 1/A(z) over n samples. load: out[-1-k] = memory[k] first (out has order
// floats of room before it); save: memory[k] = out[n-1-k] afterwards. in may
// equal out. Returns &out[n-1].
float* wma_wmsp_synth_filter(float* out, const float* in, const float* coefficients, float* memory, int32_t n,
                             int32_t order, int32_t load, int32_t save);

// A(z) over n samples with its memory; out may equal in; n + order <= 1044.
int32_t wma_wmsp_inverse_filter(float* out, const float* in, const float* coefficients, float* memory, int32_t n,
                                int32_t order);

// The pitch postfilter on the history's block (n samples): the best lag near
// lag, a gain from correlation and energy, then re-synthesis through 1/A(z)
// into out; the past field then moves on. 0, or WMA_E_INVALIDARG for an order
// outside 2..16, a missing pointer, n outside 1..320 or maxlag above 415.
int32_t wma_wmsp_pitch_postfilter(float* out, const float* coefficients, WmaVoiceResidualHistory* history,
                                  int16_t lag, int16_t n, int32_t order, uint16_t minlag, uint16_t maxlag);

// The spectral postfilter of mode 0..7 on signal (n samples, in place),
// level-matched to reference. 0, or WMA_E_INVALIDARG for an order outside
// 2..16, a mode above 7, n above 1044 - 16 or a missing pointer.
int32_t wma_wmsp_spectral_postfilter(const float* reference, float* signal, const float* coefficients,
                                     WmaVoicePostfilterState* state, int32_t n, int32_t order, int32_t mode);

// Offered beside the decoding path: the level ratio of the spectral
// postfilter (sum |a| / sum |b|, 0 when the second is not positive) and a
// windowed autocorrelation.
float wma_wmsp_abs_ratio(const float* a, const float* b, int32_t n);
void wma_wmsp_autocorr(const float* signal, float* out, int32_t lags, int32_t n, const float* lagWindow,
                       const float* window);

#endif  // WMA_WMSP_FILTERS_H
