#ifndef WMA_LL_PREDICT_H
#define WMA_LL_PREDICT_H

// The prediction kernels of the lossless path: the sign-sign LMS filter in
// its 16-bit form (history held in 16 bits, streams of at most 16 bits per
// sample) and 32-bit form, the channel's cascade with its high-update-speed
// windows, and the multichannel filter across the channels of one sample
// instant. The records and their restarts live in wma_ll_filters.h. Nothing
// here checks orders, shifts or counts: the lossless syntax has validated
// them before they reach a filter.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;
struct WmaDecoder;
struct WmaLmsFilter;
struct WmaMcFilter;

// The prediction for the next sample: (rounding + sum of the order taps of
// coefs x history) >> shift, 32-bit wrapping.
int32_t wma_ll_lms_predict16(const WmaLmsFilter* filter);
int32_t wma_ll_lms_predict32(const WmaLmsFilter* filter);

// Adapts the filter to one output sample s given the prediction p: the
// coefficient step by the sign of s - p, then s (clamped to the core's
// sample range) pushed into the history with its update entry.
void wma_ll_lms_update16(WmaCore* core, WmaLmsFilter* filter, int32_t sample, int32_t prediction);
void wma_ll_lms_update32(WmaCore* core, WmaLmsFilter* filter, int32_t sample, int32_t prediction);

// Turns n residuals into output samples in place, adapting after each. The
// 16-bit run clamps the history to 16 bits, the 32-bit run to 24 bits; the
// returned samples are never clamped. Result 0; 0x80070057, with nothing
// touched, for a filter whose order is not 8 to its capacity. These are the
// decoder's llRunner.
int32_t wma_ll_run_lms16(WmaCore* core, WmaLmsFilter* filter, int32_t* samples, int32_t n);
int32_t wma_ll_run_lms32(WmaCore* core, WmaLmsFilter* filter, int32_t* samples, int32_t n);

// One run of a subframe at one update speed: samples [start, end).
struct WmaLlSpeedSegment {
  int32_t start;
  int32_t end;
  int32_t high;
};

// The high-speed windows of a subframe of n samples with transient position
// transient (-1 none) and fastLeft high-speed samples carried in: at most
// four non-empty segments in ascending order covering [0, n); returns their
// count and stores the high-speed samples left for the next subframe in
// *fastLeftOut.
int32_t wma_ll_speed_windows(int32_t n, int32_t transient, int32_t fastLeft, WmaLlSpeedSegment* segments,
                             int32_t* fastLeftOut);

// The channel's cascade over n residuals at samples: every filter from the
// last to the first runs over the windows of wma_ll_speed_windows (high
// segments between a switch to high and back), with runner as the LMS run.
// fastLeft is the carry in; the carry out is stored in the channel's
// llFastLeft.
int32_t wma_ll_run_cascade(WmaCore* core, WmaChannel* channel,
                           int32_t (*runner)(WmaCore*, WmaLmsFilter*, int32_t*, int32_t), int32_t* samples,
                           int32_t n, int32_t fastLeft);

// The stand-alone cascade: the decoder's runner, the carry taken from the
// channel's llFastLeft unchanged (the seekable restart is the caller's).
int32_t wma_ll_run_channel_filters(WmaDecoder* decoder, WmaChannel* channel, int32_t* samples, int32_t n);

// Multichannel prediction of one sample instant: for every channel c in
// ascending order whose flags[c] is not 0, flags[c] = the prediction and,
// with add, frame[c] += it; lower channels of the instant weigh in through
// the cross coefficients.
void wma_ll_mc_predict16(WmaCore* core, WmaMcFilter* filter, int32_t* frame, int32_t* flags, int32_t add);
void wma_ll_mc_predict32(WmaCore* core, WmaMcFilter* filter, int32_t* frame, int32_t* flags, int32_t add);
// Adapts to the rebuilt frame given the predictions and pushes it.
void wma_ll_mc_update16(WmaCore* core, WmaMcFilter* filter, const int32_t* frame, const int32_t* predictions);
void wma_ll_mc_update32(WmaCore* core, WmaMcFilter* filter, const int32_t* frame, const int32_t* predictions);
// Predict (adding) and update in one call; the same results. flags end as
// the predictions.
void wma_ll_mc_run16(WmaCore* core, WmaMcFilter* filter, int32_t* frame, int32_t* flags);
void wma_ll_mc_run32(WmaCore* core, WmaMcFilter* filter, int32_t* frame, int32_t* flags);

// samples[i] *= factor, keeping the low 32 bits.
void wma_ll_scale_samples(int32_t* samples, int32_t n, int16_t factor);

#endif  // WMA_LL_PREDICT_H
