/*
 * Decides where noise may replace coded bands in a version 1 or 2 stream, in two steps that share
 * the core's geometry. The first turns version, rate and bit density into noiseCoding and a
 * boundary in Hz. The second needs that result and the class band tables, and turns the Hz into
 * the first replaceable band, for class 0 alone in version 1 and per size class otherwise. With
 * noiseCoding off it returns at once and touches no table.
 */
#include "wma_v12_noise.h"

#include <math.h>

#include "wma_core.h"
#include "wma_result.h"

namespace {

// Band frequencies of version 1 (Hz).
const int32_t kV1BandFrequencies[25] = {100,  200,  300,  400,  510,  630,  770,  920,   1080,
                                        1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700,  4400,
                                        5300, 6400, 7700, 9500, 12000, 15500, 24500};

const float kOff = -1.0f;

// The boundary as a fraction of half the rate, or kOff.
float BoundaryFactor(const WmaCore* core) {
  const uint32_t rate = core->sampleRate;
  const uint32_t b1 = core->bitsPerSampleQ27, b2 = core->weightedBitsQ27;
  const bool v1 = core->version == 1;
  if (core->version >= 3 || (!v1 && rate > 48000)) return kOff;
  // Version 1 matches rates exactly, version 2 takes the first row at or below its rate: 32000 Hz
  // drops to the last line in version 1 but uses the 22050 row in version 2. The limits are Q27,
  // so 0x4000000 is 0.5 bit.
  if (v1 ? rate == 44100 : rate >= 44100) return b2 > 81872815u ? kOff : 0.4f;
  if (v1 ? rate == 22050 : rate >= 22050) return b2 > 155692559u ? kOff : b2 > 96636767u ? 0.7f : 0.6f;
  if (v1 ? rate == 16000 : rate >= 16000) return b1 > 0x4000000u ? 0.5f : 0.3f;
  if (v1 ? rate == 11025 : rate >= 11025) return 0.7f;
  if (v1 ? rate == 8000 : rate >= 8000) return b1 > 0x6000000u ? kOff : b1 > 0x5000000u ? 0.65f : 0.5f;
  return b1 > 0x6666667u ? 0.75f : b1 >= 80530640u ? 0.6f : 0.5f;
}

}  // namespace

int32_t wma_rec_init_high_band_freq(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  const float factor = BoundaryFactor(core);
  g.noiseCoding = factor == kOff ? 0 : 1;
  if (g.noiseCoding) g.highFreq = static_cast<float>(core->sampleRate) * 0.5f * factor;
  return WMA_OK;
}

int32_t wma_rec_init_high_band_start(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  if (!g.noiseCoding) return WMA_OK;
  if (!core->classBandCounts || !core->classBandEdges || !core->classHighValues || core->sizeClassCount < 1 ||
      core->sampleRate == 0)
    return WMA_E_CORRUPT;
  if (core->version == 1) {
    const int32_t count = core->classBandCounts[0];
    const int32_t limit = static_cast<int32_t>(g.highFreq);
    int32_t value = count - 1;
    if (kV1BandFrequencies[0] > limit) {
      value = 0;
    } else {
      // With a limit of 8820 Hz the scan stops at 9500, index 21. If the bands run out first,
      // nothing lies above the boundary and noise substitution is switched off.
      int32_t i = 1;
      while (i < count && i < 25 && kV1BandFrequencies[i] <= limit) ++i;
      if (i < count && i < 25)
        value = i;
      else
        g.noiseCoding = 0;
    }
    if (value < 1) return WMA_E_UNSUPPORTED;
    core->classHighValues[0] = value;
  } else {
    const float perSample = 1.0f / static_cast<float>(core->sampleRate);
    for (uint32_t k = 0; k < core->sizeClassCount; ++k) {
      const int32_t count = core->classBandCounts[k];
      const int32_t* edges = core->classBandEdges + 29 * k;
      const float window = static_cast<float>((2 * core->frameSize) >> k);
      // Boundary as a coefficient index, rounded to nearest: 8820 Hz at 44100 Hz with frameSize
      // 2048 gives 819 for class 0 and 410 for class 1.
      const int32_t c = static_cast<int32_t>(fmaf(perSample * window, g.highFreq, 0.5f));
      int32_t value = count - 1;
      if (c < edges[1]) {
        value = 0;
      } else {
        for (int32_t b = 1; b < count && b < 28; ++b)
          if (c < edges[b + 1]) {
            value = b;
            break;
          }
      }
      // Band 0 is refused because the reconstruction accepts only a highBandValue of 1 or more.
      if (value < 1) return WMA_E_UNSUPPORTED;
      core->classHighValues[k] = value;
    }
  }
  g.highBandValue = core->classHighValues[0];
  return WMA_OK;
}
