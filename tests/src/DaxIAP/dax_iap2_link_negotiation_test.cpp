// The SYN negotiation's checks of the device's SYN, as one table: each row
// a device SYN payload against a proposal, with the result, the log line
// and what the proposal or the agreed records hold afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DaxIAP2LinkNegotiation.h"
#include "iap2_syn_payload.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;
typedef std::vector<uint8_t> SynBytes;

// The order is link version, outstanding packets, packet length, retransmission timeout,
// cumulative ACK timeout, retransmissions and cumulative ACKs, the same as on the wire. Most rows
// below send these values back with one of them changed, so a change here moves the expected
// results and hex strings too.
const DaxIAP2LinkParams kNegotiationUsbDefaults = {1, 5, 65535, 2000, 22, 30, 3};

/// A device SYN payload (link version 1 unless given).
SynBytes Syn(uint8_t outstanding, uint16_t max_length, uint16_t rt, uint16_t cat, uint8_t retrans, uint8_t cumacks,
             const SynBytes& sessions, uint8_t version = 1) {
  // The fixed fields take 10 bytes and each session adds 3, so one session gives 13 bytes and two
  // give 16, the numbers in the "payload bytes 13 < 16" row.
  return dax_iap_test::Iap2SynPayload(outstanding, max_length, rt, cat, retrans, cumacks, sessions, version);
}

// Each session is three bytes: identifier, type, version. Here session 1 is control (type 0) at
// version 1 and session 2 is file transfer (type 1) at version 2, which is what flags 0x04
// propose.
const SynBytes kControlAndFileTransfer = {1, 0, 1, 2, 1, 2};

TEST(DaxIAP2LinkNegotiationTest, DeviceSynChecksGiveTheirResultAndLine) {
  LogCapture log;
  struct Case {
    const char* name;
    // Decides which sessions the proposal holds and so what the device's SYN is matched against:
    // 0x04 adds file transfer, 0x01 External Accessory, and 0x10 asks for zero-ACK.
    uint32_t flags;
    SynBytes device;
    // False in one row only, whose SYN equals the accepted one, so the filled queues alone turn
    // its result from 0 into 13.
    bool queues_empty;
    // 0 synchronises, 11 refuses the SYN, and 1 means the proposal was changed and another round
    // is needed.
    VelmoraError rc;
    // A fragment of the expected log text, which must be counted exactly once after the row's SYN.
    const char* line;
    // Left null where the result and the line say enough; otherwise it looks at the state after
    // the call.
    std::function<void(const DaxIAP2LinkNegotiation&, bool restart)> check = nullptr;
  };
  // Refused values sit just past their limits: 0 and 128 around 1..127, 23 below 24, 0 and 31
  // around 1..30, and an ACK timeout of 51 against 100 / 2 = 50. With a retransmission timeout of
  // 19 no ACK timeout could pass, as half of it is 9 and the minimum is 10, yet the row expects
  // the retransmission line.
  const Case kCases[] = {
      {"accepted as proposed", 0x04, Syn(5, 65535, 2000, 22, 30, 3, kControlAndFileTransfer), true, 0,
       "Link parameters (peer / Apple device):",
       [](const DaxIAP2LinkNegotiation& n, bool) {
         EXPECT_TRUE(n.Synchronised());
         // The peer record reads 1000 before synchronisation, so 2000 shows that the device's
         // value was stored.
         EXPECT_EQ(n.Peer().params.retransmission_timeout, 2000);
         EXPECT_EQ(n.FileTransferVersion(), 2);
       }},
      {"1 empty payload", 0x04, {}, true, 11, "OnReceiveSYN: payload empty"},
      {"2 shorter than the proposal", 0x04, Syn(5, 65535, 2000, 22, 30, 3, {1, 0, 1}), true, 11,
       "OnReceiveSYN: payload bytes 13 < 16"},
      {"3 version 2", 0x04, Syn(5, 65535, 2000, 22, 30, 3, kControlAndFileTransfer, 2), true, 11,
       "OnReceiveSYN: Invalid link version 2 received"},
      {"4 outstanding 0", 0x04, Syn(0, 65535, 2000, 22, 30, 3, kControlAndFileTransfer), true, 11,
       "max_outstanding_packets < 1 || > 127"},
      {"4 outstanding 128", 0x04, Syn(128, 65535, 2000, 22, 30, 3, kControlAndFileTransfer), true, 11,
       "max_outstanding_packets < 1 || > 127"},
      {"5 packet length 23", 0x04, Syn(5, 23, 2000, 22, 30, 3, kControlAndFileTransfer), true, 11,
       "max_send_bytes < 24"},
      {"7 retransmission timeout 19", 0x04, Syn(5, 65535, 19, 9, 30, 3, kControlAndFileTransfer), true, 11,
       "retransmission_timeout < 20",
       [](const DaxIAP2LinkNegotiation& n, bool) { EXPECT_EQ(n.Proposal().params.retransmission_timeout, 2000); }},
      {"8 ACK timeout 9", 0x04, Syn(5, 65535, 2000, 9, 30, 3, kControlAndFileTransfer), true, 11,
       "cumulative_ack_timeout < 10 || > retransmission_timeout / 2"},
      {"8 ACK timeout above RT/2", 0x04, Syn(5, 65535, 100, 51, 30, 3, kControlAndFileTransfer), true, 11,
       "cumulative_ack_timeout < 10 || > retransmission_timeout / 2"},
      {"9 retransmissions 0", 0x04, Syn(5, 65535, 2000, 22, 0, 3, kControlAndFileTransfer), true, 11,
       "retransmissions < 1 || > 30"},
      {"9 retransmissions 31", 0x04, Syn(5, 65535, 2000, 22, 31, 3, kControlAndFileTransfer), true, 11,
       "retransmissions < 1 || > 30"},
      {"10 cumulative ACKs above outstanding", 0x04, Syn(2, 65535, 2000, 22, 30, 3, kControlAndFileTransfer), true, 11,
       "max_cumulative_acks > max_outstanding_packets"},
      {"11 control session mismatch", 0x04, Syn(5, 65535, 2000, 22, 30, 3, {1, 0, 2, 2, 1, 2}), true, 11,
       "failed to match control session"},
      {"11 file-transfer session mismatch", 0x04, Syn(5, 65535, 2000, 22, 30, 3, {1, 0, 1, 2, 2, 2}), true, 11,
       "failed to match file transfer session"},
      {"11 file-transfer version 3", 0x04, Syn(5, 65535, 2000, 22, 30, 3, {1, 0, 1, 2, 1, 3}), true, 11,
       "file transfer session failed"},
      {"11 file-transfer version 1 downgrades", 0x04, Syn(5, 65535, 2000, 22, 30, 3, {1, 0, 1, 2, 1, 1}), true, 1,
       "File transfer session version 2 is not supported, downgrading to version 1",
       [](const DaxIAP2LinkNegotiation& n, bool) { EXPECT_EQ(n.Proposal().sessions[1].version, 1); }},
      {"11 External Accessory mismatch", 0x05, Syn(5, 65535, 2000, 22, 30, 3, {1, 0, 1, 2, 1, 2, 3, 2, 2}), true, 11,
       "failed to match external accessory session"},
      {"11 External Accessory alone, mismatch", 0x01, Syn(5, 65535, 2000, 22, 30, 3, {1, 0, 1, 4, 2, 1}), true, 11,
       "failed to match external accessory session"},
      {"12 different acknowledgement values adopted", 0x04, Syn(5, 2048, 1500, 73, 20, 2, kControlAndFileTransfer),
       true, 1, "accept proposed values and try negotiation again",
       [](const DaxIAP2LinkNegotiation& n, bool) {
         // The device's 1500, 73, 20 and 2 replace the proposed 2000, 22, 30 and 3, while its
         // packet length of 2048 leaves the proposed 65535 alone.
         const DaxIAP2LinkParams& p = n.Proposal().params;
         EXPECT_EQ(p.retransmission_timeout, 1500);
         EXPECT_EQ(p.cumulative_ack_timeout, 73);
         EXPECT_EQ(p.max_retransmissions, 20);
         EXPECT_EQ(p.max_cumulative_acks, 2);
         EXPECT_EQ(p.max_packet_length, 65535) << "each side's own receive limit is never adopted";
         EXPECT_FALSE(n.Synchronised());
       }},
      {"13 queues already filled", 0x04, Syn(5, 65535, 2000, 22, 30, 3, kControlAndFileTransfer), false, 13,
       "OnReceiveSYN() Packet queues are already filled"},
      {"zero-ACK refused by the device", 0x14, Syn(5, 65535, 2000, 22, 30, 3, kControlAndFileTransfer), true, 1,
       "ZeroACK link configuration is not supported",
       [](const DaxIAP2LinkNegotiation& n, bool restart) {
         EXPECT_TRUE(restart) << "a new initial PSN";
         // A zero-ACK SYN carries zeros in these fields, so the next proposal must return to the
         // values given to Start.
         EXPECT_EQ(n.Proposal().params.retransmission_timeout, 2000);
         EXPECT_EQ(n.Proposal().params.max_cumulative_acks, 3);
         EXPECT_FALSE(n.ZeroAck());
       }},
      {"zero-ACK accepted", 0x14, Syn(5, 65535, 0, 0, 0, 0, kControlAndFileTransfer), true, 0,
       "Link parameters (host / HU):", [](const DaxIAP2LinkNegotiation& n, bool) { EXPECT_TRUE(n.ZeroAck()); }},
      {"a smaller device window stays the device's", 0x04, Syn(1, 65535, 2000, 22, 30, 1, kControlAndFileTransfer),
       true, 1, "accept proposed values",
       [](const DaxIAP2LinkNegotiation& n, bool) { EXPECT_EQ(n.Proposal().params.max_outstanding_packets, 5); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, because a SYN answered with 1 rewrites the proposal and would
    // affect the next row.
    DaxIAP2LinkNegotiation n;
    n.Start(nullptr, kNegotiationUsbDefaults, c.flags);
    // Cleared after Start, so that only lines logged by OnReceiveSYN are counted.
    log.Clear();
    bool restart = false;
    EXPECT_EQ(n.OnReceiveSYN(c.device.data(), c.device.size(), c.queues_empty, &restart), c.rc);
    EXPECT_EQ(log.Count(c.line), 1u) << c.line;
    if (c.rc != 0) {
      // Holds for result 1 as well: adopting the device's values does not synchronise until a
      // later SYN is accepted.
      EXPECT_FALSE(n.Synchronised());
    }
    if (c.check) c.check(n, restart);
  }
}

TEST(DaxIAP2LinkNegotiationTest, ProposalsFollowTheFlags) {
  const struct {
    const char* name;
    DaxIAP2LinkParams params;
    uint32_t flags;
    // Expected payload in upper-case hex; spaces are skipped in the comparison. In
    // "0105FFFF07D000161E03", 07D0 is 2000, 0016 is 22 and 1E is 30, high byte first, and the
    // session triples follow.
    const char* syn;
  } kCases[] = {
      {"control only", kNegotiationUsbDefaults, 0x00, "0105FFFF07D000161E03010001"},
      {"file transfer", kNegotiationUsbDefaults, 0x04, "0105FFFF07D000161E03010001020102"},
      {"Bluetooth values", {1, 5, 2048, 1500, 73, 30, 3}, 0x04, "0105080005DC00491E03010001020102"},
      {"External Accessory", kNegotiationUsbDefaults, 0x05, "0105FFFF07D000161E03010001020102030201"},
      {"control version 2", kNegotiationUsbDefaults, 0x07, "0105FFFF07D000161E03010002020102030201"},
      {"file transfer version 1", kNegotiationUsbDefaults, 0x0D, "0105FFFF07D000161E03010001020101030201"},
      {"zero-ACK", kNegotiationUsbDefaults, 0x15, "0105FFFF0000000000000100010201020302 01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DaxIAP2LinkNegotiation n;
    n.Start(nullptr, c.params, c.flags);
    // WriteSyn is given no size, so the buffer must first be made SynLength() bytes long.
    SynBytes out(n.SynLength());
    n.WriteSyn(out.data());
    std::string hex;
    // Two hex digits and the terminating null.
    char digits[3];
    for (uint8_t b : out) {
      snprintf(digits, sizeof digits, "%02X", b);
      hex += digits;
    }
    std::string expected;
    for (const char* p = c.syn; *p; ++p)
      if (*p != ' ') expected += *p;
    EXPECT_EQ(hex, expected);
    EXPECT_FALSE(n.Synchronised());
    // No row proposes 1000, so this is the peer record's own starting value and not a copy of the
    // proposal.
    EXPECT_EQ(n.Peer().params.retransmission_timeout, 1000) << "before synchronisation";
    EXPECT_EQ(n.Peer().params.max_retransmissions, 30);
  }
}

}  // namespace
