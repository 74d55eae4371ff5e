/*
 * Keeps the flags and the counted class IO from Create until destruction, and lends that IO to
 * classes that inherit it.
 */
#include "DaxClass.h"

#include "DaxClassIOHolding.h"

DaxClass::DaxClass() : m_io(), m_flags(0) {}

DaxClass::~DaxClass() { ReleaseClassIO(); }

VelmoraError DaxClass::Create(DaxClassAttributes& attributes) {
  dax_internal::KeepClassIO(m_io, attributes.io);
  m_flags = attributes.flags;
  return DAX_OK;
}

VelmoraError DaxClass::InheritClassAttributes(DaxClassIO& io) {
  // No reference is added here; the caller borrows the pointers.
  io = m_io;
  return DAX_OK;
}

void DaxClass::ReleaseClassIO() {
  dax_internal::ReleaseClassIO(m_io);
}
