/*
 * Builds the band layout of each subframe size class and computes the gains applied to the bands.
 * Class k has a window of twice the frame size shifted right by k, and its edges lie at a fixed
 * stride in one shared array. The edge tables must be filled before the band maps are built, and
 * the maps must be allocated and built before values are carried from one class to another. Gains
 * rest on two constant tables filled once, on first use.
 */
#include "wma_band_tables.h"

#include <float.h>
#include <math.h>
#include <pthread.h>
#include <string.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_memory.h"
#include "wma_result.h"

namespace {

const int32_t kDbFirst = -32;
const int32_t kDbLast = 257;
const int32_t kDbCount = kDbLast - kDbFirst + 1;  // 290
const int32_t kScaleSteps = 72;
// A leading 0 and up to 28 upper edges.
const int32_t kEdgesPerClass = 29;
const uint32_t kMapBands = 28;

struct DbEntry {
  int32_t mantissa;
  int32_t fractionBits;
};

DbEntry g_dbTable[kDbCount];
uint32_t g_scaleGain[kScaleSteps];
pthread_once_t g_tablesOnce = PTHREAD_ONCE_INIT;

// Band-edge frequencies (Hz): versions 1 and 2, then version 3's 28.
const uint32_t kEdgesV12[25] = {100,  200,  300,  400,  510,  630,  770,  920,   1080,  1270,  1480,  1720, 2000,
                                2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 24500};
const uint32_t kEdgesV3[28] = {100,  200,  300,  400,  510,  630,  770,   920,   1080,  1270,
                               1480, 1720, 2000, 2320, 2700, 3150, 3700,  4400,  5300,  6400,
                               7700, 9500, 12000, 15500, 20675, 28575, 41375, 63875};

// Version 2's fixed upper edges by rate and window length.
struct FixedEdges {
  uint32_t minRate;
  uint32_t maxRate;  // inclusive
  uint32_t window;
  uint32_t count;
  uint16_t edges[17];
};
const FixedEdges kFixedV2[] = {
    {44100, 0xFFFFFFFFu, 1024, 17, {5, 12, 18, 25, 34, 46, 54, 63, 86, 102, 123, 149, 179, 221, 279, 360, 512}},
    {44100, 0xFFFFFFFFu, 512, 15, {5, 11, 17, 23, 31, 37, 43, 51, 62, 74, 89, 110, 139, 180, 256}},
    {44100, 0xFFFFFFFFu, 256, 12, {4, 9, 12, 16, 21, 26, 37, 45, 55, 70, 90, 128}},
    {32000, 44099, 1024, 16, {6, 13, 20, 29, 41, 55, 74, 101, 141, 170, 205, 246, 304, 384, 496, 512}},
    {32000, 44099, 512, 15, {5, 10, 15, 20, 28, 37, 50, 70, 85, 102, 123, 152, 192, 248, 256}},
    {32000, 44099, 256, 11, {4, 9, 14, 19, 25, 35, 51, 76, 96, 124, 128}},
    {22050, 31999, 512, 14, {5, 12, 18, 25, 34, 46, 63, 86, 102, 123, 149, 179, 221, 256}},
    {22050, 31999, 256, 10, {5, 11, 17, 23, 31, 43, 62, 89, 110, 128}},
};

// Normalises a positive or negative mantissa to 2^30 <= |m| < 2^31 (from a
// magnitude of at least 1): the shift.
int32_t NormaliseShift(uint32_t magnitude) {
  // Shifts by two while a step of two cannot overshoot, then by one if still needed: 2^28 gives 2
  // and 2^29 gives 1. A magnitude of 0 would never leave the loop, so both callers return before
  // this for a zero mantissa.
  int32_t s = 0;
  while (magnitude < (1u << 29)) {
    magnitude <<= 2;
    s += 2;
  }
  if (magnitude < (1u << 30)) s += 1;
  return s;
}

// Finds a scale that makes the value fill an int32_t, then normalises. For 0 dB, v is 1 and scaled
// is 2^24; a shift of 6 gives mantissa 2^30 with 24 + 6 = 30 fraction bits, which is 1.0 again.
DbEntry ComputeDb(int32_t levelDb) {
  float x = static_cast<float>(levelDb) * 0.05f;
  float v = static_cast<float>(pow(10.0, static_cast<double>(x)));
  // Written as a negated comparison so that infinity is clamped too.
  if (!(v <= FLT_MAX)) v = FLT_MAX;
  if (v < 1.1754944e-38f) return {0, 0};
  float limit = 128.0f;
  int32_t e = 24;
  // Each doubling of the limit costs one fraction bit, which keeps v * 2^e below 2^31. For the
  // largest float the limit becomes infinity and ends the loop.
  while (limit <= v) {
    limit *= 2.0f;
    e -= 1;
  }
  float scaled = ldexpf(v, e);
  int32_t m = static_cast<int32_t>(scaled);
  // Values below 2^-24 truncate to nothing, which happens from -145 dB downwards.
  if (m == 0) return {0, 0};
  if (m > 0x1FFFFFFF) {
    int32_t s = m < (1 << 30) ? 1 : 0;
    return {wma_shl32(m, s), e + s};
  }
  int32_t s = NormaliseShift(static_cast<uint32_t>(m));
  return {wma_shl32(m, s), e + s};
}

void BuildTables() {
  for (int32_t d = kDbFirst; d <= kDbLast; ++d) g_dbTable[d - kDbFirst] = ComputeDb(d);
  for (int32_t i = 0; i < kScaleSteps; ++i) {
    // A step of 1/16 in the exponent of ten is -1.25 dB. Four steps lose 5 dB, a factor of about
    // 0.56, so one more fraction bit per four steps keeps the precision. The largest entry, at i =
    // 68, is about 1.98e9 and still fits a positive int32_t.
    g_scaleGain[i] = static_cast<uint32_t>(llround(ldexp(pow(10.0, -i / 16.0), 28 + (i >> 2))));
  }
}

// Every reader of the two tables calls this first; pthread_once makes threads that arrive together
// wait for the one that builds.
inline void EnsureTables() { pthread_once(&g_tablesOnce, BuildTables); }

// Rounds the base-2 logarithm of frameSize / size down: with a frame of 2048, size 512 gives 2 and
// size 600 gives 1. Size 0 gives a number that fails the caller's range check.
uint32_t ClassOfSize(const WmaCore* core, uint32_t size) {
  if (size == 0) return 0xFFFFFFFFu;
  uint32_t ratio = core->frameSize / size;
  uint32_t k = 0;
  while (ratio >= 2) {
    ratio >>= 1;
    ++k;
  }
  return k;
}

}  // namespace

uint64_t wma_rec_db_to_fixed(int32_t levelDb, uint32_t base) {
  EnsureTables();
  DbEntry entry = levelDb >= kDbFirst && levelDb <= kDbLast ? g_dbTable[levelDb - kDbFirst] : ComputeDb(levelDb);
  // More fraction bits mean a smaller value: 0 dB with base 4 has 34 fraction bits and so stands
  // for 1/16.
  uint32_t fraction = (entry.mantissa == 0 ? 0u : static_cast<uint32_t>(entry.fractionBits)) + base;
  return wma_pack_gain(entry.mantissa, wma_from_u32(fraction));
}

uint64_t wma_rec_band_gain_from_scale_factor(uint64_t baseGain, const WmaChannel* channel, int32_t band) {
  EnsureTables();
  // Without a channel, scale factors or a valid band the distance stays 0, which leaves the base
  // gain unreduced.
  int64_t distance = 0;
  if (channel && channel->scaleFactors && band >= 0) {
    // The difference is taken in 64 bits because two int32_t values can be further apart than an
    // int32_t can hold.
    distance = static_cast<int64_t>(channel->maxScaleFactor) - channel->scaleFactors[band];
  }
  int32_t i = distance < 0 ? 0 : (distance > kScaleSteps - 1 ? kScaleSteps - 1 : static_cast<int32_t>(distance));
  int32_t m = wma_mul_q31(wma_gain_mantissa(baseGain), static_cast<int32_t>(g_scaleGain[i]));
  if (m == 0) return wma_pack_gain(0, 0);
  uint32_t magnitude = m < 0 ? 0u - static_cast<uint32_t>(m) : static_cast<uint32_t>(m);
  int32_t s = magnitude >= (1u << 30) ? 0 : NormaliseShift(magnitude);
  // Adds the fraction bits of both factors, takes off the 31 the multiplication dropped and adds
  // the normalising shift. For a base of 1.0 (2^30 with 30 bits) and distance 0 the product is
  // 2^27, the shift 3 and the sum 30 + 28 - 31 + 3 = 30, so the gain stays 1.0.
  uint32_t fraction = static_cast<uint32_t>(wma_gain_fraction_bits(baseGain)) + 28u + static_cast<uint32_t>(i >> 2) -
                      31u + static_cast<uint32_t>(s);
  return wma_pack_gain(wma_shl32(m, s), wma_from_u32(fraction));
}

int32_t wma_rec_init_band_tables(WmaCore* core) {
  if (!core || !core->classBandCounts || !core->classBandEdges || core->sizeClassCount == 0 || core->frameSize == 0 ||
      core->sampleRate == 0) {
    return WMA_E_INVALIDARG;
  }
  const uint32_t f = core->frameSize;
  const uint32_t rate = core->sampleRate;
  const float inverseRate = 1.0f / static_cast<float>(rate);
  // Version 1 gets the layout of class 0 alone, with edges rounded to the nearest coefficient. At
  // 44100 Hz and a frame of 2048, 100 Hz lies at 9.29 and gives edge 9.
  if (core->version == 1) {
    int32_t* edges = core->classBandEdges;
    memset(edges, 0, kEdgesPerClass * sizeof(int32_t));
    int32_t count = -1;
    for (uint32_t k = 0; k < 25; ++k) {
      float product = static_cast<float>(2ull * f * kEdgesV12[k]);
      int64_t e = static_cast<int64_t>(truncf(fmaf(product, inverseRate, 0.5f)));
      // The first edge past the frame size is pulled back to it and closes the last band. In the
      // same example 24500 Hz gives 2276, so the 25th band ends at 2048.
      if (e > static_cast<int64_t>(f)) {
        edges[k + 1] = static_cast<int32_t>(f);
        count = static_cast<int32_t>(k + 1);
        break;
      }
      edges[k + 1] = static_cast<int32_t>(e);
    }
    // Every edge at or below the frame size leaves no band count: such a
    // stream has no band layout to decode with.
    if (count < 0) return WMA_E_UNSUPPORTED;
    core->classBandCounts[0] = count;
  } else {
    for (uint32_t k = 0; k < core->sizeClassCount; ++k) {
      const uint32_t w = (2 * f) >> k;
      const uint32_t half = w / 2;
      int32_t* edges = core->classBandEdges + kEdgesPerClass * k;
      memset(edges, 0, kEdgesPerClass * sizeof(int32_t));
      const FixedEdges* fixed = nullptr;
      if (core->version == 2) {
        for (const FixedEdges& candidate : kFixedV2) {
          if (rate >= candidate.minRate && rate <= candidate.maxRate && w == candidate.window) fixed = &candidate;
        }
      }
      if (fixed) {
        // Rounds to a multiple of 4, with halves going up: 5 becomes 4, 18 becomes 20 and 25
        // becomes 24.
        for (uint32_t b = 0; b < fixed->count; ++b) edges[b + 1] = (fixed->edges[b] + 2) & ~3;
        core->classBandCounts[k] = static_cast<int32_t>(fixed->count);
        continue;
      }
      const uint32_t* list = core->version >= 3 ? kEdgesV3 : kEdgesV12;
      const uint32_t listLength = core->version >= 3 ? 28 : 25;
      uint32_t n = 1;
      int64_t last = 0;
      const float windowPerRate = static_cast<float>(w) * inverseRate;
      for (uint32_t entry = 0; entry < listLength; ++entry) {
        int64_t e;
        if (core->version >= 3) {
          // The division truncates before the rounding to a multiple of 4. For a window of 4096 at
          // 44100 Hz, 100 Hz gives 9, then (9 + 2) & ~3 = 8.
          e = static_cast<int64_t>(((static_cast<uint64_t>(w) * list[entry] / rate) + 2) & ~3ull);
        } else {
          e = 4 * static_cast<int64_t>(truncf(fmaf(windowPerRate, static_cast<float>(list[entry]), 2.0f) * 0.25f));
        }
        // Edges must rise strictly, so short windows merge the lowest bands. For version 3 with a
        // window of 256 at 44100 Hz, 100 to 300 Hz all round to 0 and the first edge is 4, from
        // 400 Hz.
        if (e > last) {
          edges[n++] = static_cast<int32_t>(e);
          last = e;
        }
        if (n > 1 && edges[n - 1] >= static_cast<int32_t>(half)) break;
      }
      if (n == 1) n = 2;  // no edge below the top: one band
      // The last edge is moved to the exact top, whether it overshot or the list ended below it,
      // so the bands cover the whole subframe.
      edges[n - 1] = static_cast<int32_t>(half);
      core->classBandCounts[k] = static_cast<int32_t>(n - 1);
    }
  }
  core->bandEdges = core->classBandEdges;
  core->bandCount = core->classBandCounts[0];
  return WMA_OK;
}

int32_t wma_rec_init_low_band_limits(WmaCore* core) {
  if (!core || !core->classLowLimits || core->sizeClassCount == 0 || core->sampleRate == 0) return WMA_E_INVALIDARG;
  const float inverseRate = 1.0f / static_cast<float>(core->sampleRate);
  for (uint32_t k = 0; k < core->sizeClassCount; ++k) {
    const uint32_t w = (2 * core->frameSize) >> k;
    // For a window of 4096 at 44100 Hz this is 20.43 + 0.5 rounded up, 21. A window of 256 gives
    // 2, which the floor below raises to 4.
    float limit = ceilf(fmaf(inverseRate, 220.0f * static_cast<float>(w), 0.5f));
    int32_t value = static_cast<int32_t>(limit);
    if (value < 4) value = 4;
    // Applied after the floor of 4, so a subframe shorter than that still gets a limit within its
    // size.
    if (value > static_cast<int32_t>(w / 2)) value = static_cast<int32_t>(w / 2);
    core->classLowLimits[k] = value;
  }
  core->lowBandLimit = core->classLowLimits[0];
  return WMA_OK;
}

int32_t wma_rec_alloc_band_maps(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  if (core->version < 3) return WMA_OK;
  const uint32_t n = core->sizeClassCount;
  // The arrays start zeroed because the release routine tells by null pointers how far an
  // allocation that failed halfway had got.
  core->classBandMaps = static_cast<uint8_t***>(wma_mem_zalloc_array(n, sizeof(uint8_t**)));
  if (!core->classBandMaps) return WMA_E_OUTOFMEMORY;
  for (uint32_t i = 0; i < n; ++i) {
    core->classBandMaps[i] = static_cast<uint8_t**>(wma_mem_zalloc_array(n, sizeof(uint8_t*)));
    if (!core->classBandMaps[i]) return WMA_E_OUTOFMEMORY;
    for (uint32_t j = 0; j < n; ++j) {
      core->classBandMaps[i][j] = static_cast<uint8_t*>(wma_mem_zalloc(kMapBands));
      if (!core->classBandMaps[i][j]) return WMA_E_OUTOFMEMORY;
    }
  }
  return WMA_OK;
}

void wma_rec_free_band_maps(WmaCore* core) {
  if (!core || !core->classBandMaps) return;
  for (uint32_t i = 0; i < core->sizeClassCount; ++i) {
    if (!core->classBandMaps[i]) continue;
    for (uint32_t j = 0; j < core->sizeClassCount; ++j) wma_mem_free(core->classBandMaps[i][j]);
    wma_mem_free(core->classBandMaps[i]);
  }
  wma_mem_free(core->classBandMaps);
  // With the pointer cleared, a second release or a rebuild does nothing and mapping reports an
  // invalid argument.
  core->classBandMaps = nullptr;
}

void wma_rec_build_band_maps(WmaCore* core) {
  if (!core || !core->classBandMaps || !core->classBandEdges || !core->classBandCounts) return;
  const uint32_t n = core->sizeClassCount;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      // Entries past a class's band count keep this 0, so mapping more bands than the class has
      // reads the source's band 0 for them.
      if (core->classBandMaps[i] && core->classBandMaps[i][j]) memset(core->classBandMaps[i][j], 0, kMapBands);
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t* edgesI = core->classBandEdges + kEdgesPerClass * i;
    int32_t countI = core->classBandCounts[i];
    if (countI > static_cast<int32_t>(kMapBands)) countI = kMapBands;
    for (int32_t b = 0; b < countI; ++b) {
      // Shifting by the class number brings every class to class 0's coefficient scale. Band 8..16
      // of class 1 has its centre at (8 + 16 - 1) * 2 / 2 = 23.
      int64_t centre = ((static_cast<int64_t>(edgesI[b]) + edgesI[b + 1] - 1) << i) / 2;
      for (uint32_t j = 0; j < n; ++j) {
        const int32_t* edgesJ = core->classBandEdges + kEdgesPerClass * j;
        int32_t countJ = core->classBandCounts[j];
        if (countJ > static_cast<int32_t>(kMapBands)) countJ = kMapBands;
        uint8_t band = 0;
        // Walks up to the first band whose upper edge is not below the centre: with edges 0, 8,
        // 20, 28 in class 0, centre 23 passes 8 and 20 and lands in band 2. A centre beyond the
        // last edge stays in the last band.
        if (countJ > 0 && centre > (static_cast<int64_t>(edgesJ[1]) << j)) {
          int32_t k = 1;
          while (k < countJ - 1 && centre > (static_cast<int64_t>(edgesJ[k + 1]) << j)) ++k;
          band = static_cast<uint8_t>(k < countJ ? k : countJ - 1);
        }
        core->classBandMaps[i][j][b] = band;
      }
    }
  }
}

int32_t wma_rec_map_band_values(WmaCore* core, const int32_t* source, uint32_t sourceSize, int32_t* destination,
                                uint32_t destinationSize, uint32_t n) {
  if (!core || !core->classBandMaps || !source || !destination || n > kMapBands) return WMA_E_INVALIDARG;
  uint32_t i = ClassOfSize(core, destinationSize);
  uint32_t j = ClassOfSize(core, sourceSize);
  if (i >= core->sizeClassCount || j >= core->sizeClassCount) return WMA_E_INVALIDARG;
  // The first index is the class being filled, the second the class the values are read from;
  // swapping them would look up bands in the wrong layout.
  const uint8_t* map = core->classBandMaps[i][j];
  for (uint32_t b = 0; b < n; ++b) destination[b] = source[map[b]];
  return WMA_OK;
}

void wma_rec_set_level_limit(WmaCore* core, int32_t quantStep) {
  if (core->version >= 3) {
    core->levelBits = 31;
    core->levelMax = 0x7FFFFFFF;
    return;
  }
  // The coarser the step, the fewer bits a level gets, and levelMax is always 2^levelBits - 1:
  // step 31 still has 12 bits and 4095, step 32 has 11 and 2047.
  if (quantStep < 15) {
    core->levelBits = 13;
    core->levelMax = 8191;
  } else if (quantStep <= 31) {
    core->levelBits = 12;
    core->levelMax = 4095;
  } else if (quantStep <= 39) {
    core->levelBits = 11;
    core->levelMax = 2047;
  } else if (quantStep <= 44) {
    core->levelBits = 10;
    core->levelMax = 1023;
  } else {
    core->levelBits = 9;
    core->levelMax = 511;
  }
}

int32_t wma_cfg_find_speaker_index(uint32_t mask, uint32_t speaker, uint16_t* out) {
  if (!out) return WMA_E_INVALIDARG;
  // Isolates the lowest set bit, so a speaker value with several bits is looked up by its lowest
  // one.
  uint32_t bit = speaker & (0u - speaker);
  if (bit == 0 || (mask & bit) == 0) {
    *out = 0xFFFF;
    return WMA_OK;
  }
  // Computed in 64 bits so that speaker bit 31 still gives a full mask. For mask 0x3F and speaker
  // 0x8, upTo is 0xF; four mask bits lie in it, so the index is 3.
  uint64_t upTo = (static_cast<uint64_t>(bit) << 1) - 1;
  *out = static_cast<uint16_t>(__builtin_popcount(mask & static_cast<uint32_t>(upTo)) - 1);
  return WMA_OK;
}
