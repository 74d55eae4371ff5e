#ifndef DAX_DDP_POOL_MAP_H
#define DAX_DDP_POOL_MAP_H

// Metapools on the wire (docs/ddp.md): a map of one entry per item, the key
// and an array of five values: value type, the item's index, the value's
// byte count, 0, and the value (u32, u64, or the bytes of a text or of
// binary data as a binary array).

#include "DDPBuffer.h"
#include "DaxString.h"
#include "IDaxPool.h"

namespace dax {
namespace ddp {

/// One item of a pool read with its typed getter.
struct PoolItem {
  DaxString name;
  uint32_t stamp = 0;
  uint32_t index = 0;
  uint32_t type = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  DaxString text;
  IDaxBlob* blob = nullptr;

  PoolItem() = default;
  ~PoolItem() { Clear(); }
  PoolItem(const PoolItem&) = delete;
  PoolItem& operator=(const PoolItem&) = delete;

  /// Reads the item at position (1-based): 0, or the pool's error.
  VelmoraError Read(IDaxPool* pool, uint32_t position);
  /// The value's byte count (4 for a u32, 8 for a u64).
  uint32_t size() const;
  /// Adds the item to pool under key (its own name unless given), with
  /// value in place of its text when given: 0 or the pool's error.
  VelmoraError AddTo(IDaxPool* pool, const char* text = nullptr) const;
  /// Pushes the item as one map entry (key, array of five).
  void PushTo(DDPWriteBuffer* out) const;
  void Clear();
};

/// Adds the entries of the map at *pos to pool (no rewrite): 0; 11 when
/// there is no map at *pos (nothing added). An entry whose value is not an
/// array of exactly five values of the layout's kinds is skipped and
/// logged; a failure of the pool ends the fill with its error.
VelmoraError ReadPoolMap(const DDPReadBuffer& buffer, uint64_t* pos, IDaxPool* pool);

}  // namespace ddp
}  // namespace dax

#endif  // DAX_DDP_POOL_MAP_H
