#include "wma_placement.h"

#include "wma_band_tables.h"
#include "wma_fixed.h"
#include "wma_result.h"

namespace {

// sqrt(1/2) in Q30, as the format rounds it.
const int32_t kHalfRoot = 759331264;

// |M| into [2^30, 2^31), X following; a zero mantissa takes zeroExponent.
uint64_t Normalise(int64_t m, int32_t x, int32_t zeroExponent) {
  if (m == 0) return wma_pack_gain(0, zeroExponent);
  // Too wide for 32 bits: bring it down first.
  while (m >= (1ll << 31) || m < -(1ll << 31)) {
    m = wma_asr64(m, 1);
    --x;
  }
  while (m < (1ll << 30) && m >= -(1ll << 30)) {
    m *= 2;
    ++x;
  }
  return wma_pack_gain(static_cast<int32_t>(m), x);
}

}  // namespace

int32_t wma_rec_reference_ratio(int32_t tileSize, int32_t channelSize, uint32_t* ratio, uint32_t* log2Ratio) {
  if (tileSize < 1 || channelSize < 1) return WMA_E_CORRUPT;
  uint32_t r = static_cast<uint32_t>((4096ll * tileSize) / channelSize);
  uint32_t l = 0;
  for (uint32_t v = r; v > 1; v >>= 1) ++l;
  *ratio = r;
  *log2Ratio = l;
  return WMA_OK;
}

int16_t wma_rec_scaled_band_edge(int32_t edge, uint32_t log2Ratio) {
  uint32_t v;
  if (log2Ratio <= 12)
    v = static_cast<uint32_t>(edge) << (12 - log2Ratio);
  else
    v = (static_cast<uint32_t>(edge) + (1u << (log2Ratio - 13))) >> (log2Ratio - 12);
  return wma_wrap16(static_cast<int32_t>(v));
}

int32_t wma_rec_weight_level(uint32_t level, uint64_t weight, uint32_t signMask) {
  int32_t m = wma_gain_mantissa(weight);
  int32_t x = wma_gain_fraction_bits(weight);
  int32_t scaled = wma_shl32(wma_from_u32(level), 16);
  int32_t t = wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_asr64(static_cast<int64_t>(scaled) * m, 32))));
  t = wma_shl32(t, 1);
  if (x >= 20)
    t = wma_asr32(t, static_cast<unsigned>(x - 20 > 31 ? 31 : x - 20));
  else
    t = 20 - x > 31 ? 0 : wma_shl32(t, static_cast<unsigned>(20 - x));
  int32_t s = wma_from_u32(signMask);
  return wma_sub32(t ^ s, s);
}

int32_t wma_rec_scale_by_gain(int32_t v, uint64_t gain) {
  int32_t m = wma_gain_mantissa(gain);
  int32_t x = wma_gain_fraction_bits(gain);
  if (x < 0) x = 0;
  if (x > 32) {
    m = wma_asr32(m, static_cast<unsigned>(x - 32 > 31 ? 31 : x - 32));
    x = 32;
  }
  return wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_mul_shift(v, m, static_cast<unsigned>(x)))));
}

int32_t wma_rec_stereo_gains(int32_t d, int32_t transformFlag, uint64_t* gainA, uint64_t* gainB) {
  if (d == 0) {
    if (transformFlag) return 0;
    *gainA = *gainB = wma_pack_gain(kHalfRoot, 30);
    return 1;
  }
  uint64_t g = wma_rec_db_to_fixed(d, 0);
  int64_t m = wma_gain_mantissa(g);
  int32_t x = wma_gain_fraction_bits(g);
  if (transformFlag) {
    if (m >= (1ll << 30) || m <= -(1ll << 30)) {
      m = wma_asr64(m, 1);
      --x;
    }
    if (x > 29) {
      m = wma_asr64(m, static_cast<unsigned>(x - 29));
      x = 29;
    }
    int64_t one = 1ll << x;
    *gainA = Normalise(m + one, x + 1, 1);
    *gainB = Normalise(m - one, x + 1, 1);
    return 1;
  }
  *gainA = Normalise(kHalfRoot, 30, 1);
  // The high word of the 64-bit product, doubled: M x 0.70718 at X - 1.
  int64_t product = wma_asr64(m * kHalfRoot, 32) * 2;
  *gainB = Normalise(product, x - 1, 0);
  return 1;
}
