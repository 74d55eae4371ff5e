#ifndef WMA_PCM_FORMAT_H
#define WMA_PCM_FORMAT_H

#include <stdint.h>

// The PCM the client wants out of the decoder.
struct WmaPcmFormat {
  uint32_t sampleRate;      // output sample rate
  uint32_t channels;        // output channels
  uint32_t channelMask;     // output channel mask
  uint32_t validBits;       // valid bits per output sample
  uint32_t containerBytes;  // container bytes per output sample
  uint32_t reserved;        // must be 0
};

#endif  // WMA_PCM_FORMAT_H
