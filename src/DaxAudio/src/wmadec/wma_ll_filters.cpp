/*
 * Manages the memory and state of two kinds of adaptive filter, a single-channel one and a
 * multichannel one sized by the core's channel count. Allocation makes zeroed buffers and records
 * their capacity; reset then derives the working fields from order and shift, clears the delay
 * buffers and loads the starting coefficients. For the single-channel filter, a step switch
 * rescales the stored update entries between resets. Reset and step switch clamp order to the
 * recorded capacity to stay inside the buffers.
 */
#include "wma_ll_filters.h"

#include <string.h>

#include "wma_core.h"
#include "wma_fixed.h"
#include "wma_memory.h"
#include "wma_result.h"

namespace {

const size_t kFilterAlignment = 64;

// Half of the divisor 1 << shift: shift 4 gives 8. Shift 0 needs its own case, as (0 - 1) & 31
// would give 1 << 31.
inline uint32_t RoundingFor(uint32_t shift) { return shift ? 1u << ((shift - 1) & 31u) : 0; }

}  // namespace

// Returns at the first failed allocation without writing the later pointers, so the record must be
// zeroed beforehand if wma_ll_free_filter is to clean up after a failure.
int32_t wma_ll_alloc_filter(WmaLmsFilter* filter, uint16_t capacity) {
  if (!filter) return WMA_E_INVALIDARG;
  filter->order = capacity;
  filter->capacity = capacity;
  filter->coefs = static_cast<int16_t*>(wma_mem_aligned_zalloc(capacity * 2u, kFilterAlignment));
  if (!filter->coefs) return WMA_E_OUTOFMEMORY;
  filter->sentCoefs = static_cast<int16_t*>(wma_mem_aligned_zalloc(capacity * 2u, kFilterAlignment));
  if (!filter->sentCoefs) return WMA_E_OUTOFMEMORY;
  // Eight bytes per tap hold two windows of 32-bit entries; updates takes four, for two windows of
  // 16-bit ones. Capacity 256 gives 2048 and 1024 bytes.
  filter->history = wma_mem_aligned_zalloc(capacity * 8u, kFilterAlignment);
  if (!filter->history) return WMA_E_OUTOFMEMORY;
  filter->updates = static_cast<int16_t*>(wma_mem_aligned_zalloc(capacity * 4u, kFilterAlignment));
  if (!filter->updates) return WMA_E_OUTOFMEMORY;
  return WMA_OK;
}

void wma_ll_free_filter(WmaLmsFilter* filter) {
  if (!filter) return;
  wma_mem_aligned_free(filter->coefs);
  wma_mem_aligned_free(filter->sentCoefs);
  wma_mem_aligned_free(filter->history);
  wma_mem_aligned_free(filter->updates);
  // With null pointers a later reset or step switch passes over the buffers.
  filter->coefs = filter->sentCoefs = filter->updates = nullptr;
  filter->history = nullptr;
}

int32_t wma_ll_reset_filter(WmaCore* core, WmaLmsFilter* filter) {
  // The stream's order never exceeds the capacity (the syntax checks it);
  // the buffers bound what is touched all the same.
  uint32_t order = filter->order <= filter->capacity ? filter->order : filter->capacity;
  // Order 16 starts at entry 16, one window in, with 2 groups of 8 and 1 group of 16.
  filter->recent = order;
  filter->groups8 = order >> 3;
  filter->groups16 = order >> 4;
  if (filter->coefs) {
    memset(filter->coefs, 0, order * sizeof(int16_t));
    if (core && core->llLmsSend == 1 && filter->sentCoefs) {
      // The zeroing above covers what was not sent: with order 16 and 4 sent coefficients, entries
      // 4 to 15 stay zero.
      uint32_t sent = filter->sentCount <= filter->capacity ? filter->sentCount : filter->capacity;
      memcpy(filter->coefs, filter->sentCoefs, sent * sizeof(int16_t));
    }
  }
  if (filter->history) memset(filter->history, 0, filter->capacity * 8u);
  if (filter->updates) memset(filter->updates, 0, filter->capacity * 4u);
  filter->speed = 1;
  filter->step = 8;
  filter->rounding = RoundingFor(filter->shift);
  return WMA_OK;
}

// Rescales the stored entries in place without looking at the current speed, so call it only when
// the speed changes: two high calls in a row turn an entry of 8 into 32.
void wma_ll_set_filter_step(WmaCore* core, WmaLmsFilter* filter, int32_t high) {
  uint32_t order = filter->order <= filter->capacity ? filter->order : filter->capacity;
  uint32_t start = core && core->llOptionLpc ? filter->recent : 0;
  // With both clamps start + order is at most 2 x capacity, the length of updates.
  if (start > filter->capacity) start = filter->capacity;
  if (filter->updates) {
    int16_t* window = filter->updates + start;
    for (uint32_t j = 0; j < order; ++j) {
      window[j] = high ? wma_wrap16(static_cast<int32_t>(window[j]) * 2)
                       : static_cast<int16_t>(wma_asr32(window[j], 1));
    }
  }
  filter->speed = high ? 2 : 1;
  filter->step = high ? 16 : 8;
}

int32_t wma_ll_alloc_mc_filter(WmaCore* core, WmaMcFilter* filter, int16_t capacity) {
  // A negative capacity must stop here: cast to size_t it would become a huge count.
  if (!core || !filter || capacity < 1) return WMA_E_INVALIDARG;
  size_t channels = core->channelCount;
  size_t cap = static_cast<size_t>(capacity);
  filter->order = static_cast<uint32_t>(cap);
  filter->capacity = static_cast<uint32_t>(cap);
  filter->channels = static_cast<uint32_t>(channels);
  // For 2 channels and capacity 4 this is 2 x 2 x 4 = 16 coefficients, with 4 cross coefficients
  // and 16 entries each in history and updates.
  filter->coefs = static_cast<int16_t*>(wma_mem_aligned_zalloc(channels * channels * cap * 2, kFilterAlignment));
  if (!filter->coefs) return WMA_E_OUTOFMEMORY;
  filter->sentCoefs = static_cast<int16_t*>(wma_mem_aligned_zalloc(channels * channels * cap * 2, kFilterAlignment));
  if (!filter->sentCoefs) return WMA_E_OUTOFMEMORY;
  filter->crossCoefs = static_cast<int16_t*>(wma_mem_aligned_zalloc(channels * channels * 2, kFilterAlignment));
  if (!filter->crossCoefs) return WMA_E_OUTOFMEMORY;
  filter->sentCrossCoefs = static_cast<int16_t*>(wma_mem_aligned_zalloc(channels * channels * 2, kFilterAlignment));
  if (!filter->sentCrossCoefs) return WMA_E_OUTOFMEMORY;
  filter->history = wma_mem_aligned_zalloc(channels * cap * 8, kFilterAlignment);
  if (!filter->history) return WMA_E_OUTOFMEMORY;
  filter->updates = static_cast<int16_t*>(wma_mem_aligned_zalloc(channels * cap * 4, kFilterAlignment));
  if (!filter->updates) return WMA_E_OUTOFMEMORY;
  return WMA_OK;
}

void wma_ll_free_mc_filter(WmaMcFilter* filter) {
  if (!filter) return;
  wma_mem_aligned_free(filter->coefs);
  wma_mem_aligned_free(filter->sentCoefs);
  wma_mem_aligned_free(filter->crossCoefs);
  wma_mem_aligned_free(filter->sentCrossCoefs);
  wma_mem_aligned_free(filter->history);
  wma_mem_aligned_free(filter->updates);
  filter->coefs = filter->sentCoefs = filter->crossCoefs = filter->sentCrossCoefs = filter->updates = nullptr;
  filter->history = nullptr;
}

// Needs a non-null core and filter, with order and shift already set, because histLen and rounding
// are derived from them here.
void wma_ll_reset_mc_filter(WmaCore* core, WmaMcFilter* filter) {
  // The channel count may have dropped since allocation, never grown.
  uint32_t channels = core->channelCount <= filter->channels ? core->channelCount : filter->channels;
  uint32_t order = filter->order <= filter->capacity ? filter->order : filter->capacity;
  size_t histLen = static_cast<size_t>(channels) * order;
  size_t coefCount = channels * histLen;
  size_t crossCount = static_cast<size_t>(channels) * channels;
  if (filter->coefs) memset(filter->coefs, 0, coefCount * 2);
  if (filter->crossCoefs) memset(filter->crossCoefs, 0, crossCount * 2);
  if (core->llMcSend == 1) {
    // Copies the whole coefficient set; no sent count limits it as in the single-channel reset.
    if (filter->coefs && filter->sentCoefs) memcpy(filter->coefs, filter->sentCoefs, coefCount * 2);
    if (filter->crossCoefs && filter->sentCrossCoefs) memcpy(filter->crossCoefs, filter->sentCrossCoefs, crossCount * 2);
  }
  if (filter->history) memset(filter->history, 0, 8 * histLen);
  if (filter->updates) memset(filter->updates, 0, 4 * histLen);
  filter->step = 1;
  filter->histLen = static_cast<uint32_t>(histLen);
  filter->recent = static_cast<uint32_t>(histLen);
  filter->rounding = RoundingFor(filter->shift);
}
