#ifndef DAX_VFS_MTP_H
#define DAX_VFS_MTP_H

// The folder object of an MTP device ("mtp" and "mtpplaylist" URLs: the
// device, a storage, a folder or a playlist). It holds the shared device
// object of its device, connects it, subscribes its event sink to its
// container's changes and lists the container (or describes it, with class
// flag 0x10000) into its metapool. The requester it passes to the device is
// its own IDaxVfs pointer.
//
// Any engine thread may call it; m_mutex guards m_cancelled and the paging
// values. The device may fire events to the sink at any time between the
// subscription and destruction.

#include <pthread.h>

#include "DaxClass.h"
#include "DaxInterfaces.h"
#include "DaxString.h"
#include "IDaxMTPDevice.h"

class DaxVfsMTP : public DaxClass, public IDaxVfsFolder, public IDaxVfsParameters {
 public:
  DaxVfsMTP();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Finds or makes the device, attaches, connects and subscribes: 0, 13,
  /// 12, 14 (cancelled meanwhile), 23 (no device in the URL), or the device's error.
  VelmoraError Create(DaxClassAttributes& attributes) override;

  // IDaxVfs.
  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  uint32_t GetType() override;
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  /// Cancels the folder's work at the device.
  VelmoraError Close() override;
  VelmoraError WakeDevice() override { return DAX_OK; }
  /// Marks the folder cancelled and cancels its work at the device (which
  /// keeps refusing it until the folder is destroyed).
  VelmoraError Cancel() override;
  /// Clears the folder's own mark only.
  VelmoraError Enable() override;
  /// The device's interface iid; 23 without a device.
  VelmoraError GetSource(void** out, const char* iid) override;
  // IDaxVfsFolder.
  /// Lists the container into the metapool (its own item with flag 0x10000): 11 without a pool.
  VelmoraError CreateMetadata() override;
  VelmoraError CreateFolder(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DeleteEntry(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RenameEntry(const char*, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  // IDaxVfsParameters.
  /// Takes "index" and "count" (absent: cleared) and fires event 74 to the sink.
  VelmoraError SetParameters(const char* parameters) override;

 protected:
  /// Cancels, unsubscribes, disconnects the device with flag 0x4000 and detaches.
  ~DaxVfsMTP() override;

 private:
  void* Requester() { return static_cast<IDaxVfs*>(this); }

  IDaxMTPDevice* m_pdevice;
  DaxString m_url;
  DaxString m_deviceUrl;
  uint32_t m_flags;
  bool m_cancelled;  ///< guarded by m_mutex
  pthread_mutex_t m_mutex;
  int m_mutexStatus;
  DaxString m_index;  ///< guarded by m_mutex
  DaxString m_count;  ///< guarded by m_mutex
  bool m_subscribed;
};

#endif  // DAX_VFS_MTP_H
