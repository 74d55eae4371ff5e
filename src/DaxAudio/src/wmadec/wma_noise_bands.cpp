/*
 * Reads which high bands of each channel are replaced by noise and at what power, and later turns
 * the channel's envelope into relative amplitudes for those bands. Reading takes two passes over
 * the channels, flags first and then powers, with the position kept in the syntax state so that an
 * interrupted call can continue. The amplitude step needs the flags and a computed envelope; it
 * first stores band means in the amplitude arrays and then converts them in place. Amplitudes are
 * pairs worth mantissa x 2^-exponent.
 */
#include "wma_noise_bands.h"

#include <math.h>
#include <pthread.h>

#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_fixed.h"
#include "wma_huffman.h"
#include "wma_result.h"
#include "wma_syntax_state.h"

namespace {

const int32_t kMaxBands = 28;
const int32_t kFirstPowerBias = 19;
const int32_t kPowerStepBias = 18;

// The 257th entry lets interpolation read T[k + 1] at k = 255.
uint32_t g_noiseSqrtTable[257];
pthread_once_t g_noiseSqrtOnce = PTHREAD_ONCE_INIT;

void BuildNoiseSqrtTable() {
  for (int k = 0; k <= 256; ++k) g_noiseSqrtTable[k] = static_cast<uint32_t>(1073741824.0 * sqrt(1.0 + k / 256.0));
}

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// The builtin is undefined for 0, so that case is answered separately.
inline uint32_t LeadingZeros64(uint64_t v) { return v ? static_cast<uint32_t>(__builtin_clzll(v)) : 64u; }

// Shifts m left into [2^30, 2^31), two bits at a time while below 2^29;
// m must not be 0. Returns the bits shifted.
inline int32_t NormaliseMantissa(uint32_t* m) {
  int32_t c = 0;
  // A value below 2^29 stays below 2^31 after two shifts, so the loop cannot overshoot. For
  // example 2^21 reaches 2^29 with c = 8, and the single shift then makes it 2^30 with c = 9.
  while (*m < (1u << 29)) {
    *m <<= 2;
    c += 2;
  }
  if (*m < (1u << 30)) {
    *m <<= 1;
    c += 1;
  }
  return c;
}

// The coefficients of band b that the coded range holds from the high band
// start on; empty (start >= end) for a band outside it.
inline void BandPart(const WmaCore* core, int32_t b, int32_t* start, int32_t* end) {
  const WmaCoreGeometry& g = core->geometry;
  *start = Max(core->bandEdges[b], g.highBandStart);
  *end = Min(g.coefEnd, core->bandEdges[b + 1]);
}

// The high band value must be at least 1 because flags[0] holds the number of noise bands, not a
// flag.
bool LayoutUsable(const WmaCore* core) {
  const WmaCoreGeometry& g = core->geometry;
  return core->bandEdges && core->bandCount >= 0 && core->bandCount <= kMaxBands && g.highBandValue >= 1 &&
         g.highBandValue <= core->bandCount;
}

// The flags of one channel, all of them or none.
int32_t ReadFlags(WmaDecoder* d, WmaChannel* ch) {
  const WmaCore* core = d->core;
  const WmaCoreGeometry& g = core->geometry;
  if (!ch->coded) {
    ch->geometry.codedCoefCount = 0;
    return WMA_OK;
  }
  // Ensuring one bit for each possible band up front means that a shortage is reported before any
  // flag is consumed, so the channel can be read again from its start.
  int32_t result = wma_bits_ensure(&d->reader, static_cast<uint32_t>(core->bandCount - g.highBandValue));
  if (result < 0) return result;
  uint8_t* flags = ch->noise.flags;
  int32_t count = 0;
  // Counts the coefficients still sent: all below the high band start, plus the bands without
  // noise. With coefStart 0, highBandStart 100, a noise band of 20 and a plain band of 30, the
  // result is 130.
  int32_t coded = g.highBandStart - g.coefStart;
  int32_t b = g.highBandValue;
  for (; b < core->bandCount; ++b) {
    int32_t start, end;
    BandPart(core, b, &start, &end);
    if (start >= g.coefEnd) break;
    uint32_t flag = 0;
    result = wma_bits_get(&d->reader, 1, &flag);
    if (result < 0) return result;  // not reached: the bits were ensured
    flags[b] = static_cast<uint8_t>(flag);
    if (flag)
      ++count;
    else
      coded += end - start;
  }
  if (b < core->bandCount) flags[b] = 0;
  flags[0] = static_cast<uint8_t>(count);
  ch->geometry.codedCoefCount = coded;
  return WMA_OK;
}

// The powers of one channel from its next band on.
int32_t ReadPowers(WmaDecoder* d, WmaChannel* ch) {
  WmaSyntaxState& s = d->syntax;
  int32_t count = ch->noise.flags[0];
  // The first power is absolute and the later ones are steps from the band before: a first value
  // of 40 gives 21, and a following 20 gives 23. noiseBand advances only once a power is stored,
  // so a failed read resumes at the same band with its predecessor intact.
  while (s.noiseBand < count) {
    uint32_t value = 0;
    if (s.noiseBand == 0) {
      int32_t result = wma_bits_get(&d->reader, 7, &value);
      if (result < 0) return result;
      ch->noise.powers[0] = static_cast<int32_t>(value) - kFirstPowerBias;
    } else {
      if (!s.noisePowerCode) return WMA_E_UNSUPPORTED;
      uint32_t length = 0;
      int32_t result = wma_huff_decode(s.noisePowerCode, &d->reader, &length, &value, nullptr);
      if (result < 0) return result;
      result = wma_bits_skip(&d->reader, length);
      if (result < 0) return result;
      ch->noise.powers[s.noiseBand] =
          ch->noise.powers[s.noiseBand - 1] + static_cast<int32_t>(value) - kPowerStepBias;
    }
    ++s.noiseBand;
  }
  return WMA_OK;
}

}  // namespace

const uint32_t* wma_nss_sqrt_table() {
  pthread_once(&g_noiseSqrtOnce, BuildNoiseSqrtTable);
  return g_noiseSqrtTable;
}

int32_t wma_nss_read_bands(WmaDecoder* decoder) {
  WmaSyntaxState& s = decoder->syntax;
  const WmaCore* core = decoder->core;
  if (!LayoutUsable(core)) return WMA_E_CORRUPT;
  const int16_t channels = static_cast<int16_t>(core->channelCount);
  // A resumed call skips this pass once the phase is 1, since the flags have already been
  // consumed.
  if (s.noisePhase == 0) {
    for (; s.noiseChannel < channels; ++s.noiseChannel) {
      int32_t result = ReadFlags(decoder, &decoder->channels[s.noiseChannel]);
      if (result < 0) return result;
    }
    s.noisePhase = 1;
    s.noiseChannel = 0;
    s.noiseBand = 0;
  }
  for (; s.noiseChannel < channels; ++s.noiseChannel) {
    WmaChannel* ch = &decoder->channels[s.noiseChannel];
    if (!ch->coded) continue;
    int32_t result = ReadPowers(decoder, ch);
    if (result < 0) return result;
    // The next channel must begin with its own absolute power. On an error the return above leaves
    // noiseBand as it is for the resumed call.
    s.noiseBand = 0;
  }
  s.noisePhase = 0;
  s.noiseChannel = 0;
  return WMA_OK;
}

// Four envelope values of 1.0 (2^21) sum to 2^44: h is 18, the upper word 2^30, divided by 4 it is
// 2^28, and normalising adds 2. The result is exponent 30 and mantissa 2^30, which is 1.0.
void wma_nss_band_mean(uint64_t sum, uint32_t width, int32_t* exponent, uint32_t* mantissa) {
  *exponent = 0;
  *mantissa = 0;
  if (sum == 0 || width == 0) return;
  // The leading one onto bit 62, so that the upper word lies in [2^30, 2^31);
  // a sum from 2^63 on moves one bit down.
  int32_t h = static_cast<int32_t>(LeadingZeros64(sum)) - 1;
  uint64_t shifted = h >= 0 ? sum << h : sum >> 1;
  uint32_t m = static_cast<uint32_t>(shifted >> 32) / width;
  int32_t c = NormaliseMantissa(&m);  // m >= 2^30 / width: never 0
  *exponent = h + 10 + c;
  *mantissa = m;
}

void wma_nss_amplitude(int32_t meanExponent, uint32_t meanMantissa, int32_t lastExponent, uint32_t lastMantissa,
                       int32_t* exponent, int32_t* mantissa) {
  // Tested first, since it also guards the division below: with no energy in the last band the
  // ratio has no value, and the largest mantissa stands in for it.
  if (lastMantissa == 0) {
    *exponent = 0;
    *mantissa = 0x7FFFFFFF;
    return;
  }
  if (meanMantissa == 0) {
    *exponent = 30;
    *mantissa = 0;
    return;
  }
  const uint32_t* T = wma_nss_sqrt_table();
  // Both mantissas must lie in [2^30, 2^31). The quotient is then from 2^31 to below 2^33 and z is
  // 31 or 32, which the exponent formula at the end relies on.
  uint64_t q = (static_cast<uint64_t>(meanMantissa) << 32) / lastMantissa;
  int32_t z = static_cast<int32_t>(LeadingZeros64(q));
  uint32_t r = static_cast<uint32_t>((q << z) << 1 >> 32);
  uint32_t k = r >> 24, t = r & 0xFFFFFFu;
  uint32_t s = T[k] + static_cast<uint32_t>((static_cast<uint64_t>(t << 8) * (T[k + 1] - T[k])) >> 32);
  int32_t diff = meanExponent - lastExponent;
  // A square root halves the exponent, so an odd power of two leaves a factor of 1/sqrt(2), which
  // 0xB504F333 supplies in Q32. Equal mantissas with diff = 2, a ratio of 1/4, give p = 0, c = 1,
  // exponent 31 and mantissa 2^30, which is 0.5.
  int32_t p = (z + 1 + diff) & 1;
  if (p) s = static_cast<uint32_t>((static_cast<uint64_t>(s) * 0xB504F333u) >> 32);
  uint32_t a = s >> 1;
  int32_t c = NormaliseMantissa(&a);
  *exponent = z - 2 + c + wma_asr32(diff - p, 1);
  *mantissa = static_cast<int32_t>(a);
}

int32_t wma_nss_band_amplitudes(WmaDecoder* decoder) {
  const WmaCore* core = decoder->core;
  if (!LayoutUsable(core)) return WMA_E_CORRUPT;
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    WmaChannel* ch = &decoder->channels[c];
    WmaChannelNoise& noise = ch->noise;
    const int32_t count = noise.flags[0];
    if (!ch->coded || count == 0) continue;
    // The sums below index the envelope up to coefEnd, so the coded size has to cover it.
    if (!ch->envelope || core->geometry.coefEnd > ch->geometry.codedSize) return WMA_E_CORRUPT;
    int32_t j = 0;
    // j numbers the noise bands in order, matching the index of their powers, while b walks all
    // the high bands.
    for (int32_t b = core->geometry.highBandValue; b < core->bandCount && j < count; ++b) {
      if (!noise.flags[b]) continue;
      int32_t start, end;
      BandPart(core, b, &start, &end);
      uint64_t sum = 0;
      for (int32_t i = start; i < end; ++i) sum += static_cast<uint64_t>(ch->envelope[i]) * ch->envelope[i];
      uint32_t m = 0;
      wma_nss_band_mean(sum, end > start ? static_cast<uint32_t>(end - start) : 0u, &noise.ampExponent[j], &m);
      noise.ampMantissa[j] = static_cast<int32_t>(m);
      ++j;
    }
    if (j == 0) continue;
    const int32_t last = j - 1;
    // The last mean is the reference for every other band. It is replaced by exactly 1.0 after the
    // loop, even when its own energy is 0.
    const int32_t lastExponent = noise.ampExponent[last];
    const uint32_t lastMantissa = static_cast<uint32_t>(noise.ampMantissa[last]);
    for (int32_t i = 0; i < last; ++i)
      wma_nss_amplitude(noise.ampExponent[i], static_cast<uint32_t>(noise.ampMantissa[i]), lastExponent,
                        lastMantissa, &noise.ampExponent[i], &noise.ampMantissa[i]);
    noise.ampExponent[last] = 30;
    noise.ampMantissa[last] = 0x40000000;
    noise.flags[0] = static_cast<uint8_t>(count);
  }
  return WMA_OK;
}
