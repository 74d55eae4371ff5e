/*
 * Places decoded levels into a channel's coefficient buffer with their weights, and computes and
 * applies the stereo gains. The weighted routine pulls one event at a time from the basic
 * run-level decoder, finds the band that holds its position through the Q12 ratio, scales the
 * level and stores it. Its phase and band live in the caller's state, so a call that stops on a
 * reader shortage can be repeated. Bands are looked up in the reference scale, while the end of
 * the current band is kept in the channel's scale.
 */
#include "wma_placement.h"

#include "wma_band_tables.h"
#include "wma_fixed.h"
#include "wma_result.h"
#include "wma_run_level.h"

namespace {

// sqrt(1/2) in Q30, as the format rounds it.
const int32_t kHalfRoot = 759331264;

// |M| into [2^30, 2^31), X following; a zero mantissa takes zeroExponent.
uint64_t Normalise(int64_t m, int32_t x, int32_t zeroExponent) {
  // Doubling zero would never reach the target range, so it leaves before the loops with the
  // exponent the caller chose.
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

// With T = 2048 and N = 512 the ratio is 16384 and its log 14; with the sizes swapped they are
// 1024 and 10. Neither output is written on failure.
int32_t wma_rec_reference_ratio(int32_t tileSize, int32_t channelSize, uint32_t* ratio, uint32_t* log2Ratio) {
  if (tileSize < 1 || channelSize < 1) return WMA_E_CORRUPT;
  uint32_t r = static_cast<uint32_t>((4096ll * tileSize) / channelSize);
  uint32_t l = 0;
  for (uint32_t v = r; v > 1; v >>= 1) ++l;
  *ratio = r;
  *log2Ratio = l;
  return WMA_OK;
}

// Works from the logarithm alone, so the ratio counts as the power of two at or below it. At log
// 14 edge 102 becomes (102 + 2) >> 2 = 26, rounded to nearest; at log 10 edge 25 becomes 100.
int16_t wma_rec_scaled_band_edge(int32_t edge, uint32_t log2Ratio) {
  uint32_t v;
  if (log2Ratio <= 12)
    v = static_cast<uint32_t>(edge) << (12 - log2Ratio);
  else
    v = (static_cast<uint32_t>(edge) + (1u << (log2Ratio - 13))) >> (log2Ratio - 12);
  return wma_wrap16(static_cast<int32_t>(v));
}

// The result carries five fraction bits. Level 5 with the weight 2^30 / 2^30 goes through 327680,
// 81920 and 163840, and the shift by 10 gives 160 = 5 x 32.
int32_t wma_rec_weight_level(uint32_t level, uint64_t weight, uint32_t signMask) {
  int32_t m = wma_gain_mantissa(weight);
  int32_t x = wma_gain_fraction_bits(weight);
  int32_t scaled = wma_shl32(wma_from_u32(level), 16);
  int32_t t = wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_asr64(static_cast<int64_t>(scaled) * m, 32))));
  t = wma_shl32(t, 1);
  // Shifting a 32-bit value by 32 or more is undefined in C++, hence the limit of 31 to the right
  // and the plain 0 for larger left shifts.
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
  // Part of a large exponent is taken out of the mantissa so that the product is shifted by at
  // most 32: X = 35 shifts M by 3 and the product by 32.
  if (x > 32) {
    m = wma_asr32(m, static_cast<unsigned>(x - 32 > 31 ? 31 : x - 32));
    x = 32;
  }
  return wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_mul_shift(v, m, static_cast<unsigned>(x)))));
}

int32_t wma_rec_stereo_gains(int32_t d, int32_t transformFlag, uint64_t* gainA, uint64_t* gainB) {
  if (d == 0) {
    // The gains are not written on this path, so the caller must test the result before using
    // them.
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
    // 1.0 in the scale of the mantissa, at most 2^29 after the cap above. Passing x + 1 on does
    // the halving: g = 3 gives A = 2 and B = 1.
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

namespace {

// The band of class edges e (count k) that holds reference position x: 0
// below edge 1, else the last band whose edge is at or below x; k when x is
// past the last band.
int32_t BandHolding(const int32_t* e, int32_t k, int32_t x) {
  // Edges 0, 4, 12, 20 with k = 3 give band 2 for x = 12, and 3, which is no band, for x = 25.
  if (k < 1 || x < e[1]) return 0;
  for (int32_t j = 2; j <= k; ++j)
    if (e[j] > x) return j - 1;
  return k;
}

}  // namespace

int32_t wma_rec_decode_weighted_coefs(WmaWeightedState* state, WmaRunLevelState* rl, WmaRunLevelTables* tables,
                                      WmaBitReader* reader, const WmaWeightedLayout* layout, int32_t* coefs,
                                      uint16_t* decodedLength) {
  const int32_t last = layout->codedLength - 1;
  if (state->phase == 0) {
    int32_t result = wma_rec_reference_ratio(layout->tileSize, layout->channelSize, &state->ratio, &state->log2Ratio);
    if (wma_failed(result)) return result;
    int32_t m = 0;
    // The size class is the log2 of how many tiles fit the frame: 2048 / 512 = 4 gives class 2.
    for (int32_t q = layout->frameSize / layout->tileSize; q > 1; q >>= 1) ++m;
    if (static_cast<uint32_t>(m) >= layout->classCount || layout->classCounts[m] < 1) return WMA_E_CORRUPT;
    state->sizeClass = m;
    state->band = BandHolding(layout->classEdges + 29 * m, layout->classCounts[m],
                              wma_rec_reference_position(rl->position, state->ratio));
    state->prevEnd = -1;
    state->inBand = 0;
    state->phase = 1;
  }
  const int32_t* edges = layout->classEdges + 29 * state->sizeClass;
  // A class row has 29 edges, so 28 bands is the most for which edges[band + 1] stays inside the
  // row.
  const int32_t bands = layout->classCounts[state->sizeClass] < 28 ? layout->classCounts[state->sizeClass] : 28;
  for (;;) {
    if (state->phase == 1) {
      WmaRunLevelEvent event;
      int32_t result = wma_rl_decode_symbol_basic(rl, tables, reader, &event);
      if (wma_failed(result)) return result;
      int64_t next = static_cast<int64_t>(rl->position) + event.run + 1;
      for (int64_t i = rl->position + 1; i < next && i < layout->bufferLength; ++i)
        if (i >= 0) coefs[i] = 0;
      rl->position = next > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(next);
      // Kept for the decoded length. With n = 100 and the last level at 40, the end event has run
      // 59 and moves the position to 100; 100 - 59 = 41 is one past that level.
      state->lastRun = event.run;
      state->level = event.level;
      state->signMask = event.signMask;
      if (state->inBand && rl->position >= state->end) {
        // The band is done; its last coefficient, if this event lands there,
        // still takes its weight.
        state->prevEnd = state->end;
        state->prevWeight = layout->weights[state->band];
        ++state->band;
        state->inBand = 0;
      }
      state->phase = 2;
    }
    int32_t p = rl->position;
    // Position n - 1 is left to the step after the loop, and the end event, which lands on n,
    // stops here as well.
    if (p >= last || state->band >= bands) break;
    uint64_t weight;
    if (!state->inBand) {
      int32_t holding = BandHolding(edges, bands, wma_rec_reference_position(p, state->ratio));
      // A long run can jump over whole bands. The band moves forward here but not back, even if
      // the rounded edges disagree with the lookup.
      if (holding > state->band) state->band = holding;
      if (state->band >= bands) break;
      int32_t bandEnd = wma_rec_scaled_band_edge(edges[state->band + 1], state->log2Ratio) - 1;
      state->end = bandEnd < last ? bandEnd : last;
      state->inBand = 1;
      weight = p == state->prevEnd ? state->prevWeight : layout->weights[state->band];
    } else {
      weight = layout->weights[state->band];
    }
    if (p < layout->bufferLength) coefs[p] = wma_rec_weight_level(state->level, weight, state->signMask);
    state->phase = 1;
  }
  int32_t p = rl->position;
  if (p == last && last >= 0) {
    const int32_t x = wma_rec_reference_position(last, state->ratio);
    int32_t b = state->band;
    while (b <= bands && edges[b] <= x) ++b;
    // The band before the first edge past x(last), never beyond the bands
    // there are.
    int32_t band = b - 1 < 0 ? 0 : b - 1 < bands ? b - 1 : bands - 1;
    uint64_t weight = layout->weights[band];
    if (last < layout->bufferLength) coefs[last] = wma_rec_weight_level(state->level, weight, state->signMask);
  }
  // Tested before the clearing, so a failing channel keeps what was placed so far.
  if (p > layout->channelSize) return WMA_E_CORRUPT;
  for (int32_t i = 0; i < layout->firstCoded && i < layout->bufferLength; ++i) coefs[i] = 0;
  for (int32_t i = layout->codedBandwidth < 0 ? 0 : layout->codedBandwidth; i < layout->bufferLength; ++i) coefs[i] = 0;
  *decodedLength = static_cast<uint16_t>(p == last ? layout->codedLength : p - state->lastRun);
  state->phase = 3;
  return WMA_OK;
}
