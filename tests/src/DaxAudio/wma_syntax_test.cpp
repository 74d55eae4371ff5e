// The frame header, channel groups, quantiser step and modifiers, value
// readers and scale factors on bits written by the tests; every resumable
// parser also fed cut at every bit position.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wma_band_tables.h"
#include "wma_channel_groups.h"
#include "wma_channel_transform.h"
#include "wma_frame_header.h"
#include "wma_scale_factors.h"
#include "wma_syntax_harness.h"

namespace {

using namespace wma_syntax_test;

// Flattens the parser's fields into one list so that a cut run and a whole run can be compared
// value by value. The tests also slice it by position: indexes 0 to 10 are single fields, the
// channel layouts start at 11, and the mix matrix comes last. A field added to the first group
// shifts the offsets written in the tests.
std::vector<int64_t> HeaderState(WmaDecoder* d) {
  const WmaSyntaxState& s = d->syntax;
  std::vector<int64_t> v = {s.frameHeaderState, s.sharedLayout, s.frameLength, s.drcCode, s.leadingTrimFlag,
                            s.trailingTrimFlag, s.leadingTrim, s.trailingTrim, s.mixPresent, s.mixExplicit,
                            s.mixState};
  uint32_t n = d->core->channelCount;
  for (uint32_t c = 0; c < n; ++c) {
    const WmaSubframeLayout& l = d->channels[c].geometry.layouts[0];
    v.push_back(l.count);
    v.push_back(l.fillPos);
    // A channel takes count + 3 values: the count, the fill position, and count + 1 entries, since
    // entry 0 is the previous frame's last size. The second limit bounds the loop if a refused
    // header leaves a large count behind.
    for (int i = 0; i <= l.count && i < WMA_MAX_SUBFRAMES + 2; ++i) v.push_back(l.entries[i]);
  }
  // The n * n matrix values stand at the very end, so a test can find them from the end whatever
  // the length of the layouts before them.
  for (uint32_t i = 0; i < n * n; ++i) v.push_back(s.mixCurrent[i]);
  return v;
}

int32_t ReadHeader(WmaDecoder* d) { return wma_hdr_read_frame_header(d); }

TEST(WmaFrameHeader, StereoSharedLayoutOfFourSubframes) {
  // N = 4: shared 1, codes 10 (F/2) and 11 (F/4); the third is implied.
  Stream stream;
  Bits bits;
  // After 1024 and 512 of 2048 samples, 512 remain. That is the smallest subframe for N = 4 (2048
  // / 4), so only one size is possible and no third code is written.
  bits.Put("1").Put("10").Put("11");
  bits.Put("0");  // no mix matrix
  bits.Put("0");  // no trims
  // Setup runs once for each fresh decoder, before the first packet. The parser changes this state
  // as it goes, and a call after a shortage carries on from it, so the value must not be set again
  // between calls.
  auto setup = [](WmaDecoder* d) { d->syntax.frameHeaderState = 1; };
  Outcome o = ExpectResumable(stream, setup, ReadHeader, HeaderState, bits, "stereo N = 4");
  EXPECT_EQ(o.result, WMA_OK);
  Decoder check(stream, 8);
  // Both channels: 1024, 512, 512 behind the previous frame's last size.
  const std::vector<int64_t> layout = {3, 0, 0, 1024, 512, 512};
  for (int c = 0; c < 2; ++c) {
    // Three subframes make six values for each channel (3 + count), so channel 0 is at 11 to 16
    // and channel 1 at 17 to 22.
    std::vector<int64_t> got(o.state.begin() + 11 + c * 6, o.state.begin() + 17 + c * 6);
    EXPECT_EQ(got, layout) << "channel " << c;
  }
  // Seven bits were written and seven must be counted: neither the packet's own header bits nor
  // the zero padding behind the payload belongs to the count.
  EXPECT_EQ(o.consumed, bits.size());
}

TEST(WmaFrameHeader, ThreeChannelsListedByMaskBits) {
  // Not shared; all three at 0: mask bits 101, code 0 (F): channels 0 and 2
  // take the whole frame, channel 1 follows alone (m = 1: code read).
  Stream stream;
  stream.channels = 3;
  stream.channelMask = 7;
  stream.maxSubframes = 8;  // plain codes of floor(log2 3) + 1 = 2 bits
  Bits bits;
  bits.Put("0").Put("101").Put("00");
  // The smallest size here is 2048 / 8 = 256. After its first 1024 samples channel 1 still lacks
  // 1024, which could be split in other ways, so a second code has to be sent. Being the only
  // channel behind, it needs no mask bits.
  bits.Put("01").Put("01");  // channel 1: F/2, then F/2 (R / 1 is not S)
  bits.Put("0").Put("0");
  auto setup = [](WmaDecoder* d) { d->syntax.frameHeaderState = 1; };
  Outcome o = ExpectResumable(stream, setup, ReadHeader, HeaderState, bits, "mask 101");
  ASSERT_EQ(o.result, WMA_OK);
  Decoder dummy(stream, 8);
  // The channels differ in length here: channel 0 has one subframe and fills four values (11 to
  // 14), so channel 1 with two subframes starts at 15 and fills five.
  std::vector<int64_t> c0(o.state.begin() + 11, o.state.begin() + 15);
  EXPECT_EQ(c0, (std::vector<int64_t>{1, 0, 0, 2048}));
  std::vector<int64_t> c1(o.state.begin() + 15, o.state.begin() + 20);
  EXPECT_EQ(c1, (std::vector<int64_t>{2, 0, 0, 1024, 1024}));
}

TEST(WmaFrameHeader, LengthMixMatrixDrcAndTrims) {
  Stream stream;
  Bits bits;
  bits.Put(777, 12);                  // frame length, W = 12
  bits.Put("1").Put("0");             // shared layout, one subframe of F
  bits.Put("1").Put("1");             // mix matrix present, explicit
  // A 4-bit entry is read as a two's complement number, negated and counted in eighths: 1000 is -8
  // and gives +8/8, 0111 is 7 and gives -7/8, 1111 is -1 and gives +1/8.
  bits.Put("1000").Put("0111").Put("0000").Put("1111");
  bits.Put(0xA5, 8);                  // DRC code
  bits.Put("1").Put("1").Put(300, 12).Put("1").Put(100, 12);  // trims of 12 bits at F = 2048
  auto setup = [](WmaDecoder* d) {
    d->syntax.frameHeaderState = 1;
    // The length and the DRC code are in the bits only when these fields ask for them. They must
    // agree with what was written above: a flag left at zero would make the parser take the length
    // bits for the layout.
    d->syntax.lengthPrefix = 1;
    d->syntax.lengthWidth = 12;
    d->syntax.drcCodeFlag = 1;
  };
  Outcome o = ExpectResumable(stream, setup, ReadHeader, HeaderState, bits, "v3 header");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[2], 777);
  EXPECT_EQ(o.state[3], 0xA5);
  EXPECT_EQ(o.state[6], 300);
  EXPECT_EQ(o.state[7], 100);
  EXPECT_EQ(o.state[5], 1);
  // Mix entries: 1000 = +1.0, 0111 = -0.875, 0000 = 0, 1111 = +0.125.
  std::vector<int64_t> mix(o.state.end() - 4, o.state.end());
  // The matrix is fixed point with 30 fraction bits, so 0x40000000 is 1.0 and one eighth is 1 <<
  // 27.
  EXPECT_EQ(mix, (std::vector<int64_t>{0x40000000, -7 * (1 << 27), 0, 1 << 27}));
}

TEST(WmaFrameHeader, DefaultMixMatrixOnlyFor51) {
  Stream six;
  // With six channels the matrix has 36 entries, and entry row * 6 + column is addressed below.
  // Row 2 of the default holds 0.5, 0.5 and 0 in its first columns, 0x20000000 being half of 1.0.
  six.channels = 6;
  six.channelMask = 0x3F;
  six.maxSubframes = 1;
  Bits bits;
  bits.Put("1").Put("0").Put("0");  // present, not explicit; no trims
  auto setup = [](WmaDecoder* d) { d->syntax.frameHeaderState = 1; };
  Outcome o = RunParser(six, setup, ReadHeader, HeaderState, bits.bits(), {});
  ASSERT_EQ(o.result, WMA_OK);
  std::vector<int64_t> mix(o.state.end() - 36, o.state.end());
  EXPECT_EQ(mix[0], 0x40000000);
  EXPECT_EQ(mix[2 * 6 + 0], 0x20000000);
  EXPECT_EQ(mix[2 * 6 + 1], 0x20000000);
  EXPECT_EQ(mix[2 * 6 + 2], 0);
  EXPECT_EQ(o.state[8], 1);
  Stream stereo;
  stereo.maxSubframes = 1;
  // The same three bits go to a stereo stream. The header still succeeds, but the flag that was
  // read as 1 ends as 0, so later steps can't take the matrix as present.
  o = RunParser(stereo, setup, ReadHeader, HeaderState, bits.bits(), {});
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[8], 0) << "present cleared for a layout without a default";
  // N = 1: nothing read for the layout, one subframe of F.
  EXPECT_EQ(o.state[11], 1);
  EXPECT_EQ(o.state[14], 2048);
}

TEST(WmaFrameHeader, Versions1And2FirstFrameSizes) {
  Stream stream;
  stream.version = 2;
  stream.maxSubframes = 8;  // k = 3, w = 2
  stream.variableSubframes = 1;
  Bits bits;
  // With F = 2048 the codes are shifts: 01 gives 2048 >> 1 = 1024 for the previous frame, 10 gives
  // 2048 >> 2 = 512 for the current one. The first lands in entry 0 and the second in entry 1,
  // with a count of 1.
  bits.Put("01").Put("10");  // previous F/2, current F/4
  auto setup = [](WmaDecoder* d) { d->syntax.frameHeaderState = 2; };
  Outcome o = ExpectResumable(stream, setup, ReadHeader, HeaderState, bits, "v2 first frame");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(std::vector<int64_t>(o.state.begin() + 11, o.state.begin() + 15),
            (std::vector<int64_t>{1, 0, 1024, 512}));
  // N = 4 (w = 2, S = 512): F >> 3 is below S.
  stream.maxSubframes = 4;
  Bits small;
  // Code 11 asks for 2048 >> 3 = 256, while the smallest size for N = 4 is 2048 / 4 = 512. The
  // two-bit field can express a shift that the stream doesn't allow, so the range has to be
  // checked after reading.
  small.Put("11").Put("00");
  EXPECT_EQ(RunParser(stream, setup, ReadHeader, HeaderState, small.bits(), {}).result, WMA_E_CORRUPT);
  stream.maxSubframes = 1;
  EXPECT_EQ(RunParser(stream, setup, ReadHeader, HeaderState, small.bits(), {}).result, WMA_E_CORRUPT)
      << "variable sizes with N below 2";
}

TEST(WmaFrameHeader, BadLayoutsAreCorrupt) {
  Stream stream;
  stream.maxSubframes = 16;
  auto setup = [](WmaDecoder* d) { d->syntax.frameHeaderState = 1; };
  // Channel 0 takes F/2, channel 1 then F, channel 0 then F: past the frame.
  Bits bits;
  // Channel 0 reaches 1024, then channel 1, still at 0, is alone behind and takes 2048. Channel 0
  // is now the one behind, and another 2048 would bring it to 3072 of 2048 samples.
  bits.Put("0").Put("10").Put("100");  // not shared; mask 10: channel 0; code 1 + 00: F/2
  bits.Put("0").Put("0");              // channel 1 alone: F; channel 0 alone: F
  Outcome o = RunParser(stream, setup, ReadHeader, HeaderState, bits.bits(), {});
  EXPECT_EQ(o.result, WMA_E_CORRUPT);
  Bits none;
  // A step without a channel would move no fill position, so the layout could never advance
  // towards the end of the frame.
  none.Put("0").Put("00");  // mask bits 00: a step that lists no channel
  o = RunParser(stream, setup, ReadHeader, HeaderState, none.bits(), {});
  EXPECT_EQ(o.result, WMA_E_CORRUPT);
}

// Channel groups.
std::vector<int64_t> GroupState(WmaDecoder* d) {
  const WmaCore* core = d->core;
  // The state holds two leading values, then for each group five fields, one member slot per
  // allocated channel, 28 band flags, the n(n - 1)/2 angles and the n * n matrix. For the first
  // group the channel count is at 2, the fixed flag at 3 and the kind at 4.
  std::vector<int64_t> v = {d->syntax.groupState, core->groupCount};
  // The second limit keeps the walk inside the allocated channels even if a refused partition
  // leaves a larger group count. A valid partition can't exceed it, because a group has at least
  // one member.
  for (uint32_t g = 0; g < core->groupCount && g < core->allocChannels; ++g) {
    const WmaChannelGroup& r = core->groups[g];
    v.push_back(r.channelCount);
    v.push_back(r.fixed);
    v.push_back(r.fixedKind);
    v.push_back(r.pass);
    v.push_back(r.allBands);
    for (uint32_t c = 0; c < core->allocChannels; ++c) v.push_back(r.members[c]);
    for (int b = 0; b < 28; ++b) v.push_back(r.bandOn[b]);
    for (int a = 0; a < r.channelCount * (r.channelCount - 1) / 2; ++a) v.push_back(r.angles[a]);
    for (int i = 0; i < r.channelCount * r.channelCount; ++i) v.push_back(r.matrix[i]);
  }
  return v;
}

int32_t ReadGroups(WmaDecoder* d) { return wma_pro_read_channel_groups(d); }

TEST(WmaChannelGroups, StereoPairWithBandFlags) {
  Stream stream;
  Bits bits;
  bits.Put("0");              // two-pass 0; both join without bits
  bits.Put("0");              // the 45-degree pair
  bits.Put("0").Put("1010");  // not all bands; bands 0..3 of B = 4
  auto setup = [](WmaDecoder* d) { d->core->bandCount = 4; };
  Outcome o = ExpectResumable(stream, setup, ReadGroups, GroupState, bits, "stereo");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[1], 1);  // one group
  EXPECT_EQ(o.state[2], 2);
  EXPECT_EQ(o.state[4], 1);  // kind 1
  // The band flags begin behind two leading values, five group fields and two members: 2 + 5 + 2 =
  // 9.
  std::vector<int64_t> bands(o.state.begin() + 9, o.state.begin() + 13);
  EXPECT_EQ(bands, (std::vector<int64_t>{1, 0, 1, 0}));
  std::vector<int64_t> matrix(o.state.end() - 4, o.state.end());
  // 0x2D400000 is 724/1024 of 1.0, about 0.7071, the sine and cosine of 45 degrees. Only the
  // second entry is negative, which fixes the direction of the rotation.
  EXPECT_EQ(matrix, (std::vector<int64_t>{0x2D400000, -0x2D400000, 0x2D400000, 0x2D400000}));
}

TEST(WmaChannelGroups, SixChannelsInSeveralGroups) {
  Stream stream;
  stream.channels = 6;
  stream.channelMask = 0x3F;
  Bits bits;
  bits.Put("0");
  // The mask shrinks as channels are taken: six bits here, four for the next group, three for the
  // last. Nothing follows to end the list, since the third group uses up the remaining channels.
  bits.Put("110000").Put("1").Put("0");  // channels 0, 1; explicit? 1 then identity 0
  bits.Put("1000");                      // channel 2 alone of four; one member: no transform bits
  bits.Put("111").Put("0");              // channels 3, 4, 5: identity
  auto setup = [](WmaDecoder* d) { d->core->bandCount = 4; };
  Outcome o = ExpectResumable(stream, setup, ReadGroups, GroupState, bits, "six channels");
  EXPECT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[1], 3);
  EXPECT_EQ(o.state[2], 2) << "first group: channels 0 and 1";
}

TEST(WmaChannelGroups, ExplicitRotationAnglesAndSigns) {
  Stream stream;
  stream.channels = 3;
  stream.channelMask = 7;
  Bits bits;
  bits.Put("0").Put("111").Put("1").Put("1");            // three members, explicit
  // Three members have 3 * 2 / 2 = 3 pairs, hence three angles of six bits. A field is stored with
  // 32 added, so 0 means -32, 63 means 31 and 32 means 0. The three sign bits come after all
  // angles.
  bits.Put(0, 6).Put(63, 6).Put(32, 6).Put("101");       // angles -32, 31, 0; signs
  bits.Put("1");                                          // all bands
  auto setup = [](WmaDecoder* d) { d->core->bandCount = 10; };
  Outcome o = ExpectResumable(stream, setup, ReadGroups, GroupState, bits, "explicit");
  ASSERT_EQ(o.result, WMA_OK);
  const size_t angles = 2 + 5 + 3 + 28;
  EXPECT_EQ(std::vector<int64_t>(o.state.begin() + angles, o.state.begin() + angles + 3),
            (std::vector<int64_t>{-32, 31, 0}));
}

TEST(WmaChannelGroups, KindThreeTakesTheDefaultMatrixOfItsSize) {
  Stream stream;
  stream.channels = 3;
  stream.channelMask = 7;
  Bits bits;
  bits.Put("0").Put("111").Put("1").Put("0");  // three members, not identity, the default matrix
  bits.Put("1");                               // all bands
  auto setup = [](WmaDecoder* d) {
    d->core->bandCount = 4;
    // Each run builds its own decoder, so the matrices are made in the setup. A failing ASSERT
    // here leaves only the lambda, and the parser would still be called afterwards.
    ASSERT_EQ(wma_rec_alloc_transform_matrices(d->core), WMA_OK);
    wma_rec_init_transform_matrices(d->core);
  };
  Outcome o = ExpectResumable(stream, setup, ReadGroups, GroupState, bits, "kind 3");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[3], 1);  // fixed
  EXPECT_EQ(o.state[4], 3);  // kind 3
  // The expected values come from a second core put through the same two calls, so this checks
  // that the group takes the size 3 matrix row by row, not that the numbers in it are right.
  WmaCore* reference = WmaCore_create();
  reference->allocChannels = 3;
  ASSERT_EQ(wma_rec_alloc_transform_matrices(reference), WMA_OK);
  wma_rec_init_transform_matrices(reference);
  std::vector<int64_t> want;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) want.push_back(reference->transformMatrices[3][row][col]);
  WmaCore_destroy(reference);
  EXPECT_EQ(std::vector<int64_t>(o.state.end() - 9, o.state.end()), want);
  // Rules out a match between two matrices that were both left at zero.
  EXPECT_NE(want[0], 0);

  // Without the table the opening builds, the group cannot be reconstructed.
  auto bare = [](WmaDecoder* d) { d->core->bandCount = 4; };
  // The bits themselves are well formed, so the result is the general failure and not the one for
  // corrupt data.
  EXPECT_EQ(RunParser(stream, bare, ReadGroups, GroupState, bits.bits(), {}).result, WMA_E_FAIL);
}

TEST(WmaChannelGroups, MalformedPartitionsAreCorrupt) {
  Stream stream;
  stream.channels = 3;
  stream.channelMask = 7;
  auto setup = [](WmaDecoder* d) { d->core->bandCount = 4; };
  Bits empty;
  empty.Put("0").Put("000");  // a group without members
  EXPECT_EQ(RunParser(stream, setup, ReadGroups, GroupState, empty.bits(), {}).result, WMA_E_CORRUPT);
  Bits unended;
  unended.Put("1").Put("111").Put("0").Put("1").Put("1");  // two-pass, every channel taken, then 1: go on
  EXPECT_EQ(RunParser(stream, setup, ReadGroups, GroupState, unended.bits(), {}).result, WMA_E_CORRUPT);
}

// Quantiser step and modifiers.
std::vector<int64_t> StepState(WmaDecoder* d) {
  // Five step and modifier fields come first, then two values for each channel: the modifier at 5
  // and the gain at 6 for channel 0, 7 and 8 for channel 1.
  std::vector<int64_t> v = {d->core->quantStep, d->syntax.stepDirection, d->syntax.stepContinues,
                            d->syntax.modifierChannel, d->syntax.modifierWidth};
  for (uint32_t c = 0; c < d->core->channelCount; ++c) {
    v.push_back(d->channels[c].syntax.quantModifier);
    v.push_back(static_cast<int64_t>(d->channels[c].syntax.modifierGain));
  }
  return v;
}

// The first field is six signed bits. At either end of its range, 31 or -32, five-bit fields
// follow in the same direction until one is not 31. So 100000 11111 00000 is -32 - 31 - 0: from 90
// that leaves 27, from 50 it would be -13, below the lowest step of 1.
TEST(WmaQuantiserStep, EscapesAndTheLowerBound) {
  Stream stream;
  struct Case {
    const char* name;
    const char* bits;
    int32_t start;
    int32_t result;
    int32_t step;
  } cases[] = {
      {"plain", "000101", 90, WMA_OK, 95},
      {"negative", "111110", 90, WMA_OK, 88},
      {"31 then 3", "011111 00011", 90, WMA_OK, 90 + 31 + 3},
      {"-32 -31 then 0", "100000 11111 00000", 90, WMA_OK, 90 - 32 - 31},
      {"-32 -31 below 1", "100000 11111 00000", 50, WMA_E_CORRUPT, 62},
  };
  for (const Case& c : cases) {
    Bits bits;
    bits.Put(c.bits);
    int32_t start = c.start;
    auto setup = [start](WmaDecoder* d) {
      d->core->quantStep = start;
      // The reset belongs in the setup and not in the parse call: a shortage between two fields
      // must resume with the direction and the continue flag kept from before, or the next five
      // bits would be taken for a new first field.
      wma_pro_reset_step(d);
    };
    Outcome o = ExpectResumable(stream, setup, wma_pro_read_step, StepState, bits, c.name);
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.state[0], c.step) << c.name;
  }
}

TEST(WmaQuantiserStep, ModifiersOfWidthZeroAndThree) {
  Stream stream;
  Bits zero;
  // The first three bits give the width of the modifiers. A channel then has a flag, and if it is
  // set, a field of that width holding the modifier minus one. Width 0 has no field, so a set flag
  // means 1.
  zero.Put("000").Put("1").Put("0");
  auto setup = [](WmaDecoder* d) { wma_pro_reset_step(d); };
  Outcome o = ExpectResumable(stream, setup, wma_pro_read_modifiers, StepState, zero, "width 0");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[5], 1);
  EXPECT_EQ(o.state[7], 0);
  EXPECT_EQ(static_cast<uint64_t>(o.state[6]), wma_rec_db_to_fixed(1, 0));
  Bits three;
  // Width 3: 101 is 5 and gives modifier 6, while 000 gives 1 and not 0. A modifier of 0 is
  // expressed only by a clear flag.
  three.Put("011").Put("1").Put("101").Put("1").Put("000");
  o = ExpectResumable(stream, setup, wma_pro_read_modifiers, StepState, three, "width 3");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[5], 6);
  EXPECT_EQ(o.state[7], 1);
}

TEST(WmaValueReaders, TruncatedBinaryAndEscapedIndex) {
  Stream stream;
  Decoder holder(stream, 8);
  WmaDecoder* d = holder.get();
  // tb(5): 00, 01, 10, 110, 111 give 0 .. 4.
  Bits bits;
  // With n = 5 there are 8 - 5 = 3 short codes of two bits. From there on a third bit is read and
  // 3 is taken off: 110 is 6 - 3 = 3. With n = 3 there is one short code, and 10 is 2 - 1 = 1.
  bits.Put("00 01 10 110 111").Put("0 10 11");  // then tb(3): 0, 10, 11
  // The spare bytes give the reader room to look past the last code. These bytes start directly
  // with the payload, without the packet header the harness writes.
  std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 4, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits.bits()[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  WmaBitReader side;
  wma_dec_init_bit_reader(&side, nullptr);
  ASSERT_EQ(wma_bits_load_packet(&side, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 1, 3), WMA_OK);
  for (uint32_t want = 0; want < 5; ++want) {
    uint32_t v = 99;
    ASSERT_EQ(wma_val_read_truncated(&side, 5, &v), WMA_OK);
    EXPECT_EQ(v, want);
  }
  for (uint32_t want = 0; want < 3; ++want) {
    uint32_t v = 99;
    ASSERT_EQ(wma_val_read_truncated(&side, 3, &v), WMA_OK);
    EXPECT_EQ(v, want);
  }
  uint32_t v = 99;
  // One possible value needs no bits, but the output must still be written: 99 has to become 0.
  EXPECT_EQ(wma_val_read_truncated(&side, 1, &v), WMA_OK);
  EXPECT_EQ(v, 0u);

  // Index over 20 values, window start 3, escape position 10, code symbols
  // 0 (window), 1 .. 10, 11 (escape): 1 bit of extra low bits.
  std::vector<WmaHuffCode> list;
  // Four codes of three bits and eight of four fill the code space exactly: 4/8 + 8/16 = 1.
  for (uint16_t s = 0; s < 12; ++s) list.push_back({s, static_cast<uint8_t>(s < 4 ? 3 : 4)});
  Code code(list);
  ASSERT_TRUE(code.built);
  // A window of 3 gives a base of 2. Symbol 0 stands for the coarse values 0 to 2, symbols 1 to 8
  // for 3 to 10, and symbol 9 escapes to 11 to 19. The coarse value is then shifted left by one
  // and the low bit added.
  WmaValueCode desc{20, 3, 10, 1, code.table.data()};
  Bits idx;
  code.Write(idx, 0);
  idx.Put("10").Put("1");       // tb(3) = 1, low bit 1: (1 << 1) | 1 = 3
  code.Write(idx, 5);
  idx.Put("0");                 // base 2 + 5 = 7: 14
  code.Write(idx, 9);           // b + 1 - base = 9: escape
  // Nine coarse values remain above 10, so tb(9) has 16 - 9 = 7 short codes of three bits. 111 is
  // not one of them, a fourth bit is read, and 14 - 7 = 7 gives 11 + 7 = 18.
  idx.Put("1110").Put("0");     // b + 1 + tb(9) of 1110 (7): 18, low bit 0: 36
  std::vector<uint8_t> ib((idx.size() + 7) / 8 + 4, 0);
  for (size_t i = 0; i < idx.size(); ++i)
    if (idx.bits()[i]) ib[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  WmaBitReader side2;
  wma_dec_init_bit_reader(&side2, nullptr);
  ASSERT_EQ(wma_bits_load_packet(&side2, ib.data(), static_cast<int32_t>(ib.size()), 1, 1, 3), WMA_OK);
  const uint32_t want[] = {3, 14, 36};
  for (uint32_t w : want) {
    ASSERT_EQ(wma_val_read_index(&side2, &v, &desc), WMA_OK);
    EXPECT_EQ(v, w);
  }
  (void)d;
}

TEST(WmaValueReaders, IndexWithRawEscapeFields) {
  std::vector<WmaHuffCode> list;
  for (uint16_t s = 0; s < 12; ++s) list.push_back({s, static_cast<uint8_t>(s < 4 ? 3 : 4)});
  Code code(list);
  Bits bits;
  code.Write(bits, 0);
  // In this form symbol 0 is followed by the value itself, which isn't held to the window of 3: 21
  // is returned as it stands.
  bits.Put(21, 5);           // symbol 0: a 5-bit value
  code.Write(bits, 9);
  bits.Put(13, 4);           // the escape: b + 1 + 13
  code.Write(bits, 4);       // base 2 + 4
  std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 4, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits.bits()[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  WmaBitReader side;
  wma_dec_init_bit_reader(&side, nullptr);
  ASSERT_EQ(wma_bits_load_packet(&side, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 1, 3), WMA_OK);
  const uint32_t want[] = {21, 24, 6};
  for (uint32_t w : want) {
    uint32_t v = 0;
    ASSERT_EQ(wma_val_read_index_raw(&side, &v, 40, 3, 10, 0, code.table.data(), 5, 4), WMA_OK);
    EXPECT_EQ(v, w);
  }
}

TEST(WmaChannelGroups, PiecesReadOneGroup) {
  Stream stream;
  Decoder holder(stream, 8);
  WmaDecoder* d = holder.get();
  d->core->bandCount = 4;
  // The three pieces are called one by one here, so the test sets the group index and the number
  // of channels left itself. With two left, both join without mask bits, and the six bits are one
  // for the kind, one for all bands and four band flags.
  d->syntax.groupIndex = 0;
  d->syntax.groupsRemaining = 2;
  Bits bits;
  bits.Put("0").Put("0 1010");
  std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits.bits()[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  d->core->reservoir = 0;
  wma_dec_init_bit_reader(&d->reader, d);
  ASSERT_EQ(wma_bits_load_packet(&d->reader, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 1, 3), WMA_OK);
  ASSERT_EQ(wma_pro_read_group_members(d), WMA_OK);
  ASSERT_EQ(wma_pro_read_group_kind(d), WMA_OK);
  ASSERT_EQ(wma_pro_read_band_flags(d), WMA_OK);
  const WmaChannelGroup& g = d->core->groups[0];
  EXPECT_EQ(g.channelCount, 2);
  EXPECT_EQ(g.fixedKind, 1u);
  EXPECT_EQ(g.bandOn[0], 1u);
  EXPECT_EQ(g.bandOn[1], 0u);
  EXPECT_EQ(g.bandOn[2], 1u);
  EXPECT_EQ(d->reader.bitsConsumed, 6u);
}

// Scale factors.
std::vector<int64_t> SfState(WmaDecoder* d) {
  // Three position fields come first, then 32 values for each channel: 28 scale factors, the
  // maximum, the step, the valid flag and the envelope flag. Band b of channel 0 is at 3 + b and
  // its maximum at 31.
  std::vector<int64_t> v = {d->syntax.sfChannel, d->syntax.sfBand, d->syntax.sfPosition};
  for (uint32_t c = 0; c < d->core->channelCount; ++c) {
    const WmaChannel& ch = d->channels[c];
    for (int b = 0; b < 28; ++b) v.push_back(ch.syntax.scaleFactors[b]);
    v.push_back(ch.maxScaleFactor);
    v.push_back(ch.syntax.sfStep);
    v.push_back(ch.syntax.sfValid);
    v.push_back(ch.geometry.layouts[0].newEnvelope);
  }
  return v;
}

// Scale-factor difference code: symbol s means s - 60.
Code SfCode() {
  // The lengths 1, 2, 3, 4, 5, 6, 6 form a complete prefix code. Symbol 60 means no change, 62 is
  // +2 and 57 is -3.
  return Code({{60, 1}, {61, 2}, {59, 3}, {62, 4}, {57, 5}, {58, 6}, {63, 6}});
}

TEST(WmaScaleFactors, Version1HuffmanDeltas) {
  // Static storage lets the setup lambda use the code without capturing it, and keeps the table
  // alive while decoders hold a pointer into it.
  static Code code = SfCode();
  ASSERT_TRUE(code.built);
  Stream stream;
  stream.version = 1;
  stream.channels = 1;
  stream.channelMask = 4;
  Bits bits;
  // The first band is five plain bits plus 10: 22 + 10 = 32. The differences 0, +2 and -3 then
  // give 32, 34 and 31, so the maximum is 34 and not the last value.
  bits.Put("10110");
  code.Write(bits, 60);
  code.Write(bits, 62);
  code.Write(bits, 57);
  auto setup = [](WmaDecoder* d) {
    d->core->bandCount = 4;
    d->syntax.sfCodeV12 = code.table.data();
    d->channels[0].coded = 1;
    d->channels[0].geometry.layouts[0].newEnvelope = 1;
  };
  Outcome o = ExpectResumable(stream, setup, wma_sf_read_scale_factors, SfState, bits, "v1");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(std::vector<int64_t>(o.state.begin() + 3, o.state.begin() + 7), (std::vector<int64_t>{32, 32, 34, 31}));
  EXPECT_EQ(o.state[3 + 28], 34);
}

TEST(WmaScaleFactors, FirstBandOfVersions2And3AndUncodedChannels) {
  static Code code = SfCode();
  Stream v2;
  v2.version = 2;
  v2.channels = 1;
  Bits bits;
  code.Write(bits, 60);
  auto setup2 = [](WmaDecoder* d) {
    d->core->bandCount = 1;
    d->syntax.sfCodeV12 = code.table.data();
    d->channels[0].coded = 1;
    d->channels[0].geometry.layouts[0].newEnvelope = 1;
  };
  // In version 2 the first band is a difference too, taken from 36, so symbol 60 gives 36 itself.
  EXPECT_EQ(RunParser(v2, setup2, wma_sf_read_scale_factors, SfState, bits.bits(), {}).state[3], 36);
  // An uncoded version-2 channel with a new envelope: all zeros, nothing read.
  auto uncoded = [](WmaDecoder* d) {
    d->core->bandCount = 3;
    // A leftover value is planted in band 1, so a zero there shows that the channel was cleared
    // and not just skipped.
    d->channels[0].syntax.scaleFactors[1] = 9;
    d->channels[0].geometry.layouts[0].newEnvelope = 1;
  };
  Outcome o = RunParser(v2, uncoded, wma_sf_read_scale_factors, SfState, {}, {});
  EXPECT_EQ(o.state[4], 0);
  EXPECT_EQ(o.consumed, 0u);
  // Version 3, first subframe (flag without bits), step code 10: step 3,
  // first symbol 61: 45 / 3 + 1.
  Stream v3;
  v3.channels = 1;
  Bits b3;
  b3.Put("10");
  code.Write(b3, 61);
  // Neither the coded flag nor the envelope flag is set here, yet version 3 reads the factors: in
  // the first subframe the new envelope is implied.
  auto setup3 = [](WmaDecoder* d) {
    d->core->bandCount = 1;
    d->syntax.sfCodeV3 = code.table.data();
  };
  o = ExpectResumable(v3, setup3, wma_sf_read_scale_factors, SfState, b3, "v3 first");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.state[3], 16);
}

TEST(WmaScaleFactors, Version3RunLevelDeltas) {
  // Delta code: 0 escape, 1 to the end, 2 and 3 (run, level) (1, 2), (0, 1).
  static Code code({{0, 2}, {1, 2}, {2, 2}, {3, 2}});
  // Symbols 2 and up index these tables at symbol - 2, so symbol 2 is run 1, level 2.
  static const int32_t runs[] = {1, 0}, levels[] = {2, 1};
  Stream v3;
  v3.channels = 1;
  Bits bits;
  bits.Put("1");                        // new envelope (second subframe)
  code.Write(bits, 0);
  // The run counts the bands left unchanged before the level applies. Run 3 from band 0 puts +5 on
  // band 3, and reading goes on at band 4; run 1 then skips band 4 and puts -2 on band 5.
  bits.Put("00000101 00011 1");         // escape: level 5, run 3, positive
  code.Write(bits, 2);
  bits.Put("0");                        // run 1, level -2
  code.Write(bits, 1);                  // to the last band
  auto setup = [](WmaDecoder* d) {
    d->core->bandCount = 8;
    d->syntax.sfDeltaCode = code.table.data();
    d->syntax.sfDeltaRuns = runs;
    d->syntax.sfDeltaLevels = levels;
    d->syntax.sfDeltaCount = 2;
    WmaChannel& ch = d->channels[0];
    ch.subframeIndex = 1;
    ch.syntax.sfValid = 1;
    // The differences are added to these saved factors, which count because the valid flag is set.
    // Rising values make a level placed on the wrong band show up.
    for (int b = 0; b < 8; ++b) ch.syntax.savedScaleFactors[b] = 10 + b;
  };
  Outcome o = ExpectResumable(v3, setup, wma_sf_read_scale_factors, SfState, bits, "deltas");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(std::vector<int64_t>(o.state.begin() + 3, o.state.begin() + 11),
            (std::vector<int64_t>{10, 11, 12, 13 + 5, 14, 15 - 2, 16, 17}));
}

TEST(WmaScaleFactors, LpcCodes) {
  Stream v2;
  v2.version = 2;
  v2.channels = 1;
  Bits bits;
  // Ten codes of mixed widths: one of 3 bits, seven of 4 and two of 3, together 3 + 28 + 6 = 37
  // bits.
  bits.Put(5, 3).Put(1, 4).Put(2, 4).Put(3, 4).Put(4, 4).Put(5, 4).Put(6, 4).Put(7, 4).Put(1, 3).Put(2, 3);
  auto setup = [](WmaDecoder* d) {
    d->channels[0].coded = 1;
    d->channels[0].geometry.layouts[0].newEnvelope = 1;
  };
  auto snapshot = [](WmaDecoder* d) {
    std::vector<int64_t> v = {d->syntax.sfChannel, d->syntax.lpcIndex};
    for (uint8_t c : d->channels[0].syntax.lpcCodes) v.push_back(c);
    return v;
  };
  Outcome o = ExpectResumable(v2, setup, wma_env_read_lpc, snapshot, bits, "lpc");
  ASSERT_EQ(o.result, WMA_OK);
  EXPECT_EQ(o.consumed, 37u);
  EXPECT_EQ(std::vector<int64_t>(o.state.begin() + 2, o.state.end()),
            (std::vector<int64_t>{5, 1, 2, 3, 4, 5, 6, 7, 1, 2}));
}

}  // namespace
