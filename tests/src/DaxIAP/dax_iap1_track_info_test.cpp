// Multi-packet answers collected into their request, and the decoders of
// track information, as tables of packet runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxIAP1Cmd.h"
#include "DaxMetaNames.h"
#include "IDaxPool.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;
// Drives DaxIAP1Cmd with hand-built byte runs and compares results and stored bytes. The first
// tests send packets through Feed into a request command, whose own payload serves as the
// accumulator, so the order of packets matters and each case starts from a fresh command. In those
// runs 1 means more packets are expected, 0 means the run is complete, 11 refuses a malformed
// packet and 152 one that is out of sequence or not asked for. The later tests put a finished
// payload into an Answer and decode it into records, metapool items or title and UID arrays.
typedef std::vector<uint8_t> Bytes;

/// One reference to a fresh command, released at scope end.
class TrackInfoCmd {
 public:
  // Takes the one reference that the destructor gives back. Pass the object by reference, as Feed
  // does: a copy would share the pointer and release that single reference twice.
  TrackInfoCmd(uint32_t command, const Bytes& payload) : m_cmd(new DaxIAP1Cmd()) {
    m_cmd->AddRef();
    EXPECT_EQ(m_cmd->Create(kIAP1LingoExtended, command, -1, 1, payload.data(), static_cast<uint32_t>(payload.size())),
              DAX_OK);
  }
  ~TrackInfoCmd() { m_cmd->Release(); }
  DaxIAP1Cmd* operator->() const { return m_cmd; }
  // Copies the bytes out, so the result stays valid when a later append changes the command's
  // payload.
  Bytes Payload() const { return Bytes(m_cmd->payload.data(), m_cmd->payload.data() + m_cmd->payload.length()); }

 private:
  DaxIAP1Cmd* m_cmd;
};

// Empties the array before appending, so it holds exactly the bytes of b whatever was in it
// before.
void Put(DaxArray<uint8_t>& a, const Bytes& b) {
  a.resize(0);
  a.append(b.data(), static_cast<uint32_t>(b.size()));
}
// Keeps the low 16 bits, high byte first: 1999 is 0x07CF and becomes 07 CF.
Bytes BE16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Used for the type mask, the one little-endian word in these headers, while index and count go
// through BE32. A mask of 0x82 becomes 82 00 00 00; written with BE32 its bits would land on other
// types.
Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// An inner brace such as {0} turns into a one-byte run, while {} adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Adds no terminating zero. A case that wants one appends {0} itself, which is how terminated and
// unterminated texts are told apart in the tables.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Zeros(size_t n) { return Bytes(n, 0); }

/// A track-artwork section: index, then data bytes.
Bytes Section(uint32_t index, const Bytes& data) { return Cat({BE16(index), data}); }
/// Image descriptor: format, width, height, four insets, row size.
Bytes Descriptor(uint32_t height, uint32_t row) {
  // Always 17 bytes: 1 + 2 + 2 + 8 + 4. The width is fixed at 100 because the expected totals
  // depend on height and row size alone.
  return Cat({{0x02}, BE16(100), BE16(height), Zeros(8), BE32(row)});
}

// One packet and the result its append must return. Steps of a case run in order on the same
// command, so a later result depends on the earlier packets.
struct Step {
  Bytes packet;
  VelmoraError expected;
};

// Picks the appender from the command id of the request. Command 0x004E has two: artwork_data
// selects AppendArtworkData, the only one that gets product_flag, and without it the packet
// follows the track-artwork layout. Ids not named here, such as 0x0040 and 0x0042, end in
// AppendTrackInfo.
VelmoraError Feed(TrackInfoCmd& cmd, const Bytes& packet, bool product_flag = false, bool artwork_data = false) {
  DaxArray<uint8_t> p;
  Put(p, packet);
  uint32_t command = cmd->command;
  if (command == 0x0010) return cmd->AppendTrackArtworkData(p);
  if (command == 0x004E && artwork_data) return cmd->AppendArtworkData(p, product_flag);
  if (command == 0x004E) return cmd->AppendTrackArtworkData(p);
  if (command == 0x001A) return cmd->AppendCategorizedDBRecord(p);
  if (command == 0x003E) return cmd->AppendUIDTrackInfo(p);
  return cmd->AppendTrackInfo(p);
}

// The total is known once the 17 descriptor bytes are in. In the first case the sections bring 17
// + 100 = 117, then 416, then 417 bytes, and just the last step returns 0. With 10 + 6 = 16 bytes
// the descriptor is still one byte short, so the run stays open.
TEST(DaxIAP1TrackInfoTest, TrackArtworkCompletesAtDescriptorPlusRows) {
  // Height 2, row size 200: 17 + 400 = 417 bytes.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Payload length after the last step. The two index bytes of a section are not counted and a
    // refused section adds nothing, hence 17 after the skipped section. A repeated section 0 drops
    // the 67 bytes held so far, which leaves 17 + 1 x 3 = 20. In the wrapped case the rows count
    // as 0 bytes, so the descriptor's 17 are already the whole.
    size_t accumulated;
  } cases[] = {
      {"three sections reaching 417",
       {{Section(0, Cat({Descriptor(2, 200), Zeros(100)})), 1},
        {Section(1, Zeros(299)), 1},
        {Section(2, Zeros(1)), 0}},
       417},
      {"one section with everything", {{Section(0, Cat({Descriptor(2, 200), Zeros(400)})), 0}}, 417},
      {"descriptor arriving in two pieces", {{Section(0, Zeros(10)), 1}, {Section(1, Zeros(6)), 1}}, 16},
      {"section 2 right after 0", {{Section(0, Descriptor(2, 200)), 1}, {Section(2, Zeros(400)), 152}}, 17},
      {"a repeated section 0 restarts",
       {{Section(0, Cat({Descriptor(2, 200), Zeros(50)})), 1},
        {Section(0, Descriptor(1, 3)), 1},
        {Section(1, Zeros(3)), 0}},
       20},
      {"a section without its index", {{Bytes{0x00}, 11}}, 0},
      {"a wrapped 32-bit product completes early",
       {{Section(0, Descriptor(0x100, 0x01000000)), 0}},  // 2^8 x 2^24 wraps to 0
       17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The request starts with an empty payload, so the length checked below counts artwork bytes
    // alone.
    TrackInfoCmd cmd(0x0010, {});
    // Stops at the first wrong result, because the steps after it would run on a state the table
    // does not describe.
    for (const Step& s : c.steps) ASSERT_EQ(Feed(cmd, s.packet), s.expected);
    EXPECT_EQ(cmd->payload.length(), c.accumulated);
    // The log text names packets 1 and 2, so this check fits the one case that jumps from section
    // 0 to 2. Another case ending in 152 with a different gap would need its own text.
    if (c.steps.back().expected == 152) {
      EXPECT_EQ(log.Count("Out of order packet sequence detected! Expected packet 1 but received packet 2"), 1u);
    }
  }
}

// Section 0 starts with index, last index and a head byte. Head 0 drops 2 + 2 + 1 + 8 = 13 bytes,
// heads 1 and 2 drop 2 + 2 + 1 + 4 = 9. With any other value tried here only the two indexes go,
// and the head byte stays as data, so 07 58 is kept whole. Without the flag the run is complete
// when the section index equals the last index.
TEST(DaxIAP1TrackInfoTest, ArtworkDataSectionsWithAndWithoutTheProductFlag) {
  struct Case {
    const char* name;
    // With the flag, later sections carry an index but no last index, and the descriptor decides
    // the end: 17 + 1 x 4 = 21 bytes complete the run at section 1, although section 0 announced 5
    // as the last.
    bool product_flag;
    std::vector<Step> steps;
    // Bytes left after the heads are stripped. A refused section leaves the earlier ones in place,
    // so the out-of-order case still holds the 03 of its section 0.
    Bytes accumulated;
  } cases[] = {
      // Without the flag: index, last index, head byte, then the head's rest.
      {"single section 0 of last 0, head 0 skips 13", false,
       {{Cat({BE16(0), BE16(0), {0x00}, Zeros(8), Text("AB")}), 0}}, Text("AB")},
      {"head 1 skips 9", false, {{Cat({BE16(0), BE16(1), {0x01}, Zeros(4), Text("AB")}), 1},
                                 {Cat({BE16(1), BE16(1), Text("CD")}), 0}},
       Text("ABCD")},
      {"head 2 skips 9", false, {{Cat({BE16(0), BE16(0), {0x02}, Zeros(4), Text("X")}), 0}}, Text("X")},
      {"another head byte skips 4", false, {{Cat({BE16(0), BE16(0), {0x07}, Text("X")}), 0}}, Text("\x07X")},
      {"last index below the section", false, {{Cat({BE16(2), BE16(1), Text("X")}), 11}}, {}},
      {"section 0 too short for its head", false, {{Cat({BE16(0), BE16(0), {0x00}, Zeros(3)}), 11}}, {}},
      {"section out of order", false,
       {{Cat({BE16(0), BE16(3), {0x03}}), 1}, {Cat({BE16(2), BE16(3), Text("X")}), 152}}, {0x03}},
      // With the flag, later sections follow the track-artwork layout.
      {"product flag: section 0 then track-artwork sections", true,
       {{Cat({BE16(0), BE16(5), {0x01}, Zeros(4), Descriptor(1, 4)}), 1}, {Section(1, Zeros(4)), 0}},
       Cat({Descriptor(1, 4), Zeros(4)})},
      {"product flag: out-of-order later section", true,
       {{Cat({BE16(0), BE16(5), {0x01}, Zeros(4), Descriptor(1, 4)}), 1}, {Section(3, Zeros(4)), 152}},
       Descriptor(1, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackInfoCmd cmd(0x004E, {});
    // The final true sends 0x004E to AppendArtworkData in the cases without the product flag as
    // well; otherwise Feed would take the track-artwork path.
    for (const Step& s : c.steps) ASSERT_EQ(Feed(cmd, s.packet, c.product_flag, true), s.expected);
    EXPECT_EQ(cmd.Payload(), c.accumulated);
  }
}

// The request is 9 bytes: a type byte, start index 10 and count 2. Appending keeps its progress in
// the payload itself, as a next-index word placed behind those 9 bytes, followed by the names
// without their indexes.
TEST(DaxIAP1TrackInfoTest, CategorizedRecordsKeepTheNextIndexAndTheNames) {
  LogCapture log;
  Bytes request = Cat({{0x02}, BE32(10), BE32(2)});
  TrackInfoCmd cmd(0x001A, request);
  EXPECT_EQ(Feed(cmd, Cat({BE32(10), Text("One"), {0}})), 1);
  EXPECT_EQ(Feed(cmd, Cat({BE32(11), Text("Two"), {0}, Text("junk")})), 0);
  // After records 10 and 11 the next-index word is 12. The names keep their zero, and what
  // followed the zero in the second packet is cut.
  EXPECT_EQ(cmd.Payload(), Cat({request, BE32(12), Text("One"), {0}, Text("Two"), {0}}));
  // Index 12 matches the stored next index, but the requested range ends before 10 + 2, so it is
  // refused with 152 rather than appended.
  EXPECT_EQ(Feed(cmd, Cat({BE32(12), Text("Three"), {0}})), 152);
  EXPECT_EQ(log.Count("AppendCategorizedDBRecord() Invalid index 12 detected"), 1u);

  struct Case {
    const char* name;
    Bytes packet;
    VelmoraError expected;
  } refused[] = {
      {"wrong index", Cat({BE32(11), Text("One"), {0}}), 11},
      {"name without zero", Cat({BE32(10), Text("One")}), 11},
      {"no index", Bytes{0, 0, 10}, 11},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Each packet has to be the first of its run: index 11 is wrong here only because 10 is still
    // expected.
    TrackInfoCmd fresh(0x001A, request);
    EXPECT_EQ(Feed(fresh, c.packet), c.expected);
  }
  // The bytes are the same as in the accepted run and the command id differs, so the refusal comes
  // from the id and not from the packet.
  TrackInfoCmd other(0x0040, request);
  DaxArray<uint8_t> p;
  Put(p, Cat({BE32(10), Text("One"), {0}}));
  EXPECT_EQ(other->AppendCategorizedDBRecord(p), 11) << "another request kind";
}

// The run is complete when an entry has both the last index, 5 + 2 - 1 = 6, and the highest type
// in the mask, 7. Type 7 of index 5 therefore still returns 1. Indexes 4 and 7 lie just outside
// the range, and four bytes are one short of the entry head of index and type.
TEST(DaxIAP1TrackInfoTest, TrackInfoRunEndsWithTheHighestTypeOfTheLastIndex) {
  // Start 5, count 2, mask bits 1 (title) and 7 (UID).
  Bytes request = Cat({BE32(5), BE32(2), LE32((1u << 1) | (1u << 7))});
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"full run",
       {{Cat({BE32(5), {1}, Text("A"), {0}}), 1},
        {Cat({BE32(5), {7}, Zeros(8)}), 1},
        {Cat({BE32(6), {1}, Text("B"), {0}}), 1},
        {Cat({BE32(6), {7}, Zeros(8)}), 0}}},
      {"type 2 not requested", {{Cat({BE32(5), {2}, Text("A"), {0}}), 152}}},
      {"index below the range", {{Cat({BE32(4), {1}, Text("A"), {0}}), 152}}},
      {"index above the range", {{Cat({BE32(7), {1}, Text("A"), {0}}), 152}}},
      {"entry shorter than its head", {{Bytes{0, 0, 0, 5}, 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackInfoCmd cmd(0x0040, request);
    for (const Step& s : c.steps) ASSERT_EQ(Feed(cmd, s.packet), s.expected);
  }
}

TEST(DaxIAP1TrackInfoTest, TextEntriesEndWithExactlyOneZeroByte) {
  // With all 32 mask bits set no type is refused, and no entry below carries the highest requested
  // type. That is why accepted packets return 1 even though the count is 1.
  Bytes request = Cat({BE32(0), BE32(1), LE32(0xFFFFFFFF)});
  Bytes uid = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    uint32_t command;
    Bytes packet;
    // A text starts at offset 5 behind index and type, or at 9 behind a UID and type. Lyrics have
    // four more bytes first, giving 9 and 13; zeros in those four must not be taken for the end of
    // the text. Type 6 is a number, so its zero bytes are kept as they are.
    Bytes appended;  // what follows the request's 12 bytes
    VelmoraError expected;
  } cases[] = {
      {"title without zero gets one", 0x0040, Cat({BE32(0), {1}, Text("Ti")}), Cat({BE32(0), {1}, Text("Ti"), {0}}), 1},
      {"empty title gets one", 0x0040, Cat({BE32(0), {1}}), Cat({BE32(0), {1}, {0}}), 1},
      {"trailing bytes cut", 0x0042, Cat({BE32(0), {3}, Text("Al"), {0}, Text("xx")}),
       Cat({BE32(0), {3}, Text("Al"), {0}}), 1},
      {"lyrics text at offset 9", 0x0040, Cat({BE32(0), {11}, Zeros(4), Text("La"), {0, 9}}),
       Cat({BE32(0), {11}, Zeros(4), Text("La"), {0}}), 1},
      {"lyrics entry shorter than 9", 0x0040, Cat({BE32(0), {11}, Zeros(3)}), {}, 11},
      {"numbers untouched", 0x0040, Cat({BE32(0), {6}, BE32(0), {0}}), Cat({BE32(0), {6}, BE32(0), {0}}), 1},
      {"UID title at offset 9", 0x003E, Cat({uid, {1}, Text("U")}), Cat({uid, {1}, Text("U"), {0}}), 1},
      {"UID lyrics at offset 13", 0x003E, Cat({uid, {11}, Zeros(4), Text("L"), {0, 1}}),
       Cat({uid, {11}, Zeros(4), Text("L"), {0}}), 1},
      {"UID lyrics shorter than 13", 0x003E, Cat({uid, {11}, Zeros(3)}), {}, 11},
      {"another UID", 0x003E, Cat({Zeros(8), {1}, Text("U")}), {}, 152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both request forms are 12 bytes long, 4 + 4 + 4 with index and count or 8 + 4 with a UID,
    // which lets one offset serve all cases below.
    TrackInfoCmd cmd(c.command, c.command == 0x003E ? Cat({uid, LE32(0xFFFFFFFF)}) : request);
    ASSERT_EQ(Feed(cmd, c.packet), c.expected);
    Bytes p = cmd.Payload();
    // For a refused packet the expected rest is empty, so this also checks that the request was
    // left unchanged.
    EXPECT_EQ(Bytes(p.begin() + 12, p.end()), c.appended);
  }
  // A UID run ends with the highest requested type.
  TrackInfoCmd run(0x003E, Cat({uid, LE32((1u << 1) | (1u << 6))}));
  EXPECT_EQ(Feed(run, Cat({uid, {1}, Text("U"), {0}})), 1);
  EXPECT_EQ(Feed(run, Cat({uid, {6}, BE32(1000)})), 0);
  // The mask is 0x42, bits 1 and 6, so type 2 was never asked for.
  EXPECT_EQ(Feed(run, Cat({uid, {2}, Text("U"), {0}})), 152);
}

/// An answered RetDBTrackInfo-style request: header, then the entries.
class Answer {
 public:
  // Joins header and entries as one finished payload. The entries carry no length and no
  // separator, so a decoder finds the next one only by knowing the size of each type or the zero
  // that ends a text.
  Answer(uint32_t command, const Bytes& header, const std::vector<Bytes>& entries) : m_cmd(new DaxIAP1Cmd()) {
    m_cmd->AddRef();
    Bytes all = header;
    for (const Bytes& e : entries) all.insert(all.end(), e.begin(), e.end());
    m_cmd->Create(kIAP1LingoExtended, command, -1, 1, all.data(), static_cast<uint32_t>(all.size()));
  }
  ~Answer() { m_cmd->Release(); }
  DaxIAP1Cmd* operator->() const { return m_cmd; }

 private:
  DaxIAP1Cmd* m_cmd;
};

// Entry in index form. UID answers build theirs by hand, because eight UID bytes stand where the
// index is.
Bytes Entry(uint32_t index, uint8_t type, const Bytes& data) { return Cat({BE32(index), {type}, data}); }

TEST(DaxIAP1TrackInfoTest, DecodeTrackInfoFillsOneRecordPerIndex) {
  // Start 3 and count 2 map index 3 to records[0] and index 4 to records[1]. The mask has bits 0
  // to 27 set, enough for the highest type used, 27.
  Bytes header = Cat({BE32(3), BE32(2), LE32(0x0FFFFFFF)});
  Answer answer(0x0041, header,
                {Entry(3, 0, BE32(0x04)), Entry(3, 1, Cat({Text("Title"), {0}})), Entry(3, 2, Cat({Text("Art"), {0}})),
                 Entry(3, 6, BE32(240000)), Entry(3, 7, Bytes{0, 0, 0, 0, 0, 0, 1, 2}),
                 Entry(3, 11, Cat({Zeros(4), Text("la"), {0}})), Entry(3, 11, Cat({Zeros(4), Text("lo"), {0}})),
                 Entry(3, 13, BE16(7)), Entry(3, 17, Bytes{1, 2, 3, 24, 12, 0x07, 0xE4}), Entry(3, 19, BE16(1999)),
                 Entry(3, 20, Bytes{5}), Entry(3, 27, Cat({BE32(1), BE32(2)})), Entry(4, 1, Cat({Text("Next"), {0}}))});
  DaxArray<IAP1TrackInfo> records;
  // The array is sized to the header's count before the call, one record per index.
  records.resize(2);
  records[1].duration = 77;  // not carried: kept
  ASSERT_EQ(answer->DecodeTrackInfo(&records), DAX_OK);
  const IAP1TrackInfo& r = records[0];
  EXPECT_EQ(r.capabilities, 4u);
  EXPECT_STREQ(r.title.c_str(), "Title");
  EXPECT_EQ(r.title.length(), 5u);
  EXPECT_STREQ(r.artist.c_str(), "Art");
  EXPECT_EQ(r.duration, 240000u);
  EXPECT_EQ(r.uid, 0x102u);
  // Repeated lyrics entries are joined in order. Each loses its four leading bytes and keeps its
  // zero, which separates the lines.
  EXPECT_EQ(Bytes(r.lyrics.data(), r.lyrics.data() + r.lyrics.length()), Cat({Text("la"), {0}, Text("lo"), {0}}));
  EXPECT_EQ(r.track_number, 7u);
  // In the seven date bytes the day is byte 3, the month byte 4 and the year bytes 5 and 6, high
  // byte first: 0x07E4 is 2020.
  EXPECT_EQ(r.release_date.day, 24u);
  EXPECT_EQ(r.release_date.month, 12u);
  EXPECT_EQ(r.release_date.year, 2020u);
  // Comes from type 19 and is kept apart from the release date's year, which type 17 fills.
  EXPECT_EQ(r.year, 1999u);
  EXPECT_EQ(r.rating, 5u);
  EXPECT_EQ(r.pair27[1], 2u);
  EXPECT_STREQ(records[1].title.c_str(), "Next");
  EXPECT_EQ(records[1].duration, 77u);

  struct Case {
    const char* name;
    // Set per case: 0x2 permits type 1 alone, so a well-formed type 6 entry fails on the mask with
    // 152, while the malformed entries fail with 11 under a mask that permits them.
    uint32_t mask;
    Bytes entry;
    VelmoraError expected;
  } refused[] = {
      {"index outside", 0x0FFFFFFF, Entry(5, 1, Cat({Text("x"), {0}})), 152},
      {"type not in mask", 0x2, Entry(3, 6, BE32(1)), 152},
      {"text without zero", 0x0FFFFFFF, Entry(3, 1, Text("x")), 11},
      {"short number", 0x0FFFFFFF, Entry(3, 6, Bytes{1, 2}), 11},
      {"lyrics without text", 0x0FFFFFFF, Entry(3, 11, Zeros(4)), 11},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Answer bad(0x0041, Cat({BE32(3), BE32(2), LE32(c.mask)}), {c.entry});
    DaxArray<IAP1TrackInfo> out;
    out.resize(2);
    EXPECT_EQ(bad->DecodeTrackInfo(&out), c.expected);
  }
  // The two entries differ in the last UID byte, 9 against 8, so the first is accepted and the
  // second is not.
  Answer uid(0x003F, Cat({Bytes{9, 9, 9, 9, 9, 9, 9, 9}, LE32(0x2)}),
             {Cat({Bytes{9, 9, 9, 9, 9, 9, 9, 9}, {1}, Text("U"), {0}}), Cat({Bytes{9, 9, 9, 9, 9, 9, 9, 8}, {1}})});
  DaxArray<IAP1TrackInfo> one;
  one.resize(1);
  LogCapture log;
  EXPECT_EQ(uid->DecodeTrackInfo(&one), 152) << "another UID";
  // A failed decode does not undo what it has already stored: the title read before the bad entry
  // remains.
  EXPECT_STREQ(one[0].title.c_str(), "U");
  EXPECT_EQ(log.Count("DecodeTrackInfo() Invalid UID"), 1u);
}

TEST(DaxIAP1TrackInfoTest, ChapterTimesAndNames) {
  Bytes header = Cat({BE32(0), BE32(1), LE32(0xFFFFFFFF)});
  // Index 0xFFFF points at no slot of a three-chapter track, yet these entries are accepted; a
  // plain index beyond the count is refused with 152 in the last block.
  Bytes chapter_ffff = Cat({BE16(0xFFFF), BE32(0)});
  {
    LogCapture log;
    Answer answer(0x0041, header,
                  {Entry(0, 6, BE32(90000)), Entry(0, 8, BE16(3)), Entry(0, 9, chapter_ffff), Entry(0, 9, chapter_ffff),
                   Entry(0, 9, chapter_ffff)});
    DaxArray<IAP1TrackInfo> records;
    records.resize(1);
    ASSERT_EQ(answer->DecodeTrackInfo(&records), DAX_OK);
    const DaxArray<IAP1ChapterInfo>& c = records[0].chapters;
    ASSERT_EQ(c.length(), 3u);
    EXPECT_EQ(c[0].start, 0u);
    // Without usable times each further start lies halfway between the previous start and the
    // track's end: 90000 / 2 = 45000, then 45000 + 45000 / 2 = 67500.
    EXPECT_EQ(c[1].start, 45000u);
    EXPECT_EQ(c[2].start, 67500u);
    // A duration is the next start minus the own start, and for the last chapter the track
    // duration minus its start: 90000 - 67500 = 22500.
    EXPECT_EQ(c[0].duration, 45000u);
    EXPECT_EQ(c[1].duration, 22500u);
    EXPECT_EQ(c[2].duration, 22500u);
    EXPECT_EQ(log.Count("Chapter time for final two chapters may be inaccurate!"), 1u);
  }
  {
    // Given times and names by index.
    Answer answer(0x0041, header,
                  {Entry(0, 6, BE32(1000)), Entry(0, 8, BE16(2)), Entry(0, 9, Cat({BE16(0), BE32(0)})),
                   Entry(0, 9, Cat({BE16(1), BE32(400)})), Entry(0, 10, Cat({BE16(0), Text("Intro"), {0}})),
                   Entry(0, 10, Cat({BE16(1), Text("Main"), {0}}))});
    DaxArray<IAP1TrackInfo> records;
    records.resize(1);
    ASSERT_EQ(answer->DecodeTrackInfo(&records), DAX_OK);
    const DaxArray<IAP1ChapterInfo>& c = records[0].chapters;
    EXPECT_EQ(c[0].duration, 400u);
    EXPECT_EQ(c[1].start, 400u);
    // The last chapter has no successor, so its length comes from the type 6 duration: 1000 - 400.
    EXPECT_EQ(c[1].duration, 600u);
    EXPECT_STREQ(c[0].name.c_str(), "Intro");
    EXPECT_STREQ(c[1].name.c_str(), "Main");
  }
  {
    // A chapter name before any chapter count is consumed whole: the title
    // behind it is still read as its own entry.
    Answer answer(0x0041, header,
                  {Entry(0, 10, Cat({BE16(0), Text("Lost"), {0}})), Entry(0, 1, Cat({Text("Title"), {0}}))});
    DaxArray<IAP1TrackInfo> records;
    records.resize(1);
    ASSERT_EQ(answer->DecodeTrackInfo(&records), DAX_OK);
    EXPECT_STREQ(records[0].title.c_str(), "Title");
    Answer unterminated(0x0041, header, {Entry(0, 10, Cat({BE16(0), Text("Lost")}))});
    // Without the zero there is no end to skip to, so even a name that would be dropped makes the
    // answer malformed.
    EXPECT_EQ(unterminated->DecodeTrackInfo(&records), 11);
  }
  {
    Answer beyond(0x0041, header, {Entry(0, 8, BE16(1)), Entry(0, 9, Cat({BE16(3), BE32(0)}))});
    DaxArray<IAP1TrackInfo> records;
    records.resize(1);
    EXPECT_EQ(beyond->DecodeTrackInfo(&records), 152) << "chapter slot beyond the count";
  }
}

// A track's pool position is its index + 1, so index 5 is looked up at 6. The pass number decides
// which items are written: capability 0x01 gives a flag word of 2 in pass 2 and no item in pass 6.
TEST(DaxIAP1TrackInfoTest, DecodeTrackInfosWritesThePassKeys) {
  Bytes header = Cat({BE32(4), BE32(2), LE32(0xFFFFFFFF)});
  struct Case {
    uint32_t pass;
    uint32_t capabilities;
    const char* key;
    uint32_t value;  // 0: no item
  } cases[] = {
      {2, 0x01, DAXMETANAME_VFS_IAP_FLAGS, 2}, {3, 0x10, DAXMETANAME_VFS_IAP_FLAGS, 8},
      {2, 0x00, DAXMETANAME_VFS_IAP_FLAGS, 1}, {6, 0x80, DAXMETANAME_VFS_IAP_FLAGS, 0x400},
      {6, 0x01, DAXMETANAME_VFS_IAP_FLAGS, 0}, {7, 0x04, DAXMETANAME_THUMB_SUPPORTED, 1},
      {7, 0x00, DAXMETANAME_THUMB_SUPPORTED, 0}, {5, 0xFF, DAXMETANAME_VFS_IAP_FLAGS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pass) + "/" + std::to_string(c.capabilities));
    IDaxPool* pool = nullptr;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    Answer answer(0x0041, header, {Entry(5, 0, BE32(c.capabilities))});
    ASSERT_EQ(answer->DecodeTrackInfos(c.pass, 0, pool), DAX_OK);
    // Preset to 0 so that the comparison below also holds for the cases where no item is found.
    uint32_t value = 0;
    EXPECT_EQ(pool->GetUint32(c.key, 0, 6, &value), c.value ? DAX_OK : DAXERR_NOT_FOUND);
    EXPECT_EQ(value, c.value);
    pool->Release();
  }

  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  Answer answer(0x0041, header,
                {Entry(4, 1, Cat({Text("Song"), {0}})), Entry(4, 2, Bytes{0}), Entry(4, 3, Cat({Text("Al"), {0}})),
                 Entry(4, 6, BE32(1234)), Entry(4, 7, Bytes{0, 0, 0, 0, 0, 0, 0, 9}), Entry(4, 8, BE16(3)),
                 Entry(4, 13, BE16(2)), Entry(4, 17, Bytes{0, 0, 0, 24, 12, 0x07, 0xD0}), Entry(4, 12, Bytes{}),
                 Entry(5, 1, Text("Runs to the end"))});
  ASSERT_EQ(answer->DecodeTrackInfos(1, 0, pool), DAX_OK);
  DaxString text;
  uint32_t value = 0;
  uint64_t uid = 0;
  EXPECT_EQ(pool->GetString(DAXMETANAME_VFS_NAME, 0, 5, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "Song");
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_VFS_IAP1_TRACK_INDEX, 0, 5, &value), DAX_OK);
  // The stored track index is one-based too: 5 for the track with index 4.
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(pool->GetString(DAXMETANAME_ARTIST, 0, 5, &text), DAXERR_NOT_FOUND) << "empty texts are not written";
  EXPECT_EQ(pool->GetString(DAXMETANAME_ALBUM, 0, 5, &text), DAX_OK);
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_DURATION, 0, 5, &value), DAX_OK);
  EXPECT_EQ(value, 1234u);
  EXPECT_EQ(pool->GetUint64(DAXMETANAME_VFS_IAP_UID, 0, 5, &uid), DAX_OK);
  EXPECT_EQ(uid, 9u);
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_CHAPTER_INFO, 0, 5, &value), DAX_OK);
  // Under this key the pool gets the chapter count of type 8.
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_YEAR, 0, 5, &value), DAX_OK);
  // Year and month are taken from the type 17 date, 0x07D0 being 2000; no type 19 entry is
  // present.
  EXPECT_EQ(value, 2000u);
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_MONTH, 0, 5, &value), DAX_OK);
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(pool->GetString(DAXMETANAME_VFS_NAME, 0, 6, &text), DAX_OK);
  // A last text without its zero is taken up to the end of the payload here, whereas
  // DecodeTrackInfo and DecodeTrackTitles answer 11 for it.
  EXPECT_STREQ(text.c_str(), "Runs to the end");

  Answer outside(0x0041, header, {Entry(9, 1, Bytes{0})});
  EXPECT_EQ(outside->DecodeTrackInfos(1, 0, pool), 152);
  Answer masked(0x0041, Cat({BE32(4), BE32(2), LE32(0x2)}), {Entry(4, 6, BE32(1))});
  EXPECT_EQ(masked->DecodeTrackInfos(1, 0, pool), 152);
  Answer short_number(0x0041, header, {Entry(4, 6, Bytes{1})});
  EXPECT_EQ(short_number->DecodeTrackInfos(1, 0, pool), 11);
  // The same header under 0x0043 is accepted by DecodeTrackTitles, so the two decoders differ in
  // the commands they take.
  Answer pb(0x0043, header, {});
  EXPECT_EQ(pb->DecodeTrackInfos(1, 0, pool), 11) << "RetDBTrackInfo only";
  pool->Release();
}

// The slot is the index minus the start, so 12 goes to 12 - 10 = 2. Index 11 has no entry, and its
// slot must still exist with an empty title and UID 0.
TEST(DaxIAP1TrackInfoTest, DecodeTrackTitlesSizesBothArraysToTheCount) {
  Bytes header = Cat({BE32(10), BE32(3), LE32(0x82)});
  Answer answer(0x0043, header,
                {Entry(10, 1, Cat({Text("A"), {0}})), Entry(10, 7, Bytes{0, 0, 0, 0, 0, 0, 0, 1}),
                 Entry(12, 1, Cat({Text("C"), {0}}))});
  DaxArray<DaxString> titles;
  DaxArray<uint64_t> uids;
  // Starts longer than the count and filled with 99, so the checks prove that the array is shrunk
  // to 3 and that stale values are cleared.
  uids.resize(5);
  for (uint32_t i = 0; i < 5; ++i) uids[i] = 99;
  ASSERT_EQ(answer->DecodeTrackTitles(&titles, &uids), DAX_OK);
  ASSERT_EQ(titles.length(), 3u);
  ASSERT_EQ(uids.length(), 3u);
  EXPECT_STREQ(titles[0].c_str(), "A");
  EXPECT_STREQ(titles[1].c_str(), "");
  EXPECT_STREQ(titles[2].c_str(), "C");
  EXPECT_EQ(uids[0], 1u);
  EXPECT_EQ(uids[1], 0u) << "an index the answer does not carry";
  EXPECT_EQ(uids[2], 0u);

  // Index 13 is 10 + 3, the first one beyond the range.
  Answer outside(0x0041, header, {Entry(13, 1, Cat({Text("A"), {0}}))});
  EXPECT_EQ(outside->DecodeTrackTitles(&titles, &uids), 152);
  Answer unterminated(0x0041, header, {Entry(10, 1, Text("A"))});
  EXPECT_EQ(unterminated->DecodeTrackTitles(&titles, &uids), 11);
  // With start 0 and count 0 a last index computed as start + count - 1 would wrap to 0xFFFFFFFF
  // and let index 7 in.
  Answer wrapped(0x0041, Cat({BE32(0), BE32(0), LE32(0x2)}), {Entry(7, 1, Cat({Text("A"), {0}}))});
  EXPECT_EQ(wrapped->DecodeTrackTitles(&titles, &uids), 152) << "count 0 holds no index";
  // A UID header has neither start nor count, so no array size could be taken from it.
  Answer uid_answer(0x003F, header, {});
  EXPECT_EQ(uid_answer->DecodeTrackTitles(&titles, &uids), 11);
}

}  // namespace
