// The file object of an MTP device and its playlist path resolver.
#include "DaxVfsMTPFile.h"

#include <string.h>

#include <new>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxMTPDevCommon.h"
#include "DaxMTPMutexLock.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"

namespace {

// Descriptor that s_vfsMtpFileLog is built from; VFSMTPF_LOG sends its messages through that
// logger.
const DaxLogEx::Description kVfsMtpFileLogDescription = {"Velmora/mtp/DaxVfsMTPFile", "DaxVfsMTPFile", 0};
const DaxLogEx::Logger s_vfsMtpFileLog(kVfsMtpFileLogDescription);

// The level is tested before the arguments are evaluated, so a suppressed message costs one call
// to Admits. The do/while wrapper makes the macro a single statement, which the unbraced ifs in
// this file depend on.
#define VFSMTPF_LOG(level, ...)                                                                                       \
  do {                                                                                                                \
    if (s_vfsMtpFileLog.Admits(level))                                                                                \
      DaxLogEx::Message(s_vfsMtpFileLog, (level), __LINE__, "src/DaxMTP/src/DaxVfsMTPFile", __func__, __VA_ARGS__); \
  } while (0)

// Class flag tested in the destructor: a file created with it also disconnects the device when it
// goes away.
constexpr uint32_t kVfsMtpFileDisconnectFlag = 0x4000;
constexpr uint32_t kVfsMtpFileDefaultPageBytes = 32768;
// Limits of the page size option, in KB. The upper one gives 4096 * 1024 = 4194304 bytes, which
// fits the 32-bit m_pageSize.
constexpr int64_t kVfsMtpFileMinPageKb = 16;
constexpr int64_t kVfsMtpFileMaxPageKb = 4096;
// What Read returns at the end of the file. Bytes missing below a known size are reported as
// DAXERR_CORRUPT instead, so callers can tell a finished file from a failing device.
constexpr VelmoraError kVfsMtpFileEof = 50;

// A metapool released with its holder.
class VfsMtpFilePool {
 public:
  // The pool pointer is nulled before the creation call, so the destructor has a defined value to
  // test if creation fails. Users check error before touching pool.
  VfsMtpFilePool() : pool(nullptr) { error = DaxCreatePool(&pool); }
  ~VfsMtpFilePool() {
    if (pool) pool->Release();
  }
  // Not copyable, because a copy would release the same pool a second time.
  VfsMtpFilePool(const VfsMtpFilePool&) = delete;
  VfsMtpFilePool& operator=(const VfsMtpFilePool&) = delete;
  IDaxPool* pool;
  VelmoraError error;
};

bool VfsMtpFileHasScheme(const char* text) {
  const char* p = text;
  while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '+' ||
         *p == '-' || *p == '.')
    ++p;
  return p > text && strncmp(p, "://", 3) == 0;
}

}  // namespace

// -- nodes -----------------------------------------------------------------------

DaxVfsMTPFile::FileNode::~FileNode() { ClearChildren(); }

// A child entry owns its two strings but not the node its handle refers to; that node belongs to
// the cache. Resetting childrenLoaded makes the next listing request go to the device again.
void DaxVfsMTPFile::FileNode::ClearChildren() {
  for (uint32_t i = 0; i < children.length(); ++i) {
    delete children[i].name;
    delete children[i].url;
  }
  children.clear();
  childrenLoaded = false;
}

// -- object ----------------------------------------------------------------------

DaxVfsMTPFile::DaxVfsMTPFile()
    : m_size(kUnknownSize),
      m_caps(0),
      m_handle(0),
      m_storage(0),
      m_lmt(0),
      m_pdevice(nullptr),
      m_cancelled(false),
      m_mutexStatus(-1),
      m_flags(0),
      m_pageSize(kVfsMtpFileDefaultPageBytes) {}

// Undoes what Create did, and also runs for an object whose Create failed half way, hence the
// tests of m_pdevice and m_mutexStatus. Reads blocked by an earlier Cancel are unblocked first,
// while this requester is still attached, and the device reference is released last.
DaxVfsMTPFile::~DaxVfsMTPFile() {
  VFSMTPF_LOG(DaxLogEx::LEVEL_TRACE, "Delete(%s)", m_url.c_str());
  if (m_pdevice) {
    m_pdevice->UnblockRead(Requester());
    if (m_flags & kVfsMtpFileDisconnectFlag) m_pdevice->Disconnect();
    m_pdevice->DetachVfs(Requester());
    m_pdevice->Release();
    m_pdevice = nullptr;
  }
  if (m_mutexStatus == 0) pthread_mutex_destroy(&m_mutex);
}

// Each interface is handed out through its own static_cast: with several base classes their
// addresses can differ, and the cast is lost once the pointer is stored as void*. A reference is
// added for the caller.
VelmoraError DaxVfsMTPFile::QueryInterface(void** out, const char* iid) {
  if (!out) return DAXERR_INVALID_ARG;
  if (iid == IDaxVfs::iid || iid == IDaxVfsFile::iid) {
    AddRef();
    *out = static_cast<IDaxVfsFile*>(this);
    return DAX_OK;
  }
  if (iid == IDaxVfsPathResolver::iid) {
    AddRef();
    *out = static_cast<IDaxVfsPathResolver*>(this);
    return DAX_OK;
  }
  return DaxUnknown::QueryInterface(out, iid);
}

// Adds the object handle to the URL only when it is known (not 0) and the URL carries none, so a
// handle already present is never replaced. For m_url the caller must hold m_mutex once the object
// is in use.
void DaxVfsMTPFile::UpdateObjectHandle(DaxString* url, uint32_t handle) {
  DaxString present;
  if (handle == 0 || url->get_url_parameter("mtp_objid", &present) == DAX_OK) return;
  VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Set %s of %s to %u", "mtp_objid", url->c_str(), handle);
  url->set_url_parameter_uint("mtp_objid", handle);
}

// Parses the URL, finds the device, attaches, connects, and reads the metadata if a pool was
// given. Whatever was acquired before a failure is left to the destructor, so the early returns do
// no cleanup of their own.
VelmoraError DaxVfsMTPFile::Create(DaxClassAttributes& attributes) {
  VFSMTPF_LOG(DaxLogEx::LEVEL_TRACE, "Create(%s)", attributes.url ? attributes.url : "");
  VelmoraError e = DaxClass::Create(attributes);
  if (e != DAX_OK) return e;
  // m_mutexStatus is -1 until the mutex exists and 0 afterwards, so a second Create stops here
  // instead of initialising a live mutex again.
  if (m_mutexStatus == 0) return DAXERR_NOT_AVAILABLE;
  m_mutexStatus = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutexStatus != 0) return DAXERR_OUT_OF_MEMORY;
  if (m_url.assign(attributes.url ? attributes.url : "") != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (IDaxOptions* options = attributes.io.options) {
    // The option counts in KB and defaults to 32768 / 1024 = 32. A setting of 8 is raised to 16
    // and gives 16384 bytes; 10000 is lowered to 4096.
    int64_t kb = options->GetOptionInt(DAXOPTION_MTP_PAGE_SIZE_KB, kVfsMtpFileDefaultPageBytes / 1024);
    if (kb < kVfsMtpFileMinPageKb) kb = kVfsMtpFileMinPageKb;
    if (kb > kVfsMtpFileMaxPageKb) kb = kVfsMtpFileMaxPageKb;
    VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "page_size: %u KB", static_cast<unsigned>(kb));
    m_pageSize = static_cast<uint32_t>(kb * 1024);
    // The setting travels inside the URL, which is passed to the device with the metadata, type
    // and read calls.
    if (options->GetOptionInt(DAXOPTION_MTP_THUMBNAILS, 1) == 0) m_url.set_url_parameter("mtp_nothumb", "1");
  }
  DaxString value;
  // A size given in the URL takes precedence: the device's value is used further down only while
  // m_size is still kUnknownSize.
  if (m_url.get_url_parameter("mtp_filesize", &value) == DAX_OK) m_size = value.atou64();
  bool notExists = false, zombie = false;
  e = DaxMTPHelper::ParseUrl(m_url, &m_storage, &m_handle, &notExists, &zombie, &m_path, &m_lmt);
  if (e != DAX_OK) return DAXERR_INVALID_ARG;
  if (notExists || zombie) return DAXERR_NOT_FOUND;
  // The device URI: the URL without scheme and query, cut before the file name.
  DaxString bare;
  bare.assign(m_url);
  // The query goes first because a slash inside a parameter value would otherwise be taken for the
  // last path separator.
  bare.remove_url_parameters();
  int32_t scheme = bare.find("://");
  const char* start = bare.c_str() + (scheme >= 0 ? scheme + 3 : 0);
  const char* slash = strrchr(start, '/');
  if (!slash || slash == start) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "Invalid URI: the filename is absent, %s", m_url.c_str());
    return DAXERR_INVALID_ARG;
  }
  if (m_deviceUrl.append(start, static_cast<size_t>(slash - start)) != DAX_OK || m_deviceUrl.empty()) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "invalid device-url");
    return DAXERR_INVALID_ARG;
  }
  m_flags = attributes.flags;
  DaxClassIO io = {};
  void* device = nullptr;
  e = g_class_factory.Devices().Create(&device, m_deviceUrl.c_str(), "DaxMTPDevice", kDaxMTPDeviceIid, io, m_flags,
                                       nullptr);
  if (e != DAX_OK) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "CreateDevice(%s) failed %e", m_deviceUrl.c_str(), e);
    return e;
  }
  // Stored before attaching, so that the destructor detaches and releases the device whichever
  // later step fails.
  m_pdevice = static_cast<IDaxMTPDevice*>(device);
  if ((e = m_pdevice->AttachVfs(Requester())) != DAX_OK) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "AttachVfs() failed: %e", e);
    return e;
  }
  IDaxTaskSource* task = attributes.task_source;
  // The task knows this file from here until the Detach at the end, which covers the connection
  // and the metadata request. Both outcomes of Connect reach that Detach.
  if (task && (e = task->Attach(static_cast<IDaxVfsFile*>(this))) != DAX_OK) return e;
  e = m_pdevice->Connect(Requester());
  if (e != DAX_OK) VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "Connect() failed: %e", e);
  if (e == DAX_OK) {
    DaxMTPMutexLock lock(&m_mutex);
    if (!m_cancelled) {
      if (m_pdevice->IsPartialReadSupported()) m_caps |= 1;
      if (IDaxPool* pool = ClassIO().pool) {
        // The mutex is released for the device call so that Cancel can get in while it runs. It
        // has to be locked again before the block ends, since the guard unlocks it on leaving the
        // scope.
        pthread_mutex_unlock(&m_mutex);
        // A local copy, because the device may write the handle while the mutex is not held;
        // m_handle is updated only after relocking.
        uint32_t handle = m_handle;
        e = m_pdevice->GetFileInfo(m_url.c_str(), Requester(), pool, &handle);
        pthread_mutex_lock(&m_mutex);
        if (e != DAX_OK) {
          VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "Failed to get the meta-data of %s with the error %e", m_url.c_str(), e);
        } else {
          m_handle = handle;
          UpdateObjectHandle(&m_url, m_handle);
          uint64_t size = 0;
          if (m_size == kUnknownSize && pool->GetUint64(DAXMETANAME_VFS_SIZE, 0, 0, &size) == DAX_OK) m_size = size;
        }
      }
    }
    // Cancel may have run while the mutex was free, or before this block was entered. Either way a
    // successful connection is turned into DAXERR_CANCELLED.
    if (e == DAX_OK && m_cancelled) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "Cancelled during Create()");
      e = DAXERR_CANCELLED;
    }
    if (e == DAX_OK) VFSMTPF_LOG(DaxLogEx::LEVEL_TRACE, "Create(%s) finished successfully", m_url.c_str());
  }
  if (task) task->Detach(static_cast<IDaxVfsFile*>(this));
  return e;
}

// Returns 0 both without a device and when the device reports an error, so callers cannot tell the
// two apart.
uint32_t DaxVfsMTPFile::GetType() {
  uint32_t type = 0;
  if (!m_pdevice || m_pdevice->GetTypeEx(m_url.c_str(), Requester(), &type) != DAX_OK) return 0;
  return type;
}

// Cancels the requester's work at the device but, unlike Cancel, neither sets m_cancelled nor
// blocks later reads.
VelmoraError DaxVfsMTPFile::Close() { return m_pdevice ? m_pdevice->Cancel(Requester()) : DAX_OK; }

// The mark tells a running Create to fail, and BlockRead stays in force until Enable or
// destruction. The device is called with m_mutex held, so nothing reached from these calls may
// take that mutex again: it is created with default attributes and is not recursive.
VelmoraError DaxVfsMTPFile::Cancel() {
  VFSMTPF_LOG(DaxLogEx::LEVEL_TRACE, "Cancel(%s)", m_url.c_str());
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DaxMTPMutexLock lock(&m_mutex);
  m_cancelled = true;
  if (!m_pdevice) return DAX_OK;
  m_pdevice->BlockRead(Requester());
  return m_pdevice->Cancel(Requester());
}

// Takes back both effects of Cancel, the mark and the read block. It does not restart work that
// was already cancelled.
VelmoraError DaxVfsMTPFile::Enable() {
  VFSMTPF_LOG(DaxLogEx::LEVEL_TRACE, "Enable()");
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DaxMTPMutexLock lock(&m_mutex);
  m_cancelled = false;
  if (m_pdevice) m_pdevice->UnblockRead(Requester());
  return DAX_OK;
}

VelmoraError DaxVfsMTPFile::GetCacheHints(VelmoraFileCacheHints* hints) {
  if (!hints) return DAXERR_INVALID_ARG;
  hints->page_size = m_pageSize;
  return DAX_OK;
}

// The read pointer selects the contract. With it, a short count is a success and 0 bytes means the
// end; without it, the caller needs the full size and gets an error otherwise. Reading 0 bytes
// succeeds before the buffer or the device is looked at.
VelmoraError DaxVfsMTPFile::Read(void* buffer, uint64_t offset, size_t size, size_t* read) {
  if (read) *read = 0;
  if (size == 0) return DAX_OK;
  if (!buffer) return DAXERR_INVALID_ARG;
  if (!m_pdevice || m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // A size of 0 is treated like an unknown one: no limit is applied, and the end is found when the
  // device returns nothing.
  if (m_size != kUnknownSize && m_size != 0) {
    if (offset >= m_size) return kVfsMtpFileEof;
    // With a size of 100, a request for 20 bytes at offset 90 is cut to 10 if the caller takes a
    // count. Without one it fails at once, because the full 20 can never be delivered.
    if (offset + size > m_size) {
      if (!read) {
        VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "nseek(%llu)+nsize(%zu)>nfilesize(%llu) and pread==NULL => ErrorEOF",
                    static_cast<unsigned long long>(offset), size, static_cast<unsigned long long>(m_size));
        return kVfsMtpFileEof;
      }
      size = static_cast<size_t>(m_size - offset);
    }
  }
  uint32_t got = 0;
  VelmoraError e = ReadFromDevice(static_cast<uint8_t*>(buffer), offset, size, &got);
  if (e != DAX_OK) return e;
  // Below a known size the bytes exist: a device that sends none (or, for
  // a caller that needs them all, too few) is asked once more, and failing
  // again it has failed, not reached the end of the file.
  const bool sized = m_size != kUnknownSize && m_size != 0;
  if (sized && (got == 0 || (!read && got < size))) {
    uint32_t more = 0;
    // Continues behind what has arrived: if 1000 of 4096 bytes came, this asks for 3096 at offset
    // + 1000. With a count pointer the retry happens only after 0 bytes, as any other short count
    // is passed on to the caller.
    e = ReadFromDevice(static_cast<uint8_t*>(buffer) + got, offset + got, size - got, &more);
    if (e != DAX_OK) return e;
    got += more;
    if (got == 0 || (!read && got < size)) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "%u of %zu bytes at %llu, below the size %llu => ErrorCorrupt",
                  static_cast<unsigned>(got), size, static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(m_size));
      return DAXERR_CORRUPT;
    }
  }
  if (read) {
    *read = got;
    if (got == 0) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "readBytes is 0 => ErrorEOF");
      return kVfsMtpFileEof;
    }
    return DAX_OK;
  }
  if (got == size) return DAX_OK;
  VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "nsize(%zu)!=readBytes(%zu) and pread==NULL => ErrorEOF", size,
              static_cast<size_t>(got));
  return kVfsMtpFileEof;
}

// One device read without retries; Read has already checked the device and the mutex. m_storage
// needs no lock because it is not written after Create.
VelmoraError DaxVfsMTPFile::ReadFromDevice(uint8_t* buffer, uint64_t offset, size_t size, uint32_t* got) {
  // The URL and handle are read and written under the mutex, the device
  // called outside it: reads of several threads overlap.
  DaxString url;
  uint32_t handle;
  {
    DaxMTPMutexLock lock(&m_mutex);
    if (url.assign(m_url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    handle = m_handle;
  }
  *got = 0;
  VelmoraError e = m_pdevice->Read(m_storage, &handle, url.c_str(), buffer, offset, size, got, Requester());
  if (e != DAX_OK) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "m_pdevice->Read() this(%p) returned %e", static_cast<void*>(this), e);
    return e;
  }
  DaxMTPMutexLock lock(&m_mutex);
  // The first thread to learn the handle sets it; a handle already known is kept. The URL then
  // gets the stored value, not this call's copy, so the two agree.
  if (m_handle == 0) m_handle = handle;
  UpdateObjectHandle(&m_url, m_handle);
  return DAX_OK;
}

// -- path resolver ------------------------------------------------------------------

DaxVfsMTPFile::FileNode* DaxVfsMTPFile::StoreNode(NodeCache* cache, FileNode* node) {
  // Takes ownership of node. If its handle is already cached, or the insertion fails, the passed
  // node is deleted, so only the returned pointer may be used afterwards. Null means the insertion
  // failed.
  NodeCache::Node* existing = cache->Find(node->handle);
  if (existing != cache->end()) {
    delete node;
    return existing->value;
  }
  NodeCache::InsertResult r = cache->FindOrInsert(node->handle, node);
  if (!r.inserted) {
    delete node;
    return nullptr;
  }
  return node;
}

// Fills a node from one pool item. The handles come from parsing the item's URL and its parent's
// URL, not from separate pool values. On failure the node may be half filled, and the caller
// deletes it.
VelmoraError DaxVfsMTPFile::NodeFromPoolItem(IDaxPool* pool, uint32_t item, FileNode* node) {
  VelmoraError e = pool->GetString(DAXMETANAME_VFS_PATH, 0, item, &node->url);
  if (e != DAX_OK) return e;
  uint32_t storage = 0, handle = 0, lmt = 0;
  bool notExists = false, zombie = false;
  DaxString np;
  if ((e = DaxMTPHelper::ParseUrl(node->url, &storage, &handle, &notExists, &zombie, &np, &lmt)) != DAX_OK) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to parse %s", node->url.c_str());
    return e;
  }
  if (notExists || zombie) return DAXERR_NOT_FOUND;
  node->handle = handle;
  // The root has no parent to look up, so its name and empty parent are set here without asking
  // the pool for them.
  if (handle == kDaxMTPRootHandle) {
    node->name.assign("/");
    node->parentHandle = 0;
    node->parentUrl.clear();
  } else {
    if ((e = pool->GetString(DAXMETANAME_VFS_NAME, 0, item, &node->name)) != DAX_OK) return e;
    if (pool->GetString(DAXMETANAME_VFS_PARENT_PATH, 0, item, &node->parentUrl) != DAX_OK ||
        node->parentUrl.empty()) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to get the parent-path");
      return DAXERR_OUT_OF_MEMORY;
    }
    uint32_t parentStorage = 0;
    if (DaxMTPHelper::ParseUrl(node->parentUrl, &parentStorage, &node->parentHandle, &notExists, &zombie, &np,
                               &lmt) != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to parse the parent-path %s", node->parentUrl.c_str());
      return DAXERR_OUT_OF_MEMORY;
    }
    if (notExists || zombie) return DAXERR_NOT_FOUND;
  }
  uint32_t type = 0;
  if ((e = pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, item, &type)) != DAX_OK) return e;
  // Bit 0 of the type marks a file; an item without it is treated as a folder by the path walk.
  node->isFile = (type & 1) != 0;
  // The time is optional: it stays 0 when the pool has none, and the result of the call is
  // deliberately not checked.
  node->time = 0;
  pool->GetUint32(DAXMETANAME_VFS_TIME, 0, item, &node->time);
  return DAX_OK;
}

// Finds the node of handle, asking the device only for what the cache lacks. With children set,
// the node must also have its sorted listing. folderUrl may gain an object handle, so callers pass
// a string they can let change. The node returned belongs to the cache.
VelmoraError DaxVfsMTPFile::BrowseFolderNode(NodeCache* cache, uint32_t handle, DaxString* folderUrl, bool children,
                                             FileNode** out) {
  NodeCache::Node* cached = cache->Find(handle);
  // A node stored as somebody's child has no listing of its own yet. That is enough for a plain
  // lookup, but a request for children must go on to the device.
  if (cached != cache->end() && (!children || cached->value->childrenLoaded)) {
    *out = cached->value;
    return DAX_OK;
  }
  VfsMtpFilePool holder;
  if (holder.error != DAX_OK) return holder.error;
  IDaxPool* pool = holder.pool;
  uint32_t h = 0;
  VelmoraError e;
  if (cached == cache->end()) {
    // A folder not seen before is described first, so that it has a node for the listing below to
    // be attached to.
    e = m_pdevice->GetFileInfo(folderUrl->c_str(), Requester(), pool, &h);
    if (e != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "GetFileInfo(%s) failed: %e", folderUrl->c_str(), e);
      return e;
    }
    UpdateObjectHandle(folderUrl, h);
    FileNode* node = new (std::nothrow) FileNode;
    if (!node) return DAXERR_OUT_OF_MEMORY;
    if ((e = NodeFromPoolItem(pool, 0, node)) != DAX_OK) {
      delete node;
      return e;
    }
    if (!StoreNode(cache, node)) return DAXERR_OUT_OF_MEMORY;
    // The same pool is used again for the listing, so the folder's description must not remain
    // among its items.
    pool->ResetItems();
    if (!children) {
      *out = cache->Find(handle) != cache->end() ? cache->Find(handle)->value : nullptr;
      if (*out) return DAX_OK;
      // A folder URL may name the root by handle 0; its node is under 0xFFFFFFFF.
      NodeCache::Node* stored = cache->Find(node->handle);
      if (stored == cache->end()) return DAXERR_OUT_OF_MEMORY;
      *out = stored->value;
      return DAX_OK;
    }
  }
  e = m_pdevice->BrowseEx(folderUrl->c_str(), Requester(), pool, &h);
  if (e != DAX_OK) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to browse %s", folderUrl->c_str());
    return e;
  }
  UpdateObjectHandle(folderUrl, h);
  NodeCache::Node* folderEntry = cache->Find(handle);
  if (folderEntry == cache->end()) folderEntry = cache->Find(kDaxMTPRootHandle);
  if (folderEntry == cache->end()) {
    VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "the file-node of %u does not exist any more", handle);
    return DAXERR_OUT_OF_MEMORY;
  }
  FileNode* folder = folderEntry->value;
  // Starts from an empty listing, which also drops entries left by an attempt that ended before
  // childrenLoaded was set.
  folder->ClearChildren();
  uint32_t count = 0;
  pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count);
  // Item 0 carries the count and the index of the first child. With a first index of 1 and a count
  // of 3, the loop reads items 1, 2 and 3; without a count it reads none.
  uint32_t first = 1;
  pool->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &first);
  for (uint32_t k = first; k < first + count; ++k) {
    FileNode* child = new (std::nothrow) FileNode;
    if (!child) return DAXERR_OUT_OF_MEMORY;
    if (NodeFromPoolItem(pool, k, child) != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to get the URL from the %u-th child of %s", k, folderUrl->c_str());
      delete child;
      // One unusable item does not spoil the folder: it is left out and the rest are still listed.
      continue;
    }
    // The entry has its own copies of name and URL, because the child node may be deleted just
    // below in favour of one already cached.
    FileNodeChild entry = {child->handle, new (std::nothrow) DaxString, new (std::nothrow) DaxString};
    bool stored = entry.name && entry.url && entry.name->assign(child->name) == DAX_OK &&
                  entry.url->assign(child->url) == DAX_OK;
    NodeCache::Node* known = cache->Find(child->handle);
    if (stored && known != cache->end()) {
      // Known already (its own listing is kept: a folder is listed once per call).
      delete child;
    } else if (stored && !StoreNode(cache, child)) {
      stored = false;
    } else if (!stored) {
      delete child;
    }
    if (!stored || folder->children.append(entry) != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "Failed to Add the new FileNode %u", handle);
      // The strings belong to the entry until the append succeeds. Either may be null after a
      // failed allocation, which delete accepts.
      delete entry.name;
      delete entry.url;
    }
  }
  // Sort the children by name (heap sort: no recursion, no extra memory).
  FileNodeChild* c = folder->children.data();
  // Pointer and length are taken after the last append, since growing the array could move its
  // storage.
  uint32_t n = folder->children.length();
  auto less = [](const FileNodeChild& a, const FileNodeChild& b) { return a.name->cmp(*b.name) < 0; };
  // Moves the element at root down until neither child within end is greater, which restores a
  // heap with the greatest name on top. Swapping an entry moves only its handle and two pointers,
  // not the text.
  auto sift = [&](uint32_t root, uint32_t end) {
    while (2 * root + 1 < end) {
      uint32_t child = 2 * root + 1;
      if (child + 1 < end && less(c[child], c[child + 1])) ++child;
      if (!less(c[root], c[child])) return;
      FileNodeChild t = c[root];
      c[root] = c[child];
      c[child] = t;
      root = child;
    }
  };
  // Besides saving work, the test protects n - 1 below, which would wrap around for an empty
  // folder.
  if (n > 1) {
    // Builds the heap from the last element that has a child. With 5 entries it sifts indexes 1
    // and 0, as 2 to 4 are leaves.
    for (uint32_t i = n / 2; i-- > 0;) sift(i, n);
    // Each pass puts the greatest remaining name at the end and shrinks the heap by one, which
    // leaves ascending order for the binary search in ProcessPath.
    for (uint32_t end = n - 1; end > 0; --end) {
      FileNodeChild t = c[0];
      c[0] = c[end];
      c[end] = t;
      sift(0, end);
    }
  }
  // Set only once the list is complete and sorted, so an earlier return makes the next request
  // list the folder again.
  folder->childrenLoaded = true;
  *out = folder;
  return DAX_OK;
}

// Walks the path's components in a loop: a device-supplied entry may hold
// any number of them, and each costs no stack.
VelmoraError DaxVfsMTPFile::ProcessPath(NodeCache* cache, uint32_t storage, uint32_t handle,
                                        const DaxString& folderUrl, const char* path, FileNode** found) {
  DaxString folder;
  // Works on a copy because BrowseFolderNode may change the URL, and the caller starts each
  // playlist entry from the same folder.
  if (folder.assign(folderUrl) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  uint32_t current = handle;
  const char* p = path;
  // Every pass uses up at least one character, so the loop ends. From folder A, "../B/x.mp3" goes
  // to A's parent, then to B, then finds x.mp3 with nothing left and returns it.
  for (;;) {
    // The path ran out on a folder, or was empty. Only files count as found, so "Music/" ends
    // here.
    if (!*p) return DAXERR_NOT_FOUND;
    // A leading slash makes the path absolute: the walk restarts at the root of the given storage,
    // on the device taken from the current folder's URL.
    if (*p == '/') {
      DaxString device;
      device.assign(folder);
      device.remove_url_parameters();
      device.remove_protocol();
      VelmoraError e = DaxMTPHelper::ConstructUrl(device.c_str(), "", "/", false, DAX_MTP_ITEM_FOLDER, storage,
                                                  kDaxMTPRootHandle, 0, 0, &folder);
      if (e != DAX_OK) return e;
      current = kDaxMTPRootHandle;
      ++p;
      continue;
    }
    const char* end = strchr(p, '/');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    // For "Music/a.mp3" the length is 5 and rest is "a.mp3". For the last component rest points at
    // the terminating null, which ends the walk or confirms the file.
    const char* rest = end ? end + 1 : p + length;
    if (length == 1 && p[0] == '.') {
      p = rest;
      continue;
    }
    FileNode* node = nullptr;
    if (length == 2 && p[0] == '.' && p[1] == '.') {
      // Going up needs only the parent's handle and URL from the node, so the folder's children
      // are not requested.
      if (BrowseFolderNode(cache, current, &folder, false, &node) != DAX_OK) {
        VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to browse the filenode: %s, %e", folder.c_str(), DAXERR_NOT_FOUND);
        return DAXERR_NOT_FOUND;
      }
      current = node->parentHandle;
      if (folder.assign(node->parentUrl) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
      p = rest;
      continue;
    }
    VelmoraError e = BrowseFolderNode(cache, current, &folder, true, &node);
    if (e != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to browse the filenode: %s, %e", folder.c_str(), e);
      return DAXERR_NOT_FOUND;
    }
    DaxString name;
    if (name.append(p, length) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    uint32_t low = 0, high = node->children.length();
    const FileNodeChild* match = nullptr;
    while (low < high) {
      uint32_t mid = low + (high - low) / 2;
      // Must use the same comparison as the sort. With 5 children and the match at index 3, mid
      // goes 2, 4, 3. The name has to match exactly under cmp.
      int c = node->children[mid].name->cmp(name);
      if (c < 0) {
        low = mid + 1;
      } else if (c > 0) {
        high = mid;
      } else {
        match = &node->children[mid];
        break;
      }
    }
    if (!match) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to find the child %s under %s", name.c_str(), folder.c_str());
      return DAXERR_NOT_FOUND;
    }
    DaxString childUrl;
    // Copied because the lookup may add a handle to the URL, while the entry in the parent's list
    // should stay as it was.
    if (childUrl.assign(*match->url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    uint32_t childHandle = match->handle;
    FileNode* child = nullptr;
    if (BrowseFolderNode(cache, childHandle, &childUrl, false, &child) != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to browse the filenode: %s, %e", childUrl.c_str(), DAXERR_NOT_FOUND);
      return DAXERR_NOT_FOUND;
    }
    if (!child->isFile) {
      current = childHandle;
      if (folder.assign(child->url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
      p = rest;
      continue;
    }
    // A file must be the last component. "a.mp3/" is still accepted, since nothing follows the
    // slash, but "a.mp3/b" is refused.
    if (*rest) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "invalid path %s: (%s)'%s' is a file and cannot contain sub-objects", path,
                  childUrl.c_str(), name.c_str());
      return DAXERR_INVALID_ARG;
    }
    *found = child;
    return DAX_OK;
  }
}

// Rewrites playlist entries in place as device URLs. It asks the device for the folder that holds
// this file, then walks each entry from there with ProcessPath.
VelmoraError DaxVfsMTPFile::ResolvePaths(DaxArray<DaxString>& list) {
  VFSMTPF_LOG(DaxLogEx::LEVEL_FINEST, "ResolvePaths(%s)", m_url.c_str());
  if (!m_pdevice || m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DaxString url;
  {
    DaxMTPMutexLock lock(&m_mutex);
    // Copied under the mutex, as a read on another thread may be adding the handle to m_url.
    if (url.assign(m_url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  uint32_t storage = 0, handle = 0, lmt = 0;
  bool notExists = false, zombie = false;
  DaxString np;
  VelmoraError e = DaxMTPHelper::ParseUrl(url, &storage, &handle, &notExists, &zombie, &np, &lmt);
  if (e != DAX_OK) return e;
  if (notExists || zombie) return DAXERR_NOT_FOUND;
  // The folder of this file.
  uint32_t parentHandle = 0;
  DaxString parentUrl;
  {
    VfsMtpFilePool holder;
    if (holder.error != DAX_OK) return holder.error;
    DaxString query;
    query.assign(url);
    // Removed from the copy used for this query only; m_url keeps the parameter.
    query.remove_url_parameter("mmpass");
    uint32_t h = handle;
    e = m_pdevice->GetFileInfo(query.c_str(), Requester(), holder.pool, &h);
    if (e != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to get the metadata of %s", query.c_str());
    } else {
      DaxMTPMutexLock lock(&m_mutex);
      // The lookup may be the first to learn the handle, so it is recorded just as ReadFromDevice
      // does.
      if (m_handle == 0) m_handle = h;
      UpdateObjectHandle(&m_url, m_handle);
    }
    if (e == DAX_OK && (holder.pool->GetString(DAXMETANAME_VFS_PARENT_PATH, 0, 0, &parentUrl) != DAX_OK ||
                        parentUrl.empty())) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to get the parent-path");
      e = DAXERR_OUT_OF_MEMORY;
    }
    uint32_t parentStorage = 0;
    if (e == DAX_OK && DaxMTPHelper::ParseUrl(parentUrl, &parentStorage, &parentHandle, &notExists, &zombie, &np,
                                              &lmt) != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to parse the parent-path %s", parentUrl.c_str());
      e = DAXERR_OUT_OF_MEMORY;
    }
    if (e == DAX_OK && (notExists || zombie)) e = DAXERR_NOT_FOUND;
    if (e != DAX_OK) {
      VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "GetParentHandle() failed: %e", e);
      VFSMTPF_LOG(DaxLogEx::LEVEL_ERROR, "Failed to retrieve parent path");
      return e;
    }
  }
  // Shared by all entries of this call, so 200 songs in one folder need one listing of it. It is
  // not kept afterwards, so a later call sees the device's current state.
  NodeCache cache;
  VelmoraError result = DAX_OK;
  for (uint32_t i = 0; i < list.length(); ++i) {
    DaxString& entry = list[i];
    // Empty entries and entries that already are URLs are left untouched.
    if (entry.empty() || VfsMtpFileHasScheme(entry.c_str())) continue;
    DaxString path;
    const char* text = entry.c_str();
    // "C:\Music\a.mp3" becomes "/Music/a.mp3": copying starts behind the colon, so the first
    // backslash turns into the slash that sends the walk to the storage root.
    if (((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) && text[1] == ':' &&
        text[2] == '\\') {
      // A drive letter: the rest is a path of backslashes on the storage.
      for (const char* c = text + 2; *c; ++c)
        if (path.append(*c == '\\' ? "/" : c, 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    } else if (path.assign(entry) != DAX_OK) {
      return DAXERR_OUT_OF_MEMORY;
    }
    FileNode* node = nullptr;
    e = ProcessPath(&cache, storage, parentHandle, parentUrl, path.c_str(), &node);
    if (e == DAX_OK && node) {
      // The node's URL is copied into the list because the node itself is deleted at the end.
      entry.assign(node->url);
    } else if (e == DAXERR_NOT_FOUND) {
      // An entry not found on the device is replaced by a URL built from the entry's text and its
      // last component. "../x/a.mp3" is named "a.mp3"; a path ending in a slash has no last
      // component and is named "unknown".
      const char* name = strrchr(path.c_str(), '/');
      name = name ? name + 1 : path.c_str();
      if (!*name) name = "unknown";
      DaxString unresolved;
      result = DaxMTPHelper::ConstructUrl(m_deviceUrl.c_str(), name, entry.c_str(), true, DAX_MTP_ITEM_FILE, 0, 0, 0,
                                          0, &unresolved);
      if (result == DAX_OK) entry.swap(unresolved);
    } else {
      VFSMTPF_LOG(DaxLogEx::LEVEL_DEBUG, "Failed to resolve %s on %s", entry.c_str(), m_url.c_str());
    }
  }
  // The cache holds plain pointers, so the nodes are deleted before it is cleared; each one frees
  // its child strings as it goes.
  for (NodeCache::Node* n = cache.begin(); n && n != cache.end(); n = NodeCache::Next(n)) delete n->value;
  cache.Clear();
  return result;
}

// -- factory -------------------------------------------------------------------------

extern "C" DAX_API VelmoraError DaxCreateVfsMTPFile(void** out, DaxClassAttributes& attributes) {
  if (!out) return DAXERR_INVALID_ARG;
  // Accepts only a request by URL, without a source object and with an interface named. Everything
  // that is not for this class gets DAXERR_NOT_MINE before an object is made.
  if (attributes.source || !attributes.url || !attributes.iid) return DAXERR_NOT_MINE;
  DaxString iid, url;
  if (iid.assign(attributes.iid) != DAX_OK || url.assign(attributes.url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (iid.cmp("IDaxVfs") != 0 && iid.cmp("IDaxVfsFile") != 0) return DAXERR_NOT_MINE;
  if (url.cmpn("mtpfile://", 10) != 0 && url.cmpn("mtpzombie://", 12) != 0) return DAXERR_NOT_MINE;
  // Files are opened with class flags; a request without any is not a file's.
  if (attributes.flags == 0) return DAXERR_NOT_MINE;
  DaxVfsMTPFile* file = new (std::nothrow) DaxVfsMTPFile;
  if (!file) return DAXERR_OUT_OF_MEMORY;
  // This reference keeps the object alive while Create hands it to the device and the task.
  // QueryInterface adds the caller's own before this one is released.
  file->AddRef();
  VelmoraError e = file->Create(attributes);
  if (e == DAX_OK) e = file->QueryInterface(out, attributes.iid);
  file->Release();
  return e;
}
