/*
 * Base for device objects that remembers its URL, class IO and flags from Create and matches
 * itself by device name. Its reference counting is that of DaxUnknown with one addition: Release
 * tells the device registry of g_class_factory when a single reference remains. Delete drops the
 * class IO early, and the destructor then finds nothing left to drop.
 */
#include "DaxDeviceClass.h"

#include <string.h>

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxClassIOHolding.h"

DaxDeviceClass::DaxDeviceClass() : m_io(), m_flags(0) {}

DaxDeviceClass::~DaxDeviceClass() { ReleaseClassIO(); }

int32_t DaxDeviceClass::AddRef() { return DaxUnknown::AddRef(); }

int32_t DaxDeviceClass::Release() {
  // The identity is computed before the count drops: afterwards the object
  // may be gone, and the registry only compares the address.
  IDaxUnknown* identity = static_cast<IDaxUnknown*>(static_cast<DaxUnknown*>(this));
  int32_t left = DaxUnknown::Release();
  // Only the step down to one reference is reported: 2 to 1 is, 3 to 2 and 1 to 0 are not.
  if (left == 1) g_class_factory.Devices().NoteReleased(identity);
  return left;
}

VelmoraError DaxDeviceClass::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxDevice::iid || iid == IDaxDeviceClass::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    if (iid == IDaxDevice::iid)
      *out = static_cast<IDaxDevice*>(this);
    else
      *out = static_cast<IDaxDeviceClass*>(this);
    return DAX_OK;
  }
  return DaxUnknown::QueryInterface(out, iid);
}

int32_t DaxDeviceClass::IsDeviceObject() { return 1; }

uint32_t DaxDeviceClass::KeepAliveDurationMS() { return DAX_KEEP_ALIVE_UNLIMITED; }

bool DaxDeviceClass::IsMatch(const char* device_name) { return device_name && m_url.cmp(device_name) == 0; }

VelmoraError DaxDeviceClass::Create(DaxClassAttributes& attributes) {
  // The URL is the only step that can fail, so it goes first and a failure leaves class IO and
  // flags as they were.
  VelmoraError err = m_url.assign(attributes.url);
  if (err) return err;
  dax_internal::KeepClassIO(m_io, attributes.io);
  m_flags = attributes.flags;
  return DAX_OK;
}

VelmoraError DaxDeviceClass::Delete() {
  ReleaseClassIO();
  return DAX_OK;
}

VelmoraError DaxDeviceClass::InheritClassAttributes(DaxClassIO& io) {
  io = m_io;
  return DAX_OK;
}

int32_t DaxDeviceClass::ReferenceCount() { return DaxInterlockedRead(ReferenceCounter()); }

void DaxDeviceClass::ReleaseClassIO() {
  dax_internal::ReleaseClassIO(m_io);
}
