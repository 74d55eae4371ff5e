#ifndef IDAX_BLOB_H
#define IDAX_BLOB_H

#include "IDaxUnknown.h"

/// Reference-counted byte buffer.
class IDaxBlob : public IDaxUnknown {
 public:
  /// Replaces the content by a copy of size bytes: 0, or 12.
  virtual VelmoraError SetData(const void* data, uint32_t size) = 0;
  /// The content (null when empty); valid until the next SetData.
  virtual const void* GetData() const = 0;
  /// Content size in bytes.
  virtual uint32_t GetSize() const = 0;

  /// Identifier of this interface: "IDaxBlob".
  static DAX_API const char iid[];
};

/// Creates an empty blob with one reference: 0, 11 or 12.
DAX_API VelmoraError DaxCreateBlob(IDaxBlob** blob);

#endif  // IDAX_BLOB_H
