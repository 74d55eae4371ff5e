#ifndef WMA_WINDOW_OUTPUT_H
#define WMA_WINDOW_OUTPUT_H

// The second half of the inverse lapped transform and the PCM side: sine-
// window butterflies over each subframe's overlap with its predecessor, the
// output shift, the start-up drop, PCM delivery in every output format and
// the slide of the reconstruction buffer by one frame.
//
// Reconstruction buffer: one area of 3Fo/2 samples per channel (Fo the frame
// size at the output rate); its first Fo/2 samples hold the previous frame's
// pending tail, the subframe that starts f samples into the frame sits at
// Fo/2 + f. Positions below are sample indices inside a channel's area.

#include <stdint.h>

struct WmaCore;

// Window recurrence words of every listed channel (overlap L = min(previous,
// current size)): the per-size constants for L a power of two from 64 to
// 2048, else computed with sincos. Result 0.
int32_t wma_rec_compute_window_steps(WmaCore* core);

// Windows every channel listed for the tile at its reconstruction cursor.
// Result 0.
int32_t wma_rec_apply_window(WmaCore* core);

// Start-up drop of every channel (skipLeft), run while the stream phase is
// 3; the phase becomes 1.
void wma_rec_init_start_delay(WmaCore* core, int32_t flush);

// Samples per channel that may be delivered (32767 with no channels);
// without look-ahead the start-up drop is taken from the reconstructed
// counts. The second argument is carried for the caller and not used.
void wma_rec_compute_output_count(WmaCore* core, uint16_t* count, int32_t unused, int32_t lookAhead,
                                  int32_t flush);

// A variant of the output count the decoding path does not call: first
// marks each listed channel's current subframe finished (finishedMarked,
// finishedStart = its left overlap start), then counts as without look-ahead, except that a
// marked channel's count also takes the samples its finished subframe
// completes, (prevSize + curSize)/2 for version 3, rightOvlStart -
// leftOvlStart for versions 1 and 2, and that start-up samples are held
// against the count without being consumed. Channels not listed keep
// their mark.
void wma_rec_compute_output_count_alt(WmaCore* core, uint16_t* count, int32_t flush);

// Delivers up to *count frames into buffer (bufferBytes bytes) for
// storeChannels channels and sets *count to what was delivered. The post
// hook, when installed, runs with hookContext before the store. 0x80004005
// when the buffers are inconsistent after a frame slide or the format is not
// integer PCM; in extension-frame mode the ring's deliver service answers
// (0x80040000 when no ring is installed); the hook's failure is passed on.
int32_t wma_rec_get_pcm(WmaCore* core, void* hookContext, uint16_t* count, uint8_t* buffer, uint32_t bufferBytes,
                        uint32_t storeChannels, int32_t flush);

// Slides every channel's buffer by one frame once a whole frame was read.
void wma_rec_shift_frame_buffers(WmaCore* core);

// Lowers the read and write positions by n, moving the buffered samples
// down; the new read position.
int32_t wma_rec_discard_samples(WmaCore* core, int32_t n);

// Stores n interleaved frames of the core's channel count from each
// channel's PCM cursor, clamped to the sample range. Result 0.
int32_t wma_dsp_store_pcm_interleaved(WmaCore* core, uint8_t* out, int32_t n);
// The store of a non-integer format: 0x80004005.
int32_t wma_dsp_sample_unsupported(WmaCore* core, uint8_t* out, int32_t n);

// The lossless delivery: per output channel, samples from the delivered
// count up to its reconstructed end, at most counts[c], written interleaved
// at outs[c]; counts[c] becomes what was written. 0x80004005 for an end
// beyond the frame.
int32_t wma_rec_store_lossless_pcm(WmaCore* core, uint8_t* const* outs, int16_t* counts);

// One channel of each: the clamped samples of channel c's PCM cursor through
// the sample writer at sample index c + i x channels; and the lossless store
// of channel c from the delivered count to its end, at most *count samples
// (what was written goes back to *count). Not on the decoding path, whose
// stores interleave all channels in one call. 0, or 0x80004005 for a
// lossless end beyond the frame.
int32_t wma_rec_store_channel_pcm(WmaCore* core, uint32_t c, uint8_t* out, int32_t n);
int32_t wma_rec_store_lossless_channel(WmaCore* core, uint32_t c, uint8_t* out, int16_t* count);

// Sample writers and readers by format (sample index, not byte offset).
int32_t wma_dsp_write_sample16(WmaCore* core, uint8_t* out, int32_t index, int32_t value);
int32_t wma_dsp_write_sample20(WmaCore* core, uint8_t* out, int32_t index, int32_t value);
int32_t wma_dsp_write_sample24(WmaCore* core, uint8_t* out, int32_t index, int32_t value);
int32_t wma_dsp_write_sample(WmaCore* core, uint8_t* out, int32_t index, int32_t value);
int32_t wma_dsp_pass_value(WmaCore* core, uint8_t* out, int32_t index, int32_t value);
int32_t wma_dsp_read_sample16(WmaCore* core, const uint8_t* in, int32_t index);
int32_t wma_dsp_read_sample20(WmaCore* core, const uint8_t* in, int32_t index);
int32_t wma_dsp_read_sample24(WmaCore* core, const uint8_t* in, int32_t index);
int32_t wma_dsp_read_sample(WmaCore* core, const uint8_t* in, int32_t index);
int32_t wma_dsp_return_zero(WmaCore* core, const uint8_t* in, int32_t index);

// Sets the sample format code from the core's bytes and bits per sample and
// PCM kind and installs the matching store, writer and reader.
void wma_rec_select_sample_routines(WmaCore* core);

#endif  // WMA_WINDOW_OUTPUT_H
