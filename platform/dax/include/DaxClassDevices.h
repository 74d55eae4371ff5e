#ifndef DAX_CLASS_DEVICES_H
#define DAX_CLASS_DEVICES_H

#include "DaxClassAttributes.h"
#include "DaxInterfaces.h"

/// Signature of every plug-in factory: 0 with *out holding a new reference to
/// the requested interface, 23 when the request is not for this factory, or
/// the failure.
typedef VelmoraError (*DaxFactoryFn)(void** out, DaxClassAttributes& attributes);

/// The engine's device registry: one device object per device name and
/// class. Thread-safe.
///
/// Each device class has its factory export, as the plug-in that implements
/// the class names it ("DaxMTPDevice" is made by "DaxCreateVfsMTPDevice");
/// the table is fixed by the engine and can be extended with RegisterClass.
/// Device factories are reached only through the registry: the class
/// factory never offers VFS requests to them.
///
/// The registry holds one reference to each device. When every other
/// reference is gone the device is idle; it stays registered for its
/// KeepAliveDurationMS (a Create within that time finds the same device)
/// and is then deleted: the registry calls its class interface's Delete
/// once and drops its reference. Disconnect does the same at once. A device
/// is deleted at most once by the registry, whichever comes first.
///
/// The registry's lock is held while a device is created (so that two callers
/// never create the same device twice); a device's factory may call back
/// into the registry on its own thread, but must not wait for another thread
/// that uses it. Delete and the last Release run outside the lock.
class DAX_API DaxClassDevices {
 public:
  /// Finds the device registered under device_name and class_name, or creates
  /// it through the factory of its class with the URL device_name and
  /// registers it. Stores the interface iid in *out: 0, 11 for missing
  /// arguments, 23 when the class has no factory or no loaded plug-in exports
  /// it, or the factory's or QueryInterface's failure.
  VelmoraError Create(void** out, const char* device_name, const char* class_name, const char* iid,
                      const DaxClassIO& io, uint32_t flags, IDaxUnknown* outer);
  /// Stores the interface iid of the registered device in *out: 0, 11 for
  /// missing arguments, 118 when no such device is registered, or
  /// QueryInterface's failure.
  VelmoraError Find(void** out, const char* device_name, const char* class_name, const char* iid);
  /// Removes device from the registry, calls its Delete and drops the
  /// registry's reference: 0, 11 for a null device, or 118 when it is not
  /// registered (also for a device disconnected before). reference_count,
  /// when given, is the device's counter, read by callers for their trace
  /// after the call.
  VelmoraError Disconnect(IDaxDevice* device, volatile int32_t* reference_count);

  /// The factory export of device class class_name, or null when the class
  /// is unknown.
  const char* FactoryFor(const char* class_name);
  /// Names the plug-in export that makes the devices of class_name: 0, 11,
  /// 12, or 13 when the class has another factory already (a class keeps
  /// its first factory).
  VelmoraError RegisterClass(const char* class_name, const char* factory_export);
  /// Gives a device class a factory built into the engine (engine
  /// components; devices scripted by tests): results as RegisterClass. A
  /// class of the engine's table that has no built-in factory yet takes
  /// factory in place of its plug-in's export (a test process that links
  /// the plug-in's code, or scripts its device class, without loading it).
  VelmoraError RegisterBuiltIn(const char* class_name, DaxFactoryFn factory);
  /// True when factory_export is the factory of some device class.
  bool IsDeviceFactory(const char* factory_export);

  /// Deletes the idle devices whose keep-alive time has passed. The registry
  /// runs it on its own thread as well.
  void ExpireIdle();
  /// Number of registered devices.
  uint32_t Count();
  /// A device's reference count went down to one (DaxDeviceClass calls it):
  /// when that one is the registry's, the device's keep-alive time starts.
  void NoteReleased(IDaxUnknown* identity);
  /// Replaces the monotonic clock (ms) the keep-alive times are measured
  /// with; null restores CLOCK_MONOTONIC. Meant for tests. On an installed
  /// clock the registry's thread looks at the time only when ClockMoved
  /// says it has changed.
  void SetClock(uint64_t (*now_ms)());
  /// The installed clock has moved: the registry's thread deletes the
  /// devices whose keep-alive time has now passed (ExpireIdle does the same
  /// on the caller's thread).
  void ClockMoved();

 private:
  VelmoraError AddClass(const char* class_name, const char* factory_name, DaxFactoryFn built_in);
};

#endif  // DAX_CLASS_DEVICES_H
