// The metapool: entries keyed by (name, index) in first-insertion order.

#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "DaxSingleInterfaceObject.h"
#include "IDaxPool.h"

namespace {

// Integer items use number and leave bytes empty; text, binary and object items use bytes and
// leave number at 0.
struct Entry {
  std::string key;  // cut to DAX_POOL_KEY_LENGTH
  uint32_t index;
  uint32_t type;
  uint64_t number;
  std::string bytes;  // text or binary content
};

// Names are compared only after this cut, so two long keys that agree in their first
// DAX_POOL_KEY_LENGTH bytes are the same item. The methods that take a key must use it before they
// compare or look up.
std::string PoolKey(const char* key) {
  size_t n = strnlen(key, DAX_POOL_KEY_LENGTH);
  return std::string(key, n);
}

// Joins name and index into one map key: the name, a NUL, then the raw bytes of the index. The
// name holds no NUL and the tail has a fixed length, so different pairs cannot give the same
// string.
std::string LookupKey(const std::string& key, uint32_t index) {
  std::string k = key;
  k.push_back('\0');
  k.append(reinterpret_cast<const char*>(&index), sizeof index);
  return k;
}

class DaxPool final : public DaxSingleInterfaceObject<IDaxPool> {
 public:

  VelmoraError GetItemCount(uint32_t* count) override {
    if (!count) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    *count = static_cast<uint32_t>(m_entries.size());
    return DAX_OK;
  }

  // Positions count from 1, so 0 is out of range. The stamp handed back can be given to the
  // getters, which then answer DAXERR_CHANGED if the pool has changed since.
  VelmoraError GetItem(uint32_t position, DaxString* name, uint32_t* stamp, uint32_t* index,
                       uint32_t* type) override {
    if (!name || !stamp || !index) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (position < 1 || position > m_entries.size()) return DAXERR_NOT_FOUND;
    const Entry& e = m_entries[position - 1];
    VelmoraError err = name->assign(e.key.c_str());
    if (err) return err;
    *stamp = m_generation;
    *index = e.index;
    if (type) *type = e.type;
    return DAX_OK;
  }

  // The lock is kept until the value is copied out, because Lookup returns a pointer into
  // m_entries and a later insert or removal may move the entry. The other getters do the same.
  VelmoraError GetString(const char* key, uint32_t stamp, uint32_t index, DaxString* value) override {
    if (!value) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Entry* e = nullptr;
    VelmoraError err = Lookup(key, stamp, index, DAX_POOL_STRING, &e);
    return err ? err : value->assign(e->bytes.c_str());
  }

  VelmoraError GetUint32(const char* key, uint32_t stamp, uint32_t index, uint32_t* value) override {
    if (!value) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Entry* e = nullptr;
    VelmoraError err = Lookup(key, stamp, index, DAX_POOL_UINT32, &e);
    if (!err) *value = static_cast<uint32_t>(e->number);
    return err;
  }

  VelmoraError GetUint64(const char* key, uint32_t stamp, uint32_t index, uint64_t* value) override {
    if (!value) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Entry* e = nullptr;
    VelmoraError err = Lookup(key, stamp, index, DAX_POOL_UINT64, &e);
    if (!err) *value = e->number;
    return err;
  }

  // On success the caller receives a blob of its own holding a copy of the bytes; on failure value
  // is not written.
  VelmoraError GetData(const char* key, uint32_t stamp, uint32_t index, IDaxBlob** value) override {
    if (!value) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Entry* e = nullptr;
    VelmoraError err = Lookup(key, stamp, index, DAX_POOL_BINARY, &e);
    if (err) return err;
    IDaxBlob* blob = nullptr;
    err = DaxCreateBlob(&blob);
    if (!err) err = blob->SetData(e->bytes.data(), static_cast<uint32_t>(e->bytes.size()));
    if (err) {
      DaxSafeRelease(blob);
      return err;
    }
    *value = blob;
    return DAX_OK;
  }

  VelmoraError Count(const char* key, uint32_t* count) override {
    if (!key || !count) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::string k = PoolKey(key);
    uint32_t n = 0;
    // The map is keyed by name and index together and cannot be asked for a name alone, so this
    // scans the entries.
    for (const Entry& e : m_entries) n += e.key == k;
    *count = n;
    return DAX_OK;
  }

  VelmoraError Exists(const char* key, uint32_t index) override {
    if (!key) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_positions.count(LookupKey(PoolKey(key), index)) ? DAX_OK : DAXERR_NOT_FOUND;
  }

  VelmoraError AddString(const char* key, uint32_t index, const char* value) override {
    // A null value is stored as an empty string and not refused.
    return Store(key, index, DAX_POOL_STRING, 0, value ? value : "", value ? strlen(value) : 0);
  }
  VelmoraError AddUint32(const char* key, uint32_t index, uint32_t value) override {
    return Store(key, index, DAX_POOL_UINT32, value, nullptr, 0);
  }
  VelmoraError AddUint64(const char* key, uint32_t index, uint64_t value) override {
    return Store(key, index, DAX_POOL_UINT64, value, nullptr, 0);
  }
  VelmoraError AddData(const char* key, uint32_t index, const void* data, uint32_t size, uint32_t type) override {
    if (type != DAX_POOL_BINARY && type != DAX_POOL_OBJECT) return DAXERR_INVALID_ARG;
    if (!data && size) return DAXERR_INVALID_ARG;
    return Store(key, index, type, 0, static_cast<const char*>(data), size);
  }

  // Other items of the same name keep their index: after removing index 0, the item with index 1
  // is still found under 1. Only the positions used by GetItem close up.
  VelmoraError RemoveItem(const char* key, uint32_t index) override {
    if (!key) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::string k = PoolKey(key);
    return RemoveWhere([&](const Entry& e) { return e.key == k && e.index == index; });
  }

  VelmoraError RemoveKey(const char* key) override {
    if (!key) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::string k = PoolKey(key);
    return RemoveWhere([&](const Entry& e) { return e.key == k; });
  }

  // An item that exists here under the same name and index is overwritten where it stands; the
  // others are appended in the source's order. If storing fails midway, the items already stored
  // remain.
  VelmoraError Merge(IDaxPool* source) override {
    if (!source) return DAXERR_INVALID_ARG;
    if (source == this) return DAX_OK;
    // Copy the source under its own lock first, then apply under ours: the
    // two locks are never held together, so merges in both directions at
    // once cannot deadlock.
    std::vector<Entry> items;
    VelmoraError err = Snapshot(source, &items);
    if (err) return err;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The bracket makes the merge one change: five merged items move the stamp from 7 to 8, not to
    // 12.
    ++m_bracket_depth;
    for (const Entry& e : items) {
      err = Store(e.key.c_str(), e.index, e.type, e.number, e.bytes.data(), e.bytes.size());
      if (err) break;
    }
    EndBracket();
    return err;
  }

  VelmoraError ResetItems() override {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_entries.clear();
    m_positions.clear();
    Changed();
    return DAX_OK;
  }

  // Returns with the mutex still locked, so other threads wait until the matching EndChanges,
  // which must come from the same thread. Brackets may be nested.
  VelmoraError BeginChanges() override {
    m_mutex.lock();
    ++m_bracket_depth;
    return DAX_OK;
  }

  VelmoraError EndChanges() override {
    // A mismatched EndChanges must not unlock a mutex this thread does not
    // hold: try_lock succeeds for the owner of a recursive mutex.
    if (!m_mutex.try_lock()) return DAXERR_NOT_AVAILABLE;
    // try_lock also succeeds when no thread holds the mutex, so the depth decides whether there is
    // a bracket to end.
    if (m_bracket_depth == 0) {
      m_mutex.unlock();
      return DAXERR_NOT_AVAILABLE;
    }
    EndBracket();
    // The first unlock undoes the try_lock above, the second the lock taken by BeginChanges.
    m_mutex.unlock();
    m_mutex.unlock();
    return DAX_OK;
  }

  void Lock() override { m_mutex.lock(); }
  void Unlock() override { m_mutex.unlock(); }

 private:
  // The caller must hold the lock, and may use the entry only while holding it and before changing
  // the pool.
  VelmoraError Lookup(const char* key, uint32_t stamp, uint32_t index, uint32_t type, const Entry** out) {
    if (!key) return DAXERR_INVALID_ARG;
    if (stamp != 0 && stamp != m_generation) return DAXERR_CHANGED;
    auto it = m_positions.find(LookupKey(PoolKey(key), index));
    if (it == m_positions.end()) return DAXERR_NOT_FOUND;
    const Entry& e = m_entries[it->second];
    bool binary_asked = type == DAX_POOL_BINARY;
    bool binary_held = e.type == DAX_POOL_BINARY || e.type == DAX_POOL_OBJECT;
    // Objects can be read as binary data, but numbers are not converted: asking for a 64-bit value
    // of an item stored as 32-bit gives DAXERR_WRONG_TYPE.
    if (binary_asked ? !binary_held : e.type != type) return DAXERR_WRONG_TYPE;
    *out = &e;
    return DAX_OK;
  }

  // The common path of the Add methods and Merge. An existing item is replaced together with its
  // type and keeps its position; an empty name is refused.
  VelmoraError Store(const char* key, uint32_t index, uint32_t type, uint64_t number, const char* bytes,
                     size_t size) {
    if (!key || !*key) return DAXERR_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
      std::string k = PoolKey(key);
      std::string lookup = LookupKey(k, index);
      auto it = m_positions.find(lookup);
      // Built before the containers are touched, so running out of memory here leaves the pool as
      // it was.
      Entry fresh{k, index, type, number, std::string(bytes ? bytes : "", size)};
      if (it != m_positions.end()) {
        m_entries[it->second] = std::move(fresh);
      } else {
        m_entries.push_back(std::move(fresh));
        try {
          m_positions.emplace(std::move(lookup), m_entries.size() - 1);
        } catch (...) {
          // The vector and the map must agree: an entry the map does not know could be walked but
          // not looked up, so it is taken out again.
          m_entries.pop_back();
          throw;
        }
      }
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    Changed();
    return DAX_OK;
  }

  template <class Pred>
  VelmoraError RemoveWhere(Pred pred) {
    size_t before = m_entries.size();
    std::vector<Entry> kept;
    try {
      // The only allocation for kept. Later push_backs fit the reserved space, so memory can run
      // out only before the first entry has been moved away.
      kept.reserve(before);
      for (Entry& e : m_entries)
        if (!pred(e)) kept.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    if (kept.size() == before) {
      m_entries.swap(kept);  // moved-from entries were all kept
      return DAXERR_NOT_FOUND;
    }
    m_entries.swap(kept);
    VelmoraError err = Reindex();
    Changed();
    return err;
  }

  // A removal shifts the entries behind it, so the stored positions are rebuilt from the vector.
  VelmoraError Reindex() {
    try {
      m_positions.clear();
      for (size_t i = 0; i < m_entries.size(); ++i)
        m_positions.emplace(LookupKey(m_entries[i].key, m_entries[i].index), i);
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    return DAX_OK;
  }

  // Reads the source through its interface alone. Its lock is held for the whole walk, so the
  // count and positions stay valid and the getters can be called with stamp 0.
  static VelmoraError Snapshot(IDaxPool* source, std::vector<Entry>* items) {
    source->Lock();
    VelmoraError err = DAX_OK;
    uint32_t count = 0;
    source->GetItemCount(&count);
    DaxString name;
    try {
      for (uint32_t pos = 1; pos <= count && !err; ++pos) {
        uint32_t stamp = 0, index = 0, type = 0;
        err = source->GetItem(pos, &name, &stamp, &index, &type);
        if (err) break;
        Entry e{name.c_str(), index, type, 0, std::string()};
        if (type == DAX_POOL_STRING) {
          DaxString text;
          err = source->GetString(name.c_str(), 0, index, &text);
          e.bytes.assign(text.c_str(), text.length());
        } else if (type == DAX_POOL_UINT32) {
          uint32_t v = 0;
          err = source->GetUint32(name.c_str(), 0, index, &v);
          e.number = v;
        } else if (type == DAX_POOL_UINT64) {
          err = source->GetUint64(name.c_str(), 0, index, &e.number);
        } else {
          // Binary and object items are both read as data. The entry keeps the type GetItem
          // reported, so an object arrives in the other pool as an object.
          IDaxBlob* blob = nullptr;
          err = source->GetData(name.c_str(), 0, index, &blob);
          if (!err) e.bytes.assign(static_cast<const char*>(blob->GetData()), blob->GetSize());
          DaxSafeRelease(blob);
        }
        if (!err) items->push_back(std::move(e));
      }
    } catch (const std::bad_alloc&) {
      err = DAXERR_OUT_OF_MEMORY;
    }
    source->Unlock();
    return err;
  }

  // Called with the lock held after every change. Inside a bracket walks see
  // the whole series as one change, at its end.
  void Changed() {
    if (m_bracket_depth > 0) {
      m_dirty = true;
      return;
    }
    Advance();
  }

  // Only the end of the outermost bracket moves the stamp, and only if something changed inside.
  void EndBracket() {
    if (--m_bracket_depth == 0 && m_dirty) {
      m_dirty = false;
      Advance();
    }
  }

  void Advance() {
    // Stamp 0 means "direct read": skip it when the counter wraps.
    if (++m_generation == 0) m_generation = 1;
  }

  // Recursive because Store locks it again while Merge or an open bracket of the same thread
  // already holds it.
  std::recursive_mutex m_mutex;                         // guards everything below
  std::vector<Entry> m_entries;                         // in first-insertion order
  std::unordered_map<std::string, size_t> m_positions;  // (key, index) -> position - 1
  uint32_t m_generation = 1;
  uint32_t m_bracket_depth = 0;
  bool m_dirty = false;
};

}  // namespace

VelmoraError DaxCreatePool(IDaxPool** pool) {
  if (!pool) return DAXERR_INVALID_ARG;
  *pool = new (std::nothrow) DaxPool;
  return *pool ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

// Writes seven bits per byte, lowest group first, with the top bit set on each byte that has a
// successor. For 300 the low group is 0x2C, written as 0xAC, and the rest is 2, giving AC 02. The
// buffer needs room for ten bytes, the length of the largest values.
uint32_t DaxWriteMetaUint64(uint8_t* buffer, uint64_t value) {
  uint32_t n = 0;
  // The test stands at the end so that 0 still writes one byte.
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    buffer[n++] = value ? (byte | 0x80) : byte;
  } while (value);
  return n;
}

// Returns the number of bytes used, or 0 when the input ends before a byte with a clear top bit or
// does not fit 64 bits; value is then left alone. AC 02 gives 0x2C + (2 << 7) = 300 and returns 2.
uint32_t DaxReadMetaUint64(const uint8_t* buffer, uint32_t size, uint64_t* value) {
  if (!buffer || !value) return 0;
  uint64_t result = 0;
  for (uint32_t n = 0; n < size && n < 10; ++n) {
    const uint64_t bits = buffer[n] & 0x7F;
    // The tenth byte holds the top bit alone.
    if (n == 9 && bits > 1) return 0;
    result |= bits << (7 * n);
    if (!(buffer[n] & 0x80)) {
      *value = result;
      return n + 1;
    }
  }
  return 0;
}
