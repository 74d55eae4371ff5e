// Browsing an open iAP2 device against a media-library client with a fixed
// data set: the fixed folders, the category and collection listings with
// their "all" entries and pages, the queries they send, the playback
// queue, the MMID mode, and the unique identifiers of an MMID list.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxMetaNames.h"
#include "iap2_browse_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Runs Browse on a device opened by the rig and compares the resulting pool, flattened to text
// lines of the form KEY[entry]=value, with lists put together by small helpers. Entry 0 carries
// the folder's own keys and entries from 1 its children, numbered by their position in the whole
// folder, not in the page. The client's data has to be filled in before the first Browse, and it
// records the queries it gets until a test takes them. The later tests check the identifier list
// directly, without a device, and finally browse from several threads at once.
const uint32_t kFolder = 0x34A00662 | 0x50000;  // Wi-Fi transport bits
const uint32_t kTrack = 0x34A00521 | 0x50000;
// Type of the entry that opens an expansion; with the transport bits it becomes 0x34A50E62, where
// an ordinary folder has 0x34A50662.
const uint32_t kAll = 0x34A00E62 | 0x50000;
const uint32_t kRadio = 0x34A00430 | 0x50000;
// Folder children are expected under this prefix, while track children use the iaptrack scheme for
// the same device.
const char* const kDev = "iap://wifi://phone?";


/// Browse of the device's URL with query into a new pool: the result and
/// the pool's lines.
struct Listing {
  VelmoraError result;
  std::vector<std::string> lines;
  IDaxPool* pool = nullptr;
  // Releases the pool even when an ASSERT leaves the test early. Pass a Listing by pointer, since
  // a copy would release the same pool a second time.
  ~Listing() {
    if (pool) pool->Release();
  }
};
// Makes the pool first, so Browse fills an existing one; tests that pass a null pool get one made
// by Browse. The last argument is the identifier that travels with the client's queries, 0 here.
void BrowseUrl(DaxIAP2Device& d, const std::string& url, Listing* out) {
  DaxCreatePool(&out->pool);
  out->result = d.Browse(url.c_str(), &out->pool, 0);
  // Read whatever the result was, because the refusal rows also compare what a failed Browse left
  // in the pool.
  out->lines = BrowseLines(out->pool);
}

// Builds one expected line: L("VFS_NAME", 1, "Rock") gives "VFS_NAME[1]=Rock", the form
// BrowseLines produces.
std::string L(const char* key, uint32_t entry, const std::string& value) {
  return std::string(key) + "[" + std::to_string(entry) + "]=" + value;
}
std::string L(const char* key, uint32_t entry, uint64_t value) { return L(key, entry, std::to_string(value)); }
// The four lines of a folder child, in the order Browse writes them. The comparisons are between
// whole vectors, so a changed order fails as much as a changed value.
std::vector<std::string> Child(uint32_t e, const std::string& path, const std::string& name, const char* group,
                               uint32_t type) {
  return {L("VFS_PATH", e, path), L("VFS_NAME", e, name), L("VFS_GROUP_NAME", e, group), L("VFS_TYPE", e, type)};
}
// As Child, with the track's identifier between the group name and the type.
std::vector<std::string> TrackChild(uint32_t e, const std::string& path, const std::string& name, const char* group,
                                    uint64_t uid, uint32_t type = kTrack) {
  return {L("VFS_PATH", e, path), L("VFS_NAME", e, name), L("VFS_GROUP_NAME", e, group), L("VFS_IAP_UID", e, uid),
          L("VFS_TYPE", e, type)};
}
// The closing keys of a listing, at entry 0: the position it starts at, the children written and
// the folder's full size. Close(7, 2, 8) is a page from position 7 that holds the last two of
// eight.
std::vector<std::string> Close(uint32_t index, uint32_t count, uint32_t total) {
  return {L("VFS_INDEX", 0, index), L("VFS_COUNT", 0, count), L("VFS_TOTAL", 0, total)};
}
std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// gtest builds a new fixture for each test, so queues, queries and client errors set by one test
// do not reach the next.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FillBrowseData(rig.client);
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check the
    // device again.
    ASSERT_EQ(rig.created, DAX_OK);
  }
  Iap2BrowseRig rig;
};

// Whole listings against the data set, one row each.
TEST_F(BrowseTest, ListingsOfTheDataSet) {
  // Shared by three rows: no index, index=1 and ctx=2 have to give the same listing.
  const auto genres = Cat({Child(1, std::string(kDev) + "pid=1&ctx=1&cid=901&ctype=4&lib=LOCAL-1", "Rock", "Genres", kFolder),
                           Child(2, std::string(kDev) + "pid=1&ctx=1&cid=902&ctype=4&lib=LOCAL-1", "Jazz", "Genres", kFolder),
                           Child(3, std::string(kDev) + "pid=1&ctx=1&cid=903&ctype=4&lib=LOCAL-1", "Talk", "Genres", kFolder),
                           Close(1, 3, 3)});
  // With expand=All the extra entry takes position 1, the three genres move to 2 to 4 and the
  // total becomes 4. A page limits the count but not the total: count=3 over five artists closes
  // with 1, 3, 5. An unknown pid such as 7 succeeds with no lines at all, not even the closing
  // keys.
  const struct {
    const char* query;
    std::vector<std::string> lines;
  } kRows[] = {
      {"pid=1&ctx=1&ctype=4", genres},
      {"pid=1&ctx=1&ctype=4&index=1", genres},
      {"pid=1&ctx=2&ctype=4", genres},
      {"pid=1&ctx=1&ctype=4&expand=All",
       Cat({Child(1, std::string(kDev) + "pid=1&ctx=1&ctype=4&expand=All&expand_type=0&do_expand=1&lib=LOCAL-1", "All",
                  "Genres", kAll),
            Child(2, std::string(kDev) + "pid=1&ctx=1&cid=901&ctype=4&lib=LOCAL-1&expand=All&expand_type=0", "Rock",
                  "Genres", kFolder),
            Child(3, std::string(kDev) + "pid=1&ctx=1&cid=902&ctype=4&lib=LOCAL-1&expand=All&expand_type=0", "Jazz",
                  "Genres", kFolder),
            Child(4, std::string(kDev) + "pid=1&ctx=1&cid=903&ctype=4&lib=LOCAL-1&expand=All&expand_type=0", "Talk",
                  "Genres", kFolder),
            Close(1, 4, 4)})},
      // The artist choice: an album artist stands in for the artist.
      {"pid=1&ctx=1&ctype=1&count=3",
       Cat({Child(1, std::string(kDev) + "pid=1&ctx=1&cid=301&ctype=1&lib=LOCAL-1", "Ann", "Artists", kFolder),
            Child(2, std::string(kDev) + "pid=1&ctx=1&cid=351&ctype=3&lib=LOCAL-1", "Various", "Artists", kFolder),
            Child(3, std::string(kDev) + "pid=1&ctx=1&cid=302&ctype=1&lib=LOCAL-1", "Bob", "Artists", kFolder),
            Close(1, 3, 5)})},
      {"pid=1&ctx=1&ctype=4&cid=901",
       Cat({Child(1, std::string(kDev) + "pid=1&ctx=1&cid=301&ctype=1&genreCID=901&lib=LOCAL-1", "Ann", "Artists",
                  kFolder),
            Child(2, std::string(kDev) + "pid=1&ctx=1&cid=351&ctype=3&genreCID=901&lib=LOCAL-1", "Various", "Artists",
                  kFolder),
            Close(1, 2, 2)})},
      {"pid=1&ctx=1&ctype=1&cid=302",
       Cat({Child(1, std::string(kDev) + "pid=1&ctx=1&cid=502&ctype=2&artistCID=302&lib=LOCAL-1", "Second", "Albums",
                  kFolder),
            Close(1, 1, 1)})},
      {"pid=1&ctx=1&ctype=2&cid=502",
       Cat({TrackChild(1, "iaptrack://wifi://phone?cid=502&ctype=2&uid=103&lib=LOCAL-1", "Gamma", "Tracks", 103),
            TrackChild(2, "iaptrack://wifi://phone?cid=502&ctype=2&uid=12345&lib=LOCAL-1", "12345", "Tracks", 12345),
            Close(1, 2, 2)})},
      {"pid=1&ctx=1&ctype=0",
       Cat({{L("VFS_IAP_UID", 1, uint64_t{701})},
            Child(1, std::string(kDev) + "pid=1&ctx=1&cid=701&ctype=0&lib=LOCAL-1", "Mix", "Playlists", kFolder),
            Close(1, 1, 1)})},
      // A title that is the identifier in decimal: only the identifier is known.
      {"pid=1&ctx=1&ctype=0&cid=701",
       {L("VFS_PATH", 1, "iaptrack://wifi://phone?cid=701&ctype=0&uid=103&cindex=1&lib=LOCAL-1"),
        L("VFS_NAME", 1, "Gamma"), L("VFS_IAP_FLAGS", 1, uint64_t{0}), L("VFS_GROUP_NAME", 1, "Tracks"),
        L("VFS_IAP_UID", 1, uint64_t{103}), L("VFS_TYPE", 1, kTrack),
        L("VFS_PATH", 2, "iaptrack://wifi://phone?cid=701&ctype=0&uid=12345&cindex=2&lib=LOCAL-1"),
        L("VFS_NAME", 2, "12345"), L("VFS_IAP_FLAGS", 2, uint64_t{0x100000}), L("VFS_GROUP_NAME", 2, "Tracks"),
        L("VFS_IAP_UID", 2, uint64_t{12345}), L("VFS_TYPE", 2, kTrack),
        L("VFS_PATH", 3, "iaptrack://wifi://phone?cid=701&ctype=0&uid=101&cindex=3&lib=LOCAL-1"),
        L("VFS_NAME", 3, "Alpha"), L("VFS_IAP_FLAGS", 3, uint64_t{0}), L("VFS_GROUP_NAME", 3, "Tracks"),
        L("VFS_IAP_UID", 3, uint64_t{101}), L("VFS_TYPE", 3, kTrack), L("VFS_INDEX", 0, uint64_t{1}),
        L("VFS_COUNT", 0, uint64_t{3}), L("VFS_TOTAL", 0, uint64_t{3})}},
      {"pid=1&ctx=1&ctype=11",
       Cat({TrackChild(1, "iaptrack://wifi://phone?uid=107&radio=1&lib=R-2", "Station", "iTunes Radio", 107, kRadio),
            Close(1, 1, 1)})},
      {"pid=1&ctx=1&ctype=8",
       Cat({Child(1, std::string(kDev) + "pid=1&ctx=1&cid=503&ctype=2&podcast=1&lib=LOCAL-1", "Pod", "Podcasts",
                  kFolder),
            Close(1, 1, 1)})},
      {"pid=1&ctx=1&ctype=9",
       Cat({TrackChild(1, "iaptrack://wifi://phone?uid=106&genius=1&lib=LOCAL-1", "Genius One", "Genius Mixes", 106),
            Close(1, 1, 1)})},
      {"pid=1&ctx=1&ctype=6&index=7",
       Cat({TrackChild(7, "iaptrack://wifi://phone?uid=107&lib=LOCAL-1", "Station", "Tracks", 107),
            TrackChild(8, "iaptrack://wifi://phone?uid=12345&lib=LOCAL-1", "12345", "Tracks", 12345),
            Close(7, 2, 8)})},
      // The expansion of an artist: every track of the filtered set.
      {"pid=1&ctx=1&ctype=1&do_expand=1&genreCID=902",
       Cat({TrackChild(1, "iaptrack://wifi://phone?uid=103&lib=LOCAL-1", "Gamma", "Tracks", 103),
            TrackChild(2, "iaptrack://wifi://phone?uid=12345&lib=LOCAL-1", "12345", "Tracks", 12345),
            Close(1, 2, 2)})},
      {"pid=1", Cat({{L("VFS_PATH", 1, std::string(kDev) + "pid=1&ctx=1&lib=LOCAL-1"), L("VFS_NAME", 1, "Audio"),
                      L("VFS_TYPE", 1, kFolder)},
                     Close(1, 1, 1)})},
      {"pid=1&expand=Every&expand_type=1",
       Cat({{L("VFS_PATH", 1, std::string(kDev) + "pid=1&ctx=1&lib=LOCAL-1&expand=Every&expand_type=1"),
             L("VFS_NAME", 1, "Audio"), L("VFS_TYPE", 1, kFolder)},
            Close(1, 1, 1)})},
      {"pid=7", {}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.query);
    Listing l;
    BrowseUrl(rig.iap2, std::string(kDev) + row.query, &l);
    EXPECT_EQ(l.result, DAX_OK);
    // Lines that are missing, added or out of place all show up here, as the full vectors are
    // compared.
    EXPECT_EQ(l.lines, row.lines);
  }
}

// What each listing asks the client for.
TEST_F(BrowseTest, QueriesOfTheListings) {
  // Turns a query into one line of text, so a row can state it in full and a mismatch prints
  // readably.
  auto text = [](const VelmoraIAPCollectionListingRequest& q) {
    std::string s = "kind " + std::to_string(q.Kind);
    // The names follow the index order of CollectionIdentifiers; swapping two would hide a filter
    // put in the wrong slot.
    const char* slots[] = {"playlist", "artist", "album", "albumartist", "genre", "composer"};
    // Slots that are not present are left out, so a filter the listing should not have sent makes
    // the text differ.
    for (int i = 0; i < 6; ++i)
      if (q.CollectionIdentifiers[i].Present)
        s += std::string(" ") + slots[i] + "=" + std::to_string(q.CollectionIdentifiers[i].Value);
    char props[32];
    snprintf(props, sizeof props, "0x%llx", static_cast<unsigned long long>(q.Options));
    return s + " order " + std::to_string(q.ListingMode) + " start " + std::to_string(q.StartIndex) + " limit " +
           std::to_string(q.Limit) + " props " + props + " id " + std::to_string(q.QueryIdentifier);
  };
  // Positions in the URL count from 1 and in the query from 0, and the "all" entry uses up one:
  // index=11 starts at 10 without it and at 9 with it, and a first page of 10 asks for 9 items.
  // 4294967295 stands for no limit. In the MMID rows the genre listing goes back to start 0, while
  // the track listing keeps its page start, 2 for index=3. A playlist's cid drops the other
  // filters, such as genreCID=3.
  const struct {
    const char* query;
    const char* asked;
  } kRows[] = {
      {"ctype=4&expand=All&index=1&count=10", "kind 4 order 0 start 0 limit 9 props 0x18000 id 7"},
      {"ctype=4&expand=All&index=11&count=10", "kind 4 order 0 start 9 limit 10 props 0x18000 id 7"},
      {"ctype=4&index=11&count=10", "kind 4 order 0 start 10 limit 10 props 0x18000 id 7"},
      // MMID mode: every item from 0, identifiers only, whatever the page.
      {"ctype=4&expand=All&index=5&mmids=77", "kind 4 order 0 start 0 limit 4294967295 props 0x8000 id 7"},
      {"ctype=6&index=3&count=2&mmids=77", "kind 6 order 0 start 2 limit 4294967295 props 0x1 id 7"},
      {"ctype=2&do_expand=1&genreCID=9&composerCID=4",
       "kind 6 genre=9 composer=4 order 0 start 0 limit 4294967295 props 0x3 id 7"},
      {"ctype=2&cid=501", "kind 6 album=501 order 1 start 0 limit 4294967295 props 0x3 id 7"},
      {"ctype=2&cid=503&podcast=1", "kind 6 album=503 order 0 start 0 limit 4294967295 props 0x3 id 7"},
      {"ctype=0&cid=701&genreCID=3", "kind 6 playlist=701 order 2 start 0 limit 4294967295 props 0x3 id 7"},
      {"ctype=1&artistCID=7&do_expand=1", "kind 6 artist=7 order 0 start 0 limit 4294967295 props 0x3 id 7"},
      {"ctype=1&cid=301", "kind 2 artist=301 order 0 start 0 limit 4294967295 props 0x60 id 7"},
      {"ctype=3&cid=351&genreCID=901",
       "kind 2 albumartist=351 genre=901 order 0 start 0 limit 4294967295 props 0x60 id 7"},
      {"ctype=3&genreCID=901", "kind 1 genre=901 order 0 start 0 limit 4294967295 props 0x7800 id 7"},
      {"ctype=5&cid=801", "kind 2 composer=801 order 0 start 0 limit 4294967295 props 0x60 id 7"},
      {"ctype=2&artistCID=1&albumartistCID=2", "kind 2 artist=1 albumartist=2 order 0 start 0 limit 4294967295 props 0x60 id 7"},
      {"ctype=7", "kind 7 order 0 start 0 limit 4294967295 props 0x60 id 7"},
      {"ctype=11&count=5", "kind 11 order 0 start 0 limit 5 props 0x3 id 7"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.query);
    // Left null on purpose: Browse has to make the pool itself, and the caller then releases it.
    IDaxPool* pool = nullptr;
    ASSERT_EQ(rig.iap2.Browse((std::string(kDev) + "pid=1&ctx=1&" + row.query).c_str(), &pool, 7), DAX_OK);
    pool->Release();
    // Taking the queries also empties the client's record, so the next row sees its own queries
    // alone.
    auto asked = rig.client.TakeQueries();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(text(asked[0]), row.asked);
  }
}

// Results other than a listing, the line each logs, and what the pool holds.
TEST_F(BrowseTest, RefusalsAndErrors) {
  // The queries column tells a refusal from a passed-on error: 0 means the URL was turned down
  // before the client was asked, 1 that the client's 55 came back as the result. The hierarchy
  // also stops at its first failing query. For ctype=12 the update counter is already in the pool
  // when the type is refused.
  const struct {
    const char* query;
    VelmoraError client;
    VelmoraError result;
    // Null where the row makes no statement about the log.
    const char* line;
    std::vector<std::string> lines;
    size_t queries;
  } kRows[] = {
      {"pid=1&ctx=1&ctype=4&genreCID=5", DAX_OK, DAXERR_INVALID_ARG, "BrowseGenres: Invalid CIDs set", {}, 0},
      {"pid=1&ctx=1&ctype=4&cid=9&artistCID=5", DAX_OK, DAXERR_INVALID_ARG, "BrowseGenres: Invalid CIDs set", {}, 0},
      {"pid=1&ctx=1&ctype=5&composerCID=1", DAX_OK, DAXERR_INVALID_ARG, "BrowseComposers: Invalid CIDs set", {}, 0},
      {"pid=1&ctx=1&ctype=1&albumartistCID=1", DAX_OK, DAXERR_INVALID_ARG, "BrowseArtists: Invalid CIDs set", {}, 0},
      {"pid=1&ctx=1&ctype=9&genreCID=1", DAX_OK, DAXERR_INVALID_ARG, "BrowseGeniusMixes: Invalid CIDs set", {}, 0},
      {"pid=1&ctx=1&ctype=6&cid=5", DAX_OK, DAXERR_INVALID_ARG, "BrowseTracks: Called without valid CID", {}, 0},
      {"pid=1&ctx=1&ctype=10&cid=5", DAX_OK, DAXERR_INVALID_ARG, "BrowseITunesU: Called without valid CID", {}, 0},
      {"pid=1&ctx=1&ctype=12&mmids=3", DAX_OK, DAXERR_INVALID_ARG, "Unknown collection type detected: 12",
       {"VFS_UPNP_UPDATEID[0]=0"}, 0},
      {"pid=1&ctx=2", DAX_OK, DAXERR_INVALID_ARG, nullptr, {}, 0},
      {"pid=1&ctx=1&ctype=4", 55, 55, "BrowseGenres: GetCollectionListing returned", {}, 1},
      {"pid=1&ctx=1", 55, 55, "BrowseHierarchy: GetCollectionListing returned", {}, 1},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.query);
    // Set for every row, DAX_OK included, so that a 55 from one row cannot leak into the next.
    rig.client.listing_result = row.client;
    LogCapture log;
    Listing l;
    BrowseUrl(rig.iap2, std::string(kDev) + row.query, &l);
    EXPECT_EQ(l.result, row.result);
    EXPECT_EQ(l.lines, row.lines);
    if (row.line) {
      EXPECT_EQ(log.Count(row.line), 1u);
    }
    EXPECT_EQ(rig.client.TakeQueries().size(), row.queries);
  }
  // The device stays usable.
  rig.client.listing_result = DAX_OK;
  Listing after;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=4", &after);
  EXPECT_EQ(after.result, DAX_OK);
  // Three genres with four lines each, plus the three closing keys.
  EXPECT_EQ(after.lines.size(), 15u);
  // No URL at all.
  IDaxPool* none = nullptr;
  EXPECT_EQ(rig.iap2.Browse(nullptr, &none, 0), DAXERR_INVALID_ARG);
}

// The category hierarchy: only categories with items, never the album
// artists; in MMID mode the children all the same, and ctype + 1 each.
TEST_F(BrowseTest, HierarchyListsTheCategoriesWithItems) {
  // The hierarchy's children have neither a group name nor an identifier, so their lines are built
  // by hand instead of with Child.
  Listing l;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&expand=All", &l);
  ASSERT_EQ(l.result, DAX_OK);
  const char* names[] = {"Playlists", "Artists",  "Albums",     "Genres",      "Composers",
                         "Tracks",    "Audiobooks", "Podcasts", "Genius Mixes", "iTunes Radio"};
  // Runs parallel to names: the i-th number is the ctype of the i-th name. 3 and 10 are missing
  // from it, as neither appears among the children.
  const int ctypes[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 11};
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < 10; ++i) {
    std::string path = std::string(kDev) + "pid=1&ctx=1&ctype=" + std::to_string(ctypes[i]);
    // Of the ten children, Tracks alone names a library.
    if (ctypes[i] == 6) path += "&lib=LOCAL-1";
    // The expand text is handed down just to the children with ctype 1 to 5; Playlists and the
    // children from Tracks on do not get it.
    if (ctypes[i] >= 1 && ctypes[i] <= 5) path += "&expand=All&expand_type=0";
    expected.push_back(L("VFS_PATH", i + 1, path));
    expected.push_back(L("VFS_NAME", i + 1, names[i]));
    expected.push_back(L("VFS_TYPE", i + 1, kFolder));
  }
  auto closing = Close(1, 10, 10);
  expected.insert(expected.end(), closing.begin(), closing.end());
  EXPECT_EQ(l.lines, expected);
  auto asked = rig.client.TakeQueries();
  // Eleven categories asked for ten children: one of those asked yields no child, and kind 3 is
  // not asked at all.
  ASSERT_EQ(asked.size(), 11u);
  for (const auto& q : asked) {
    EXPECT_NE(q.Kind, 3u);
    // Each of these queries is a probe that asks for a single item without any properties, so
    // finding out which categories to list stays cheap.
    EXPECT_EQ(q.StartIndex, 1u);
    EXPECT_EQ(q.Limit, 1u);
    EXPECT_EQ(q.Options, 0u);
  }

  Listing mmid;
  // The counter stands at 0 here, so 4 is a stale value and selects the MMID mode.
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&mmids=4", &mmid);
  ASSERT_EQ(mmid.result, DAX_OK);
  std::vector<uint64_t> values;
  ASSERT_TRUE(BrowseMmids(mmid.pool, &values));
  // The identifiers are ctype + 1, which keeps them above 0: Playlists, ctype 0, gives 1 and
  // iTunes Radio, ctype 11, gives 12.
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 2, 3, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ(std::count_if(mmid.lines.begin(), mmid.lines.end(),
                          [](const std::string& s) { return s.rfind("VFS_PATH", 0) == 0; }),
            10);
  auto tail = std::vector<std::string>(mmid.lines.end() - 3, mmid.lines.end());
  // The count is 0 although ten children were written: in this mode the hierarchy does not count
  // them.
  EXPECT_EQ(tail, Close(1, 0, 10));
  EXPECT_EQ(mmid.lines.front(), "VFS_UPNP_UPDATEID[0]=0");
}

// "mmids" equal to the update counter: a normal page; another value: the
// MMID mode, no children, the folder's total. Both carry the counter.
TEST_F(BrowseTest, MmidCheckChoosesTheMode) {
  // No update has reached this device, so its counter is 0: mmids=0 matches and mmids=4 does not.
  Listing same, stale;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=6&mmids=0", &same);
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=6&mmids=4&index=3", &stale);
  ASSERT_EQ(same.result, DAX_OK);
  ASSERT_EQ(stale.result, DAX_OK);
  EXPECT_EQ(same.lines.front(), "VFS_UPNP_UPDATEID[0]=0");
  // The counter line, eight tracks of five lines each and the three closing keys, 44 lines in all.
  EXPECT_EQ(same.lines.size(), 1u + 8 * 5 + 3);
  EXPECT_EQ(stale.lines, (std::vector<std::string>{"VFS_UPNP_UPDATEID[0]=0", "VFS_UPNP_MMID[0]=<8 bytes>",
                                                   L("VFS_INDEX", 0, uint64_t{3}), L("VFS_COUNT", 0, uint64_t{0}),
                                                   L("VFS_TOTAL", 0, uint64_t{8})}));
  std::vector<uint64_t> values;
  ASSERT_TRUE(BrowseMmids(stale.pool, &values));
  // All tracks ask from the page start in MMID mode.
  EXPECT_EQ(values, (std::vector<uint64_t>{103, 104, 105, 106, 107, 12345}));

  // The "all" entry stands as 1 in the list of a listing that offers one.
  Listing genres;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=4&expand=All&mmids=9&index=3", &genres);
  ASSERT_TRUE(BrowseMmids(genres.pool, &values));
  // Unlike the tracks, the genres ignore index=3 here and list everything from the start.
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 901, 902, 903}));
  // The index is echoed as asked, and the total of 4 includes the "all" entry.
  EXPECT_EQ(std::vector<std::string>(genres.lines.end() - 3, genres.lines.end()), Close(3, 0, 4));
}

// The "all" entries: what each opens, by expand_type; the text given as
// expand and the library's identifier come back unchanged, however they
// are written, and add no parameter to the URLs.
TEST(BrowseAllEntriesTest, ExpandTextAndLibraryIdStayValues) {
  // The library identifier contains & and =, so a URL built without escaping would gain a uid
  // parameter.
  Iap2BrowseRig rig("Fake iPhone", "x&uid=5");
  FillBrowseData(rig.client);
  ASSERT_EQ(rig.created, DAX_OK);
  Listing genres;
  // Decodes to "A&pid=0", which would bring a second pid into the child URLs if it were written
  // back unescaped.
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=4&expand=A%26pid%3D0", &genres);
  ASSERT_EQ(genres.result, DAX_OK);
  auto value = [](IDaxPool* pool, uint32_t entry, const char* key) {
    DaxString path, v;
    pool->GetString(DAXMETANAME_VFS_PATH, 0, entry, &path);
    if (path.get_url_parameter(key, &v) != DAX_OK) return std::string("<none>");
    return std::string(v.c_str());
  };
  // Entry 1 is the "all" entry and entry 2 the first genre; their URLs are built differently, so
  // both are checked.
  for (uint32_t entry : {1u, 2u}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(value(genres.pool, entry, "expand"), "A&pid=0");
    EXPECT_EQ(value(genres.pool, entry, "pid"), "1");
    EXPECT_EQ(value(genres.pool, entry, "lib"), "x&uid=5");
    EXPECT_EQ(value(genres.pool, entry, "uid"), "<none>");
  }
  DaxString name;
  genres.pool->GetString(DAXMETANAME_VFS_NAME, 0, 1, &name);
  // The name is meant for display and carries the decoded text, not the escaped form of the URL.
  EXPECT_STREQ(name.c_str(), "A&pid=0");

  // The "all" entry opens the expansion, whose tracks carry the library id.
  DaxString all;
  // The path goes back into Browse exactly as it was written, which shows that the escaping
  // survives a round trip.
  genres.pool->GetString(DAXMETANAME_VFS_PATH, 0, 1, &all);
  Listing tracks;
  BrowseUrl(rig.iap2, all.c_str(), &tracks);
  ASSERT_EQ(tracks.result, DAX_OK);
  EXPECT_EQ(value(tracks.pool, 1, "uid"), "101");
  EXPECT_EQ(value(tracks.pool, 1, "lib"), "x&uid=5");

  // expand_type 2 on the artists of a genre: the genre listing again, with
  // a filter it refuses.
  Listing artists;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=4&cid=901&expand=All&expand_type=2", &artists);
  DaxString again;
  artists.pool->GetString(DAXMETANAME_VFS_PATH, 0, 1, &again);
  EXPECT_STREQ(again.c_str(),
               "iap://wifi://phone?pid=1&ctx=1&ctype=4&genreCID=901&expand=All&expand_type=2&lib=x%26uid%3D5");
  Listing refused;
  BrowseUrl(rig.iap2, again.c_str(), &refused);
  // The URL carries genreCID=901, and a genre listing accepts no filter, so opening it fails.
  EXPECT_EQ(refused.result, DAXERR_INVALID_ARG);

  // The folder's own cid turns into a filter named after its type: ctype=4&cid=901 gives
  // genreCID=901, ctype=5&cid=801 gives composerCID=801 and ctype=3&cid=351 gives
  // albumartistCID=351. A missing expand_type is written out as 0. The target type depends on
  // expand_type: for genres 0 stays at ctype 4, while 1 leads to ctype 1.
  const struct {
    const char* query;
    const char* all;
  } kRows[] = {
      {"ctype=4&expand=All&expand_type=1", "pid=1&ctx=1&ctype=1&expand=All&expand_type=1"},
      {"ctype=4&cid=901&expand=All", "pid=1&ctx=1&ctype=4&genreCID=901&expand=All&expand_type=0&do_expand=1"},
      {"ctype=5&expand=All&expand_type=1", "pid=1&ctx=1&ctype=2&expand=All&expand_type=1"},
      {"ctype=5&cid=801&expand=All&expand_type=1",
       "pid=1&ctx=1&ctype=2&composerCID=801&expand=All&expand_type=1&do_expand=1"},
      {"ctype=1&genreCID=901&expand=All", "pid=1&ctx=1&ctype=1&expand=All&expand_type=0&do_expand=1&genreCID=901"},
      {"ctype=3&cid=351&expand=All&expand_type=3",
       "pid=1&ctx=1&ctype=1&expand=All&expand_type=3&do_expand=1&albumartistCID=351"},
      {"ctype=2&composerCID=801&expand=All&expand_type=1", "pid=1&ctx=1&ctype=6&expand=All&expand_type=1&composerCID=801"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.query);
    Listing l;
    BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&" + row.query, &l);
    ASSERT_EQ(l.result, DAX_OK);
    ASSERT_FALSE(l.lines.empty());
    EXPECT_EQ(l.lines[0], L("VFS_PATH", 1, std::string(kDev) + row.all + "&lib=x%26uid%3D5"));
  }
}

// Pages of a listing with an "all" entry over 25 genres.
TEST(BrowsePagesTest, AllEntryTakesTheFirstPosition) {
  Iap2BrowseRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  // One track for each genre, so G1 to G25 are the genres that exist, and with the "all" entry the
  // folder has 26 positions.
  for (uint64_t g = 1; g <= 25; ++g) {
    BrowseItem item{};
    item.id = 100 + g;
    item.title = "t";
    item.genre_id = 9000 + g;
    item.genre = "G" + std::to_string(g);
    rig.client.items.push_back(item);
  }
  // From entry 2 on, entry e holds genre e - 1. Index 0 and 1 both give the first page: the "all"
  // entry and G1 to G9 at entries 2 to 10. Index 11 begins with G10 and index 21 with G20, and the
  // last page ends at entry 26 with G25.
  const struct {
    uint32_t index;
    uint32_t first_entry, last_entry;
    uint32_t first_genre;  // the genre at the first item entry
    bool all;
  } kRows[] = {{0, 2, 10, 1, true}, {1, 2, 10, 1, true}, {11, 11, 20, 10, false}, {21, 21, 26, 20, false}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.index);
    Listing l;
    BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=4&expand=All&count=10&index=" + std::to_string(row.index), &l);
    ASSERT_EQ(l.result, DAX_OK);
    EXPECT_EQ(l.pool->Exists(DAXMETANAME_VFS_NAME, 1), row.all ? DAX_OK : DAXERR_NOT_FOUND);
    // Runs past the 26 existing positions, so entries outside the page or beyond the end are
    // noticed too.
    for (uint32_t e = 1; e <= 30; ++e) {
      const bool item = e >= row.first_entry && e <= row.last_entry;
      EXPECT_EQ(l.pool->Exists(DAXMETANAME_VFS_PATH, e) == DAX_OK, item || (row.all && e == 1)) << e;
    }
    DaxString name;
    l.pool->GetString(DAXMETANAME_VFS_NAME, 0, row.first_entry, &name);
    EXPECT_EQ(std::string(name.c_str()), "G" + std::to_string(row.first_genre));
    uint32_t index = 0, count = 0, total = 0;
    l.pool->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &index);
    l.pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count);
    l.pool->GetUint32(DAXMETANAME_VFS_TOTAL, 0, 0, &total);
    // An index of 0 is reported as 1.
    EXPECT_EQ(index, row.index ? row.index : 1);
    // First page: 10 - 2 + 1 items and the "all" entry make 10. Last page: 26 - 21 + 1 makes 6.
    EXPECT_EQ(count, row.last_entry - row.first_entry + 1 + (row.all ? 1 : 0));
    EXPECT_EQ(total, 26u);
  }
}


// The device root: the name's hash as UUID, the three children.
TEST(BrowseDeviceRootTest, NameUuidAndChildren) {
  // A null uuid is computed from the name with the test's own hash; the empty name has its
  // expected value spelled out, so that row does not rely on the hash helper.
  const struct {
    const char* name;
    const char* uuid;
  } kRows[] = {{"Fake iPhone", nullptr}, {"", "14695981039346656037_iAP2"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Iap2BrowseRig rig(row.name);
    ASSERT_EQ(rig.created, DAX_OK);
    Listing l;
    BrowseUrl(rig.iap2, "iap://wifi://phone", &l);
    ASSERT_EQ(l.result, DAX_OK);
    const std::string uuid = row.uuid ? row.uuid : std::to_string(BrowseFnv(row.name)) + "_iAP2";
    EXPECT_EQ(l.lines[0], "VFS_UUID[0]=" + uuid);
    const bool named = *row.name != 0;
    // Without a name the key is absent rather than empty, both for the device itself and for its
    // third child.
    EXPECT_EQ(l.pool->Exists(DAXMETANAME_VFS_NAME, 0), named ? DAX_OK : DAXERR_NOT_FOUND);
    EXPECT_EQ(l.pool->Exists(DAXMETANAME_VFS_NAME, 3), named ? DAX_OK : DAXERR_NOT_FOUND);
    std::vector<std::string> children;
    // Entry 0 holds the device's own keys and the closing keys, so dropping the lines with "[0]"
    // leaves the children.
    for (const std::string& line : l.lines)
      if (line.find("[0]") == std::string::npos) children.push_back(line);
    std::vector<std::string> expected = {
        L("VFS_PATH", 1, "iaptrack://wifi://phone"), L("VFS_NAME", 1, "NowPlaying"),
        L("VFS_TYPE", 1, 0x34A00121 | 0x50000), L("VFS_NOWPLAYING_TYPE", 1, uint64_t{2}),
        L("VFS_PATH", 2, "iap://wifi://phone?pid=0"), L("VFS_NAME", 2, "NowPlaying"), L("VFS_TYPE", 2, kFolder),
        L("VFS_NOWPLAYING_TYPE", 2, uint64_t{1}), L("VFS_PATH", 3, "iap://wifi://phone?pid=1")};
    // Has to be added between the path and the type of child 3, because the order of the lines is
    // compared.
    if (named) expected.push_back(L("VFS_NAME", 3, row.name));
    expected.push_back(L("VFS_TYPE", 3, kFolder));
    EXPECT_EQ(children, expected);
    EXPECT_EQ(std::vector<std::string>(l.lines.end() - 3, l.lines.end()), Close(1, 3, 3));
    // From here on just the presence of these keys is checked, not their values.
    EXPECT_EQ(l.pool->Exists(DAXMETANAME_DEVICE_IDENTIFICATION, 0), DAX_OK);
    EXPECT_EQ(l.pool->Exists(DAXMETANAME_VFS_MAY_BE_INDEXED, 0), DAX_OK);
    EXPECT_EQ(l.pool->Exists(DAXMETANAME_VFS_IAP_FLAGS, 0), DAX_OK);
    EXPECT_EQ(l.pool->Exists(DAXMETANAME_IAP_OUTGOING_MAX_PAYLOAD_SIZE, 0), DAX_OK);
  }
}

// Without a client: the audio root is empty, the listings answer 113.
TEST(BrowseWithoutClientTest, AudioRootEmptyListingsNotReady) {
  // The third argument decides whether a media-library client is attached.
  Iap2BrowseRig rig("Fake iPhone", "LOCAL-1", false);
  ASSERT_EQ(rig.created, DAX_OK);
  Listing root, genres, hierarchy;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1", &root);
  EXPECT_EQ(root.result, DAX_OK);
  // The missing client is no error at this level: the listing succeeds and closes with nothing in
  // it.
  EXPECT_EQ(root.lines, Close(1, 0, 0));
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=4", &genres);
  EXPECT_EQ(genres.result, 113);
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1", &hierarchy);
  EXPECT_EQ(hierarchy.result, 113);
}

// Without a library of the type the children name an empty library.
TEST(BrowseWithoutRadioLibraryTest, ChildrenCarryAnEmptyLib) {
  Iap2BrowseRig rig("Fake iPhone", "LOCAL-1", true, false);
  FillBrowseData(rig.client);
  ASSERT_EQ(rig.created, DAX_OK);
  Listing radio;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=1&ctx=1&ctype=11", &radio);
  ASSERT_EQ(radio.result, DAX_OK);
  // The parameter stays in the URL with an empty value instead of being left out; with a radio
  // library the same child says lib=R-2.
  EXPECT_EQ(radio.lines[0], L("VFS_PATH", 1, "iaptrack://wifi://phone?uid=107&radio=1&lib="));
}

// The playback queue as items: pages, the restart past the end, an item
// without identifier, and the MMID mode (children written all the same).
TEST_F(BrowseTest, QueueOfItemsPages) {
  std::vector<std::pair<uint64_t, std::string>> items;
  // Ten items with the identifiers 101 to 110, except that the third gets 0, which the queue
  // treats as having none.
  for (uint64_t i = 1; i <= 10; ++i) items.push_back({i == 3 ? 0 : 100 + i, "q" + std::to_string(i)});
  ASSERT_EQ(rig.SetQueue(DaxIAP2FileTransfer::kFileTypePlaybackQueueItems, BrowseItemQueue(items)), DAX_OK);
  // With ten items, index 11 is one past the end and gives an empty page that keeps its index and
  // the pool's content. From 12 on the listing starts over at position 1 after a reset of the
  // pool. Index 4294967295 checks that the largest 32-bit position leads to a restart as well and
  // does not wrap around.
  const struct {
    const char* query;
    uint32_t first, last;  // positions listed (first > last: none)
    uint32_t index;
    bool restart;  // the pool reset first
  } kRows[] = {{"index=9&count=5", 9, 10, 9, false}, {"index=12&count=5", 1, 5, 1, true},
               {"index=11&count=5", 1, 0, 11, false}, {"", 1, 10, 1, false}, {"index=1&count=2", 1, 2, 1, false},
               // Past the end with every child asked for: the whole queue
               // again, never positions beyond it.
               {"index=36", 1, 10, 1, true}, {"index=4294967295", 1, 10, 1, true}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.query);
    Listing l;
    // Made here and not by BrowseUrl, because the marker has to be in the pool before Browse runs.
    DaxCreatePool(&l.pool);
    l.pool->AddString("BEFORE", 0, "x");  // the restart resets the pool
    l.result = rig.iap2.Browse((std::string(kDev) + "pid=0&" + row.query).c_str(), &l.pool, 0);
    l.lines = BrowseLines(l.pool);
    ASSERT_EQ(l.result, DAX_OK);
    std::vector<std::string> expected;
    if (!row.restart) expected.push_back("BEFORE[0]=x");
    // The row that lists nothing has first 1 and last 0, so the loop does not run for it.
    for (uint32_t pos = row.first; pos <= row.last; ++pos) {
      // The item without an identifier loses both the uid parameter and the VFS_IAP_UID line; its
      // idx still tells which item it is.
      const bool has_uid = pos != 3;
      std::string path = "iaptrack://wifi://phone?pid=0&idx=" + std::to_string(pos);
      if (has_uid) path += "&uid=" + std::to_string(100 + pos);
      expected.push_back(L("VFS_PATH", pos, path));
      expected.push_back(L("VFS_NAME", pos, "q" + std::to_string(pos)));
      if (has_uid) expected.push_back(L("VFS_IAP_UID", pos, uint64_t{100 + pos}));
      expected.push_back(L("VFS_IAP_FLAGS", pos, uint64_t{0}));
      expected.push_back(L("VFS_TYPE", pos, kTrack));
    }
    auto closing = Close(row.index, row.first <= row.last ? row.last - row.first + 1 : 0, 10);
    expected.insert(expected.end(), closing.begin(), closing.end());
    EXPECT_EQ(l.lines, expected);
  }
  Listing mmid;
  // Here mmids=0 selects the MMID mode, whereas in a library folder of a fresh rig it matches the
  // counter and gives a normal page.
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=0&mmids=0&count=2", &mmid);
  ASSERT_EQ(mmid.result, DAX_OK);
  std::vector<uint64_t> values;
  ASSERT_TRUE(BrowseMmids(mmid.pool, &values));
  // The identifier list covers the whole queue although count=2 limits the children to two.
  ASSERT_EQ(values.size(), 10u);
  // An item without an identifier still takes its place in the list, as the all-ones value, so the
  // positions stay aligned.
  EXPECT_EQ(values[2], 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(values[9], 110u);
  EXPECT_EQ(mmid.pool->Exists(DAXMETANAME_VFS_PATH, 2), DAX_OK);
  // The count is that of the children written, unlike in the library folders, which report 0 in
  // this mode.
  EXPECT_EQ(std::vector<std::string>(mmid.lines.end() - 3, mmid.lines.end()), Close(1, 2, 10));
}

// The queue as UIDs: names from the client, the UID where it knows none.
TEST(BrowseQueueUidsTest, NamesFromTheClientOrTheUid) {
  // With the client attached 101 is named "Alpha" and 999 is unknown; without it both fall back to
  // the UID as their name. The flag 0x100000 marks the entries whose name is such a fallback.
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach);
    Iap2BrowseRig rig("Fake iPhone", "LOCAL-1", attach);
    FillBrowseData(rig.client);
    ASSERT_EQ(rig.created, DAX_OK);
    ASSERT_EQ(rig.SetQueue(DaxIAP2FileTransfer::kFileTypePlaybackQueue, BrowseUidQueue({101, 999})), DAX_OK);
    LogCapture log;
    Listing l;
    BrowseUrl(rig.iap2, std::string(kDev) + "pid=0", &l);
    ASSERT_EQ(l.result, DAX_OK);
    EXPECT_EQ(l.lines, Cat({{L("VFS_PATH", 1, "iaptrack://wifi://phone?uid=101"),
                             L("VFS_NAME", 1, attach ? "Alpha" : "101"), L("VFS_IAP_UID", 1, uint64_t{101}),
                             L("VFS_IAP_FLAGS", 1, uint64_t{attach ? 0u : 0x100000u}), L("VFS_TYPE", 1, kTrack),
                             L("VFS_PATH", 2, "iaptrack://wifi://phone?uid=999"), L("VFS_NAME", 2, "999"),
                             L("VFS_IAP_UID", 2, uint64_t{999}), L("VFS_IAP_FLAGS", 2, uint64_t{0x100000}),
                             L("VFS_TYPE", 2, kTrack)},
                            Close(1, 2, 2)}));
    // Without a client nothing is looked up, so nothing is reported as not found either.
    EXPECT_EQ(log.Count("1 items not found in database, only UIDs available"), attach ? 1u : 0u);
    // The shorter text would match a message with any number in it, so this also excludes a second
    // one.
    EXPECT_EQ(log.Count("items not found in database"), attach ? 1u : 0u);
  }
}

// An unavailable or empty queue lists nothing.
TEST_F(BrowseTest, QueueNotOfferedListsNothing) {
  // SetQueue has not been called on this rig, so the device has no queue to list.
  Listing l;
  BrowseUrl(rig.iap2, std::string(kDev) + "pid=0", &l);
  EXPECT_EQ(l.result, DAX_OK);
  EXPECT_EQ(l.lines, Close(1, 0, 0));
}

// ---- unique identifiers ----


/// The MMID item GenerateUniqueIDs adds for values, or "none".
std::vector<uint8_t> ItemOf(const std::vector<uint64_t>& values, bool* present) {
  DaxArray<uint64_t> ids(1);
  for (uint64_t v : values) ids.append(v);
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  // Called on the class, so the identifier tests need neither a rig nor an open device.
  DaxIAP2Device::GenerateUniqueIDs(ids, pool);
  std::vector<uint8_t> out;
  IDaxBlob* blob = nullptr;
  *present = pool->GetData(DAXMETANAME_VFS_UPNP_MMID, 0, 0, &blob) == DAX_OK;
  if (blob) {
    const uint8_t* b = static_cast<const uint8_t*>(blob->GetData());
    // Copied out before the blob and the pool are released.
    out.assign(b, b + blob->GetSize());
    blob->Release();
  }
  // The caller's list stays as it was.
  EXPECT_EQ(std::vector<uint64_t>(ids.data(), ids.data() + ids.length()), values);
  pool->Release();
  return out;
}


// A first occurrence keeps its value. A repeat is replaced by the hash of "value.n", where n
// counts on from a base; if that hash is already in the list, the next base, 65535 higher, is
// tried.
TEST(GenerateUniqueIdsTest, EdgeCases) {
  // Pins the test's own hash to fixed numbers, because the expected values below are computed with
  // it.
  EXPECT_EQ(BrowseFnv("5.1"), 2533450815416500977ull);
  EXPECT_EQ(BrowseFnv("5.2"), 2533447516881616344ull);
  const uint64_t h1 = BrowseFnv("5.1");
  std::vector<uint64_t> blockers;
  // The hashes of "5.1", "5.65536", "5.131071", "5.196606" and "5.262141", the candidates for a
  // repeated 5 under the five bases. With all of them in the list, the second 5 finds no free
  // value and no item is written.
  for (int k = 0; k < 5; ++k) blockers.push_back(BrowseFnv("5." + std::to_string(1 + k * 65535)));
  std::vector<uint64_t> five_fail = blockers;
  five_fail.push_back(5);
  five_fail.push_back(5);
  const struct {
    const char* name;
    std::vector<uint64_t> in;
    bool present;
    std::vector<uint64_t> values;  // the resolved list (the item is m, then each minus m)
  } kRows[] = {
      {"5, 5, 5", {5, 5, 5}, true, {5, 2533450815416500977ull, 2533447516881616344ull}},
      {"7, 9", {7, 9}, true, {7, 9}},
      {"a repeat's hash earlier in the list: the next base", {h1, 5, 5}, true,
       {h1, 5, BrowseFnv("5.65536")}},
      {"five bases collide", five_fail, false, {}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    bool present = false;
    std::vector<uint8_t> item = ItemOf(row.in, &present);
    EXPECT_EQ(present, row.present);
    EXPECT_EQ(log.Count("GenerateUniqueIDs() Unable to resolve hash collision in 5 iterations, MMIDs will be disabled"),
              row.present ? 0u : 1u);
    // Once the identifiers are given up there are no bytes to compare.
    if (!row.present) continue;
    // The item starts with the smallest value and goes on with each value less that minimum, in
    // list order, so {7, 9} is encoded as 7, 0, 2.
    uint64_t least = *std::min_element(row.values.begin(), row.values.end());
    std::vector<uint64_t> seq = {least};
    for (uint64_t v : row.values) seq.push_back(v - least);
    EXPECT_EQ(item, BrowseEncoding(seq));
  }
  bool present = false;
  EXPECT_EQ(ItemOf({7, 9}, &present), (std::vector<uint8_t>{7, 0, 2}));
  // An empty list still gives an item: the minimum alone, at the largest 64-bit value. Seven bits
  // to a byte, that takes nine bytes of 0xFF and a last one of 0x01.
  EXPECT_EQ(ItemOf({}, &present),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_TRUE(present);
  // Read back with the engine's reader.
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  DaxArray<uint64_t> ids(1);
  // Covers a value beyond 32 bits, a minimum that is not the first element and a repeat, in one
  // list.
  for (uint64_t v : {40000000000ull, 3ull, 40000000000ull}) ids.append(v);
  DaxIAP2Device::GenerateUniqueIDs(ids, pool);
  std::vector<uint64_t> back;
  ASSERT_TRUE(BrowseMmids(pool, &back));
  EXPECT_EQ(back, (std::vector<uint64_t>{40000000000ull, 3, BrowseFnv("40000000000.1")}));
  pool->Release();
}

// The sorted search gives the pairwise algorithm's bytes, over random
// lists with repeats, repeats of repeats and planted collisions.
TEST(GenerateUniqueIdsTest, SameBytesAsThePairwiseScan) {
  // The fixed seed gives the same lists on every run, so a failing round can be repeated.
  std::mt19937_64 random(20261219);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // From 0 to 39 values, so empty lists take part as well.
    const size_t n = random() % 40;
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; ++i) {
      switch (random() % 5) {
        case 0: v.push_back(random()); break;
        case 1: v.push_back(random() % 4); break;  // many repeats
        case 2: if (!v.empty()) { v.push_back(v[random() % v.size()]); break; } v.push_back(1); break;
        // Plants the hash that a repeat of 0 to 3 would receive first, so the search has to notice
        // a candidate already taken.
        case 3: v.push_back(BrowseFnv(std::to_string(random() % 4) + "." + std::to_string(1 + random() % 3))); break;
        // Plants candidates of the later bases too, with the suffixes 1, 65536, 131071, 196606 and
        // 262141, which drives a repeat further through its five attempts.
        default: v.push_back(BrowseFnv(std::to_string(random() % 4) + "." + std::to_string(1 + 65535 * (random() % 5)))); break;
      }
    }
    std::vector<uint8_t> expected;
    const bool reference = BrowsePairwiseUniqueIds(v, &expected);
    bool present = false;
    std::vector<uint8_t> got = ItemOf(v, &present);
    // Both have to agree on giving up before the bytes are worth comparing.
    EXPECT_EQ(present, reference);
    if (reference) {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(DaxReadMetaUint64Test, ReadsWhatTheWriterWrote) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 0xFFFFFFFFull, ~0ull}) {
    // Ten bytes hold the longest encoding: 64 bits at seven bits a byte.
    uint8_t b[10];
    uint32_t n = DaxWriteMetaUint64(b, v);
    // Starts at 1 so that reading back 0 shows the reader really stored a value.
    uint64_t back = 1;
    EXPECT_EQ(DaxReadMetaUint64(b, n, &back), n);
    EXPECT_EQ(back, v);
    // A return of 0 means nothing was read. For the one-byte values n - 1 is 0, so this covers
    // empty input as well.
    EXPECT_EQ(DaxReadMetaUint64(b, n - 1, &back), 0u);  // cut off
  }
  // Nine bytes carry 63 bits, which leaves one bit for the tenth; 0x02 there would be a 65th bit,
  // so the reader has to refuse it.
  const uint8_t too_big[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  uint64_t v = 0;
  EXPECT_EQ(DaxReadMetaUint64(too_big, 10, &v), 0u);
}

}  // namespace
}  // namespace dax_iap_test

namespace dax_iap_test {
namespace {

// Four threads browse every kind of folder while the device's side
// replaces the queue (as the control thread does) and the device sends
// library updates over the wire: every listing is whole and ends with its
// closing keys.
TEST(BrowseConcurrencyTest, FourBrowsersWhileTheQueueAndTheLibraryChange) {
  Iap2BrowseRig rig;
  FillBrowseData(rig.client);
  ASSERT_EQ(rig.created, DAX_OK);
  std::atomic<bool> stop{false};
  std::thread queue([&] {
    // Alternates between the two queue formats, beginning with the item form, and puts the round
    // number into the content so that successive queues differ.
    for (uint64_t round = 0; !stop.load(); ++round) {
      if (round & 1)
        rig.SetQueue(DaxIAP2FileTransfer::kFileTypePlaybackQueue, BrowseUidQueue({101, 102, 103 + round}));
      else
        rig.SetQueue(DaxIAP2FileTransfer::kFileTypePlaybackQueueItems, BrowseItemQueue({{round + 1, "a"}, {0, "b"}}));
    }
  });
  std::thread updates([&] {
    for (int round = 0; !stop.load(); ++round) {
      // A new text in parameter 1 each round makes every message a different one for the same
      // library.
      rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, BrowseText("LOCAL-1")},
                                                         {1, BrowseText(std::to_string(round))}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Eight entries, matched by the % 8 below: change both together. The empty string is the device
  // root.
  const char* urls[] = {"pid=0", "pid=0&mmids=5", "pid=1&ctx=1", "pid=1&ctx=1&ctype=4&expand=All&mmids=3",
                        "pid=1&ctx=1&ctype=6&index=2&count=3", "pid=1&ctx=1&ctype=0&cid=701", "", "pid=1"};
  std::atomic<int> failures{0};
  std::vector<std::thread> browsers;
  for (int t = 0; t < 4; ++t) {
    browsers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        IDaxPool* pool = nullptr;
        // Adding t makes the four threads start at different folders, so at any time they tend to
        // browse different kinds.
        const std::string url = std::string(kDev) + urls[(i + t) % 8];
        // Failures are counted here and asserted once after the joins, so the threads themselves
        // use no test assertions.
        if (rig.iap2.Browse(url.c_str(), &pool, t) != DAX_OK || !pool ||
            pool->Exists(DAXMETANAME_VFS_TOTAL, 0) != DAX_OK)
          failures.fetch_add(1);
        if (pool) pool->Release();
      }
    });
  }
  for (auto& b : browsers) b.join();
  // Set after the browsers have finished, so the changes go on during all 600 calls. The threads
  // hold references to the locals of this test and have to be joined before it returns.
  stop = true;
  queue.join();
  updates.join();
  EXPECT_EQ(failures.load(), 0);
  // Shows that updates did arrive; otherwise the test could pass with a library that stood still.
  EXPECT_GT(rig.iap2.GetMediaLibraryUpdateCount(0), 0u);
}

}  // namespace
}  // namespace dax_iap_test
