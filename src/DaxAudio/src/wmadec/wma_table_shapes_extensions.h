#ifndef WMA_TABLE_SHAPES_EXTENSIONS_H
#define WMA_TABLE_SHAPES_EXTENSIONS_H

// The table shapes of version 3's coding extensions (band extension, its
// tones, the coefficient layer) and of WMA Voice, as entries of the
// registry's shape list (wma_table_shapes.cpp). Symbol counts are exact
// where the syntax enumerates the symbols (escapes included); where it only
// says how a symbol becomes a value (s - 16), the symbols are bounded to
// the values the readers accept. Voice's float tables are float lists.

#include "wma_tables.h"

// A value-code set of the coefficient layer: n symbols (0 the escape, 1 the
// end of the list, s >= 2 indexing the run and level tables at s - 2).
#define WMA_LAYER_VALUE_SET(prefix, n)                                                                  \
  {prefix, WMA_TABLE_PREFIX_CODE, n, n, 0, n - 1, 1, nullptr, 0, WMA_NEEDS_COEF_LAYER},                 \
      {prefix "_run", WMA_TABLE_VALUES, n - 2, n - 2, 0, 65535, 0, prefix, -2, WMA_NEEDS_COEF_LAYER},   \
      {prefix "_level", WMA_TABLE_VALUES, n - 2, n - 2, 0, 65535, 0, prefix, -2, WMA_NEEDS_COEF_LAYER}

// Band extension, tones and coefficient layer.
#define WMA_EXTENSION_TABLE_SHAPES                                                                          \
  /* Band values of the direct reader: V1's symbols 0..96 are values s - 32, 97 the escape; V2, V4 and */ \
  /* V5 give s - 16 (a band's value step stays within -16..16). */                                        \
  {"bwx_v1", WMA_TABLE_PREFIX_CODE, 98, 98, 0, 97, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},               \
  {"bwx_v2", WMA_TABLE_PREFIX_CODE, 2, 33, 0, 32, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},                \
  {"bwx_v4", WMA_TABLE_PREFIX_CODE, 2, 33, 0, 32, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},                \
  {"bwx_v5", WMA_TABLE_PREFIX_CODE, 2, 33, 0, 32, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},                \
  /* The run reader's five passes: their (run, value) symbols, then the escape of passes 1, 4, 5. */     \
  {"bwx_pass1", WMA_TABLE_PREFIX_CODE, 63, 63, 0, 62, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},            \
  {"bwx_pass2", WMA_TABLE_PREFIX_CODE, 57, 57, 0, 56, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},            \
  {"bwx_pass3", WMA_TABLE_PREFIX_CODE, 110, 110, 0, 109, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},         \
  {"bwx_pass4", WMA_TABLE_PREFIX_CODE, 30, 30, 0, 29, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},            \
  {"bwx_pass5", WMA_TABLE_PREFIX_CODE, 33, 33, 0, 32, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},            \
  /* Noise levels (s - 16) and the two band-level trees: relative (escape 107) and first (escape 155). */ \
  {"bwx_noise_level", WMA_TABLE_PREFIX_CODE, 2, 33, 0, 32, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},       \
  {"bwx_level_a", WMA_TABLE_PREFIX_CODE, 108, 108, 0, 107, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},       \
  {"bwx_level_b", WMA_TABLE_PREFIX_CODE, 156, 156, 0, 155, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},       \
  /* Band-count pairs (first, second) beyond the listed rows: blocks of 8 (tables 0 and 1; tables 2 */   \
  /* and 3 are listed whole) and of 16 (tables 0 to 3), as 2 x limit values. */                          \
  {"bwx_band_counts8_0", WMA_TABLE_VALUES, 26, 26, 1, 8, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},         \
  {"bwx_band_counts8_1", WMA_TABLE_VALUES, 16, 16, 1, 8, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},         \
  {"bwx_band_counts16_0", WMA_TABLE_VALUES, 58, 58, 1, 16, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},       \
  {"bwx_band_counts16_1", WMA_TABLE_VALUES, 32, 32, 1, 16, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},       \
  {"bwx_band_counts16_2", WMA_TABLE_VALUES, 64, 64, 1, 16, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},       \
  {"bwx_band_counts16_3", WMA_TABLE_VALUES, 118, 118, 1, 16, 0, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},     \
  /* Tones: level offsets (14, 15 escapes), position deltas (11 deletes), amplitudes (4 escapes), the */  \
  /* shapes of modes 1 and 2. */                                                                          \
  {"bwx_tone_level_offset", WMA_TABLE_PREFIX_CODE, 16, 16, 0, 15, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION}, \
  {"bwx_tone_position", WMA_TABLE_PREFIX_CODE, 12, 12, 0, 11, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},     \
  {"bwx_tone_amplitude", WMA_TABLE_PREFIX_CODE, 5, 5, 0, 4, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},       \
  {"bwx_tone_shape1", WMA_TABLE_PREFIX_CODE, 4, 4, 0, 3, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},          \
  {"bwx_tone_shape2", WMA_TABLE_PREFIX_CODE, 7, 7, 0, 6, 1, nullptr, 0, WMA_NEEDS_BAND_EXTENSION},          \
  /* The coefficient layer's four selectable band-value sets and its fixed one. */                       \
  WMA_LAYER_VALUE_SET("layer_values0", 57), WMA_LAYER_VALUE_SET("layer_values1", 58),                     \
  WMA_LAYER_VALUE_SET("layer_values2", 39), WMA_LAYER_VALUE_SET("layer_values3", 40),                     \
  WMA_LAYER_VALUE_SET("layer_values_fixed", 120)

// WMA Voice: the split vector quantisers' byte codebooks (codewords x
// dimension bytes per stage), the LSP interpolation tables (32 rows of
// 2 x order unsigned 16-bit words, selector set and clear), the excitation
// filters and noise, and the frame decoder's gain, codebook and offset
// tables.
#define WMA_VOICE_BYTES(name, words) {name, WMA_TABLE_VALUES, words, words, 0, 255, 0, nullptr, 0, WMA_NEEDS_VOICE}
#define WMA_VOICE_FLOATS(name, low, high, words) \
  {name, WMA_TABLE_FLOATS, words, words, low, high, 0, nullptr, 0, WMA_NEEDS_VOICE}
#define WMA_VOICE_TABLE_SHAPES                                                                              \
  WMA_VOICE_BYTES("voice_lsp10_stage0", 256 * 10), WMA_VOICE_BYTES("voice_lsp10_stage1", 64 * 10),          \
  WMA_VOICE_BYTES("voice_lsp10_stage2", 32 * 10), WMA_VOICE_BYTES("voice_lsp10_stage3", 32 * 10),           \
  WMA_VOICE_BYTES("voice_lsp10_residual0", 128 * 20), WMA_VOICE_BYTES("voice_lsp10_residual1", 64 * 20),    \
  WMA_VOICE_BYTES("voice_lsp10_residual2", 64 * 20),                                                        \
  WMA_VOICE_BYTES("voice_lsp16_group1_stage0", 256 * 5), WMA_VOICE_BYTES("voice_lsp16_group1_stage1", 64 * 5), \
  WMA_VOICE_BYTES("voice_lsp16_group2_stage0", 128 * 5), WMA_VOICE_BYTES("voice_lsp16_group2_stage1", 64 * 5), \
  WMA_VOICE_BYTES("voice_lsp16_group3_stage0", 128 * 6),                                                    \
  WMA_VOICE_BYTES("voice_lsp16_residual1", 128 * 10), WMA_VOICE_BYTES("voice_lsp16_residual2", 128 * 10),   \
  WMA_VOICE_BYTES("voice_lsp16_residual3", 128 * 12),                                                       \
  {"voice_interp10_set", WMA_TABLE_VALUES, 32 * 20, 32 * 20, 0, 65535, 0, nullptr, 0, WMA_NEEDS_VOICE},    \
  {"voice_interp10_clear", WMA_TABLE_VALUES, 32 * 20, 32 * 20, 0, 65535, 0, nullptr, 0, WMA_NEEDS_VOICE},  \
  {"voice_interp16_set", WMA_TABLE_VALUES, 32 * 32, 32 * 32, 0, 65535, 0, nullptr, 0, WMA_NEEDS_VOICE},    \
  {"voice_interp16_clear", WMA_TABLE_VALUES, 32 * 32, 32 * 32, 0, 65535, 0, nullptr, 0, WMA_NEEDS_VOICE},  \
  /* The eight-phase interpolation filter (8 rows of 17) and the standard excitation codebook, which */ \
  /* the silence frames read as noise (1000 values in -1..1). */                                          \
  WMA_VOICE_FLOATS("voice_interp8_filter", -2, 2, 8 * 17),                                                 \
  WMA_VOICE_FLOATS("voice_excitation_codebook", -1, 1, 1000),                                              \
  /* Silence gains (8-bit code), universal gains (6-bit), fixed-codebook gain factors and adaptive */     \
  /* gains (7-bit), the LSP means (4 rows of 16), and the adaptive-window start offsets (94 signed */     \
  /* 16-bit values). Float bounds are the file format's: the syntax gives none. */                         \
  WMA_VOICE_FLOATS("voice_silence_gains", 0, 65536, 256),                                                  \
  WMA_VOICE_FLOATS("voice_universal_gains", 0, 65536, 64),                                                 \
  WMA_VOICE_FLOATS("voice_fcb_gain_factors", 0, 16, 128),                                                  \
  WMA_VOICE_FLOATS("voice_acb_gains", 0, 4, 128),                                                          \
  WMA_VOICE_FLOATS("voice_lsp_means", -4, 4, 4 * 16),                                                      \
  {"voice_acb_start_offsets", WMA_TABLE_VALUES, 94, 94, -32768, 32767, 0, nullptr, 0, WMA_NEEDS_VOICE}

#endif  // WMA_TABLE_SHAPES_EXTENSIONS_H
