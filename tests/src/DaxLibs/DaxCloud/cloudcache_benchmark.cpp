// Figures of the track cache (docs/track-cache.md), side by side in one run:
// upserts through the wrapper and the quota VFS for three settings beside
// the same statement on SQLite's plain "unix" VFS; start-up reconciliation
// of 10000 rows; one purge of 10000 items of which 5000 expired; proxy
// reads from the cache beside a plain read of the same file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "DaxClock.h"
#include "DaxCloudCacheStorage.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "cloudcache_test_support.h"

namespace {

using cloudcache_test::MakeOptions;
using cloudcache_test::Sqlite3;
using cloudcache_test::TempFolder;
using cloudcache_test::Text;

std::atomic<uint64_t> g_bench_now{2000000000};
uint64_t BenchNow() { return g_bench_now.load(); }

void LoadTrackStorage() {
  static bool loaded = [] {
    const DaxPluginModule* module = nullptr;
    return DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module) == DAX_OK;
  }();
  if (!loaded) abort();
}

// Upserts of new rows through the cache database (quota VFS, a quota that
// always grants) with the settings of the argument: 0 default (WAL,
// NORMAL), 1 DELETE/FULL, 2 MEMORY/OFF.
void BM_UpsertThroughWrapper(benchmark::State& state) {
  static const char* const kSettings[][2] = {{"", ""}, {"DELETE", "FULL"}, {"MEMORY", "OFF"}};
  TempFolder folder;
  IDaxOptions* options = MakeOptions({{DAXOPTION_CLOUD_SQLITE_JOURNALMODE, kSettings[state.range(0)][0]},
                                      {DAXOPTION_CLOUD_SQLITE_SYNCHRONOUS, kSettings[state.range(0)][1]}});
  DaxCloudCacheDatabase db(nullptr);
  uint64_t size = 0;
  if (db.Create(folder.path().c_str(), (folder.path() + "/cloudcache_vfs").c_str(), options, &size) != DAX_OK)
    abort();
  auto quota = dax::shared_ptr<cloudcache_test::LimitQuota>::make(UINT64_MAX / 2);
  db.SetQuota(quota);
  CacheItem item;
  item.InitFromRow("", "http://origin/track.mp3", 1, 3601, "svc", "alice", "", "online,60", "");
  uint64_t n = 0;
  for (auto _ : state) {
    item.uid.format("t%llu", static_cast<unsigned long long>(n++));
    if (db.UpsertItem(item) != DAX_OK) abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  db.Delete();
  options->Release();
}
BENCHMARK(BM_UpsertThroughWrapper)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The same statement and settings (argument as above) on SQLite's "unix"
// VFS, without the wrapper.
void BM_UpsertPlainSqlite(benchmark::State& state) {
  static const char* const kPragmas[] = {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                                         "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;",
                                         "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"};
  TempFolder folder;
  sqlite3* db = nullptr;
  sqlite3_open_v2(folder.file("plain.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
  std::string setup = std::string("PRAGMA page_size=1024; PRAGMA cache_size=1024; PRAGMA foreign_keys=true;") +
                      kPragmas[state.range(0)] +
                      "CREATE TABLE tracks(uid TEXT PRIMARY KEY, remoteurl TEXT,atime INTEGER, expires INTEGER, "
                      "serviceid TEXT, userid TEXT, playerparams TEXT, cacheinfo TEXT, options TEXT);";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO tracks(uid, remoteurl, atime, expires, serviceid, userid, playerparams, cacheinfo, "
                     "options) VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(uid) DO UPDATE SET remoteurl=excluded.remoteurl, "
                     "playerparams=excluded.playerparams",
                     -1, &stmt, nullptr);
  uint64_t n = 0;
  for (auto _ : state) {
    std::string uid = "t" + std::to_string(n++);
    sqlite3_bind_text(stmt, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "http://origin/track.mp3", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, 1);
    sqlite3_bind_int64(stmt, 4, 3601);
    sqlite3_bind_text(stmt, 5, "svc", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, "alice", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 7, "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 8, "online,60,-1", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 9, "", -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) abort();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_UpsertPlainSqlite)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A cache folder with rows and tracks made directly (the sqlite3 program
// and track folders), count of them expiring at 'expiring_at'.
void SeedFolder(const TempFolder& folder, int count, int expiring, uint64_t expiring_at) {
  std::string sql =
      "CREATE TABLE tracks(uid TEXT PRIMARY KEY, remoteurl TEXT,atime INTEGER, expires INTEGER, serviceid TEXT, "
      "userid TEXT, playerparams TEXT, cacheinfo TEXT, options TEXT);"
      "CREATE TABLE info(version INTEGER CHECK(version = 8)); INSERT INTO info VALUES(8);"
      "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM c WHERE n<" + std::to_string(count - 1) +
      ") INSERT INTO tracks SELECT printf('t%d', n), 'http://o/t', n, CASE WHEN n < " + std::to_string(expiring) +
      " THEN " + std::to_string(expiring_at) + " ELSE 0 END, 'svc', 'alice', '', 'online,60,-1', '' FROM c;";
  Sqlite3(folder.file("velmora_cloudcache.db"), sql);
  mkdir(folder.file("tracks").c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    std::string uid = "t" + std::to_string(i);
    mkdir(folder.file("tracks/" + uid).c_str(), 0755);
    std::ofstream(folder.file("tracks/" + uid + "/track.meta")) << uid << "\n";
  }
}

void BM_StartUpReconciles10000Rows(benchmark::State& state) {
  LoadTrackStorage();
  TempFolder folder;
  SeedFolder(folder, 10000, 0, 0);
  for (auto _ : state) {
    DaxCloudCacheStorage storage;
    if (storage.Create(nullptr, nullptr, folder.path().c_str(), 1024) != DAX_OK) abort();
  }
}
BENCHMARK(BM_StartUpReconciles10000Rows)->Unit(benchmark::kMillisecond)->Iterations(3);

// One purge of 10000 items of which 5000 expired: each deletion starts the
// walk again from the first item (the deletion lets the mutex go).
void BM_PurgeOf10000With5000Expired(benchmark::State& state) {
  LoadTrackStorage();
  DaxSetRealTimeSource(BenchNow);
  std::unique_ptr<TempFolder> folder;
  std::unique_ptr<DaxCloudCacheStorage> storage;
  for (auto _ : state) {
    state.PauseTiming();
    storage.reset();
    folder.reset(new TempFolder);
    // t0..t4999 expire one second after the start; the start keeps them.
    SeedFolder(*folder, 10000, 5000, g_bench_now.load() + 1);
    storage.reset(new DaxCloudCacheStorage);
    if (storage->Create(nullptr, nullptr, folder->path().c_str(), 1024) != DAX_OK) abort();
    g_bench_now += 2;
    state.ResumeTiming();
    storage->PurgeCacheLocked();
  }
  storage.reset();
  folder.reset();
  DaxSetRealTimeSource(nullptr);
}
BENCHMARK(BM_PurgeOf10000With5000Expired)->Unit(benchmark::kMillisecond)->Iterations(1);

// Reads of a cached 4 MiB resource in 64 KiB pieces through the proxy VFS
// (argument 1) or with pread on the same data file (argument 0).
void BM_ReadCachedResource(benchmark::State& state) {
  LoadTrackStorage();
  TempFolder folder;
  DaxCloudCacheStorage storage;
  if (storage.Create(nullptr, nullptr, folder.path().c_str(), 64) != DAX_OK) abort();
  CacheItemRef item = CacheItemRef::make();
  item->InitFromRow("t1", "http://127.0.0.1:9/t1", 1, 0, "svc", "alice", "", "online,60", "");
  storage.UpsertCacheItem(&item);
  std::string data(4 << 20, 'r');
  ResourceItemMap requested, answered;
  auto master = dax::shared_ptr<ResourceItem>::make();
  master->ResourceID.assign("master");
  master->RemoteURL.assign("http://127.0.0.1:9/t1");
  requested.FindOrInsert(Text("master"), master);
  storage.UpsertResourceItems(Text("c"), Text("t1"), Text("http://h"), 0, false, requested, &answered);
  if (storage.UpdateResourceData(Text("t1"), Text("master"), data.data(), data.size()) != DAX_OK) abort();
  DaxString url;
  storage.GetItemCacheURL(Text("t1"), Text("http://h"), Text(""), Text("master"), 0, Text("c"), true, &url);
  void* out = nullptr;
  if (storage.OpenResourceFromURL(url, &out) != DAX_OK) abort();
  IDaxVfsHttpClient* vfs = static_cast<IDaxVfsHttpClient*>(out);
  std::string file = folder.file("tracks/t1/r_master.data");
  std::string buffer(64 * 1024, '\0');
  for (auto _ : state) {
    uint64_t offset = 0;
    if (state.range(0) == 1) {
      while (offset < data.size()) {
        size_t got = 0;
        if (vfs->ReadAt(&buffer[0], offset, buffer.size(), &got, 1000) != DAX_OK) abort();
        offset += got;
      }
    } else {
      int fd = open(file.c_str(), O_RDONLY);
      while (offset < data.size()) {
        ssize_t got = pread(fd, &buffer[0], buffer.size(), static_cast<off_t>(offset));
        if (got <= 0) abort();
        offset += static_cast<uint64_t>(got);
      }
      close(fd);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  vfs->Release();
}
BENCHMARK(BM_ReadCachedResource)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
