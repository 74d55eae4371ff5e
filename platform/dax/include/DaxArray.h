#ifndef DAX_ARRAY_H
#define DAX_ARRAY_H

#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "DaxTypes.h"

/// The growth rule of the engine's arrays: the capacity that holds request
/// elements with growth step granularity. With a step below 2 the capacity is
/// the request itself; a request up to the step rounds up to the next power of
/// two; a larger one to the next multiple of the step. Requests above
/// 0x7FFFFFFF fail (false).
inline bool DaxArrayCapacityFor(uint32_t request, uint32_t granularity, uint32_t* capacity) {
  if (request > 0x7FFFFFFFu) return false;
  uint64_t result = request;
  if (granularity >= 2 && request > 0) {
    if (request <= granularity) {
      result = 1;
      while (result < request) result <<= 1;
    } else {
      result = (static_cast<uint64_t>(request) + granularity - 1) / granularity * granularity;
    }
  }
  if (result > 0xFFFFFFFFu) return false;
  *capacity = static_cast<uint32_t>(result);
  return true;
}

/// Growable array of trivially copyable elements on malloc and realloc.
/// Growth failures are results (12), never exceptions; the array stays as it
/// was. Not thread-safe: the owner guards it.
template <class T>
class DaxArray {
  static_assert(std::is_trivially_copyable<T>::value, "DaxArray holds plain data");

 public:
  /// An empty array growing by granularity elements (see DaxArrayCapacityFor).
  explicit DaxArray(uint32_t granularity = 1)
      : m_data(nullptr), m_length(0), m_capacity(0), m_granularity(granularity) {}
  /// Frees the storage.
  ~DaxArray() { free(m_data); }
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
    if (!DaxArrayCapacityFor(count, m_granularity, &capacity)) return DAXERR_OUT_OF_MEMORY;
    void* grown = realloc(m_data, static_cast<size_t>(capacity) * sizeof(T));
    if (!grown) return DAXERR_OUT_OF_MEMORY;
    m_data = static_cast<T*>(grown);
    m_capacity = capacity;
    return DAX_OK;
  }
  /// Sets the length; new elements are zero-filled.
  VelmoraError resize(uint32_t count) {
    VelmoraError err = reserve(count);
    if (err) return err;
    if (count > m_length) memset(static_cast<void*>(m_data + m_length), 0, (count - m_length) * sizeof(T));
    m_length = count;
    return DAX_OK;
  }
  /// Appends count elements; count 0 succeeds without touching the array, a
  /// length that would wrap around fails with 12.
  VelmoraError append(const T* items, uint32_t count) {
    if (count == 0) return DAX_OK;
    if (m_length + count < m_length) return DAXERR_OUT_OF_MEMORY;
    VelmoraError err = reserve(m_length + count);
    if (err) return err;
    memcpy(static_cast<void*>(m_data + m_length), items, count * sizeof(T));
    m_length += count;
    return DAX_OK;
  }
  /// Appends one element.
  VelmoraError append(const T& item) { return append(&item, 1); }
  /// Removes count elements from pos (clipped to the length).
  void remove(uint32_t pos, uint32_t count) {
    if (pos >= m_length) return;
    if (count > m_length - pos) count = m_length - pos;
    memmove(static_cast<void*>(m_data + pos), m_data + pos + count, (m_length - pos - count) * sizeof(T));
    m_length -= count;
  }
  /// Empties the array and frees its storage.
  void clear() {
    free(m_data);
    m_data = nullptr;
    m_length = m_capacity = 0;
  }
  /// Exchanges contents, capacity and growth step with another array.
  void swap(DaxArray& other) {
    T* d = m_data; m_data = other.m_data; other.m_data = d;
    uint32_t v = m_length; m_length = other.m_length; other.m_length = v;
    v = m_capacity; m_capacity = other.m_capacity; other.m_capacity = v;
    v = m_granularity; m_granularity = other.m_granularity; other.m_granularity = v;
  }

 protected:
  T* m_data;
  uint32_t m_length;
  uint32_t m_capacity;
  uint32_t m_granularity;
};

#endif  // DAX_ARRAY_H
