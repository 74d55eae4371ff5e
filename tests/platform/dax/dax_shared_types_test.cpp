// The engine's shared references and byte ranges.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DaxByteRange.h"
#include "DaxMetadata.h"
#include "DaxSharedPtr.h"

namespace {

// Reports its destruction through a counter that belongs to the test, so the count can still be
// read once the object is gone.
struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
};

TEST(DaxSharedPtrTest, UseAndWeakCountsDisposeTheObjectThenFreeTheBlock) {
  int destroyed = 0;
  // Declared outside the block so that it outlives the owners and can be asked about an object
  // already destroyed.
  dax::weak_ptr<Counted> weak;
  {
    auto a = dax::shared_ptr<Counted>::make(&destroyed);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(a.weak_count(), 1) << "the users hold one weak count together";
    dax::shared_ptr<Counted> b = a;
    weak = dax::weak_ptr<Counted>(a);
    EXPECT_EQ(a.use_count(), 2);
    // One weak count belongs to weak and one to a and b together, however many users there are.
    EXPECT_EQ(a.weak_count(), 2);
    b.reset();
    EXPECT_EQ(a.use_count(), 1);
    auto locked = weak.lock();
    EXPECT_EQ(locked.get(), a.get());
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(weak.lock());

  dax::shared_ptr<Counted> adopted;
  ASSERT_TRUE(adopted.adopt(new Counted(&destroyed)));
  // The cast makes an rvalue, so the reference is moved: adopted ends up empty and the count does
  // not rise.
  dax::shared_ptr<Counted> moved(static_cast<dax::shared_ptr<Counted>&&>(adopted));
  EXPECT_FALSE(adopted);
  dax::shared_ptr<Counted>& same = moved;
  // If assignment dropped the old reference before taking the new one, this would destroy the
  // object and the count would already be 2.
  moved = same;  // self-assignment keeps the object
  EXPECT_EQ(destroyed, 1);
  moved.reset();
  EXPECT_EQ(destroyed, 2);
}

TEST(DaxSharedPtrTest, CopiesAndLocksOnManyThreadsFreeOnce) {
  int destroyed = 0;
  auto shared = dax::shared_ptr<Counted>::make(&destroyed);
  dax::weak_ptr<Counted> weak(shared);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([local = shared, weak]() mutable {
      for (int i = 0; i < 20000; ++i) {
        dax::shared_ptr<Counted> copy = local;
        // The lock must succeed on each round because local keeps the object alive until the loop
        // is over.
        auto locked = weak.lock();
        EXPECT_TRUE(locked);
      }
      // Gives the captured reference back inside the thread, so that after the joins shared is the
      // sole user and its reset destroys the object on this thread.
      local.reset();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.use_count(), 1);
  shared.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(weak.lock());
}

std::string Text(const dax::range::multi_byterange& r) {
  DaxString out;
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(dax::range::serialize(r, &out), DAX_OK);
  return out.c_str();
}

// Both ends of a range belong to it, so 0-9 and 10-19 touch and become 0-19. The largest end
// allowed is 9223372036854775806: with it 0-end has 9223372036854775807 bytes, the most a signed
// 64-bit number can hold.
TEST(DaxByteRangeTest, TextFormIsNormalised) {
  struct Case {
    const char* text;
    VelmoraError result;
    const char* normalised;
  } cases[] = {
      {"", DAX_OK, ""},
      {"  ", DAX_OK, ""},
      {"0-1023,4096-8191", DAX_OK, "0-1023,4096-8191"},
      {"4096-8191, 0-1023", DAX_OK, "0-1023,4096-8191"},
      {"0-9,10-19", DAX_OK, "0-19"},
      {"5-5,0-100,50-200", DAX_OK, "0-200"},
      {"7-7", DAX_OK, "7-7"},
      {"0-9223372036854775806", DAX_OK, "0-9223372036854775806"},
      {"0-9223372036854775807", DAXERR_CORRUPT, nullptr},
      {"10-5", DAXERR_CORRUPT, nullptr},
      {"1-", DAXERR_CORRUPT, nullptr},
      {"-1", DAXERR_CORRUPT, nullptr},
      {"1-2,", DAXERR_CORRUPT, nullptr},
      {"1-2;3-4", DAXERR_CORRUPT, nullptr},
      {"a-b", DAXERR_CORRUPT, nullptr},
      {"99999999999999999999-1", DAXERR_CORRUPT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dax::range::multi_byterange r;
    // Puts a range in beforehand to tell the outcomes apart: an accepted text replaces it, so
    // "7-7" gives just 7-7, and a refused one leaves 1-1.
    ASSERT_EQ(r.add(1, 1), DAX_OK);
    EXPECT_EQ(dax::range::deserialize(c.text, strlen(c.text), &r), c.result);
    EXPECT_EQ(Text(r), c.normalised ? c.normalised : "1-1") << "a refused text leaves the set unchanged";
  }
}

TEST(DaxByteRangeTest, CoverageQueriesAndTruncation) {
  dax::range::multi_byterange r;
  ASSERT_EQ(r.add(100, 199), DAX_OK);
  ASSERT_EQ(r.add(0, 49), DAX_OK);
  ASSERT_EQ(r.add(300, 399), DAX_OK);
  EXPECT_EQ(Text(r), "0-49,100-199,300-399");
  // Inclusive ends give 50 + 100 + 100 bytes.
  EXPECT_EQ(r.total(), 250u);
  EXPECT_TRUE(r.contains(100, 199));
  EXPECT_FALSE(r.contains(40, 60));
  // Counts from 120 through 199. Position 50 lies in a gap and so gives 0.
  EXPECT_EQ(r.contiguous_from(120), 80u);
  EXPECT_EQ(r.contiguous_from(50), 0u);
  EXPECT_EQ(r.first_missing_from(0), 50u);
  // Fills the gap exactly, so three neighbouring ranges collapse into one.
  ASSERT_EQ(r.add(50, 99), DAX_OK);
  EXPECT_EQ(Text(r), "0-199,300-399");
  // The argument is a length: bytes 0 to 149 stay, and 300-399 disappears completely.
  r.truncate(150);
  EXPECT_EQ(Text(r), "0-149");
  r.truncate(0);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.add(5, 4), DAXERR_INVALID_ARG);
}

TEST(DaxMetadataTest, HashTextForm) {
  struct Case {
    std::string text;
    VelmoraError result;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", DAX_OK},
      {"00112233445566778899AABBCCDDEEFF", DAX_OK},
      {"00112233445566778899aabbccddeef", DAXERR_CORRUPT},
      {"00112233445566778899aabbccddeeff0", DAXERR_CORRUPT},
      {"0011223344556677889 aabbccddeeff", DAXERR_CORRUPT},
      {"g0112233445566778899aabbccddeeff", DAXERR_CORRUPT},
      {"", DAXERR_CORRUPT},
  };
  // A hash is 16 bytes written as 32 hex digits. The texts with a blank and with a "g" also have
  // 32 characters, so they fail for the character and not for the length. Upper case is read but
  // written back in lower case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dax::metadata::Hash hash = {};
    EXPECT_EQ(dax::metadata::Hash::from_string(c.text.data(), c.text.size(), &hash), c.result);
    if (c.result == DAX_OK) {
      DaxString out;
      ASSERT_EQ(hash.to_string(&out), DAX_OK);
      EXPECT_STREQ(out.c_str(), "00112233445566778899aabbccddeeff");
      EXPECT_EQ(hash.bytes[15], 0xff);
    }
  }
}

TEST(DaxMetadataTest, ContainerKeepsKeysInOrderAndSerializesBack) {
  dax::metadata::Container c;
  ASSERT_EQ(c.set("title", "Song"), DAX_OK);
  ASSERT_EQ(c.set("artist", "Band"), DAX_OK);
  ASSERT_EQ(c.set("empty", ""), DAX_OK);
  ASSERT_EQ(c.set("title", "Other"), DAX_OK);
  EXPECT_EQ(c.set("", "x"), DAXERR_INVALID_ARG);
  ASSERT_EQ(c.count(), 3u);
  // Keys are sorted and not kept in the order of the calls: artist, empty, title. Setting title
  // again replaced its value, so there are three.
  EXPECT_STREQ(c.key_at(0), "artist");
  EXPECT_STREQ(c.key_at(2), "title");
  DaxString v;
  ASSERT_EQ(c.get("title", &v), DAX_OK);
  EXPECT_STREQ(v.c_str(), "Other");
  EXPECT_EQ(c.get("none", &v), DAXERR_NOT_FOUND);
  DaxArray<uint8_t> bytes;
  ASSERT_EQ(dax::trackstorage::serializer::serialize(c, &bytes), DAX_OK);
  dax::metadata::Container back;
  ASSERT_EQ(dax::trackstorage::serializer::deserialize(bytes.data(), bytes.length(), &back), DAX_OK);
  EXPECT_TRUE(back == c);
  ASSERT_EQ(c.remove("artist"), DAX_OK);
  EXPECT_EQ(c.remove("artist"), DAXERR_NOT_FOUND);

  std::string good(reinterpret_cast<const char*>(bytes.data()), bytes.length());
  // The byte form is "DXM1", a 4-byte count with the low byte first, then for each entry the key's
  // length, the key, the value's length and the value. The altered count claims 65535 entries
  // where three follow.
  struct Bad {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"wrong magic", "DXM2" + good.substr(4)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"bytes left over", good + "x"},
      {"count past the data", good.substr(0, 4) + std::string("\xff\xff\x00\x00", 4) + good.substr(8)},
      {"keys out of order", std::string("DXM1\x02\x00\x00\x00", 8) + std::string("\x01\x00\x00\x00" "b" "\x00\x00\x00\x00", 9) +
                                std::string("\x01\x00\x00\x00" "a" "\x00\x00\x00\x00", 9)},
      {"NUL in a key", std::string("DXM1\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 17)},
      {"empty key", std::string("DXM1\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 17)},
  };
  // The same two entries as in the refused case, but sorted, which shows that the order alone was
  // at fault there. The literals are split around "a" and "b" because both are hex digits and
  // would otherwise be read as part of the escape before them.
  std::string in_order = std::string("DXM1\x02\x00\x00\x00", 8) + std::string("\x01\x00\x00\x00" "a" "\x00\x00\x00\x00", 9) +
                         std::string("\x01\x00\x00\x00" "b" "\x00\x00\x00\x00", 9);
  dax::metadata::Container pair;
  ASSERT_EQ(dax::trackstorage::serializer::deserialize(reinterpret_cast<const uint8_t*>(in_order.data()),
                                                       in_order.size(), &pair),
            DAX_OK);
  EXPECT_EQ(pair.count(), 2u);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    dax::metadata::Container untouched;
    ASSERT_EQ(untouched.set("keep", "me"), DAX_OK);
    EXPECT_EQ(dax::trackstorage::serializer::deserialize(reinterpret_cast<const uint8_t*>(b.bytes.data()),
                                                         b.bytes.size(), &untouched),
              DAXERR_CORRUPT);
    EXPECT_EQ(untouched.count(), 1u);
  }
}

TEST(DaxMetadataTextTest, ContainersReadBackFromTheirTextAndBadTextsChangeNothing) {
  dax::metadata::Container c;
  ASSERT_EQ(c.set("title", "Song & <Dance> = 100%"), DAX_OK);
  ASSERT_EQ(c.set("a b", ""), DAX_OK);
  ASSERT_EQ(c.set("\xc3\xa9t\xc3\xa9", "~x-y_z."), DAX_OK);
  DaxString text;
  ASSERT_EQ(dax::trackstorage::serializer::serialize(c, &text), DAX_OK);
  // Entries are sorted by unsigned bytes, so the key starting with 0xC3 comes last. Letters,
  // digits and the characters ~ - _ . stay as they are; the others used here become % and two
  // upper-case digits.
  EXPECT_STREQ(text.c_str(), "a%20b=&title=Song%20%26%20%3CDance%3E%20%3D%20100%25&%C3%A9t%C3%A9=~x-y_z.");
  dax::metadata::Container back;
  ASSERT_EQ(dax::trackstorage::serializer::deserialize(text.c_str(), text.length(), &back), DAX_OK);
  EXPECT_TRUE(back == c);
  dax::metadata::Container none;
  ASSERT_EQ(dax::trackstorage::serializer::serialize(none, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "");

  const struct {
    const char* text;
    VelmoraError result;
    uint32_t count;
  } cases[] = {
      {"", DAX_OK, 0},
      {"b=2&a=%3d%3D", DAX_OK, 2},  // any order, either case
      {"a=1+2", DAX_OK, 1},         // "+" is itself
      {"a", DAXERR_CORRUPT, 0},
      {"=1", DAXERR_CORRUPT, 0},
      {"a=1&", DAXERR_CORRUPT, 0},
      {"a=1&&b=2", DAXERR_CORRUPT, 0},
      {"a=%4", DAXERR_CORRUPT, 0},
      {"a=%zz", DAXERR_CORRUPT, 0},
      {"a=%00", DAXERR_CORRUPT, 0},
      {"a=1&a=2", DAXERR_CORRUPT, 0},
  };
  // Success replaces the old content, so the empty text leaves 0 entries. After a refusal the
  // single entry "keep" must remain, hence the 1 in place of the table's count.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    dax::metadata::Container out;
    ASSERT_EQ(out.set("keep", "me"), DAX_OK);
    EXPECT_EQ(dax::trackstorage::serializer::deserialize(k.text, strlen(k.text), &out), k.result);
    EXPECT_EQ(out.count(), k.result == DAX_OK ? k.count : 1u);
  }
}

}  // namespace
