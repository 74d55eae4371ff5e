#ifndef DAX_TRACK_STORAGE_H
#define DAX_TRACK_STORAGE_H

// The engine's track storage: cached tracks of streaming services under one
// folder, each track a set of resources (named byte streams fetched from a
// remote URL), all sharing one quota. The module libDaxTrackStorage.so makes
// it (device class "DaxTrackStorage", one object per folder) and the proxy
// VFS of track-cache URLs. Usable from plug-ins without the C++ runtime.
//
// Track index, tracks, resources and the quota are handed out as
// dax::shared_ptr; every operation may be called from any thread. The
// track storage never holds a lock of its own while it calls the provider
// callback or a notifier, so callers may hold their own locks around calls
// into it only where they take no lock in those callbacks.

#include "DaxArray.h"
#include "DaxBasicString.h"
#include "DaxByteRange.h"
#include "DaxInterfaces.h"
#include "DaxMetadata.h"
#include "DaxSharedPtr.h"
#include "DaxString.h"
#include "IDaxUnknown.h"

/// Size of a resource that is not known yet.
#define DAX_TRACK_SIZE_UNKNOWN 0x8000000000000000ull

/// A resource of a track as the track storage's users name it.
struct ResourceItem {
  dax::basic_string ResourceID;            ///< Resource id ("master" is the main one).
  dax::basic_string RemoteURL;             ///< Where the bytes are fetched from.
  dax::basic_string CacheURL;              ///< The cache URL (filled by the cache).
  dax::range::multi_byterange Ranges;      ///< Bytes held in the cache.
  uint64_t Size = DAX_TRACK_SIZE_UNKNOWN;  ///< Total size, when known.
};

/// One request for bytes of a resource.
struct ResourceRequest {
  dax::basic_string ResourceID;
  dax::range::byterange Range;  ///< Bytes wanted (last may lie past the end).
  dax::basic_string Tag;        ///< The client's name for the request (cancel by tag).
};

/// The track storage's record of a track event (24 bytes). Codes: 1 a
/// fetch started, 2 progress, 3 the whole track is cached, 4 a fetch
/// failed, 5 the track was deleted.
struct DaxTrackEventRecord {
  int32_t code;      ///< Event code.
  int32_t done;      ///< Bytes cached of the track's known total, in 1/10000.
  int32_t scale;     ///< 10000.
  int32_t error;     ///< VelmoraError of a failure, else 0.
  int32_t reserved[2];
};

/// State record of a resource: state 0 nothing cached, 1 part of it, 2
/// all of it (its total size is known and every byte is held).
struct DaxResourceState {
  int32_t state;
  int32_t reserved;
};

/// Event sink of the track storage (the cache server implements it). Called
/// on the storage's threads, without any lock of the storage held.
class IDaxCloudCacheStorageNotifier {
 public:
  virtual ~IDaxCloudCacheStorageNotifier() {}
  /// A fetch of the resource failed with error; message says why.
  virtual void NotifyResourceError(const dax::basic_string& uid, const dax::basic_string& resource_id,
                                   VelmoraError error, const dax::basic_string& message) = 0;
  /// The cached ranges or the known size of the resource changed.
  virtual void NotifyResourceStateChanged(const dax::basic_string& uid, const dax::basic_string& resource_id,
                                          const dax::range::multi_byterange& ranges, uint64_t size) = 0;
  /// Metadata of the track was written.
  virtual void NotifyTrackMetadataWritten(const dax::basic_string& uid) = 0;
  /// Something happened to the track as a whole.
  virtual void NotifyTrackEvent(const dax::basic_string& uid, const DaxTrackEventRecord& event) = 0;
};

namespace dax {
namespace trackstorage {

/// The storage's quota: all resources and what others (the cache database)
/// charge share it. Requests are granted, then committed or cancelled.
class Quota {
 public:
  virtual ~Quota() {}
  /// Asks for bytes: 0 and a handle when they fit below the quota; 67 not.
  virtual VelmoraError Request(uint64_t bytes, uint64_t* handle) = 0;
  /// Gives back a granted, uncommitted request: 0, or 118 unknown handle.
  virtual VelmoraError Cancel(uint64_t handle) = 0;
  /// Makes a granted request permanent: 0, or 118 unknown handle.
  virtual VelmoraError Commit(uint64_t handle) = 0;
  /// Bytes charged now (committed and granted) and the quota.
  virtual uint64_t Used() = 0;
  virtual uint64_t Limit() = 0;
};

/// One resource of a track: a file of its bytes and the map of the ranges
/// held.
class Resource {
 public:
  virtual ~Resource() {}
  virtual VelmoraError State(DaxResourceState* out) = 0;
  /// The ranges held: 0 or 12.
  virtual VelmoraError CachedRanges(range::multi_byterange* out) = 0;
  /// Total size (DAX_TRACK_SIZE_UNKNOWN when not known): 0.
  virtual VelmoraError TotalSize(uint64_t* out) = 0;
  /// Replaces out by the resource's first bytes, at most max_size of them,
  /// as far as they are held without a gap: 0; 12.
  virtual VelmoraError ReadData(uint32_t max_size, DaxArray<uint8_t>* out) = 0;
  /// Replaces the resource by size bytes (null data: none), complete: 0;
  /// 67 no room; 11 null data with a size; 30 the storage is closed.
  virtual VelmoraError WriteData(const void* data, size_t size) = 0;
  /// Reads held bytes at offset: 0 with *read > 0; 118 the byte at offset
  /// is not held; 50 at or past a known end.
  virtual VelmoraError ReadAt(uint64_t offset, void* buffer, size_t size, size_t* read) = 0;
  /// Stores fetched bytes at offset and marks them held (the quota is
  /// asked first; before the resource grows past it the provider is asked
  /// which track to give up): 0; 67 no room; 30 closed.
  virtual VelmoraError WriteAt(uint64_t offset, const void* data, size_t size) = 0;
  /// Records the total size and media type learnt from the remote server
  /// (content_type may be null).
  virtual VelmoraError SetInfo(uint64_t total_size, const char* content_type) = 0;
  /// The media type learnt ("" when none) into out.
  virtual VelmoraError ContentType(DaxString* out) = 0;
  /// The remote URL into out.
  virtual VelmoraError RemoteURL(DaxString* out) = 0;
  /// The resource's metadata as last stored, in a new container (empty when
  /// none was stored) into *out: 0; 38 the stored metadata is unreadable;
  /// 12; 30 closed or removed.
  virtual VelmoraError LoadMetadata(shared_ptr<metadata::Container>* out) = 0;
  /// Replaces the resource's metadata by container, named by hash, on disk
  /// before it returns (charged to the quota): 0; 11 no container or more
  /// than 16 MiB; 67 no room; 12; 30 closed or removed.
  virtual VelmoraError StoreMetadata(const shared_ptr<metadata::Container>& container,
                                     const metadata::Hash& hash) = 0;
};

/// A cached track: its resources by id.
class Track {
 public:
  virtual ~Track() {}
  /// The track's uid into out.
  virtual VelmoraError Uid(DaxString* out) = 0;
  /// Registers the resources (creating missing ones, changing the remote
  /// URL of known ones); persisted before it returns: 0, 67, 12, 30.
  virtual VelmoraError UpsertResources(const ResourceItem* const* items, uint32_t count) = 0;
  /// The resource of that id: 0, or 118.
  virtual VelmoraError GetResource(const char* resource_id, shared_ptr<Resource>* out) = 0;
  /// Removes a resource and its bytes: 0 or 118.
  virtual VelmoraError RemoveResource(const char* resource_id) = 0;
  /// Removes several: 0, or the first failure (the others still go).
  virtual VelmoraError RemoveResources(const dax::basic_string* const* ids, uint32_t count) = 0;
  /// Fetches the requested bytes from the resources' remote URLs in the
  /// background, tagged with client_id and each request's tag (cancel
  /// requests ends them): 0, 118 an unknown resource, 11 a resource without
  /// a remote URL, 30 closed.
  virtual VelmoraError RequestResources(const ResourceRequest* const* requests, uint32_t count,
                                        const char* client_id) = 0;
  /// True when the track has resources and all of them are complete.
  virtual bool IsComplete() = 0;
  /// The bytes the track takes from the quota now (*stored), and the bytes
  /// its resources still need to be complete (*missing;
  /// DAX_TRACK_SIZE_UNKNOWN while a resource's size is not known): 0, 11.
  virtual VelmoraError QuotaFootprint(uint64_t* stored, uint64_t* missing) = 0;
  /// The track's metadata as last stored: as Resource::LoadMetadata.
  virtual VelmoraError LoadMetadata(shared_ptr<metadata::Container>* out) = 0;
  /// Replaces the track's metadata: as Resource::StoreMetadata; the
  /// notifiers then hear NotifyTrackMetadataWritten.
  virtual VelmoraError StoreMetadata(const shared_ptr<metadata::Container>& container,
                                     const metadata::Hash& hash) = 0;
};

/// The index of the storage's tracks.
class TrackIndex {
 public:
  virtual ~TrackIndex() {}
  /// The storage's quota object.
  virtual VelmoraError GetQuota(shared_ptr<Quota>* out) = 0;
  /// The track of uid: 0, or 118 when there is none.
  virtual VelmoraError GetTrack(const dax::basic_string& uid, shared_ptr<Track>* out) = 0;
  /// The track of uid, created (and persisted) when missing: 0, 11 empty
  /// or unusable uid, 12, 30 closed.
  virtual VelmoraError GetOrCreateTrack(const dax::basic_string& uid, shared_ptr<Track>* out) = 0;
  /// Deletes the track and its bytes (the provider hears OnDeleteTrack):
  /// 0 or 118.
  virtual VelmoraError DeleteTrack(const dax::basic_string& uid) = 0;
  /// Ends the fetches of client_id for uid (empty: every track), resource
  /// id (empty: every resource) and tag (empty: every tag): 0.
  virtual VelmoraError CancelRequests(const dax::basic_string& client_id, const dax::basic_string& uid,
                                      const dax::basic_string& resource_id, const dax::basic_string& tag) = 0;
  /// The uids of every track held, appended to out.
  virtual VelmoraError ListTracks(DaxArray<DaxString*>* out) = 0;
};

}  // namespace trackstorage
}  // namespace dax

/// The provider's side of the track storage (the cache storage implements
/// it). Called on the storage's threads without any lock of the storage.
class IDaxTrackStorageProviderCallback {
 public:
  virtual ~IDaxTrackStorageProviderCallback() {}
  /// While the storage opens: keep the track it holds under uid?
  virtual bool KeepTrack(const dax::basic_string& uid) = 0;
  /// A track was created.
  virtual void OnAddTrack(const dax::basic_string& uid) = 0;
  /// The storage deleted the track.
  virtual void OnDeleteTrack(const dax::basic_string& uid) = 0;
  /// The quota has no room for uid's growth: 0 with the track to give up in
  /// *give_up, or 2 when there is none (also when uid would not fit even
  /// with every track the provider may give up gone: then nothing goes).
  /// Before a resource of known size gets its first byte the storage makes
  /// room for all of it this way, and refuses it (67) when that fails.
  virtual VelmoraError OnQuotaExceeded(const dax::basic_string& uid, dax::basic_string* give_up) = 0;

  /// Identifier of this interface (for the callback registry).
  static DAX_API const char iid[];
};

/// The engine's track storage object (device class "DaxTrackStorage").
class IDaxTrackStorage : public IDaxUnknown {
 public:
  /// Opens the storage with quota_bytes: reads the tracks under its folder
  /// (asking callback->KeepTrack for each and deleting those refused) and
  /// keeps callback (not owned) until Close. *handle gets an object to
  /// release when done. 0; 13 open already; 11; 12; 10 the folder cannot
  /// be used.
  virtual VelmoraError Open(uint64_t quota_bytes, IDaxTrackStorageProviderCallback* callback,
                            IDaxUnknown** handle) = 0;
  /// Adds notifier (not owned) to the event sinks until the last Release
  /// of *subscription: 0, 11, 12.
  virtual VelmoraError Subscribe(IDaxCloudCacheStorageNotifier* notifier, IDaxUnknown** subscription) = 0;
  /// Ends every fetch and forgets callback and notifiers; every later
  /// operation of the storage and its tracks answers 30. 0.
  virtual VelmoraError Close() = 0;

  static DAX_API const char iid[];
};

/// The component view of the track storage.
class IDaxTrackStorageInternalComponentsProvider : public IDaxUnknown {
 public:
  /// The track index and a second component (the storage's fetcher; users
  /// may drop it): 0, or 30 when the storage is not open.
  virtual VelmoraError GetComponents(dax::shared_ptr<dax::trackstorage::TrackIndex>* index,
                                     dax::shared_ptr<IDaxUnknown>* second) = 0;

  static DAX_API const char iid[];
};

/// What the cache registers in the callback registry so that the proxy VFS
/// finds its track storage.
class IDaxTrackStorageProvider {
 public:
  virtual ~IDaxTrackStorageProvider() {}
  /// Stores the track storage (a reference added, the old *out released)
  /// in *out, null when there is none: 0.
  virtual VelmoraError GetTrackStorage(IDaxTrackStorage** out) = 0;
};

#endif  // DAX_TRACK_STORAGE_H
