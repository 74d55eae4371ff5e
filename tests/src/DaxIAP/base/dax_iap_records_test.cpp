// The feature records: Clear, Store and what a failed copy leaves behind.

#include <gtest/gtest.h>

#include <string>

#include "DaxIAPAppDiscovery.h"
#include "DaxIAPBluetoothPairing.h"
#include "DaxIAPOOBBTPairing.h"
#include "DaxIAPVoiceOver.h"
#include "DaxIAPDestinationInfo.h"
#include "DaxIAPRecordText.h"
#include "DaxIAPWiFiInfoSharing.h"
#include "allocation_counter.h"

namespace {

// Texts are copied into the record, while the pair array changes hands by a swap. The addresses
// are compared as well as the contents, because a borrowed text would read the same until its
// producer freed it.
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
      // Each pair gets values that depend on its index, for example {20, 21} for i = 2, so a lost
      // or reordered pair would show.
      VelmoraIAPDestinationPair pair = {i * 10, i * 10 + 1};
      ASSERT_EQ(producer_pairs.append(pair), DAX_OK);
    }
    // The address is taken before Store because the producer's array no longer holds this memory
    // afterwards. With no pairs it is null, and the record's Pairs must then be null too.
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
    // For a null source text this check says that the record does not pass the null on: it points
    // to an empty text instead.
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

// Parameters 0 and 3 are the only texts set in the source, so allocation 1 belongs to parameter 0
// and allocation 2 to parameter 3. Store carries on after a failed text and reports the error at
// the end, which is why the other one is still expected to be there.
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
    // The same record is stored again without a Clear, so a failed Store must leave it in a state
    // that the next one can overwrite.
    EXPECT_EQ(record.Store(source, pairs), DAX_OK) << "usable afterwards";
    EXPECT_STREQ(record.Parameter0, source_text);
    EXPECT_STREQ(record.Parameter3, source_text);
  }
}

// An absent text is not read: its pointer value is merely carried over. That makes the flag the
// only thing a reader may go by, since a non-null pointer can accompany a clear flag.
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
  // Clear resets the visible pointer but keeps the buffer behind it. The allocation counts below
  // are what prove this.
  EXPECT_EQ(record.Parameter2, nullptr);
  // "WorkNet" is as long as "HomeNet", seven characters, so it fits the buffer kept from the first
  // Store. The second text was absent then and has no buffer yet, which accounts for the one
  // allocation.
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

// Builds a view that only borrows name and bytes, so both must outlive every Store that reads it.
// A null name clears the presence flag, which gives the tests an app without a name.
VelmoraIAPAppDiscoveryAppView App(uint16_t id, const char* name, const uint8_t* bytes, uint64_t length) {
  VelmoraIAPAppDiscoveryAppView app = {};
  app.Parameter0Present = 1;
  app.Parameter0 = id;
  app.Parameter1Present = name != nullptr;
  app.Parameter1 = name;
  app.Parameter4Length = length;
  app.Parameter4 = bytes;
  return app;
}

TEST(AppDiscoveryRecordTest, UpdateListsAreCopiedAndReplaced) {
  static const uint8_t kIcon[] = {1, 2, 3, 4};
  const VelmoraIAPAppDiscoveryAppView first[] = {App(1, "Maps", kIcon, 4), App(2, nullptr, nullptr, 0)};
  const VelmoraIAPAppDiscoveryAppView second[] = {App(9, "Music", nullptr, 0)};
  // This address must not be dereferenced. It goes with a count of 0, so a Store that read the
  // list anyway would most likely crash, and a pointer that was carried over can be recognised.
  const VelmoraIAPAppDiscoveryAppView* sentinel = reinterpret_cast<const VelmoraIAPAppDiscoveryAppView*>(0x20);
  struct Case {
    const char* name;
    uint64_t first_count;
    uint64_t second_count;
  };
  // The order matters because one record runs through all the cases. The second case stores empty
  // lists over filled ones, so old entries that stayed visible would be noticed, and the third
  // fills only one list again.
  const Case kCases[] = {{"both lists", 2, 1}, {"no groups at all", 0, 0}, {"only the second", 0, 1}};
  VelmoraIAPAppDiscoveryUpdate update;  // stored again for every case: each Store replaces the lists
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPAppDiscoveryUpdateView source = {};
    source.Parameter0Present = 1;
    source.Parameter0 = 5;
    source.FirstCount = c.first_count;
    source.First = c.first_count ? first : sentinel;
    source.SecondCount = c.second_count;
    source.Second = c.second_count ? second : sentinel;
    source.Parameter5Present = 1;
    source.Parameter5 = 0xBEEF;
    // Store copies deeply: the list, each app's name and each app's bytes get memory of their own.
    // The checks below compare addresses at all three levels, since a shallow copy would pass on
    // contents alone.
    ASSERT_EQ(update.Store(source), DAX_OK);
    EXPECT_EQ(update.Parameter5, 0xBEEF);
    EXPECT_EQ(update.FirstCount, c.first_count);
    EXPECT_EQ(update.SecondCount, c.second_count);
    if (c.first_count == 0) {
      EXPECT_EQ(update.First, sentinel) << "an empty list keeps the source's pointer";
    }
    if (c.second_count == 0) {
      EXPECT_EQ(update.Second, sentinel);
    }
    if (c.first_count) {
      EXPECT_NE(update.First, first);
      EXPECT_STREQ(update.First[0].Parameter1, "Maps");
      EXPECT_NE(update.First[0].Parameter1, first[0].Parameter1);
      // Asserted and not just expected, because the byte at index 3 is read two lines further on.
      ASSERT_EQ(update.First[0].Parameter4Length, 4u);
      EXPECT_NE(update.First[0].Parameter4, kIcon);
      EXPECT_EQ(update.First[0].Parameter4[3], 4);
      EXPECT_EQ(update.First[1].Parameter0, 2);
      EXPECT_EQ(update.First[1].Parameter1Present, 0);
      EXPECT_EQ(update.First[1].Parameter4, nullptr) << "length 0 keeps the source's pointer";
    }
    if (c.second_count) {
      EXPECT_STREQ(update.Second[0].Parameter1, "Music");
    }
  }
}

TEST(AppDiscoveryRecordTest, ClearKeepsMemoryForTheNextStoreOfTheSameSize) {
  // The apps have neither name nor bytes, so only the storage of the two lists can cause
  // allocations here. The icon further down covers kept memory for texts and byte lists.
  const VelmoraIAPAppDiscoveryAppView apps[] = {App(1, nullptr, nullptr, 0), App(2, nullptr, nullptr, 0),
                                                App(3, nullptr, nullptr, 0)};
  VelmoraIAPAppDiscoveryUpdateView source = {};
  source.FirstCount = 3;
  source.First = apps;
  source.SecondCount = 2;
  source.Second = apps;
  VelmoraIAPAppDiscoveryUpdate update;
  ASSERT_EQ(update.Store(source), DAX_OK);
  // Clear sets the count to 0 but keeps the elements' storage. Storing 3 and 2 apps again
  // therefore needs no new memory; a longer list is not covered by this promise.
  update.Clear();
  EXPECT_EQ(update.FirstCount, 0u);
  uint64_t allocations = 0;
  {
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(update.Store(source), DAX_OK);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(update.First[2].Parameter0, 3);

  static const uint8_t kBytes[] = {9, 8, 7};
  // Both byte lists borrow the same array, the first with 3 bytes and the second with 2. The
  // record still has to keep a buffer for each.
  VelmoraIAPAppDiscoveryAppIconView icon_source = {1, "com.example.maps", 1, 1, 3, kBytes, 2, kBytes};
  VelmoraIAPAppDiscoveryAppIcon icon;
  ASSERT_EQ(icon.Store(icon_source), DAX_OK);
  icon.Clear();
  {
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(icon.Store(icon_source), DAX_OK);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_STREQ(icon.Parameter0, "com.example.maps");
}

// StoreTransfer copies a blob's bytes into the icon and, when it succeeds, sets the transfer
// identifier back to 0. On failure the identifier stays, so the same transfer can be stored again.
TEST(AppDiscoveryRecordTest, IconTransfer) {
  VelmoraIAPAppDiscoveryAppIconView source = {1, "com.example.maps", 0, 0, 0, nullptr, 0, nullptr};
  VelmoraIAPAppDiscoveryAppIcon icon;
  ASSERT_EQ(icon.Store(source), DAX_OK);
  // A nonzero identifier is set first, since otherwise the reset to 0 after the empty blob could
  // not be told from a fresh record.
  icon.SetTransferIdentifier(4);
  IDaxBlob* blob = nullptr;
  ASSERT_EQ(DaxCreateBlob(&blob), DAX_OK);

  EXPECT_EQ(icon.StoreTransfer(blob), DAX_OK) << "an empty blob";
  EXPECT_EQ(icon.TransferLength, 0u);
  EXPECT_EQ(icon.Transfer, nullptr) << "fields 7 and 8 as they were";
  EXPECT_EQ(icon.TransferIdentifier(), 0) << "the identifier is cleared";

  icon.SetTransferIdentifier(5);
  const uint8_t png[] = {0x89, 'P', 'N', 'G'};
  ASSERT_EQ(blob->SetData(png, 4), DAX_OK);
  {
    // Only the first allocation in this block fails, and that is the copy of the four bytes.
    // Length and pointer must stay at 0 and null, so no reader sees a length without bytes.
    dax_iap_test::CountingWindow window(1);
    EXPECT_EQ(icon.StoreTransfer(blob), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(icon.TransferIdentifier(), 5) << "kept after a failure";
  EXPECT_EQ(icon.TransferLength, 0u);
  EXPECT_EQ(icon.Transfer, nullptr);
  // The retry uses the same blob and the identifier that was kept, and now both the bytes arrive
  // and the identifier is cleared.
  ASSERT_EQ(icon.StoreTransfer(blob), DAX_OK);
  ASSERT_EQ(icon.TransferLength, 4u);
  EXPECT_EQ(icon.Transfer[1], 'P');
  EXPECT_EQ(icon.TransferIdentifier(), 0);
  EXPECT_EQ(icon.StoreTransfer(nullptr), DAXERR_INVALID_ARG);
  blob->Release();
}

// Every allocation of a Store may fail: 12, nothing dangling toward the
// source, and the record stores again afterwards.
TEST(AppDiscoveryRecordTest, EveryAllocationFailureOfAStoreGives12) {
  // The names are long and the byte lists nonempty so that every part of an app needs memory. An
  // app without them would leave those copies out of the failure loop.
  static const uint8_t kIcon[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  const VelmoraIAPAppDiscoveryAppView apps[] = {App(1, "Maps with a long enough name", kIcon, 17),
                                                App(2, "Music with a long enough name", kIcon, 3)};
  VelmoraIAPAppDiscoveryUpdateView source = {};
  source.FirstCount = 2;
  source.First = apps;
  source.SecondCount = 1;
  source.Second = apps;
  uint64_t allocations = 0;
  {
    // Counting uses a fresh record, as each round of the loop does. A reused record would keep
    // buffers, allocate less and shift which copy the n-th allocation stands for.
    VelmoraIAPAppDiscoveryUpdate update;
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(update.Store(source), DAX_OK);
    allocations = window.Count();
  }
  // A guard against a loop that tests too little. Two lists, plus a name and a byte list for each
  // of the three copied apps, come to eight pieces of memory.
  ASSERT_GT(allocations, 5u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    VelmoraIAPAppDiscoveryUpdate update;
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(n);
      err = update.Store(source);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    // FirstCount is the limit, not 2, because a failed Store may have kept fewer entries. Whatever
    // is visible must not point into the source, whose memory the caller may free.
    for (uint64_t i = 0; i < update.FirstCount; ++i) {
      EXPECT_NE(update.First[i].Parameter1, apps[i].Parameter1);
      EXPECT_NE(update.First[i].Parameter4, apps[i].Parameter4);
    }
    EXPECT_NE(update.First, apps);
    EXPECT_NE(update.Second, apps);
    // Storing again over the partly filled record must replace it completely. The check looks at
    // the second list because it comes last in the view, and its only app is apps[0], "Maps".
    ASSERT_EQ(update.Store(source), DAX_OK);
    EXPECT_STREQ(update.Second[0].Parameter1, "Maps with a long enough name");
  }
}

// Allocations a call makes (none may fail).
template <class F>
uint64_t AllocationsOf(F f) {
  // Without an argument the window fails nothing and only counts. The count is read while the
  // window is still open, and the window ends on return.
  dax_iap_test::CountingWindow window;
  f();
  return window.Count();
}

// The buffer grows to exactly the length asked for and does not shrink. That is why storing the
// first length is enough to set up a capacity: after 33 bytes it is 33, so 34 bytes need a new
// buffer.
TEST(PairingRecordTest, StoreReusesOrGrowsTheBufferExactly) {
  static uint8_t bytes[64];
  // Each byte equals its own index, which lets one comparison find a copy that is shifted or cut
  // short.
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    uint64_t before;  // length stored first (0: fresh record)
    uint64_t length;
    uint64_t allocations;
  };
  const Case kCases[] = {
      {"33 bytes on a fresh record", 0, 33, 1},
      {"33 bytes into capacity 33", 33, 33, 0},
      {"34 bytes into capacity 33", 33, 34, 1},
      {"10 bytes into capacity 16", 16, 10, 0},
      {"length 0", 16, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPBluetoothPairingData record;
    if (c.before) {
      VelmoraIAPBluetoothPairingDataView first = {c.before, bytes};
      ASSERT_EQ(record.Store(first), DAX_OK);
    }
    // The source starts one byte into the array, so its last byte equals the length: for 33 bytes,
    // index 32 of the copy holds 33. A zero length uses bytes + 5 instead, an address that cannot
    // be mistaken for the one stored before.
    VelmoraIAPBluetoothPairingDataView source = {c.length, c.length ? bytes + 1 : bytes + 5};
    EXPECT_EQ(AllocationsOf([&] { EXPECT_EQ(record.Store(source), DAX_OK); }), c.allocations);
    EXPECT_EQ(record.Length, c.length);
    if (c.length) {
      EXPECT_NE(record.Bytes, source.Bytes);
      EXPECT_EQ(record.Bytes[c.length - 1], c.length);
    } else {
      EXPECT_EQ(record.Bytes, source.Bytes) << "a zero length keeps the source's pointer";
    }
    record.Clear();
    EXPECT_EQ(record.Length, 0u);
    EXPECT_EQ(record.Bytes, nullptr);
    if (c.length) {
      EXPECT_EQ(AllocationsOf([&] { EXPECT_EQ(record.Store(source), DAX_OK); }), 0u) << "Clear keeps the buffer";
    }
  }
}

// StoreParsed swaps buffers with the caller when the array has content. An empty array merely
// clears the record and is left alone, so the caller keeps the memory it reserved.
TEST(PairingRecordTest, StoreParsedTakesOverTheArray) {
  VelmoraIAPBluetoothPairingData record;
  static const uint8_t old_bytes[] = {1, 2, 3};
  VelmoraIAPBluetoothPairingDataView source = {3, old_bytes};
  ASSERT_EQ(record.Store(source), DAX_OK);
  const uint8_t* record_buffer = record.Bytes;

  DaxArray<uint8_t> empty(1);
  // Reserving 8 makes a swap visible: if the buffers were exchanged, this array would come back
  // with the record's buffer for 3 bytes.
  ASSERT_EQ(empty.reserve(8), DAX_OK);
  ASSERT_EQ(record.StoreParsed(empty), DAX_OK);
  EXPECT_EQ(record.Length, 0u);
  EXPECT_EQ(record.Bytes, nullptr);
  EXPECT_EQ(empty.capacity(), 8u) << "an empty array keeps its buffer";

  DaxArray<uint8_t> parsed(1);
  const uint8_t parsed_bytes[] = {9, 8, 7, 6};
  ASSERT_EQ(parsed.append(parsed_bytes, 4), DAX_OK);
  const uint8_t* parsed_buffer = parsed.data();
  ASSERT_EQ(record.StoreParsed(parsed), DAX_OK);
  EXPECT_EQ(record.Length, 4u);
  EXPECT_EQ(record.Bytes, parsed_buffer);
  // The buffer from the first Store turns up here although the record was emptied in between.
  // Clearing only hid it, and the swap then passes it on to the caller, who owns it from now on.
  EXPECT_EQ(parsed.data(), record_buffer) << "the caller receives the record's previous buffer";
}

// The two byte lists are copied in order, and the first failure ends the Store. This differs from
// the destination record, which still copies its remaining texts.
TEST(PairingRecordTest, LinkKeyStoreAndItsFailures) {
  static const uint8_t key[] = {0xAA, 0xBB, 0xCC, 0xDD};
  VelmoraIAPOOBBTPairingLinkKeyInformation record;
  ASSERT_EQ(record.Store(0, nullptr, 4, key), DAX_OK);
  EXPECT_EQ(record.Parameter0Length, 0u);
  EXPECT_EQ(record.Parameter0, nullptr);
  ASSERT_EQ(record.Parameter1Length, 4u);
  EXPECT_EQ(record.Parameter1[3], 0xDD);
  EXPECT_NE(record.Parameter1, key);

  struct Case {
    uint64_t fail_at;
    bool parameter1_stored;
  };
  const Case kCases[] = {{1, false}, {2, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fail_at);
    VelmoraIAPOOBBTPairingLinkKeyInformation fresh;
    VelmoraError err;
    {
      // With 1 the copy of parameter 0 fails and parameter 1 is not attempted, so both read as
      // empty. With 2 parameter 0 is complete with its 4 bytes, and only parameter 1 is empty.
      dax_iap_test::CountingWindow window(c.fail_at);
      err = fresh.Store(4, key, 2, key);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    if (c.fail_at == 1) {
      EXPECT_EQ(fresh.Parameter0Length, 0u);
      EXPECT_EQ(fresh.Parameter0, nullptr);
    } else {
      EXPECT_EQ(fresh.Parameter0Length, 4u);
      EXPECT_NE(fresh.Parameter0, key);
    }
    EXPECT_EQ(fresh.Parameter1Length, 0u) << "never the source's bytes after a failure";
    EXPECT_EQ(fresh.Parameter1, nullptr);
    // The failed record is stored again as it is, so what the first attempt left must not stand in
    // the way.
    ASSERT_EQ(fresh.Store(4, key, 2, key), DAX_OK) << "usable afterwards";
    EXPECT_EQ(fresh.Parameter1Length, 2u);
  }

  VelmoraIAPBluetoothPairingData data;
  VelmoraIAPBluetoothPairingDataView source = {4, key};
  {
    dax_iap_test::CountingWindow window(1);
    EXPECT_EQ(data.Store(source), DAXERR_OUT_OF_MEMORY);
  }
  // A failed copy gives length 0 and a null pointer together. With the zero-length rule above, a
  // null pointer here also shows that the source's address was not carried over.
  EXPECT_EQ(data.Length, 0u);
  EXPECT_EQ(data.Bytes, nullptr);
}

TEST(VoiceOverRecordTest, SetTakesFlagFromTheLowByteAndValueFromTheHighByte) {
  VelmoraIAPVoiceOverUpdate update;
  // Each argument packs a flag and a value. 0x2A01 has the low byte 0x01, so the flag is set, and
  // the high byte 0x2A, which is 42. 0x0000 gives an absent 0, and 0x0101 a present 1.
  ASSERT_EQ(update.Set(0x2A01, 0x0000, 0x0101), DAX_OK);
  EXPECT_EQ(update.Parameter0Present, 1);
  EXPECT_EQ(update.Parameter0, 42);
  EXPECT_EQ(update.Parameter1Present, 0);
  EXPECT_EQ(update.Parameter1, 0);
  EXPECT_EQ(update.Parameter2Present, 1);
  EXPECT_EQ(update.Parameter2, 1);
  update.Clear();
  EXPECT_EQ(update.Parameter0Present + update.Parameter0 + update.Parameter2, 0);
}

TEST(VoiceOverRecordTest, CursorTextsAndBufferReuse) {
  static uint8_t bytes[128];
  VelmoraIAPVoiceOverCursorUpdate cursor;
  const VelmoraIAPOptionalText empty_text = {1, ""};
  const VelmoraIAPOptionalText label = {1, "Play"};
  // The address must not be read. The clear flag is what keeps Store away from it, and the pointer
  // value can still be recognised in the record.
  const VelmoraIAPOptionalText absent = {0, reinterpret_cast<const char*>(0x30)};
  ASSERT_EQ(cursor.Store(empty_text, label, absent, VelmoraIAPByteList{0, nullptr}), DAX_OK);
  EXPECT_EQ(cursor.Parameter0Present, 1);
  ASSERT_NE(cursor.Parameter0, nullptr) << "a present empty text points at the empty text";
  EXPECT_STREQ(cursor.Parameter0, "");
  EXPECT_STREQ(cursor.Parameter1, "Play");
  EXPECT_EQ(cursor.Parameter2, absent.Text) << "an absent text keeps the source's pointer";
  EXPECT_EQ(cursor.Parameter3Length, 0u);

  struct Case {
    uint64_t length;
    uint64_t allocations;
  };
  // The cases build on each other because the cursor keeps its buffer. 64 allocates, 10 fits, 100
  // grows the buffer, and from then on both 100 and 64 fit. Changing the order changes the
  // expected counts and the capacity checked at the end.
  const Case kCases[] = {{64, 1}, {10, 0}, {100, 1}, {100, 0}, {64, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    cursor.Clear();
    EXPECT_EQ(AllocationsOf([&] {
                // All three texts are absent here, so they need no memory and the count belongs to
                // the byte list alone.
                EXPECT_EQ(cursor.Store(absent, absent, absent, VelmoraIAPByteList{c.length, bytes}), DAX_OK);
              }),
              c.allocations)
        << "capacity grows to exactly the length and is reused";
    EXPECT_EQ(cursor.Parameter3Length, c.length);
    EXPECT_NE(cursor.Parameter3, bytes);
  }

  DaxArray<uint8_t> parsed(1);
  ASSERT_EQ(parsed.append(bytes, 5), DAX_OK);
  const uint8_t* parsed_memory = parsed.data();
  // This overload takes an array and swaps its storage with the record's, so the bytes keep their
  // address. The caller gets back the buffer of 100 that the cases above left behind, even though
  // the last of them stored only 64 bytes.
  ASSERT_EQ(cursor.Store(absent, absent, label, parsed), DAX_OK);
  EXPECT_EQ(cursor.Parameter3, parsed_memory);
  EXPECT_EQ(cursor.Parameter3Length, 5u);
  EXPECT_STREQ(cursor.Parameter2, "Play");
  EXPECT_EQ(parsed.capacity(), 100u) << "the caller holds the record's former storage";
}

}  // namespace
