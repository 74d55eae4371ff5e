// The default identification entries: the five tables read back from a real
// metapool, and the rule by which entries already present are kept.

#include <gtest/gtest.h>

#include <string>

#include "DaxIAPDeviceEntries.h"
#include "forwarding_pool.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;

// Gives each check a fresh, empty pool and releases it at scope end. Tests that compare item
// counts depend on nothing else having been added.
struct PoolHolder {
  PoolHolder() { EXPECT_EQ(DaxCreatePool(&pool), DAX_OK); }
  ~PoolHolder() { pool->Release(); }
  IDaxPool* pool = nullptr;
};

// What a table put into an empty pool, read back item by item.
void ExpectReadBack(const DaxIAPMetaEntry* entries, uint32_t count) {
  PoolHolder p;
  ASSERT_EQ(add_to_metapool(p.pool, entries, count), DAX_OK);
  uint32_t items = 0;
  ASSERT_EQ(p.pool->GetItemCount(&items), DAX_OK);
  // Equal counts also show that no two entries of a table share key and index: an entry whose
  // place is taken is skipped, which would leave fewer items than entries.
  EXPECT_EQ(items, count) << "one item per entry";
  for (uint32_t i = 0; i < count; ++i) {
    const DaxIAPMetaEntry& e = entries[i];
    SCOPED_TRACE(std::string(e.key) + " at " + std::to_string(e.index));
    // The entry's metatype picks both the typed getter and the field that holds the expected
    // value: value for the two integer types, data with size for strings and blobs.
    switch (e.metatype) {
      case DAX_POOL_UINT32: {
        uint32_t v = 0;
        ASSERT_EQ(p.pool->GetUint32(e.key, 0, e.index, &v), DAX_OK);
        EXPECT_EQ(v, e.value);
        EXPECT_EQ(e.size, 4u);
        break;
      }
      case DAX_POOL_UINT64: {
        uint64_t v = 0;
        ASSERT_EQ(p.pool->GetUint64(e.key, 0, e.index, &v), DAX_OK);
        EXPECT_EQ(v, e.value);
        break;
      }
      case DAX_POOL_STRING: {
        DaxString v;
        ASSERT_EQ(p.pool->GetString(e.key, 0, e.index, &v), DAX_OK);
        // The expected string is built from exactly size bytes, so size must not count the
        // terminating zero; if it did, the expected string would be one character longer than the
        // one read back.
        EXPECT_EQ(std::string(v.c_str()), std::string(static_cast<const char*>(e.data), e.size));
        break;
      }
      default: {
        IDaxBlob* blob = nullptr;
        ASSERT_EQ(p.pool->GetData(e.key, 0, e.index, &blob), DAX_OK);
        // Sizes must match before memcmp, which would otherwise read past the end of the shorter
        // buffer.
        ASSERT_EQ(blob->GetSize(), e.size);
        EXPECT_EQ(memcmp(blob->GetData(), e.data, e.size), 0);
        // GetData handed out a reference, which is given back here.
        blob->Release();
      }
    }
  }
}

TEST(DefaultEntriesTest, EveryTableReadsBackFromAPool) {
  struct Table {
    const char* name;
    const DaxIAPMetaEntry* entries;
    uint32_t count;
    // Written out by hand instead of taken from the table, so adding or removing an entry fails
    // the test until this number is changed too.
    uint32_t expected_count;
  } tables[] = {
      {"iAP1", iAP1_meta_entries, iAP1_meta_entries_count, 11},
      {"iAP2", iAP2_meta_entries, iAP2_meta_entries_count, 45},
      {"startHID", startHID_meta_entries, startHID_meta_entries_count, 5},
      {"power", power_meta_entries, power_meta_entries_count, 6},
      {"sample rates", sample_rate_meta_entries, sample_rate_meta_entries_count, 3},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.count, t.expected_count);
    ExpectReadBack(t.entries, t.count);
  }
  // Spot checks of values a reader would look for.
  EXPECT_EQ(iAP1_meta_entries[6].value, 0xC0A10u);
  // These checks go by position: an entry inserted before index 6 shifts them. ExpectReadBack
  // checks the size of 32-bit entries but not of 64-bit ones, so the 8 is checked here.
  EXPECT_EQ(iAP1_meta_entries[6].size, 8u);
  EXPECT_EQ(startHID_meta_entries[4].size, 58u);
  // Index 57 is the last of the descriptor's 58 bytes, so a shortened or shifted array shows up
  // here.
  EXPECT_EQ(kDaxIAPDefaultHIDReportDescriptor[57], 0xC0);
}

TEST(DefaultEntriesTest, EntriesAlreadyPresentAreKept) {
  PoolHolder p;
  // Index 1 alone is filled beforehand. The table then supplies indexes 0 and 2, giving 48000,
  // 22050, 32000, which shows that presence is decided per key and index, not per key.
  ASSERT_EQ(p.pool->AddUint32(DAXMETANAME_IAP_SAMPLE_RATES, 1, 22050), DAX_OK);
  ASSERT_EQ(add_to_metapool(p.pool, sample_rate_meta_entries, sample_rate_meta_entries_count), DAX_OK);
  uint32_t rates[3] = {};
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(p.pool->GetUint32(DAXMETANAME_IAP_SAMPLE_RATES, 0, i, &rates[i]), DAX_OK);
  EXPECT_EQ(rates[0], 48000u);
  EXPECT_EQ(rates[1], 22050u) << "the client's value at index 1 stays";
  EXPECT_EQ(rates[2], 32000u);

  // Twice the same table: nothing changes the second time.
  PoolHolder q;
  ASSERT_EQ(add_to_metapool(q.pool, iAP1_meta_entries, iAP1_meta_entries_count), DAX_OK);
  uint32_t before = 0, after = 0;
  ASSERT_EQ(q.pool->GetItemCount(&before), DAX_OK);
  ASSERT_EQ(add_to_metapool(q.pool, iAP1_meta_entries, iAP1_meta_entries_count), DAX_OK);
  ASSERT_EQ(q.pool->GetItemCount(&after), DAX_OK);
  EXPECT_EQ(before, after);
}

// A pool whose third add fails.
class FailingPool : public ForwardingPool {
 public:
  // Wraps a pool owned by the caller. The four add methods share one counter, so the failing call
  // is the third add of whatever type, and it never reaches the inner pool.
  explicit FailingPool(IDaxPool* inner) : ForwardingPool(inner) {}
  VelmoraError AddString(const char* k, uint32_t i, const char* v) override {
    return Fails() ? DAXERR_OUT_OF_MEMORY : ForwardingPool::AddString(k, i, v);
  }
  VelmoraError AddUint32(const char* k, uint32_t i, uint32_t v) override {
    return Fails() ? DAXERR_OUT_OF_MEMORY : ForwardingPool::AddUint32(k, i, v);
  }
  VelmoraError AddUint64(const char* k, uint32_t i, uint64_t v) override {
    return Fails() ? DAXERR_OUT_OF_MEMORY : ForwardingPool::AddUint64(k, i, v);
  }
  VelmoraError AddData(const char* k, uint32_t i, const void* d, uint32_t s, uint32_t t) override {
    return Fails() ? DAXERR_OUT_OF_MEMORY : ForwardingPool::AddData(k, i, d, s, t);
  }

 private:
  // The comparison is with exactly 3, so a fourth add would succeed again. That makes the item
  // count telling: had add_to_metapool gone on after the error, the 11-entry table would have left
  // 10 items instead of 2.
  bool Fails() { return ++m_adds == 3; }
  int m_adds = 0;
};

TEST(DefaultEntriesTest, AFailureAtTheThirdEntryKeepsTheFirstTwo) {
  LogCapture log;
  PoolHolder p;
  FailingPool failing(p.pool);
  EXPECT_EQ(add_to_metapool(&failing, iAP1_meta_entries, iAP1_meta_entries_count), DAXERR_OUT_OF_MEMORY);
  uint32_t items = 0;
  // Asks the inner pool directly, since that is where the adds that got through were stored.
  ASSERT_EQ(p.pool->GetItemCount(&items), DAX_OK);
  EXPECT_EQ(items, 2u);
  // The third entry of the table is this key at index 2, the same pair the log line names; 12 is
  // the code FailingPool returned.
  EXPECT_EQ(p.pool->Exists(DAXMETANAME_IAP_IAP1_LINGOS, 2), DAXERR_NOT_FOUND);
  EXPECT_EQ(log.Count("add_to_metapool: IDaxPool::AddItem(\"IAP_IAP1_LINGOS\",2, ...) returned 12"), 1u);
}

}  // namespace
