#ifndef DAX_CLOUD_CACHE_STORAGE_H
#define DAX_CLOUD_CACHE_STORAGE_H

#include <pthread.h>

#include "CacheItem.h"
#include "DaxArray.h"
#include "DaxCloudCacheDatabase.h"
#include "DaxMap.h"
#include "DaxString.h"
#include "DaxTrackStorage.h"
#include "IDaxCallbackRegistry.h"
#include "IDaxOptions.h"

/// The cache server's list of tracks that must not be evicted (the track
/// queue's held tracks).
class IDaxCloudCacheHeldTracks {
 public:
  virtual ~IDaxCloudCacheHeldTracks() {}
  /// Appends the held uids to out: 0 or an error (then the list may be short).
  virtual VelmoraError GetHeldTracks(DaxArray<DaxString>* out) = 0;
};

/// A resource's transfer state: TransferState 0 nothing cached, 2 part, 3
/// complete; sizes 0x8000000000000000 when none.
struct ResourceTransferState {
  int32_t TransferState;
  uint32_t TransferFlags;
  uint64_t CacheSize;
  uint64_t TotalSize;
};

/// Resource lists by resource id.
typedef DaxMap<DaxString, dax::shared_ptr<ResourceItem>> ResourceItemMap;

/// The cached tracks: one item in memory and one database row per track,
/// its bytes in the engine's track storage under the cache folder. Reconciles
/// the three at start-up, hands out cache URLs, evicts, purges and resets.
///
/// Threads: the cache server's request threads, the purge timer, the track
/// queue and the track storage's callbacks call in at once. m_mutex guards
/// m_items, m_pendingItems and the fields of the items in them; it is taken
/// before the database's mutex and is never held across a call into the
/// track storage (whose callbacks take it), except for the completeness
/// question of ResetItems and the footprints OnQuotaExceeded asks of
/// tracks (neither calls back).
class DaxCloudCacheStorage : public DaxCloudCacheSpaceRequest,
                             public IDaxTrackStorageProviderCallback,
                             public IDaxTrackStorageProvider {
 public:
  DaxCloudCacheStorage();
  ~DaxCloudCacheStorage() override;
  DaxCloudCacheStorage(const DaxCloudCacheStorage&) = delete;
  DaxCloudCacheStorage& operator=(const DaxCloudCacheStorage&) = delete;

  /// Opens the database and the track storage of folder with quota_mib MiB
  /// for both, and reconciles rows and tracks: 0; 13 again; 12; 11 quota 0;
  /// 10 an oversized database file that cannot be removed; else the
  /// database's, the registry's or the track storage's error.
  VelmoraError Create(IDaxOptions* options, IDaxCloudCacheHeldTracks* held_tracks, const char* folder,
                      uint32_t quota_mib);

  // Items (the cache server's track actions).
  /// The item of uid into *out: 0 or 118. The caller holds m_mutex.
  VelmoraError GetCacheItem(const DaxString& uid, CacheItemRef* out);
  /// Inserts or updates the item (an update keeps the stored expiry; *item
  /// then refers to the stored one) and writes its row.
  VelmoraError UpsertCacheItem(CacheItemRef* item);
  /// The cache URL of uid's item (see docs/track-cache.md): 0 or 118.
  VelmoraError GetItemCacheURL(const DaxString& uid, const DaxString& base_url, const DaxString& remote_url,
                               const DaxString& resource_id, uint32_t url_mode, const DaxString& client_id,
                               bool cache_only, DaxString* out);
  /// The item's remote URL, player parameters, cache-info text and options.
  VelmoraError GetItemCacheInfo(const DaxString& uid, DaxString* remote_url, DaxString* player_params,
                                DaxString* cache_info, DaxString* options);
  VelmoraError GetFunction(const DaxString& uid, const DaxString& function_id, const DaxString& input,
                           DaxArray<uint8_t>* output);
  VelmoraError UpsertFunction(const DaxString& uid, const DaxString& function_id, const DaxString& input,
                              const DaxArray<uint8_t>& output);
  /// uid's track (created when create is set), or an empty reference.
  dax::shared_ptr<dax::trackstorage::Track> GetTrack(const DaxString& uid, bool create);
  VelmoraError SubscribeNotifier(IDaxCloudCacheStorageNotifier* notifier, IDaxUnknown** subscription);
  VelmoraError CloseTrackStorage();

  // Resources (the cache server's resource actions).
  VelmoraError UpsertResourceItems(const DaxString& client_id, const DaxString& uid, const DaxString& base_url,
                                   uint32_t url_mode, bool cache_only, const ResourceItemMap& requested,
                                   ResourceItemMap* out);
  VelmoraError RequestResourceItems(const DaxString& client_id, const DaxString& uid,
                                    const ResourceRequest* const* requests, uint32_t count);
  VelmoraError CancelRequests(const DaxString& client_id, const DaxString& uid, const DaxString& resource_id,
                              const DaxString& tag);
  VelmoraError DeleteResourceItems(const DaxString& uid, const DaxString* const* ids, uint32_t count);
  VelmoraError DeleteResourceItem(const DaxString& uid, const DaxString& resource_id);
  VelmoraError GetResourceData(const DaxString& uid, const DaxString& resource_id, uint32_t max_size,
                               DaxArray<uint8_t>* out);
  VelmoraError UpdateResourceData(const DaxString& uid, const DaxString& resource_id, const void* data,
                                  size_t size);
  VelmoraError GetTransferState(const DaxString& uid, ResourceTransferState* out);
  VelmoraError GetResourceTransferState(const DaxString& uid, const DaxString& resource_id,
                                        ResourceTransferState* out);
  /// Opens the proxy VFS of a cache URL into *out (IDaxVfsHttpClient).
  VelmoraError OpenResourceFromURL(const DaxString& url, void** out);

  // Eviction, purge and reset.
  /// Deletes every expired item (takes m_mutex).
  VelmoraError PurgeCacheLocked();
  VelmoraError ResetItems(const DaxString& service_id, const DaxString& user_id, bool incomplete_only);
  bool HandleNotEnoughSpace() override;

  // IDaxTrackStorageProviderCallback.
  bool KeepTrack(const dax::basic_string& uid) override;
  void OnAddTrack(const dax::basic_string& uid) override;
  void OnDeleteTrack(const dax::basic_string& uid) override;
  VelmoraError OnQuotaExceeded(const dax::basic_string& uid, dax::basic_string* give_up) override;
  // IDaxTrackStorageProvider.
  VelmoraError GetTrackStorage(IDaxTrackStorage** out) override;

  /// Copies of the live items' uids (tests and tools).
  VelmoraError ListItems(DaxArray<DaxString>* out);
  DaxCloudCacheDatabase& Database() { return m_database; }
  /// The quota in bytes the track storage was opened with.
  uint64_t TrackStorageQuota() const { return m_trackStorageQuota; }

 private:
  typedef DaxMap<DaxString, CacheItemRef> ItemMap;

  VelmoraError InitDatabase(const char* folder, IDaxOptions* options, uint64_t* file_size);
  VelmoraError InitStorage(IDaxOptions* options, const char* folder, uint64_t quota_bytes);
  VelmoraError ReadDatabase();
  VelmoraError RemoveUncachedItemsFromDatabase();
  VelmoraError PurgeCache();
  VelmoraError DeleteTrack(const DaxString& uid, bool from_track_storage);
  /// The eviction candidate's uid into *out: false when there is none.
  bool ChooseEvictionCandidate(DaxString* out);
  /// True when uid's track, whose missing bytes are known, would not fit
  /// in the quota even with every evictable track gone. Holds m_mutex.
  bool CannotFitAfterEviction(const DaxString& uid);
  VelmoraError BuildCacheUrl(const DaxString& base_url, const DaxString& remote_url, const DaxString& uid,
                             const DaxString& client_id, const DaxString& resource_id, bool cache_only,
                             uint32_t url_mode, const DaxString& user_id, const DaxString& service_id,
                             DaxString* out);
  void Teardown();

  pthread_mutex_t m_mutex;
  int32_t m_mutexStatus;
  dax::shared_ptr<dax::trackstorage::TrackIndex> m_trackIndex;
  DaxCloudCacheDatabase m_database;
  DaxString m_vfsFolder;
  ItemMap m_items;
  ItemMap m_pendingItems;
  IDaxUnknown* m_registration;
  IDaxUnknown* m_openHandle;
  IDaxCallbackRegistry* m_callbackRegistry;
  IDaxTrackStorage* m_trackStorage;
  IDaxCloudCacheHeldTracks* m_heldTracks;
  uint64_t m_trackStorageQuota;
  /// An eviction is running on m_evictingThread (guarded by m_mutex).
  bool m_evicting;
  pthread_t m_evictingThread;
};

#endif  // DAX_CLOUD_CACHE_STORAGE_H
