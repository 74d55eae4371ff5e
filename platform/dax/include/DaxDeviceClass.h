#ifndef DAX_DEVICE_CLASS_H
#define DAX_DEVICE_CLASS_H

#include "DaxClassAttributes.h"
#include "DaxInterfaces.h"
#include "DaxString.h"
#include "DaxUnknown.h"

/// Base of device objects kept by the device registry (one per device name).
/// Main table after DaxUnknown's: GetClassName, IsDeviceObject,
/// KeepAliveDurationMS, IsMatch, Create, Delete, InheritClassAttributes; the
/// IDaxDevice table is a second view of the same object.
class DAX_API DaxDeviceClass : public DaxUnknown, public IDaxDevice {
 public:
  /// A device object not yet created.
  DaxDeviceClass();

  DAX_UNKNOWN_FORWARD(DaxUnknown)

  /// The class name the registry knows the device by (such as "DaxIAPDevice").
  virtual const char* GetClassName() = 0;
  /// Answers 1: this object is a device.
  virtual int32_t IsDeviceObject();
  /// How long the registry may keep an unused device, in ms; 0 by default.
  virtual uint32_t KeepAliveDurationMS();
  /// True when the device was created for device_name (the URL of Create).
  virtual bool IsMatch(const char* device_name);
  /// Keeps the URL, flags and context of the request: 0, or 12.
  virtual VelmoraError Create(DaxClassAttributes& attributes);
  /// Tears the device down; the base drops the kept context. Returns 0.
  virtual VelmoraError Delete();
  /// Fills io with the kept context, as borrowed pointers. Returns 0.
  virtual VelmoraError InheritClassAttributes(DaxClassIO& io);

 protected:
  /// Drops the kept context.
  ~DaxDeviceClass() override;
  /// The URL the device was created for.
  const DaxString& DeviceUrl() const { return m_url; }
  /// The flags of Create.
  uint32_t ClassFlags() const { return m_flags; }

 private:
  void ReleaseClassIO();

  DaxString m_url;
  DaxClassIO m_io;
  uint32_t m_flags;
};

#endif  // DAX_DEVICE_CLASS_H
