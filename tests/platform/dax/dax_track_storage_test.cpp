// The track storage module as the engine loads it, on real folders, with
// the origin server as a process for the remote bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxPluginHost.h"
#include "DaxTrackStorage.h"
#include "IDaxCallbackRegistry.h"
#include "TrackCacheUtils.h"
#include "cloudcache_origin_process.h"

namespace {

using dax::trackstorage::Resource;
using dax::trackstorage::Track;
using dax::trackstorage::TrackIndex;

std::string Str(const DaxString& s) { return s.c_str(); }

// Records each callback so that a test can compare who was asked or told about which track. The
// mutex covers the callbacks themselves; the tests read the lists directly, once the storage call
// that causes the callbacks has returned.
struct TrackStorageTestProvider : IDaxTrackStorageProviderCallback {
  std::mutex mutex;
  std::set<std::string> keep;  // KeepTrack answers true for these
  std::vector<std::string> asked, added, deleted, exceeded;
  std::vector<std::string> give_up;  // answers of OnQuotaExceeded, in turn; empty: 2
  bool KeepTrack(const dax::basic_string& uid) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(uid.c_str());
    return keep.count(uid.c_str()) > 0;
  }
  void OnAddTrack(const dax::basic_string& uid) override {
    std::lock_guard<std::mutex> lock(mutex);
    added.push_back(uid.c_str());
  }
  void OnDeleteTrack(const dax::basic_string& uid) override {
    std::lock_guard<std::mutex> lock(mutex);
    deleted.push_back(uid.c_str());
  }
  // Each prepared answer is used once, from the front, so the length of give_up limits how many
  // tracks a test lets go. With none left the result is 2 and the output string stays untouched.
  VelmoraError OnQuotaExceeded(const dax::basic_string& uid, dax::basic_string* out) override {
    std::lock_guard<std::mutex> lock(mutex);
    exceeded.push_back(uid.c_str());
    if (give_up.empty()) return 2;
    out->assign(give_up.front().c_str());
    give_up.erase(give_up.begin());
    return DAX_OK;
  }
};

// Turns each notification into one line of text, such as "error cut master 38" for uid, resource
// and error code, so that a test can wait for an exact event. The byte ranges of a state change
// are left out of its line.
struct Notifier : IDaxCloudCacheStorageNotifier {
  std::mutex mutex;
  std::vector<std::string> events;
  void NotifyResourceError(const dax::basic_string& uid, const dax::basic_string& rid, VelmoraError error,
                           const dax::basic_string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("error " + Str(uid) + " " + Str(rid) + " " + std::to_string(error));
  }
  void NotifyResourceStateChanged(const dax::basic_string& uid, const dax::basic_string& rid,
                                  const dax::range::multi_byterange&, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("state " + Str(uid) + " " + Str(rid));
  }
  void NotifyTrackMetadataWritten(const dax::basic_string& uid) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("metadata " + Str(uid));
  }
  void NotifyTrackEvent(const dax::basic_string& uid, const DaxTrackEventRecord& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("track " + Str(uid) + " " + std::to_string(e.code) + " " + std::to_string(e.done));
  }
  // Compares whole entries, not parts of them. It takes the lock because a test may poll here
  // while a fetch is still adding events.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& e : events)
      if (e == text) return true;
    return false;
  }
};

class TrackStorageTest : public ::testing::Test {
 protected:
  // The module has to be loaded before SetUp runs, since SetUp creates the storage by class name
  // through the global factory.
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array. A new
    // folder for each test keeps tracks from leaking into the next one.
    char templ[] = "/tmp/dax_track_storage.XXXXXX";
    folder_ = mkdtemp(templ);
    void* out = nullptr;
    ASSERT_EQ(g_class_factory.Devices().Create(&out, folder_.c_str(), "DaxTrackStorage", IDaxTrackStorage::iid,
                                               DaxClassIO{}, 16384, nullptr),
              DAX_OK);
    storage_ = static_cast<IDaxTrackStorage*>(out);
  }
  // The handle goes first, then the storage is closed and released, and the folder is removed
  // last, when the storage no longer works on it.
  void TearDown() override {
    if (handle_) handle_->Release();
    storage_->Close();
    storage_->Release();
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Also serves as the restart step: a second call drops the handle of the previous session before
  // opening the same folder again. The index comes from an internal interface of the storage. That
  // view can be released at once because the returned shared pointer holds the index by itself.
  dax::shared_ptr<TrackIndex> Open(uint64_t quota) {
    if (handle_) handle_->Release();
    handle_ = nullptr;
    EXPECT_EQ(storage_->Open(quota, &provider_, &handle_), DAX_OK);
    void* view = nullptr;
    EXPECT_EQ(storage_->QueryInterface(&view, IDaxTrackStorageInternalComponentsProvider::iid), DAX_OK);
    auto* components = static_cast<IDaxTrackStorageInternalComponentsProvider*>(view);
    dax::shared_ptr<TrackIndex> index;
    dax::shared_ptr<IDaxUnknown> second;
    EXPECT_EQ(components->GetComponents(&index, &second), DAX_OK);
    components->Release();
    return index;
  }
  // Finds or creates the track and gives it a single resource named "master". Tests that write the
  // bytes themselves leave remote empty; the fetch test passes a URL.
  static dax::shared_ptr<Track> MakeTrack(const dax::shared_ptr<TrackIndex>& index, const char* uid,
                                          const std::string& remote = "") {
    dax::basic_string key;
    key.assign(uid);
    dax::shared_ptr<Track> track;
    EXPECT_EQ(index->GetOrCreateTrack(key, &track), DAX_OK);
    ResourceItem item;
    item.ResourceID.assign("master");
    item.RemoteURL.assign(remote.c_str());
    const ResourceItem* items[] = {&item};
    EXPECT_EQ(track->UpsertResources(items, 1), DAX_OK);
    return track;
  }
  static dax::shared_ptr<Resource> Master(const dax::shared_ptr<Track>& track) {
    dax::shared_ptr<Resource> r;
    EXPECT_EQ(track->GetResource("master", &r), DAX_OK);
    return r;
  }
  std::string folder_;
  IDaxTrackStorage* storage_ = nullptr;
  IDaxUnknown* handle_ = nullptr;
  TrackStorageTestProvider provider_;
};

TEST_F(TrackStorageTest, TracksAndRangesSurviveARestartThatAsksKeepTrack) {
  auto index = Open(1 << 20);
  auto t1 = MakeTrack(index, "t1");
  // Used directly as a path, this uid would resolve to tracks/x. It has to come back unchanged in
  // the callbacks, both now and when the folder is opened again.
  MakeTrack(index, "t 2/../x");
  EXPECT_EQ(provider_.added, (std::vector<std::string>{"t1", "t 2/../x"}));
  auto r = Master(t1);
  std::string bytes(5000, 'a');
  // Holds bytes 1000 to 5999 and leaves a gap at the front, so the read at 0 below finds nothing
  // although the resource has data.
  ASSERT_EQ(r->WriteAt(1000, bytes.data(), bytes.size()), DAX_OK);
  ASSERT_EQ(r->SetInfo(10000, "audio/mpeg"), DAX_OK);
  DaxResourceState state;
  ASSERT_EQ(r->State(&state), DAX_OK);
  EXPECT_EQ(state.state, 1);
  char buffer[100];
  size_t read = 0;
  EXPECT_EQ(r->ReadAt(0, buffer, sizeof buffer, &read), DAXERR_NOT_FOUND);
  // The held range ends before 6000, so a request for 100 bytes at 5990 gives 6000 - 5990 = 10.
  ASSERT_EQ(r->ReadAt(5990, buffer, sizeof buffer, &read), DAX_OK);
  EXPECT_EQ(read, 10u) << "never past the held range";
  // Offset 10000 equals the total size set above, which is the end of the file. A gap inside the
  // file, as at 0, answers not found instead.
  EXPECT_EQ(r->ReadAt(10000, buffer, 1, &read), DAXERR_END_OF_FILE);
  EXPECT_FALSE(t1->IsComplete());

  storage_->Close();
  EXPECT_EQ(r->WriteAt(0, "x", 1), DAXERR_NOT_CONNECTED) << "after Close every call answers 30";
  dax::basic_string key;
  key.assign("t1");
  dax::shared_ptr<Track> again;
  EXPECT_EQ(index->GetTrack(key, &again), DAXERR_NOT_CONNECTED);

  // Must be set before Open, because the provider is asked about the stored tracks while the
  // storage opens.
  provider_.keep = {"t1"};
  index = Open(1 << 20);
  // The order in which stored tracks are asked about is not part of the contract, so the list is
  // sorted. A space sorts before '1', which puts "t 2/../x" first.
  std::sort(provider_.asked.begin(), provider_.asked.end());
  EXPECT_EQ(provider_.asked, (std::vector<std::string>{"t 2/../x", "t1"}));
  ASSERT_EQ(index->GetTrack(key, &again), DAX_OK);
  dax::basic_string refused;
  refused.assign("t 2/../x");
  EXPECT_EQ(index->GetTrack(refused, &again), DAXERR_NOT_FOUND) << "a refused track is deleted";
  ASSERT_EQ(index->GetTrack(key, &again), DAX_OK);
  auto r2 = Master(again);
  dax::range::multi_byterange ranges;
  ASSERT_EQ(r2->CachedRanges(&ranges), DAX_OK);
  DaxString text;
  dax::range::serialize(ranges, &text);
  // The end of a range is inclusive in the text: 1000 + 5000 - 1 = 5999.
  EXPECT_STREQ(text.c_str(), "1000-5999");
  uint64_t size = 0;
  ASSERT_EQ(r2->TotalSize(&size), DAX_OK);
  EXPECT_EQ(size, 10000u);
  // WriteData sets the entire content, unlike WriteAt. The resource held 5000 of 10000 bytes
  // before, and after these three bytes the track counts as complete.
  ASSERT_EQ(r2->WriteData("abc", 3), DAX_OK);
  DaxArray<uint8_t> data;
  ASSERT_EQ(r2->ReadData(100, &data), DAX_OK);
  ASSERT_EQ(data.length(), 3u);
  EXPECT_EQ(data[2], 'c');
  EXPECT_TRUE(again->IsComplete());
}

TEST_F(TrackStorageTest, AMapNeverClaimsBytesTheFileLacks) {
  auto index = Open(1 << 20);
  auto r = Master(MakeTrack(index, "t1"));
  std::string bytes(8000, 'b');
  ASSERT_EQ(r->WriteAt(0, bytes.data(), bytes.size()), DAX_OK);
  // Closing first ends the storage's work on the files, so the cut below is what the next Open
  // finds.
  storage_->Close();
  // As if the process died between a data write and its map: the file is
  // shorter than the map says.
  std::string data_file = folder_ + "/tracks/t1/r_master.data";
  ASSERT_EQ(truncate(data_file.c_str(), 3000), 0);
  provider_.keep = {"t1"};
  index = Open(1 << 20);
  dax::basic_string key;
  key.assign("t1");
  dax::shared_ptr<Track> t;
  ASSERT_EQ(index->GetTrack(key, &t), DAX_OK);
  dax::range::multi_byterange ranges;
  ASSERT_EQ(Master(t)->CachedRanges(&ranges), DAX_OK);
  // The map was written for 8000 bytes; the part from 3000 on must be dropped on opening, or reads
  // would be promised bytes that the disk does not have.
  EXPECT_EQ(ranges.total(), 3000u);
}

TEST_F(TrackStorageTest, MetadataOfTracksAndResourcesIsKeptAcrossARestartAndCharged) {
  auto index = Open(1 << 20);
  Notifier notifier;
  IDaxUnknown* subscription = nullptr;
  // The notifier lives on this test's stack, so the subscription is released further down, before
  // the function ends.
  ASSERT_EQ(storage_->Subscribe(&notifier, &subscription), DAX_OK);
  auto track = MakeTrack(index, "t1");
  auto master = Master(track);
  dax::shared_ptr<dax::metadata::Container> loaded;
  ASSERT_EQ(track->LoadMetadata(&loaded), DAX_OK);
  EXPECT_EQ(loaded->count(), 0u) << "nothing stored yet reads as no entry";

  auto title = dax::shared_ptr<dax::metadata::Container>::make();
  // The markup characters must come back unchanged, whatever form the file uses to store them.
  ASSERT_EQ(title->set("title", "Song <&>"), DAX_OK);
  auto cover = dax::shared_ptr<dax::metadata::Container>::make();
  ASSERT_EQ(cover->set("mime", "image/png"), DAX_OK);
  dax::metadata::Hash hash = {};
  hash.bytes[0] = 7;
  dax::shared_ptr<dax::trackstorage::Quota> quota;
  ASSERT_EQ(index->GetQuota(&quota), DAX_OK);
  // Taken after the track and its resource exist, so that the growth checked below comes from the
  // two metadata writes alone.
  uint64_t used_before = quota->Used();
  ASSERT_EQ(track->StoreMetadata(title, hash), DAX_OK);
  ASSERT_EQ(master->StoreMetadata(cover, hash), DAX_OK);
  EXPECT_GT(quota->Used(), used_before) << "metadata is charged to the quota";
  EXPECT_TRUE(notifier.Has("metadata t1"));
  EXPECT_EQ(track->StoreMetadata(dax::shared_ptr<dax::metadata::Container>(), hash), DAXERR_INVALID_ARG);
  subscription->Release();

  storage_->Close();
  EXPECT_EQ(track->LoadMetadata(&loaded), DAXERR_NOT_CONNECTED);
  provider_.keep = {"t1"};
  index = Open(1 << 20);
  dax::basic_string key;
  key.assign("t1");
  ASSERT_EQ(index->GetTrack(key, &track), DAX_OK);
  ASSERT_EQ(track->LoadMetadata(&loaded), DAX_OK);
  // Compares contents, not pointers: the loaded container is a different object from the one
  // stored before the restart.
  EXPECT_TRUE(*loaded == *title);
  ASSERT_EQ(Master(track)->LoadMetadata(&loaded), DAX_OK);
  EXPECT_TRUE(*loaded == *cover);

  // A damaged file is unreadable, not empty; a removed resource takes its
  // metadata along.
  std::string file = folder_ + "/tracks/t1/track.dxm";
  // The same track loaded its metadata successfully just before, so the error expected here also
  // shows that each load reads the file again.
  ASSERT_EQ(truncate(file.c_str(), 20), 0);
  EXPECT_EQ(track->LoadMetadata(&loaded), DAXERR_CORRUPT);
  ASSERT_EQ(track->RemoveResource("master"), DAX_OK);
  struct stat st;
  EXPECT_NE(stat((folder_ + "/tracks/t1/r_master.dxm").c_str(), &st), 0);
}

TEST_F(TrackStorageTest, AFullQuotaAsksTheProviderWhichTrackToGiveUp) {
  // The sum is 118304 bytes. It must leave room for the first 15000-byte write but not for the
  // second on top of what the storage charges for two tracks. If those charges change, this figure
  // has to follow.
  auto index = Open(64 * 1024 + 4 * 8192 + 20000);
  auto old_track = Master(MakeTrack(index, "old"));
  auto new_track = Master(MakeTrack(index, "new"));
  std::string bytes(15000, 'c');
  ASSERT_EQ(old_track->WriteAt(0, bytes.data(), bytes.size()), DAX_OK);
  // A single answer: the write to "new" uses it up, and the larger write further down then gets a
  // 2 from the provider.
  provider_.give_up = {"old"};
  ASSERT_EQ(new_track->WriteAt(0, bytes.data(), bytes.size()), DAX_OK);
  // The provider is told which track needs the room and answers with the one to remove, so the two
  // lists hold different names.
  EXPECT_EQ(provider_.exceeded, (std::vector<std::string>{"new"}));
  EXPECT_EQ(provider_.deleted, (std::vector<std::string>{"old"}));
  struct stat st;
  EXPECT_NE(stat((folder_ + "/tracks/old").c_str(), &st), 0);
  EXPECT_EQ(old_track->WriteAt(0, "x", 1), DAXERR_NOT_CONNECTED) << "a deleted track's resource takes nothing";
  // Nobody left to give up: 67 and nothing stored.
  std::string more(25000, 'd');
  EXPECT_EQ(new_track->WriteAt(15000, more.data(), more.size()), 67);
  dax::range::multi_byterange ranges;
  new_track->CachedRanges(&ranges);
  // The refused write must not leave a part behind: the total is still the first 15000 bytes.
  EXPECT_EQ(ranges.total(), 15000u);
}

TEST_F(TrackStorageTest, ATrackMadeAgainWhileItsOldFolderGoesKeepsItsOwn) {
  // A purge deleting a track while a writer makes it again: the new track
  // must never lose its folder to the removal of the old one.
  auto index = Open(64 * 1024 * 1024);
  dax::basic_string key;
  key.assign("t1");
  // The overlap depends on thread timing, so many rounds are needed to meet the narrow moments. A
  // track left over from one round is simply found again by MakeTrack in the next.
  for (int round = 0; round < 1000; ++round) {
    MakeTrack(index, "t1");
    // Holds the remover back until this thread is ready, so that the deletion and the new creation
    // overlap instead of running one after the other.
    std::atomic<bool> go{false};
    std::thread remover([&] {
      while (!go) std::this_thread::yield();
      index->DeleteTrack(key);
    });
    go = true;
    dax::shared_ptr<Track> again;
    // Made again as soon as the old one has left the index.
    while (index->GetTrack(key, &again) == DAX_OK) again.reset();
    // The old track has left the index by now, but the remover may still be deleting its folder.
    VelmoraError made = index->GetOrCreateTrack(key, &again);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread ends the process.
    remover.join();
    ASSERT_EQ(made, DAX_OK) << "round " << round;
    dax::shared_ptr<Track> kept;
    // The rule checked is that a track listed in the index has its metadata file on disk; a track
    // that is not listed needs none.
    if (index->GetTrack(key, &kept) == DAX_OK) {
      struct stat st;
      ASSERT_EQ(stat((folder_ + "/tracks/t1/track.meta").c_str(), &st), 0) << "round " << round;
    }
  }
}

TEST_F(TrackStorageTest, FetchesFromTheOriginAndKeepsOnlyWhatArrived) {
  char templ[] = "/tmp/dax_origin_root.XXXXXX";
  std::string root = mkdtemp(templ);
  std::string content;
  // i * 31 alone repeats every 256 bytes. Adding i / 7 moves the value on by 36 or 37 over that
  // distance, so data stored at a wrong offset shows up in the comparison.
  for (int i = 0; i < 700000; ++i) content += static_cast<char>((i * 31 + i / 7) & 0xff);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // origin starts.
  std::ofstream(root + "/t1.bin", std::ios::binary) << content;
  std::ofstream(root + "/cut.bin", std::ios::binary) << content;
  // One path breaks off after 300000 bytes and the other answers 503, which gives one partial
  // transfer and one without any data.
  CloudcacheOrigin origin(root, {"/cut.bin=cut:300000", "/gone.bin=status:503"});
  ASSERT_TRUE(origin.ready());

  auto index = Open(16 << 20);
  Notifier notifier;
  IDaxUnknown* subscription = nullptr;
  ASSERT_EQ(storage_->Subscribe(&notifier, &subscription), DAX_OK);
  // A cut transfer and a 503 end in the same error, 38, but the cut one keeps what had arrived.
  // The file URL is refused with 11 and must not bring in anything from the local disk.
  struct Case {
    const char* uid;
    std::string remote;
    uint64_t expected_bytes;  // held afterwards
    const char* event;        // a notification that must come
  } cases[] = {
      {"whole", origin.Url("/t1.bin"), content.size(), "track whole 3 10000"},
      {"cut", origin.Url("/cut.bin"), 300000, "error cut master 38"},
      {"failing", origin.Url("/gone.bin"), 0, "error failing master 38"},
      {"file", "file:///etc/hostname", 0, "error file master 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto track = MakeTrack(index, c.uid, c.remote);
    ResourceRequest request;
    request.ResourceID.assign("master");
    // Asks for everything from byte 0 without knowing the size, which the storage has to learn
    // from the origin.
    request.Range = {0, dax::range::kMaxByteOffset};
    request.Tag.assign("all");
    const ResourceRequest* requests[] = {&request};
    ASSERT_EQ(track->RequestResources(requests, 1, "client"), DAX_OK);
    // The request returns before the transfer ends, so the test polls for the event. With the
    // deadline, a missing event becomes a failed check instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!notifier.Has(c.event) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(notifier.Has(c.event));
    auto r = Master(track);
    dax::range::multi_byterange ranges;
    ASSERT_EQ(r->CachedRanges(&ranges), DAX_OK);
    EXPECT_EQ(ranges.total(), c.expected_bytes);
    // Together with the total this shows a single block starting at 0: equal numbers leave no room
    // for a gap.
    EXPECT_EQ(ranges.contiguous_from(0), c.expected_bytes);
    std::string back(c.expected_bytes, '\0');
    size_t got = 0;
    // A read may return less than was asked for, so it is repeated from the new offset. With
    // nothing held the loop does not run at all.
    while (got < back.size()) {
      size_t n = 0;
      ASSERT_EQ(r->ReadAt(got, &back[got], back.size() - got, &n), DAX_OK);
      got += n;
    }
    // Written as a plain truth check so that a mismatch does not print up to 700000 bytes of
    // binary data.
    EXPECT_TRUE(back == content.substr(0, c.expected_bytes));
  }
  subscription->Release();
  std::string command = "rm -rf '" + root + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

}  // namespace
