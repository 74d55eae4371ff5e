#ifndef WMA_LL_SUBFRAME_H
#define WMA_LL_SUBFRAME_H

// Lossless subframes: every subframe of a lossless stream is coded in the
// time domain, per channel a prediction residual in an adaptive Rice code
// (undone by the LMS cascade and the fixed filters) or plain PCM. Every
// parser here reads the main bit reader resumably: each element has a
// state of its own and every loop index lives in the decoder's llParse, so
// a call that stops with 0x80040004 is called again after more input and
// continues at the element, even inside a unary prefix. A range violation
// is 0x80040002, returned at once with the state kept.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;
struct WmaDecoder;
struct WmaLmsFilter;

// Subframe states of llParse.subframeState.
enum : uint32_t {
  WMA_LL_HEADER = 0,
  WMA_LL_CHANNELS = 3,
  WMA_LL_RECONSTRUCT = 6,
  WMA_LL_FINISH = 7,
  WMA_LL_DONE = 8,
};

// Decodes one lossless subframe. The frame loop sets llParse.subframeState
// and llParse.headerState to 0 before each subframe and calls until the
// subframe state is 8 (a further call returns at once); a negative result
// is passed up, 0x80040004 is repeated after more input. With the state at
// 8 and llParse.lastSubframe set the frame is complete. The call advances
// every subframe channel's fill position and subframe index past the
// subframe and adds its size to the channel's llSamplesDone.
int32_t wma_ll_decode_subframe(WmaDecoder* decoder);

// The subframe header (subframe state 0): the channel set, the filter
// configuration of a seekable subframe (and the channel restarts after it),
// the raw and coded flags, the LPC section and the low-bit shift.
int32_t wma_ll_read_subframe_header(WmaDecoder* decoder);

// One coded channel's data: transient, running mean and first sample of a
// seekable subframe, the Rice residuals, then its LMS cascade.
int32_t wma_ll_decode_channel(WmaCore* core, WmaDecoder* decoder, WmaChannel* channel);

// One channel's raw PCM of the subframe (the loop the subframe decoder runs
// for a raw subframe, offered on its own).
int32_t wma_ll_read_raw_channel(WmaCore* core, WmaDecoder* decoder, WmaChannel* channel);

// The LMS run for the stream's sample width (16-bit history up to 16 bits
// per sample); what the decoder's llRunner should hold.
int32_t (*wma_ll_select_runner(const WmaCore* core))(WmaCore*, WmaLmsFilter*, int32_t*, int32_t);

#endif  // WMA_LL_SUBFRAME_H
