#ifndef DAX_VFS_IAP_DEVICE_H
#define DAX_VFS_IAP_DEVICE_H

#include <pthread.h>

#include "DaxClass.h"
#include "DaxString.h"
#include "IDaxVfsIAPDevice.h"

/// The media engine's view of one Apple device ("iapdevice://<device name>"):
/// made by DaxCreateVfsIAPDevice, it holds the device object of its device
/// name (found in the engine's device registry, or made by it), opens and
/// closes the client's iAP session with the client's callbacks, and
/// forwards every device operation unchanged.
///
/// Any thread may call any operation. A lock guards only the device
/// reference: each call takes its own reference under it and calls the
/// device outside it, so calls overlap and the last Release may race them
/// safely. Flag 0x4000 makes the view disconnect the device from the
/// registry when it goes (the client controls the device's life).
class DaxVfsIAPDevice : public DaxClass, public IDaxVfsIAPDevice {
 public:
  DaxVfsIAPDevice();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Finds or makes the device of the URL's device name: 0; 11 for a null
  /// URL or an empty device name (the registry is not asked); 12 when a
  /// lock or the open waiter cannot be made; the registry's failure.
  VelmoraError Create(DaxClassAttributes& attributes) override;
  /// Tears down once per Create (later calls log "redundant"): lets the
  /// device go, or disconnects it with flag 0x4000. Always 0.
  VelmoraError Delete();

  // IDaxVfs.
  /// The URL of Create, or "" (valid while the object lives).
  const char* GetURL() override;
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  /// The device's type word (0 when the device writes none).
  uint32_t GetType() override;
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  /// 16: the session ends with CloseIAP.
  VelmoraError Close() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WakeDevice() override { return DAXERR_NOT_IMPLEMENTED; }
  /// 18 (warned): a device view is closed with CloseIAP, not cancelled.
  VelmoraError Cancel() override;
  /// 18 (warned), as Cancel.
  VelmoraError Enable() override;
  /// 23: the device itself is not handed out.
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }

  // IDaxVfsIAPDevice.
  VelmoraError OpenIAP(DaxIAPOpenParameters& params) override;
  VelmoraError CloseIAP(DaxIAPOpenParameters& params) override;
#define DAX_VFS_IAP_DEVICE_OVERRIDE(slot, name, params, args) VelmoraError name params override;
  DAX_VFS_IAP_DEVICE_OPERATIONS(DAX_VFS_IAP_DEVICE_OVERRIDE)
#undef DAX_VFS_IAP_DEVICE_OVERRIDE

 protected:
  ~DaxVfsIAPDevice() override;
  /// Starts the open on device with the view's waiter; returns the start result.
  virtual VelmoraError DoOpenIAP(IDaxIAPDevice* device, DaxIAPOpenParameters& params);
  /// Starts the close on device; returns its result.
  virtual VelmoraError DoCloseIAP(IDaxIAPDevice* device, DaxIAPOpenParameters& params);

 private:
  /// The device reference and the lock that guards it (and only it).
  class DeviceProtector {
   public:
    explicit DeviceProtector(const void* owner);
    ~DeviceProtector();
    DeviceProtector(const DeviceProtector&) = delete;
    DeviceProtector& operator=(const DeviceProtector&) = delete;

    /// 0, or 12 when the lock could not be made.
    VelmoraError Error() const { return m_error; }
    /// Replaces the held device by the registry's device of device_name.
    VelmoraError CreateDevice(const char* device_name, const DaxClassIO& io, uint32_t flags);
    /// A new reference to the device (the caller releases it), or null.
    IDaxIAPDevice* Take();
    /// Drops the held device; with flag 0x4000 disconnects it from the registry first.
    void DestroyDevice(const char* device_name, uint32_t flags);

   private:
    void Lock();
    void Unlock();

    const void* m_owner;      ///< for the log lines
    pthread_mutex_t m_mutex;
    bool m_mutex_created;
    VelmoraError m_error;     ///< 12 no lock; 14 once a lock attempt failed
    IDaxIAPDevice* m_device;  ///< one reference, or null; guarded by m_mutex
  };

  volatile int32_t m_create_count;
  DaxString m_url;
  DaxString m_device_name;
  uint32_t m_flags;
  DaxIAPOpenCompletion m_open;
  DeviceProtector m_protector;
};

#endif  // DAX_VFS_IAP_DEVICE_H
