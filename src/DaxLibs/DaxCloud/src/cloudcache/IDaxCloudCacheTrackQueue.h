#ifndef IDAX_CLOUD_CACHE_TRACK_QUEUE_H
#define IDAX_CLOUD_CACHE_TRACK_QUEUE_H

#include "CacheInfo.h"
#include "DaxArray.h"
#include "DaxString.h"
#include "DaxTrackStorage.h"

class DaxCloudCacheStorage;

/// What the cache server tells its track queue when it is created.
struct TrackQueueConfig {
  DaxString serverUrl;            ///< the server's "cloudcache://" URL ("" when it has none)
  uint32_t defaultPrefetchLimit;  ///< tracks to prefetch when a provider names no limit
  uint32_t maxLookAhead;          ///< tracks the queue looks ahead at most
};

/// One track the queue holds: the provider's cursor and the cache UID.
struct HeldTrack {
  DaxString cursor;
  DaxString uid;
};

/// The prefetching track queue as the cache server calls it. Called on the
/// server's request threads and, for NotifyTrackEvent, on the track
/// storage's threads with the server's event lock held.
class IDaxCloudCacheTrackQueue {
 public:
  virtual ~IDaxCloudCacheTrackQueue() {}
  /// Starts the queue on storage: 0 or an error.
  virtual VelmoraError Create(DaxCloudCacheStorage* storage, const TrackQueueConfig& config) = 0;
  /// Stops it; always 0.
  virtual VelmoraError Delete() = 0;
  virtual VelmoraError RegisterProvider(const DaxString& provider_id, const DaxString& callback_url) = 0;
  virtual VelmoraError UnregisterProvider(const DaxString& provider_id) = 0;
  virtual VelmoraError UpdateProvider(const DaxString& provider_id, const DaxString& cursor, const DaxString& uid,
                                      const DaxCloudCommon::CacheInfo& info) = 0;
  virtual VelmoraError Pause(bool pause) = 0;
  /// Appends the held tracks to out: 0, 12.
  virtual VelmoraError CopyHeldTracks(DaxArray<HeldTrack>* out) = 0;
  /// Forwards a track event to the providers that hold or last handed out uid.
  virtual void NotifyTrackEvent(const DaxString& uid, const DaxTrackEventRecord& event) = 0;
};

/// The queue of a server without prefetching: it keeps nothing and holds no
/// track.
class DaxCloudCacheNullTrackQueue : public IDaxCloudCacheTrackQueue {
 public:
  VelmoraError Create(DaxCloudCacheStorage*, const TrackQueueConfig&) override { return DAX_OK; }
  VelmoraError Delete() override { return DAX_OK; }
  VelmoraError RegisterProvider(const DaxString&, const DaxString&) override { return DAX_OK; }
  VelmoraError UnregisterProvider(const DaxString&) override { return DAX_OK; }
  VelmoraError UpdateProvider(const DaxString&, const DaxString&, const DaxString&,
                              const DaxCloudCommon::CacheInfo&) override {
    return DAX_OK;
  }
  VelmoraError Pause(bool) override { return DAX_OK; }
  VelmoraError CopyHeldTracks(DaxArray<HeldTrack>*) override { return DAX_OK; }
  void NotifyTrackEvent(const DaxString&, const DaxTrackEventRecord&) override {}
};

#endif  // IDAX_CLOUD_CACHE_TRACK_QUEUE_H
