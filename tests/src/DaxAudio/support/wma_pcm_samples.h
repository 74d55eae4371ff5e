// The decoder's delivered PCM as samples: little-endian words of 2 or 3
// bytes, sign-extended.
#pragma once

#include <cstdint>
#include <vector>

namespace wma_test {

inline void AppendPcmSamples(const uint8_t* data, uint32_t count, uint32_t width, std::vector<int32_t>* out) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * width;
    out->push_back(width == 2 ? static_cast<int16_t>(p[0] | p[1] << 8)
                              : static_cast<int32_t>(static_cast<uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >> 8);
  }
}

}  // namespace wma_test
