#ifndef DAX_USB_DEVICE_WATCHER_H
#define DAX_USB_DEVICE_WATCHER_H

#include "DaxTypes.h"

/// The engine's watcher of USB devices: it lists the devices of the USB
/// device folder (the option usb.device_dir) at Start and then follows
/// arrivals and removals (inotify), on a thread of its own. It tells a
/// listener of both (by port name, such as "1-2"); on a removal it also
/// disconnects the registry's "DaxMTPDevice" of that name, so that a device
/// that returns gets a new device object.
///
/// The listener hears of devices present at Start on the caller's thread
/// before Start returns, of later ones on the watcher's thread; it must not
/// call Stop. Start and Stop are called from one owner thread.
class DAX_API DaxUsbDeviceWatcher {
 public:
  enum Event : int32_t {
    kArrived = 1,
    kLeft = 2,
  };
  typedef void (*Listener)(void* context, int32_t event, const char* name);

  DaxUsbDeviceWatcher();
  /// Stops first.
  ~DaxUsbDeviceWatcher();
  DaxUsbDeviceWatcher(const DaxUsbDeviceWatcher&) = delete;
  DaxUsbDeviceWatcher& operator=(const DaxUsbDeviceWatcher&) = delete;

  /// 0; 13 when started already; 11 without a listener; 12 when the folder
  /// cannot be watched or the thread cannot start.
  VelmoraError Start(Listener listener, void* context);
  /// Ends the thread (no further reports). Safe when not started.
  void Stop();

 private:
  struct State;
  State* m_state;
};

#endif  // DAX_USB_DEVICE_WATCHER_H
