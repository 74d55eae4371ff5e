// The operation objects: one class per PTP operation the device object
// sends, their factories, and the post-processing that turns browse results
// into metapool items or zombies.
#include "DaxMTPOps.h"

#include <string.h>

#include <new>

#include "DaxClock.h"
#include "DaxLogEx.h"
#include "DaxMTPLibImpl.h"
#include "DaxMetaNames.h"

namespace {

// Wraps single PTP requests as operation objects, built by factories that return a shared
// reference, empty when memory runs out. Execute runs on the link's command thread and calls into
// DaxMTPLibImpl; PostProcess runs later on the waiting thread and turns a successful reply into
// caller data or metapool entries. Simple operations let the library write straight into the
// caller's output, which must therefore live until the operation has finished; browse operations
// and the object-handle listing collect into members first. Both stages share one result, which
// keeps its first failure. The descriptor map holds the property descriptors gathered for the
// cache.
const DaxLogEx::Description kMtpOpsLogDescription = {"Velmora/mtp/DaxMTPOps", "DaxMTPOps", 0};
const DaxLogEx::Logger s_mtpOpsLog(kMtpOpsLogDescription);

// The level is tested before the arguments are evaluated, so a suppressed line costs only the
// Admits call; arguments must not have side effects the code relies on. The do/while wrapper makes
// the macro a single statement, which lets it stand unbraced after an if, and __LINE__ expands to
// the line of the call.
#define MTPOPS_LOG(function, level, ...)                                                                    \
  do {                                                                                                      \
    if (s_mtpOpsLog.Admits(level))                                                                          \
      DaxLogEx::Message(s_mtpOpsLog, (level), __LINE__, "src/DaxMTP/src/DaxMTPOps", function, __VA_ARGS__); \
  } while (0)

// Verbose lines of Execute and the descriptor trace sit below trace.
constexpr int32_t kMtpOpsVerbose = DaxLogEx::LEVEL_FINEST;

// These two results say that nobody wants the answer or that nobody can give it, not that one
// particular object is bad. FinishBrowse therefore writes no zombie for them.
bool MtpOpsIsQuietFailure(VelmoraError e) { return e == DAXERR_CANCELLED || e == DAXERR_NOT_CONNECTED; }

// Makes the reference of a freshly built operation (null: out of memory).
DaxMTPOpRef MtpOpsAdopt(DaxMTPOp* op) { return DaxMTPOpRef::Adopt(op); }

// Replaces to with a deep copy. The array is emptied and then appended to, so from and to must be
// different objects, or the source would be wiped before it is read. The array is emptied even
// when the string copy failed, so after an error to holds a partial value and should be discarded.
VelmoraError MtpOpsCopyPropValue(const DaxMTPPropValue& from, DaxMTPPropValue* to) {
  to->dataType = from.dataType;
  to->value = from.value;
  VelmoraError e = to->str.assign(from.str);
  to->array.resize(0);
  if (e == DAX_OK) e = to->array.append(from.array.data(), from.array.length());
  return e;
}

// Copies field by field, and only the default value can fail, because it owns a string and an
// array. A field added to DaxMTPObjectPropDesc has to be added here as well, or descriptors that
// pass through DaxMTPPropDescMap::Insert silently lose it.
VelmoraError MtpOpsCopyDesc(const DaxMTPObjectPropDesc& from, DaxMTPObjectPropDesc* to) {
  to->propertyCode = from.propertyCode;
  to->dataType = from.dataType;
  to->getSet = from.getSet;
  to->groupCode = from.groupCode;
  to->formFlag = from.formFlag;
  return MtpOpsCopyPropValue(from.factoryDefault, &to->factoryDefault);
}

// -- the browse operations' items -----------------------------------------

class MtpOpsBrowseOp : public DaxMTPOp {
 protected:
  // Takes a reference on the pool, because the operation is queued and may outlive the caller's
  // own hold on it; the destructor gives it back. A null pool is accepted here and surfaces later
  // as the invalid-argument result of AddPath.
  MtpOpsBrowseOp(int32_t trx, void* owner, uint32_t timeoutMs, int32_t priority, uint32_t index, bool events,
                 IDaxPool* pool)
      : DaxMTPOp(trx, owner, timeoutMs, priority), m_index(index), m_events(events), m_pool(pool) {
    if (m_pool) m_pool->AddRef();
  }

 public:
  ~MtpOpsBrowseOp() override {
    if (m_pool) m_pool->Release();
  }

 protected:
  // A failure other than a cancellation or a departed device still yields
  // the item, as a zombie, so that a browse keeps one item per object.
  void FinishBrowse(uint32_t zombieStorage, uint32_t zombieHandle) {
    // The result also covers failures that building the item stored a moment ago, so an object
    // that was fetched but could not be described ends as a zombie too. After a cancellation, a
    // departed device or with no pool, nothing is written and the operation is just marked done.
    VelmoraError result = GetResult();
    if (result != DAX_OK && !MtpOpsIsQuietFailure(result) && m_pool) {
      VelmoraError e =
          DaxMTPHelper::CreateMetadataOfZombie(m_device.c_str(), zombieStorage, zombieHandle, m_index, m_pool);
      if (e != DAX_OK) {
        MTPOPS_LOG("PostProcess", DaxLogEx::LEVEL_ERROR, "Failed to create the zombie item: %e", e);
        // Returns with m_postProcessed still 0, so IsPostProcessed reveals that the zombie could
        // not be made. The stored result stays the original failure; e is only logged.
        return;
      }
    }
    m_postProcessed = 1;
  }
  // Puts the item's url into the pool at this operation's index. The null check here is what stops
  // the item builders before they hand a null pool to the metadata helpers.
  VelmoraError AddPath(const DaxString& url) {
    return m_pool ? m_pool->AddString(DAXMETANAME_VFS_PATH, m_index, url.c_str()) : DAXERR_INVALID_ARG;
  }

 public:
  // Public because MtpOpsAdoptBrowse fills both strings after construction: a constructor has no
  // way to report a failed copy. An empty m_namedPath means that the item gets no named path.
  DaxString m_device;
  DaxString m_namedPath;

 protected:
  uint32_t m_index;
  bool m_events;
  IDaxPool* m_pool;
};

// Needs no PostProcess of its own, since the library has already filled m_out on the command
// thread and the base version marks the operation done. The array belongs to the poster, who must
// neither read nor free it before the operation is finished.
class MtpOpsGetStorageIDs : public DaxMTPOp {
 public:
  MtpOpsGetStorageIDs(int32_t trx, void* owner, uint32_t t, int32_t p, DaxMTPIdArray* out)
      : DaxMTPOp(trx, owner, t, p), m_out(out) {}
  const char* GetName() const override { return "GetStorageIDs"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetStorageIDs()");
    VelmoraError e = lib->GetStorageIDs(m_timeoutMs, m_out);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetStorageIDs()");
    return e;
  }

 private:
  DaxMTPIdArray* m_out;
};

// Fetches one store's description into m_info on the command thread, then publishes it at m_index
// on the waiting thread. The pool is touched in PostProcess only.
class MtpOpsGetStorageInfo : public MtpOpsBrowseOp {
 public:
  MtpOpsGetStorageInfo(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t storageId, uint32_t index,
                       bool events, IDaxPool* pool)
      : MtpOpsBrowseOp(trx, owner, t, p, index, events, pool), m_storageId(storageId) {}
  const char* GetName() const override { return "GetStorageInfo"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetStorageInfo(%u)", m_storageId);
    VelmoraError e = lib->GetStorageInfo(m_timeoutMs, m_storageId, &m_info);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetStorageInfo(%u)", m_storageId);
    return e;
  }
  void PostProcess() override {
    if (GetResult() == DAX_OK) {
      // Stamps the requested ID into the record, so that the metadata names the same store as the
      // url built below, whatever the reply left in that field.
      m_info.storageId = m_storageId;
      DaxString url;
      // A store is presented as a folder: the url carries the storage ID with the root handle, no
      // file name, and zero for size and time.
      VelmoraError e = DaxMTPHelper::ConstructUrl(m_device.c_str(), nullptr, nullptr, false, DAX_MTP_ITEM_FOLDER,
                                                  m_storageId, kDaxMTPRootHandle, 0, 0, &url);
      if (e == DAX_OK) e = AddPath(url);
      if (e == DAX_OK) e = DaxMTPHelper::CreateMetadataOfStorage(m_info, m_events, m_index, m_pool);
      // SetResult stores only over a 0, so a failure that another thread set in the meantime is
      // kept. Passing DAX_OK changes nothing. The call must come before FinishBrowse, which
      // decides from the stored result whether a zombie is due.
      SetResult(e);
    }
    // A store's zombie is identified by its storage ID with handle 0; the object operations do the
    // reverse and pass storage 0 with their handle.
    FinishBrowse(m_storageId, 0);
  }

 private:
  uint32_t m_storageId;
  DaxMTPStorageInfo m_info;
};

class MtpOpsGetObjectHandles : public DaxMTPOp {
 public:
  MtpOpsGetObjectHandles(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t storageId, uint32_t format,
                         uint32_t parent, DaxMTPIdArray* out)
      : DaxMTPOp(trx, owner, t, p), m_storageId(storageId), m_format(format), m_parent(parent), m_out(out) {}
  const char* GetName() const override { return "GetObjectHandles"; }
  // Marks the listing as an operation that may be given up while it is still running. That is
  // sound only because Execute writes into m_handles, a member, and not into the poster's array;
  // an operation that fills caller memory from Execute must not return true here.
  bool CanAbortInFlight() const override { return true; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectHandles(%u, %u)", m_storageId, m_parent);
    uint64_t start = DaxMonotonicMs();
    VelmoraError e = lib->GetObjectHandles(m_timeoutMs, m_storageId, m_format, m_parent, &m_handles);
    if (e == DAX_OK) {
      MTPOPS_LOG("Execute", DaxLogEx::LEVEL_TRACE, "GetObjectHandles() cost %lld ms for %d objects!",
                 static_cast<long long>(DaxMonotonicMs() - start), static_cast<int>(m_handles.length()));
    } else {
      MTPOPS_LOG("Execute", DaxLogEx::LEVEL_INFO, "GetObjectHandles() failed: %e", e);
    }
    return e;
  }
  // The caller's array is touched here only, on the waiting thread: an
  // abandoned listing may finish after its poster has gone.
  void PostProcess() override {
    // Swapping hands the handles over without copying or allocating, so this step has no failure
    // of its own. The caller's previous contents end up in m_handles and go with the operation.
    // After a failure the caller's array is left as it was, and a null m_out just drops the list.
    if (GetResult() == DAX_OK && m_out) m_out->swap(m_handles);
    m_postProcessed = 1;
  }

 private:
  uint32_t m_storageId;
  uint32_t m_format;
  uint32_t m_parent;
  DaxMTPIdArray* m_out;
  DaxMTPIdArray m_handles;
};

// Lists the property codes that the device supports for one object format. The library writes them
// straight into m_out from the command thread. The property-list operation does not use this
// class: it makes the same library call itself, inside its own Execute.
class MtpOpsGetObjectPropsSupported : public DaxMTPOp {
 public:
  MtpOpsGetObjectPropsSupported(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t format,
                                DaxMTPCodeArray* out)
      : DaxMTPOp(trx, owner, t, p), m_format(format), m_out(out) {}
  const char* GetName() const override { return "GetObjectPropsSupported"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectPropsSupported(%u)", m_format);
    VelmoraError e = lib->GetObjectPropsSupported(m_timeoutMs, m_format, m_out);
    if (e != DAX_OK) MTPOPS_LOG("Execute", DaxLogEx::LEVEL_INFO, "GetObjectPropsSupported() failed: %e", e);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetObjectPropsSupported(%u)", m_format);
    return e;
  }

 private:
  uint16_t m_format;
  DaxMTPCodeArray* m_out;
};

// Execute writes the references of one object directly into the poster's array, so the array has
// to stay valid until the operation has finished. An error from the library is returned unchanged.
class MtpOpsGetObjectReferences : public DaxMTPOp {
 public:
  MtpOpsGetObjectReferences(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, DaxMTPIdArray* out)
      : DaxMTPOp(trx, owner, t, p), m_handle(handle), m_out(out) {}
  const char* GetName() const override { return "GetObjectReferences"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectReferences(%u)", m_handle);
    VelmoraError e = lib->GetObjectReferences(m_timeoutMs, m_handle, m_out);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetObjectReferences(%u)", m_handle);
    return e;
  }

 private:
  uint32_t m_handle;
  DaxMTPIdArray* m_out;
};

// Delivers the object info record as the library filled it, without building a metapool item.
// Compare MtpOpsGetObjectInfo, which makes the same library call but keeps the record in a member
// and turns it into an item.
class MtpOpsGetRawObjectInfo : public DaxMTPOp {
 public:
  MtpOpsGetRawObjectInfo(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, DaxMTPObjectInfo* out)
      : DaxMTPOp(trx, owner, t, p), m_handle(handle), m_out(out) {}
  const char* GetName() const override { return "GetRawObjectInfo"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectInfo(%u)", m_handle);
    VelmoraError e = lib->GetObjectInfo(m_timeoutMs, m_handle, m_out);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetObjectInfo(%u)", m_handle);
    return e;
  }
  void PostProcess() override {
    // Tracing is all that happens to the record here, and only after success, when m_out holds a
    // complete reply. The override does not call the base version, so it has to set
    // m_postProcessed itself.
    if (GetResult() == DAX_OK && m_out)
      MTPOPS_LOG("Finished", DaxLogEx::LEVEL_TRACE, "object-info - oh: %u, of: %04X, po: %u, at: %u ad: %u",
                 m_handle, m_out->objectFormat, m_out->parentObject, m_out->associationType,
                 m_out->associationDesc);
    m_postProcessed = 1;
  }

 private:
  uint32_t m_handle;
  DaxMTPObjectInfo* m_out;
};

// Builds one browse item from the object info record alone, with a single transaction. The record
// waits in m_info between the two threads, and the item is written on the waiting thread.
class MtpOpsGetObjectInfo : public MtpOpsBrowseOp {
 public:
  MtpOpsGetObjectInfo(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t index, uint32_t handle,
                      bool references, bool events, IDaxPool* pool, uint16_t* thumbFormat)
      : MtpOpsBrowseOp(trx, owner, t, p, index, events, pool),
        m_handle(handle),
        m_references(references),
        m_thumbFormat(thumbFormat) {}
  const char* GetName() const override { return "GetObjectInfoOp"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectInfo(%u)", m_handle);
    VelmoraError e = lib->GetObjectInfo(m_timeoutMs, m_handle, &m_info);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetObjectInfo(%u)", m_handle);
    return e;
  }
  void PostProcess() override {
    // A build failure becomes the operation's result, so FinishBrowse then writes a zombie at the
    // same index in place of the proper item.
    if (GetResult() == DAX_OK) SetResult(BuildItem());
    FinishBrowse(0, m_handle);
  }

 private:
  VelmoraError BuildItem() {
    MTPOPS_LOG("PostProcess", kMtpOpsVerbose, "object-info - oh: %u, of: %04X, po: %u, at: %u, ad: %u, th: %u",
               m_handle, m_info.objectFormat, m_info.parentObject, m_info.associationType, m_info.associationDesc,
               m_info.thumbFormat);
    // The item type depends on the object's format and on whether the browse follows references,
    // so the same handle can be presented differently in the two modes.
    int32_t type = DaxMTPHelper::ItemTypeOfFormat(m_info.objectFormat, m_references);
    DaxString named;
    VelmoraError e = DAX_OK;
    // Without a named parent path the join is skipped and named stays empty, so ConstructUrl
    // receives an empty string for it and not a bare file name.
    if (!m_namedPath.empty()) e = DaxMTPHelper::JoinPath(m_namedPath.c_str(), m_info.filename.c_str(), &named);
    DaxString url;
    if (e == DAX_OK)
      e = DaxMTPHelper::ConstructUrl(m_device.c_str(), m_info.filename.c_str(), named.c_str(), false, type,
                                     m_info.storageId, m_handle, m_info.objectCompressedSize,
                                     DaxMTPHelper::DateTimeToSeconds(m_info.modificationDate.c_str()), &url);
    if (e != DAX_OK) return e;
    if (m_info.thumbFormat != 0) {
      // The thumbnail format is an extra on the url. Failing to add it is logged but kept out of
      // e, so the item is still created without it.
      VelmoraError t = url.set_url_parameter_uint("mtp_thumbformat", m_info.thumbFormat);
      if (t != DAX_OK) MTPOPS_LOG("PostProcess", DaxLogEx::LEVEL_WARNING, "Failed to set %s: %e", "mtp_thumbformat", t);
    }
    e = AddPath(url);
    if (e == DAX_OK)
      e = DaxMTPHelper::CreateMetadataOfObjectInfo(m_device.c_str(), m_namedPath.c_str(), m_info, m_references,
                                                   m_events, m_index, m_pool);
    // Written last, once the path and the metadata are both in the pool. On any failure the
    // caller's variable keeps its old value, so it needs to be initialised before the operation is
    // posted.
    if (e == DAX_OK && m_thumbFormat) *m_thumbFormat = m_info.thumbFormat;
    return e;
  }

  uint32_t m_handle;
  bool m_references;
  uint16_t* m_thumbFormat;
  DaxMTPObjectInfo m_info;
};

// Builds one browse item from the object's property list, which can also carry values such as the
// hidden flag. Execute may make many transactions, because an unknown format has its descriptors
// loaded first. The cache is borrowed without a reference and must outlive the operation.
class MtpOpsGetObjectPropList : public MtpOpsBrowseOp {
 public:
  MtpOpsGetObjectPropList(int32_t trx, void* owner, uint32_t t, int32_t p, IDaxMTPPropDescCache* cache,
                          uint32_t index, uint32_t handle, bool metadataMode, bool references, bool events,
                          IDaxPool* pool)
      : MtpOpsBrowseOp(trx, owner, t, p, index, events, pool),
        m_cache(cache),
        m_handle(handle),
        m_metadataMode(metadataMode),
        m_references(references) {}
  const char* GetName() const override { return "GetObjectPropList"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectPropList(%u)", m_handle);
    VelmoraError e = ProcessDesc(lib);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetObjectPropList(%u)", m_handle);
    return e;
  }
  void PostProcess() override {
    if (GetResult() == DAX_OK) SetResult(BuildItem());
    FinishBrowse(0, m_handle);
  }

 private:
  // The list names the object's format; a format not seen before first has
  // its descriptors fetched into the cache, then the list is fetched again.
  VelmoraError ProcessDesc(DaxMTPLibImpl* lib) {
    // Example for a format new to the cache with 20 supported properties: pass 0 fetches the list,
    // misses the cache, then fetches the code list and 20 descriptors; pass 1 fetches the list
    // again and finds the format. That makes 1 + 1 + 20 + 1 = 23 library calls, each given the
    // full m_timeoutMs, so the operation can take far longer than one timeout.
    VelmoraError e = DAX_OK;
    for (int pass = 0; pass < 2; ++pass) {
      // Another thread may have stored a failure, such as a cancellation, since the last pass.
      // Checking here avoids a further transaction whose answer would be thrown away.
      VelmoraError result = GetResult();
      if (result != DAX_OK) return result;
      // Empties the list before each fetch, so that values left by an earlier or failed pass
      // cannot mix with the new ones.
      m_list.Clear();
      e = lib->GetObjectPropList(m_timeoutMs, m_handle, 0, 0xFFFFFFFF, 0, 0, &m_list);
      // A failed fetch in pass 0 is tried once more. A failure in pass 1 ends the loop, and e
      // carries that second error to the final return.
      if (e != DAX_OK) continue;
      // The list is enough as it stands without a cache or for format 0x3000. When a failure was
      // stored during the fetch, returning DAX_OK does not hide it: the stored result stays in
      // place and PostProcess builds no item.
      if (!m_cache || GetResult() != DAX_OK || m_list.objectFormat == 0x3000) return DAX_OK;
      // Asks only whether the format is known: no output is passed, and the return code alone
      // decides. DAXERR_NOT_FOUND leads to loading the descriptors, while any other error ends the
      // operation.
      VelmoraError c = m_cache->Get(m_list.objectFormat, nullptr);
      if (c == DAX_OK) return DAX_OK;
      if (c != DAXERR_NOT_FOUND) {
        MTPOPS_LOG("ProcessDesc", DaxLogEx::LEVEL_ERROR, "Failed to get prop-descs of (0x%04X) from the cache: %e",
                   m_list.objectFormat, c);
        MTPOPS_LOG("ProcessDesc", DaxLogEx::LEVEL_ERROR, "ProcessDesc() failed: %e", c);
        return c;
      }
      c = UpdatePropertyDescs(lib, m_list.objectFormat);
      if (c != DAX_OK) {
        MTPOPS_LOG("ProcessDesc", DaxLogEx::LEVEL_ERROR, "UpdatePropertyDescs() failed: %e", c);
        MTPOPS_LOG("ProcessDesc", DaxLogEx::LEVEL_ERROR, "ProcessDesc() failed: %e", c);
        return c;
      }
      // Reached when the format is still missing in pass 1, for example because pass 0 failed and
      // this is the first list received. The descriptors are now in the cache for later objects,
      // but there is no third fetch; the list already held is used.
      if (pass == 1) return DAX_OK;
    }
    return e;
  }

  // Loads the descriptors of one format and hands them to the cache as a whole. It uses m_cache
  // unchecked, so it may be called only after ProcessDesc has found the cache to be present.
  VelmoraError UpdatePropertyDescs(DaxMTPLibImpl* lib, uint16_t format) {
    DaxMTPCodeArray codes;
    VelmoraError e = lib->GetObjectPropsSupported(m_timeoutMs, format, &codes);
    if (e != DAX_OK) {
      MTPOPS_LOG("UpdatePropertyDescs", DaxLogEx::LEVEL_ERROR, "Failed to get the supported object-props of 0x%04X: %e",
                 format, e);
      return e;
    }
    MTPOPS_LOG("UpdatePropertyDescs", kMtpOpsVerbose, "GetObjectPropsSupported(0x%04X) returned %u properties", format,
               codes.length());
    DaxMTPPropDescMap descs;
    for (uint32_t i = 0; i < codes.length() && GetResult() == DAX_OK; ++i) {
      DaxMTPObjectPropDesc desc;
      VelmoraError d = lib->GetObjectPropDesc(m_timeoutMs, codes[i], format, &desc);
      if (d != DAX_OK) {
        MTPOPS_LOG("UpdatePropertyDescs", DaxLogEx::LEVEL_DEBUG,
                   "Failed to get the object-prop-desc of (0x%04X, 0x%04X): %e", codes[i], format, d);
        // One property that cannot be described does not spoil the format: it is logged and left
        // out, and the others are still collected. Failing to get the list of codes, by contrast,
        // ends the whole update above.
        continue;
      }
      MTPOPS_LOG("UpdatePropertyDescs", kMtpOpsVerbose, "GetObjectPropDesc(0x%04X, 0x%04X) return group-code: %u",
                 codes[i], format, desc.groupCode);
      // Insert uses propertyCode as the map key, so it is set from the code that was asked for and
      // does not depend on the library filling it in.
      desc.propertyCode = codes[i];
      e = descs.Insert(desc);
      if (e != DAX_OK) return e;
    }
    e = m_cache->Update(format, descs);
    if (e != DAX_OK)
      MTPOPS_LOG("UpdatePropertyDescs", DaxLogEx::LEVEL_ERROR, "Failed to update cache with the prop-desces: %e", e);
    return e;
  }

  VelmoraError BuildItem() {
    int32_t type = DaxMTPHelper::ItemTypeOfFormat(m_list.objectFormat, m_references);
    DaxString named;
    VelmoraError e = DAX_OK;
    if (!m_namedPath.empty()) e = DaxMTPHelper::JoinPath(m_namedPath.c_str(), m_list.filename.c_str(), &named);
    DaxString url;
    if (e == DAX_OK)
      e = DaxMTPHelper::ConstructUrl(m_device.c_str(), m_list.filename.c_str(), named.c_str(), false, type,
                                     m_list.storageId, m_handle, m_list.objectSize,
                                     DaxMTPHelper::DateTimeToSeconds(m_list.dateModified.c_str()), &url);
    // Any non-zero value is written as "1". The parameter has to be on the url before AddPath,
    // which passes the finished text to the pool. Unlike the thumbnail format in
    // MtpOpsGetObjectInfo, a failure here fails the item.
    if (e == DAX_OK && m_list.hidden != 0) e = url.set_url_parameter("mtp_hidden", "1");
    if (e == DAX_OK) e = AddPath(url);
    if (e == DAX_OK)
      e = DaxMTPHelper::CreateMetadataOfPropList(m_device.c_str(), m_namedPath.c_str(), m_list, m_metadataMode,
                                                 m_references, m_events, m_index, m_pool);
    return e;
  }

  IDaxMTPPropDescCache* m_cache;
  uint32_t m_handle;
  bool m_metadataMode;
  bool m_references;
  DaxMTPObjectPropList m_list;
};

// Fetches one descriptor for a property and format pair into the poster's record. The cache is
// neither asked nor updated by this operation; PostProcess only traces the fields of a successful
// reply.
class MtpOpsGetObjectPropDesc : public DaxMTPOp {
 public:
  MtpOpsGetObjectPropDesc(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t property, uint16_t format,
                          DaxMTPObjectPropDesc* out)
      : DaxMTPOp(trx, owner, t, p), m_property(property), m_format(format), m_out(out) {}
  const char* GetName() const override { return "GetObjectPropDesc"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectPropDesc(0x%04X, 0x%04X)", m_property, m_format);
    VelmoraError e = lib->GetObjectPropDesc(m_timeoutMs, m_property, m_format, m_out);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetObjectPropDesc(0x%04X, 0x%04X)", m_property, m_format);
    return e;
  }
  void PostProcess() override {
    if (GetResult() == DAX_OK && m_out) {
      MTPOPS_LOG("PostProcess", DaxLogEx::LEVEL_TRACE, "ObjectPropDesc(0x%04X, 0x%04X)", m_property, m_format);
      MTPOPS_LOG("PostProcess", DaxLogEx::LEVEL_TRACE, "ObjectPropDesc => [Data Type]: 0x%04X", m_out->dataType);
      MTPOPS_LOG("PostProcess", DaxLogEx::LEVEL_TRACE, "ObjectPropDesc => [Get / Set]: 0x%02X", m_out->getSet);
      MTPOPS_LOG("PostProcess", DaxLogEx::LEVEL_TRACE, "ObjectPropDesc => [GroupCode]: 0x%08X", m_out->groupCode);
      MTPOPS_LOG("PostProcess", DaxLogEx::LEVEL_TRACE, "ObjectPropDesc => [Form Flag]: 0x%02X", m_out->formFlag);
    }
    m_postProcessed = 1;
  }

 private:
  uint16_t m_property;
  uint16_t m_format;
  DaxMTPObjectPropDesc* m_out;
};

// Works in two modes. With a pool, the value is merged into the item at m_index, and only the
// properties handled in ProcessMetaPool have an effect; without one, the raw value is copied to
// m_out. The pool is held by reference count for the life of the operation, whereas m_out is
// borrowed.
class MtpOpsGetObjectPropValue : public DaxMTPOp {
 public:
  MtpOpsGetObjectPropValue(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t property, uint32_t handle,
                           uint32_t index, IDaxPool* pool, DaxMTPPropValueRecord* out)
      : DaxMTPOp(trx, owner, t, p), m_property(property), m_handle(handle), m_index(index), m_pool(pool), m_out(out) {
    if (m_pool) m_pool->AddRef();
  }
  ~MtpOpsGetObjectPropValue() override {
    if (m_pool) m_pool->Release();
  }
  const char* GetName() const override { return "GetObjectPropValue"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetObjectPropValue(%u)", m_handle);
    // Received into a member, so that the pool and the caller's record are changed on the waiting
    // thread alone, and only when the fetch succeeded.
    VelmoraError e = lib->GetObjectPropValue(m_timeoutMs, m_handle, m_property, &m_value);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetObjectPropValue(%u): %e", m_handle, e);
    return e;
  }
  void PostProcess() override {
    // Unlike the browse operations, a failure makes no zombie: the item at this index belongs to
    // another operation, and this one only adds to it.
    if (GetResult() == DAX_OK) SetResult(ProcessMetaPool());
    m_postProcessed = 1;
  }

 private:
  VelmoraError ProcessMetaPool() {
    if (!m_pool) {
      // With neither a pool nor a record there is nowhere to put the value. That counts as
      // success, so the result then says only that the device answered.
      if (!m_out) return DAX_OK;
      m_out->propertyCode = m_value.propertyCode;
      return MtpOpsCopyPropValue(m_value.value, &m_out->value);
    }
    const DaxMTPValue& v = m_value.value.value;
    switch (m_property) {
      case kDaxMTPPropHidden: {
        // The data type sent by the device selects the width: a value of type DAX_PTP_DTC_UINT8 is
        // read as one byte, and everything else as 16 bits. A UINT8 value of 1 therefore gives
        // hidden = 1 and marks the url.
        uint64_t hidden = m_value.value.dataType == DAX_PTP_DTC_UINT8 ? v.u8() : v.u16();
        // A visible object needs no mark, so the pool is left untouched and the path is not even
        // read.
        if (hidden == 0) return DAX_OK;
        DaxString url;
        // The path must already be in the pool at this index, so the operation that builds the
        // item has to be post-processed first. Here a missing path is an error, because the url is
        // the only place where the flag is recorded.
        VelmoraError e = m_pool->GetString(DAXMETANAME_VFS_PATH, 0, m_index, &url);
        if (e != DAX_OK) {
          MTPOPS_LOG("ProcessMetaPool", DaxLogEx::LEVEL_ERROR, "Failed to get VFS_PATH from metapool: %e", e);
          return e;
        }
        e = url.set_url_parameter("mtp_hidden", "1");
        if (e == DAX_OK) e = m_pool->AddString(DAXMETANAME_VFS_PATH, m_index, url.c_str());
        return e;
      }
      case kDaxMTPPropPUOID: {
        uint8_t puoid[16];
        // The identifier is taken as 16 raw bytes from the value, and its text form becomes the
        // item's UUID entry. Nothing is written if the conversion fails.
        memcpy(puoid, v.bytes, sizeof puoid);
        DaxString text;
        VelmoraError e = DaxMTPHelper::PUOIDToText(puoid, &text);
        if (e == DAX_OK) e = m_pool->AddString(DAXMETANAME_VFS_UUID, m_index, text.c_str());
        return e;
      }
      case kDaxMTPPropObjectSize: {
        uint64_t size = v.u64();
        // The size is stored as metadata first, since that entry stands on its own. The url is
        // updated afterwards, and an item without a path still counts as a success because the
        // size itself has been recorded.
        VelmoraError e = m_pool->AddUint64(DAXMETANAME_VFS_SIZE, m_index, size);
        if (e != DAX_OK) return e;
        DaxString url;
        if (m_pool->GetString(DAXMETANAME_VFS_PATH, 0, m_index, &url) != DAX_OK) return DAX_OK;
        e = DaxMTPHelper::SetFileSize(size, &url);
        if (e == DAX_OK) e = m_pool->AddString(DAXMETANAME_VFS_PATH, m_index, url.c_str());
        return e;
      }
      // A property without a rule of its own adds nothing to the pool and is no error. A new
      // pool-mode factory therefore needs a matching case here, or its value is fetched and
      // dropped without notice.
      default:
        return DAX_OK;
    }
  }

  uint16_t m_property;
  uint32_t m_handle;
  uint32_t m_index;
  IDaxPool* m_pool;
  DaxMTPPropValueRecord* m_out;
  DaxMTPPropValueRecord m_value;
};

// Reads one property of the device itself, not of an object. The record is filled from the command
// thread and belongs to the poster, who keeps it alive until the operation has finished.
class MtpOpsGetDevicePropValue : public DaxMTPOp {
 public:
  MtpOpsGetDevicePropValue(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t property,
                           DaxMTPPropValueRecord* out)
      : DaxMTPOp(trx, owner, t, p), m_property(property), m_out(out) {}
  const char* GetName() const override { return "GetDevicePropValue"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetDevicePropValue(%u)", m_property);
    VelmoraError e = lib->GetDevicePropValue(m_timeoutMs, m_property, m_out);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetDevicePropValue(%u)", m_property);
    return e;
  }

 private:
  uint16_t m_property;
  DaxMTPPropValueRecord* m_out;
};

// Reads a range of an object's data into the poster's buffer without an intermediate copy. Both
// m_buffer, with room for m_count bytes, and m_received are written while Execute runs, so neither
// may be released earlier. The offset has 64 bits but the count only 32, so a longer range takes
// several operations.
class MtpOpsGetPartialObject : public DaxMTPOp {
 public:
  MtpOpsGetPartialObject(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, uint64_t offset,
                         uint32_t count, uint8_t* buffer, uint32_t* received)
      : DaxMTPOp(trx, owner, t, p),
        m_handle(handle),
        m_offset(offset),
        m_count(count),
        m_buffer(buffer),
        m_received(received) {}
  const char* GetName() const override { return "GetPartialObject"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetPartialObject()");
    VelmoraError e = lib->GetPartialObject(m_timeoutMs, m_handle, m_offset, m_count, m_buffer, m_received);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetPartialObject()");
    return e;
  }

 private:
  uint32_t m_handle;
  uint64_t m_offset;
  uint32_t m_count;
  uint8_t* m_buffer;
  uint32_t* m_received;
};

// Collects the thumbnail's bytes in the poster's array, written during Execute on the command
// thread. The handle is passed on unchecked, and an object without a thumbnail is reported however
// the library reports it.
class MtpOpsGetThumbnail : public DaxMTPOp {
 public:
  MtpOpsGetThumbnail(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, DaxArray<uint8_t>* out)
      : DaxMTPOp(trx, owner, t, p), m_handle(handle), m_out(out) {}
  const char* GetName() const override { return "GetThumbnail"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetThumbnail(%u)", m_handle);
    VelmoraError e = lib->GetThumb(m_timeoutMs, m_handle, m_out);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetThumbnail(%u)", m_handle);
    return e;
  }

 private:
  uint32_t m_handle;
  DaxArray<uint8_t>* m_out;
};

// Queues a device info request like any other operation, so it takes its turn on the command
// thread. DaxMTPLink::GetDeviceInfo, in contrast, runs on the caller's thread and is meant for the
// time before the session opens.
class MtpOpsGetDeviceInfo : public DaxMTPOp {
 public:
  MtpOpsGetDeviceInfo(int32_t trx, void* owner, uint32_t t, int32_t p, DaxMTPDeviceInfo* out)
      : DaxMTPOp(trx, owner, t, p), m_out(out) {}
  const char* GetName() const override { return "GetDeviceInfo"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetDeviceInfo()");
    VelmoraError e = lib->GetDeviceInfo(m_timeoutMs, m_out);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetDeviceInfo()");
    return e;
  }

 private:
  DaxMTPDeviceInfo* m_out;
};

// Asks for the number of matching objects without transferring their handles. The storage, format
// and parent filters go to the library unchanged, and m_count is written from the command thread.
class MtpOpsGetNumObjects : public DaxMTPOp {
 public:
  MtpOpsGetNumObjects(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t storageId, uint32_t format,
                      uint32_t parent, uint32_t* count)
      : DaxMTPOp(trx, owner, t, p), m_storageId(storageId), m_format(format), m_parent(parent), m_count(count) {}
  const char* GetName() const override { return "GetNumObjects"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing GetNumObjects()");
    VelmoraError e = lib->GetNumObjects(m_timeoutMs, m_storageId, m_format, m_parent, m_count);
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished GetNumObjects()");
    return e;
  }

 private:
  uint32_t m_storageId;
  uint32_t m_format;
  uint32_t m_parent;
  uint32_t* m_count;
};

// Owns copies of its parameters and data, unlike the operations that borrow caller memory, so the
// poster may reuse its buffers once the factory has returned. The parameter array starts zeroed.
class MtpOpsSendVendorPacket : public DaxMTPOp {
 public:
  MtpOpsSendVendorPacket(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t code)
      : DaxMTPOp(trx, owner, t, p), m_code(code), m_paramCount(0), m_params() {}
  const char* GetName() const override { return "SendVendorPacket"; }
  VelmoraError Execute(DaxMTPLibImpl* lib) override {
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Executing SendVendorPacket()");
    VelmoraError e = lib->SendVendorPacket(m_timeoutMs, m_code, m_params, m_paramCount, m_data.data(), m_data.length());
    MTPOPS_LOG("Execute", kMtpOpsVerbose, "Finished SendVendorPacket()");
    return e;
  }
  // More than five parameters are kept as given so that the wrapper
  // refuses them (11) rather than sending a cut request.
  VelmoraError SetArguments(const uint32_t* params, uint32_t count, const uint8_t* data, uint32_t size) {
    // The count is stored before it is limited, so only the copy is bounded by the five slots.
    // With count = 7, m_paramCount stays 7 while five values, 20 bytes, are copied. A null params
    // with count = 3 leaves three zeros to be sent.
    m_paramCount = count;
    if (count > 5) count = 5;
    if (params && count) memcpy(m_params, params, count * sizeof(uint32_t));
    // A null pointer or a size of 0 means a request without data and succeeds with m_data empty.
    // Only the append can fail.
    return data && size ? m_data.append(data, size) : DAX_OK;
  }

 private:
  uint16_t m_code;
  uint32_t m_paramCount;
  uint32_t m_params[5];
  DaxArray<uint8_t> m_data;
};

// Strings of a browse operation are copied after construction; a failing
// copy is out of memory like a failing allocation.
DaxMTPOpRef MtpOpsAdoptBrowse(MtpOpsBrowseOp* op, const char* device, const char* namedPath) {
  // The null test comes first, so a failed allocation skips the copies and falls through to an
  // empty reference. Null strings become empty ones. Deleting the operation after a failed copy
  // also releases the pool reference taken by its constructor.
  if (op && (op->m_device.assign(device ? device : "") != DAX_OK ||
             op->m_namedPath.assign(namedPath ? namedPath : "") != DAX_OK)) {
    delete op;
    op = nullptr;
  }
  return MtpOpsAdopt(op);
}

}  // namespace

// -- descriptor map --------------------------------------------------------

VelmoraError DaxMTPPropDescMap::Insert(const DaxMTPObjectPropDesc& desc) {
  // The first descriptor for a code wins: a duplicate is ignored and reported as success. A device
  // that lists a code twice therefore does no harm, but Insert cannot be used to replace an entry.
  if (m_map.Find(desc.propertyCode) != m_map.end()) return DAX_OK;
  DaxMTPObjectPropDesc* copy = new (std::nothrow) DaxMTPObjectPropDesc;
  if (!copy) return DAXERR_OUT_OF_MEMORY;
  // The map stores a heap copy that it owns, so the caller's descriptor can go out of scope, as it
  // does in UpdatePropertyDescs after each turn of the loop. Until the insertion has succeeded,
  // the copy has to be deleted on every way out.
  if (MtpOpsCopyDesc(desc, copy) != DAX_OK) {
    delete copy;
    return DAXERR_OUT_OF_MEMORY;
  }
  Map::InsertResult r = m_map.FindOrInsert(desc.propertyCode, copy);
  // The code was looked up above and not found, so a refused insertion cannot mean a duplicate and
  // is reported as lack of memory.
  if (!r.inserted) {
    delete copy;
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Returns null for an unknown code. The descriptor still belongs to the map, so the pointer must
// not be deleted or used after Clear.
const DaxMTPObjectPropDesc* DaxMTPPropDescMap::Find(uint16_t code) const {
  Map::Node* n = m_map.Find(code);
  return n == m_map.end() ? nullptr : n->value;
}

// Merges rather than replaces: entries already present stay, and for a shared code this map's own
// descriptor is kept. Call Clear first for an exact copy. On an error, the descriptors inserted so
// far remain.
VelmoraError DaxMTPPropDescMap::CopyFrom(const DaxMTPPropDescMap& other) {
  for (Map::Node* n = other.m_map.begin(); n && n != other.m_map.end(); n = Map::Next(n)) {
    VelmoraError e = Insert(*n->value);
    if (e != DAX_OK) return e;
  }
  return DAX_OK;
}

void DaxMTPPropDescMap::Clear() {
  // The nodes hold plain pointers, so the descriptors are deleted first, while the nodes can still
  // be walked, and the nodes go afterwards. Clearing the map first would lose the only pointers to
  // them.
  for (Map::Node* n = m_map.begin(); n && n != m_map.end(); n = Map::Next(n)) delete n->value;
  m_map.Clear();
}

// -- factories ---------------------------------------------------------------

namespace DaxMTPOps {

// A failed allocation passes null to MtpOpsAdopt, which yields an empty reference; callers have to
// test the reference before posting it. The other factories follow the same rule.
DaxMTPOpRef CreateGetStorageIDs(int32_t trx, void* owner, uint32_t t, int32_t p, DaxMTPIdArray* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetStorageIDs(trx, owner, t, p, out));
}

// Passes no named path, since a store's url is built without one; m_namedPath stays empty.
DaxMTPOpRef CreateGetStorageInfo(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t storageId,
                                 const char* device, uint32_t index, bool events, IDaxPool* pool) {
  return MtpOpsAdoptBrowse(new (std::nothrow) MtpOpsGetStorageInfo(trx, owner, t, p, storageId, index, events, pool),
                           device, nullptr);
}

DaxMTPOpRef CreateGetObjectHandles(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t storageId,
                                   uint32_t format, uint32_t parent, DaxMTPIdArray* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetObjectHandles(trx, owner, t, p, storageId, format, parent, out));
}

DaxMTPOpRef CreateGetObjectPropsSupported(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t format,
                                          DaxMTPCodeArray* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetObjectPropsSupported(trx, owner, t, p, format, out));
}

DaxMTPOpRef CreateGetObjectReferences(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle,
                                      DaxMTPIdArray* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetObjectReferences(trx, owner, t, p, handle, out));
}

DaxMTPOpRef CreateGetRawObjectInfo(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle,
                                   DaxMTPObjectInfo* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetRawObjectInfo(trx, owner, t, p, handle, out));
}

// The device and path strings are copied, so they are needed only during this call, and the pool
// is held by reference. The thumbFormat pointer is merely borrowed and is written in PostProcess;
// it may be null.
DaxMTPOpRef CreateGetObjectInfo(int32_t trx, void* owner, uint32_t t, int32_t p, const char* device,
                                const char* namedPath, uint32_t index, uint32_t handle, bool references, bool events,
                                IDaxPool* pool, uint16_t* thumbFormat) {
  return MtpOpsAdoptBrowse(
      new (std::nothrow) MtpOpsGetObjectInfo(trx, owner, t, p, index, handle, references, events, pool, thumbFormat),
      device, namedPath);
}

// The cache pointer is used later on the command thread and may be null, in which case the list is
// fetched without looking after descriptors. The strings are copied here and the pool is
// referenced.
DaxMTPOpRef CreateGetObjectPropList(int32_t trx, void* owner, uint32_t t, int32_t p, IDaxMTPPropDescCache* cache,
                                    const char* device, const char* namedPath, uint32_t index, uint32_t handle,
                                    bool metadataMode, bool references, bool events, IDaxPool* pool) {
  return MtpOpsAdoptBrowse(new (std::nothrow) MtpOpsGetObjectPropList(trx, owner, t, p, cache, index, handle,
                                                                      metadataMode, references, events, pool),
                           device, namedPath);
}

DaxMTPOpRef CreateGetObjectPropDesc(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t property,
                                    uint16_t format, DaxMTPObjectPropDesc* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetObjectPropDesc(trx, owner, t, p, property, format, out));
}

// Selects the pool mode with a fixed property and no output record, so the size lands in the item
// at index. The next two factories do the same for the PUOID and the hidden flag.
DaxMTPOpRef CreateGetPropObjectSize(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, uint32_t index,
                                    IDaxPool* pool) {
  return MtpOpsAdopt(new (std::nothrow)
                         MtpOpsGetObjectPropValue(trx, owner, t, p, kDaxMTPPropObjectSize, handle, index, pool, nullptr));
}

DaxMTPOpRef CreateGetPropPUOID(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, uint32_t index,
                               IDaxPool* pool) {
  return MtpOpsAdopt(
      new (std::nothrow) MtpOpsGetObjectPropValue(trx, owner, t, p, kDaxMTPPropPUOID, handle, index, pool, nullptr));
}

DaxMTPOpRef CreateGetPropHidden(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, uint32_t index,
                                IDaxPool* pool) {
  return MtpOpsAdopt(
      new (std::nothrow) MtpOpsGetObjectPropValue(trx, owner, t, p, kDaxMTPPropHidden, handle, index, pool, nullptr));
}

// Selects the record mode: no pool, and an index of 0 that goes unused. Mind the parameter order,
// where property comes before the timeout, unlike in CreateGetDevicePropValue. All of these are
// integers, so swapped arguments can compile without an error.
DaxMTPOpRef CreateGetObjectPropValue(int32_t trx, void* owner, uint16_t property, uint32_t t, int32_t p,
                                     uint32_t handle, DaxMTPPropValueRecord* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetObjectPropValue(trx, owner, t, p, property, handle, 0, nullptr, out));
}

DaxMTPOpRef CreateGetDevicePropValue(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t property,
                                     DaxMTPPropValueRecord* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetDevicePropValue(trx, owner, t, p, property, out));
}

DaxMTPOpRef CreateGetPartialObject(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle, uint64_t offset,
                                   uint32_t count, uint8_t* buffer, uint32_t* received) {
  return MtpOpsAdopt(new (std::nothrow)
                         MtpOpsGetPartialObject(trx, owner, t, p, handle, offset, count, buffer, received));
}

DaxMTPOpRef CreateGetThumbnail(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t handle,
                               DaxArray<uint8_t>* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetThumbnail(trx, owner, t, p, handle, out));
}

DaxMTPOpRef CreateGetDeviceInfo(int32_t trx, void* owner, uint32_t t, int32_t p, DaxMTPDeviceInfo* out) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetDeviceInfo(trx, owner, t, p, out));
}

DaxMTPOpRef CreateGetNumObjects(int32_t trx, void* owner, uint32_t t, int32_t p, uint32_t storageId, uint32_t format,
                                uint32_t parent, uint32_t* count) {
  return MtpOpsAdopt(new (std::nothrow) MtpOpsGetNumObjects(trx, owner, t, p, storageId, format, parent, count));
}

DaxMTPOpRef CreateSendVendorPacket(int32_t trx, void* owner, uint32_t t, int32_t p, uint16_t code,
                                   const uint32_t* params, uint32_t paramCount, const uint8_t* data, uint32_t size) {
  MtpOpsSendVendorPacket* op = new (std::nothrow) MtpOpsSendVendorPacket(trx, owner, t, p, code);
  // The arguments are copied after construction so that a failure can be noticed. The half-built
  // operation is then deleted, and the caller gets an empty reference, just as when the allocation
  // itself fails.
  if (op && op->SetArguments(params, paramCount, data, size) != DAX_OK) {
    delete op;
    op = nullptr;
  }
  return MtpOpsAdopt(op);
}

}  // namespace DaxMTPOps
