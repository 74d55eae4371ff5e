// The SQL wrapper on Debian's SQLite, and the quota VFS: a file layer over
// SQLite's "unix" VFS that asks its owner before a file grows.

#include "DaxSQL.h"

#include <errno.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

// A failed step is run again at most this often: a callback that keeps
// asking for a retry without freeing anything must not spin for ever.
const int kDaxSqlMaxRetries = 1024;
// How long SQLite itself keeps trying for a lock before SQLITE_BUSY reaches ExecSQL or step.
const int kDaxSqlBusyTimeoutMs = 2000;

// Create turns on extended result codes, which carry the primary code in the low byte, so the mask
// comes first. For example SQLITE_CONSTRAINT_UNIQUE is 2067 = 8 * 256 + 19, and 19 is
// SQLITE_CONSTRAINT.
VelmoraError DaxSqlMapError(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
      return DAX_OK;
    // A refusal by the quota owner arrives here too, since QuotaAskGrowth reports it as
    // SQLITE_FULL; a disk that is really full gives the same error.
    case SQLITE_FULL:
      return DAXERR_QUOTA_FULL;
    case SQLITE_NOMEM:
      return DAXERR_OUT_OF_MEMORY;
    case SQLITE_CONSTRAINT:
      return DAXERR_INVALID_REQUEST;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return DAXERR_CORRUPT;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DAXERR_BUSY;
    case SQLITE_CANTOPEN:
      return DAXERR_NOT_FOUND_OBJECT;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return DAXERR_INVALID_ARG;
    default:
      return DAXERR_UNEXPECTED;
  }
}

// ---- the quota VFS ----

struct DaxQuotaVfs {
  sqlite3_vfs base;  // first: SQLite sees this
  sqlite3_vfs* root;
  // Not owned: DetachVFS does not free it, so it must outlive the VFS and the files opened through
  // it.
  DaxSQLQuotas* quotas;
  char* name;
  DaxQuotaVfs* next;
};

struct DaxQuotaFile {
  sqlite3_file base;  // first: pMethods of this layer
  DaxQuotaVfs* vfs;
  const char* name;  // SQLite keeps the name alive while the file is open
  // The size last seen through this handle. Another connection may have grown the file meanwhile,
  // so it is read again before the quota is asked.
  sqlite3_int64 known_size;
  sqlite3_file* real;  // the root VFS's file, allocated after this struct
};

// Guards the list, and makes the name check and the registration in AttachVFS one step.
pthread_mutex_t g_dax_quota_vfs_mutex = PTHREAD_MUTEX_INITIALIZER;
DaxQuotaVfs* g_dax_quota_vfs_list = nullptr;

DaxQuotaFile* QuotaFileOf(sqlite3_file* f) { return reinterpret_cast<DaxQuotaFile*>(f); }

// Asks the quota before the file grows past the size it is known to have.
int QuotaAskGrowth(DaxQuotaFile* f, sqlite3_int64 new_end) {
  // The common case: rewriting pages inside the file costs neither a size query nor a call to the
  // owner.
  if (new_end <= f->known_size) return SQLITE_OK;
  sqlite3_int64 size = 0;
  if (f->real->pMethods->xFileSize(f->real, &size) == SQLITE_OK) f->known_size = size;
  if (new_end <= f->known_size) return SQLITE_OK;
  // The owner is told the size the file would have, not the increase: writing 4096 bytes at offset
  // 8192 asks for 12288. An answer other than DAX_OK refuses the growth.
  VelmoraError answer = f->vfs->quotas->OnFileWrite(f->name ? f->name : "", static_cast<uint64_t>(new_end));
  if (answer != DAX_OK) return SQLITE_FULL;
  return SQLITE_OK;
}

// Closes only the root file. This layer allocates nothing per file, and the memory of both structs
// belongs to SQLite.
int QuotaClose(sqlite3_file* file) {
  DaxQuotaFile* f = QuotaFileOf(file);
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  return rc;
}
int QuotaRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}
int QuotaWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  DaxQuotaFile* f = QuotaFileOf(file);
  int rc = QuotaAskGrowth(f, offset + amount);
  if (rc != SQLITE_OK) return rc;
  rc = f->real->pMethods->xWrite(f->real, data, amount, offset);
  // Only raised here, as a write in the middle does not shorten the file. After a failed write the
  // old value stays, and the next growth check reads the real size.
  if (rc == SQLITE_OK && offset + amount > f->known_size) f->known_size = offset + amount;
  return rc;
}
// xTruncate may also be given a larger size, so it has to ask as a write does. Shrinking passes at
// the first comparison, and the lower size is remembered so that later growth is asked for again.
int QuotaTruncate(sqlite3_file* file, sqlite3_int64 size) {
  DaxQuotaFile* f = QuotaFileOf(file);
  int rc = QuotaAskGrowth(f, size);
  if (rc != SQLITE_OK) return rc;
  rc = f->real->pMethods->xTruncate(f->real, size);
  if (rc == SQLITE_OK) f->known_size = size;
  return rc;
}
int QuotaSync(sqlite3_file* file, int flags) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xSync(f->real, flags);
}
int QuotaFileSize(sqlite3_file* file, sqlite3_int64* size) {
  DaxQuotaFile* f = QuotaFileOf(file);
  int rc = f->real->pMethods->xFileSize(f->real, size);
  if (rc == SQLITE_OK) f->known_size = *size;
  return rc;
}
int QuotaLock(sqlite3_file* file, int lock) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xLock(f->real, lock);
}
int QuotaUnlock(sqlite3_file* file, int lock) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xUnlock(f->real, lock);
}
int QuotaCheckReservedLock(sqlite3_file* file, int* out) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}
int QuotaFileControl(sqlite3_file* file, int op, void* arg) {
  DaxQuotaFile* f = QuotaFileOf(file);
  // A size hint makes the unix VFS extend the file without a write: ask first.
  if (op == SQLITE_FCNTL_SIZE_HINT && arg) {
    int rc = QuotaAskGrowth(f, *static_cast<sqlite3_int64*>(arg));
    if (rc != SQLITE_OK) return rc;
  }
  // known_size is left as it was after a hint; the next write past it fetches the real size before
  // deciding.
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int QuotaSectorSize(sqlite3_file* file) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int QuotaDeviceCharacteristics(sqlite3_file* file) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}
// The shared memory that WAL mode uses goes straight to the root file, so its growth is not put to
// the quota.
int QuotaShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}
int QuotaShmLock(sqlite3_file* file, int offset, int n, int flags) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void QuotaShmBarrier(sqlite3_file* file) {
  DaxQuotaFile* f = QuotaFileOf(file);
  f->real->pMethods->xShmBarrier(f->real);
}
int QuotaShmUnmap(sqlite3_file* file, int delete_flag) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xShmUnmap(f->real, delete_flag);
}
int QuotaFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int QuotaUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  DaxQuotaFile* f = QuotaFileOf(file);
  return f->real->pMethods->xUnfetch(f->real, offset, p);
}

// The entries must stand in the order of sqlite3_io_methods. The leading 3 is the interface
// version: 2 added the shared-memory methods and 3 the fetch pair, so SQLite may call all of them.
const sqlite3_io_methods kDaxQuotaIoMethods = {
    3,
    QuotaClose,
    QuotaRead,
    QuotaWrite,
    QuotaTruncate,
    QuotaSync,
    QuotaFileSize,
    QuotaLock,
    QuotaUnlock,
    QuotaCheckReservedLock,
    QuotaFileControl,
    QuotaSectorSize,
    QuotaDeviceCharacteristics,
    QuotaShmMap,
    QuotaShmLock,
    QuotaShmBarrier,
    QuotaShmUnmap,
    QuotaFetch,
    QuotaUnfetch,
};

// Opens the root file inside the memory SQLite provided and puts this layer's methods in front of
// it.
int QuotaOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  DaxQuotaFile* f = QuotaFileOf(file);
  memset(f, 0, sizeof(*f));
  f->vfs = q;
  // Null for temporary files that SQLite opens without a name; the quota is then given an empty
  // string.
  f->name = name;
  // The root's file struct lies directly behind ours; AttachVFS asked for room for both through
  // szOsFile.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  int rc = q->root->xOpen(q->root, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite calls xClose even after a failed open if pMethods is set, so it must be null here.
    f->base.pMethods = nullptr;
    return rc;
  }
  sqlite3_int64 size = 0;
  // Starts from the real size, so that rewriting an existing file does not count as growth.
  if (f->real->pMethods && f->real->pMethods->xFileSize(f->real, &size) == SQLITE_OK) f->known_size = size;
  // The unix VFS's methods are version 3; keep ours no higher than the file's.
  f->base.pMethods = &kDaxQuotaIoMethods;
  return SQLITE_OK;
}

// This and the following VFS calls pass q->root on, not vfs, because the root's functions expect
// their own struct. Deleting a file does not notify the quota owner.
int QuotaDelete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xDelete(q->root, name, sync_dir);
}
int QuotaAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xAccess(q->root, name, flags, out);
}
int QuotaFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xFullPathname(q->root, name, size, out);
}
void* QuotaDlOpen(sqlite3_vfs* vfs, const char* name) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xDlOpen(q->root, name);
}
void QuotaDlError(sqlite3_vfs* vfs, int size, char* out) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  q->root->xDlError(q->root, size, out);
}
void (*QuotaDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xDlSym(q->root, handle, symbol);
}
void QuotaDlClose(sqlite3_vfs* vfs, void* handle) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  q->root->xDlClose(q->root, handle);
}
int QuotaRandomness(sqlite3_vfs* vfs, int size, char* out) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xRandomness(q->root, size, out);
}
int QuotaSleep(sqlite3_vfs* vfs, int microseconds) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xSleep(q->root, microseconds);
}
int QuotaCurrentTime(sqlite3_vfs* vfs, double* out) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xCurrentTime(q->root, out);
}
int QuotaGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  // This method is treated as optional in the root VFS; 0 stands in when it is absent.
  return q->root->xGetLastError ? q->root->xGetLastError(q->root, size, out) : 0;
}
int QuotaCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  DaxQuotaVfs* q = reinterpret_cast<DaxQuotaVfs*>(vfs);
  return q->root->xCurrentTimeInt64(q->root, out);
}

bool IsCheckPragma(sqlite3_stmt* stmt) {
  const char* sql = sqlite3_sql(stmt);
  if (!sql) return false;
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
  if (strncasecmp(sql, "PRAGMA", 6) != 0) return false;
  sql += 6;
  while (*sql == ' ' || *sql == '\t') ++sql;
  // A schema prefix ("main.") may stand before the pragma's name.
  const char* dot = strchr(sql, '.');
  // The name ends at a blank, bracket, semicolon or equals sign. In "main.integrity_check(10)" the
  // dot lies before that end and the schema is skipped; a dot inside the argument lies behind it
  // and is ignored.
  const char* end = sql + strcspn(sql, " \t(;=");
  if (dot && dot < end) sql = dot + 1;
  return strncasecmp(sql, "integrity_check", 15) == 0 || strncasecmp(sql, "quick_check", 11) == 0;
}

}  // namespace

// ---- DaxSQL ----

VelmoraError DaxSQL::AttachVFS(const char* vfs_name, DaxSQLQuotas* quotas) {
  if (!vfs_name || !*vfs_name || !quotas) return DAXERR_INVALID_ARG;
  if (sqlite3_initialize() != SQLITE_OK) return DAXERR_OUT_OF_MEMORY;
  // Held from the name check to the list insertion, so two threads cannot both find the same name
  // free.
  pthread_mutex_lock(&g_dax_quota_vfs_mutex);
  VelmoraError result = DAX_OK;
  sqlite3_vfs* root = sqlite3_vfs_find("unix");
  DaxQuotaVfs* q = nullptr;
  if (sqlite3_vfs_find(vfs_name)) {
    result = DAXERR_NOT_AVAILABLE;
  } else if (!root) {
    result = DAXERR_UNEXPECTED;
  } else if (!(q = static_cast<DaxQuotaVfs*>(calloc(1, sizeof(DaxQuotaVfs)))) || !(q->name = strdup(vfs_name))) {
    // Either q is null, which free accepts, or only the copy of the name failed.
    free(q);
    result = DAXERR_OUT_OF_MEMORY;
  } else {
    q->root = root;
    q->quotas = quotas;
    sqlite3_vfs& v = q->base;
    // Version 2 covers xCurrentTimeInt64 but not the system call table of version 3, which is not
    // set here.
    v.iVersion = 2;
    // SQLite allocates this many bytes for each open file; QuotaOpen divides them between the two
    // structs.
    v.szOsFile = static_cast<int>(sizeof(DaxQuotaFile)) + root->szOsFile;
    v.mxPathname = root->mxPathname;
    v.zName = q->name;
    v.pAppData = q;
    v.xOpen = QuotaOpen;
    v.xDelete = QuotaDelete;
    v.xAccess = QuotaAccess;
    v.xFullPathname = QuotaFullPathname;
    v.xDlOpen = QuotaDlOpen;
    v.xDlError = QuotaDlError;
    v.xDlSym = QuotaDlSym;
    v.xDlClose = QuotaDlClose;
    v.xRandomness = QuotaRandomness;
    v.xSleep = QuotaSleep;
    v.xCurrentTime = QuotaCurrentTime;
    v.xGetLastError = QuotaGetLastError;
    v.xCurrentTimeInt64 = QuotaCurrentTimeInt64;
    // The 0 keeps it from becoming the default, so only databases opened with this VFS name are
    // subject to the quota.
    if (sqlite3_vfs_register(&q->base, 0) != SQLITE_OK) {
      free(q->name);
      free(q);
      result = DAXERR_OUT_OF_MEMORY;
    } else {
      q->next = g_dax_quota_vfs_list;
      g_dax_quota_vfs_list = q;
    }
  }
  pthread_mutex_unlock(&g_dax_quota_vfs_mutex);
  return result;
}

// Open files point to the VFS struct freed here, so the databases that use it must be closed
// first.
VelmoraError DaxSQL::DetachVFS(const char* vfs_name) {
  if (!vfs_name) return DAXERR_NOT_FOUND;
  pthread_mutex_lock(&g_dax_quota_vfs_mutex);
  VelmoraError result = DAXERR_NOT_FOUND;
  // link points to the pointer that leads to the current node, so the head and later nodes are
  // unlinked by the same assignment.
  for (DaxQuotaVfs** link = &g_dax_quota_vfs_list; *link; link = &(*link)->next) {
    DaxQuotaVfs* q = *link;
    if (strcmp(q->name, vfs_name) != 0) continue;
    // Comes before the frees, as SQLite reads the name and the methods from this struct while it
    // is registered.
    sqlite3_vfs_unregister(&q->base);
    *link = q->next;
    free(q->name);
    free(q);
    result = DAX_OK;
    break;
  }
  pthread_mutex_unlock(&g_dax_quota_vfs_mutex);
  return result;
}

DaxSQL::DaxSQL() : m_db(nullptr), m_callback(nullptr), m_trace(nullptr), m_trace_context(nullptr) {}

DaxSQL::~DaxSQL() { Delete(); }

// Opens one connection per object; a second call needs Delete first. The callback is only kept as
// a pointer, so it must stay alive until Delete. A null or empty vfs_name selects SQLite's default
// VFS.
VelmoraError DaxSQL::Create(const char* path, const char* vfs_name, DaxSQLCallback* callback) {
  if (m_db) return DAXERR_NOT_AVAILABLE;
  if (!path || !*path) return DAXERR_INVALID_ARG;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           vfs_name && *vfs_name ? vfs_name : nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it still has to be closed; a
    // null one is accepted.
    sqlite3_close_v2(db);
    return DaxSqlMapError(rc);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kDaxSqlBusyTimeoutMs);
  m_db = db;
  m_callback = callback;
  // A trace set before the database was opened takes effect now.
  if (m_trace) sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &DaxSQL::TraceThunk, this);
  return DAX_OK;
}

VelmoraError DaxSQL::Delete() {
  if (!m_db) return DAX_OK;
  // With statements still unfinalized, close_v2 puts off the real close until the last of them is
  // finalized, and does not fail with SQLITE_BUSY.
  int rc = sqlite3_close_v2(static_cast<sqlite3*>(m_db));
  m_db = nullptr;
  m_callback = nullptr;
  return DaxSqlMapError(rc);
}

// Runs the statements of sql one after another and stops at the first failure; what earlier
// statements did is not undone here. Errors are returned without asking the retry callback, which
// only DaxSQLStatement::step uses.
VelmoraError DaxSQL::ExecSQL(const char* sql, DaxSQLRowCallback row_callback, void* context, DaxString* message) {
  sqlite3* db = static_cast<sqlite3*>(m_db);
  if (!db) return DAXERR_NOT_CONNECTED;
  if (!sql) return DAXERR_INVALID_ARG;
  const char* rest = sql;
  while (rest && *rest) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
      if (message) message->assign(sqlite3_errmsg(db));
      return DaxSqlMapError(rc);
    }
    // tail points just behind the statement that was compiled, so the next round goes on from
    // there.
    rest = tail;
    if (!stmt) continue;  // blanks or a comment
    bool check = IsCheckPragma(stmt);
    VelmoraError result = DAX_OK;
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        result = DaxSqlMapError(rc);
        if (message) message->assign(sqlite3_errmsg(db));
        break;
      }
      int columns = sqlite3_column_count(stmt);
      if (check) {
        const char* row = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // A sound database gives the single row "ok". Another text describes damage: it becomes
        // the message, and the loop ends before the row callback sees that row.
        if (!row || strcmp(row, "ok") != 0) {
          result = DAXERR_CORRUPT;
          if (message) message->assign(row ? row : "integrity check failed");
          break;
        }
      }
      if (row_callback) {
        // Up to 64 columns are handed over; wider rows are cut.
        const char* values[64];
        const char* names[64];
        int n = columns < 64 ? columns : 64;
        for (int i = 0; i < n; ++i) {
          // The text belongs to SQLite and is valid only during the callback, which must copy what
          // it keeps. An SQL NULL arrives as a null pointer.
          values[i] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          names[i] = sqlite3_column_name(stmt, i);
        }
        if (row_callback(context, n, values, names) != 0) {
          result = DAXERR_CANCELLED;
          if (message) message->assign("stopped by the row callback");
          break;
        }
      }
    }
    // The breaks above all lead here, so the statement is released after errors and cancellation
    // too.
    sqlite3_finalize(stmt);
    if (result != DAX_OK) return result;
  }
  return DAX_OK;
}

// The message belongs to the connection and may be overwritten by the next call on it, so copy it
// if it is needed longer.
const char* DaxSQL::GetLastError() const {
  if (!m_db) return "";
  sqlite3* db = static_cast<sqlite3*>(m_db);
  if (sqlite3_errcode(db) == SQLITE_OK) return "";
  return sqlite3_errmsg(db);
}

// May be called before Create, which then installs the trace, or on an open database. A null trace
// turns it off.
void DaxSQL::SetTrace(DaxSQLTraceCallback trace, void* context) {
  m_trace = trace;
  m_trace_context = context;
  if (m_db)
    sqlite3_trace_v2(static_cast<sqlite3*>(m_db), trace ? SQLITE_TRACE_STMT : 0, trace ? &DaxSQL::TraceThunk : nullptr,
                     this);
}

int DaxSQL::TraceThunk(unsigned mask, void* context, void* p, void* x) {
  DaxSQL* self = static_cast<DaxSQL*>(context);
  if (mask != SQLITE_TRACE_STMT || !self->m_trace) return 0;
  const char* text = static_cast<const char*>(x);
  // A trigger's statements come as "-- ..." comments: report the real ones.
  if (text && strncmp(text, "--", 2) == 0) return 0;
  char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  // The expanded text has the bound values filled in. SQLite returns null for it when memory or
  // its length limit is exceeded, and the plain SQL is reported in its place.
  self->m_trace(self->m_trace_context, expanded ? expanded : (text ? text : ""));
  sqlite3_free(expanded);
  return 0;
}

// ---- DaxSQLStatement ----

DaxSQLStatement::DaxSQLStatement() : m_stmt(nullptr), m_sql(nullptr) {}

DaxSQLStatement::~DaxSQLStatement() { finalize(); }

// Compiles only the first statement of text, as no tail is asked for; what follows is ignored. The
// DaxSQL object is kept by pointer and must outlive the statement.
VelmoraError DaxSQLStatement::create(DaxSQL& sql, const char* text) {
  if (m_stmt) return DAXERR_NOT_AVAILABLE;
  if (!sql.Handle()) return DAXERR_NOT_CONNECTED;
  if (!text) return DAXERR_INVALID_ARG;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(static_cast<sqlite3*>(sql.Handle()), text, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return DaxSqlMapError(rc);
  // SQLite reports success without a statement when the text holds only blanks or a comment.
  if (!stmt) return DAXERR_INVALID_ARG;
  m_stmt = stmt;
  m_sql = &sql;
  return DAX_OK;
}

VelmoraError DaxSQLStatement::finalize() {
  if (!m_stmt) return DAX_OK;
  sqlite3_finalize(static_cast<sqlite3_stmt*>(m_stmt));
  m_stmt = nullptr;
  m_sql = nullptr;
  return DAX_OK;
}

// Parameter indexes start at 1; one out of range gives DAXERR_INVALID_ARG. SQLITE_TRANSIENT makes
// SQLite copy the text, so the caller may free it at once. A null text binds SQL NULL.
VelmoraError DaxSQLStatement::bind_text(int index, const char* text) {
  if (!m_stmt) return DAXERR_NOT_CONNECTED;
  int rc = text ? sqlite3_bind_text(static_cast<sqlite3_stmt*>(m_stmt), index, text, -1, SQLITE_TRANSIENT)
                : sqlite3_bind_null(static_cast<sqlite3_stmt*>(m_stmt), index);
  return DaxSqlMapError(rc);
}

VelmoraError DaxSQLStatement::bind_int64(int index, int64_t value) {
  if (!m_stmt) return DAXERR_NOT_CONNECTED;
  return DaxSqlMapError(sqlite3_bind_int64(static_cast<sqlite3_stmt*>(m_stmt), index, value));
}

// SQLite integers are signed, so values from 2^63 up are stored as negative numbers: the largest
// one becomes -1. Casting column_int64 back restores the value, but SQL comparisons and sorting
// see the signed one.
VelmoraError DaxSQLStatement::bind_uint64(int index, uint64_t value) {
  return bind_int64(index, static_cast<int64_t>(value));
}

VelmoraError DaxSQLStatement::bind_blob(int index, const void* data, size_t size) {
  if (!m_stmt) return DAXERR_NOT_CONNECTED;
  sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(m_stmt);
  // A null data pointer would make SQLite bind NULL, so empty input is bound as a blob of length
  // zero and stays distinct from bind_null.
  int rc = (data && size) ? sqlite3_bind_blob64(stmt, index, data, size, SQLITE_TRANSIENT)
                          : sqlite3_bind_zeroblob(stmt, index, 0);
  return DaxSqlMapError(rc);
}

VelmoraError DaxSQLStatement::bind_null(int index) {
  if (!m_stmt) return DAXERR_NOT_CONNECTED;
  return DaxSqlMapError(sqlite3_bind_null(static_cast<sqlite3_stmt*>(m_stmt), index));
}

// Returns 0 when a row is ready, 1 when the statement is finished, and an error otherwise; execute
// relies on these two numbers. On an error the owner's callback may ask for another attempt.
VelmoraError DaxSQLStatement::step() {
  if (!m_stmt) return DAXERR_NOT_CONNECTED;
  sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(m_stmt);
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return 0;
    if (rc == SQLITE_DONE) return 1;
    VelmoraError error = DaxSqlMapError(rc);
    // Reset before the callback so that it may run other statements; the
    // connection's message stays readable through GetLastError until then.
    sqlite3_reset(stmt);
    DaxSQLCallback* callback = m_sql ? m_sql->Callback() : nullptr;
    // attempt counts from 0, so with a limit of 1024 the callback is asked at most 1024 times, and
    // the next failure is returned without asking.
    if (!callback || attempt >= kDaxSqlMaxRetries) return error;
    // DAX_OK means try again: the reset kept the bindings, so the statement starts over with the
    // same parameters. Another answer replaces the original error and goes to the caller.
    VelmoraError answer = callback->OnErrorRetry(error, rc & 0xff);
    if (answer != DAX_OK) return answer;
  }
}

// Runs the statement to its end and drops any rows. With reset_after it can be run again at once,
// still with its old bindings.
VelmoraError DaxSQLStatement::execute(bool reset_after) {
  VelmoraError rc;
  do {
    rc = step();
  } while (rc == 0);
  if (reset_after) reset();
  return rc == 1 ? DAX_OK : rc;
}

VelmoraError DaxSQLStatement::reset() {
  if (!m_stmt) return DAXERR_NOT_CONNECTED;
  // The return value is ignored because sqlite3_reset repeats the error of the last step, which
  // step has already reported.
  sqlite3_reset(static_cast<sqlite3_stmt*>(m_stmt));
  return DAX_OK;
}

// Sets the parameters back to NULL, which reset does not do.
VelmoraError DaxSQLStatement::clear_bindings() {
  if (!m_stmt) return DAXERR_NOT_CONNECTED;
  return DaxSqlMapError(sqlite3_clear_bindings(static_cast<sqlite3_stmt*>(m_stmt)));
}

int DaxSQLStatement::column_count() const {
  return m_stmt ? sqlite3_column_count(static_cast<sqlite3_stmt*>(m_stmt)) : 0;
}

// SQL NULL and an empty string both read as "". The pointer is valid only until the next step,
// reset or finalize.
const char* DaxSQLStatement::column_text(int col) const {
  if (!m_stmt) return "";
  const unsigned char* text = sqlite3_column_text(static_cast<sqlite3_stmt*>(m_stmt), col);
  return text ? reinterpret_cast<const char*>(text) : "";
}

int64_t DaxSQLStatement::column_int64(int col) const {
  return m_stmt ? sqlite3_column_int64(static_cast<sqlite3_stmt*>(m_stmt), col) : 0;
}

const void* DaxSQLStatement::column_blob(int col, size_t* size) const {
  if (size) *size = 0;
  if (!m_stmt) return nullptr;
  sqlite3_stmt* stmt = static_cast<sqlite3_stmt*>(m_stmt);
  // The blob is fetched before its size, because the fetch may convert the value and the size must
  // describe the converted form. A zero-length blob and SQL NULL both give a null pointer and size
  // 0.
  const void* data = sqlite3_column_blob(stmt, col);
  int bytes = sqlite3_column_bytes(stmt, col);
  if (size) *size = bytes > 0 ? static_cast<size_t>(bytes) : 0;
  return bytes > 0 ? data : nullptr;
}

// With follow_links a link to a missing target is DAXERR_NOT_FOUND; without it the link itself is
// described, and is not a folder even if it points to one.
VelmoraError DaxGetFileStats(const char* path, DaxFileStats* stats, bool follow_links) {
  if (!path || !stats) return DAXERR_INVALID_ARG;
  struct stat st;
  int rc = follow_links ? stat(path, &st) : lstat(path, &st);
  if (rc != 0) return (errno == ENOENT || errno == ENOTDIR) ? DAXERR_NOT_FOUND : DAXERR_UNEXPECTED;
  // Comes after the error check, so a failed call leaves stats untouched.
  memset(stats, 0, sizeof(*stats));
  stats->size = static_cast<uint64_t>(st.st_size);
  stats->mtime = static_cast<uint64_t>(st.st_mtime);
  stats->is_folder = S_ISDIR(st.st_mode) ? 1 : 0;
  return DAX_OK;
}
