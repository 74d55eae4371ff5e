// Packet and frame decoding: the work of wma_dec_decode once the status
// word allows it.

#include "DaxLogEx.h"
#include "wma_core.h"
#include "wma_decoder.h"

namespace {

const DaxLogEx::Description kWmaFrameLogDescription = {"Velmora/Audio/Codec/WMA", "WmaDecoder", 0};
const DaxLogEx::Logger s_wmaFrameLog(kWmaFrameLogDescription);

}  // namespace

int32_t wma_dec_decode_frames(WmaDecoder* decoder, uint32_t*) {
  // The frame syntax is not decoded yet: the instance asks to be reset, as
  // after any failure, and reports the stream as one it cannot decode.
  DAXLOG(s_wmaFrameLog, DaxLogEx::LEVEL_WARNING, "version-%d stream refused: this build does not decode its frames",
         decoder->core->version);
  decoder->status = WMA_STATUS_RESET_NEEDED;
  return WMA_E_UNSUPPORTED;
}
