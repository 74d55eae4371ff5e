#include "wma_open.h"

#include <math.h>

#include "DaxLogEx.h"
#include "wma_config.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_decoder_options.h"
#include "wma_drc.h"
#include "wma_frame.h"
#include "wma_frame_size.h"
#include "wma_fold_down.h"
#include "wma_format.h"
#include "wma_result.h"
#include "wma_band_tables.h"
#include "wma_channel.h"
#include "wma_channel_groups.h"
#include "wma_channel_setup.h"
#include "wma_channel_transform.h"
#include "wma_geometry.h"
#include "wma_ll_filters.h"
#include "wma_ll_subframe.h"
#include "wma_memory.h"
#include "wma_pcm_output.h"
#include "wma_subframe_driver.h"
#include "wma_syntax_state.h"
#include "wma_tables.h"
#include "wma_tiles.h"
#include "wma_transforms.h"
#include "wma_v12_driver.h"
#include "wma_window_output.h"

namespace {

const DaxLogEx::Description kWmaOpenLogDescription = {"Velmora/Audio/Codec/WMA", "WmaDecoder", 0};
const DaxLogEx::Logger s_wmaOpenLog(kWmaOpenLogDescription);

// The channel records and what each points into: its subframe-size list
// (count in front, then up to the number of sizes plus one), its lossless
// filters, its slice of the shared coefficient and reconstruction areas.
int32_t OpenChannels(WmaDecoder* decoder) {
  WmaCore* core = decoder->core;
  const uint32_t channels = core->allocChannels;
  decoder->channels = static_cast<WmaChannel*>(wma_mem_zalloc_array(channels, sizeof(WmaChannel)));
  if (!decoder->channels) return WMA_E_OUTOFMEMORY;
  core->channelRecords = decoder->channels;
  int32_t result = wma_core_alloc_lms_filters(core, decoder->channels);
  if (wma_failed(result)) return result;
  decoder->outputPointers = static_cast<int32_t**>(wma_mem_zalloc_array(channels, sizeof(int32_t*)));
  decoder->pcmPointers = static_cast<int32_t**>(wma_mem_zalloc_array(channels, sizeof(int32_t*)));
  if (!decoder->outputPointers || !decoder->pcmPointers) return WMA_E_OUTOFMEMORY;
  for (uint32_t c = 0; c < channels; ++c) {
    WmaChannel& ch = decoder->channels[c];
    ch.subframeSizes = static_cast<uint16_t*>(wma_mem_zalloc_array(core->subframeSizes + 2, sizeof(uint16_t)));
    if (!ch.subframeSizes) return WMA_E_OUTOFMEMORY;
  }
  // The geometry's areas are laid out per channel record: allocated now that
  // the records exist.
  result = wma_rec_alloc_geometry(core);
  if (wma_failed(result)) return result;
  const int16_t half = static_cast<int16_t>(core->frameSize / 2);
  for (uint32_t c = 0; c < channels; ++c) {
    WmaChannel& ch = decoder->channels[c];
    ch.subframeSizes[0] = 1;
    ch.subframeSizes[1] = static_cast<uint16_t>(core->frameSize);
    ch.prevSize = ch.curSize = ch.nextSize = half;
    ch.lastQuant = 0x7FFF;
    ch.coefs = core->coefArea + static_cast<size_t>(c) * core->coefAreaFrame;
    ch.recon = ch.geometry.reconCursor;
    ch.scaleFactors = ch.syntax.scaleFactors;
    ch.setup = core->channelSetups + c;
    ch.syntax.rlSet = -1;
  }
  return WMA_OK;
}

// Fold-down to stereo: the fold-down object set up on the coded layout at
// the internal rate (half length 40, blocks of 1000, the coded bits' peak),
// and its left, right and surround rows as the decoder's three-row matrix.
// The post stage mixes with them and runs the object's surround filter,
// delays and limiter on every block.
int32_t OpenFoldDown(WmaDecoder* decoder) {
  WmaCore* core = decoder->core;
  const uint32_t coded = core->allocChannels;
  decoder->foldDown = static_cast<WmaFoldDown*>(wma_mem_zalloc(sizeof(WmaFoldDown)));
  if (!decoder->foldDown) return WMA_E_OUTOFMEMORY;
  wma_fold_init(decoder->foldDown);
  WmaFoldPcmFormat format = {core->internalRate, coded, core->allocMask, core->bitsPerSample,
                             static_cast<uint32_t>((core->bitsPerSample + 7) / 8), 0};
  const float peak = static_cast<float>((1u << (core->bitsPerSample - 1)) - 1u);
  int32_t result = wma_fold_setup(decoder->foldDown, 40, core->internalRate, decoder->foldParameter, &format, peak);
  if (wma_failed(result)) return result;
  const uint32_t rows = 3;
  decoder->matrixQ23 = static_cast<int32_t**>(wma_mem_zalloc_array(rows, sizeof(int32_t*)));
  decoder->matrixFloat = static_cast<float**>(wma_mem_zalloc_array(rows, sizeof(float*)));
  if (!decoder->matrixQ23 || !decoder->matrixFloat) return WMA_E_OUTOFMEMORY;
  decoder->matrixRows = rows;
  for (uint32_t o = 0; o < rows; ++o) {
    decoder->matrixQ23[o] = static_cast<int32_t*>(wma_mem_zalloc_array(coded, sizeof(int32_t)));
    decoder->matrixFloat[o] = static_cast<float*>(wma_mem_zalloc_array(coded, sizeof(float)));
    if (!decoder->matrixQ23[o] || !decoder->matrixFloat[o]) return WMA_E_OUTOFMEMORY;
    for (uint32_t i = 0; i < coded; ++i) {
      const float v = decoder->foldDown->matrix[o * coded + i];
      decoder->matrixFloat[o][i] = v;
      decoder->matrixQ23[o][i] = static_cast<int32_t>(lrint(static_cast<double>(v) * 8388608.0));
    }
  }
  decoder->foldActive = 1;
  return WMA_OK;
}

// The output side: layout conversion, mixing scratch, bit depth and the
// rate conversion with its histories.
int32_t OpenOutput(WmaDecoder* decoder, const WmaPcmFormat* output) {
  WmaCore* core = decoder->core;
  const uint32_t coded = core->allocChannels;
  decoder->outChannels = output->channels;
  decoder->outMask = output->channelMask;
  decoder->outContainerBytes = output->containerBytes;
  decoder->outBits = static_cast<uint16_t>(output->validBits);
  decoder->matrixGain = 1.0f;
  decoder->foldRequested = (decoder->options.flags & WMA_OPT_FOLD_STEREO) ? 1 : 0;
  decoder->foldParameter = 1000;
  decoder->layoutConverted = output->channels != coded || output->channelMask != core->allocMask ? 1 : 0;
  if (decoder->layoutConverted && core->version == 3 && decoder->foldRequested && output->channels == 2 &&
      coded > 2) {
    int32_t result = OpenFoldDown(decoder);
    if (wma_failed(result)) return result;
  } else if (decoder->layoutConverted) {
    if (core->version != 3) return WMA_E_UNSUPPORTED;
    int32_t result = wma_mix_setup_matrix(decoder, decoder->options.channelMatrix, coded, core->allocMask,
                                          output->channels, output->channelMask);
    if (wma_failed(result)) return result;
  }
  if (core->version == 3) {
    size_t words = static_cast<size_t>(coded) * coded;
    decoder->transformMatrix = static_cast<int32_t*>(wma_mem_zalloc_array(words, sizeof(int32_t)));
    decoder->transformPrevious = static_cast<int32_t*>(wma_mem_zalloc_array(words, sizeof(int32_t)));
    decoder->transformWork = static_cast<int32_t*>(wma_mem_zalloc_array(words, sizeof(int32_t)));
    if (!decoder->transformMatrix || !decoder->transformPrevious || !decoder->transformWork)
      return WMA_E_OUTOFMEMORY;
  }
  uint32_t mix = output->channels > coded ? output->channels : coded;
  if (decoder->foldRequested && mix < 6) mix = 6;
  decoder->mixScratch32 = static_cast<int32_t*>(wma_mem_zalloc_array(2 * mix, sizeof(int32_t)));
  decoder->mixScratch64 = static_cast<int64_t*>(wma_mem_zalloc_array(2 * mix, sizeof(int64_t)));
  if (!decoder->mixScratch32 || !decoder->mixScratch64) return WMA_E_OUTOFMEMORY;
  decoder->mixScratch32b = decoder->mixScratch32 + mix;
  decoder->mixScratch64b = decoder->mixScratch64 + mix;

  decoder->to16Bit = core->bitsPerSample != 16 && output->validBits == 16 && core->containerBytes > 2 ? 1 : 0;
  int32_t result = wma_cfg_rate_ratio(decoder, core->internalRate, output->sampleRate);
  if (wma_failed(result)) return result;
  if (decoder->doubleRate || decoder->ratesDiffer) {
    decoder->lastSamples = static_cast<uint32_t*>(wma_mem_zalloc_array(output->channels, sizeof(uint32_t)));
    decoder->scratchSamples = static_cast<uint32_t*>(wma_mem_zalloc_array(output->channels, sizeof(uint32_t)));
    if (!decoder->lastSamples || !decoder->scratchSamples) return WMA_E_OUTOFMEMORY;
  }
  return WMA_OK;
}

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
  wma_dec_start_fresh(decoder);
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

  result = wma_cfg_alloc_buffers(core);
  if (wma_failed(result)) return result;
  result = wma_cfg_build_tables(core);
  if (wma_failed(result)) return result;
  result = wma_cfg_select_kernels(core);
  if (wma_failed(result)) return result;
  result = wma_cfg_reset(core);
  if (wma_failed(result)) return result;

  uint32_t headerBits = core->offsetWidth + (version == 3 ? 6u : 11u);
  if (headerBits > 32) return WMA_E_UNSUPPORTED;

  result = OpenChannels(decoder);
  if (wma_failed(result)) return result;
  result = OpenOutput(decoder, output);
  if (wma_failed(result)) return result;

  if (core->tableSet < 1 || core->tableSet > 3) return WMA_E_INVALIDARG;
  wma_dec_init_bit_reader(&decoder->reader, decoder);
  core->state = 3;
  core->expectedSequence = -2;
  decoder->syntax.frameHeaderState = 2;
  decoder->syntax.lengthPrefix = core->frameLengthField;
  // Encoder option bit 7: every version-3 frame header carries a DRC code.
  decoder->syntax.drcCodeFlag = version == 3 && (format->encodeOptions & 0x0080u) ? 1u : 0u;
  decoder->syntax.lengthWidth = core->offsetWidth;
  decoder->subframeDriver = wma_dec_drive_subframe_unbuilt;
  result = wma_syn_alloc_state(decoder);
  if (wma_failed(result)) return result;
  if (version != 3) {
    result = wma_v12_attach(decoder);
    if (wma_failed(result)) return result;
  }
  core->lossless = version == 3 && (format->formatTag == WMA_TAG_V3_LOSSLESS || (format->encodeOptions & 1u)) ? 1 : 0;
  // Version-3 lossy streams decode through the standard driver; the coding
  // extensions are refused at the first frame, versions 1 and 2 at their
  // first subframe.
  if (version == 3 && !core->lossless) {
    result = wma_dec_install_standard_driver(decoder, wma_tables_shared());
    if (wma_failed(result)) return result;
  }
  if (core->lossless) {
    // What the lossless subframes work on, allocated once: the multichannel
    // filter of the largest order the syntax allows and one sample instant.
    result = wma_ll_alloc_mc_filter(core, &core->llMcFilter, 8);
    if (wma_failed(result)) return result;
    core->llMcFrame = static_cast<int32_t*>(wma_mem_zalloc_array(core->allocChannels, sizeof(int32_t)));
    core->llMcFlags = static_cast<int32_t*>(wma_mem_zalloc_array(core->allocChannels, sizeof(int32_t)));
    if (!core->llMcFrame || !core->llMcFlags) return WMA_E_OUTOFMEMORY;
    core->llOptionLpc = (core->encodeOptions & 0x100u) ? 1u : 0u;
    decoder->syntax.llOptionLpc = core->llOptionLpc;
    decoder->llRunner = wma_ll_select_runner(core);
  }
  if (core->bandExtension || core->extFrameRecords || core->coefLayer) {
    decoder->sideReader = static_cast<WmaBitReader*>(wma_mem_zalloc(sizeof(WmaBitReader)));
    if (!decoder->sideReader) return WMA_E_OUTOFMEMORY;
    wma_dec_init_bit_reader(decoder->sideReader, decoder);
  }
  // Set up here, so that retrieval allocates nothing.
  result = wma_dec_setup_drc(decoder);
  if (wma_failed(result)) return result;
  // The core decodes with the coded layout; it reports the format's.
  core->channelCount = static_cast<uint16_t>(format->channels);
  core->channelMask = format->channelMask;

  decoder->status = WMA_STATUS_INPUT_NEEDED;
  *status = decoder->status;
  return WMA_OK;
}

int32_t wma_cfg_alloc_buffers(WmaCore* core) {
  if (!core || core->allocChannels == 0 || core->frameSize == 0) return WMA_E_INVALIDARG;
  const uint32_t channels = core->allocChannels;
  WmaCoreGeometry& g = core->geometry;
  uint32_t n = core->subframeSizes ? core->subframeSizes : 1;
  g.maxSubframes = static_cast<int32_t>(n);
  g.minSubframeSize = static_cast<int32_t>(core->frameSize / n);
  if (g.minSubframeSize < 1) return WMA_E_UNSUPPORTED;
  g.outFrameSize = wma_rec_scale_to_output_rate(core, static_cast<int32_t>(core->frameSize));
  g.outShift = 5;
  // The shared coefficient area, one frame per channel at the larger of the
  // coded and the output rate, must stay addressable in 31 bits.
  uint64_t frame = core->frameSize > static_cast<uint32_t>(g.outFrameSize) ? core->frameSize
                                                                           : static_cast<uint32_t>(g.outFrameSize);
  if (frame * channels * sizeof(int32_t) > 0x7FFFFFFFull) return WMA_E_INVALIDARG;

  core->listedChannels = static_cast<int16_t*>(wma_mem_zalloc_array(channels, sizeof(int16_t)));
  core->channelSetups = static_cast<WmaChannelSetup*>(wma_mem_zalloc_array(channels, sizeof(WmaChannelSetup)));
  core->coefArea = static_cast<int32_t*>(wma_mem_aligned_zalloc(frame * channels * sizeof(int32_t), 32));
  if (!core->listedChannels || !core->channelSetups || !core->coefArea) return WMA_E_OUTOFMEMORY;
  core->coefAreaFrame = static_cast<uint32_t>(frame);

  core->sizeClassCount = static_cast<uint32_t>(wma_floor_log2(n)) + 1;
  core->classBandCounts = static_cast<int32_t*>(wma_mem_zalloc_array(core->sizeClassCount, sizeof(int32_t)));
  core->classBandEdges = static_cast<int32_t*>(wma_mem_zalloc_array(core->sizeClassCount * 29, sizeof(int32_t)));
  core->classLowLimits = static_cast<int32_t*>(wma_mem_zalloc_array(core->sizeClassCount, sizeof(int32_t)));
  core->classHighValues = static_cast<int32_t*>(wma_mem_zalloc_array(core->sizeClassCount, sizeof(int32_t)));
  if (!core->classBandCounts || !core->classBandEdges || !core->classLowLimits || !core->classHighValues)
    return WMA_E_OUTOFMEMORY;
  if (core->version == 3) {
    int32_t result = wma_rec_alloc_band_maps(core);
    if (wma_failed(result)) return result;
    result = wma_pro_alloc_channel_groups(core);
    if (wma_failed(result)) return result;
    result = wma_rec_alloc_transform_matrices(core);
    if (wma_failed(result)) return result;
  }
  return WMA_OK;
}

int32_t wma_cfg_build_tables(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  int32_t result = wma_rec_init_band_tables(core);
  if (wma_failed(result)) return result;
  result = wma_rec_init_low_band_limits(core);
  if (wma_failed(result)) return result;
  if (core->version == 3) {
    wma_rec_build_band_maps(core);
    wma_rec_init_transform_matrices(core);
  }
  return WMA_OK;
}

int32_t wma_cfg_select_kernels(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  WmaCoreGeometry& g = core->geometry;
  g.bytesPerSample = core->containerBytes;
  g.containerBits = core->bitsPerSample;
  wma_rec_select_sample_routines(core);
  // A nonzero reserved word of the output would take the store that always
  // fails; the validation refuses such an output before this.
  g.pcmStore = core->outputReserved ? wma_dsp_sample_unsupported : wma_dsp_store_pcm_interleaved;
  return WMA_OK;
}

int32_t wma_cfg_reset(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  core->frameCounter = 0;
  core->expectedSequence = 0;
  core->readyStart = 0;
  core->readyEnd = 0;
  core->quantStep = 64;
  // The next frames start the stream again: their first samples, which no
  // earlier block overlaps, are dropped.
  core->geometry.streamPhase = 3;
  return WMA_OK;
}
