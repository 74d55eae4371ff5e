#include "DaxDeviceClass.h"

#include <string.h>

#include "DaxClassIOHolding.h"

DaxDeviceClass::DaxDeviceClass() : m_io(), m_flags(0) {}

DaxDeviceClass::~DaxDeviceClass() { ReleaseClassIO(); }

VelmoraError DaxDeviceClass::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxDevice::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxDevice*>(this);
    return DAX_OK;
  }
  return DaxUnknown::QueryInterface(out, iid);
}

int32_t DaxDeviceClass::IsDeviceObject() { return 1; }

uint32_t DaxDeviceClass::KeepAliveDurationMS() { return 0; }

bool DaxDeviceClass::IsMatch(const char* device_name) { return device_name && m_url.cmp(device_name) == 0; }

VelmoraError DaxDeviceClass::Create(DaxClassAttributes& attributes) {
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

void DaxDeviceClass::ReleaseClassIO() {
  dax_internal::ReleaseClassIO(m_io);
}
