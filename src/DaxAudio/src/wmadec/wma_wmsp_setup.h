#ifndef WMA_WMSP_SETUP_H
#define WMA_WMSP_SETUP_H

// WMA Voice stream set-up: the voice format record read from the 64-byte
// WAVE format block (tag 0x000A), the coding options of its flag word, the
// frame-type table built from its tree bits, and the sizes derived from the
// sample rate and block alignment (pitch range, field widths, history and
// superframe buffer lengths).

#include <stdint.h>

enum : uint16_t { WMSP_FORMAT_TAG = 0x000A };
enum : uint32_t { WMSP_FORMAT_BLOCK_BYTES = 64 };

// The voice decoder's format record (laid out as the decoder reads it).
struct WmspFormat {
  uint32_t sampleRate;
  uint32_t bytesPerSecond;
  uint16_t channels;
  uint16_t blockAlign;
  uint16_t formatTag;
  uint16_t bytesPerSample;       // 2
  uint16_t samplesPerFrame;      // 160 once the decoder is initialised
  uint16_t framesPerSuperframe;  // 3 once the decoder is initialised
  uint8_t reserved[28];
  uint16_t musicEncodeOptions;
  uint16_t musicAdvancedOptions;
  uint32_t flags;
  uint32_t treeBits[2];  // the frame-type tree, as the block stores it
  uint32_t channelMask;
};

// Fills format from a WAVE format block (little-endian, at least 64 bytes).
// WMA_E_UNSUPPORTED for a shorter block; the tag is not checked here.
int32_t wma_voice_format_from_block(const uint8_t* block, uint32_t size, WmspFormat* format);

// Output modes.
enum WmspOutputMode : uint8_t {
  WMSP_OUTPUT_PER_BLOCK = 0,  // per excitation block
  WMSP_OUTPUT_SUB_BLOCKS = 1, // fixed sub-blocks (count, length, LSP step)
};

// Everything the decoder derives from the format record.
struct WmspSetup {
  // From the flag word.
  uint16_t lspCount;           // 10 or 16
  uint16_t frameLspBits;       // 24 or 34
  uint16_t superframeLspBits;  // 48 or 60
  uint8_t residualLspVariant;  // flag bit 13
  uint8_t lspQuantiserMode;    // flag bit 14
  uint8_t postfilterMode;      // 0, 2, 5, 6 or 7
  WmspOutputMode outputMode;
  uint8_t subBlockCount;
  uint8_t subBlockLength;
  float lspStep;
  // Frame-type code index to frame descriptor, -1 where none.
  int16_t frameTypes[25];
  // From the rate and block alignment.
  int16_t minPitch, maxPitch, pitchWidth;
  int16_t historyLength;
  int16_t pitchBounds[4];  // the block conversion bounds
  int16_t blockPitchRange, blockPitchWidth;
  int16_t deltaRange, deltaHalfRange, deltaWidth;
  int16_t spilloverWidth, trimWidth;
  uint32_t superframeBytes;
};

// Reads the coding options of flags and blockAlign into setup and builds
// the frame-type table from the tree's bytes (the 8 bytes of the format
// block at offset 40). WMA_E_CORRUPT when a tree value is taken too often.
int32_t wma_voice_read_options(uint32_t flags, uint16_t blockAlign, const uint8_t* treeBytes, WmspSetup* setup);

// After wma_voice_read_options (the superframe buffer depends on the LSP
// count): the derived sizes for the stream's rate, block alignment and the music
// sub-decoder's frame size. WMA_E_CORRUPT when the history would pass 415
// samples, WMA_E_INVALIDARG for a rate, block alignment or frame size that
// gives no range.
int32_t wma_voice_derive_sizes(uint32_t sampleRate, uint16_t blockAlign, uint32_t musicFrameSize, WmspSetup* setup);

// Bits a frame of descriptor id (0..16) takes after its frame-type code.
int32_t wma_voice_descriptor_bits(const WmspSetup* setup, int32_t id);

// ceil(log2(n)) for n >= 1 (0 for n <= 1).
int32_t wma_voice_ceil_log2(uint32_t n);

#endif  // WMA_WMSP_SETUP_H
