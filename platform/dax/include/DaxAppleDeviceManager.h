#ifndef DAX_APPLE_DEVICE_MANAGER_H
#define DAX_APPLE_DEVICE_MANAGER_H

#include "DaxClassAttributes.h"
#include "DaxInterfaces.h"
#include "DaxTypes.h"

/// The engine's device manager of Apple devices on USB. It enumerates the
/// USB devices of vendor 0x05AC at Start and then watches arrivals and
/// removals with a libudev monitor, on a thread of its own. For each device
/// (one per port) it creates the device object of its class through the
/// device registry, with the URL "usb://<sysfs name>"; when the device
/// leaves it lets the object go (registry Disconnect, which calls its
/// Delete) and drops its own reference.
///
/// The listener hears of both on the manager's thread: an arrival after the
/// object was made (or failed: device null, result the registry's error), a
/// removal before the object is let go. The listener must not call Stop.
/// Start and Stop are called from one owner thread.
class DAX_API DaxAppleDeviceManager {
 public:
  enum Event : int32_t {
    kArrived = 1,  ///< device created (or its creation failed)
    kLeft = 2,     ///< device about to be let go
  };
  /// Hears of arrivals and removals; device is borrowed for the call.
  typedef void (*Listener)(void* context, int32_t event, const char* url, IDaxDevice* device,
                           VelmoraError result);

  DaxAppleDeviceManager();
  /// Stops first.
  ~DaxAppleDeviceManager();
  DaxAppleDeviceManager(const DaxAppleDeviceManager&) = delete;
  DaxAppleDeviceManager& operator=(const DaxAppleDeviceManager&) = delete;

  /// Starts watching: devices present now are created before Start
  /// returns. class_name is the device class made per port (such as
  /// "DaxIAPDevice"); io is passed to every creation (its pointers must
  /// outlive the manager). 0; 13 when already started; 11 for a null class
  /// name; 12 when udev or the thread cannot be had.
  VelmoraError Start(const char* class_name, const DaxClassIO& io, Listener listener, void* context);
  /// Stops the thread and lets every device go (with kLeft to the
  /// listener). Safe to call when not started.
  void Stop();
  /// Number of devices the manager holds.
  uint32_t Count();

 private:
  struct State;
  State* m_state;
};

#endif  // DAX_APPLE_DEVICE_MANAGER_H
