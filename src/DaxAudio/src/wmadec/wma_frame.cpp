// Packet and frame decoding: the work of wma_dec_decode once the status
// word allows it.

#include "wma_decoder.h"

int32_t wma_dec_decode_frames(WmaDecoder* decoder, uint32_t*) {
  // No frame syntax is decoded yet: the instance asks to be reset, as after
  // any failure, and reports the stream as one it cannot decode.
  decoder->status = WMA_STATUS_RESET_NEEDED;
  return WMA_E_UNSUPPORTED;
}
