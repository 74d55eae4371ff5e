#ifndef WMA_PCM_OUTPUT_H
#define WMA_PCM_OUTPUT_H

// PCM output: the channel matrix that turns the coded layout into the
// requested one, its application to a block, and the conversions of
// retrieval (exact doubling or linear-interpolation rate conversion, 16-bit
// conversion) on interleaved PCM in the client's buffer. Matrix rows are one
// per output channel with one entry per coded channel, kept as Q23 (1.0 =
// 0x800000) for mixing and as float while being built.

#include <stdint.h>

struct WmaCore;
struct WmaDecoder;

// The Q23 value of 1.0.
const int32_t WMA_MIX_ONE = 0x800000;

// Sorts n speaker angles ascending, carrying their channel indexes along.
void wma_mix_sort_angles(float* angles, int32_t* indexes, int32_t n);

// Pans inCount speakers of inMask onto outCount speakers of outMask (low-
// frequency channels, mask bit 3, are not in the masks here): each input
// goes to the two outputs whose angles enclose it, cos and sin of its share
// of their gap, then every entry is divided by the largest row sum and
// rounded to thousandths. rows[o][i] in channel order of the masks. Between
// the 5-channel masks 0x607 and 0x37 the identity. 0, or 0x80004005 for a
// mask bit above bit 10, a count that is not the mask's or no output weight.
int32_t wma_mix_pan_matrix(uint32_t inCount, uint32_t inMask, uint32_t outCount, uint32_t outMask, float** rows);

// The matrix from n coded channels of mask m to k output channels of mask q:
// the speakers panned, then the low-frequency channel placed (only on the
// input: every row scaled by k / (k + 0.2), the low-frequency input 0.2 /
// (k + 0.2); on both: 1.0 between them). Q23 rows = round(float x 2^23). 0,
// 0x80040000 for counts outside 1..32, masks empty or beyond 11 bits, an
// output or input that holds only the low-frequency channel; 0x80070057 for
// a mask whose bit count is not its count; the panning's failures.
int32_t wma_mix_build_matrix(uint32_t n, uint32_t m, uint32_t k, uint32_t q, int32_t** q23, float** rows);

// Allocates the decoder's matrix (k rows of n entries, both forms) and fills
// it from client (see WmaDecoderOptions::channelMatrix; sets clientMatrix)
// or by wma_mix_build_matrix. 0, 0x8007000E, or the build's failure (the
// rows stay with the decoder for wma_dec_release).
int32_t wma_mix_setup_matrix(WmaDecoder* decoder, const int32_t* client, uint32_t n, uint32_t m, uint32_t k,
                             uint32_t q);

// Applies the decoder's matrix to count samples of the coded channels in
// place: output o = sum over i of input i x entry >> 23, written to
// channels[o] (channels holds max(n, k) buffers). With energyGain, the
// energy-preserving gain of the block (sqrt of input over output energy,
// limited to 0.98 x largest / peak) goes to the decoder's matrixGain, else
// 1.0. 0, or 0x80070057 without a matrix or for more than 32 channels.
int32_t wma_mix_apply(WmaDecoder* decoder, int32_t* const* channels, uint32_t n, uint32_t count, int32_t energyGain,
                      int32_t largest);

// Exact doubling of count interleaved frames of channels samples (container
// bytes 2..4, signed little-endian) in place: output 2j + 1 = x[j], output
// 2j = x[j - 1] / 2 + x[j] / 2, x[-1] from last (per channel, updated to the
// last input). *count doubles. 0x80070057 when the doubled count does not
// fit capacity frames or 15 bits, or a container outside 1..4 bytes.
int32_t wma_pcm_double(uint8_t* pcm, uint32_t channels, uint32_t container, uint32_t* count, uint32_t capacity,
                       int32_t* last);

// Linear-interpolation rate conversion by the reduced ratio inTerm :
// outTerm with the carried *phase, in place: outputs j = 0..m, m =
// (count x outTerm - phase) / inTerm, output j between inputs i - 1 and i
// with i = (phase + j x inTerm) / outTerm; count becomes m + 1 (0 when
// count x outTerm < phase, the phase then lowered). 0x80070057 when m does
// not fit below capacity frames, or a container outside 1..4 bytes.
int32_t wma_pcm_resample(uint8_t* pcm, uint32_t channels, uint32_t container, uint32_t* count, uint32_t capacity,
                         uint32_t inTerm, uint32_t outTerm, uint32_t* phase, int32_t* last);

// Converts n samples of bits in container bytes to 16 bits in place, from
// the buffer's start forward (containers of 2 to 4 bytes; others are left).
void wma_pcm_to_16bit(uint8_t* pcm, uint32_t n, uint32_t container, uint32_t bits);

// After a frame: drops the stream's start-up samples (the core's skip
// count) from the final samples up to the write position, sliding the
// buffers when the frame is passed; readyStart and readyEnd follow the read
// and write positions. 0, or 0x80004005 for inconsistent positions.
int32_t wma_pcm_drop_leading(WmaCore* core);

// The post-processing stage of the lossy delivery (the core's post hook,
// context the WmaDecoder): the channel matrix applied in place to the block
// of *count samples at each channel's PCM cursor when the layout is
// converted (fold-down included). 0x80040000 for an output wider than the
// coded layout.
int32_t wma_pcm_post_stage(void* context, WmaCore* core, uint32_t* count);

#endif  // WMA_PCM_OUTPUT_H
