// WMA Voice packet header and superframe completeness, on packets of our
// own bit writer: every prefix short of the whole asks for more input.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wma_result.h"
#include "wma_wmsp_packet.h"
#include "wma_wmsp_setup.h"

namespace {

class PacketBits {
 public:
  void Put(uint32_t value, int bits) {
    // The highest bit goes first: Put(5, 4) followed by Put(1, 1) gives 0101 1000, or 0x58.
    for (int b = bits - 1; b >= 0; --b) {
      // A byte is added only when a bit needs it, so unused bits at the end are zero and count_
      // holds the true length.
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> b) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
  }
  void Zeros(int bits) {
    // Put shifts a 32-bit value, so a longer run is cut into pieces of at most 32 bits to keep the
    // shift count below 32. A remainder of 0 writes nothing.
    for (; bits > 32; bits -= 32) Put(0, 32);
    Put(0, bits);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  int32_t count() const { return count_; }

 private:
  std::vector<uint8_t> bytes_;
  int32_t count_ = 0;
};

// 8000 Hz, 10 LSPs, 600-byte packets: codes 0..14 name descriptors 0..14,
// codes 21 and 22 descriptors 15 and 16.
WmspSetup VoiceSetup() {
  WmspSetup s = {};
  // Each value v claims a place in the group starting at code 3v. The two sevens therefore land on
  // codes 21 and 22 and leave 15 to 20 without a descriptor.
  const int values[17] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 7, 7};
  uint8_t tree[8] = {};
  for (int n = 0; n < 17; ++n)
    for (int b = 0; b < 3; ++b)
      if ((values[n] >> (2 - b)) & 1) tree[(3 * n + b) / 8] |= static_cast<uint8_t>(0x80 >> ((3 * n + b) % 8));
  // The options have to be read before the sizes are derived from them. EXPECT is used because
  // ASSERT returns without a value and cannot stand in a function that returns a set-up.
  EXPECT_EQ(wma_voice_read_options(0, 600, tree, &s), WMA_OK);
  EXPECT_EQ(wma_voice_derive_sizes(8000, 600, 2048, &s), WMA_OK);
  return s;
}

TEST(WmaVoicePacket, Header) {
  struct Case {
    const char* name;
    std::vector<uint32_t> counts;
    uint32_t superframes;
  };
  // A count of 63 says that another count follows, and the values are added: 63 + 2 = 65. An exact
  // 126 therefore needs a closing 0.
  const Case cases[] = {{"three", {3}, 3}, {"63 continues", {63, 2}, 65}, {"twice", {63, 63, 0}, 126}};
  for (const Case& c : cases) {
    PacketBits w;
    // Four bits of sequence number, one residual LSP flag, six bits per count and the spillover,
    // whose width the caller supplies: 24 bits for a single count and 36 for three.
    w.Put(5, 4);
    w.Put(1, 1);
    for (uint32_t n : c.counts) w.Put(n, 6);
    w.Put(4000, 13);
    WmspPacketHeader h = {};
    ASSERT_EQ(wma_voice_read_packet_header(w.bytes().data(), static_cast<uint32_t>(w.bytes().size()), 13, &h),
              WMA_OK)
        << c.name;
    EXPECT_EQ(h.sequence, 5) << c.name;
    EXPECT_EQ(h.residualLsps, 1) << c.name;
    EXPECT_EQ(h.superframes, c.superframes) << c.name;
    EXPECT_EQ(h.spilloverBits, 4000u) << c.name;
    EXPECT_EQ(h.headerBits, w.count()) << c.name;
    // A packet too short for its header.
    EXPECT_EQ(wma_voice_read_packet_header(w.bytes().data(), static_cast<uint32_t>(w.count() / 8 - 1), 13, &h),
              WMA_E_FAIL)
        << c.name;
  }
  WmspPacketHeader h = {};
  EXPECT_EQ(wma_voice_read_packet_header(nullptr, 0, 13, &h), WMA_E_FAIL);
  // The sequence number has four bits, so 0 follows 15.
  EXPECT_TRUE(wma_voice_in_sequence(15, 0));
  EXPECT_TRUE(wma_voice_in_sequence(4, 5));
  EXPECT_FALSE(wma_voice_in_sequence(4, 6));
}

// A superframe of descriptors 0, 4 and 16 (codes 00, 11 01, seven 11 then
// 01), optionally with a sample count and trailing extra bits.
PacketBits Superframe(const WmspSetup& s, int32_t samples, int32_t extra) {
  PacketBits w;
  // A negative argument means the optional field is absent, and only its flag bit, 0, is written.
  w.Put(samples >= 0 ? 1 : 0, 1);
  if (samples >= 0) w.Put(static_cast<uint32_t>(samples), 12);
  // Each pair 11 moves on by three codes and the closing pair picks one of the three. 1101 is 3 +
  // 1 = 4; 0xFFFD is seven such steps plus 1, code 22, which names descriptor 16.
  const uint32_t codes[3][2] = {{0, 2}, {0xD, 4}, {0xFFFD, 16}};
  const int ids[3] = {0, 4, 16};
  for (int f = 0; f < 3; ++f) {
    w.Zeros(s.frameLspBits);
    w.Put(codes[f][0], static_cast<int>(codes[f][1]));
    w.Zeros(wma_voice_descriptor_bits(&s, ids[f]));
  }
  w.Put(extra >= 0 ? 1 : 0, 1);
  if (extra >= 0) {
    w.Put(static_cast<uint32_t>(extra), 4);
    // The field stores one less than the number of 10-bit units, so an extra of 2 adds 30 bits
    // after the four-bit field.
    w.Zeros(10 * (extra + 1));
  }
  return w;
}

TEST(WmaVoicePacket, SuperframeCompleteness) {
  const WmspSetup s = VoiceSetup();
  struct Case {
    const char* name;
    int32_t samples, extra;
    int32_t result, wantSamples;
  };
  // Without a count the three frames give the full 480 samples. A count may lower that but not
  // exceed it, so 481 fails even though all its bits are present.
  const Case cases[] = {
      {"plain", -1, -1, WMA_OK, 480},
      {"400 samples", 400, -1, WMA_OK, 400},
      {"extra bits", -1, 2, WMA_OK, 480},
      {"481 samples", 481, -1, WMA_E_FAIL, 0},
  };
  for (const Case& c : cases) {
    PacketBits w = Superframe(s, c.samples, c.extra);
    WmspSuperframeInfo info = {};
    ASSERT_EQ(wma_voice_check_superframe(w.bytes().data(), w.count(), &s, 0, &info), c.result) << c.name;
    if (c.result != WMA_OK) continue;
    EXPECT_EQ(info.samples, c.wantSamples) << c.name;
    EXPECT_EQ(info.totalBits, w.count()) << c.name;
    // The data ends before the last flag bit. With an extra of 2 it is 1 + 4 + 30 = 35 bits
    // shorter than the whole.
    EXPECT_EQ(info.dataBits, w.count() - 1 - (c.extra >= 0 ? 4 + 10 * (c.extra + 1) : 0)) << c.name;
    EXPECT_EQ(info.descriptors[0], 0) << c.name;
    EXPECT_EQ(info.descriptors[1], 4) << c.name;
    EXPECT_EQ(info.descriptors[2], 16) << c.name;
    // Only the stated length shrinks while the buffer stays whole. Each cut must report missing
    // input and not a failure, since the rest may arrive with the next packet.
    for (int32_t bits = 0; bits < w.count(); ++bits)
      ASSERT_EQ(wma_voice_check_superframe(w.bytes().data(), bits, &s, 0, &info), WMA_E_NEED_INPUT)
          << c.name << " at " << bits << " bits";
  }
  // A code without a descriptor (index 15: five 11 pairs, then 00).
  PacketBits w;
  w.Put(0, 1);
  w.Zeros(s.frameLspBits);
  w.Put(0xFFC, 12);
  // The padding exceeds the largest descriptor's 299 bits, so the result is due to the unassigned
  // code and not to a lack of data.
  w.Zeros(400);
  WmspSuperframeInfo info = {};
  EXPECT_EQ(wma_voice_check_superframe(w.bytes().data(), w.count(), &s, 0, &info), WMA_E_FAIL);
  // Residual LSPs: the superframe's LSP bits once instead of each frame's.
  PacketBits r;
  r.Put(0, 1);
  // Here 48 bits serve all three frames, where separate LSPs would take 3 * 24 = 72.
  r.Zeros(s.superframeLspBits);
  for (int f = 0; f < 3; ++f) {
    r.Put(0, 2);
    r.Zeros(wma_voice_descriptor_bits(&s, 0));
  }
  r.Put(0, 1);
  ASSERT_EQ(wma_voice_check_superframe(r.bytes().data(), r.count(), &s, 1, &info), WMA_OK);
  EXPECT_EQ(info.totalBits, r.count());
}

}  // namespace
