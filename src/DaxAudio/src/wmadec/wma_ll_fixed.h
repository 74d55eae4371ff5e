#ifndef WMA_LL_FIXED_H
#define WMA_LL_FIXED_H

// The fixed filters that follow the adaptive ones in a lossless subframe:
// the recursive de-emphasis of order 1 to 4, the quantiser step and the LPC
// synthesis of order up to 32. Their coefficients come outright from the
// subframe header (the core's `ll`); each keeps a short per-channel history
// so that it runs on across subframes. All arithmetic wraps at 32 bits and
// shifts right arithmetically.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;

// The channel's samples of the current subframe: its frame buffer at the
// fill position of its layout.
int32_t* wma_ll_subframe_samples(WmaChannel* channel);

// De-emphasis of n samples in place with order p, coefficients c, shift s
// and history h (newest first; the last p outputs afterwards).
void wma_ll_deemphasis(int32_t* x, int32_t n, int32_t* h, int32_t p, const int32_t* c, int32_t s);
// De-emphasis over every subframe channel (its current size); result 1.
int32_t wma_ll_run_deemphasis(WmaCore* core);

// Multiplies every sample of every subframe channel by the quantiser step.
void wma_ll_apply_quant_step(WmaCore* core);

// LPC synthesis of n samples: x[i] = r[i] - (sum of a[j] x x[i-1-j]) >> s
// over order taps, reaching into the history h (40 values, newest first) for
// the first ones; on a seekable subframe the first order samples use the
// fixed second-order predictor instead and the history is not read. The
// history takes the 40 values that end at x[n - 1] (x and r may be the same
// buffer); a subframe shorter than 40 keeps the older entries of the old
// history behind its own, so nothing before x is ever read.
void wma_ll_run_lpc_synthesis(WmaCore* core, int32_t* x, int32_t* h, const int32_t* r, const int32_t* a, int32_t n,
                              int16_t order);

#endif  // WMA_LL_FIXED_H
