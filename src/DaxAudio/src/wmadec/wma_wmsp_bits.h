#ifndef WMA_WMSP_BITS_H
#define WMA_WMSP_BITS_H

// WMA Voice bit fields and the dequantisation of its line spectral
// frequencies. The voice frame decoder reads its frames from a byte buffer of
// its own (bit p is bit 7 - p mod 8 of byte p / 8: most significant first),
// with a signed 32-bit bit position and a limit of valid bits it keeps
// itself. LSF values are normalised frequencies (cycles per sample, 0..0.5),
// all arithmetic single precision.

#include <stdint.h>

// The next n bits at bitPos (n clamped to 32; 0 for n <= 0). Neither
// advances nor checks the position: the caller knows the bits are there.
uint32_t wma_wmsp_read_bits(const uint8_t* buffer, int32_t bitPos, int32_t n);

// The field width for n values: 0 when n <= 1, else the smallest w with
// 2^w >= n.
int32_t wma_wmsp_bits_needed(int32_t n);

// count fields of the width that min..max needs, each min + field, clamped
// to max. WMA_E_NEED_INPUT when bitPos + width x count passes limit (nothing
// read, the position kept), WMA_E_CORRUPT when max < min - 1.
int32_t wma_wmsp_read_fields(const uint8_t* buffer, int32_t* bitPos, int32_t limit, uint16_t* out, uint16_t min,
                             int16_t max, int32_t count);

// Walks a step table (bit 15: leaf; bits 14..12: bits of the next step;
// bits 11..0: the symbol, or the distance to the next group) from its first
// entry with a 2-bit step, at most maxSteps steps. WMA_E_NEED_INPUT when a
// step passes limit; the position keeps the earlier steps' advances.
int32_t wma_wmsp_read_vlc(const uint16_t* table, int32_t maxSteps, uint16_t* symbol, const uint8_t* buffer,
                          int32_t* bitPos, int32_t limit);

// Appends n bits from source at srcPos to destination at dstPos, most
// significant first. The destination bits before dstPos in its first byte
// are kept; the bits after the last copied one in the final byte are not.
void wma_wmsp_copy_bits(const uint8_t* source, int32_t srcPos, uint8_t* destination, int32_t dstPos, int32_t n);

// One group of a split multi-stage vector quantiser. A stage's contribution
// to value j is scale x byte(j) + offset; the group's value is the sum over
// its stages. codebook holds stage after stage codewords x dimension bytes.
struct WmaVoiceSplitVqGroup {
  int32_t stages;
  int32_t bits[4];
  int32_t codewords[4];
  int32_t dimension;
  int32_t first;  // position of the group's first value in the output
  float scale[4];
  float offset[4];
  const uint8_t* codebook;
};

// The quantisers of both LPC orders and the interpolation tables (32 rows of
// 2 x order words; [0] selector clear, [1] selector set). The layouts are the
// format's (wma_wmsp_lsf_layouts); the byte codebooks and the interpolation
// rows come from the table registry.
struct WmaVoiceLsfBooks {
  WmaVoiceSplitVqGroup lsf10;
  WmaVoiceSplitVqGroup lsf10Residual;
  WmaVoiceSplitVqGroup lsf16[3];
  WmaVoiceSplitVqGroup lsf16Residual[3];
  const uint16_t* interp10[2];
  const uint16_t* interp16[2];
};

// Fills the format's stage widths, sizes, dimensions, positions, scales and
// offsets; the codebook and interpolation pointers are left null.
void wma_wmsp_lsf_layouts(WmaVoiceLsfBooks* books);

// out[j] = sum over the stages of scale[s] x row_s[j] + offset[s], row_s the
// indices[s]-th codeword of stage s.
void wma_wmsp_sum_split_vq(float* out, const uint8_t* codebook, int32_t stages, const int32_t* codewords,
                           const uint16_t* indices, int32_t dimension, const float* scales, const float* offsets);

// The whole vector of order 10 (24 bits) or 16 (34 bits) without its mean.
// The caller has checked that the bits are there. WMA_E_FAIL when the layout
// is inconsistent (order 10: not 4 stages; order 16: more than 5 in all).
int32_t wma_wmsp_decode_lsf10_frame(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                    float* out);
int32_t wma_wmsp_decode_lsf16_frame(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                    float* out);

// The interpolated pair (5-bit row, then the residual stages): pair[k] and
// pair[order + k] are the two interpolations between a (this frame's vector)
// and b (the previous frame's), both without their mean; residual receives
// 20 or 32 values. selector picks the interpolation table; stageOption 2
// reads two residual stages of order 10 instead of three. WMA_E_FAIL for an
// inconsistent order-16 layout (more than 4 residual stages).
int32_t wma_wmsp_decode_lsf10_interp(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                     const float* a, const float* b, float* pair, float* residual, int32_t selector,
                                     int32_t stageOption);
int32_t wma_wmsp_decode_lsf16_interp(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                     const float* a, const float* b, float* pair, float* residual, int32_t selector);

// In place: the first value at least 0.00075, neighbours at least 0.00625
// apart, the last at most 0.49925 (of the sample rate), sorted ascending if
// the last bound broke the order. count is clamped to 1..16.
void wma_wmsp_stabilise_lsf(float* vector, uint32_t sampleRate, int32_t count);

#endif  // WMA_WMSP_BITS_H
