// The cache database on real files, read back with the sqlite3 program.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "DaxCloudCacheDatabase.h"
#include "DaxOptionNames.h"
#include "cloudcache_test_support.h"

namespace {

using cloudcache_test::LimitQuota;
using cloudcache_test::LogCapture;
using cloudcache_test::MakeOptions;
using cloudcache_test::Sqlite3;
using cloudcache_test::TempFolder;

// Runs DaxCloudCacheDatabase on real files in temporary folders and compares its return values
// with what the sqlite3 program reads from the same file. Rows go in through the upsert calls and
// come back through GetAllItems and GetFunction or as sqlite3 text. The fixture's Open and Item
// supply a database and its rows, while tests that need options, a damaged file or the start size
// call Create themselves. The quota tests hand the database a LimitQuota and compare its used
// bytes with AccountedBytes. An owner given to the constructor can be asked for room, and the
// tests count how often that happens.
struct CountingOwner : DaxCloudCacheSpaceRequest {
  int calls = 0;
  bool answer = false;
  bool HandleNotEnoughSpace() override {
    ++calls;
    return answer;
  }
};

class DatabaseTest : public ::testing::Test {
 protected:
  // Drops the size that Create reports. A second Open in the same test finds the files the first
  // one left, because folder_ lives as long as the fixture object.
  VelmoraError Open(DaxCloudCacheDatabase& db, IDaxOptions* options = nullptr) {
    uint64_t size = 0;
    return db.Create(folder_.path().c_str(), (folder_.path() + "/cloudcache_vfs").c_str(), options, &size);
  }
  std::string DbFile() const { return folder_.file("velmora_cloudcache.db"); }
  // The fixed values svc, alice, pp and opts turn up again in the row text the tests expect.
  // EXPECT is used because ASSERT needs a function that returns void.
  static CacheItemRef Item(const char* uid, const char* remote, uint64_t atime, uint64_t expires,
                           const char* info = "online,60") {
    CacheItemRef item = CacheItemRef::make();
    EXPECT_EQ(item->InitFromRow(uid, remote, atime, expires, "svc", "alice", "pp", info, "opts"), DAX_OK);
    return item;
  }
  TempFolder folder_;
};

TEST_F(DatabaseTest, FileAsSqlite3SeesIt) {
  {
    // The inner block closes and destroys the database before sqlite3 reads the file, so the
    // checks see what was left on disk.
    DaxCloudCacheDatabase db(nullptr);
    ASSERT_EQ(Open(db), DAX_OK);
    ASSERT_EQ(db.UpsertItem(*Item("t1", "http://o/t1", 100, 3700)), DAX_OK);
    ASSERT_EQ(db.Delete(), DAX_OK);
  }
  EXPECT_EQ(Sqlite3(DbFile(), ".schema"),
            "CREATE TABLE info(version INTEGER CHECK(version = 8));\n"
            "CREATE TABLE tracks(uid TEXT PRIMARY KEY, remoteurl TEXT,atime INTEGER, expires INTEGER, serviceid TEXT, "
            "userid TEXT, playerparams TEXT, cacheinfo TEXT, options TEXT);\n"
            "CREATE TABLE functions(functionid TEXT, uid TEXT,input TEXT, output BLOB, FOREIGN KEY(uid) REFERENCES "
            "tracks(uid) ON DELETE CASCADE);\n"
            "CREATE UNIQUE INDEX idx_functions ON functions (functionid, uid, input);\n");
  EXPECT_EQ(Sqlite3(DbFile(), "PRAGMA page_size"), "1024\n");
  EXPECT_EQ(Sqlite3(DbFile(), "SELECT rowid,version FROM info"), "1|8\n");
  EXPECT_EQ(Sqlite3(DbFile(), "PRAGMA foreign_key_check"), "");
  // WAL mode is recorded in the database file itself, which is why a separate process can read it
  // back.
  EXPECT_EQ(Sqlite3(DbFile(), "PRAGMA journal_mode"), "wal\n") << "the default keeps rollback data on disk";
  // The item was made from "online,60" but is stored with a third field: a text without a prefetch
  // limit reads as -1 and is written out that way. 3700 - 100 gives the 3600.
  EXPECT_EQ(Sqlite3(DbFile(), "SELECT uid, expires-atime, cacheinfo FROM tracks"), "t1|3600|online,60,-1\n");
}

TEST_F(DatabaseTest, RowsAndFunctionRows) {
  DaxCloudCacheDatabase db(nullptr);
  ASSERT_EQ(Open(db), DAX_OK);
  ASSERT_EQ(db.UpsertItem(*Item("t1", "http://o/first", 100, 3700)), DAX_OK);
  // This item differs from the stored row in all columns but uid, userid and options, so the row
  // read back shows which columns a second upsert overwrites. The access time stays 100 although
  // 500 was passed.
  CacheItemRef again = Item("t1", "http://o/second", 500, 9999, "offline,5");
  again->serviceid.assign("other");
  again->playerparams.assign("pp2");
  ASSERT_EQ(db.UpsertItem(*again), DAX_OK);
  EXPECT_EQ(Sqlite3(DbFile(), "SELECT * FROM tracks"),
            "t1|http://o/second|100|3700|svc|alice|pp2|online,60,-1|opts\n")
      << "a second upsert changes only remoteurl and playerparams";
  ASSERT_EQ(db.UpsertItem(*Item("t2", "http://o/t2", 300, 0, "")), DAX_OK);

  DaxArray<uint8_t> output, read;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(output.append(bytes, 3), DAX_OK);
  ASSERT_EQ(db.UpsertFunction("t1", "f", "in", output), DAX_OK);
  // SQLite checks foreign keys only on connections that have them switched on, so this refusal
  // also shows that the database's own connection enforces them.
  EXPECT_EQ(db.UpsertFunction("nope", "f", "in", output), DAXERR_INVALID_REQUEST) << "unknown uid: foreign key";
  // One byte is put in first so that the three outcomes differ: an untouched output has length 1,
  // a cleared one 0 and a found one 3.
  ASSERT_EQ(read.append(bytes, 1), DAX_OK);
  EXPECT_EQ(db.GetFunction("t1", "f", "other", &read), 1);
  EXPECT_EQ(read.length(), 1u) << "absent: output untouched";
  ASSERT_EQ(db.GetFunction("t1", "f", "in", &read), DAX_OK);
  ASSERT_EQ(read.length(), 3u);
  EXPECT_EQ(read[2], 3);
  // read still holds the three bytes from t1 here, so a length of 0 below can only come from the
  // call replacing them.
  DaxArray<uint8_t> empty;
  ASSERT_EQ(db.UpsertFunction("t2", "f", "in", empty), DAX_OK);
  ASSERT_EQ(db.GetFunction("t2", "f", "in", &read), DAX_OK);
  EXPECT_EQ(read.length(), 0u) << "an empty stored blob empties the output";

  DaxArray<CacheItemRef> items;
  ASSERT_EQ(db.GetAllItems(&items), DAX_OK);
  ASSERT_EQ(items.length(), 2u);
  // t2 was accessed at 300 and t1 still counts as 100. Had the second upsert stored its 500, t1
  // would come first.
  EXPECT_STREQ(items[0]->uid.c_str(), "t2") << "newest access first";
  EXPECT_EQ(items[0]->cacheInfo.mode, 0u);
  EXPECT_EQ(items[1]->atime, 100u);
  EXPECT_EQ(items[1]->cacheInfo.lifetimeMinutes, 60u);

  // Removing a uid that has no row is a success, so callers need not check for the row beforehand.
  EXPECT_EQ(db.RemoveItem("absent"), DAX_OK);
  ASSERT_EQ(db.RemoveItem("t1"), DAX_OK);
  EXPECT_EQ(Sqlite3(DbFile(), "SELECT uid FROM functions"), "t2\n") << "function rows go with their track";
  // Only t2 is left in the table, so the SELECT below needs no WHERE.
  CacheItemRef t2 = Item("t2", "", 12345, 0);
  ASSERT_EQ(db.UpdateAccessTime(*t2), DAX_OK);
  EXPECT_EQ(Sqlite3(DbFile(), "SELECT atime FROM tracks"), "12345\n");
}

TEST_F(DatabaseTest, UnusableFilesAreReplacedByAnEmptyDatabase) {
  // make writes the bad file before Create runs, check is the integrity-check option, and log is a
  // text that Create must leave in the log.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* check;
    const char* log;
  } cases[] = {
      {"another version",
       [](const std::string& f) {
         // The file is a well-formed database whose own CHECK accepts 7, so it is the version that
         // makes it unusable and not any damage.
         Sqlite3(f, "CREATE TABLE info(version INTEGER CHECK(version = 7)); INSERT INTO info VALUES(7);");
       },
       "", "Database version incompatible"},
      {"random bytes",
       [](const std::string& f) {
         // The bytes start 0x00, 0xEF, 0xDE, which is not the text an SQLite file begins with.
         std::ofstream out(f, std::ios::binary);
         for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919) & 0xff));
       },
       "", "Removing exising database"},
      {"truncated, checked",
       [](const std::string& f) {
         // 3000 blobs of 40 bytes are at least 120000 bytes, so cutting the file to 40960 loses
         // most of it. The cut falls on a page boundary, 40 pages of 1024, and the header at the
         // front survives.
         Sqlite3(f, "PRAGMA page_size=1024; CREATE TABLE tracks(uid TEXT PRIMARY KEY, x); "
                    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n<3000) "
                    "INSERT INTO tracks SELECT printf('uid%d', n), randomblob(40) FROM c;");
         ASSERT_EQ(truncate(f.c_str(), 40 * 1024), 0);
       },
       "full", "Removing exising database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps one case's replaced database from being found by the next.
    TempFolder folder;
    std::string file = folder.file("velmora_cloudcache.db");
    c.make(file);
    IDaxOptions* options = MakeOptions({{DAXOPTION_CLOUD_SQLITE_INTEGRITY_CHECK, c.check}});
    // Must exist before Create, because the messages looked for are logged while Create replaces
    // the file.
    LogCapture log;
    DaxCloudCacheDatabase db(nullptr);
    uint64_t size = 0;
    ASSERT_EQ(db.Create(folder.path().c_str(), (folder.path() + "/cloudcache_vfs").c_str(), options, &size), DAX_OK);
    EXPECT_GT(size, 0u);
    EXPECT_TRUE(log.Contains(c.log));
    DaxArray<CacheItemRef> items;
    EXPECT_EQ(db.GetAllItems(&items), DAX_OK);
    EXPECT_EQ(items.length(), 0u);
    EXPECT_EQ(db.UpsertItem(*Item("t1", "u", 1, 2)), DAX_OK);
    db.Delete();
    EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check; SELECT version FROM info"), "ok\n8\n");
    options->Release();
  }
}

TEST_F(DatabaseTest, QuotaIsChargedOnceAndAFullQuotaIs67) {
  // A setting that must grow the file while the quota has no room: 67, and
  // the (new) file is left as it is.
  {
    auto full = dax::shared_ptr<LimitQuota>::make(1 << 20);
    DaxCloudCacheDatabase db(nullptr);
    ASSERT_EQ(Open(db), DAX_OK);
    ASSERT_EQ(db.SetQuota(full), DAX_OK);
    EXPECT_EQ(full->Used(), db.AccountedBytes()) << "a new file grew from nothing: all of it is charged";
    // With the limit lowered to the bytes already used, any further growth of a file has to be
    // refused.
    full->SetLimit(full->Used());
    db.Delete();
    // All three files have to go so that the next Open starts from nothing and must grow the file.
    // The results for -wal and -shm are ignored because closing may already have removed them.
    ASSERT_EQ(unlink(DbFile().c_str()), 0);
    unlink((DbFile() + "-wal").c_str());
    unlink((DbFile() + "-shm").c_str());
    // No SetQuota comes before this Open: the quota given earlier still applies to the same object
    // after Delete.
    EXPECT_EQ(Open(db), DAXERR_QUOTA_FULL);
    struct stat st;
    EXPECT_TRUE(stat(DbFile().c_str(), &st) != 0 || st.st_size == 0);
    db.Delete();
  }
  // Start size 100000: the track storage was opened without it; SetQuota
  // charges only what the file grew since.
  {
    DaxCloudCacheDatabase db(nullptr);
    ASSERT_EQ(Open(db), DAX_OK);
    // 200 remote URLs of 400 characters are 80000 bytes of text, which puts the file well over the
    // 50000 that the start size is compared with below.
    for (int i = 0; i < 200; ++i) {
      std::string uid = "t" + std::to_string(i);
      ASSERT_EQ(db.UpsertItem(*Item(uid.c_str(), std::string(400, 'r').c_str(), i, 0)), DAX_OK);
    }
    db.Delete();
  }
  DaxCloudCacheDatabase db(nullptr);
  uint64_t start = 0;
  ASSERT_EQ(db.Create(folder_.path().c_str(), (folder_.path() + "/cloudcache_vfs").c_str(), nullptr, &start), DAX_OK);
  EXPECT_GT(start, 50000u);
  auto quota = dax::shared_ptr<LimitQuota>::make(1 << 20);
  ASSERT_EQ(db.SetQuota(quota), DAX_OK);
  EXPECT_EQ(quota->Used(), db.AccountedBytes() - start) << "only the growth since the start is charged";
  uint64_t before = quota->Used();
  std::string file = DbFile();
  // The second argument acts as the size the file reaches, not as a number of bytes to add: a size
  // already covered costs nothing.
  EXPECT_EQ(db.OnFileWrite(file.c_str(), start), DAX_OK);
  EXPECT_EQ(db.OnFileWrite(file.c_str(), 10), DAX_OK);
  EXPECT_EQ(db.OnFileWrite((file + "-wal").c_str(), 10), DAX_OK);
  EXPECT_EQ(quota->Used(), before) << "at or below a file's charged size nothing is charged";
  // Only the difference to the size already charged is added, so reaching start + 4096 costs
  // exactly 4096.
  EXPECT_EQ(db.OnFileWrite(file.c_str(), start + 4096), DAX_OK);
  EXPECT_EQ(quota->Used(), before + 4096);
  quota->SetLimit(quota->Used());
  // One byte past a full quota is refused. The refusal leaves the earlier charge standing, so the
  // next call with start + 4096 still succeeds.
  EXPECT_EQ(db.OnFileWrite(file.c_str(), start + 4097), DAXERR_QUOTA_FULL);
  EXPECT_EQ(db.OnFileWrite(file.c_str(), start + 4096), DAX_OK);

  DaxCloudCacheDatabase unquoted(nullptr);
  EXPECT_EQ(unquoted.OnFileWrite("x", 5000), DAX_OK);
  EXPECT_EQ(unquoted.OnFileWrite("x", 100), DAX_OK);
  EXPECT_EQ(unquoted.OnFileWrite("y-wal", 300), DAX_OK);
  // Adding the three sizes up would give 5400. The later 100 and 300 change nothing.
  EXPECT_EQ(unquoted.AccountedBytes(), 5000u) << "without a quota every size is accepted and the largest kept";
}

TEST_F(DatabaseTest, ErrorRetryAsksTheOwnerOnlyForRoom) {
  CountingOwner owner;
  DaxCloudCacheDatabase db(&owner);
  ASSERT_EQ(Open(db), DAX_OK);
  // OnErrorRetry runs with the database's mutex held by the statement.
  struct Case {
    VelmoraError error;
    int code;
    bool answer;
    VelmoraError result;
    int asked;
  } cases[] = {
      {DAXERR_QUOTA_FULL, 19, true, DAXERR_QUOTA_FULL, 0},
      {DAXERR_INVALID_REQUEST, 19, true, DAXERR_INVALID_REQUEST, 0},
      {DAXERR_BUSY, 5, true, DAXERR_BUSY, 0},
      {DAXERR_QUOTA_FULL, 13, true, DAX_OK, 1},
      {DAXERR_QUOTA_FULL, 13, false, DAXERR_QUOTA_FULL, 1},
  };
  // The owner is asked only when the quota error comes with code 13; the same error with code 19
  // is returned unchanged. Once asked, its true turns the error into DAX_OK and its false leaves
  // the error as it was. The count is reset for each case, so asked is the number of calls in that
  // case alone.
  for (const Case& c : cases) {
    owner.calls = 0;
    owner.answer = c.answer;
    // The database expects its own mutex to be held here, as the wrapper's
    // statement would: take it through a statement-free path.
    EXPECT_EQ(db.OnErrorRetry(c.error, c.code), c.result) << c.error << "/" << c.code;
    EXPECT_EQ(owner.calls, c.asked);
  }
}

TEST_F(DatabaseTest, RoomIsMadeThroughTheOwnerAndTheWriteSucceeds) {
  // Makes room by raising the limit by 1 MiB instead of removing anything, so no row is lost and
  // all 50 can be counted at the end. It is declared before db and therefore outlives it.
  struct Evicting : DaxCloudCacheSpaceRequest {
    LimitQuota* quota = nullptr;
    int calls = 0;
    bool HandleNotEnoughSpace() override {
      ++calls;
      quota->SetLimit(quota->Limit() + (1 << 20));
      return true;
    }
  } owner;
  DaxCloudCacheDatabase db(&owner);
  ASSERT_EQ(Open(db), DAX_OK);
  auto quota = dax::shared_ptr<LimitQuota>::make(1 << 20);
  // Set before SetQuota so that a request for room arriving during that call does not find a null
  // pointer.
  owner.quota = quota.get();
  ASSERT_EQ(db.SetQuota(quota), DAX_OK);
  quota->SetLimit(quota->Used());
  // 50 rows of 2000 characters are 100000 bytes, which the file cannot take without growing past
  // the lowered limit. Each upsert must still return DAX_OK: the shortage is settled inside the
  // call.
  for (int i = 0; i < 50; ++i) {
    std::string uid = "t" + std::to_string(i);
    ASSERT_EQ(db.UpsertItem(*Item(uid.c_str(), std::string(2000, 'r').c_str(), i, 0)), DAX_OK);
  }
  EXPECT_GE(owner.calls, 1);
  DaxArray<CacheItemRef> items;
  ASSERT_EQ(db.GetAllItems(&items), DAX_OK);
  EXPECT_EQ(items.length(), 50u);
  // A failed statement leaves the next call working.
  DaxArray<uint8_t> out;
  EXPECT_NE(db.UpsertFunction("absent", "f", "", out), DAX_OK);
  EXPECT_EQ(db.UpsertFunction("t1", "f", "", out), DAX_OK);
}

TEST_F(DatabaseTest, SettingsAndIntegrityCheckFollowTheOptions) {
  // With "auto", the rows with a DELETE or TRUNCATE journal run no check, while those with WAL or
  // MEMORY run the full one. Values are matched by case, so "FULL" runs none. An empty synchronous
  // or journal setting falls back to NORMAL and WAL.
  struct Case {
    const char* check;
    const char* synchronous;
    const char* journal;
    const char* expected_check;  // "" when none runs
    const char* expected_sync;
    const char* expected_journal;
  } cases[] = {
      {"full", "", "", "PRAGMA integrity_check", "NORMAL", "WAL"},
      {"quick", "", "", "PRAGMA quick_check", "NORMAL", "WAL"},
      {"auto", "", "", "PRAGMA integrity_check", "NORMAL", "WAL"},
      {"auto", "FULL", "WAL", "PRAGMA integrity_check", "FULL", "WAL"},
      {"auto", "NORMAL", "DELETE", "", "NORMAL", "DELETE"},
      {"auto", "FULL", "TRUNCATE", "", "FULL", "TRUNCATE"},
      {"auto", "OFF", "MEMORY", "PRAGMA integrity_check", "OFF", "MEMORY"},
      {"", "", "", "", "NORMAL", "WAL"},
      {"FULL", "", "", "", "NORMAL", "WAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.check) + "/" + c.synchronous + "/" + c.journal);
    TempFolder folder;
    IDaxOptions* options = MakeOptions({{DAXOPTION_CLOUD_SQLITE_INTEGRITY_CHECK, c.check},
                                        {DAXOPTION_CLOUD_SQLITE_SYNCHRONOUS, c.synchronous},
                                        {DAXOPTION_CLOUD_SQLITE_JOURNALMODE, c.journal}});
    // SetOption with "" stores an empty value; the reader treats it as unset.
    DaxCloudCacheDatabase db(nullptr);
    std::vector<std::string> ran;
    // Installed before Create, since the settings and the check run inside it. The lambda captures
    // nothing so that it converts to a plain function pointer, and the vector travels through ctx.
    db.Connection().SetTrace(
        [](void* ctx, const char* sql) { static_cast<std::vector<std::string>*>(ctx)->push_back(sql); }, &ran);
    uint64_t size;
    ASSERT_EQ(db.Create(folder.path().c_str(), (folder.path() + "/cloudcache_vfs").c_str(), options, &size), DAX_OK);
    std::vector<std::string> checks, settings;
    for (auto& s : ran) {
      if (s.find("_check") != std::string::npos) checks.push_back(s);
      if (s.rfind("PRAGMA synchronous", 0) == 0 || s.rfind("PRAGMA journal_mode", 0) == 0) settings.push_back(s);
    }
    // The first character of expected_check decides: an empty string stands for an empty list.
    // Comparing whole lists also catches a check that runs twice.
    EXPECT_EQ(checks, *c.expected_check ? std::vector<std::string>{c.expected_check} : std::vector<std::string>{});
    // The comparison includes the order: synchronous is set before journal_mode, each once.
    EXPECT_EQ(settings, (std::vector<std::string>{std::string("PRAGMA synchronous = ") + c.expected_sync,
                                                  std::string("PRAGMA journal_mode = ") + c.expected_journal}));
    db.Delete();
    options->Release();
  }
}

}  // namespace
