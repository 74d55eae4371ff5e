/*
 * Drives a pool of typed items, filed under a key name and an index, through its public interface,
 * and adds short checks of the compact integer encoding and of blobs. The fixture gives each of
 * its tests a fresh pool_, which the test fills and reads back with the typed getters. A read with
 * stamp 0 takes the current state, while a stamp obtained from GetItem ties the read to the pool
 * as it was then and yields DAXERR_CHANGED once the pool has changed. WalkValues builds a
 * restartable loop on that rule.
 */
#include "IDaxPool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class DaxPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DaxCreatePool(&pool_), DAX_OK); }
  // TearDown runs even when the ASSERT in SetUp failed, and pool_ may then still be null.
  void TearDown() override { DaxSafeRelease(pool_); }
  IDaxPool* pool_ = nullptr;
};

TEST_F(DaxPoolTest, ReadCodes) {
  ASSERT_EQ(pool_->AddString("TITLE", 0, "Song"), DAX_OK);
  ASSERT_EQ(pool_->AddUint32("TRACK", 0, 7), DAX_OK);
  ASSERT_EQ(pool_->AddUint64("UID", 2, 0x1122334455667788ull), DAX_OK);
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_EQ(pool_->AddData("ART", 0, bytes, 3), DAX_OK);

  // Good and failing rows of the table share these outputs. The value checks after the loop
  // therefore also show that a refused read leaves its output alone: u32 is still 7 after the
  // absent key, the wrong type and the stale stamp.
  DaxString text;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  IDaxBlob* blob = nullptr;
  struct Case {
    const char* name;
    VelmoraError result;
    VelmoraError expected;
  };
  const Case kCases[] = {
      {"text", pool_->GetString("TITLE", 0, 0, &text), DAX_OK},
      {"32-bit", pool_->GetUint32("TRACK", 0, 0, &u32), DAX_OK},
      {"64-bit at index 2", pool_->GetUint64("UID", 0, 2, &u64), DAX_OK},
      {"binary", pool_->GetData("ART", 0, 0, &blob), DAX_OK},
      {"absent key", pool_->GetUint32("NONE", 0, 0, &u32), DAXERR_NOT_FOUND},
      {"absent index", pool_->GetUint64("UID", 0, 0, &u64), DAXERR_NOT_FOUND},
      {"text read as 32-bit", pool_->GetUint32("TITLE", 0, 0, &u32), DAXERR_WRONG_TYPE},
      {"32-bit read as 64-bit", pool_->GetUint64("TRACK", 0, 0, &u64), DAXERR_WRONG_TYPE},
      {"64-bit read as text", pool_->GetString("UID", 0, 2, &text), DAXERR_WRONG_TYPE},
      {"null output", pool_->GetUint32("TRACK", 0, 0, nullptr), DAXERR_INVALID_ARG},
      {"null key", pool_->GetUint32(nullptr, 0, 0, &u32), DAXERR_INVALID_ARG},
      {"exists", pool_->Exists("UID", 2), DAX_OK},
      {"not exists", pool_->Exists("UID", 1), DAXERR_NOT_FOUND},
      {"remove absent", pool_->RemoveItem("UID", 1), DAXERR_NOT_FOUND},
      {"stale walk stamp", pool_->GetUint32("TRACK", 12345, 0, &u32), DAXERR_CHANGED},
      {"bad binary type", pool_->AddData("ART", 1, bytes, 3, DAX_POOL_UINT32), DAXERR_INVALID_ARG},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.result, c.expected) << c.name;
  EXPECT_STREQ(text.c_str(), "Song");
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(u64, 0x1122334455667788ull);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->GetSize(), 3u);
  EXPECT_EQ(memcmp(blob->GetData(), bytes, 3), 0);
  blob->Release();
}

TEST_F(DaxPoolTest, KeysCompareOverFortyCharacters) {
  const std::string base(40, 'K');
  ASSERT_EQ(pool_->AddUint32((base + "first").c_str(), 0, 1), DAX_OK);
  // Both names use index 0 and differ only after the 40th character, so this add replaces the 1
  // with 2 and the pool still holds one item.
  ASSERT_EQ(pool_->AddUint32((base + "second").c_str(), 0, 2), DAX_OK);
  uint32_t v = 0;
  EXPECT_EQ(pool_->GetUint32(base.c_str(), 0, 0, &v), DAX_OK);
  EXPECT_EQ(v, 2u) << "names equal in their first 40 characters are one key";
  uint32_t count = 0;
  pool_->GetItemCount(&count);
  EXPECT_EQ(count, 1u);
}

TEST_F(DaxPoolTest, CountsReplaceRemoveAndOrder) {
  pool_->AddUint32("ID", 0, 0x5000);
  pool_->AddUint32("ID", 1, 0x4C04);
  pool_->AddString("NAME", 0, "x");
  pool_->AddUint32("ID", 2, 0x5001);
  pool_->AddUint32("ID", 1, 0x4C05);  // replaces in place
  uint32_t n = 0;
  // Count covers one key, GetItemCount the whole pool. Index 1 was written twice, so ID has 3
  // items and the pool 4, with ID/1 still at its old position 2.
  ASSERT_EQ(pool_->Count("ID", &n), DAX_OK);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(pool_->GetItemCount(&n), DAX_OK);
  EXPECT_EQ(n, 4u);

  std::vector<std::string> walk;
  DaxString name;
  for (uint32_t pos = 1; pos <= n; ++pos) {
    uint32_t stamp = 0, index = 0, type = 0;
    ASSERT_EQ(pool_->GetItem(pos, &name, &stamp, &index, &type), DAX_OK);
    walk.push_back(std::string(name.c_str()) + "/" + std::to_string(index) + "/" + std::to_string(type));
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"ID/0/2", "ID/1/2", "NAME/0/1", "ID/2/2"}));
  uint32_t stamp = 0, index = 0;
  EXPECT_EQ(pool_->GetItem(0, &name, &stamp, &index), DAXERR_NOT_FOUND);
  EXPECT_EQ(pool_->GetItem(n + 1, &name, &stamp, &index), DAXERR_NOT_FOUND);

  // Indexes do not close up after a removal: ID keeps 0 and 2, so Count gives 2. RemoveKey then
  // takes both and leaves just NAME.
  ASSERT_EQ(pool_->RemoveItem("ID", 1), DAX_OK);
  pool_->Count("ID", &n);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(pool_->RemoveKey("ID"), DAX_OK);
  EXPECT_EQ(pool_->RemoveKey("ID"), DAXERR_NOT_FOUND);
  pool_->GetItemCount(&n);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(pool_->ResetItems(), DAX_OK);
  pool_->GetItemCount(&n);
  EXPECT_EQ(n, 0u);
}

// The walk of the engine's readers: positions 1..count, reads with the
// item's stamp; 25 skips, 40 starts over.
std::vector<uint32_t> WalkValues(IDaxPool* pool, const char* key, int* restarts, void (*during)(IDaxPool*, int)) {
  std::vector<uint32_t> values;
  uint32_t count = 0;
  pool->GetItemCount(&count);
  int step = 0;
  // step counts loop passes and, unlike pos, is not reset by a restart. A hook that acts at one
  // step number thus acts once, and the walk can finish.
  for (uint32_t pos = 1; pos <= count; ++pos, ++step) {
    DaxString name;
    uint32_t stamp = 0, index = 0;
    if (pool->GetItem(pos, &name, &stamp, &index) != DAX_OK) break;
    // The hook runs between GetItem and the typed read, so a change made here outdates the stamp
    // just fetched. Items of another key are skipped before that read, so a hook meant to cause a
    // restart has to act on an item of the wanted key.
    if (during) during(pool, step);
    if (name.cmpn(key, DAX_POOL_KEY_LENGTH) != 0) continue;
    uint32_t value = 0;
    VelmoraError err = pool->GetUint32(name.c_str(), stamp, index, &value);
    if (err == DAXERR_WRONG_TYPE) continue;
    if (err == DAXERR_CHANGED) {
      // Values of the broken pass are dropped, or they would appear twice. The count is read again
      // because the pool may have grown, and pos = 0 becomes 1 through the loop's increment.
      ++*restarts;
      values.clear();
      pool->GetItemCount(&count);
      pos = 0;
      continue;
    }
    values.push_back(value);
  }
  return values;
}

TEST_F(DaxPoolTest, WalkSkipsWrongTypesAndRestartsAfterAChange) {
  pool_->AddUint32("ID", 0, 0x5000);
  pool_->AddString("ID", 1, "not a number");
  pool_->AddUint32("ID", 2, 0x4C04);
  pool_->AddUint32("ID", 3, 0x5001);
  int restarts = 0;
  EXPECT_EQ(WalkValues(pool_, "ID", &restarts, nullptr), (std::vector<uint32_t>{0x5000, 0x4C04, 0x5001}));
  EXPECT_EQ(restarts, 0);

  // A writer changes the pool once, in the middle of the walk: the walk
  // starts over and still sees the values it had already passed.
  EXPECT_EQ(WalkValues(pool_, "ID", &restarts,
                       [](IDaxPool* p, int step) {
                         // Step 2 is position 3, value 0x4C04. Its read is refused, the 0x5000
                         // collected so far is dropped, and the second pass runs over five items,
                         // skipping OTHER by its name.
                         if (step == 2) p->AddUint32("OTHER", 0, 1);
                       }),
            (std::vector<uint32_t>{0x5000, 0x4C04, 0x5001}));
  EXPECT_EQ(restarts, 1);
}

TEST_F(DaxPoolTest, ChangeBracketCountsAsOneChange) {
  pool_->AddUint32("A", 0, 1);
  DaxString name;
  uint32_t stamp = 0, index = 0, v = 0;
  ASSERT_EQ(pool_->GetItem(1, &name, &stamp, &index), DAX_OK);
  ASSERT_EQ(pool_->BeginChanges(), DAX_OK);
  pool_->AddUint32("B", 0, 2);
  pool_->AddUint32("C", 0, 3);
  // Inside the bracket the walk stamp is still current for this thread.
  EXPECT_EQ(pool_->GetUint32("A", stamp, 0, &v), DAX_OK);
  // Closing the bracket makes the two adds visible as a change, so the stamp taken before it is
  // refused until GetItem supplies a new one.
  ASSERT_EQ(pool_->EndChanges(), DAX_OK);
  EXPECT_EQ(pool_->GetUint32("A", stamp, 0, &v), DAXERR_CHANGED);
  ASSERT_EQ(pool_->GetItem(1, &name, &stamp, &index), DAX_OK);
  EXPECT_EQ(pool_->GetUint32("A", stamp, 0, &v), DAX_OK);
  EXPECT_EQ(pool_->EndChanges(), DAXERR_NOT_AVAILABLE) << "an unopened bracket cannot be closed";
}

TEST_F(DaxPoolTest, LockKeepsOtherThreadsOut) {
  pool_->Lock();
  std::thread writer([this] { pool_->AddUint32("W", 0, 1); });
  // The writer cannot have got in while the lock is held.
  EXPECT_EQ(pool_->Exists("W", 0), DAXERR_NOT_FOUND);
  // The unlock has to come before the join: the writer waits for the lock, and joining it first
  // would block both threads for good.
  pool_->Unlock();
  writer.join();
  EXPECT_EQ(pool_->Exists("W", 0), DAX_OK);
}

TEST_F(DaxPoolTest, MergeAddsAndReplacesEveryType) {
  IDaxPool* other = nullptr;
  ASSERT_EQ(DaxCreatePool(&other), DAX_OK);
  pool_->AddUint32("KEEP", 0, 1);
  pool_->AddUint32("SAME", 0, 1);
  other->AddUint32("SAME", 0, 2);
  other->AddString("TEXT", 3, "t");
  other->AddUint64("BIG", 0, 1ull << 40);
  other->AddData("BIN", 0, "ab", 2, DAX_POOL_OBJECT);
  ASSERT_EQ(pool_->Merge(other), DAX_OK);
  ASSERT_EQ(pool_->Merge(pool_), DAX_OK);
  EXPECT_EQ(pool_->Merge(nullptr), DAXERR_INVALID_ARG);
  uint32_t v = 0, type = 0, stamp = 0, index = 0, count = 0;
  uint64_t big = 0;
  DaxString text;
  pool_->GetUint32("KEEP", 0, 0, &v);
  EXPECT_EQ(v, 1u);
  pool_->GetUint32("SAME", 0, 0, &v);
  EXPECT_EQ(v, 2u);
  pool_->GetString("TEXT", 0, 3, &text);
  EXPECT_STREQ(text.c_str(), "t");
  pool_->GetUint64("BIG", 0, 0, &big);
  EXPECT_EQ(big, 1ull << 40);
  // Two own items plus TEXT, BIG and BIN make 5. SAME was replaced, and merging the pool into
  // itself added nothing.
  pool_->GetItemCount(&count);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(pool_->GetItem(5, &text, &stamp, &index, &type), DAX_OK);
  EXPECT_STREQ(text.c_str(), "BIN");
  EXPECT_EQ(type, static_cast<uint32_t>(DAX_POOL_OBJECT));
  other->Release();
}

TEST_F(DaxPoolTest, ReferenceCountingAndInterfaces) {
  void* p = nullptr;
  EXPECT_EQ(pool_->QueryInterface(&p, IDaxPool::iid), DAX_OK);
  EXPECT_EQ(p, pool_);
  EXPECT_EQ(pool_->QueryInterface(nullptr, IDaxPool::iid), DAXERR_INVALID_ARG);
  EXPECT_EQ(pool_->QueryInterface(&p, IDaxBlob::iid), DAXERR_NOT_MINE);
  // The successful query added a reference and the refused ones did not, so one remains for
  // TearDown to release.
  EXPECT_EQ(pool_->Release(), 1);
  EXPECT_EQ(DaxCreatePool(nullptr), DAXERR_INVALID_ARG);
}

// Seven bits go into a byte, lowest group first, and the top bit says that more bytes follow. 300
// is 2 * 128 + 44: 44 with the top bit set is 0xAC, then comes 0x02. A full 64-bit value needs
// nine groups of seven and one last bit, hence the buffer of 10.
TEST(DaxWriteMetaUint64Test, CompactEncoding) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : kCases) {
    uint8_t buffer[10] = {};
    uint32_t n = DaxWriteMetaUint64(buffer, c.value);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + n), c.bytes) << c.value;
  }
}

TEST(DaxBlobTest, SetAndReplaceData) {
  IDaxBlob* blob = nullptr;
  ASSERT_EQ(DaxCreateBlob(&blob), DAX_OK);
  EXPECT_EQ(blob->GetSize(), 0u);
  EXPECT_EQ(blob->GetData(), nullptr);
  ASSERT_EQ(blob->SetData("abcd", 4), DAX_OK);
  EXPECT_EQ(blob->GetSize(), 4u);
  ASSERT_EQ(blob->SetData("xy", 2), DAX_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(blob->GetData()), blob->GetSize()), "xy");
  // A null pointer is refused when the size is not zero.
  EXPECT_EQ(blob->SetData(nullptr, 1), DAXERR_INVALID_ARG);
  EXPECT_EQ(blob->Release(), 0);
}

}  // namespace
