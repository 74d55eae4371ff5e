/*
 * Allocates and releases the buffers behind the core's frame geometry: the tile list, the
 * per-channel position arrays and one reconstruction block shared out among the channels.
 * Allocation first releases what the core already holds, so it also serves a change of stream, and
 * the release clears the core's pointers so that it can be repeated.
 */
#include "wma_geometry.h"

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_memory.h"
#include "wma_result.h"

int32_t wma_rec_alloc_geometry(WmaCore* core) {
  if (!core) return WMA_E_INVALIDARG;
  WmaCoreGeometry& g = core->geometry;
  uint32_t channels = core->allocChannels;
  // A size set beforehand is kept; only 0 falls back to the coded frame size.
  if (g.outFrameSize == 0) g.outFrameSize = static_cast<int32_t>(core->frameSize);
  // Positions inside a channel's area are 16-bit in the delivery counts.
  if (g.outFrameSize < 1 || g.outFrameSize > 16384 || channels == 0 || channels > 32) return WMA_E_INVALIDARG;
  // One and a half frames per channel: 3072 samples for a frame of 2048, and at most 24576, which
  // still fits 16 bits.
  uint32_t area = static_cast<uint32_t>(3 * g.outFrameSize / 2);
  // A core configured again (another stream) gets its buffers afresh.
  wma_rec_free_geometry(core);
  g.tileList = static_cast<WmaTileEntry*>(wma_mem_zalloc_array(channels * WMA_MAX_SUBFRAMES, sizeof(WmaTileEntry)));
  g.tilePendingPos = static_cast<int32_t*>(wma_mem_zalloc_array(channels, sizeof(int32_t)));
  g.tilePendingIndex = static_cast<int32_t*>(wma_mem_zalloc_array(channels, sizeof(int32_t)));
  g.reconPos = static_cast<int32_t*>(wma_mem_zalloc_array(channels, sizeof(int32_t)));
  g.skipLeft = static_cast<int32_t*>(wma_mem_zalloc_array(channels, sizeof(int32_t)));
  g.llCounts = static_cast<int16_t*>(wma_mem_zalloc_array(channels, sizeof(int16_t)));
  g.reconBuffer = static_cast<int32_t*>(wma_mem_zalloc_array(static_cast<size_t>(channels) * area, sizeof(int32_t)));
  if (!g.tileList || !g.tilePendingPos || !g.tilePendingIndex || !g.reconPos || !g.skipLeft || !g.llCounts ||
      !g.reconBuffer)
    return WMA_E_OUTOFMEMORY;
  if (core->channelRecords) {
    for (uint32_t c = 0; c < channels; ++c) {
      WmaChannelGeometry& ch = core->channelRecords[c].geometry;
      ch.reconBase = g.reconBuffer + c * area;
      // Starting half a frame in leaves 1024 samples before the cursor and a full 2048 after it
      // when the frame is 2048.
      ch.reconCursor = ch.frameCursor = ch.reconBase + g.outFrameSize / 2;
    }
  }
  return WMA_OK;
}

// The channels' reconBase and cursors are not cleared here. They point into the released block, so
// they must not be used until the next allocation sets them again.
void wma_rec_free_geometry(WmaCore* core) {
  if (!core) return;
  WmaCoreGeometry& g = core->geometry;
  wma_mem_free(g.tileList);
  wma_mem_free(g.tilePendingPos);
  wma_mem_free(g.tilePendingIndex);
  wma_mem_free(g.reconPos);
  wma_mem_free(g.skipLeft);
  wma_mem_free(g.llCounts);
  wma_mem_free(g.reconBuffer);
  g.tileList = nullptr;
  g.tilePendingPos = g.tilePendingIndex = g.reconPos = g.skipLeft = g.reconBuffer = nullptr;
  g.llCounts = nullptr;
}
