/*
 * Reads the little-endian WAVE format block of a WMA stream into a WmaFormat. The fields common to
 * all tags are read first, then the tag's minimum length is checked, and only after that the
 * fields whose offsets depend on the tag.
 */
#include "codec_wma_format_block.h"

#include "DaxAudioCodec.h"

namespace {

// Bytes 61 01 give 0x0161, whatever the host's byte order or the pointer's alignment.
uint16_t BlockU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t BlockU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The engine's mask for a format block that names none.
uint32_t MaskForChannels(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

}  // namespace

uint32_t wma_wave_block_minimum(uint16_t tag) {
  switch (tag) {
    case WMA_TAG_V1: return 22;
    case WMA_TAG_V2: return 28;
    case WMA_TAG_V3:
    case WMA_TAG_V3_LOSSLESS: return 36;
    default: return 0;
  }
}

bool wma_wave_block_parse(const uint8_t* block, uint32_t length, WmaFormat* format) {
  *format = WmaFormat();
  // Sixteen bytes cover the common fields, the last of which ends at 14 + 2.
  if (!block || length < 16) return false;
  format->formatTag = BlockU16(block);
  format->channels = BlockU16(block + 2);
  format->sampleRate = BlockU32(block + 4);
  format->bytesPerSecond = BlockU32(block + 8);
  format->blockAlign = BlockU16(block + 12);
  format->bitsPerSample = BlockU16(block + 14);
  format->channelMask = MaskForChannels(format->channels);
  uint32_t minimum = wma_wave_block_minimum(format->formatTag);
  // This check keeps the reads below inside the block: version 3's last field ends at 34 + 2 = 36,
  // its minimum. Unknown tags have minimum 0 and stop here.
  if (minimum == 0 || length < minimum) return false;
  switch (format->formatTag) {
    case WMA_TAG_V1:
      format->bitsPerSample = 16;
      format->encodeOptions = BlockU16(block + 20);
      break;
    case WMA_TAG_V2:
      format->bitsPerSample = 16;
      format->encodeOptions = BlockU16(block + 22);
      break;
    // Just the two version 3 tags get this far.
    default:
      format->bitsPerSample = BlockU16(block + 18);
      format->channelMask = DaxVerifyChannelMask(BlockU32(block + 20));
      format->advancedOptions2 = BlockU32(block + 28);
      format->encodeOptions = BlockU16(block + 32);
      format->advancedOptions = BlockU16(block + 34);
      break;
  }
  return true;
}
