#ifndef DAX_VFS_DDP_IAP_DEVICE_H
#define DAX_VFS_DDP_IAP_DEVICE_H

#include "DDPBuffer.h"
#include "DaxArray.h"
#include "DaxClass.h"
#include "DaxSharedPtr.h"
#include "DaxString.h"
#include "DaxVfsDDPIAPCallbackRelay.h"
#include "DaxVfsDDPIAPDeviceImplClientStub.h"
#include "IDaxVfsIAPDevice.h"

/// The device view of an Apple device that another process serves
/// ("ddpiapdevice://<address>?PATH=<path in the serving process>"): made by
/// DaxCreateVfsDDPIAPDevice, it connects to the serving process, has it
/// create the device of the path, and sends OpenIAP, CloseIAP and every
/// device operation as one synchronous request, returning the reply's
/// error. The serving process's callbacks reach the client's interfaces
/// through the callback relay, on the stub's dispatcher thread.
///
/// Any thread may call any operation; requests of several threads are in
/// flight at once. No request has a time limit; once the connection has
/// ended every request answers 14 (the proxy never reconnects).
class DaxVfsDDPIAPDevice : public DaxClass, public IDaxVfsIAPDevice {
 public:
  DaxVfsDDPIAPDevice();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Connects and has the serving process create the device of the URL's
  /// path: 0; 12 without the relay; 11 without a URL or a path; the
  /// address decoder's error; the stub's Construct error; the serving
  /// process's answer.
  VelmoraError Create(DaxClassAttributes& attributes) override;

  // IDaxVfs.
  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  /// The device type of the last successful OpenIAP (0 before).
  uint32_t GetType() override { return __atomic_load_n(&m_device_type, __ATOMIC_ACQUIRE); }
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  /// 23 (logged): a remote device view is closed, not cancelled.
  VelmoraError Cancel() override;
  VelmoraError Enable() override { return DAXERR_NOT_MINE; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }

  // IDaxVfsIAPDevice.
  VelmoraError OpenIAP(DaxIAPOpenParameters& params) override;
  VelmoraError CloseIAP(DaxIAPOpenParameters& params) override;
#define DAX_VFS_DDP_IAP_DEVICE_OVERRIDE(slot, name, params, args) VelmoraError name params override;
  DAX_VFS_IAP_DEVICE_OPERATIONS(DAX_VFS_DDP_IAP_DEVICE_OVERRIDE)
#undef DAX_VFS_DDP_IAP_DEVICE_OVERRIDE

  // The decoders of the replies that carry values (after an error 0, values
  // at position); the fuzz target feeds them too.
  /// The version of a "GetFileTransferSessionVersion" reply: 0 with
  /// *version set; 11 when the reply lacks it, *version untouched.
  static VelmoraError DecodeFileTransferVersion(const DDPReadBuffer& reply, uint64_t position, uint8_t* version);
  /// The bytes of a "RecvEAPData" reply in place of *data's contents: 0; 11
  /// when the reply holds no byte block, 12 when they cannot be held; *data
  /// untouched on failure.
  static VelmoraError DecodeEAPData(const DDPReadBuffer& reply, uint64_t position, DaxArray<uint8_t>* data);

  /// The stub (tests: its callback lists).
  dax::ddp::IAPDeviceClient& Stub() { return m_stub; }

 protected:
  ~DaxVfsDDPIAPDevice() override;

 private:
  /// A request of type with the common header; empty before Create.
  dax::shared_ptr<DDPSharedWriteBuffer> Begin(const char* request, uint8_t type = 0);
  /// Sends request and returns the reply's error (reply positioned after it).
  VelmoraError Send(const dax::shared_ptr<DDPSharedWriteBuffer>& request, dax::ReceivedBuffer* reply = nullptr);

  dax::ddp::IAPDeviceClient m_stub;
  DaxString m_url;
  uint32_t m_device_type;
  dax::shared_ptr<DaxVfsDDPIAPCallbackRelay> m_relay;
};

#endif  // DAX_VFS_DDP_IAP_DEVICE_H
