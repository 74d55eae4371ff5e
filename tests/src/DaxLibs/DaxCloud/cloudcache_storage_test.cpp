// The cache storage with the engine's track storage module on real folders:
// start-up reconciliation, items and URLs, resources, eviction, purge,
// reset and the purge timer.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "DaxClock.h"
#include "DaxCloudCacheStorage.h"
#include "DaxCloudCacheTimers.h"
#include "DaxPluginHost.h"
#include "cloudcache_test_support.h"

namespace {

using cloudcache_test::LogCapture;
using cloudcache_test::Sqlite3;
using cloudcache_test::TempFolder;
using cloudcache_test::Text;

std::atomic<uint64_t> g_storage_test_now{1000000};
uint64_t StorageTestNow() { return g_storage_test_now.load(); }

struct HeldList : IDaxCloudCacheHeldTracks {
  std::vector<std::string> uids;
  VelmoraError GetHeldTracks(DaxArray<DaxString>* out) override {
    for (auto& u : uids) {
      uint32_t at = out->length();
      out->resize(at + 1);
      (*out)[at].assign(u.c_str());
    }
    return DAX_OK;
  }
};

std::string Str(const DaxString& s) { return s.c_str(); }


// The recorder is loaded before any suite loads the track storage (suites
// of other files share this executable): plug-ins are offered requests in
// load order, and the recorder declines every one.
struct RecordingVfsEnvironment : ::testing::Environment {
  void SetUp() override {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(CLOUDCACHE_RECORDING_VFS_MODULE, &module), DAX_OK);
  }
};
::testing::Environment* const g_recording_vfs_environment =
    ::testing::AddGlobalTestEnvironment(new RecordingVfsEnvironment);

class StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    g_storage_test_now = 1000000;
    DaxSetRealTimeSource(StorageTestNow);
  }
  void TearDown() override { DaxSetRealTimeSource(nullptr); }

  std::string Db() const { return folder_.file("velmora_cloudcache.db"); }

  static CacheItemRef Item(const char* uid, uint64_t atime, uint64_t expires, const char* service = "svc",
                           const char* user = "alice", const char* info = "online,60", const char* remote = "") {
    CacheItemRef item = CacheItemRef::make();
    EXPECT_EQ(item->InitFromRow(uid, remote, atime, expires, service, user, "", info, ""), DAX_OK);
    return item;
  }
  std::set<std::string> Items(DaxCloudCacheStorage& storage) {
    DaxArray<DaxString> uids;
    EXPECT_EQ(storage.ListItems(&uids), DAX_OK);
    std::set<std::string> out;
    for (uint32_t i = 0; i < uids.length(); ++i) out.insert(uids[i].c_str());
    return out;
  }
  // Gives uid's track its "master" resource.
  static VelmoraError UpsertMaster(DaxCloudCacheStorage& storage, const char* uid) {
    ResourceItemMap requested, answered;
    auto master = dax::shared_ptr<ResourceItem>::make();
    master->ResourceID.assign("master");
    requested.FindOrInsert(Text("master"), master);
    return storage.UpsertResourceItems(Text("c"), Text(uid), Text("http://h"), 0, false, requested, &answered);
  }
  std::set<std::string> Tracks() {
    std::set<std::string> out;
    for (const char* uid : {"t1", "t2", "t3", "t_missing", "t_expired", "t_zero", "t_now", "a", "b", "c"}) {
      struct stat st;
      if (stat(folder_.file(std::string("tracks/") + uid).c_str(), &st) == 0) out.insert(uid);
    }
    return out;
  }
  std::set<std::string> Rows() {
    std::set<std::string> out;
    std::string text = Sqlite3(Db(), "SELECT uid FROM tracks");
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      out.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  void MakeTrackFolder(const std::string& uid) {
    std::string dir = folder_.file("tracks/" + uid);
    mkdir(folder_.file("tracks").c_str(), 0755);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::ofstream(dir + "/track.meta") << uid << "\n";
  }

  TempFolder folder_;
};

TEST_F(StorageTest, StartUpKeepsOnlyRowsWhoseTracksTheTrackStorageHoldsAndThatHaveNotExpired) {
  // A database written by the sqlite3 program, and track folders beside it.
  std::string now = std::to_string(g_storage_test_now.load());
  std::string before = std::to_string(g_storage_test_now.load() - 1);
  Sqlite3(Db(),
          "CREATE TABLE tracks(uid TEXT PRIMARY KEY, remoteurl TEXT,atime INTEGER, expires INTEGER, serviceid TEXT, "
          "userid TEXT, playerparams TEXT, cacheinfo TEXT, options TEXT);"
          "CREATE TABLE functions(functionid TEXT, uid TEXT,input TEXT, output BLOB, FOREIGN KEY(uid) REFERENCES "
          "tracks(uid) ON DELETE CASCADE);"
          "CREATE TABLE info(version INTEGER CHECK(version = 8)); INSERT INTO info VALUES(8);"
          "INSERT INTO tracks VALUES('t_missing','u',1,0,'s','a','','online,60,-1','');"
          "INSERT INTO tracks VALUES('t_expired','u',1," + before + ",'s','a','','',''); "
          "INSERT INTO tracks VALUES('t_zero','u',1,0,'s','a','','',''); "
          "INSERT INTO tracks VALUES('t_now','u',1," + now + ",'s','a','','offline,30,-1','');");
  for (const char* uid : {"t_expired", "t_zero", "t_now"}) MakeTrackFolder(uid);
  LogCapture log;
  {
    DaxCloudCacheStorage storage;
    ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
    EXPECT_EQ(Items(storage), (std::set<std::string>{"t_now", "t_zero"}));
    EXPECT_TRUE(log.Contains("found 4 items in DB"));
    EXPECT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAXERR_NOT_AVAILABLE);
  }
  EXPECT_EQ(Rows(), (std::set<std::string>{"t_now", "t_zero"}));
  EXPECT_EQ(Tracks(), (std::set<std::string>{"t_now", "t_zero"})) << "a refused track leaves the track storage";

  DaxCloudCacheStorage zero;
  EXPECT_EQ(zero.Create(nullptr, nullptr, folder_.path().c_str(), 0), DAXERR_INVALID_ARG);
  EXPECT_EQ(zero.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAXERR_NOT_AVAILABLE);
}

TEST_F(StorageTest, TheDatabaseFileComesOffTheQuotaOrGoesWhenItIsLarger) {
  struct Case {
    off_t file_size;
    uint64_t track_storage_quota;
    std::set<std::string> rows_after;
  } cases[] = {{100000, 5142880, {"t1"}}, {6000000, 5242880, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    TempFolder folder;
    std::string db = folder.file("velmora_cloudcache.db");
    {
      DaxCloudCacheStorage storage;
      ASSERT_EQ(storage.Create(nullptr, nullptr, folder.path().c_str(), 5), DAX_OK);
      CacheItemRef item = Item("t1", 1, 0);
      ASSERT_EQ(storage.UpsertCacheItem(&item), DAX_OK);
    }
    Sqlite3(db, "PRAGMA journal_mode=DELETE");
    ASSERT_EQ(truncate(db.c_str(), c.file_size), 0);
    DaxCloudCacheStorage storage;
    ASSERT_EQ(storage.Create(nullptr, nullptr, folder.path().c_str(), 5), DAX_OK);
    EXPECT_EQ(storage.TrackStorageQuota(), c.track_storage_quota);
    std::set<std::string> items = Items(storage);
    EXPECT_EQ(items, c.rows_after) << "rows and tracks agree after a start";
    CacheItemRef later = Item("t2", 2, 0);
    ASSERT_EQ(storage.UpsertCacheItem(&later), DAX_OK);
    DaxArray<CacheItemRef> rows;
    ASSERT_EQ(storage.Database().GetAllItems(&rows), DAX_OK);
    EXPECT_EQ(rows.length(), c.rows_after.size() + 1) << "rows written after a re-creation stay in the file";
  }
}

TEST_F(StorageTest, ItemsAndTheirCacheUrls) {
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
  CacheItemRef t1 = Item("t1", 5, 0, "svc", "alice", "online,60", "http://127.0.0.1:8100/t1.mp3");
  t1->expires = 777;
  ASSERT_EQ(storage.UpsertCacheItem(&t1), DAX_OK);
  CacheItemRef again = Item("t1", 9, 0, "svc", "alice", "offline,30", "http://127.0.0.1:8100/t1.mp3");
  ASSERT_EQ(storage.UpsertCacheItem(&again), DAX_OK);
  EXPECT_EQ(again.get(), t1.get()) << "a re-upsert hands back the stored item";
  EXPECT_EQ(t1->expires, 777u);
  CacheItemRef t5 = Item("t5", 5, 0, "svc", "alice", "online,5");
  t5->cacheInfo.mode = 5;
  ASSERT_EQ(storage.UpsertCacheItem(&t5), DAX_OK);
  CacheItemRef t0 = Item("t0", 5, 0, "svc", "alice", "");
  ASSERT_EQ(storage.UpsertCacheItem(&t0), DAX_OK);

  const std::string base = "http://127.0.0.1:49300/dev";
  const std::string options = "??http-context-id=alice.svc.cache&http-header=TE%3A%20trailers";
  struct Case {
    const char* remote;
    const char* resource;
    uint32_t mode;
    bool cache_only;
    std::string url;
  } cases[] = {
      {"", "master", 0, false,
       base + "/cache?remoteurl=http%3A%2F%2F127.0.0.1%3A8100%2Ft1.mp3&cacheuid=t1&clientid=try&resourceid=master" +
           options},
      {"http://o/x??http-getinfo-mode=2", "", 2, true,
       base + "/cache?remoteurl=http%3A%2F%2Fo%2Fx%3F%3Fhttp-getinfo-mode%3D2&cacheuid=t1&clientid=try&cacheonly=1"
              "&type=proxy" +
           options + "&http-getinfo-mode=2"},
      {"http://o/x", "r1", 1, false,
       base + "/cache?remoteurl=http%3A%2F%2Fo%2Fx&cacheuid=t1&clientid=try&resourceid=r1&rangerequest=1" + options},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DaxString out;
    ASSERT_EQ(storage.GetItemCacheURL(Text("t1"), Text(base), Text(c.remote), Text(c.resource), c.mode, Text("try"),
                                      c.cache_only, &out),
              DAX_OK);
    EXPECT_EQ(Str(out), c.url);
  }
  Text untouched("as it was");
  EXPECT_EQ(storage.GetItemCacheURL(Text("nope"), Text(base), Text(""), Text(""), 0, Text("try"), false, &untouched),
            DAXERR_NOT_FOUND);
  EXPECT_EQ(Str(untouched), "as it was");

  struct InfoCase {
    const char* uid;
    const char* info;
  } infos[] = {{"t0", ""}, {"t1", "offline,30,-1"}, {"t5", "online,5,-1"}};
  for (const InfoCase& c : infos) {
    DaxString remote, params, info, opts;
    ASSERT_EQ(storage.GetItemCacheInfo(Text(c.uid), &remote, &params, &info, &opts), DAX_OK);
    EXPECT_EQ(Str(info), c.info) << c.uid;
  }
}

TEST_F(StorageTest, ResourcesAndTransferStates) {
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
  ResourceItemMap requested, out;
  auto master = dax::shared_ptr<ResourceItem>::make();
  master->ResourceID.assign("master");
  master->RemoteURL.assign("http://o/t1");
  requested.FindOrInsert(Text("master"), master);
  EXPECT_EQ(storage.UpsertResourceItems(Text("c"), Text("t1"), Text("http://h"), 0, false, requested, &out),
            DAXERR_NOT_FOUND);
  EXPECT_TRUE(out.empty());

  ResourceTransferState state = {7, 7, 7, 7};
  ASSERT_EQ(storage.GetTransferState(Text("t1"), &state), DAX_OK);
  EXPECT_EQ(state.TransferState, 0);
  EXPECT_EQ(state.TotalSize, 0u) << "no track: zeros";

  CacheItemRef t1 = Item("t1", 5, 0);
  ASSERT_EQ(storage.UpsertCacheItem(&t1), DAX_OK);
  ASSERT_EQ(storage.UpsertResourceItems(Text("c"), Text("t1"), Text("http://h"), 0, false, requested, &out), DAX_OK);
  ASSERT_EQ(out.size(), 1u);
  const ResourceItem& answered = *out.begin()->value;
  EXPECT_EQ(answered.Size, 0x8000000000000000ull);
  EXPECT_EQ(Str(answered.CacheURL),
            "http://h/cache?remoteurl=http%3A%2F%2Fo%2Ft1&cacheuid=t1&clientid=c&resourceid=master"
            "??http-context-id=alice.svc.cache&http-header=TE%3A%20trailers");
  ASSERT_EQ(storage.GetResourceTransferState(Text("t1"), Text("master"), &state), DAX_OK);
  EXPECT_EQ(state.TransferState, 0);
  ASSERT_EQ(storage.UpdateResourceData(Text("t1"), Text("master"), "hello", 5), DAX_OK);
  DaxArray<uint8_t> data;
  ASSERT_EQ(storage.GetResourceData(Text("t1"), Text("master"), 100, &data), DAX_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()), data.length()), "hello");
  ASSERT_EQ(storage.GetResourceTransferState(Text("t1"), Text("master"), &state), DAX_OK);
  EXPECT_EQ(state.TransferState, 3);
  EXPECT_EQ(state.TotalSize, 5u);
  ASSERT_EQ(storage.GetTransferState(Text("t1"), &state), DAX_OK);
  EXPECT_EQ(state.TransferState, 3);
  EXPECT_EQ(state.CacheSize, 0x8000000000000000ull);

  Text unknown("unknown");
  const DaxString* ids[] = {&unknown};
  EXPECT_EQ(storage.DeleteResourceItems(Text("t1"), ids, 1), DAX_OK) << "the track's error is only logged";
  EXPECT_EQ(storage.DeleteResourceItems(Text("nope"), ids, 1), DAXERR_NOT_FOUND);
  EXPECT_EQ(storage.GetResourceData(Text("nope"), Text("master"), 1, &data), DAXERR_NOT_FOUND);
}

// What the cache last asked the class factory to make (the recording module
// loaded ahead of the track storage), or nothing.
struct VfsRequest {
  bool made = false;
  std::string url, options;
  uint32_t flags = 0;
};

VfsRequest LastVfsRequest() {
  using Reader = bool (*)(char*, size_t, char*, size_t, uint32_t*);
  static Reader reader = [] {
    void* module = dlopen(CLOUDCACHE_RECORDING_VFS_MODULE, RTLD_NOW | RTLD_NOLOAD);
    return module ? reinterpret_cast<Reader>(dlsym(module, "CloudcacheRecordedVfsRequest")) : nullptr;
  }();
  VfsRequest request;
  EXPECT_NE(reader, nullptr);
  if (!reader) return request;
  char url[1024], options[1024];
  request.made = reader(url, sizeof url, options, sizeof options, &request.flags);
  if (request.made) {
    request.url = url;
    request.options = options;
  }
  return request;
}

TEST_F(StorageTest, AnUidNoTrackCanBeNamedByIsABadArgument) {
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
  const std::string long_uid(5000, 'x');
  for (const std::string& uid : {std::string(), long_uid}) {
    SCOPED_TRACE(uid.size());
    CacheItemRef item = Item(uid.c_str(), 5, 0);
    EXPECT_EQ(storage.UpsertCacheItem(&item), DAXERR_INVALID_ARG);
  }
  EXPECT_TRUE(Items(storage).empty());
}

TEST_F(StorageTest, OpenResourceFromUrlTable) {
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
  CacheItemRef t1 = Item("t1", 5, 0);
  ASSERT_EQ(storage.UpsertCacheItem(&t1), DAX_OK);
  CacheItemRef special = Item("a&b=c%+#?", 5, 0);
  ASSERT_EQ(storage.UpsertCacheItem(&special), DAX_OK);
  const std::string base = "http://h/cache?remoteurl=http%3A%2F%2F127.0.0.1%3A9%2Fx";
  const std::string remote = "remoteurl=http%3A%2F%2F127.0.0.1%3A9%2Fx";
  struct Case {
    std::string query;  // after the remote URL
    VelmoraError result;
    const char* vfs_url;  // null: the class factory is not asked
    const char* options;
    uint32_t flags;
  } cases[] = {
      // No "resourceid": the master resource; a known uid gives the proxy
      // the item's uid and makes it wait for the open.
      {"&cacheuid=t1&clientid=c", DAX_OK, "uid=t1&resourceid=master&REMOTE&clientid=c&type=",
       "?cache_uid=t1&resourceid=master&wait_for_open=1", 8},
      {"&cacheuid=t1&clientid=c&resourceid=art", DAX_OK, "uid=t1&resourceid=art&REMOTE&clientid=c&type=",
       "?cache_uid=t1&resourceid=art&wait_for_open=1", 8},
      {"&cacheuid=t1&clientid=c&cacheonly=1", DAX_OK, "uid=t1&resourceid=master&REMOTE&clientid=c&type=",
       "?cache_uid=t1&resourceid=master&wait_for_open=1", 0x200008},
      {"&cacheuid=t1&clientid=c&cacheonly=0", DAX_OK, "uid=t1&resourceid=master&REMOTE&clientid=c&type=",
       "?cache_uid=t1&resourceid=master&wait_for_open=1", 8},
      // An uid the cache does not know: nothing opened, so no track is
      // made for it; as a proxy request it stores nothing.
      {"&cacheuid=t9&clientid=c", DAXERR_NOT_FOUND, nullptr, nullptr, 0},
      {"&cacheuid=t9&clientid=c&cacheonly=1", DAXERR_NOT_FOUND, nullptr, nullptr, 0},
      {"&cacheuid=t9&clientid=c&type=proxy", DAX_OK, "uid=&resourceid=master&REMOTE&clientid=c&type=proxy", "", 8},
      // The uid stays one parameter's value in the options text too.
      {"&cacheuid=a%26b%3Dc%25%2B%23%3F&clientid=c", DAX_OK,
       "uid=a%26b%3Dc%25%2B%23%3F&resourceid=master&REMOTE&clientid=c&type=",
       "?cache_uid=a%26b%3Dc%25%2B%23%3F&resourceid=master&wait_for_open=1", 8},
      // A proxy needs neither uid nor resource.
      {"&clientid=c&type=proxy", DAX_OK, "uid=&resourceid=master&REMOTE&clientid=c&type=proxy", "", 8},
      // The option part after "??" goes on with the options text.
      {"&cacheuid=t1&clientid=c??http-context-id=alice.svc.cache", DAX_OK,
       "uid=t1&resourceid=master&REMOTE&clientid=c&type=",
       "?cache_uid=t1&resourceid=master&wait_for_open=1&http-context-id=alice.svc.cache", 8},
      {"&cacheuid=t1&clientid=", DAXERR_INVALID_ARG, nullptr, nullptr, 0},
      {"&cacheuid=t1", DAXERR_NOT_FOUND, nullptr, nullptr, 0},
      {"&clientid=c", DAXERR_INVALID_ARG, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    void* out = nullptr;
    EXPECT_EQ(storage.OpenResourceFromURL(Text(base + c.query), &out), c.result);
    if (out) static_cast<IDaxUnknown*>(out)->Release();
    VfsRequest request = LastVfsRequest();
    ASSERT_EQ(request.made, c.vfs_url != nullptr);
    if (!c.vfs_url) continue;
    std::string vfs_url = std::string("trackcache://cache?") + c.vfs_url;
    vfs_url.replace(vfs_url.find("REMOTE"), 6, remote);
    EXPECT_EQ(request.url, vfs_url);
    EXPECT_EQ(request.options, c.options);
    EXPECT_EQ(request.flags, c.flags);
  }
  // Only http and https remote URLs: the proxy refuses the rest.
  void* refused = nullptr;
  EXPECT_EQ(storage.OpenResourceFromURL(
                Text("http://h/cache?remoteurl=file%3A%2F%2F%2Fetc%2Fhostname&cacheuid=t1&clientid=c"), &refused),
            DAXERR_INVALID_ARG);
  EXPECT_EQ(refused, nullptr);
  LastVfsRequest();

  g_storage_test_now = 2000000;
  void* out = nullptr;
  ASSERT_EQ(storage.OpenResourceFromURL(Text(base + "&cacheuid=t1&clientid=c"), &out), DAX_OK);
  auto* vfs = static_cast<IDaxVfsHttpClient*>(out);
  EXPECT_STREQ(vfs->GetURL(),
               "trackcache://cache?uid=t1&resourceid=master&remoteurl=http%3A%2F%2F127.0.0.1%3A9%2Fx&clientid=c&type=")
      << "the object is the track storage's";
  vfs->Release();
  // Cache only: the proxy serves held bytes and answers 118 for the rest.
  out = nullptr;
  ASSERT_EQ(storage.OpenResourceFromURL(Text(base + "&cacheuid=t1&clientid=c&cacheonly=1"), &out), DAX_OK);
  vfs = static_cast<IDaxVfsHttpClient*>(out);
  char byte;
  size_t got = 0;
  EXPECT_EQ(vfs->ReadAt(&byte, 0, 1, &got, 100), DAXERR_NOT_FOUND);
  vfs->Release();
  LastVfsRequest();
  // Opening writes the access time the item holds: only an upsert moves
  // it (and never the expiry).
  EXPECT_EQ(t1->atime, 5u);
  EXPECT_EQ(Sqlite3(Db(), "SELECT atime FROM tracks WHERE uid='t1'"), "5\n");
}

TEST_F(StorageTest, EvictionPurgeAndReset) {
  HeldList held;
  DaxCloudCacheStorage storage;
  g_storage_test_now = 1000;
  ASSERT_EQ(storage.Create(nullptr, &held, folder_.path().c_str(), 5), DAX_OK);
  for (auto& it : {std::make_pair("a", 50), std::make_pair("b", 100), std::make_pair("c", 50)}) {
    CacheItemRef item = Item(it.first, static_cast<uint64_t>(it.second), 5000);
    ASSERT_EQ(storage.UpsertCacheItem(&item), DAX_OK);
  }
  dax::basic_string uid, out;
  uid.assign("x");
  ASSERT_EQ(storage.OnQuotaExceeded(uid, &out), DAX_OK);
  EXPECT_STREQ(out.c_str(), "a") << "oldest access, first in uid order on a tie";
  held.uids = {"a"};
  ASSERT_EQ(storage.OnQuotaExceeded(uid, &out), DAX_OK);
  EXPECT_STREQ(out.c_str(), "c");
  held.uids = {};
  g_storage_test_now = 50;
  out.assign("untouched");
  EXPECT_EQ(storage.OnQuotaExceeded(uid, &out), 2) << "an access time of now is never chosen";
  EXPECT_STREQ(out.c_str(), "untouched");
  EXPECT_FALSE(storage.HandleNotEnoughSpace());
  g_storage_test_now = 1000;

  dax::basic_string unknown;
  unknown.assign("unknown");
  storage.OnDeleteTrack(unknown);
  EXPECT_EQ(Items(storage), (std::set<std::string>{"a", "b", "c"}));
  // HandleNotEnoughSpace runs with the storage's mutex held by the writer;
  // here through the database's retry.
  dax::basic_string b;
  b.assign("b");
  storage.OnDeleteTrack(b);
  EXPECT_EQ(Items(storage), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(Rows(), (std::set<std::string>{"a", "c"}));

  // Purge: expiry now - 1 and 0 go, expiry now stays.
  for (auto& it : {std::make_pair("t1", 999), std::make_pair("t2", 0), std::make_pair("t3", 1000)}) {
    CacheItemRef item = Item(it.first, 10, 0);
    item->expires = static_cast<uint64_t>(it.second);
    ASSERT_EQ(storage.UpsertCacheItem(&item), DAX_OK);
  }
  ASSERT_EQ(storage.PurgeCacheLocked(), DAX_OK);
  EXPECT_EQ(Items(storage), (std::set<std::string>{"a", "c", "t3"}));
  // "b" was reported deleted by the test, not by the track storage: its
  // folder stays; the purged ones leave the track storage.
  EXPECT_EQ(Tracks(), (std::set<std::string>{"a", "b", "c", "t3"}));

  // Reset: incomplete-only keeps complete tracks; other services and users stay.
  CacheItemRef other_user = Item("t1", 10, 5000, "svc", "bob");
  CacheItemRef other_service = Item("t2", 10, 5000, "tv", "alice");
  ASSERT_EQ(storage.UpsertCacheItem(&other_user), DAX_OK);
  ASSERT_EQ(storage.UpsertCacheItem(&other_service), DAX_OK);
  ASSERT_EQ(UpsertMaster(storage, "a"), DAX_OK);
  ASSERT_EQ(storage.UpdateResourceData(Text("a"), Text("master"), "complete", 8), DAX_OK);
  ASSERT_EQ(storage.ResetItems(Text("svc"), Text("alice"), true), DAX_OK);
  EXPECT_EQ(Items(storage), (std::set<std::string>{"a", "t1", "t2"}));
  ASSERT_EQ(storage.ResetItems(Text("svc"), Text("alice"), false), DAX_OK);
  EXPECT_EQ(Items(storage), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(Rows(), (std::set<std::string>{"t1", "t2"}));
}

// Deleting a row can itself need room (freed pages are overwritten through
// the journal), and the eviction that makes room may choose the very track
// being deleted: each goes once, and items and rows agree afterwards.
TEST_F(StorageTest, ADeletionWhoseRowNeedsRoomMayEvictTheSameTrack) {
  DaxCloudCacheStorage storage;
  g_storage_test_now = 1000;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 1), DAX_OK);
  // "a" has a large row; "b" holds the bytes that fill the quota. Accessed
  // now, neither can go while the quota fills.
  std::string remote = "http://h/" + std::string(200000, 'p');
  CacheItemRef a = Item("a", 1000, 0, "svc", "alice", "online,60", remote.c_str());
  CacheItemRef b = Item("b", 1000, 0);
  ASSERT_EQ(storage.UpsertCacheItem(&a), DAX_OK);
  ASSERT_EQ(storage.UpsertCacheItem(&b), DAX_OK);
  ASSERT_EQ(UpsertMaster(storage, "b"), DAX_OK);
  std::string bytes(1 << 20, 'x');
  size_t size = bytes.size();
  VelmoraError written = DAXERR_QUOTA_FULL;
  while (written != DAX_OK && size > 4096) {
    size -= 4096;
    written = storage.UpdateResourceData(Text("b"), Text("master"), bytes.data(), size);
  }
  ASSERT_EQ(written, DAX_OK);

  // A second later both may go, "a" first in uid order.
  g_storage_test_now = 1001;
  LogCapture log;
  for (const char* uid : {"a", "b"}) {
    SCOPED_TRACE(uid);
    dax::basic_string key;
    key.assign(uid);
    storage.OnDeleteTrack(key);
    std::set<std::string> items = Items(storage);
    EXPECT_EQ(items.count(uid), 0u);
    EXPECT_EQ(Rows(), items);
  }
  EXPECT_GT(log.Count("->HandleNotEnoughSpace()"), 0) << "a row removal asked for room";
}

// With every item accessed now or later, nothing may go: the track storage
// is refused a track to give up, and a database write that needs room ends
// with 67 and loses nothing; once the clock moves on, the oldest goes.
TEST_F(StorageTest, WhenEveryItemWasAccessedNowOrLaterNothingIsEvictedAndWritesEndWith67) {
  DaxCloudCacheStorage storage;
  g_storage_test_now = 1000;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 1), DAX_OK);
  CacheItemRef now_item = Item("a", 1000, 0);
  CacheItemRef later_item = Item("b", 2000, 0);
  ASSERT_EQ(storage.UpsertCacheItem(&now_item), DAX_OK);
  ASSERT_EQ(storage.UpsertCacheItem(&later_item), DAX_OK);
  ASSERT_EQ(UpsertMaster(storage, "a"), DAX_OK);

  // The track storage asks for room before the resource outgrows the
  // quota, is refused, and the write fails; a smaller one fills it up.
  std::string bytes(1 << 20, 'x');
  EXPECT_NE(storage.UpdateResourceData(Text("a"), Text("master"), bytes.data(), bytes.size()), DAX_OK);
  size_t size = bytes.size();
  VelmoraError written = DAXERR_QUOTA_FULL;
  while (written != DAX_OK && size > 16384) {
    size -= 16384;
    written = storage.UpdateResourceData(Text("a"), Text("master"), bytes.data(), size);
  }
  ASSERT_EQ(written, DAX_OK);

  dax::basic_string uid, give_up;
  uid.assign("a");
  give_up.assign("untouched");
  EXPECT_EQ(storage.OnQuotaExceeded(uid, &give_up), 2);
  EXPECT_STREQ(give_up.c_str(), "untouched");
  EXPECT_FALSE(storage.HandleNotEnoughSpace());

  // Rows with long remote URLs until the database needs room it cannot get.
  std::set<std::string> stored = {"a", "b"};
  VelmoraError err = DAX_OK;
  std::string remote = "http://h/" + std::string(3000, 'p');
  for (int i = 0; i < 400 && err == DAX_OK; ++i) {
    std::string row_uid = "r" + std::to_string(i);
    CacheItemRef item = Item(row_uid.c_str(), 1000, 0, "svc", "alice", "online,60", remote.c_str());
    err = storage.UpsertCacheItem(&item);
    if (err == DAX_OK) stored.insert(row_uid);
  }
  EXPECT_EQ(err, DAXERR_QUOTA_FULL);
  EXPECT_EQ(Items(storage), stored) << "the failed row is not listed, and nothing was evicted";
  EXPECT_EQ(Rows(), stored);
  EXPECT_EQ(Tracks(), (std::set<std::string>{"a", "b"}));
  struct stat st;
  EXPECT_NE(stat(folder_.file("tracks/r" + std::to_string(stored.size() - 2)).c_str(), &st), 0)
      << "the refused item's track is gone";
  DaxArray<uint8_t> read;
  ASSERT_EQ(storage.GetResourceData(Text("a"), Text("master"), 1, &read), DAX_OK) << "the track keeps its bytes";

  // A second later "a" (and the rows of second 1000) may go: the oldest
  // first in uid order, which is the track holding the bytes.
  g_storage_test_now = 1001;
  CacheItemRef late = Item("z", 1001, 0, "svc", "alice", "online,60", remote.c_str());
  EXPECT_EQ(storage.UpsertCacheItem(&late), DAX_OK);
  std::set<std::string> after = Items(storage);
  EXPECT_EQ(after.count("a"), 0u);
  EXPECT_EQ(after.count("z"), 1u);
  EXPECT_EQ(Rows(), after);
}

size_t ThreadCount() {
  std::string command = "ls /proc/" + std::to_string(getpid()) + "/task | wc -l";
  FILE* p = popen(command.c_str(), "r");
  unsigned long n = 0;
  if (p && fscanf(p, "%lu", &n) != 1) n = 0;
  if (p) pclose(p);
  return n;
}

TEST_F(StorageTest, HundredCreateDeleteCyclesLeaveNoThreadBehind) {
  {
    // The first cycle starts the engine's own threads (device registry).
    DaxCloudCacheStorage storage;
    ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
  }
  size_t threads = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    DaxCloudCacheStorage storage;
    ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
    DaxCloudCacheTimers timers(&storage);
    ASSERT_EQ(timers.Create(), DAX_OK);
    CacheItemRef item = Item("t1", 1, 0);
    ASSERT_EQ(storage.UpsertCacheItem(&item), DAX_OK);
  }
  // A joined thread can stay listed in /proc for a moment after the join.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ThreadCount() > threads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Fewer is no fault: the count at the start may have held a thread on
  // its way out.
  EXPECT_LE(ThreadCount(), threads);
}

std::atomic<uint64_t> g_timer_test_ms{0};
std::atomic<int> g_timer_test_reads{0};  // only the timer thread reads the clock
uint64_t TimerTestMs() {
  ++g_timer_test_reads;
  return g_timer_test_ms.load();
}

int CountPurges(LogCapture& log) { return log.Count("->PurgeCache()"); }

TEST_F(StorageTest, PurgeTimerRunsAtStartAndEveryPeriodOfTheMonotonicClock) {
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 5), DAX_OK);
  DaxCloudCacheTimers never(&storage);
  EXPECT_EQ(never.Delete(), DAX_OK);

  g_timer_test_ms = 1000;
  DaxSetMonotonicSource(TimerTestMs);
  LogCapture log;
  auto wait_until = [](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  auto wait_for = [&](int purges) {
    wait_until([&] { return CountPurges(log) >= purges; });
    return CountPurges(log);
  };
  DaxCloudCacheTimers timers(&storage);
  ASSERT_EQ(timers.Create(), DAX_OK);
  EXPECT_EQ(wait_for(1), 1) << "the first purge runs at start";
  // The purge's log line comes before the thread reads the clock for its
  // next deadline: two reads more, and the deadline is taken, before the
  // clock moves.
  const int reads = g_timer_test_reads;
  wait_until([&] { return g_timer_test_reads >= reads + 2; });
  ASSERT_GE(g_timer_test_reads, reads + 2) << "the timer thread waits on the test clock";
  EXPECT_EQ(timers.Create(), DAXERR_OUT_OF_MEMORY);
  // A wall-clock step changes nothing; 59 s of the monotonic clock neither.
  g_storage_test_now = g_storage_test_now + 3600;
  g_timer_test_ms = 1000 + 59000;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountPurges(log), 1);
  g_timer_test_ms = 1000 + 60000;
  EXPECT_EQ(wait_for(2), 2);

  DaxSetMonotonicSource(nullptr);
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(timers.Delete(), DAX_OK);
  // Well below the 60 s the thread would otherwise wait, and loose enough
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "Delete wakes the wait";
  ASSERT_EQ(timers.Create(), DAX_OK);
  EXPECT_EQ(wait_for(3), 3) << "a new thread purges at once";
  ASSERT_EQ(timers.Delete(), DAX_OK);
}

}  // namespace
