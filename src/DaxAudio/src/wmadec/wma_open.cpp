#include "wma_open.h"

#include "DaxLogEx.h"
#include "wma_config.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_decoder_options.h"
#include "wma_frame_size.h"
#include "wma_format.h"
#include "wma_result.h"
#include "wma_tables.h"

namespace {

const DaxLogEx::Description kWmaOpenLogDescription = {"Velmora/Audio/Codec/WMA", "WmaDecoder", 0};
const DaxLogEx::Logger s_wmaOpenLog(kWmaOpenLogDescription);

}  // namespace

int32_t wma_dec_open(WmaDecoder* decoder, const WmaFormat* format, const WmaPcmFormat* output,
                     const WmaDecoderOptions* options, uint32_t* status) {
  if (!decoder || !status || !format || !output) return WMA_E_INVALIDARG;
  int32_t result = wma_dec_check_formats(format, output, options);
  if (wma_failed(result)) return result;
  // Before anything is allocated: a stream whose code tables are missing is
  // refused by name (the check logs it), never decoded with a guess.
  result = wma_tables_check_for_format(wma_tables_shared(), format, nullptr);
  if (wma_failed(result)) return result;
  // A fresh instance with a fresh core; what an earlier open left is released.
  wma_dec_release(decoder);
  decoder->resync = 1;
  decoder->needPacket = 1;
  decoder->frameComplete = 1;
  decoder->framePhase = 2;
  decoder->resyncFrames = 2;
  decoder->core = WmaCore_create();
  if (!decoder->core) return WMA_E_OUTOFMEMORY;
  WmaCore* core = decoder->core;
  decoder->acceptPacket = wma_dec_accept_packet;

  int32_t version = format->formatTag == WMA_TAG_V1 ? 1 : format->formatTag == WMA_TAG_V2 ? 2 : 3;
  core->frameSize = wma_cfg_frame_size(static_cast<int32_t>(format->sampleRate), format->bytesPerSecond * 8u,
                                       version, format->encodeOptions);
  if (core->frameSize < 1) return WMA_E_UNSUPPORTED;
  for (uint32_t f = core->frameSize; f > 1; f >>= 1) ++core->log2FrameSize;

  decoder->options = options ? *options : WmaDecoderOptions();
  if (decoder->options.drcMode != 0) decoder->options.flags = static_cast<uint16_t>(decoder->options.flags | WMA_OPT_DRC);
  result = wma_cfg_configure(core, format, output, &decoder->options.flags);
  if (wma_failed(result)) return result;
  result = wma_cfg_derive(core, format);
  if (wma_failed(result)) return result;

  // The frame layer (buffers, kernels, subframe drivers) joins here; until
  // then no stream can be decoded, and saying so beats a decoder that opens
  // and then fails on its first packet.
  DAXLOG(s_wmaOpenLog, DaxLogEx::LEVEL_WARNING,
         "stream of format tag 0x%04X refused: this build does not decode its frames", format->formatTag);
  return WMA_E_UNSUPPORTED;
}

int32_t wma_cfg_reset(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  core->frameCounter = 0;
  core->readyStart = 0;
  core->readyEnd = 0;
  core->quantStep = 64;
  return WMA_OK;
}
