// WMA Voice synthesis pieces: pitch track, adaptive-window index and pulse
// range, gain prediction and history, cross-fade weights, and the float to
// PCM conversion (clipped, truncated toward zero).
#include <gtest/gtest.h>

#include <cmath>

#include "wma_wmsp_synthesis.h"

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

}  // namespace
