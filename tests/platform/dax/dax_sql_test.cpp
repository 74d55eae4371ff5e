// The SQL wrapper on real files: the quota VFS, the error mapping, the retry
// callback and the integrity checks.

#include "DaxSQL.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Gives a test its own directory under /tmp and deletes it in the destructor together with
// whatever the test left there, so database and WAL files need no cleanup of their own.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal. The result points into this array and is copied into path_
    // before the array goes away.
    char templ[] = "/tmp/dax_sql_test.XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A quota that records every growth it is asked for and grants up to a limit.
struct RecordingQuota : DaxSQLQuotas {
  // Compared with the size of one request, not with a sum over files: UINT64_MAX grants
  // everything, and 0 refuses any request above zero bytes.
  uint64_t limit = UINT64_MAX;
  std::vector<std::pair<std::string, uint64_t>> asked;
  VelmoraError OnFileWrite(const char* file, uint64_t size) override {
    // Recorded before the decision, so refused requests show up in the list as well.
    asked.emplace_back(file, size);
    return size <= limit ? DAX_OK : DAXERR_QUOTA_FULL;
  }
};

// Logs each call and takes the decision from a function the test supplies. With no function set,
// the error is handed back unchanged, which means giving up.
struct ScriptedRetry : DaxSQLCallback {
  std::function<VelmoraError(VelmoraError, int)> answer;
  std::vector<std::pair<VelmoraError, int>> calls;
  VelmoraError OnErrorRetry(VelmoraError error, int code) override {
    calls.emplace_back(error, code);
    return answer ? answer(error, code) : error;
  }
};

// Writes raw bytes behind SQLite's back. With truncate false the rest of the file survives, so
// damage can be placed in the middle of a database. The ASSERT macros return from this helper
// alone: the calling test carries on with the failure recorded.
void WriteBytes(const std::string& path, const std::string& bytes, off_t offset, bool truncate) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Gives each test a quota VFS of its own. The databases opened through it are locals of the test
// body, so they are closed before TearDown detaches the VFS, and the quota object it points to is
// destroyed after that.
class DaxSqlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DaxSQL::AttachVFS(vfs_.c_str(), &quota_), DAX_OK); }
  void TearDown() override {
    EXPECT_EQ(DaxSQL::DetachVFS(vfs_.c_str()), DAX_OK);
  }
  TempFolder folder_;
  // Built from folder_, so it must stay declared after it. The random folder name also keeps the
  // VFS name different from one test to the next.
  std::string vfs_ = folder_.path() + "/cloudcache_vfs";
  RecordingQuota quota_;
};

// Drives one prepared insert through a granted, a refused and again a granted write. The blob is
// bound once and has to survive all three runs, and execute(true) leaves the statement ready to
// run again without a reset() in between.
TEST_F(DaxSqlTest, QuotaVfsAsksBeforeEveryGrowthAndARefusalIs67) {
  DaxSQL sql;
  std::string path = folder_.file("q.db");
  ASSERT_EQ(sql.Create(path.c_str(), vfs_.c_str(), nullptr), DAX_OK);
  DaxString message;
  // The page size comes first because SQLite cannot change it once the database is in WAL mode.
  ASSERT_EQ(sql.ExecSQL("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; CREATE TABLE t(v BLOB)", nullptr, nullptr,
                        &message),
            DAX_OK)
      << message.c_str();
  ASSERT_FALSE(quota_.asked.empty());
  bool saw_wal = false;
  // SQLite names the log by appending "-wal" to the database path, and the quota sees that file
  // under its own name.
  for (auto& a : quota_.asked) saw_wal |= a.first == path + "-wal";
  EXPECT_TRUE(saw_wal) << "the WAL file is charged as well";

  DaxSQLStatement insert;
  ASSERT_EQ(insert.create(sql, "INSERT INTO t(v) VALUES(?)"), DAX_OK);
  std::string blob(20000, 'x');
  ASSERT_EQ(insert.bind_blob(1, blob.data(), blob.size()), DAX_OK);
  ASSERT_EQ(insert.execute(true), DAX_OK);
  // The maximum, not the sum: 20000 bytes need about 20 pages of 1024, so at least one file must
  // have asked for 20000 bytes or more.
  uint64_t largest = 0;
  for (auto& a : quota_.asked) largest = std::max(largest, a.second);
  EXPECT_GE(largest, 20000u);

  // Nothing more may grow: the write fails with 67 and the table keeps its row.
  quota_.limit = 0;
  EXPECT_EQ(insert.execute(true), DAXERR_QUOTA_FULL);
  EXPECT_NE(std::string(sql.GetLastError()), "");
  EXPECT_EQ(sql.ExecSQL("INSERT INTO t(v) VALUES(zeroblob(50000))", nullptr, nullptr, &message), DAXERR_QUOTA_FULL);
  quota_.limit = UINT64_MAX;
  ASSERT_EQ(insert.execute(true), DAX_OK) << "a refused statement runs again once there is room";
  int rows = 0;
  // count(*) yields exactly one row and is never NULL, so the callback can pass values[0] straight
  // to atoi.
  ASSERT_EQ(sql.ExecSQL(
                "SELECT count(*) FROM t",
                [](void* ctx, int, const char* const* values, const char* const*) {
                  *static_cast<int*>(ctx) = atoi(values[0]);
                  return 0;
                },
                &rows, nullptr),
            DAX_OK);
  // The first and the last execute add a row each; the refused execute and the refused zeroblob
  // insert add none.
  EXPECT_EQ(rows, 2);
  // SQLite does not fully close a connection while one of its statements is left, so the statement
  // goes first.
  insert.finalize();
  EXPECT_EQ(sql.Delete(), DAX_OK);
}

// Covers errors from two stages. Constraint violations appear when the statement runs and are told
// to the callback; a bad file or bad syntax already fails while the statement is prepared.
TEST_F(DaxSqlTest, ErrorsMapToEngineCodesAndTheCallbackSeesSqlitesCode) {
  std::string corrupt = folder_.file("random.db");
  // The file must not be empty, since SQLite takes an empty file for a new database. It reads the
  // header lazily, so opening this one succeeds and the error comes with the first statement.
  WriteBytes(corrupt, std::string(4096, '\x5a'), 0, true);
  struct Case {
    const char* name;
    const char* file;  // null: a fresh database with the table t
    const char* sql;
    VelmoraError expected;
    int code;  // SQLite's primary code told to the callback (0: not prepared)
  } cases[] = {
      {"unique constraint", nullptr, "INSERT INTO t(k) VALUES('a')", DAXERR_INVALID_REQUEST, 19},
      {"not null", nullptr, "INSERT INTO t(k) VALUES(NULL)", DAXERR_INVALID_REQUEST, 19},
      {"not a database", "random.db", "SELECT * FROM sqlite_master", DAXERR_CORRUPT, 0},
      {"syntax", nullptr, "SELEC 1", DAXERR_UNEXPECTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case without a file gets a database named after it, so the table and row created below
    // cannot collide with those of another case.
    std::string path = c.file ? folder_.file(c.file) : folder_.file(std::string("fresh_") + c.name + ".db");
    ScriptedRetry retry;
    DaxSQL sql;
    ASSERT_EQ(sql.Create(path.c_str(), vfs_.c_str(), &retry), DAX_OK);
    if (!c.file) {
      ASSERT_EQ(sql.ExecSQL("CREATE TABLE t(k TEXT NOT NULL UNIQUE); INSERT INTO t VALUES('a')", nullptr, nullptr,
                            nullptr),
                DAX_OK);
    }
    DaxSQLStatement statement;
    VelmoraError prepared = statement.create(sql, c.sql);
    // The same text goes through both ways of running SQL, which must agree on the code; ExecSQL
    // must also supply a message.
    if (c.code == 0) {
      EXPECT_EQ(prepared, c.expected);
      DaxString message;
      EXPECT_EQ(sql.ExecSQL(c.sql, nullptr, nullptr, &message), c.expected);
      EXPECT_FALSE(message.empty());
    } else {
      ASSERT_EQ(prepared, DAX_OK);
      EXPECT_EQ(statement.step(), c.expected);
      // The retry has no answer function and returns the error, so the statement must not run a
      // second time; another attempt would have logged another call.
      ASSERT_EQ(retry.calls.size(), 1u);
      EXPECT_EQ(retry.calls[0].first, c.expected);
      EXPECT_EQ(retry.calls[0].second, c.code);
    }
  }
  // SQLite creates a missing database file but not the folders above it.
  DaxSQL missing;
  EXPECT_EQ(missing.Create(folder_.file("no/such/folder.db").c_str(), vfs_.c_str(), nullptr), DAXERR_NOT_FOUND_OBJECT);
}

TEST_F(DaxSqlTest, LockedTableIsBusy) {
  DaxSQL sql;
  ASSERT_EQ(sql.Create(folder_.file("locked.db").c_str(), vfs_.c_str(), nullptr), DAX_OK);
  ASSERT_EQ(sql.ExecSQL("CREATE TABLE t(k); INSERT INTO t VALUES(1),(2)", nullptr, nullptr, nullptr), DAX_OK);
  DaxSQLStatement reader;
  ASSERT_EQ(reader.create(sql, "SELECT k FROM t"), DAX_OK);
  // step() gives 0 while a row is ready and 1 at the end. Stopping on the first of two rows keeps
  // the read open, which is what blocks the DROP TABLE on the same connection.
  ASSERT_EQ(reader.step(), 0);
  DaxString message;
  EXPECT_EQ(sql.ExecSQL("DROP TABLE t", nullptr, nullptr, &message), DAXERR_BUSY) << message.c_str();
  // The refused DROP must not disturb the open read, which goes on to the second row.
  ASSERT_EQ(reader.step(), 0);
  EXPECT_EQ(reader.column_int64(0), 2);
  EXPECT_EQ(reader.step(), 1);
}

// The first attempt fails on the quota, the callback lifts the limit and writes through the same
// connection, and its DAX_OK makes the wrapper run the insert again with the three values still
// bound.
TEST_F(DaxSqlTest, AFailedStepIsResetKeepingItsBindingsBeforeTheCallbackRunsOtherStatements) {
  DaxSQL sql;
  ScriptedRetry retry;
  ASSERT_EQ(sql.Create(folder_.file("retry.db").c_str(), vfs_.c_str(), &retry), DAX_OK);
  ASSERT_EQ(sql.ExecSQL("CREATE TABLE t(k TEXT, v BLOB, n INTEGER); CREATE TABLE log(x)", nullptr, nullptr, nullptr),
            DAX_OK);
  DaxSQLStatement insert;
  ASSERT_EQ(insert.create(sql, "INSERT INTO t VALUES(?,?,?)"), DAX_OK);
  // Far larger than the free space in the existing pages, so the insert has to grow a file and
  // therefore meets the quota.
  std::string blob(100000, 'b');
  ASSERT_EQ(insert.bind_text(1, "key"), DAX_OK);
  ASSERT_EQ(insert.bind_blob(2, blob.data(), blob.size()), DAX_OK);
  // SQLite integers are signed 64-bit, so this value is stored as -1 and must come back through
  // column_uint64 with all bits set.
  ASSERT_EQ(insert.bind_uint64(3, 0xFFFFFFFFFFFFFFFFull), DAX_OK);
  quota_.limit = 0;
  retry.answer = [&](VelmoraError error, int) -> VelmoraError {
    if (error != DAXERR_QUOTA_FULL) return error;
    // Make room, as the cache does, by running another statement first.
    quota_.limit = UINT64_MAX;
    EXPECT_EQ(sql.ExecSQL("INSERT INTO log VALUES('made room')", nullptr, nullptr, nullptr), DAX_OK);
    return DAX_OK;
  };
  ASSERT_EQ(insert.execute(false), DAX_OK);
  ASSERT_EQ(retry.calls.size(), 1u);
  EXPECT_EQ(retry.calls[0], std::make_pair(VelmoraError(DAXERR_QUOTA_FULL), 13)) << "SQLITE_FULL is 13";

  DaxSQLStatement select;
  // The subquery counts the row the callback wrote, proving that its statement took effect
  // alongside the retried insert.
  ASSERT_EQ(select.create(sql, "SELECT k, v, n, (SELECT count(*) FROM log) FROM t"), DAX_OK);
  ASSERT_EQ(select.step(), 0);
  EXPECT_STREQ(select.column_text(0), "key");
  size_t size = 0;
  const void* data = select.column_blob(1, &size);
  ASSERT_EQ(size, blob.size());
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), blob);
  EXPECT_EQ(select.column_uint64(2), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(select.column_int64(3), 1);
  EXPECT_EQ(select.step(), 1);

  // A callback that gives up makes its answer the statement's result.
  retry.calls.clear();
  quota_.limit = 0;
  retry.answer = [](VelmoraError, int) { return VelmoraError(DAXERR_QUOTA_FULL); };
  ASSERT_EQ(insert.reset(), DAX_OK);
  EXPECT_EQ(insert.execute(false), DAXERR_QUOTA_FULL);
  EXPECT_EQ(retry.calls.size(), 1u);
  // An empty blob binds as an empty value, not NULL.
  quota_.limit = UINT64_MAX;
  ASSERT_EQ(insert.reset(), DAX_OK);
  // SQLite binds NULL when it is given a null blob pointer, so the wrapper has to treat this case
  // separately. Values 1 and 3 stay bound from before, as reset() keeps bindings.
  ASSERT_EQ(insert.bind_blob(2, nullptr, 0), DAX_OK);
  ASSERT_EQ(insert.execute(true), DAX_OK);
  DaxSQLStatement empty;
  // The refused insert left no row, so this one follows rowid 1 directly.
  ASSERT_EQ(empty.create(sql, "SELECT typeof(v), length(v) FROM t WHERE rowid = 2"), DAX_OK);
  ASSERT_EQ(empty.step(), 0);
  EXPECT_STREQ(empty.column_text(0), "blob");
  EXPECT_EQ(empty.column_int64(1), 0);
}

// SQLite reports damage found by these checks as result rows while the statement itself succeeds.
// ExecSQL therefore has to look at the rows and turn any text other than "ok" into an error.
TEST_F(DaxSqlTest, CheckRowsOtherThanOkFailAndTheTraceShowsWhatRan) {
  std::string path = folder_.file("check.db");
  {
    // The inner scope closes this database before its file is overwritten, so the later
    // connections read the damaged bytes from disk.
    DaxSQL sql;
    ASSERT_EQ(sql.Create(path.c_str(), nullptr, nullptr), DAX_OK);
    ASSERT_EQ(sql.ExecSQL("PRAGMA page_size=1024; CREATE TABLE t(k TEXT); CREATE INDEX i ON t(k);"
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) "
                          "INSERT INTO t SELECT printf('key%05d', x) FROM c",
                          nullptr, nullptr, nullptr),
              DAX_OK);
    std::vector<std::string> ran;
    // Set after the table is filled, so the list holds the two checks and nothing from the setup.
    sql.SetTrace([](void* ctx, const char* text) { static_cast<std::vector<std::string>*>(ctx)->push_back(text); },
                 &ran);
    DaxString message;
    EXPECT_EQ(sql.ExecSQL("PRAGMA integrity_check", nullptr, nullptr, &message), DAX_OK);
    EXPECT_EQ(sql.ExecSQL("PRAGMA main.quick_check", nullptr, nullptr, &message), DAX_OK);
    EXPECT_EQ(ran, (std::vector<std::string>{"PRAGMA integrity_check", "PRAGMA main.quick_check"}));
  }
  // Garbage over pages in the middle of the file: the index no longer
  // matches its table.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The size is a multiple of 1024, so 3000 bytes from its middle touch three or four pages. The
  // first page with the header stays whole and the file still opens as a database.
  WriteBytes(path, std::string(3000, '\x07'), st.st_size / 2, false);
  for (const char* check : {"PRAGMA integrity_check", "PRAGMA quick_check"}) {
    SCOPED_TRACE(check);
    DaxSQL sql;
    ASSERT_EQ(sql.Create(path.c_str(), nullptr, nullptr), DAX_OK);
    DaxString message;
    EXPECT_EQ(sql.ExecSQL(check, nullptr, nullptr, &message), DAXERR_CORRUPT);
    EXPECT_FALSE(message.empty());
  }
}

// SetUp has already attached vfs_, so attaching the same name again must fail and leave the first
// quota in place. The end shows that a failed Create leaves the object unconnected, which
// statements report instead of running.
TEST_F(DaxSqlTest, VfsNamesAreRegisteredOnce) {
  RecordingQuota other;
  EXPECT_EQ(DaxSQL::AttachVFS(vfs_.c_str(), &other), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(DaxSQL::AttachVFS("", &other), DAXERR_INVALID_ARG);
  EXPECT_EQ(DaxSQL::AttachVFS("x", nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(DaxSQL::DetachVFS("never attached"), DAXERR_NOT_FOUND);
  DaxSQL sql;
  EXPECT_EQ(sql.Create(folder_.file("a.db").c_str(), "never attached", nullptr), DAXERR_UNEXPECTED);
  DaxSQLStatement statement;
  EXPECT_EQ(statement.create(sql, "SELECT 1"), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(statement.step(), DAXERR_NOT_CONNECTED);
}

TEST(DaxFileStatsTest, SizesFoldersLinksAndMissingFiles) {
  TempFolder folder;
  std::string file = folder.file("f");
  WriteBytes(file, std::string(1234, 'a'), 0, true);
  // The target is an absolute path, and a symbolic link's own size is the length of that text,
  // which is how the checks below tell link and target apart.
  ASSERT_EQ(symlink(file.c_str(), folder.file("link").c_str()), 0);
  DaxFileStats stats;
  ASSERT_EQ(DaxGetFileStats(file.c_str(), &stats, false), DAX_OK);
  EXPECT_EQ(stats.size, 1234u);
  EXPECT_EQ(stats.is_folder, 0u);
  // A rough lower bound in seconds since 1970: it catches a field left at zero or filled in
  // another way without depending on the clock's exact value.
  EXPECT_GT(stats.mtime, 1600000000u);
  ASSERT_EQ(DaxGetFileStats(folder.file("link").c_str(), &stats, true), DAX_OK);
  EXPECT_EQ(stats.size, 1234u);
  ASSERT_EQ(DaxGetFileStats(folder.file("link").c_str(), &stats, false), DAX_OK);
  EXPECT_EQ(stats.size, file.size()) << "a link's own size is the length of what it names";
  ASSERT_EQ(DaxGetFileStats(folder.path().c_str(), &stats, false), DAX_OK);
  EXPECT_EQ(stats.is_folder, 1u);
  EXPECT_EQ(DaxGetFileStats(folder.file("absent").c_str(), &stats, false), DAXERR_NOT_FOUND);
  EXPECT_EQ(DaxGetFileStats(nullptr, &stats, false), DAXERR_INVALID_ARG);
}

}  // namespace
