#ifndef WMA_WMSP_TABLES_H
#define WMA_WMSP_TABLES_H

// The constant data of WMA Voice that comes through the table registry,
// unpacked once at open into the forms the voice routines read: the split
// vector quantisers' byte codebooks (stage after stage per group), the
// interpolation rows, the 8-phase filter, the excitation noise, the gain
// tables, the LSP means and the adaptive-window start offsets.

#include <stdint.h>

#include "wma_wmsp_bits.h"

struct WmaTableRegistry;

struct WmaVoiceTables {
  WmaVoiceLsfBooks books;  // layouts, pointing into the arrays below
  uint8_t lsp10[(256 + 64 + 32 + 32) * 10];
  uint8_t lsp10Residual[(128 + 64 + 64) * 20];
  uint8_t lsp16Group1[(256 + 64) * 5];
  uint8_t lsp16Group2[(128 + 64) * 5];
  uint8_t lsp16Group3[128 * 6];
  uint8_t lsp16Residual1[128 * 10];
  uint8_t lsp16Residual2[128 * 10];
  uint8_t lsp16Residual3[128 * 12];
  uint16_t interp10[2][32 * 20];  // [0] selector clear, [1] set
  uint16_t interp16[2][32 * 32];
  float interp8Filter[8 * 17];
  float excitationCodebook[1000];
  float silenceGains[256];
  float universalGains[64];
  float fcbGainFactors[128];
  float acbGains[128];
  float lspMeans[4 * 16];
  int16_t acbStartOffsets[94];
};

// Fills tables from registry (null: none loaded). 0, or WMA_E_UNSUPPORTED
// with the first missing table's name in *missing (when given). The
// registry's loader has checked every table's count and range.
int32_t wma_voice_load_tables(const WmaTableRegistry* registry, WmaVoiceTables* tables, const char** missing);


struct WmspSetup;

// One frame's spectral pairs (frameLspBits of setup at *bitPos, within
// limit): the whole vector plus the mean row of the stream's quantiser
// mode, stabilised for sampleRate. WMA_E_NEED_INPUT when the bits are not
// all there (position kept), WMA_E_FAIL for an LPC order other than 10 or 16.
int32_t wma_voice_decode_frame_lsfs(const WmaVoiceTables* tables, const WmspSetup* setup, uint32_t sampleRate,
                                    const uint8_t* buffer, int32_t* bitPos, int32_t limit, float* out);

// A superframe's spectral pairs in the residual mode (superframeLspBits):
// the third frame's whole vector, then the pair interpolated between the
// previous superframe's last vector (previous; the base is 0 when the last
// output was music) and it, minus the coded residual, for the first two
// frames. out[f] gets frame f's vector; previous becomes the third's.
int32_t wma_voice_decode_superframe_lsfs(const WmaVoiceTables* tables, const WmspSetup* setup, uint32_t sampleRate,
                                         const uint8_t* buffer, int32_t* bitPos, int32_t limit,
                                         int32_t previousWasVoice, float* previous, float (*out)[16]);

#endif  // WMA_WMSP_TABLES_H
