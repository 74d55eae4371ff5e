// The subframe header of every version, fed whole and cut at every bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wma_subframe_header.h"
#include "wma_syntax_harness.h"

namespace {

using namespace wma_syntax_test;

// Flattens the parser's results into one list: 13 values for the tile, 14 for each channel, then 8
// payload bytes. The tests read it by index, so a value added or moved here changes kTileHead,
// kTilePerChannel or the offsets they use. Channel 1's scale factors, for example, begin at 13 +
// 14 + 9 = 36.
std::vector<int64_t> TileState(WmaDecoder* d) {
  const WmaSyntaxState& s = d->syntax;
  const WmaCore* core = d->core;
  std::vector<int64_t> v = {s.subframeHeaderState, s.payloadBits, s.llTile, core->quantStep, core->groupCount, s.lastTile,
                            s.msStereo, s.llSeekable, s.llRaw, s.llTileScale, s.llDeemphCoef, s.llConfigured,
                            core->listedCount};
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    const WmaChannel& ch = d->channels[c];
    v.push_back(ch.coded);
    v.push_back(ch.syntax.vectorGroups);
    v.push_back(ch.syntax.quantModifier);
    v.push_back(ch.syntax.rlSet);
    v.push_back(ch.llFilterCount);
    for (int f = 0; f < 2; ++f) {
      v.push_back(ch.llFilters[f].order);
      v.push_back(ch.llFilters[f].shift);
    }
    for (int b = 0; b < 4; ++b) v.push_back(ch.syntax.scaleFactors[b]);
    v.push_back(ch.geometry.layouts[0].newEnvelope);
  }
  for (int i = 0; i < 8; ++i) v.push_back(d->syntax.payload ? d->syntax.payload[i] : 0);
  return v;
}
const size_t kTilePerChannel = 14;
const size_t kTileHead = 13;

int32_t ReadTileHeader(WmaDecoder* d) { return wma_sub_read_header(d); }

// Symbol 60 stands for a difference of 0, so 61 adds 1 and 59 takes 1 away. The lengths 1, 2, 3,
// 4, 5, 6, 6 fill the code space exactly. The object is static because decoders keep a pointer
// into its table.
Code& TileSfCode() {
  static Code code({{60, 1}, {61, 2}, {59, 3}, {62, 4}, {57, 5}, {58, 6}, {63, 6}});
  return code;
}

uint8_t g_tilePayload[8];

// Gives every channel a single subframe as long as the frame, so the first tile is also the last.
// The version comes from the Stream, which lets the version 2 test build on this setup.
void SetUpTileV3(WmaDecoder* d) {
  WmaCore* core = d->core;
  core->bitsPerSample = 16;
  core->bandCount = 2;
  core->sizeClassCount = 1;
  core->geometry.coefEndFull = static_cast<int32_t>(core->frameSize);
  d->syntax.sfCodeV3 = TileSfCode().table.data();
  d->syntax.payload = g_tilePayload;
  d->syntax.payloadCapacity = sizeof(g_tilePayload);
  d->syntax.bwxMode = 1;
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    WmaSubframeLayout& l = d->channels[c].geometry.layouts[0];
    l.count = 1;
    l.entries[0] = static_cast<int16_t>(core->frameSize);
    l.entries[1] = static_cast<int16_t>(core->frameSize);
    d->channels[c].syntax.rlSet = -1;
  }
  d->syntax.subframeHeaderState = 0;
}

TEST(WmaSubframeHeader, Version3StereoTile) {
  Stream stream;
  stream.frameSize = 128;  // 128 coefficients: vector counts of 6 bits
  stream.maxSubframes = 1;
  Bits bits;
  // 0011 makes the length field 3 bits wide and 101 is 5, so 5 + 1 = 6 payload bits follow. 101011
  // left-aligned is 10101100, the 0xAC checked at the end.
  bits.Put("1 00 0011 101").Put("101011");  // payload of x + 1 = 6 bits
  bits.Put("0");                            // not a lossless tile
  bits.Put("0").Put("1").Put("0");          // groups: one pass, the pair as identity
  bits.Put("1").Put("1");                   // both coded
  bits.Put("1").Put(3, 6).Put(5, 6);        // vector counts
  bits.Put("000101");                       // step 90 + 5
  bits.Put("000").Put("0").Put("1");        // modifiers 0 and 1
  for (int c = 0; c < 2; ++c) {
    bits.Put("00");                         // scale-factor step 1
    // Each factor is coded against the one before it, starting from 45: 45 + 1 = 46, then 46 - 1 =
    // 45.
    TileSfCode().Write(bits, 61);               // 45 + 1
    TileSfCode().Write(bits, 59);               // 46 - 1
  }
  Outcome o = ExpectResumable(stream, SetUpTileV3, ReadTileHeader, TileState, bits, "v3 stereo");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[0], 10);
  EXPECT_EQ(o.state[1], 6);
  EXPECT_EQ(o.state[3], 95);
  EXPECT_EQ(o.state[4], 1);
  EXPECT_EQ(o.state[5], 1) << "last tile";
  EXPECT_EQ(o.consumed, bits.size());
  for (int c = 0; c < 2; ++c) {
    size_t at = kTileHead + c * kTilePerChannel;
    EXPECT_EQ(o.state[at], 1) << c;
    EXPECT_EQ(o.state[at + 1], c == 0 ? 3 : 5) << c;
    EXPECT_EQ(o.state[at + 2], c) << c;
    EXPECT_EQ(o.state[at + 3], 2) << "class-2 set, side 0";
    EXPECT_EQ(o.state[at + 9], 46) << c;
    EXPECT_EQ(o.state[at + 10], 45) << c;
  }
  // The payload's six bits left-aligned in its first byte.
  EXPECT_EQ(o.state[kTileHead + 2 * kTilePerChannel], 0xACu);
}

TEST(WmaSubframeHeader, Version3TileWithoutCodedChannelsEndsAfterTheFlags) {
  Stream stream;
  stream.frameSize = 128;
  stream.maxSubframes = 1;
  Bits bits;
  // No payload, not lossless, the three group bits, then both coded flags 0. No step, modifier or
  // scale factor follows, so any further read would run out of bits.
  bits.Put("0").Put("0").Put("0").Put("1").Put("0").Put("0").Put("0");
  Outcome o = ExpectResumable(stream, SetUpTileV3, ReadTileHeader, TileState, bits, "uncoded");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.consumed, bits.size());
  EXPECT_EQ(o.state[3], 90) << "no step read";
}

TEST(WmaSubframeHeader, Version2MidSideAndAStepOfTwoGroups) {
  Stream stream;
  stream.version = 2;
  stream.maxSubframes = 1;
  auto setup = [](WmaDecoder* d) {
    SetUpTileV3(d);
    // With bit 0 clear, version 2 would carry LPC codes instead.
    d->core->encodeOptions = 1;  // Huffman scale factors
    d->syntax.sfCodeV12 = TileSfCode().table.data();
    d->syntax.tableClass = 1;
  };
  Bits bits;
  bits.Put("1").Put("1").Put("1");             // mid/side, both coded
  // 127, the largest 7-bit value, means that another group follows and is added: 1 + 127 + 5 =
  // 133.
  bits.Put("1111111").Put("0000101");          // 1 + 127 + 5
  for (int c = 0; c < 2; ++c) {
    // Version 2 starts from 36: symbol 60 keeps it, then 62 adds 2.
    TileSfCode().Write(bits, 60);                  // 36
    TileSfCode().Write(bits, 62);                  // 38
  }
  Outcome o = ExpectResumable(stream, setup, ReadTileHeader, TileState, bits, "v2 mid/side");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[3], 133);
  EXPECT_EQ(o.state[6], 1);
  EXPECT_EQ(o.state[kTileHead + 3], -1) << "channel 0 keeps its set";
  EXPECT_EQ(o.state[kTileHead + kTilePerChannel + 3], 1) << "channel 1: class 1, side";
  EXPECT_EQ(o.state[kTileHead + 9], 36);
  EXPECT_EQ(o.state[kTileHead + 10], 38);
}

TEST(WmaSubframeHeader, LosslessTileHeader) {
  Stream stream;
  stream.frameSize = 128;
  stream.maxSubframes = 1;
  Bits bits;
  bits.Put("0").Put("1");                      // no payload; lossless tile
  bits.Put("1").Put("0").Put("0").Put("1").Put("0");  // predictive, keep neither, seekable, not raw
  bits.Put("1").Put("1");                      // coded flags
  bits.Put("0");                               // reserved
  bits.Put(5, 6);                              // first de-emphasis coefficient
  bits.Put(255, 8);                            // tile scale 256
  bits.Put("0").Put("0").Put("0");             // reserved
  // The 3-bit field is the filter count less 1. All orders come first, stored as order / 8 - 1 (0
  // gives 8, 31 gives 256), then all shifts.
  bits.Put("001").Put(0, 7).Put(31, 7).Put(12, 4).Put(0, 4);  // channel 0: orders 8, 256; shifts 12, 0
  bits.Put("000").Put(1, 7).Put(3, 4);         // channel 1: order 16, shift 3
  Outcome o = ExpectResumable(stream, SetUpTileV3, ReadTileHeader, TileState, bits, "lossless tile");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[2], 1);
  EXPECT_EQ(o.state[9], 256);
  EXPECT_EQ(o.state[10], 5);
  EXPECT_EQ(o.state[11], 1);
  // Count, then order and shift filter by filter, while the stream holds both orders before both
  // shifts.
  const std::vector<int64_t> c0 = {2, 8, 12, 256, 0};
  EXPECT_EQ(std::vector<int64_t>(o.state.begin() + kTileHead + 4, o.state.begin() + kTileHead + 9), c0);
  EXPECT_EQ(o.state[kTileHead + kTilePerChannel + 5], 16);
  EXPECT_EQ(o.state[kTileHead + kTilePerChannel + 6], 3);
  // A filter order above 256 cannot be coded; a shift of 13 can.
  Bits bad = bits;
  Bits wrong;
  wrong.Put("0").Put("1").Put("1").Put("0").Put("0").Put("1").Put("0").Put("1").Put("1").Put("0");
  // One filter of order 8 with shift 13, just past the 12 that the stream above passes with.
  // Channel 1 is not written, as parsing must stop at the shift.
  wrong.Put(5, 6).Put(255, 8).Put("0").Put("0").Put("0").Put("000").Put(0, 7).Put(13, 4);
  EXPECT_EQ(RunParser(stream, SetUpTileV3, ReadTileHeader, TileState, wrong.bits(), {}).result, WMA_E_CORRUPT);
  // Band-extension modes 2 and 3 have no lossless tiles.
  auto mode2 = [](WmaDecoder* d) {
    SetUpTileV3(d);
    d->syntax.bwxMode = 2;
  };
  Bits tile;
  // The lossless flag alone must be refused; a parser that went on would ask for input instead.
  tile.Put("0").Put("1");
  EXPECT_EQ(RunParser(stream, mode2, ReadTileHeader, TileState, tile.bits(), {}).result, WMA_E_CORRUPT);
}

TEST(WmaSubframeHeader, PayloadLargerThanItsBufferIsRefused) {
  Stream stream;
  stream.frameSize = 128;
  stream.maxSubframes = 1;
  Bits bits;
  // 0111 makes the length field 7 bits wide, and 99 + 1 = 100 bits exceed the 64 that fit. No
  // payload bits are written, as the length alone must cause the refusal.
  bits.Put("1 00 0111").Put(99, 7);  // 100 bits into 8 bytes
  Outcome o = RunParser(stream, SetUpTileV3, ReadTileHeader, TileState, bits.bits(), {});
  EXPECT_EQ(o.result, WMA_E_CORRUPT);
  EXPECT_EQ(o.state[1], 0) << "the payload is emptied";
}

}  // namespace
