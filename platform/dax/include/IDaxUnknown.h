#ifndef IDAX_UNKNOWN_H
#define IDAX_UNKNOWN_H

#include "DaxTypes.h"

/// Root of every media-engine interface. Objects are reference counted and
/// hand out their interfaces by identifier. An interface identifier is a text
/// published as an object (such as IDaxUnknown::iid); QueryInterface compares
/// identifiers by address, factories compare them as strings.
///
/// The slot order (AddRef, Release, QueryInterface, destructor, deleting
/// destructor) is the one every interface table of the engine begins with.
class IDaxUnknown {
 public:
  /// Adds a reference and returns the new count.
  virtual int32_t AddRef() = 0;
  /// Drops a reference and returns the new count; the last one destroys the object.
  virtual int32_t Release() = 0;
  /// Stores the interface named by iid in *out with a reference added: 0, 11
  /// when out is null, 23 when the object has no such interface.
  virtual VelmoraError QueryInterface(void** out, const char* iid) = 0;
  /// Objects are destroyed by their last Release, never deleted directly.
  virtual ~IDaxUnknown() {}

  /// Identifier of this interface: "IDaxUnknown".
  static DAX_API const char iid[];
};

/// Releases *p when it is set and clears it.
template <class T>
inline void DaxSafeRelease(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

#endif  // IDAX_UNKNOWN_H
