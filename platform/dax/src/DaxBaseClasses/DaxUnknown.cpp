/*
 * Implements the shared reference count: it starts at 0, so the creator must call AddRef, and the
 * Release that brings it back to 0 deletes the object.
 */
#include "DaxUnknown.h"

#include "DaxAtomic.h"

DaxUnknown::DaxUnknown() : m_references(0) {}

DaxUnknown::~DaxUnknown() {}

int32_t DaxUnknown::AddRef() { return DaxInterlockedIncrement(&m_references); }

int32_t DaxUnknown::Release() {
  int32_t left = DaxInterlockedDecrement(&m_references);
  if (left == 0) delete this;
  return left;
}

VelmoraError DaxUnknown::QueryInterface(void** out, const char* iid) {
  if (iid != IDaxUnknown::iid) return DAXERR_NOT_MINE;
  if (!out) return DAXERR_INVALID_ARG;
  AddRef();
  *out = static_cast<IDaxUnknown*>(this);
  return DAX_OK;
}
