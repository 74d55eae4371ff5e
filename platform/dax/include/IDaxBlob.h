#ifndef IDAX_BLOB_H
#define IDAX_BLOB_H

#include "DaxArray.h"
#include "IDaxUnknown.h"

/// Reference-counted byte buffer.
class IDaxBlob : public IDaxUnknown {
 public:
  /// Replaces the content by a copy of size bytes: 0, or 12.
  virtual VelmoraError SetData(const void* data, uint32_t size) = 0;
  /// The content (null when empty); valid until the next SetData or Swap.
  virtual const void* GetData() const = 0;
  /// Content size in bytes.
  virtual uint32_t GetSize() const = 0;
  /// Exchanges the content with bytes, without copying: the blob takes the
  /// bytes and bytes receives the old content.
  virtual void Swap(DaxArray<uint8_t>& bytes) = 0;

  /// Identifier of this interface: "IDaxBlob".
  static DAX_API const char iid[];
};

/// The engine's blobs, as the callers of Swap name them.
typedef IDaxBlob DaxBlob;

/// Creates an empty blob with one reference: 0, 11 or 12.
DAX_API VelmoraError DaxCreateBlob(IDaxBlob** blob);
/// Creates a blob that takes over bytes (left empty) with one reference:
/// 0, 11 or 12 (bytes unchanged on failure).
DAX_API VelmoraError DaxCreateBlob(DaxArray<uint8_t>& bytes, IDaxBlob** blob);

#endif  // IDAX_BLOB_H
