// The shapes of the code tables the decoder reads from the table file. Each
// stage that decodes with a table the format leaves to data adds its shape
// here; the loader and the synthetic-table writer follow this list.

#include <stdint.h>
#include <string.h>

#include "wma_table_shapes_extensions.h"
#include "wma_tables.h"

namespace {

const uint32_t kV12 = WMA_NEEDS_V1 | WMA_NEEDS_V2;
const uint32_t kAllLossy = WMA_NEEDS_V1 | WMA_NEEDS_V2 | WMA_NEEDS_V3;

// Run-level sets: a tree of symbols (0 the escape, 1 the end of the channel,
// 2 on run-level pairs), and run and level tables indexed by symbol - 2.
#define WMA_RUN_LEVEL_SET(prefix, needs)                                              \
  {prefix, WMA_TABLE_PREFIX_CODE, 3, 2048, 0, 2047, 1, nullptr, 0, needs},           \
      {prefix "_run", WMA_TABLE_VALUES, 1, 2046, 0, 65535, 0, prefix, -2, needs},    \
      {prefix "_level", WMA_TABLE_VALUES, 1, 2046, 0, 65535, 0, prefix, -2, needs}

const WmaTableShape kShapes[] = {
    // The coding extensions of version 3 and WMA Voice.
    WMA_EXTENSION_TABLE_SHAPES, WMA_VOICE_TABLE_SHAPES,
    // Versions 1 and 2, by table class and side flag (class 2 also serves
    // version 3).
    WMA_RUN_LEVEL_SET("rl_class1", kV12),
    WMA_RUN_LEVEL_SET("rl_class1_side", kV12),
    WMA_RUN_LEVEL_SET("rl_class2", kAllLossy),
    WMA_RUN_LEVEL_SET("rl_class2_side", kAllLossy),
    WMA_RUN_LEVEL_SET("rl_class3", kV12),
    WMA_RUN_LEVEL_SET("rl_class3_side", kV12),
    // Version 3 run-level sets A (selector bit 1) and B (selector bit 0).
    WMA_RUN_LEVEL_SET("rl_v3_a", WMA_NEEDS_V3),
    WMA_RUN_LEVEL_SET("rl_v3_b", WMA_NEEDS_V3),
    // Version 3 vector codes: symbols up to the escape (4-vector 126, pair
    // 136, scalar 100); the nibble and pair tables cover the symbols below it.
    {"vec4", WMA_TABLE_PREFIX_CODE, 127, 127, 0, 126, 1, nullptr, 0, WMA_NEEDS_V3},
    {"vec4_nibbles", WMA_TABLE_VALUES, 126, 126, 0, 65535, 0, "vec4", -1, WMA_NEEDS_V3},
    {"pair", WMA_TABLE_PREFIX_CODE, 137, 137, 0, 136, 1, nullptr, 0, WMA_NEEDS_V3},
    {"pair_levels", WMA_TABLE_VALUES, 136, 136, 0, 255, 0, "pair", -1, WMA_NEEDS_V3},
    {"scalar", WMA_TABLE_PREFIX_CODE, 101, 101, 0, 100, 1, nullptr, 0, WMA_NEEDS_V3},
    // Versions 1 and 2: the scale-factor difference code (symbol s is s - 60,
    // so 60 must be a symbol; at most -60..+60), the noise-power difference
    // code (s - 18; at most -18..+18) and the envelope codebook, 10 rows of
    // 16 Q30 values.
    {"sf_v12", WMA_TABLE_PREFIX_CODE, 61, 121, 0, 120, 1, nullptr, 0, kV12},
    {"noise_power", WMA_TABLE_PREFIX_CODE, 19, 37, 0, 36, 1, nullptr, 0, kV12},
    {"lsp_codebook", WMA_TABLE_VALUES, 160, 160, INT32_MIN, INT32_MAX, 0, nullptr, 0, kV12},
    // Version 3 scale factors: the difference code of a whole set (symbol s
    // is s - 60, as in versions 1 and 2), and the run-level code of the
    // updates of a stored set: symbol 0 an escape (14 bits follow), 1 the
    // end of the list, from 2 (run in bands, level) pairs whose sign bit
    // follows the code.
    {"sf_v3", WMA_TABLE_PREFIX_CODE, 61, 121, 0, 120, 1, nullptr, 0, WMA_NEEDS_V3},
    {"sf_delta", WMA_TABLE_PREFIX_CODE, 3, 256, 0, 255, 1, nullptr, 0, WMA_NEEDS_V3},
    {"sf_delta_run", WMA_TABLE_VALUES, 1, 254, 0, 27, 0, "sf_delta", -2, WMA_NEEDS_V3},
    {"sf_delta_level", WMA_TABLE_VALUES, 1, 254, 0, 255, 0, "sf_delta", -2, WMA_NEEDS_V3},
};

#undef WMA_RUN_LEVEL_SET

}  // namespace

const WmaTableShape* wma_table_shapes(uint32_t* count) {
  if (count) *count = sizeof(kShapes) / sizeof(kShapes[0]);
  return kShapes;
}

const WmaTableShape* wma_table_shape(const char* name) {
  if (!name) return nullptr;
  for (const WmaTableShape& shape : kShapes) {
    if (strcmp(shape.name, name) == 0) return &shape;
  }
  return nullptr;
}
