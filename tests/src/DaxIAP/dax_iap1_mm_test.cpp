// The iAP1 device's multimedia passes and its indexing cache against the
// fake Apple device's media library as a process (Bluetooth transport, the
// real authentication component): each pass's database commands checked
// against the fake's record, the counts, names and tracks it lists, and
// the podcast and audiobook indices the cache puts into track lists, built
// once and again after a playlist listing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "eventually.h"
#include "iap1_fake_device_rig.h"
#include "log_capture.h"

namespace iap1_mm_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

// Sends listing requests to a device object and checks both the pool each one fills and the
// commands the fake recorded meanwhile. Pass() turns a query into a URL and keeps the answer in
// `pool`, which Value(), Text() and Tracks() then read. Commands() hands out the record since its
// last call, so tests also call it just to drop earlier traffic before a count. Open() replaces
// the fake's setup, the connection and the device, and may be called in mid-test. The later tests
// call the cache directly, repeat listings many times, and run several threads up to a
// disconnection.
const char kMMUrl[] = "iap://bluetooth://00:1B:DC:0F:AA:02?pid=1";
/// Lingo 4 with hierarchies (bit 0), track information (bit 1) and UID
/// commands (bit 7); one RGB 565 artwork format of 2 x 1.
const char kMMDevice[] = R"("lingoes": {"0": {"options": "0x802000", "version": [1, 9]},
  "3": {"options": "0", "version": [1, 5]}, "4": {"options": "0x83", "version": [1, 14]}},
  "artwork_formats": [[1, 2, 2, 1]])";

/// Two songs, two audiobooks, six podcasts of seven episodes (podcast 2 and podcast 5 both
/// have an episode "Shared"), two playlists, one video.
std::string MMLibrary() {
  std::ostringstream out;
  out << R"({"library_name": "Desk Library", "tracks": [)"
      << R"({"title": "Song A", "artist": "X", "album": "One", "uid": "0x101", "caps": "0x4",)"
      << R"( "composer": "W", "genre": "G", "duration": 1000, "track_number": 3, "rating": 40, "bit_rate": 128,)"
      << R"( "artwork": {"1": {"pixels": "1F00E007"}}, "chapters": [{"start": 0, "name": "Start"}]},)"
      << R"({"title": "Book One", "kind": "audiobook", "uid": "0x102"},)"
      << R"({"title": "Song B", "artist": "X", "album": "One", "uid": "0x103"},)"
      << R"({"title": "Book Two", "kind": "audiobook", "uid": "0x104"})";
  // Tracks count from 1 in the order written: the four above are 1 to 4 and the episodes 5 to 11.
  // "Shared" is thus track 8 in podcast 2 and track 11 in podcast 5, which makes a lookup by name
  // ambiguous on purpose. A null ends a row early.
  const char* episodes[6][2] = {{"Ep 0-0", nullptr}, {"Ep 1-0", nullptr}, {"Ep 2-0", "Shared"},
                                {"Ep 3-0", nullptr}, {"Ep 4-0", nullptr}, {"Shared", nullptr}};
  for (int p = 0; p < 6; ++p)
    for (int e = 0; e < 2 && episodes[p][e]; ++e)
      out << R"(, {"title": ")" << episodes[p][e] << R"(", "kind": "podcast", "podcast": "Show )" << p << R"("})";
  // Playlists refer to tracks by position from 0, so "Road" with 0 and 2 holds Song A and Song B.
  out << R"(], "videos": [{"title": "Clip", "uid": "0x200"}],)"
      << R"("playlists": [{"name": "Road", "tracks": [0, 2]}, {"name": "Quiet", "tracks": [1]}]})";
  return out.str();
}

class Iap1MMTest : public IAP1FakeDeviceRig {
 protected:
  void SetUp() override {
    IAP1FakeDeviceRig::SetUp();
    Open("", MMLibrary());
  }
  void Open(const std::string& more, const std::string& library) {
    Close();
    std::string file = keys + "/library.json";
    std::ofstream(file) << library;
    // `more` is pasted straight behind the text of kMMDevice, so it has to start with a comma.
    // Tests that give "lingoes" a second time count on the later entry taking effect.
    StartFake(std::string(kMMDevice) + more, {"--library", file});
    ASSERT_TRUE(fake->Ready());
    connection.reset(new Connection(transport_options));
    ASSERT_TRUE(connection->made);
    connection->NameExtendedLingo();
    device.reset(new DaxIAP1Device());
    ASSERT_EQ(connection->Create(device.get(), auth, options), DAX_OK);
    // Drops whatever was recorded while the device was being set up, so a test's first Commands()
    // holds only its own traffic.
    Commands();
  }
  // The order matters: the listing goes first, then the transport is aborted, then the device is
  // deleted, and last goes the connection it was created through. The null checks let this run
  // before anything was opened and more than once.
  void Close() {
    ReleasePool();
    if (connection) connection->transport.Abort();
    if (device) device->Delete();
    device.reset();
    connection.reset();
  }
  void TearDown() override {
    Close();
    IAP1FakeDeviceRig::TearDown();
  }
  void ReleasePool() {
    if (pool) pool->Release();
    pool = nullptr;
  }
  // The previous listing is released first, so a failed pass can't be mistaken for the one before
  // it. Value(), Text() and Tracks() use `pool` without a null check and belong after a pass that
  // succeeded.
  VelmoraError Pass(const std::string& query) {
    ReleasePool();
    std::string url = std::string(kMMUrl) + "&" + query;
    return device->Browse(url.c_str(), &pool, nullptr);
  }
  /// A pass into a pool of its own (for threads besides the test's).
  VelmoraError Pass2Or4(const std::string& query) {
    // The member `pool` has no lock, so a thread must not go through Pass(). The local pool is
    // released even after an error, if Browse() set one.
    IDaxPool* own = nullptr;
    std::string url = std::string(kMMUrl) + "&" + query;
    VelmoraError err = device->Browse(url.c_str(), &own, nullptr);
    if (own) own->Release();
    return err;
  }
  /// The database commands since the last call, "command:payload" in hex.
  std::vector<std::string> Commands() { return Recorded("iap1_db"); }
  // Compares only the beginning, so "0018:08" counts command 0018 with a payload starting with 08,
  // whatever follows it.
  static size_t CountOf(const std::vector<std::string>& commands, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : commands) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  uint32_t Value(const char* key, uint32_t index) {
    // Starts from a value no test expects, so a read that stores nothing shows up as a mismatch
    // instead of passing for 0.
    uint32_t v = 0xDEAD;
    pool->GetUint32(key, 0, index, &v);
    return v;
  }
  std::string Text(const char* key, uint32_t index) {
    DaxString text;
    return pool->GetString(key, 0, index, &text) == DAX_OK ? text.c_str() : "<none>";
  }
  /// "name:track index[:context index]" of listed tracks first to last.
  std::string Tracks(uint32_t first, uint32_t last) {
    std::string out;
    for (uint32_t i = first; i <= last; ++i) {
      out += (i > first ? "|" : "") + Text(DAXMETANAME_VFS_NAME, i) + ":" +
             std::to_string(Value(DAXMETANAME_VFS_IAP1_TRACK_INDEX, i));
      // The third part appears only where a context index is stored, so "Song A:1" also proves
      // that a song has none, while "Shared:3:1" has context index 1.
      if (pool->Exists(DAXMETANAME_VFS_IAP1_CONTEXT_INDEX, i) == DAX_OK)
        out += ":" + std::to_string(Value(DAXMETANAME_VFS_IAP1_CONTEXT_INDEX, i));
    }
    return out;
  }

  LogCapture log;
  std::unique_ptr<Connection> connection;
  // Declared after the connection, so that it is also destroyed before it.
  std::unique_ptr<DaxIAP1Device> device;
  IDaxPool* pool = nullptr;
};

TEST_F(Iap1MMTest, TrackListsStartAtTheirIndexAndGetPodcastAndAudiobookIndices) {
  // Requests count tracks from 1 and the device from 0, so index 5 is sent as 00000004, followed
  // by the count 00000001. Index 0 is taken like index 1 and doesn't wrap below zero.
  const struct {
    const char* query;
    const char* first_sent;  // GetDBTrackInfo's first index and count
  } starts[] = {{"mmpass=2&index=0&count=1", "0000000000000001"},
                {"mmpass=2&index=1&count=1", "0000000000000001"},
                {"mmpass=2&index=5&count=1", "0000000400000001"}};
  for (const auto& s : starts) {
    SCOPED_TRACE(s.query);
    ASSERT_EQ(Pass(s.query), DAX_OK);
    std::vector<std::string> sent = Commands();
    ASSERT_FALSE(sent.empty());
    std::string info;
    for (const std::string& c : sent)
      if (c.compare(0, 5, "0040:") == 0) info = c.substr(5, 16);
    EXPECT_EQ(info, s.first_sent);
  }
  // All 11 tracks: audiobooks get their audiobook's index, episodes their
  // podcast's (the first podcast holding the name) and their place in it.
  ASSERT_EQ(Pass("mmpass=2&index=1&count=11"), DAX_OK);
  // Songs keep their place in the list, so Song B is 3, while Book Two is 2 as the second
  // audiobook though it is track 4. Podcast 2 gives index 3, counted from 1, with episodes counted
  // from 0. Track 11 belongs to podcast 5 but gets 3:1 as well, since the name is found in podcast
  // 2 first.
  EXPECT_EQ(Tracks(1, 11),
            "Song A:1|Book One:1|Song B:3|Book Two:2|Ep 0-0:1:0|Ep 1-0:2:0|Ep 2-0:3:0|Shared:3:1|Ep 3-0:4:0|"
            "Ep 4-0:5:0|Shared:3:1");
  EXPECT_EQ(Value(DAXMETANAME_VFS_IAP_FLAGS, 2), 2u) << "an audiobook";
  EXPECT_EQ(Value(DAXMETANAME_VFS_IAP_FLAGS, 5), 8u) << "a podcast episode";
  EXPECT_EQ(Value(DAXMETANAME_VFS_IAP_FLAGS, 1), 1u);
  EXPECT_TRUE(device->Indexing().Valid());
}

TEST_F(Iap1MMTest, TheCacheIsBuiltOnceAndAgainAfterAPlaylistListing) {
  // These four tracks include no podcast episode, yet the whole cache is built, podcasts too.
  ASSERT_EQ(Pass("mmpass=2&index=1&count=4"), DAX_OK);
  std::vector<std::string> first = Commands();
  EXPECT_EQ(CountOf(first, "0018:08"), 1u) << "the podcast walk";
  EXPECT_EQ(CountOf(first, "0018:07"), 1u) << "the audiobooks";
  // Six podcasts with two selections each make 12.
  EXPECT_EQ(CountOf(first, "0017:08"), 12u) << "each podcast selected and left";
  ASSERT_EQ(Pass("mmpass=2&index=5&count=4"), DAX_OK);
  // podcast= counts from 0, so 2 is the third show, and its episodes carry track index 3.
  ASSERT_EQ(Pass("mmpass=3&podcast=2&index=1&count=2"), DAX_OK);
  EXPECT_EQ(Tracks(1, 2), "Ep 2-0:3:0|Shared:3:1");
  std::vector<std::string> pages = Commands();
  EXPECT_EQ(CountOf(pages, "0018:07"), 0u) << "pages in between use the cache";
  ASSERT_EQ(Pass("mmpass=4"), DAX_OK);
  EXPECT_FALSE(device->Indexing().Valid());
  // Drops the commands of the playlist listing, so that the count below covers the rebuild alone.
  Commands();
  ASSERT_EQ(Pass("mmpass=2&index=1&count=4"), DAX_OK);
  EXPECT_EQ(CountOf(Commands(), "0018:07"), 1u) << "built again";
  EXPECT_EQ(Tracks(1, 4), "Song A:1|Book One:1|Song B:3|Book Two:2");
}

TEST_F(Iap1MMTest, CountsAndTotals) {
  // 7.9.9 and 8.0.0 lie on either side of the version from which podcast totals are given.
  const struct {
    const char* version;
    bool podcast_totals;
  } cases[] = {{"[7, 9, 9]", false}, {"[8, 0, 0]", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Each version needs a fake and a device of its own, because the version is part of the setup
    // the fake starts with.
    Open(std::string(R"(, "software_version": )") + c.version, MMLibrary());
    ASSERT_EQ(Pass("mmpass=1"), DAX_OK);
    EXPECT_EQ(Value("SupportsDBEngine", 0), 1u);
    EXPECT_EQ(Value("SupportsVideoBrowsing", 0), 1u);
    EXPECT_EQ(Value(DAXMETANAME_VFS_TOTAL, 0), 11u);
    EXPECT_EQ(Value(DAXMETANAME_VFS_TOTAL, 2), 1u) << "the videos";
    std::vector<std::string> sent = Commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "003B:01") << "back to the audio hierarchy";
    if (c.podcast_totals) {
      EXPECT_EQ(Value(DAXMETANAME_VFS_TOTAL, 1), 6u);
      // Index 0 belongs to the listing as a whole, so podcast n has its episode count at 1 + n:
      // two for podcast 2, one for podcast 5.
      EXPECT_EQ(Value(DAXMETANAME_VFS_INDEX, 1 + 2), 2u) << "podcast 2's episodes";
      EXPECT_EQ(Value(DAXMETANAME_VFS_INDEX, 1 + 5), 1u);
    } else {
      EXPECT_EQ(pool->Exists(DAXMETANAME_VFS_TOTAL, 1), DAXERR_NOT_FOUND);
      EXPECT_EQ(CountOf(sent, "0018:08"), 0u);
    }
  }
  // Without the Extended lingo's track information: no database engine.
  Open(R"(, "lingoes": {"0": {"options": "0x802000", "version": [1, 9]}, "4": {"options": "0", "version": [1, 10]}})",
       MMLibrary());
  ASSERT_EQ(Pass("mmpass=1"), DAX_OK);
  EXPECT_EQ(Value("SupportsDBEngine", 0), 0u);
  EXPECT_EQ(pool->Exists("SupportsVideoBrowsing", 0), DAXERR_NOT_FOUND);
  // An empty record shows that the answer comes from the lingo options alone, without a question
  // to the database.
  EXPECT_TRUE(Commands().empty());
}

TEST_F(Iap1MMTest, PodcastEpisodesPlaylistsAndVideos) {
  // The missing podcast is noticed only after the reset command went out, so the record holds one
  // command despite the error.
  EXPECT_EQ(Pass("mmpass=3&index=1&count=2"), DAXERR_INVALID_ARG);
  EXPECT_EQ(Commands(), std::vector<std::string>{"0016:"}) << "reset, then the missing podcast";
  // The six podcasts are 0 to 5, which makes 6 the first index out of range.
  EXPECT_EQ(Pass("mmpass=3&podcast=6&index=1&count=1"), DAXERR_INVALID_ARG) << "podcast index = count";

  ASSERT_EQ(Pass("mmpass=4"), DAX_OK);
  // The number of playlists listed stands at index 0 and each playlist's own track count at its
  // index from 1, under the same key.
  EXPECT_EQ(Value(DAXMETANAME_VFS_COUNT, 0), 2u);
  EXPECT_EQ(Text(DAXMETANAME_VFS_NAME, 1), "Road");
  EXPECT_EQ(Value(DAXMETANAME_VFS_COUNT, 1), 2u);
  EXPECT_EQ(Text(DAXMETANAME_VFS_NAME, 2), "Quiet");
  EXPECT_EQ(Value(DAXMETANAME_VFS_COUNT, 2), 1u);
  EXPECT_EQ(Value(DAXMETANAME_VFS_TOTAL, 0), 3u);

  EXPECT_EQ(Pass("mmpass=5&index=1&count=2"), DAXERR_INVALID_REQUEST);
  EXPECT_EQ(log.Count("pindex missing for playlist info"), 1u);
  // pindex counts from 1 as in the listing of pass 4, unlike podcast=, so 1 is "Road". The total
  // of 2 is that playlist's, not the library's 11.
  ASSERT_EQ(Pass("mmpass=5&pindex=1&index=1&count=2"), DAX_OK);
  EXPECT_EQ(Text(DAXMETANAME_VFS_NAME, 1), "Song A");
  EXPECT_EQ(Text(DAXMETANAME_VFS_NAME, 2), "Song B");
  EXPECT_EQ(Value(DAXMETANAME_VFS_TOTAL, 0), 2u);
  EXPECT_EQ(Value(DAXMETANAME_VFS_INDEX, 0), 1u);

  // Clears the record so that front() below is the first command of pass 6 itself.
  Commands();
  ASSERT_EQ(Pass("mmpass=6&index=1&count=1"), DAX_OK);
  EXPECT_EQ(Text(DAXMETANAME_VFS_NAME, 1), "Clip");
  std::vector<std::string> sent = Commands();
  ASSERT_FALSE(sent.empty());
  // The hierarchy chosen stays in force on the device after a pass, so the video pass has to
  // switch to 02 first and back to 01 at its end. Otherwise the next audio pass would look among
  // the videos.
  EXPECT_EQ(sent.front(), "003B:02");
  EXPECT_EQ(sent.back(), "003B:01");
  EXPECT_EQ(Pass("mmpass=9"), DAX_OK) << "not a pass: a folder listing";

  // A library without playlists: none listed, after a request for none.
  Open("", R"({"library_name": "Desk Library", "tracks": [{"title": "A"}]})");
  ASSERT_EQ(Pass("mmpass=4"), DAX_OK);
  EXPECT_EQ(Value(DAXMETANAME_VFS_COUNT, 0), 0u);
  EXPECT_EQ(Value(DAXMETANAME_VFS_TOTAL, 0), 0u);
  // The last payload reads 01, 00000001, 00000000: starting at 1, no records.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"0018:01", "001A:010000000100000000"}));
}

TEST_F(Iap1MMTest, OneTracksDetailsAndThumbnail) {
  // 257 is decimal for 0x101, the UID of Song A, the one track in the library with artwork and a
  // chapter.
  ASSERT_EQ(Pass("mmpass=7&uid=257"), DAX_OK);
  EXPECT_EQ(Text(DAXMETANAME_ARTIST, 1), "X");
  EXPECT_EQ(Text(DAXMETANAME_ALBUM, 1), "One");
  EXPECT_EQ(Text(DAXMETANAME_COMPOSER, 1), "W");
  EXPECT_EQ(Value(DAXMETANAME_DURATION, 1), 1000u);
  EXPECT_EQ(Value(DAXMETANAME_TRACK_NUMBER, 1), 3u);
  EXPECT_EQ(Value(DAXMETANAME_RATING, 1), 40u);
  EXPECT_EQ(Value(DAXMETANAME_BITRATE, 1), 128u);
  EXPECT_EQ(Value(DAXMETANAME_THUMB_SUPPORTED, 1), 1u);
  // The track itself is item 1 and its chapters follow, so the first chapter's title is at 2.
  EXPECT_EQ(Text(DAXMETANAME_TITLE, 2), "Start") << "chapter 1";
  // 0x21 is the 0x01 of an ordinary track together with 0x20 for the artwork.
  EXPECT_EQ(Value(DAXMETANAME_VFS_IAP_FLAGS, 1), 0x21u) << "a track with artwork";
  EXPECT_EQ(Pass("mmpass=7&uid=999"), DAXERR_INVALID_REQUEST) << "a UID the device does not know";

  ASSERT_EQ(Pass("mmpass=8&uid=257"), DAX_OK);
  IDaxBlob* blob = nullptr;
  ASSERT_EQ(pool->GetData(DAXMETANAME_THUMB, 0, 1, &blob), DAX_OK);
  // A PNG signature alone takes 8 bytes, so more than that means content follows. The fake holds
  // raw pixels, which means they were turned into a PNG on the way.
  ASSERT_GT(blob->GetSize(), 8u);
  EXPECT_EQ(memcmp(blob->GetData(), "\x89PNG", 4), 0);
  blob->Release();
  EXPECT_EQ(Value(DAXMETANAME_VFS_TYPE, 1), 0u);

  // Without UID commands: nothing stored, 0.
  Open(R"(, "lingoes": {"0": {"options": "0x802000", "version": [1, 9]}, "4": {"options": "0x3", "version": [1, 14]}})",
       MMLibrary());
  ASSERT_EQ(Pass("mmpass=8&uid=257"), DAX_OK);
  // Starts at 1, so the 0 below must have been written by GetItemCount(). The options 0x3 leave
  // out bit 7, and the pass succeeds with an empty pool.
  uint32_t items = 1;
  pool->GetItemCount(&items);
  EXPECT_EQ(items, 0u);
}

TEST_F(Iap1MMTest, AListingWhoseRangeWrapsIsLeftAsItIs) {
  ASSERT_EQ(Pass("mmpass=2&index=1&count=1"), DAX_OK);  // builds the cache
  IDaxPool* listing = nullptr;
  ASSERT_EQ(DaxCreatePool(&listing), DAX_OK);
  // The item lies 5 past the first index. 0xFFFFFFF0 + 0x20 passes 32 bits and wraps to 0x10,
  // while the later count of 0x0F ends at 0xFFFFFFFF and fits. Flag 8 marks the item as an
  // episode, so its name is looked up, and 11 is a start value that differs from the 3 expected
  // after a change.
  const uint32_t at = 0xFFFFFFF5u;
  listing->AddUint32(DAXMETANAME_VFS_INDEX, 0, 0xFFFFFFF0u);
  listing->AddUint32(DAXMETANAME_VFS_COUNT, 0, 0x20);
  listing->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, at, 8);
  listing->AddString(DAXMETANAME_VFS_NAME, at, "Shared");
  listing->AddUint32(DAXMETANAME_VFS_IAP1_TRACK_INDEX, at, 11);
  DaxString url;
  url.assign(kMMUrl);
  EXPECT_EQ(device->Indexing().FixIAP1Indices(url, 2, listing, device->BrowseMutex(), nullptr, nullptr), DAX_OK);
  uint32_t index = 0;
  ASSERT_EQ(listing->GetUint32(DAXMETANAME_VFS_IAP1_TRACK_INDEX, 0, at, &index), DAX_OK);
  EXPECT_EQ(index, 11u);
  // The same item in a range that does not wrap gets podcast 2's index.
  listing->AddUint32(DAXMETANAME_VFS_COUNT, 0, 0x0F);
  EXPECT_EQ(device->Indexing().FixIAP1Indices(url, 2, listing, device->BrowseMutex(), nullptr, nullptr), DAX_OK);
  ASSERT_EQ(listing->GetUint32(DAXMETANAME_VFS_IAP1_TRACK_INDEX, 0, at, &index), DAX_OK);
  EXPECT_EQ(index, 3u);
  // An unknown pass number is logged but isn't an error for the caller.
  EXPECT_EQ(device->Indexing().FixIAP1Indices(url, 12, listing, device->BrowseMutex(), nullptr, nullptr), DAX_OK);
  EXPECT_EQ(log.Count("invalid indexing pass 12 received"), 1u);
  listing->Release();
}

TEST_F(Iap1MMTest, TwoHundredListingsWithArtwork) {
  // Run under valgrind's leak check as well (dax_iap1_listings_memcheck):
  // each round a folder page, a track with its artwork (every other one a
  // transfer, the image cache emptied), a pass 2 page and a thumbnail.
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(Pass("ctx=1-3-0-5&count=2"), DAX_OK) << round;
    if (round % 2) device->ArtworkImages().Clear();
    ReleasePool();
    // Browse() creates the pool it returns, whereas GetTrackInfo() fills one that the caller
    // provides. Keeping it in `pool` lets the next Pass() release it.
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    DaxIAPTrackInfo info{};
    ASSERT_EQ(device->GetTrackInfo("iaptrack://bluetooth://00:1B:DC:0F:AA:02?pid=1&ctx=1-3-0-5&fid=1&artwork=1", &info,
                                   pool, nullptr),
              DAX_OK)
        << round;
    ASSERT_EQ(pool->Exists(DAXMETANAME_IMAGE, 0), DAX_OK) << round;
    ASSERT_EQ(Pass("mmpass=2&index=1&count=3"), DAX_OK) << round;
    ASSERT_EQ(Pass("mmpass=8&uid=257"), DAX_OK) << round;
    // The fake's event lines read, so that its output never fills and
    // holds it up.
    Commands();
    log.Clear();
  }
}

/// Events reaching a target, as "code/param".
class MMEvents : public IDaxEventSink {
 public:
  // The sink lives on the test's stack, so references aren't counted. It has to be detached before
  // it goes out of scope.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The time is taken only while `ended` is still false, so this line must come before the next
    // one; repeated events don't move it.
    if (event.code == 15 && event.param[0] == 30 && !ended) ended_at = std::chrono::steady_clock::now();
    if (event.code == 15 && event.param[0] == 30) ended = true;
    return DAX_OK;
  }
  std::mutex mutex;
  bool ended = false;
  std::chrono::steady_clock::time_point ended_at;
};

TEST_F(Iap1MMTest, FrontEndsArtworkAndPassesAtOnceThenADisconnection) {
  // The now-playing tracks have artwork: each change of track starts an
  // asynchronous transfer while the front ends browse, fetch a database
  // track's artwork and run passes 2 and 4 in turn.
  Open(R"(, "now_playing": {"index": 0, "tracks": [
          {"title": "N0", "uid": "0x301", "caps": "0x4", "artwork": {"1": {"pixels": "1F00E007"}}},
          {"title": "N1", "uid": "0x302", "caps": "0x4", "artwork": {"1": {"pixels": "E0071F00"}}},
          {"title": "N2", "uid": "0x303", "caps": "0x0"}]})",
       MMLibrary());
  MMEvents events;
  ASSERT_EQ(device->AttachEvents("iap://bluetooth://00:1B:DC:0F:AA:02", &events), DAX_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> rounds{0};
  // Errors 30, 14 and 24 end a thread quietly, as any of them can be how it meets the
  // disconnection. Any other error counts as a failure, and the loop goes on.
  auto loop = [&](const std::function<VelmoraError()>& step) {
    while (!stop.load()) {
      VelmoraError err = step();
      if (err == 30 || err == 14 || err == 24) return;  // the disconnection
      if (err != DAX_OK) ++failures;
      ++rounds;
    }
  };
  auto browse = [&](const std::string& query) {
    // The query is captured by value because the parameter is gone once browse() returns, while
    // the thread keeps calling the step.
    return [&, query] {
      IDaxPool* own = nullptr;
      std::string url = std::string(kMMUrl) + "&" + query;
      VelmoraError err = device->Browse(url.c_str(), &own, nullptr);
      if (own) own->Release();
      return err;
    };
  };
  // Only the fourth thread touches this, so it needs no atomic. Odd turns run pass 2 and even
  // turns pass 4, which invalidates the cache, so it is rebuilt again and again while the others
  // browse.
  int pass = 0;
  std::vector<std::thread> threads;
  threads.emplace_back(loop, browse("ctx=1-3-0-5"));
  threads.emplace_back(loop, browse("ctx=1-2"));
  threads.emplace_back(loop, [&] {
    IDaxPool* own = nullptr;
    if (DaxCreatePool(&own) != DAX_OK) return static_cast<VelmoraError>(DAXERR_OUT_OF_MEMORY);
    DaxIAPTrackInfo info{};
    VelmoraError err = device->GetTrackInfo(
        "iaptrack://bluetooth://00:1B:DC:0F:AA:02?pid=1&ctx=1-5&fid=1&artwork=1", &info, own, nullptr);
    own->Release();
    return err;
  });
  threads.emplace_back(loop, [&] {
    ++pass;
    return Pass2Or4(pass % 2 ? "mmpass=2&index=1&count=4" : "mmpass=4");
  });
  for (int i = 0; i < 40; ++i) {
    char line[64];
    // Cycles through tracks 0, 1 and 2. The third has no artwork, so changes with and without a
    // transfer alternate.
    snprintf(line, sizeof line, "iap1 4 0x0027 01%08X", i % 3);
    ASSERT_TRUE(fake->Command(line));
  }
  // Waits for 40 steps over all threads together, so that the cut falls into running traffic.
  EXPECT_TRUE(Eventually([&] { return rounds.load() >= 40; })) << rounds.load();
  // Read before Abort(), so the time measured includes the abort itself.
  auto cut = std::chrono::steady_clock::now();
  connection->transport.Abort();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(events.mutex);
    return events.ended;
  }));
  // Covers a thread that hasn't met one of the disconnection errors. `failures` is final only
  // after the joins, and the lambdas use locals of this test, so no thread may outlive it.
  stop = true;
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    double seconds = std::chrono::duration<double>(events.ended_at - cut).count();
    printf("the device error 30 reached its target %.3f s after the disconnection\n", seconds);
    EXPECT_LT(seconds, 10.0);
  }
  EXPECT_EQ(failures.load(), 0);
  device->DetachEvents(&events);
}

}  // namespace iap1_mm_test_local
