// Writes bit streams most significant bit first, as the WMA bit reader reads
// them: the tests' own writer of packets and codes.
#pragma once

#include <cstdint>
#include <vector>

namespace wma_test {

class BitWriter {
 public:
  // Appends the low n (0..32) bits of value, most significant first.
  void Put(uint32_t value, uint32_t n) {
    for (uint32_t i = n; i > 0; --i) PutBit((value >> (i - 1)) & 1u);
  }
  void PutBit(uint32_t bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
  }
  // Pads with zeros to a whole byte.
  void Align() {
    while (bits_ % 8) PutBit(0);
  }
  size_t BitCount() const { return bits_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// The bit at position i of a byte string, most significant first.
inline uint32_t BitAt(const std::vector<uint8_t>& bytes, size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1u; }

}  // namespace wma_test
