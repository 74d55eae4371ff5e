#ifndef DAX_VFS_MTP_FILE_H
#define DAX_VFS_MTP_FILE_H

// The file object of an MTP device ("mtpfile" URLs): reads the file's bytes
// from the shared device object with GetPartialObject, and resolves the
// entries of a playlist file (relative or absolute paths) into "mtpfile"
// URLs of the same device, listing each folder at most once per call. The
// requester it passes to the device is its own IDaxVfs pointer.
//
// Any engine thread may call it; m_mutex guards m_cancelled, m_url and
// m_handle (a read hands the resolved handle back into them).

#include <pthread.h>

#include "DaxArray.h"
#include "DaxClass.h"
#include "DaxInterfaces.h"
#include "DaxMap.h"
#include "DaxString.h"
#include "IDaxMTPDevice.h"

class DaxVfsMTPFile : public DaxClass, public IDaxVfsFile, public IDaxVfsPathResolver {
 public:
  /// The size of a file whose size is not known.
  static constexpr uint64_t kUnknownSize = 0x8000000000000000ull;

  DaxVfsMTPFile();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Finds or makes the device, attaches, connects and (with a metapool)
  /// describes the file: 0, 11, 12, 13, 14, 118, or the device's error.
  VelmoraError Create(DaxClassAttributes& attributes) override;

  // IDaxVfs.
  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return nullptr; }
  /// Bit 0: byte ranges can be read.
  uint32_t GetCaps() override { return m_caps; }
  uint32_t GetType() override;
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError Close() override;
  VelmoraError WakeDevice() override { return DAX_OK; }
  /// Blocks the file's reads and cancels its work at the device.
  VelmoraError Cancel() override;
  /// Unblocks reads; the device's cancellation mark stays until destruction.
  VelmoraError Enable() override;
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }
  // IDaxVfsFile.
  VelmoraError GetCacheHints(VelmoraFileCacheHints* hints) override;
  uint64_t GetSize() override { return m_size; }
  int64_t GetDuration() override { return -1; }
  /// Reads at offset: 0, 50 at the end, 11, 38 when a device answers a
  /// read below the known size with no bytes twice (or, without read, with
  /// too few), or the device's error.
  VelmoraError Read(void* buffer, uint64_t offset, size_t size, size_t* read) override;
  VelmoraError Write(const void*, uint64_t, size_t, size_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SetSize(uint64_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Flush() override { return DAX_OK; }
  VelmoraError Reconnect(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  // IDaxVfsPathResolver.
  /// Replaces each entry (a path relative to this file's folder, or
  /// absolute on its storage) by the URL of the file it names; entries that
  /// name no file become "z"-marked URLs. 0, 13 without a device, 118, or
  /// the error of finding this file's folder.
  VelmoraError ResolvePaths(DaxArray<DaxString>& list) override;

 protected:
  ~DaxVfsMTPFile() override;

 private:
  /// One read of the device at offset, the handle it resolved kept.
  VelmoraError ReadFromDevice(uint8_t* buffer, uint64_t offset, size_t size, uint32_t* got);
  struct FileNodeChild {
    uint32_t handle;
    DaxString* name;  ///< owned
    DaxString* url;   ///< owned
  };
  struct FileNode {
    uint32_t handle = 0;
    uint32_t parentHandle = 0;
    DaxString url;
    DaxString parentUrl;
    DaxString name;
    uint32_t time = 0;
    bool isFile = false;
    bool childrenLoaded = false;
    DaxArray<FileNodeChild> children;
    ~FileNode();
    void ClearChildren();
  };
  typedef DaxMap<uint32_t, FileNode*> NodeCache;

  void* Requester() { return static_cast<IDaxVfs*>(this); }
  void UpdateObjectHandle(DaxString* url, uint32_t handle);
  VelmoraError ProcessPath(NodeCache* cache, uint32_t storage, uint32_t handle, const DaxString& folderUrl,
                           const char* path, FileNode** found);
  VelmoraError BrowseFolderNode(NodeCache* cache, uint32_t handle, DaxString* folderUrl, bool children,
                                FileNode** node);
  static VelmoraError NodeFromPoolItem(IDaxPool* pool, uint32_t item, FileNode* node);
  static FileNode* StoreNode(NodeCache* cache, FileNode* node);

  uint64_t m_size;
  uint32_t m_caps;
  DaxString m_url;
  DaxString m_deviceUrl;
  uint32_t m_handle;
  uint32_t m_storage;
  DaxString m_path;
  uint32_t m_lmt;
  IDaxMTPDevice* m_pdevice;
  bool m_cancelled;
  pthread_mutex_t m_mutex;
  int m_mutexStatus;
  uint32_t m_flags;
  uint32_t m_pageSize;
};

#endif  // DAX_VFS_MTP_FILE_H
