// The control-session message codec: the shared vector file, the edge cases
// as one table, nested groups, a round trip over random messages, borrowed
// and owned entries, and every out-of-memory path.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DaxIAP2Message.h"
#include "allocation_counter.h"
#include "log_capture.h"
#include "packet_vectors.h"

namespace {

using dax_iap_test::LogCapture;
typedef std::vector<uint8_t> ByteVector;

// Takes two digits at a time, so "4040" gives the bytes 0x40 and 0x40. An odd digit at the end is
// dropped, and std::stoi throws on a pair that does not start as a hex number.
ByteVector Hex(const std::string& hex) {
  ByteVector out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The reverse of Hex, in upper case: the high four bits pick the first digit and the low four the
// second, so 0x7F gives "7F". With length 0 the data pointer is not read and may be null.
std::string HexOf(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

/// The entries as the vector file writes them: "id:data,..." or "none".
std::string ParamsOf(const DaxIAP2Message::Group& group) {
  if (group.Count() == 0) return "none";
  std::ostringstream s;
  for (uint32_t i = 0; i < group.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& e = group.At(i);
    // Ids are written in decimal and data in hex, so id 9 holding the byte 0x55 reads "9:55". An
    // entry without data shows "-", which keeps it apart from a group without entries.
    s << (i ? "," : "") << e.id << ":" << (e.length ? HexOf(e.data, e.length) : "-");
  }
  return s.str();
}

ByteVector Encoded(const DaxIAP2Message& message) {
  DaxArray<uint8_t> out;
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After a
  // failure the caller goes on with whatever the array holds.
  EXPECT_EQ(message.Encode(&out), DAX_OK);
  return ByteVector(out.data(), out.data() + out.length());
}

TEST(DaxIAP2MessageTest, PassesTheSharedVectorFile) {
  LogCapture log;
  int seen = 0;
  for (const dax_iap_test::PacketVector& v : dax_iap_test::ReadPacketVectors(DAX_IAP2_MESSAGE_VECTORS)) {
    SCOPED_TRACE(v.codec + " " + v.name);
    ++seen;
    // Decoded entries point into these bytes, so the vector has to live as long as the group or
    // message read from it.
    ByteVector in = v.Bytes("in");
    if (v.codec == "group") {
      DaxIAP2Message::Group group;
      ASSERT_EQ(group.Decode(in.data(), in.size()), v.Number("rc"));
      if (v.Number("rc") == 0) {
        EXPECT_EQ(ParamsOf(group), v.Text("params"));
      }
      continue;
    }
    ASSERT_EQ(v.codec, "message");
    // Starts with an id of 0xFFFF, so that a decode that fails after reading the header would show
    // if it had already replaced the id.
    DaxIAP2Message message(0xFFFF);
    ASSERT_EQ(message.Decode(in.data(), in.size()), v.Number("rc"));
    if (v.Number("rc") != 0) {
      EXPECT_EQ(message.Id(), 0xFFFFu) << "a failed decode keeps the id";
      continue;
    }
    EXPECT_EQ(message.Id(), static_cast<uint32_t>(v.Number("id")));
    EXPECT_EQ(ParamsOf(message.Params()), v.Text("params"));
    // The expected encoding is a field of its own in the vector file and is not taken from the
    // input.
    EXPECT_EQ(Encoded(message), v.Bytes("enc"));
    if (v.Has("nested")) {
      // The "nested" field is the index of the parameter whose data is decoded once more as a
      // group, with its own expected result.
      const DaxIAP2Message::Group::Entry& e = message.Params().At(static_cast<uint32_t>(v.Number("nested")));
      DaxIAP2Message::Group nested;
      ASSERT_EQ(nested.Decode(e.data, e.length), v.Number("nested_rc"));
      if (v.Number("nested_rc") == 0) {
        EXPECT_EQ(ParamsOf(nested), v.Text("nested_params"));
      }
    }
  }
  // With no vectors the loop above would check nothing and the test would pass, so at least one
  // must have been seen.
  EXPECT_GT(seen, 0) << "the vector file was read";
}

// The edge cases of the codec, each with its result and the one line it logs.
TEST(DaxIAP2MessageTest, EdgeCasesGiveTheirResultAndLine) {
  LogCapture log;
  // Message cases carry the six-byte header: start code, total length, id. In
  // "40400006123400040001" the length field says 6 but 10 bytes follow, which is corrupt;
  // "4040000A1234" says 10 with 6 present, which only asks for more data and logs no error. Group
  // cases are bare parameters, each with a length that counts its own four-byte header: in
  // "0004000101" the first parameter takes four bytes and the one left over is too short for
  // another header.
  const struct {
    const char* name;
    bool whole_message;
    const char* hex;
    VelmoraError rc;
    const char* line;  // nullptr: nothing logged at level 4
  } kCases[] = {
      {"id only", true, "404000061234", DAX_OK, nullptr},
      {"length 10, 6 bytes", true, "404000061234", DAX_OK, nullptr},
      {"length 10 with 6 given", true, "4040000A1234", DAXERR_MORE_DATA, nullptr},
      {"length 6 with 10 given", true, "40400006123400040001", DAXERR_CORRUPT,
       "Decode: Packet too long, expected 6 bytes, received 10"},
      {"five bytes", true, "4040000612", DAXERR_INVALID_ARG, "Decode: Payload too short (5 < 6)"},
      {"wrong start", true, "404100061234", DAXERR_CORRUPT, "Decode: Invalid header start code (16449)"},
      {"stray byte", false, "0004000101", DAXERR_INVALID_ARG, "Group::Decode: Header too short (1 < 4)"},
      {"two stray bytes", false, "000400010102", DAXERR_INVALID_ARG, "Group::Decode: Header too short (2 < 4)"},
      {"three stray bytes", false, "00040001010203", DAXERR_INVALID_ARG, "Group::Decode: Header too short (3 < 4)"},
      {"length 3", false, "00030001", DAXERR_INVALID_ARG, "Group::Decode: Invalid length (3 < 4)"},
      {"past the end", false, "0006000101", DAXERR_INVALID_ARG,
       "Group::Decode: Invalid packet size, expected 6, received 5"},
      {"parameter of length 4", false, "00040001", DAX_OK, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    ByteVector in = Hex(c.hex);
    // A group that already holds an entry: a failed decode must keep it.
    DaxIAP2Message message(7);
    const uint8_t kept = 0x55;
    ASSERT_EQ(message.Params().AddParam(9, &kept, 1), DAX_OK);
    // Both ways decode into the same message, so the check of the kept entry below holds for a
    // whole message and for a bare parameter list alike.
    VelmoraError rc = c.whole_message ? message.Decode(in.data(), in.size()) : message.Params().Decode(in.data(), in.size());
    EXPECT_EQ(rc, c.rc);
    std::vector<LogCapture::Line> errors;
    for (const LogCapture::Line& l : log.Matching("Decode"))
      if (l.level == DaxLogEx::LEVEL_ERROR) errors.push_back(l);
    if (c.line) {
      // Only the first error line is compared, so further error lines after it do not fail the
      // case.
      ASSERT_GE(errors.size(), 1u);
      EXPECT_NE(errors[0].text.find(c.line), std::string::npos) << errors[0].text;
    } else {
      EXPECT_TRUE(errors.empty());
    }
    if (rc != DAX_OK) {
      EXPECT_EQ(ParamsOf(message.Params()), "9:55") << "old entries kept";
    }
  }
  // The message group's own failure is reported by the message as well.
  DaxIAP2Message message(1);
  ByteVector cut = Hex("40400009123400");
  // The length field now equals the 7 bytes given, so the message header is accepted and the
  // failure comes from the group: after the six header bytes a single byte remains, less than a
  // parameter header.
  cut[3] = 7;
  log.Clear();
  EXPECT_EQ(message.Decode(cut.data(), cut.size()), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("Error decoding iAP2 message group"), 1u);
  // The header carried 0x1234, yet the old id stays because the decode as a whole failed.
  EXPECT_EQ(message.Id(), 1u);
}

TEST(DaxIAP2MessageTest, BuildsParametersAndGroupsInWireForm) {
  DaxIAP2Message message(0x1234);
  EXPECT_EQ(Encoded(message), Hex("404000061234"));

  // A null pointer is accepted when the length is 0. The parameter is then just its four-byte
  // header, and the message grows from 6 to 10 bytes, 0x0A in the length field.
  ASSERT_EQ(message.Params().AddParam(0x0007, nullptr, 0), DAX_OK);
  EXPECT_EQ(Encoded(message), Hex("4040000A123400040007"));

  DaxIAP2Message::Group inner;
  const uint8_t five = 0x05;
  ASSERT_EQ(inner.AddParam(1, &five, 1), DAX_OK);
  ASSERT_EQ(inner.AddParam(2, nullptr, 0), DAX_OK);
  DaxIAP2Message::Group outer;
  ASSERT_EQ(outer.AddGroup(3, inner), DAX_OK);
  ASSERT_EQ(outer.Count(), 1u);
  // The inner group becomes the data of one entry, without a message header: five bytes for
  // parameter 1 (0005 0001 05) and four for parameter 2 (0004 0002), nine in all.
  EXPECT_EQ(HexOf(outer.At(0).data, outer.At(0).length), "000500010500040002");

  DaxIAP2Message::Group empty;
  ASSERT_EQ(outer.AddGroup(4, empty), DAX_OK);
  // An empty group still adds an entry, with no data and a null pointer, just like a parameter of
  // length 0.
  EXPECT_EQ(outer.At(1).length, 0u);
  EXPECT_EQ(outer.At(1).data, nullptr);

  DaxIAP2Message wide(0x1ABCD);
  ASSERT_EQ(wide.Params().AddParam(0x23456, &five, 1), DAX_OK);
  EXPECT_EQ(Encoded(wide), Hex("4040000BABCD0005345605")) << "ids above 0xFFFF: their low 16 bits";

  LogCapture log;
  // Null with a length other than 0 is refused before anything is added, so the count stays at the
  // two groups added above.
  EXPECT_EQ(outer.AddParam(5, nullptr, 3), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("Group::AddParam: Invalid payload pointer"), 1u);
  EXPECT_EQ(outer.Count(), 2u);
}

TEST(DaxIAP2MessageTest, GroupsNestThreeDeepAndReadBack) {
  const uint8_t value = 0x7F;
  DaxIAP2Message::Group level3;
  ASSERT_EQ(level3.AddParam(13, &value, 1), DAX_OK);
  DaxIAP2Message::Group level2;
  ASSERT_EQ(level2.AddGroup(12, level3), DAX_OK);
  DaxIAP2Message::Group level1;
  ASSERT_EQ(level1.AddGroup(11, level2), DAX_OK);
  DaxIAP2Message message(0xAE01);
  ASSERT_EQ(message.Params().AddGroup(10, level1), DAX_OK);
  ByteVector wire = Encoded(message);
  // Each level adds its four-byte header to the length of the one inside: 5 for the value, then 9,
  // 13 (0x0D) and 17 (0x11), and with the message header 23 (0x17).
  EXPECT_EQ(HexOf(wire.data(), wire.size()), "40400017AE010011000A000D000B0009000C0005000D7F");

  DaxIAP2Message read(0);
  ASSERT_EQ(read.Decode(wire.data(), wire.size()), DAX_OK);
  // Points into the entries of the decoded message, and each nested group borrows from the level
  // above, so both the message and the wire bytes must stay in place until the last check.
  const DaxIAP2Message::Group::Entry* e = &read.Params().At(0);
  DaxIAP2Message::Group g1, g2, g3;
  ASSERT_EQ(g1.Decode(e->data, e->length), DAX_OK);
  ASSERT_EQ(g2.Decode(g1.At(0).data, g1.At(0).length), DAX_OK);
  ASSERT_EQ(g3.Decode(g2.At(0).data, g2.At(0).length), DAX_OK);
  EXPECT_EQ(ParamsOf(g3), "13:7F");
  // The innermost bytes still lie in the decoded message.
  EXPECT_GE(g3.At(0).data, wire.data());
  EXPECT_LT(g3.At(0).data, wire.data() + wire.size());
}

TEST(DaxIAP2MessageTest, DecodedEntriesBorrowAndAddedEntriesOwn) {
  ByteVector wire = Hex("4040000F1D00000900014142434400");
  DaxIAP2Message message(0);
  ASSERT_EQ(message.Decode(wire.data(), wire.size()), DAX_OK);
  const DaxIAP2Message::Group::Entry& borrowed = message.Params().At(0);
  // The data starts after the message header (6) and the parameter header (4), hence offset 10.
  // The entry's own buffer stays empty when it borrows.
  EXPECT_EQ(borrowed.data, wire.data() + 10) << "no copy";
  EXPECT_EQ(borrowed.buffer.length(), 0u);

  ByteVector source = {1, 2, 3};
  DaxIAP2Message::Group group;
  ASSERT_EQ(group.AddParam(1, source.data(), source.size()), DAX_OK);
  // Changing the source after AddParam shows that the entry holds a copy: it must still read 01 02
  // 03.
  source[0] = 9;
  EXPECT_NE(group.At(0).data, source.data());
  EXPECT_EQ(group.At(0).data, group.At(0).buffer.data());
  EXPECT_EQ(HexOf(group.At(0).data, 3), "010203");
}

TEST(DaxIAP2MessageTest, RandomMessagesSurviveARoundTrip) {
  // A fixed seed gives the same messages on each run, so a failing round can be repeated.
  std::mt19937 random(4242);
  for (int round = 0; round < 300; ++round) {
    // Encoding keeps the low 16 bits of an id, so a wider one would not compare equal after the
    // round trip.
    DaxIAP2Message message(random() & 0xFFFF);
    std::vector<std::pair<uint16_t, ByteVector>> expected;
    int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      uint16_t id = static_cast<uint16_t>(random());
      // Sizes run from 0 to 39, so parameters without data are covered too. Even eleven nested
      // parameters of 39 bytes stay far below the 65,535 that the length field can hold.
      ByteVector data(random() % 40);
      for (uint8_t& b : data) b = static_cast<uint8_t>(random());
      if (random() % 4 == 0) {
        DaxIAP2Message::Group nested;
        ASSERT_EQ(nested.AddParam(id ^ 1, data.data(), data.size()), DAX_OK);
        ASSERT_EQ(message.Params().AddGroup(id, nested), DAX_OK);
        // Builds by hand what the nested group must encode to: its length including the header,
        // then its id, both high byte first. For 39 bytes of data the length is 43, written 00 2B.
        ByteVector wire = {static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4),
                           static_cast<uint8_t>((id ^ 1) >> 8), static_cast<uint8_t>(id ^ 1)};
        wire.insert(wire.end(), data.begin(), data.end());
        expected.emplace_back(id, wire);
      } else {
        ASSERT_EQ(message.Params().AddParam(id, data.data(), data.size()), DAX_OK);
        expected.emplace_back(id, data);
      }
    }
    ByteVector wire = Encoded(message);
    DaxIAP2Message read(0);
    ASSERT_EQ(read.Decode(wire.data(), wire.size()), DAX_OK);
    EXPECT_EQ(read.Id(), message.Id());
    ASSERT_EQ(read.Params().Count(), expected.size());
    for (uint32_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(read.Params().At(i).id, expected[i].first);
      EXPECT_EQ(ByteVector(read.Params().At(i).data, read.Params().At(i).data + read.Params().At(i).length),
                expected[i].second);
    }
    // Encodes from borrowed entries this time, where the first encoding used owned ones; both must
    // give the same bytes.
    EXPECT_EQ(Encoded(read), wire);
  }
}

// Every allocation of every operation failing in turn: the result is 12 and
// the group keeps exactly the entries it had.
TEST(DaxIAP2MessageTest, EveryAllocationFailureIsAResultAndKeepsTheEntries) {
  LogCapture log;
  const uint8_t bytes[] = {1, 2, 3, 4};
  // 27 bytes (0x1B): the header, a parameter 3 whose 13 bytes of data are themselves a group of
  // three, and an empty parameter 4.
  ByteVector wire = Hex("4040001BAE00001100030005000105000400020004000400040004");
  DaxIAP2Message::Group members;
  ASSERT_EQ(members.AddParam(1, bytes, 4), DAX_OK);
  ASSERT_EQ(members.AddParam(2, bytes, 2), DAX_OK);
  const struct {
    const char* name;
    const char* line;
    std::function<VelmoraError(DaxIAP2Message&)> op;
  } kOps[] = {
      {"AddParam", "Group::AddParam: Error allocating parameter", [&](DaxIAP2Message& m) { return m.Params().AddParam(5, bytes, 4); }},
      {"AddGroup", "Group::Add", [&](DaxIAP2Message& m) { return m.Params().AddGroup(6, members); }},
      {"Decode", "Group::Decode: Error allocating parameter memory", [&](DaxIAP2Message& m) { return m.Decode(wire.data(), wire.size()); }},
  };
  for (const auto& op : kOps) {
    // Fails the first allocation, then the second, and so on. The loop has no fixed end: it stops
    // at the first run in which the operation finishes without reaching the failing allocation.
    for (uint64_t fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(std::string(op.name) + " failing allocation " + std::to_string(fail_at));
      DaxIAP2Message message(1);
      // Nine entries go in beforehand, so that a failure halfway through has something to lose and
      // the comparison with the earlier text can show it.
      for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(message.Params().AddParam(i, bytes, 1), DAX_OK);
      std::string before = ParamsOf(message.Params());
      log.Clear();
      VelmoraError rc;
      uint64_t failed;
      {
        // The window covers the operation alone. Allocations made by the test's own strings and
        // messages would otherwise shift which one fails, so the result and the failure count are
        // carried out of the block.
        dax_iap_test::CountingWindow window(fail_at);
        rc = op.op(message);
        failed = window.Failed();
      }
      if (failed == 0) {
        EXPECT_EQ(rc, DAX_OK);
        // Finishing at the first attempt would mean that the operation never allocated and no
        // failure was tried.
        EXPECT_GT(fail_at, 1u) << "the operation allocates";
        break;
      }
      EXPECT_EQ(rc, DAXERR_OUT_OF_MEMORY);
      EXPECT_EQ(log.Count(op.line), 1u);
      EXPECT_EQ(ParamsOf(message.Params()), before);
      DaxArray<uint8_t> out;
      EXPECT_EQ(message.Encode(&out), DAX_OK) << "still usable";
    }
  }
  DaxIAP2Message message(1);
  DaxArray<uint8_t> out;
  dax_iap_test::CountingWindow window(1);
  EXPECT_EQ(message.Encode(&out), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(log.Count("Encode: Error allocating payload memory"), 1u);
}

}  // namespace

TEST(DaxIAP2MessageTest, TextParametersReadWithinTheirLength) {
  // The largest text a control message can carry: 65,535 bytes less the
  // message's header (6) and the parameter's (4).
  const size_t kLargest = 0xFFFF - 10;
  // in_place tells whether the returned pointer must be the parameter's own bytes, which is
  // possible only if a NUL lies within its length. Otherwise the text has to be a copy with a NUL
  // added.
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    const char* text;  // null: no text
    bool in_place;
  } kCases[] = {
      {"with its NUL: in place", {'a', 'b', 0}, "ab", true},
      {"without NUL: a copy with one", {'a', 'b'}, "ab", false},
      {"a NUL inside ends the text, in place", {'a', 0, 'b'}, "a", true},
      {"only a NUL", {0}, "", true},
      {"empty: no text", {}, nullptr, false},
      {"the largest without NUL: copied whole", std::vector<uint8_t>(kLargest, 'x'), nullptr, false},
      {"the largest with its NUL: in place", std::vector<uint8_t>(kLargest, 0), "", true},
  };
  DaxIAP2Texts texts;
  std::vector<std::pair<const char*, std::string>> kept;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Exactly the parameter's bytes on the heap, so that a read past them shows under ASan.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.data.size() ? c.data.size() : 1]);
    std::copy(c.data.begin(), c.data.end(), bytes.get());
    const char* text = texts.Read(c.data.empty() ? nullptr : bytes.get(), c.data.size());
    // The largest text has no literal in the table, so its null entry falls back to the data
    // itself. The empty case also has null, but is told apart by its missing data below.
    const std::string expected = c.text ? c.text : std::string(c.data.begin(), c.data.end());
    if (c.data.empty()) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), expected);
    }
    EXPECT_EQ(text == reinterpret_cast<const char*>(bytes.get()), c.in_place);
    EXPECT_EQ(texts.Error(), DAX_OK);
    // A copy outlives the bytes it was read from and every later read.
    if (text && !c.in_place) kept.emplace_back(text, expected);
  }
  // Two hundred further copies make the store grow, which would expose earlier texts being moved
  // or overwritten. The source bytes of the kept ones are already freed by now.
  for (int i = 0; i < 200; ++i) {
    const uint8_t more[] = {'m', static_cast<uint8_t>('0' + i % 10)};
    ASSERT_NE(texts.Read(more, sizeof more), nullptr);
  }
  ASSERT_EQ(kept.size(), 2u);
  // The kept pointers belong to the store, so they are compared before Clear.
  for (const auto& k : kept) EXPECT_EQ(std::string(k.first), k.second);
  texts.Clear();
  EXPECT_EQ(texts.Error(), DAX_OK);
}

TEST(DaxIAP2MessageTest, ATextThatCannotBeCopiedReadsAsNoneAndIsKnown) {
  const uint8_t bare[] = {'a', 'b'};
  const uint8_t ended[] = {'c', 0};
  // A copy that fails at its first or at its second allocation must look the same to the caller:
  // no text, and the error remembered.
  for (uint64_t fail_at = 1; fail_at <= 2; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at));
    DaxIAP2Texts texts;
    dax_iap_test::CountingWindow window(fail_at);
    EXPECT_EQ(texts.Read(bare, sizeof bare), nullptr);
    EXPECT_EQ(texts.Error(), DAXERR_OUT_OF_MEMORY);
    // A text in place needs no memory and is still read.
    EXPECT_STREQ(texts.Read(ended, sizeof ended), "c");
    // The error stays after a later read succeeds, so a caller can read many texts and check once
    // at the end. This is also what tells a failed copy from an empty parameter, as both read as
    // null.
    EXPECT_EQ(texts.Error(), DAXERR_OUT_OF_MEMORY);
  }
}
