/*
 * Supplies the per-frame and per-block steps of voice synthesis: pitch interpolation, fixed
 * excitation with its predicted gain, fades to and from music, and conversion to PCM. For each
 * block the fixed excitation is read from the bitstream or drawn from the codebook, scaled, and
 * its gain factor pushed into a history that the next pulse block's prediction uses. Blocks must
 * therefore be processed in stream order with the same history.
 */
#include "wma_wmsp_synthesis.h"

#include <math.h>

#include "wma_result.h"
#include "wma_wmsp_bits.h"
#include "wma_wmsp_excitation.h"
#include "wma_wmsp_tables.h"

void wma_voice_frame_pitch(int32_t p, int32_t last, int32_t lastClass, int32_t blocks, int32_t blockSize,
                           WmspFramePitch* out) {
  int32_t q = last;
  float mean = static_cast<float>(p + q) / 2.0f;
  float jump = static_cast<float>(p > q ? p - q : q - p);
  // The previous pitch counts only if lastClass is at least 2 and the jump is at most 10% of the
  // mean. With p = 100, a last of 95 is kept (5 / 97.5), while 80 is replaced by 100.
  if (lastClass < 2 || mean <= 0.0f || jump / mean > 0.1f) q = p;
  out->start = q;
  out->half[0] = static_cast<int32_t>(0.75f * q + 0.25f * p + 0.5f);
  out->half[1] = static_cast<int32_t>(0.25f * q + 0.75f * p + 0.5f);
  if (blocks > 8) blocks = 8;
  for (int32_t i = 0; i < blocks; ++i) {
    float c = (static_cast<float>(i) + 0.5f) * static_cast<float>(blockSize) / 160.0f;
    out->block[i] = static_cast<int32_t>((1.0f - c) * p + c * q + 0.5f);
  }
}

float wma_voice_sample_pitch(int32_t p, int32_t q, int32_t n) {
  // Runs linearly from q at n = 0 towards p, which it would reach at n = 160.
  return static_cast<float>(q) + static_cast<float>(p - q) * static_cast<float>(n) / 160.0f;
}

int32_t wma_voice_aw_index(uint32_t index6, uint32_t extra2, int32_t* extended) {
  index6 &= 63;
  if (index6 <= 53) {
    *extended = 0;
    return static_cast<int32_t>(index6);
  }
  *extended = 1;
  // Indices 54 to 63 take two extra bits and continue the range without a gap: 54 with 0 gives 54,
  // 63 with 3 gives 93.
  return static_cast<int32_t>(4 * index6 + (extra2 & 3)) - 162;
}

int32_t wma_voice_aw_pulse_range(const int32_t* halfPitches) {
  return halfPitches[0] > 32 && halfPitches[1] > 32 ? 24 : 16;
}

float wma_voice_predicted_gain(const float* excitation, int32_t blockSize, const float* history) {
  static const float kCoefficients[6] = {0.8169f, -0.06545f, 0.1726f, 0.0185f, -0.0359f, 0.0458f};
  float energy = 0.0f;
  for (int32_t i = 0; i < blockSize; ++i) energy = fmaf(excitation[i], excitation[i], energy);
  // The mean energy is floored at 1, so a weak or zero excitation cannot blow up the gain.
  float m = energy < static_cast<float>(blockSize) ? 1.0f : energy / static_cast<float>(blockSize);
  float product = 1.0f;
  // Entries must be positive for powf; entries of 1 leave the product unchanged.
  for (int32_t k = 0; k < 6; ++k) product *= powf(history[k], kCoefficients[k]);
  return 173.52f / sqrtf(m) * product;
}

void wma_voice_push_gain(float* history, int32_t blocks, float input) {
  // The history has eight slots per frame, newest first, so each block fills 8 / blocks of them:
  // with 2 blocks every push stores four copies.
  int32_t shift = blocks > 0 ? 8 / blocks : 8;
  if (shift > 8) shift = 8;
  for (int32_t k = 7; k >= shift; --k) history[k] = history[k - shift];
  for (int32_t k = 0; k < shift; ++k) history[k] = input;
}

void wma_voice_fade_from_music(float* voice, const int16_t* music, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // The ends are never pure voice or pure music; n = 3 gives voice weights of 0.25, 0.5 and
    // 0.75.
    float w = static_cast<float>(i + 1) / static_cast<float>(n + 1);
    voice[i] = voice[i] * w + static_cast<float>(music[i]) * (1.0f - w);
  }
}

namespace {

int16_t WmspTruncateToPcm(float v) {
  // The negated test also catches NaN, which fails every ordered comparison and must not reach the
  // integer cast.
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;  // NaN gives silence
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

}  // namespace

void wma_voice_fade_into_music_mix(const float* music, const float* postfiltered, int32_t n, float* weight,
                                   int16_t* out) {
  float w = *weight;
  for (int32_t i = 0; i < n; ++i) {
    // The weight advances before use and is handed back through the pointer, so the fade continues
    // over successive calls.
    w += 1.0f / 449.0f;
    out[i] = WmspTruncateToPcm(w * music[i] + (1.0f - w) * postfiltered[i] + 0.5f);
  }
  *weight = w;
}

void wma_voice_to_pcm(const float* in, int16_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = WmspTruncateToPcm(in[i]);
}

int32_t wma_voice_block_fixed(const WmaVoiceTables* tables, int32_t type, int32_t pulses, int32_t blockSize,
                              int32_t blocks, int32_t blockIndex, uint16_t frameCounter, float silenceGain,
                              const uint8_t* buffer, int32_t* bitPos, int32_t limit, float* gainHistory, float* out,
                              float* adaptiveGain) {
  if (blockSize < 5 || blockSize > 160) return WMA_E_FAIL;
  if (type == WMSP_EXCITATION_SILENCE || type == WMSP_EXCITATION_CODEBOOK) {
    int32_t offset;
    float gain;
    if (type == WMSP_EXCITATION_SILENCE) {
      offset = wma_wmsp_noise_offset(frameCounter, static_cast<uint16_t>(blockIndex), static_cast<uint16_t>(blockSize));
      gain = silenceGain;
    } else {
      // Checking all 14 bits first leaves the position and the gain history untouched when input
      // runs short.
      if (static_cast<int64_t>(*bitPos) + 14 > limit) return WMA_E_NEED_INPUT;
      offset = static_cast<int32_t>(wma_wmsp_read_bits(buffer, *bitPos, 8));
      gain = tables->universalGains[wma_wmsp_read_bits(buffer, *bitPos + 8, 6)];
      *bitPos += 14;
    }
    if (offset + blockSize > 1000) return WMA_E_FAIL;
    wma_wmsp_scale(tables->excitationCodebook + offset, out, blockSize, gain);
    // These blocks have no gain factor, so the neutral value 1 enters the history.
    wma_voice_push_gain(gainHistory, blocks, 1.0f);
    *adaptiveGain = 0.0f;
    return WMA_OK;
  }
  if (type == WMSP_EXCITATION_ADAPTIVE_WINDOW) return WMA_E_UNSUPPORTED;
  int32_t expectedSize = type == WMSP_EXCITATION_PULSES_80 ? 80 : type == WMSP_EXCITATION_PULSES_40 ? 40 : 20;
  if ((type != WMSP_EXCITATION_PULSES_80 && type != WMSP_EXCITATION_PULSES_40 &&
       type != WMSP_EXCITATION_PULSES_20) ||
      blockSize != expectedSize || (pulses != 5 && pulses != 7 && pulses != 10))
    return WMA_E_FAIL;
  // Tracks of blockSize / 5 positions: two-pulse codes of 2b + 1 bits on the
  // first pulses - 5 tracks, one-pulse codes of b + 1 bits on the rest.
  int32_t b = wma_wmsp_bits_needed(blockSize / 5);
  int32_t pairs = pulses - 5;
  // With 7 pulses and b = 4, two pair codes of 9 bits, three single codes of 5 and the 7-bit gain
  // index make 40 bits.
  int32_t need = pairs * (2 * b + 1) + (5 - pairs) * (b + 1) + 7;
  if (static_cast<int64_t>(*bitPos) + need > limit) return WMA_E_NEED_INPUT;
  uint16_t codes[5];
  int32_t pos = *bitPos;
  for (int32_t k = 0; k < 5; ++k) {
    int32_t width = k < pairs ? 2 * b + 1 : b + 1;
    codes[k] = static_cast<uint16_t>(wma_wmsp_read_bits(buffer, pos, width));
    pos += width;
  }
  uint32_t index = wma_wmsp_read_bits(buffer, pos, 7);
  pos += 7;
  *bitPos = pos;
  wma_wmsp_place_pulses(pulses, blockSize, out, codes);
  float factor = tables->fcbGainFactors[index];
  // The prediction needs the unscaled pulses and the history of earlier blocks, so it comes before
  // both the scaling and the push.
  float fixedGain = wma_voice_predicted_gain(out, blockSize, gainHistory) * factor;
  wma_wmsp_scale(out, out, blockSize, fixedGain);
  // Only the table factor is remembered, not the full gain; the lower limit keeps the history
  // positive for the next prediction.
  float input = factor < 0.05f ? 0.05f : factor > 5.0f ? 5.0f : factor;
  wma_voice_push_gain(gainHistory, blocks, input);
  *adaptiveGain = tables->acbGains[index];
  return WMA_OK;
}
