#ifndef IDAX_CALLBACK_REGISTRY_H
#define IDAX_CALLBACK_REGISTRY_H

#include "DaxInterfaces.h"
#include "DaxString.h"
#include "IDaxUnknown.h"

/// Ids under which the engine's components register callbacks.
namespace DaxCallbackRegistryIds {
/// The cache's track-storage provider (IDaxTrackStorageProvider), which the
/// proxy VFS of a track-cache URL asks for its track storage.
extern DAX_API const char DaxTrackStorageProvider[];
}  // namespace DaxCallbackRegistryIds

/// A registry of callbacks by id: a component registers an interface
/// pointer under an id and its interface id, others look it up. The
/// registry does not own the callbacks: whoever registers one keeps it
/// alive until its registration is released, and releases the
/// registration only once no user can still call it. Thread-safe.
class IDaxCallbackRegistry : public IDaxUnknown {
 public:
  /// Makes an empty registry (one reference, the caller's): 0, 11, 12.
  static DAX_API VelmoraError Create(IDaxCallbackRegistry** out);

  /// Registers callback under (id, iid): *registration gets an object whose
  /// last Release unregisters it. 0; 11 empty id or iid, null callback or
  /// registration; 13 (id, iid) registered already; 12.
  virtual VelmoraError Register(const DaxString& id, const DaxString& iid, void* callback,
                                IDaxUnknown** registration) = 0;
  /// The callback registered under (id, iid) into *out: 0; 118 none; 11.
  virtual VelmoraError Lookup(const char* id, const char* iid, void** out) = 0;

  /// Identifier of this interface (its name).
  static DAX_API const char iid[];
};

#endif  // IDAX_CALLBACK_REGISTRY_H
