// The packet bit reader: its cases, and the property that a bit sequence
// pushed in packets split anywhere reads back as one continuous stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "support/wma_bit_writer.h"
#include "wma_bit_reader.h"
#include "wma_core.h"
#include "wma_decoder.h"

namespace {

using wma_test::BitWriter;

// A decoder instance with just the core parameters the reader reads.
class ReaderTest : public ::testing::Test {
 protected:
  // Can be called again within a test to start over with a fresh instance: the old one is
  // destroyed first, and it is null on the first call. The core's parameters are in place before
  // the reader is initialised, and the version is kept because Load passes it with every packet.
  void Configure(int32_t version, uint32_t offsetWidth, uint32_t reservoir) {
    wma_dec_destroy(decoder_);
    decoder_ = wma_dec_create();
    ASSERT_NE(decoder_, nullptr);
    decoder_->core = WmaCore_create();
    ASSERT_NE(decoder_->core, nullptr);
    decoder_->core->version = version;
    decoder_->core->offsetWidth = offsetWidth;
    decoder_->core->reservoir = reservoir;
    wma_dec_init_bit_reader(&decoder_->reader, decoder_);
    version_ = version;
  }
  void TearDown() override { wma_dec_destroy(decoder_); }

  WmaBitReader* reader() { return &decoder_->reader; }

  // A version-3 packet (W = 11, H = 17): sequence, frame-start flag,
  // discontinuity flag, spill-over, then payload bits (7 + 8k of them).
  std::vector<uint8_t> V3Packet(uint32_t sequence, uint32_t discontinuity, const std::vector<uint32_t>& payloadBits) {
    BitWriter w;
    w.Put(sequence, 4);
    w.Put(1, 1);
    w.Put(discontinuity, 1);
    w.Put(0, 11);
    for (uint32_t bit : payloadBits) w.PutBit(bit);
    return w.Bytes();
  }

  // The reader reads from the buffer until the next load: the test keeps it.
  int32_t Load(const std::vector<uint8_t>& packet, int32_t last = 0) {
    // The packet is often a temporary, so a copy is kept for the whole test. Appending to a deque
    // leaves references to its earlier elements valid.
    kept_.push_back(packet);
    const std::vector<uint8_t>& data = kept_.back();
    return wma_bits_load_packet(reader(), data.data(), static_cast<int32_t>(data.size()), 1, last, version_);
  }

  // The low n bits of value, most significant first: Bits(0x5, 3) gives 1, 0, 1.
  static std::vector<uint32_t> Bits(uint32_t value, uint32_t n) {
    std::vector<uint32_t> bits;
    for (uint32_t i = n; i > 0; --i) bits.push_back((value >> (i - 1)) & 1u);
    return bits;
  }
  static std::vector<uint32_t> Cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  WmaDecoder* decoder_ = nullptr;
  int32_t version_ = 1;
  std::deque<std::vector<uint8_t>> kept_;
};

// The refused read must leave both the output and the position alone. After 4 bits, the 24-bit
// read starts in the middle of 0x12 and ends in the middle of 0x78, so it touches four bytes and
// gives 0x234567.
TEST_F(ReaderTest, GetOfMoreThan24BitsIsRefusedAndTwentyFourCrossBytes) {
  Configure(1, 0, 0);  // no packet headers
  const std::vector<uint8_t> data = {0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(Load(data), WMA_OK);
  uint32_t v = 0xDEAD;
  EXPECT_EQ(wma_bits_get(reader(), 25, &v), WMA_E_INVALIDARG);
  EXPECT_EQ(v, 0xDEADu);
  EXPECT_EQ(reader()->bitsConsumed, 0u);
  ASSERT_EQ(wma_bits_get(reader(), 4, &v), WMA_OK);
  EXPECT_EQ(v, 0x1u);
  ASSERT_EQ(wma_bits_get(reader(), 24, &v), WMA_OK);
  EXPECT_EQ(v, 0x234567u);
  EXPECT_EQ(reader()->bitsConsumed, 28u);
}

// The number has four bits, so 0 is the successor of 15. The second half sets resync by hand to
// show which load clears it: the first packet has no predecessor to compare with and leaves it,
// the continuous second one resets it.
TEST_F(ReaderTest, SequenceNumbersDecideContinuity) {
  Configure(3, 11, 1);
  const auto payload = Cat(Bits(0x55, 7), Bits(0xA5, 8));
  // The first packet is never a discontinuity, whatever its number.
  EXPECT_EQ(Load(V3Packet(9, 0, payload)), WMA_OK);
  EXPECT_EQ(Load(V3Packet(10, 0, payload)), WMA_OK);
  EXPECT_EQ(decoder_->resync, 0u);

  // 15 then 0 wraps and is continuous.
  Configure(3, 11, 1);
  decoder_->resync = 1;
  EXPECT_EQ(Load(V3Packet(15, 0, payload)), WMA_OK);
  EXPECT_EQ(decoder_->resync, 1u) << "the first packet leaves resync as it was";
  EXPECT_EQ(Load(V3Packet(0, 0, payload)), WMA_OK);
  EXPECT_EQ(decoder_->resync, 0u);
}

TEST_F(ReaderTest, ASkippedSequenceNumberDropsTheCachedBits) {
  // Number 5 after 3 means packet 4 is lost. The 12 cached bits left from packet 3 are all ones,
  // so if they survived the break the 7-bit read would give 0x7F instead of 0x2A.
  Configure(3, 11, 1);
  ASSERT_EQ(Load(V3Packet(3, 0, Cat(Bits(0x7F, 7), Bits(0xFF, 8)))), WMA_OK);
  uint32_t v;
  ASSERT_EQ(wma_bits_get(reader(), 3, &v), WMA_OK);  // 12 bits of packet 3 remain cached
  ASSERT_EQ(wma_bits_ensure(reader(), 12), WMA_OK);
  EXPECT_EQ(Load(V3Packet(5, 0, Cat(Bits(0x2A, 7), Bits(0x00, 8)))), WMA_S_DISCONTINUITY);
  EXPECT_EQ(decoder_->resync, 1u);
  ASSERT_EQ(wma_bits_get(reader(), 7, &v), WMA_OK);
  EXPECT_EQ(v, 0x2Au) << "the new packet's first payload bits, not packet 3's";
}

// Number 5 properly follows 4, so only the flag can cause the discontinuity here.
TEST_F(ReaderTest, TheDiscontinuityFlagOfVersion3BreaksAFollowingNumber) {
  Configure(3, 11, 1);
  const auto payload = Cat(Bits(0x11, 7), Bits(0x22, 8));
  ASSERT_EQ(Load(V3Packet(4, 0, payload)), WMA_OK);
  EXPECT_EQ(Load(V3Packet(5, 1, payload)), WMA_S_DISCONTINUITY);
  EXPECT_EQ(decoder_->resync, 1u);
}

// Header and payload share the third byte: its top bit is the 17th header bit, and the other 7 are
// 0x55. With 8 more payload bits the packet has 17 + 15 = 32 bits, or four bytes. The three header
// bytes fill the upper 24 bits of packetHeader, which leaves the sequence number in the top four
// and ones in the lowest eight.
TEST_F(ReaderTest, TheLastHeaderByteCarriesTheFirstPayloadBits) {
  Configure(3, 11, 1);  // H = 17: three header bytes, 7 payload bits in the third
  const auto packet = V3Packet(1, 0, Cat(Bits(0x55, 7), Bits(0xC3, 8)));
  ASSERT_EQ(packet.size(), 4u);
  ASSERT_EQ(Load(packet), WMA_OK);
  EXPECT_EQ(reader()->lastHeaderByte, packet[2]);
  EXPECT_EQ(reader()->packetHeader >> 28, 1u);
  EXPECT_EQ(reader()->packetHeader & 0xFFu, 0xFFu) << "byte positions after the header read as ones";
  uint32_t v;
  ASSERT_EQ(wma_bits_get(reader(), 7, &v), WMA_OK);
  EXPECT_EQ(v, 0x55u);
  ASSERT_EQ(wma_bits_get(reader(), 8, &v), WMA_OK);
  EXPECT_EQ(v, 0xC3u);
}

// The 20-bit value is cut after 15 bits, the payload of one packet. The failed read must change
// neither the output nor the consumed count, because the caller simply repeats it once the other 5
// bits have arrived.
TEST_F(ReaderTest, AShortReadIsRepeatedAfterTheNextPacket) {
  Configure(3, 11, 1);
  // Two packets whose payloads together are 0xABCDE (20 bits) and more.
  auto bits = Bits(0xABCDE, 20);
  // Ten zeros bring the total to 30 bits, so both halves have the 7 + 8 bits that end on a whole
  // byte.
  bits.resize(30, 0);
  ASSERT_EQ(Load(V3Packet(0, 0, std::vector<uint32_t>(bits.begin(), bits.begin() + 15))), WMA_OK);
  uint32_t v = 0x1234;
  EXPECT_EQ(wma_bits_get(reader(), 20, &v), WMA_E_NEED_INPUT);
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(reader()->bitsConsumed, 0u);
  ASSERT_EQ(Load(V3Packet(1, 0, std::vector<uint32_t>(bits.begin() + 15, bits.end()))), WMA_OK);
  ASSERT_EQ(wma_bits_get(reader(), 20, &v), WMA_OK);
  EXPECT_EQ(v, 0xABCDEu);
}

// A peek returns its bits left-aligned in the 32-bit word and fills up with zeros once the last
// packet is loaded, so 010 reads as 0x40000000. A get still insists on the full 8 bits. The end is
// reported while all 8 bits are unread: it says that no packet follows, not that the bits are used
// up.
TEST_F(ReaderTest, AtTheEndAPeekGivesWhatIsLeft) {
  Configure(1, 0, 0);
  const std::vector<uint8_t> data = {0xFA};
  ASSERT_EQ(Load(data, /*last=*/1), WMA_OK);
  EXPECT_EQ(wma_bits_at_end(reader()), 1);
  uint32_t v;
  ASSERT_EQ(wma_bits_skip(reader(), 5), WMA_OK);  // 3 bits left: 010
  ASSERT_EQ(wma_bits_peek(reader(), 8, &v), WMA_OK);
  EXPECT_EQ(v, 0x40000000u);
  EXPECT_EQ(wma_bits_get(reader(), 8, &v), WMA_E_NEED_INPUT);
  EXPECT_EQ(wma_bits_ensure(reader(), 8), WMA_OK) << "ensure at the end answers as peek";
}

// The count is added to what the counter already holds, 2 + 40 = 42, and the run is longer than
// any single get could cover. The closing zero is taken as well, so the next three bits are 101.
// The unary read does not show up in bitsConsumed.
TEST_F(ReaderTest, CountOnesRunsAcrossRefills) {
  Configure(1, 0, 0);
  BitWriter w;
  for (int i = 0; i < 40; ++i) w.PutBit(1);
  w.PutBit(0);
  w.Put(0x5, 3);
  w.Align();
  ASSERT_EQ(Load(w.Bytes()), WMA_OK);
  uint32_t counter = 2;
  ASSERT_EQ(wma_bits_count_ones(reader(), &counter), WMA_OK);
  EXPECT_EQ(counter, 42u);
  EXPECT_EQ(reader()->bitsConsumed, 0u);
  uint32_t v;
  ASSERT_EQ(wma_bits_get(reader(), 3, &v), WMA_OK);
  EXPECT_EQ(v, 0x5u) << "41 bits consumed: the three after the zero come next";
}

// Unlike a short get, an interrupted count keeps the ones it has taken, so the caller must pass
// the same counter again: 16 from the first packet plus 4 from 0xF0 gives 20. Starting over from 0
// would lose the first 16.
TEST_F(ReaderTest, AnInterruptedUnaryCodeContinuesItsCount) {
  Configure(1, 0, 0);
  const std::vector<uint8_t> first = {0xFF, 0xFF};
  const std::vector<uint8_t> second = {0xF0};
  ASSERT_EQ(Load(first), WMA_OK);
  uint32_t counter = 0;
  EXPECT_EQ(wma_bits_count_ones(reader(), &counter), WMA_E_NEED_INPUT);
  EXPECT_EQ(counter, 16u);
  ASSERT_EQ(Load(second), WMA_OK);
  ASSERT_EQ(wma_bits_count_ones(reader(), &counter), WMA_OK);
  EXPECT_EQ(counter, 20u);
}

TEST_F(ReaderTest, BitsCarriedInTheOverflowAreDroppedAtADiscontinuity) {
  Configure(3, 11, 1);
  // Seven zeros complete the last header byte, then 40 ones follow. The packet after the break
  // holds only zeros, so a single leftover bit would be visible.
  std::vector<uint32_t> payload = Bits(0, 7);
  for (int i = 0; i < 5; ++i) payload = Cat(payload, Bits(0xFF, 8));
  ASSERT_EQ(Load(V3Packet(2, 0, payload)), WMA_OK);
  uint32_t v;
  ASSERT_EQ(wma_bits_get(reader(), 7, &v), WMA_OK);
  // Holding 40 bits, asking for 50: all of them move into the caches.
  ASSERT_EQ(wma_bits_ensure(reader(), 50), WMA_E_NEED_INPUT);
  // Without bits in the overflow the rest of the test would prove nothing.
  ASSERT_GT(reader()->overflowBits, 0u);
  ASSERT_EQ(Load(V3Packet(7, 0, Cat(Bits(0, 7), Bits(0x00, 8)))), WMA_S_DISCONTINUITY);
  ASSERT_EQ(wma_bits_get(reader(), 15, &v), WMA_OK);
  EXPECT_EQ(v, 0u) << "no bit of the packet before the break may come back";
}

// Twelve of the 15 bits are read, so the rewind has to restore the 7 bits in the last header byte
// as well as those in the byte after it. The repeated read gives 0x3396.
TEST_F(ReaderTest, RewindGoesBackToTheFirstPayloadBit) {
  Configure(3, 11, 1);
  ASSERT_EQ(Load(V3Packet(0, 0, Cat(Bits(0x33, 7), Bits(0x96, 8)))), WMA_OK);
  uint32_t v;
  ASSERT_EQ(wma_bits_get(reader(), 12, &v), WMA_OK);
  wma_bits_rewind_payload(reader());
  ASSERT_EQ(wma_bits_get(reader(), 15, &v), WMA_OK);
  EXPECT_EQ(v, (0x33u << 8) | 0x96u);
}

// Two bits of 0xAB are read and the failed 12-bit get leaves the other six, 101011, cached. Were
// they not dropped, the next 8 bits would be those six and the first two of 0x5C, which is 0xAD.
TEST_F(ReaderTest, CarriedBitsOfTheEarlierPacketCanBeDropped) {
  Configure(1, 0, 0);
  const std::vector<uint8_t> first = {0xAB};
  const std::vector<uint8_t> second = {0x5C, 0x00};
  ASSERT_EQ(Load(first), WMA_OK);
  uint32_t v;
  ASSERT_EQ(wma_bits_get(reader(), 2, &v), WMA_OK);
  EXPECT_EQ(wma_bits_get(reader(), 12, &v), WMA_E_NEED_INPUT);  // 6 bits of 0xAB now cached
  ASSERT_EQ(Load(second), WMA_OK);
  wma_bits_drop_carried_bits(reader());
  ASSERT_EQ(wma_bits_get(reader(), 8, &v), WMA_OK);
  EXPECT_EQ(v, 0x5Cu);
}

// One read of the property test.
enum class Op { kGet, kPeekThenSkip, kSkipLong, kUnary };

struct Split {
  const char* name;
  int32_t version;
  uint32_t offsetWidth;
  uint32_t reservoir;
};

// Each round builds a random bit stream, cuts it into packets and reads it back with randomly
// chosen operations, comparing the bits read with the stream. The seed is fixed, so a failing
// round comes back on every run. A new instance per round means that no cached bits or sequence
// number carry over.
TEST(ReaderPropertyTest, BitsPushedInRandomPacketsReadBackAsOneStream) {
  const Split splits[] = {{"no headers", 1, 0, 0}, {"v3 headers, W = 11", 3, 11, 1}, {"v2 headers, W = 5", 2, 5, 1}};
  std::mt19937_64 random(72);
  for (const Split& split : splits) {
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(std::string(split.name) + ", round " + std::to_string(round));
      WmaDecoder* decoder = wma_dec_create();
      ASSERT_NE(decoder, nullptr);
      decoder->core = WmaCore_create();
      ASSERT_NE(decoder->core, nullptr);
      decoder->core->version = split.version;
      decoder->core->offsetWidth = split.offsetWidth;
      decoder->core->reservoir = split.reservoir;
      WmaBitReader* reader = &decoder->reader;
      wma_dec_init_bit_reader(reader, decoder);
      const uint32_t h = wma_bits_header_bits(reader, split.version);
      // Payload bits that share the last header byte: a 17-bit header leaves 8 - 1 = 7, and
      // without a header there are none.
      const uint32_t firstBits = h % 8 ? 8 - h % 8 : 0;

      // The stream, cut into packets whose payloads hold firstBits + 8k bits.
      std::vector<uint32_t> stream;
      // Holds every packet until the round ends, because the reader goes on reading from the
      // buffer it was given.
      std::vector<std::vector<uint8_t>> packets;
      const int packetCount = 1 + static_cast<int>(random() % 12);
      for (int p = 0; p < packetCount; ++p) {
        BitWriter w;
        if (h) {
          // Consecutive numbers keep the loads continuous. The remaining header bits are random,
          // as they must not affect the payload that is read back.
          w.Put(static_cast<uint32_t>(p & 15), 4);
          w.Put(static_cast<uint32_t>(random()), h - 4);
        }
        // Adds 0 to 8 whole bytes. Without headers a packet can therefore be empty, and loading it
        // is still expected to succeed.
        const uint32_t payload = firstBits + 8 * static_cast<uint32_t>(random() % 9);
        std::vector<uint32_t> bits;
        for (uint32_t i = 0; i < payload; ++i) bits.push_back(static_cast<uint32_t>(random() & 1));
        // A run of ones now and then, for the unary reads.
        if (payload > 20 && random() % 3 == 0) {
          // The last bit stays random, so the run either ends there or goes on into the next
          // packet.
          for (uint32_t i = 0; i < payload - 1; ++i) bits[i] = 1;
        }
        for (uint32_t bit : bits) w.PutBit(bit);
        std::vector<uint8_t> bytes = w.Bytes();
        // Left random, this bit would make some loads report a discontinuity where the test
        // expects WMA_OK.
        if (h && split.version >= 3) bytes[0] &= 0xFB;  // header bit 26: discontinuity
        packets.push_back(bytes);
        stream.insert(stream.end(), bits.begin(), bits.end());
      }

      std::vector<uint32_t> read;
      size_t next = 0;
      // Loads the next packet and marks the final one as last; false means that the stream is used
      // up.
      auto push = [&]() -> bool {
        if (next == packets.size()) return false;
        const bool last = next + 1 == packets.size();
        int32_t r = wma_bits_load_packet(reader, packets[next].data(), static_cast<int32_t>(packets[next].size()), 1,
                                         last ? 1 : 0, split.version);
        EXPECT_EQ(r, WMA_OK);
        ++next;
        return true;
      };
      push();
      // The round normally ends when push has nothing left; the bound only stops a reader that
      // makes no progress.
      for (int guard = 0; guard < 10000; ++guard) {
        const Op op = static_cast<Op>(random() % 4);
        const uint32_t n = 1 + static_cast<uint32_t>(random() % 24);
        int32_t r;
        uint32_t v = 0;
        uint32_t counter = 0;
        const size_t before = read.size();
        switch (op) {
          case Op::kGet:
            r = wma_bits_get(reader, n, &v);
            if (r == WMA_OK)
              for (uint32_t i = n; i > 0; --i) read.push_back((v >> (i - 1)) & 1u);
            break;
          case Op::kPeekThenSkip:
            r = wma_bits_peek(reader, n, &v);
            // The bits are recorded only after the skip succeeds, because at the end a peek is
            // also answered with fewer than n bits left. They are then taken from bit 31
            // downwards, while a get delivers them right-aligned.
            if (r == WMA_OK) r = wma_bits_skip(reader, n);
            if (r == WMA_OK)
              for (uint32_t i = 0; i < n; ++i) read.push_back((v >> (31 - i)) & 1u);
            break;
          case Op::kSkipLong: {
            // Between 25 and 54 bits, more than a single get accepts.
            const uint32_t m = 25 + static_cast<uint32_t>(random() % 30);
            // Taken before the skip, which changes it.
            const uint32_t available = wma_bits_available(reader);
            r = wma_bits_skip(reader, m);
            if (r == WMA_OK) {
              EXPECT_GE(available, m);
              // A skip returns no bits, so the stream's own are copied to keep the position in
              // step. A skip of the wrong length shows up when a later read is compared.
              for (uint32_t i = 0; i < m; ++i) read.push_back(stream[before + i]);
            }
            break;
          }
          case Op::kUnary:
            r = wma_bits_count_ones(reader, &counter);
            // These ones are consumed even if the packet ended before the zero, so they are
            // recorded in both cases; the zero is recorded only when it was found.
            for (uint32_t i = 0; i < counter; ++i) read.push_back(1);
            if (r == WMA_OK) read.push_back(0);
            break;
        }
        // The next turn may choose another operation instead of repeating this one. That works
        // because a failed read consumes nothing, apart from the ones a unary read has already
        // recorded.
        if (r == WMA_E_NEED_INPUT) {
          if (!push()) break;
          continue;
        }
        ASSERT_EQ(r, WMA_OK);
        ASSERT_LE(read.size(), stream.size());
        for (size_t i = before; i < read.size(); ++i) {
          ASSERT_EQ(read[i], stream[i]) << "bit " << i << " of " << stream.size();
        }
      }
      // The longest request is 54 bits, so the last one can fail with up to 53 bits unread: a
      // stream of 300 bits may stop at 247.
      EXPECT_GE(read.size() + 54, stream.size()) << "the reads stopped well before the stream's end";
      wma_dec_destroy(decoder);
    }
  }
}

}  // namespace
