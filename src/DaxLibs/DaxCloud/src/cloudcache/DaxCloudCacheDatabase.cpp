#include "DaxCloudCacheDatabase.h"

#include <string.h>
#include <time.h>

#include "DaxCloudVfsPath.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"

namespace {

const DaxLogEx::Description kCloudCacheDatabaseLogDescription = {"Velmora/Cloud/Cache/Database",
                                                                 "DaxCloudCacheDatabase", 0};
const DaxLogEx::Logger s_cloudCacheDatabaseLog(kCloudCacheDatabaseLogDescription);

#define DBLOG(level, ...) DAXLOG(s_cloudCacheDatabaseLog, level, __VA_ARGS__)

const char kCloudCacheDatabaseFile[] = "velmora_cloudcache.db";

// Rows in functions hang on a track: deleting the track deletes them through the cascade, which
// SQLite carries out just when foreign_keys is on, as Open() sets it. The unique index over
// functionid, uid and input is what makes INSERT OR REPLACE overwrite an earlier result instead of
// adding a second row. GetAllItems() reads the tracks columns by position, so their order here
// must match its indexes.
const char kCloudCacheSchema[] =
    "CREATE TABLE IF NOT EXISTS tracks(uid TEXT PRIMARY KEY, remoteurl TEXT,atime INTEGER, expires INTEGER, "
    "serviceid TEXT, userid TEXT, playerparams TEXT, cacheinfo TEXT, options TEXT);"
    "CREATE TABLE IF NOT EXISTS functions(functionid TEXT, uid TEXT,input TEXT, output BLOB, FOREIGN KEY(uid) "
    "REFERENCES tracks(uid) ON DELETE CASCADE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_functions ON functions (functionid, uid, input);";

// The version test rests on the CHECK stored in the file. IF NOT EXISTS leaves an existing info
// table alone, so a file whose table says CHECK(version = 7) rejects the row with 8, and Open()
// reports it as corrupt. A change to the schema needs a new number in both this text and the next.
const char kCloudCacheVersionTable[] = "CREATE TABLE IF NOT EXISTS info(version INTEGER CHECK(version = 8))";
const char kCloudCacheVersionRow[] = "INSERT OR REPLACE INTO info(rowid,version) VALUES(1,8)";

// Without options the database keeps its rollback data on disk (a WAL, synced
// at checkpoints): a process killed while a write reaches the file then
// leaves a file that opens intact, where OFF and MEMORY may leave it corrupt
// and every track would be thrown away at the next start.
const char kCloudCacheDefaultSynchronous[] = "NORMAL";
const char kCloudCacheDefaultJournalMode[] = "WAL";

// The monotonic clock does not jump when the wall clock is set, so differences are true durations.
// 5 s and 250000000 ns give 5250.
uint64_t CloudCacheMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Holds a mutex for a scope.
class DatabaseLock {
 public:
  // The mutex must be initialized already; the calls that may come before Create() or after
  // Delete() test m_mutexStatus first.
  explicit DatabaseLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
  ~DatabaseLock() { pthread_mutex_unlock(m_mutex); }

 private:
  pthread_mutex_t* m_mutex;
};

// The statement one call binds and runs: the shared one, reset and cleared
// on every path out, or, while the shared one's call is in a retry, one of
// its own (a failed preparation shows as 30 at the first binding).
class StatementUse {
 public:
  // The busy flag is guarded by the database mutex, so this object must be declared after the
  // DatabaseLock. Scope exit then runs the other way round: the statement is reset and marked free
  // before the mutex is unlocked.
  StatementUse(DaxSQL& sql, DaxCloudCacheStatement& shared) : m_shared(shared), m_own(shared.busy) {
    if (m_own)
      m_spare.create(sql, shared.sql);
    else
      shared.busy = true;
  }
  ~StatementUse() {
    if (m_own) return;  // the spare finalizes itself
    // The reset ends the statement's run, since a query left in mid-row would keep its read
    // transaction open. A reset leaves the parameters bound, so they are cleared separately.
    m_shared.statement.reset();
    m_shared.statement.clear_bindings();
    m_shared.busy = false;
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  DaxSQLStatement& statement() { return m_own ? m_spare : m_shared.statement; }

 private:
  DaxCloudCacheStatement& m_shared;
  bool m_own;
  DaxSQLStatement m_spare;
};

// A request for quota bytes, given back unless committed.
class QuotaReservation {
 public:
  QuotaReservation(const dax::shared_ptr<dax::trackstorage::Quota>& quota, uint64_t bytes)
      : m_quota(quota), m_bytes(bytes), m_state(0), m_handle(0) {}
  ~QuotaReservation() {
    // A request whose commit failed is still in state 1 and is cancelled here too; state 2 stays
    // with the quota for good.
    if (m_state == 1) m_quota->Cancel(m_handle);
  }
  // The quota pointer is used without a test, so callers must have checked that a quota is set.
  bool Request() {
    if (m_quota->Request(m_bytes, &m_handle) == DAX_OK) m_state = 1;
    return m_state == 1;
  }
  // Without a successful Request() the state is 0 and the quota is not called, so the result is
  // false.
  bool Commit() {
    if (m_state == 1 && m_quota->Commit(m_handle) == DAX_OK) m_state = 2;
    return m_state == 2;
  }

 private:
  dax::shared_ptr<dax::trackstorage::Quota> m_quota;
  uint64_t m_bytes;
  int m_state;  // 0 nothing reserved, 1 requested, 2 committed
  uint64_t m_handle;
};

}  // namespace

// A mutex status of 0 means the mutex exists and -1 that it does not; the other methods rely on
// this to refuse work or skip its destruction.
DaxCloudCacheDatabase::DaxCloudCacheDatabase(DaxCloudCacheSpaceRequest* owner)
    : m_mutexStatus(-1),
      m_owner(owner),
      m_fileBytes{0, 0, 0, 0},
      m_startBytes(0),
      m_vfsAttached(false) {}

// The quota is dropped last because closing the database inside Delete() can checkpoint the WAL
// into the main file, and OnFileWrite() may need the quota for that write.
DaxCloudCacheDatabase::~DaxCloudCacheDatabase() {
  Delete();
  m_quota.reset();
}

VelmoraError DaxCloudCacheDatabase::Create(const char* folder, const char* vfs_name, IDaxOptions* options,
                                           uint64_t* file_size) {
  DBLOG(DaxLogEx::LEVEL_INFO, "[0x%p]->Create(%s)", static_cast<void*>(this), folder ? folder : "");
  if (!folder || !vfs_name || !file_size) return DAXERR_INVALID_ARG;
  VelmoraError err = m_vfsName.assign(vfs_name);
  if (err) return err;
  // Status 0 means an earlier Create() has not been undone by Delete(); initializing a live mutex
  // again would be undefined.
  if (m_mutexStatus == 0) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error allocating threading resources: %e", static_cast<void*>(this),
          DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_mutexStatus = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutexStatus != 0) {
    m_mutexStatus = -1;
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error allocating threading resources: %e", static_cast<void*>(this),
          DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The VFS has to be registered before Open(), which names it when it opens the file.
  err = DaxSQL::AttachVFS(vfs_name, this);
  if (err) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "Error attaching SQLite VFS: %e", err);
    return err;
  }
  m_vfsAttached = true;
  err = m_path.assign(folder);
  if (!err) err = m_path.append_path(kCloudCacheDatabaseFile);
  if (err || m_path.empty()) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() resource error", static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  // The sizes are taken before SQLite touches anything, so m_startBytes is what lay on disk at the
  // start and growth during Open() counts as new.
  MeasureFiles();
  m_startBytes = AccountedBytes();
  err = Open(options);
  // This code alone costs the user the stored tracks. Other errors, a full quota among them, leave
  // the file in place and are returned. The second attempt is the last one.
  if (err == DAXERR_CORRUPT) {
    // SQLite does not fully close a connection that still has prepared statements, so they are
    // finalized before the database goes.
    FinalizeStatements();
    m_sql.Delete();
    DBLOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() Removing exising database %s", static_cast<void*>(this),
          m_path.c_str());
    // The recorded sizes are kept although the files go, as the caller is still told the old size.
    // If the main file had 40960 bytes, the new one can grow to 40960 before OnFileWrite() asks
    // for more.
    RemoveDatabaseFiles();
    err = Open(options);
  }
  *file_size = m_startBytes;
  return err;
}

// Throws the stored data away and opens an empty database on the same path and VFS, so Create()
// must have run before. If the main file cannot be removed, the error is returned with the
// database closed.
VelmoraError DaxCloudCacheDatabase::Recreate(IDaxOptions* options) {
  FinalizeStatements();
  m_sql.Delete();
  VelmoraError err = RemoveDatabaseFiles();
  if (err) return err;
  {
    DatabaseLock lock(&m_mutex);
    // Unlike the rebuild in Create(), the counts restart at zero, so with a quota set the new
    // files are charged from their first byte.
    for (uint64_t& bytes : m_fileBytes) bytes = 0;
    m_startBytes = 0;
  }
  return Open(options);
}

namespace {
const char* const kCloudCacheCompanionSuffixes[] = {"-journal", "-wal"};
}  // namespace

// Fills the four size slots: main file, rollback journal, WAL, and one for whatever other name
// shows up. A file that is absent or cannot be examined counts as 0, and the last slot starts at
// 0.
void DaxCloudCacheDatabase::MeasureFiles() {
  DaxFileStats stats;
  m_fileBytes[0] = DaxGetFileStats(m_path.c_str(), &stats, false) == DAX_OK ? stats.size : 0;
  for (int i = 0; i < 2; ++i) {
    DaxString companion;
    bool found = companion.assign(m_path) == DAX_OK && companion.append(kCloudCacheCompanionSuffixes[i]) == DAX_OK &&
                 DaxGetFileStats(companion.c_str(), &stats, false) == DAX_OK;
    m_fileBytes[1 + i] = found ? stats.size : 0;
  }
  m_fileBytes[3] = 0;
}

// Maps a name SQLite writes to onto its slot by comparing it with the database path and then the
// rest. For a path ending in ".db", the path itself gives 0, "-journal" after it 1, "-wal" 2, and
// "-shm" or an unrelated name 3. SQLite's unnamed temporary files come as null and also give 3.
int DaxCloudCacheDatabase::FileIndex(const char* file_name) const {
  if (!file_name) return 3;
  size_t length = m_path.length();
  if (strncmp(file_name, m_path.c_str(), length) != 0) return 3;
  if (file_name[length] == '\0') return 0;
  for (int i = 0; i < 2; ++i)
    if (strcmp(file_name + length, kCloudCacheCompanionSuffixes[i]) == 0) return 1 + i;
  return 3;
}

VelmoraError DaxCloudCacheDatabase::RemoveDatabaseFiles() {
  // The journal, WAL and shared-memory files of the old file must not meet
  // the new one: SQLite would apply an old WAL to it.
  static const char* const kSuffixes[] = {"-journal", "-wal", "-shm"};
  // Failures on the companion files are not reported; the result depends on the main file.
  for (const char* suffix : kSuffixes) {
    DaxString companion;
    DaxFileStats stats;
    if (companion.assign(m_path) == DAX_OK && companion.append(suffix) == DAX_OK &&
        DaxGetFileStats(companion.c_str(), &stats, false) == DAX_OK)
      RemoveVfsPath(companion.c_str(), false);
  }
  DaxFileStats stats;
  // A main file that is not there counts as removed, so a rebuild can go on.
  if (DaxGetFileStats(m_path.c_str(), &stats, false) != DAX_OK) return DAX_OK;
  VelmoraError err = RemoveVfsPath(m_path.c_str(), false);
  if (err) DBLOG(DaxLogEx::LEVEL_ERROR, "DeleteDatabaseFile(): cannot delete database file.");
  return err;
}

// Undoes Create() from the top down: statements, connection, VFS, mutex. The VFS must outlast the
// connection that uses it. Repeated calls are harmless because the flags are reset, but no other
// call may be running, since the mutex is destroyed without being taken.
VelmoraError DaxCloudCacheDatabase::Delete() {
  DBLOG(DaxLogEx::LEVEL_INFO, "[0x%p]->Delete()", static_cast<void*>(this));
  FinalizeStatements();
  m_sql.Delete();
  m_path.clear();
  if (m_vfsAttached) {
    DaxSQL::DetachVFS(m_vfsName.c_str());
    m_vfsAttached = false;
  }
  if (m_mutexStatus == 0) {
    pthread_mutex_destroy(&m_mutex);
    m_mutexStatus = -1;
  }
  return DAX_OK;
}

// Builds the path from the folder and uses no member, so it needs no open database. A null folder
// is treated as an empty one.
VelmoraError DaxCloudCacheDatabase::DeleteDatabaseFile(const char* folder) {
  DaxString path;
  VelmoraError err = path.assign(folder ? folder : "");
  if (!err) err = path.append_path(kCloudCacheDatabaseFile);
  if (err || path.empty()) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "DeleteDatabaseFile(): resource error");
    return DAXERR_OUT_OF_MEMORY;
  }
  err = RemoveVfsPath(path.c_str(), false);
  if (err) DBLOG(DaxLogEx::LEVEL_ERROR, "DeleteDatabaseFile(): cannot delete database file.");
  return err;
}

void DaxCloudCacheDatabase::FinalizeStatements() {
  m_selectAll.statement.finalize();
  m_upsertItem.statement.finalize();
  m_updateAtime.statement.finalize();
  m_removeItem.statement.finalize();
  m_upsertFunction.statement.finalize();
  m_queryFunction.statement.finalize();
}

VelmoraError DaxCloudCacheDatabase::Open(IDaxOptions* options) {
  uint64_t start = CloudCacheMonotonicMs();
  DBLOG(DaxLogEx::LEVEL_INFO, "[0x%p]->Open(%s)", static_cast<void*>(this), m_path.c_str());
  VelmoraError err = m_sql.Create(m_path.c_str(), m_vfsName.c_str(), this);
  if (err) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Open() Error creating SQLite database: %e", static_cast<void*>(this), err);
    return err;
  }
  DaxString synchronous, journal, check;
  // Without options the three texts stay empty, which gives the default synchronous and journal
  // modes and no check.
  if (options) {
    options->GetOption(DAXOPTION_CLOUD_SQLITE_SYNCHRONOUS, &synchronous);
    options->GetOption(DAXOPTION_CLOUD_SQLITE_JOURNALMODE, &journal);
    options->GetOption(DAXOPTION_CLOUD_SQLITE_INTEGRITY_CHECK, &check);
  }
  // "auto" looks at the option texts as given: an empty one counts as
  // neither of the safe values.
  const char* check_statement = nullptr;
  if (check.cmp("full") == 0) {
    check_statement = "PRAGMA integrity_check";
  } else if (check.cmp("quick") == 0) {
    check_statement = "PRAGMA quick_check";
  } else if (check.cmp("auto") == 0) {
    // WAL is not among the accepted journal modes: "FULL" with "WAL" runs the integrity check,
    // while "NORMAL" with "DELETE" skips it.
    bool synced = synchronous.cmp("NORMAL") == 0 || synchronous.cmp("FULL") == 0;
    bool journaled = journal.cmp("DELETE") == 0 || journal.cmp("TRUNCATE") == 0 || journal.cmp("PERSIST") == 0;
    if (!synced || !journaled) check_statement = "PRAGMA integrity_check";
  }
  DaxString sync_pragma, journal_pragma;
  if (sync_pragma.format("PRAGMA synchronous = %s",
                         synchronous.empty() ? kCloudCacheDefaultSynchronous : synchronous.c_str()) != DAX_OK ||
      journal_pragma.format("PRAGMA journal_mode = %s",
                            journal.empty() ? kCloudCacheDefaultJournalMode : journal.c_str()) != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  // The order matters for page_size: SQLite fixes it when the file is first written and cannot
  // change it in WAL mode, so it must come before journal_mode. The cache size counts pages, so
  // 1024 pages of 1024 bytes make 1 MiB. foreign_keys belongs to the connection, not the file, and
  // has to be set at each opening.
  const char* settings[] = {
      "PRAGMA foreign_keys = true", "PRAGMA recursive_triggers = true", "PRAGMA page_size = 1024",
      "PRAGMA cache_size = 1024",   "PRAGMA temp_store = MEMORY",       sync_pragma.c_str(),
      journal_pragma.c_str(),       check_statement,
  };
  {
    // OnErrorRetry() unlocks the mutex and locks it again, so statements must run with it held,
    // even here where no other call is expected.
    DatabaseLock lock(&m_mutex);
    for (const char* setting : settings) {
      if (!setting) continue;
      DaxString message;
      err = m_sql.ExecSQL(setting, nullptr, nullptr, &message);
      if (err) {
        DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Open() Error setting up SQLite database: ExecSQL(%s)-> %s",
              static_cast<void*>(this), setting, message.c_str());
        return err == DAXERR_QUOTA_FULL ? DAXERR_QUOTA_FULL : DAXERR_CORRUPT;
      }
    }
  }
  static const char* const kVersionStatements[] = {kCloudCacheVersionTable, kCloudCacheVersionRow};
  for (const char* statement : kVersionStatements) {
    DatabaseLock lock(&m_mutex);
    DaxString message;
    err = m_sql.ExecSQL(statement, nullptr, nullptr, &message);
    if (err) {
      DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Open() ExecSQL(%s): %s", static_cast<void*>(this), statement,
            message.c_str());
      // A full quota is passed on before the version is blamed, otherwise lack of space would
      // delete a good database.
      if (err == DAXERR_QUOTA_FULL) return err;
      DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Open() Database version incompatible", static_cast<void*>(this));
      return DAXERR_CORRUPT;
    }
  }
  err = CreateSQL();
  if (err) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Open() Error opening SQLite database: %e", static_cast<void*>(this), err);
    return err;
  }
  DBLOG(DaxLogEx::LEVEL_INFO, "[0x%p]->Open() took %lld ms (%s)", static_cast<void*>(this),
        static_cast<long long>(CloudCacheMonotonicMs() - start), check.c_str());
  return DAX_OK;
}

// The tables must exist before the statements are prepared, because SQLite resolves table and
// column names at that point. A schema error is returned as it is, a failed preparation as
// DAXERR_OUT_OF_MEMORY.
VelmoraError DaxCloudCacheDatabase::CreateSQL() {
  DBLOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->CreateSQL()", static_cast<void*>(this));
  {
    DatabaseLock lock(&m_mutex);
    DaxString message;
    VelmoraError err = m_sql.ExecSQL(kCloudCacheSchema, nullptr, nullptr, &message);
    if (err) {
      DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateSQL() ExecSQL(%s): %s", static_cast<void*>(this), kCloudCacheSchema,
            message.c_str());
      return err;
    }
  }
  const struct {
    const char* name;
    DaxCloudCacheStatement* prepared;
    const char* sql;
  } statements[] = {
      {"select_all", &m_selectAll, "SELECT * FROM tracks ORDER BY atime DESC"},
      {"upsert_item", &m_upsertItem,
       "INSERT INTO tracks(uid, remoteurl, atime, expires, serviceid, userid, playerparams, cacheinfo, options) "
       "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(uid) DO UPDATE SET remoteurl=excluded.remoteurl, "
       "playerparams=excluded.playerparams"},
      {"update_atime", &m_updateAtime, "UPDATE tracks SET atime=? WHERE uid=?"},
      {"remove_item", &m_removeItem, "DELETE FROM tracks WHERE uid=?"},
      {"upsert_function", &m_upsertFunction,
       "INSERT OR REPLACE INTO functions (functionid, uid, input, output) VALUES (?,?,?,?)"},
      {"query_function", &m_queryFunction,
       "SELECT output FROM functions WHERE functionid=? AND uid=? AND input=? LIMIT 1"},
  };
  for (const auto& s : statements) {
    // The text is kept beside the statement so that StatementUse can prepare a second one while
    // this one is busy.
    s.prepared->sql = s.sql;
    VelmoraError err = s.prepared->statement.create(m_sql, s.sql);
    if (err) {
      DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateSQLCmd() Error creating %s command: %d", static_cast<void*>(this),
            s.name, err);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  return DAX_OK;
}

// Takes bytes from the quota in two steps, request and commit; when the commit fails, the
// reservation's destructor gives the request back. m_quota must be set.
bool DaxCloudCacheDatabase::AllocateQuotaSpace(uint64_t bytes) {
  QuotaReservation reservation(m_quota, bytes);
  if (!reservation.Request()) {
    DAXLOG(s_cloudCacheDatabaseLog, DaxLogEx::LEVEL_ERROR, "Quota request rejected for database");
    return false;
  }
  if (!reservation.Commit()) {
    DAXLOG(s_cloudCacheDatabaseLog, DaxLogEx::LEVEL_ERROR, "Quota request commit error");
    return false;
  }
  return true;
}

VelmoraError DaxCloudCacheDatabase::SetQuota(const dax::shared_ptr<dax::trackstorage::Quota>& quota) {
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // OnFileWrite() reads m_quota and the sizes while a statement runs under this mutex, so the
  // switch must not happen in the middle of one.
  DatabaseLock lock(&m_mutex);
  m_quota = quota;
  if (!m_quota) return DAX_OK;
  // The file's size at start was taken off the track storage's quota when
  // it was opened; only what the file grew since is charged here.
  uint64_t grown = AccountedBytes() > m_startBytes ? AccountedBytes() - m_startBytes : 0;
  // With 40960 bytes at the start and 53248 now, 12288 are requested. The quota stays set even
  // when this fails, so later growth is still charged to it.
  if (grown == 0 || AllocateQuotaSpace(grown)) return DAX_OK;
  DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p] Cannot reserve quota !!!", static_cast<void*>(this));
  return DAXERR_QUOTA_FULL;
}

// Called with the size a file will have, it charges the growth over the largest size seen so far
// for that slot. A refusal becomes a full-quota error for the write.
VelmoraError DaxCloudCacheDatabase::OnFileWrite(const char* file_name, uint64_t new_size) {
  DBLOG(DaxLogEx::LEVEL_FINEST, "[0x%p]->OnFileWrite(%s, %llu)", static_cast<void*>(this), file_name ? file_name : "",
        static_cast<unsigned long long>(new_size));
  // This is a reference, so the assignments below update the slot itself.
  uint64_t& charged = m_fileBytes[FileIndex(file_name)];
  // Shrinking or rewriting never gives space back.
  if (new_size <= charged) return DAX_OK;
  // Before SetQuota() the growth is just recorded; SetQuota() charges it later as the difference
  // from the start size.
  if (!m_quota) {
    charged = new_size;
    return DAX_OK;
  }
  // Going from 8192 to 12288 asks for 4096. On refusal the slot keeps 8192, so a retry after space
  // was freed asks for the same amount again.
  if (AllocateQuotaSpace(new_size - charged)) {
    charged = new_size;
    return DAX_OK;
  }
  DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p] Cannot get space from quota for a database file !!!", static_cast<void*>(this));
  return DAXERR_QUOTA_FULL;
}

// Decides whether a failed statement is tried again: DAX_OK means space was freed, anything else
// is the final error. The caller must hold the mutex.
VelmoraError DaxCloudCacheDatabase::OnErrorRetry(VelmoraError error, int code) {
  DBLOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnErrorRetry: %e -> %s", static_cast<void*>(this), error, m_sql.GetLastError());
  if (!m_owner || error != DAXERR_QUOTA_FULL || code == 19) return error;
  // Freeing space can lead back into this class, for example to RemoveItem(), which would deadlock
  // on a mutex still held. While it is open other calls can run too; they find the interrupted
  // statement marked busy and prepare their own.
  pthread_mutex_unlock(&m_mutex);
  bool freed = m_owner->HandleNotEnoughSpace();
  pthread_mutex_lock(&m_mutex);
  return freed ? DAX_OK : DAXERR_QUOTA_FULL;
}

// Appends all tracks to the list, most recently used first. The list is not emptied beforehand,
// and on an error it keeps the rows already added.
VelmoraError DaxCloudCacheDatabase::GetAllItems(DaxArray<CacheItemRef>* list) {
  DBLOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->GetAllItems()", static_cast<void*>(this));
  if (!list) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DatabaseLock lock(&m_mutex);
  StatementUse use(m_sql, m_selectAll);
  DaxSQLStatement& statement = use.statement();
  VelmoraError step;
  // A step returns 0 for a row, 1 when the rows are used up, and another value for an error.
  while ((step = statement.step()) == 0) {
    CacheItemRef item = CacheItemRef::make();
    if (!item) return DAXERR_OUT_OF_MEMORY;
    VelmoraError err = item->InitFromRow(statement.column_text(0), statement.column_text(1),
                                         statement.column_uint64(2), statement.column_uint64(3),
                                         statement.column_text(4), statement.column_text(5),
                                         statement.column_text(6), statement.column_text(7),
                                         statement.column_text(8));
    if (!err) err = list->append(item);
    if (err) return DAXERR_OUT_OF_MEMORY;
  }
  // The end of the rows is the normal way out and becomes DAX_OK.
  return step == 1 ? DAX_OK : step;
}

// Inserts a track, or for a uid already present changes its remoteurl and playerparams alone. If
// the stored row has expires 1000 and the item 2000, the row keeps 1000; its access time is
// changed through UpdateAccessTime().
VelmoraError DaxCloudCacheDatabase::UpsertItem(const CacheItem& item) {
  DBLOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->UpsertItem(%s, %llu, %llu)", static_cast<void*>(this), item.uid.c_str(), 0ull,
        static_cast<unsigned long long>(item.expires));
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DaxString info;
  // The text is made before the lock is taken, which keeps the locked part short.
  if (item.CacheInfoText(&info) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  DatabaseLock lock(&m_mutex);
  StatementUse use(m_sql, m_upsertItem);
  DaxSQLStatement& statement = use.statement();
  // Parameters count from 1, in the order of the column list in the SQL, while result columns
  // count from 0. After the first failure the remaining bindings are skipped.
  VelmoraError err = statement.bind_text(1, item.uid.c_str());
  if (!err) err = statement.bind_text(2, item.remoteurl.c_str());
  if (!err) err = statement.bind_uint64(3, item.atime);
  if (!err) err = statement.bind_uint64(4, item.expires);
  if (!err) err = statement.bind_text(5, item.serviceid.c_str());
  if (!err) err = statement.bind_text(6, item.userid.c_str());
  if (!err) err = statement.bind_text(7, item.playerparams.c_str());
  if (!err) err = statement.bind_text(8, info.c_str());
  if (!err) err = statement.bind_text(9, item.options.c_str());
  if (err) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertItem() Error binding values to SQLite statement: %e",
          static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = statement.execute(false);
  if (err)
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertItem() Error on insert: %e -> %s", static_cast<void*>(this), err,
          m_sql.GetLastError());
  return err;
}

// Writes the item's atime alone. A uid with no row matches nothing, which SQLite does not treat as
// an error.
VelmoraError DaxCloudCacheDatabase::UpdateAccessTime(const CacheItem& item) {
  DBLOG(DaxLogEx::LEVEL_FINEST, "[0x%p]->UpdateAccessTime(%s, %llu)", static_cast<void*>(this), item.uid.c_str(),
        static_cast<unsigned long long>(item.atime));
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DatabaseLock lock(&m_mutex);
  StatementUse use(m_sql, m_updateAtime);
  DaxSQLStatement& statement = use.statement();
  VelmoraError err = statement.bind_uint64(1, item.atime);
  if (!err) err = statement.bind_text(2, item.uid.c_str());
  if (err) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpdateAccessTime() Error binding values to SQLite statement: %e",
          static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = statement.execute(false);
  if (err)
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpdateAccessTime() Error on update: %e -> %s", static_cast<void*>(this), err,
          m_sql.GetLastError());
  return err;
}

// Deletes the track and, through the foreign key, its stored function results. A null uid is
// looked up as an empty text.
VelmoraError DaxCloudCacheDatabase::RemoveItem(const char* uid) {
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DatabaseLock lock(&m_mutex);
  StatementUse use(m_sql, m_removeItem);
  DaxSQLStatement& statement = use.statement();
  if (statement.bind_text(1, uid ? uid : "") != DAX_OK) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->RemoveItem() Error binding values to SQLite statement: %e",
          static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = statement.execute(false);
  if (err)
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->RemoveItem() Error on delete: %e -> %s", static_cast<void*>(this), err,
          m_sql.GetLastError());
  return err;
}

// Stores one result under function, track and input, replacing an earlier one for the same three.
// The track's row must exist first, as the foreign key rejects a uid unknown to tracks.
VelmoraError DaxCloudCacheDatabase::UpsertFunction(const char* uid, const char* function_id, const char* input,
                                                   const DaxArray<uint8_t>& output) {
  DBLOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->UpsertFunction(%s, %s, %zu, %zu)", static_cast<void*>(this), uid ? uid : "",
        function_id ? function_id : "", input ? strlen(input) : 0, static_cast<size_t>(output.length()));
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DatabaseLock lock(&m_mutex);
  StatementUse use(m_sql, m_upsertFunction);
  DaxSQLStatement& statement = use.statement();
  VelmoraError err = statement.bind_text(1, function_id ? function_id : "");
  if (!err) err = statement.bind_text(2, uid ? uid : "");
  if (!err) err = statement.bind_text(3, input ? input : "");
  // An empty output is bound as a null pointer with length 0; GetFunction() reads a zero-size
  // column back as an empty array.
  if (!err) err = statement.bind_blob(4, output.length() ? output.data() : nullptr, output.length());
  if (err) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertFunction() Error binding values to SQLite statement: %e",
          static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = statement.execute(false);
  if (err)
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertFunction() Error on insert: %e -> %s", static_cast<void*>(this), err,
          m_sql.GetLastError());
  return err;
}

// Returns 0 with the stored bytes, 1 when there is no such result, or an error. The output is left
// untouched unless a row was found.
VelmoraError DaxCloudCacheDatabase::GetFunction(const char* uid, const char* function_id, const char* input,
                                                DaxArray<uint8_t>* output) {
  if (!output) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DatabaseLock lock(&m_mutex);
  StatementUse use(m_sql, m_queryFunction);
  DaxSQLStatement& statement = use.statement();
  VelmoraError err = statement.bind_text(1, function_id ? function_id : "");
  if (!err) err = statement.bind_text(2, uid ? uid : "");
  if (!err) err = statement.bind_text(3, input ? input : "");
  if (err) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->GetFunction() Error binding values to SQLite statement: %e",
          static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError step = statement.step();
  if (step == 1) {
    DBLOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetFunction() No more rows", static_cast<void*>(this));
    return 1;
  }
  if (step != 0) {
    DBLOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->GetFunction() Error on step: %e -> %s", static_cast<void*>(this), step,
          m_sql.GetLastError());
    return step;
  }
  // The old content goes before the size is known, so an empty stored result yields an empty array
  // and not the caller's previous bytes.
  output->resize(0);
  size_t size = 0;
  // The pointer belongs to SQLite and is valid until the statement is stepped or reset, so the
  // bytes are copied before the scope ends.
  const void* data = statement.column_blob(0, &size);
  if (size && output->append(static_cast<const uint8_t*>(data), static_cast<uint32_t>(size)) != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}
