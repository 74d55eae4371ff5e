// The iAP1 device's listings against the fake Apple device's media library
// as a process (Bluetooth transport, the real authentication component):
// the device root, the hierarchies, the categories with the device's or the
// usual names (empty ones left out), pages of a category with and without
// the expansion entry, the selection walked only when the path changed
// (checked against the fake's record of database commands), tracks with
// their "fid", playlists, nested playlists, the now-playing list, and bad
// URLs and refused or inconsistent answers of the device with their errors.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iap1_fake_device_rig.h"
#include "log_capture.h"

namespace iap1_browse_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

const char kBrowseUrl[] = "bluetooth://00:1B:DC:0F:AA:02";
/// The Extended lingo's options with database hierarchies (bit 0) and
/// track titles with UIDs (bit 1).
const char kHierarchies[] = R"("lingoes": {"0": {"options": "0x802000", "version": [1, 9]},
  "3": {"options": "0", "version": [1, 5]}, "4": {"options": "0x3", "version": [1, 14]}})";

/// A library of 25 artists ("Artist 00" ...), each with one album of two
/// tracks, a playlist with playlists below it, one without, a podcast, an
/// audiobook; Genius Mixes and iTunesU stay empty.
std::string BrowseLibrary(const std::string& more) {
  // The text in more lands after the playlists array and before the closing brace, so unless empty
  // it must start with a comma. A key given again there, such as "tracks", is expected to replace
  // the one written here; the tests of the Radio playlist and of the radio station depend on that.
  std::ostringstream out;
  out << R"({"library_name": "Desk Library", "tracks": [)";
  for (int a = 0; a < 25; ++a) {
    for (int t = 0; t < 2; ++t) {
      char track[256];
      // Song a-t stands at position a * 2 + t in the library, and its UID is that position plus
      // 0x100. For a = 4 and t = 1 this gives "Song 04-1", position 9 and UID 265, which is the
      // 0x109 that DescribingTracksByCategory expects. The row may end in a comma because the
      // audiobook row follows the loop.
      snprintf(track, sizeof track,
               R"({"title": "Song %02d-%d", "artist": "Artist %02d", "album": "Album %02d", "genre": "Genre %d",)"
               R"( "composer": "Writer %d", "uid": "%d"},)",
               a, t, a, a, a % 3, a % 2, 0x100 + a * 2 + t);
      out << track;
    }
  }
  // The numbers in a playlist's "tracks" are positions in the library: Road's 0 and 3 are "Song
  // 00-0" and "Song 01-1". Audiobook and episode are ordinary rows of the same array, so all
  // tracks together are 50 + 2 = 52.
  out << R"({"title": "Long Story", "kind": "audiobook", "uid": "7"},)"
      << R"({"title": "Episode 1", "podcast": "Desk Talk", "kind": "podcast", "uid": "8"}],)"
      << R"("videos": [{"title": "Clip", "artist": "Artist 00", "uid": "9"}],)"
      << R"("playlists": [{"name": "Road", "tracks": [0, 3], "info": 1},)"
      << R"({"name": "Folder", "tracks": [1], "playlists": [{"name": "Inner", "tracks": [1]}]}])" << more << "}";
  return out.str();
}

// One entry of a listing, copied out of the pool by Entry so that a test can compare its fields. A
// text the pool does not have stays empty.
struct Listed {
  std::string path, name, group;
  uint32_t type = 0;
  uint32_t flags = 0;
};

// Runs the device against a fake started with a generated library. Browse replaces the pool,
// Entry, Page and Names read from it, and Commands takes the database commands recorded since it
// was last called. A test that wants a command list for one call must therefore empty the record
// before that call.
class Iap1BrowseTest : public IAP1FakeDeviceRig {
 protected:
  // Each test starts on the default library with hierarchies switched on. A test that needs
  // another device or library calls Open again.
  void SetUp() override {
    IAP1FakeDeviceRig::SetUp();
    Open(kHierarchies, "");
  }
  // The first argument goes to the fake as its device settings, the second into the library file.
  // Both are pieces of JSON: device_keys starts with a key, library_keys with a comma. Fake,
  // connection and device are built in this order, as the device is created on the connection,
  // which talks to the fake.
  void Open(const std::string& device_keys, const std::string& library_keys) {
    // Tests call Open after SetUp has already done so; the earlier device and connection have to
    // be gone before their fake is replaced.
    Close();
    std::string file = keys + "/library.json";
    std::ofstream(file) << BrowseLibrary(library_keys);
    StartFake(device_keys, {"--library", file});
    ASSERT_TRUE(fake->Ready());
    connection.reset(new Connection(transport_options));
    ASSERT_TRUE(connection->made);
    connection->NameExtendedLingo();
    connection->pool->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 2, 3);  // Display Remote: a version, no options
    device.reset(new DaxIAP1Device());
    ASSERT_EQ(connection->Create(device.get(), auth, options), DAX_OK);
    Commands();  // what the open sent
  }
  // The transport is aborted first, then the device is deleted, and the connection goes last
  // because the device was created on it. The checks for null let it run before the first Open and
  // again after an Open that stopped half way.
  void Close() {
    if (connection) connection->transport.Abort();
    if (device) device->Delete();
    device.reset();
    connection.reset();
  }
  void TearDown() override {
    Close();
    ReleasePool();
    IAP1FakeDeviceRig::TearDown();
  }
  // Setting the pointer to null makes a second call harmless, which matters since Browse, Describe
  // and TearDown all come through here.
  void ReleasePool() {
    if (pool) pool->Release();
    pool = nullptr;
  }
  /// Browses url (after the device URL) into a new pool.
  VelmoraError Browse(const std::string& query) {
    // The last listing is given up before the new one is asked for, so a failed Browse cannot
    // leave old entries to be checked. Whatever a test still needs from the old listing must be
    // copied before.
    ReleasePool();
    std::string url = std::string("iap://") + kBrowseUrl + query;
    return device->Browse(url.c_str(), &pool, nullptr);
  }
  // Entry 0 describes the listed folder itself and the items start at 1. Items keep their number
  // in the whole folder, not in the page: after "index=11&count=10" they are entries 11 to 20.
  Listed Entry(uint32_t e) {
    Listed l;
    DaxString text;
    if (pool->GetString(DAXMETANAME_VFS_PATH, 0, e, &text) == DAX_OK) l.path = text.c_str();
    if (pool->GetString(DAXMETANAME_VFS_NAME, 0, e, &text) == DAX_OK) l.name = text.c_str();
    if (pool->GetString(DAXMETANAME_VFS_GROUP_NAME, 0, e, &text) == DAX_OK) l.group = text.c_str();
    pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, e, &l.type);
    pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, e, &l.flags);
    return l;
  }
  /// "index/count/total" of entry 0.
  std::string Page() {
    // The total includes the expansion entry: 25 artists give "1/10/26" with "All" in the list and
    // "21/5/25" without it.
    uint32_t index = 0, count = 0, total = 0;
    pool->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &index);
    pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count);
    pool->GetUint32(DAXMETANAME_VFS_TOTAL, 0, 0, &total);
    return std::to_string(index) + "/" + std::to_string(count) + "/" + std::to_string(total);
  }
  /// The names of entries first to last, joined by "|".
  std::string Names(uint32_t first, uint32_t last) {
    // Both ends are included, and the numbers are those of the whole folder, as for Entry.
    std::string names;
    for (uint32_t e = first; e <= last; ++e) names += (e > first ? "|" : "") + Entry(e).name;
    return names;
  }
  /// The database commands the fake received since the last call, as
  /// "command:payload" in hex.
  std::vector<std::string> Commands() { return Recorded("iap1_db"); }
  // Gives the full URL that the device is expected to write into an entry's path, and that Select
  // and the threaded test send to it.
  static std::string Folder(const std::string& query) { return std::string("iap://") + kBrowseUrl + query; }

  // Collects lines for the whole test, across several Browse and Open calls. Checks either expect
  // the total for the test or compare with a count taken before the call.
  LogCapture log;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<DaxIAP1Device> device;
  // Belongs to the fixture, which releases it through ReleasePool; null when there is no listing.
  IDaxPool* pool = nullptr;
  static constexpr uint32_t kFolder = 0x30A60662;
  static constexpr uint32_t kTrack = 0x30A60521;
};

// Entry 1 leads to the current track, entry 2 to the now-playing list (pid=0) and entry 3 to the
// database (pid=1). The first two share a name, so path and now-playing type are what tell them
// apart.
TEST_F(Iap1BrowseTest, TheDeviceRootListsNowPlayingTwiceAndTheDatabase) {
  ASSERT_EQ(device->Browse(kBrowseUrl, &pool, nullptr), DAX_OK);
  EXPECT_EQ(Page(), "1/3/3");
  EXPECT_EQ(Entry(1).path, std::string("iaptrack://") + kBrowseUrl);
  EXPECT_EQ(Entry(1).type, 0x30A60121u);
  EXPECT_EQ(Entry(2).path, Folder("?pid=0"));
  EXPECT_EQ(Entry(3).path, Folder("?pid=1"));
  EXPECT_EQ(Names(1, 3), "NowPlaying|NowPlaying|Desk iPod");
  EXPECT_EQ(Entry(3).type, kFolder);
  uint32_t value = 0;
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_NOWPLAYING_TYPE, 0, 1, &value), DAX_OK);
  EXPECT_EQ(value, 2u);
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_NOWPLAYING_TYPE, 0, 2, &value), DAX_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(Entry(0).flags, 0x40000000u);
  EXPECT_EQ(Entry(0).name, "Desk iPod");
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_MAY_BE_INDEXED, 0, 0, &value), DAX_OK);
  EXPECT_EQ(value, 1u) << "Extended lingo 1.14, a product that may be indexed";
  DaxString text;
  ASSERT_EQ(pool->GetString(DAXMETANAME_VFS_IAP1_IPOD_VERSION, 0, 0, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "7.1.2");
  // Versions of the lingoes without options, options where there are any.
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_IAP1_LINGO_VERSION, 0, 3, &value), DAX_OK);
  // The version [1, 5] that kHierarchies gives lingo 3, with the major number in the high byte and
  // the minor in the low one.
  EXPECT_EQ(value, 0x0105u);
  EXPECT_EQ(pool->Exists(DAXMETANAME_VFS_IAP1_LINGO_OPTIONS, 3), DAXERR_NOT_FOUND);
  uint64_t word = 0;
  ASSERT_EQ(pool->GetUint64(DAXMETANAME_VFS_IAP1_LINGO_OPTIONS, 0, 4, &word), DAX_OK);
  EXPECT_EQ(word, 0x3u);
  ASSERT_EQ(pool->GetUint64(DAXMETANAME_VFS_IAP1_LINGO_OPTIONS, 0, 0, &word), DAX_OK);
  EXPECT_EQ(word, 0x802000u);
  EXPECT_TRUE(Commands().empty()) << "the root asks the device nothing";
}

// The hierarchy level sends its path on with "ctx=1", and the categories add their own number to
// it: "1-2" is category 2, Artists, of hierarchy 1.
TEST_F(Iap1BrowseTest, HierarchiesAndCategoriesWithTheUsualNames) {
  ASSERT_EQ(Browse("?pid=1"), DAX_OK);
  EXPECT_EQ(Page(), "1/1/1") << "no video without its item count";
  EXPECT_EQ(Entry(1).path, Folder("?pid=1&ctx=1"));
  EXPECT_EQ(Entry(1).name, "Audio");

  ASSERT_EQ(Browse("?pid=1&ctx=1&expand=All&expand_type=1"), DAX_OK);
  // Genius Mixes and iTunesU are empty; nested playlists at the top are
  // the top playlists.
  EXPECT_EQ(Names(1, 9), "Playlists|Artists|Albums|Genres|Tracks|Composers|Audiobooks|Podcasts|Nested Playlists");
  EXPECT_EQ(Page(), "1/9/9");
  EXPECT_EQ(Entry(2).path, Folder("?pid=1&ctx=1-2&expand=All&expand_type=1"));
  EXPECT_EQ(Entry(1).path, Folder("?pid=1&ctx=1-1")) << "only expandable categories carry the expansion";
  EXPECT_EQ(Entry(2).group, "Artists");
  // Three commands come before the counts: choosing hierarchy 1, counting category 0 and, although
  // that count is used for names, a record request for category 0. Eleven categories are then
  // counted but nine listed, as two of them hold nothing.
  std::vector<std::string> sent = Commands();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "003B:01");
  EXPECT_EQ(sent[1], "0018:00");
  EXPECT_EQ(sent[2], "001A:000000000000000000") << "the device's names: none";
  EXPECT_EQ(sent.size(), 3u + 11u) << "one count per category";
}

TEST_F(Iap1BrowseTest, VideoOnlyWithVideosOnACapableDeviceAndResetWithoutHierarchies) {
  const std::string videos = std::string(kHierarchies) +
                             R"(, "itunes_db": {"0": "0x0102030405060708", "1": [1, 2, 3, 4, 5, 600], "2": 20, "3": 1,
                                  "4": 0, "5": 0})";
  Open(videos, "");
  ASSERT_EQ(Browse("?pid=1&expand=All&expand_type=1"), DAX_OK);
  EXPECT_EQ(Page(), "1/2/2");
  EXPECT_EQ(Names(1, 2), "Audio|Video");
  EXPECT_EQ(Entry(1).path, Folder("?pid=1&ctx=1&expand=All&expand_type=1"));
  EXPECT_EQ(Entry(2).path, Folder("?pid=1&ctx=2"));
  // Empties the record, so that front() below is the first command of the video listing.
  Commands();
  ASSERT_EQ(Browse("?pid=1&ctx=2-5"), DAX_OK);
  EXPECT_EQ(Names(1, 1), "Clip");
  EXPECT_EQ(Commands().front(), "003B:02") << "the video hierarchy";

  // Without the Extended lingo's hierarchies: no video, and the selection
  // starts from ResetDBSelection.
  Open(R"("itunes_db": {"0": "0x0102030405060708", "1": [1, 2, 3, 4, 5, 600], "2": 20, "3": 1, "4": 0, "5": 0})",
       "");
  // The item counts are still given here, so the missing Video entry comes from the lingo options
  // alone.
  ASSERT_EQ(Browse("?pid=1"), DAX_OK);
  EXPECT_EQ(Page(), "1/1/1");
  ASSERT_EQ(Browse("?pid=1&ctx=1-3-4-5"), DAX_OK);
  EXPECT_EQ(Names(1, 2), "Song 04-0|Song 04-1");
  EXPECT_EQ(Commands().front(), "0016:");
}

// Names are matched by position: "Singers" is number 2 and is listed, number 3 has an empty name,
// and "Styles" is number 4 with a count of 0. Group and path of the second entry still follow the
// category number, so a renamed category stays "Artists" and "1-2".
TEST_F(Iap1BrowseTest, TheDevicesOwnCategoryNamesAndEmptyOnesSkipped) {
  Open(kHierarchies, R"(, "category_names": ["Root", "Lists", "Singers", "", "Styles"], "counts": {"4": 0})");
  ASSERT_EQ(Browse("?pid=1&ctx=1"), DAX_OK);
  EXPECT_EQ(Page(), "1/2/2") << "an empty name and a count of 0 are left out";
  EXPECT_EQ(Names(1, 2), "Lists|Singers");
  EXPECT_EQ(Entry(2).group, "Artists");
  EXPECT_EQ(Entry(2).path, Folder("?pid=1&ctx=1-2"));
}

// One page request and what its first and last entries must be. A first of 0 means an empty page,
// for which only the page numbers are compared.
struct PageCase {
  const char* query;
  const char* page;
  uint32_t first, last;  // entries checked
  const char* first_name;
  const char* first_path;  // after the device URL
  const char* last_name;
};

TEST_F(Iap1BrowseTest, PagesOfACategoryWithAndWithoutTheExpansionEntry) {
  // After the hierarchy, ctx goes on with category, record, category: "1-2-9-3" is the albums of
  // artist record 9. With "All" as entry 1, entry n is record n - 2, so entry 11 is "Artist 09";
  // without it entry 21 is record 20. Expand type 0 sends "All" straight to tracks (1-2-5), type 1
  // to the next level (1-2-3) and from there to all tracks (1-5).
  const PageCase cases[] = {
      {"?pid=1&ctx=1-2&index=1&count=10&expand=All&expand_type=1", "1/10/26", 1, 10, "All",
       "?pid=1&ctx=1-2-3&expand=All&expand_type=1", "Artist 08"},
      {"?pid=1&ctx=1-2&index=11&count=10&expand=All&expand_type=1", "11/10/26", 11, 20, "Artist 09",
       "?pid=1&ctx=1-2-9-3&expand=All&expand_type=1", "Artist 18"},
      {"?pid=1&ctx=1-2&index=21&count=10", "21/5/25", 21, 25, "Artist 20", "?pid=1&ctx=1-2-20-3", "Artist 24"},
      {"?pid=1&ctx=1-2&expand=All&expand_type=0&count=2", "1/2/26", 1, 2, "All", "?pid=1&ctx=1-2-5",
       "Artist 00"},
      {"?pid=1&ctx=1-2-3&expand=All&expand_type=1&count=3", "1/3/26", 1, 3, "All", "?pid=1&ctx=1-5", "Album 01"},
      {"?pid=1&ctx=1-3&expand=All&expand_type=1&index=2&count=1", "2/1/26", 2, 2, "Album 00", "?pid=1&ctx=1-3-0-5",
       "Album 00"},
      {"?pid=1&ctx=1-3-4-5", "1/2/2", 1, 2, "Song 04-0", "?pid=1&ctx=1-3-4-5&fid=1", "Song 04-1"},
      {"?pid=1&ctx=1-2-7-3-0-5&itemflags=3", "1/2/2", 1, 2, "Song 07-0", "?pid=1&ctx=1-2-7-3-0-5&fid=1&itemflags=3",
       "Song 07-1"},
      {"?pid=1&ctx=1-7", "1/1/1", 1, 1, "Long Story", "?pid=1&ctx=1-7&fid=1", "Long Story"},
      {"?pid=1&ctx=1-8", "1/1/1", 1, 1, "Desk Talk", "?pid=1&ctx=1-8-0-5", "Desk Talk"},
      {"?pid=1&ctx=1-2&index=26&count=10", "26/0/25", 0, 0, "", "", ""},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(Browse(c.query), DAX_OK);
    EXPECT_EQ(Page(), c.page);
    if (!c.first) continue;
    EXPECT_EQ(Entry(c.first).name, c.first_name);
    std::string path = Entry(c.first).path;
    EXPECT_EQ(path.substr(0, 8) == "iaptrack" ? "iaptrack" + path.substr(8 + 3 + strlen(kBrowseUrl))
                                              : path.substr(6 + strlen(kBrowseUrl)),
              std::string(strstr(c.first_path, "fid") ? "iaptrack" : "") + c.first_path);
    EXPECT_EQ(Entry(c.last).name, c.last_name);
    // A path with a "fid" must be a track, an "All" in first place has the expansion type, and the
    // rest are folders.
    EXPECT_EQ(Entry(c.first).type, strstr(c.first_path, "fid") ? kTrack : c.first == 1 && !strcmp(c.first_name, "All")
                                                                               ? 0x30A60E62u
                                                                               : kFolder);
  }
  // Index 26 of 25 artists, one past the end, is still an empty page in the table above; 27 is the
  // first that is refused.
  ASSERT_EQ(Browse("?pid=1&ctx=1-2&index=27&count=10"), DAXERR_INVALID_ARG) << "a page beyond the folder";
  EXPECT_EQ(log.Count("Invalid index/count calculated"), 1u);
}

TEST_F(Iap1BrowseTest, TheNextPageOfTheSameFolderSendsNoSelection) {
  ASSERT_EQ(Browse("?pid=1&ctx=1-3-4-5"), DAX_OK);
  std::vector<std::string> first = Commands();
  // The walk for "1-3-4-5": choose hierarchy 1, count the albums (03), select album record 4,
  // count the tracks (05), then read tracks from record 0, two of them. In 001A the category byte
  // is followed by four bytes of start and four of count.
  const std::vector<std::string> walk = {"003B:01", "0018:03", "0017:0300000004", "0018:05", "001A:050000000000000002"};
  EXPECT_EQ(first, walk);
  ASSERT_EQ(Browse("?pid=1&ctx=1-3-4-5&index=2&count=1"), DAX_OK);
  EXPECT_EQ(Entry(2).name, "Song 04-1");
  // Only the count and the read are left. The page's index 2 becomes start 1, since URLs count
  // from 1 and the device from 0.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"0018:05", "001A:050000000100000001"}));
  // Another folder walks again.
  ASSERT_EQ(Browse("?pid=1&ctx=1-3-5-5"), DAX_OK);
  EXPECT_EQ(Commands().front(), "003B:01");
  EXPECT_EQ(Entry(1).name, "Song 05-0");
}

// The album count of 25 rules out record 40, so it is not selected and the tracks are read from
// the unnarrowed selection: 50 songs, the audiobook and the episode make 52. Remembering this path
// would let later pages trust a selection that was never made.
TEST_F(Iap1BrowseTest, AnIndexBeyondTheCountListsWhatTheDeviceHoldsAndIsNotRemembered) {
  ASSERT_EQ(Browse("?pid=1&ctx=1-3-40-5&count=1"), DAX_OK);
  EXPECT_EQ(log.Count("called with invalid index 40 (25 records)"), 1u);
  EXPECT_EQ(Page(), "1/1/52") << "the device's selection: every track";
  std::vector<std::string> sent = Commands();
  EXPECT_EQ(sent.size(), 4u) << "no SelectDBRecord";
  ASSERT_EQ(Browse("?pid=1&ctx=1-3-40-5&count=1"), DAX_OK);
  EXPECT_EQ(Commands().front(), "003B:01") << "nothing remembered";
}

TEST_F(Iap1BrowseTest, PlaylistsNestedPlaylistsAndTheirFlags) {
  ASSERT_EQ(Browse("?pid=1&ctx=1-1"), DAX_OK);
  EXPECT_EQ(Page(), "1/3/3");
  // The library itself is playlist record 0, so Road is record 1 and its path "1-1-1-5". In the
  // nested list below the library is absent and Road becomes record 0, hence "1-9-0-5" there.
  EXPECT_EQ(Names(1, 3), "Desk Library|Road|Folder");
  EXPECT_EQ(Entry(2).flags, 0x400000u) << "Road's playlist info";
  EXPECT_EQ(Entry(3).flags, 0u);
  EXPECT_EQ(Entry(2).path, Folder("?pid=1&ctx=1-1-1-5"));

  // Nested playlists: Road has none below it (child 5), Folder has one (9).
  ASSERT_EQ(Browse("?pid=1&ctx=1-9"), DAX_OK);
  EXPECT_EQ(Page(), "1/2/2");
  EXPECT_EQ(Entry(1).path, Folder("?pid=1&ctx=1-9-0-5"));
  EXPECT_EQ(Entry(2).path, Folder("?pid=1&ctx=1-9-1-9"));
  ASSERT_EQ(Browse("?pid=1&ctx=1-9-1-9"), DAX_OK);
  EXPECT_EQ(Names(1, 1), "Inner");
  EXPECT_EQ(Entry(1).path, Folder("?pid=1&ctx=1-9-1-9-0-5"));

  ASSERT_EQ(Browse("?pid=1&ctx=1-1-1-5"), DAX_OK);
  EXPECT_EQ(Names(1, 2), "Song 00-0|Song 01-1");

  // Playlists listed under a selected playlist: its info on entry 0 and,
  // with a page of two, the library check (its tracks have UIDs).
  Commands();
  ASSERT_EQ(Browse("?pid=1&ctx=1-1-1-1&count=2"), DAX_OK);
  EXPECT_EQ(Entry(0).flags, 0x400000u);
  std::vector<std::string> sent = Commands();
  ASSERT_GE(sent.size(), 4u);
  // Counted from the end, because the check comes after the listing's own commands: the selection
  // is reset, playlist record 1 is selected again and the UID of its first track is requested.
  EXPECT_EQ(sent[sent.size() - 4], "0016:");
  EXPECT_EQ(sent[sent.size() - 2], "0017:0100000001");
  // The 21 characters are the command, the colon and the first eight bytes of the payload; what
  // follows is not compared.
  EXPECT_EQ(sent.back().substr(0, 21), "0040:0000000000000001") << "the first track's UID";
}

TEST_F(Iap1BrowseTest, APlaylistWithoutLibraryTracksIsMarked) {
  // The new "tracks" have no "uid" at all, unlike the default library. Radio is record 1, after
  // the library's own playlist, so "1-1-1-1" selects it.
  Open(kHierarchies, R"(, "playlists": [{"name": "Radio", "tracks": [0, 1]}], "tracks": [{"title": "A"}, {"title": "B"}])");
  ASSERT_EQ(Browse("?pid=1&ctx=1-1-1-1&count=2"), DAX_OK);
  EXPECT_EQ(Entry(0).flags, 0x800000u) << "neither of its first two tracks has a UID";
  ASSERT_EQ(Browse("?pid=1&ctx=1-1-1-1&count=2"), DAX_OK);
  EXPECT_EQ(Commands().front(), "003B:01") << "the check leaves no selection remembered";
}

TEST_F(Iap1BrowseTest, FrontEndsBrowsingDifferentFoldersAtOnceEachGetTheirOwn) {
  // Each walk holds the device's selection until its page is read, so that
  // another front end's walk cannot change it in between.
  std::atomic<int> wrong{0};
  // Every round uses a pool of its own and calls the device directly, since the fixture's Browse
  // would release and replace the one pool that the threads share. Failures are added to an atomic
  // counter that is checked after the joins.
  auto browse = [&](int album) {
    for (int i = 0; i < 15; ++i) {
      IDaxPool* own = nullptr;
      std::string url = Folder("?pid=1&ctx=1-3-" + std::to_string(album) + "-5");
      if (device->Browse(url.c_str(), &own, nullptr) != DAX_OK || !own) {
        ++wrong;
        continue;
      }
      DaxString name;
      char expected[32];
      snprintf(expected, sizeof expected, "Song %02d-1", album);
      // Entry 2 is the album's second track, "Song 04-1" for album 4. A selection changed by the
      // other thread would bring a title with another album number.
      if (own->GetString(DAXMETANAME_VFS_NAME, 0, 2, &name) != DAX_OK || name.cmp(expected) != 0) ++wrong;
      own->Release();
    }
  };
  std::thread first(browse, 4);
  std::thread second(browse, 11);
  // Adds requests for the now-playing list between the walks; here only the result is checked, not
  // the contents.
  std::thread root([&] {
    for (int i = 0; i < 15; ++i) {
      IDaxPool* own = nullptr;
      if (device->Browse(Folder("?pid=0").c_str(), &own, nullptr) != DAX_OK) ++wrong;
      if (own) own->Release();
    }
  });
  first.join();
  second.join();
  root.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Iap1BrowseTest, TheNowPlayingListByTitlesWithUids) {
  ASSERT_EQ(Browse("?pid=0"), DAX_OK);
  EXPECT_EQ(Page(), "1/4/4");
  EXPECT_EQ(Names(1, 4), "Morning|Noon|Long Story|Evening");
  EXPECT_EQ(Entry(2).path, std::string("iaptrack://") + kBrowseUrl + "?fid=2");
  uint64_t uid = 0;
  ASSERT_EQ(pool->GetUint64(DAXMETANAME_VFS_IAP_UID, 0, 2, &uid), DAX_OK);
  EXPECT_EQ(uid, 0x1000000000000002ull);
  // A page beyond the list starts over at its top.
  ASSERT_EQ(Browse("?pid=0&index=51&count=2"), DAX_OK);
  EXPECT_EQ(Page(), "1/2/4");
  EXPECT_EQ(Names(1, 2), "Morning|Noon");
}

TEST_F(Iap1BrowseTest, BadUrlsGetClearErrors) {
  // The line is what the log must gain, next to the result. "1-2-3" fails here without expansion
  // and with expand=All alone, yet is a good path once expand_type=1 is added, as the table of
  // pages shows.
  const struct {
    const char* query;
    VelmoraError result;
    const char* line;
  } cases[] = {
      {"?pid=7", DAXERR_INVALID_ARG, "failed: "},
      {"?pid=1&ctx=3", DAXERR_INVALID_ARG, "invalid root hierarchy 3"},
      {"?pid=1&ctx=1-x", DAXERR_INVALID_ARG, "invalid root hierarchy"},
      {"?pid=1&ctx=1--2", DAXERR_INVALID_ARG, "invalid root hierarchy"},
      {"?pid=1&ctx=1-99999999999", DAXERR_INVALID_ARG, "invalid root hierarchy"},
      {"?pid=1&ctx=1-300", DAXERR_INVALID_ARG, "invalid category 300"},
      {"?pid=1&ctx=1-2-3", DAXERR_INVALID_ARG, "inconsistent use of the expanded browse hierarchy"},
      {"?pid=1&ctx=1-2-3&expand=All", DAXERR_INVALID_ARG, "only available for expand_type=1"},
      {"?pid=1&ctx=1-2&expand=All&expand_type=2", DAXERR_INVALID_ARG, "Unknown expand_type 2"},
      {"?pid=1&ctx=1-0", DAXERR_INVALID_ARG, "invalid browse category 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Several cases look for the same text, and "invalid root hierarchy" is also part of the first
    // ctx case's line, so the growth is compared and not the total.
    size_t before = log.Count(c.line);
    EXPECT_EQ(Browse(c.query), c.result);
    EXPECT_EQ(log.Count(c.line), before + 1);
  }
  EXPECT_EQ(device->Browse("", &pool, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("error browsing with empty URL"), 1u);
  ASSERT_EQ(Browse("?pid=1&ctx=1-3-4-5"), DAX_OK) << "the device stays usable";
  EXPECT_EQ(Page(), "1/2/2");
}

TEST_F(Iap1BrowseTest, RefusedAnswersOfTheDeviceGetClearErrors) {
  Open(kHierarchies, R"(, "refuse": {"0x001A": 4})");
  EXPECT_EQ(Browse("?pid=1&ctx=1-2&count=3"), DAXERR_INVALID_REQUEST);
  Open(kHierarchies, R"(, "refuse": {"0x0017": 4})");
  EXPECT_NE(Browse("?pid=1&ctx=1-3-4-5"), DAX_OK);
  EXPECT_EQ(log.Count("SelectHierarchies failed with"), 1u);
  // Listing all albums selects no record, so the refused command 0x0017 is not needed and the same
  // device can still answer.
  ASSERT_EQ(Browse("?pid=1&ctx=1-3"), DAX_OK) << "the device stays usable";
  EXPECT_EQ(Page(), "1/25/25");
  Open(kHierarchies, R"(, "counts": {"0": 100000})");
  EXPECT_EQ(Browse("?pid=1&ctx=1"), DAXERR_INVALID_REQUEST);
  EXPECT_EQ(log.Count("the device names 100000 categories"), 1u);
}

TEST_F(Iap1BrowseTest, ADeviceSendingFewerRecordsThanItCountedEndsTheRequest) {
  // 30 artists counted, 25 sent: the listing ends once the device has been
  // silent for the bound (30 s by default; shortened here).
  Open(kHierarchies, R"(, "counts": {"2": 30})");
  // Set on the engine of the device just opened. Every Open builds a new device, so the bound has
  // to be set after it.
  device->Engine().SetAnswerSilenceBound(300);
  EXPECT_EQ(Browse("?pid=1&ctx=1-2"), DAXERR_TIMEOUT);
  EXPECT_EQ(log.Count("no answer to request 0x001A for 300 ms, request ended"), 1u);
  ASSERT_EQ(Browse("?pid=1&ctx=1-3"), DAX_OK) << "the device stays usable";
  EXPECT_EQ(Page(), "1/25/25");
}

TEST_F(Iap1BrowseTest, AHugeCountCostsNoMemoryUntilItsRecordsCome) {
  // Fifty million artists counted: all of them asked for, 25 sent. The
  // names are made as records arrive, never for the count.
  Open(kHierarchies, R"(, "counts": {"2": 50000000})");
  device->Engine().SetAnswerSilenceBound(300);
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(Browse("?pid=1&ctx=1-2"), DAXERR_TIMEOUT);
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the highest memory use so far, in kilobytes on Linux, so the difference is how
  // far the peak rose; the limit is 100 MB. Even 8 bytes for each of the 50 million counted
  // artists would take 400 MB and fail.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "kilobytes more at the peak";
  EXPECT_EQ(log.Count("error resizing result array"), 0u);
}

}  // namespace iap1_browse_test_local

namespace iap1_browse_test_local {

/// Playing, selecting and describing the listed tracks.
class Iap1TracksTest : public Iap1BrowseTest {
 protected:
  // The query names a folder and index an entry in it, counted from 1; 0 means no entry was
  // chosen. Nonzero flags or mmid are there for the cases that the device must refuse.
  VelmoraError Select(const std::string& query, uint32_t index, uint32_t flags = 0, uint64_t mmid = 0) {
    VelmoraTrackSelection selection{};
    selection.index = index;
    selection.flags = flags;
    selection.mmid = mmid;
    return device->Select(Folder(query).c_str(), &selection, nullptr);
  }
  // Names one track by URL, with its "fid", where Select takes a folder and an entry number.
  VelmoraError Play(const std::string& query) {
    std::string url = std::string("iaptrack://") + kBrowseUrl + query;
    return device->Play(url.c_str(), nullptr);
  }
  VelmoraError Describe(const std::string& query, DaxIAPTrackInfo* info) {
    // GetTrackInfo writes into a pool that the caller makes, unlike Browse, which hands one out.
    // The track_id of 99 set beforehand shows whether the call filled in anything.
    ReleasePool();
    if (DaxCreatePool(&pool) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    std::string url = std::string("iaptrack://") + kBrowseUrl + query;
    *info = DaxIAPTrackInfo{99, 0, 0, 0};
    return device->GetTrackInfo(url.c_str(), info, pool, nullptr);
  }
  /// The title the fake now plays ("" when nothing started).
  std::string NowPlaying() {
    // The selection cases expect "" after a refused one, although earlier cases have started
    // tracks.
    std::string line = fake->WaitEvent("iap1_now_playing", 0);
    return line.empty() ? "" : FakeAppleProcess::Field(line, "title");
  }
  std::string Text(const char* key) {
    DaxString text;
    return pool->GetString(key, 0, 0, &text) == DAX_OK ? text.c_str() : "<none>";
  }
};

TEST_F(Iap1TracksTest, SelectingAnEntryPlaysItsTracks) {
  const struct {
    const char* query;
    uint32_t index;
    VelmoraError result;
    const char* playing;
    const char* last_command;
  } cases[] = {
      {"?pid=1&ctx=1-3", 3, DAX_OK, "Song 02-0", "0017:0500000000"},    // album 2, its first track
      {"?pid=1&ctx=1-5", 3, DAX_OK, "Song 01-0", "0017:0500000002"},    // track 3 of all
      {"?pid=1&ctx=1", 5, DAX_OK, "Song 00-0", "0017:0500000000"},      // Tracks at the root
      {"?pid=1&ctx=1-7", 1, DAX_OK, "Long Story", "0017:0700000000"},   // an audiobook
      {"?pid=1&ctx=1-3-4-5", 0, DAX_OK, "Song 04-0", "0017:0500000000"},  // no index: from the first
      {"?pid=1&ctx=1-2-4-3", 0, DAX_OK, "Song 04-0", "0028:00000000"},  // no index, not tracks
      {"?pid=1&ctx=1", 3, DAXERR_INVALID_ARG, "", ""},                  // entry 3 at the root: Albums
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + std::to_string(c.index));
    // Takes what earlier cases sent, so that the commands read below belong to this selection.
    Commands();
    EXPECT_EQ(Select(c.query, c.index), c.result);
    std::vector<std::string> sent = Commands();
    EXPECT_EQ(NowPlaying(), c.playing);
    // An empty last_command means that the selection must be refused before any database command
    // goes out.
    if (*c.last_command) {
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), c.last_command);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  EXPECT_EQ(log.Count("invalid category 1 detected"), 1u);
}

TEST_F(Iap1TracksTest, ASelectionPlayedOnASoftware1DeviceReportsItsFirstTrack) {
  const struct {
    const char* version;
    size_t events;
  } cases[] = {{"[1, 3, 0]", 1}, {"[7, 1, 2]", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Open(std::string(kHierarchies) + R"(, "software_version": )" + c.version, "");
    // The log runs on across both devices, so only the lines added by this selection count.
    size_t before = log.Count("->OnNowPlayingTrackIndex(0)");
    ASSERT_EQ(Select("?pid=1&ctx=1-3-4-5", 0), DAX_OK);
    EXPECT_EQ(log.Count("->OnNowPlayingTrackIndex(0)"), before + c.events)
        << "a forced track-index event only where the device sends none";
  }
}

TEST_F(Iap1TracksTest, SelectionsTheDeviceCannotMakeGet11WithTheirLines) {
  const struct {
    const char* query;
    uint32_t index, flags;
    uint64_t mmid;
    const char* line;
  } cases[] = {
      {"?pid=1&ctx=1-3", 3, 1, 0, "range is not supported"},
      {"?pid=1&ctx=1-3", 0, 0, 7, "MMID is not supported"},
      {"?ctx=1-3", 3, 0, 0, "pid is missing"},
      {"?pid=1", 0, 0, 0, "ctx is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Select(c.query, c.index, c.flags, c.mmid), DAXERR_INVALID_ARG);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
  // All four are turned down from the URL and the selection alone, before the device is asked for
  // anything.
  EXPECT_TRUE(Commands().empty());
}

TEST_F(Iap1TracksTest, PlayingAnAlbumOfAnArtistAndTheUnplayable) {
  ASSERT_EQ(Play("?pid=1&ctx=1-2-4-3&fid=1"), DAX_OK);
  // Artist record 4 is selected, then record 0 of that artist's albums: the "fid" counts from 1,
  // the device from 0. Selecting this album record is the last command.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"003B:01", "0018:02", "0017:0200000004", "0018:03",
                                                  "0017:0300000000"}));
  EXPECT_EQ(Play("?pid=1&ctx=1-2&fid=1"), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("Play: invalid category 2 detected"), 1u);
  EXPECT_EQ(Play("?pid=1&ctx=1-3-4-5&fid=0"), DAXERR_INVALID_ARG);
  EXPECT_EQ(Play("?pid=1&ctx=1-3-4-5"), DAXERR_INVALID_ARG) << "no record to play";
  // None of the three refused URLs reached the device: a category that cannot be played, a "fid"
  // of 0 and no "fid" at all.
  EXPECT_TRUE(Commands().empty());
  ASSERT_EQ(Play("?pid=1&ctx=1-3-4-5&fid=2"), DAX_OK);
  // Empties the record so that the now-playing request below can be shown to send no database
  // command.
  Commands();
  EXPECT_EQ(NowPlaying(), "Song 04-1");
  // A now-playing index: SetCurrentPlayingTrack, no database command.
  ASSERT_EQ(Play("?fid=2"), DAX_OK);
  EXPECT_TRUE(Commands().empty());
  EXPECT_GE(log.Count("SetCurrentPlayingTrack"), 1u);
}

TEST_F(Iap1TracksTest, DescribingTracksByCategory) {
  DaxIAPTrackInfo info;
  ASSERT_EQ(Describe("?pid=1&ctx=1-3-4-5&fid=2", &info), DAX_OK);
  EXPECT_EQ(info.track_id, 2u);
  EXPECT_EQ(info.media_type, 2u);
  EXPECT_EQ(info.vfs_type, kTrack);
  EXPECT_EQ(Text(DAXMETANAME_TITLE), "Song 04-1");
  EXPECT_EQ(Text(DAXMETANAME_ARTIST), "Artist 04");
  EXPECT_EQ(Text(DAXMETANAME_ALBUM), "Album 04");
  uint64_t uid = 0;
  ASSERT_EQ(pool->GetUint64(DAXMETANAME_VFS_IAP_UID, 0, 0, &uid), DAX_OK);
  EXPECT_EQ(uid, 0x109u);
  uint32_t flags = 0;
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &flags), DAX_OK);
  EXPECT_EQ(flags, 1u);

  // An audiobook's name comes from the device's selection as it stands
  // (here the audio hierarchy's top, as the listing left it).
  ASSERT_EQ(Browse("?pid=1&ctx=1-7"), DAX_OK);
  ASSERT_EQ(Describe("?pid=1&ctx=1-7&fid=1", &info), DAX_OK);
  EXPECT_EQ(info.track_id, 0u);
  EXPECT_EQ(info.media_type, 3u);
  EXPECT_EQ(Text(DAXMETANAME_TITLE), "Long Story");
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &flags), DAX_OK);
  EXPECT_EQ(flags, 2u);

  ASSERT_EQ(Describe("?pid=1&ctx=1-8&fid=1", &info), DAX_OK);
  EXPECT_EQ(info.track_id, 99u) << "nothing described";
  // Starts at 1 so that a call which leaves it alone cannot pass for an empty pool.
  uint32_t items = 1;
  pool->GetItemCount(&items);
  EXPECT_EQ(items, 0u);

  ASSERT_EQ(Describe("?pid=1&ctx=1-10&fid=1", &info), DAX_OK);
  EXPECT_EQ(info.media_type, 4u);
  ASSERT_EQ(pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &flags), DAX_OK);
  EXPECT_EQ(flags, 0x1000000u);

  EXPECT_EQ(Describe("?pid=1&ctx=1-2&fid=1", &info), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("GetTrackInfo: invalid category 2 detected"), 1u);
  EXPECT_EQ(Describe("?pid=1&ctx=1-3-4-5&fid=0", &info), DAXERR_INVALID_ARG);
  EXPECT_EQ(log.Count("failed with invalid index"), 1u);
}

TEST_F(Iap1TracksTest, ARadioStationAndNowPlayingTracks) {
  Open(kHierarchies, R"(, "tracks": [{"title": "iTunes Radio: Desk", "uid": "5"}])");
  DaxIAPTrackInfo info;
  // An ordinary track of the same category has media type 2 and its "fid" as track_id; this title
  // gets type 5 and track_id 0.
  ASSERT_EQ(Describe("?pid=1&ctx=1-5&fid=1", &info), DAX_OK);
  EXPECT_EQ(info.track_id, 0u);
  EXPECT_EQ(info.media_type, 5u);

  // A now-playing index: the track's information by playback index.
  ASSERT_EQ(Describe("?fid=2", &info), DAX_OK);
  EXPECT_EQ(info.track_id, 2u);
  EXPECT_EQ(info.media_type, 2u);
  EXPECT_EQ(info.duration_ms, 180000u);
  EXPECT_EQ(Text(DAXMETANAME_TITLE), "Noon");
  EXPECT_EQ(Text(DAXMETANAME_DATE), "2011-06-05T14:03:09");

  // The now-playing track URL: the device's now-playing metapool.
  ASSERT_EQ(Describe("", &info), DAX_OK);
  EXPECT_EQ(info.track_id, 0u);
  EXPECT_EQ(info.media_type, 1u);
  EXPECT_EQ(Text(DAXMETANAME_TITLE), "Evening") << "the example's current track";
}

}  // namespace iap1_browse_test_local
