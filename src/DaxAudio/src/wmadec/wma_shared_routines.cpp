/*
 * Restarts or restores the lossless prediction filters, approximates square roots from a table,
 * and builds and frees nested pointer arrays. The three jobs share no state. The reset and the
 * clear walk the tile's listed channels through one common history-clearing helper, while the
 * restore goes over the core's allocated channels. The square-root table is filled on first use
 * under pthread_once and is read-only afterwards.
 */
#include "wma_shared_routines.h"

#include <pthread.h>
#include <string.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_ll_filters.h"
#include "wma_memory.h"
#include "wma_result.h"

namespace {

// Nodes 2^22 apart from 2^28 - 2^21 on: node k serves [node - 2^21, node + 2^21).
const uint32_t kSqrtNodes = 194;
const uint32_t kSqrtFirst = 0x0FE00000u;
uint16_t g_sqrtTable[kSqrtNodes];
pthread_once_t g_sqrtOnce = PTHREAD_ONCE_INIT;

// Integer square root by the bit-pair method: 16 steps for a 32-bit value.
uint32_t IntegerSqrt(uint32_t v) {
  // Gives the root rounded down. For 10, bit starts at 4: 10 >= 4 leaves 6 and root 4; at bit 1, 6
  // >= 5 leaves 1 and root 3. For 0, bit runs down to 0 and the root is 0.
  uint32_t root = 0;
  uint32_t bit = 1u << 30;
  while (bit > v) bit >>= 2;
  while (bit != 0) {
    if (v >= root + bit) {
      v -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return root;
}

// Entry k is 2^28 divided by the root of its node. Node 0 is 2^28 with root 16384, so its entry is
// 16384; the entries fall as the nodes grow and so fit in 16 bits.
void BuildSqrtTable() {
  for (uint32_t k = 0; k < kSqrtNodes; ++k) {
    uint32_t root = IntegerSqrt((1u << 28) + (k << 22));
    g_sqrtTable[k] = static_cast<uint16_t>((1u << 28) / root);
  }
}

// Turns a place in the tile's list into a channel; false for a missing list or an index outside
// the allocated channels, which the callers skip.
bool ListedChannel(const WmaCore* core, int32_t i, WmaChannel* channels, WmaChannel** out) {
  if (!core->listedChannels) return false;
  int16_t index = core->listedChannels[i];
  if (index < 0 || static_cast<uint32_t>(index) >= core->allocChannels) return false;
  *out = &channels[index];
  return true;
}

// The count is held to 0 to 4 before it is used to index llFilters.
int16_t FilterCount(const WmaChannel& channel) {
  int16_t count = channel.llFilterCount;
  return count < 0 ? 0 : (count > 4 ? 4 : count);
}

// What both a reset and a clear of the lossless filters empty in a channel:
// the LPC and de-emphasis histories, every LMS filter, the running mean.
// The channel's filter count.
int16_t ClearLosslessChannelHistory(WmaCore* core, WmaChannel* channel) {
  memset(channel->llLpcHist, 0, sizeof(channel->llLpcHist));
  memset(channel->llDeemphHist, 0, sizeof(channel->llDeemphHist));
  const int16_t count = FilterCount(*channel);
  for (int16_t f = 0; f < count; ++f) wma_ll_reset_filter(core, &channel->llFilters[f]);
  channel->llMean = 0;
  return count;
}

}  // namespace

int32_t wma_ll_reset_channel_filters(WmaCore* core, WmaChannel* channels) {
  if (!core || !channels) return WMA_E_INVALIDARG;
  wma_ll_reset_mc_filter(core, &core->llMcFilter);
  for (int32_t i = 0; i < core->listedCount; ++i) {
    WmaChannel* channel;
    if (!ListedChannel(core, i, channels, &channel)) continue;
    const int16_t count = ClearLosslessChannelHistory(core, channel);
    channel->llFastLeft = 0;
    channel->llTransient = -1;
    channel->llTransientAux[0] = 0;
    channel->llTransientAux[1] = 0;
    // A channel at high speed also has its filter steps set back, over the same filters whose
    // history was just cleared.
    if (channel->llHighSpeed == 1) {
      channel->llHighSpeed = 0;
      for (int16_t f = 0; f < count; ++f) wma_ll_set_filter_step(core, &channel->llFilters[f], 0);
    }
  }
  return WMA_OK;
}

// Unlike the reset, this leaves the multichannel filter and the channels' transient and speed
// fields alone.
int32_t wma_ll_clear_channel_filters(WmaCore* core, WmaChannel* channels) {
  if (!core || !channels) return WMA_E_INVALIDARG;
  core->llDeemphOrder = 1;
  core->llLmsSend = 0;
  for (int32_t i = 0; i < core->listedCount; ++i) {
    WmaChannel* channel;
    if (!ListedChannel(core, i, channels, &channel)) continue;
    ClearLosslessChannelHistory(core, channel);
  }
  return WMA_OK;
}

int32_t wma_ll_restore_filter_coefs(WmaCore* core, WmaChannel* channels) {
  if (!core || !channels) return WMA_E_INVALIDARG;
  WmaMcFilter& mc = core->llMcFilter;
  if (mc.coefs && mc.sentCoefs) {
    // One run of capacity 16-bit coefficients per pair of channels: 2 channels with capacity 16
    // make 64 entries, 128 bytes.
    size_t n = static_cast<size_t>(mc.channels) * mc.channels * mc.capacity;
    memcpy(mc.coefs, mc.sentCoefs, n * 2);
  }
  if (mc.crossCoefs && mc.sentCrossCoefs) {
    memcpy(mc.crossCoefs, mc.sentCrossCoefs, static_cast<size_t>(mc.channels) * mc.channels * 2);
  }
  for (uint32_t c = 0; c < core->allocChannels; ++c) {
    for (WmaLmsFilter& filter : channels[c].llFilters) {
      if (!filter.coefs || !filter.sentCoefs) continue;
      // Cleared first, so that coefficients beyond the sent ones are zero rather than left from
      // earlier adaptation.
      memset(filter.coefs, 0, filter.capacity * 2u);
      uint32_t sent = filter.sentCount <= filter.capacity ? filter.sentCount : filter.capacity;
      memcpy(filter.coefs, filter.sentCoefs, sent * 2u);
      uint32_t order = filter.order <= filter.capacity ? filter.order : filter.capacity;
      if (filter.history && filter.updates) memcpy(filter.updates, filter.history, 2u * order * 2u);
    }
  }
  return WMA_OK;
}

uint32_t wma_dsp_sqrt_approx(uint32_t x) {
  if (x == 0) return 0;
  pthread_once(&g_sqrtOnce, BuildSqrtTable);
  // Callers normalise first; anything else is answered from the nearest
  // end node instead of a read outside the table.
  uint32_t k = x < kSqrtFirst ? 0 : (x - kSqrtFirst) >> 22;
  if (k >= kSqrtNodes) k = kSqrtNodes - 1;
  // The bracket is (x + node) / 2^15 and the table holds 2^28 / sqrt(node), so the product is 2^14
  // times the Newton mean (x + node) / (2 sqrt(node)). For x = 2^28, k is 0 and (8192 + 8192) *
  // 16384 = 2^28, which is 2^14 * 2^14.
  return ((x >> 15) + 0x2000u + (k << 7)) * g_sqrtTable[k];
}

int32_t wma_mem_alloc_nested(void** out, int32_t depth, const int32_t* counts, const uint32_t* sizes) {
  if (!out || !counts || !sizes || depth < 1) return WMA_E_INVALIDARG;
  *out = nullptr;
  int32_t count = counts[0] > 0 ? counts[0] : 0;
  // Checked before anything is allocated, because the recursion writes pointers into this level's
  // elements.
  if (depth > 1 && sizes[0] != sizeof(void*)) return WMA_E_INVALIDARG;
  uint64_t bytes = static_cast<uint64_t>(count) * sizes[0];
  if (bytes > 0xFFFFFFFFull) return WMA_E_INVALIDARG;
  void* level = wma_mem_zalloc(static_cast<size_t>(bytes));
  if (!level) return WMA_E_OUTOFMEMORY;
  *out = level;
  if (depth == 1 || count < 1) return WMA_OK;
  void** elements = static_cast<void**>(level);
  // With 8-byte pointers, depth 2, counts {3, 8} and sizes {8, 4} give one array of 24 bytes and
  // three of 32. Slots not reached after a failure stay null from the zero fill.
  for (int32_t i = 0; i < count; ++i) {
    int32_t result = wma_mem_alloc_nested(&elements[i], depth - 1, counts + 1, sizes + 1);
    if (wma_failed(result)) return result;
  }
  return WMA_OK;
}

void wma_mem_free_nested(void* array, int32_t depth, const int32_t* counts) {
  if (!array) return;
  if (depth > 1 && counts) {
    void** elements = static_cast<void**>(array);
    // Children go before the array that holds their pointers. The counts must be those of the
    // allocation, as they are not stored with it.
    for (int32_t i = 0; i < counts[0]; ++i) wma_mem_free_nested(elements[i], depth - 1, counts + 1);
  }
  wma_mem_free(array);
}
