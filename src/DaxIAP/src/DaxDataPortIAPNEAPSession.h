#ifndef DAX_DATA_PORT_IAP_NEAP_SESSION_H
#define DAX_DATA_PORT_IAP_NEAP_SESSION_H

#include "DaxClass.h"
#include "DaxInterfaces.h"
#include "IDaxIAPDevice.h"

/// One native External Accessory session of an Apple device as an engine
/// data port: made by DaxCreateDataPortIAPNEAPSession from the URL the
/// device's root listing gives ("iapneap://<device>?pid=<id>"), it finds
/// the device in the engine's device registry, attaches the session and
/// forwards transfers, cancel and enable to the device's native-session
/// operations. Close, or the last Release, detaches.
///
/// The object adds no lock: transfers, cancel and enable run on the
/// callers' threads and the device serializes them; Cancel from one thread
/// ends a transfer blocked in another. Close must not run while a transfer
/// of the same object does.
class DaxDataPortIAPNEAPSession : public DaxClass, public IDaxDataPort {
 public:
  DaxDataPortIAPNEAPSession();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Reads the URL and attaches the session: 0; 11 without "pid"; 23
  /// without a device name; the registry's or the attach's error.
  VelmoraError Create(DaxClassAttributes& attributes) override;
  VelmoraError Recv(void* buffer, size_t size, size_t* received) override;
  VelmoraError Send(const void* data, size_t size, size_t* sent) override;
  /// Detaches and lets the device go: the detach result (0 without device).
  VelmoraError Close() override;
  VelmoraError Cancel() override;
  VelmoraError Enable() override;
  /// Closes once per Create (later calls log "redundant").
  void Delete();

 protected:
  ~DaxDataPortIAPNEAPSession() override;

 private:
  volatile int32_t m_delete_count;
  IDaxIAPDevice* m_device;  ///< one reference, or null
  uint32_t m_port;          ///< the "pid"; 0xFFFFFFFF none
};

#endif  // DAX_DATA_PORT_IAP_NEAP_SESSION_H
