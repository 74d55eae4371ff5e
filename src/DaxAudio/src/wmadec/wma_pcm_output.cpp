// PCM output: the work of wma_dec_get_pcm once the status word allows it.

#include "wma_decoder.h"

int32_t wma_dec_deliver_pcm(WmaDecoder* decoder, uint32_t, uint32_t* delivered, uint8_t*, uint32_t,
                            uint32_t* bytesWritten, uint64_t*, const WmaDecoderOptions*) {
  // Nothing is decoded yet, so nothing can be ready: deliver nothing and ask
  // for a reset, as after any failure of retrieval.
  *delivered = 0;
  if (bytesWritten) *bytesWritten = 0;
  decoder->status = WMA_STATUS_RESET_NEEDED;
  return WMA_E_UNSUPPORTED;
}
