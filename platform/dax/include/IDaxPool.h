#ifndef IDAX_POOL_H
#define IDAX_POOL_H

#include "DaxString.h"
#include "IDaxBlob.h"
#include "IDaxUnknown.h"

/// Value types of metapool entries.
enum DaxPoolType : uint32_t {
  DAX_POOL_STRING = 1,  ///< UTF-8 text.
  DAX_POOL_UINT32 = 2,  ///< 32-bit number.
  DAX_POOL_UINT64 = 3,  ///< 64-bit number.
  DAX_POOL_BINARY = 4,  ///< Bytes.
  DAX_POOL_OBJECT = 6,  ///< Bytes of a serialised object.
};

/// Key names compare over at most this many characters; longer names are cut.
#define DAX_POOL_KEY_LENGTH 40


/// The metapool: a thread-safe key/value store. Each entry is addressed by
/// its key name and an index, and holds one typed value. Items keep the order
/// in which they were first added; positions run from 1 to the item count.
///
/// Reads answer 0 with the value, 118 when nothing is stored, 25 when the
/// entry holds another type. A walk goes over positions 1..count with GetItem
/// and reads each item with the walk stamp GetItem gave; when the pool has
/// changed since, the read answers 40 and the walk starts over. Direct reads
/// pass stamp 0.
class IDaxPool : public IDaxUnknown {
 public:
  /// Stores the number of items in *count.
  virtual VelmoraError GetItemCount(uint32_t* count) = 0;
  /// Describes the item at position (1-based): its key name, the walk stamp
  /// and its index, and optionally its type. 118 past the end, 11 for null
  /// outputs.
  virtual VelmoraError GetItem(uint32_t position, DaxString* name, uint32_t* stamp,
                               uint32_t* index, uint32_t* type = nullptr) = 0;

  /// Reads a text entry into *value.
  virtual VelmoraError GetString(const char* key, uint32_t stamp, uint32_t index, DaxString* value) = 0;
  /// Reads a 32-bit entry into *value.
  virtual VelmoraError GetUint32(const char* key, uint32_t stamp, uint32_t index, uint32_t* value) = 0;
  /// Reads a 64-bit entry into *value.
  virtual VelmoraError GetUint64(const char* key, uint32_t stamp, uint32_t index, uint64_t* value) = 0;
  /// Reads a binary entry (type 4 or 6) into a new blob; the caller releases it.
  virtual VelmoraError GetData(const char* key, uint32_t stamp, uint32_t index, IDaxBlob** value) = 0;

  /// Number of entries of key (0 when none).
  virtual VelmoraError Count(const char* key, uint32_t* count) = 0;
  /// 0 when key has an entry at index, else 118.
  virtual VelmoraError Exists(const char* key, uint32_t index) = 0;

  /// Adds or replaces a text entry (null stores "").
  virtual VelmoraError AddString(const char* key, uint32_t index, const char* value) = 0;
  /// Adds or replaces a 32-bit entry.
  virtual VelmoraError AddUint32(const char* key, uint32_t index, uint32_t value) = 0;
  /// Adds or replaces a 64-bit entry.
  virtual VelmoraError AddUint64(const char* key, uint32_t index, uint64_t value) = 0;
  /// Adds or replaces a binary entry of type 4 or 6 (11 for another type).
  virtual VelmoraError AddData(const char* key, uint32_t index, const void* data, uint32_t size,
                               uint32_t type = DAX_POOL_BINARY) = 0;

  /// Removes the entry at index: 0, or 118.
  virtual VelmoraError RemoveItem(const char* key, uint32_t index) = 0;
  /// Removes every entry of key: 0, or 118 when there was none.
  virtual VelmoraError RemoveKey(const char* key) = 0;
  /// Adds or replaces every entry of source in this pool, in source order.
  virtual VelmoraError Merge(IDaxPool* source) = 0;
  /// Removes everything.
  virtual VelmoraError ResetItems() = 0;

  /// Opens a series of changes: takes the pool's lock and lets walks see the
  /// whole series as one change. Pairs with EndChanges on the same thread.
  virtual VelmoraError BeginChanges() = 0;
  /// Closes the series opened by BeginChanges.
  virtual VelmoraError EndChanges() = 0;
  /// Takes the pool's lock (recursive) so that a caller can read several
  /// entries consistently. Pairs with Unlock on the same thread.
  virtual void Lock() = 0;
  /// Releases the lock taken by Lock.
  virtual void Unlock() = 0;

  /// Identifier of this interface: "IDaxPool".
  static DAX_API const char iid[];
};

/// Creates an empty metapool with one reference: 0, 11 or 12.
DAX_API VelmoraError DaxCreatePool(IDaxPool** pool);
/// Writes value in the engine's compact form (7 bits per byte, lowest
/// first, high bit set on every byte but the last) to buffer, which must hold
/// 10 bytes; returns the number of bytes written (1 to 10).
DAX_API uint32_t DaxWriteMetaUint64(uint8_t* buffer, uint64_t value);
/// Reads one value that DaxWriteMetaUint64 wrote from the size bytes at
/// buffer into *value; returns the number of bytes it took (1 to 10), or 0
/// when the bytes end inside the value or it does not fit 64 bits.
DAX_API uint32_t DaxReadMetaUint64(const uint8_t* buffer, uint32_t size, uint64_t* value);

// The keys the engine and its plug-ins store (after DaxPoolType, which they use).
#include "DaxMetaNames.h"

#endif  // IDAX_POOL_H
