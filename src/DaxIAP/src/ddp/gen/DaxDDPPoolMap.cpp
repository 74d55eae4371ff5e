/*
 * Carries metadata items between a metapool and their form on the wire. A PoolItem is filled from
 * a pool by Read and then written out by PushTo or added to another pool by AddTo. ReadPoolMap
 * works in the other direction: it decodes a received map entry by entry, skips malformed entries
 * and stops at the first error of the pool. The type of an item decides which of its value members
 * counts, so it has to be set before the others are used.
 */
#include "DaxDDPPoolMap.h"

#include "DaxLogEx.h"

namespace dax {
namespace ddp {

namespace {

const DaxLogEx::Description kDDPPoolMapLogDescription = {"Velmora/DDP/gen/client/PoolMap", "dax::ddp::PoolMap", 0};
const DaxLogEx::Logger s_ddp_pool_map_log(kDDPPoolMapLogDescription);

}  // namespace

void PoolItem::Clear() {
  if (blob) blob->Release();
  blob = nullptr;
}

VelmoraError PoolItem::Read(IDaxPool* pool, uint32_t position) {
  Clear();
  // Position yields the key, stamp, index and type; these then address the value itself in the
  // getter for that type.
  VelmoraError err = pool->GetItem(position, &name, &stamp, &index, &type);
  if (err) return err;
  switch (type) {
    case DAX_POOL_STRING:
      return pool->GetString(name.c_str(), stamp, index, &text);
    case DAX_POOL_UINT32:
      return pool->GetUint32(name.c_str(), stamp, index, &u32);
    case DAX_POOL_UINT64:
      return pool->GetUint64(name.c_str(), stamp, index, &u64);
    default:
      err = pool->GetData(name.c_str(), stamp, index, &blob);
      // Success without a blob is turned into an error, so an item that was read without error has
      // its data.
      if (!err && !blob) err = DAXERR_UNEXPECTED;
      return err;
  }
}

uint32_t PoolItem::size() const {
  switch (type) {
    case DAX_POOL_STRING:
      return text.length();
    case DAX_POOL_UINT32:
      return 4;
    case DAX_POOL_UINT64:
      return 8;
    default:
      return blob ? blob->GetSize() : 0;
  }
}

// The replacement applies to texts only; other types ignore it. The stamp is not passed on to the
// target pool.
VelmoraError PoolItem::AddTo(IDaxPool* pool, const char* replacement) const {
  switch (type) {
    case DAX_POOL_STRING:
      return pool->AddString(name.c_str(), index, replacement ? replacement : text.c_str());
    case DAX_POOL_UINT32:
      return pool->AddUint32(name.c_str(), index, u32);
    case DAX_POOL_UINT64:
      return pool->AddUint64(name.c_str(), index, u64);
    default:
      return pool->AddData(name.c_str(), index, blob ? blob->GetData() : nullptr, size(), type);
  }
}

void PoolItem::PushTo(DDPWriteBuffer* out) const {
  out->push_string(name);
  out->push_array(5);
  out->push_unsigned32(type);
  out->push_unsigned32(index);
  out->push_unsigned32(size());
  out->push_unsigned32(0);
  // A text travels as a binary array without its terminator: "abc" with index 0 gives its type, 0,
  // 3, 0 and the three bytes.
  if (type == DAX_POOL_STRING) {
    out->push_binary_array(text.c_str(), text.length());
  } else if (type == DAX_POOL_UINT32) {
    out->push_unsigned32(u32);
  } else if (type == DAX_POOL_UINT64) {
    out->push_unsigned64(u64);
  } else {
    out->push_binary_array(blob ? blob->GetData() : nullptr, size());
  }
}

VelmoraError ReadPoolMap(const DDPReadBuffer& buffer, uint64_t* pos, IDaxPool* pool) {
  BufferArrayIterator map;
  if (buffer.get_map(pos, &map)) return DAXERR_INVALID_ARG;
  if (map.available() != map.size())
    DAXLOG(s_ddp_pool_map_log, 3, "ReadPoolMap: %u entries stated, %u sent", map.size(), map.available());
  // Bounded by the entries that arrived, not by the stated count. Keys and values alternate, so
  // entry 3 has its key at 6 and its value at 7.
  for (uint32_t entry = 0; entry < map.available(); ++entry) {
    PoolItem item;
    BufferArrayIterator values;
    // Elements 2 and 3, the byte count and the 0, are not read; the length of a text or of binary
    // data comes from the binary array itself.
    bool whole = !map.get_string(2 * entry, &item.name) && !map.get_array(2 * entry + 1, &values) &&
                 values.size() == 5 && values.available() == 5 && !values.get_unsigned32(0, &item.type) &&
                 !values.get_unsigned32(1, &item.index);
    DaxArray<uint8_t> bytes;
    if (whole && item.type == DAX_POOL_UINT32) {
      whole = !values.get_unsigned32(4, &item.u32);
    } else if (whole && item.type == DAX_POOL_UINT64) {
      whole = !values.get_unsigned64(4, &item.u64);
    } else if (whole) {
      whole = (item.type == DAX_POOL_STRING || item.type == DAX_POOL_BINARY || item.type == DAX_POOL_OBJECT) &&
              !values.get_binary_array(4, &bytes);
    }
    if (!whole) {
      DAXLOG(s_ddp_pool_map_log, 3, "ReadPoolMap: entry %u (%s) is not a metadata item; skipped", entry,
             item.name.c_str());
      continue;
    }
    VelmoraError err = DAX_OK;
    if (item.type == DAX_POOL_STRING) {
      // A text ends at its first zero byte, as the pool keeps texts.
      err = item.text.append(reinterpret_cast<const char*>(bytes.data()), bytes.length());
      if (!err) err = pool->AddString(item.name.c_str(), item.index, item.text.c_str());
    } else if (item.type == DAX_POOL_UINT32 || item.type == DAX_POOL_UINT64) {
      err = item.AddTo(pool);
    } else {
      // Added straight from the local bytes, because item has no blob here and AddTo would add an
      // empty value.
      err = pool->AddData(item.name.c_str(), item.index, bytes.data(), bytes.length(), item.type);
    }
    // Entries added before the failure stay in the pool.
    if (err) return err;
  }
  return DAX_OK;
}

}  // namespace ddp
}  // namespace dax
