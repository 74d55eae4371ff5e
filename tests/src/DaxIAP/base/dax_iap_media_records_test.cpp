// The media item, playlist, library-information and media-library update
// records, and the item receiver of media-library clients.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DaxIAPMediaLibraryAccess.h"
#include "IDaxBlob.h"
#include "allocation_counter.h"

namespace {

// Builds a view that borrows its text pointers, so the caller's title must outlive each use of the
// view. A null title gives Present 0 with a null value. The artist is present in every view, so a
// Store of it into a fresh item has at least one text to allocate. Fields not set here stay zero,
// which means absent.
VelmoraIAPMediaItemView ItemView(uint64_t id, const char* title) {
  VelmoraIAPMediaItemView view = {};
  view.PersistentIdentifier = {1, id};
  view.Title = {static_cast<uint8_t>(title != nullptr), title};
  view.Artist = {1, "An artist whose name is long enough to need a buffer"};
  view.PlaybackDurationInMilliseconds = {1, 215000};
  view.Rating = {1, 3};
  return view;
}

// A blob holding bytes; released by the guard.
struct Blob {
  // The bytes go through a DaxArray because that is what DaxCreateBlob takes. The check is an
  // EXPECT since gtest's ASSERT macros contain a return statement and cannot be used in a
  // constructor.
  explicit Blob(const std::vector<uint8_t>& bytes) {
    DaxArray<uint8_t> data;
    data.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(DaxCreateBlob(data, &blob), DAX_OK);
  }
  // Gives up the one reference the guard holds, so a test that wants the blob beyond the guard's
  // scope needs a reference of its own.
  ~Blob() { blob->Release(); }
  IDaxBlob* blob = nullptr;
};

// Big-endian bytes of the identifiers, plus extra trailing bytes.
std::vector<uint8_t> IdentifierBytes(const std::vector<uint64_t>& ids, size_t trailing = 0) {
  std::vector<uint8_t> bytes;
  for (uint64_t id : ids) {
    // Shifts from 56 down to 0, so the most significant byte comes first: 0x0102030405060708 is
    // pushed as 01, 02 and so on up to 08.
    for (int b = 7; b >= 0; --b) bytes.push_back(static_cast<uint8_t>(id >> (8 * b)));
  }
  // Trailing bytes short of a full eight stand for a cut-off identifier. Two identifiers with 4
  // trailing bytes make 20 bytes, of which a reader can use 16.
  for (size_t i = 0; i < trailing; ++i) bytes.push_back(0xEE);
  return bytes;
}

// Feeds one item a row of artwork views and checks after each Store what is left of the flag bits,
// the owned buffer and the public view. The steps build on each other: the steps with count 0 and
// count 12 expect the bits and bytes that the step with the real cover left behind, so their order
// must stay.
TEST(MediaItemRecordTest, ArtworkStatesInSequence) {
  static const uint8_t kCover[] = {0x89, 'P', 'N', 'G', 1, 2, 3, 4};
  struct Step {
    const char* name;
    uint64_t byte_count;
    const uint8_t* bytes;
    VelmoraError result;
    uint32_t artwork_bits;  // of the flag word afterwards
    // The length of the item's own buffer, kept apart from view_count because the two can differ.
    // After the step with count 12 and no bytes the buffer still holds the 8 cover bytes while the
    // public ByteCount reads 12.
    uint32_t buffer_count;
    uint64_t view_count;
  };
  const uint32_t kArt = VELMORA_IAP_ITEM_ARTWORK;
  const uint32_t kPending = VELMORA_IAP_ITEM_ARTWORK_PENDING;
  const Step kSteps[] = {
      {"pending: bit 0x80000, empty buffer", kVelmoraIAPArtworkPending, nullptr, DAX_OK, kPending, 0, 0},
      {"the bytes arrive: 0x20, 0x80000 gone", sizeof(kCover), kCover, DAX_OK, kArt, sizeof(kCover), sizeof(kCover)},
      {"byte count 0 says nothing: bits and buffer stay", 0, nullptr, DAX_OK, kArt, sizeof(kCover), 0},
      {"another count without bytes: bits stay", 12, nullptr, DAX_OK, kArt, sizeof(kCover), 12},
      {"pending again empties the buffer", kVelmoraIAPArtworkPending, nullptr, DAX_OK, kPending, 0, 0},
      {"more than 2^31 - 1 bytes: no artwork, 12", 0x80000000u, kCover, DAXERR_OUT_OF_MEMORY, 0, 0, 0},
  };
  // Declared outside the loop on purpose: a fresh item per step would have no earlier artwork to
  // keep, empty or drop.
  VelmoraIAPMediaItem item;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    VelmoraIAPMediaItemView view = ItemView(7, "Song");
    // In the last step the count claims 0x80000000 bytes although kCover has eight, so the Store
    // has to refuse on the count alone; copying that much would read far past the array.
    view.Artwork = {s.byte_count, s.bytes};
    EXPECT_EQ(item.Store(view, 0), s.result);
    EXPECT_EQ(item.Flags() & (kArt | kPending), s.artwork_bits);
    EXPECT_EQ(item.ArtworkBuffer().length(), s.buffer_count);
    EXPECT_EQ(item.Artwork.ByteCount, s.view_count);
    // True for the step that delivers the cover and for no other: the following two keep the
    // artwork bit but show the counts 0 and 12.
    if (s.artwork_bits == kArt && s.view_count == sizeof(kCover)) {
      EXPECT_NE(item.Artwork.Bytes, kCover) << "copied, not borrowed";
      EXPECT_EQ(memcmp(item.Artwork.Bytes, kCover, sizeof(kCover)), 0);
    }
    if (s.result) {
      EXPECT_EQ(item.Artwork.Bytes, nullptr);
    }
  }
}

// Each boolean field must raise its bit when it is both present and nonzero, and the bit must
// follow the latest Store. The chapter bit works the same way on a count.
TEST(MediaItemRecordTest, FlagWordFromBooleansAndChapters) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop body set a different field of the view in each case.
    VelmoraIAPOptionalU8 VelmoraIAPMediaItemView::*field;
    VelmoraIAPOptionalU8 value;
    uint32_t bit;
    bool set;
  };
  const Case kCases[] = {
      {"compilation true", &VelmoraIAPMediaItemView::IsPartOfCompilation, {1, 1}, VELMORA_IAP_ITEM_COMPILATION, true},
      {"compilation absent but 1", &VelmoraIAPMediaItemView::IsPartOfCompilation, {0, 1}, VELMORA_IAP_ITEM_COMPILATION, false},
      {"like supported", &VelmoraIAPMediaItemView::IsLikeSupported, {1, 1}, VELMORA_IAP_ITEM_LIKE_SUPPORTED, true},
      {"ban supported false", &VelmoraIAPMediaItemView::IsBanSupported, {1, 0}, VELMORA_IAP_ITEM_BAN_SUPPORTED, false},
      {"liked", &VelmoraIAPMediaItemView::IsLiked, {1, 1}, VELMORA_IAP_ITEM_LIKED, true},
      {"banned", &VelmoraIAPMediaItemView::IsBanned, {1, 1}, VELMORA_IAP_ITEM_BANNED, true},
      {"resident", &VelmoraIAPMediaItemView::IsResidentOnDevice, {1, 1}, VELMORA_IAP_ITEM_RESIDENT, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPMediaItem item;
    VelmoraIAPMediaItemView view = ItemView(1, "x");
    view.*c.field = c.value;
    ASSERT_EQ(item.Store(view, 0), DAX_OK);
    EXPECT_EQ((item.Flags() & c.bit) != 0, c.set);
    // The second Store goes into the same item with the field absent. If the flag word were merged
    // with the old one instead of being built anew, the bit from the first Store would survive
    // here.
    view.*c.field = {0, 0};
    ASSERT_EQ(item.Store(view, 0), DAX_OK);
    EXPECT_EQ(item.Flags() & c.bit, 0u) << "a later Store clears it";
  }
  // A present count above zero sets the bit: {1, 3} does, {1, 0} has no chapters, and {0, 5} is
  // absent, so its 5 must not count.
  const struct {
    VelmoraIAPOptionalU16 chapters;
    bool set;
  } kChapters[] = {{{1, 3}, true}, {{1, 0}, false}, {{0, 5}, false}};
  // Shared by the three cases, so the second one also shows that the bit set by the first goes
  // away.
  VelmoraIAPMediaItem item;
  for (const auto& c : kChapters) {
    VelmoraIAPMediaItemView view = ItemView(1, "x");
    view.ChapterCount = c.chapters;
    // The received mask is handed in beside the view and must come back unchanged from
    // ReceivedAttributes; it is no part of the flag word.
    ASSERT_EQ(item.Store(view, 0x1FULL), DAX_OK);
    EXPECT_EQ((item.Flags() & VELMORA_IAP_ITEM_CHAPTERS) != 0, c.set) << c.chapters.Present << "/" << c.chapters.Value;
    EXPECT_EQ(item.ReceivedAttributes(), 0x1FULL);
  }
}

TEST(MediaItemRecordTest, TextsAreCopiedAbsentOnesKeepTheSourcePointer) {
  // A writable array rather than a literal, because the test changes it after the Store to tell a
  // copy from a borrowed pointer.
  char title[] = "A title long enough for the heap";
  VelmoraIAPMediaItemView view = ItemView(1, title);
  const char* absent = reinterpret_cast<const char*>(0x20);  // never read: its flag is clear
  // An address that is not valid to read. If Store looked at the text without checking the flag
  // first, the test would crash here rather than fail quietly.
  view.Genre = {0, absent};
  view.Composer = {1, ""};
  VelmoraIAPMediaItem item;
  ASSERT_EQ(item.Store(view, 0), DAX_OK);
  // Overwrites the source text. The item must still read with its original first letter, which
  // holds if it has its own copy.
  title[0] = 'X';
  EXPECT_STREQ(item.Title.Value, "A title long enough for the heap");
  EXPECT_EQ(item.Genre.Value, absent);
  ASSERT_NE(item.Composer.Value, nullptr) << "a present empty text reads as \"\"";
  EXPECT_STREQ(item.Composer.Value, "");
}

// Every case alters one thing in a copy of the base view and states whether the two items still
// count as equal. Rating, media type and received mask do not take part in the comparison; texts,
// duration, artwork bytes and the liked and resident states do.
TEST(MediaItemRecordTest, EqualsComparesWhatIdentifiesTheItem) {
  static const uint8_t kCover[] = {1, 2, 3, 4};
  static const uint8_t kOtherCover[] = {1, 2, 9, 4};
  struct Case {
    const char* name;
    void (*change)(VelmoraIAPMediaItemView&, uint64_t&);
    bool equal;
  };
  // The artwork case keeps the count at 4 and differs in the third byte, so comparing counts would
  // not be enough. The liked case stores {1, 0} against the base's absent {0, 0}: the value is 0
  // in both, and presence alone makes the items unequal.
  const Case kCases[] = {
      {"same", [](VelmoraIAPMediaItemView&, uint64_t&) {}, true},
      {"Rating", [](VelmoraIAPMediaItemView& v, uint64_t&) { v.Rating.Value = 5; }, true},
      {"MediaType", [](VelmoraIAPMediaItemView& v, uint64_t&) { v.MediaType = {1, 2}; }, true},
      {"received mask", [](VelmoraIAPMediaItemView&, uint64_t& mask) { mask = 0xFF; }, true},
      {"one artwork byte", [](VelmoraIAPMediaItemView& v, uint64_t&) { v.Artwork.Bytes = kOtherCover; }, false},
      {"title text", [](VelmoraIAPMediaItemView& v, uint64_t&) { v.Title.Value = "Other"; }, false},
      {"title presence", [](VelmoraIAPMediaItemView& v, uint64_t&) { v.Title.Present = 0; }, false},
      {"duration", [](VelmoraIAPMediaItemView& v, uint64_t&) { v.PlaybackDurationInMilliseconds.Value = 1; }, false},
      {"resident (through the flag word)",
       [](VelmoraIAPMediaItemView& v, uint64_t&) { v.IsResidentOnDevice = {1, 1}; }, false},
      {"liked", [](VelmoraIAPMediaItemView& v, uint64_t&) { v.IsLiked = {1, 0}; }, false},
  };
  VelmoraIAPMediaItemView base = ItemView(42, "Title");
  base.Artwork = {sizeof(kCover), kCover};
  VelmoraIAPMediaItem reference;
  ASSERT_EQ(reference.Store(base, 0), DAX_OK);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from the base each time, so the changes of one case do not reach the next.
    VelmoraIAPMediaItemView changed = base;
    uint64_t mask = 0;
    c.change(changed, mask);
    VelmoraIAPMediaItem item;
    ASSERT_EQ(item.Store(changed, mask), DAX_OK);
    // Asked in both directions, because a comparison that looked at the presence flags of one side
    // alone could give different answers.
    EXPECT_EQ(item.Equals(reference), c.equal);
    EXPECT_EQ(reference.Equals(item), c.equal);
  }
}

// Move hands over the buffers themselves: the target ends up with the very pointers the source
// had, and the source reads as empty. The addresses are noted before the move, since the source no
// longer has them afterwards.
TEST(MediaItemRecordTest, MoveTakesTheStorageAndEmptiesTheSource) {
  static const uint8_t kCover[] = {5, 6, 7};
  VelmoraIAPMediaItemView view = ItemView(9, "A title long enough for the heap");
  view.Artwork = {sizeof(kCover), kCover};
  view.IsLiked = {1, 1};
  VelmoraIAPMediaItem source;
  ASSERT_EQ(source.Store(view, 0x2), DAX_OK);
  const char* title = source.Title.Value;
  const uint8_t* artwork = source.Artwork.Bytes;
  uint32_t flags = source.Flags();

  VelmoraIAPMediaItem target;
  uint64_t allocations = 0;
  {
    // The inner block ends the window right after Move, so the count covers the move and nothing
    // the checks below do.
    dax_iap_test::CountingWindow window;
    target.Move(source);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u) << "nothing is copied";
  EXPECT_EQ(target.Title.Value, title);
  EXPECT_EQ(target.Artwork.Bytes, artwork);
  EXPECT_EQ(target.Flags(), flags);
  EXPECT_EQ(target.ReceivedAttributes(), 0x2u);
  EXPECT_EQ(source.Flags(), 0u);
  EXPECT_EQ(source.ReceivedAttributes(), 0u);
  EXPECT_EQ(source.Title.Present, 0);
  EXPECT_EQ(source.Title.Value, nullptr);
  EXPECT_EQ(source.Artist.Present, 0);
  // Clearing the source must not touch the storage it gave away, which the next line confirms by
  // reading the target's title.
  source.Clear();  // what a source is good for afterwards
  EXPECT_STREQ(target.Title.Value, "A title long enough for the heap");
}

// Assign reports no error, so a failed allocation has to show in the record itself. The test first
// counts what a complete Assign allocates, then repeats it with each of those allocations failing
// in turn.
TEST(MediaItemRecordTest, AssignCopiesAndLeavesNoStaleArtworkWhenTheBufferCannotGrow) {
  static const uint8_t kSmall[] = {1, 2};
  std::vector<uint8_t> big(4096, 0xAB);
  VelmoraIAPMediaItemView view = ItemView(3, "Big cover");
  view.Artwork = {big.size(), big.data()};
  VelmoraIAPMediaItem other;
  ASSERT_EQ(other.Store(view, 0), DAX_OK);

  VelmoraIAPMediaItem item;
  VelmoraIAPMediaItemView small = ItemView(4, nullptr);
  small.Artwork = {sizeof(kSmall), kSmall};
  // Gives the item a two-byte artwork buffer. Taking over the 4096 bytes then needs a bigger one,
  // which is the allocation of interest.
  ASSERT_EQ(item.Store(small, 0), DAX_OK);

  VelmoraIAPMediaItem copy;
  copy.Assign(other);
  EXPECT_TRUE(copy.Equals(other));
  EXPECT_NE(copy.Title.Value, other.Title.Value);
  EXPECT_STREQ(copy.Title.Value, "Big cover");
  EXPECT_EQ(copy.AlbumTitle.Value, nullptr) << "Assign points empty texts at null";

  // The buffer of item cannot grow to 4096 bytes: no artwork, never the old
  // two bytes under the flags that say there is artwork.
  uint64_t allocations = 0;
  {
    dax_iap_test::CountingWindow window;
    item.Assign(other);
    allocations = window.Count();
  }
  // Without this check a count of zero would let the loop below run no rounds and the test pass
  // without testing anything.
  ASSERT_GT(allocations, 0u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    VelmoraIAPMediaItem target;
    // Prepared exactly like the item that was counted, so allocation n here is the same one as in
    // the counting run.
    ASSERT_EQ(target.Store(small, 0), DAX_OK);
    {
      dax_iap_test::CountingWindow window(n);
      target.Assign(other);
    }
    // The loop does not assume which n belongs to the artwork. Either the whole 4096 bytes are
    // there with the bit set, or the bit, the count and the pointer are all clear; a mix of the
    // two is the error looked for.
    bool has_artwork = (target.Flags() & VELMORA_IAP_ITEM_ARTWORK) != 0;
    if (has_artwork) {
      ASSERT_EQ(target.Artwork.ByteCount, big.size());
      EXPECT_EQ(memcmp(target.Artwork.Bytes, big.data(), big.size()), 0);
    } else {
      EXPECT_EQ(target.Artwork.ByteCount, 0u);
      EXPECT_EQ(target.Artwork.Bytes, nullptr);
    }
    // A text whose copy failed reads as null. Anything between null and the complete title would
    // be a half-made copy.
    EXPECT_TRUE(target.Title.Value == nullptr || strcmp(target.Title.Value, "Big cover") == 0);
    // Plain values need no memory, so the identifier comes over whichever allocation failed.
    EXPECT_EQ(target.PersistentIdentifier.Value, 3u);
    // Runs outside the failing window and must give a full copy, so a failure leaves no state
    // behind that blocks later use.
    target.Assign(other);
    EXPECT_TRUE(target.Equals(other)) << "usable afterwards";
  }
}

// Two promises about memory: Clear keeps the buffers for the next Store, and a Store that runs out
// of memory returns 12 without leaving a pointer to the caller's data in the item.
TEST(MediaItemRecordTest, ClearKeepsMemoryAndEveryFailedAllocationLeavesAUsableItem) {
  std::vector<uint8_t> cover(300, 7);
  VelmoraIAPMediaItemView view = ItemView(5, "A title long enough for the heap");
  view.AlbumTitle = {1, "An album title long enough for the heap"};
  view.Artwork = {cover.size(), cover.data()};
  VelmoraIAPMediaItem item;
  ASSERT_EQ(item.Store(view, 0), DAX_OK);
  item.Clear();
  uint64_t allocations = 0;
  {
    dax_iap_test::CountingWindow window;
    // The same view as before fits in the buffers left by Clear. A receiver that reuses one item
    // for similar records depends on this to avoid allocating each time.
    ASSERT_EQ(item.Store(view, 0), DAX_OK);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u) << "Clear keeps memory: the same Store again allocates nothing";

  VelmoraIAPMediaItem fresh;
  {
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(fresh.Store(view, 0), DAX_OK);
    allocations = window.Count();
  }
  ASSERT_EQ(allocations, 4u) << "three texts and the artwork";
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    VelmoraIAPMediaItem target;
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(n);
      err = target.Store(view, 0);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    const char* texts[] = {target.Title.Value, target.AlbumTitle.Value, target.Artist.Value};
    // On entry the view's pointers are borrowed, so a text that could not be copied must not keep
    // the borrowed address: it would dangle once the source goes away.
    for (const char* t : texts) {
      EXPECT_TRUE(t != view.Title.Value && t != view.AlbumTitle.Value && t != view.Artist.Value)
          << "never the source's text";
    }
    EXPECT_NE(target.Artwork.Bytes, cover.data());
    // The artwork is the last of the four allocations. When it is the one that fails, the item
    // must not claim artwork; in the earlier rounds it is a text that is missing.
    if (n == allocations) {
      EXPECT_EQ(target.Flags() & VELMORA_IAP_ITEM_ARTWORK, 0u);
      EXPECT_EQ(target.Artwork.ByteCount, 0u);
    }
    ASSERT_EQ(target.Store(view, 0), DAX_OK);
    EXPECT_TRUE(target.Equals(item));
  }
}

// A playlist can carry identifiers, whole items, or a marker that its content is still to come.
// The marker is a special Count with a null Items pointer, so code that walks MediaItems has to
// test for it before trusting the count.
TEST(MediaPlaylistRecordTest, StoreOfIdentifiersItemsAndContentPending) {
  const uint64_t ids[] = {11, 12, 13};
  const VelmoraIAPMediaItemView items[] = {ItemView(21, "one"), ItemView(22, "two")};
  struct Case {
    const char* name;
    VelmoraIAPList<uint64_t> identifiers;
    VelmoraIAPList<VelmoraIAPMediaItemView> media_items;
    uint64_t want_ids;
    uint64_t want_items;
    bool pending;
  };
  const Case kCases[] = {
      {"identifiers", {3, ids}, {0, nullptr}, 3, 0, false},
      {"media items", {0, nullptr}, {2, items}, 0, 2, false},
      {"content pending stays so", {0, nullptr}, {kVelmoraIAPContentPending, nullptr}, 0, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VelmoraIAPMediaPlaylistView view = {};
    view.PersistentIdentifier = {1, 77};
    view.Name = {1, "Road trip"};
    view.Flag3 = {1, 1};
    view.ItemIdentifiers = c.identifiers;
    view.MediaItems = c.media_items;
    VelmoraIAPMediaPlaylist playlist;
    ASSERT_EQ(playlist.Store(view), DAX_OK);
    EXPECT_STREQ(playlist.Name.Value, "Road trip");
    EXPECT_EQ(playlist.Flag3.Value, 1);
    EXPECT_EQ(playlist.ItemIdentifiers.Count, c.want_ids);
    if (c.want_ids) {
      EXPECT_NE(playlist.ItemIdentifiers.Items, ids);
      EXPECT_EQ(playlist.ItemIdentifiers.Items[2], 13u);
    }
    EXPECT_EQ(VelmoraIAPIsContentPending(playlist), c.pending);
    // Checked apart from MediaItems.Count because a pending playlist owns no items although its
    // public count holds the marker.
    EXPECT_EQ(playlist.OwnedItems().length(), c.want_items);
    if (c.want_items) {
      EXPECT_EQ(playlist.MediaItems.Count, c.want_items);
      EXPECT_STREQ(playlist.MediaItems.Items[1].Title.Value, "two");
      // Comparing the pointers, not the characters: the public list repeats the owned items'
      // views, so its texts live as long as the owned items and must be set again whenever those
      // change.
      EXPECT_EQ(playlist.MediaItems.Items[1].Title.Value, playlist.OwnedItems()[1].Title.Value)
          << "the views are copies of the owned items' views";
    }
  }
}

// Follows the record through a Store, a Clear and a second Store that reuses the kept buffers,
// then through a Store whose first allocation fails.
TEST(MediaLibraryInformationRecordTest, StoreAndClear) {
  VelmoraIAPMediaLibraryInformationView view = {{1, "iPhone library"}, {1, "5A6B-77"}, {1, 2}};
  VelmoraIAPMediaLibraryInformation info;
  ASSERT_EQ(info.Store(view), DAX_OK);
  EXPECT_STREQ(info.Name.Value, "iPhone library");
  EXPECT_NE(info.Name.Value, view.Name.Value);
  EXPECT_STREQ(info.UniqueIdentifier.Value, "5A6B-77");
  EXPECT_EQ(info.Type.Value, 2);
  info.Clear();
  EXPECT_EQ(info.Name.Present, 0);
  EXPECT_EQ(info.UniqueIdentifier.Value, nullptr);
  uint64_t allocations = 0;
  {
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(info.Store(view), DAX_OK);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u);
  VelmoraIAPMediaLibraryInformation failing;
  {
    // The failed allocation is the one for the unique identifier, which shows that it is copied
    // before the name. Store goes on after the failure, so the name is complete even though the
    // result is 12.
    dax_iap_test::CountingWindow window(1);
    EXPECT_EQ(failing.Store(view), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_STREQ(failing.UniqueIdentifier.Value, "") << "a failed copy reads as the empty text";
  EXPECT_STREQ(failing.Name.Value, "iPhone library");
}

// An update as the decoder hands it: playlists 0..n-1 with identifier 100+i;
// waiting[i] is the transfer identifier playlist i waits for (0 none, 0xFF
// content pending).
struct ParsedUpdate {
  // The views below point into these two vectors, so they must not grow or be destroyed while the
  // view is in use. A copied ParsedUpdate would still point at the vectors of the original.
  std::vector<VelmoraIAPMediaItemView> items;
  std::vector<VelmoraIAPMediaPlaylistView> playlists;
  MediaLibraryUpdateView view = {};
  DaxArray<uint64_t> deleted_items;
  DaxArray<uint64_t> deleted_playlists;
  DaxArray<uint8_t> pending;

  ParsedUpdate(size_t item_count, const std::vector<uint8_t>& waiting, uint8_t progress = 0,
               bool with_progress = false) {
    for (size_t i = 0; i < item_count; ++i) items.push_back(ItemView(1000 + i, "item"));
    for (size_t i = 0; i < waiting.size(); ++i) {
      VelmoraIAPMediaPlaylistView p = {};
      p.PersistentIdentifier = {1, 100 + i};
      p.Name = {1, "playlist"};
      // The two ways of waiting are kept in different places. Content pending is marked in the
      // playlist's own list and has transfer entry 0, while a waiting transfer is a nonzero entry
      // in pending and leaves the lists empty.
      if (waiting[i] == 0xFF) p.MediaItems = {kVelmoraIAPContentPending, nullptr};
      playlists.push_back(p);
      uint8_t entry = waiting[i] == 0xFF ? 0 : waiting[i];
      // One entry per playlist, in the same order, also for those that wait for nothing: index i
      // of pending belongs to playlist i.
      pending.append(entry);
    }
    view.MediaLibraryUniqueIdentifier = {1, "LIB-1"};
    view.MediaLibraryRevision = {1, "rev-9"};
    // Taken after the loops, because push_back may move a vector's storage and leave an earlier
    // pointer behind.
    view.MediaItems = {items.size(), items.empty() ? nullptr : items.data()};
    view.MediaPlaylists = {playlists.size(), playlists.empty() ? nullptr : playlists.data()};
    view.MediaLibraryReset = 1;
    view.MediaLibraryUpdateProgress = {static_cast<uint8_t>(with_progress), progress};
    view.PlayAllSongsCapable = {1, 1};
    uint64_t deleted = 555;
    deleted_items.append(deleted);
  }
  VelmoraError StoreInto(MediaLibraryUpdateInfo& update) {
    // StoreParsed empties the arrays it is given, so a ParsedUpdate is good for one call. Tests
    // that store twice build a second one.
    return update.StoreParsed(view, deleted_items, deleted_playlists, pending);
  }
};

DaxSharedRef<MediaLibraryUpdateInfo> NewUpdate() {
  // An EXPECT, since the function returns a value and gtest's ASSERT macros work in void functions
  // alone.
  DaxSharedRef<MediaLibraryUpdateInfo> ref;
  EXPECT_EQ(DaxSharedRef<MediaLibraryUpdateInfo>::Make(&ref), DAX_OK);
  return ref;
}

// The decoder's arrays change hands instead of being copied: the deleted identifiers keep their
// address, and the parsed arrays are empty afterwards. The second half measures what a cleared
// update still has to allocate when it is filled again.
TEST(MediaLibraryUpdateRecordTest, StoreParsedTakesTheDecodersArrays) {
  ParsedUpdate parsed(2, {0, 0x81});
  const uint64_t* deleted_memory = parsed.deleted_items.data();
  DaxSharedRef<MediaLibraryUpdateInfo> update = NewUpdate();
  ASSERT_EQ(parsed.StoreInto(*update), DAX_OK);
  EXPECT_STREQ(update->MediaLibraryUniqueIdentifier.Value, "LIB-1");
  EXPECT_EQ(update->MediaItems.Count, 2u);
  EXPECT_EQ(update->OwnedItems().length(), 2u);
  EXPECT_EQ(update->MediaPlaylists.Count, 2u);
  EXPECT_EQ(update->MediaItemDeletePersistentIdentifiers.Items, deleted_memory) << "taken over, not copied";
  EXPECT_EQ(update->MediaPlaylistDeletePersistentIdentifier.Count, 0u);
  EXPECT_EQ(parsed.deleted_items.length(), 0u);
  ASSERT_EQ(update->PendingTransfers().length(), 2u);
  EXPECT_EQ(update->PendingTransfers()[1], 0x81);
  EXPECT_EQ(parsed.pending.length(), 0u);
  // Playlist 1 waits for transfer 0x81, and one waiting playlist is enough to keep the whole
  // update incomplete.
  EXPECT_FALSE(update->IsComplete());

  update->Clear();
  // A new ParsedUpdate with the same contents, because the arrays of the first one were taken by
  // the earlier call.
  ParsedUpdate again(2, {0, 0x81});
  uint64_t allocations = 0;
  {
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(again.StoreInto(*update), DAX_OK);
    allocations = window.Count();
  }
  // Clear destroys the items and playlists (their texts go) but keeps the
  // seven arrays and the update's own texts: only the four item texts and
  // the two playlist names are made again.
  EXPECT_EQ(allocations, 6u);
}

// A transfer's bytes are big-endian identifiers of eight bytes each, and they go to the playlist
// whose pending entry equals the transfer identifier. A match ends the waiting even when it brings
// no identifier; without a match the result is 1 and nothing changes.
TEST(MediaLibraryUpdateRecordTest, StorePlaylistTransfer) {
  struct Case {
    const char* name;
    int32_t transfer;
    std::vector<uint8_t> bytes;
    VelmoraError result;
    std::vector<uint64_t> ids;  // of the playlist waiting for 0x81 afterwards
    bool still_waits;
  };
  const std::vector<uint64_t> two = {0x0102030405060708ULL, 42};
  // 20 bytes give 20 / 8 = 2 identifiers and the last 4 bytes are dropped; 7 bytes give none.
  // 0xFFFFFF81 is negative as a signed number, yet its low byte 0x81 matches. Identifier 0 must
  // not match, or it would fill playlist 0, whose entry 0 means it waits for nothing.
  const Case kCases[] = {
      {"20 bytes: two identifiers", 0x81, IdentifierBytes(two, 4), DAX_OK, two, false},
      {"7 bytes: none, and it waits no more", 0x81, std::vector<uint8_t>(7, 1), DAX_OK, {}, false},
      {"signed id compared as a byte", static_cast<int32_t>(0xFFFFFF81), IdentifierBytes({9}), DAX_OK, {9}, false},
      {"no playlist waits for 0x82", 0x82, IdentifierBytes({9}), 1, {}, true},
      {"0 never matches a playlist that waits for nothing", 0, IdentifierBytes({9}), 1, {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ParsedUpdate parsed(0, {0, 0x81});
    DaxSharedRef<MediaLibraryUpdateInfo> update = NewUpdate();
    ASSERT_EQ(parsed.StoreInto(*update), DAX_OK);
    Blob blob(c.bytes);
    EXPECT_EQ(update->StorePlaylistTransfer(c.transfer, blob.blob), c.result);
    EXPECT_EQ(update->PendingTransfers()[1] != 0, c.still_waits);
    const VelmoraIAPMediaPlaylistView& view = update->MediaPlaylists.Items[1];
    ASSERT_EQ(view.ItemIdentifiers.Count, c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(view.ItemIdentifiers.Items[i], c.ids[i]);
    if (c.ids.empty()) {
      EXPECT_EQ(view.ItemIdentifiers.Items, nullptr);
    }
    EXPECT_EQ(view.MediaItems.Count, 0u);
    EXPECT_EQ(update->MediaPlaylists.Items[0].ItemIdentifiers.Count, 0u) << "the other playlist is untouched";
    // Playlist 1 is the one that waits, so the update is complete exactly when that entry has gone
    // to 0.
    EXPECT_EQ(update->IsComplete(), !c.still_waits);
  }
  DaxSharedRef<MediaLibraryUpdateInfo> update = NewUpdate();
  EXPECT_EQ(update->StorePlaylistTransfer(0x81, nullptr), DAXERR_INVALID_ARG);
  // The temporary guard lives until the end of the full expression, so the blob is still held
  // during the call.
  EXPECT_EQ(update->StorePlaylistTransfer(0x81, Blob({}).blob), 1) << "an update without playlists";
}

// Store differs from StoreParsed in that it copies everything, also the nested items and
// identifiers of the playlists. The counting run checks a complete copy; the loop then fails each
// allocation in turn and looks for addresses of the source data in the result.
TEST(MediaLibraryUpdateRecordTest, StoreCopiesEverythingAndEveryFailedAllocationLeavesNoSourcePointer) {
  const VelmoraIAPMediaItemView items[] = {ItemView(1, "one"), ItemView(2, "two")};
  const uint64_t ids[] = {5, 6, 7};
  VelmoraIAPMediaPlaylistView playlists[2] = {};
  playlists[0].PersistentIdentifier = {1, 100};
  playlists[0].Name = {1, "With items"};
  playlists[0].MediaItems = {2, items};
  playlists[1].PersistentIdentifier = {1, 101};
  playlists[1].ItemIdentifiers = {3, ids};
  const uint64_t deleted_items[] = {900, 901};
  const uint64_t deleted_playlists[] = {800};
  MediaLibraryUpdateView view = {};
  view.MediaLibraryUniqueIdentifier = {1, "LIB-2"};
  view.MediaItems = {2, items};
  view.MediaPlaylists = {2, playlists};
  view.MediaItemDeletePersistentIdentifiers = {2, deleted_items};
  view.MediaPlaylistDeletePersistentIdentifier = {1, deleted_playlists};

  uint64_t allocations = 0;
  {
    MediaLibraryUpdateInfo probe;
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(probe.Store(view), DAX_OK);
    allocations = window.Count();
    EXPECT_NE(probe.MediaItemDeletePersistentIdentifiers.Items, deleted_items) << "copied, not taken";
    EXPECT_EQ(probe.MediaPlaylists.Items[1].ItemIdentifiers.Items[2], 7u);
    EXPECT_EQ(probe.PendingTransfers().length(), 0u) << "Store leaves the pending transfers alone";
  }
  // Guards against a copy that skips a level. The texts alone make ten: the library identifier, a
  // playlist name, and title and artist for two items that are stored twice, once in the update
  // and once in a playlist. The lists come on top.
  ASSERT_GT(allocations, 15u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    MediaLibraryUpdateInfo update;
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(n);
      err = update.Store(view);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    // Even after a failure the public counts must agree with what is owned, so that a reader who
    // trusts Count stays inside the arrays.
    EXPECT_EQ(update.OwnedItems().length(), update.MediaItems.Count);
    EXPECT_EQ(update.OwnedPlaylists().length(), update.MediaPlaylists.Count);
    EXPECT_NE(update.MediaItems.Items, items);
    EXPECT_NE(update.MediaPlaylists.Items, playlists);
    EXPECT_NE(update.MediaItemDeletePersistentIdentifiers.Items, deleted_items);
    EXPECT_NE(update.MediaPlaylistDeletePersistentIdentifier.Items, deleted_playlists);
    // The nested lists are checked too, since a playlist view copied as it is would carry the
    // source's inner pointers along.
    for (uint64_t i = 0; i < update.MediaPlaylists.Count; ++i) {
      EXPECT_NE(update.MediaPlaylists.Items[i].MediaItems.Items, items);
      EXPECT_NE(update.MediaPlaylists.Items[i].ItemIdentifiers.Items, ids);
    }
    update.Clear();
    ASSERT_EQ(update.Store(view), DAX_OK) << "usable afterwards";
    EXPECT_STREQ(update.MediaPlaylists.Items[0].MediaItems.Items[1].Title.Value, "two");
  }

  // A transfer whose identifiers find no room: 12, the lists stay, the
  // playlist waits no more.
  ParsedUpdate parsed(0, {0x81});
  DaxSharedRef<MediaLibraryUpdateInfo> waiting = NewUpdate();
  ASSERT_EQ(parsed.StoreInto(*waiting), DAX_OK);
  Blob blob(IdentifierBytes({1, 2, 3}));
  {
    dax_iap_test::CountingWindow window(1);
    EXPECT_EQ(waiting->StorePlaylistTransfer(0x81, blob.blob), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(waiting->MediaPlaylists.Items[0].ItemIdentifiers.Count, 0u);
  EXPECT_EQ(waiting->PendingTransfers()[0], 0);
  EXPECT_TRUE(waiting->IsComplete());
}

// Content is matched by the persistent identifier and is accepted by a playlist that is marked
// pending. Playlist 0 has identifier 100 and waits for nothing, playlist 1 has 101 and is pending,
// so a content for 100 returns 1 and changes nothing.
TEST(MediaLibraryUpdateRecordTest, StorePlaylistContent) {
  const VelmoraIAPMediaItemView content_items[] = {ItemView(31, "a"), ItemView(32, "b"), ItemView(33, "c")};
  struct Case {
    const char* name;
    uint64_t content_id;
    uint64_t content_count;
    VelmoraError result;
    // Tells the loop below which playlist must have changed; the other one must look as it did
    // before the call.
    int filled;  // playlist index that got the items, -1 none
  };
  const Case kCases[] = {
      {"the pending playlist with that identifier", 101, 3, DAX_OK, 1},
      {"same identifier but not pending: ignored", 100, 3, 1, -1},
      {"no such identifier", 999, 3, 1, -1},
      {"an empty content completes the playlist", 101, 0, DAX_OK, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ParsedUpdate parsed(0, {0, 0xFF});
    DaxSharedRef<MediaLibraryUpdateInfo> update = NewUpdate();
    ASSERT_EQ(parsed.StoreInto(*update), DAX_OK);
    EXPECT_FALSE(update->IsComplete());
    VelmoraIAPMediaPlaylistView content = {};
    content.PersistentIdentifier = {1, c.content_id};
    content.MediaItems = {c.content_count, c.content_count ? content_items : nullptr};
    EXPECT_EQ(update->StorePlaylistContent(content), c.result);
    for (int i = 0; i < 2; ++i) {
      const VelmoraIAPMediaPlaylistView& view = update->MediaPlaylists.Items[i];
      if (i == c.filled) {
        EXPECT_FALSE(VelmoraIAPIsContentPending(view));
        // With count 0 the list must be plainly empty rather than pending. The marker, not the
        // number of items, decides whether a playlist still waits.
        ASSERT_EQ(view.MediaItems.Count, c.content_count);
        if (c.content_count) {
          EXPECT_STREQ(view.MediaItems.Items[2].Title.Value, "c");
        }
        EXPECT_EQ(update->OwnedPlaylists()[i].OwnedItems().length(), c.content_count);
      } else {
        EXPECT_EQ(VelmoraIAPIsContentPending(view), i == 1);
      }
    }
    EXPECT_EQ(update->IsComplete(), c.filled == 1);
  }

  // A playlist without identifier matches the content identifier all ones.
  ParsedUpdate parsed(0, {0xFF});
  // Absent, though its value is 5. The 5 must be ignored, and the identifier takes part in the
  // match as all ones.
  parsed.playlists[0].PersistentIdentifier = {0, 5};
  DaxSharedRef<MediaLibraryUpdateInfo> update = NewUpdate();
  ASSERT_EQ(parsed.StoreInto(*update), DAX_OK);
  VelmoraIAPMediaPlaylistView content = {};
  content.PersistentIdentifier = {1, ~uint64_t(0)};
  content.MediaItems = {1, content_items};
  EXPECT_EQ(update->StorePlaylistContent(content), DAX_OK);

  // A content whose items cannot be stored leaves the playlist pending.
  ParsedUpdate failing(0, {0xFF});
  DaxSharedRef<MediaLibraryUpdateInfo> target = NewUpdate();
  ASSERT_EQ(failing.StoreInto(*target), DAX_OK);
  content.PersistentIdentifier = {1, 100};
  content.MediaItems = {3, content_items};
  {
    dax_iap_test::CountingWindow window(1);
    // The opposite of a transfer without memory, which ends the waiting: here the playlist keeps
    // its marker, so the same content can be offered again, as the last line does with success.
    EXPECT_EQ(target->StorePlaylistContent(content), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_TRUE(VelmoraIAPIsContentPending(target->MediaPlaylists.Items[0]));
  EXPECT_EQ(target->StorePlaylistContent(content), DAX_OK);
}

// Splits off the part of an update that is ready to go out. Items, deletions, the reset flag and
// finished playlists move to the part; waiting playlists and the revision stay with the source.
// Progress 100 also stays while something waits, and the part says 99 instead.
TEST(MediaLibraryUpdateRecordTest, TakeNextPart) {
  struct Case {
    const char* name;
    std::vector<uint8_t> waiting;
    bool with_progress;
    uint8_t progress;
    bool include_pending;
    uint8_t part_progress_present;
    uint8_t part_progress;
    uint8_t source_progress_present;
    std::vector<uint64_t> part_playlists;
    std::vector<uint64_t> source_playlists;
  };
  // In the case with {0, 0x81, 0} and waiting ones listed, the part shows 100, 101 and 102 while
  // the source keeps 101, so 101 is in both. Progress 40 is simply moved, which leaves the source
  // without any.
  const Case kCases[] = {
      {"100 and one waiting playlist: the part says 99", {0x81}, true, 100, false, 1, 99, 1, {}, {100}},
      {"with the waiting playlists listed", {0, 0x81, 0}, true, 100, true, 1, 99, 1, {100, 101, 102}, {101}},
      {"progress 40 goes with the part", {0, 0xFF, 0}, true, 40, false, 1, 40, 0, {100, 102}, {101}},
      {"no progress", {0, 0}, false, 0, false, 0, 0, 0, {100, 101}, {}},
      {"waiting ones keep their order", {0x81, 0, 0xFF, 0, 0x82}, true, 100, false, 1, 99, 1, {101, 103},
       {100, 102, 104}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ParsedUpdate parsed(3, c.waiting, c.progress, c.with_progress);
    DaxSharedRef<MediaLibraryUpdateInfo> source = NewUpdate();
    ASSERT_EQ(parsed.StoreInto(*source), DAX_OK);
    DaxSharedRef<MediaLibraryUpdateInfo> part = NewUpdate();
    ASSERT_EQ(part->TakeNextPart(source, c.include_pending), DAX_OK);

    EXPECT_STREQ(part->MediaLibraryUniqueIdentifier.Value, "LIB-1");
    EXPECT_EQ(part->MediaLibraryRevision.Present, 0) << "the revision stays with the source";
    EXPECT_STREQ(source->MediaLibraryRevision.Value, "rev-9");
    EXPECT_EQ(part->MediaLibraryUpdateProgress.Present, c.part_progress_present);
    if (c.part_progress_present) {
      EXPECT_EQ(part->MediaLibraryUpdateProgress.Value, c.part_progress);
    }
    EXPECT_EQ(source->MediaLibraryUpdateProgress.Present, c.source_progress_present);
    EXPECT_EQ(part->MediaItems.Count, 3u);
    EXPECT_EQ(part->OwnedItems().length(), 3u);
    // Moved, not shared: if the items stayed in the source too, the next part would deliver them a
    // second time. The same goes for the deletions and the reset flag below.
    EXPECT_EQ(source->MediaItems.Count, 0u);
    EXPECT_EQ(source->MediaItems.Items, nullptr);
    EXPECT_EQ(part->MediaItemDeletePersistentIdentifiers.Count, 1u);
    EXPECT_EQ(source->MediaItemDeletePersistentIdentifiers.Count, 0u);
    EXPECT_EQ(part->MediaLibraryReset, 1);
    EXPECT_EQ(source->MediaLibraryReset, 0);
    EXPECT_EQ(part->PlayAllSongsCapable.Present, 1);
    EXPECT_EQ(source->PlayAllSongsCapable.Present, 0);

    ASSERT_EQ(part->MediaPlaylists.Count, c.part_playlists.size());
    ASSERT_EQ(part->PendingTransfers().length(), c.part_playlists.size());
    for (size_t i = 0; i < c.part_playlists.size(); ++i) {
      const VelmoraIAPMediaPlaylistView& view = part->MediaPlaylists.Items[i];
      EXPECT_EQ(view.PersistentIdentifier.Value, c.part_playlists[i]);
      EXPECT_STREQ(view.Name.Value, "playlist");
      // A waiting playlist that is merely listed has its entry cleared in the part, and the part
      // therefore counts as complete. The entry that a transfer has to match stays in the source.
      EXPECT_EQ(part->PendingTransfers()[i], 0);
      EXPECT_FALSE(VelmoraIAPIsContentPending(view)) << "a listed waiting playlist has empty lists";
    }
    ASSERT_EQ(source->MediaPlaylists.Count, c.source_playlists.size());
    ASSERT_EQ(source->PendingTransfers().length(), c.source_playlists.size());
    for (size_t i = 0; i < c.source_playlists.size(); ++i) {
      EXPECT_EQ(source->MediaPlaylists.Items[i].PersistentIdentifier.Value, c.source_playlists[i]);
      // Identifiers start at 100, so subtracting 100 gives the index into waiting. In the last
      // case the source keeps 100, 102 and 104, whose entries must read 0x81, 0 and 0x82; the
      // middle one is content pending, which has no transfer.
      uint8_t w = c.waiting[c.source_playlists[i] - 100];
      EXPECT_EQ(source->PendingTransfers()[i], w == 0xFF ? 0 : w);
      EXPECT_EQ(VelmoraIAPIsContentPending(source->MediaPlaylists.Items[i]), w == 0xFF);
    }
    EXPECT_TRUE(part->IsComplete());
  }
  DaxSharedRef<MediaLibraryUpdateInfo> update = NewUpdate();
  EXPECT_TRUE(update->IsComplete()) << "an update without playlists";
  // An empty reference is refused as an invalid argument.
  EXPECT_EQ(update->TakeNextPart(DaxSharedRef<MediaLibraryUpdateInfo>(), false), DAXERR_INVALID_ARG);
}

// Random sequences of StoreParsed, transfers, contents and splits, also with
// allocations failing: every playlist of the stored update ends up exactly
// once, either in a part or still in the stored update.
TEST(MediaLibraryUpdateRecordTest, SplitsUnderRandomSequencesLoseAndDuplicateNothing) {
  // A fixed seed, so a failing round comes back with the same sequence on the next run. The order
  // of the random() calls is part of that: adding one changes what follows it.
  std::mt19937 random(20261217);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Every third round runs without failures. In the others each allocation whose number is a
    // multiple of this value fails while the update is stored: round 1 gives 4, round 5 gives 8.
    uint64_t fail_every = round % 3 == 0 ? 0 : 3 + round % 7;
    size_t playlist_count = random() % 12;
    std::vector<uint8_t> waiting;
    for (size_t i = 0; i < playlist_count; ++i) {
      uint32_t kind = random() % 3;
      // Up to 11 playlists give transfer identifiers 0x80 to 0x8A. The steps below draw from 0x80
      // to 0x8B, so they hit waiting playlists often and miss sometimes.
      waiting.push_back(kind == 0 ? 0 : kind == 1 ? static_cast<uint8_t>(0x80 + i) : 0xFF);
    }
    ParsedUpdate parsed(random() % 3, waiting, 100, random() % 2);
    DaxSharedRef<MediaLibraryUpdateInfo> stored = NewUpdate();
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(0, fail_every);
      err = parsed.StoreInto(*stored);
    }
    if (err) {
      EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
      EXPECT_EQ(stored->OwnedItems().length(), stored->MediaItems.Count);
      EXPECT_EQ(stored->OwnedPlaylists().length(), stored->MediaPlaylists.Count);
      continue;  // the decoder drops such a record
    }
    // ParsedUpdate got progress 100 above, so presence alone tells that the value is 100.
    bool had_progress_100 = stored->MediaLibraryUpdateProgress.Present;
    std::map<uint64_t, int> seen;  // playlist id -> times it moved out into a part
    std::vector<DaxSharedRef<MediaLibraryUpdateInfo>> parts;
    for (int step = 0; step < 12; ++step) {
      uint32_t op = random() % 4;
      // Created before the window opens, so the injected failures hit the operation under test and
      // not its input.
      Blob blob(IdentifierBytes({random(), random()}));
      // In rounds that inject failures, one allocation of the step fails, or
      // every first, second, ... of them.
      uint64_t fail_at = fail_every ? random() % 8 + 1 : 0;
      dax_iap_test::CountingWindow window(fail_at, fail_every && random() % 2 ? random() % 3 + 1 : 0);
      if (op == 0) {
        stored->StorePlaylistTransfer(static_cast<int32_t>(0x80 + random() % 12), blob.blob);
      } else if (op == 1) {
        VelmoraIAPMediaItemView item = ItemView(7, "content");
        VelmoraIAPMediaPlaylistView content = {};
        content.PersistentIdentifier = {1, 100 + random() % 12};
        content.MediaItems = {1, &item};
        stored->StorePlaylistContent(content);
      } else {
        // Notes who is waiting before the split. A listed waiting playlist appears in the part and
        // stays in the source, and without this set it would be mistaken for one that was sent
        // twice.
        std::set<uint64_t> waiting_now;
        for (uint32_t i = 0; i < stored->OwnedPlaylists().length(); ++i) {
          const VelmoraIAPMediaPlaylist& p = stored->OwnedPlaylists()[i];
          if (stored->PendingTransfers()[i] != 0 || VelmoraIAPIsContentPending(p)) {
            waiting_now.insert(p.PersistentIdentifier.Value);
          }
        }
        DaxSharedRef<MediaLibraryUpdateInfo> part;
        // No part was made, so the stored update is as it was and the checks below have nothing
        // new to look at.
        if (DaxSharedRef<MediaLibraryUpdateInfo>::Make(&part) != DAX_OK) continue;
        // The result is not looked at, because a split may fail here for lack of memory. Whatever
        // it returns, the invariants below and the final tally have to hold.
        part->TakeNextPart(stored, op == 3);
        for (uint32_t i = 0; i < part->MediaPlaylists.Count; ++i) {
          uint64_t id = part->MediaPlaylists.Items[i].PersistentIdentifier.Value;
          if (!waiting_now.count(id)) ++seen[id];  // moved out, not only listed
        }
        parts.push_back(part);
      }
      // Looks at the stored update and the newest part after each step. While there is no part
      // yet, the stored update simply stands in for it.
      for (const MediaLibraryUpdateInfo* u : {stored.get(), parts.empty() ? stored.get() : parts.back().get()}) {
        ASSERT_EQ(u->OwnedItems().length(), u->MediaItems.Count);
        ASSERT_EQ(u->OwnedPlaylists().length(), u->MediaPlaylists.Count);
        ASSERT_EQ(u->PendingTransfers().length(), u->OwnedPlaylists().length()) << "pending parallel to playlists";
        for (uint32_t i = 0; i < u->OwnedPlaylists().length(); ++i) {
          ASSERT_EQ(u->MediaPlaylists.Items[i].PersistentIdentifier.Value,
                    u->OwnedPlaylists()[i].PersistentIdentifier.Value);
          // Compares addresses: the public views must follow the owned playlists when these move
          // between arrays or get new identifiers, or they would point at old storage.
          ASSERT_EQ(u->MediaPlaylists.Items[i].ItemIdentifiers.Items, u->OwnedPlaylists()[i].ItemIdentifiers.Items);
        }
      }
    }
    // Last part: the stored update itself.
    std::set<uint64_t> remaining;
    for (uint32_t i = 0; i < stored->MediaPlaylists.Count; ++i) {
      // insert reports false for an identifier that is already there, so this also catches a
      // playlist that the stored update holds twice.
      EXPECT_TRUE(remaining.insert(stored->MediaPlaylists.Items[i].PersistentIdentifier.Value).second);
    }
    for (const DaxSharedRef<MediaLibraryUpdateInfo>& part : parts) {
      // Progress 100 tells the receiver that nothing more follows. The stored update itself is the
      // last part here, so no part split off earlier may carry it.
      EXPECT_TRUE(!part->MediaLibraryUpdateProgress.Present || part->MediaLibraryUpdateProgress.Value != 100)
          << "100 only with the last part";
    }
    for (const auto& entry : seen) {
      EXPECT_EQ(entry.second, 1) << "playlist " << entry.first << " went out more than once";
      EXPECT_EQ(remaining.count(entry.first), 0u) << "playlist " << entry.first << " both sent and kept";
    }
    for (size_t i = 0; i < playlist_count; ++i) {
      uint64_t id = 100 + i;
      // Together with the checks above, this places each playlist in exactly one spot: sent in one
      // part or still in the stored update.
      EXPECT_TRUE(seen.count(id) || remaining.count(id)) << "playlist " << id << " lost";
    }
    if (had_progress_100) {
      EXPECT_EQ(stored->MediaLibraryUpdateProgress.Present, 1);
      EXPECT_EQ(stored->MediaLibraryUpdateProgress.Value, 100);
    }
  }
}

// Checks the growth steps at small sizes, that added items own their texts, and that an Add
// without memory leaves the list as it was.
TEST(MediaItemListTest, AddCopiesWithGranularity64AndFailsWithoutChange) {
  DaxIAP2MediaItemList list;
  VelmoraIAPMediaItemView view = ItemView(1, "first");
  ASSERT_EQ(list.Add(&view), DAX_OK);
  EXPECT_EQ(list.Items().capacity(), 1u) << "a first element rounds up to a power of two";
  for (uint64_t i = 2; i <= 65; ++i) {
    view.PersistentIdentifier.Value = i;
    ASSERT_EQ(list.Add(&view), DAX_OK);
  }
  // The capacity goes 1, 2, 4 and on to 64; the 65th item doubles that to 128, which is already a
  // multiple of 64.
  EXPECT_EQ(list.Items().capacity(), 128u) << "the next multiple of 64";
  EXPECT_EQ(list.Items()[64].PersistentIdentifier.Value, 65u);
  EXPECT_NE(list.Items()[0].Title.Value, view.Title.Value);
  EXPECT_EQ(list.Add(nullptr), DAXERR_INVALID_ARG);

  DaxIAP2MediaItemList small;
  small.SetGranularity(0);  // taken as 1
  ASSERT_EQ(small.Add(&view), DAX_OK);
  // Adding to the full list of one needs more than one allocation. Whichever of the first two
  // fails, the length must stay 1.
  for (uint64_t n = 1; n <= 2; ++n) {
    dax_iap_test::CountingWindow window(n);
    EXPECT_EQ(small.Add(&view), DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(small.Items().length(), 1u) << "no half-copied item";
  }
  ASSERT_EQ(small.Add(&view), DAX_OK);
  EXPECT_EQ(small.Items().capacity(), 2u) << "a full list of one doubles";
}

// A client adds a long listing one item at a time: the list doubles when
// full (rounded by its granularity), so filling it allocates a handful of
// times rather than once per step, and keeps every item in order.
TEST(MediaItemListTest, LongListingsGrowByDoubling) {
  struct Case {
    uint64_t granularity;
    uint32_t items;
    uint64_t allocations;
    uint32_t capacity;
  };
  // With granularity 64 and 129 items the list allocates 1, 2, 4, 8, 16, 32, 64, 128 and 256,
  // which is nine times. With granularity 100 the doubling of 64 gives 128, which is rounded up to
  // 200, and from there each doubling is already a multiple of 100.
  const Case cases[] = {
      {64, 100000, 18, 131072},  // powers of two to 64, then doublings; by the step: 1,569
      {64, 129, 9, 256},         // by the step: 9 as well, but a capacity of 192
      {1, 1000, 11, 1024},       // by the step: 1,000
      {100, 1000, 11, 1600},     // 1 to 64, then 200, 400, 800, 1600
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "granularity " << c.granularity << ", " << c.items << " items");
    DaxIAP2MediaItemList list;
    list.SetGranularity(c.granularity);
    VelmoraIAPMediaItemView bare = {};  // no texts: every allocation is the list's
    uint64_t allocations = 0;
    {
      dax_iap_test::CountingWindow window;
      for (uint32_t i = 0; i < c.items; ++i) {
        bare.PersistentIdentifier = {1, 1000 + i};
        ASSERT_EQ(list.Add(&bare), DAX_OK);
      }
      allocations = window.Count();
    }
    EXPECT_EQ(allocations, c.allocations);
    EXPECT_EQ(list.Items().capacity(), c.capacity);
    ASSERT_EQ(list.Items().length(), c.items);
    // Growing moves the items to new storage several times, so each one is checked for its place
    // and not just the total.
    for (uint32_t i = 0; i < c.items; ++i) ASSERT_EQ(list.Items()[i].PersistentIdentifier.Value, 1000u + i);
  }
}

// A doubling that finds no memory falls back to the step, so the list holds
// what it held before; when the step finds none either, the item fails
// with 12 and the list stays as it was.
TEST(MediaItemListTest, AFailedDoublingFallsBackToTheStep) {
  struct Case {
    // The first number fails one allocation by its position, the second fails each multiple of it;
    // 0 switches either off. {1, 0} hits the doubling alone, {0, 1} hits the fallback as well.
    uint64_t fail_at, fail_every;
    VelmoraError result;
    uint32_t length, capacity;
  };
  const Case cases[] = {
      {1, 0, DAX_OK, 129, 192},                // the doubling fails, the step to 192 holds it
      {0, 1, DAXERR_OUT_OF_MEMORY, 128, 128},  // no memory at all
      {0, 0, DAX_OK, 129, 256},                // the doubling itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fail at " << c.fail_at << ", every " << c.fail_every);
    DaxIAP2MediaItemList list;
    VelmoraIAPMediaItemView bare = {};
    // 128 items fill the capacity exactly, so the next Add has to grow. Doubling asks for 256; the
    // step of 64 asks for 128 + 64 = 192.
    for (uint32_t i = 0; i < 128; ++i) {
      bare.PersistentIdentifier = {1, i};
      ASSERT_EQ(list.Add(&bare), DAX_OK);
    }
    ASSERT_EQ(list.Items().capacity(), 128u);
    bare.PersistentIdentifier = {1, 128};
    {
      dax_iap_test::CountingWindow window(c.fail_at, c.fail_every);
      EXPECT_EQ(list.Add(&bare), c.result);
    }
    EXPECT_EQ(list.Items().length(), c.length);
    EXPECT_EQ(list.Items().capacity(), c.capacity);
    // Runs in the failing case too: the 128 items from before must still be there and in order
    // when the new one was refused.
    for (uint32_t i = 0; i < list.Items().length(); ++i) ASSERT_EQ(list.Items()[i].PersistentIdentifier.Value, i);
  }
}

}  // namespace
