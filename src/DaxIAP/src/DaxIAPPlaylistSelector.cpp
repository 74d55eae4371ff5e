/*
 * Starts playback on an iAP device from the entries of a metapool. Create takes the pool, and
 * Select then decides between three routes: a selected child that is a container, a selected child
 * that is a live stream, or the list of identifiers gathered by ReadPaths. Each route leaves a
 * host and a bare device path in the members, from which OpenVFS opens the device folder and
 * stores its selector interface. The mutex guards that stored selector, so that Cancel and Enable
 * can reach the folder while a play call is running. Select drops the selector once the play call
 * has returned.
 */
#include "DaxIAPPlaylistSelector.h"

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"

namespace {

const DaxLogEx::Description kPlaylistSelectorLogDescription = {"Velmora/iAP/vfs/selector", "DaxIAPPlaylistSelector",
                                                               0};
const DaxLogEx::Logger s_playlistSelectorLog(kPlaylistSelectorLogDescription);

// All bits set marks a missing number, which lets a caller tell an absent parameter from one whose
// value is 0.
const uint64_t kPlaylistSelectorAbsent = 0xFFFFFFFFFFFFFFFFull;
// The folders a selector makes: 1 and 8 as the engine's own selectors ask.
const uint32_t kPlaylistSelectorFolderFlags = 9;

const char* const kPlaylistSelectorIids[] = {IDaxVfsTrackSelector::iid, nullptr};
// This rule demands a pool and names no interface. The interface list sits in the rule after it,
// so the two conditions are tested one after the other.
const DaxFactoryRule kPlaylistSelectorRule = {nullptr, nullptr, DAX_SOURCE_ANY,
                                              /*url_required=*/false, /*flags_clear=*/0,
                                              /*flags_nonzero=*/false, /*pool_required=*/true};
const DaxFactoryRule kPlaylistSelectorInterfaceRule = {nullptr, kPlaylistSelectorIids, DAX_SOURCE_ANY, false, 0,
                                                       false, false};
const DaxFactoryNames kPlaylistSelectorNames = {
    "DaxCreateIAPPlaylistSelector", "DaxIAPPlaylistSelector", "%s: pvfs[0x%p]->Create() returned %e",
    "DaxCreateIAPPlaylistSelector: pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e"};

/// A URL parameter as an unsigned 64-bit number, or fallback when absent.
uint64_t PlaylistSelectorU64(const DaxString& url, const char* key, uint64_t fallback) {
  // Any failure to get the parameter yields the fallback, not only a missing key. Callers choose a
  // fallback that their own test treats as unusable or neutral.
  DaxString value;
  if (url.get_url_parameter(key, &value) != DAX_OK) return fallback;
  return value.atou64();
}

/// A URL parameter as a signed 32-bit number, or fallback when absent.
int32_t PlaylistSelectorInt(const DaxString& url, const char* key, int32_t fallback) {
  int32_t value = 0;
  return url.get_url_parameter_int(key, &value) == DAX_OK ? value : fallback;
}

// Tests presence only, so "cid=0" counts as having a cid.
bool PlaylistSelectorHas(const DaxString& url, const char* key) {
  DaxString value;
  return url.get_url_parameter(key, &value) == DAX_OK;
}

// The path whose parameters describe an entry: a DDP address's "PATH", else
// the path itself. A remote entry carries its own parameters only there.
VelmoraError PlaylistSelectorEntryOf(const DaxString& path, DaxString* entry) {
  // Works on a copy and throws the split-off address away. The caller's path stays whole, which
  // matters because the child checks later keep that full path, host included.
  DaxString address;
  VelmoraError err = entry->assign(path);
  if (!err) err = entry->remove_ddp(&address);
  return err;
}

/// value with its most significant byte first in memory, as the device
/// protocols carry identifier lists.
uint64_t PlaylistSelectorBigEndian(uint64_t value) {
  // The bytes are written through memory, so the result has the same layout on any host. For the
  // value 1 the first seven bytes are 0 and the last is 1; a little-endian host then reads the
  // result as 0x0100000000000000.
  uint64_t out = 0;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&out);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
  return out;
}

// The inverse of PlaylistSelectorBigEndian. Each step shifts the earlier bytes up by eight bits,
// so the first byte in memory ends as the most significant one.
uint64_t PlaylistSelectorHostOrder(uint64_t big_endian) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&big_endian);
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | bytes[i];
  return out;
}

}  // namespace

DaxIAPPlaylistSelector::DaxIAPPlaylistSelector()
    : m_mutex_created(false), m_uid_selector(nullptr), m_pool(nullptr), m_collection_type(-1), m_start_index(-1) {
  DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

// The selector has to go before the mutex is destroyed, because DropUIDSelector locks it. The
// created flag keeps an object whose Create never succeeded from destroying an uninitialized
// mutex.
DaxIAPPlaylistSelector::~DaxIAPPlaylistSelector() {
  if (m_pool) m_pool->Release();
  m_pool = nullptr;
  DropUIDSelector();
  ResetSelection();
  m_collection_type = m_start_index = -1;
  if (m_mutex_created) pthread_mutex_destroy(&m_mutex);
  DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
}

// Interfaces are matched by the address of the iid, not by its text, so a caller must pass the
// interface's own iid constant. An unknown interface is reported before a null out is. On success
// the caller owns one new reference.
VelmoraError DaxIAPPlaylistSelector::QueryInterface(void** out, const char* iid) {
  void* view = nullptr;
  if (iid == IDaxVfsCancelable::iid)
    view = static_cast<IDaxVfsCancelable*>(this);
  else if (iid == IDaxVfsTrackSelector::iid)
    view = static_cast<IDaxVfsTrackSelector*>(this);
  else
    return DAXERR_NOT_MINE;
  if (!out) return DAXERR_INVALID_ARG;
  AddRef();
  *out = view;
  return DAX_OK;
}

// Works once per object: a second call finds the mutex already created and fails with
// DAXERR_NOT_AVAILABLE, leaving the pool as it was. The pool is stored only after the mutex
// exists, so a non-null m_pool implies a usable mutex.
VelmoraError DaxIAPPlaylistSelector::Create(DaxClassAttributes& attributes) {
  VelmoraError err = DAX_OK;
  if (m_mutex_created)
    err = DAXERR_NOT_AVAILABLE;
  else if (pthread_mutex_init(&m_mutex, nullptr) != 0)
    err = DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error allocating threading resources: %e",
           static_cast<void*>(this), err);
    return err;
  }
  m_mutex_created = true;
  // The pool may be null here; Select is what refuses to work without one.
  if (attributes.io.pool) attributes.io.pool->AddRef();
  if (m_pool) m_pool->Release();
  m_pool = attributes.io.pool;
  return DAX_OK;
}

// ReadPaths depends on the empty device path this leaves, since it takes host and path from an
// entry only while m_device_path is empty. A collection type of -1 means that no collection has
// been chosen.
void DaxIAPPlaylistSelector::ResetSelection() {
  m_uids.resize(0);
  m_host.clear();
  m_device_path.clear();
  m_library.clear();
  m_collection_type = -1;
  m_start_index = 0;
}

// The pointer is detached under the lock but released after it, so whatever the final Release
// triggers does not run with the mutex held. With no selector stored the call does nothing.
void DaxIAPPlaylistSelector::DropUIDSelector() {
  IDaxVfsIAPUIDSelector* selector = nullptr;
  if (m_mutex_created) pthread_mutex_lock(&m_mutex);
  selector = m_uid_selector;
  m_uid_selector = nullptr;
  if (m_mutex_created) pthread_mutex_unlock(&m_mutex);
  if (selector) selector->Release();
}

// Acts only while a selector is stored, which is from the end of OpenVFS until DropUIDSelector. At
// other times it still returns DAX_OK, and the request is not remembered for a later Select.
VelmoraError DaxIAPPlaylistSelector::Cancel() {
  if (!m_mutex_created) return DAX_OK;
  pthread_mutex_lock(&m_mutex);
  if (m_uid_selector) {
    // Cancelling belongs to the folder interface, which the stored selector is asked for. The lock
    // is held throughout, so another thread cannot detach and release the selector in the middle
    // of the call.
    void* folder = nullptr;
    if (m_uid_selector->QueryInterface(&folder, IDaxVfsFolder::iid) == DAX_OK) {
      static_cast<IDaxVfsFolder*>(folder)->Cancel();
      static_cast<IDaxVfsFolder*>(folder)->Release();
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// Takes the same route as Cancel, under the same lock, and likewise has no effect when no selector
// is stored.
VelmoraError DaxIAPPlaylistSelector::Enable() {
  if (!m_mutex_created) return DAX_OK;
  pthread_mutex_lock(&m_mutex);
  if (m_uid_selector) {
    void* folder = nullptr;
    if (m_uid_selector->QueryInterface(&folder, IDaxVfsFolder::iid) == DAX_OK) {
      static_cast<IDaxVfsFolder*>(folder)->Enable();
      static_cast<IDaxVfsFolder*>(folder)->Release();
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// Strips the DDP address from path in place and puts it in host without its protocol. A path
// without such an address belongs to this machine and gets "localhost", the very word OpenVFS
// compares with to decide whether to build a remote address.
VelmoraError DaxIAPPlaylistSelector::SplitHost(DaxString* path, DaxString* host) {
  DaxString ddp;
  if (path->remove_ddp(&ddp)) return DAXERR_OUT_OF_MEMORY;
  if (ddp.empty()) return host->assign("localhost");
  if (ddp.remove_protocol()) return DAXERR_OUT_OF_MEMORY;
  host->swap(ddp);
  return DAX_OK;
}

// Also has a side effect: on a true result the entry's full path moves into m_device_path, where
// SelectChildContainer expects it. On false the member is untouched, so the checks that follow
// start from a clean state. A path that cannot be read counts as no container.
bool DaxIAPPlaylistSelector::CheckIfChildIsContainer(uint32_t index) {
  DaxString path;
  VelmoraError err = m_pool->GetString(DAXMETANAME_VFS_PATH, 0, index, &path);
  if (err) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->CheckIfChildIsContainer: Error getting VFS_PATH for selected index: %e", static_cast<void*>(this),
           err);
    return false;
  }
  DaxString entry;
  if (PlaylistSelectorEntryOf(path, &entry)) return false;
  bool lib = PlaylistSelectorHas(entry, "lib");
  bool uid = PlaylistSelectorHas(entry, "uid");
  bool cid = PlaylistSelectorHas(entry, "cid");
  bool container = false;
  // With a lib, or with both uid and cid, the entry must have pid 1, a ctype of 0 or more and a
  // nonzero cid. So "lib=A&pid=1&ctype=2&cid=5" is a container, and the same entry with pid=3 is
  // not. Without them, only the absence of fid decides, and "fid=0" counts as present.
  if (!lib && (!uid || !cid))
    container = PlaylistSelectorU64(entry, "fid", kPlaylistSelectorAbsent) == kPlaylistSelectorAbsent;
  else
    container = PlaylistSelectorInt(entry, "pid", -1) == 1 && PlaylistSelectorInt(entry, "ctype", -1) >= 0 &&
                PlaylistSelectorU64(entry, "cid", 0) != 0;
  if (container) m_device_path.swap(path);
  return container;
}

// Either radio=1 or genius=1 is enough. As with the container check, a true result hands the full
// path over in m_device_path, here for SelectChildLivestream.
bool DaxIAPPlaylistSelector::CheckIfChildIsLivestream(uint32_t index) {
  DaxString path;
  if (m_pool->GetString(DAXMETANAME_VFS_PATH, 0, index, &path) != DAX_OK) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->CheckIfChildIsLivestream: Error getting lib parameter from path", static_cast<void*>(this));
    return false;
  }
  DaxString entry;
  if (PlaylistSelectorEntryOf(path, &entry)) return false;
  bool live = PlaylistSelectorInt(entry, "radio", 0) == 1 || PlaylistSelectorInt(entry, "genius", 0) == 1;
  if (live) m_device_path.swap(path);
  return live;
}

VelmoraError DaxIAPPlaylistSelector::Select(const VelmoraTrackSelection* selection) {
  uint32_t index = selection ? selection->index : 0;
  DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Select(%u)", static_cast<void*>(this), index);
  uint32_t items = 0;
  // This test also protects the locking further down: a pool is present only after Create has
  // initialized the mutex.
  if (!m_pool || m_pool->GetItemCount(&items) != DAX_OK || items == 0) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: called on empty metapool",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  // What an earlier Select found would otherwise be played again.
  ResetSelection();

  // Index 0, which a null selection also gives, names no single child, so it goes straight to the
  // whole list.
  if (index != 0) {
    // The container test comes first, so an entry that satisfies both tests is played as a
    // container. When neither matches, the entry is treated as part of the list below.
    if (CheckIfChildIsContainer(index)) {
      VelmoraError err = SelectChildContainer();
      DropUIDSelector();
      return err;
    }
    if (CheckIfChildIsLivestream(index)) {
      VelmoraError err = SelectChildLivestream();
      DropUIDSelector();
      return err;
    }
  }
  VelmoraError err = ReadPaths();
  if (err) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: Error reading paths from metapool: %e",
           static_cast<void*>(this), err);
    return err;
  }
  err = OpenVFS();
  if (err) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: Error opening Vfs: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // The folder stays usable by Cancel meanwhile: its reference is ours.
  pthread_mutex_lock(&m_mutex);
  // The second reference keeps the folder alive through the play call without holding the mutex.
  // Holding it instead would make Cancel wait until the call it is meant to interrupt had ended.
  IDaxVfsIAPUIDSelector* folder = m_uid_selector;
  if (folder) folder->AddRef();
  pthread_mutex_unlock(&m_mutex);
  if (!folder) return DAXERR_NOT_AVAILABLE;
  // The collection call needs exactly one identifier and a known type. A collection that ends a
  // longer list is sent with the other identifiers through PlayUIDSelection.
  if (m_uids.length() == 1 && m_collection_type >= 0) {
    // The stored identifiers have their most significant byte first, while this call takes a plain
    // number. PlayUIDSelection receives the list as stored.
    uint64_t collection = PlaylistSelectorHostOrder(m_uids[0]);
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_INFO,
           "[0x%p]->Select: Calling iAP2 PlayMediaLibraryCollection(%s, %llu, %d, %d)", static_cast<void*>(this),
           m_library.c_str(), static_cast<unsigned long long>(collection), m_collection_type, m_start_index);
    err = folder->PlayMediaLibraryCollection(m_library.c_str(), collection, 0, 0,
                                             static_cast<uint32_t>(m_collection_type),
                                             static_cast<uint32_t>(m_start_index));
  } else {
    // The selection counts from 1 and the list from 0: index 3 with five identifiers starts at 2.
    // Index 0, or one past the end of the list, starts at 0.
    uint32_t start = index >= 1 && index <= m_uids.length() ? index - 1 : 0;
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Select: Calling iAP PlayUIDSelection(%s, %u) with %u items",
           static_cast<void*>(this), m_library.c_str(), start, m_uids.length());
    // The list only points into m_uids, so m_uids must not change until the call returns.
    VelmoraIAPUIDList list = {m_uids.length(), m_uids.data()};
    err = folder->PlayUIDSelection(m_library.c_str(), &list, start);
  }
  folder->Release();
  DropUIDSelector();
  if (err)
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: Vfs call returned %e", static_cast<void*>(this),
           err);
  return err;
}

// Turns pool entries 1 to VFS_COUNT into m_uids and fills in the library, host, device path and
// collection type. Success guarantees at least one identifier and a nonempty host and device path.
// After a failure the members may be partly filled; the next Select resets them.
VelmoraError DaxIAPPlaylistSelector::ReadPaths() {
  uint32_t first = 0;
  uint32_t count = 0;
  VelmoraError err = m_pool->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &first);
  if (err) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: Error reading VFS_INDEX from metapool: %e",
           static_cast<void*>(this), err);
    return err;
  }
  err = m_pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count);
  if (err) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: Error reading VFS_COUNT from metapool: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // The index serves only for this plausibility check: 5 with a count of 3 is refused, 0 with a
  // count of 3 passes. The loop starts at entry 1 either way.
  if (count == 0 || count < first) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: Invalid index/count pair %u/%u: %e",
           static_cast<void*>(this), first, count, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  m_collection_type = -1;
  m_start_index = 0;
  bool stored = false;          // the first entry's library is stored
  bool stored_library = false;  // ... and it had one
  for (uint32_t i = 1; i <= count; ++i) {
    DaxString path;
    err = m_pool->GetString(DAXMETANAME_VFS_PATH, 0, i, &path);
    if (err) {
      DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: Error reading VFS_PATH[%u] from metapool: %e",
             static_cast<void*>(this), i, err);
      return err;
    }
    DaxString host;
    // The DDP address has to come off first, because the path inside it carries a protocol of its
    // own that is removed next.
    if (SplitHost(&path, &host) || path.remove_protocol()) return DAXERR_OUT_OF_MEMORY;
    bool radio = PlaylistSelectorInt(path, "radio", 0) == 1;
    uint64_t uid = PlaylistSelectorU64(path, "uid", 0);
    uint64_t fid = PlaylistSelectorU64(path, "fid", 0);
    uint64_t cid = PlaylistSelectorU64(path, "cid", 0);
    uint64_t pid = PlaylistSelectorU64(path, "pid", 0);
    uint64_t id = 0;
    // The first nonzero identifier wins, in the order uid, fid, cid. A radio entry uses its pid in
    // place of fid or cid: "fid=7&pid=9" gives 7, and with radio=1 added it gives 9.
    if (uid != 0) {
      id = uid;
      if (radio) m_collection_type = 0;
    } else if (fid != 0) {
      id = radio ? pid : fid;
    } else if (cid != 0) {
      // A collection may only be the last entry. With a count of 3, a cid without uid and fid at
      // entry 2 fails the whole selection, and at entry 3 it is accepted.
      if (i != count) {
        DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ReadPaths: Collection ID but no UID found at index %u of %u", static_cast<void*>(this), i, count);
        return DAXERR_INVALID_REQUEST;
      }
      // Here ctype is mandatory, with -1 standing for missing, whereas a missing idx simply starts
      // the collection at 0.
      m_collection_type = PlaylistSelectorInt(path, "ctype", -1);
      m_start_index = PlaylistSelectorInt(path, "idx", 0);
      if (m_collection_type < 0) {
        DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ReadPaths: Collection ID set by type is missing at index %u of %u", static_cast<void*>(this), i,
               count);
        return DAXERR_INVALID_ARG;
      }
      id = radio ? pid : cid;
    } else if (radio) {
      id = pid;
    }
    if (id == 0) continue;  // nothing playable: a radio entry without pid, or no identifier at all
    DaxString library;
    bool has_library = path.get_url_parameter("lib", &library) == DAX_OK;
    if (!stored) {
      // The first entry with a usable identifier sets the library, because one play call carries a
      // single library for the whole list. Whether lib was present is kept separately, so a
      // missing lib and an empty one do not count as equal.
      if (m_library.assign(library)) return DAXERR_OUT_OF_MEMORY;
      stored = true;
      stored_library = has_library;
    } else if (has_library != stored_library || m_library.cmp(library) != 0) {
      DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: Inconsistent media library ID detected!",
             static_cast<void*>(this));
      return DAXERR_NOT_SUPPORTED;
    }
    if (m_uids.append(PlaylistSelectorBigEndian(id))) return DAXERR_OUT_OF_MEMORY;
    if (path.remove_url_parameters()) return DAXERR_OUT_OF_MEMORY;
    // Only the first entry chooses the device; a later entry of another one
    // keeps its identifier in the list.
    if (m_device_path.empty()) {
      m_host.swap(host);
      m_device_path.swap(path);
    }
    // A known collection type ends the list. A radio entry with a uid as entry 1 therefore leaves
    // one identifier and type 0, which sends Select to the collection call.
    if (m_collection_type >= 0) break;
  }
  if (m_uids.length() == 0) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: No valid UIDs found!", static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  if (m_host.empty()) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: No valid device host found!",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  if (m_device_path.empty()) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: No valid device path found!",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  return DAX_OK;
}

// Needs m_host and a device path already stripped of protocol and parameters. On success
// m_uid_selector holds the one reference that keeps the opened folder in use.
VelmoraError DaxIAPPlaylistSelector::OpenVFS() {
  DaxString url;
  if (url.assign("iap://") || url.append(m_device_path.c_str())) return DAXERR_OUT_OF_MEMORY;
  // For a remote host the complete local address is nested inside a DDP one, so the device path is
  // built the same way in both cases.
  if (m_host.cmp("localhost") != 0) {
    DaxString remote;
    if (remote.assign("ddp://") || remote.append(m_host.c_str()) || remote.append_ddp_path(url.c_str()))
      return DAXERR_OUT_OF_MEMORY;
    url.swap(remote);
  }
  DaxClassIO io = {};
  // The folder gets m_silent as its event sink instead of the selector's own, but shares the
  // selector's context.
  io.events = &m_silent;
  io.context = ClassIO().context;
  void* folder = nullptr;
  VelmoraError err = g_class_factory.CreateVfs(&folder, url.c_str(), nullptr, kPlaylistSelectorFolderFlags,
                                               IDaxVfsFolder::iid, io, nullptr);
  if (err) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: Error creating VFS: %e",
           static_cast<void*>(this), err);
    return err;
  }
  void* selector = nullptr;
  err = static_cast<IDaxVfsFolder*>(folder)->QueryInterface(&selector, IDaxVfsIAPUIDSelector::iid);
  if (err)
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReadPaths: Error querying selector interface: %e",
           static_cast<void*>(this), err);
  // A selector left from an earlier open is released before the new one takes its place;
  // overwriting the pointer would leak its reference.
  DropUIDSelector();
  pthread_mutex_lock(&m_mutex);
  m_uid_selector = static_cast<IDaxVfsIAPUIDSelector*>(selector);
  pthread_mutex_unlock(&m_mutex);
  // The folder reference from CreateVfs is given up here, after the selector interface has been
  // obtained and stored with its own reference.
  static_cast<IDaxVfsFolder*>(folder)->Release();
  return err;
}

// Expects the full path that CheckIfChildIsContainer left in m_device_path and replaces it with
// the bare path before OpenVFS uses it. The library is mandatory here; the composer and genre
// identifiers are optional and become 0 when absent. Select drops the stored selector afterwards,
// whatever the result.
VelmoraError DaxIAPPlaylistSelector::SelectChildContainer() {
  DaxString path;
  if (path.assign(m_device_path)) return DAXERR_OUT_OF_MEMORY;
  if (SplitHost(&path, &m_host)) return DAXERR_OUT_OF_MEMORY;
  if (path.get_url_parameter("lib", &m_library) != DAX_OK) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SelectChildContainer: Error getting lib parameter from path", static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  if (path.remove_protocol()) return DAXERR_OUT_OF_MEMORY;
  uint64_t type = PlaylistSelectorU64(path, "ctype", 0);
  uint64_t cid = PlaylistSelectorU64(path, "cid", 0);
  uint64_t composer = PlaylistSelectorU64(path, "composerCID", 0);
  uint64_t genre = PlaylistSelectorU64(path, "genreCID", 0);
  // The start position is honoured for type 0 only: "ctype=0&cindex=4" starts at 4, while
  // "ctype=2&cindex=4" starts at 0.
  uint64_t start = type == 0 ? PlaylistSelectorU64(path, "cindex", 0) : 0;
  // This must follow the parameter reads above, since it removes them from path.
  if (path.remove_url_parameters() || m_device_path.assign(path)) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = OpenVFS();
  if (err) return err;
  pthread_mutex_lock(&m_mutex);
  // As in Select, an extra reference is taken so that the play call runs without the mutex and
  // Cancel can still get through.
  IDaxVfsIAPUIDSelector* folder = m_uid_selector;
  if (folder) folder->AddRef();
  pthread_mutex_unlock(&m_mutex);
  if (!folder) return DAXERR_NOT_AVAILABLE;
  err = folder->PlayMediaLibraryCollection(m_library.c_str(), cid, composer, genre, static_cast<uint32_t>(type),
                                           static_cast<uint32_t>(start));
  folder->Release();
  if (err)
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SelectChildContainer: PlayMediaLibraryCollection returned %e",
           static_cast<void*>(this), err);
  return err;
}

// Mirrors SelectChildContainer for the path left by CheckIfChildIsLivestream, including the
// mandatory library, but takes its identifier from uid instead of cid.
VelmoraError DaxIAPPlaylistSelector::SelectChildLivestream() {
  DaxString path;
  if (path.assign(m_device_path)) return DAXERR_OUT_OF_MEMORY;
  if (SplitHost(&path, &m_host)) return DAXERR_OUT_OF_MEMORY;
  if (path.get_url_parameter("lib", &m_library) != DAX_OK) {
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SelectChildLivestream: Error getting lib parameter from path", static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  if (path.remove_protocol()) return DAXERR_OUT_OF_MEMORY;
  uint64_t uid = PlaylistSelectorU64(path, "uid", 0);
  if (path.remove_url_parameters() || m_device_path.assign(path)) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = OpenVFS();
  if (err) return err;
  pthread_mutex_lock(&m_mutex);
  IDaxVfsIAPUIDSelector* folder = m_uid_selector;
  if (folder) folder->AddRef();
  pthread_mutex_unlock(&m_mutex);
  if (!folder) return DAXERR_NOT_AVAILABLE;
  // The stream is played as a collection whose identifier is the uid, with type 0 and start 0, the
  // same type ReadPaths gives a radio entry that has a uid.
  err = folder->PlayMediaLibraryCollection(m_library.c_str(), uid, 0, 0, 0, 0);
  folder->Release();
  if (err)
    DAXLOG(s_playlistSelectorLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SelectChildLivestream: PlayMediaLibraryCollection returned %e",
           static_cast<void*>(this), err);
  return err;
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateIAPPlaylistSelector(void** out, DaxClassAttributes& attributes) {
  // Without a metapool nothing here is for this factory, whatever the
  // interface; then only the track-selector interface is served.
  VelmoraError err = DaxFactoryAccepts(kPlaylistSelectorRule, attributes);
  if (!err) err = DaxFactoryAccepts(kPlaylistSelectorInterfaceRule, attributes);
  if (err) return err;
  // Reached only when both rules have accepted the request, so the object is always made with a
  // pool in its attributes.
  return DaxFactoryCreate<DaxIAPPlaylistSelector>(out, attributes, kPlaylistSelectorNames, s_playlistSelectorLog);
}
