// The feature records: Clear, Store and what a failed copy leaves behind.

#include <gtest/gtest.h>

#include <string>

#include "DaxIAPDestinationInfo.h"
#include "DaxIAPRecordText.h"
#include "DaxIAPWiFiInfoSharing.h"
#include "allocation_counter.h"

namespace {

TEST(DestinationRecordTest, StoreCopiesTextsAndTakesThePairList) {
  struct Case {
    const char* name;
    const char* parameter0;
    uint8_t parameter1_present;
    const char* parameter1;
    uint32_t pair_count;
  };
  const Case kCases[] = {
      {"three pairs, every text", "Home", 1, "Main St 1", 3},
      {"no parameter 1, no parameter 0", nullptr, 0, nullptr, 0},
      {"one pair, empty parameter 0", "", 1, "x", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPDestinationInformation record;
    DaxArray<VelmoraIAPDestinationPair> producer_pairs(1);
    for (uint32_t i = 0; i < c.pair_count; ++i) {
      VelmoraIAPDestinationPair pair = {i * 10, i * 10 + 1};
      ASSERT_EQ(producer_pairs.append(pair), DAX_OK);
    }
    const VelmoraIAPDestinationPair* producer_memory = producer_pairs.data();
    VelmoraIAPDestinationInformationView source = {};
    source.Parameter0 = c.parameter0;
    source.Parameter1Present = c.parameter1_present;
    source.Parameter1 = c.parameter1;
    source.Parameter2Value0 = 0x01020304;
    source.Parameter3 = "Garage";
    source.PairCount = c.pair_count;
    source.Parameter5 = 0xFFFFFFFF;
    source.Parameter6 = nullptr;
    ASSERT_EQ(record.Store(source, producer_pairs), DAX_OK);

    EXPECT_STREQ(record.Parameter0, c.parameter0 ? c.parameter0 : "") << "parameter 0 always points to a text";
    EXPECT_NE(record.Parameter0, c.parameter0) << "copied, not borrowed";
    if (c.parameter1_present) {
      EXPECT_STREQ(record.Parameter1, c.parameter1);
      EXPECT_NE(record.Parameter1, c.parameter1);
    } else {
      EXPECT_EQ(record.Parameter1Present, 0);
      EXPECT_EQ(record.Parameter1, nullptr) << "an absent text keeps the source's pointer";
    }
    EXPECT_STREQ(record.Parameter3, "Garage");
    EXPECT_STREQ(record.Parameter6, "");
    EXPECT_EQ(record.Parameter2Value0, 0x01020304u);
    EXPECT_EQ(record.Parameter5, 0xFFFFFFFFu);
    EXPECT_EQ(record.PairCount, c.pair_count);
    EXPECT_EQ(record.Pairs, producer_memory) << "the pairs are taken over, not copied";
    for (uint32_t i = 0; i < c.pair_count; ++i) {
      EXPECT_EQ(record.Pairs[i].Value0, i * 10);
      EXPECT_EQ(record.Pairs[i].Value1, i * 10 + 1);
    }
    EXPECT_EQ(producer_pairs.length(), 0u);
    EXPECT_EQ(producer_pairs.data(), nullptr) << "the producer holds the cleared record's empty list";
    record.Clear();
    EXPECT_EQ(record.PairCount, 0u);
    EXPECT_EQ(record.Pairs, nullptr);
    EXPECT_EQ(record.Parameter0, nullptr);
  }
}

TEST(DestinationRecordTest, FailedTextCopyReadsAsEmptyNeverAsTheSource) {
  const char* source_text = "Somewhere far away";
  VelmoraIAPDestinationInformationView source = {};
  source.Parameter0 = source_text;
  source.Parameter3 = source_text;
  DaxArray<VelmoraIAPDestinationPair> pairs;
  for (uint64_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    VelmoraIAPDestinationInformation record;
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(n);
      err = record.Store(source, pairs);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    const char* failed = n == 1 ? record.Parameter0 : record.Parameter3;
    const char* stored = n == 1 ? record.Parameter3 : record.Parameter0;
    EXPECT_STREQ(failed, "");
    EXPECT_NE(failed, source_text);
    EXPECT_STREQ(stored, source_text) << "the other texts are still stored";
    EXPECT_EQ(record.Store(source, pairs), DAX_OK) << "usable afterwards";
    EXPECT_STREQ(record.Parameter0, source_text);
    EXPECT_STREQ(record.Parameter3, source_text);
  }
}

TEST(WiFiRecordTest, StoreClearAndKeptMemory) {
  VelmoraIAPWiFiInformation record;
  const char* absent = reinterpret_cast<const char*>(0x10);  // never read: its flag is clear
  VelmoraIAPWiFiInformationView source = {7, 1, "HomeNet", 0, absent};
  ASSERT_EQ(record.Store(source), DAX_OK);
  EXPECT_EQ(record.Parameter0, 7u);
  EXPECT_STREQ(record.Parameter2, "HomeNet");
  EXPECT_NE(record.Parameter2, source.Parameter2);
  EXPECT_EQ(record.Parameter3, absent) << "an absent text keeps the source's pointer value";

  record.Clear();
  EXPECT_EQ(record.Parameter2Present, 0);
  EXPECT_EQ(record.Parameter2, nullptr);
  VelmoraIAPWiFiInformationView again = {1, 1, "WorkNet", 1, "secret?"};
  uint64_t allocations = 0;
  {
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(record.Store(again), DAX_OK);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 1u) << "the first text reuses its buffer, the second is new";
  record.Clear();
  {
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(record.Store(again), DAX_OK);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u) << "Clear keeps memory: the same Store again allocates nothing";
  EXPECT_STREQ(record.Parameter3, "secret?");
}

}  // namespace
