#include "wma_frame_size.h"

#include <stddef.h>

#include "wma_memory.h"

namespace {

uint32_t BaseSize(int32_t rate, int32_t version) {
  if (rate <= 16000) return 512;
  if (rate <= 22050) return 1024;
  if (rate <= 32000) return version == 1 ? 1024 : 2048;
  if (rate <= 48000) return 2048;
  if (rate <= 96000) return 4096;
  return 8192;
}

// At least one byte's worth of bits per frame, in the wrapping 32-bit
// arithmetic the format's encoders use.
bool HoldsABit(uint32_t bitRate, uint32_t size, uint32_t rate) {
  uint32_t bits = (bitRate * size + (rate >> 1)) / rate;
  return ((bits + 7) >> 3) != 0;
}

// Versions 1 and 2: the base size, or the first doubling of it that holds a
// bit; 0 when none up to the cap does (a rate that is a multiple of 2^19
// with a wrapping product would otherwise double for ever).
uint32_t SizeForBitRate(int32_t sampleRate, uint32_t bitRate, uint32_t size) {
  uint32_t rate = static_cast<uint32_t>(sampleRate);
  uint32_t tested = bitRate * size == 0 ? rate : bitRate;
  for (; size <= WMA_FRAME_SIZE_CAP; size <<= 1)
    if (HoldsABit(tested, size, rate)) return size;
  return 0;
}

}  // namespace

uint32_t wma_cfg_frame_size(int32_t sampleRate, uint32_t bitRate, int32_t version, uint16_t options) {
  if ((bitRate == 0 && version <= 2) || version > 3 || sampleRate <= 0) return 0;
  uint32_t base = BaseSize(sampleRate, version);
  if (version == 3) {
    switch (options & 6) {
      case 2: return base << 1;
      case 4: return base >> 1;
      case 6: return base >> 2;
      default: return base;
    }
  }
  return SizeForBitRate(sampleRate, bitRate, base);
}

uint32_t wma_cfg_frame_bytes_bound(int32_t version, int32_t sampleRate, uint32_t bitRate) {
  if (version > 3 || sampleRate <= 0) return 0;
  uint32_t base = BaseSize(sampleRate, version);
  if (version == 3) return base * 17;
  if (bitRate == 0) return 0;
  // One doubling at most: the bound of a frame's bytes, not its size.
  uint32_t rate = static_cast<uint32_t>(sampleRate);
  uint32_t tested = bitRate * base == 0 ? rate : bitRate;
  return (HoldsABit(tested, base, rate) ? base : base << 1) * 17;
}

int32_t wma_cfg_build_sample_table(WmaSampleTable* table, int32_t x0, int32_t end, int32_t argumentBits,
                                   int32_t indexBits, WmaSampleValueFn value, WmaSampleSlopeFn slope, void* context,
                                   int32_t* buffer) {
  const int32_t invalid = static_cast<int32_t>(0x80070057u);
  if (!table || table->values || (!value && !buffer)) return invalid;
  int32_t shift = argumentBits - indexBits;
  if (end < 0 || indexBits < 0 || indexBits > 30 || shift < 0 || shift > 30) return invalid;
  // Every sample point, and the step mask, must stay inside 32 bits.
  int64_t last = (static_cast<int64_t>(end) << shift) + x0;
  if (last > INT32_MAX || last < INT32_MIN || ((static_cast<int64_t>(1) << indexBits) - 1) << shift > INT32_MAX)
    return invalid;
  int32_t count = end + 1;
  size_t words = static_cast<size_t>(count) * (slope ? 2 : 1);
  int32_t* values = buffer;
  if (!values) {
    values = static_cast<int32_t*>(wma_mem_alloc(words * sizeof(int32_t)));
    if (!values) return static_cast<int32_t>(0x8007000Eu);
  }
  int32_t step = static_cast<int32_t>(1) << shift;
  if (value) {
    for (int32_t i = 0; i < count; ++i) {
      int32_t x = static_cast<int32_t>((static_cast<int64_t>(i) << shift) + x0);
      values[i] = value(context, x);
      if (slope) {
        // The next point past the last may leave 32 bits: it is not needed
        // for a lookup inside the grid, so the last slope is 0.
        values[count + i] = i + 1 < count ? slope(context, x, x + step, step) : 0;
      }
    }
  }
  table->values = values;
  table->slopes = slope ? values + count : nullptr;
  table->count = count;
  table->x0 = x0;
  table->shift = shift;
  table->mask = step - 1;
  table->stepMask = static_cast<int32_t>(((static_cast<int64_t>(1) << indexBits) - 1) << shift);
  table->ownsBuffer = buffer ? 0 : 1;
  return 0;
}

void wma_cfg_free_sample_table(WmaSampleTable* table) {
  if (!table) return;
  if (table->ownsBuffer) wma_mem_free(table->values);
  WmaSampleTable cleared = {};
  *table = cleared;
}
