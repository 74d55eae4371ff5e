/*
 * Creates, tears down and resets a decoder instance and the core inside it, and guards the three
 * calls that move a stream through it. Submitting a packet, decoding and retrieving PCM check
 * their arguments, then hand the work to a packet acceptor, the frame layer or the PCM output, and
 * copy the instance's status word to the caller. The status word is the state they share: decoding
 * and retrieval refuse to run unless it holds the value meant for them. Teardown follows
 * ownership, so the core, which holds the channel count, goes after the channels.
 */
#include "wma_decoder.h"
#include "wma_subframe_driver.h"

#include <string.h>

#include "wma_band_tables.h"
#include "wma_channel.h"
#include "wma_channel_transform.h"
#include "wma_core.h"
#include "wma_drc.h"
#include "wma_fold_down.h"
#include "wma_geometry.h"
#include "wma_memory.h"
#include "wma_open.h"
#include "wma_syntax_state.h"
#include "wma_v12_driver.h"

namespace {

// The count must be the one the table was allocated with, since it is the only record of how many
// rows to free.
void FreeRows(void** rows, uint32_t count) {
  if (!rows) return;
  for (uint32_t i = 0; i < count; ++i) wma_mem_free(rows[i]);
  wma_mem_free(rows);
}

// Error paths call this even when the status pointer is itself the missing argument, hence the
// null check.
inline void WriteStatus(const WmaDecoder* decoder, uint32_t* status) {
  if (status) *status = decoder->status;
}

}  // namespace

WmaCore* WmaCore_create() {
  WmaCore* core = static_cast<WmaCore*>(wma_mem_zalloc(sizeof(WmaCore)));
  if (!core) return nullptr;
  // Zero is a valid channel index, so the zero fill cannot stand for "none" here.
  core->lfeIndex = -1;
  core->quantStep = 64;
  core->state = 3;
  return core;
}

// Several helpers below take the core itself, so its memory goes last. channelRecords is left
// alone because the array belongs to the decoder, which frees it before calling this.
void WmaCore_destroy(WmaCore* core) {
  if (!core) return;
  // The state's tables and curve first, then the state.
  wma_drc_free(core->drc);
  wma_mem_free(core->drc);
  wma_mem_free(core->groups);
  wma_rec_free_transform_matrices(core);
  wma_mem_free(core->listedChannels);
  wma_rec_free_band_maps(core);
  wma_mem_free(core->classBandCounts);
  wma_mem_free(core->classBandEdges);
  wma_mem_free(core->classLowLimits);
  wma_mem_free(core->classHighValues);
  // The filter is a member of the core, not a separate block, so only what it holds is released
  // here.
  wma_ll_free_mc_filter(&core->llMcFilter);
  wma_mem_free(core->llMcFrame);
  wma_mem_free(core->llMcFlags);
  wma_mem_free(core->channelSetups);
  // This block is 32-byte aligned and needs the aligned release; the plain one would not match its
  // allocation.
  wma_mem_aligned_free(core->coefArea);
  wma_rec_free_geometry(core);
  wma_mem_free(core);
}

// With no allocated channels the loop is skipped and the result is WMA_OK. After a failure the
// caller still has to release the channels, because nothing is undone here.
int32_t wma_core_alloc_lms_filters(WmaCore* core, WmaChannel* channels) {
  if (!core || !channels) return WMA_E_INVALIDARG;
  int32_t result = WMA_OK;
  for (uint32_t c = 0; c < core->allocChannels; ++c) {
    channels[c].llFilterCount = 4;
    for (WmaLmsFilter& filter : channels[c].llFilters) {
      result = wma_ll_alloc_filter(&filter, 256);
      if (wma_failed(result)) return result;
      result = wma_ll_reset_filter(core, &filter);
    }
  }
  return result;
}

void wma_core_destroy_channels(WmaCore* core, WmaChannel* channels) {
  if (!channels) return;
  // The number of channels is known only to the core, so this has to run while the core still
  // exists.
  uint32_t count = core ? core->allocChannels : 0;
  for (uint32_t c = 0; c < count; ++c) {
    for (WmaLmsFilter& filter : channels[c].llFilters) wma_ll_free_filter(&filter);
    wma_mem_free(channels[c].subframeSizes);
    channels[c].subframeSizes = nullptr;
  }
  wma_mem_free(channels);
}

WmaDecoder* wma_dec_create() {
  WmaDecoder* decoder = static_cast<WmaDecoder*>(wma_mem_zalloc(sizeof(WmaDecoder)));
  if (!decoder) return nullptr;
  wma_dec_start_fresh(decoder);
  return decoder;
}

// The record must not be null. Apart from the five values set here, only what the release clears
// changes; other plain fields keep their contents from an earlier opening. A new field that must
// start clean on reopening has to be set here, in the release or by the opening.
void wma_dec_start_fresh(WmaDecoder* decoder) {
  wma_dec_release(decoder);
  decoder->resync = 1;
  decoder->needPacket = 1;
  decoder->frameComplete = 1;
  decoder->framePhase = 2;
  decoder->resyncFrames = 2;
}

void wma_dec_release(WmaDecoder* decoder) {
  if (!decoder) return;
  // The v1/2 driver's buffers, which the channels point into; then the
  // channels: their count is the core's.
  wma_v12_detach(decoder);
  wma_core_destroy_channels(decoder->core, decoder->channels);
  decoder->channels = nullptr;
  // Both matrix tables share matrixRows, so the count is cleared only after the second one is
  // freed.
  FreeRows(reinterpret_cast<void**>(decoder->matrixQ23), decoder->matrixRows);
  decoder->matrixQ23 = nullptr;
  FreeRows(reinterpret_cast<void**>(decoder->matrixFloat), decoder->matrixRows);
  decoder->matrixFloat = nullptr;
  decoder->matrixRows = 0;
  // The fold-down object's own buffers first.
  if (decoder->foldDown) wma_fold_free(decoder->foldDown);
  wma_mem_free(decoder->foldDown);
  decoder->foldDown = nullptr;
  wma_syn_free_state(decoder);
  wma_dec_free_driver(decoder);
  decoder->foldActive = 0;
  wma_mem_free(decoder->lastSamples);
  decoder->lastSamples = nullptr;
  wma_mem_free(decoder->scratchSamples);
  decoder->scratchSamples = nullptr;
  wma_mem_free(decoder->outputPointers);
  decoder->outputPointers = nullptr;
  wma_mem_free(decoder->pcmPointers);
  decoder->pcmPointers = nullptr;
  wma_mem_free(decoder->mixScratch32);
  // The second pointer lies inside the block just freed: it is cleared with the first and never
  // freed by itself.
  decoder->mixScratch32 = decoder->mixScratch32b = nullptr;
  wma_mem_free(decoder->mixScratch64);
  decoder->mixScratch64 = decoder->mixScratch64b = nullptr;
  wma_mem_free(decoder->transformMatrix);
  decoder->transformMatrix = nullptr;
  wma_mem_free(decoder->transformPrevious);
  decoder->transformPrevious = nullptr;
  wma_mem_free(decoder->transformWork);
  decoder->transformWork = nullptr;
  decoder->transformOn = 0;
  wma_mem_free(decoder->sideReader);
  decoder->sideReader = nullptr;
  decoder->sideActive = 0;
  // Released last because the channel teardown above reads allocChannels from it.
  WmaCore_destroy(decoder->core);
  decoder->core = nullptr;
}

void wma_dec_destroy(WmaDecoder* decoder) {
  if (!decoder) return;
  wma_dec_release(decoder);
  wma_mem_free(decoder);
}

int32_t wma_dec_reset(WmaDecoder* decoder) {
  if (!decoder || !decoder->core) return WMA_OK;
  WmaCore* core = decoder->core;

  WmaBitReader* reader = &decoder->reader;
  wma_bits_reset(reader);
  reader->pendingHeader = 0;
  reader->packetHeader = 0;
  reader->firstPacket = 1;

  core->readyStart = 0;
  core->readyEnd = 0;
  core->state = 3;

  if (decoder->channels) {
    // Both window neighbours restart at half a frame: with frameSize 2048, prevSize and curSize
    // become 1024 and subframeSizes[1] becomes 2048. The frame size must fit in 16 bits for these
    // casts to keep its value.
    int16_t half = static_cast<int16_t>(core->frameSize / 2);
    for (uint32_t c = 0; c < core->allocChannels; ++c) {
      WmaChannel& channel = decoder->channels[c];
      channel.prevSize = half;
      channel.curSize = half;
      if (channel.subframeSizes) channel.subframeSizes[1] = static_cast<uint16_t>(core->frameSize);
      channel.subframeIndex = 0;
    }
  }

  decoder->timeCount = 0;
  decoder->resyncFrames = 2;
  decoder->resync = 1;
  decoder->frameState = 0;
  decoder->timePending = 0;
  decoder->timeApplied = 0;
  decoder->currentTime = WMA_TIME_NONE;
  decoder->nextTime = WMA_TIME_NONE;
  decoder->outputPosition = 0;
  reader->prevSequence = -2;
  reader->endOfStream = 0;
  decoder->matrixGain = 1.0f;
  // The DRC state's only running value; the rest is fixed by its set-up.
  if (core->drc) core->drc->curGain = 1 << 20;
  decoder->needPacket = 1;
  decoder->streamEnded = 0;
  decoder->status = WMA_STATUS_INPUT_NEEDED;

  decoder->sideActive = 0;
  core->sideActive = 0;
  // A lossless stream resumes only at its next seekable subframe.
  decoder->llParse = WmaLlParse();
  int32_t result = wma_cfg_reset(core);
  if (wma_failed(result)) return result;
  // Set only after the core reset has succeeded; a failure returns before this point.
  core->resetMarks[0] = 1;
  core->resetMarks[1] = 1;
  return WMA_OK;
}

int32_t wma_dec_accept_packet(WmaDecoder* decoder, const uint8_t* data, int32_t length, int32_t packetStart,
                              int32_t endOfStream, int32_t timeValid, int64_t time) {
  // Only the buffer that starts a packet can queue a time. The first time goes to currentTime with
  // timeCount 1. If 2000 arrives while 1000 is still pending, it goes to nextTime and the count
  // becomes 2. If 3000 follows, the count first drops to 1, then 3000 replaces 2000 and the count
  // is 2 again.
  if (packetStart && timeValid) {
    if (decoder->timeCount > 1) decoder->timeCount--;
    if (time != decoder->currentTime) {
      if (!decoder->timePending) {
        decoder->currentTime = time;
        decoder->timeCount = 1;
        decoder->timePending = 1;
      } else {
        decoder->nextTime = time;
        decoder->timeCount++;
        // A count other than 2 here means a time was pending while the count did not show it, for
        // example 0 raised to 1; the queue is then marked empty.
        if (decoder->timeCount != 2) {
          decoder->timeCount = 0;
          decoder->timePending = 0;
        }
      }
    }
  }
  int32_t result =
      wma_bits_load_packet(&decoder->reader, data, length, packetStart, endOfStream, decoder->core->version);
  if (result == WMA_S_DISCONTINUITY) {
    decoder->core->state = 6;
    decoder->needPacket = 1;
  } else if (result == WMA_OK && packetStart && !decoder->needPacket && decoder->core->version == 3) {
    // A version-3 frame is being read through this packet: its spill-over
    // is that frame's rest and the frames that begin in it follow by the
    // frame-end bits, so its header is spent. Kept, the packet loop would
    // take it again after the packet's last frame and start a frame in the
    // padding.
    decoder->reader.packetHeader = 0;
  }
  return result;
}

int32_t wma_dec_submit_packet(WmaDecoder* decoder, const uint8_t* data, int32_t length, int32_t packetStart,
                              int32_t endOfStream, int32_t timeValid, int64_t time, uint32_t* status) {
  if (!decoder) return WMA_E_INVALIDARG;
  if (!decoder->core || !status || (!data && length != 0)) {
    WriteStatus(decoder, status);
    return WMA_E_INVALIDARG;
  }
  // Set before the work so that a failing acceptor leaves the instance asking for a reset; only
  // success lifts it to decoding.
  decoder->status = WMA_STATUS_RESET_NEEDED;
  // An installed acceptor replaces the standard one entirely, including its time stamp queue.
  WmaPacketAcceptor accept = decoder->acceptPacket ? decoder->acceptPacket : wma_dec_accept_packet;
  int32_t result = accept(decoder, data, length, packetStart, endOfStream, timeValid, time);
  if (!wma_failed(result)) decoder->status = WMA_STATUS_DECODING;
  WriteStatus(decoder, status);
  return result;
}

int32_t wma_dec_decode(WmaDecoder* decoder, uint32_t* readyCount, uint32_t* status) {
  if (!decoder) return WMA_E_INVALIDARG;
  if (!decoder->core || !readyCount || !status) {
    decoder->status = WMA_STATUS_RESET_NEEDED;
    WriteStatus(decoder, status);
    return WMA_E_INVALIDARG;
  }
  if (decoder->status != WMA_STATUS_DECODING) {
    decoder->status = WMA_STATUS_RESET_NEEDED;
    WriteStatus(decoder, status);
    return WMA_E_OUT_OF_ORDER;
  }
  // Nothing after the call raises the status again, so wma_dec_decode_frames must set the next one
  // itself; otherwise the caller is told to reset.
  decoder->status = WMA_STATUS_RESET_NEEDED;
  *readyCount = 0;
  int32_t result = wma_dec_decode_frames(decoder, readyCount);
  WriteStatus(decoder, status);
  return result;
}

int32_t wma_dec_get_pcm(WmaDecoder* decoder, uint32_t wanted, uint32_t* delivered, uint8_t* buffer,
                        uint32_t bufferSize, uint32_t* bytesWritten, uint64_t* timeStamp, uint32_t* status,
                        const WmaDecoderOptions* options) {
  if (!decoder) return WMA_E_INVALIDARG;
  // A null buffer is accepted when nothing is wanted, and a null status pointer is accepted too,
  // unlike in the submit and decode calls.
  if (!decoder->core || !delivered || (wanted != 0 && !buffer)) {
    WriteStatus(decoder, status);
    return WMA_E_INVALIDARG;
  }
  if (decoder->status != WMA_STATUS_PCM_READY) {
    WriteStatus(decoder, status);
    return WMA_E_OUT_OF_ORDER;
  }
  int32_t result =
      wma_dec_deliver_pcm(decoder, wanted, delivered, buffer, bufferSize, bytesWritten, timeStamp, options);
  WriteStatus(decoder, status);
  return result;
}
