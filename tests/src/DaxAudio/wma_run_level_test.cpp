// Run-level coefficient decoding: run escapes, the vector groups, the basic
// decoder's escapes, placement bounded by the coefficient count, and the
// decoders resumed across packets at every split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wma_bit_writer.h"
#include "wma_bit_reader.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_fixed.h"
#include "wma_huff_build.h"
#include "wma_placement.h"
#include "wma_run_level.h"

namespace {

using wma_test::BitWriter;

// A complete code over n symbols (lengths k - 1 and k), built and with its
// canonical words for the writer.
struct TestCode {
  std::vector<WmaHuffTable> table;
  std::vector<uint32_t> words;
  std::vector<uint8_t> lengths;
  void Put(BitWriter& w, uint32_t symbol) const { w.Put(words[symbol], lengths[symbol]); }
};

TestCode MakeCode(uint32_t n) {
  uint32_t k = 1;
  while ((1u << k) < n) ++k;
  uint32_t shorter = (1u << k) - n;
  std::vector<WmaHuffCode> codes;
  for (uint32_t s = 0; s < n; ++s) codes.push_back({static_cast<uint16_t>(s), static_cast<uint8_t>(s < shorter ? k - 1 : k)});
  TestCode c;
  c.table.resize(wma_huff_table_bound(n));
  uint32_t used = 0;
  WmaHuffFault fault;
  EXPECT_EQ(wma_huff_build(codes.data(), n, c.table.data(), static_cast<uint32_t>(c.table.size()), &used, &fault), 0);
  c.words.resize(n);
  std::vector<uint32_t> order(n);
  wma_huff_canonical_codes(codes.data(), n, c.words.data(), order.data());
  for (const WmaHuffCode& code : codes) c.lengths.push_back(code.length);
  return c;
}

class RunLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder_ = wma_dec_create();
    ASSERT_NE(decoder_, nullptr);
    decoder_->core = WmaCore_create();
    decoder_->core->version = 3;
    wma_dec_init_bit_reader(&decoder_->reader, decoder_);
    // Run-level set: 0 escape, 1 end, 2.. pairs (run, level).
    setCode_ = MakeCode(6);
    runs_ = {0, 1, 2, 0};
    levels_ = {1, 1, 1, 2};
    setA_ = {setCode_.table.data(), runs_.data(), levels_.data(), 4, 52};
    setB_ = {setCode_.table.data(), runs_.data(), levels_.data(), 4, 28};
    vec4_ = MakeCode(127);
    pair_ = MakeCode(137);
    scalar_ = MakeCode(101);
    nibbles_.assign(126, 0);
    nibbles_[0] = 0x0301;
    nibbles_[1] = 0x1000;
    nibbles_[2] = 0x0000;
    nibbles_[3] = 0x2222;
    pairLevels_.assign(136, 0);
    pairLevels_[0] = 0x12;
    pairLevels_[1] = 0x00;
    tables_.sets[0] = &setB_;
    tables_.sets[1] = &setA_;
    tables_.set = &setA_;
    tables_.vector = {vec4_.table.data(), nibbles_.data(), pair_.table.data(), pairLevels_.data(),
                      scalar_.table.data()};
    tables_.version = 3;
    tables_.levelBits = 13;
    tables_.log2FrameSize = 11;
  }
  void TearDown() override { wma_dec_destroy(decoder_); }
  void Load(const std::vector<uint8_t>& bytes, int32_t last) {
    bytes_ = bytes;
    ASSERT_EQ(wma_bits_load_packet(reader(), bytes_.data(), static_cast<int32_t>(bytes_.size()), 1, last, 3), 0);
  }
  void LoadFresh(const BitWriter& w) {
    wma_bits_reset(reader());
    reader()->endOfStream = 0;
    BitWriter padded = w;
    padded.Put(0, 32);  // the decoders look ahead; zeros past the end
    Load(padded.Bytes(), 1);
  }
  WmaBitReader* reader() { return &decoder_->reader; }

  WmaDecoder* decoder_ = nullptr;
  std::vector<uint8_t> bytes_;
  TestCode setCode_, vec4_, pair_, scalar_;
  std::vector<int32_t> runs_, levels_, nibbles_, pairLevels_;
  WmaRunLevelSet setA_, setB_;
  WmaRunLevelTables tables_ = {};
};

TEST_F(RunLevelTest, RunEscapes) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> bits;  // (value, width)
    uint32_t w;
    int32_t result;
    uint32_t run;
  };
  const Case cases[] = {
      {"0xx: run 0", {{0, 1}}, 4, 0, 0},
      {"10 11: run 4", {{2, 2}, {3, 2}}, 4, 0, 4},
      {"110 with w = 9, value 0: run 4", {{6, 3}, {0, 9}}, 9, 0, 4},
      {"110 with w = 9, value 300", {{6, 3}, {300, 9}}, 9, 0, 304},
      {"111 is corrupt", {{7, 3}}, 4, static_cast<int32_t>(0x80040002u), 0},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (auto& b : c.bits) w.Put(b.first, b.second);
    LoadFresh(w);
    uint32_t run = 12345;
    EXPECT_EQ(wma_rl_read_run_escape(reader(), c.w, &run), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(run, c.run) << c.name;
    }
  }
  EXPECT_EQ(wma_rl_run_escape_width(2), 1u);
  EXPECT_EQ(wma_rl_run_escape_width(3), 2u);
  EXPECT_EQ(wma_rl_run_escape_width(257), 9u);
  EXPECT_EQ(wma_rl_run_escape_width(256), 8u);
}

TEST_F(RunLevelTest, AGroupOfFourDeliversItsNonzeroLevelsWithTheirRuns) {
  WmaRunLevelState state = {};
  wma_rl_reset_channel(&state, 512, 0, 1);
  BitWriter w;
  w.PutBit(1);          // run-level set A
  vec4_.Put(w, 0);      // 0, 3, 0, 1
  w.Put(0b10, 2);       // + for the 3, - for the 1
  LoadFresh(w);
  WmaRunLevelEvent e;
  ASSERT_EQ(wma_rl_decode_v3(&state, &tables_, reader(), &e), 0);
  EXPECT_EQ(e.run, 1);
  EXPECT_EQ(e.level, 3u);
  EXPECT_EQ(e.signMask, 0u);
  state.position += e.run + 1;
  ASSERT_EQ(wma_rl_decode_v3(&state, &tables_, reader(), &e), 0);
  EXPECT_EQ(e.run, 1);
  EXPECT_EQ(e.level, 1u);
  EXPECT_EQ(e.signMask, 0xFFFFFFFFu);
  EXPECT_EQ(state.pending, 0u);
  EXPECT_EQ(tables_.set, &setA_);
}

TEST_F(RunLevelTest, AZeroRunAboveCountOver256SwitchesToPairs) {
  WmaRunLevelState state = {};
  wma_rl_reset_channel(&state, 512, 0, 1);
  BitWriter w;
  w.PutBit(0);          // run-level set B
  vec4_.Put(w, 1);      // 1, 0, 0, 0: three zeros pending, above 512 / 256
  w.PutBit(1);
  setCode_.Put(w, 3);   // then a pair of set B: run 1, level 1
  w.PutBit(0);
  LoadFresh(w);
  WmaRunLevelEvent e;
  ASSERT_EQ(wma_rl_decode_v3(&state, &tables_, reader(), &e), 0);
  EXPECT_EQ(e.run, 0);
  EXPECT_EQ(e.level, 1u);
  state.position += e.run + 1;
  ASSERT_EQ(wma_rl_decode_v3(&state, &tables_, reader(), &e), 0);
  EXPECT_EQ(state.vectorMode, 0u);
  EXPECT_EQ(e.run, 3 + 1);  // the group's three zeros come first
  EXPECT_EQ(e.level, 1u);
  EXPECT_EQ(e.signMask, 0xFFFFFFFFu);
  EXPECT_EQ(tables_.set, &setB_);
}

TEST_F(RunLevelTest, BasicEscapesOfBothVersionsAndTheEndEvent) {
  {
    SCOPED_TRACE("versions 1 and 2: 13 bits of level, 11 of run and a sign");
    tables_.version = 2;
    WmaRunLevelState state = {};
    wma_rl_reset_channel(&state, 2048, 0, 0);
    BitWriter w;
    setCode_.Put(w, 0);
    w.Put(5000, 13);
    w.Put((700 << 1) | 0, 12);
    LoadFresh(w);
    WmaRunLevelEvent e;
    ASSERT_EQ(wma_rl_decode_symbol_basic(&state, &tables_, reader(), &e), 0);
    EXPECT_EQ(e.level, 5000u);
    EXPECT_EQ(e.run, 700);
    EXPECT_EQ(e.signMask, 0xFFFFFFFFu);
  }
  {
    SCOPED_TRACE("version 3: prefix 1110, a 24-bit field of 0 and sign 1, then a run escape");
    tables_.version = 3;
    WmaRunLevelState state = {};
    wma_rl_reset_channel(&state, 256, 0, 0);
    BitWriter w;
    setCode_.Put(w, 0);
    w.Put(0xE, 4);
    w.Put(0, 24);
    w.PutBit(1);
    w.Put(0b1000, 4);  // run escape: run 1
    setCode_.Put(w, 0);
    w.Put(0, 1);       // prefix 0: width 4
    w.Put(0b00111, 5); // value 3, sign 1: level 4
    w.PutBit(0);       // run escape: run 0, so the set's offset is added
    LoadFresh(w);
    WmaRunLevelEvent e;
    ASSERT_EQ(wma_rl_decode_symbol_basic(&state, &tables_, reader(), &e), 0);
    EXPECT_EQ(e.level, 65809u);
    EXPECT_EQ(e.run, 1);
    EXPECT_EQ(e.signMask, 0u);
    ASSERT_EQ(wma_rl_decode_symbol_basic(&state, &tables_, reader(), &e), 0);
    EXPECT_EQ(e.level, 4u + 52u);
    EXPECT_EQ(e.run, 0);
  }
  {
    SCOPED_TRACE("an end event at position -1 of 256 coefficients");
    WmaRunLevelState state = {};
    wma_rl_reset_channel(&state, 256, 0, 0);
    BitWriter w;
    setCode_.Put(w, 1);
    LoadFresh(w);
    WmaRunLevelEvent e;
    ASSERT_EQ(wma_rl_decode_symbol_basic(&state, &tables_, reader(), &e), 0);
    EXPECT_EQ(e.run, 256);
    EXPECT_EQ(e.level, 0u);
  }
}

TEST_F(RunLevelTest, AnEventPastTheCountIsCorruptBeforeAnyWrite) {
  std::vector<int32_t> coefs(20, 77);  // 16 coefficients, then a guard
  int32_t position = 9;
  int32_t done = 0;
  WmaRunLevelEvent e = {6, 5, 0};  // would land on 16
  EXPECT_EQ(wma_rl_place_event(coefs.data(), 16, &position, &e, &done), static_cast<int32_t>(0x80040002u));
  EXPECT_EQ(position, 9);
  EXPECT_EQ(coefs, std::vector<int32_t>(20, 77));
  e = {2, 5, 0xFFFFFFFFu};
  ASSERT_EQ(wma_rl_place_event(coefs.data(), 16, &position, &e, &done), 0);
  EXPECT_EQ(position, 12);
  EXPECT_EQ(coefs[10], 0);
  EXPECT_EQ(coefs[11], 0);
  EXPECT_EQ(coefs[12], -5);
  e = {3, 0, 0};  // the end event lands on the count
  ASSERT_EQ(wma_rl_place_event(coefs.data(), 16, &position, &e, &done), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(coefs[15], 0);
  EXPECT_EQ(coefs[16], 77);

  // The whole-channel decoder meets a run escape far past the count.
  tables_.version = 3;
  WmaRunLevelState state = {};
  wma_rl_reset_channel(&state, 16, 0, 0);
  BitWriter w;
  setCode_.Put(w, 0);
  w.Put(0, 1);
  w.Put(0b00011, 5);  // level 2, sign 1
  w.Put(0b110, 3);
  w.Put(15, 4);       // run 19 with w = 4
  LoadFresh(w);
  std::vector<int32_t> channel(20, 77);
  uint32_t codedEnd = 0;
  EXPECT_EQ(wma_rl_decode_channel(&state, &tables_, reader(), channel.data(), &codedEnd),
            static_cast<int32_t>(0x80040002u));
  EXPECT_EQ(channel, std::vector<int32_t>(20, 77));
}

// Pairs, an escaped pair, an escaped scalar with an explicit field, a switch
// to run-level pairs and their escape, then the end: whole and in packets
// split at every byte, the same events and coefficients.
TEST_F(RunLevelTest, DecodingResumesAcrossPacketsAtEverySplit) {
  BitWriter w;
  w.PutBit(1);                 // set A
  vec4_.Put(w, 3);             // 2, 2, 2, 2
  w.Put(0b1010, 4);
  vec4_.Put(w, 126);           // escape: two pairs
  pair_.Put(w, 0);             // 1, 2
  pair_.Put(w, 136);           // escape: two scalars
  scalar_.Put(w, 7);
  scalar_.Put(w, 100);         // escape: 100 + explicit field
  w.Put(0b110, 3);
  w.Put(123456, 24);
  w.Put(0b1111, 4);            // four signs
  vec4_.Put(w, 2);             // 0, 0, 0, 0: zeros above 40 / 256 switch to pairs
  setCode_.Put(w, 4);          // run 2 (after the group's 4 zeros), level 1
  w.PutBit(1);
  setCode_.Put(w, 0);          // escape: explicit field 0xx + 8 bits, run escape, sign
  w.Put(0, 1);
  w.Put(200, 8);
  w.Put(0b1001, 4);            // run 2
  w.PutBit(0);
  setCode_.Put(w, 1);          // end
  const uint32_t count = 40;

  auto decode = [&](const std::vector<std::vector<uint8_t>>& packets, std::vector<int32_t>* coefs,
                    std::vector<WmaRunLevelEvent>* events) {
    wma_bits_reset(reader());
    reader()->endOfStream = 0;
    reader()->firstPacket = 1;
    tables_.set = &setB_;
    WmaRunLevelState state = {};
    wma_rl_reset_channel(&state, count, 0, 1);
    coefs->assign(count, -1);
    size_t next = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      WmaRunLevelEvent e;
      int32_t r = wma_rl_decode_v3(&state, &tables_, reader(), &e);
      if (r == static_cast<int32_t>(0x80040004u)) {
        if (next == packets.size()) return r;
        bytes_ = packets[next];
        int32_t last = next + 1 == packets.size();
        ++next;
        EXPECT_GE(wma_bits_load_packet(reader(), bytes_.data(), static_cast<int32_t>(bytes_.size()), 1, last, 3), 0);
        continue;
      }
      if (r != 0) return r;
      events->push_back(e);
      int32_t done = 0;
      r = wma_rl_place_event(coefs->data(), count, &state.position, &e, &done);
      if (r != 0 || done) return r;
    }
    return -1;
  };

  BitWriter padded = w;
  padded.Put(0, 32);
  const std::vector<uint8_t> all = padded.Bytes();
  std::vector<int32_t> whole;
  std::vector<WmaRunLevelEvent> wholeEvents;
  ASSERT_EQ(decode({all}, &whole, &wholeEvents), 0);
  const std::vector<int32_t> want = {2, -2, 2, -2, 1, 2, 7, 123556, 0, 0, 0, 0, 0, 0, 1, 0, 0, -200};
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(whole[i], i < want.size() ? want[i] : 0) << "coefficient " << i;
  for (size_t split = 1; split < all.size(); ++split) {
    std::vector<int32_t> coefs;
    std::vector<WmaRunLevelEvent> events;
    std::vector<uint8_t> a(all.begin(), all.begin() + static_cast<long>(split)), b(all.begin() + static_cast<long>(split), all.end());
    ASSERT_EQ(decode({a, b}, &coefs, &events), 0) << "split at byte " << split;
    EXPECT_EQ(coefs, whole) << "split at byte " << split;
    EXPECT_EQ(events.size(), wholeEvents.size()) << "split at byte " << split;
  }
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t b : all) bytes.push_back({b});
  std::vector<int32_t> coefs;
  std::vector<WmaRunLevelEvent> events;
  ASSERT_EQ(decode(bytes, &coefs, &events), 0) << "one byte a packet";
  EXPECT_EQ(coefs, whole);
}

// Versions 1 and 2: levels weighted by their band; the last coefficient of a
// band keeps its band's weight when an event lands on it after the band's
// loop; whole and split at every byte.
TEST_F(RunLevelTest, WeightedPlacementByBand) {
  tables_.version = 2;
  tables_.set = &setA_;
  // One size class of three bands: 0..3, 4..7, 8..15 (T = N = 16).
  int32_t edges[29] = {0, 4, 8, 16};
  int32_t counts[1] = {3};
  const uint64_t weights[3] = {wma_pack_gain(1 << 30, 30), wma_pack_gain(1 << 30, 29), wma_pack_gain(1 << 30, 31)};
  WmaWeightedLayout layout = {16, 16, 16, 20, 0, 12, 16, edges, counts, 1, weights};
  BitWriter w;
  setCode_.Put(w, 2);  // run 0, level 1: coefficient 0
  w.PutBit(1);
  setCode_.Put(w, 4);  // run 2, level 1: coefficient 3, the end of band 0
  w.PutBit(0);
  setCode_.Put(w, 5);  // run 0, level 2: coefficient 4, band 1
  w.PutBit(1);
  setCode_.Put(w, 4);  // run 2, level 1: coefficient 7, band 1's last
  w.PutBit(1);
  setCode_.Put(w, 3);  // run 1, level 1: coefficient 9, band 2
  w.PutBit(1);
  setCode_.Put(w, 1);  // end
  BitWriter padded = w;
  padded.Put(0, 32);
  const std::vector<uint8_t> all = padded.Bytes();
  const std::vector<int32_t> want = {32, 0, 0, -32, 128, 0, 0, 64, 0, 16, 0, 0, 0, 0, 0, 0};

  for (size_t split = 0; split < all.size(); ++split) {
    SCOPED_TRACE("split at byte " + std::to_string(split));
    wma_bits_reset(reader());
    reader()->endOfStream = 0;
    reader()->firstPacket = 1;
    std::vector<std::vector<uint8_t>> packets;
    if (split) packets.emplace_back(all.begin(), all.begin() + static_cast<long>(split));
    packets.emplace_back(all.begin() + static_cast<long>(split), all.end());
    WmaRunLevelState rl = {};
    wma_rl_reset_channel(&rl, 16, 0, 0);
    WmaWeightedState state = {};
    std::vector<int32_t> coefs(20, 77);
    uint16_t decoded = 0;
    size_t next = 0;
    int32_t r;
    while ((r = wma_rec_decode_weighted_coefs(&state, &rl, &tables_, reader(), &layout, coefs.data(), &decoded)) ==
               static_cast<int32_t>(0x80040004u) &&
           next < packets.size()) {
      bytes_ = packets[next];
      ++next;
      ASSERT_GE(wma_bits_load_packet(reader(), bytes_.data(), static_cast<int32_t>(bytes_.size()), 1,
                                     next == packets.size(), 2),
                0);
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(std::vector<int32_t>(coefs.begin(), coefs.begin() + 16), want);
    EXPECT_EQ(coefs[16], 0);  // the buffer past B is cleared
    EXPECT_EQ(decoded, 10);
  }

  // An escaped run far past the subframe is corrupt; nothing past the buffer is written.
  BitWriter escape;
  setCode_.Put(escape, 0);
  escape.Put(9, 13);
  escape.Put(1000 << 1, 12);
  LoadFresh(escape);
  WmaRunLevelState rl = {};
  wma_rl_reset_channel(&rl, 16, 0, 0);
  WmaWeightedState state = {};
  std::vector<int32_t> coefs(24, 77);
  uint16_t decoded = 0;
  EXPECT_EQ(wma_rec_decode_weighted_coefs(&state, &rl, &tables_, reader(), &layout, coefs.data(), &decoded),
            static_cast<int32_t>(0x80040002u));
  for (size_t i = 20; i < 24; ++i) EXPECT_EQ(coefs[i], 77) << "guard " << i;
}

}  // namespace
