// How a base class holds the class IO it was created with: one counted
// reference to each object, replaced on a second Create, dropped at the end.
#ifndef DAX_CLASS_IO_HOLDING_H
#define DAX_CLASS_IO_HOLDING_H

#include "DaxClassAttributes.h"

namespace dax_internal {

template <class T>
inline void Keep(T*& slot, T* value) {
  if (value) value->AddRef();
  if (slot) slot->Release();
  slot = value;
}

// Takes a reference to each object of `given` and drops those `held` had.
inline void KeepClassIO(DaxClassIO& held, const DaxClassIO& given) {
  Keep(held.events, given.events);
  Keep(held.pool, given.pool);
  Keep(held.context, given.context);
  Keep(held.options, given.options);
  Keep(held.callback_registry, given.callback_registry);
}

// Drops every reference `held` has and leaves it empty.
inline void ReleaseClassIO(DaxClassIO& held) {
  DaxSafeRelease(held.events);
  DaxSafeRelease(held.pool);
  DaxSafeRelease(held.context);
  DaxSafeRelease(held.options);
  DaxSafeRelease(held.callback_registry);
}

}  // namespace dax_internal

#endif
