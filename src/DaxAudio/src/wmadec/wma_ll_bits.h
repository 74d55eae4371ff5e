#ifndef WMA_LL_BITS_H
#define WMA_LL_BITS_H

// Field readers shared by the lossless parsers.

#include <stdint.h>

#include "wma_bit_reader.h"
#include "wma_fixed.h"
#include "wma_result.h"

// k (0 to 32) bits as one value. Above 24 the bits are made available first
// and read in two pieces, so a shortage never leaves half a field consumed.
inline int32_t wma_ll_get_wide(WmaBitReader* reader, uint32_t k, uint32_t* out) {
  if (k <= 24) return wma_bits_get(reader, k, out);
  int32_t result = wma_bits_ensure(reader, k);
  if (result < 0) return result;
  if (wma_bits_available(reader) < k) return WMA_E_NEED_INPUT;
  uint32_t high = 0, low = 0;
  wma_bits_get(reader, k - 24, &high);
  wma_bits_get(reader, 24, &low);
  *out = (high << 24) | low;
  return WMA_OK;
}

// The k-bit two's-complement value of v (k 1 to 33), wrapped to 32 bits.
inline int32_t wma_ll_sign_extend(uint64_t v, uint32_t k) {
  uint64_t sign = 1ull << (k - 1);
  uint64_t m = (v & ((sign << 1) - 1)) ^ sign;
  return wma_from_u32(static_cast<uint32_t>(m - sign));
}

#endif  // WMA_LL_BITS_H
