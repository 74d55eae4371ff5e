#ifndef WMA_LL_KERNELS_H
#define WMA_LL_KERNELS_H

// The inner loops of the lossless LMS filters, run once per tap per sample.
// Each exists in portable C++ and, where the processor has them, in vector
// instructions (SSE2 on every x86-64, AVX2 when the processor reports it,
// NEON on 64-bit Arm). All arithmetic wraps on 32 bits (sums) or 16 bits
// (coefficients), which every form gives exactly, so every form returns and
// writes the same words bit for bit.

#include <stdint.h>

struct WmaLlKernels {
  // Sum of coefs[i] x history[i] over 8 x groups taps (groups >= 1), on 32
  // bits: wma_dsp_dot_i16.
  int32_t (*dot16)(const int16_t* coefs, const int16_t* history, int32_t groups);
  // The same over int32 history words, the low 32 bits of every product.
  int32_t (*dot32)(const int16_t* coefs, const int32_t* history, int32_t groups);
  // coefs[i] += updates[i] (sign > 0) or -= (sign < 0), wrapping on 16 bits,
  // over 8 x groups coefficients; sign 0 does nothing.
  void (*addSign16)(int16_t* coefs, const int16_t* updates, int32_t groups, int32_t sign);
  const char* name;  // "portable", "sse2", "avx2" or "neon"
};

// The portable loops (any processor).
const WmaLlKernels* wma_ll_portable_kernels();
// The form of that name when this processor runs it, else null (the tests
// hold every form to the portable one).
const WmaLlKernels* wma_ll_kernels_named(const char* name);
// The fastest loops this processor runs. Decided once per process, safe
// from any thread.
const WmaLlKernels* wma_ll_machine_kernels();

#endif  // WMA_LL_KERNELS_H
