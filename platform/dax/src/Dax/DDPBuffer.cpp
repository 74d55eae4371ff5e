/*
 * Builds and reads DDP messages: a big-endian length word, a four-byte id, a type byte, then
 * values that each start with a kind byte. DDPWriteBuffer appends through room(), which grows the
 * block, keeps the length word current and holds on to the first error, so a caller may push a
 * whole message and check once. DDPReadBuffer keeps its own checked copy and reads at a position
 * the caller holds, moving it only when a read succeeds. Arrays and maps are handed out as
 * BufferArrayIterator, which finds its elements by skipping over the ones before them.
 */
#include "DDPBuffer.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Writes the low bytes of value, highest first: 0x1234 in 2 bytes is shifted by 8 for 0x12, then
// by 0 for 0x34. Bits above the stated width are dropped.
void PutBigEndian(uint8_t* out, uint64_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Inverse of PutBigEndian for up to 8 bytes. The 64-bit result lets callers add to a four-byte
// count, or double it, without wrapping.
uint64_t GetBigEndian(const uint8_t* in, uint32_t bytes) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// Bytes after the kind byte of the fixed-size kinds (0 for the others).
uint32_t FixedBytes(uint8_t kind) {
  switch (kind) {
    case DDP_KIND_BOOL:
    case DDP_KIND_U8:
      return 1;
    case DDP_KIND_U16:
    case DDP_KIND_S16:
      return 2;
    case DDP_KIND_U32:
    case DDP_KIND_S32:
    case DDP_KIND_ERROR:
      return 4;
    case DDP_KIND_U64:
    case DDP_KIND_POINTER:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- writing

DDPWriteBuffer::DDPWriteBuffer(uint32_t id, uint8_t type)
    : m_data(nullptr), m_size(0), m_capacity(0), m_id(id), m_type(type), m_error(DAX_OK) {
  // room() also writes the length word, so only id and type are left to fill in. If it fails,
  // m_error is set and every later push does nothing.
  uint8_t* header = room(kDDPHeaderSize);
  if (!header) return;
  PutBigEndian(header + 4, id, 4);
  header[8] = type;
}

DDPWriteBuffer::~DDPWriteBuffer() { free(m_data); }

// Reserves count bytes at the end and returns where they start, or null once an error is recorded.
// The caller must fill all of them, since the length word already includes them. The pointer holds
// only until the next call, because realloc may move the block.
uint8_t* DDPWriteBuffer::room(size_t count) {
  if (m_error) return nullptr;
  // The length word does not count its own four bytes, so a whole message may be kDDPMaxLength + 4
  // long. Comparing with the space left, not with m_size + count, keeps a huge count from wrapping
  // past the limit.
  if (count > kDDPMaxLength + 4 - m_size) {
    m_error = DAXERR_INVALID_REQUEST;
    return nullptr;
  }
  if (m_size + count > m_capacity) {
    // Capacity starts at 64 and doubles until the bytes fit: with 60 used, a push of 9 needs 69
    // and gets 128.
    size_t capacity = m_capacity ? m_capacity : 64;
    while (capacity < m_size + count) capacity *= 2;
    // A failed realloc leaves the old block in place, so m_data is replaced only after the check
    // and the destructor still frees it.
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_data, capacity));
    if (!grown) {
      m_error = DAXERR_OUT_OF_MEMORY;
      return nullptr;
    }
    m_data = grown;
    m_capacity = capacity;
  }
  uint8_t* at = m_data + m_size;
  m_size += count;
  // The length word stays current, so payload() is a message after every push.
  PutBigEndian(m_data, m_size - 4, 4);
  return at;
}

void DDPWriteBuffer::push_bool(bool value) {
  uint8_t* at = room(2);
  if (!at) return;
  at[0] = DDP_KIND_BOOL;
  at[1] = value ? 1 : 0;
}

void DDPWriteBuffer::push_unsigned8(uint8_t value) {
  uint8_t* at = room(2);
  if (!at) return;
  at[0] = DDP_KIND_U8;
  at[1] = value;
}

void DDPWriteBuffer::push_unsigned16(uint16_t value) {
  uint8_t* at = room(3);
  if (!at) return;
  at[0] = DDP_KIND_U16;
  PutBigEndian(at + 1, value, 2);
}

void DDPWriteBuffer::push_unsigned32(uint32_t value) {
  uint8_t* at = room(5);
  if (!at) return;
  at[0] = DDP_KIND_U32;
  PutBigEndian(at + 1, value, 4);
}

void DDPWriteBuffer::push_unsigned64(uint64_t value) { push_unsigned64_kind(DDP_KIND_U64, value); }

// Shared by the kinds with an eight-byte body; the reader checks the kind byte, so a value written
// here as DDP_KIND_POINTER is read by get_pointer and refused by get_unsigned64.
void DDPWriteBuffer::push_unsigned64_kind(uint8_t kind, uint64_t value) {
  uint8_t* at = room(9);
  if (!at) return;
  at[0] = kind;
  PutBigEndian(at + 1, value, 8);
}

void DDPWriteBuffer::push_signed16(int16_t value) {
  uint8_t* at = room(3);
  if (!at) return;
  at[0] = DDP_KIND_S16;
  // Two's complement bits go out unchanged: -2 becomes FF FE, which get_signed16 casts back to -2.
  PutBigEndian(at + 1, static_cast<uint16_t>(value), 2);
}

void DDPWriteBuffer::push_signed32(int32_t value) {
  uint8_t* at = room(5);
  if (!at) return;
  at[0] = DDP_KIND_S32;
  PutBigEndian(at + 1, static_cast<uint32_t>(value), 4);
}

void DDPWriteBuffer::push_error(VelmoraError error) {
  uint8_t* at = room(5);
  if (!at) return;
  at[0] = DDP_KIND_ERROR;
  PutBigEndian(at + 1, static_cast<uint32_t>(error), 4);
}

void DDPWriteBuffer::push_counted(uint8_t kind, const void* bytes, size_t count) {
  // Checked before room() so that 5 + count cannot wrap. An error recorded earlier is kept, here
  // as in the other pushes.
  if (count > kDDPMaxLength) {
    if (!m_error) m_error = DAXERR_INVALID_REQUEST;
    return;
  }
  uint8_t* at = room(5 + count);
  if (!at) return;
  at[0] = kind;
  PutBigEndian(at + 1, count, 4);
  if (count) memcpy(at + 5, bytes, count);
}

void DDPWriteBuffer::push_string(const char* text) { push_string(text, text ? strlen(text) : 0); }

// Null text is written as an empty string, whatever length says. The text must hold no zero byte,
// since get_string and skip refuse a string value that contains one.
void DDPWriteBuffer::push_string(const char* text, size_t length) {
  push_counted(DDP_KIND_STRING, text, text ? length : 0);
}

void DDPWriteBuffer::push_binary_array(const void* bytes, size_t count) {
  push_counted(DDP_KIND_BINARY, bytes, bytes ? count : 0);
}

// Appends the encoded values of other without its header, byte for byte. No count is added or
// adjusted, so when they are elements of a collection, push_array or push_map has to state their
// number first. An error in other is taken over, so a message built from a failed part does not
// pass as complete.
void DDPWriteBuffer::push_values_of(const DDPWriteBuffer& other) {
  if (other.m_error) {
    if (!m_error) m_error = other.m_error;
    return;
  }
  if (other.m_size <= kDDPHeaderSize) return;
  size_t count = other.m_size - kDDPHeaderSize;
  uint8_t* at = room(count);
  if (!at) return;
  memcpy(at, other.m_data + kDDPHeaderSize, count);
}

// Writes only the kind and the count; the next count values pushed are the elements. Nothing here
// checks that they follow.
void DDPWriteBuffer::push_array(uint32_t count) {
  uint8_t* at = room(5);
  if (!at) return;
  at[0] = DDP_KIND_ARRAY;
  PutBigEndian(at + 1, count, 4);
}

// count is the number of entries, and each entry is two values: push_map(3) has to be followed by
// 6 values.
void DDPWriteBuffer::push_map(uint32_t count) {
  uint8_t* at = room(5);
  if (!at) return;
  at[0] = DDP_KIND_MAP;
  PutBigEndian(at + 1, count, 4);
}

// ---------------------------------------------------------------- reading

DDPReadBuffer::DDPReadBuffer() : m_data(nullptr), m_size(0) {}

DDPReadBuffer::~DDPReadBuffer() { free(m_data); }

// Takes a copy of exactly one message: the length word plus 4 must equal size, so both a cut-off
// message and trailing bytes are refused. The old message is freed only after the copy is made, so
// a failed call leaves the buffer as it was.
VelmoraError DDPReadBuffer::assign(const void* bytes, size_t size) {
  if (!bytes || size < kDDPHeaderSize) return DAXERR_CORRUPT;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint64_t length = GetBigEndian(in, 4);
  if (length < kDDPMinLength || length > kDDPMaxLength || length + 4 != size) return DAXERR_CORRUPT;
  uint8_t* copy = static_cast<uint8_t*>(malloc(size));
  if (!copy) return DAXERR_OUT_OF_MEMORY;
  memcpy(copy, in, size);
  free(m_data);
  m_data = copy;
  m_size = size;
  return DAX_OK;
}

uint32_t DDPReadBuffer::id() const { return m_data ? static_cast<uint32_t>(GetBigEndian(m_data + 4, 4)) : 0; }

uint8_t DDPReadBuffer::type() const { return m_data ? m_data[8] : 0; }

uint8_t DDPReadBuffer::kind(uint64_t pos) const { return pos < m_size ? m_data[pos] : 0; }

// Base of the typed reads: checks the kind at *pos, then reads a body of the given width. On
// failure *pos and *value stay untouched, so a caller may try another kind at the same place. A
// four-byte value at position p moves *pos to p + 5.
VelmoraError DDPReadBuffer::fixed(uint64_t* pos, uint8_t kind, uint32_t bytes, uint64_t* value) const {
  if (!pos || !value) return DAXERR_INVALID_ARG;
  uint64_t at = *pos;
  if (at < kDDPHeaderSize || at >= m_size || m_data[at] != kind) return DAXERR_CORRUPT;
  // at < m_size was checked just above, so this subtraction cannot go below zero; at + 1 + bytes >
  // m_size would depend on the sum not wrapping.
  if (m_size - at - 1 < bytes) return DAXERR_CORRUPT;
  *value = GetBigEndian(m_data + at + 1, bytes);
  *pos = at + 1 + bytes;
  return DAX_OK;
}

// Reads the count as a fixed four-byte body, then gives the bytes after it as an offset and a
// length. It works on a copy of the position, so a count larger than what is left of the message
// moves nothing. With a count of 0, *begin may equal the message size.
VelmoraError DDPReadBuffer::counted(uint64_t* pos, uint8_t kind, uint64_t* begin, uint32_t* count) const {
  uint64_t at = *pos;
  uint64_t stated = 0;
  VelmoraError err = fixed(&at, kind, 4, &stated);
  if (err) return err;
  if (m_size - at < stated) return DAXERR_CORRUPT;
  *begin = at;
  *count = static_cast<uint32_t>(stated);
  *pos = at + stated;
  return DAX_OK;
}

VelmoraError DDPReadBuffer::get_bool(uint64_t* pos, bool* value) const {
  if (!pos || !value) return DAXERR_INVALID_ARG;
  uint64_t at = *pos;
  uint64_t raw = 0;
  VelmoraError err = fixed(&at, DDP_KIND_BOOL, 1, &raw);
  if (err) return err;
  // Only 0 and 1 are accepted as a bool, which is why this getter is written out and not made by
  // the macro below.
  if (raw > 1) return DAXERR_CORRUPT;
  *value = raw != 0;
  *pos = at;
  return DAX_OK;
}

// value is checked here because fixed() sees only the address of raw; a null pos is caught by
// fixed() itself.
#define DDP_FIXED_GETTER(name, kind, bytes, type)                      \
  VelmoraError DDPReadBuffer::name(uint64_t* pos, type* value) const { \
    if (!value) return DAXERR_INVALID_ARG;                             \
    uint64_t raw = 0;                                                  \
    VelmoraError err = fixed(pos, kind, bytes, &raw);                  \
    if (!err) *value = static_cast<type>(raw);                         \
    return err;                                                        \
  }

DDP_FIXED_GETTER(get_unsigned8, DDP_KIND_U8, 1, uint8_t)
DDP_FIXED_GETTER(get_unsigned16, DDP_KIND_U16, 2, uint16_t)
DDP_FIXED_GETTER(get_unsigned32, DDP_KIND_U32, 4, uint32_t)
DDP_FIXED_GETTER(get_unsigned64, DDP_KIND_U64, 8, uint64_t)
DDP_FIXED_GETTER(get_signed16, DDP_KIND_S16, 2, int16_t)
DDP_FIXED_GETTER(get_signed32, DDP_KIND_S32, 4, int32_t)
DDP_FIXED_GETTER(get_pointer, DDP_KIND_POINTER, 8, uint64_t)
DDP_FIXED_GETTER(get_error, DDP_KIND_ERROR, 4, VelmoraError)

#undef DDP_FIXED_GETTER

VelmoraError DDPReadBuffer::get_string(uint64_t* pos, DaxString* value) const {
  if (!pos || !value) return DAXERR_INVALID_ARG;
  uint64_t at = *pos;
  uint64_t begin = 0;
  uint32_t count = 0;
  VelmoraError err = counted(&at, DDP_KIND_STRING, &begin, &count);
  if (err) return err;
  // A zero byte inside the counted bytes would make the text look shorter to code that reads it as
  // a C string, so the value is refused.
  if (count && memchr(m_data + begin, 0, count)) return DAXERR_CORRUPT;
  // Built in a local string and swapped in at the end, so *value keeps its old text when the
  // conversion fails.
  DaxString text;
  err = text.assign(m_data + begin, count, DAX_CHARSET_UTF8);
  if (err) return err;
  value->swap(text);
  *pos = at;
  return DAX_OK;
}

VelmoraError DDPReadBuffer::get_binary_array(uint64_t* pos, DaxArray<uint8_t>* value) const {
  if (!pos || !value) return DAXERR_INVALID_ARG;
  uint64_t at = *pos;
  uint64_t begin = 0;
  uint32_t count = 0;
  VelmoraError err = counted(&at, DDP_KIND_BINARY, &begin, &count);
  if (err) return err;
  // counted() has checked count against the bytes present, so a false count in a short message
  // cannot ask for more memory than the message is long.
  err = value->reserve(count);
  if (err) return err;
  err = value->resize(count);
  if (err) return err;
  if (count) memcpy(value->data(), m_data + begin, count);
  *pos = at;
  return DAX_OK;
}

VelmoraError DDPReadBuffer::skip(uint64_t* pos) const {
  if (!pos) return DAXERR_INVALID_ARG;
  return skip_at(pos, 0);
}

// Moves *pos past one value of whatever kind stands there, checking it as its getter would.
// Collections go through collection(), which calls back here for each element with depth + 1; the
// limit checked there bounds the recursion.
VelmoraError DDPReadBuffer::skip_at(uint64_t* pos, uint32_t depth) const {
  uint64_t at = *pos;
  if (at < kDDPHeaderSize || at >= m_size) return DAXERR_CORRUPT;
  uint8_t kind = m_data[at];
  if (kind == DDP_KIND_BOOL) {
    bool ignored = false;
    return get_bool(pos, &ignored);
  }
  uint32_t bytes = FixedBytes(kind);
  if (bytes) {
    uint64_t ignored = 0;
    return fixed(pos, kind, bytes, &ignored);
  }
  if (kind == DDP_KIND_STRING || kind == DDP_KIND_BINARY) {
    // A value skip passes is one its getter reads: no zero byte in a text.
    uint64_t begin = 0;
    uint32_t count = 0;
    uint64_t next = at;
    VelmoraError err = counted(&next, kind, &begin, &count);
    if (err) return err;
    if (kind == DDP_KIND_STRING && count && memchr(m_data + begin, 0, count)) return DAXERR_CORRUPT;
    *pos = next;
    return DAX_OK;
  }
  if (kind == DDP_KIND_ARRAY || kind == DDP_KIND_MAP) {
    BufferArrayIterator inner;
    VelmoraError err = collection(&at, kind, depth, &inner);
    if (err) return err;
    // Skipping needs the whole collection; a short one is not a value.
    if (inner.m_elements != (kind == DDP_KIND_MAP ? 2ull * inner.m_stated : inner.m_stated)) return DAXERR_CORRUPT;
    *pos = at;
    return DAX_OK;
  }
  // An unknown kind has no known length, so nothing after it can be found either.
  return DAXERR_CORRUPT;
}

// Opens an array or map by walking its elements once and counting those that are whole. A
// collection that is cut off or damaged still succeeds, with m_elements below what m_stated calls
// for; skip_at is the stricter caller and refuses it. *pos ends behind the last whole entry.
VelmoraError DDPReadBuffer::collection(uint64_t* pos, uint8_t kind, uint32_t depth, BufferArrayIterator* value) const {
  if (!pos || !value) return DAXERR_INVALID_ARG;
  if (depth >= kDDPMaxDepth) return DAXERR_CORRUPT;
  uint64_t at = *pos;
  uint64_t stated = 0;
  VelmoraError err = fixed(&at, kind, 4, &stated);
  if (err) return err;
  uint64_t elements = kind == DDP_KIND_MAP ? 2 * stated : stated;
  BufferArrayIterator result;
  // The iterator refers to this buffer and keeps offsets into its message, so it must not be used
  // after the buffer is destroyed or assigned another message.
  result.m_buffer = this;
  result.m_first = at;
  result.m_stated = static_cast<uint32_t>(stated);
  result.m_depth = depth + 1;
  result.m_is_map = kind == DDP_KIND_MAP;
  uint64_t found = 0;
  uint64_t end = at;  // past the last whole entry
  // Every element takes at least two bytes, so this ends within the message.
  while (found < elements && at < m_size) {
    uint64_t next = at;
    if (skip_at(&next, depth + 1)) break;
    at = next;
    ++found;
    // For a map, end moves only after the second value of an entry. With 3 entries stated and the
    // sixth value damaged, found reaches 5, is cut to 4, and end stays behind the fourth value.
    if (!result.m_is_map || !(found & 1)) end = at;
  }
  // A map keeps whole entries only.
  if (result.m_is_map) found &= ~1ull;
  result.m_elements = static_cast<uint32_t>(found);
  result.m_cursor_element = 0;
  result.m_cursor_pos = result.m_first;
  *value = result;
  *pos = end;
  return DAX_OK;
}

VelmoraError DDPReadBuffer::get_array(uint64_t* pos, BufferArrayIterator* value) const {
  return collection(pos, DDP_KIND_ARRAY, 0, value);
}

VelmoraError DDPReadBuffer::get_map(uint64_t* pos, BufferArrayIterator* value) const {
  return collection(pos, DDP_KIND_MAP, 0, value);
}

// ---------------------------------------------------------------- elements

BufferArrayIterator::BufferArrayIterator()
    : m_buffer(nullptr),
      m_first(0),
      m_stated(0),
      m_elements(0),
      m_depth(0),
      m_is_map(false),
      m_cursor_element(0),
      m_cursor_pos(0) {}

// Finds the position of an element by skipping forward from the cursor left by the last call, so
// reading in ascending order skips each element once. The cursor moves although the method is
// const, so two threads must not use one iterator at the same time.
VelmoraError BufferArrayIterator::position(uint32_t element, uint64_t* pos) const {
  if (!pos) return DAXERR_INVALID_ARG;
  if (!m_buffer || element >= m_elements) return DAXERR_CORRUPT;
  // Values vary in size and cannot be walked backwards, so an earlier element means starting again
  // at the first.
  if (element < m_cursor_element) {
    m_cursor_element = 0;
    m_cursor_pos = m_first;
  }
  while (m_cursor_element < element) {
    if (m_buffer->skip_at(&m_cursor_pos, m_depth)) return DAXERR_CORRUPT;
    ++m_cursor_element;
  }
  *pos = m_cursor_pos;
  return DAX_OK;
}

uint8_t BufferArrayIterator::kind(uint32_t element) const {
  uint64_t pos = 0;
  if (position(element, &pos)) return 0;
  return m_buffer->kind(pos);
}

// The getter advances only the local pos, so the cursor stays on the element, which may be read
// again or tried as another type.
#define DDP_ELEMENT_GETTER(name, type)                                          \
  VelmoraError BufferArrayIterator::name(uint32_t element, type* value) const { \
    uint64_t pos = 0;                                                           \
    VelmoraError err = position(element, &pos);                                 \
    if (err) return err;                                                        \
    return m_buffer->name(&pos, value);                                         \
  }

DDP_ELEMENT_GETTER(get_bool, bool)
DDP_ELEMENT_GETTER(get_unsigned8, uint8_t)
DDP_ELEMENT_GETTER(get_unsigned16, uint16_t)
DDP_ELEMENT_GETTER(get_unsigned32, uint32_t)
DDP_ELEMENT_GETTER(get_unsigned64, uint64_t)
DDP_ELEMENT_GETTER(get_signed16, int16_t)
DDP_ELEMENT_GETTER(get_signed32, int32_t)
DDP_ELEMENT_GETTER(get_string, DaxString)
DDP_ELEMENT_GETTER(get_binary_array, DaxArray<uint8_t>)
DDP_ELEMENT_GETTER(get_pointer, uint64_t)
DDP_ELEMENT_GETTER(get_error, VelmoraError)

#undef DDP_ELEMENT_GETTER

VelmoraError BufferArrayIterator::get_array(uint32_t element, BufferArrayIterator* value) const {
  // m_depth goes along to collection(), so the nesting limit counts from the outermost collection
  // and matches the depth at which the element was first checked.
  uint64_t pos = 0;
  VelmoraError err = position(element, &pos);
  if (err) return err;
  return m_buffer->collection(&pos, DDP_KIND_ARRAY, m_depth, value);
}

VelmoraError BufferArrayIterator::get_map(uint32_t element, BufferArrayIterator* value) const {
  uint64_t pos = 0;
  VelmoraError err = position(element, &pos);
  if (err) return err;
  return m_buffer->collection(&pos, DDP_KIND_MAP, m_depth, value);
}
