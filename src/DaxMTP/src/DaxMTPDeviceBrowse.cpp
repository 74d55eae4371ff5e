// The MTP device object's browsing: listing the device, a storage, a folder
// or a playlist into a metapool, describing single items, VFS types, path
// resolution and the per-requester handle cache.
#include <new>

#include "DaxMTPDevice.h"
#include "DaxMTPDeviceLog.h"
#include "DaxMTPMutexLock.h"
#include "DaxMetaNames.h"

namespace {

// Every operation made in this file carries this priority, so counting, listing and property reads
// of browsing rank alike.
constexpr int32_t kMtpBrowsePriority = 10;
constexpr uint16_t kMtpBrowseSamsungVendor = 0x04E8;

// Ends the transaction on every path.
class MtpBrowseTrx {
 public:
  // The index stays at -1 until Begin has run, which tells the destructor that there is nothing to
  // end.
  explicit MtpBrowseTrx(DaxMTPTransactions* table) : m_table(table), m_index(-1) {}
  ~MtpBrowseTrx() {
    // The transaction table is guarded by the device mutex, so an object of this class has to be
    // created and destroyed while that mutex is held. The callers do so by taking the lock in the
    // public entry point, one level further out.
    if (m_index >= 0) m_table->EndTrx(m_index);
  }
  // A copy would carry the same index, and the transaction would then be ended twice.
  MtpBrowseTrx(const MtpBrowseTrx&) = delete;
  MtpBrowseTrx& operator=(const MtpBrowseTrx&) = delete;
  VelmoraError Begin() { return m_table->BeginTrx(&m_index); }
  int32_t index() const { return m_index; }

 private:
  DaxMTPTransactions* m_table;
  int32_t m_index;
};

// The components of a named path, split at runs of "/"; owns them.
class MtpBrowsePath {
 public:
  ~MtpBrowsePath() {
    for (uint32_t i = 0; i < parts.length(); ++i) delete parts[i];
  }
  // Appends one string per component and drops empty ones: "/Music//a.mp3/" gives "Music" and
  // "a.mp3", and "/" gives none. The path must not be null. After a failure the parts appended so
  // far stay in the array and are freed by the destructor.
  VelmoraError Split(const char* path) {
    const char* p = path;
    while (*p) {
      while (*p == '/') ++p;
      const char* start = p;
      while (*p && *p != '/') ++p;
      // Reached when the text ends in slashes: the skip above has run to the terminator, and
      // without this exit an empty component would be appended.
      if (p == start) break;
      DaxString* part = new (std::nothrow) DaxString;
      if (!part) return DAXERR_OUT_OF_MEMORY;
      // Until the array has accepted the pointer nobody else owns the part, so it is deleted here
      // on failure; afterwards the destructor frees it.
      if (part->append(start, static_cast<size_t>(p - start)) != DAX_OK || parts.append(part) != DAX_OK) {
        delete part;
        return DAXERR_OUT_OF_MEMORY;
      }
    }
    return DAX_OK;
  }
  DaxArray<DaxString*> parts;
};

// These two errors concern the whole request and end it. Callers treat other errors as belonging
// to a single object or a single optional step, and mostly carry on.
bool MtpBrowseIsStop(VelmoraError e) { return e == DAXERR_CANCELLED || e == DAXERR_NOT_CONNECTED; }

// The fallback stands in whenever the parameter cannot be read as a number, so callers never see
// an error from a missing one.
uint32_t MtpBrowseUrlUint(const DaxString& url, const char* key, uint32_t fallback) {
  uint32_t value = 0;
  return url.get_url_parameter_uint(key, &value) == DAX_OK ? value : fallback;
}

bool MtpBrowseKnownScheme(const DaxString& url) {
  return url.cmpn("mtp://", 6) == 0 || url.cmpn("mtpplaylist://", 14) == 0 || url.cmpn("mtpfile://", 10) == 0 ||
         url.cmpn("mtpzombie://", 12) == 0;
}

}  // namespace

// -- types ----------------------------------------------------------------------

bool DaxMTPDevice::MetadataMode(const DaxString& url) const {
  // What the device can do outranks what is asked for: with metadata=1 in the URL the answer is
  // still false when native metadata is unavailable or the Samsung command has been sent. Only
  // after that does the URL parameter win over the configured option, so metadata=0 switches the
  // mode off for one request even when the option is on.
  if (!m_nativeMetadata || m_samsungNoMetadata) return false;
  DaxString value;
  if (url.get_url_parameter("metadata", &value) == DAX_OK) return value.atoi() != 0;
  return m_nativeMetadataOption;
}

// Works from the URL and the device flags alone, without traffic, but the result depends on
// MetadataMode and so can change once m_samsungNoMetadata is set. The mutex must be held.
VelmoraError DaxMTPDevice::GetVfsTypeImpl(const DaxString& url, uint32_t* type) const {
  DaxString storage;
  // Without a storage id the URL can only mean the device itself, so its scheme is not looked at.
  if (url.get_url_parameter("mtp_storid", &storage) != DAX_OK) {
    *type = kRootType;
    return DAX_OK;
  }
  uint32_t t = MtpBrowseKnownScheme(url)
                   ? DaxMTPHelper::GetVFSType(DaxMTPHelper::GetMTPItemType(url), MetadataMode(url), m_objectEvents)
                   : 0;
  // Zero serves as "no type" both for an unknown scheme and for a combination the helper has no
  // type for, and *type is left untouched then.
  if (t == 0) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to get vfs-type of %s", url.c_str());
    return DAXERR_INVALID_ARG;
  }
  *type = t;
  return DAX_OK;
}

VelmoraError DaxMTPDevice::GetTypeEx(const char* url, void* requester, uint32_t* type) {
  (void)requester;
  if (!url || !type) return DAXERR_INVALID_ARG;
  // The mutex may be locked only if its creation succeeded, which is what status 0 records. This
  // check therefore has to come before the lock here and in the other entry points.
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxString text;
  if (text.assign(url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  DaxMTPMutexLock lock(&m_mutex);
  // The state is read under the mutex, since the device may have been closed while this call was
  // waiting for it.
  if (!Usable()) return DAXERR_NOT_CONNECTED;
  VelmoraError e = GetVfsTypeImpl(text, type);
  if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_ERROR, "GetVfsTypeImpl(%s) failed: %e", url, e);
  return e;
}

// -- browse -------------------------------------------------------------------------

VelmoraError DaxMTPDevice::SetIndexAndCountToPool(IDaxPool* pool, uint32_t index, uint32_t count, uint32_t total) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "SetIndexAndCountToPool(index: %u, count:%u, total:%u)", index, count, total);
  // An empty result reports the total as its index instead of the requested start, and never 0.
  // Start 50 in a folder of 12 gives index 12, count 0, total 12; an empty folder gives index 1.
  // With a count above 0 the start is passed through, for example 3.
  uint32_t first = count != 0 ? index : total;
  if (first == 0) first = 1;
  VelmoraError e = pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, first);
  if (e == DAX_OK) e = pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, count);
  if (e == DAX_OK) e = pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, total);
  return e;
}

// Parses the URL before taking the lock, since that needs no device state, then picks the listing:
// no storage id lists the storages, anything else lists a folder or playlist. The handle result is
// optional for the caller and is replaced by a local dummy.
VelmoraError DaxMTPDevice::BrowseEx(const char* url, void* requester, IDaxPool* pool, uint32_t* handle) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "BrowseEx(%s, %p)", url ? url : "", requester);
  if (!url || !pool) return DAXERR_INVALID_ARG;
  DaxString text;
  if (text.assign(url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  uint32_t storage = 0, object = 0, lmt = 0;
  bool notExists = false, zombie = false;
  DaxString np;
  VelmoraError e = DaxMTPHelper::ParseUrl(text, &storage, &object, &notExists, &zombie, &np, &lmt);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to parse the %s to get the storage-id and object-handle", url);
    return e;
  }
  // The URL itself can mark its object as gone, in which case the device need not be asked.
  if (notExists || zombie) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "The path does not exist: %s", url);
    return DAXERR_NOT_FOUND;
  }
  DaxString mm;
  bool isMM = text.get_url_parameter("mmpass", &mm) == DAX_OK;
  Range range;
  // Index and count treat 0 like a missing parameter: index 0 becomes 1, as items are counted from
  // 1, and count 0 becomes 0xFFFFFFFF, meaning all. A URL with neither lists everything.
  range.start = MtpBrowseUrlUint(text, "index", 0);
  if (range.start == 0) range.start = 1;
  range.count = MtpBrowseUrlUint(text, "count", 0);
  if (range.count == 0) range.count = 0xFFFFFFFF;
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxMTPMutexLock lock(&m_mutex);
  if (!Usable()) return DAXERR_NOT_CONNECTED;
  bool mdComplete = MetadataMode(text);
  if (storage == 0) return BrowseStorages(range, requester, pool);
  uint32_t ignored = 0;
  return BrowseFolder(storage, object, requester, isMM, mdComplete, np, text,
                      DaxMTPHelper::GetMTPItemType(text) == DAX_MTP_ITEM_PLAYLIST, range, pool,
                      handle ? handle : &ignored);
}

// Storage 0xFFFFFFFF counts over all storages, and the two zeros apply no filter by format or
// parent. The requester is null because the count is the device's own bookkeeping, not a result
// the caller asked for.
VelmoraError DaxMTPDevice::RetrieveNumObjects(int32_t trx, uint32_t storage, uint32_t* count) {
  return ExecuteOp(trx, DaxMTPOps::CreateGetNumObjects(trx, nullptr, m_shortTimeoutMs, kMtpBrowsePriority, storage, 0,
                                                       0, count));
}

VelmoraError DaxMTPDevice::BrowseStorages(const Range& range, void* requester, IDaxPool* pool) {
  MtpBrowseTrx trx(m_pTransactions);
  VelmoraError e = trx.Begin();
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to start transaction");
    return e;
  }
  // Counting comes first because the device's metadata, written next, includes m_totalObjects when
  // m_canNumObjects is set. A failed count clears the flag beforehand, so no stale total is
  // written.
  if (m_canNumObjects) {
    uint32_t total = 0;
    e = RetrieveNumObjects(trx.index(), 0xFFFFFFFF, &total);
    if (e == DAX_OK) {
      m_totalObjects = total;
    } else {
      MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "RetrieveNumObjects() failed: %e", e);
      // A cancelled request or a lost link says nothing about the device's ability to count, so it
      // must leave before the flag is cleared.
      if (MtpBrowseIsStop(e)) return e;
      m_canNumObjects = false;  // for good: the device cannot count
    }
  }
  // Pool item 0 describes the listed thing itself, here the device; its storages follow as items
  // numbered from 1.
  if ((e = CreateMetadataOfDeviceExceptPath(0, pool)) != DAX_OK) return e;
  DaxMTPIdArray ids;
  e = ExecuteOp(trx.index(), DaxMTPOps::CreateGetStorageIDs(trx.index(), requester, m_shortTimeoutMs,
                                                             kMtpBrowsePriority, &ids));
  if (MtpBrowseIsStop(e)) return e;
  // A device that could not say its storages has not said it has none: an
  // empty listing with success would show a phone without storage.
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "GetStorageIDs failed: %e", e);
    return e;
  }
  // Waiting for the operation released the mutex, so the device may have been closed meanwhile
  // even though the ids arrived.
  if (m_state != eConnected) return DAXERR_NOT_CONNECTED;
  uint32_t total = ids.length();
  // Also catches a device without storages, since the start is at least 1. The subtraction below
  // relies on it: with a start beyond the total plus 1 the unsigned result would wrap.
  if (range.start > total) return SetIndexAndCountToPool(pool, range.start, 0, total);
  // With 5 storages, start 4 and count 0xFFFFFFFF, two are left and two selected: ids[3] and
  // ids[4], written as pool items 4 and 5. Comparing the count with what is left, rather than
  // adding it to the start, keeps the "all" value from overflowing.
  uint32_t left = total - range.start + 1;
  uint32_t selected = range.count < left ? range.count : left;
  for (uint32_t i = 0; i < selected; ++i) {
    uint32_t id = ids[range.start - 1 + i];
    DaxMTPOpRef op = DaxMTPOps::CreateGetStorageInfo(trx.index(), requester, m_shortTimeoutMs, kMtpBrowsePriority, id,
                                                     m_url.c_str(), range.start + i, m_objectEvents, pool);
    // Leaves the loop instead of the method, because operations already posted were given the pool
    // and must still be waited for below.
    if (!op) {
      MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to start the GetStorageInfo-OP => interrupt");
      break;
    }
    PostBatchOp(trx.index(), op);
  }
  uint32_t counted = 0;
  VelmoraError stopping = DAX_OK;
  // The operations were posted together and are collected here in one wait. It reports how many
  // results counted and the first cancellation or disconnection; only the latter makes the listing
  // fail.
  e = WaitBatch(trx.index(), &counted, &stopping);
  if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_WARNING, "WaitForTrx failed: %e", e);
  if (m_state != eConnected) return DAXERR_NOT_CONNECTED;
  if (stopping != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Some GetStorageInfo failed: %e", stopping);
    return stopping;
  }
  // The result is dropped on purpose: a refused vendor command does not spoil a storage listing
  // that is already in the pool.
  if (m_usbVendorId == kMtpBrowseSamsungVendor) InitializeSamsungDevices(trx.index());
  // Totals are added after the storage infos, one exchange per storage. A storage that cannot be
  // counted merely goes without its total; the flag stays set, unlike after the failed overall
  // count above.
  if (m_canNumObjects) {
    for (uint32_t i = 0; i < selected; ++i) {
      uint32_t id = ids[range.start - 1 + i];
      uint32_t count = 0;
      e = RetrieveNumObjects(trx.index(), id, &count);
      if (e != DAX_OK) {
        MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "RetrieveNumObjects(%u, %d) failed: %e", id, 0, e);
        if (MtpBrowseIsStop(e)) return e;
        continue;
      }
      e = pool->AddUint32(DAXMETANAME_VFS_TOTAL_OBJECTS, range.start + i, count);
      if (e != DAX_OK) {
        MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TOTAL_OBJECTS: %e", e);
        return e;
      }
    }
  }
  // The count reported is that of the results that came in, not the number selected, so it can be
  // lower than what was asked for.
  return SetIndexAndCountToPool(pool, range.start, counted, total);
}

// Lists in three steps: find the folder's handle, fetch all child handles, then describe just the
// children in the range. *outHandle is written only when the handle had to be resolved from the
// named path; a handle that came with the URL is not echoed back.
VelmoraError DaxMTPDevice::BrowseFolder(uint32_t storage, uint32_t handle, void* requester, bool isMM,
                                        bool mdComplete, const DaxString& namedPath, const DaxString& url,
                                        bool playlist, const Range& range, IDaxPool* pool, uint32_t* outHandle) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "BrowseFolder(%u, %u, %p, isMM: %d, md_complete: %d, %s, %d, range(%u,%u))", storage,
           handle, requester, isMM, mdComplete, namedPath.c_str(), playlist, range.start, range.count);
  MtpBrowseTrx trx(m_pTransactions);
  VelmoraError e = trx.Begin();
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to start transaction");
    return e;
  }
  // With neither a handle nor a path the handle stays 0, which the next steps take as the root of
  // the storage.
  if (handle == 0 && !namedPath.empty()) {
    if ((e = ResolvePath(trx.index(), requester, storage, namedPath, url, &handle)) != DAX_OK) return e;
    *outHandle = handle;
  }
  DaxMTPIdArray children;
  e = RetrieveChildHandles(trx.index(), requester, storage, handle, playlist, &children);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "RetrieveChildHandle(%d, %p, %u, %u) failed: %e", trx.index(), requester, storage,
             handle, e);
    return e;
  }
  if (m_state != eConnected) return DAXERR_NOT_CONNECTED;
  // The complete list is recorded, not merely the requested range, and a root given as 0 is
  // recorded under kDaxMTPRootHandle so that both forms name the same folder.
  RecordChildren(storage, handle == 0 ? kDaxMTPRootHandle : handle, children);
  uint32_t total = children.length();
  uint32_t selected = 0;
  // A start beyond the end selects nothing and is not an error. With 10 children, start 8 and
  // count 5, three are left, so three are selected, beginning at children[7].
  if (range.start <= total) {
    uint32_t left = total - range.start + 1;
    selected = range.count < left ? range.count : left;
  }
  // Points into children, which must stay unchanged until the operations have been created. It is
  // null for an empty selection, and the two methods below do not touch it when the count is 0.
  const uint32_t* first = selected ? children.data() + range.start - 1 : nullptr;
  const char* folder = namedPath.c_str();
  // The property list is used if the device has it, except for an mmpass request that does not
  // want full metadata. That one, and devices without the operation, get the plain object info
  // plus a second round for the optional properties.
  if (m_canPropList && (!isMM || mdComplete)) {
    e = RetrieveObjectProps(trx.index(), requester, folder, range.start, total, first, selected, mdComplete, pool);
    if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_ERROR, "RetrieveObjectProps() failed: %e", e);
  } else {
    e = RetrieveObjectInfos(trx.index(), requester, folder, range.start, total, first, selected, true, pool);
    if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_ERROR, "RetrieveObjectInfos() failed: %e", e);
  }
  return e;
}

VelmoraError DaxMTPDevice::RetrieveChildHandles(int32_t trx, void* requester, uint32_t storage, uint32_t parent,
                                                bool playlist, DaxMTPIdArray* out) {
  // An attached requester keeps the handles of the one parent it listed last, so paging through a
  // folder asks the device once. A requester that is not attached has no record: it asks each time
  // and nothing is stored for it.
  AttachedVfs* record = FindAttached(requester);
  if (record && record->cacheValid && record->cacheParent == parent)
    return out->append(record->cacheHandles.data(), record->cacheHandles.length());
  if (!m_pMTPLink->IsRunning()) return DAXERR_NOT_CONNECTED;
  // The children of a playlist are the objects it refers to, not objects stored below it, hence
  // the other operation. Both fill out directly and use the long time-out, as one answer carries
  // the whole listing.
  DaxMTPOpRef op = playlist ? DaxMTPOps::CreateGetObjectReferences(trx, requester, m_longTimeoutMs,
                                                                   kMtpBrowsePriority, parent, out)
                            : DaxMTPOps::CreateGetObjectHandles(trx, requester, m_longTimeoutMs, kMtpBrowsePriority,
                                                                storage, 0, parent == 0 ? kDaxMTPRootHandle : parent,
                                                                out);
  VelmoraError e = ExecuteOp(trx, op);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to %s(): %e", op ? op->GetName() : "create the operation", e);
    return e;
  }
  // The record may have gone while the listing was waited for.
  record = FindAttached(requester);
  if (record) {
    // The record is invalidated before it is refilled, so if the copy runs out of memory it is
    // ignored rather than pairing the old parent with missing handles. The listing itself still
    // succeeds.
    record->cacheValid = false;
    record->cacheHandles.resize(0);
    if (record->cacheHandles.append(out->data(), out->length()) == DAX_OK) {
      record->cacheParent = parent;
      record->cacheValid = true;
    }
  }
  return DAX_OK;
}

VelmoraError DaxMTPDevice::RetrieveObjectInfos(int32_t trx, void* requester, const char* folderPath, uint32_t start,
                                               uint32_t total, const uint32_t* handles, uint32_t count, bool optional,
                                               IDaxPool* pool) {
  // Still writes index, count and total, so the caller can tell an empty page from a failed one.
  // The handles may be null here.
  if (count == 0) return SetIndexAndCountToPool(pool, start, 0, total);
  // Posts one operation per handle without waiting in between, and collects them in a single wait
  // below. Pool items are numbered by position in the whole folder: start 8 with three handles
  // fills items 8, 9 and 10.
  for (uint32_t i = 0; i < count && m_pMTPLink->IsRunning(); ++i) {
    DaxMTPOpRef op = DaxMTPOps::CreateGetObjectInfo(trx, requester, m_shortTimeoutMs, kMtpBrowsePriority,
                                                    m_url.c_str(), folderPath, start + i, handles[i], m_canReferences,
                                                    m_objectEvents, pool, nullptr);
    if (!op) {
      MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to create GetObjectInfoOp for %u => break", handles[i]);
      break;
    }
    VelmoraError e = PostBatchOp(trx, op);
    if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to execute GetObjectInfo for %u: %e", handles[i], e);
  }
  uint32_t counted = 0;
  VelmoraError stopping = DAX_OK;
  // Has to run even when the loop ended early, because the operations posted so far write to the
  // pool. A cancellation or disconnection comes back through stopping and ends the listing; other
  // failures do not.
  WaitBatch(trx, &counted, &stopping);
  if (stopping != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Some GetObjectInfo failed with: %e", stopping);
    return stopping;
  }
  VelmoraError e = SetIndexAndCountToPool(pool, start, counted, total);
  // Needs the types and paths the finished operations have put into the pool, so it must follow
  // the wait. Its result is ignored, since the extras must not turn a good listing into a failure.
  if (e == DAX_OK && optional && counted) RetrieveOptionalProperties(trx, requester, start, start + counted - 1, pool);
  return e;
}

// Follows the same post-then-wait scheme as RetrieveObjectInfos, but asks for each object's
// properties in one list, so there is no second round for optional ones.
VelmoraError DaxMTPDevice::RetrieveObjectProps(int32_t trx, void* requester, const char* folderPath, uint32_t start,
                                               uint32_t total, const uint32_t* handles, uint32_t count,
                                               bool mdComplete, IDaxPool* pool) {
  if (count == 0) return SetIndexAndCountToPool(pool, start, 0, total);
  for (uint32_t i = 0; i < count && m_pMTPLink->IsRunning(); ++i) {
    // The device passes itself as the property descriptor cache. Its Get and Update are called on
    // the link's command thread and take m_cacheMutex, not the device mutex held here.
    DaxMTPOpRef op = DaxMTPOps::CreateGetObjectPropList(trx, requester, m_shortTimeoutMs, kMtpBrowsePriority, this,
                                                        m_url.c_str(), folderPath, start + i, handles[i], mdComplete,
                                                        m_canReferences, m_objectEvents, pool);
    if (!op) {
      MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to create CreateGetObjectPropList for %u => break", handles[i]);
      break;
    }
    VelmoraError e = PostBatchOp(trx, op);
    if (e != DAX_OK)
      MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to post CreateGetObjectPropList for %u: %e", handles[i], e);
  }
  uint32_t counted = 0;
  VelmoraError stopping = DAX_OK;
  WaitBatch(trx, &counted, &stopping);
  if (stopping != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Some GetObjectPropList failed with: %e", stopping);
    return stopping;
  }
  return SetIndexAndCountToPool(pool, start, counted, total);
}

// Completes items that are already in the pool. It reads each item's type and path back, takes the
// object handle from the path and posts the property reads the device supports. Items lacking a
// type or a usable path are skipped, and the answer is 0 in every case.
VelmoraError DaxMTPDevice::RetrieveOptionalProperties(int32_t trx, void* requester, uint32_t first, uint32_t last,
                                                      IDaxPool* pool) {
  for (uint32_t item = first; item <= last && m_pMTPLink->IsRunning(); ++item) {
    uint32_t type = 0;
    if (pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, item, &type) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "failed to read vfs_type");
      continue;
    }
    DaxString path;
    if (pool->GetString(DAXMETANAME_VFS_PATH, 0, item, &path) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "failed to read path");
      continue;
    }
    uint32_t storage = 0, handle = 0, lmt = 0;
    bool notExists = false, zombie = false;
    DaxString np;
    if (DaxMTPHelper::ParseUrl(path, &storage, &handle, &notExists, &zombie, &np, &lmt) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "invalid path %s", path.c_str());
      continue;
    }
    if (notExists || zombie) {
      MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "path does not exist: %s", path.c_str());
      continue;
    }
    // Asked for every item, whereas the size and PUOID reads below are limited to types with bit 0
    // set.
    if (m_hasPropHidden) {
      DaxMTPOpRef op = DaxMTPOps::CreateGetPropHidden(trx, requester, m_shortTimeoutMs, kMtpBrowsePriority, handle,
                                                      item, pool);
      if (!op) {
        MTPD_LOG(DaxLogEx::LEVEL_ERROR, "CreateGetPropHidden() returned NULL");
        break;
      }
      VelmoraError e = PostBatchOp(trx, op);
      if (e != DAX_OK) {
        MTPD_LOG(DaxLogEx::LEVEL_ERROR, "PostOp() failed with %e", e);
        break;
      }
    }
    if (!(type & 1)) continue;
    uint64_t size = 0;
    // The object info has only 32 bits for the size, and 0xFFFFFFFF there means that the real size
    // does not fit. A file of 5 GB is reported as 4294967295, so the 64-bit size property is
    // fetched for it; smaller files cost no extra exchange.
    if (m_hasPropObjectSize && pool->GetUint64(DAXMETANAME_VFS_SIZE, 0, item, &size) == DAX_OK && size == 0xFFFFFFFF) {
      DaxMTPOpRef op = DaxMTPOps::CreateGetPropObjectSize(trx, requester, m_shortTimeoutMs, kMtpBrowsePriority,
                                                          handle, item, pool);
      if (!op) {
        MTPD_LOG(DaxLogEx::LEVEL_ERROR, "CreateGetPropObjectSize() returned NULL");
        break;
      }
      VelmoraError e = PostBatchOp(trx, op);
      if (e != DAX_OK) {
        MTPD_LOG(DaxLogEx::LEVEL_ERROR, "PostOp() failed with %e", e);
        // Ends the loop over the items, not the method, so the reads posted before are still
        // waited for.
        break;
      }
    }
    if (m_hasPropPUOID) {
      DaxMTPOpRef op = DaxMTPOps::CreateGetPropPUOID(trx, requester, m_shortTimeoutMs, kMtpBrowsePriority, handle,
                                                     item, pool);
      if (!op) {
        MTPD_LOG(DaxLogEx::LEVEL_ERROR, "CreateGetPropPUOID() returned NULL");
        break;
      }
      PostBatchOp(trx, op);
    }
  }
  uint32_t counted = 0;
  VelmoraError stopping = DAX_OK;
  // The wait is needed because the posted reads still write to the pool. Neither counted nor
  // stopping is used: a missing optional property is no error.
  WaitBatch(trx, &counted, &stopping);
  return DAX_OK;
}

// -- single items -------------------------------------------------------------------

VelmoraError DaxMTPDevice::CreateMetadataOfDeviceExceptPath(uint32_t item, IDaxPool* pool) {
  // Sends nothing to the device: all values were stored earlier, by the opening exchange or the
  // last count. The path is left to the caller, and GetFileInfoImpl adds it beforehand.
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "CreateMetadataOfDeviceExceptPath(%u)", item);
  // The serial from USB is preferred to the one in the DeviceInfo. The entry is added even if both
  // are empty.
  const char* uuid = !m_usbSerial.empty() ? m_usbSerial.c_str() : m_deviceInfo.serialNumber.c_str();
  VelmoraError e = pool->AddString(DAXMETANAME_VFS_UUID, item, uuid);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_UUID: %e", e);
    return e;
  }
  // The first text that is not empty wins: USB product, model, USB serial, then the DeviceInfo
  // serial. A device with no product string but a model is thus named by its model.
  const char* name = !m_usbProduct.empty()                ? m_usbProduct.c_str()
                     : !m_deviceInfo.model.empty()        ? m_deviceInfo.model.c_str()
                     : !m_usbSerial.empty()               ? m_usbSerial.c_str()
                                                          : m_deviceInfo.serialNumber.c_str();
  if ((e = pool->AddString(DAXMETANAME_VFS_NAME, item, name)) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_NAME: %e", e);
    return e;
  }
  if ((e = pool->AddUint32(DAXMETANAME_VFS_TYPE, item, kRootType)) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TYPE: %e", e);
    return e;
  }
  // Unlike the name, the title is left out altogether when there is neither a friendly name nor a
  // model.
  const DaxString& title = !m_friendlyName.empty() ? m_friendlyName : m_deviceInfo.model;
  if (!title.empty() && (e = pool->AddString(DAXMETANAME_TITLE, item, title.c_str())) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TITLE: %e", e);
    return e;
  }
  if (!m_deviceInfo.deviceVersion.empty() &&
      (e = pool->AddString(DAXMETANAME_DEVICE_VERSION, item, m_deviceInfo.deviceVersion.c_str())) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add DEVICE_VERSION: %e", e);
    return e;
  }
  if ((e = pool->AddUint32(DAXMETANAME_VFS_TIME, item, m_changeTime)) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TIME: %e", e);
    return e;
  }
  if (m_canNumObjects && (e = pool->AddUint32(DAXMETANAME_VFS_TOTAL_OBJECTS, item, m_totalObjects)) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TOTAL_OBJECTS: %e", e);
    return e;
  }
  if (!m_deviceInfo.model.empty() &&
      (e = pool->AddString(DAXMETANAME_DEVICE_MODEL, item, m_deviceInfo.model.c_str())) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add DEVICE_MODEL: %e", e);
    return e;
  }
  return DAX_OK;
}

VelmoraError DaxMTPDevice::GetFileInfo(const char* url, void* requester, IDaxPool* pool, uint32_t* handle) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "GetFileInfo(%s)", url ? url : "");
  if (!url || !pool) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxString text;
  if (text.assign(url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  DaxMTPMutexLock lock(&m_mutex);
  if (!Usable()) return DAXERR_NOT_CONNECTED;
  uint32_t ignored = 0;
  return GetFileInfoImpl(text, requester, pool, handle ? handle : &ignored);
}

// Sorts the URL into device, storage or object. No storage id means the device, the root handle
// means the storage, and anything else goes to GetObjectInfoImpl, including handle 0, which is
// resolved there from the named path. The mutex must be held.
VelmoraError DaxMTPDevice::GetFileInfoImpl(const DaxString& url, void* requester, IDaxPool* pool,
                                           uint32_t* outHandle) {
  uint32_t storage = 0, handle = 0, lmt = 0;
  bool notExists = false, zombie = false;
  DaxString np;
  VelmoraError e = DaxMTPHelper::ParseUrl(url, &storage, &handle, &notExists, &zombie, &np, &lmt);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to parse the URL %s", url.c_str());
    return e;
  }
  if (notExists || zombie) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "The path does not exist: %s", url.c_str());
    return DAXERR_NOT_FOUND;
  }
  if (storage == 0) {
    e = pool->AddString(DAXMETANAME_VFS_PATH, 0, url.c_str());
    if (e != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_PATH: %e", e);
      return e;
    }
    e = CreateMetadataOfDeviceExceptPath(0, pool);
    if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_ERROR, "CreateMetadataOfDeviceExceptPath() failed: %e", e);
    return e;
  }
  if (handle == kDaxMTPRootHandle) return GetStorageInfoImpl(storage, requester, pool);
  e = GetObjectInfoImpl(url, requester, storage, handle, np, lmt, pool, outHandle);
  if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_ERROR, "GetObjectInfoImpl(%s) failed %e", url.c_str(), e);
  return e;
}

VelmoraError DaxMTPDevice::GetStorageInfoImpl(uint32_t storage, void* requester, IDaxPool* pool) {
  MtpBrowseTrx trx(m_pTransactions);
  VelmoraError e = trx.Begin();
  if (e != DAX_OK) return e;
  // Item 0 is used because the storage is itself the thing described; in BrowseStorages the same
  // operation gets the storage's position in the listing.
  e = ExecuteOp(trx.index(), DaxMTPOps::CreateGetStorageInfo(trx.index(), requester, m_shortTimeoutMs,
                                                              kMtpBrowsePriority, storage, m_url.c_str(), 0,
                                                              m_objectEvents, pool));
  if (e != DAX_OK || !m_canNumObjects) return e;
  uint32_t count = 0;
  VelmoraError c = RetrieveNumObjects(trx.index(), storage, &count);
  // The storage's description is already in the pool, so a failed count merely leaves the total
  // out.
  if (c != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "RetrieveNumObjects(%u, %d) failed: %e", storage, 0, c);
    return DAX_OK;
  }
  e = pool->AddUint32(DAXMETANAME_VFS_TOTAL_OBJECTS, 0, count);
  if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TOTAL_OBJECTS: %e", e);
  return e;
}

// Describes one object as pool item 0. With mmpass the values are copied from the URL; otherwise
// they are read from the device. A thumbnail that cannot be read or added is logged in either case
// and does not fail the call.
VelmoraError DaxMTPDevice::GetObjectInfoImpl(const DaxString& url, void* requester, uint32_t storage,
                                             uint32_t handle, const DaxString& namedPath, uint32_t lastModified,
                                             IDaxPool* pool, uint32_t* outHandle) {
  DaxString value;
  int32_t nothumb = 0;
  url.get_url_parameter_int("mtp_nothumb", &nothumb);
  bool mmpass = url.get_url_parameter("mmpass", &value) == DAX_OK;
  // Formats are 16-bit codes, so higher bits are cut off: 0x13801 becomes 0x3801. Without the
  // parameter the value is 0, and the mmpass branch then reads no thumbnail.
  uint16_t thumbFormat = static_cast<uint16_t>(MtpBrowseUrlUint(url, "mtp_thumbformat", 0) & 0xFFFF);
  MtpBrowseTrx trx(m_pTransactions);
  VelmoraError e = trx.Begin();
  if (e != DAX_OK) return e;
  if (handle == 0) {
    if (namedPath.empty()) {
      MTPD_LOG(DaxLogEx::LEVEL_INFO, "Neither mtp_objid nor np is valid");
      return DAXERR_INVALID_ARG;
    }
    e = ResolvePath(trx.index(), requester, storage, namedPath, url, &handle);
    if (e != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "ResolvePath(%s) failed: %e", url.c_str(), e);
      return e;
    }
    *outHandle = handle;
  }
  if (mmpass) {
    // Everything from the URL: no device traffic but the thumbnail.
    if ((e = pool->AddString(DAXMETANAME_VFS_PATH, 0, url.c_str())) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_PATH");
      return e;
    }
    DaxString name;
    int32_t slash = -1;
    // Leaves slash at the last "/" or at -1 if there is none, so slash + 1 is the start of the
    // name either way. For "/DCIM/a.jpg" the last slash is at 5 and the name is the 5 characters
    // from 6 on.
    for (int32_t at = 0; (at = namedPath.find("/", static_cast<uint32_t>(at))) >= 0; ++at) slash = at;
    // False for a path that is empty or ends in "/". A file then takes its name from the URL
    // without its parameters; other item types, and URLs ending in "/", get no name entry, which
    // is not an error.
    if (!namedPath.empty() && static_cast<uint32_t>(slash + 1) < namedPath.length()) {
      namedPath.substr(&name, static_cast<uint32_t>(slash + 1), namedPath.length() - static_cast<uint32_t>(slash + 1));
    } else if (DaxMTPHelper::GetMTPItemType(url) == DAX_MTP_ITEM_FILE) {
      DaxString bare;
      bare.assign(url);
      bare.remove_url_parameters();
      int32_t last = -1;
      for (int32_t at = 0; (at = bare.find("/", static_cast<uint32_t>(at))) >= 0; ++at) last = at;
      if (last >= 0 && static_cast<uint32_t>(last + 1) < bare.length())
        bare.substr(&name, static_cast<uint32_t>(last + 1), bare.length() - static_cast<uint32_t>(last + 1));
    }
    if (!name.empty() && (e = pool->AddString(DAXMETANAME_VFS_NAME, 0, name.c_str())) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_NAME");
      return e;
    }
    uint32_t type = 0;
    if ((e = GetVfsTypeImpl(url, &type)) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "GetVfsTypeImpl(%s) failed: %e", url.c_str(), e);
      return e;
    }
    if ((e = pool->AddUint32(DAXMETANAME_VFS_TYPE, 0, type)) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TYPE: %e", e);
      return e;
    }
    // Size and time are added only if the URL carries them; a time of 0 counts as unknown.
    if (url.get_url_parameter("mtp_filesize", &value) == DAX_OK &&
        (e = pool->AddUint64(DAXMETANAME_VFS_SIZE, 0, value.atou64())) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_SIZE: %e", e);
      return e;
    }
    if (lastModified != 0 && (e = pool->AddUint32(DAXMETANAME_VFS_TIME, 0, lastModified)) != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to add VFS_TIME: %e", e);
      return e;
    }
    if (nothumb == 0 && thumbFormat != 0) {
      DaxArray<uint8_t> bytes;
      VelmoraError t = ReadThumbnail(handle, &bytes);
      if (t == DAX_OK && bytes.length()) {
        t = pool->AddData(DAXMETANAME_IMAGE, 0, bytes.data(), bytes.length(), DAX_POOL_BINARY);
        if (t != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to add thumbnail to metapool: %e", t);
      } else {
        MTPD_LOG(DaxLogEx::LEVEL_WARNING, "ReadThumbnail failed: %e", t);
      }
    }
    return DAX_OK;
  }
  // The parent path: "/" for one component, else the path cut before its last "/".
  DaxString parent;
  if (!namedPath.empty()) {
    const char* text = namedPath.c_str();
    // Slashes at the end are dropped first, or the last component would count as the parent.
    // "/Music/Sub/" is shortened to 10 characters, its last slash is then at 6, and the parent
    // becomes "/Music". With an empty named path the parent stays empty.
    uint32_t end = namedPath.length();
    while (end > 1 && text[end - 1] == '/') --end;
    uint32_t last = 0;
    for (uint32_t at = 0; at < end; ++at)
      if (text[at] == '/') last = at;
    if (last == 0)
      parent.assign("/");
    else
      parent.append(text, last);
  }
  // The property list is taken only when no thumbnail is wanted, because it is the object info
  // operation that reports the thumbnail format needed to decide on reading one. No descriptor
  // cache is passed for this single object.
  if (m_canPropList && nothumb != 0) {
    e = ExecuteOp(trx.index(), DaxMTPOps::CreateGetObjectPropList(trx.index(), requester, m_shortTimeoutMs,
                                                                   kMtpBrowsePriority, nullptr, m_url.c_str(),
                                                                   parent.c_str(), 0, handle, false, m_canReferences,
                                                                   m_objectEvents, pool));
  } else {
    uint16_t thumb = 0;
    e = ExecuteOp(trx.index(), DaxMTPOps::CreateGetObjectInfo(trx.index(), requester, m_shortTimeoutMs,
                                                               kMtpBrowsePriority, m_url.c_str(), parent.c_str(), 0,
                                                               handle, m_canReferences, m_objectEvents, pool, &thumb));
    if (e == DAX_OK) {
      // Item 0 alone is completed, hence the range from 0 to 0. The object info operation must
      // have succeeded, since the type and path are read back from the pool.
      RetrieveOptionalProperties(trx.index(), requester, 0, 0, pool);
      if (nothumb == 0 && thumb != 0) {
        DaxArray<uint8_t> bytes;
        if (ReadThumbnail(handle, &bytes) == DAX_OK && bytes.length()) {
          VelmoraError t = pool->AddData(DAXMETANAME_IMAGE, 0, bytes.data(), bytes.length(), DAX_POOL_BINARY);
          if (t != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to add thumbnail to metapool: %e", t);
        }
      }
    }
  }
  if (e != DAX_OK) MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Failed to get properties of the %s: %e", url.c_str(), e);
  return e;
}

VelmoraError DaxMTPDevice::ReadThumbnail(uint32_t handle, DaxArray<uint8_t>* bytes) {
  // Checked again because the caller has already waited for other operations, and the device may
  // have closed while the mutex was released.
  if (!Usable()) return DAXERR_NOT_CONNECTED;
  // Opens a transaction of its own while the caller's is still open, so describing an object with
  // a thumbnail takes two at once. The operation names the device as requester, not the caller.
  MtpBrowseTrx trx(m_pTransactions);
  VelmoraError e = trx.Begin();
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to start transaction");
    return e;
  }
  return ExecuteOp(trx.index(), DaxMTPOps::CreateGetThumbnail(trx.index(), this, m_shortTimeoutMs, kMtpBrowsePriority,
                                                               handle, bytes));
}

// Fetches an object's info into a structure instead of the pool, for the name, size and time
// comparisons of path resolution.
VelmoraError DaxMTPDevice::GetRawObjectInfo(int32_t trx, void* requester, uint32_t handle, DaxMTPObjectInfo* info) {
  VelmoraError e = ExecuteOp(
      trx, DaxMTPOps::CreateGetRawObjectInfo(trx, requester, m_shortTimeoutMs, kMtpBrowsePriority, handle, info));
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "GetRawObjectInfo() failed: %e", e);
    return e;
  }
  // Puts the true 64-bit size in place of the 0xFFFFFFFF marker, so that an expected size above 4
  // GB can match. If that read fails the whole call fails, as a comparison with the marker would
  // give a wrong answer.
  if (m_hasPropObjectSize && info->objectCompressedSize == 0xFFFFFFFF &&
      DaxMTPHelper::ItemTypeOfFormat(info->objectFormat, m_canReferences) == DAX_MTP_ITEM_FILE) {
    DaxMTPPropValueRecord size;
    e = ExecuteOp(trx, DaxMTPOps::CreateGetObjectPropValue(trx, requester, kDaxMTPPropObjectSize, m_shortTimeoutMs,
                                                           kMtpBrowsePriority, handle, &size));
    if (e != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "GetObjectSize() failed");
      return e;
    }
    info->objectCompressedSize = size.value.value.u64();
  }
  return DAX_OK;
}

// -- path resolution -----------------------------------------------------------------

VelmoraError DaxMTPDevice::ResolvePath(int32_t trx, void* requester, uint32_t storage, const DaxString& namedPath,
                                       const DaxString& url, uint32_t* outHandle) {
  // Tries the handle hinted at by mtp_e_objid first, which costs about one exchange per component,
  // and searches down from the root if the hint does not hold. The latter may query every child on
  // every level.
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "ResolvePath(%s)", url.c_str());
  if (namedPath.c_str()[0] != '/') {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "The 'namedpath' must be absolute");
    return DAXERR_INVALID_ARG;
  }
  MtpBrowsePath path;
  VelmoraError e = path.Split(namedPath.c_str());
  if (e != DAX_OK) return e;
  // A path made only of slashes names the root of the storage, which needs no exchange.
  if (path.parts.length() == 0) {
    *outHandle = kDaxMTPRootHandle;
    return DAX_OK;
  }
  Expected expected;
  DaxString value;
  expected.handle = MtpBrowseUrlUint(url, "mtp_e_objid", 0);
  // Size and time carry separate flags because 0 is a valid expected value; when a parameter is
  // missing, that comparison is skipped.
  if (url.get_url_parameter("mtp_e_filesize", &value) == DAX_OK) {
    expected.size = value.atou64();
    expected.hasSize = true;
  }
  if (url.get_url_parameter("mtp_e_lmt", &value) == DAX_OK) {
    expected.time = value.atou32();
    expected.hasTime = true;
  }
  *outHandle = 0;
  if (expected.handle != 0) {
    uint32_t found = 0;
    e = VerifyPath(trx, requester, path.parts, expected, &found);
    if (e == DAX_OK) {
      *outHandle = found;
      return DAX_OK;
    }
    // VerifyPath answers this way when the name fits but the size or time does not: the object at
    // this path is no longer the expected one, so a search is pointless. A differing name gives
    // DAXERR_NOT_FOUND_OBJECT instead and leads on to the search, as the handle may now belong to
    // something else.
    if (e == DAXERR_NOT_FOUND) {
      MTPD_LOG(DaxLogEx::LEVEL_TRACE, "The object (%s) deprecated", namedPath.c_str());
      return e;
    }
  }
  e = ResolvePathFromRoot(trx, requester, storage, path.parts, expected, outHandle);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "ResolvePathFromRoot(%s) failed: %e", url.c_str(), e);
    return e;
  }
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "ResolvePath(%s) finished successfully", url.c_str());
  return DAX_OK;
}

VelmoraError DaxMTPDevice::VerifyPath(int32_t trx, void* requester, const DaxArray<DaxString*>& parts,
                                      const Expected& expected, uint32_t* outHandle) {
  uint32_t current = expected.handle;
  // Runs from the last component to the first, following each object's parent. For "/Music/a.mp3"
  // the hinted object must be called "a.mp3" and its parent "Music". The decrement inside the
  // condition lets the unsigned index reach 0 without wrapping.
  for (uint32_t i = parts.length(); i-- > 0;) {
    DaxMTPObjectInfo info;
    VelmoraError e = GetRawObjectInfo(trx, requester, current, &info);
    if (e != DAX_OK) return e;
    if (info.filename.cmp(*parts[i]) != 0) return DAXERR_NOT_FOUND_OBJECT;
    // Expected size and time describe the object itself, so they are compared for the last
    // component and not for the folders above it.
    if (i == parts.length() - 1) {
      if ((expected.hasSize && expected.size != info.objectCompressedSize) ||
          (expected.hasTime && expected.time != DaxMTPHelper::DateTimeToSeconds(info.modificationDate.c_str())))
        return DAXERR_NOT_FOUND;
      *outHandle = current;
    }
    current = info.parentObject;
    if (current == 0) break;
  }
  return DAX_OK;
}

// Descends one component at a time: list the children of the current parent, then fetch their
// infos one after another until a name matches. The first match is final, with no return to a
// higher level. *outHandle is overwritten on every level, so it is valid only if 0 is returned.
VelmoraError DaxMTPDevice::ResolvePathFromRoot(int32_t trx, void* requester, uint32_t storage,
                                               const DaxArray<DaxString*>& parts, const Expected& expected,
                                               uint32_t* outHandle) {
  uint32_t parent = kDaxMTPRootHandle;
  bool playlist = false;
  DaxMTPObjectInfo matched;
  for (uint32_t i = 0; i < parts.length(); ++i) {
    bool last = i + 1 == parts.length();
    DaxMTPIdArray children;
    AttachedVfs* record = FindAttached(requester);
    // Uses the same record as RetrieveChildHandles, but answers at once when the remembered folder
    // is empty. Listing a level replaces the record, so after "/Music/a.mp3" it holds the children
    // of "Music".
    if (record && record->cacheValid && record->cacheParent == parent) {
      if (record->cacheHandles.length() == 0) return DAXERR_NOT_FOUND_OBJECT;
      if (children.append(record->cacheHandles.data(), record->cacheHandles.length()) != DAX_OK)
        return DAXERR_OUT_OF_MEMORY;
    } else {
      VelmoraError e = RetrieveChildHandles(trx, requester, storage, parent, playlist, &children);
      if (e != DAX_OK) return e;
    }
    bool found = false;
    for (uint32_t c = 0; c < children.length() && !found; ++c) {
      DaxMTPObjectInfo info;
      VelmoraError e = GetRawObjectInfo(trx, requester, children[c], &info);
      // Cancellation and disconnection end the search; a child whose info cannot be read for
      // another reason is passed over and the rest are still tried.
      if (MtpBrowseIsStop(e)) return e;
      if (e != DAX_OK) continue;
      if (info.filename.cmp(*parts[i]) != 0) continue;
      int32_t type = DaxMTPHelper::ItemTypeOfFormat(info.objectFormat, m_canReferences);
      // A file cannot contain the next component, so the search goes on for a folder or playlist
      // of the same name.
      if (!last && type == DAX_MTP_ITEM_FILE) continue;
      found = true;
      *outHandle = children[c];
      parent = children[c];
      // Decides how the next level is listed: by references for a playlist, by parent handle for a
      // folder.
      playlist = type == DAX_MTP_ITEM_PLAYLIST;
      if (last) {
        matched.objectCompressedSize = info.objectCompressedSize;
        matched.modificationDate.assign(info.modificationDate);
      }
    }
    // Each info read released the mutex while waiting. A device closed in that time is reported as
    // such, not as a missing object.
    if (m_state != eConnected) return DAXERR_NOT_CONNECTED;
    if (!found) return DAXERR_NOT_FOUND_OBJECT;
  }
  // The name was found, but size or time differ from what the caller expected. That gives
  // DAXERR_NOT_FOUND, distinct from the DAXERR_NOT_FOUND_OBJECT for a name that is missing.
  if ((expected.hasSize && expected.size != matched.objectCompressedSize) ||
      (expected.hasTime && expected.time != DaxMTPHelper::DateTimeToSeconds(matched.modificationDate.c_str())))
    return DAXERR_NOT_FOUND;
  return DAX_OK;
}

// -- Samsung ------------------------------------------------------------------------------

VelmoraError DaxMTPDevice::InitializeSamsungDevices(int32_t trx) {
  if (!m_canVendor9503 || m_samsungInitDone) return DAX_OK;
  // Set before sending, so the command is tried once per device object even if it fails or is
  // skipped for the option below.
  m_samsungInitDone = true;
  // A successful command makes MetadataMode answer false from then on, which would defeat this
  // option, so it is not sent.
  if (m_nativeMetadataOption) {
    MTPD_LOG(DaxLogEx::LEVEL_INFO, "native metadata => avoid sending 0x9503");
    return DAX_OK;
  }
  MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "SendVendorSpecificCmd(0x%04X)", 0x9503);
  const uint32_t params[1] = {2};
  const uint8_t data[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  VelmoraError e = ExecuteOp(trx, DaxMTPOps::CreateSendVendorPacket(trx, nullptr, m_shortTimeoutMs,
                                                                     kMtpBrowsePriority, 0x9503, params, 1, data,
                                                                     sizeof data));
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "The first SendVendorSpecificCmd(0x9503) failed: %e", e);
    return e;
  }
  MTPD_LOG(DaxLogEx::LEVEL_INFO, "Sent 0x9503 successfully => impossible to get metadata from the samsung device");
  // Takes precedence over the URL parameter and the option in MetadataMode, so later browses and
  // type queries run without native metadata. Set only after success; a failed command leaves the
  // mode as it was.
  m_samsungNoMetadata = true;
  return DAX_OK;
}
