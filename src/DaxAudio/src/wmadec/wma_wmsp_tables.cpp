/*
 * Copies the constant tables of the voice codec out of the registry into one WmaVoiceTables and
 * uses them to turn coded bits into spectral vectors. wma_voice_load_tables has to succeed first:
 * it checks and unpacks the listed tables, then points the quantiser books at the unpacked arrays.
 * The two decode functions only read the tables; both check the LPC order and the bits left,
 * decode through the books, add a mean row and stabilise the result. The superframe decoder also
 * carries one vector from call to call in the caller's previous array.
 */
#include "wma_wmsp_tables.h"

#include "wma_result.h"
#include "wma_tables.h"
#include "wma_wmsp_setup.h"

namespace {

// Where each registry table goes: bytes, 16-bit words or floats, count.
enum WmspTableForm : uint8_t { WMSP_BYTES, WMSP_WORDS, WMSP_FLOATS };

struct WmspTablePlace {
  const char* name;
  WmspTableForm form;
  // Counted in elements of form, not in bytes: stage 1 of lsp10 starts at 2560 because stage 0
  // holds 256 rows of 10.
  uint32_t offset;  // within the destination, in elements
  uint32_t count;
};

// Copies the places one after another into out, whose element type must match each place's form.
// The first unusable table stops the copy, so the tables before it are already written when this
// fails.
int32_t WmspFill(const WmaTableRegistry* registry, const WmspTablePlace* places, uint32_t placeCount, void* out,
                 const char** missing) {
  for (uint32_t i = 0; i < placeCount; ++i) {
    const WmspTablePlace& p = places[i];
    const WmaTableEntry* e = registry != nullptr ? wma_tables_find(registry, p.name) : nullptr;
    // The count must match exactly, since the copy below runs to p.count and the destination
    // arrays are sized for it. A null registry makes the first place fail.
    bool usable = e != nullptr && e->count == p.count &&
                  (p.form == WMSP_FLOATS ? e->floats != nullptr : e->values != nullptr);
    if (!usable) {
      if (missing != nullptr) *missing = p.name;
      return WMA_E_UNSUPPORTED;
    }
    for (uint32_t k = 0; k < p.count; ++k) {
      switch (p.form) {
        case WMSP_BYTES:
          static_cast<uint8_t*>(out)[p.offset + k] = static_cast<uint8_t>(e->values[k]);
          break;
        case WMSP_WORDS:
          // Also used for the int16_t start offsets: the cast keeps the low 16 bits, so a negative
          // offset reads back unchanged through the signed array.
          static_cast<uint16_t*>(out)[p.offset + k] = static_cast<uint16_t>(e->values[k]);
          break;
        case WMSP_FLOATS:
          static_cast<float*>(out)[p.offset + k] = e->floats[k];
          break;
      }
    }
  }
  return WMA_OK;
}

}  // namespace

int32_t wma_voice_load_tables(const WmaTableRegistry* registry, WmaVoiceTables* t, const char** missing) {
  struct Group {
    void* out;
    WmspTablePlace places[4];
    uint32_t count;
  };
  // The stages of one group lie end to end in a single array, each offset being the sum of the
  // counts before it: 2560 + 640 = 3200, and 3520 + 320 = 3840 fills lsp10.
  const Group groups[] = {
      {t->lsp10,
       {{"voice_lsp10_stage0", WMSP_BYTES, 0, 2560},
        {"voice_lsp10_stage1", WMSP_BYTES, 2560, 640},
        {"voice_lsp10_stage2", WMSP_BYTES, 3200, 320},
        {"voice_lsp10_stage3", WMSP_BYTES, 3520, 320}},
       4},
      {t->lsp10Residual,
       {{"voice_lsp10_residual0", WMSP_BYTES, 0, 2560},
        {"voice_lsp10_residual1", WMSP_BYTES, 2560, 1280},
        {"voice_lsp10_residual2", WMSP_BYTES, 3840, 1280}},
       3},
      {t->lsp16Group1,
       {{"voice_lsp16_group1_stage0", WMSP_BYTES, 0, 1280}, {"voice_lsp16_group1_stage1", WMSP_BYTES, 1280, 320}},
       2},
      {t->lsp16Group2,
       {{"voice_lsp16_group2_stage0", WMSP_BYTES, 0, 640}, {"voice_lsp16_group2_stage1", WMSP_BYTES, 640, 320}},
       2},
      {t->lsp16Group3, {{"voice_lsp16_group3_stage0", WMSP_BYTES, 0, 768}}, 1},
      {t->lsp16Residual1, {{"voice_lsp16_residual1", WMSP_BYTES, 0, 1280}}, 1},
      {t->lsp16Residual2, {{"voice_lsp16_residual2", WMSP_BYTES, 0, 1280}}, 1},
      {t->lsp16Residual3, {{"voice_lsp16_residual3", WMSP_BYTES, 0, 1536}}, 1},
      {t->interp10[0], {{"voice_interp10_clear", WMSP_WORDS, 0, 640}}, 1},
      {t->interp10[1], {{"voice_interp10_set", WMSP_WORDS, 0, 640}}, 1},
      {t->interp16[0], {{"voice_interp16_clear", WMSP_WORDS, 0, 1024}}, 1},
      {t->interp16[1], {{"voice_interp16_set", WMSP_WORDS, 0, 1024}}, 1},
      {t->interp8Filter, {{"voice_interp8_filter", WMSP_FLOATS, 0, 136}}, 1},
      {t->excitationCodebook, {{"voice_excitation_codebook", WMSP_FLOATS, 0, 1000}}, 1},
      {t->silenceGains, {{"voice_silence_gains", WMSP_FLOATS, 0, 256}}, 1},
      {t->universalGains, {{"voice_universal_gains", WMSP_FLOATS, 0, 64}}, 1},
      {t->fcbGainFactors, {{"voice_fcb_gain_factors", WMSP_FLOATS, 0, 128}}, 1},
      {t->acbGains, {{"voice_acb_gains", WMSP_FLOATS, 0, 128}}, 1},
      {t->lspMeans, {{"voice_lsp_means", WMSP_FLOATS, 0, 64}}, 1},
      {t->acbStartOffsets, {{"voice_acb_start_offsets", WMSP_WORDS, 0, 94}}, 1},
  };
  for (const Group& g : groups) {
    int32_t r = WmspFill(registry, g.places, g.count, g.out, missing);
    if (r != WMA_OK) return r;
  }
  // Reached only with every table in place. The books hold pointers into *t itself, so a
  // WmaVoiceTables copied elsewhere would still point at the arrays of the first one.
  wma_wmsp_lsf_layouts(&t->books);
  t->books.lsf10.codebook = t->lsp10;
  t->books.lsf10Residual.codebook = t->lsp10Residual;
  t->books.lsf16[0].codebook = t->lsp16Group1;
  t->books.lsf16[1].codebook = t->lsp16Group2;
  t->books.lsf16[2].codebook = t->lsp16Group3;
  t->books.lsf16Residual[0].codebook = t->lsp16Residual1;
  t->books.lsf16Residual[1].codebook = t->lsp16Residual2;
  t->books.lsf16Residual[2].codebook = t->lsp16Residual3;
  t->books.interp10[0] = t->interp10[0];
  t->books.interp10[1] = t->interp10[1];
  t->books.interp16[0] = t->interp16[0];
  t->books.interp16[1] = t->interp16[1];
  return WMA_OK;
}

namespace {

const float* WmspMeanRow(const WmaVoiceTables* tables, const WmspSetup* setup) {
  // Rows 0 and 1 serve order 10, rows 2 and 3 order 16. Order 16 with a nonzero mode takes row 3,
  // which starts at float 48; rows are 16 floats apart even where only 10 are used.
  int32_t row = (setup->lspCount == 10 ? 0 : 2) + (setup->lspQuantiserMode != 0 ? 1 : 0);
  return tables->lspMeans + 16 * row;
}

}  // namespace

int32_t wma_voice_decode_frame_lsfs(const WmaVoiceTables* tables, const WmspSetup* setup, uint32_t sampleRate,
                                    const uint8_t* buffer, int32_t* bitPos, int32_t limit, float* out) {
  int32_t order = setup->lspCount;
  if (order != 10 && order != 16) return WMA_E_FAIL;
  // Summed in 64 bits so that a large position cannot overflow, and tested before any read so that
  // the caller can retry from the same position.
  if (static_cast<int64_t>(*bitPos) + setup->frameLspBits > limit) return WMA_E_NEED_INPUT;
  int32_t r = order == 10 ? wma_wmsp_decode_lsf10_frame(&tables->books, buffer, bitPos, out)
                          : wma_wmsp_decode_lsf16_frame(&tables->books, buffer, bitPos, out);
  if (r != WMA_OK) return WMA_E_FAIL;
  const float* mean = WmspMeanRow(tables, setup);
  for (int32_t k = 0; k < order; ++k) out[k] += mean[k];
  wma_wmsp_stabilise_lsf(out, sampleRate, order);
  return WMA_OK;
}

int32_t wma_voice_decode_superframe_lsfs(const WmaVoiceTables* tables, const WmspSetup* setup, uint32_t sampleRate,
                                         const uint8_t* buffer, int32_t* bitPos, int32_t limit,
                                         int32_t previousWasVoice, float* previous, float (*out)[16]) {
  int32_t order = setup->lspCount;
  if (order != 10 && order != 16) return WMA_E_FAIL;
  if (static_cast<int64_t>(*bitPos) + setup->superframeLspBits > limit) return WMA_E_NEED_INPUT;
  const float* mean = WmspMeanRow(tables, setup);
  float whole[16], base[16], pair[32], residual[32];
  int32_t r = order == 10 ? wma_wmsp_decode_lsf10_frame(&tables->books, buffer, bitPos, whole)
                          : wma_wmsp_decode_lsf16_frame(&tables->books, buffer, bitPos, whole);
  if (r != WMA_OK) return WMA_E_FAIL;
  // previous holds a finished vector with its mean included, while the interpolation works on
  // mean-free values, so the mean comes off here.
  for (int32_t k = 0; k < order; ++k) base[k] = previousWasVoice != 0 ? previous[k] - mean[k] : 0.0f;
  r = order == 10 ? wma_wmsp_decode_lsf10_interp(&tables->books, buffer, bitPos, whole, base, pair, residual,
                                                 setup->residualLspVariant, 0)
                  : wma_wmsp_decode_lsf16_interp(&tables->books, buffer, bitPos, whole, base, pair, residual,
                                                 setup->residualLspVariant);
  if (r != WMA_OK) return WMA_E_FAIL;
  for (int32_t k = 0; k < order; ++k) {
    // pair holds the two frames one after the other, but residual interleaves them: for order 10
    // and k = 3, frame 0 takes pair[3] and residual[6], frame 1 takes pair[13] and residual[7].
    out[0][k] = mean[k] + pair[k] - residual[2 * k];
    out[1][k] = mean[k] + pair[order + k] - residual[2 * k + 1];
    out[2][k] = mean[k] + whole[k];
  }
  for (int32_t f = 0; f < 3; ++f) wma_wmsp_stabilise_lsf(out[f], sampleRate, order);
  // Taken after stabilising, so the next superframe interpolates from the vector that was really
  // put out.
  for (int32_t k = 0; k < order; ++k) previous[k] = out[2][k];
  return WMA_OK;
}
