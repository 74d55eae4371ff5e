#include "wma_wmsp_bits.h"

#include <math.h>

#include "wma_result.h"

uint32_t wma_wmsp_read_bits(const uint8_t* buffer, int32_t bitPos, int32_t n) {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  const uint8_t* p = buffer + (bitPos >> 3);
  int32_t skip = bitPos & 7;
  int32_t bytes = (skip + n + 7) >> 3;
  uint64_t acc = 0;
  for (int32_t i = 0; i < bytes; ++i) acc = (acc << 8) | p[i];
  acc >>= bytes * 8 - skip - n;
  return static_cast<uint32_t>(acc & ((uint64_t{1} << n) - 1));
}

int32_t wma_wmsp_bits_needed(int32_t n) {
  if (n <= 1) return 0;
  int32_t w = 0;
  while (w < 32 && (uint64_t{1} << w) < static_cast<uint64_t>(n)) ++w;
  return w;
}

int32_t wma_wmsp_read_fields(const uint8_t* buffer, int32_t* bitPos, int32_t limit, uint16_t* out, uint16_t min,
                             int16_t max, int32_t count) {
  int16_t range = static_cast<int16_t>(max - static_cast<int16_t>(min) + 1);
  if (range < 0) return WMA_E_CORRUPT;
  int32_t width = wma_wmsp_bits_needed(range);
  if (count <= 0) return WMA_OK;
  if (static_cast<int64_t>(*bitPos) + static_cast<int64_t>(width) * count > limit) return WMA_E_NEED_INPUT;
  for (int32_t i = 0; i < count; ++i) {
    uint16_t v = static_cast<uint16_t>(min + wma_wmsp_read_bits(buffer, *bitPos, width));
    out[i] = static_cast<int16_t>(v) > max ? static_cast<uint16_t>(max) : v;
    *bitPos += width;
  }
  return WMA_OK;
}

int32_t wma_wmsp_read_vlc(const uint16_t* table, int32_t maxSteps, uint16_t* symbol, const uint8_t* buffer,
                          int32_t* bitPos, int32_t limit) {
  const uint16_t* group = table;
  int32_t k = 2;
  for (int32_t step = maxSteps; ; --step) {
    if (static_cast<int64_t>(*bitPos) + k > limit) return WMA_E_NEED_INPUT;
    const uint16_t* entry = group + wma_wmsp_read_bits(buffer, *bitPos, k);
    *bitPos += k;
    if ((*entry & 0x8000u) != 0 || step <= 1) {
      *symbol = static_cast<uint16_t>(*entry & 0xFFFu);
      return WMA_OK;
    }
    group = entry + (*entry & 0xFFFu);
    k = (*entry >> 12) & 7;
  }
}

void wma_wmsp_copy_bits(const uint8_t* source, int32_t srcPos, uint8_t* destination, int32_t dstPos, int32_t n) {
  if (n <= 0) return;
  if ((srcPos & 7) == 0 && (dstPos & 7) == 0) {
    __builtin_memcpy(destination + (dstPos >> 3), source + (srcPos >> 3), static_cast<uint32_t>(n + 7) >> 3);
    return;
  }
  // Bytes are written whole: the partial first byte keeps its leading bits,
  // the rest of each byte is filled from the source.
  uint8_t* out = destination + (dstPos >> 3);
  int32_t used = dstPos & 7;
  uint32_t acc = used != 0 ? static_cast<uint32_t>(*out >> (8 - used)) : 0;
  while (n > 0) {
    int32_t take = 8 - used;
    if (take > n) take = n;
    acc = (acc << take) | wma_wmsp_read_bits(source, srcPos, take);
    srcPos += take;
    n -= take;
    used += take;
    if (used == 8 || n == 0) {
      *out++ = static_cast<uint8_t>(acc << (8 - used));
      acc = 0;
      used = 0;
    }
  }
}

namespace {

void WmspSetGroup(WmaVoiceSplitVqGroup* g, int32_t dimension, int32_t first, int32_t stages, const int32_t* bits,
                  const float* scales, const float* offsets) {
  g->stages = stages;
  g->dimension = dimension;
  g->first = first;
  g->codebook = nullptr;
  for (int32_t s = 0; s < 4; ++s) {
    g->bits[s] = s < stages ? bits[s] : 0;
    g->codewords[s] = s < stages ? 1 << bits[s] : 0;
    g->scale[s] = s < stages ? scales[s] : 0.0f;
    g->offset[s] = s < stages ? offsets[s] : 0.0f;
  }
}

// Reads the stage indices of the groups in order; the caller has checked the
// frame holds them, so the limit covers exactly the widths read.
void WmspReadStageIndices(const WmaVoiceSplitVqGroup* groups, int32_t groupCount, int32_t stageLimit,
                          const uint8_t* buffer, int32_t* bitPos, uint16_t* indices) {
  int32_t limit = *bitPos;
  int32_t n = 0;
  for (int32_t g = 0; g < groupCount; ++g) {
    for (int32_t s = 0; s < groups[g].stages && s < stageLimit; ++s) {
      limit += groups[g].bits[s];
      wma_wmsp_read_fields(buffer, bitPos, limit, &indices[n++], 0,
                           static_cast<int16_t>(groups[g].codewords[s] - 1), 1);
    }
  }
}

void WmspSumGroup(const WmaVoiceSplitVqGroup* g, const uint16_t* indices, int32_t stages, float* out) {
  wma_wmsp_sum_split_vq(out + g->first, g->codebook, stages, g->codewords, indices, g->dimension, g->scale,
                        g->offset);
}

const float kInterpScale10[2] = {6.92575923e-05f, 6.55445765e-05f};
const float kInterpOffset10[2] = {-1.63584578f, -1.72102475f};
const float kInterpScale16[2] = {4.10368593e-05f, 5.21555376e-05f};
const float kInterpOffset16[2] = {-0.761226654f, -1.38490605f};

void WmspInterpolatePair(const uint16_t* row, float scale, float offset, int32_t order, const float* a,
                         const float* b, float* pair) {
  for (int32_t k = 0; k < order; ++k) {
    float w1 = row[k] * scale + offset;
    float w2 = row[order + k] * scale + offset;
    pair[k] = fmaf(1.0f - w1, a[k], w1 * b[k]);
    pair[order + k] = fmaf(1.0f - w2, a[k], w2 * b[k]);
  }
}

}  // namespace

void wma_wmsp_lsf_layouts(WmaVoiceLsfBooks* books) {
  static const int32_t b10[] = {8, 6, 5, 5};
  static const float s10[] = {0.000830584322f, 0.000232796083f, 0.000153074507f, 0.000180254909f};
  static const float o10[] = {-0.107761003f, -0.0308229998f, -0.0167430006f, -0.0287040006f};
  WmspSetGroup(&books->lsf10, 10, 0, 4, b10, s10, o10);
  static const int32_t r10[] = {7, 6, 6};
  static const float rs10[] = {0.000410741166f, 0.000196627458f, 0.000187227444f};
  static const float ro10[] = {-0.0537239984f, -0.0263529997f, -0.0258169994f};
  WmspSetGroup(&books->lsf10Residual, 20, 0, 3, r10, rs10, ro10);
  static const int32_t g1[] = {8, 6}, g2[] = {7, 6}, g3[] = {7};
  static const float s1[] = {0.000532207836f, 0.000111262743f}, o1[] = {-0.0637879968f, -0.0121459998f};
  static const float s2[] = {0.000528658798f, 0.000164486279f}, o2[] = {-0.0640470013f, -0.0160639994f};
  static const float s3[] = {0.000507690187f}, o3[] = {-0.0649079978f};
  WmspSetGroup(&books->lsf16[0], 5, 0, 2, g1, s1, o1);
  WmspSetGroup(&books->lsf16[1], 5, 5, 2, g2, s2, o2);
  WmspSetGroup(&books->lsf16[2], 6, 10, 1, g3, s3, o3);
  static const float rs1[] = {0.000194694119f}, ro1[] = {-0.0279150009f};
  static const float rs2[] = {0.000223807845f}, ro2[] = {-0.0264539998f};
  static const float rs3[] = {0.000256474508f}, ro3[] = {-0.0273880009f};
  WmspSetGroup(&books->lsf16Residual[0], 10, 0, 1, g3, rs1, ro1);
  WmspSetGroup(&books->lsf16Residual[1], 10, 10, 1, g3, rs2, ro2);
  WmspSetGroup(&books->lsf16Residual[2], 12, 20, 1, g3, rs3, ro3);
  books->interp10[0] = books->interp10[1] = nullptr;
  books->interp16[0] = books->interp16[1] = nullptr;
}

void wma_wmsp_sum_split_vq(float* out, const uint8_t* codebook, int32_t stages, const int32_t* codewords,
                           const uint16_t* indices, int32_t dimension, const float* scales, const float* offsets) {
  for (int32_t j = 0; j < dimension; ++j) out[j] = 0.0f;
  for (int32_t s = 0; s < stages; ++s) {
    const uint8_t* row = codebook + static_cast<int32_t>(indices[s]) * dimension;
    for (int32_t j = 0; j < dimension; ++j) out[j] += fmaf(scales[s], row[j], offsets[s]);
    codebook += codewords[s] * dimension;
  }
}

int32_t wma_wmsp_decode_lsf10_frame(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                    float* out) {
  const WmaVoiceSplitVqGroup* g = &books->lsf10;
  if (g->stages != 4) return WMA_E_FAIL;
  uint16_t indices[4];
  WmspReadStageIndices(g, 1, 4, buffer, bitPos, indices);
  WmspSumGroup(g, indices, 4, out);
  return WMA_OK;
}

int32_t wma_wmsp_decode_lsf16_frame(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                    float* out) {
  const WmaVoiceSplitVqGroup* g = books->lsf16;
  if (g[0].stages + g[1].stages + g[2].stages > 5) return WMA_E_FAIL;
  uint16_t indices[5];
  WmspReadStageIndices(g, 3, 4, buffer, bitPos, indices);
  WmspSumGroup(&g[0], indices, g[0].stages, out);
  WmspSumGroup(&g[1], indices + g[0].stages, g[1].stages, out);
  WmspSumGroup(&g[2], indices + g[0].stages + g[1].stages, g[2].stages, out);
  return WMA_OK;
}

int32_t wma_wmsp_decode_lsf10_interp(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                     const float* a, const float* b, float* pair, float* residual, int32_t selector,
                                     int32_t stageOption) {
  int32_t sel = selector != 0 ? 1 : 0;
  uint32_t row = wma_wmsp_read_bits(buffer, *bitPos, 5);
  *bitPos += 5;
  const WmaVoiceSplitVqGroup* g = &books->lsf10Residual;
  int32_t stages = stageOption == 2 ? 2 : 3;
  if (stages > g->stages) stages = g->stages;
  uint16_t indices[3];
  WmspReadStageIndices(g, 1, stages, buffer, bitPos, indices);
  WmspInterpolatePair(books->interp10[sel] + row * 20, kInterpScale10[sel], kInterpOffset10[sel], 10, a, b, pair);
  WmspSumGroup(g, indices, stages, residual);
  return WMA_OK;
}

int32_t wma_wmsp_decode_lsf16_interp(const WmaVoiceLsfBooks* books, const uint8_t* buffer, int32_t* bitPos,
                                     const float* a, const float* b, float* pair, float* residual, int32_t selector) {
  const WmaVoiceSplitVqGroup* g = books->lsf16Residual;
  if (g[0].stages + g[1].stages + g[2].stages > 4) return WMA_E_FAIL;
  int32_t sel = selector != 0 ? 1 : 0;
  uint32_t row = wma_wmsp_read_bits(buffer, *bitPos, 5);
  *bitPos += 5;
  uint16_t indices[4];
  WmspReadStageIndices(g, 3, 4, buffer, bitPos, indices);
  WmspInterpolatePair(books->interp16[sel] + row * 32, kInterpScale16[sel], kInterpOffset16[sel], 16, a, b, pair);
  WmspSumGroup(&g[0], indices, g[0].stages, residual);
  WmspSumGroup(&g[1], indices + g[0].stages, g[1].stages, residual);
  WmspSumGroup(&g[2], indices + g[0].stages + g[1].stages, g[2].stages, residual);
  return WMA_OK;
}

void wma_wmsp_stabilise_lsf(float* vector, uint32_t sampleRate, int32_t count) {
  int32_t n = count < 1 ? 1 : count > 16 ? 16 : count;
  float r = static_cast<float>(sampleRate);
  float f[16];
  for (int32_t k = 0; k < n; ++k) f[k] = vector[k] * r;
  float low = 0.00075f * r, gap = 0.00625f * r, high = 0.49925f * r;
  if (f[0] < low) f[0] = low;
  for (int32_t k = 1; k < n; ++k) {
    float floor = f[k - 1] + gap;
    if (f[k] < floor) f[k] = floor;
  }
  if (f[n - 1] > high) f[n - 1] = high;
  bool sorted = true;
  for (int32_t k = 0; k < n; ++k) {
    vector[k] = f[k] / r;
    if (k > 0 && vector[k] < vector[k - 1]) sorted = false;
  }
  if (sorted) return;
  for (int32_t k = 1; k < n; ++k) {
    float v = vector[k];
    int32_t j = k - 1;
    for (; j >= 0 && vector[j] > v; --j) vector[j + 1] = vector[j];
    vector[j + 1] = v;
  }
}
