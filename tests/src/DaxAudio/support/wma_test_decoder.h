// A decoder instance put together as opening leaves it, from the decoder's
// own allocation routines: the core, channel records with their subframe
// lists and lossless filters, the band maps, the multichannel filter and the
// side reader. Every step can fail for lack of memory; what was built stays
// with the instance for wma_dec_destroy.
#pragma once

#include <cstdint>

#include "wma_band_tables.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_memory.h"

namespace wma_test {

struct TestStream {
  int32_t version = 3;
  uint16_t channels = 2;
  uint32_t frameSize = 2048;
  uint32_t sampleRate = 44100;
  uint32_t sizeClasses = 4;
  uint32_t offsetWidth = 11;
};

// *out receives the instance whenever its record could be created.
inline int32_t BuildOpenedDecoder(const TestStream& stream, WmaDecoder** out) {
  *out = wma_dec_create();
  WmaDecoder* d = *out;
  if (!d) return WMA_E_OUTOFMEMORY;
  d->core = WmaCore_create();
  if (!d->core) return WMA_E_OUTOFMEMORY;
  WmaCore* core = d->core;
  core->version = stream.version;
  core->frameSize = stream.frameSize;
  core->sampleRate = stream.sampleRate;
  core->channelCount = core->allocChannels = stream.channels;
  core->sizeClassCount = stream.sizeClasses;
  core->offsetWidth = stream.offsetWidth;
  core->reservoir = 1;
  wma_dec_init_bit_reader(&d->reader, d);
  d->channels = static_cast<WmaChannel*>(wma_mem_zalloc_array(stream.channels, sizeof(WmaChannel)));
  if (!d->channels) return WMA_E_OUTOFMEMORY;
  core->channelRecords = d->channels;
  for (uint16_t c = 0; c < stream.channels; ++c) {
    d->channels[c].subframeSizes = static_cast<uint16_t*>(wma_mem_zalloc_array(6, sizeof(uint16_t)));
    if (!d->channels[c].subframeSizes) return WMA_E_OUTOFMEMORY;
  }
  int32_t result = wma_core_alloc_lms_filters(core, d->channels);
  if (wma_failed(result)) return result;
  core->classBandCounts = static_cast<int32_t*>(wma_mem_zalloc_array(stream.sizeClasses, sizeof(int32_t)));
  core->classBandEdges = static_cast<int32_t*>(wma_mem_zalloc_array(stream.sizeClasses * 29, sizeof(int32_t)));
  core->classLowLimits = static_cast<int32_t*>(wma_mem_zalloc_array(stream.sizeClasses, sizeof(int32_t)));
  if (!core->classBandCounts || !core->classBandEdges || !core->classLowLimits) return WMA_E_OUTOFMEMORY;
  result = wma_rec_init_band_tables(core);
  if (wma_failed(result)) return result;
  result = wma_rec_alloc_band_maps(core);
  if (wma_failed(result)) return result;
  wma_rec_build_band_maps(core);
  result = wma_ll_alloc_mc_filter(core, &core->llMcFilter, 8);
  if (wma_failed(result)) return result;
  wma_ll_reset_mc_filter(core, &core->llMcFilter);
  d->sideReader = static_cast<WmaBitReader*>(wma_mem_zalloc(sizeof(WmaBitReader)));
  if (!d->sideReader) return WMA_E_OUTOFMEMORY;
  wma_dec_init_bit_reader(d->sideReader, d);
  d->status = WMA_STATUS_INPUT_NEEDED;
  return WMA_OK;
}

}  // namespace wma_test
