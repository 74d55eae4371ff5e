#include "wma_open.h"

#include "DaxLogEx.h"
#include "wma_config.h"
#include "wma_core.h"
#include "wma_decoder.h"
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
  // The frame layer (geometry, transforms, header syntax) joins here; until
  // then no stream can be decoded, and saying so beats a decoder that
  // opens and then fails on its first packet.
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
