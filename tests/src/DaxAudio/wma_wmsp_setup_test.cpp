// WMA Voice set-up: the format record from the WAVE format block, the
// options of the flag word, the frame-type table from the tree bits and the
// sizes derived from the rate and block alignment.
#include <gtest/gtest.h>

#include <cstring>

#include "wma_result.h"
#include "wma_wmsp_setup.h"

namespace {

// Packs seventeen 3-bit tree values MSB first into the 8 tree bytes.
void PackTree(const int* values, uint8_t* bytes) {
  // The bytes must be cleared first because bits are only ever set. The 51 bits ignore byte
  // borders: value 2 occupies bits 6 to 8 and so spans bytes 0 and 1.
  std::memset(bytes, 0, 8);
  for (int n = 0; n < 17; ++n)
    for (int b = 0; b < 3; ++b)
      if ((values[n] >> (2 - b)) & 1) bytes[(3 * n + b) / 8] |= static_cast<uint8_t>(0x80 >> ((3 * n + b) % 8));
}

const uint8_t kCrowdedTree[8] = {0x00, 0x04, 0x40, 0x44, 0x44, 0x44, 0x44, 0x44};  // four descriptors take 0

TEST(WmaVoiceSetup, DerivedSizesByRate) {
  struct Case {
    uint32_t rate;
    int32_t result;
    int16_t minPitch, maxPitch, history, bounds[4], blockPitchRange, pitchWidth, blockPitchWidth, deltaRange;
  };
  // In the accepted rows the history is the maximum pitch plus 8, and the bounds run from the
  // minimum pitch to one below the maximum. The widths are the bits needed for a range: at 8000 Hz
  // 148 - 20 = 128 lags take 7 bits, and at 22050 Hz 408 - 55 = 353 take 9, while its block range
  // of 704 takes 10.
  const Case cases[] = {
      {8000, WMA_OK, 20, 148, 156, {20, 50, 88, 147}, 256, 7, 8, 32},
      {16000, WMA_OK, 40, 296, 304, {40, 100, 176, 295}, 512, 8, 9, 64},
      {22050, WMA_OK, 55, 408, 416, {55, 137, 242, 407}, 704, 9, 10, 64},
      {22100, WMA_E_CORRUPT, 0, 0, 0, {}, 0, 0, 0, 0},  // maximum pitch 409: history past 415
      {48000, WMA_E_CORRUPT, 0, 0, 0, {}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    WmspSetup s = {};
    uint8_t tree[8];
    int values[17] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 7, 7};
    PackTree(values, tree);
    // Options come first because the derived sizes build on fields they set, such as the LSP
    // count. These options are valid at every rate, so a corrupt result can only come from the
    // size step.
    ASSERT_EQ(wma_voice_read_options(0, 600, tree, &s), WMA_OK);
    ASSERT_EQ(wma_voice_derive_sizes(c.rate, 600, 2048, &s), c.result) << c.rate;
    if (c.result != WMA_OK) continue;
    EXPECT_EQ(s.minPitch, c.minPitch) << c.rate;
    EXPECT_EQ(s.maxPitch, c.maxPitch) << c.rate;
    EXPECT_EQ(s.historyLength, c.history) << c.rate;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s.pitchBounds[k], c.bounds[k]) << c.rate << " bound " << k;
    EXPECT_EQ(s.blockPitchRange, c.blockPitchRange) << c.rate;
    EXPECT_EQ(s.pitchWidth, c.pitchWidth) << c.rate;
    EXPECT_EQ(s.blockPitchWidth, c.blockPitchWidth) << c.rate;
    EXPECT_EQ(s.deltaRange, c.deltaRange) << c.rate;
    EXPECT_EQ(s.deltaHalfRange, c.deltaRange / 2) << c.rate;
  }
  // 8000 Hz, 600-byte packets, a 2048-sample music frame: 13-bit spillover,
  // 7-bit trim; the buffer holds the largest superframe of 10 LSPs:
  // (48 + 18 + (8 x 32 + 8 + 7 x 5 + 16) x 3 + 7) / 8 bytes.
  WmspSetup s = {};
  // The same record is filled again below with a valid tree, so a refused tree must not prevent a
  // second attempt.
  ASSERT_EQ(wma_voice_read_options(0, 600, kCrowdedTree, &s), WMA_E_CORRUPT);
  uint8_t tree[8];
  int values[17] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 7, 7};
  PackTree(values, tree);
  ASSERT_EQ(wma_voice_read_options(0, 600, tree, &s), WMA_OK);
  ASSERT_EQ(wma_voice_derive_sizes(8000, 600, 2048, &s), WMA_OK);
  // A 600-byte packet has 4800 bits, more than 2^12 and fewer than 2^13, hence 13 bits.
  EXPECT_EQ(s.spilloverWidth, 13);
  EXPECT_EQ(s.trimWidth, 7);
  // The largest descriptor takes 8 * 32 + 8 + 7 * 5 = 299 bits. With 16 more bits per frame the
  // sum is 48 + 18 + 315 * 3 + 7 = 1018 bits, and the division by 8 drops the rest to give 127
  // bytes.
  EXPECT_EQ(wma_voice_descriptor_bits(&s, 16), 299);
  EXPECT_EQ(wma_voice_descriptor_bits(&s, 0), 8);
  EXPECT_EQ(wma_voice_descriptor_bits(&s, 3), 2 * 40 + 7);
  EXPECT_EQ(s.superframeBytes, 127u);
  // A rate of zero counts as a bad argument, unlike the corrupt result for rates that are merely
  // too high.
  EXPECT_EQ(wma_voice_derive_sizes(0, 600, 2048, &s), WMA_E_INVALIDARG);
}

TEST(WmaVoiceSetup, OptionsOfTheFlagWord) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint16_t blockAlign;
    uint8_t postfilter;
    WmspOutputMode output;
    uint8_t subBlocks, subBlockLength;
    float step;
    uint16_t lsps;
  };
  // Bit 0 turns the postfilter on, and bit 1 beside it selects output per block; bit 0 alone
  // selects sub-blocks. The mode follows the packet size unless bit 24 is set, when bits 25 to 27
  // supply it. In each sub-block row count times length is 160 and the step is 1 / count, for
  // example 8 * 20 and 0.125.
  const Case cases[] = {
      {"postfilter off", 0, 600, 0, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 10},
      {"600-byte packets", 0x3, 600, 6, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 10},
      {"450-byte packets", 0x3, 450, 5, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 10},
      {"1088-byte packets", 0x3, 1088, 7, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 10},
      {"other packets", 0x3, 500, 2, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 10},
      {"mode in the flags, 3 means 2", 0x3 | 1u << 24 | 3u << 25, 600, 2, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 10},
      {"mode in the flags, 6", 0x3 | 1u << 24 | 6u << 25, 600, 6, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 10},
      {"four sub-blocks", 0x1, 600, 6, WMSP_OUTPUT_SUB_BLOCKS, 4, 40, 0.25f, 10},
      {"eight sub-blocks", 0x1 | 1u << 21, 600, 6, WMSP_OUTPUT_SUB_BLOCKS, 8, 20, 0.125f, 10},
      {"two sub-blocks", 0x1 | 1u << 23, 600, 6, WMSP_OUTPUT_SUB_BLOCKS, 2, 80, 0.5f, 10},
      {"bit 22 keeps four", 0x1 | 1u << 23 | 1u << 22, 600, 6, WMSP_OUTPUT_SUB_BLOCKS, 4, 40, 0.25f, 10},
      {"16 LSPs", 1u << 12, 600, 0, WMSP_OUTPUT_PER_BLOCK, 0, 0, 0, 16},
  };
  uint8_t tree[8];
  int values[17] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 7, 7};
  PackTree(values, tree);
  for (const Case& c : cases) {
    // The record is cleared for each case, so no sub-block values can carry over into the rows
    // that expect zeros.
    WmspSetup s = {};
    ASSERT_EQ(wma_voice_read_options(c.flags, c.blockAlign, tree, &s), WMA_OK) << c.name;
    EXPECT_EQ(s.postfilterMode, c.postfilter) << c.name;
    EXPECT_EQ(s.outputMode, c.output) << c.name;
    EXPECT_EQ(s.subBlockCount, c.subBlocks) << c.name;
    EXPECT_EQ(s.subBlockLength, c.subBlockLength) << c.name;
    EXPECT_EQ(s.lspStep, c.step) << c.name;
    EXPECT_EQ(s.lspCount, c.lsps) << c.name;
    // These widths depend on the LSP count alone, so they hold for every flag combination in the
    // table.
    EXPECT_EQ(s.frameLspBits, c.lsps == 16 ? 34 : 24) << c.name;
    EXPECT_EQ(s.superframeLspBits, c.lsps == 16 ? 60 : 48) << c.name;
  }
  WmspSetup s = {};
  // Both bits are set together, so this shows that the two fields respond to the pair but not
  // which bit drives which.
  ASSERT_EQ(wma_voice_read_options(1u << 13 | 1u << 14, 600, tree, &s), WMA_OK);
  EXPECT_EQ(s.residualLspVariant, 1);
  EXPECT_EQ(s.lspQuantiserMode, 1);
}

TEST(WmaVoiceSetup, FrameTypeTableFromTreeBits) {
  struct Case {
    const char* name;
    int values[17];
    int32_t result;
  };
  // Values 0 to 6 have room for three descriptors each and 7 has room for four, which makes 7 * 3
  // + 4 = 25 entries. A fourth zero would land on entry 3, which belongs to value 1, and a fifth
  // seven on entry 25, past the end.
  const Case cases[] = {
      {"three per value, two sevens", {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 7, 7}, WMA_OK},
      {"four sevens", {7, 0, 7, 1, 7, 2, 7, 3, 0, 1, 2, 3, 4, 5, 6, 6, 5}, WMA_OK},
      {"a fourth zero", {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7}, WMA_E_CORRUPT},
      {"a fifth seven", {7, 7, 7, 7, 7, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 0}, WMA_E_CORRUPT},
  };
  for (const Case& c : cases) {
    uint8_t tree[8];
    PackTree(c.values, tree);
    WmspSetup s = {};
    ASSERT_EQ(wma_voice_read_options(0, 600, tree, &s), c.result) << c.name;
    if (c.result != WMA_OK) continue;
    // Descriptor n sits at 3v + (how many earlier descriptors took v).
    int16_t expect[25];
    for (int16_t& e : expect) e = -1;
    int taken[8] = {};
    // In the second case descriptor 0 has value 7 and goes to entry 21, and descriptor 2, the next
    // seven, to 22. Descriptors 1 and 8 are its first two zeros and take entries 0 and 1. Entries
    // nobody claims keep -1.
    for (int n = 0; n < 17; ++n) expect[3 * c.values[n] + taken[c.values[n]]++] = static_cast<int16_t>(n);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(s.frameTypes[i], expect[i]) << c.name << " entry " << i;
  }
  // The first case: codes 0..14 name descriptors 0..14, 21 and 22 name 15, 16.
  uint8_t tree[8];
  PackTree(cases[0].values, tree);
  WmspSetup s = {};
  ASSERT_EQ(wma_voice_read_options(0, 600, tree, &s), WMA_OK);
  EXPECT_EQ(s.frameTypes[14], 14);
  // Entry 15 would be the first of value 5, which no descriptor in this tree uses.
  EXPECT_EQ(s.frameTypes[15], -1);
  EXPECT_EQ(s.frameTypes[21], 15);
  EXPECT_EQ(s.frameTypes[22], 16);
}

TEST(WmaVoiceSetup, FormatRecordFromTheBlock) {
  uint8_t block[64];
  // The values climb from 1 to 190 without wrapping, so each byte is unique and a field read from
  // the wrong offset shows up. Byte i holds 3i + 1, which lets every expected number below be
  // traced back: 37 is byte 12.
  for (int i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(i * 3 + 1);
  // The tag is stored low byte first and has to be a real one, so it replaces the pattern in the
  // first two bytes.
  block[0] = 0x0A;
  block[1] = 0x00;
  WmspFormat f;
  // One byte short of the 64 the record needs is already refused.
  EXPECT_EQ(wma_voice_format_from_block(block, 63, &f), WMA_E_UNSUPPORTED);
  ASSERT_EQ(wma_voice_format_from_block(block, 64, &f), WMA_OK);
  EXPECT_EQ(f.formatTag, WMSP_FORMAT_TAG);
  EXPECT_EQ(f.channels, 7 | 10 << 8);
  EXPECT_EQ(f.sampleRate, 13u | 16u << 8 | 19u << 16 | 22u << 24);
  EXPECT_EQ(f.blockAlign, 37 | 40 << 8);
  // Neither 2 nor 0 occurs in the pattern, so these two fields are not copied from the block.
  EXPECT_EQ(f.bytesPerSample, 2);
  EXPECT_EQ(f.samplesPerFrame, 0);
  EXPECT_EQ(f.musicEncodeOptions, 97 | 100 << 8);
  EXPECT_EQ(f.flags, 109u | 112u << 8 | 115u << 16 | 118u << 24);
  EXPECT_EQ(f.treeBits[0], 121u | 124u << 8 | 127u << 16 | 130u << 24);
  // The mask comes from bytes 20 to 23, ahead of the options at byte 32 and the tree at byte 40,
  // although it sits behind both in the record.
  EXPECT_EQ(f.channelMask, 61u | 64u << 8 | 67u << 16 | 70u << 24);
  // The record's layout differs from the block's: the options move from byte 32 to 48 and the tree
  // from 40 to 56. A plain copy of the block therefore cannot fill it, and a reordered or resized
  // member fails here.
  EXPECT_EQ(offsetof(WmspFormat, musicEncodeOptions), 48u);
  EXPECT_EQ(offsetof(WmspFormat, treeBits), 56u);
  EXPECT_EQ(offsetof(WmspFormat, channelMask), 64u);
}

}  // namespace
