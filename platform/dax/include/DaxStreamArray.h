#ifndef DAX_STREAM_ARRAY_H
#define DAX_STREAM_ARRAY_H

#include "DaxCharArray.h"

/// A growable byte array that is both an output stream (Write appends) and
/// an input stream (Read takes bytes from a read position that starts at
/// the front). Not thread-safe: the owner guards it.
class DaxStreamArray : public DaxCharArray {
 public:
  /// An empty stream growing by granularity bytes.
  explicit DaxStreamArray(uint32_t granularity = 1024) : DaxCharArray(granularity), m_readPosition(0) {}
  /// Appends count bytes: 0, or 12 with the stream unchanged.
  VelmoraError Write(const void* bytes, uint32_t count) {
    return append(static_cast<const char*>(bytes), count);
  }
  /// Copies up to count unread bytes into buffer and moves the read
  /// position past them; *read (optional) gets the number. 50 when nothing
  /// is left to read.
  VelmoraError Read(void* buffer, uint32_t count, uint32_t* read) {
    uint32_t left = length() > m_readPosition ? length() - m_readPosition : 0;
    uint32_t n = count < left ? count : left;
    if (read) *read = n;
    if (n == 0) return count ? DAXERR_END_OF_FILE : DAX_OK;
    memcpy(buffer, data() + m_readPosition, n);
    m_readPosition += n;
    return DAX_OK;
  }
  /// Bytes not read yet.
  uint32_t Available() const { return length() > m_readPosition ? length() - m_readPosition : 0; }
  /// Moves the read position back to the front.
  void Rewind() { m_readPosition = 0; }

 private:
  uint32_t m_readPosition;
};

#endif  // DAX_STREAM_ARRAY_H
