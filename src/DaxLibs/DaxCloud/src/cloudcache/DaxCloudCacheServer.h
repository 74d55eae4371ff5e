#ifndef DAX_CLOUD_CACHE_SERVER_H
#define DAX_CLOUD_CACHE_SERVER_H

#include <pthread.h>

#include "DaxAtomic.h"
#include "DaxCloudCacheStorage.h"
#include "DaxCloudCacheTimers.h"
#include "DaxCloudCommon.h"
#include "DaxDLNADevice.h"
#include "DaxDLNAService.h"
#include "IDaxCloudCacheTrackQueue.h"
#include "IDaxOptions.h"

/// The head unit's track cache as a UPnP device with one SOAP service
/// (docs/track-cache.md): it owns the cache storage, the track queue and the
/// purge timer, streams cached and proxied resources under its own root
/// path, answers the cache actions and turns the track storage's
/// notifications into GENA events (UpdateID, UpdateData).
///
/// Threads: actions and resource requests come on the DLNA stand-in's
/// request threads, notifications on the track storage's threads, message
/// bodies on the service's eventing thread; Create and Delete from one
/// thread at a time. m_updateIdMutex guards m_updateId, m_serverUrl and
/// m_httpBaseUrl; m_eventMutex guards
/// m_pendingEvents and m_closing and is taken before the track queue's lock.
/// Both live from the first Create to the destructor.
class DaxCloudCacheServer : public DaxDLNADevice,
                            public DaxDLNAService,
                            public IDaxCloudCacheStorageNotifier,
                            public IDaxCloudCacheHeldTracks {
 public:
  /// queue: the track queue to drive (borrowed, outlives the server); null
  /// gives a queue that keeps nothing.
  explicit DaxCloudCacheServer(IDaxCloudCacheTrackQueue* queue = nullptr);
  /// Runs Delete.
  ~DaxCloudCacheServer() override;
  DaxCloudCacheServer(const DaxCloudCacheServer&) = delete;
  DaxCloudCacheServer& operator=(const DaxCloudCacheServer&) = delete;

  /// Builds locks, storage, service, device, queue, timer and the storage
  /// subscription on folder with quota_mib MiB: 0; 11 no base URL in
  /// options; 12; else the failing part's error. A device that cannot be
  /// published leaves the server without URL (GetServerURL: 13) and still
  /// answers 0.
  VelmoraError Create(IDaxOptions* options, const char* folder, uint32_t quota_mib);
  /// Stops taking requests (running ones end first), then closes the track
  /// storage and tears everything down; UpdateID back to 1. Always 0; a
  /// second call logs "redundant".
  VelmoraError Delete();
  /// The "cloudcache://…/DeviceDesc.xml?velmora_udn=…" URL: 0, or 13 when
  /// there is none.
  VelmoraError GetServerURL(DaxString* out);
  /// "http://address<root>", "" without a device; read it between Create
  /// and Delete, from the thread that calls them.
  const char* GetHttpBaseURL() const { return m_httpBaseUrl.c_str(); }
  /// The storage (tests and tools).
  DaxCloudCacheStorage& Storage() { return m_storage; }

  // IDaxCloudCacheHeldTracks
  VelmoraError GetHeldTracks(DaxArray<DaxString>* out) override;
  // IDaxCloudCacheStorageNotifier
  void NotifyResourceError(const dax::basic_string& uid, const dax::basic_string& resource_id, VelmoraError error,
                           const dax::basic_string& message) override;
  void NotifyResourceStateChanged(const dax::basic_string& uid, const dax::basic_string& resource_id,
                                  const dax::range::multi_byterange& ranges, uint64_t size) override;
  void NotifyTrackMetadataWritten(const dax::basic_string& uid) override;
  void NotifyTrackEvent(const dax::basic_string& uid, const DaxTrackEventRecord& event) override;

 protected:
  const DaxDLNADeviceRecord* GetDeviceRecord() override { return &m_deviceRecord; }
  const DaxDLNAServiceRecord* GetServiceRecord() override { return &m_serviceRecord; }
  VelmoraError OnNotifySubscribers(DaxCharArray* body) override;
  VelmoraError OnAction(DaxDLNAAction* action, DaxHTTPHeaders* headers, DaxCharArray* body) override;

 private:
  VelmoraError CreateDLNAServer(IDaxOptions* options, const DaxString& base_url);
  VelmoraError LoadServiceDescription(IDaxOptions* options);
  /// The HTTP base URL, read under m_updateIdMutex (actions may run while
  /// Create sets it).
  VelmoraError CopyHttpBaseURL(DaxString* out);
  bool QueueReady() const { return DaxInterlockedRead(&m_queueReady) != 0; }
  static VelmoraError OnHttpClientCallback(void* context, const char* url, const char* method,
                                           IDaxVfsHttpClient** out, bool* handled);
  /// Starts a pending event named name for uid; null when closing or
  /// without memory. The caller holds m_eventMutex and signals after.
  DaxCloudCommon::ItemMap* BeginEvent(const char* name, const dax::basic_string& uid);
  VelmoraError Respond(DaxHTTPHeaders* headers, DaxCharArray* body, const char* response, const char* results,
                       bool version1 = false);

  VelmoraError OnGetTrack(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnUpsertTrack(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnReset(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnPausePrefetching(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnRegisterTrackProvider(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnUnRegisterTrackProvider(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnUpdateTrackProvider(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnGetFunction(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnUpsertFunction(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  // Resource actions (DaxCloudCacheServerResources.cpp).
  VelmoraError OnDirectStreamingUrls(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnUpsertResources(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnRequestData(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnCancelRequests(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnRemoveResources(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnGetResourceData(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnUpdateResourceData(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnGetResourceTransferState(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  // Metadata actions (DaxCloudCacheServerMetadata.cpp).
  VelmoraError OnLoadTrackMetadata(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnStoreTrackMetadata(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnLoadResourceMetadata(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  VelmoraError OnStoreResourceMetadata(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body);
  /// uid's track for a metadata action, or empty after logging "track not
  /// found" under method.
  dax::shared_ptr<dax::trackstorage::Track> FindMetadataTrack(const char* method, const DaxString& uid);
  /// Answers response holding "<Data>escaped</Data>".
  VelmoraError RespondWithData(DaxHTTPHeaders* headers, DaxCharArray* body, const char* response,
                               const DaxString& escaped);

  DaxCloudCacheStorage m_storage;
  IDaxUnknown* m_storageSubscription;
  DaxDLNADeviceRecord m_deviceRecord;
  DaxDLNAServiceRecord m_serviceRecord;
  DaxString m_serverUrl;
  DaxString m_httpBaseUrl;
  DaxString m_rootPath;
  int32_t m_deleteCount;
  int m_updateIdMutexStatus;
  pthread_mutex_t m_updateIdMutex;
  uint32_t m_updateId;
  int m_eventMutexStatus;
  pthread_mutex_t m_eventMutex;
  bool m_closing;
  DaxCloudCommon::ItemList m_pendingEvents;
  DaxCloudCacheNullTrackQueue m_nullQueue;
  IDaxCloudCacheTrackQueue* m_queue;
  // 1 from the end of the queue's Create until Delete. The device takes
  // requests before the queue exists: an action reads this first.
  volatile int32_t m_queueReady;
  DaxCloudCacheTimers m_timers;
  bool m_handlerAdded;
  bool m_created;  // between Create and Delete
};

#endif  // DAX_CLOUD_CACHE_SERVER_H
