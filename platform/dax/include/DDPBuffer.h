#ifndef DDP_BUFFER_H
#define DDP_BUFFER_H

// The messages of the engine's remote-procedure protocol (DDP): a writer
// that frames values in push order and a reader that takes them back at a
// position. The byte layout is in docs/ddp.md.
//
// Every read checks the value's kind and the bytes left before it reads: a
// value that is not there, of another kind, or that would reach past the
// message fails with 38 and leaves both the position and the output as they
// were. Neither class is thread-safe for changes; a read buffer is never
// changed after assign, so any number of threads may read one at once.

#include "DaxArray.h"
#include "DaxString.h"
#include "DaxTypes.h"

/// Bytes before the first value: length word, message id, message type.
constexpr uint32_t kDDPHeaderSize = 9;
/// The smallest length word: id and type, no value.
constexpr uint32_t kDDPMinLength = 5;
/// The largest length word either side sends or accepts (16 MiB).
constexpr uint32_t kDDPMaxLength = 16u * 1024u * 1024u;
/// How deep arrays and maps may nest inside one another.
constexpr uint32_t kDDPMaxDepth = 32;

/// The kind byte in front of every value.
enum DDPKind : uint8_t {
  DDP_KIND_BOOL = 1,
  DDP_KIND_U8 = 2,
  DDP_KIND_U16 = 3,
  DDP_KIND_U32 = 4,
  DDP_KIND_U64 = 5,
  DDP_KIND_S16 = 6,
  DDP_KIND_S32 = 7,
  DDP_KIND_STRING = 8,
  DDP_KIND_BINARY = 9,
  DDP_KIND_ARRAY = 10,
  DDP_KIND_MAP = 11,
  DDP_KIND_POINTER = 12,
  DDP_KIND_ERROR = 13,
};

/// One outgoing message: header first, then the values in push order.
/// A push that cannot grow the buffer, or that would take the message past
/// kDDPMaxLength, writes nothing and leaves error() set (12 or 17); later
/// pushes are ignored. payload() always holds a well-formed message of the
/// values pushed before the failure.
class DAX_API DDPWriteBuffer {
 public:
  DDPWriteBuffer(uint32_t id, uint8_t type);
  ~DDPWriteBuffer();
  DDPWriteBuffer(const DDPWriteBuffer&) = delete;
  DDPWriteBuffer& operator=(const DDPWriteBuffer&) = delete;

  uint32_t id() const { return m_id; }
  uint8_t type() const { return m_type; }
  /// 0, or the first push's failure (12 out of memory, 17 over the limit).
  VelmoraError error() const { return m_error; }

  void push_bool(bool value);
  void push_unsigned8(uint8_t value);
  void push_unsigned16(uint16_t value);
  void push_unsigned32(uint32_t value);
  void push_unsigned64(uint64_t value);
  void push_signed16(int16_t value);
  void push_signed32(int32_t value);
  /// A text (null is the empty text).
  void push_string(const char* text);
  void push_string(const char* text, size_t length);
  void push_string(const DaxString& text) { push_string(text.c_str(), text.length()); }
  void push_binary_array(const void* bytes, size_t count);
  /// Starts an array of count elements: the elements are the next count
  /// values pushed.
  void push_array(uint32_t count);
  /// Starts a map of count entries: the next 2 * count values, key then value.
  void push_map(uint32_t count);
  void push_pointer(const void* pointer) { push_unsigned64_kind(DDP_KIND_POINTER, reinterpret_cast<uintptr_t>(pointer)); }
  void push_pointer(uint64_t handle) { push_unsigned64_kind(DDP_KIND_POINTER, handle); }
  void push_error(VelmoraError error);
  /// Appends the values of other (not its header), or takes over its error.
  void push_values_of(const DDPWriteBuffer& other);

  /// The framed message, length word included.
  const uint8_t* payload() const { return m_data; }
  /// Its byte count.
  size_t size() const { return m_size; }

 private:
  uint8_t* room(size_t count);
  void push_unsigned64_kind(uint8_t kind, uint64_t value);
  void push_counted(uint8_t kind, const void* bytes, size_t count);

  uint8_t* m_data;
  size_t m_size;
  size_t m_capacity;
  uint32_t m_id;
  uint8_t m_type;
  VelmoraError m_error;
};

/// A write buffer meant to live in a shared reference (the protocol's
/// send queue and its callers both hold it).
class DAX_API DDPSharedWriteBuffer : public DDPWriteBuffer {
 public:
  DDPSharedWriteBuffer(uint32_t id, uint8_t type) : DDPWriteBuffer(id, type) {}
};

class DDPReadBuffer;

/// The elements of an array or map read by DDPReadBuffer::get_array or
/// get_map. Element i of a map is the key (even i) or value (odd i) of
/// entry i / 2. Valid while its read buffer lives.
class DAX_API BufferArrayIterator {
 public:
  BufferArrayIterator();

  /// Entries the message states (elements of an array, pairs of a map).
  uint32_t size() const { return m_stated; }
  /// Entries that are in the message whole; below size() when the message
  /// ended or broke off earlier.
  uint32_t available() const { return m_is_map ? m_elements / 2 : m_elements; }
  bool is_map() const { return m_is_map; }
  /// The kind of element i (0 when it is not there).
  uint8_t kind(uint32_t element) const;
  /// The position of element i: 0, or 38 when i is not below the complete elements.
  VelmoraError position(uint32_t element, uint64_t* pos) const;

  VelmoraError get_bool(uint32_t element, bool* value) const;
  VelmoraError get_unsigned8(uint32_t element, uint8_t* value) const;
  VelmoraError get_unsigned16(uint32_t element, uint16_t* value) const;
  VelmoraError get_unsigned32(uint32_t element, uint32_t* value) const;
  VelmoraError get_unsigned64(uint32_t element, uint64_t* value) const;
  VelmoraError get_signed16(uint32_t element, int16_t* value) const;
  VelmoraError get_signed32(uint32_t element, int32_t* value) const;
  VelmoraError get_string(uint32_t element, DaxString* value) const;
  VelmoraError get_binary_array(uint32_t element, DaxArray<uint8_t>* value) const;
  VelmoraError get_array(uint32_t element, BufferArrayIterator* value) const;
  VelmoraError get_map(uint32_t element, BufferArrayIterator* value) const;
  VelmoraError get_pointer(uint32_t element, uint64_t* value) const;
  VelmoraError get_error(uint32_t element, VelmoraError* value) const;

 private:
  friend class DDPReadBuffer;
  const DDPReadBuffer* m_buffer;
  uint64_t m_first;     ///< Position of element 0.
  uint32_t m_stated;    ///< Entries stated.
  uint32_t m_elements;  ///< Complete elements found.
  uint32_t m_depth;     ///< Nesting depth of the elements.
  bool m_is_map;
  // Where the last lookup ended, so that reading the elements in order
  // costs one pass.
  mutable uint32_t m_cursor_element;
  mutable uint64_t m_cursor_pos;
};

/// One received message, length word included, held in its own copy.
class DAX_API DDPReadBuffer {
 public:
  DDPReadBuffer();
  ~DDPReadBuffer();
  DDPReadBuffer(const DDPReadBuffer&) = delete;
  DDPReadBuffer& operator=(const DDPReadBuffer&) = delete;

  /// Copies one complete message: 0; 38 when the bytes are not one message
  /// (fewer than 9, a length word other than size - 4, or outside
  /// kDDPMinLength to kDDPMaxLength); 12 when memory runs out. The buffer
  /// stays as it was on failure.
  VelmoraError assign(const void* bytes, size_t size);

  /// Message id and type (0 before a successful assign).
  uint32_t id() const;
  uint8_t type() const;
  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  /// The kind of the value at pos (0 at or past the end).
  uint8_t kind(uint64_t pos) const;

  // Each reads the value at *pos and moves *pos past it.
  VelmoraError get_bool(uint64_t* pos, bool* value) const;
  VelmoraError get_unsigned8(uint64_t* pos, uint8_t* value) const;
  VelmoraError get_unsigned16(uint64_t* pos, uint16_t* value) const;
  VelmoraError get_unsigned32(uint64_t* pos, uint32_t* value) const;
  VelmoraError get_unsigned64(uint64_t* pos, uint64_t* value) const;
  VelmoraError get_signed16(uint64_t* pos, int16_t* value) const;
  VelmoraError get_signed32(uint64_t* pos, int32_t* value) const;
  /// A text; one holding a zero byte is refused (38).
  VelmoraError get_string(uint64_t* pos, DaxString* value) const;
  VelmoraError get_binary_array(uint64_t* pos, DaxArray<uint8_t>* value) const;
  /// An array: *pos moves past the elements that are there whole.
  VelmoraError get_array(uint64_t* pos, BufferArrayIterator* value) const;
  /// A map, as get_array.
  VelmoraError get_map(uint64_t* pos, BufferArrayIterator* value) const;
  VelmoraError get_pointer(uint64_t* pos, uint64_t* value) const;
  VelmoraError get_error(uint64_t* pos, VelmoraError* value) const;
  /// Moves *pos past one value of any kind (arrays and maps whole): 38 when
  /// it is not there whole.
  VelmoraError skip(uint64_t* pos) const;

 private:
  friend class BufferArrayIterator;
  VelmoraError fixed(uint64_t* pos, uint8_t kind, uint32_t bytes, uint64_t* value) const;
  VelmoraError counted(uint64_t* pos, uint8_t kind, uint64_t* begin, uint32_t* count) const;
  VelmoraError skip_at(uint64_t* pos, uint32_t depth) const;
  VelmoraError collection(uint64_t* pos, uint8_t kind, uint32_t depth, BufferArrayIterator* value) const;

  uint8_t* m_data;
  size_t m_size;
};

#endif  // DDP_BUFFER_H
