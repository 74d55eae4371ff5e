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
// options, extension layouts), of the buffers and tables (see below), a
// packet header wider than 32 bits (0x80040000) and of the output layout
// (versions 1 and 2 decode to their own layout only), and 0x8007000E.
// Everything the decoding needs is allocated here. On success the status
// word and *status are 1; a failure leaves *status unwritten and what was
// allocated with the instance (released by the next open or destroy).
int32_t wma_dec_open(WmaDecoder* decoder, const WmaFormat* format, const WmaPcmFormat* output,
                     const WmaDecoderOptions* options, uint32_t* status);

// The core's buffers, allocated once for the stream: the tile's channel
// list, the extension set-up records, the shared coefficient area, the band
// tables of every size class and, for version 3, the band maps, the
// channel-group records and the default channel matrices. Also the frame
// geometry's sizes (N, S, Fo). 0, 0x80040000 for a frame too short for its
// subframe count, 0x80070057 for a coefficient area beyond 31 bits,
// 0x8007000E (what was allocated stays with the core).
int32_t wma_cfg_alloc_buffers(WmaCore* core);
// Fills the band tables, low-band limits and, for version 3, the band maps
// and default channel matrices. The band tables' refusal is returned.
int32_t wma_cfg_build_tables(WmaCore* core);
// Installs the sample routines of the stream's format and the interleaving
// PCM store. 0.
int32_t wma_cfg_select_kernels(WmaCore* core);

// Core reset, run by every decoder reset: frame counter, ready window and
// per-channel state cleared, quantiser step 64. Result 0.
int32_t wma_cfg_reset(WmaCore* core);

#endif  // WMA_OPEN_H
