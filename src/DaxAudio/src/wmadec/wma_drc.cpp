/*
 * Scales decoded PCM in place by a time-varying gain that moves average and peak levels towards
 * targets. Setup turns reference and target levels, held as Q20 dB, into gain curves and stores
 * them as tables over a 24-bit amplitude scale. Apply cuts the samples into blocks, measures each
 * block's peak, looks up and smooths a gain, and limits the peaks. The decoder's two entry points
 * fill the setup records from its options and later pass the channels' sample pointers to apply.
 * Setup must come before apply, and the current gain carries over from one call to the next.
 */
#include "wma_drc.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_fixed.h"
#include "wma_memory.h"
#include "wma_pcm_format.h"
#include "wma_result.h"

namespace {

const int32_t kOne20 = 1 << 20;
const int32_t kOne30 = 1 << 30;
const int32_t kTableSize = 1025;
const int32_t kMaxLimit = 8388606;      // 2^23 - 2 on the 24-bit scale
const int32_t kMaxLevel = 8388607;
const int32_t kCloseToZero = 10484;     // 0.01 dB
const int32_t kTwelveDb = 12582912;
const double kQ20 = 1048576.0;

int32_t g_level[kTableSize];  // 20 log10(i / 1024), Q20 dB, 1 to 2 units above
int32_t g_gain[kTableSize];   // 10^((k - 512) / 160), Q20
int32_t g_time[65];           // exp(-2.2 / (4096 k)), Q30
int32_t g_code[256];          // (1 + m/32) x 2^x, Q20
pthread_once_t g_drcTablesOnce = PTHREAD_ONCE_INIT;

// Runs once per process through pthread_once, and the tables are only read afterwards. A function
// that reads them must call EnsureDrcTables first or be reached after a call that did.
void BuildDrcTables() {
  g_level[0] = -209715200;
  for (int i = 1; i < kTableSize; ++i) g_level[i] = static_cast<int32_t>(ceil(20.0 * log10(i / 1024.0) * kQ20 + 1.0));
  for (int k = 0; k < kTableSize; ++k) g_gain[k] = static_cast<int32_t>(floor(kQ20 * pow(10.0, (k - 512) / 160.0)));
  g_time[0] = 0;
  for (int k = 1; k <= 64; ++k) g_time[k] = static_cast<int32_t>(floor(1073741824.0 * exp(-2.2 / (4096.0 * k))));
  for (int i = 0; i < 256; ++i) {
    int32_t e = i < 128 ? i : i - 256;
    // The low five bits are the mantissa and the signed upper three the exponent. Code 0 gives 32
    // << 15, which is 1.0; 0x30 gives 48 << 16, which is 3.0; 0xF0 gives 48 << 14, which is 0.75.
    g_code[i] = (32 + (i & 31)) << (15 + wma_asr32(e, 5));
  }
}

inline void EnsureDrcTables() { pthread_once(&g_drcTablesOnce, BuildDrcTables); }

// Also reads entry index + 1, so index may be at most the last but one; the callers mask or clamp
// for that.
inline int32_t DrcInterpolate(const int32_t* table, int32_t index, int64_t fraction, unsigned bits) {
  return table[index] + static_cast<int32_t>(wma_asr64((static_cast<int64_t>(table[index + 1]) - table[index]) * fraction, bits));
}

// Q20 dB of an amplitude on the 24-bit scale.
int32_t LevelDb(int64_t x) {
  if (x < 0) x = 0;
  if (x > kMaxLevel) x = kMaxLevel;
  const int32_t v = static_cast<int32_t>(x);
  // The top 10 of the 23 bits pick the entry and the low 13 interpolate: half scale, 4194304,
  // lands exactly on entry 512, about -6.02 dB. The level table is not ensured here; in setup the
  // calls to Terms have built it by this time.
  return DrcInterpolate(g_level, (v >> 13) & 1023, v & 8191, 13);
}

// A level of the given type in Q20 dB; false for an unknown type.
bool ToDb(int32_t type, int32_t value, int32_t scaleShift, int32_t* db) {
  switch (type) {
    case WMA_DRC_LEVEL_DB: *db = value; return true;
    case WMA_DRC_LEVEL_SAMPLE:
      *db = LevelDb(scaleShift >= 0 ? static_cast<int64_t>(value) << scaleShift : value >> -scaleShift);
      return true;
    case WMA_DRC_LEVEL_16BIT: *db = LevelDb(static_cast<int64_t>(value) << 8); return true;
    default: return false;
  }
}

inline int32_t DrcMin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t DrcMax(int32_t a, int32_t b) { return a > b ? a : b; }

// Splits the one-sample smoothing step into the weight of the new gain (take) and of the old one
// (keep), which add up to 2^30. The coefficient stays below 2^30, so the division by take never
// meets zero. maxLen bounds the block length for which length x take still fits into 2^30, as
// Smooth requires.
void Terms(int32_t rate, int32_t ms, int32_t* take, int32_t* keep, int32_t* maxLen) {
  const int32_t c = wma_drc_time_coefficient(rate, ms);
  *take = kOne30 - c;
  *keep = c;
  *maxLen = kOne30 / *take;
}

// Returns a gain in dB, not an output level. With a knee of -6 dB, a peak target of -6 dB and no
// offset, the threshold is -12 dB and the ratio 0.5: an input of -6 dB gets -3 dB of gain, and one
// of 0 dB gets -6 dB, which puts it on the peak target.
int32_t Compressed(const WmaDrc* s, int32_t x) {
  if (x <= s->threshold) return s->offset;
  return s->threshold + s->offset +
         static_cast<int32_t>(wma_asr64(static_cast<int64_t>(x - s->threshold) * s->ratio, 20)) - x;
}

// The copied curve at L (Q20), or 0 when no segment holds it.
bool CurveAt(const WmaDrc* s, int32_t level, int32_t* out) {
  for (int32_t k = 0; k + 1 < s->curvePoints; ++k) {
    const double* p = s->curve + 3 * k;
    const int32_t in0 = static_cast<int32_t>(p[0] * kQ20), in1 = static_cast<int32_t>(p[3] * kQ20);
    if (in0 <= level && level <= in1) {
      const int32_t o = static_cast<int32_t>(p[1] * kQ20), slope = static_cast<int32_t>(p[2] * kQ20);
      *out = o + static_cast<int32_t>(wma_asr64(static_cast<int64_t>(level - in0) * slope, 20));
      return true;
    }
  }
  *out = 0;
  return false;
}

// When both the copied curve and the compressor apply, the curve maps the level first and the
// compressor sees the mapped level; the two gains add up in dB. The result depends on the offset,
// threshold and ratio now in the state, so these must belong to the curve being built.
int32_t CurveGainDb(const WmaDrc* s, int32_t level) {
  const bool compress = s->settings.compress != 0;
  if (!s->settings.followCode) return compress ? Compressed(s, level) : 0;
  int32_t out = 0;
  CurveAt(s, level, &out);
  if (!compress) return out - level;
  if (!s->curve) return Compressed(s, level);
  return (out - level) + Compressed(s, out);
}

int32_t Lookup(const WmaDrc* s, int32_t k, int64_t v) {
  // A code gain above 1.0 carries loud levels past the table: its last
  // entry holds for them.
  int64_t index = v >> 13;
  if (index >= kTableSize - 1) return s->gainTable[k][kTableSize - 1];
  const int32_t i = static_cast<int32_t>(index);
  return s->gainTable[k][i] +
         static_cast<int32_t>(wma_asr64(static_cast<int64_t>(v & 8191) * s->slopeTable[k][i], static_cast<unsigned>(s->slopeShift[k])));
}

inline int32_t Saturate(int64_t v) {
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFFll - 1 ? static_cast<int32_t>(-0x7FFFFFFF - 1) : static_cast<int32_t>(v);
}

inline int64_t DrcMagnitude(int32_t x) { return x < 0 ? -static_cast<int64_t>(x) : x; }

inline int64_t To24(const WmaDrc* s, int64_t v) {
  return s->scaleShift >= 0 ? v << s->scaleShift : v >> -s->scaleShift;
}
inline int64_t FromTo24(const WmaDrc* s, int64_t v) {
  return s->scaleShift >= 0 ? v >> s->scaleShift : v << -s->scaleShift;
}

// Takes len smoothing steps at once by a linear approximation. len x take must not exceed 2^30, or
// the weight of the old gain would turn negative.
inline int32_t Smooth(int32_t take, int32_t len, int32_t cur, int32_t t) {
  const int64_t part = static_cast<int64_t>(len) * take;
  return static_cast<int32_t>(((kOne30 - part) * cur + part * t) >> 30);
}

}  // namespace

int32_t wma_drc_code_gain(uint8_t code) {
  EnsureDrcTables();
  return g_code[code];
}

int32_t wma_drc_time_coefficient(int32_t rate, int32_t ms) {
  EnsureDrcTables();
  const int64_t n = static_cast<int64_t>(rate) * ms / 1000;
  // n is the time in samples, and the table holds one entry per 4096 of them: 500 ms at 48000 Hz
  // are 24000 samples, so entry 5 with fraction 3520. The mask keeps index + 1 within the 65
  // entries.
  const int32_t k = static_cast<int32_t>((n >> 12) & 63), f = static_cast<int32_t>(n & 4095);
  return DrcInterpolate(g_time, k, f, 12);
}

int32_t wma_drc_block_count(int32_t n) { return DrcMin(16, DrcMax(2, n / 256)); }

int32_t wma_drc_linear_gain(int32_t db) {
  EnsureDrcTables();
  if (db < -0x4000000) return g_gain[0];
  // Adding 64 dB makes the range -64 to 64 dB start at zero, with 2^17 units, or 0.125 dB, per
  // entry. For -6 dB this gives entry 464, a gain of about 0.501. The upper clamp keeps the index
  // at 1023 or below.
  const int32_t u = DrcMin(db, 0x3FFFFFF) + 0x4000000;
  return DrcInterpolate(g_gain, u >> 17, u & 0x1FFFF, 17);
}

void wma_drc_default_settings(WmaDrcSettings* s) {
  memset(s, 0, sizeof(*s));
  s->kneeLevel = -6291456;
  s->attackMs = 1;
  s->releaseMs = 500;
  s->timeDMs = 200;
  s->delayMs = 2;
  s->compressPeaks = 1;
  s->tables = 1;
}

void wma_drc_clear_stream_info(WmaDrcStreamInfo* info) { memset(info, 0, sizeof(*info)); }
void wma_drc_clear(WmaDrc* state) { memset(state, 0, sizeof(*state)); }

void wma_drc_free(WmaDrc* state) {
  if (!state) return;
  // The per-curve tables go before the arrays that point to them. Either array may be null here,
  // because setup sets curveCount before it allocates them and can fail in between.
  for (int32_t k = 0; k < state->curveCount; ++k) {
    if (state->gainTable) wma_mem_free(state->gainTable[k]);
    if (state->slopeTable) wma_mem_free(state->slopeTable[k]);
  }
  wma_mem_free(state->gainTable);
  wma_mem_free(state->slopeTable);
  wma_mem_free(state->fixedGain);
  wma_mem_free(state->compresses);
  wma_mem_free(state->slopeShift);
  wma_mem_free(state->peakLimit);
  wma_mem_free(state->curve);
  wma_drc_clear(state);
}

int32_t wma_drc_build_gain_curve(WmaDrc* s, int32_t k) {
  if (!s->settings.tables) return WMA_OK;
  if (k < 0 || k >= s->curveCount || !s->gainTable || !s->slopeTable) return WMA_E_INVALIDARG;
  EnsureDrcTables();
  int32_t* e = s->gainTable[k] ? s->gainTable[k] : static_cast<int32_t*>(wma_mem_zalloc_array(kTableSize, sizeof(int32_t)));
  if (!e) return WMA_E_OUTOFMEMORY;
  s->gainTable[k] = e;
  int32_t* slope = s->slopeTable[k] ? s->slopeTable[k] : static_cast<int32_t*>(wma_mem_zalloc_array(kTableSize, sizeof(int32_t)));
  if (!slope) return WMA_E_OUTOFMEMORY;
  s->slopeTable[k] = slope;
  // The level table ends at 1 instead of 0 through its rounding up, so full scale is passed as
  // exactly 0 dB.
  for (int32_t i = 0; i < kTableSize; ++i) e[i] = wma_drc_linear_gain(CurveGainDb(s, i == kTableSize - 1 ? 0 : g_level[i]));
  // Entry 0 stands for silence at -200 dB, where the curve can ask for a huge gain. From 20.0
  // upwards it takes its neighbour's gain instead.
  if (e[0] > 0x13FFFFF) e[0] = e[1];
  int64_t largest = 2;
  for (int32_t i = 0; i + 1 < kTableSize; ++i) {
    int64_t d = static_cast<int64_t>(e[i + 1]) - e[i];
    if (d < 0) d = -d;
    if (d > largest) largest = d;
  }
  // The shift gives the slopes as much precision as the steepest step permits. A largest step of
  // 1025 gives log2 10 and shift 19, so its slope is 1025 x 64 = 65600. Starting largest at 2
  // keeps the argument of the bit count nonzero.
  const int32_t log2 = 63 - __builtin_clzll(static_cast<uint64_t>(largest - 1));
  const int32_t shift = DrcMax(0, 29 - log2);
  s->slopeShift[k] = shift;
  for (int32_t i = 0; i + 1 < kTableSize; ++i) {
    const int64_t d = static_cast<int64_t>(e[i + 1]) - e[i];
    int32_t v = static_cast<int32_t>(wma_asr64(d * (static_cast<int64_t>(1) << shift), 13));
    const int64_t reach = e[i] + wma_asr64(static_cast<int64_t>(v) * 8191, static_cast<unsigned>(shift));
    // Rounding may carry the end of a segment past the next entry. Such a segment is made flat, so
    // an interpolated gain never leaves the range between its two entries.
    if ((d > 0 && reach > e[i + 1]) || (d < 0 && reach < e[i + 1])) v = 0;
    slope[i] = v;
  }
  slope[kTableSize - 1] = 0;
  return WMA_OK;
}

int32_t wma_drc_setup(WmaDrc* state, const WmaPcmFormat* format, WmaDrcStreamInfo* info, WmaDrcSettings* settings) {
  if (!state) return WMA_E_INVALIDARG;
  // Frees what an earlier setup left, so a state must be cleared before its first setup; stray
  // pointers would be freed here.
  wma_drc_free(state);
  if (!info) return WMA_E_INVALIDARG;
  int32_t channels, rate, bits;
  if (format) {
    // The format comes from exactly one place: the format argument with hasFormat not 1, or the
    // stream info with hasFormat not 0.
    if (info->hasFormat == 1) return WMA_E_INVALIDARG;
    channels = static_cast<int32_t>(format->channels);
    rate = static_cast<int32_t>(format->sampleRate);
    bits = static_cast<int32_t>(format->validBits);
  } else {
    if (info->hasFormat == 0) return WMA_E_INVALIDARG;
    channels = info->infoChannels;
    rate = info->rate;
    bits = info->infoBits;
  }
  if (rate < 1 || bits < 1 || bits > 32) return WMA_E_INVALIDARG;
  state->drcChannels = channels;
  // The shift that brings a sample to the 24-bit scale: 8 for 16-bit samples, -8 for 32-bit ones.
  state->scaleShift = 24 - bits;
  state->core = info->core;

  WmaDrcSettings defaults;
  wma_drc_default_settings(&defaults);
  WmaDrcSettings& s = state->settings;
  s = settings ? *settings : defaults;
  if (s.attackMs < 0 || s.releaseMs < 0 || s.timeCMs < 0 || s.timeDMs < 0 || s.delayMs < 0) return WMA_E_INVALIDARG;
  // Apply would need gain tables for the compressor that it would not have.
  if (s.compress && !s.tables) return WMA_E_INVALIDARG;
  if (s.followCode || s.followCodeAlt) {
    const double* c = s.curve;
    const int32_t n = s.curvePoints;
    // The caller's curve is a list of input and output pairs in dB that has to span -200 to 0
    // without descending inputs. The copy adds a slope to each point: from (-20, -20) to (0, -10)
    // it is 0.5, and a vertical step gets 0 in place of a division by zero.
    if (!c || n < 2 || c[0] != -200.0 || c[2 * (n - 1)] != 0.0) return WMA_E_INVALIDARG;
    for (int32_t k = 0; k + 1 < n; ++k)
      if (c[2 * (k + 1)] < c[2 * k]) return WMA_E_INVALIDARG;
    state->curve = static_cast<double*>(wma_mem_zalloc_array(static_cast<size_t>(n) * 3, sizeof(double)));
    if (!state->curve) return WMA_E_OUTOFMEMORY;
    state->curvePoints = n;
    for (int32_t k = 0; k < n; ++k) {
      double* t = state->curve + 3 * k;
      t[0] = c[2 * k];
      t[1] = c[2 * k + 1];
      t[2] = k + 1 < n && c[2 * (k + 1)] != c[2 * k] ? (c[2 * k + 3] - c[2 * k + 1]) / (c[2 * k + 2] - c[2 * k]) : 0.0;
    }
  }
  s.curve = nullptr;  // the copy above serves
  // Must precede the Terms calls below, which turn these times into smoothing weights.
  if (s.autoTargets) {
    s.smoothing = 1;
    s.attackMs = 100;
    s.releaseMs = 500;
  }
  s.followCode = (s.followCode || s.followCodeAlt || s.perCurve) ? 1 : 0;
  if (s.delaySplit) s.delayMode = 1;
  if (!s.compressPeaks) s.kneeLevel = 0;
  if (s.layoutCheck && channels != 1 && channels != 2 && channels != 6) return WMA_E_INVALIDARG;
  if (s.optionA && s.optionB) return WMA_E_INVALIDARG;

  Terms(rate, s.attackMs, &state->attackTake, &state->attackKeep, &state->attackMaxLen);
  Terms(rate, s.releaseMs, &state->releaseTake, &state->releaseKeep, &state->releaseMaxLen);

  // Fix-ups of references and targets, written back for the caller.
  if (info->avgRefType == WMA_DRC_LEVEL_16BIT && info->avgRef <= 0) s.compress = 0;
  // The peak reference is repaired before the targets are looked at, because a missing peak target
  // inherits it. A missing average reference has no such substitute and turns compression off.
  if (info->peakRefType == WMA_DRC_LEVEL_16BIT && info->peakRef <= 0) {
    info->peakRefType = WMA_DRC_LEVEL_DB;
    info->peakRef = 0;
  }
  if (s.avgTargetType == WMA_DRC_LEVEL_16BIT && s.avgTarget <= 0) {
    s.avgTargetType = info->avgRefType;
    s.avgTarget = info->avgRef;
  }
  if (s.peakTargetType == WMA_DRC_LEVEL_16BIT && s.peakTarget <= 0) {
    s.peakTargetType = info->peakRefType;
    s.peakTarget = info->peakRef;
  }
  if (settings) {
    settings->compress = s.compress;
    settings->avgTargetType = s.avgTargetType;
    settings->avgTarget = s.avgTarget;
    settings->peakTargetType = s.peakTargetType;
    settings->peakTarget = s.peakTarget;
  }

  int32_t lp = 0, la = 0, tp = 0, ta = 0;
  if (s.compress) {
    if (!ToDb(info->peakRefType, info->peakRef, state->scaleShift, &lp) ||
        !ToDb(info->avgRefType, info->avgRef, state->scaleShift, &la) ||
        !ToDb(s.peakTargetType, s.peakTarget, state->scaleShift, &tp) ||
        !ToDb(s.avgTargetType, s.avgTarget, state->scaleShift, &ta))
      return WMA_E_INVALIDARG;
    // An average above its own peak describes no usable range, so compression is dropped and not
    // reported as an error.
    if (ta > tp || la > lp) s.compress = 0;
  }

  int32_t avgT[2] = {ta, ta}, peakT[2] = {tp, tp};
  int32_t curves = 0;
  if (s.compress && s.autoTargets) {
    curves = 2;
    // Targets equal to the references would leave nothing to compress, so the peak target is set
    // 12 dB above the average, or to 0 dB if that would pass full scale.
    if (ta == la && tp == lp) tp = la < -(kTwelveDb - 1) ? la + kTwelveDb : 0;
    // Each curve raises its targets by an eighth of the range it has to remove. With references of
    // 0 and -24 dB and targets of -12 and -24 dB, d is 12 dB and curve 0 aims at -22.5 average and
    // -10.5 peak. Curve 1 halves the target range to 6 dB, so d2 is 18 dB and it aims at -21.75
    // and -15.75.
    const int32_t d = DrcMax(0, (lp - la) - (tp - ta));
    avgT[0] = ta + (d >> 3);
    peakT[0] = tp + (d >> 3);
    const int32_t h = wma_asr32(tp - ta, 1);
    const int32_t d2 = DrcMax(0, (lp - la) - h);
    avgT[1] = ta + (d2 >> 3);
    peakT[1] = ta + h + (d2 >> 3);
    for (int k = 0; k < 2; ++k) {
      avgT[k] = DrcMin(avgT[k], 0);
      peakT[k] = DrcMin(peakT[k], 0);
    }
  } else if (s.compress) {
    curves = s.perCurve && !s.compressPeaks ? 0 : 1;
  } else {
    curves = s.perCurve ? 0 : 1;
  }
  if (curves > 1 && !s.tables) return WMA_E_UNSUPPORTED;

  state->curveCount = curves;
  if (curves) {
    state->fixedGain = static_cast<int32_t*>(wma_mem_zalloc_array(static_cast<size_t>(curves), sizeof(int32_t)));
    state->compresses = static_cast<int32_t*>(wma_mem_zalloc_array(static_cast<size_t>(curves), sizeof(int32_t)));
    state->slopeShift = static_cast<int32_t*>(wma_mem_zalloc_array(static_cast<size_t>(curves), sizeof(int32_t)));
    state->peakLimit = static_cast<int32_t*>(wma_mem_zalloc_array(static_cast<size_t>(curves), sizeof(int32_t)));
    if (!state->fixedGain || !state->compresses || !state->slopeShift || !state->peakLimit) return WMA_E_OUTOFMEMORY;
    if (s.tables) {
      state->gainTable = static_cast<int32_t**>(wma_mem_zalloc_array(static_cast<size_t>(curves), sizeof(int32_t*)));
      state->slopeTable = static_cast<int32_t**>(wma_mem_zalloc_array(static_cast<size_t>(curves), sizeof(int32_t*)));
      if (!state->gainTable || !state->slopeTable) return WMA_E_OUTOFMEMORY;
    }
  }

  bool active = false;
  for (int32_t k = 0; k < curves; ++k) {
    // These three fields are scratch for the curve in hand, and the table build below reads them.
    // Left at zero, they make the compressor return the plain offset for levels up to 0 dB.
    state->offset = state->ratio = state->threshold = 0;
    state->compresses[k] = 0;
    if (s.compress) {
      avgT[k] = DrcMin(avgT[k], 0);
      peakT[k] = DrcMin(peakT[k], 0);
      state->offset = avgT[k] - la;
      state->fixedGain[k] = wma_drc_linear_gain(state->offset);
      // Compression counts as active only if some curve lowers the peak or moves the average by
      // more than 0.01 dB. Otherwise the flag is cleared after the loop, and apply skips the
      // curves.
      if (peakT[k] < lp - kCloseToZero || state->offset < -kCloseToZero || state->offset > kCloseToZero) active = true;
      if (peakT[k] <= lp + state->offset) {
        state->threshold = peakT[k] + s.kneeLevel - state->offset;
        state->ratio = wma_asr32(state->threshold, 10) == 0
                           ? 0
                           : static_cast<int32_t>((static_cast<int64_t>(s.kneeLevel) * 1024 / state->threshold) * 1024);
        state->compresses[k] = s.compressPeaks;
      }
    }
    if (!(s.perCurve && !state->compresses[k])) {
      int32_t r = wma_drc_build_gain_curve(state, k);
      if (r < 0) return r;
    }
  }
  s.compress = active ? 1 : 0;
  // The scaling maps a peak target of 0 dB to 8388606, the same value as kMaxLimit, and one of -6
  // dB to about 4.2 million.
  for (int32_t k = 0; k < curves; ++k)
    state->peakLimit[k] = s.compress
                              ? static_cast<int32_t>((static_cast<int64_t>(wma_drc_linear_gain(peakT[k])) * ((1 << 22) - 1)) >> 19)
                              : kMaxLimit;
  if (s.perCurve) {
    if (s.followCode) EnsureDrcTables();
    if (!s.compress)
      for (int32_t k = 0; k < curves; ++k) state->fixedGain[k] = kOne20;
  }
  // The gain tables already contain the curve's effect, so the copy is needed only until they are
  // built.
  if (s.tables) {
    wma_mem_free(state->curve);
    state->curve = nullptr;
    state->curvePoints = 0;
  }
  state->curGain = kOne20;
  return WMA_OK;
}

// Mode 0 applies nothing but the output gain, while modes 1 and 2 select curve 0 or 1. Without
// compression a positive mode needs no curve and uses the code gain alone.
int32_t wma_drc_apply(WmaDrc* state, int32_t* const* channels, uint8_t code, int32_t mode, int32_t n,
                      const WmaDrcOutputGain* output) {
  if (mode < 0 || mode > 2 || !state || (!channels && state->drcChannels > 0)) return WMA_E_INVALIDARG;
  const WmaDrcSettings& s = state->settings;
  const bool outputOn = output && output->on && !output->lossless && output->gain != 1.0f;
  if (mode == 0 && !outputOn) return WMA_OK;
  const int32_t codeGain = s.followCode ? wma_drc_code_gain(code) : kOne20;
  if (!s.compress && !s.followCode && !outputOn) return WMA_OK;
  const int32_t k = mode - 1;
  if (mode > 0 && s.compress && k >= state->curveCount) return WMA_E_INVALIDARG;
  if (n < 1) return WMA_OK;
  // Blocks are about 256 samples long but number 2 to 16: 2048 samples make 8 blocks, 8192 make 16
  // of 512. The bounds computed from j leave no gap or overlap, and for n = 1 the first block is
  // simply empty.
  const int32_t blocks = wma_drc_block_count(n);
  const int32_t outGain = outputOn ? static_cast<int32_t>(output->gain * 1048576.0f) : kOne20;
  int32_t gain = state->curGain;
  for (int32_t j = 0; j < blocks; ++j) {
    const int32_t start = static_cast<int32_t>(static_cast<int64_t>(j) * n / blocks);
    const int32_t end = static_cast<int32_t>(static_cast<int64_t>(j + 1) * n / blocks);
    const int32_t len = end - start;
    // One peak over all channels leads to one gain for all, which preserves the balance between
    // them.
    int64_t p = 0;
    for (int32_t c = 0; c < state->drcChannels; ++c)
      for (int32_t i = start; i < end; ++i) p = DrcMagnitude(channels[c][i]) > p ? DrcMagnitude(channels[c][i]) : p;
    const int64_t level = To24(state, p);

    int32_t t = kOne20, limit = kMaxLimit;
    if (mode > 0 && !s.compress) {
      t = codeGain;
    } else if (mode > 0) {
      // The curve is read at the level the code gain will produce, and the two gains are then
      // multiplied.
      const int64_t v = ((level < kMaxLevel ? level : kMaxLevel) * codeGain) >> 20;
      const int32_t curveGain = state->compresses[k] ? Lookup(state, k, v) : state->fixedGain[k];
      t = static_cast<int32_t>((static_cast<int64_t>(codeGain) * curveGain) >> 20);
      limit = state->peakLimit[k];
    }
    if (outputOn) t = static_cast<int32_t>((static_cast<int64_t>(t) * outGain) >> 20);

    int32_t g = t;
    if (s.smoothing) {
      // A rising gain uses the release time, a falling or equal one the attack time. If the block
      // is too long for the linear step, g stays at the target and the gain jumps there at once.
      if (t > state->curGain && len < state->releaseMaxLen) {
        state->curGain = g = Smooth(state->releaseTake, len, state->curGain, t);
      } else if (t <= state->curGain && len < state->attackMaxLen) {
        state->curGain = g = Smooth(state->attackTake, len, state->curGain, t);
      }
    }
    // a is the largest input peak that g leaves under the limit, brought back to the sample scale.
    // For g = 2.0 and the full limit it is 4194302, or 16383 for 16-bit samples. With g at 1.0 or
    // below, the input itself is held against the limit.
    int64_t a = limit - 2;
    if (g > kOne20) a = (a << 20) / g;
    a = FromTo24(state, a);

    if (p <= a) {
      for (int32_t c = 0; c < state->drcChannels; ++c)
        for (int32_t i = start; i < end; ++i) channels[c][i] = Saturate((static_cast<int64_t>(channels[c][i]) * g) >> 20);
      gain = g;
    } else {
      gain = g;
      // The block goes sample by sample when its peak exceeds a. The gain changes only at samples
      // that reach a; those in between keep the last one.
      for (int32_t i = start; i < end; ++i) {
        int64_t q = 0;
        for (int32_t c = 0; c < state->drcChannels; ++c) q = DrcMagnitude(channels[c][i]) > q ? DrcMagnitude(channels[c][i]) : q;
        if (q >= a) {
          gain = t;
          if (s.smoothing) {
            const bool rise = t > state->curGain;
            const int64_t keep = rise ? state->releaseKeep : state->attackKeep;
            const int64_t take = rise ? state->releaseTake : state->attackTake;
            state->curGain = gain = static_cast<int32_t>((keep * state->curGain + take * t) >> 30);
            const int64_t q24 = To24(state, q);
            // If the smoothed gain would still reach the limit, it is cut to limit / peak and
            // stored, so smoothing goes on from the reduced value. The zero test is needed because
            // scaling down samples of more than 24 bits can leave 0.
            if (q24 != 0 && ((q24 * gain) >> 20) >= limit) {
              gain = static_cast<int32_t>((static_cast<int64_t>(limit) << 20) / q24);
              state->curGain = gain;
            }
          }
        }
        for (int32_t c = 0; c < state->drcChannels; ++c)
          channels[c][i] = Saturate((static_cast<int64_t>(channels[c][i]) * gain) >> 20);
      }
    }
    state->curGain = gain;
  }
  return WMA_OK;
}

int32_t wma_dec_setup_drc(WmaDecoder* decoder) {
  WmaCore* core = decoder ? decoder->core : nullptr;
  if (!core) return WMA_E_INVALIDARG;
  if (core->version != 3 || decoder->options.drcMode == 0) return WMA_OK;
  WmaDrcStreamInfo info;
  wma_drc_clear_stream_info(&info);
  info.peakRefType = info.avgRefType = WMA_DRC_LEVEL_16BIT;
  info.peakRef = static_cast<int32_t>(decoder->options.drcParameters[0]);
  info.avgRef = static_cast<int32_t>(decoder->options.drcParameters[1]);
  info.hasFormat = 1;
  const uint32_t internal = core->internalRate ? core->internalRate : core->sampleRate;
  // The time constants are counted at the lower of internal and output rate; an output rate of 0
  // counts as not set.
  const uint32_t rate = decoder->outputRate && decoder->outputRate < internal ? decoder->outputRate : internal;
  info.rate = rate > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(rate);
  info.infoChannels = static_cast<int32_t>(decoder->outChannels);
  info.infoBits = core->bitsPerSample;
  info.core = core;
  WmaDrcSettings settings;
  wma_drc_default_settings(&settings);
  settings.peakTargetType = settings.avgTargetType = WMA_DRC_LEVEL_16BIT;
  settings.compress = 1;
  settings.avgTarget = static_cast<int32_t>(decoder->options.drcParameters[2]);
  settings.peakTarget = static_cast<int32_t>(decoder->options.drcParameters[3]);
  // perCurve makes setup turn followCode on. So even when a zero average reference disables
  // compression, the code gain is still applied.
  settings.perCurve = 1;
  settings.autoTargets = 1;
  // Cleared before the old state goes, so that a failed allocation or setup leaves it at 0.
  decoder->drcActive = 0;
  wma_drc_free(core->drc);
  wma_mem_free(core->drc);
  core->drc = static_cast<WmaDrc*>(wma_mem_zalloc(sizeof(WmaDrc)));
  if (!core->drc) return WMA_E_OUTOFMEMORY;
  wma_drc_clear(core->drc);
  const int32_t result = wma_drc_setup(core->drc, nullptr, &info, &settings);
  if (wma_failed(result)) return result;
  decoder->drcActive = 1;
  return WMA_OK;
}

int32_t wma_dec_post_process(void* context, WmaCore* core, uint32_t* count) {
  WmaDrc* drc = core ? core->drc : nullptr;
  WmaDecoder* decoder = static_cast<WmaDecoder*>(context);
  if (!drc || !decoder || !count || *count == 0) return WMA_OK;
  int32_t* channels[32];
  int32_t listed = drc->drcChannels;
  if (listed > core->channelCount) listed = core->channelCount;
  if (listed > 32) listed = 32;
  for (int32_t c = 0; c < listed; ++c) channels[c] = core->channelRecords[c].geometry.pcmCursor;
  const int32_t kept = drc->drcChannels;
  // Apply loops over drcChannels, so the count is lowered to the pointers actually listed during
  // the call and restored afterwards, whatever the result.
  drc->drcChannels = listed;
  const int32_t n = *count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(*count);
  const int32_t result = wma_drc_apply(drc, channels, decoder->syntax.drcCode, decoder->options.drcMode, n, nullptr);
  drc->drcChannels = kept;
  return result;
}
