#ifndef WMA_FIXED_H
#define WMA_FIXED_H

// Fixed-point arithmetic of the decoder, written so that nothing is left to
// undefined behaviour: signed overflow and left shifts of negative values are
// done in unsigned arithmetic (two's-complement wrap-around, as the format's
// sample arithmetic wants), right shifts of negative values are spelled out
// as arithmetic shifts rather than left to the compiler.

#include <stdint.h>

// Two's-complement reinterpretation without implementation-defined casts.
inline int32_t wma_from_u32(uint32_t v) {
  return v <= 0x7FFFFFFFu ? static_cast<int32_t>(v) : -static_cast<int32_t>(~v) - 1;
}
inline int64_t wma_from_u64(uint64_t v) {
  return v <= 0x7FFFFFFFFFFFFFFFull ? static_cast<int64_t>(v) : -static_cast<int64_t>(~v) - 1;
}

// Wrap-around 32-bit add, subtract, multiply and left shift (n 0..31).
inline int32_t wma_add32(int32_t a, int32_t b) {
  return wma_from_u32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wma_sub32(int32_t a, int32_t b) {
  return wma_from_u32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wma_mul32(int32_t a, int32_t b) {
  return wma_from_u32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t wma_shl32(int32_t a, unsigned n) {
  return wma_from_u32(static_cast<uint32_t>(a) << (n & 31u));
}
inline int16_t wma_wrap16(int32_t v) {
  uint16_t u = static_cast<uint16_t>(static_cast<uint32_t>(v));
  return u <= 0x7FFFu ? static_cast<int16_t>(u) : static_cast<int16_t>(-static_cast<int32_t>(static_cast<uint16_t>(~u)) - 1);
}

// Arithmetic right shifts (rounding toward minus infinity), n 0..31 / 0..63.
inline int32_t wma_asr32(int32_t a, unsigned n) {
  n &= 31u;
  return a >= 0 ? (a >> n) : -((-(a + 1)) >> n) - 1;
}
inline int64_t wma_asr64(int64_t a, unsigned n) {
  n &= 63u;
  return a >= 0 ? (a >> n) : -((-(a + 1)) >> n) - 1;
}

// Q31 product M(a, b) = ((a x b) >> 32) x 2 on the 64-bit product; the
// doubling wraps for (-2^31) x (-2^31), the one product that leaves 32 bits.
inline int32_t wma_mul_q31(int32_t a, int32_t b) {
  int64_t p = static_cast<int64_t>(a) * b;
  return wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_asr64(p, 32))) << 1);
}

// Q30 product (a x b) >> 30, truncated to 32 bits with wrap-around.
inline int32_t wma_mul_q30(int32_t a, int32_t b) {
  int64_t p = static_cast<int64_t>(a) * b;
  return wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_asr64(p, 30))));
}

// General (a x b) >> n on the 64-bit product, n 0..63.
inline int64_t wma_mul_shift(int32_t a, int32_t b, unsigned n) {
  return wma_asr64(static_cast<int64_t>(a) * b, n);
}

// Normalised gain pairs travel packed: mantissa in the high word, fraction
// bits in the low word.
inline uint64_t wma_pack_gain(int32_t mantissa, int32_t fraction_bits) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(mantissa)) << 32) | static_cast<uint32_t>(fraction_bits);
}
inline int32_t wma_gain_mantissa(uint64_t packed) { return wma_from_u32(static_cast<uint32_t>(packed >> 32)); }
inline int32_t wma_gain_fraction_bits(uint64_t packed) {
  return wma_from_u32(static_cast<uint32_t>(packed & 0xFFFFFFFFu));
}

#endif  // WMA_FIXED_H
