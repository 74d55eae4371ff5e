#ifndef WMA_DECODER_OPTIONS_H
#define WMA_DECODER_OPTIONS_H

#include <stdint.h>

// Optional settings of a decoder; the WMA codec class passes an all-zero
// record. The decoder keeps a copy; the matrix is the client's.
struct WmaDecoderOptions {
  uint16_t flags;               // WMA_OPT_* below
  // Client channel matrix or null (not owned): the entry of output o and
  // coded input i at [i x output channels + o], in 1/65536 dB; 0x80000000
  // mutes. Null: the matrix is built from the two layouts.
  const int32_t* channelMatrix;
  uint32_t drcParameters[4];    // dynamic-range-control parameters
  int16_t drcMode;              // 0 to 2
};

enum : uint16_t {
  WMA_OPT_HALF_RATE = 0x0002,    // half output rate
  WMA_OPT_DOUBLE_RATE = 0x0008,  // double output rate (with half: cancel)
  WMA_OPT_DRC = 0x0080,          // dynamic-range control
  WMA_OPT_FOLD_STEREO = 0x0100,  // fold down to stereo
  WMA_OPT_EXT_SWITCH_1 = 0x0200, // first extension switch of the core
  WMA_OPT_EXT_SWITCH_2 = 0x0400, // second extension switch of the core
};

#endif  // WMA_DECODER_OPTIONS_H
