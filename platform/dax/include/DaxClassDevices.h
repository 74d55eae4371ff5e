#ifndef DAX_CLASS_DEVICES_H
#define DAX_CLASS_DEVICES_H

#include "DaxClassAttributes.h"
#include "DaxInterfaces.h"

/// Signature of every plug-in factory: 0 with *out holding a new reference to
/// the requested interface, 23 when the request is not for this factory, or
/// the failure.
typedef VelmoraError (*DaxFactoryFn)(void** out, DaxClassAttributes& attributes);

/// The engine's device registry: one device object per device name and
/// class. Thread-safe. The registry's lock is held while a device is created
/// (so that two callers never create the same device twice); a device's
/// factory may call back into the registry on its own thread, but must not
/// wait for another thread that uses it.
class DAX_API DaxClassDevices {
 public:
  /// Finds the device registered under device_name and class_name, or creates
  /// it through the plug-in export "DaxCreate" + class_name without its "Dax"
  /// prefix (class "DaxIAPDevice": "DaxCreateIAPDevice") with the URL
  /// device_name, and registers it. Stores the interface iid in *out: 0, 11
  /// for missing arguments, 23 when no loaded plug-in has the factory, or the
  /// factory's or QueryInterface's failure.
  VelmoraError Create(void** out, const char* device_name, const char* class_name, const char* iid,
                      const DaxClassIO& io, uint32_t flags, IDaxUnknown* outer);
  /// Stores the interface iid of the registered device in *out: 0, 118 when
  /// no such device is registered, or QueryInterface's failure.
  VelmoraError Find(void** out, const char* device_name, const char* class_name, const char* iid);
  /// Removes device from the registry and drops the registry's reference:
  /// 0, or 118 when it is not registered. reference_count, when given, is
  /// the device's counter, read by callers for their trace after the call.
  VelmoraError Disconnect(IDaxDevice* device, volatile int32_t* reference_count);
};

#endif  // DAX_CLASS_DEVICES_H
