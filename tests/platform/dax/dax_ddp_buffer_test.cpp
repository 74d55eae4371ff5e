// The DDP value encoding (docs/ddp.md): exact bytes of every push, every
// getter against every kind and against every cut of its value, the
// message checks of assign, arrays and maps that state more than they hold,
// and the URL form of the connection addresses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DDPBuffer.h"
#include "DaxFunction.h"
#include "DaxSocket.h"

namespace {

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Leaves out the 9 header bytes, so the tables hold just the kind byte and what follows it.
std::string Values(const DDPWriteBuffer& buffer) {
  return Hex(buffer.payload() + kDDPHeaderSize, buffer.size() - kDDPHeaderSize);
}

// A complete message from the values of a write buffer, for reading.
void Load(const DDPWriteBuffer& buffer, DDPReadBuffer* read) {
  // A failed ASSERT returns from this helper only; the calling test goes on, with read possibly
  // unfilled.
  ASSERT_EQ(buffer.error(), DAX_OK);
  ASSERT_EQ(read->assign(buffer.payload(), buffer.size()), DAX_OK);
}

// The same message cut after keep bytes of values, its length word made to fit.
std::vector<uint8_t> Cut(const DDPWriteBuffer& buffer, size_t keep) {
  // keep must not exceed the bytes of values written, or the copy runs past the payload. The
  // length word counts the bytes after itself: keep 3 gives 12 bytes and a length of 8. With the
  // length restated, assign accepts the message and the cut is met only when the value is read.
  std::vector<uint8_t> bytes(buffer.payload(), buffer.payload() + kDDPHeaderSize + keep);
  uint32_t length = static_cast<uint32_t>(bytes.size() - 4);
  bytes[0] = static_cast<uint8_t>(length >> 24);
  bytes[1] = static_cast<uint8_t>(length >> 16);
  bytes[2] = static_cast<uint8_t>(length >> 8);
  bytes[3] = static_cast<uint8_t>(length);
  return bytes;
}

// Big-endian length and id, then one type byte. The length leaves out its own 4 bytes: an empty
// message states 5 and has 9 bytes, one with a 5-byte error value states 10 and has 14.
TEST(DDPBufferTest, HeaderCarriesLengthIdAndType) {
  DDPWriteBuffer empty(0x01020304, 6);
  EXPECT_EQ(Hex(empty.payload(), empty.size()), "000000050102030406");
  DDPWriteBuffer one(0xFFFFFFFF, 1);
  one.push_error(0);
  EXPECT_EQ(Hex(one.payload(), one.size()), "0000000affffffff010d00000000");
  EXPECT_EQ(one.size(), 14u);
  DDPReadBuffer read;
  Load(one, &read);
  EXPECT_EQ(read.id(), 0xFFFFFFFFu);
  EXPECT_EQ(read.type(), 1);
}

// Every kind: the bytes it writes, the getter that reads it back, and that
// the other getters and every cut of the value refuse it.
struct KindCase {
  const char* name;
  std::function<void(DDPWriteBuffer&)> push;
  const char* hex;
  // Reads the value at pos and compares it with what push wrote.
  std::function<VelmoraError(const DDPReadBuffer&, uint64_t*)> read;
};

// Each reader passes on the error of the getter for its kind and gives -1 when that getter
// succeeded but the content differs, so a failure tells a refusal from a wrong decode. The outputs
// start with a value that push did not write, so one left untouched is noticed. A row added here
// is also tried against the getters of all the others.
std::vector<KindCase> KindCases() {
  return {
      {"bool", [](DDPWriteBuffer& b) { b.push_bool(true); }, "0101",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         bool v = false;
         VelmoraError err = r.get_bool(pos, &v);
         return err ? err : (v ? 0 : -1);
       }},
      {"u8", [](DDPWriteBuffer& b) { b.push_unsigned8(0xAB); }, "02ab",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         uint8_t v = 0;
         VelmoraError err = r.get_unsigned8(pos, &v);
         return err ? err : (v == 0xAB ? 0 : -1);
       }},
      {"u16", [](DDPWriteBuffer& b) { b.push_unsigned16(0x1234); }, "031234",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         uint16_t v = 0;
         VelmoraError err = r.get_unsigned16(pos, &v);
         return err ? err : (v == 0x1234 ? 0 : -1);
       }},
      {"u32", [](DDPWriteBuffer& b) { b.push_unsigned32(0xDEADBEEF); }, "04deadbeef",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         uint32_t v = 0;
         VelmoraError err = r.get_unsigned32(pos, &v);
         return err ? err : (v == 0xDEADBEEF ? 0 : -1);
       }},
      {"u64", [](DDPWriteBuffer& b) { b.push_unsigned64(0x0102030405060708ull); }, "050102030405060708",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         uint64_t v = 0;
         VelmoraError err = r.get_unsigned64(pos, &v);
         return err ? err : (v == 0x0102030405060708ull ? 0 : -1);
       }},
      {"s16", [](DDPWriteBuffer& b) { b.push_signed16(-2); }, "06fffe",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         int16_t v = 0;
         VelmoraError err = r.get_signed16(pos, &v);
         return err ? err : (v == -2 ? 0 : -1);
       }},
      {"s32", [](DDPWriteBuffer& b) { b.push_signed32(-1500); }, "07fffffa24",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         int32_t v = 0;
         VelmoraError err = r.get_signed32(pos, &v);
         return err ? err : (v == -1500 ? 0 : -1);
       }},
      {"string", [](DDPWriteBuffer& b) { b.push_string("h\xC3\xA9"); }, "080000000368c3a9",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         // The length counts bytes, not characters: these two characters take 3 bytes.
         DaxString v;
         VelmoraError err = r.get_string(pos, &v);
         return err ? err : (std::string(v.c_str()) == "h\xC3\xA9" ? 0 : -1);
       }},
      {"binary", [](DDPWriteBuffer& b) { b.push_binary_array("\x00\x01\xFF", 3); }, "09000000030001ff",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         DaxArray<uint8_t> v;
         VelmoraError err = r.get_binary_array(pos, &v);
         if (err) return err;
         return v.length() == 3 && v[0] == 0 && v[1] == 1 && v[2] == 0xFF ? 0 : -1;
       }},
      {"array",
       [](DDPWriteBuffer& b) {
         // push_array writes just the kind and the count; the two elements are whatever is pushed
         // next.
         b.push_array(2);
         b.push_unsigned8(7);
         b.push_string("x");
       },
       "0a000000020207080000000178",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         BufferArrayIterator v;
         VelmoraError err = r.get_array(pos, &v);
         if (err) return err;
         uint8_t first = 0;
         DaxString second;
         // Both counts are checked so that a cut array, which the getter still hands over with
         // fewer elements, does not pass as whole.
         if (v.size() != 2 || v.available() != 2 || v.get_unsigned8(0, &first) || v.get_string(1, &second)) return -1;
         return first == 7 && std::string(second.c_str()) == "x" ? 0 : -1;
       }},
      {"map",
       [](DDPWriteBuffer& b) {
         // A map's count is of entries, each a key followed by its value, so a count of 1 takes
         // two pushes.
         b.push_map(1);
         b.push_string("k");
         b.push_bool(false);
       },
       "0b0000000108000000016b0100",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         BufferArrayIterator v;
         VelmoraError err = r.get_map(pos, &v);
         if (err) return err;
         DaxString key;
         bool value = true;
         // Indexes run over the single values, not the entries: the first entry has its key at 0
         // and its value at 1.
         if (v.size() != 1 || v.available() != 1 || v.get_string(0, &key) || v.get_bool(1, &value)) return -1;
         return std::string(key.c_str()) == "k" && !value ? 0 : -1;
       }},
      {"pointer", [](DDPWriteBuffer& b) { b.push_pointer(static_cast<uint64_t>(0x7F0012345678ull)); },
       "0c00007f0012345678",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         uint64_t v = 0;
         VelmoraError err = r.get_pointer(pos, &v);
         return err ? err : (v == 0x7F0012345678ull ? 0 : -1);
       }},
      {"error", [](DDPWriteBuffer& b) { b.push_error(14); }, "0d0000000e",
       [](const DDPReadBuffer& r, uint64_t* pos) {
         VelmoraError v = 0;
         VelmoraError err = r.get_error(pos, &v);
         return err ? err : (v == 14 ? 0 : -1);
       }},
  };
}

// The position goes in and out: a getter that succeeds moves it past the value, one that reports
// corruption leaves it where it was, so a caller can try another getter at the same place.
TEST(DDPBufferTest, EveryKindWritesItsBytesAndReadsBackOnlyAsItself) {
  std::vector<KindCase> cases = KindCases();
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    DDPWriteBuffer write(7, 0);
    c.push(write);
    EXPECT_EQ(Values(write), c.hex);
    DDPReadBuffer read;
    Load(write, &read);
    uint64_t pos = kDDPHeaderSize;
    EXPECT_EQ(c.read(read, &pos), DAX_OK);
    EXPECT_EQ(pos, read.size());
    // skip knows every kind's length.
    pos = kDDPHeaderSize;
    EXPECT_EQ(read.skip(&pos), DAX_OK);
    EXPECT_EQ(pos, read.size());
    // Every other kind's getter refuses it and leaves the position.
    for (const KindCase& other : cases) {
      if (&other == &c) continue;
      pos = kDDPHeaderSize;
      EXPECT_EQ(other.read(read, &pos), DAXERR_CORRUPT) << "read as " << other.name;
      EXPECT_EQ(pos, kDDPHeaderSize);
    }
    // Every cut of the value is refused by its own getter and by skip; a
    // collection cut inside its elements keeps the whole ones.
    size_t value_bytes = write.size() - kDDPHeaderSize;
    for (size_t keep = 0; keep < value_bytes; ++keep) {
      std::vector<uint8_t> bytes = Cut(write, keep);
      DDPReadBuffer cut;
      ASSERT_EQ(cut.assign(bytes.data(), bytes.size()), DAX_OK);
      pos = kDDPHeaderSize;
      EXPECT_EQ(cut.skip(&pos), DAXERR_CORRUPT) << "cut at " << keep;
      EXPECT_EQ(pos, kDDPHeaderSize);
      pos = kDDPHeaderSize;
      VelmoraError err = c.read(cut, &pos);
      // Not compared with a fixed code, because a collection cut after its count is still handed
      // over: the array cut to 7 bytes states 2 elements and holds 1, and the reader answers -1.
      // The position has moved by then, so it is checked for a corrupt result only.
      EXPECT_NE(err, DAX_OK) << "cut at " << keep;
      if (err == DAXERR_CORRUPT) {
        EXPECT_EQ(pos, kDDPHeaderSize);
      }
    }
  }
}

// The stated length plus 4 must equal the byte count exactly, and the length must lie between 5
// and 16 MiB. The row with 0xFFFFFFFC is there because adding 4 to it in 32 bits gives 0.
TEST(DDPBufferTest, AssignTakesOnlyOneWholeMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    VelmoraError expected;
  };
  // The length word agrees with the byte count here (0x01000001, and 4 more bytes for the word),
  // so just the limit can refuse it.
  std::vector<uint8_t> big(4 + kDDPMaxLength + 1, 0);
  big[0] = 0x01;  // 16 MiB + 1
  big[3] = 0x01;
  std::vector<uint8_t> largest(4 + kDDPMaxLength, 0);
  largest[0] = 0x01;
  const Case cases[] = {
      {"nothing", {}, DAXERR_CORRUPT},
      {"eight bytes", {0, 0, 0, 4, 0, 0, 0, 1}, DAXERR_CORRUPT},
      {"length 4", {0, 0, 0, 4, 0, 0, 0, 1, 0}, DAXERR_CORRUPT},
      {"length 0", {0, 0, 0, 0, 0, 0, 0, 1, 0}, DAXERR_CORRUPT},
      {"length 5", {0, 0, 0, 5, 0, 0, 0, 1, 0}, DAX_OK},
      {"length above the bytes", {0, 0, 0, 6, 0, 0, 0, 1, 0}, DAXERR_CORRUPT},
      {"length below the bytes", {0, 0, 0, 5, 0, 0, 0, 1, 0, 1, 1}, DAXERR_CORRUPT},
      {"length word wraps", {0xFF, 0xFF, 0xFF, 0xFC, 0, 0, 0, 1, 0}, DAXERR_CORRUPT},
      {"largest", largest, DAX_OK},
      {"above the limit", big, DAXERR_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DDPReadBuffer read;
    EXPECT_EQ(read.assign(c.bytes.data(), c.bytes.size()), c.expected);
    // After a refusal the buffer reads as empty instead of holding the bad bytes.
    EXPECT_EQ(read.size(), c.expected ? 0u : c.bytes.size());
  }
}

// The headers are in order, so assign accepts these messages and the faults show only when a value
// is read. A bool of 2, a zero byte in a string, a length reaching past the end and an unknown
// kind are refused without moving the position or changing the caller's string.
TEST(DDPBufferTest, BadValuesAreRefusedInPlace) {
  struct Case {
    const char* name;
    std::vector<uint8_t> values;
  };
  const Case cases[] = {
      {"bool 2", {DDP_KIND_BOOL, 2}},
      {"string with a zero byte", {DDP_KIND_STRING, 0, 0, 0, 2, 'a', 0}},
      {"string longer than the message", {DDP_KIND_STRING, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"binary longer than the message", {DDP_KIND_BINARY, 0, 0, 0, 9, 1, 2}},
      {"unknown kind", {0x42, 1, 2, 3}},
      {"kind 0", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0, 0, 1, 0};
    bytes.insert(bytes.end(), c.values.begin(), c.values.end());
    // Setting the low length byte is enough as long as a row's message stays below 260 bytes.
    bytes[3] = static_cast<uint8_t>(bytes.size() - 4);
    DDPReadBuffer read;
    ASSERT_EQ(read.assign(bytes.data(), bytes.size()), DAX_OK);
    uint64_t pos = kDDPHeaderSize;
    bool b = false;
    DaxString s;
    ASSERT_EQ(s.assign("kept"), DAX_OK);
    DaxArray<uint8_t> a;
    EXPECT_EQ(read.skip(&pos), DAXERR_CORRUPT);
    EXPECT_NE(read.get_bool(&pos, &b), DAX_OK);
    EXPECT_NE(read.get_string(&pos, &s), DAX_OK);
    EXPECT_NE(read.get_binary_array(&pos, &a), DAX_OK);
    EXPECT_EQ(pos, kDDPHeaderSize);
    EXPECT_STREQ(s.c_str(), "kept");
  }
  // Past the end and inside the header nothing is read.
  DDPWriteBuffer write(1, 0);
  write.push_unsigned8(1);
  DDPReadBuffer read;
  Load(write, &read);
  uint8_t v = 0;
  // 0 and 8 lie in the header, 11 is the end of this message (9 + 2 bytes), and 2^40 does not fit
  // 32 bits: a position cut down to that width would come out as 0.
  for (uint64_t pos : {uint64_t(0), uint64_t(8), uint64_t(11), uint64_t(1) << 40}) {
    uint64_t at = pos;
    EXPECT_EQ(read.get_unsigned8(&at, &v), DAXERR_CORRUPT);
    EXPECT_EQ(at, pos);
  }
}

// size() is what the sender stated, available() how many whole entries came. Loops and allocations
// have to go by available(): in the last case the message states 4294967295 elements and holds
// none.
TEST(DDPBufferTest, CollectionsStatingMoreThanTheyHoldKeepTheWholeEntries) {
  // An array stating three elements of which two arrived.
  DDPWriteBuffer array(1, 6);
  array.push_array(3);
  array.push_unsigned32(10);
  array.push_unsigned32(20);
  DDPReadBuffer read;
  Load(array, &read);
  uint64_t pos = kDDPHeaderSize;
  BufferArrayIterator it;
  ASSERT_EQ(read.get_array(&pos, &it), DAX_OK);
  EXPECT_EQ(it.size(), 3u);
  EXPECT_EQ(it.available(), 2u);
  EXPECT_EQ(pos, read.size());
  uint32_t v = 0;
  EXPECT_EQ(it.get_unsigned32(1, &v), DAX_OK);
  EXPECT_EQ(v, 20u);
  EXPECT_EQ(it.get_unsigned32(0, &v), DAX_OK);  // back to the start
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(it.get_unsigned32(2, &v), DAXERR_CORRUPT);
  EXPECT_EQ(it.kind(2), 0);
  // As a value of an outer collection it is not whole, so skip refuses it.
  pos = kDDPHeaderSize;
  EXPECT_EQ(read.skip(&pos), DAXERR_CORRUPT);

  // A map stating two entries with three values: one whole entry.
  DDPWriteBuffer map(1, 0);
  map.push_map(2);
  map.push_string("a");
  map.push_unsigned8(1);
  map.push_string("b");
  Load(map, &read);
  pos = kDDPHeaderSize;
  ASSERT_EQ(read.get_map(&pos, &it), DAX_OK);
  EXPECT_EQ(it.size(), 2u);
  // Counted in entries for a map: three values make one pair, and the lone key adds nothing.
  EXPECT_EQ(it.available(), 1u);
  EXPECT_TRUE(it.is_map());
  // The key "b" takes 6 bytes: the kind, a 4-byte length and one letter. The position stops in
  // front of it because it belongs to no whole entry.
  EXPECT_EQ(pos, read.size() - 6);  // before the lone key

  // A stated count of 2^32 - 1 with nothing behind it.
  DDPWriteBuffer huge(1, 0);
  huge.push_array(0xFFFFFFFF);
  Load(huge, &read);
  pos = kDDPHeaderSize;
  ASSERT_EQ(read.get_array(&pos, &it), DAX_OK);
  EXPECT_EQ(it.size(), 0xFFFFFFFFu);
  EXPECT_EQ(it.available(), 0u);
}

// Each array but the innermost states one element, so the arrays nest in one another. The
// outermost get_array succeeds at both depths, but an element has to be readable down to its
// innermost value to be available, so one level too many leaves the outermost array with none.
TEST(DDPBufferTest, NestingStopsAtTheDepthLimit) {
  for (uint32_t depth : {kDDPMaxDepth, kDDPMaxDepth + 1}) {
    SCOPED_TRACE(depth);
    DDPWriteBuffer write(1, 0);
    for (uint32_t i = 0; i < depth; ++i) write.push_array(i + 1 < depth ? 1 : 0);
    DDPReadBuffer read;
    Load(write, &read);
    uint64_t pos = kDDPHeaderSize;
    EXPECT_EQ(read.skip(&pos), depth <= kDDPMaxDepth ? DAX_OK : DAXERR_CORRUPT);
    // Walking down by the indexed getters meets the same limit.
    pos = kDDPHeaderSize;
    BufferArrayIterator it;
    ASSERT_EQ(read.get_array(&pos, &it), DAX_OK);
    // Starts at 1 for the outermost array, so a walk within the limit ends at depth, where the
    // empty innermost array has no element 0.
    uint32_t reached = 1;
    BufferArrayIterator inner;
    while (it.get_array(0, &inner) == DAX_OK) {
      it = inner;
      ++reached;
    }
    // Too deep a message leaves even the outermost array without an element.
    EXPECT_EQ(reached, depth <= kDDPMaxDepth ? depth : 1u);
  }
}

// A push that does not fit writes nothing and sets an error that stays; later pushes are ignored.
// What was written before it remains a valid message, so a caller has to look at error() to learn
// that values are absent.
TEST(DDPBufferTest, WriterStopsAtTheLimitWithAWholeMessage) {
  DDPWriteBuffer write(3, 0);
  write.push_unsigned8(1);
  std::vector<uint8_t> big(kDDPMaxLength, 0);
  write.push_binary_array(big.data(), big.size());
  EXPECT_EQ(write.error(), DAXERR_INVALID_REQUEST);
  write.push_unsigned8(2);  // ignored after the failure
  EXPECT_EQ(Values(write), "0201");
  DDPReadBuffer read;
  EXPECT_EQ(read.assign(write.payload(), write.size()), DAX_OK);
  // The largest value that fits still goes.
  DDPWriteBuffer fits(3, 0);
  // Of the limit, 5 bytes go to the id and type and 5 to the value's kind and length; the 4-byte
  // length word comes on top, which gives the size checked below.
  fits.push_binary_array(big.data(), kDDPMaxLength - kDDPMinLength - 5);
  EXPECT_EQ(fits.error(), DAX_OK);
  EXPECT_EQ(fits.size(), 4u + kDDPMaxLength);
}

// The shared pointer's count tells how many callables are alive: one for the local, one for each
// function holding a copy. Copies of the callable share the integer, so the calls add up: 2, then
// 5, then 6.
TEST(DaxFunctionTest, CopiesCallsAndFreesItsCallable) {
  auto counter = std::make_shared<int>(0);
  {
    dax::function<int(int)> add = [counter](int x) { return *counter += x; };
    dax::function<int(int)> copy = add;
    EXPECT_EQ(counter.use_count(), 3);
    EXPECT_EQ(add(2), 2);
    EXPECT_EQ(copy(3), 5);
    dax::function<int(int)> moved = static_cast<dax::function<int(int)>&&>(copy);
    EXPECT_FALSE(copy);
    // Unlike std::function, which throws, an empty one returns a zero value. Had the callable run
    // here, the next call would give 7.
    EXPECT_EQ(copy(1), 0);  // empty: nothing runs
    EXPECT_EQ(moved(1), 6);
    moved = nullptr;
    EXPECT_EQ(counter.use_count(), 2);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

// Accepted are a numeric IPv4 address with a port from 1 to 65535, or an absolute unix path whose
// percent escapes are decoded; a query is left out of the address. Host names are refused, so no
// lookup is needed. A leading zero as in 0127, a cut escape and %00, which would end the path
// early, are refused too.
TEST(DaxSocketTest, DecodeURLTable) {
  struct Case {
    const char* url;
    VelmoraError expected;
    uint32_t family;
    const char* text;  // toString of the address
  };
  const Case cases[] = {
      {"ddpiapdevice://127.0.0.1:49720", 0, DAX_SOCKET_FAMILY_INET, "127.0.0.1:49720"},
      {"ddpiapdevice://127.0.0.1:49720?PATH=iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone", 0, DAX_SOCKET_FAMILY_INET,
       "127.0.0.1:49720"},
      {"ddpiaptrack://10.0.0.255:1", 0, DAX_SOCKET_FAMILY_INET, "10.0.0.255:1"},
      {"ddpiapdevice://0.0.0.0:65535", 0, DAX_SOCKET_FAMILY_INET, "0.0.0.0:65535"},
      {"ddpiapdevice://unix:/run/iap.sock", 0, DAX_SOCKET_FAMILY_LOCAL, "unix:/run/iap.sock"},
      {"ddpiapdevice://unix:%2Ftmp%2Fa%20b.sock?PATH=x", 0, DAX_SOCKET_FAMILY_LOCAL, "unix:/tmp/a b.sock"},
      {"ddpiapdevice://127.0.0.1", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://127.0.0.1:", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://127.0.0.1:0", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://127.0.0.1:65536", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://127.0.0.1:123456", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://127.0.0.1:80x", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://256.0.0.1:80", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://1.2.3:80", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://1.2.3.4.5:80", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://0127.0.0.1:80", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://localhost:80", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://:80", DAXERR_INVALID_ARG, 0, ""},
      {"127.0.0.1:80", DAXERR_INVALID_ARG, 0, ""},
      {"://127.0.0.1:80", DAXERR_INVALID_ARG, 0, ""},
      {"dd p://127.0.0.1:80", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://unix:", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://unix:relative.sock", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://unix:/a%00b", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://unix:/a%2", DAXERR_INVALID_ARG, 0, ""},
      {"ddpiapdevice://unix:/a%zz", DAXERR_INVALID_ARG, 0, ""},
      {"", DAXERR_INVALID_ARG, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Made anew for each row, so a refused URL is seen as family 0 with empty text.
    DaxSockAddr address;
    EXPECT_EQ(DaxSocket::DecodeURL(c.url, &address), c.expected);
    EXPECT_EQ(address.family(), c.family);
    DaxString text;
    ASSERT_EQ(address.toString(&text), DAX_OK);
    EXPECT_STREQ(text.c_str(), c.text);
  }
  // The longest AF_UNIX path fits; one more byte does not.
  std::string longest = "/" + std::string(kDaxSocketMaxPath - 1, 'p');
  DaxSockAddr address;
  EXPECT_EQ(DaxSocket::DecodeURL(("ddpiapdevice://unix:" + longest).c_str(), &address), DAX_OK);
  EXPECT_STREQ(address.path(), longest.c_str());
  EXPECT_EQ(DaxSocket::DecodeURL(("ddpiapdevice://unix:" + longest + "q").c_str(), &address), DAXERR_INVALID_ARG);
  EXPECT_EQ(DaxSocket::DecodeURL(nullptr, &address), DAXERR_INVALID_ARG);
}

// The address the proxies decode is what remove_ddp leaves of their URL.
TEST(DaxSocketTest, AddressAndPathOfAProxyURL) {
  struct Case {
    const char* url;
    const char* address;
    const char* path;
  };
  const Case cases[] = {
      {"ddpiapdevice://127.0.0.1:49720?PATH=iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone", "127.0.0.1:49720",
       "iapdevice://wifi://phone"},
      {"ddpiaptrack://unix:%2Frun%2Fiap.sock?PATH=iaptrack%3A%2F%2Fusb%3A%2F%2F1", "unix:/run/iap.sock",
       "iaptrack://usb://1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DaxString url;
    ASSERT_EQ(url.assign(c.url), DAX_OK);
    DaxString ddp;
    ASSERT_EQ(url.remove_ddp(&ddp), DAX_OK);
    EXPECT_STREQ(url.c_str(), c.path);
    DaxSockAddr address;
    ASSERT_EQ(DaxSocket::DecodeURL(ddp.c_str(), &address), DAX_OK);
    DaxString text;
    ASSERT_EQ(address.toString(&text), DAX_OK);
    EXPECT_STREQ(text.c_str(), c.address);
    // And back: the address with the path appended decodes the same.
    ASSERT_EQ(ddp.append_ddp_path(c.path), DAX_OK);
    DaxString again;
    // The path went in unescaped and has to come out the same, although it contains "://" itself.
    // This time ddp is the string left holding the path.
    ASSERT_EQ(ddp.remove_ddp(&again), DAX_OK);
    EXPECT_STREQ(ddp.c_str(), c.path);
  }
}

}  // namespace
