// Configuration reads out of a metapool under the caller's logger, and the
// growth of the plug-in's arrays.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "DaxIAP1Metapool.h"
#include "allocation_counter.h"
#include "forwarding_pool.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;

// Scripts failures into a real pool to see what the typed reads return and log, then takes the
// array helpers to their size limits and through failed allocations. The read tests set up a pool
// whose overrides decide first whether to answer an error, and otherwise hand the call to the pool
// behind them. Captured log lines are then matched by text and level. The growth tests use no
// pool: a window makes chosen allocations fail, and the array is examined once the window has
// closed.
const DaxLogEx::Description kMetapoolTestLogDescription = {"Velmora/test/caller", "Caller", 0};
const DaxLogEx::Logger s_metapool_test_log(kMetapoolTestLogDescription);

/// A real metapool in front of which reads can fail: a typed read of
/// (key, index) answers a scripted error, and the first `changes` walk
/// reads add an item first, so that they answer 40.
class ScriptedPool : public ForwardingPool {
 public:
  // NewPool() is static because the base class is constructed before the members of this object,
  // so it can't rely on any of them. The destructor gives back the reference that DaxCreatePool()
  // handed out there.
  ScriptedPool() : ForwardingPool(NewPool()) {}
  ~ScriptedPool() { inner()->Release(); }
  // Keyed by the exact key and index; the stamp plays no part. A pair that isn't listed goes
  // through to the pool behind.
  std::map<std::pair<std::string, uint32_t>, VelmoraError> read_errors;
  VelmoraError item_error = DAX_OK;
  int changes = 0;

  VelmoraError GetItem(uint32_t position, DaxString* name, uint32_t* stamp, uint32_t* index,
                       uint32_t* type) override {
    // Fails for every position while set, and before forwarding, so the output parameters stay
    // untouched.
    if (item_error) return item_error;
    return ForwardingPool::GetItem(position, name, stamp, index, type);
  }
  VelmoraError GetString(const char* key, uint32_t stamp, uint32_t index, DaxString* value) override {
    VelmoraError e = Scripted(key, index);
    return e ? e : ForwardingPool::GetString(key, stamp, index, value);
  }
  VelmoraError GetUint32(const char* key, uint32_t stamp, uint32_t index, uint32_t* value) override {
    // A non-zero stamp marks a walk read; the single reads pass 0 and never change the pool. The
    // count drops before the add and serves as the item's index, so changes = 2 adds indices 1 and
    // 0, two distinct items, and then leaves the pool alone.
    if (stamp && changes > 0) {
      --changes;
      inner()->AddUint32("CHANGED_DURING_WALK", static_cast<uint32_t>(changes), 0);
    }
    VelmoraError e = Scripted(key, index);
    return e ? e : ForwardingPool::GetUint32(key, stamp, index, value);
  }

 private:
  static IDaxPool* NewPool() {
    IDaxPool* pool = nullptr;
    DaxCreatePool(&pool);
    return pool;
  }
  VelmoraError Scripted(const char* key, uint32_t index) {
    auto it = read_errors.find({key, index});
    return it == read_errors.end() ? DAX_OK : it->second;
  }
};

TEST(DaxIAP1MetapoolTest, SingleReadsAreSilentForAbsentKeysAndLogOtherErrorsUnderTheCaller) {
  LogCapture log;
  ScriptedPool pool;
  pool.AddUint32("RATE", 0, 48000);
  pool.AddString("NAME", 0, "Head unit");
  // BROKEN is never added to the pool, so without this entry both reads below would be the silent
  // case of an absent key.
  pool.read_errors[{"BROKEN", 2}] = DAXERR_OUT_OF_MEMORY;

  EXPECT_EQ(get_uint32_from_pool_as(s_metapool_test_log, &pool, "RATE", 0), 48000u);
  EXPECT_EQ(get_uint32_from_pool_as(s_metapool_test_log, &pool, "MISSING", 0), 0u);
  EXPECT_EQ(get_uint32_from_pool_as(s_metapool_test_log, &pool, "NAME", 0), 0u) << "a text read as a number";
  DaxString text;
  get_string_from_pool(s_metapool_test_log, &pool, "NAME", 0, &text);
  EXPECT_STREQ(text.c_str(), "Head unit");
  // The string still holds "Head unit" from the read before, so the empty result shows that a
  // failed read clears it.
  get_string_from_pool(s_metapool_test_log, &pool, "MISSING", 0, &text);
  EXPECT_STREQ(text.c_str(), "");
  EXPECT_EQ(log.Count("MISSING"), 0u) << "an absent key leaves no line";

  EXPECT_EQ(get_uint32_from_pool_as(s_metapool_test_log, &pool, "BROKEN", 2), 0u);
  get_string_from_pool(s_metapool_test_log, &pool, "BROKEN", 2, &text);
  // The pattern is the part that the number read and the text read have in common: key, stamp 0,
  // index 2. One line from each makes two.
  auto lines = log.Matching("BROKEN, 0, 2) returned");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.level, DaxLogEx::LEVEL_TRACE);
  EXPECT_EQ(log.Count("IDaxPool::GetUint32(BROKEN, 0, 2) returned"), 1u);
  EXPECT_EQ(log.Count("IDaxPool::GetString(BROKEN, 0, 2) returned"), 1u);
}

TEST(DaxIAP1MetapoolTest, ArrayWalkInPoolOrder) {
  // text_item puts a text under the same key between indices 0 and 1, so the walk has to step over
  // it midway. An empty `expected` also selects the checks for a failed walk further down.
  struct Case {
    const char* name;
    int changes;
    bool text_item;
    VelmoraError item_error;
    VelmoraError read_error;  // on the second value
    std::vector<uint32_t> expected;
  } cases[] = {
      {"plain", 0, false, DAX_OK, DAX_OK, {48000, 44100, 32000}},
      {"another type is skipped", 0, true, DAX_OK, DAX_OK, {48000, 44100, 32000}},
      {"a changing pool restarts without listing twice", 2, false, DAX_OK, DAX_OK, {48000, 44100, 32000}},
      {"an item failure empties", 0, false, DAXERR_OUT_OF_MEMORY, DAX_OK, {}},
      {"a read failure empties", 0, false, DAX_OK, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedPool pool;
    pool.AddUint32("OTHER", 0, 1);
    pool.AddUint32("RATES", 0, 48000);
    if (c.text_item) pool.AddString("RATES", 7, "not a number");
    pool.AddUint32("RATES", 1, 44100);
    pool.AddUint32("RATES", 2, 32000);
    pool.changes = c.changes;
    pool.item_error = c.item_error;
    if (c.read_error) pool.read_errors[{"RATES", 1}] = c.read_error;

    DaxArray<uint32_t> words;
    get_array_from_pool(s_metapool_test_log, &pool, "RATES", &words);
    EXPECT_EQ(std::vector<uint32_t>(words.data(), words.data() + words.length()), c.expected);
    EXPECT_EQ(words.capacity(), words.length()) << "capacity equals the count";
    if (c.expected.empty()) {
      EXPECT_EQ(words.data(), nullptr) << "no storage when empty";
      EXPECT_EQ(log.Count("get_array_from_pool(RATES): walk_pool() failed"), 1u);
      if (c.item_error) {
        EXPECT_EQ(log.Count("IDaxPool::GetItem(): returned"), 1u);
      }
    }
    DaxArray<uint8_t> bytes;
    // The first walk counted `changes` down to 0, so it is set again for the second. The scripted
    // errors need no such reset, as they stay in force.
    pool.changes = c.changes;
    get_array_from_pool(s_metapool_test_log, &pool, "RATES", &bytes);
    ASSERT_EQ(bytes.length(), c.expected.size());
    // Each number is cut to its low byte: 48000 is 0xBB80 and becomes 0x80, 44100 is 0xAC44 and
    // becomes 0x44, 32000 is 0x7D00 and becomes 0.
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(c.expected[i]));
  }
  LogCapture log;
  ScriptedPool pool;
  DaxArray<uint32_t> words;
  // One element goes in first, so that length 0 and the null data below show the call emptying the
  // array and dropping its storage, not just leaving it as it was.
  words.append(5u);
  get_array_from_pool(s_metapool_test_log, &pool, "ABSENT", &words);
  EXPECT_EQ(words.length(), 0u);
  EXPECT_EQ(words.data(), nullptr);
  EXPECT_EQ(log.Count("ABSENT"), 0u);
}

TEST(DaxIAP1MetapoolTest, ArraysGrowByTheEngineRule) {
  // Capacity goes up to a multiple of the granularity (20 by 16 gives 32, 10 by 4 gives 12), a
  // small need takes a smaller step (5 by 16 gives 8), and 0 acts like 1. The large rows sit on
  // either side of 0x7FFFFFFF bytes: 89478485 x 24 is 2147483640 and passes, one element more is
  // 2147483664 and is refused.
  struct Case {
    uint32_t needed;
    uint32_t granularity;
    size_t element;
    bool ok;
    uint32_t capacity;
  } cases[] = {
      {5, 16, 1, true, 8},           {20, 16, 1, true, 32},        {10, 4, 1, true, 12},
      {13, 1, 1, true, 13},          {13, 0, 1, true, 13},         {16, 16, 1, true, 16},
      {67108863, 1, 32, true, 67108863}, {67108864, 1, 32, false, 0},
      {89478485, 1, 24, true, 89478485}, {89478486, 1, 24, false, 0},
      {536870911, 1, 4, true, 536870911}, {536870912, 1, 4, false, 0},
      {0x7FFFFFFF, 1, 1, true, 0x7FFFFFFF}, {0x80000000u, 1, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.needed) + " by " + std::to_string(c.granularity) + " x " +
                 std::to_string(c.element));
    uint32_t capacity = 0;
    EXPECT_EQ(DaxArrayCapacityFor(c.needed, c.granularity, &capacity, c.element), c.ok);
    if (c.ok) {
      EXPECT_EQ(capacity, c.capacity);
    }
  }

  DaxArray<uint8_t> bytes(16);
  // Five bytes at granularity 16 take a capacity of 8, so the 'f' pushed later fits without
  // another allocation.
  EXPECT_EQ(DaxArrayAppendBytes(&bytes, "abcde", 5), 0);
  EXPECT_EQ(bytes.capacity(), 8u);
  EXPECT_EQ(DaxArrayAppendBytes(&bytes, nullptr, 0), 0) << "length 0 touches nothing";
  EXPECT_EQ(DaxArrayPushBack(&bytes, 'f'), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data()), bytes.length()), "abcdef");
  {
    dax_iap_test::CountingWindow fail_all(1, 1);
    // Six bytes and ten more need 16, past the capacity of 8, so this append has to allocate and
    // meets the failure.
    EXPECT_EQ(DaxArrayAppendBytes(&bytes, "0123456789", 10), -1);
  }
  EXPECT_EQ(bytes.length(), 6u) << "a failed growth leaves the array";
}

TEST(DaxIAP1MetapoolTest, AppendArrayAddsAnExactCopyOrAnEmptyElement) {
  DaxArray<DaxArray<uint8_t> > arrays;
  // The source's granularity of 64 differs from the 1 expected of the copy, so a copy that took
  // over the source's growth step would be noticed.
  DaxArray<uint8_t> source(64);
  source.append(reinterpret_cast<const uint8_t*>("xyz"), 3);
  ASSERT_EQ(DaxArrayAppendArray(&arrays, source), 0);
  ASSERT_EQ(arrays.length(), 1u);
  EXPECT_EQ(arrays[0].length(), 3u);
  EXPECT_EQ(arrays[0].capacity(), 3u);
  EXPECT_EQ(arrays[0].granularity(), 1u);
  {
    // The outer array has room already, so only the copy's allocation fails.
    ASSERT_EQ(arrays.reserve(4), DAX_OK);
    dax_iap_test::CountingWindow fail_first(1);
    // Answers 0 although the contents were lost: the element is added without data, and the caller
    // can tell only from its length.
    EXPECT_EQ(DaxArrayAppendArray(&arrays, source), 0);
  }
  ASSERT_EQ(arrays.length(), 2u);
  EXPECT_EQ(arrays[1].length(), 0u);
  EXPECT_EQ(arrays[1].data(), nullptr);
  {
    DaxArray<DaxArray<uint8_t> > full;
    // Here the outer array has no storage yet, so the first allocation is its own growth. That
    // failure is reported as -1 and adds no element.
    dax_iap_test::CountingWindow fail_first(1);
    EXPECT_EQ(DaxArrayAppendArray(&full, source), -1) << "the outer array cannot grow";
    EXPECT_EQ(full.length(), 0u);
  }
}

}  // namespace
