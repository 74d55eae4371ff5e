// The payload readers: every read checks and advances all enclosing windows
// together, or fails and consumes nothing.
#include "someip_posix_common/someip/serialization/deserializer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using someip_posix_common::someip::serialization::ComplexDataTypeDeserializer;
using someip_posix_common::someip::serialization::Deserializer;
using someip_posix_common::someip::serialization::Reader;
using someip_posix_common::someip::serialization::TlvDeserializer;
using someip_posix_common::someip::serialization::TlvItem;

// The 17 bytes are used up exactly: 2 for the uint16, 4 for the uint32, 2 skipped, 8 for the
// double and 1 for the bool. 3F F0 followed by six zero bytes is 1.0 as an IEEE 754 double. The
// bool byte is 3, so a value other than 1 also has to read as true.
TEST(DeserializerTest, ReadsBigEndian) {
  Deserializer reader({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x03});
  std::uint16_t u16;
  std::uint32_t u32;
  ASSERT_TRUE(reader.ReadUint16(u16));
  EXPECT_EQ(0x1234u, u16);
  ASSERT_TRUE(reader.ReadUint32(u32));
  EXPECT_EQ(0x56789ABCu, u32);
  ASSERT_TRUE(reader.Skip(2));
  double d;
  ASSERT_TRUE(reader.ReadDouble(d));
  EXPECT_EQ(1.0, d);
  bool b;
  ASSERT_TRUE(reader.ReadBool(b));
  EXPECT_TRUE(b);
  EXPECT_EQ(0u, reader.Remaining());
}

// After the two skips the root has 10 bytes left, the outer window 7 and the inner 5. A read of 8
// would fit the root but neither window, so both refusals come from a window's own bound and not
// from the end of the payload.
TEST(DeserializerTest, WindowsTable) {
  // payload of 12 bytes; an outer window of 8 after 1 byte; an inner of 5 after 1 more
  struct Case {
    const char* name;
    std::size_t width;  // 1, 2, 4 or 8
    bool through_inner;
    bool ok;
  };
  const Case cases[] = {
      {"inner fits 1", 1, true, true},   {"inner fits 2", 2, true, true},  {"inner fits 4", 4, true, true},
      {"inner refuses 8", 8, true, false}, {"outer fits 4", 4, false, true}, {"outer refuses 8", 8, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deserializer root(std::vector<std::uint8_t>(12, 0x11));
    ASSERT_TRUE(root.Skip(1));
    ComplexDataTypeDeserializer outer(root, 8);
    ASSERT_TRUE(outer.Valid());
    ASSERT_TRUE(outer.Skip(1));
    ComplexDataTypeDeserializer inner(outer, 5);
    ASSERT_TRUE(inner.Valid());
    Reader& reader = c.through_inner ? static_cast<Reader&>(inner) : static_cast<Reader&>(outer);
    std::size_t root_before = root.Remaining();
    std::size_t outer_before = outer.Remaining();
    std::size_t inner_before = inner.Remaining();
    // Holds the widest read in the table, 8 bytes.
    std::uint8_t out[8];
    EXPECT_EQ(c.ok, reader.ReadBytes(out, c.width));
    std::size_t advanced = c.ok ? c.width : 0;
    // A read of 4 through the inner window leaves 6, 3 and 1 bytes in root, outer and inner. A
    // refused read leaves 10, 7 and 5.
    EXPECT_EQ(root_before - advanced, root.Remaining());
    EXPECT_EQ(outer_before - advanced, outer.Remaining());
    // Windows pass an advance up to their parents, not down: after 4 bytes read through the outer
    // window the inner still reports 5.
    EXPECT_EQ(inner_before - (c.through_inner ? advanced : 0), inner.Remaining());
  }
}

// An invalid window refuses even a one-byte read that its parent could serve, and the parent keeps
// all 4 bytes.
TEST(DeserializerTest, WindowLongerThanItsParentIsInvalid) {
  Deserializer root(std::vector<std::uint8_t>(4, 0));
  ComplexDataTypeDeserializer window(root, 5);
  EXPECT_FALSE(window.Valid());
  std::uint8_t byte;
  EXPECT_FALSE(window.ReadUint8(byte));
  EXPECT_EQ(4u, root.Remaining());
}

// The tag is two bytes, big endian: a top bit that is ignored, three bits of wire type and twelve
// of data id, so 5F FF is type 5 with id 0xFFF. Types 2 and 3 imply lengths of 4 and 8; types 5, 6
// and 7 carry a length field of 1, 2 or 4 bytes after the tag.
TEST(DeserializerTest, TlvItemHeaders) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::uint8_t wire_type;
    std::uint16_t data_id;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"wire type 2", {0x20, 0x05, 1, 2, 3, 4}, true, 2, 5, 4},
      {"reserved bit", {0xA0, 0x05, 1, 2, 3, 4}, true, 2, 5, 4},
      {"wire type 5 length 2", {0x5F, 0xFF, 2, 1, 2}, true, 5, 0xFFF, 2},
      {"wire type 6 length 1", {0x60, 0x01, 0, 1, 9}, true, 6, 1, 1},
      {"wire type 7 length 0", {0x70, 0x01, 0, 0, 0, 0}, true, 7, 1, 0},
      {"value past the window", {0x30, 0x01, 1, 2, 3}, false, 3, 1, 8},
      {"length field cut", {0x40, 0x01, 0, 0}, false, 4, 1, 0},
      {"tag cut", {0x40}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deserializer root(c.bytes);
    TlvDeserializer element(root, c.bytes.size());
    TlvItem item;
    // The header is refused also when it is whole but the value it announces runs past the window:
    // type 3 needs 8 bytes where 3 are left.
    EXPECT_EQ(c.ok, element.ReadItemHeader(item));
    // The expected fields of a refused row are not compared.
    if (c.ok) {
      EXPECT_EQ(c.wire_type, item.wire_type);
      EXPECT_EQ(c.data_id, item.data_id);
      EXPECT_EQ(c.length, item.length);
    }
  }
}

TEST(DeserializerTest, MovedReaderKeepsItsPosition) {
  Deserializer first({1, 2, 3, 4});
  std::uint8_t byte;
  ASSERT_TRUE(first.ReadUint8(byte));
  // The new reader takes over the offset with the bytes, so its first read gives 2 and not 1. The
  // old reader is not used after this.
  Deserializer second(std::move(first));
  ASSERT_TRUE(second.ReadUint8(byte));
  EXPECT_EQ(2, byte);
  EXPECT_EQ(2u, second.Remaining());
}

}  // namespace
