#include "DaxClass.h"

namespace {

template <class T>
void Keep(T*& slot, T* value) {
  if (value) value->AddRef();
  if (slot) slot->Release();
  slot = value;
}

}  // namespace

DaxClass::DaxClass() : m_io(), m_flags(0) {}

DaxClass::~DaxClass() { ReleaseClassIO(); }

VelmoraError DaxClass::Create(DaxClassAttributes& attributes) {
  Keep(m_io.events, attributes.io.events);
  Keep(m_io.pool, attributes.io.pool);
  Keep(m_io.context, attributes.io.context);
  Keep(m_io.options, attributes.io.options);
  Keep(m_io.callback_registry, attributes.io.callback_registry);
  m_flags = attributes.flags;
  return DAX_OK;
}

VelmoraError DaxClass::InheritClassAttributes(DaxClassIO& io) {
  io = m_io;
  return DAX_OK;
}

void DaxClass::ReleaseClassIO() {
  DaxSafeRelease(m_io.events);
  DaxSafeRelease(m_io.pool);
  DaxSafeRelease(m_io.context);
  DaxSafeRelease(m_io.options);
  DaxSafeRelease(m_io.callback_registry);
}
