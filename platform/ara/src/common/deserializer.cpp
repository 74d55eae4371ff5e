/*
 * Reads big-endian values from a byte buffer through nested windows. The root reader holds the
 * data and the one offset; a child has its own count of bytes left and a link to its parent. Typed
 * reads go through ReadBytes, which checks the count against every level before it copies and
 * advances. Reading from a child therefore uses up its parents too, and they must outlive it.
 */
#include "someip_posix_common/someip/serialization/deserializer.h"

namespace someip_posix_common {
namespace someip {
namespace serialization {

Reader::Reader(Reader& parent, std::size_t window)
    : root_(parent.root_), parent_(&parent), window_(window), remaining_(window) {}

bool Reader::Fits(std::size_t count) const {
  for (const Reader* reader = this; reader != nullptr; reader = reader->parent_) {
    if (reader->remaining_ < count) return false;
  }
  return true;
}

void Reader::Advance(std::size_t count) {
  // Reading 4 bytes from a child with 4 left, inside a root with 10 left, leaves 0 and 6.
  for (Reader* reader = this; reader != nullptr; reader = reader->parent_) reader->remaining_ -= count;
  root_->offset_ += count;
}

bool Reader::ReadBytes(std::uint8_t* out, std::size_t count) {
  if (root_ == nullptr || !Fits(count)) return false;
  std::memcpy(out, root_->data_ + root_->offset_, count);
  Advance(count);
  return true;
}

bool Reader::Skip(std::size_t count) {
  if (root_ == nullptr || !Fits(count)) return false;
  Advance(count);
  return true;
}

bool Reader::ReadUint8(std::uint8_t& value) { return ReadBytes(&value, 1); }

bool Reader::ReadUint16(std::uint16_t& value) {
  std::uint8_t b[2];
  if (!ReadBytes(b, 2)) return false;
  value = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  return true;
}

bool Reader::ReadUint32(std::uint32_t& value) {
  std::uint8_t b[4];
  if (!ReadBytes(b, 4)) return false;
  value = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
          static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  return true;
}

bool Reader::ReadUint64(std::uint64_t& value) {
  std::uint8_t b[8];
  if (!ReadBytes(b, 8)) return false;
  value = 0;
  for (std::uint8_t byte : b) value = value << 8 | byte;
  return true;
}

bool Reader::ReadFloat(float& value) {
  std::uint32_t bits;
  if (!ReadUint32(bits)) return false;
  std::memcpy(&value, &bits, sizeof value);
  return true;
}

bool Reader::ReadDouble(double& value) {
  std::uint64_t bits;
  if (!ReadUint64(bits)) return false;
  std::memcpy(&value, &bits, sizeof value);
  return true;
}

bool Reader::ReadBool(bool& value) {
  std::uint8_t byte;
  if (!ReadUint8(byte)) return false;
  // Only the lowest bit counts: 0x03 reads as true, 0x02 as false.
  value = (byte & 0x01) != 0;
  return true;
}

Deserializer::Deserializer(std::vector<std::uint8_t> bytes, std::size_t start) : bytes_(std::move(bytes)) {
  Rebase(this);
  data_ = bytes_.data();
  // A start past the end is cut to the size, so the subtraction below gives 0 instead of wrapping.
  offset_ = start <= bytes_.size() ? start : bytes_.size();
  window_ = remaining_ = bytes_.size() - offset_;
}

Deserializer::Deserializer(Deserializer&& other) noexcept : Reader() { *this = std::move(other); }

Deserializer& Deserializer::operator=(Deserializer&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    Rebase(this);
    data_ = bytes_.data();
    offset_ = other.offset_;
    window_ = other.window_;
    remaining_ = other.remaining_;
    other.data_ = nullptr;
    // Child readers made from the source still point to it, not to this object; with nothing
    // remaining there, their reads of one byte or more fail.
    other.window_ = other.remaining_ = other.offset_ = 0;
  }
  return *this;
}

// A length greater than what the parent has left gives an empty window and clears valid_, rather
// than a shortened window.
ComplexDataTypeDeserializer::ComplexDataTypeDeserializer(Reader& parent, std::size_t length)
    : Reader(parent, length <= parent.Remaining() ? length : 0), valid_(length <= parent.Remaining()) {}

bool TlvDeserializer::ReadItemHeader(TlvItem& item) {
  std::uint8_t high;
  std::uint8_t low;
  if (!ReadUint8(high) || !ReadUint8(low)) return false;
  // The bytes 0x51 0x23 give the tag 0x5123: wire type 5 and data id 0x123. The top bit is
  // ignored.
  std::uint16_t tag = static_cast<std::uint16_t>(high << 8 | low);
  item.wire_type = static_cast<std::uint8_t>((tag >> 12) & 0x7);
  item.data_id = static_cast<std::uint16_t>(tag & 0x0FFF);
  switch (item.wire_type) {
    case 0: item.length = 1; break;
    case 1: item.length = 2; break;
    case 2: item.length = 4; break;
    case 3: item.length = 8; break;
    case 5: {
      std::uint8_t length;
      if (!ReadUint8(length)) return false;
      item.length = length;
      break;
    }
    case 6: {
      std::uint16_t length;
      if (!ReadUint16(length)) return false;
      item.length = length;
      break;
    }
    default: {  // 4 and 7: a 32-bit length field
      std::uint32_t length;
      if (!ReadUint32(length)) return false;
      item.length = length;
      break;
    }
  }
  // A value that would run past this window gives false, but the header has been consumed by then
  // and the item is filled in.
  return item.length <= Remaining();
}

}  // namespace serialization
}  // namespace someip
}  // namespace someip_posix_common
