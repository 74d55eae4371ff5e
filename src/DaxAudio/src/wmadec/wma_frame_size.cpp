#include "wma_frame_size.h"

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
