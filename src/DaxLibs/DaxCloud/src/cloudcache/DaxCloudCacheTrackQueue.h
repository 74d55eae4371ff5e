#ifndef DAX_CLOUD_CACHE_TRACK_QUEUE_H
#define DAX_CLOUD_CACHE_TRACK_QUEUE_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxCloudCacheDownloader.h"
#include "DaxCloudCacheProviderClient.h"
#include "DaxSharedPtr.h"
#include "DaxSignal.h"
#include "DaxThread.h"
#include "IDaxCloudCacheTrackQueue.h"

class DaxHTTPConnectionTracker;

/// The prefetching track queue: registered track providers report where
/// playback stands; the queue asks each, over SOAP, which tracks come next,
/// walks past those the cache holds completely (telling the provider) and
/// has its downloader cache the first one that is not, track by track,
/// until the provider's prefetch limit or the maximum look-ahead stops it.
///
/// Threads: the prefetcher ("Prefetcher::ThreadProc") does all provider
/// work; the downloader has a thread of its own; the API is called by the
/// cache server's action threads and, for NotifyTrackEvent, the track
/// storage's threads with the server's event lock held.
///
/// Locks: m_mutex (the queue mutex) guards the providers, the entries, the
/// queued track events and the flags; it is taken after the server's event
/// lock and before the downloader's mutex. No request to a provider is
/// ever sent with it held (nor with the event lock): the prefetcher copies
/// what a request needs, sends it unlocked, and applies the answer only to
/// a provider that is still registered and was not updated meanwhile; track
/// events are queued and sent by the prefetcher in arrival order.
/// m_snapshotMutex guards the held-track snapshot and is never held with
/// m_mutex, so an eviction never waits for a provider. The primitives live
/// until destruction, so a call racing Delete finds them.
class DaxCloudCacheTrackQueue : public IDaxCloudCacheTrackQueue, public IDaxCloudCacheDownloadListener {
 public:
  DaxCloudCacheTrackQueue();
  ~DaxCloudCacheTrackQueue() override;
  DaxCloudCacheTrackQueue(const DaxCloudCacheTrackQueue&) = delete;
  DaxCloudCacheTrackQueue& operator=(const DaxCloudCacheTrackQueue&) = delete;

  /// Creates the locks, the HTTP tracker (30000 ms time-outs), the
  /// downloader and the prefetcher: 0; 13 when created already; 12; the
  /// tracker's or player's own error. storage is borrowed.
  VelmoraError Create(DaxCloudCacheStorage* storage, const TrackQueueConfig& config) override;
  /// Cancels every provider request, stops both threads; 0.
  VelmoraError Delete() override;
  /// Appends a provider (ids may repeat); nothing is asked until its first
  /// update. 0 or 12.
  VelmoraError RegisterProvider(const DaxString& provider_id, const DaxString& callback_url) override;
  /// Removes every provider with the id at the next pass; 0.
  VelmoraError UnregisterProvider(const DaxString& provider_id) override;
  /// The first provider with the id now stands at (cursor, uid): its walk
  /// starts again from there with info's prefetch limit (a negative one
  /// takes the configured default). 0 also for an unknown id; 12.
  VelmoraError UpdateProvider(const DaxString& provider_id, const DaxString& cursor, const DaxString& uid,
                              const DaxCloudCommon::CacheInfo& info) override;
  /// Pausing cancels the running download and holds the downloader; 0.
  VelmoraError Pause(bool pause) override;
  /// Appends the held-track snapshot; 0 or 12. Never waits for a pass.
  VelmoraError CopyHeldTracks(DaxArray<HeldTrack>* out) override;
  /// Queues the event for the providers that hold uid or last handed it
  /// out; the prefetcher sends it.
  void NotifyTrackEvent(const DaxString& uid, const DaxTrackEventRecord& event) override;
  /// The downloader's report: the first provider with the id is processed
  /// again. 0.
  VelmoraError OnTrackDownloadFinished(const DaxString& provider_id) override;

 protected:
  /// The transfer state of uid's track (3: complete). A test seam; the
  /// queue asks the storage.
  virtual VelmoraError GetCachedState(const DaxString& uid, int32_t* state);

 private:
  struct TrackProvider;
  struct QueueEntry;
  struct TrackEventTarget;
  struct ProviderWalk;

  static int32_t ThreadProc(void* self);
  int32_t Run();
  void SendQueuedTrackEvents();
  bool ProcessProvider(uint32_t index);
  void ProcessUpdate(ProviderWalk* walk);
  VelmoraError PublishHeldTracks();
  void SortEntries();
  void RemoveEntriesOf(uint64_t serial);
  void Signal();

  DaxCloudCacheStorage* m_storage;
  TrackQueueConfig m_config;
  DaxCloudCacheDownloader m_downloader;
  DaxHTTPConnectionTracker* m_tracker;
  DaxThread m_thread;
  pthread_mutex_t m_mutex;
  int32_t m_mutexStatus;
  DaxMonotonicCondition m_wakeUp;
  bool m_workPending;
  bool m_stopRequested;
  uint64_t m_nextSerial;
  DaxArray<dax::shared_ptr<TrackProvider>> m_providers;
  DaxArray<dax::shared_ptr<QueueEntry>> m_entries;
  DaxArray<dax::shared_ptr<TrackEventTarget>> m_trackEvents;
  pthread_mutex_t m_snapshotMutex;
  int32_t m_snapshotMutexStatus;
  DaxArray<HeldTrack> m_snapshot;
};

#endif  // DAX_CLOUD_CACHE_TRACK_QUEUE_H
