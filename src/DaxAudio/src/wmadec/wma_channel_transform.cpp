/*
 * Undoes the inter-channel mixing of a tile, working in place on its rows of dequantised
 * coefficients. Allocation must come before initialisation, which points the small matrices into a
 * process-wide table and computes the larger ones into rows owned by the core. Coded rotations are
 * instead assembled into a caller's buffer from shared sine and cosine tables. The tile entry
 * point then chooses, for each group of the current pass, between nothing, a plain sum and
 * difference, and a full matrix multiply.
 */
#include "wma_channel_transform.h"

#include <math.h>
#include <pthread.h>

#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_memory.h"
#include "wma_result.h"

namespace {

// Bounds the stack arrays of the group transform as well as the matrix allocation, so raising it
// also raises stack use.
const int32_t kMaxGroupChannels = 32;

// The constant default matrices in units of 1/256, row by row.
const int16_t kDefaultUnits[] = {
    // k = 1
    256,
    // k = 2
    181, -181, 181, 181,
    // k = 3
    148, 181, 105, 148, -181, 105, 148, 0, -209,
    // k = 4
    128, 167, 128, 69, 128, 69, -128, -167, 128, -69, -128, 167, 128, -167, 128, -69,
    // k = 5
    114, 154, 131, 95, 50, 114, 95, -50, -154, -131, 114, 0, -162, 0, 162, 114, -95, -50, 154, -131, 114, -154, 131,
    -95, 50,
    // k = 6
    105, 143, 128, 105, 74, 38, 105, 105, 0, -105, -148, -105, 105, 38, -128, -105, 74, 143, 105, -38, -128, 105,
    74, -143, 105, -105, 0, 105, -148, 105, 105, -143, 128, -105, 74, -38};
// Up to this size matrix rows are borrowed from the static table, above it they are heap blocks.
// Allocation, initialisation and release all branch on this value and must agree.
const int32_t kDefaultMax = 6;
// Offset of matrix k in kDefaultUnits: the sum of j^2 for j < k.
inline int32_t DefaultOffset(int32_t k) { return (k - 1) * k * (2 * k - 1) / 6; }

// Written once by BuildGroupTables, so any reader has to call EnsureGroupTables first.
int32_t g_defaultQ30[sizeof(kDefaultUnits) / sizeof(kDefaultUnits[0])];
int32_t g_rotationSin[64];
int32_t g_rotationCos[64];
pthread_once_t g_groupTablesOnce = PTHREAD_ONCE_INIT;

int32_t RoundToQ30(double v) { return static_cast<int32_t>(lround(v * 1073741824.0)); }

void BuildGroupTables() {
  // A unit of 1/256 is 2^22 in Q30, so 256 becomes 2^30, which is 1.0. Multiplying instead of
  // shifting keeps the negative entries well defined.
  for (uint32_t i = 0; i < sizeof(kDefaultUnits) / sizeof(kDefaultUnits[0]); ++i)
    g_defaultQ30[i] = static_cast<int32_t>(kDefaultUnits[i]) * (1 << 22);
  const double pi = 3.14159265358979323846;
  // The codes cover -pi/2 up to 31 pi/64 and are stored at code + 32. Code 0 therefore sits at
  // index 32 with sine 0 and cosine 2^30.
  for (int32_t code = -32; code < 32; ++code) {
    g_rotationSin[code + 32] = RoundToQ30(sin(code * pi / 64.0));
    g_rotationCos[code + 32] = RoundToQ30(cos(code * pi / 64.0));
  }
}

inline void EnsureGroupTables() { pthread_once(&g_groupTablesOnce, BuildGroupTables); }

// To the nearest multiple of 2^22 (1/256 in Q30), halves away from zero.
inline int32_t RoundToUnit(int32_t v) {
  // The mask rounds towards minus infinity, so a negative value gets one less than half a unit. An
  // exact half of -0x200000 becomes -1 and then -0x400000, while +0x200000 becomes +0x400000.
  uint32_t u = static_cast<uint32_t>(v) + (v >= 0 ? 0x200000u : 0x1FFFFFu);
  return wma_from_u32(u & ~0x3FFFFFu);
}

inline int32_t GroupMulQ30(int32_t a, int32_t b) { return wma_mul_q30(a, b); }

}  // namespace

int32_t wma_rec_alloc_transform_matrices(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  int32_t n = core->allocChannels;
  if (n < 1 || n > kMaxGroupChannels) return WMA_E_INVALIDARG;
  // A repeated call drops the previous set first, so nothing leaks when the core is set up again.
  wma_rec_free_transform_matrices(core);
  core->transformMatrices =
      static_cast<const int32_t***>(wma_mem_zalloc_array(static_cast<size_t>(n) + 1, sizeof(const int32_t**)));
  if (!core->transformMatrices) return WMA_E_OUTOFMEMORY;
  // The count is stored before the loop because the release on a failed allocation walks that many
  // entries. Sizes not reached yet are still null from the zeroed block and are skipped.
  core->transformMatrixCount = static_cast<uint32_t>(n);
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t** rows =
        static_cast<const int32_t**>(wma_mem_zalloc_array(static_cast<size_t>(k), sizeof(const int32_t*)));
    core->transformMatrices[k] = rows;
    if (!rows) {
      wma_rec_free_transform_matrices(core);
      return WMA_E_OUTOFMEMORY;
    }
    // These row pointers stay null until initialisation aims them at the static table.
    if (k <= kDefaultMax) continue;
    for (int32_t r = 0; r < k; ++r) {
      rows[r] = static_cast<const int32_t*>(wma_mem_zalloc_array(static_cast<size_t>(k), sizeof(int32_t)));
      if (!rows[r]) {
        wma_rec_free_transform_matrices(core);
        return WMA_E_OUTOFMEMORY;
      }
    }
  }
  return WMA_OK;
}

void wma_rec_init_transform_matrices(WmaCore* core) {
  if (!core || !core->transformMatrices) return;
  EnsureGroupTables();
  int32_t n = static_cast<int32_t>(core->transformMatrixCount);
  for (int32_t k = 1; k <= n && k <= kDefaultMax; ++k) {
    // For k = 3 the offset is 1 + 4 = 5, so row 1 starts at element 8.
    const int32_t* matrix = g_defaultQ30 + DefaultOffset(k);
    for (int32_t r = 0; r < k; ++r) core->transformMatrices[k][r] = matrix + r * k;
  }
  const float pi = 3.14159265358979323846f;
  for (int32_t k = kDefaultMax + 1; k <= n; ++k) {
    // Row i is the output position and column j the basis function. The factor sqrt(2/k), with
    // column 0 further scaled by 0.7071, makes the matrix orthonormal before rounding.
    float scale = sqrtf(2.0f / static_cast<float>(k));
    for (int32_t i = 0; i < k; ++i) {
      // The rows of k >= 7 are the ones allocated here.
      int32_t* row = const_cast<int32_t*>(core->transformMatrices[k][i]);
      for (int32_t j = 0; j < k; ++j) {
        float cj = j == 0 ? 0.70710677f : 1.0f;
        float v = scale * cj * cosf((static_cast<float>(i) + 0.5f) * static_cast<float>(j) * pi / static_cast<float>(k));
        // To the nearest eighth, halves away from zero.
        v += v >= 0.0f ? 0.0625f : -0.0625f;
        // Half an eighth has just been added, so truncation completes the rounding. For k = 7 and
        // j = 0, v is 0.378, becomes 0.4405, gives 3 eighths and is stored as 3 x 2^27, or 0.375.
        float eighths = truncf(v * 8.0f);
        row[j] = static_cast<int32_t>(eighths) * (1 << 27);
      }
    }
  }
}

void wma_rec_free_transform_matrices(WmaCore* core) {
  if (!core || !core->transformMatrices) return;
  int32_t n = static_cast<int32_t>(core->transformMatrixCount);
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t** rows = core->transformMatrices[k];
    if (!rows) continue;
    // Smaller sizes point into the static table, so only their pointer arrays may be released.
    if (k > kDefaultMax)
      for (int32_t r = 0; r < k; ++r) wma_mem_free(const_cast<int32_t*>(rows[r]));
    wma_mem_free(rows);
  }
  wma_mem_free(core->transformMatrices);
  core->transformMatrices = nullptr;
  core->transformMatrixCount = 0;
}

int32_t wma_rec_rotation_sin(int32_t code) {
  EnsureGroupTables();
  // The mask keeps the index inside the 64 entries. A code outside -32..31 wraps, so 32 reads the
  // entry of -32.
  return g_rotationSin[(code + 32) & 63];
}

int32_t wma_rec_rotation_cos(int32_t code) {
  EnsureGroupTables();
  return g_rotationCos[(code + 32) & 63];
}

int32_t wma_rec_build_rotation_matrix(const int8_t* angles, const uint8_t* signs, int32_t n, int32_t maxN,
                                      int32_t* out, int32_t* scratchA, int32_t* scratchB) {
  if (!angles || !signs || !out || !scratchA || !scratchB || n < 1 || n > maxN) return WMA_E_INVALIDARG;
  EnsureGroupTables();
  for (int32_t i = 0; i < n * n; ++i) out[i] = 0;
  // A nonzero sign gives +1.0 and a zero sign gives -1.0. With n = 1 no rotation follows and this
  // is the whole result.
  for (int32_t i = 0; i < n; ++i) out[i * n + i] = signs[i] ? 0x40000000 : static_cast<int32_t>(-0x40000000);
  const int8_t* code = angles;
  // Codes are consumed as (1,0), (2,0), (2,1) and so on, n(n-1)/2 in total, so n = 3 needs three.
  for (int32_t i = 1; i < n; ++i) {
    for (int32_t j = 0; j < i; ++j, ++code) {
      int32_t s = g_rotationSin[(*code + 32) & 63];
      int32_t c = g_rotationCos[(*code + 32) & 63];
      int32_t* rowJ = out + j * n;
      int32_t* rowI = out + i * n;
      // Columns beyond i are still zero in both rows at this point, so the rotation can stop at i.
      // Both rows are copied first because each new value needs both old ones.
      for (int32_t k = 0; k <= i; ++k) {
        scratchA[k] = rowJ[k];
        scratchB[k] = rowI[k];
      }
      for (int32_t k = 0; k <= i; ++k) {
        rowJ[k] = wma_add32(GroupMulQ30(scratchA[k], c), GroupMulQ30(scratchB[k], s));
        rowI[k] = wma_add32(GroupMulQ30(scratchA[k], -s), GroupMulQ30(scratchB[k], c));
      }
    }
  }
  // Rounding waits until all rotations are done, so its error does not build up from one rotation
  // to the next.
  for (int32_t i = 0; i < n * n; ++i) out[i] = RoundToUnit(out[i]);
  return WMA_OK;
}

int32_t wma_rec_transform_group(const WmaGroupView* group, int32_t* const* inputs, const int32_t* bandEdges,
                                int32_t bandCount, int32_t limit) {
  if (!group || !inputs || !bandEdges || !group->matrix || !group->bandOn) return WMA_E_INVALIDARG;
  int32_t m = group->channelCount;
  if (m < 1 || m > kMaxGroupChannels) return WMA_E_INVALIDARG;
  for (int32_t r = 0; r < m; ++r)
    if (!inputs[r]) return WMA_E_INVALIDARG;
  const int32_t* matrix = group->matrix;
  // The per-band flags hold WMA_MAX_BANDS entries, while bandEdges must supply one more entry than
  // the bands used.
  if (bandCount > WMA_MAX_BANDS) bandCount = WMA_MAX_BANDS;
  int32_t x[kMaxGroupChannels];
  for (int32_t b = 0; b < bandCount; ++b) {
    if (!group->bandOn[b]) continue;
    int32_t lo = bandEdges[b];
    // A band that starts at or beyond the limit gets an empty range and is left alone.
    int32_t hi = bandEdges[b + 1] < limit ? bandEdges[b + 1] : limit;
    if (m == 2) {
      int32_t* p0 = inputs[0];
      int32_t* p1 = inputs[1];
      for (int32_t i = lo; i < hi; ++i) {
        int32_t x0 = p0[i], x1 = p1[i];
        p0[i] = wma_add32(GroupMulQ30(x0, matrix[0]), GroupMulQ30(x1, matrix[1]));
        p1[i] = wma_add32(GroupMulQ30(x0, matrix[2]), GroupMulQ30(x1, matrix[3]));
      }
      continue;
    }
    for (int32_t i = lo; i < hi; ++i) {
      // The sample is gathered from all channels first, since the results overwrite the same rows
      // that feed later outputs.
      for (int32_t k = 0; k < m; ++k) x[k] = inputs[k][i];
      for (int32_t r = 0; r < m; ++r) {
        const int32_t* row = matrix + r * m;
        int32_t y = 0;
        for (int32_t k = 0; k < m; ++k) y = wma_add32(y, GroupMulQ30(x[k], row[k]));
        inputs[r][i] = y;
      }
    }
  }
  return WMA_OK;
}

void wma_rec_transform_stereo_fixed(const WmaGroupView* group, int32_t* a, int32_t* b, const int32_t* bandEdges,
                                    int32_t bandCount, int32_t limit) {
  if (bandCount > WMA_MAX_BANDS) bandCount = WMA_MAX_BANDS;
  for (int32_t band = 0; band < bandCount; ++band) {
    int32_t lo = bandEdges[band];
    int32_t hi = bandEdges[band + 1] < limit ? bandEdges[band + 1] : limit;
    if (group->bandOn[band]) {
      for (int32_t i = lo; i < hi; ++i) {
        int32_t x = a[i], y = b[i];
        a[i] = wma_sub32(x, y);
        b[i] = wma_add32(x, y);
      }
    } else {
      for (int32_t i = lo; i < hi; ++i) {
        // The sum and difference above are about sqrt(2) larger than an orthonormal pair. 362/256
        // is about 1.414, so untransformed bands get the same gain: 1000 becomes 1414.
        a[i] = wma_from_u32(static_cast<uint32_t>(wma_mul_shift(a[i], 362, 8)));
        b[i] = wma_from_u32(static_cast<uint32_t>(wma_mul_shift(b[i], 362, 8)));
      }
    }
  }
}

// The sum goes to the first channel here, whereas the version 3 butterfly puts the difference
// there, so the two are not interchangeable.
void wma_rec_ms_stereo(int32_t* a, int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    int32_t x = a[i], y = b[i];
    a[i] = wma_add32(x, y);
    b[i] = wma_sub32(x, y);
  }
}

int32_t wma_rec_inverse_channel_transform_tile(const WmaTileTransform* tile, const WmaGroupView* groups,
                                               int32_t groupCount, int32_t pass) {
  if (!tile) return WMA_E_INVALIDARG;
  if (tile->channelExtension) {
    bool whole = groups && groupCount == 1 && groups[0].fixed && groups[0].channelCount == tile->coreChannels;
    return whole ? WMA_OK : WMA_E_CORRUPT;
  }
  bool anyCoded = false;
  for (int32_t i = 0; i < tile->listedCount; ++i) {
    int32_t c = tile->listed[i];
    if (c >= 0 && c < tile->coreChannels && tile->coded[c]) anyCoded = true;
  }
  if (tile->version != 3) {
    // Mid/side runs in pass 0 only, so a call for pass 1 succeeds without touching the rows and
    // the tile is not mixed twice.
    if (pass != 0 || !tile->msStereo || !anyCoded || tile->coreChannels < 2) return WMA_OK;
    // After mixing, a channel that was not coded can hold data from the other one, so it must
    // count as coded from here on.
    for (int32_t c = 0; c < tile->coreChannels; ++c) tile->coded[c] = 1;
    wma_rec_ms_stereo(tile->rows[0], tile->rows[1], tile->msLength);
    return WMA_OK;
  }
  if (!groups || groupCount == 0) return WMA_E_INVALIDARG;
  if (tile->listedCount == 0 || !anyCoded) return WMA_OK;
  for (int32_t g = 0; g < groupCount; ++g) {
    const WmaGroupView& group = groups[g];
    // Each group is handled in the one pass it names, and a single channel has nothing to be mixed
    // with.
    if (group.pass != static_cast<uint32_t>(pass) || group.channelCount == 1) continue;
    if (group.fixed && group.fixedKind == 2) continue;
    // The shortcut is for two-channel streams. In larger streams a sum/difference group goes
    // through the general path and needs its matrix set.
    if (group.fixed && group.fixedKind == 1 && tile->coreChannels == 2 && group.bandOn) {
      wma_rec_transform_stereo_fixed(&group, tile->rows[0], tile->rows[1], tile->bandEdges, tile->bandCount,
                                     tile->limit);
      continue;
    }
    int32_t* inputs[kMaxGroupChannels];
    int32_t m = 0;
    // List order decides which matrix row and column a channel meets, so the rows must be gathered
    // in that order.
    for (int32_t i = 0; i < tile->listedCount && m < kMaxGroupChannels; ++i) {
      int32_t c = tile->listed[i];
      if (c >= 0 && c < tile->coreChannels && group.members && group.members[c]) inputs[m++] = tile->rows[c];
    }
    // A group whose member count disagrees with its list is a corrupt layout.
    if (m != group.channelCount) return WMA_E_CORRUPT;
    int32_t result = wma_rec_transform_group(&group, inputs, tile->bandEdges, tile->bandCount, tile->limit);
    if (wma_failed(result)) return result;
  }
  return WMA_OK;
}
