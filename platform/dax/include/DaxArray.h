#ifndef DAX_ARRAY_H
#define DAX_ARRAY_H

#include <string.h>

#include <new>
#include <type_traits>

#include "DaxTypes.h"

/// The largest byte size of an engine array's storage.
constexpr uint64_t kDaxArrayMaxBytes = 0x7FFFFFFFu;

/// The growth rule of the engine's arrays: the capacity that holds request
/// elements of element_size bytes with growth step granularity. With a step
/// below 2 the capacity is the request itself; a request up to the step
/// rounds up to the next power of two; a larger one to the next multiple of
/// the step. A capacity whose byte size exceeds 2^31 - 1 fails (false).
inline bool DaxArrayCapacityFor(uint32_t request, uint32_t granularity, uint32_t* capacity,
                                size_t element_size = 1) {
  if (element_size == 0) element_size = 1;
  uint64_t result = request;
  if (granularity >= 2 && request > 0) {
    if (request <= granularity) {
      result = 1;
      while (result < request) result <<= 1;
    } else {
      result = (static_cast<uint64_t>(request) + granularity - 1) / granularity * granularity;
    }
  }
  if (result > kDaxArrayMaxBytes / element_size) return false;
  *capacity = static_cast<uint32_t>(result);
  return true;
}

/// How the arrays of one module (the engine, or a plug-in with allocation
/// operators of its own) get and give back their storage.
struct DaxArrayStorage {
  void* (*allocate)(size_t bytes);  ///< null when memory runs out
  void (*release)(void* storage);
};

/// The storage functions of the module that compiles this header: its
/// non-throwing operator new and its operator delete. Inline, and hidden in
/// a plug-in, so each module takes its own.
inline void* DaxArrayAllocateHere(size_t bytes) { return ::operator new(bytes, std::nothrow); }
inline void DaxArrayReleaseHere(void* storage) { ::operator delete(storage); }
inline constexpr DaxArrayStorage kDaxArrayStorageHere = {&DaxArrayAllocateHere, &DaxArrayReleaseHere};

/// Growable array of the media engine. Growth failures are results (12),
/// never exceptions; the array then stays as it was. Storage comes from the
/// non-throwing operator new of the module that constructed the array, so a
/// program's own allocation operators see every growth, and an array a
/// plug-in owns stays with the plug-in's allocator when the engine fills it
/// (the transport's receive): storage is never made by one module's
/// operators and freed by another's. Elements may have constructors and destructors: new
/// elements are value-initialised (zero for plain data), dropped ones
/// destroyed. On growth elements are relocated bytewise, as the engine's
/// arrays always were, so an element type must not point into itself.
/// Lowering the count keeps the capacity; only clear() frees it.
/// Not thread-safe: the owner guards it.
template <class T>
class DaxArray {
 public:
  /// An empty array growing by granularity elements (see DaxArrayCapacityFor).
  explicit DaxArray(uint32_t granularity = 1)
      : m_data(nullptr), m_length(0), m_capacity(0), m_granularity(granularity), m_storage(&kDaxArrayStorageHere) {}
  /// Destroys the elements and frees the storage.
  ~DaxArray() { clear(); }
  DaxArray(const DaxArray&) = delete;
  DaxArray& operator=(const DaxArray&) = delete;

  /// Number of elements.
  uint32_t length() const { return m_length; }
  /// Allocated elements.
  uint32_t capacity() const { return m_capacity; }
  /// The growth step.
  uint32_t granularity() const { return m_granularity; }
  /// Changes the growth step for later growth.
  void set_granularity(uint32_t granularity) { m_granularity = granularity; }
  /// The elements (null while nothing was allocated).
  T* data() { return m_data; }
  /// The elements, read-only.
  const T* data() const { return m_data; }
  /// Element i; i must be below length().
  T& operator[](uint32_t i) { return m_data[i]; }
  /// Element i, read-only.
  const T& operator[](uint32_t i) const { return m_data[i]; }

  /// Makes room for count elements without changing the length.
  VelmoraError reserve(uint32_t count) {
    if (count <= m_capacity) return DAX_OK;
    uint32_t capacity = 0;
    if (!DaxArrayCapacityFor(count, m_granularity, &capacity, sizeof(T))) return DAXERR_OUT_OF_MEMORY;
    void* grown = m_storage->allocate(static_cast<size_t>(capacity) * sizeof(T));
    if (!grown) return DAXERR_OUT_OF_MEMORY;
    if (m_length) memcpy(grown, static_cast<const void*>(m_data), static_cast<size_t>(m_length) * sizeof(T));
    if (m_data) m_storage->release(static_cast<void*>(m_data));
    m_data = static_cast<T*>(grown);
    m_capacity = capacity;
    return DAX_OK;
  }
  /// Sets the length: new elements are value-initialised (zero for plain
  /// data), elements beyond count destroyed; the capacity stays.
  VelmoraError resize(uint32_t count) {
    VelmoraError err = reserve(count);
    if (err) return err;
    if (count > m_length) {
      if (std::is_trivially_default_constructible<T>::value) {
        memset(static_cast<void*>(m_data + m_length), 0, static_cast<size_t>(count - m_length) * sizeof(T));
      } else {
        for (uint32_t i = m_length; i < count; ++i) new (static_cast<void*>(m_data + i)) T();
      }
    } else {
      destroy(count, m_length);
    }
    m_length = count;
    return DAX_OK;
  }
  /// Appends copies of count elements; count 0 succeeds without touching the
  /// array, a length that would wrap around fails with 12.
  VelmoraError append(const T* items, uint32_t count) {
    if (count == 0) return DAX_OK;
    if (m_length + count < m_length) return DAXERR_OUT_OF_MEMORY;
    VelmoraError err = reserve(m_length + count);
    if (err) return err;
    if (std::is_trivially_copyable<T>::value) {
      memcpy(static_cast<void*>(m_data + m_length), static_cast<const void*>(items),
             static_cast<size_t>(count) * sizeof(T));
    } else {
      for (uint32_t i = 0; i < count; ++i) new (static_cast<void*>(m_data + m_length + i)) T(items[i]);
    }
    m_length += count;
    return DAX_OK;
  }
  /// Appends one element.
  VelmoraError append(const T& item) { return append(&item, 1); }
  /// Removes count elements from pos (clipped to the length); the elements
  /// behind move up and keep their order.
  void remove(uint32_t pos, uint32_t count) {
    if (pos >= m_length) return;
    if (count > m_length - pos) count = m_length - pos;
    destroy(pos, pos + count);
    memmove(static_cast<void*>(m_data + pos), static_cast<const void*>(m_data + pos + count),
            static_cast<size_t>(m_length - pos - count) * sizeof(T));
    m_length -= count;
  }
  /// Destroys the elements and frees the storage.
  void clear() {
    destroy(0, m_length);
    if (m_data) m_storage->release(static_cast<void*>(m_data));
    m_data = nullptr;
    m_length = m_capacity = 0;
  }
  /// Exchanges contents, capacity and growth step with another array; the
  /// storage functions go with the storage.
  void swap(DaxArray& other) {
    const DaxArrayStorage* s = m_storage; m_storage = other.m_storage; other.m_storage = s;
    T* d = m_data; m_data = other.m_data; other.m_data = d;
    uint32_t v = m_length; m_length = other.m_length; other.m_length = v;
    v = m_capacity; m_capacity = other.m_capacity; other.m_capacity = v;
    v = m_granularity; m_granularity = other.m_granularity; other.m_granularity = v;
  }

 protected:
  void destroy(uint32_t from, uint32_t to) {
    if (!std::is_trivially_destructible<T>::value) {
      for (uint32_t i = from; i < to; ++i) m_data[i].~T();
    }
  }

  T* m_data;
  uint32_t m_length;
  uint32_t m_capacity;
  uint32_t m_granularity;
  const DaxArrayStorage* m_storage;  ///< the constructing module's functions
};

#endif  // DAX_ARRAY_H
