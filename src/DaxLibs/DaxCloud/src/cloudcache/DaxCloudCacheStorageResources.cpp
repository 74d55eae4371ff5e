// The cache storage's resources: registering them, asking for and removing
// their data, transfer states, and the proxy VFS of cache URLs.

#include "DaxClassFactory.h"
#include "DaxCloudCacheStorage.h"
#include "DaxLogEx.h"
#include "TrackCacheUtils.h"

namespace {

const DaxLogEx::Description kCacheResourcesLogDescription = {"Velmora/Cloud/Cache/Storage", "DaxCloudCacheStorage",
                                                             0};
const DaxLogEx::Logger s_cacheResourcesLog(kCacheResourcesLogDescription);

#define RESOURCES_LOG(level, ...) DAXLOG(s_cacheResourcesLog, level, __VA_ARGS__)

// Marks a size that has not been looked up. Upserted entries and transfer states start with it, so
// a caller must compare with this value before using a size as a byte count. GetTransferState
// gives it for both sizes of a track it finds.
const uint64_t kNoSize = 0x8000000000000000ull;

// Holds the storage mutex for the length of a block. The constructor locks without looking at
// m_mutexStatus, so each user returns DAXERR_NOT_AVAILABLE first when that status is not 0.
class ResourcesLock {
 public:
  explicit ResourcesLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
  ~ResourcesLock() { pthread_mutex_unlock(m_mutex); }
  void Unlock() {
    if (m_mutex) pthread_mutex_unlock(m_mutex);
    m_mutex = nullptr;
  }

 private:
  pthread_mutex_t* m_mutex;
};

// A URL parameter; absent gives fallback and 0 (when absent_ok), else 118.
VelmoraError ResourceUrlParameter(const DaxString& url, const char* key, bool absent_ok, const char* fallback,
                                  DaxString* out) {
  VelmoraError err = url.get_url_parameter(key, out);
  // Only an absent parameter takes the fallback. Other errors go back to the caller even when
  // absent_ok is set.
  if (err == DAXERR_NOT_FOUND && absent_ok) return out->assign(fallback);
  return err;
}

}  // namespace

// Registers the requested resources with the track in one batch, then reads each one back to fill
// out with its cache URL, cached ranges and total size. The uid must already have a cache item,
// because the user and service ids in the cache URLs come from it. An error partway leaves out
// with the entries made so far, the last one perhaps half filled, and does not undo the batch, so
// callers should use out only on DAX_OK.
VelmoraError DaxCloudCacheStorage::UpsertResourceItems(const DaxString& client_id, const DaxString& uid,
                                                       const DaxString& base_url, uint32_t url_mode, bool cache_only,
                                                       const ResourceItemMap& requested, ResourceItemMap* out) {
  if (!out) return DAXERR_INVALID_ARG;
  out->Clear();
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // The ids are copied so that the mutex can be released before the track storage is called. That
  // storage may call back into OnDeleteTrack, which takes the same mutex, and the item may leave
  // the map as soon as the lock ends.
  DaxString user_id, service_id;
  {
    ResourcesLock lock(&m_mutex);
    CacheItemRef item;
    if (GetCacheItem(uid, &item) != DAX_OK) {
      RESOURCES_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertResourceItems() failed to get track item %s, %e",
                    static_cast<void*>(this), uid.c_str(), DAXERR_NOT_FOUND);
      return DAXERR_NOT_FOUND;
    }
    if (user_id.assign(item->userid) || service_id.assign(item->serviceid)) return DAXERR_OUT_OF_MEMORY;
  }
  dax::shared_ptr<dax::trackstorage::Track> track = GetTrack(uid, true);
  if (!track) {
    RESOURCES_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertResourceItems() failed to get track from the track storage %s, %e",
                  static_cast<void*>(this), uid.c_str(), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The list borrows pointers to the entries of requested and owns nothing, so requested must stay
  // unchanged until UpsertResources returns.
  DaxArray<const ResourceItem*> list;
  for (ResourceItemMap::Node* n = requested.begin(); n && n != requested.end(); n = ResourceItemMap::Next(n))
    if (list.append(n->value.get()) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // The batch has to come before the loop below, whose GetResource calls look up the resources it
  // registers.
  VelmoraError err = track->UpsertResources(list.data(), list.length());
  if (err) return err;
  for (ResourceItemMap::Node* n = requested.begin(); n && n != requested.end(); n = ResourceItemMap::Next(n)) {
    const ResourceItem& entry = *n->value;
    dax::shared_ptr<ResourceItem> item = dax::shared_ptr<ResourceItem>::make();
    if (!item || item->ResourceID.assign(entry.ResourceID)) return DAXERR_OUT_OF_MEMORY;
    item->Size = kNoSize;
    ResourceItemMap::InsertResult r = out->FindOrInsert(n->key, item);
    // The two failures differ: end() means that the node could not be made, while an existing node
    // means that the key came twice, which is the caller's error. The item goes into the map
    // before its fields are filled, and the shared pointer lets the later writes reach it.
    if (r.node == out->end()) return DAXERR_OUT_OF_MEMORY;
    if (!r.inserted) return DAXERR_INVALID_REQUEST;
    dax::shared_ptr<dax::trackstorage::Resource> resource;
    err = track->GetResource(entry.ResourceID.c_str(), &resource);
    if (err) return err;
    if (item->RemoteURL.assign(entry.RemoteURL) || item->RemoteURL.cmp(entry.RemoteURL) != 0)
      return DAXERR_OUT_OF_MEMORY;
    DaxString cache_url;
    err = BuildCacheUrl(base_url, entry.RemoteURL, uid, client_id, entry.ResourceID, cache_only, url_mode, user_id,
                        service_id, &cache_url);
    // An empty URL counts as a failure too, since the entry would be of no use without one. The
    // code from BuildCacheUrl is not passed on.
    if (err || cache_url.empty()) return DAXERR_OUT_OF_MEMORY;
    item->CacheURL.swap(cache_url);
    // These values come from the track storage and not from the request, so a resource that was
    // partly cached before this call reports the ranges it already has.
    err = resource->CachedRanges(&item->Ranges);
    if (!err) err = resource->TotalSize(&item->Size);
    if (err) return err;
  }
  return DAX_OK;
}

// Asks the track index directly instead of going through this class's GetTrack, which returns just
// a pointer. That way the caller receives the index's own error code. Having no index gives
// DAXERR_NOT_CONNECTED, and the client id goes along with the requests.
VelmoraError DaxCloudCacheStorage::RequestResourceItems(const DaxString& client_id, const DaxString& uid,
                                                        const ResourceRequest* const* requests, uint32_t count) {
  RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->RequestResourceItem(%s, %s, %zu)", static_cast<void*>(this),
                client_id.c_str(), uid.c_str(), static_cast<size_t>(count));
  dax::shared_ptr<dax::trackstorage::Track> track;
  dax::basic_string key;
  if (!m_trackIndex) return DAXERR_NOT_CONNECTED;
  if (key.assign(uid)) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = m_trackIndex->GetTrack(key, &track);
  if (err) return err;
  return track->RequestResources(requests, count, client_id.c_str());
}

// Hands the whole selection to the track index without looking up the track or a cache item first.
// All four strings are converted before the call, so running out of memory cancels nothing.
VelmoraError DaxCloudCacheStorage::CancelRequests(const DaxString& client_id, const DaxString& uid,
                                                  const DaxString& resource_id, const DaxString& tag) {
  if (!m_trackIndex) return DAXERR_NOT_CONNECTED;
  dax::basic_string c, u, r, t;
  if (c.assign(client_id) || u.assign(uid) || r.assign(resource_id) || t.assign(tag)) return DAXERR_OUT_OF_MEMORY;
  return m_trackIndex->CancelRequests(c, u, r, t);
}

// Removes several resources of one track in a single call. A missing track gives DAXERR_NOT_FOUND,
// and a null id or a failed copy stops the call before anything is removed. An error from the
// removal itself is only logged, so DAX_OK does not prove that the resources are gone.
VelmoraError DaxCloudCacheStorage::DeleteResourceItems(const DaxString& uid, const DaxString* const* ids,
                                                       uint32_t count) {
  RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->DeleteResourceItem(%s, %zu items)", static_cast<void*>(this),
                uid.c_str(), static_cast<size_t>(count));
  dax::shared_ptr<dax::trackstorage::Track> track = GetTrack(uid, false);
  if (!track) {
    RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->DeleteResourceItem() Cannot find item UID: %s",
                  static_cast<void*>(this), uid.c_str());
    return DAXERR_NOT_FOUND;
  }
  // The keys own the strings and the pointers refer into that array. It gets its full size before
  // an address is taken, because growing it later could move the strings and leave the pointers
  // dangling.
  DaxArray<dax::basic_string> keys;
  DaxArray<const dax::basic_string*> pointers;
  if (keys.resize(count) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ids[i] || keys[i].assign(*ids[i])) return DAXERR_OUT_OF_MEMORY;
  }
  for (uint32_t i = 0; i < count; ++i)
    if (pointers.append(&keys[i]) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = track->RemoveResources(pointers.data(), count);
  if (err)
    RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG,
                  "[0x%p]->DeleteResourceItem() Got error for removing RemoveResources: %e, ignoring error",
                  static_cast<void*>(this), err);
  return DAX_OK;
}

// As with the batch form, DAX_OK says that the track was found. The result of the removal is not
// passed on.
VelmoraError DaxCloudCacheStorage::DeleteResourceItem(const DaxString& uid, const DaxString& resource_id) {
  RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->DeleteResourceItem() UID: %s RID: %s", static_cast<void*>(this),
                uid.c_str(), resource_id.c_str());
  dax::shared_ptr<dax::trackstorage::Track> track = GetTrack(uid, false);
  if (!track) {
    RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->DeleteResourceItem() Cannot find item UID: %s RID: %s",
                  static_cast<void*>(this), uid.c_str(), resource_id.c_str());
    return DAXERR_NOT_FOUND;
  }
  track->RemoveResource(resource_id.c_str());
  return DAX_OK;
}

// Reads through the track's resource object. A null track gives DAXERR_NOT_FOUND, whereas errors
// from the resource lookup and from the read reach the caller unchanged.
VelmoraError DaxCloudCacheStorage::GetResourceData(const DaxString& uid, const DaxString& resource_id,
                                                   uint32_t max_size, DaxArray<uint8_t>* out) {
  dax::shared_ptr<dax::trackstorage::Track> track = GetTrack(uid, false);
  if (!track) {
    RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetResourceData() Cannot find item UID: %s RID: %s",
                  static_cast<void*>(this), uid.c_str(), resource_id.c_str());
    return DAXERR_NOT_FOUND;
  }
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  VelmoraError err = track->GetResource(resource_id.c_str(), &resource);
  if (err) return err;
  return resource->ReadData(max_size, out);
}

// The writing counterpart of GetResourceData, with the same lookups and error results.
VelmoraError DaxCloudCacheStorage::UpdateResourceData(const DaxString& uid, const DaxString& resource_id,
                                                      const void* data, size_t size) {
  dax::shared_ptr<dax::trackstorage::Track> track = GetTrack(uid, false);
  if (!track) {
    RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->UpdateResourceData() Cannot find item UID: %s RID: %s",
                  static_cast<void*>(this), uid.c_str(), resource_id.c_str());
    return DAXERR_NOT_FOUND;
  }
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  VelmoraError err = track->GetResource(resource_id.c_str(), &resource);
  if (err) return err;
  return resource->WriteData(data, size);
}

// An unknown track is not an error here: it reports state 0 with zero sizes and returns DAX_OK. A
// track that is found reports 3 when complete and 0 otherwise, so a partly loaded track has the
// same state as an unknown one and differs in its sizes, which are kNoSize.
VelmoraError DaxCloudCacheStorage::GetTransferState(const DaxString& uid, ResourceTransferState* out) {
  RESOURCES_LOG(DaxLogEx::LEVEL_FINEST, "[0x%p]->GetTransferState(%s)", static_cast<void*>(this), uid.c_str());
  if (!out) return DAXERR_INVALID_ARG;
  dax::shared_ptr<dax::trackstorage::Track> track = GetTrack(uid, false);
  if (!track) {
    RESOURCES_LOG(DaxLogEx::LEVEL_TRACE,
                  "[0x%p]->GetTransferState() Cannot get track info for transfer state UID: %s, Error: %e",
                  static_cast<void*>(this), uid.c_str(), DAXERR_NOT_FOUND);
    out->TransferState = 0;
    out->TransferFlags = 0;
    out->CacheSize = 0;
    out->TotalSize = 0;
    return DAX_OK;
  }
  out->TransferState = track->IsComplete() ? 3 : 0;
  out->CacheSize = kNoSize;
  out->TotalSize = kNoSize;
  return DAX_OK;
}

// Unlike GetTransferState, this returns an error when the track or the resource cannot be had, and
// then leaves out untouched.
VelmoraError DaxCloudCacheStorage::GetResourceTransferState(const DaxString& uid, const DaxString& resource_id,
                                                            ResourceTransferState* out) {
  RESOURCES_LOG(DaxLogEx::LEVEL_FINEST, "[0x%p]->GetResourceTransferState(%s, %s)", static_cast<void*>(this),
                uid.c_str(), resource_id.c_str());
  if (!out) return DAXERR_INVALID_ARG;
  dax::shared_ptr<dax::trackstorage::Track> track;
  dax::basic_string key;
  VelmoraError err = !m_trackIndex ? DAXERR_NOT_CONNECTED : key.assign(uid);
  if (!err) err = m_trackIndex->GetTrack(key, &track);
  if (err) {
    RESOURCES_LOG(DaxLogEx::LEVEL_ERROR,
                  "[0x%p]->GetResourceTransferState() Cannot get track info for transfer state UID: %s, RID: %s, "
                  "Error: %e",
                  static_cast<void*>(this), uid.c_str(), resource_id.c_str(), err);
    return err;
  }
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  err = track->GetResource(resource_id.c_str(), &resource);
  if (err) {
    RESOURCES_LOG(DaxLogEx::LEVEL_ERROR,
                  "[0x%p]->GetResourceTransferState() Cannot get track resources for transfer state UID: %s, RID: "
                  "%s, Error: %e",
                  static_cast<void*>(this), uid.c_str(), resource_id.c_str(), err);
    return err;
  }
  DaxResourceState state = {0, 0};
  resource->State(&state);
  // Storage state 0 stays 0, 1 becomes 2, and other values become 3, the number that
  // GetTransferState uses for a complete track.
  out->TransferState = state.state == 0 ? 0 : (state.state == 1 ? 2 : 3);
  out->TransferFlags = 0;
  out->CacheSize = kNoSize;
  out->TotalSize = kNoSize;
  // The size is optional: a failure here does not fail the call, and kNoSize was set beforehand
  // for that case.
  resource->TotalSize(&out->TotalSize);
  return DAX_OK;
}

// Turns a cache URL into an open proxy VFS. It parses and checks the parameters, looks up the
// cache item under the mutex, gathers the options, builds the track cache URL and creates the VFS
// after the mutex is released. Errors before that last stage leave the object in *out alone.
VelmoraError DaxCloudCacheStorage::OpenResourceFromURL(const DaxString& url, void** out) {
  RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OpenResourceFromURL(%s)", static_cast<void*>(this), url.c_str());
  if (!out) return DAXERR_INVALID_ARG;
  DaxString client_id, uid, resource_id, remote_url, type, cache_only_text;
  uint32_t cache_only = 0;
  VelmoraError err = url.get_url_parameter("clientid", &client_id);
  if (err) return err;
  // A missing or unreadable flag means that the request is not restricted to the cache.
  if (url.get_url_parameter_uint("cacheonly", &cache_only) != DAX_OK) cache_only = 0;
  err = ResourceUrlParameter(url, "cacheuid", true, "", &uid);
  if (!err) err = ResourceUrlParameter(url, "resourceid", true, "master", &resource_id);
  if (err) return err;
  err = url.get_url_parameter("remoteurl", &remote_url);
  if (err) return err;
  err = ResourceUrlParameter(url, "type", true, "", &type);
  if (err) return err;
  bool proxy = type.cmp("proxy") == 0;
  // A proxy URL may lack a uid, but other types need both uid and resource id. For example,
  // type=proxy with clientid and remoteurl alone passes, and its resource id becomes "master".
  if (client_id.empty() || remote_url.empty() || (!proxy && (uid.empty() || resource_id.empty())))
    return DAXERR_INVALID_ARG;

  DaxString options;
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  {
    ResourcesLock lock(&m_mutex);
    CacheItemRef item;
    bool known = !uid.empty() && GetCacheItem(uid, &item) == DAX_OK;
    if (!known && !uid.empty()) {
      // The track storage would make a track for any uid it is handed, one
      // that no row names and no eviction ever chooses: a made-up uid would
      // hold the quota until the next start. A proxy request of such a uid
      // streams the remote bytes and stores nothing.
      if (!proxy) {
        RESOURCES_LOG(DaxLogEx::LEVEL_INFO, "[0x%p]->OpenResourceFromURL() no track item %s: %e",
                      static_cast<void*>(this), uid.c_str(), DAXERR_NOT_FOUND);
        return DAXERR_NOT_FOUND;
      }
      uid.clear();
    }
    if (known) {
      // The access time is written as the item holds it: an upsert (the
      // player's open of a track) sets it, a read of its cache URL does
      // not, so the eviction order is that of the upserts.
      VelmoraError written = m_database.UpdateAccessTime(*item);
      // A failed write only leaves an older access time in the row, so the open goes on.
      if (written)
        RESOURCES_LOG(DaxLogEx::LEVEL_WARNING, "[0x%p]->UpdateExistingItemFromURL() Error setting item access time: %e",
                      static_cast<void*>(this), written);
      err = item->FormatCacheUidQuery(&options);
      if (!err) err = options.set_url_parameter("resourceid", resource_id.c_str());
      if (!err) err = options.set_url_parameter_int("wait_for_open", 1);
      if (err) return err;
    }
  }
  // The cache URL's option part (request header, context, info mode) is
  // the proxy's to use: it goes on with the options text.
  int32_t marks = url.find("??");
  if (marks >= 0) {
    DaxString part, value;
    err = url.substr(&part, static_cast<uint32_t>(marks) + 1, url.length());
    static const char* const kProxyOptions[] = {"http-context-id", "http-header", "http-getinfo-mode"};
    for (const char* key : kProxyOptions) {
      if (!err && part.get_url_parameter(key, &value) == DAX_OK) err = options.set_url_parameter(key, value.c_str());
    }
    if (err) return err;
  }
  DaxString track_cache_url;
  err = TrackCacheUtils::GetTrackCacheUrl(uid, resource_id, remote_url, client_id, type, &track_cache_url);
  if (err) return err;
  // The caller must pass either null or an object it owns in *out, since an old object is released
  // here. An uninitialised pointer would be called through.
  if (*out) {
    static_cast<IDaxUnknown*>(*out)->Release();
    *out = nullptr;
  }
  DaxClassIO io = {};
  io.callback_registry = m_callbackRegistry;
  err = g_class_factory.CreateVfsEx(out, track_cache_url.c_str(), options.c_str(), nullptr,
                                    cache_only ? (DAX_TRACKCACHE_CACHE_ONLY | 8u) : 8u, IDaxVfsHttpClient::iid, io,
                                    nullptr);
  if (err)
    RESOURCES_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->OpenProxyVfs() Error creating proxy VFS: %e",
                  static_cast<void*>(this), err);
  return err;
}
