#ifndef WMA_OPEN_H
#define WMA_OPEN_H

// Opening and configuring a decoder's core.

#include <stdint.h>

struct WmaCore;
struct WmaDecoder;
struct WmaDecoderOptions;
struct WmaFormat;
struct WmaPcmFormat;

// Opens decoder for a stream of format decoded to output (options may be
// null). 0x80070057 for a null decoder, status pointer or format; the
// validation's refusals (wma_dec_check_formats); 0x80040000 with a log line
// when the table file lacks a table the stream decodes with (its name is
// logged); then, on a fresh core, 0x80040000 for a stream without a frame
// size and the refusals of configuration and derivation (options, encode
// options, extension layouts); 0x8007000E; and 0x80040000 with a log line
// when this build cannot decode the stream's frames. On success the status
// word and *status are 1; a failure leaves *status unwritten and what was
// allocated with the instance (released by the next open or destroy).
int32_t wma_dec_open(WmaDecoder* decoder, const WmaFormat* format, const WmaPcmFormat* output,
                     const WmaDecoderOptions* options, uint32_t* status);

// Core reset, run by every decoder reset: frame counter, ready window and
// per-channel state cleared, quantiser step 64. Result 0.
int32_t wma_cfg_reset(WmaCore* core);

#endif  // WMA_OPEN_H
