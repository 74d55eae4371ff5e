// WMA Voice bit fields, spectral-pair dequantisation and excitation routines:
// the reader's bounded fields and step tables, the split vector quantisers
// over synthetic codebooks, stabilisation, pitch lags, pulses, the noise
// offset and the adaptive interpolators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "wma_result.h"
#include "wma_wmsp_bits.h"
#include "wma_wmsp_excitation.h"

namespace {

// Most significant bit first, as the voice frames are written.
class VoiceBitWriter {
 public:
  // Appends a zero byte whenever the count sits on a byte boundary, then ORs in only the set bits,
  // so a field may straddle bytes. Only the low `bits` bits of the value are written, and a width
  // of zero writes nothing.
  void Put(uint32_t value, int bits) {
    for (int b = bits - 1; b >= 0; --b) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> b) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  // Spaces only separate groups for the eye; a '1' writes a one and every other character writes a
  // zero.
  void PutString(const char* bits) {
    for (; *bits != 0; ++bits) {
      if (*bits != ' ') Put(*bits == '1', 1);
    }
  }
  // Pads a copy, so the writer can go on appending, and bits() still gives the count without the
  // padding.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b = bytes_;
    b.resize(b.size() + 8, 0);  // room for the reader's whole-byte loads
    return b;
  }
  // Tests pass this as the reader's limit, which makes a code end exactly at the limit although
  // padded bytes follow it.
  int32_t bits() const { return bits_; }

 private:
  std::vector<uint8_t> bytes_;
  int32_t bits_ = 0;
};

// The frame decoder's frame-type step table: seven groups of four, the
// fourth entry of each of the first six sending two more bits to the next.
std::vector<uint16_t> FrameTypeTable() {
  std::vector<uint16_t> t;
  for (int g = 0; g < 6; ++g) {
    for (int i = 0; i < 3; ++i) t.push_back(static_cast<uint16_t>(0x8000 + 3 * g + i));
    // Not a leaf, since bit 15 is clear. For the bits 11 01, the first pair picks entry 3 of group
    // 0, which leads to group 1, where the second pair picks entry 1: 0x8000 + 3 * 1 + 1, symbol
    // 4.
    t.push_back(0x2001);
  }
  for (int s = 18; s <= 21; ++s) t.push_back(static_cast<uint16_t>(0x8000 + s));
  return t;
}

TEST(WmaVoiceBits, ReadsFieldsAtAnyBit) {
  const uint8_t buffer[] = {0xA5, 0x3C, 0xF0, 0x0F, 0x81, 0x00, 0x00, 0x00};
  EXPECT_EQ(wma_wmsp_read_bits(buffer, 0, 8), 0xA5u);
  EXPECT_EQ(wma_wmsp_read_bits(buffer, 4, 8), 0x53u);
  EXPECT_EQ(wma_wmsp_read_bits(buffer, 1, 3), 0x2u);
  // Starting at bit 3, a full 32-bit field ends in the fifth byte, so a reader that gathers only
  // four bytes would lose the last three bits.
  EXPECT_EQ(wma_wmsp_read_bits(buffer, 3, 32), 0x29E7807Cu);
  EXPECT_EQ(wma_wmsp_read_bits(buffer, 0, 40), 0xA53CF00Fu);  // clamped to 32
  EXPECT_EQ(wma_wmsp_read_bits(buffer, 5, 0), 0u);
  EXPECT_EQ(wma_wmsp_read_bits(buffer, 5, -3), 0u);
}

// The width is the number of bits that can index n distinct values: 256 values fit in 8 bits, 257
// need 9, and a count of one or less needs none.
TEST(WmaVoiceBits, BitsNeeded) {
  const int32_t cases[][2] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}};
  for (const auto& c : cases) EXPECT_EQ(wma_wmsp_bits_needed(c[0]), c[1]) << "n " << c[0];
}

TEST(WmaVoiceBits, BoundedFields) {
  struct Case {
    const char* name;
    uint16_t min;
    int16_t max;
    int32_t count;
    int32_t limit;
    int32_t result;
    int32_t advance;
    // Expected outputs; 0xEEEE means the reader must leave that element untouched.
    uint16_t first, second;
  };
  // Bits: 101 110 ...
  const Case cases[] = {
      {"min = max reads nothing", 7, 7, 2, 0, WMA_OK, 0, 7, 7},
      {"plain 3-bit fields from 2", 2, 9, 2, 6, WMA_OK, 6, 7, 8},
      {"fields above max are clamped", 0, 5, 2, 6, WMA_OK, 6, 5, 5},
      {"not enough bits reads nothing", 0, 7, 2, 5, WMA_E_NEED_INPUT, 0, 0xEEEE, 0xEEEE},
      {"max below min - 1", 5, 3, 1, 64, WMA_E_CORRUPT, 0, 0xEEEE, 0xEEEE},
      {"max = min - 1 is an empty range", 5, 4, 1, 64, WMA_OK, 0, 4, 0xEEEE},
  };
  VoiceBitWriter w;
  w.PutString("101 110 000");
  std::vector<uint8_t> bytes = w.Bytes();
  for (const Case& c : cases) {
    uint16_t out[2] = {0xEEEE, 0xEEEE};
    int32_t pos = 0;
    EXPECT_EQ(wma_wmsp_read_fields(bytes.data(), &pos, c.limit, out, c.min, c.max, c.count), c.result) << c.name;
    EXPECT_EQ(pos, c.advance) << c.name;
    EXPECT_EQ(out[0], c.first) << c.name;
    if (c.count > 1) {
      EXPECT_EQ(out[1], c.second) << c.name;
    }
  }
}

TEST(WmaVoiceBits, FrameTypeCodes) {
  std::vector<uint16_t> table = FrameTypeTable();
  struct Case {
    const char* bits;
    uint16_t symbol;
  };
  // The longest codes take seven pairs, 14 bits, which stays below the eight steps the calls
  // allow, so the step limit does not affect these cases.
  const Case cases[] = {{"00", 0}, {"01", 1}, {"10", 2}, {"11 01", 4}, {"11 11 10", 8},
                        {"11 11 11 11 11 11 00", 18}, {"11 11 11 11 11 11 11", 21}};
  for (const Case& c : cases) {
    VoiceBitWriter w;
    w.PutString(c.bits);
    std::vector<uint8_t> bytes = w.Bytes();
    int32_t pos = 0;
    uint16_t symbol = 0xFFFF;
    ASSERT_EQ(wma_wmsp_read_vlc(table.data(), 8, &symbol, bytes.data(), &pos, w.bits()), WMA_OK) << c.bits;
    EXPECT_EQ(symbol, c.symbol) << c.bits;
    EXPECT_EQ(pos, w.bits()) << c.bits;
    // One bit short: the walk stops asking for more, keeping its advances.
    pos = 0;
    EXPECT_EQ(wma_wmsp_read_vlc(table.data(), 8, &symbol, bytes.data(), &pos, w.bits() - 1), WMA_E_NEED_INPUT)
        << c.bits;
    // The last pair is incomplete and is not consumed, while the earlier pairs stay consumed: a
    // 14-bit code with a limit of 13 stops at 12. This differs from the bounded fields, which
    // leave the position unchanged when bits are short.
    EXPECT_EQ(pos, w.bits() - 2) << c.bits;
  }
  // The last allowed step takes the entry it lands on as a leaf.
  VoiceBitWriter w;
  w.PutString("11 11");
  std::vector<uint8_t> bytes = w.Bytes();
  int32_t pos = 0;
  uint16_t symbol = 0;
  ASSERT_EQ(wma_wmsp_read_vlc(table.data(), 2, &symbol, bytes.data(), &pos, 4), WMA_OK);
  EXPECT_EQ(symbol, 1);  // 0x2001 AND 0xFFF
}

TEST(WmaVoiceBits, CopyBits) {
  uint8_t source[16];
  for (int i = 0; i < 16; ++i) source[i] = static_cast<uint8_t>(i * 37 + 11);
  // Each row is source bit, destination bit and count. The rows mix aligned and unaligned starts,
  // a single bit, a run that ends on a byte boundary (5 + 3) and one that crosses many bytes with
  // different shifts on each side (13 to 9, 70 bits).
  const int32_t cases[][3] = {{0, 0, 64}, {3, 0, 29}, {0, 5, 40}, {7, 3, 1}, {13, 9, 70}, {5, 5, 3}};
  for (const auto& c : cases) {
    uint8_t dest[20];
    // A known non-zero pattern lets the check below tell kept leading bits from cleared ones.
    std::memset(dest, 0x5A, sizeof dest);
    wma_wmsp_copy_bits(source, c[0], dest, c[1], c[2]);
    for (int32_t b = 0; b < c[2]; ++b)
      ASSERT_EQ(wma_wmsp_read_bits(dest, c[1] + b, 1), wma_wmsp_read_bits(source, c[0] + b, 1))
          << "copy " << c[0] << "->" << c[1] << " n " << c[2] << " bit " << b;
    // The bits before the start are kept.
    uint8_t keep[2] = {0x5A, 0x5A};
    EXPECT_EQ(wma_wmsp_read_bits(dest, 0, c[1]), wma_wmsp_read_bits(keep, 0, c[1]));
  }
  // A count of zero must leave the destination alone even when both bit positions are unaligned.
  uint8_t dest[4] = {1, 2, 3, 4};
  wma_wmsp_copy_bits(source, 3, dest, 5, 0);
  EXPECT_EQ(dest[0], 1);
  EXPECT_EQ(dest[1], 2);
}

// Synthetic byte codebooks for every group of both orders.
class VoiceLsfBooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the sizes below are computed from the stage counts, codeword counts and
    // dimensions it fills in.
    wma_wmsp_lsf_layouts(&books_);
    WmaVoiceSplitVqGroup* groups[] = {&books_.lsf10, &books_.lsf10Residual, &books_.lsf16[0], &books_.lsf16[1],
                                      &books_.lsf16[2], &books_.lsf16Residual[0], &books_.lsf16Residual[1],
                                      &books_.lsf16Residual[2]};
    for (int g = 0; g < 8; ++g) {
      size_t size = 0;
      // The stages of a group lie one after another in a single codebook, each taking codewords *
      // dimension bytes.
      for (int s = 0; s < groups[g]->stages; ++s) size += groups[g]->codewords[s] * groups[g]->dimension;
      codebooks_[g].resize(size);
      // The odd step of 97 runs through all 256 byte values before repeating, and the group number
      // shifts the start, so a wrong row, stage or group is likely to give a different value.
      for (size_t i = 0; i < size; ++i) codebooks_[g][i] = static_cast<uint8_t>((i * 97 + g * 31 + 5) & 0xFF);
      groups[g]->codebook = codebooks_[g].data();
    }
    for (int t = 0; t < 4; ++t) {
      int order = t < 2 ? 10 : 16;
      // 32 rows for the 5-bit index, each holding `order` weights for the first vector followed by
      // `order` for the second.
      interp_[t].resize(32 * 2 * order);
      for (size_t i = 0; i < interp_[t].size(); ++i) interp_[t][i] = static_cast<uint16_t>((i * 2654435761u >> 7) & 0xFFFF);
    }
    books_.interp10[0] = interp_[0].data();
    books_.interp10[1] = interp_[1].data();
    books_.interp16[0] = interp_[2].data();
    books_.interp16[1] = interp_[3].data();
  }

  // The group's value j for the given stage indices, in double precision.
  static double GroupValue(const WmaVoiceSplitVqGroup& g, const uint16_t* indices, int stages, int j) {
    double v = 0;
    const uint8_t* book = g.codebook;
    for (int s = 0; s < stages; ++s) {
      // Every stage contributes its own scaled byte plus its own offset, so the stages add up; the
      // book pointer then skips the whole stage, not just the chosen codeword.
      v += static_cast<double>(g.scale[s]) * book[indices[s] * g.dimension + j] + g.offset[s];
      book += g.codewords[s] * g.dimension;
    }
    return v;
  }

  // Holds raw pointers into the vectors below, so resizing one of those after SetUp would leave
  // its pointer dangling.
  WmaVoiceLsfBooks books_;
  std::vector<uint8_t> codebooks_[8];
  std::vector<uint16_t> interp_[4];
};

TEST_F(VoiceLsfBooks, WholeVectors) {
  const uint16_t i10[4] = {201, 37, 30, 1};
  VoiceBitWriter w;
  for (int s = 0; s < 4; ++s) w.Put(i10[s], books_.lsf10.bits[s]);
  const uint16_t i16[5] = {255, 63, 100, 2, 77};
  // Widths are 8, 6, 7, 6 and 7 bits, 34 in all. The order 16 vector follows the order 10 one in
  // the same stream, so its decoding starts from the position the first call left, 24.
  for (int s = 0; s < 5; ++s) w.Put(i16[s], s == 0 ? 8 : s == 2 || s == 4 ? 7 : 6);
  std::vector<uint8_t> bytes = w.Bytes();
  int32_t pos = 0;
  float out10[10], out16[16];
  ASSERT_EQ(wma_wmsp_decode_lsf10_frame(&books_, bytes.data(), &pos, out10), WMA_OK);
  EXPECT_EQ(pos, 24);
  for (int j = 0; j < 10; ++j) EXPECT_NEAR(out10[j], GroupValue(books_.lsf10, i10, 4, j), 1e-6) << j;
  ASSERT_EQ(wma_wmsp_decode_lsf16_frame(&books_, bytes.data(), &pos, out16), WMA_OK);
  EXPECT_EQ(pos, 24 + 34);
  // The five indices are split among three groups: two stages for values 0 to 4, two for 5 to 9,
  // and a single stage for 10 to 15.
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(out16[j], GroupValue(books_.lsf16[0], i16, 2, j), 1e-6) << j;
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(out16[5 + j], GroupValue(books_.lsf16[1], i16 + 2, 2, j), 1e-6) << j;
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(out16[10 + j], GroupValue(books_.lsf16[2], i16 + 4, 1, j), 1e-6) << j;
}

// Each decoder has to reject a stage count that differs from the layout it expects before it takes
// any bits, which is why the shared position is still 0 at the end. The changes stay in this test
// because each test gets a fresh fixture.
TEST_F(VoiceLsfBooks, InconsistentLayoutsAreRefused) {
  uint8_t bytes[16] = {};
  int32_t pos = 0;
  float out[32], pair[32], a[16] = {}, b[16] = {};
  books_.lsf10.stages = 3;
  EXPECT_EQ(wma_wmsp_decode_lsf10_frame(&books_, bytes, &pos, out), WMA_E_FAIL);
  books_.lsf16[2].stages = 2;
  EXPECT_EQ(wma_wmsp_decode_lsf16_frame(&books_, bytes, &pos, out), WMA_E_FAIL);
  books_.lsf16Residual[0].stages = 3;
  EXPECT_EQ(wma_wmsp_decode_lsf16_interp(&books_, bytes, &pos, a, b, pair, out, 0), WMA_E_FAIL);
  EXPECT_EQ(pos, 0);
}

TEST_F(VoiceLsfBooks, InterpolatedPairs) {
  float a[16], b[16];
  for (int k = 0; k < 16; ++k) {
    a[k] = 0.02f * (k + 1);
    // A different slope and an offset keep b apart from a in every element, so swapping the two
    // inputs would show.
    b[k] = 0.021f * (k + 1) + 0.003f;
  }
  for (int selector = 0; selector < 2; ++selector) {
    const uint16_t r10[3] = {100, 5, 63};
    const uint16_t r16[3] = {0, 127, 64};
    VoiceBitWriter w;
    w.Put(17, 5);
    w.Put(r10[0], 7);
    w.Put(r10[1], 6);
    w.Put(r10[2], 6);
    w.Put(31, 5);
    for (int s = 0; s < 3; ++s) w.Put(r16[s], 7);
    std::vector<uint8_t> bytes = w.Bytes();
    int32_t pos = 0;
    float pair[32], residual[32];
    ASSERT_EQ(wma_wmsp_decode_lsf10_interp(&books_, bytes.data(), &pos, a, b, pair, residual, selector, 0), WMA_OK);
    EXPECT_EQ(pos, 24);
    // Scale and offset turn a 16-bit table entry into a weight. With selector 0 the weight runs
    // from about -1.64 at entry 0 to about 2.90 at 65535, so the result may lie beyond a or b and
    // not only between them.
    const double scale10 = selector ? 6.55445765e-05 : 6.92575923e-05;
    const double offset10 = selector ? -1.72102475 : -1.63584578;
    const uint16_t* row = books_.interp10[selector] + 17 * 20;
    for (int k = 0; k < 10; ++k) {
      double w1 = row[k] * scale10 + offset10, w2 = row[10 + k] * scale10 + offset10;
      EXPECT_NEAR(pair[k], w1 * b[k] + (1 - w1) * a[k], 1e-5) << "order 10 first " << k;
      EXPECT_NEAR(pair[10 + k], w2 * b[k] + (1 - w2) * a[k], 1e-5) << "order 10 second " << k;
    }
    // One order 10 residual codeword spans 20 values, both vectors at once, and the sum takes all
    // three stages.
    for (int j = 0; j < 20; ++j)
      EXPECT_NEAR(residual[j], GroupValue(books_.lsf10Residual, r10, 3, j), 1e-6) << "residual " << j;
    ASSERT_EQ(wma_wmsp_decode_lsf16_interp(&books_, bytes.data(), &pos, a, b, pair, residual, selector), WMA_OK);
    EXPECT_EQ(pos, 24 + 26);
    const double scale16 = selector ? 5.21555376e-05 : 4.10368593e-05;
    const double offset16 = selector ? -1.38490605 : -0.761226654;
    // Index 31 selects the last row, entries 992 to 1023 of 1024, which checks the end of the
    // table.
    row = books_.interp16[selector] + 31 * 32;
    for (int k = 0; k < 16; ++k) {
      double w1 = row[k] * scale16 + offset16, w2 = row[16 + k] * scale16 + offset16;
      EXPECT_NEAR(pair[k], w1 * b[k] + (1 - w1) * a[k], 1e-5) << "order 16 first " << k;
      EXPECT_NEAR(pair[16 + k], w2 * b[k] + (1 - w2) * a[k], 1e-5) << "order 16 second " << k;
    }
    // For order 16 each residual group has one stage with its own index and writes from its own
    // `first` position.
    for (int g = 0; g < 3; ++g) {
      const WmaVoiceSplitVqGroup& grp = books_.lsf16Residual[g];
      for (int j = 0; j < grp.dimension; ++j)
        EXPECT_NEAR(residual[grp.first + j], GroupValue(grp, &r16[g], 1, j), 1e-6) << "group " << g << " " << j;
    }
  }
  // The stage option 2 reads two residual stages: 5 + 13 bits.
  VoiceBitWriter w;
  w.Put(3, 5);
  w.Put(9, 7);
  w.Put(4, 6);
  std::vector<uint8_t> bytes = w.Bytes();
  int32_t pos = 0;
  float pair[20], residual[20];
  ASSERT_EQ(wma_wmsp_decode_lsf10_interp(&books_, bytes.data(), &pos, a, b, pair, residual, 0, 2), WMA_OK);
  EXPECT_EQ(pos, 18);
  const uint16_t two[2] = {9, 4};
  EXPECT_NEAR(residual[7], GroupValue(books_.lsf10Residual, two, 2, 7), 1e-6);
}

TEST(WmaVoiceLsf, StabilisationAt8kHz) {
  // Bounds 6 Hz, 50 Hz spacing and 3994 Hz at 8000 Hz.
  float v[10] = {0, 0, 0.1f, 0.1f, 0.2f, 0.25f, 0.3f, 0.35f, 0.4f, 0.45f};
  wma_wmsp_stabilise_lsf(v, 8000, 10);
  // Both leading zeros are moved: the first to the lower bound of 6 Hz, the second 50 Hz above it.
  // The value at 0.1 (800 Hz) already has room and stays, while its duplicate is pushed to 850 Hz.
  EXPECT_NEAR(v[0] * 8000, 6, 1e-3);
  EXPECT_NEAR(v[1] * 8000, 56, 1e-3);
  EXPECT_NEAR(v[2], 0.1f, 1e-7);
  EXPECT_NEAR(v[3] - v[2], 0.00625, 1e-6);
  for (int k = 1; k < 10; ++k) EXPECT_GE(v[k] - v[k - 1], 0.00625f - 1e-6f) << k;
  // A last value above 0.49925 is pulled below its neighbour: re-sorted.
  float w[3] = {0.1f, 0.4995f, 0.6f};
  wma_wmsp_stabilise_lsf(w, 8000, 3);
  EXPECT_NEAR(w[0], 0.1f, 1e-7);
  // The input 0.6 is cut to 3994 Hz, below its neighbour at 3996 Hz, so sorting puts it in the
  // middle. The spacing is not applied again afterwards: the two end 2 Hz apart.
  EXPECT_NEAR(w[1] * 8000, 3994, 1e-2);
  EXPECT_NEAR(w[2], 0.4995f, 1e-6);
  // Counts are clamped to 1..16.
  float one[1] = {0};
  wma_wmsp_stabilise_lsf(one, 16000, 0);
  // A count of 0 is handled as 1. The lower bound is a fraction of the sample rate, so it is the
  // same 0.00075 here, which is 12 Hz at 16000 Hz.
  EXPECT_NEAR(one[0], 0.00075f, 1e-8);
}

// The lag resolution coarsens at each breakpoint. Quarter steps from 20 to 50 use (50 - 20) * 4 =
// 120 indices, half steps to 88 use 76 more and reach 196, and whole steps to 147 end at 255.
// Larger indices hold the last lag and return 0. Exact comparison works because quarters have
// exact float values.
TEST(WmaVoiceExcitation, PitchIndexBoundaries) {
  const int16_t bp[4] = {20, 50, 88, 147};
  struct Case {
    int16_t index;
    float lag;
    int32_t result;
  };
  const Case cases[] = {{0, 20, 1},     {1, 20.25f, 1}, {119, 49.75f, 1}, {120, 50, 1},   {121, 50.5f, 1},
                        {195, 87.5f, 1}, {196, 88, 1},  {255, 147, 1},     {256, 147, 0}, {300, 147, 0}};
  for (const Case& c : cases) {
    float lag = -1;
    EXPECT_EQ(wma_wmsp_decode_pitch_index(c.index, bp, &lag), c.result) << c.index;
    EXPECT_EQ(lag, c.lag) << c.index;
  }
}

TEST(WmaVoiceExcitation, PulseCodesAndTracks) {
  int16_t pos[2], sign[2];
  // 16 positions (b = 4): one pulse, sign bit set.
  wma_wmsp_decode_pulse_code(0x1B, 16, 1, pos, sign);
  EXPECT_EQ(pos[0], 11);
  EXPECT_EQ(sign[0], 1);
  // Same position bits with bit 4 clear: the sign bit set means +1, clear means -1.
  wma_wmsp_decode_pulse_code(0x0B, 16, 1, pos, sign);
  EXPECT_EQ(sign[0], -1);
  // Two pulses: second above the first takes the opposite sign.
  wma_wmsp_decode_pulse_code((1u << 8) | (3u << 4) | 9u, 16, 2, pos, sign);
  EXPECT_EQ(pos[0], 3);
  EXPECT_EQ(pos[1], 9);
  EXPECT_EQ(sign[0], 1);
  EXPECT_EQ(sign[1], -1);
  // Equal positions share the sign and add up.
  uint16_t codes[5] = {static_cast<uint16_t>((0u << 8) | (5u << 4) | 5u), 0x10, 0x11, 0x02, 0x1F};
  // Left uninitialised on purpose of the check: the routine itself has to clear the block before
  // adding pulses. Position p of track t lands at 5 * p + t.
  float out[80];
  wma_wmsp_place_pulses(6, 80, out, codes);
  EXPECT_EQ(out[25], -2.0f);  // track 0, position 5, twice
  EXPECT_EQ(out[1], 1.0f);    // track 1, position 0
  EXPECT_EQ(out[5 + 2], 1.0f);
  EXPECT_EQ(out[10 + 3], -1.0f);
  EXPECT_EQ(out[75 + 4], 1.0f);
  // Two stacked pulses and four single ones give 2 + 4 = 6, so anything left elsewhere in the
  // block would raise the sum.
  float total = 0;
  for (float v : out) total += std::fabs(v);
  EXPECT_EQ(total, 6.0f);
}

TEST(WmaVoiceExcitation, NoiseOffset) {
  EXPECT_EQ(wma_wmsp_noise_offset(0, 0, 80), 0);
  EXPECT_EQ(wma_wmsp_noise_offset(1, 0, 80), 865);
  EXPECT_EQ(wma_wmsp_noise_offset(50000, 0, 80), 589);  // the product wraps negative
  // The counter is wider than the 16-bit argument so that it can pass 65535 and end the loop
  // instead of wrapping.
  for (uint32_t a = 0; a < 65535; a += 251)
    for (uint16_t j = 0; j < 4; ++j) ASSERT_LT(wma_wmsp_noise_offset(static_cast<uint16_t>(a), j, 40), 960) << a;
}

TEST(WmaVoiceExcitation, QuarterSampleInterpolation) {
  float buffer[200];
  for (int i = 0; i < 200; ++i) buffer[i] = static_cast<float>(std::sin(i * 0.37) + i * 0.01);
  // Points into the middle of the buffer, so negative indices reach the past samples that the
  // interpolator reads.
  float* exc = buffer + 100;
  float saved[100];
  std::memcpy(saved, buffer, sizeof saved);
  float out[40];
  // A whole lag of the block's length copies the past; half of it repeats it.
  wma_wmsp_adaptive_interp4(exc, 40, out, 40.0f);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], exc[i - 40]) << i;
  // With a lag shorter than the block, samples from 20 on have no real past to copy and repeat the
  // first 20 outputs.
  wma_wmsp_adaptive_interp4(exc, 40, out, 20.0f);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], exc[i % 20 - 20]) << i;
  EXPECT_EQ(std::memcmp(buffer, saved, sizeof saved), 0);
  // 30.5: the symmetric half-sample row between 30 and 31 samples back.
  float ref[40];
  float work[140];
  std::memcpy(work, buffer, sizeof work);
  const double half[8] = {-0.0392575674, 0.0331059135, -0.0187493581, 0.005306256,
                          -0.00682232575, 0.0412485786, -0.143458948, 0.588863492};
  // The reference must run in order and write back into `work`: the newest tap reads i - 23, so
  // from i = 23 on it uses samples this loop has just produced. The two largest taps, k = 7 and 8,
  // fall on 31 and 30 samples back.
  for (int i = 0; i < 40; ++i) {
    double v = 0;
    for (int k = 0; k < 16; ++k) v += half[k < 8 ? k : 15 - k] * work[100 + i - 31 - 7 + k];
    work[100 + i] = static_cast<float>(v);
    ref[i] = static_cast<float>(v);
  }
  wma_wmsp_adaptive_interp4(exc, 40, out, 30.5f);
  for (int i = 0; i < 40; ++i) {
    EXPECT_NEAR(out[i], ref[i], 1e-5) << i;
    // The result is also written into the excitation, where later samples of the same block read
    // it.
    EXPECT_EQ(exc[i], out[i]) << i;
  }
}

TEST(WmaVoiceExcitation, EightPhaseInterpolation) {
  // A synthetic filter whose rows hold one centre tap of r + 1: each row
  // picks the sample L' back, scaled so that the row chosen shows.
  float filter[8 * 17] = {};
  // All other taps are zero, and each buffer sample equals its index, so a result reveals both
  // choices: 800 is 5 * 160, meaning row 4 and sample 200 - 40.
  for (int r = 0; r < 8; ++r) filter[r * 17 + 8] = static_cast<float>(r + 1);
  float buffer[300];
  for (int i = 0; i < 300; ++i) buffer[i] = static_cast<float>(i);
  float* exc = buffer + 200;
  // One lag per output sample, so four phases are checked in a single call.
  const float lags[4] = {40.0f, 40.5f, 40.25f, 39.875f};
  wma_wmsp_adaptive_interp8(exc, 4, lags, filter);
  // Whole lag: row 4, centred on exc[i - 40]; half a sample: row 0 with
  // L' = 40 (f = 8); 40.25: row 2 at L = 40; 39.875: row 5 at L = 40.
  EXPECT_EQ(exc[0], 5.0f * (200 - 40));
  EXPECT_EQ(exc[1], 1.0f * (201 - 40));
  EXPECT_EQ(exc[2], 3.0f * (202 - 40));
  EXPECT_EQ(exc[3], 6.0f * (203 - 40));
}

TEST(WmaVoiceExcitation, VectorRoutines) {
  const float a[5] = {1, 2, 3, 4, 5}, b[5] = {0.5f, -1, 2, 0, 1};
  EXPECT_EQ(wma_wmsp_dot(a, b, 5), 0.5f - 2 + 6 + 5);
  EXPECT_EQ(wma_wmsp_dot(a, b, 0), 0.0f);
  float out[5] = {9, 9, 9, 9, 9};
  // A zero count must not write, so the 9 stays.
  wma_wmsp_add(a, b, out, 0);
  EXPECT_EQ(out[0], 9.0f);
  wma_wmsp_add(a, b, out, 5);
  EXPECT_EQ(out[4], 6.0f);
  wma_wmsp_scale(a, out, 5, 2.0f);
  EXPECT_EQ(out[2], 6.0f);
  wma_wmsp_fill(out, 5, 0.25f);
  EXPECT_EQ(out[4], 0.25f);
  wma_wmsp_zero(out, 5);
  EXPECT_EQ(out[3], 0.0f);
  int16_t s[3];
  // Takes the value before the count, the reverse of wma_wmsp_fill above.
  wma_wmsp_fill16(s, -7, 3);
  EXPECT_EQ(s[2], -7);
  wma_wmsp_copy(a, out, 5);
  EXPECT_EQ(out[4], 5.0f);
  EXPECT_EQ(wma_wmsp_abs(-2.5), 2.5);
  EXPECT_EQ(wma_wmsp_sqrt(6.25), 2.5);
}

}  // namespace
