/*
 * Moves bytes in and out of memory, reporting byte counts as int64_t and failures as -1. The
 * inputs copy from a block or from two sources in turn. The buffer and the array sink append at a
 * write position, resize when room runs out and give up consumed bytes at the front, the buffer by
 * advancing an offset and the sink by removing array elements.
 */
#include "DaxMTPDataIO.h"

#include <string.h>

#include <new>

namespace {

constexpr uint64_t kDataIOMaxBytes = 0x7FFFFFFFu;

}  // namespace

// Copies what is left, up to size: with 10 bytes, position 8 and size 5 it returns 2, and at the
// end 0.
int64_t DaxMTPMemoryInput::Read(uint8_t* buffer, uint64_t size) {
  if (!m_data && m_size) return -1;
  if (m_position > m_size) return -1;
  uint64_t n = m_size - m_position;
  if (n > size) n = size;
  if (n > kDataIOMaxBytes) n = kDataIOMaxBytes;
  if (n) memcpy(buffer, m_data + m_position, n);
  m_position += n;
  return static_cast<int64_t>(n);
}

int64_t DaxMTPChainedInput::Read(uint8_t* buffer, uint64_t size) {
  uint64_t done = 0;
  if (m_first->Remaining()) {
    int64_t r = m_first->Read(buffer, size);
    if (r < 0 || static_cast<uint64_t>(r) > size) return -1;
    done = static_cast<uint64_t>(r);
  }
  // The second source is touched only once the first has nothing left, so a short read from the
  // first is returned as it is and byte order holds.
  if (done < size && !m_first->Remaining()) {
    int64_t r = m_second->Read(buffer + done, size - done);
    if (r < 0) return r;
    done += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(done);
}

DaxMTPMemoryBuffer::DaxMTPMemoryBuffer(uint32_t granularity)
    : m_block(nullptr),
      m_capacity(0),
      m_start(0),
      m_end(0),
      m_write(0),
      m_granularity(granularity),
      m_owned(true),
      m_mayGrow(true) {}

// Wraps the caller's block, which is neither freed nor replaced by a larger one.
DaxMTPMemoryBuffer::DaxMTPMemoryBuffer(uint8_t* block, uint64_t capacity)
    : m_block(block),
      m_capacity(capacity > kDataIOMaxBytes ? kDataIOMaxBytes : capacity),
      m_start(0),
      m_end(0),
      m_write(0),
      m_granularity(1),
      m_owned(false),
      m_mayGrow(false) {}

DaxMTPMemoryBuffer::~DaxMTPMemoryBuffer() { Release(); }

void DaxMTPMemoryBuffer::Release() {
  if (m_owned) {
    delete[] m_block;
    m_block = nullptr;
    m_capacity = 0;
  }
  Reset();
}

// Sets the end of the usable range, counted from m_start, so consumed bytes still take up
// capacity: m_start 100 and size 50 need 150.
int64_t DaxMTPMemoryBuffer::Resize(uint64_t size) {
  if (size > kDataIOMaxBytes || m_start + size > kDataIOMaxBytes) return -1;
  uint64_t need = m_start + size;
  if (need > m_capacity) {
    if (!m_mayGrow) return -1;
    uint32_t capacity = 0;
    if (!DaxArrayCapacityFor(static_cast<uint32_t>(need), m_granularity, &capacity)) return -1;
    uint8_t* grown = new (std::nothrow) uint8_t[capacity];
    if (!grown) {
      // A failed growth empties the buffer.
      Release();
      return -1;
    }
    // Bytes keep their offsets in the new block, so m_start and m_write stay valid.
    if (m_end > m_start) memcpy(grown + m_start, m_block + m_start, m_end - m_start);
    delete[] m_block;
    m_block = grown;
    m_capacity = capacity;
  }
  m_end = need;
  if (m_write > m_end) m_write = m_end;
  return 0;
}

int64_t DaxMTPMemoryBuffer::Write(const uint8_t* bytes, uint64_t size) {
  if (size > kDataIOMaxBytes) return -1;
  if (Room() < size && Resize(Written() + size) < 0) return -1;
  if (size) memcpy(m_block + m_write, bytes, size);
  m_write += size;
  return static_cast<int64_t>(size);
}

// Comparing with the distance left, not with a sum, keeps a huge count from wrapping.
void DaxMTPMemoryBuffer::Advance(uint64_t count) { m_write = (count > m_end - m_write) ? m_end : m_write + count; }

void DaxMTPMemoryBuffer::Consume(uint64_t count) {
  uint64_t n = count < Written() ? count : Written();
  m_start += n;
}

int64_t DaxMTPArraySink::Write(const uint8_t* bytes, uint64_t size) {
  if (size > kDataIOMaxBytes - m_write) return -1;
  if (Room() < size && Resize(m_write + size) < 0) return -1;
  if (size) memcpy(m_array->data() + m_write, bytes, size);
  m_write += static_cast<uint32_t>(size);
  return static_cast<int64_t>(size);
}

int64_t DaxMTPArraySink::Resize(uint64_t size) {
  if (size > kDataIOMaxBytes) return -1;
  if (m_array->resize(static_cast<uint32_t>(size)) != DAX_OK) return -1;
  if (m_write > size) m_write = static_cast<uint32_t>(size);
  return 0;
}

void DaxMTPArraySink::Advance(uint64_t count) {
  uint64_t room = Room();
  m_write += static_cast<uint32_t>(count > room ? room : count);
}

// The write position drops with the removed bytes: at 10, consuming 4 leaves 6.
void DaxMTPArraySink::Consume(uint64_t count) {
  uint32_t n = static_cast<uint32_t>(count < m_write ? count : m_write);
  m_array->remove(0, n);
  m_write -= n;
}
