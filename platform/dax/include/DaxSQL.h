#ifndef DAX_SQL_H
#define DAX_SQL_H

// The engine's SQL wrapper: connections and prepared statements on SQLite,
// and named file layers (VFS) that charge every growth of a file to a quota
// before it happens. Usable from plug-ins without the C++ runtime.
//
// Results are VelmoraError values; SQLite's results map as follows (the
// primary code, that is the low byte of SQLite's extended code):
//
// | SQLite                          | VelmoraError |
// |---------------------------------|--------------|
// | SQLITE_FULL (quota refused too) | 67           |
// | SQLITE_NOMEM                    | 12           |
// | SQLITE_CONSTRAINT (code 19)     | 17           |
// | SQLITE_CORRUPT, SQLITE_NOTADB   | 38           |
// | SQLITE_BUSY, SQLITE_LOCKED      | 26           |
// | SQLITE_CANTOPEN                 | 52           |
// | SQLITE_MISUSE, SQLITE_RANGE     | 11           |
// | any other failure               | 10           |

#include "DaxString.h"
#include "DaxTypes.h"

/// No room in the quota (the quota VFS refused a growth).
#define DAXERR_QUOTA_FULL 67

/// Told by a quota VFS before a file grows.
class DaxSQLQuotas {
 public:
  virtual ~DaxSQLQuotas() {}
  /// Called on the thread that runs the statement, before file_name (a file
  /// the VFS opened: the database, its journal or its WAL) grows to new_size
  /// bytes by a write or a truncate: 0 lets it grow; 67 refuses, and the
  /// statement fails with 67 (SQLITE_FULL).
  virtual VelmoraError OnFileWrite(const char* file_name, uint64_t new_size) = 0;
};

/// Told by a connection when one of its statements failed.
class DaxSQLCallback {
 public:
  virtual ~DaxSQLCallback() {}
  /// Called on the statement's thread after a failed step of a prepared
  /// statement, with the mapped error and SQLite's primary code. The
  /// statement has been reset (its bindings kept), so the callback may run
  /// other statements of the connection. 0 runs the statement again; any
  /// other value is the statement's result.
  virtual VelmoraError OnErrorRetry(VelmoraError error, int code) = 0;
};

/// Row callback of DaxSQL::ExecSQL: values and names of one row's columns
/// (a NULL value is null). Nonzero stops the execution with 14.
typedef int (*DaxSQLRowCallback)(void* context, int columns, const char* const* values, const char* const* names);

/// Trace of the statements a connection runs (their text, as SQLite
/// expands it); for tests and diagnostics.
typedef void (*DaxSQLTraceCallback)(void* context, const char* sql);

/// One connection to one database file. Any thread may use it; SQLite
/// serialises the calls. The owner guards the connection's life.
class DAX_API DaxSQL {
 public:
  DaxSQL();
  /// Closes the connection (as Delete).
  ~DaxSQL();
  DaxSQL(const DaxSQL&) = delete;
  DaxSQL& operator=(const DaxSQL&) = delete;

  /// Registers a VFS named vfs_name over SQLite's "unix" VFS (WAL's
  /// shared-memory calls pass through) whose writes and truncates ask
  /// quotas->OnFileWrite before a file grows. 0; 11 empty name or null
  /// quotas; 13 the name is registered already; 12 no memory.
  static VelmoraError AttachVFS(const char* vfs_name, DaxSQLQuotas* quotas);
  /// Unregisters a VFS of AttachVFS: 0, or 118 when there is none of that
  /// name. Connections on it must be closed first.
  static VelmoraError DetachVFS(const char* vfs_name);

  /// Opens (or creates) the file path through vfs_name (null: SQLite's
  /// default) with callback told of failed statements (may be null):
  /// 0; 13 already open; 11 empty path; else the mapped SQLite error.
  /// Busy waits last at most 2 s.
  VelmoraError Create(const char* path, const char* vfs_name, DaxSQLCallback* callback);
  /// Closes the connection (its statements must be finalized first); 0 also
  /// when none is open.
  VelmoraError Delete();
  /// True while a connection is open.
  bool IsOpen() const { return m_db != nullptr; }

  /// Runs the statements of sql one after the other; row_callback (may be
  /// null) sees each row. Rows of "PRAGMA integrity_check" or "PRAGMA
  /// quick_check" other than "ok" make it fail with 38. On failure *message
  /// (may be null) gets SQLite's message (or the failing check row). Failed
  /// statements are not retried. 0, 30 no connection, or the mapped error.
  VelmoraError ExecSQL(const char* sql, DaxSQLRowCallback row_callback, void* context, DaxString* message);
  /// SQLite's message of the connection's last failure ("" when none);
  /// valid until the next call on the connection.
  const char* GetLastError() const;
  /// Calls trace with each statement the connection starts (null stops).
  void SetTrace(DaxSQLTraceCallback trace, void* context);

  /// The SQLite connection (sqlite3*), for the statements of the wrapper.
  void* Handle() const { return m_db; }
  /// The callback given to Create.
  DaxSQLCallback* Callback() const { return m_callback; }

 private:
  static int TraceThunk(unsigned mask, void* context, void* p, void* x);

  void* m_db;
  DaxSQLCallback* m_callback;
  DaxSQLTraceCallback m_trace;
  void* m_trace_context;
};

/// A prepared statement of a DaxSQL connection; not thread-safe (its
/// owner guards it). Finalize it before the connection closes.
class DAX_API DaxSQLStatement {
 public:
  DaxSQLStatement();
  /// Finalizes the statement.
  ~DaxSQLStatement();
  DaxSQLStatement(const DaxSQLStatement&) = delete;
  DaxSQLStatement& operator=(const DaxSQLStatement&) = delete;

  /// Prepares the first statement of text on sql: 0; 13 already prepared;
  /// 30 the connection is not open; else the mapped error.
  VelmoraError create(DaxSQL& sql, const char* text);
  /// Frees the statement; 0 also when none is prepared.
  VelmoraError finalize();
  /// True while prepared.
  bool valid() const { return m_stmt != nullptr; }

  /// Binds parameter index (1 first) to a text (null binds NULL), a 64-bit
  /// number (unsigned numbers are stored as their two's-complement bits and
  /// read back unchanged), bytes (a null or empty array binds an empty
  /// blob) or NULL: 0, 11 bad index, 12 no memory, 30 not prepared.
  VelmoraError bind_text(int index, const char* text);
  VelmoraError bind_int64(int index, int64_t value);
  VelmoraError bind_uint64(int index, uint64_t value);
  VelmoraError bind_blob(int index, const void* data, size_t size);
  VelmoraError bind_null(int index);

  /// Runs one step: 0 a row is there, 1 the statement is done, else the
  /// error. A failed step is reset (bindings kept) and the connection's
  /// callback is asked whether to run it again (DaxSQLCallback).
  VelmoraError step();
  /// Steps until the statement is done (skipping rows): 0 or the error;
  /// with reset set the statement is reset afterwards (bindings kept).
  VelmoraError execute(bool reset);
  /// Makes the statement ready to run again (bindings kept).
  VelmoraError reset();
  /// Sets every parameter to NULL.
  VelmoraError clear_bindings();

  /// Columns of the current row.
  int column_count() const;
  /// Text of column col; "" for NULL; valid until the next step or reset.
  const char* column_text(int col) const;
  /// Number of column col (0 for NULL).
  int64_t column_int64(int col) const;
  uint64_t column_uint64(int col) const { return static_cast<uint64_t>(column_int64(col)); }
  /// Bytes of column col; *size gets their count (0 and null for NULL).
  const void* column_blob(int col, size_t* size) const;

 private:
  void* m_stmt;
  DaxSQL* m_sql;
};

/// What DaxGetFileStats tells of a file.
struct DaxFileStats {
  uint64_t size;        ///< Bytes.
  uint64_t mtime;       ///< Last change, seconds of the real-time clock.
  uint32_t is_folder;   ///< 1 for a folder, 0 otherwise.
  uint32_t reserved;
};

/// Stats of the file at path (follow_links: of what a symbolic link names,
/// else of the link itself): 0; 118 no such file; 11 null arguments; 10
/// another failure.
DAX_API VelmoraError DaxGetFileStats(const char* path, DaxFileStats* stats, bool follow_links);

#endif  // DAX_SQL_H
