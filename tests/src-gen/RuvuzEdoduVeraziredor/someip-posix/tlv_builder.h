// Builds TLV payloads byte by byte for the decoder tests, independently of
// the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace telvo_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes U8(std::uint8_t v) { return {v}; }
inline Bytes U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
inline Bytes U64(std::uint64_t v) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}
inline Bytes F32(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return U32(bits);
}
inline Bytes F64(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return U64(bits);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A tag: wire type in bits 14..12, data id in bits 11..0.
inline Bytes Tag(std::uint8_t wire_type, std::uint16_t data_id, bool reserved_bit = false) {
  return U16(static_cast<std::uint16_t>((reserved_bit ? 0x8000 : 0) | wire_type << 12 | data_id));
}
// An item with a fixed-length wire type (0 to 3) and its value bytes.
inline Bytes Item(std::uint8_t wire_type, std::uint16_t data_id, const Bytes& value) {
  return Cat({Tag(wire_type, data_id), value});
}
// A length-delimited item (wire type 4 to 7) with its length field.
inline Bytes LengthItem(std::uint8_t wire_type, std::uint16_t data_id, const Bytes& value) {
  Bytes length;
  switch (wire_type) {
    case 5: length = U8(static_cast<std::uint8_t>(value.size())); break;
    case 6: length = U16(static_cast<std::uint16_t>(value.size())); break;
    default: length = U32(static_cast<std::uint32_t>(value.size())); break;
  }
  return Cat({Tag(wire_type, data_id), length, value});
}
// A length-prefixed element or array.
inline Bytes Sized(const Bytes& body) { return Cat({U32(static_cast<std::uint32_t>(body.size())), body}); }
inline Bytes Array(std::initializer_list<Bytes> elements) {
  Bytes body;
  for (const Bytes& e : elements) body.insert(body.end(), e.begin(), e.end());
  return Sized(body);
}

}  // namespace telvo_test
