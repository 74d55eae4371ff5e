#ifndef DAX_CLOUD_CACHE_DATABASE_H
#define DAX_CLOUD_CACHE_DATABASE_H

#include <pthread.h>

#include "CacheItem.h"
#include "DaxArray.h"
#include "DaxSQL.h"
#include "DaxSharedPtr.h"
#include "DaxString.h"
#include "DaxTrackStorage.h"
#include "IDaxOptions.h"

/// What the database asks of its owner when the quota has no room.
class DaxCloudCacheSpaceRequest {
 public:
  virtual ~DaxCloudCacheSpaceRequest() {}
  /// Frees room (deletes a track): true when it freed some. Called on the
  /// writing thread, which holds the owner's lock; the database's own lock
  /// is released meanwhile.
  virtual bool HandleNotEnoughSpace() = 0;
};

/// The track cache's persistent state: one SQLite file
/// "velmora_cloudcache.db" in the cache folder, one row per cached track
/// (table tracks) and the stored results of functions (table functions),
/// opened through a quota VFS that charges every growth of the file to the
/// track storage's quota.
///
/// A prepared statement of the database, its text, and whether a call has
/// it. A write that needs room lets go of the database's mutex while its
/// owner evicts, and the eviction removes rows itself, on that thread or
/// another: a statement still to be retried must keep its bindings, so a
/// call that finds it busy prepares one of its own from the text.
struct DaxCloudCacheStatement {
  DaxSQLStatement statement;
  const char* sql = nullptr;  ///< Static text, set when prepared.
  bool busy = false;          ///< Guarded by the database's mutex.
};

/// Threads: the statement operations may be called from any thread; one
/// mutex (m_mutex) serialises them and the quota bookkeeping. Create,
/// Recreate and Delete take no lock: the owner calls them while nothing
/// else runs.
class DaxCloudCacheDatabase : public DaxSQLCallback, public DaxSQLQuotas {
 public:
  /// owner (not owned, may be null) is asked for room when the quota is full.
  explicit DaxCloudCacheDatabase(DaxCloudCacheSpaceRequest* owner);
  ~DaxCloudCacheDatabase() override;
  DaxCloudCacheDatabase(const DaxCloudCacheDatabase&) = delete;
  DaxCloudCacheDatabase& operator=(const DaxCloudCacheDatabase&) = delete;

  /// Opens (or creates) folder/velmora_cloudcache.db through the quota VFS
  /// vfs_name. An unusable file (failing setting or check, another version,
  /// not a database) is removed with its journal files and made anew; a
  /// quota failure (67) leaves it. *file_size gets the file's size before
  /// opening. 0; 13 created already; 12; 67; else the wrapper's error.
  VelmoraError Create(const char* folder, const char* vfs_name, IDaxOptions* options, uint64_t* file_size);
  /// Closes the connection and removes the file with its -journal, -wal and
  /// -shm, then opens an empty database (its start size then 0): 0 or the
  /// error. For a file larger than the quota.
  VelmoraError Recreate(IDaxOptions* options);
  /// Finalises the statements, closes the connection, detaches the VFS.
  VelmoraError Delete();
  /// Removes folder/velmora_cloudcache.db through the engine's VFS (file
  /// mode): 0; 12 empty path; else the removal's error. Takes no lock and
  /// closes nothing: see Recreate.
  VelmoraError DeleteDatabaseFile(const char* folder);

  /// Takes the quota and charges it what the file grew beyond its size at
  /// Create (that size was taken off the track storage's quota already):
  /// 0, or 67 when the quota refuses.
  VelmoraError SetQuota(const dax::shared_ptr<dax::trackstorage::Quota>& quota);

  /// Appends one item per row, newest access first: 0, 12, or the error.
  VelmoraError GetAllItems(DaxArray<CacheItemRef>* list);
  /// Inserts the item's row, or changes only remoteurl and playerparams of
  /// an existing one.
  VelmoraError UpsertItem(const CacheItem& item);
  /// Writes the item's atime.
  VelmoraError UpdateAccessTime(const CacheItem& item);
  /// Deletes the row of uid (and its function rows); 0 also without a row.
  VelmoraError RemoveItem(const char* uid);
  /// Stores one function result for (function id, uid, input).
  VelmoraError UpsertFunction(const char* uid, const char* function_id, const char* input,
                              const DaxArray<uint8_t>& output);
  /// Reads it into output: 0; 1 when none is stored (output untouched).
  VelmoraError GetFunction(const char* uid, const char* function_id, const char* input, DaxArray<uint8_t>* output);

  /// DaxSQLQuotas: before a file of the database grows to new_size.
  VelmoraError OnFileWrite(const char* file_name, uint64_t new_size) override;
  /// DaxSQLCallback: a statement failed; 0 retries it.
  VelmoraError OnErrorRetry(VelmoraError error, int code) override;

  /// The connection (tests read the statements it runs through SetTrace).
  DaxSQL& Connection() { return m_sql; }
  /// The bytes the database's files take as charged: the sum of the largest
  /// size each of them (file, -journal, -wal) had (their sizes at Create
  /// included).
  uint64_t AccountedBytes() const {
    return m_fileBytes[0] + m_fileBytes[1] + m_fileBytes[2] + m_fileBytes[3];
  }

 private:
  VelmoraError Open(IDaxOptions* options);
  VelmoraError CreateSQL();
  void FinalizeStatements();
  bool AllocateQuotaSpace(uint64_t bytes);
  VelmoraError RemoveDatabaseFiles();

  pthread_mutex_t m_mutex;
  int32_t m_mutexStatus;  ///< -1 until the mutex exists.
  DaxString m_vfsName;
  DaxSQL m_sql;
  DaxString m_path;
  DaxCloudCacheSpaceRequest* m_owner;
  dax::shared_ptr<dax::trackstorage::Quota> m_quota;  ///< Guarded by m_mutex.
  /// Largest size charged per file: the database, its -journal, its -wal,
  /// any other. One counter per file: a WAL's small sizes must not make the
  /// database's next growth be charged again. Guarded by m_mutex.
  uint64_t m_fileBytes[4];
  uint64_t m_startBytes;  ///< AccountedBytes at Create (0 after Recreate).
  int FileIndex(const char* file_name) const;
  void MeasureFiles();
  bool m_vfsAttached;

  DaxCloudCacheStatement m_selectAll;
  DaxCloudCacheStatement m_upsertItem;
  DaxCloudCacheStatement m_updateAtime;
  DaxCloudCacheStatement m_removeItem;
  DaxCloudCacheStatement m_upsertFunction;
  DaxCloudCacheStatement m_queryFunction;
};

#endif  // DAX_CLOUD_CACHE_DATABASE_H
