#ifndef WMA_WMSP_SYNTHESIS_H
#define WMA_WMSP_SYNTHESIS_H

// Pieces of WMA Voice frame synthesis that stand on their own: the frame's
// pitch track, the adaptive-window index and pulse range, the fixed-codebook
// gain prediction and its history, the cross-fades between music and voice,
// and the conversion of synthesised floats to 16-bit PCM.

#include <stdint.h>

struct WmaVoiceTables;

// The pitch track of an asymmetric adaptive-codebook frame of pitch p after
// a frame of pitch last and class lastClass: the interpolation start q (p
// itself after a class below 2 or a jump of more than 10 % of the mean), the
// two half-frame pitches and the pitch of each of blocks blocks of
// blockSize samples.
struct WmspFramePitch {
  int32_t start;       // q
  int32_t half[2];
  int32_t block[8];
};
void wma_voice_frame_pitch(int32_t p, int32_t last, int32_t lastClass, int32_t blocks, int32_t blockSize,
                           WmspFramePitch* out);

// Per-sample pitch n of the frame: q + (p - q) n / 160.
float wma_voice_sample_pitch(int32_t p, int32_t q, int32_t n);

// The adaptive-window start index of a 6-bit index and, above 53, its 2
// extra bits; sets *extended when the extra bits were used.
int32_t wma_voice_aw_index(uint32_t index6, uint32_t extra2, int32_t* extended);

// Pulse range of the adaptive-window pulses: 24 when both half-frame
// pitches exceed 32, else 16.
int32_t wma_voice_aw_pulse_range(const int32_t* halfPitches);

// The predicted fixed-codebook gain of a block from its fixed excitation's
// energy and the 8-entry gain history (the first six are used).
float wma_voice_predicted_gain(const float* excitation, int32_t blockSize, const float* history);

// Shifts the gain history up by 8 / blocks places, filling the freed ones
// with input.
void wma_voice_push_gain(float* history, int32_t blocks, float input);

// Music to voice: the first n voice samples fade in over the kept music
// tail, out = voice w + music (1 - w), w = (i + 1) / (n + 1).
void wma_voice_fade_from_music(float* voice, const int16_t* music, int32_t n);

// Voice to music: out = w M + (1 - w) P + 0.5, truncated (and clipped to 16
// bits), w growing by 1/449 a sample from *weight (0 at the start of the
// fade, so the first sample takes 1/449), which is kept across
// calls.
void wma_voice_fade_into_music_mix(const float* music, const float* postfiltered, int32_t n, float* weight,
                                   int16_t* out);

// Synthesised floats to PCM: clipped to [-32768, 32767] and truncated toward
// zero (not rounded).
void wma_voice_to_pcm(const float* in, int16_t* out, int32_t n);

// Excitation types of the frame descriptors.
enum WmspExcitationType : int32_t {
  WMSP_EXCITATION_SILENCE = 0,
  WMSP_EXCITATION_CODEBOOK = 1,
  WMSP_EXCITATION_ADAPTIVE_WINDOW = 3,
  WMSP_EXCITATION_PULSES_80 = 5,
  WMSP_EXCITATION_PULSES_40 = 6,
  WMSP_EXCITATION_PULSES_20 = 7,
};

// Reads one block's fixed excitation and gain fields at *bitPos (within
// limit) and builds its fixed part into out (blockSize samples): silence
// noise from the standard codebook at the noise offset times silenceGain
// (read once per frame by the caller); a codebook offset (8 bits) times a
// universal gain (6 bits); or pulse codes by pulse count (5, 7 or 10) on the
// block's tracks, scaled by the predicted gain times the 7-bit index's
// factor. Pushes the gain history (8 / blocks places) and sets the adaptive
// gain (0 for silence and codebook blocks). WMA_E_NEED_INPUT when the bits
// are not there (position kept), WMA_E_FAIL for a type or pulse count that
// does not exist, WMA_E_UNSUPPORTED for adaptive-window pulses (not built).
int32_t wma_voice_block_fixed(const WmaVoiceTables* tables, int32_t type, int32_t pulses, int32_t blockSize,
                              int32_t blocks, int32_t blockIndex, uint16_t frameCounter, float silenceGain,
                              const uint8_t* buffer, int32_t* bitPos, int32_t limit, float* gainHistory, float* out,
                              float* adaptiveGain);

#endif  // WMA_WMSP_SYNTHESIS_H
