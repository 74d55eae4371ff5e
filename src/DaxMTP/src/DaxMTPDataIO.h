#ifndef DAX_MTP_DATA_IO_H
#define DAX_MTP_DATA_IO_H

// What the USB transport reads outgoing bytes from (data sources) and
// writes incoming bytes into (data sinks). Not thread-safe: one transaction
// uses a source or sink at a time.

#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxTypes.h"

/// A source of outgoing bytes.
class IDaxMTPDataInput {
 public:
  /// Copies up to size bytes into buffer: the count (0 at the end), negative
  /// on failure; never more than 0x7FFFFFFF.
  virtual int64_t Read(uint8_t* buffer, uint64_t size) = 0;
  /// Total number of bytes.
  virtual uint64_t Size() = 0;
  /// Bytes not yet read.
  virtual uint64_t Remaining() = 0;
  virtual ~IDaxMTPDataInput() {}
};

/// A sink of incoming bytes: valid bytes from Data() for Size() bytes; the
/// write position lies Written() bytes after Data().
class IDaxMTPDataOutput {
 public:
  /// Appends size bytes at the write position (growing when allowed): size, or negative.
  virtual int64_t Write(const uint8_t* bytes, uint64_t size) = 0;
  /// Sets the number of valid bytes, growing the storage when allowed: 0, or negative.
  virtual int64_t Resize(uint64_t size) = 0;
  virtual uint64_t Size() = 0;
  /// Bytes that can be written at the write position without growing.
  virtual uint64_t Room() = 0;
  virtual uint8_t* WritePointer() = 0;
  virtual uint64_t Written() = 0;
  virtual uint8_t* Data() = 0;
  /// Moves the write position after a direct write (clamped to the valid bytes).
  virtual void Advance(uint64_t count) = 0;
  /// Whether a transfer may be read straight into the storage.
  virtual bool HasDirectBuffer() = 0;
  /// Drops up to count written bytes from the front.
  virtual void Consume(uint64_t count) = 0;
  virtual ~IDaxMTPDataOutput() {}
};

/// A source over a byte range the caller keeps alive.
class DaxMTPMemoryInput final : public IDaxMTPDataInput {
 public:
  DaxMTPMemoryInput(const uint8_t* data, uint64_t size) : m_data(data), m_size(size), m_position(0) {}
  int64_t Read(uint8_t* buffer, uint64_t size) override;
  uint64_t Size() override { return m_size; }
  uint64_t Remaining() override { return m_size - m_position; }

 private:
  const uint8_t* m_data;
  uint64_t m_size;
  uint64_t m_position;
};

/// A source that delivers a first source completely, then a second.
class DaxMTPChainedInput final : public IDaxMTPDataInput {
 public:
  DaxMTPChainedInput(IDaxMTPDataInput* first, IDaxMTPDataInput* second) : m_first(first), m_second(second) {}
  int64_t Read(uint8_t* buffer, uint64_t size) override;
  uint64_t Size() override { return m_first->Size() + m_second->Size(); }
  uint64_t Remaining() override { return m_first->Remaining() + m_second->Remaining(); }

 private:
  IDaxMTPDataInput* m_first;
  IDaxMTPDataInput* m_second;
};

/// A memory sink: an owned block that may grow by the engine's array rule,
/// or a borrowed block that never grows (and then offers no direct transfers).
class DaxMTPMemoryBuffer final : public IDaxMTPDataOutput {
 public:
  /// An owned, growable buffer with growth step granularity.
  explicit DaxMTPMemoryBuffer(uint32_t granularity = 1);
  /// A borrowed block of capacity bytes.
  DaxMTPMemoryBuffer(uint8_t* block, uint64_t capacity);
  ~DaxMTPMemoryBuffer() override;
  DaxMTPMemoryBuffer(const DaxMTPMemoryBuffer&) = delete;
  DaxMTPMemoryBuffer& operator=(const DaxMTPMemoryBuffer&) = delete;

  int64_t Write(const uint8_t* bytes, uint64_t size) override;
  int64_t Resize(uint64_t size) override;
  uint64_t Size() override { return m_end - m_start; }
  uint64_t Room() override { return m_end - m_write; }
  uint8_t* WritePointer() override { return m_block + m_write; }
  uint64_t Written() override { return m_write - m_start; }
  uint8_t* Data() override { return m_block + m_start; }
  void Advance(uint64_t count) override;
  bool HasDirectBuffer() override { return m_mayGrow; }
  void Consume(uint64_t count) override;

  /// Empties the buffer (keeping its storage).
  void Reset() { m_start = m_end = m_write = 0; }
  /// Frees the storage (an owned buffer) and empties it.
  void Release();
  bool MayGrow() const { return m_mayGrow; }
  uint64_t Capacity() const { return m_capacity; }

 private:
  uint8_t* m_block;
  uint64_t m_capacity;
  uint64_t m_start;
  uint64_t m_end;
  uint64_t m_write;
  uint32_t m_granularity;
  bool m_owned;
  bool m_mayGrow;
};

/// A sink that appends to a caller's growable byte array (always direct).
class DaxMTPArraySink final : public IDaxMTPDataOutput {
 public:
  explicit DaxMTPArraySink(DaxArray<uint8_t>* array) : m_array(array), m_write(array->length()) {}
  int64_t Write(const uint8_t* bytes, uint64_t size) override;
  int64_t Resize(uint64_t size) override;
  uint64_t Size() override { return m_array->length(); }
  uint64_t Room() override { return m_array->length() - m_write; }
  uint8_t* WritePointer() override { return m_array->data() + m_write; }
  uint64_t Written() override { return m_write; }
  uint8_t* Data() override { return m_array->data(); }
  void Advance(uint64_t count) override;
  bool HasDirectBuffer() override { return true; }
  void Consume(uint64_t count) override;

 private:
  DaxArray<uint8_t>* m_array;
  uint32_t m_write;
};

#endif  // DAX_MTP_DATA_IO_H
