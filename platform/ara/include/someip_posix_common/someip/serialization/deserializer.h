// Big-endian readers of a SOME/IP payload. A Deserializer owns the payload
// bytes; sub-readers (ComplexDataTypeDeserializer for a length-bounded
// array or struct, TlvDeserializer for a struct's tagged members) are windows
// over their parent. A read or skip of k bytes first checks that k bytes
// remain in the reader and in every enclosing reader and then advances all
// of them together; a read that does not fit fails and consumes nothing.
// A sub-reader must not outlive its parent, and a reader is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace someip_posix_common {
namespace someip {
namespace serialization {

struct BigEndian {};
template <typename Endianness>
struct PolicyHelper {};

class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Bytes left in this reader's own window (enclosing windows may hold fewer
  // only if this one was opened too long, which the constructors prevent).
  std::size_t Remaining() const { return remaining_; }
  // Bytes consumed through this reader since it was opened.
  std::size_t Consumed() const { return window_ - remaining_; }

  bool ReadBytes(std::uint8_t* out, std::size_t count);
  bool Skip(std::size_t count);
  bool ReadUint8(std::uint8_t& value);
  bool ReadUint16(std::uint16_t& value);
  bool ReadUint32(std::uint32_t& value);
  bool ReadUint64(std::uint64_t& value);
  bool ReadFloat(float& value);
  bool ReadDouble(double& value);
  // One byte whose lowest bit is the value.
  bool ReadBool(bool& value);

 protected:
  Reader() = default;
  Reader(Reader& parent, std::size_t window);
  void Rebase(Reader* root) { root_ = root; }

  Reader* root_ = nullptr;
  Reader* parent_ = nullptr;
  std::size_t window_ = 0;
  std::size_t remaining_ = 0;
  const std::uint8_t* data_ = nullptr;  // root only
  std::size_t offset_ = 0;              // root only

 private:
  bool Fits(std::size_t count) const;
  void Advance(std::size_t count);
};

// The payload reader: owns the bytes of one payload.
class Deserializer : public Reader {
 public:
  explicit Deserializer(std::vector<std::uint8_t> bytes, std::size_t start = 0);
  Deserializer(Deserializer&& other) noexcept;
  Deserializer& operator=(Deserializer&& other) noexcept;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A window of `length` bytes inside its parent (an array's or a struct's
// bytes after their 32-bit length field). Valid() is false when the parent
// holds fewer than `length` bytes; such a window reads nothing.
class ComplexDataTypeDeserializer : public Reader {
 public:
  ComplexDataTypeDeserializer(Reader& parent, std::size_t length);
  bool Valid() const { return valid_; }

 private:
  bool valid_;
};

// One TLV item's header as read from a struct's window.
struct TlvItem {
  std::uint8_t wire_type = 0;
  std::uint16_t data_id = 0;
  std::uint32_t length = 0;  // the value's length
};

// The window of one TLV-encoded struct; reads item headers and values.
class TlvDeserializer : public ComplexDataTypeDeserializer {
 public:
  using ComplexDataTypeDeserializer::ComplexDataTypeDeserializer;

  // Reads a tag (bit 15 ignored, wire type bits 14..12, data id bits 11..0)
  // and, for wire types 4 to 7, its length field of 4, 1, 2 or 4 bytes.
  // False when the tag or the length field does not fit, or when the value
  // would reach past the window; nothing is consumed then beyond what was
  // read of the tag.
  bool ReadItemHeader(TlvItem& item);
};

}  // namespace serialization
}  // namespace someip
}  // namespace someip_posix_common
