#ifndef DAX_CHUNK_H
#define DAX_CHUNK_H

#include "DaxArray.h"

/// Byte-stream accumulator: bytes are appended at the end and consumed from
/// the front, for framing data that arrives in arbitrary pieces.
class DaxChunk {
 public:
  /// An empty accumulator.
  DaxChunk() : m_bytes(256) {}
  /// Appends count bytes: 0 or 12.
  VelmoraError Append(const void* bytes, uint32_t count) {
    return m_bytes.append(static_cast<const uint8_t*>(bytes), count);
  }
  /// Drops count bytes from the front (all when count exceeds the length).
  void Consume(uint32_t count) { m_bytes.remove(0, count); }
  /// The bytes not yet consumed.
  const uint8_t* data() const { return m_bytes.data(); }
  /// Number of bytes not yet consumed.
  uint32_t length() const { return m_bytes.length(); }
  /// Drops everything.
  void clear() { m_bytes.clear(); }

 private:
  DaxArray<uint8_t> m_bytes;
};

#endif  // DAX_CHUNK_H
