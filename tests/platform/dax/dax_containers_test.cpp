/*
 * Checks the growing containers: how a requested count becomes a capacity, how elements are made,
 * relocated and destroyed as the count changes, and how text and raw bytes are appended. The
 * capacity function is tried alone against tables, and the array is then checked for the same rule
 * through its own calls. Element lifetimes are followed by a type that counts its live instances
 * in a static, so that count has to be back at zero once the array is gone.
 */
#include <gtest/gtest.h>

#include <string>

#include "DaxArray.h"
#include "DaxCharArray.h"
#include "DaxChunk.h"

namespace {

// Step 0 or 1 gives exactly the request. Otherwise the capacity is the next power of two up to the
// step, then the next multiple of the step: with step 8, 3 gives 4, 9 gives 16 and 17 gives 24.
TEST(DaxArrayTest, GrowthRule) {
  struct Case {
    uint32_t request;
    uint32_t granularity;
    bool ok;
    uint32_t capacity;
  };
  const Case kCases[] = {
      {5, 0, true, 5},         {5, 1, true, 5},          {0, 8, true, 0},
      {1, 8, true, 1},         {3, 8, true, 4},          {5, 8, true, 8},
      {8, 8, true, 8},         {9, 8, true, 16},         {17, 8, true, 24},
      {100, 64, true, 128},    {65, 64, true, 128},      {129, 64, true, 192},
      {33, 64, true, 64},      {0x7FFFFFFF, 1, true, 0x7FFFFFFF},
      {0x80000000u, 1, false, 0},
  };
  for (const Case& c : kCases) {
    uint32_t capacity = 0xDEAD;
    bool ok = DaxArrayCapacityFor(c.request, c.granularity, &capacity);
    EXPECT_EQ(ok, c.ok) << c.request << " step " << c.granularity;
    if (c.ok) {
      EXPECT_EQ(capacity, c.capacity) << c.request << " step " << c.granularity;
    }
  }
}

TEST(DaxArrayTest, AppendResizeRemoveSwap) {
  DaxArray<uint16_t> a(8);
  EXPECT_EQ(a.append(nullptr, 0), DAX_OK);
  EXPECT_EQ(a.data(), nullptr) << "an empty append touches nothing";
  const uint16_t values[] = {1, 2, 3};
  ASSERT_EQ(a.append(values, 3), DAX_OK);
  EXPECT_EQ(a.capacity(), 4u);
  ASSERT_EQ(a.append(uint16_t{4}), DAX_OK);
  ASSERT_EQ(a.append(uint16_t{5}), DAX_OK);
  EXPECT_EQ(a.capacity(), 8u);
  ASSERT_EQ(a.resize(7), DAX_OK);
  EXPECT_EQ(a[5], 0);
  EXPECT_EQ(a[6], 0);
  // 1 2 3 4 5 0 0 loses 2 and 3 and becomes 1 4 5 0 0. The later remove of 100 from index 3 is cut
  // to the two elements there.
  a.remove(1, 2);
  EXPECT_EQ(a.length(), 5u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 4);
  a.remove(3, 100);
  EXPECT_EQ(a.length(), 3u);
  DaxArray<uint16_t> b(1);
  a.swap(b);
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(b.length(), 3u);
  // The step travels with the storage: b was made with 1.
  EXPECT_EQ(b.granularity(), 8u);
  b.clear();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.reserve(0x80000000u), DAXERR_OUT_OF_MEMORY);
}

// Elements with a constructor and destructor: every live element is counted.
struct Tracked {
  static int live;
  Tracked() : value(7) { ++live; }
  // Declaring a copy constructor leaves the type without an implicit move, so an element relocated
  // by a move would be counted here as well.
  Tracked(const Tracked& other) : value(other.value) { ++live; }
  ~Tracked() { --live; }
  int value;
};
int Tracked::live = 0;

TEST(DaxArrayTest, ElementsWithConstructorsLiveExactlyWhileCounted) {
  {
    DaxArray<Tracked> a(1);
    ASSERT_EQ(a.resize(3), DAX_OK);
    EXPECT_EQ(Tracked::live, 3);
    EXPECT_EQ(a[2].value, 7) << "new elements are constructed";
    a[0].value = 1;
    a[2].value = 3;
    ASSERT_EQ(a.resize(40), DAX_OK) << "growth relocates the elements";
    EXPECT_EQ(Tracked::live, 40);
    EXPECT_EQ(a[0].value, 1);
    EXPECT_EQ(a[2].value, 3);
    // Of 40 elements the first and the last remain; the last was made by the resize, so its value
    // is 7.
    a.remove(1, 38);
    EXPECT_EQ(Tracked::live, 2);
    EXPECT_EQ(a[1].value, 7);
    ASSERT_EQ(a.append(a[0]), DAX_OK);
    EXPECT_EQ(Tracked::live, 3);
    ASSERT_EQ(a.resize(0), DAX_OK);
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_EQ(a.capacity(), 40u) << "a lower count keeps the capacity";
    ASSERT_EQ(a.resize(5), DAX_OK);
  }
  EXPECT_EQ(Tracked::live, 0) << "the destructor destroys what is left";
}

// The byte size after rounding counts: 0x40000000 elements of 2 bytes are 0x80000000 bytes, and
// 0x7FFFFFFF single bytes with step 64 round up to the same.
TEST(DaxArrayTest, LimitIsCountedInBytes) {
  struct Case {
    uint32_t request;
    uint32_t granularity;
    size_t element_size;
    bool ok;
  };
  const Case kCases[] = {
      {0x3FFFFFFF, 1, 2, true},   {0x40000000, 1, 2, false}, {0x1FFFFFFF, 1, 4, true},
      {0x20000000, 1, 4, false},  {0x7FFFFFFF, 64, 1, false}, {0x0FFFFFFF, 1, 8, true},
      {0x10000000, 1, 8, false},
  };
  for (const Case& c : kCases) {
    uint32_t capacity = 0;
    EXPECT_EQ(DaxArrayCapacityFor(c.request, c.granularity, &capacity, c.element_size), c.ok)
        << c.request << " x " << c.element_size << " bytes, step " << c.granularity;
  }
  DaxArray<uint16_t> a;
  ASSERT_EQ(a.resize(2), DAX_OK);
  EXPECT_EQ(a.reserve(0x40000000u), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(a.length(), 2u) << "a refused growth leaves the array as it was";
  EXPECT_EQ(a.capacity(), 2u);
}

TEST(DaxCharArrayTest, WriteAppendsFormattedText) {
  DaxCharArray text;
  ASSERT_EQ(text.write("<u:%s>", "Browse"), DAX_OK);
  ASSERT_EQ(text.write("%d</u:%s>", 42, "Browse"), DAX_OK);
  EXPECT_EQ(std::string(text.data(), text.length()), "<u:Browse>42</u:Browse>");
  // The terminator lies outside the length, and the second write goes over the first one's,
  // leaving one run of text.
  EXPECT_EQ(text.data()[text.length()], '\0');
  EXPECT_EQ(text.write(nullptr), DAXERR_INVALID_ARG);
}

TEST(DaxChunkTest, AppendAndConsume) {
  DaxChunk chunk;
  ASSERT_EQ(chunk.Append("\xFF\x55\x02", 3), DAX_OK);
  ASSERT_EQ(chunk.Append("\x00\xEE\x10", 3), DAX_OK);
  EXPECT_EQ(chunk.length(), 6u);
  chunk.Consume(2);
  EXPECT_EQ(chunk.length(), 4u);
  EXPECT_EQ(chunk.data()[0], 0x02);
  chunk.Consume(100);
  EXPECT_EQ(chunk.length(), 0u);
}

}  // namespace
