#ifndef DAX_UNKNOWN_H
#define DAX_UNKNOWN_H

#include "IDaxUnknown.h"

/// Reference-counting base of the engine's objects: an atomic count that
/// starts at 0 (a factory takes the first reference), the last Release
/// destroys the object. QueryInterface answers IDaxUnknown only; classes with
/// more interfaces answer theirs and pass the rest on.
class DAX_API DaxUnknown : public IDaxUnknown {
 public:
  /// A new object with no reference yet.
  DaxUnknown();
  /// Adds a reference; returns the new count.
  int32_t AddRef() override;
  /// Drops a reference; the last one deletes the object. Returns the new count.
  int32_t Release() override;
  /// IDaxUnknown::iid (by address): 0 with a reference added; 11 for a null
  /// out; 23 for any other identifier.
  VelmoraError QueryInterface(void** out, const char* iid) override;
  /// The reference counter, for callers that trace it.
  volatile int32_t* ReferenceCounter() { return &m_references; }

 protected:
  /// Objects are destroyed by their last Release.
  ~DaxUnknown() override;

 private:
  volatile int32_t m_references;
};

/// Declares AddRef, Release and QueryInterface of a class that implements
/// further interfaces next to its DaxUnknown-derived base, so that every
/// interface table acts on the whole object. The class defines
/// QueryInterface itself.
#define DAX_UNKNOWN_FORWARD(Base)                                      \
  int32_t AddRef() override { return Base::AddRef(); }                 \
  int32_t Release() override { return Base::Release(); }               \
  VelmoraError QueryInterface(void** out, const char* iid) override;

#endif  // DAX_UNKNOWN_H
