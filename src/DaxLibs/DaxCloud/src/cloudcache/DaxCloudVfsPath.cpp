/*
 * Deletes a file or a whole folder tree through the VFS folder interfaces. An entry is deleted by
 * opening its parent folder and naming it there; for a folder, the content is listed into a pool
 * and removed first, with each subfolder going back through RemoveVfsPath. The first error ends
 * the work, and what was deleted by then stays deleted.
 */
#include "DaxCloudVfsPath.h"

#include <string.h>

#include "DaxClassFactory.h"
#include "DaxMetaNames.h"
#include "DaxString.h"
#include "IDaxPool.h"

namespace {

// Splits path into its parent folder and last name; false without either.
bool SplitVfsPath(const char* path, DaxString* parent, DaxString* name) {
  // "/a/b" gives "/a" and "b", and "/a" gives "/" and "a"; "/a/" is refused. The parent is
  // appended, so it must come in empty.
  const char* slash = path ? strrchr(path, '/') : nullptr;
  if (!slash || slash[1] == '\0') return false;
  size_t parent_length = slash == path ? 1 : static_cast<size_t>(slash - path);
  return parent->append(path, parent_length) == DAX_OK && name->assign(slash + 1) == DAX_OK;
}

VelmoraError OpenVfsFolder(const char* path, uint32_t flags, const char* iid, IDaxPool* pool, void** out) {
  DaxClassIO io = {};
  io.pool = pool;
  return g_class_factory.CreateVfs(out, path, nullptr, flags, iid, io, nullptr);
}

VelmoraError RemoveVfsFolderContent(const char* path) {
  IDaxPool* pool = nullptr;
  VelmoraError err = DaxCreatePool(&pool);
  if (err) return err;
  void* view = nullptr;
  err = OpenVfsFolder(path, 0x2018, IDaxVfsFolderExtended::iid, pool, &view);
  IDaxVfsFolderExtended* folder = static_cast<IDaxVfsFolderExtended*>(view);
  if (!err) err = folder->CreateMetadata();
  uint32_t index = 0, count = 0, total = 0;
  if (!err) err = pool->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &index);
  if (!err) err = pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count);
  if (!err) err = pool->GetUint32(DAXMETANAME_VFS_TOTAL, 0, 0, &total);
  // A partial listing, say 100 of 500 entries, is refused before anything is deleted.
  if (!err && (index != 1 || count != total)) err = DAXERR_INVALID_REQUEST;
  for (uint32_t i = 1; !err && i <= count; ++i) {
    uint32_t type = 0;
    DaxString name, entry_path;
    err = pool->GetUint32(DAXMETANAME_VFS_TYPE, 0, i, &type);
    if (!err && type == 1) {
      err = pool->GetString(DAXMETANAME_VFS_NAME, 0, i, &name);
      if (!err) err = folder->DeleteEntry(name.c_str());
    } else if (!err) {
      err = pool->GetString(DAXMETANAME_VFS_PATH, 0, i, &entry_path);
      if (!err) err = RemoveVfsPath(entry_path.c_str(), true);
    }
  }
  // Null when the open failed. Both are released before the caller deletes this folder from its
  // parent.
  if (folder) folder->Release();
  pool->Release();
  return err;
}

}  // namespace

VelmoraError RemoveVfsPath(const char* path, bool folder_mode) {
  DaxString parent, name;
  if (!SplitVfsPath(path, &parent, &name)) return DAXERR_INVALID_ARG;
  if (folder_mode) {
    VelmoraError err = RemoveVfsFolderContent(path);
    if (err) return err;
  }
  void* view = nullptr;
  VelmoraError err = OpenVfsFolder(parent.c_str(), 0x18, IDaxVfsFolder::iid, nullptr, &view);
  if (err) return err;
  IDaxVfsFolder* folder = static_cast<IDaxVfsFolder*>(view);
  err = folder->DeleteEntry(name.c_str());
  folder->Release();
  return err;
}
