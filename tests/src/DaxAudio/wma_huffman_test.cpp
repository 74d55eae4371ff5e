// The Huffman tree decoder over node tables and the builder that makes them
// from canonical (symbol, length) lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/wma_bit_writer.h"
#include "wma_bit_reader.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_huff_build.h"
#include "wma_huffman.h"
#include "wma_tables_synth.h"

namespace {

using wma_test::BitWriter;

// Turns lists of (symbol, length) pairs into decoding tables and checks that bits written with the
// canonical code words come back as the same symbols and lengths. Build keeps the list, the words
// and the table together, and entry i of the words belongs to entry i of the list, so a test
// writes words[i] and expects codes[i]. The fixture supplies a decoder whose bit reader is filled
// by Load. Decoding leaves the reader where it is, so a test that reads several codes must skip
// the returned length after each one.
struct Built {
  std::vector<WmaHuffCode> codes;
  std::vector<uint32_t> words;  // canonical code of each entry
  std::vector<WmaHuffTable> table;
};

Built Build(const std::vector<WmaHuffCode>& codes) {
  Built b;
  b.codes = codes;
  b.words.resize(codes.size());
  std::vector<uint32_t> order(codes.size());
  wma_huff_canonical_codes(codes.data(), static_cast<uint32_t>(codes.size()), b.words.data(), order.data());
  // The bound depends on the number of codes alone, so the table starts at that capacity and is
  // cut to the used size after the build.
  b.table.resize(wma_huff_table_bound(static_cast<uint32_t>(codes.size())));
  uint32_t used = 0;
  WmaHuffFault fault;
  EXPECT_EQ(wma_huff_build(codes.data(), static_cast<uint32_t>(codes.size()), b.table.data(),
                           static_cast<uint32_t>(b.table.size()), &used, &fault),
            WMA_OK)
      << wma_huff_fault_text(fault);
  b.table.resize(used);
  return b;
}

// A reader over bytes without packet headers.
class HuffmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder_ = wma_dec_create();
    ASSERT_NE(decoder_, nullptr);
    decoder_->core = WmaCore_create();
    ASSERT_NE(decoder_->core, nullptr);
    decoder_->core->version = 1;
    wma_dec_init_bit_reader(&decoder_->reader, decoder_);
  }
  void TearDown() override { wma_dec_destroy(decoder_); }
  // A fresh stream: nothing cached from the one before.
  void Load(const std::vector<uint8_t>& bytes, int32_t last) {
    // Without the reset, bits left from an earlier Load would precede the new ones;
    // CodesOfEveryStepWidthDecode loads sixteen streams into one reader.
    wma_bits_reset(&decoder_->reader);
    decoder_->reader.endOfStream = 0;
    bytes_ = bytes;
    ASSERT_EQ(wma_bits_load_packet(&decoder_->reader, bytes_.data(), static_cast<int32_t>(bytes_.size()), 1, last, 1),
              WMA_OK);
  }
  WmaBitReader* reader() { return &decoder_->reader; }

  WmaDecoder* decoder_ = nullptr;
  // Holds the bytes behind the pointer given to the reader, since callers pass temporaries such as
  // w.Bytes().
  std::vector<uint8_t> bytes_;
};

// A code of the given lengths, symbols 0.. in order.
std::vector<WmaHuffCode> Lengths(const std::vector<uint8_t>& lengths) {
  // The index becomes the symbol: {1, 2, 3, 3} gives symbols 0 to 3 with the words 0, 10, 110 and
  // 111.
  std::vector<WmaHuffCode> codes;
  for (size_t i = 0; i < lengths.size(); ++i) codes.push_back({static_cast<uint16_t>(i), lengths[i]});
  return codes;
}

// Lengths 1, 2, ..., n-1, n-1: complete, one code of every length.
std::vector<uint8_t> Staircase(uint8_t n) {
  std::vector<uint8_t> lengths;
  for (uint8_t l = 1; l < n; ++l) lengths.push_back(l);
  // The repeated last length fills the code space: for n = 4, 1/2 + 1/4 + 1/8 + 1/8 = 1.
  lengths.push_back(n - 1);
  return lengths;
}

TEST_F(HuffmanTest, CodesOfEveryStepWidthDecode) {
  // Staircase to 22: the one-bit code fills two root entries; 16 ends on the
  // last two-bit step, 17 takes one single-bit step, 22 all six.
  Built b = Build(Lengths(Staircase(23)));
  struct Case {
    uint16_t symbol;
    uint32_t length;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {14, 15}, {15, 16}, {16, 17}, {20, 21}, {21, 22}, {22, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE("symbol " + std::to_string(c.symbol));
    ASSERT_EQ(b.codes[c.symbol].length, c.length);
    // What follows a code must not change its decoding; for the one-bit code the two values of
    // follow reach its two root entries.
    for (uint32_t follow : {0u, 1u}) {
      BitWriter w;
      w.Put(b.words[c.symbol], c.length);
      for (int i = 0; i < 30; ++i) w.PutBit(follow);
      Load(w.Bytes(), 1);
      uint32_t length = 0;
      uint32_t value = 0;
      uint32_t rest = 0;
      ASSERT_EQ(wma_huff_decode(b.table.data(), reader(), &length, &value, &rest), WMA_OK);
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(value, c.symbol);
      EXPECT_EQ(rest >> 31, follow) << "the rest word's top bit is the first bit after the code";
      EXPECT_EQ(reader()->bitsConsumed, 0u) << "decoding consumes nothing";
    }
  }
}

TEST_F(HuffmanTest, ValuesFrom1020OnComeFromOutOfLineWords) {
  // Four two-bit codes in one root group, all escaped, and a deeper group.
  std::vector<WmaHuffCode> codes = {{1020, 2}, {1023, 2}, {65535, 2}, {4000, 3}, {1019, 3}};
  Built b = Build(codes);
  for (size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(codes[i].symbol));
    uint32_t length;
    uint32_t value;
    // Decoding starts at the top bit, so the code is left-justified: a two-bit code 01 becomes
    // 0x40000000.
    uint32_t word = b.words[i] << (32 - codes[i].length);
    ASSERT_EQ(wma_huff_decode_word(b.table.data(), word, &length, &value), WMA_OK);
    EXPECT_EQ(value, codes[i].symbol);
    EXPECT_EQ(length, codes[i].length);
  }
}

TEST_F(HuffmanTest, ShortCodesDecodeFromTheLastBitsOfTheInput) {
  Built b = Build(Lengths({1, 2, 3, 3}));
  BitWriter w;
  w.Put(b.words[3], 3);  // 111
  w.Put(b.words[1], 2);  // 10
  w.Align();
  Load(w.Bytes(), 1);
  uint32_t length;
  uint32_t value;
  ASSERT_EQ(wma_huff_decode(b.table.data(), reader(), &length, &value, nullptr), WMA_OK);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(wma_bits_skip(reader(), length), WMA_OK);
  ASSERT_EQ(wma_huff_decode(b.table.data(), reader(), &length, &value, nullptr), WMA_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(wma_bits_skip(reader(), length), WMA_OK);
}

TEST_F(HuffmanTest, ATruncatedCodeAsksForInputAndResumes) {
  Built b = Build(Lengths(Staircase(23)));
  BitWriter w;
  // Symbol 21 is coded as 21 ones and a zero, so the first two bytes hold sixteen ones and the
  // code ends in the third.
  w.Put(b.words[21], 22);
  w.Put(0x3, 2);
  const std::vector<uint8_t> all = w.Bytes();  // 3 bytes
  // The first two bytes in one packet, the third in the next.
  std::vector<uint8_t> first(all.begin(), all.begin() + 2);
  std::vector<uint8_t> second(all.begin() + 2, all.end());
  Load(first, 0);
  // 99 is neither a length nor a symbol of this code, so a write by the failed call would show.
  uint32_t length = 99;
  uint32_t value = 99;
  EXPECT_EQ(wma_huff_decode(b.table.data(), reader(), &length, &value, nullptr), WMA_E_NEED_INPUT);
  EXPECT_EQ(length, 99u) << "outputs untouched";
  std::vector<uint8_t> keep = second;
  // Loaded directly, since Load would reset the reader and drop the sixteen bits it already holds.
  // The retry then sees the code from its first bit and reports all 22.
  ASSERT_EQ(wma_bits_load_packet(reader(), keep.data(), static_cast<int32_t>(keep.size()), 1, 1, 1), WMA_OK);
  ASSERT_EQ(wma_huff_decode(b.table.data(), reader(), &length, &value, nullptr), WMA_OK);
  EXPECT_EQ(length, 22u);
  EXPECT_EQ(value, 21u);

  // At the very end the missing bits read as zeros: the code decodes, and
  // consuming it is what asks for the input that never comes.
  Load(first, /*last=*/1);
  // Sixteen ones followed by zeros match the 17-bit code of symbol 16, one bit more than the input
  // has, so the skip fails.
  ASSERT_EQ(wma_huff_decode(b.table.data(), reader(), &length, &value, nullptr), WMA_OK);
  EXPECT_GT(length, 16u);
  EXPECT_EQ(wma_bits_skip(reader(), length), WMA_E_NEED_INPUT);
}

TEST(HuffmanBuildTest, FaultyCodesAreRefused) {
  struct Case {
    const char* name;
    std::vector<WmaHuffCode> codes;
    WmaHuffFault fault;
  };
  // The over-full lengths sum to 1/2 + 1/2 + 1/4 = 5/4, the incomplete ones to 1/2 + 1/4 = 3/4.
  // {1, 23} and {1} leave space unfilled too, but the bad length and the lone code are what must
  // be reported.
  const Case cases[] = {
      {"over-full", Lengths({1, 1, 2}), WMA_HUFF_FAULT_OVERFULL},
      {"incomplete", Lengths({1, 2}), WMA_HUFF_FAULT_INCOMPLETE},
      {"length 23", Lengths({1, 23}), WMA_HUFF_FAULT_LENGTH},
      {"length 0", Lengths({0, 1}), WMA_HUFF_FAULT_LENGTH},
      {"one code", Lengths({1}), WMA_HUFF_FAULT_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WmaHuffTable> table(64);
    WmaHuffFault fault = WMA_HUFF_FAULT_NONE;
    EXPECT_EQ(wma_huff_build(c.codes.data(), static_cast<uint32_t>(c.codes.size()), table.data(), 64, nullptr, &fault),
              WMA_E_INVALIDARG);
    EXPECT_EQ(fault, c.fault);
  }
}

TEST(HuffmanPropertyTest, RandomCompleteCodesDecodeWhatTheWriterWrote) {
  wma_tables_synth::Random random(0x7201);
  std::mt19937 pick(5);
  for (int round = 0; round < 40; ++round) {
    // At least two codes, because the builder refuses a list of one.
    const uint32_t count = static_cast<uint32_t>(random.Between(2, 1500));
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(count) + " codes");
    std::vector<WmaHuffCode> codes = wma_tables_synth::RandomCompleteCode(random, count, 22);
    // Spread the values, escapes included.
    for (WmaHuffCode& code : codes) code.symbol = static_cast<uint16_t>(random.Between(0, 65535));
    // Built after the symbols are replaced, so that list and table agree. Two codes may have drawn
    // the same symbol, which is why the message records indices rather than symbols.
    Built b = Build(codes);

    std::vector<size_t> message;
    BitWriter w;
    for (int i = 0; i < 300; ++i) {
      size_t k = pick() % codes.size();
      message.push_back(k);
      w.Put(b.words[k], codes[k].length);
    }
    w.Align();
    WmaDecoder* decoder = wma_dec_create();
    ASSERT_NE(decoder, nullptr);
    decoder->core = WmaCore_create();
    ASSERT_NE(decoder->core, nullptr);
    decoder->core->version = 1;
    wma_dec_init_bit_reader(&decoder->reader, decoder);
    const std::vector<uint8_t> bytes = w.Bytes();
    ASSERT_EQ(wma_bits_load_packet(&decoder->reader, bytes.data(), static_cast<int32_t>(bytes.size()), 1, 1, 1),
              WMA_OK);
    for (size_t k : message) {
      uint32_t length;
      uint32_t value;
      ASSERT_EQ(wma_huff_decode(b.table.data(), &decoder->reader, &length, &value, nullptr), WMA_OK);
      ASSERT_EQ(length, codes[k].length);
      ASSERT_EQ(value, codes[k].symbol);
      // The next code starts where this one ends, so one wrong length would throw off the rest;
      // hence the fatal assertions.
      ASSERT_EQ(wma_bits_skip(&decoder->reader, length), WMA_OK);
    }
    wma_dec_destroy(decoder);
  }
}

}  // namespace
