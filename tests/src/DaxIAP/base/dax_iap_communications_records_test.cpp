// The communications records: call state, communications and list updates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxIAPCommunications.h"
#include "allocation_counter.h"

namespace {

// Fills a zeroed view with texts the test owns, stores it, then checks each text twice:
// EXPECT_STREQ for the content and EXPECT_NE for the address. The address check matters because a
// record that merely kept the caller's pointer would still pass the content check.
TEST(CallStateRecordTest, StoreCopiesPresentTextsOnly) {
  struct Case {
    const char* name;
    uint8_t p0_present;
    const char* p0;
    const char* want_p0;  // null: the pointer stays null
    uint8_t legacy;       // parameter 2 in the legacy pair
  };
  const Case kCases[] = {
      {"parameter 2 in the legacy mode only", 1, "+49 30 1234567", "+49 30 1234567", 1},
      {"no parameter 0: the pointer stays null", 0, nullptr, nullptr, 0},
      {"a present empty text reads as \"\", never null", 1, "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPCallStateUpdateView source = {};
    source.Parameter0Present = c.p0_present;
    source.Parameter0 = c.p0;
    // Exactly one of the two parameter 2 flags is set per case, so the expected flags are
    // complements: legacy 1 must store as legacy 1 and default 0.
    if (c.legacy) {
      source.Parameter2LegacyPresent = 1;
      source.Parameter2Legacy = 4;
    } else {
      source.Parameter2DefaultPresent = 1;
      source.Parameter2Default = 2;
    }
    source.Parameter7Present = 1;
    source.Parameter7 = "call-uuid-0001";
    source.Parameter12Present = 1;
    // All eight bytes differ, so a value cut to 32 bits or stored in another byte order would not
    // compare equal.
    source.Parameter12 = 0x0102030405060708ULL;
    VelmoraIAPCallStateUpdate record;
    ASSERT_EQ(record.Store(source), DAX_OK);
    EXPECT_EQ(record.Parameter2LegacyPresent, c.legacy);
    EXPECT_EQ(record.Parameter2DefaultPresent, !c.legacy);
    if (c.want_p0) {
      ASSERT_NE(record.Parameter0, nullptr);
      EXPECT_STREQ(record.Parameter0, c.want_p0);
      EXPECT_NE(record.Parameter0, c.p0);
    } else {
      EXPECT_EQ(record.Parameter0, nullptr);
    }
    EXPECT_STREQ(record.Parameter7, "call-uuid-0001");
    EXPECT_NE(record.Parameter7, source.Parameter7);
    EXPECT_EQ(record.Parameter12, 0x0102030405060708ULL);
  }
}

// Clear drops what the record presents but not its buffers, and a text that can't be copied must
// read as "" rather than null or the source's own pointer.
TEST(CallStateRecordTest, ClearKeepsMemoryAndAFailedCopyReadsEmpty) {
  VelmoraIAPCallStateUpdateView source = {};
  source.Parameter0Present = source.Parameter1Present = source.Parameter4Present = 1;
  source.Parameter0 = "Alice";
  source.Parameter1 = "+1 555 0100";
  source.Parameter4 = "mobile";
  VelmoraIAPCallStateUpdate record;
  ASSERT_EQ(record.Store(source), DAX_OK);
  record.Clear();
  EXPECT_EQ(record.Parameter0, nullptr);
  uint64_t allocations = 0;
  {
    // The count is read while the window is still open, so it covers the second Store and nothing
    // else.
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(record.Store(source), DAX_OK);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u) << "Clear keeps memory: the same Store again allocates nothing";

  VelmoraIAPCommunicationsUpdateView comms = {};
  comms.Parameter4Present = 1;
  comms.Parameter4 = "Carrier";
  comms.Parameter17Present = 1;
  comms.Parameter17 = 1;
  // Each of the three present texts costs a new record one allocation, in the order Parameter0,
  // Parameter1, Parameter4. With n = 2 the copy of Parameter1 fails, so texts[1] is the one
  // expected to be empty.
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // A new record for each n: one that had stored before would reuse its buffers, and the nth
    // allocation would never happen.
    VelmoraIAPCallStateUpdate failing;
    {
      dax_iap_test::CountingWindow window(n);
      EXPECT_EQ(failing.Store(source), DAXERR_OUT_OF_MEMORY);
    }
    const char* texts[] = {failing.Parameter0, failing.Parameter1, failing.Parameter4};
    EXPECT_STREQ(texts[n - 1], "") << "the failed text";
    EXPECT_NE(texts[n - 1], source.Parameter0);
    // Store goes on after a failed copy: for n = 1 and n = 2 the later Parameter4 still arrives as
    // "mobile", although the call returns DAXERR_OUT_OF_MEMORY.
    EXPECT_STREQ(failing.Parameter4, n == 3 ? "" : "mobile");
  }
  VelmoraIAPCommunicationsUpdate update;
  ASSERT_EQ(update.Store(comms), DAX_OK);
  EXPECT_STREQ(update.Parameter4, "Carrier");
  EXPECT_NE(update.Parameter4, comms.Parameter4);
  EXPECT_EQ(update.Parameter17, 1);
}

// A null sub3 also clears its presence flag. SubParameter1 is set without a flag, so a null there
// reaches Store as it is.
VelmoraIAPRecentsListItemView Recent(uint16_t index, const char* sub1, const char* sub3) {
  VelmoraIAPRecentsListItemView entry = {};
  entry.SubParameter0 = index;
  entry.SubParameter1 = sub1;
  entry.SubParameter2 = "+1 555 0100";
  entry.SubParameter3Present = sub3 != nullptr;
  entry.SubParameter3 = sub3;
  entry.SubParameter5 = 2;
  entry.SubParameter7Present = 1;
  entry.SubParameter7 = 1700000000;
  return entry;
}

// One record serves all cases, so each Store must replace the result of the one before: the
// recents go from five to three, to two, to none while a favorite appears.
TEST(ListUpdateRecordTest, RecentsAndFavoritesTable) {
  std::vector<VelmoraIAPRecentsListItemView> five;
  for (uint16_t i = 0; i < 5; ++i) five.push_back(Recent(i, "Bob", "work"));
  const VelmoraIAPRecentsListItemView three[] = {Recent(0, "Bob", "work"), Recent(1, nullptr, nullptr),
                                                 Recent(2, "Carol", "home")};
  const VelmoraIAPFavoritesListItemView favorite = {9, "Dave", "+1 555 0199", 0, nullptr, 1, "mobile", 3};

  VelmoraIAPListUpdate record;
  VelmoraIAPListUpdateView source = {};
  source.RecentsCount = 5;
  source.Recents = five.data();
  ASSERT_EQ(record.Store(source), DAX_OK);
  ASSERT_EQ(record.OwnedRecents().length(), 5u);

  struct Case {
    const char* name;
    uint64_t recents;
    uint64_t favorites;
  };
  const Case kCases[] = {
      {"three recents, no favorites", 3, 0},
      {"five recents replaced by two", 2, 0},
      {"favorites only", 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    source = {};
    source.RecentsCount = c.recents;
    source.Recents = c.recents ? three : nullptr;
    source.FavoritesCount = c.favorites;
    source.Favorites = c.favorites ? &favorite : nullptr;
    source.Parameter7Present = 1;
    source.Parameter7 = 0x1234;
    ASSERT_EQ(record.Store(source), DAX_OK);
    EXPECT_EQ(record.RecentsCount, c.recents);
    // The list pointer is null exactly when its count is 0, so a reader may test either one.
    EXPECT_EQ(record.Recents == nullptr, c.recents == 0);
    EXPECT_EQ(record.FavoritesCount, c.favorites);
    EXPECT_EQ(record.Favorites == nullptr, c.favorites == 0);
    EXPECT_EQ(record.Parameter7, 0x1234);
    // The checks below index entry 1, so a case with recents needs at least two of them.
    if (c.recents) {
      EXPECT_EQ(record.OwnedRecents().length(), c.recents) << "surplus entries destroyed";
      for (uint64_t j = 0; j < c.recents; ++j) {
        EXPECT_EQ(record.Recents[j].SubParameter0, j) << "contiguous, in message order";
        // The presented entry must carry the same pointer as the owned entry, which ties its
        // lifetime to the record's own storage.
        EXPECT_EQ(record.Recents[j].SubParameter1, record.OwnedRecents()[j].SubParameter1);
      }
      EXPECT_STREQ(record.Recents[0].SubParameter3, "work");
      EXPECT_NE(record.Recents[0].SubParameter3, three[0].SubParameter3);
      ASSERT_NE(record.Recents[1].SubParameter1, nullptr) << "an entry without sub-parameter 1 presents \"\"";
      EXPECT_STREQ(record.Recents[1].SubParameter1, "");
      EXPECT_EQ(record.Recents[1].SubParameter3Present, 0);
      EXPECT_EQ(record.Recents[1].SubParameter3, nullptr);
      EXPECT_EQ(record.Recents[0].SubParameter7, 1700000000u);
    }
    if (c.favorites) {
      EXPECT_STREQ(record.Favorites[0].SubParameter1, "Dave");
      EXPECT_STREQ(record.Favorites[0].SubParameter4, "mobile");
      EXPECT_EQ(record.Favorites[0].SubParameter3, nullptr);
      EXPECT_EQ(record.Favorites[0].SubParameter5, 3u);
    }
  }
}

// A first pass counts the allocations of a successful Store; the loop then repeats the Store on a
// new record for each n up to that count, with the nth allocation failing.
TEST(ListUpdateRecordTest, EveryAllocationFailureLeavesNoPointerIntoTheSource) {
  const VelmoraIAPRecentsListItemView recents[] = {Recent(0, "Bob", "work"), Recent(1, "Eve", nullptr)};
  const VelmoraIAPFavoritesListItemView favorite = {9, "Dave", "+1 555 0199", 1, "cell", 0, nullptr, 3};
  VelmoraIAPListUpdateView source = {};
  source.RecentsCount = 2;
  source.Recents = recents;
  source.FavoritesCount = 1;
  source.Favorites = &favorite;
  uint64_t allocations = 0;
  {
    VelmoraIAPListUpdate record;
    // Opened after the record is constructed, here and in the loop, so that n numbers the same
    // allocations in both.
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(record.Store(source), DAX_OK);
    allocations = window.Count();
  }
  // Without a lower bound, a count of 0 would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_GT(allocations, 6u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    VelmoraIAPListUpdate record;
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(n);
      err = record.Store(source);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    EXPECT_NE(record.Recents, recents);
    EXPECT_NE(record.Favorites, &favorite);
    EXPECT_EQ(record.Recents == nullptr, record.RecentsCount == 0);
    EXPECT_EQ(record.Favorites == nullptr, record.FavoritesCount == 0);
    // Bounded by the record's own count, since a failed Store may present fewer entries than the
    // source. Only texts set in both source entries are compared; SubParameter3 of entry 1 is
    // null, and null against null would fail EXPECT_NE.
    for (uint64_t j = 0; j < record.RecentsCount; ++j) {
      EXPECT_NE(record.Recents[j].SubParameter1, recents[j].SubParameter1);
      EXPECT_NE(record.Recents[j].SubParameter2, recents[j].SubParameter2);
    }
    // Runs with the window closed, on the same record the failed Store left half filled.
    ASSERT_EQ(record.Store(source), DAX_OK) << "usable afterwards";
    EXPECT_STREQ(record.Favorites[0].SubParameter3, "cell");
  }
}

}  // namespace
