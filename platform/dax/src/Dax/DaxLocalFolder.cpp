// Folders of the local file system as the engine's VFS folder objects: what
// CreateVfs makes for an absolute path.

#include "DaxLocalFolder.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "DaxAtomic.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxSingleInterfaceObject.h"

namespace {

const DaxLogEx::Description kLocalFolderLogDescription = {"Velmora/engine/localfolder", "DaxLocalFolder", 0};
const DaxLogEx::Logger s_localFolderLog(kLocalFolderLogDescription);

// A name of one entry inside the folder: no separators, not "." or "..".
bool IsPlainEntryName(const char* name) {
  // Keeps Entry to direct children of the folder: "../x" fails on its slash and ".." by
  // comparison, while "a..b" is an ordinary name and passes.
  return name && *name && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Folds errno into the engine's results. An existing name at mkdir and a folder that is not empty
// at rmdir both come out as DAXERR_BUSY; missing rights and a read-only file system become
// DAXERR_INVALID_REQUEST.
VelmoraError LocalFolderErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return DAXERR_NOT_FOUND;
    case ENOTEMPTY:
    case EEXIST:
    case EBUSY:
      return DAXERR_BUSY;
    case ENOMEM:
      return DAXERR_OUT_OF_MEMORY;
    case EACCES:
    case EPERM:
    case EROFS:
      return DAXERR_INVALID_REQUEST;
    default:
      return DAXERR_UNEXPECTED;
  }
}

class DaxLocalFolder : public DaxSingleInterfaceObject<IDaxVfsFolderExtended> {
 public:
  // The pool may be null. Otherwise the folder holds a reference to it until its destructor runs.
  DaxLocalFolder(std::string path, IDaxPool* pool) : m_path(std::move(path)), m_pool(pool) {
    if (m_pool) m_pool->AddRef();
  }
  ~DaxLocalFolder() override { DaxSafeRelease(m_pool); }

  VelmoraError QueryInterface(void** out, const char* iid) override {
    // The extended folder is also a folder and a VFS object.
    if (iid == IDaxVfs::iid || iid == IDaxVfsFolder::iid) iid = IDaxVfsFolderExtended::iid;
    return DaxSingleInterfaceObject<IDaxVfsFolderExtended>::QueryInterface(out, iid);
  }

  const char* GetURL() override { return m_path.c_str(); }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  uint32_t GetType() override { return 0; }
  VelmoraError GetStats(VelmoraVfsStats* stats) override {
    if (!stats) return DAXERR_INVALID_ARG;
    memset(stats, 0, sizeof(*stats));
    struct statvfs fs;
    // The cast comes before the multiplication so that it runs in 64 bits: 2,000,000 blocks of
    // 4096 bytes are 8,192,000,000, more than 32 bits hold. If either query fails, its field stays
    // 0 and the call still succeeds.
    if (statvfs(m_path.c_str(), &fs) == 0) stats->available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    struct stat st;
    if (stat(m_path.c_str(), &st) == 0) stats->time = static_cast<uint32_t>(st.st_mtime);
    return DAX_OK;
  }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  // The folder keeps no descriptor open between calls, so Close, Cancel and Enable have nothing to
  // act on and simply succeed.
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override { return DAX_OK; }
  VelmoraError Enable() override { return DAX_OK; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }

  VelmoraError CreateMetadata() override {
    // Works only for a folder created with a pool; CreateMetadataInto takes any other pool.
    if (!m_pool) return DAXERR_INVALID_ARG;
    return CreateMetadataInto(m_pool);
  }
  VelmoraError CreateFolder(const char* name) override {
    if (!IsPlainEntryName(name)) return DAXERR_INVALID_ARG;
    if (mkdir(Entry(name).c_str(), 0755) != 0) return LocalFolderErrno(errno);
    return DAX_OK;
  }
  VelmoraError DeleteEntry(const char* name) override {
    if (!IsPlainEntryName(name)) return DAXERR_INVALID_ARG;
    std::string path = Entry(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder is unlinked itself and its
    // target stays. rmdir removes only empty folders; nothing is deleted recursively.
    if (lstat(path.c_str(), &st) != 0) return LocalFolderErrno(errno);
    int rc = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    if (rc != 0) {
      // errno is converted before logging, since the calls made there may overwrite it.
      VelmoraError err = LocalFolderErrno(errno);
      DAXLOG(s_localFolderLog, DaxLogEx::LEVEL_WARNING, "DeleteEntry(%s) in %s: %e", name, m_path.c_str(), err);
      return err;
    }
    return DAX_OK;
  }
  VelmoraError RenameEntry(const char* from, const char* to) override {
    if (!IsPlainEntryName(from) || !IsPlainEntryName(to)) return DAXERR_INVALID_ARG;
    // An existing file under the new name is replaced without an error, as rename does; a folder
    // there that is not empty gives DAXERR_BUSY.
    if (rename(Entry(from).c_str(), Entry(to).c_str()) != 0) return LocalFolderErrno(errno);
    return DAX_OK;
  }

  // Collects and sorts the whole listing before touching the pool, so a folder that cannot be
  // opened leaves the pool as it was.
  VelmoraError CreateMetadataInto(IDaxPool* pool) override {
    if (!pool) return DAXERR_INVALID_ARG;
    DIR* dir = opendir(m_path.c_str());
    if (!dir) return LocalFolderErrno(errno);
    std::vector<std::pair<std::string, bool>> entries;
    try {
      while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        // A link to a folder counts as a non-folder here, as it does in DeleteEntry. An entry
        // whose lstat fails is still listed, also as a non-folder.
        bool folder = lstat(Entry(e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(e->d_name, folder);
      }
    } catch (const std::bad_alloc&) {
      closedir(dir);
      return DAXERR_OUT_OF_MEMORY;
    }
    closedir(dir);
    // readdir has no defined order; sorting by name makes the indexes repeatable. The order is by
    // byte value, so "B" comes before "a".
    std::sort(entries.begin(), entries.end());
    uint32_t count = static_cast<uint32_t>(entries.size());
    pool->BeginChanges();
    // The three summary values sit at index 0 and the entries start at index 1. A folder "a" and a
    // file "b.txt" give count and total 2, type 2 at index 1 and type 1 at index 2. An empty
    // folder gives count and total 0.
    VelmoraError err = pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, 1);
    if (!err) err = pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, count);
    if (!err) err = pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, count);
    for (uint32_t i = 0; !err && i < count; ++i) {
      err = pool->AddString(DAXMETANAME_VFS_NAME, i + 1, entries[i].first.c_str());
      if (!err) err = pool->AddUint32(DAXMETANAME_VFS_TYPE, i + 1, entries[i].second ? 2 : 1);
      if (!err) err = pool->AddString(DAXMETANAME_VFS_PATH, i + 1, Entry(entries[i].first.c_str()).c_str());
    }
    // Reached after a failed add too, so the change bracket is closed; items added before the
    // failure remain in the pool.
    pool->EndChanges();
    return err;
  }

 private:
  std::string Entry(const char* name) const {
    // Adds a slash only where one is needed: "/" and "x" give "/x", "/music" and "x" give
    // "/music/x".
    return m_path.size() > 1 && m_path.back() == '/' ? m_path + name : (m_path == "/" ? "/" : m_path + "/") + name;
  }

  std::string m_path;
  IDaxPool* m_pool;
};

}  // namespace

// Only absolute paths qualify; a relative path or one with a scheme in front is refused.
bool DaxLocalFolderTakes(const char* url) { return url && url[0] == '/'; }

VelmoraError DaxCreateLocalFolder(void** out, const DaxClassAttributes& attributes) {
  if (!out || !attributes.url) return DAXERR_INVALID_ARG;
  struct stat st;
  // stat follows links, so a link to a folder is accepted. A path that exists but is a file gets
  // the same result as a missing one.
  if (stat(attributes.url, &st) != 0 || !S_ISDIR(st.st_mode)) {
    DAXLOG(s_localFolderLog, DaxLogEx::LEVEL_DEBUG, "Create(%s): no such folder: %e", attributes.url,
           DAXERR_NOT_FOUND_OBJECT);
    return DAXERR_NOT_FOUND_OBJECT;
  }
  std::string path;
  try {
    path = attributes.url;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  DaxLocalFolder* folder = new (std::nothrow) DaxLocalFolder(std::move(path), attributes.io.pool);
  if (!folder) return DAXERR_OUT_OF_MEMORY;
  // Factories compare interface ids as texts.
  const char* iid = attributes.iid ? DaxFindInterfaceId(attributes.iid) : IDaxVfsFolder::iid;
  // The caller's iid text was first mapped to the published identifier, because QueryInterface
  // compares addresses. A text that matches none gives DAXERR_NOT_MINE.
  VelmoraError err = iid ? folder->QueryInterface(out, iid) : DAXERR_NOT_MINE;
  // Drops the creation reference: on success the caller's reference from QueryInterface keeps the
  // folder alive, on failure the folder goes away here.
  folder->Release();
  return err;
}
