#ifndef WMA_FORMAT_H
#define WMA_FORMAT_H

#include <stdint.h>

// The coded stream's format, filled by the client from the WAVE format block
// before the decoder is opened.
struct WmaFormat {
  uint16_t formatTag;         // 0x160 v1, 0x161 v2, 0x162 v3, 0x163 v3 lossless
  uint16_t channels;          // channel count of the format
  uint32_t sampleRate;        // Hz
  uint32_t bytesPerSecond;    // average bit rate / 8
  uint16_t blockAlign;        // packet size in bytes
  uint16_t bitsPerSample;     // 16, 20, 24 or 32
  uint32_t channelMask;       // speaker bits (bit 0 front left ... bit 10 side right)
  uint16_t encodeOptions;     // stream coding options
  uint16_t advancedOptions;   // version 3 extension options
  uint32_t advancedOptions2;  // version 3 coded-layout code in its low 3 bits
};

// Format tags the decoder accepts.
enum : uint16_t {
  WMA_TAG_V1 = 0x160,
  WMA_TAG_V2 = 0x161,
  WMA_TAG_V3 = 0x162,
  WMA_TAG_V3_LOSSLESS = 0x163,
};

#endif  // WMA_FORMAT_H
