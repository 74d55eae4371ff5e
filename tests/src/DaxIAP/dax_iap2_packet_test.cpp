// The iAP2 link packet: the shared vector file, a round trip over random
// packets, acknowledgement numbers, the log text and completion.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DaxIAP2Packet.h"
#include "allocation_counter.h"
#include "log_capture.h"
#include "packet_vectors.h"

namespace {

using dax_iap_test::LogCapture;

/// The allocator's reference to a fresh packet, released at scope end.
class Packet {
 public:
  Packet() : m_packet(new DaxIAP2Packet) {}
  ~Packet() { m_packet->Release(); }
  DaxIAP2Packet* operator->() const { return m_packet; }
  DaxIAP2Packet* get() const { return m_packet; }

 private:
  DaxIAP2Packet* m_packet;
};

// Copies exactly length() bytes into a vector, so that EXPECT_EQ can compare contents and print
// both sides when they differ. An empty array gives an empty vector.
std::vector<uint8_t> PacketBytes(const DaxArray<uint8_t>& a) { return std::vector<uint8_t>(a.data(), a.data() + a.length()); }

// Uses EXPECT because a function that returns a value cannot hold a gtest ASSERT; a failed Dump is
// reported and the text comparison in the caller still runs. data() is read only when there is
// text.
std::string DumpOf(const DaxIAP2Packet* p, int32_t max_retransmissions, size_t max_bytes) {
  DaxCharArray text;
  EXPECT_EQ(p->Dump(&text, max_retransmissions, max_bytes), DAX_OK);
  return text.length() ? std::string(text.data(), text.length()) : std::string();
}

TEST(DaxIAP2PacketTest, PassesTheSharedVectorFile) {
  LogCapture log;
  // Counts the vectors of this codec. Without the check after the loop, a file that holds no
  // "iap2" entry would let the test pass with nothing decoded.
  int seen = 0;
  for (const dax_iap_test::PacketVector& v : dax_iap_test::ReadPacketVectors(DAX_IAP_PACKET_VECTORS)) {
    if (v.codec != "iap2") continue;
    ++seen;
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> in = v.Bytes("in");
    Packet packet;
    // 777 is a marker: when Decode reports anything but DAX_OK, it must leave the consumed count
    // as it found it.
    size_t consumed = 777;
    log.Clear();
    VelmoraError rc = packet->Decode(in.data(), in.size(), &consumed);
    ASSERT_EQ(rc, v.Number("rc"));
    if (rc == DAXERR_MORE_DATA) {
      EXPECT_EQ(log.Count("Decode"), 0u) << "more data needed is silent";
    }
    if (rc == DAXERR_CORRUPT) {
      EXPECT_EQ(log.Count("Decode"), 1u);
    }
    if (rc != DAX_OK) {
      EXPECT_EQ(consumed, 777u);
      continue;
    }
    EXPECT_EQ(consumed, static_cast<size_t>(v.Number("used")));
    EXPECT_EQ(packet->control, v.Number("control"));
    EXPECT_EQ(packet->psn, v.Number("psn"));
    EXPECT_EQ(packet->pan, v.Number("pan"));
    EXPECT_EQ(packet->session_id, v.Number("session"));
    EXPECT_EQ(PacketBytes(packet->payload), v.Bytes("payload"));
    // The expected encoding is a field of its own in the vector, so "in" need not end where the
    // packet ends.
    DaxArray<uint8_t> out;
    ASSERT_EQ(packet->Encode(&out), DAX_OK);
    EXPECT_EQ(PacketBytes(out), v.Bytes("enc"));
  }
  EXPECT_GT(seen, 0);
}

TEST(DaxIAP2PacketTest, RejectionsNameTheirCause) {
  LogCapture log;
  // The second and third entries have a correct header checksum, so only the length can be the
  // cause. For length 10, FF+5A+0A+9D is 0x200, whose low byte is 0, but nine header bytes and one
  // more leave no payload for a checksum to cover. The last entry has a valid length, but its nine
  // bytes add up to 0x1D3, not to a multiple of 256.
  const struct {
    std::vector<uint8_t> bytes;
    const char* line;
  } kCases[] = {
      {{0xFF, 0x55, 0x00, 0x09, 0x40, 0x07, 0x2A, 0x00, 0x00}, "Invalid Start of Packet received [0xff, 0x55]: "},
      {{0xFF, 0x5A, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x9D, 0x00}, "Payload checksum missing (10 bytes): "},
      {{0xFF, 0x5A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x9F}, "Packet length too short (8 bytes): "},
      {{0xFF, 0x5A, 0x00, 0x09, 0x40, 0x07, 0x2A, 0x00, 0x00}, "Header checksum mismatch (0x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    log.Clear();
    Packet packet;
    EXPECT_EQ(packet->Decode(c.bytes.data(), c.bytes.size(), nullptr), DAXERR_CORRUPT);
    // Exactly one line must match, so a rejection is logged once, and at error level.
    std::vector<LogCapture::Line> lines = log.Matching(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, DaxLogEx::LEVEL_ERROR);
  }
}

TEST(DaxIAP2PacketTest, EncodeThenDecodeGivesBackRandomPackets) {
  // The fixed seed gives the same packets on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(8101);
  for (int round = 0; round < 3000; ++round) {
    // One round in five draws from 0 to 65524 bytes, the others stay below 40. Short payloads keep
    // 3000 rounds quick and still hit the empty one often.
    uint32_t size = random() % 5 == 0 ? random() % 65525 : random() % 40;
    std::vector<uint8_t> payload(size);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
    Packet sent;
    uint8_t control = static_cast<uint8_t>(random() & 0xF8);
    ASSERT_EQ(sent->Create(control, static_cast<uint8_t>(random()), DaxWeakRef<DaxIAPResponse>(), payload.data(), size),
              DAX_OK);
    sent->SetPSN(static_cast<uint8_t>(random()));
    // Written directly and not through SetACK, which would also change the ACK bit in control and
    // so spoil the comparison with the random control value below.
    sent->pan = static_cast<uint8_t>(random());
    DaxArray<uint8_t> out;
    ASSERT_EQ(sent->Encode(&out), DAX_OK);
    // Nine header bytes, then the payload and one checksum byte. An empty payload has no checksum
    // byte: 39 bytes make 49, none make 9 and not 10.
    ASSERT_EQ(out.length(), size ? size + 10 : 9u);
    std::vector<uint8_t> wire = PacketBytes(out);
    // A byte of a following packet. Decode has to stop at the length in the header, so consumed
    // must equal out.length() and not wire.size().
    wire.push_back(0xFF);
    Packet received;
    size_t consumed = 0;
    ASSERT_EQ(received->Decode(wire.data(), wire.size(), &consumed), DAX_OK) << "round " << round;
    EXPECT_EQ(consumed, out.length());
    EXPECT_EQ(received->control, control);
    EXPECT_EQ(received->psn, sent->psn);
    EXPECT_EQ(received->pan, sent->pan);
    EXPECT_EQ(received->session_id, sent->session_id);
    ASSERT_EQ(PacketBytes(received->payload), payload);
    Packet truncated;
    // One byte short is an unfinished packet, not a corrupt one, so a stream reader can wait for
    // the rest.
    EXPECT_EQ(truncated->Decode(wire.data(), out.length() - 1, nullptr), DAXERR_MORE_DATA);
  }
}

// The wire form a packet to be sent builds once is the one Encode writes,
// and both checksums are the plain byte sums, for payloads from none to
// the largest, bytes high enough that every lane of a wide sum fills.
TEST(DaxIAP2PacketTest, FramedWireFormIsEncodeWithPlainByteSums) {
  std::mt19937 random(8102);
  // The sizes sit on both sides of 8 and 1024, and 1014 and 2038 reach 1024 and 2048 with the 10
  // bytes of framing. 65525 is the largest because 65525 + 10 = 65535 just fits the 16-bit length
  // field.
  const uint32_t kSizes[] = {0, 1, 7, 8, 9, 1014, 1023, 1024, 1025, 2038, 4096, 65525};
  for (uint32_t size : kSizes) {
    for (uint8_t fill : {0x00, 0x7F, 0xFF, 0x5A}) {
      SCOPED_TRACE("payload of " + std::to_string(size) + " bytes, fill " + std::to_string(fill));
      std::vector<uint8_t> payload(size, fill);
      // 0x5A stands for random content here: the fill is replaced by bytes from 0xC0 to 0xFF.
      if (fill == 0x5A) {
        for (uint8_t& b : payload) b = static_cast<uint8_t>(random() | 0xC0);
      }
      Packet framed;
      ASSERT_EQ(framed->CreateFramed(0, 3, DaxWeakRef<DaxIAPResponse>(), payload.data(), size), DAX_OK);
      // Both numbers are set after CreateFramed has built the wire form, so StampWire has to come
      // last; before it, the wire bytes need not hold them.
      framed->SetPSN(0x2A);
      framed->SetACK(0x07);
      framed->StampWire();
      EXPECT_EQ(framed->PayloadLength(), size);
      Packet plain;
      // Takes control from the framed packet because SetACK has changed it from the 0 given to
      // CreateFramed. With pan set by hand, both packets then have the same header.
      ASSERT_EQ(plain->Create(framed->control, 3, DaxWeakRef<DaxIAPResponse>(), payload.data(), size), DAX_OK);
      plain->SetPSN(0x2A);
      plain->pan = 0x07;
      DaxArray<uint8_t> encoded;
      ASSERT_EQ(plain->Encode(&encoded), DAX_OK);
      std::vector<uint8_t> wire = PacketBytes(framed->wire);
      EXPECT_EQ(wire, PacketBytes(encoded));
      uint8_t header_sum = 0;
      for (size_t i = 0; i < 9; ++i) header_sum = static_cast<uint8_t>(header_sum + wire[i]);
      EXPECT_EQ(header_sum, 0);
      // The sum runs from byte 9 through the trailing checksum, which brings it to 0 modulo 256.
      // Without a payload there is no such byte to add.
      if (size) {
        uint8_t payload_sum = 0;
        for (size_t i = 9; i < wire.size(); ++i) payload_sum = static_cast<uint8_t>(payload_sum + wire[i]);
        EXPECT_EQ(payload_sum, 0);
      }
      Packet received;
      ASSERT_EQ(received->Decode(wire.data(), wire.size(), nullptr), DAX_OK);
      EXPECT_EQ(PacketBytes(received->payload), payload);
    }
  }
}

TEST(DaxIAP2PacketTest, SetACKAndDumpText) {
  std::vector<uint8_t> forty(40);
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(0xA0 + i);
  struct Case {
    const char* name;
    uint8_t control;
    uint32_t ack;  // passed to SetACK
    std::vector<uint8_t> payload;
    int32_t remaining_sends;
    // The dump shows the difference to remaining_sends: 5 allowed and 3 left print "r: 2", 5 and 5
    // print nothing. The cases with -1 show no count either.
    int32_t max_retransmissions;
    size_t max_bytes;
    size_t dump_offset;
    const char* expected;
  };
  const Case kCases[] = {
      {"ack only", 0, 42, {}, 0, -1, 0, 0, "007 ACK 042 0 bytes -> []"},
      {"ack 0", 0, 0, {}, 0, -1, 0, 0, "007 ACK 000 0 bytes -> []"},
      {"ack 256 clears", kIAP2ControlACK, 256, {}, 0, -1, 0, 0, "007 0 bytes -> []"},
      {"ack all bits clears", kIAP2ControlACK, 0xFFFFFFFFu, {}, 0, -1, 0, 0, "007 0 bytes -> []"},
      {"every flag", kIAP2ControlSYN | kIAP2ControlEAK | kIAP2ControlRST | kIAP2ControlSLP, 1, {1, 2}, 0, -1, 0, 0,
       "007 SYN ACK 001 EAK RST SLP 2 bytes -> [01,02]"},
      {"first send shows no count", 0, 300, {1}, 5, 5, 0, 0, "007 1 bytes -> [01]"},
      {"second retransmission", 0, 300, {1}, 3, 5, 0, 0, "007 r: 2 1 bytes -> [01]"},
      {"forty bytes limited to 16", 0, 300, forty, 0, -1, 16, 0,
       "007 40 bytes -> [A0,A1,A2,A3,A4,A5,A6,A7,A8,A9,AA,AB,AC,AD,AE,AF...]"},
      {"dump offset 4", 0, 300, forty, 0, -1, 16, 4, "007 40 bytes -> [A0,A1,A2,A3 <content suppressed: offset = 4> ...]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Packet p;
    ASSERT_EQ(p->Create(c.control, 1, DaxWeakRef<DaxIAPResponse>(), c.payload.data(),
                        static_cast<uint32_t>(c.payload.size())), DAX_OK);
    p->SetPSN(7);
    EXPECT_EQ(p->psn_assigned, 1);
    // A value up to 255 sets the number and the ACK flag, so 0 prints "ACK 000". A larger one
    // clears the flag instead of being cut to 8 bits, which is why 300 serves as "no
    // acknowledgement".
    p->SetACK(c.ack);
    p->remaining_sends = c.remaining_sends;
    p->SetDumpOffset(c.dump_offset);
    EXPECT_EQ(DumpOf(p.get(), c.max_retransmissions, c.max_bytes), c.expected);
  }
}

TEST(DaxIAP2PacketTest, CreateKeepsTheOldPayloadWhenItCannotGrowAndResetKeepsTheBuffer) {
  LogCapture log;
  Packet p;
  const uint8_t first[] = {1, 2, 3};
  ASSERT_EQ(p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), first, sizeof first), DAX_OK);
  // Built before the failing window opens, so that the refused allocation is the one in Create and
  // not the test's own. The window closes before the checks, which allocate too.
  std::vector<uint8_t> big(5000, 9);
  {
    dax_iap_test::CountingWindow failing(1);
    EXPECT_EQ(p->Create(0x00, 2, DaxWeakRef<DaxIAPResponse>(), big.data(), static_cast<uint32_t>(big.size())),
              DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(PacketBytes(p->payload), std::vector<uint8_t>(first, first + 3));
  EXPECT_EQ(p->session_id, 2) << "the header fields set before the failure stay";
  EXPECT_EQ(log.Count("Allocating payload failed: "), 1u);
  uint32_t capacity = p->payload.capacity();
  p->SetPSN(9);
  EXPECT_EQ(p->Reset(), DAX_OK);
  EXPECT_EQ(p->payload.length(), 0u);
  EXPECT_EQ(p->payload.capacity(), capacity);
  EXPECT_EQ(p->psn, 0);
  EXPECT_EQ(p->psn_assigned, 0);
}

TEST(DaxIAP2PacketTest, SetTimeoutUsesTheLow16BitsOnTheMonotonicClock) {
  Packet p;
  struct timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  // 0x10000 + 1500 is 67036 ms; were all bits used, the deadline would lie 67 seconds ahead and
  // miss the upper bound. That bound leaves a second for a slow machine.
  p->SetTimeout(0x10000 + 1500);  // only 1500 ms count
  double due = (p->deadline.tv_sec - before.tv_sec) + (p->deadline.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_GE(due, 1.5);
  EXPECT_LT(due, 2.5);
  // The nanoseconds must carry into the seconds, or the timespec would be invalid.
  EXPECT_LT(p->deadline.tv_nsec, 1000000000L);
}

/// A completion that records what it receives.
class RecordingPacketCompletion final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override { results.push_back(result); }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return !cancelled; }
  std::vector<VelmoraError> results;
  bool cancelled = false;
};

TEST(DaxIAP2PacketTest, CompleteReachesOnlyALiveActiveResponse) {
  DaxSharedRef<RecordingPacketCompletion> completion;
  ASSERT_EQ(DaxSharedRef<RecordingPacketCompletion>::Make(&completion), DAX_OK);
  // The packet gets only a weak reference, so completion.reset() below really destroys the
  // response while the packet still exists.
  DaxWeakRef<DaxIAPResponse> weak(completion);
  Packet p;
  ASSERT_EQ(p->Create(0x40, 1, weak, nullptr, 0), DAX_OK);
  p->Complete(24);
  EXPECT_EQ(p->completed, 1);
  EXPECT_EQ(completion->results, std::vector<VelmoraError>{24});
  completion->cancelled = true;
  p->Complete(0);
  EXPECT_EQ(completion->results, std::vector<VelmoraError>{24}) << "a cancelled response gets nothing";
  completion.reset();
  // Cleared by hand so that the last check proves the flag was set by the call made after the
  // response had gone.
  p->completed = 0;
  p->Complete(0);  // the response is gone: only the flag
  EXPECT_EQ(p->completed, 1);
}

}  // namespace
