#ifndef DAX_CLASS_H
#define DAX_CLASS_H

#include "DaxClassAttributes.h"
#include "DaxUnknown.h"

/// Base of the engine's creatable objects: built in two phases (constructor,
/// then Create). Its table continues the DaxUnknown one with Create and
/// InheritClassAttributes.
class DAX_API DaxClass : public DaxUnknown {
 public:
  /// A new object that keeps nothing yet.
  DaxClass();
  /// Keeps the request's flags and its context (notification target,
  /// metapool, context object, options, callback registry), taking a
  /// reference on each. A second Create replaces what was kept. Returns 0.
  virtual VelmoraError Create(DaxClassAttributes& attributes);
  /// Fills io with the kept context, as borrowed pointers, for objects this
  /// one creates. Returns 0.
  virtual VelmoraError InheritClassAttributes(DaxClassIO& io);

 protected:
  /// Drops the kept references.
  ~DaxClass() override;
  /// The flags of the last Create.
  uint32_t ClassFlags() const { return m_flags; }
  /// The kept context; members may be null.
  const DaxClassIO& ClassIO() const { return m_io; }

 private:
  void ReleaseClassIO();

  DaxClassIO m_io;
  uint32_t m_flags;
};

#endif  // DAX_CLASS_H
