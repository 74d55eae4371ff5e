/*
 * Removes a device from the engine's registry on behalf of a front end, after a lookup by name has
 * shown that one is still registered there, and reports to the caller's own log.
 */
#include "DaxVfsIAPRegistry.h"

#include "DaxClassFactory.h"
#include "DaxDeviceClass.h"

void DaxVfsIAPDisconnectDevice(IDaxIAPDevice* device, const char* device_name, const DaxLogEx::Logger& log,
                               const void* owner, const char* who) {
  if (!device) return;
  void* found = nullptr;
  VelmoraError err = g_class_factory.Devices().Find(&found, device_name, "DaxIAPDevice", IDaxIAPDevice::iid);
  DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s: device manager - FindDevice(%s) returned %e", owner, who,
         device_name, err);
  // The lookup only tests for presence; the work below uses the caller's device, so the found
  // reference goes back at once.
  if (found) static_cast<IDaxIAPDevice*>(found)->Release();
  // Gone already: someone else disconnected it.
  if (err) return;
  void* identity = nullptr;
  void* registered = nullptr;
  void* klass = nullptr;
  // The pointers start as null, so an interface the device lacks shows as null and its Release is
  // skipped. Disconnect needs the IDaxDevice view; klass serves only the logged count and may be
  // missing.
  device->QueryInterface(&identity, IDaxUnknown::iid);
  device->QueryInterface(&registered, IDaxDevice::iid);
  device->QueryInterface(&klass, IDaxDeviceClass::iid);
  if (!identity || !registered) {
    DAXLOG(log, DaxLogEx::LEVEL_FATAL, "you messed up the DaxIAPDevice implementation!");
  } else {
    VelmoraError disconnected = g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(registered), nullptr);
    // The caller's reference and the three queries do not count.
    int32_t count = klass ? static_cast<IDaxDeviceClass*>(klass)->ReferenceCount() : 0;
    DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s: device manager - DisconnectDevice(): <refCount = %d> returned %e",
           owner, who, count - 3, disconnected);
  }
  if (klass) static_cast<IDaxDeviceClass*>(klass)->Release();
  if (registered) static_cast<IDaxDevice*>(registered)->Release();
  if (identity) static_cast<IDaxUnknown*>(identity)->Release();
}
