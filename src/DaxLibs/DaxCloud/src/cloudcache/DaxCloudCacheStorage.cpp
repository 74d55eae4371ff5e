// The cache storage: the object, its start-up reconciliation and the items.

#include "DaxCloudCacheStorage.h"

#include "DaxClassFactory.h"
#include "DaxClock.h"
#include "DaxLogEx.h"

namespace {

// Keeps cached tracks consistent between memory, a database of rows and a track storage, and
// builds the URLs that serve them. Create makes the mutex, opens the database, loads its rows into
// m_pendingItems and then opens the track storage. KeepTrack moves each accepted row to m_items,
// and the rows left pending are deleted from the database. This order matters, because a track can
// be kept only if its row was read first. Afterwards UpsertCacheItem updates track, item and row
// together, while most lookups and the function calls run under m_mutex, and m_mutexStatus tells
// whether that mutex exists.
const DaxLogEx::Description kCacheStorageLogDescription = {"Velmora/Cloud/Cache/Storage", "DaxCloudCacheStorage", 0};
const DaxLogEx::Logger s_cacheStorageLog(kCacheStorageLogDescription);

// In these format strings %e takes a VelmoraError, not a floating-point number as in printf.
#define STORAGE_LOG(level, ...) DAXLOG(s_cacheStorageLog, level, __VA_ARGS__)

// Holds the mutex for a scope, so the many early returns below cannot leave it locked. The mutex
// is not recursive: a thread that already holds one of these must not create another on the same
// mutex.
class StorageLock {
 public:
  explicit StorageLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
  ~StorageLock() { pthread_mutex_unlock(m_mutex); }

 private:
  pthread_mutex_t* m_mutex;
};

}  // namespace

// m_mutexStatus is 0 only while m_mutex is initialised; -1 makes the methods that lock return
// DAXERR_NOT_AVAILABLE until Create has made it. The database receives this object so that it can
// ask for space through HandleNotEnoughSpace.
DaxCloudCacheStorage::DaxCloudCacheStorage()
    : m_mutexStatus(-1),
      m_database(this),
      m_registration(nullptr),
      m_openHandle(nullptr),
      m_callbackRegistry(nullptr),
      m_trackStorage(nullptr),
      m_heldTracks(nullptr),
      m_trackStorageQuota(0),
      m_evicting(false),
      m_evictingThread() {}

DaxCloudCacheStorage::~DaxCloudCacheStorage() { Teardown(); }

// Undoes Create in an order that matters: the registration and open handle go first, then the
// track storage is closed while the mutex still exists, since its callbacks lock it. Members may
// still be null here, because Create can stop at any step.
void DaxCloudCacheStorage::Teardown() {
  DaxSafeRelease(m_registration);
  DaxSafeRelease(m_openHandle);
  if (m_trackStorage) m_trackStorage->Close();
  DaxSafeRelease(m_callbackRegistry);
  m_database.Delete();
  if (m_mutexStatus == 0) {
    pthread_mutex_destroy(&m_mutex);
    // Back to -1 so that a second call cannot destroy the mutex twice.
    m_mutexStatus = -1;
  }
  DaxSafeRelease(m_trackStorage);
  m_pendingItems.Clear();
  m_items.Clear();
  m_trackIndex.reset();
}

// Runs the start-up steps in a fixed order and returns at the first error. What was already built
// stays in the members until Teardown frees it.
VelmoraError DaxCloudCacheStorage::Create(IDaxOptions* options, IDaxCloudCacheHeldTracks* held_tracks,
                                          const char* folder, uint32_t quota_mib) {
  STORAGE_LOG(DaxLogEx::LEVEL_INFO, "[0x%p]->Create(0x%p, %s, %u)", static_cast<void*>(this),
              static_cast<void*>(options), folder ? folder : "", quota_mib);
  if (!folder) return DAXERR_INVALID_ARG;
  // An existing mutex means an earlier call got at least this far, even if it failed in a later
  // step. Initialising a live mutex again would be undefined behaviour.
  if (m_mutexStatus == 0) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error allocating threading resouces: %e",
                static_cast<void*>(this), DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  pthread_mutexattr_t attributes;
  m_mutexStatus = pthread_mutexattr_init(&attributes);
  // With a normal mutex, a thread that locks it twice blocks itself forever. This is why
  // GetCacheItem expects its caller to hold the lock instead of taking it.
  if (m_mutexStatus == 0) m_mutexStatus = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  if (m_mutexStatus == 0) m_mutexStatus = pthread_mutex_init(&m_mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (m_mutexStatus != 0) {
    // Every pthread error code is folded into -1, the one value for "no mutex", so a later Create
    // may try again.
    m_mutexStatus = -1;
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error allocating threading resouces: %e",
                static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  DaxSafeRelease(m_callbackRegistry);
  VelmoraError err = IDaxCallbackRegistry::Create(&m_callbackRegistry);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating callback registry: %e",
                static_cast<void*>(this), err);
    return err;
  }
  if (quota_mib == 0) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Quota must be > 0", static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  uint64_t database_size = 0;
  err = InitDatabase(folder, options, &database_size);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() initalizing database failed: %e", static_cast<void*>(this),
                err);
    return err;
  }
  // Must come before InitStorage: KeepTrack looks tracks up in m_pendingItems and would refuse all
  // of them if the rows were not loaded yet.
  err = ReadDatabase();
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() reading database failed: %e", static_cast<void*>(this), err);
    return err;
  }
  // The cast comes before the multiplication because 32 bits would overflow from 4096 MiB on: 4096
  // * 1048576 is 2^32, which would wrap to 0.
  uint64_t quota_bytes = static_cast<uint64_t>(quota_mib) * 1048576u;
  // The database file counts against the same quota. With 100 MiB (104857600 bytes) and a
  // 4194304-byte file, the track storage gets 100663296 bytes. This test also keeps the unsigned
  // subtraction below from wrapping; equal sizes pass and leave 0.
  if (quota_bytes < database_size) {
    STORAGE_LOG(DaxLogEx::LEVEL_WARNING,
                "[0x%p]->Create() Quota is smaller than database file size. So delete database file.",
                static_cast<void*>(this));
    // The connection is closed before its file goes, and the file is made
    // anew: a connection left on an unlinked file would lose every later
    // row. The rows read are gone with it.
    err = m_database.Recreate(options);
    if (err) {
      STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() cannot delete database file.", static_cast<void*>(this));
      return DAXERR_UNEXPECTED;
    }
    // The rows no longer exist, so their items must go too. With nothing pending, KeepTrack
    // refuses every track it is asked about during this start-up.
    m_pendingItems.Clear();
    // The recreated file is counted as empty, so the track storage is given the whole quota.
    database_size = 0;
  }
  err = InitStorage(options, folder, quota_bytes - database_size);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error initializing storage: %e", static_cast<void*>(this),
                err);
    return err;
  }
  // Runs after the track storage has opened, when whatever is still pending has no kept track.
  // Running it earlier would delete the rows of good tracks.
  err = RemoveUncachedItemsFromDatabase();
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() removing uncached items from database failed: %e",
                static_cast<void*>(this), err);
    return err;
  }
  // Set only once everything else has succeeded, so it stays null after a failed first Create. The
  // pointer is borrowed: Teardown does not release it, so the caller keeps the object alive.
  m_heldTracks = held_tracks;
  return DAX_OK;
}

// Opens the database in folder and derives the VFS folder from it: "/data" gives
// "/data/cloudcache_vfs". The file size reported through file_size is what Create deducts from the
// quota.
VelmoraError DaxCloudCacheStorage::InitDatabase(const char* folder, IDaxOptions* options, uint64_t* file_size) {
  VelmoraError err = m_vfsFolder.format("%s/cloudcache_vfs", folder);
  if (!err) err = m_database.Create(folder, m_vfsFolder.c_str(), options, file_size);
  if (err)
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->InitStorage() Error creating database: %e", static_cast<void*>(this),
                err);
  return err;
}

// Creates and opens the track storage, registers this object as its provider, then fetches the
// track index that GetTrack and UpsertCacheItem work through. On an error the members set so far
// are kept for Teardown to release.
VelmoraError DaxCloudCacheStorage::InitStorage(IDaxOptions* options, const char* folder, uint64_t quota_bytes) {
  STORAGE_LOG(DaxLogEx::LEVEL_INFO, "[0x%p]->InitStorage(%s)", static_cast<void*>(this), folder);
  DaxSafeRelease(m_trackStorage);
  DaxClassIO io = {};
  io.options = options;
  void* out = nullptr;
  VelmoraError err =
      g_class_factory.Devices().Create(&out, folder, "DaxTrackStorage", IDaxTrackStorage::iid, io, 16384, nullptr);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->InitStorage() Error creating IDaxTrackStorage: %e",
                static_cast<void*>(this), err);
    return err;
  }
  m_trackStorage = static_cast<IDaxTrackStorage*>(out);
  DaxSafeRelease(m_openHandle);
  m_trackStorageQuota = quota_bytes;
  // Passes this object as the callback, so KeepTrack can be called from here on. The clean-up that
  // follows in Create relies on every stored track having been offered to KeepTrack by the time
  // InitStorage returns.
  err = m_trackStorage->Open(quota_bytes, static_cast<IDaxTrackStorageProviderCallback*>(this), &m_openHandle);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->InitStorage() Error opening IDaxTrackStorage: %e",
                static_cast<void*>(this), err);
    return err;
  }
  DaxString id, iid;
  err = id.assign(DaxCallbackRegistryIds::DaxTrackStorageProvider);
  if (!err) err = iid.assign(IDaxTrackStorageProviderCallback::iid);
  // The registration is held in m_registration, which Teardown releases before anything else.
  if (!err)
    err = m_callbackRegistry->Register(id, iid, static_cast<IDaxTrackStorageProvider*>(this), &m_registration);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->InitStorage() Error registring callback: %e",
                static_cast<void*>(this), err);
    return err;
  }
  void* view = nullptr;
  err = m_trackStorage->QueryInterface(&view, IDaxTrackStorageInternalComponentsProvider::iid);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->InitStorage() Error query TrackStorage components: %e",
                static_cast<void*>(this), err);
    return err;
  }
  IDaxTrackStorageInternalComponentsProvider* components = static_cast<IDaxTrackStorageInternalComponentsProvider*>(view);
  // GetComponents hands out two components; this one is not needed and its reference is dropped on
  // return.
  dax::shared_ptr<IDaxUnknown> second;
  err = components->GetComponents(&m_trackIndex, &second);
  // Released before the error check so that both outcomes give back the reference from
  // QueryInterface. The track index has its own reference.
  components->Release();
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->InitStorage() Error getting TrackStorage components: %e",
                static_cast<void*>(this), err);
    return err;
  }
  dax::shared_ptr<dax::trackstorage::Quota> quota;
  err = m_trackIndex->GetQuota(&quota);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "Error getting TrackStorage quota: %e", err);
    return err;
  }
  // The database is given the track index's own Quota object, so both work with the same one
  // instead of separate limits.
  err = m_database.SetQuota(quota);
  if (err) STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "Cannot set quota for a database: %e", err);
  return err;
}

// Loads every row as pending, not as live: an item reaches m_items only when KeepTrack confirms
// its track. Until then GetCacheItem does not find it.
VelmoraError DaxCloudCacheStorage::ReadDatabase() {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadDatabase()", static_cast<void*>(this));
  DaxArray<CacheItemRef> rows;
  VelmoraError err = m_database.GetAllItems(&rows);
  if (err) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadDatabase() Error getting items from database: %e",
                static_cast<void*>(this), err);
    return err;
  }
  for (uint32_t i = 0; i < rows.length(); ++i) {
    ItemMap::InsertResult r = m_pendingItems.FindOrInsert(rows[i]->uid, rows[i]);
    // FindOrInsert returns end() as its node when it could not insert, which is treated as out of
    // memory here and in the other callers.
    if (r.node == m_pendingItems.end()) {
      STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadDatabase() Error inserting item into storage: %e",
                  static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  STORAGE_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->ReadDatabase() found %zu items in DB", static_cast<void*>(this),
              static_cast<size_t>(m_pendingItems.size()));
  return DAX_OK;
}

// Answers whether a stored track may stay, and makes its pending item live when it may. A track
// without a row is refused, as is one whose row has expired; the expired row stays pending and is
// deleted by RemoveUncachedItemsFromDatabase.
bool DaxCloudCacheStorage::KeepTrack(const dax::basic_string& uid) {
  ItemMap::Node* node = m_pendingItems.Find(uid);
  if (node == m_pendingItems.end() || !node) return false;
  CacheItemRef item = node->value;
  uint64_t expires = item->expires;
  // An expiry of 0 means the item never expires. The comparison is strict: with expires 1000 the
  // track is kept at second 1000 and refused at 1001.
  if (expires != 0 && expires < DaxRealTimeSeconds()) return false;
  ItemMap::InsertResult r = m_items.FindOrInsert(item->uid, item);
  if (r.node == m_items.end()) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->KeepTrack(%s): Resource error", static_cast<void*>(this),
                uid.c_str());
    return false;
  }
  // Done only after the insert succeeded. An item left in m_pendingItems would lose its database
  // row in the clean-up although its track is kept.
  m_pendingItems.Erase(node);
  return true;
}

// Deletes the rows of all items that KeepTrack did not accept. The map is only walked, not
// changed, inside the loop, so stepping to the next node stays valid; it is emptied once every row
// is gone.
VelmoraError DaxCloudCacheStorage::RemoveUncachedItemsFromDatabase() {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->RemoveUncachedItemsFromDatabase()", static_cast<void*>(this));
  for (ItemMap::Node* n = m_pendingItems.begin(); n && n != m_pendingItems.end(); n = ItemMap::Next(n)) {
    VelmoraError err = m_database.RemoveItem(n->key.c_str());
    if (err) {
      STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->%s(): cannot delete item from database: %e",
                  static_cast<void*>(this), "RemoveUncachedItemsFromDatabase", err);
      return err;
    }
  }
  m_pendingItems.Clear();
  return DAX_OK;
}

// Searches live items only. The result is a shared reference to the stored item, not a copy, so
// its fields are still guarded by m_mutex after this returns.
VelmoraError DaxCloudCacheStorage::GetCacheItem(const DaxString& uid, CacheItemRef* out) {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetCacheItem(%s)", static_cast<void*>(this), uid.c_str());
  ItemMap::Node* node = m_items.Find(uid);
  if (!node || node == m_items.end()) return DAXERR_NOT_FOUND;
  *out = node->value;
  return DAX_OK;
}

// Gets or creates the track first, then updates the item and its row under the lock. On success
// *item refers to the object in m_items, which for a known uid is the older one and not the one
// passed in.
VelmoraError DaxCloudCacheStorage::UpsertCacheItem(CacheItemRef* item) {
  if (!item || !*item) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // A uid the track storage cannot name a track by (empty, or too long
  // for its folder) is the caller's bad argument, not a lack of memory.
  if ((*item)->uid.empty()) return DAXERR_INVALID_ARG;
  dax::shared_ptr<dax::trackstorage::Track> track;
  dax::basic_string key;
  // Done before the lock is taken, because the track storage's callbacks lock m_mutex themselves
  // and would block on it. A failed key copy counts as out of memory.
  VelmoraError made = !m_trackIndex ? DAXERR_NOT_AVAILABLE
                      : key.assign((*item)->uid) ? DAXERR_OUT_OF_MEMORY
                                                 : m_trackIndex->GetOrCreateTrack(key, &track);
  if (made || !track) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertCacheItem() Error inserting item into track-storage",
                static_cast<void*>(this));
    // Only a bad argument keeps its own code; every other failure, including an absent index or an
    // empty track, is reported as out of memory.
    return made == DAXERR_INVALID_ARG ? DAXERR_INVALID_ARG : DAXERR_OUT_OF_MEMORY;
  }
  StorageLock lock(&m_mutex);
  ItemMap::Node* node = m_items.Find((*item)->uid);
  bool inserted = false;
  if (node && node != m_items.end()) {
    // Changes the stored object in place, so references to it handed out earlier see the new
    // values too.
    VelmoraError err = node->value->UpdateFrom(**item);
    if (err) return err;
    *item = node->value;
  } else {
    ItemMap::InsertResult r = m_items.FindOrInsert((*item)->uid, *item);
    if (r.node == m_items.end()) {
      STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->UpsertCacheItem() Error inserting item into storage",
                  static_cast<void*>(this));
      return DAXERR_OUT_OF_MEMORY;
    }
    inserted = true;
  }
  (*item)->AttachTrack(track);
  VelmoraError err = m_database.UpsertItem(**item);
  // Only a fresh insert is rolled back. When writing the row of an existing item fails, the item
  // and its track stay and the caller just gets the error.
  if (err && inserted) {
    // A new item whose row could not be written (no room left, say) is
    // taken back with its track: the caller is told it failed, so the
    // items, the rows and the tracks must not name it either.
    STORAGE_LOG(DaxLogEx::LEVEL_WARNING, "[0x%p]->UpsertCacheItem() UID %s not stored: %e", static_cast<void*>(this),
                (*item)->uid.c_str(), err);
    DaxString uid;
    if (uid.assign((*item)->uid) == DAX_OK) DeleteTrack(uid, true);
  }
  return err;
}

// Chains its steps on err, so the first failure skips the rest, and out is swapped in only at the
// end: on an error it keeps its old value. The cache's own parameters go into the URL, the HTTP
// options into a separate text appended last.
VelmoraError DaxCloudCacheStorage::BuildCacheUrl(const DaxString& base_url, const DaxString& remote_url,
                                                 const DaxString& uid, const DaxString& client_id,
                                                 const DaxString& resource_id, bool cache_only, uint32_t url_mode,
                                                 const DaxString& user_id, const DaxString& service_id,
                                                 DaxString* out) {
  DaxString url, options, context;
  VelmoraError err = url.assign(base_url);
  if (!err) err = url.append_path("cache");
  if (!err) err = url.set_url_parameter("remoteurl", remote_url.c_str());
  if (!err) err = url.set_url_parameter("cacheuid", uid.c_str());
  if (!err) err = url.set_url_parameter("clientid", client_id.c_str());
  if (!err && !resource_id.empty()) err = url.set_url_parameter("resourceid", resource_id.c_str());
  if (!err && cache_only) err = url.set_url_parameter_uint("cacheonly", 1);
  // Modes 1 and 2 each add their own parameter; any other value adds none.
  if (!err && url_mode == 1) err = url.set_url_parameter_uint("rangerequest", 1);
  if (!err && url_mode == 2) err = url.set_url_parameter("type", "proxy");
  // User "42" and service "7" give the context id "42.7.cache".
  if (!err) err = context.format("%s.%s.cache", user_id.c_str(), service_id.c_str());
  if (!err) err = options.append_url_parameter("http-context-id", context.c_str());
  if (!err) err = options.append_url_parameter("http-header", "TE: trailers");
  int32_t marks = remote_url.find("??");
  if (!err && marks >= 0) {
    DaxString tail, mode;
    err = remote_url.substr(&tail, static_cast<uint32_t>(marks) + 1, remote_url.length());
    if (!err && tail.get_url_parameter("http-getinfo-mode", &mode) == DAX_OK && !mode.empty())
      err = options.append_url_parameter("http-getinfo-mode", mode.c_str());
  }
  if (!err && !options.empty()) {
    err = url.append("?");
    if (!err) err = url.append(options.c_str());
  }
  if (!err) out->swap(url);
  return err;
}

VelmoraError DaxCloudCacheStorage::GetItemCacheURL(const DaxString& uid, const DaxString& base_url,
                                                   const DaxString& remote_url, const DaxString& resource_id,
                                                   uint32_t url_mode, const DaxString& client_id, bool cache_only,
                                                   DaxString* out) {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetItemCacheURL(%s)", static_cast<void*>(this), uid.c_str());
  if (!out) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // Held until the URL is built, because remote may refer directly to a field of the stored item,
  // which another thread could otherwise change meanwhile.
  StorageLock lock(&m_mutex);
  CacheItemRef item;
  if (GetCacheItem(uid, &item) != DAX_OK) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->GetItemCacheURL() failed to get track item %s, %e",
                static_cast<void*>(this), uid.c_str(), DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }
  // A remote URL given by the caller wins; an empty one falls back to the stored URL.
  const DaxString& remote = remote_url.empty() ? item->remoteurl : remote_url;
  return BuildCacheUrl(base_url, remote, item->uid, client_id, resource_id, cache_only, url_mode, item->userid,
                       item->serviceid, out);
}

VelmoraError DaxCloudCacheStorage::GetItemCacheInfo(const DaxString& uid, DaxString* remote_url,
                                                    DaxString* player_params, DaxString* cache_info,
                                                    DaxString* options) {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetItemCacheInfo(%s)", static_cast<void*>(this), uid.c_str());
  if (!remote_url || !player_params || !cache_info || !options) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  StorageLock lock(&m_mutex);
  CacheItemRef item;
  if (GetCacheItem(uid, &item) != DAX_OK) {
    STORAGE_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->GetItemCacheInfo() failed to get track item %s, %e",
                static_cast<void*>(this), uid.c_str(), DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }
  // The outputs are filled one after another, so after an error some may already hold new values
  // and should not be used.
  VelmoraError err = remote_url->assign(item->remoteurl);
  if (!err) err = player_params->assign(item->playerparams);
  if (!err) err = options->assign(item->options);
  if (!err) err = item->CacheInfoText(cache_info);
  return err;
}

VelmoraError DaxCloudCacheStorage::GetFunction(const DaxString& uid, const DaxString& function_id,
                                               const DaxString& input, DaxArray<uint8_t>* output) {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetFunction(%s, %s)", static_cast<void*>(this), uid.c_str(),
              function_id.c_str());
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // Taken before the call into the database, which follows the class's lock order of m_mutex first
  // and the database's mutex second.
  StorageLock lock(&m_mutex);
  return m_database.GetFunction(uid.c_str(), function_id.c_str(), input.c_str(), output);
}

VelmoraError DaxCloudCacheStorage::UpsertFunction(const DaxString& uid, const DaxString& function_id,
                                                  const DaxString& input, const DaxArray<uint8_t>& output) {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->UpsertFunction(%s, %s)", static_cast<void*>(this), uid.c_str(),
              function_id.c_str());
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  StorageLock lock(&m_mutex);
  return m_database.UpsertFunction(uid.c_str(), function_id.c_str(), input.c_str(), output);
}

// Folds every failure, from a missing index to an unknown uid, into an empty reference, so callers
// must test the result before using it.
dax::shared_ptr<dax::trackstorage::Track> DaxCloudCacheStorage::GetTrack(const DaxString& uid, bool create) {
  dax::shared_ptr<dax::trackstorage::Track> track;
  dax::basic_string key;
  if (!m_trackIndex || key.assign(uid) != DAX_OK) return track;
  VelmoraError err = create ? m_trackIndex->GetOrCreateTrack(key, &track) : m_trackIndex->GetTrack(key, &track);
  if (err) track.reset();
  return track;
}

// *out must be null or an owned reference on entry, since it is released. Without a track storage
// it becomes null and the call still succeeds.
VelmoraError DaxCloudCacheStorage::GetTrackStorage(IDaxTrackStorage** out) {
  if (!out) return DAXERR_INVALID_ARG;
  // The new reference is taken before the old one is released: if *out already holds this same
  // storage, the count cannot drop to zero in between.
  if (m_trackStorage) m_trackStorage->AddRef();
  DaxSafeRelease(*out);
  *out = m_trackStorage;
  return DAX_OK;
}

VelmoraError DaxCloudCacheStorage::SubscribeNotifier(IDaxCloudCacheStorageNotifier* notifier,
                                                     IDaxUnknown** subscription) {
  STORAGE_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->SubscribeNotifier(0x%p)", static_cast<void*>(this),
              static_cast<void*>(notifier));
  if (!m_trackStorage) return DAXERR_NOT_CONNECTED;
  return m_trackStorage->Subscribe(notifier, subscription);
}

// Closes without releasing, so m_trackStorage stays set and Teardown closes it again later. Having
// no storage counts as success.
VelmoraError DaxCloudCacheStorage::CloseTrackStorage() { return m_trackStorage ? m_trackStorage->Close() : DAX_OK; }

// Appends to what out already holds. The uids are copied under the lock, so the caller can go
// through them without holding it; after an out-of-memory error the list is incomplete and its
// last entry may be empty.
VelmoraError DaxCloudCacheStorage::ListItems(DaxArray<DaxString>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  StorageLock lock(&m_mutex);
  for (ItemMap::Node* n = m_items.begin(); n && n != m_items.end(); n = ItemMap::Next(n)) {
    uint32_t at = out->length();
    if (out->resize(at + 1) != DAX_OK || (*out)[at].assign(n->key) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}
