// WMA Voice synthesis pieces: pitch track, adaptive-window index and pulse
// range, gain prediction and history, cross-fade weights, and the float to
// PCM conversion (clipped, truncated toward zero).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "wma_result.h"
#include "wma_wmsp_excitation.h"
#include "wma_wmsp_synthesis.h"
#include "wma_wmsp_tables.h"

namespace {

TEST(WmaVoiceSynthesis, PitchTrack) {
  struct Case {
    const char* name;
    int32_t p, last, lastClass, blocks, blockSize;
    int32_t start, half0, half1, block0, blockLast;
  };
  const Case cases[] = {
      // 60 after 56: a jump of 6.9 % interpolates; blocks of 80 at 40 and 120.
      {"small jump", 60, 56, 2, 2, 80, 56, 57, 59, 59, 57},
      // 60 after 50: 18 % disables the interpolation.
      {"large jump", 60, 50, 2, 2, 80, 60, 60, 60, 60, 60},
      // After an unvoiced frame the last pitch is not used.
      {"after class 1", 60, 56, 1, 4, 40, 60, 60, 60, 60, 60},
  };
  for (const Case& c : cases) {
    WmspFramePitch pitch = {};
    wma_voice_frame_pitch(c.p, c.last, c.lastClass, c.blocks, c.blockSize, &pitch);
    EXPECT_EQ(pitch.start, c.start) << c.name;
    EXPECT_EQ(pitch.half[0], c.half0) << c.name;
    EXPECT_EQ(pitch.half[1], c.half1) << c.name;
    EXPECT_EQ(pitch.block[0], c.block0) << c.name;
    EXPECT_EQ(pitch.block[c.blocks - 1], c.blockLast) << c.name;
  }
  EXPECT_FLOAT_EQ(wma_voice_sample_pitch(60, 56, 80), 58.0f);
}

TEST(WmaVoiceSynthesis, AdaptiveWindowIndexAndRange) {
  int32_t extended = -1;
  EXPECT_EQ(wma_voice_aw_index(53, 3, &extended), 53);
  EXPECT_EQ(extended, 0);
  EXPECT_EQ(wma_voice_aw_index(54, 3, &extended), 57);
  EXPECT_EQ(extended, 1);
  EXPECT_EQ(wma_voice_aw_index(63, 3, &extended), 93);  // the table's last entry
  const int32_t at32[2] = {32, 40}, at33[2] = {33, 40};
  EXPECT_EQ(wma_voice_aw_pulse_range(at32), 16);
  EXPECT_EQ(wma_voice_aw_pulse_range(at33), 24);
}

TEST(WmaVoiceSynthesis, GainPredictionAndHistory) {
  float history[8];
  for (float& h : history) h = 1.0f;
  float excitation[40];
  for (float& e : excitation) e = 2.0f;  // energy 160 over 40: m = 4
  EXPECT_NEAR(wma_voice_predicted_gain(excitation, 40, history), 173.52f / 2, 1e-3);
  for (float& e : excitation) e = 0.1f;  // below the block size: m = 1
  EXPECT_NEAR(wma_voice_predicted_gain(excitation, 40, history), 173.52f, 1e-3);
  history[0] = 2.0f;
  EXPECT_NEAR(wma_voice_predicted_gain(excitation, 40, history), 173.52 * std::pow(2.0, 0.8169), 1e-2);
  // Four blocks shift by two places.
  for (int k = 0; k < 8; ++k) history[k] = static_cast<float>(k);
  wma_voice_push_gain(history, 4, 9.0f);
  const float want[8] = {9, 9, 0, 1, 2, 3, 4, 5};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(history[k], want[k]) << k;
  wma_voice_push_gain(history, 1, 7.0f);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(history[k], 7.0f) << k;
}

TEST(WmaVoiceSynthesis, CrossFadeWeights) {
  // Music to voice over 3 samples: weights 1/4, 2/4, 3/4.
  float voice[3] = {400, 400, 400};
  const int16_t music[3] = {-400, -400, -400};
  wma_voice_fade_from_music(voice, music, 3);
  EXPECT_FLOAT_EQ(voice[0], -200.0f);
  EXPECT_FLOAT_EQ(voice[1], 0.0f);
  EXPECT_FLOAT_EQ(voice[2], 200.0f);
  // Voice to music: w from 1/449 up, kept across calls; + 0.5, truncated.
  float m[448], p[448];
  for (int i = 0; i < 448; ++i) {
    m[i] = 1000.0f;
    p[i] = 0.0f;
  }
  float weight = 0.0f;
  int16_t out[448];
  wma_voice_fade_into_music_mix(m, p, 200, &weight, out);
  wma_voice_fade_into_music_mix(m + 200, p + 200, 248, &weight, out + 200);
  for (int i = 0; i < 448; ++i)
    ASSERT_EQ(out[i], static_cast<int16_t>(1000.0 * (i + 1) / 449 + 0.5)) << i;
  EXPECT_NEAR(weight, 448.0f / 449.0f, 1e-4);
}

TEST(WmaVoiceSynthesis, ClipAndTruncate) {
  const float in[] = {0.9f, -0.9f, 1.5f, -1.5f, 32767.9f, 40000.0f, -32768.5f, -50000.0f, 12345.99f, NAN};
  const int16_t want[] = {0, 0, 1, -1, 32767, 32767, -32768, -32768, 12345, 0};
  int16_t out[10];
  wma_voice_to_pcm(in, out, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], want[i]) << "sample " << in[i];
}

// MSB-first bits of (value, width) fields, with room behind them.
std::vector<uint8_t> Fields(std::initializer_list<std::pair<uint32_t, int>> fields, int32_t* count) {
  std::vector<uint8_t> bytes(32, 0);
  int32_t n = 0;
  for (const auto& f : fields)
    for (int b = f.second - 1; b >= 0; --b, ++n)
      if ((f.first >> b) & 1) bytes[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  *count = n;
  return bytes;
}

std::unique_ptr<WmaVoiceTables> GainTables() {
  auto t = std::make_unique<WmaVoiceTables>();
  for (int i = 0; i < 1000; ++i) t->excitationCodebook[i] = static_cast<float>(std::sin(i * 0.1));
  for (int i = 0; i < 64; ++i) t->universalGains[i] = 10.0f * (i + 1);
  for (int i = 0; i < 128; ++i) {
    t->fcbGainFactors[i] = 0.04f * (i + 1);
    t->acbGains[i] = 0.01f * i;
  }
  return t;
}

TEST(WmaVoiceSynthesis, BlockFixedExcitation) {
  std::unique_ptr<WmaVoiceTables> t = GainTables();
  float history[8], out[80], adaptive = -1;
  for (float& h : history) h = 1.0f;
  // Codebook: offset 10, universal gain 5, 14 bits; history input 1.0.
  int32_t bits = 0;
  std::vector<uint8_t> b = Fields({{10, 8}, {5, 6}}, &bits);
  int32_t pos = 0;
  ASSERT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_CODEBOOK, 0, 80, 2, 0, 0, 0, b.data(), &pos, 13, history,
                                  out, &adaptive),
            WMA_E_NEED_INPUT);
  EXPECT_EQ(pos, 0);
  ASSERT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_CODEBOOK, 0, 80, 2, 0, 0, 0, b.data(), &pos, bits, history,
                                  out, &adaptive),
            WMA_OK);
  EXPECT_EQ(pos, 14);
  for (int i = 0; i < 80; ++i) ASSERT_FLOAT_EQ(out[i], t->excitationCodebook[10 + i] * 60.0f) << i;
  EXPECT_EQ(adaptive, 0.0f);
  // Silence: the noise offset of frame 1, block 0, times the frame's gain.
  pos = 0;
  float silence[160];
  ASSERT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_SILENCE, 0, 160, 1, 0, 1, 0.5f, b.data(), &pos, 0, history,
                                  silence, &adaptive),
            WMA_OK);
  EXPECT_EQ(pos, 0);
  const int offset = wma_wmsp_noise_offset(1, 0, 160);
  for (int i = 0; i < 160; ++i) ASSERT_FLOAT_EQ(silence[i], t->excitationCodebook[offset + i] * 0.5f) << i;
  // Five pulses on 80 samples: five 5-bit codes, then the 7-bit gain index
  // 99: the fixed gain is the prediction (energy 5 below the block size:
  // m = 1) times factor 4.0; the history input is clamped to 5 at most.
  for (float& h : history) h = 1.0f;
  b = Fields({{0x10, 5}, {0x11, 5}, {0x02, 5}, {0x13, 5}, {0x1F, 5}, {99, 7}}, &bits);
  pos = 0;
  ASSERT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_PULSES_80, 5, 80, 2, 1, 0, 0, b.data(), &pos, bits,
                                  history, out, &adaptive),
            WMA_OK);
  EXPECT_EQ(pos, 32);
  const float gain = 173.52f * 4.0f;
  EXPECT_NEAR(out[0], gain, 1e-2);            // track 0, position 0, +
  EXPECT_NEAR(out[5 + 1], gain, 1e-2);        // track 1, position 1, +
  EXPECT_NEAR(out[10 + 2], -gain, 1e-2);      // track 2, position 2, -
  EXPECT_NEAR(out[15 + 3], gain, 1e-2);       // track 3, position 3, +
  EXPECT_NEAR(out[75 + 4], gain, 1e-2);       // track 4, position 15, +
  EXPECT_FLOAT_EQ(adaptive, 0.99f);
  EXPECT_EQ(history[0], 4.0f);
  EXPECT_EQ(history[3], 4.0f);
  EXPECT_EQ(history[4], 1.0f);
  // Ten pulses on 20 samples: five 5-bit codes.
  b = Fields({{0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 7}}, &bits);
  pos = 0;
  ASSERT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_PULSES_20, 10, 20, 8, 0, 0, 0, b.data(), &pos, bits,
                                  history, out, &adaptive),
            WMA_OK);
  EXPECT_EQ(pos, 32);
  // Types that do not exist, or do not fit the block.
  for (int type : {2, 4, 8}) {
    pos = 0;
    EXPECT_EQ(wma_voice_block_fixed(t.get(), type, 5, 80, 2, 0, 0, 0, b.data(), &pos, bits, history, out, &adaptive),
              WMA_E_FAIL)
        << type;
  }
  EXPECT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_PULSES_40, 5, 80, 2, 0, 0, 0, b.data(), &pos, bits,
                                  history, out, &adaptive),
            WMA_E_FAIL);
  EXPECT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_PULSES_80, 6, 80, 2, 0, 0, 0, b.data(), &pos, bits,
                                  history, out, &adaptive),
            WMA_E_FAIL);
  EXPECT_EQ(wma_voice_block_fixed(t.get(), WMSP_EXCITATION_ADAPTIVE_WINDOW, 0, 80, 2, 0, 0, 0, b.data(), &pos, bits,
                                  history, out, &adaptive),
            WMA_E_UNSUPPORTED);
}

}  // namespace
