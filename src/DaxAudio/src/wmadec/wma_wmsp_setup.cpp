/*
 * Reads the format block, decodes its flag word and frame-type tree, and derives pitch ranges,
 * field widths and buffer sizes. The options must be read before the sizes are derived, since the
 * superframe size uses the LSP bit count. Descriptor sizes in turn depend on the derived pitch
 * widths, so they are meaningful only once both steps have succeeded.
 */
#include "wma_wmsp_setup.h"

#include "wma_result.h"

namespace {

// Assembling from single bytes gives the little-endian value on any host and needs no alignment.
uint16_t WmspLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t WmspLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Block size, adaptive codebook (0 none, 1 asymmetric, 2 windowed),
// excitation and gain bits per block of the 17 frame descriptors.
struct WmspDescriptorBits {
  uint8_t blockSize, adaptive, excitationBits, gainBits;
};
const WmspDescriptorBits kWmspDescriptors[17] = {
    {160, 0, 0, 8},  {80, 0, 8, 6},   {80, 1, 20, 7},  {80, 1, 33, 7},  {80, 1, 45, 7},  {40, 1, 20, 7},
    {40, 1, 26, 7},  {40, 1, 35, 7},  {80, 2, 25, 7},  {80, 2, 33, 7},  {80, 2, 45, 7},  {40, 2, 20, 7},
    {40, 2, 26, 7},  {40, 2, 35, 7},  {20, 2, 15, 7},  {20, 2, 19, 7},  {20, 2, 25, 7},
};

}  // namespace

int32_t wma_voice_ceil_log2(uint32_t n) {
  int32_t w = 0;
  while (w < 32 && (uint64_t{1} << w) < n) ++w;
  return w;
}

int32_t wma_voice_format_from_block(const uint8_t* block, uint32_t size, WmspFormat* format) {
  if (block == nullptr || format == nullptr || size < WMSP_FORMAT_BLOCK_BYTES) return WMA_E_UNSUPPORTED;
  uint8_t* raw = reinterpret_cast<uint8_t*>(format);
  // Fields not set below, such as samplesPerFrame and framesPerSuperframe, stay 0.
  for (uint32_t i = 0; i < sizeof *format; ++i) raw[i] = 0;
  format->formatTag = WmspLe16(block);
  format->channels = WmspLe16(block + 2);
  format->sampleRate = WmspLe32(block + 4);
  format->bytesPerSecond = WmspLe32(block + 8);
  format->blockAlign = WmspLe16(block + 12);
  format->bytesPerSample = 2;
  format->musicEncodeOptions = WmspLe16(block + 32);
  format->musicAdvancedOptions = WmspLe16(block + 34);
  format->flags = WmspLe32(block + 36);
  format->treeBits[0] = WmspLe32(block + 40);
  format->treeBits[1] = WmspLe32(block + 44);
  format->channelMask = WmspLe32(block + 20);
  return WMA_OK;
}

int32_t wma_voice_read_options(uint32_t flags, uint16_t blockAlign, const uint8_t* treeBytes, WmspSetup* setup) {
  setup->outputMode = WMSP_OUTPUT_PER_BLOCK;
  setup->subBlockCount = 0;
  setup->subBlockLength = 0;
  setup->lspStep = 0.0f;
  if ((flags & 1u) != 0) {
    if ((flags & (1u << 24)) != 0) {
      // Explicit values 0 to 4 all select mode 2, so only 5, 6 and 7 pass through unchanged.
      uint8_t v = static_cast<uint8_t>(flags >> 25 & 7);
      setup->postfilterMode = v <= 4 ? 2 : v;
    } else {
      setup->postfilterMode = blockAlign == 450 ? 5 : blockAlign == 600 ? 6 : blockAlign == 1088 ? 7 : 2;
    }
    if ((flags & 2u) == 0) {
      // In each of the three layouts count times length is 160 samples and lspStep is 1 / count.
      // Bit 21 takes precedence, and bit 23 counts only while bit 22 is clear.
      setup->outputMode = WMSP_OUTPUT_SUB_BLOCKS;
      setup->subBlockCount = 4;
      setup->subBlockLength = 40;
      setup->lspStep = 0.25f;
      if ((flags & (1u << 21)) != 0) {
        setup->subBlockCount = 8;
        setup->subBlockLength = 20;
        setup->lspStep = 0.125f;
      } else if ((flags & (1u << 23)) != 0 && (flags & (1u << 22)) == 0) {
        setup->subBlockCount = 2;
        setup->subBlockLength = 80;
        setup->lspStep = 0.5f;
      }
    }
  } else {
    setup->postfilterMode = 0;
  }
  bool sixteen = (flags & (1u << 12)) != 0;
  setup->lspCount = sixteen ? 16 : 10;
  setup->frameLspBits = sixteen ? 34 : 24;
  setup->superframeLspBits = sixteen ? 60 : 48;
  setup->residualLspVariant = static_cast<uint8_t>(flags >> 13 & 1);
  setup->lspQuantiserMode = static_cast<uint8_t>(flags >> 14 & 1);

  for (int32_t i = 0; i < 25; ++i) setup->frameTypes[i] = -1;
  int32_t taken[8] = {};
  // Each descriptor has a 3-bit value, packed MSB first, 51 bits in all. The value for n = 2 takes
  // bits 6 to 8 and so crosses from byte 0 into byte 1.
  for (int32_t n = 0; n < 17; ++n) {
    int32_t v = 0;
    for (int32_t b = 0; b < 3; ++b) {
      int32_t bit = 3 * n + b;
      v = v << 1 | (treeBytes[bit >> 3] >> (7 - (bit & 7)) & 1);
    }
    // Value 7 has a fourth slot because the last step of the frame-type code has no continuation
    // and uses all four 2-bit values.
    int32_t limit = v == 7 ? 4 : 3;
    if (taken[v] >= limit) return WMA_E_CORRUPT;
    // Slots follow descriptor order within a value: the first descriptor with value 2 lands in
    // slot 6, which the superframe check reaches with the bits 11 11 00.
    setup->frameTypes[3 * v + taken[v]++] = static_cast<int16_t>(n);
  }
  return WMA_OK;
}

int32_t wma_voice_descriptor_bits(const WmspSetup* setup, int32_t id) {
  if (id < 0 || id > 16) return -1;
  const WmspDescriptorBits& d = kWmspDescriptors[id];
  int32_t blocks = 160 / d.blockSize;
  int32_t bits = blocks * (d.excitationBits + d.gainBits);
  if (d.adaptive == 1) bits += setup->pitchWidth;
  // The first block carries a full pitch and the later ones only deltas. Descriptor 16 has 8
  // blocks, so it takes 8 * (25 + 7) = 256 bits plus blockPitchWidth plus 7 * deltaWidth.
  if (d.adaptive == 2) bits += setup->blockPitchWidth + (blocks - 1) * setup->deltaWidth;
  return bits;
}

int32_t wma_voice_derive_sizes(uint32_t sampleRate, uint16_t blockAlign, uint32_t musicFrameSize, WmspSetup* setup) {
  if (sampleRate == 0 || blockAlign == 0 || musicFrameSize < 16) return WMA_E_INVALIDARG;
  float rate = static_cast<float>(sampleRate);
  // These are pitch periods of 2.5 ms and 18.5 ms in samples; 8000 Hz gives 20 and 148 after
  // truncation.
  float minSum = rate * 0.0025f + 0.2f, maxSum = rate * 0.0185f + 0.2f;
  // Rates beyond what the 16-bit fields hold cannot give a valid history.
  if (maxSum > 32000.0f) return WMA_E_CORRUPT;
  int32_t minPitch = static_cast<int32_t>(minSum), maxPitch = static_cast<int32_t>(maxSum);
  if (maxPitch + 7 > 415) return WMA_E_CORRUPT;
  if (maxPitch <= minPitch) return WMA_E_INVALIDARG;
  setup->minPitch = static_cast<int16_t>(minPitch);
  setup->maxPitch = static_cast<int16_t>(maxPitch);
  setup->historyLength = static_cast<int16_t>(maxPitch + 8);
  // At 8000 Hz r is 1, so the bounds are 20, 50, 88 and 147, deltaRange is 32 and blockPitchRange
  // is 148 + 88 + 100 - 80 = 256. The widths are then 7, 8 and 5 bits.
  float r = static_cast<float>(maxPitch - minPitch) / 128.0f;
  setup->pitchBounds[0] = static_cast<int16_t>(minPitch);
  setup->pitchBounds[1] = static_cast<int16_t>(r * 50.0f);
  setup->pitchBounds[2] = static_cast<int16_t>(r * 88.0f);
  setup->pitchBounds[3] = static_cast<int16_t>(maxPitch - 1);
  // r is truncated before scaling, so deltaRange moves in steps of 32 and is 0 for a pitch span
  // below 128.
  setup->deltaRange = static_cast<int16_t>((static_cast<int32_t>(r) % 2048) * 32);
  setup->deltaHalfRange = static_cast<int16_t>(setup->deltaRange / 2);
  setup->blockPitchRange =
      static_cast<int16_t>(maxPitch + setup->pitchBounds[2] + 2 * setup->pitchBounds[1] - 4 * minPitch);
  setup->pitchWidth = static_cast<int16_t>(wma_voice_ceil_log2(static_cast<uint32_t>(maxPitch - minPitch)));
  setup->blockPitchWidth = static_cast<int16_t>(
      setup->blockPitchRange > 0 ? wma_voice_ceil_log2(static_cast<uint32_t>(setup->blockPitchRange)) : 0);
  setup->deltaWidth = static_cast<int16_t>(
      setup->deltaRange > 0 ? wma_voice_ceil_log2(static_cast<uint32_t>(setup->deltaRange)) : 0);
  // Wide enough for any bit offset inside a packet; a blockAlign of 450 is 3600 bits and needs 12.
  setup->spilloverWidth = static_cast<int16_t>(wma_voice_ceil_log2(static_cast<uint32_t>(blockAlign) * 8u));
  setup->trimWidth = static_cast<int16_t>(wma_voice_ceil_log2(musicFrameSize / 16));
  // This has to follow the pitch widths, which the descriptor size reads. Descriptor 16 is the
  // longest of the table, and adding 7 rounds up to whole bytes.
  setup->superframeBytes = static_cast<uint32_t>(
      (setup->superframeLspBits + 18 + (wma_voice_descriptor_bits(setup, 16) + 16) * 3 + 7) / 8);
  return WMA_OK;
}
