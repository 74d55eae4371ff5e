#ifndef DAX_DEVICE_CLASS_H
#define DAX_DEVICE_CLASS_H

#include "DaxClassAttributes.h"
#include "DaxInterfaces.h"
#include "DaxString.h"
#include "DaxUnknown.h"

/// Base of device objects kept by the device registry (one per device name).
/// Main table after DaxUnknown's: GetClassName, IsDeviceObject,
/// KeepAliveDurationMS, IsMatch, Create, Delete, InheritClassAttributes. Two
/// further tables lead to the same object: IDaxDevice (the common operations
/// only) and IDaxDeviceClass, the class interface whose first operation is
/// Delete, through which the registry ends the device's life.
///
/// A derived class that implements more interfaces forwards its reference
/// counting to this class (DAX_UNKNOWN_FORWARD(DaxDeviceClass)), so that the
/// registry learns when the last user lets the device go.
class DAX_API DaxDeviceClass : public DaxUnknown, public IDaxDevice, public IDaxDeviceClass {
 public:
  /// A device object not yet created.
  DaxDeviceClass();

  /// Adds a reference.
  int32_t AddRef() override;
  /// Drops a reference; when only one is left (the registry's), tells the
  /// registry that the device's keep-alive time starts.
  int32_t Release() override;
  /// IDaxDevice and IDaxDeviceClass (by address), else DaxUnknown's answer.
  VelmoraError QueryInterface(void** out, const char* iid) override;

  /// The class name the registry knows the device by (such as "DaxIAPDevice").
  virtual const char* GetClassName() = 0;
  /// Answers 1: this object is a device.
  virtual int32_t IsDeviceObject();
  /// How long the registry keeps the device after its last user let it go,
  /// in ms. The base keeps it until it is disconnected
  /// (DAX_KEEP_ALIVE_UNLIMITED); 0 deletes it as soon as it is unused.
  uint32_t KeepAliveDurationMS() override;
  /// True when the device was created for device_name (the URL of Create).
  virtual bool IsMatch(const char* device_name);
  /// Keeps the URL, flags and context of the request: 0, or 12.
  virtual VelmoraError Create(DaxClassAttributes& attributes);
  /// Tears the device down; the base drops the kept context. Returns 0.
  VelmoraError Delete() override;
  /// Fills io with the kept context, as borrowed pointers. Returns 0.
  virtual VelmoraError InheritClassAttributes(DaxClassIO& io);
  /// The current number of references.
  int32_t ReferenceCount() override;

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
