#ifndef DAX_CLOUD_CACHE_DOWNLOADER_H
#define DAX_CLOUD_CACHE_DOWNLOADER_H

#include <pthread.h>

#include "DaxClient.h"
#include "DaxSignal.h"
#include "DaxString.h"
#include "DaxThread.h"
#include "IDaxCloudCacheTrackQueue.h"

/// Who hears that a download ended (the track queue).
class IDaxCloudCacheDownloadListener {
 public:
  virtual ~IDaxCloudCacheDownloadListener() {}
  /// The download of provider_id's track ended, cached or not. Called on
  /// the downloader's thread with none of its locks held.
  virtual VelmoraError OnTrackDownloadFinished(const DaxString& provider_id) = 0;
};

/// Caches one track at a time by playing it with a hidden engine player
/// ("shadow-player-cloudcache") that opens it through the local cache
/// server, on a thread of its own ("Downloader::ThreadProc").
///
/// Threads: DownloadInit and DownloadCancelLocked come from the queue's
/// prefetcher with the queue mutex held (order: queue mutex, then
/// m_mutex); Pause and Delete take m_mutex only. m_mutex guards the
/// current track, m_stopRequested and m_paused.
class DaxCloudCacheDownloader {
 public:
  DaxCloudCacheDownloader();
  ~DaxCloudCacheDownloader();
  DaxCloudCacheDownloader(const DaxCloudCacheDownloader&) = delete;
  DaxCloudCacheDownloader& operator=(const DaxCloudCacheDownloader&) = delete;

  /// The client id the hidden player's requests carry.
  static const char* ClientId();
  /// Copies the configuration, makes the player and starts the thread:
  /// 0; 13 when created already; 12; the player's own error. listener is
  /// borrowed and must outlive Delete.
  VelmoraError Create(const TrackQueueConfig& config, IDaxCloudCacheDownloadListener* listener, int32_t priority);
  /// Stops the thread (cancelling the player), frees the player and the
  /// locks; 0. Safe to call twice.
  VelmoraError Delete();

  /// Makes track (downloaded from url for provider_id) the current one: a
  /// running download of another uid is cancelled first, the same uid
  /// changes nothing. 0 or 12.
  VelmoraError DownloadInit(const HeldTrack& track, const DaxString& url, const DaxString& provider_id);
  /// Cancels the running download, if any, leaving its track current
  /// (the caller keeps or replaces it).
  void DownloadCancel();
  /// Pausing cancels a running download and holds the downloader until
  /// resumed; its current track stays. 0.
  VelmoraError Pause(bool pause);

 private:
  static int32_t ThreadProc(void* self);
  int32_t Run();
  void DownloadCancelLocked();
  VelmoraError ClientCancel();
  VelmoraError ClientPrepare();
  VelmoraError ClientPlay(const DaxString& url);
  VelmoraError ReadEvent(DaxClientEvent* event);

  DaxString m_cacheUrl;
  uint32_t m_defaultPrefetchLimit;
  uint32_t m_maxLookAhead;
  DaxClient m_player;
  bool m_playerCreated;
  IDaxCloudCacheDownloadListener* m_listener;
  DaxThread m_thread;
  pthread_mutex_t m_mutex;
  int32_t m_mutexStatus;
  DaxMonotonicCondition m_wakeUp;
  bool m_stopRequested;
  bool m_paused;
  HeldTrack m_current;  ///< idle when cursor or uid is empty
  DaxString m_currentUrl;
  DaxString m_currentProvider;
};

#endif  // DAX_CLOUD_CACHE_DOWNLOADER_H
