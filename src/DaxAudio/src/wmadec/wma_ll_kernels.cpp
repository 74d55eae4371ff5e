/*
 * Supplies the inner loops of the lossless LMS filters as tables of function pointers, one table
 * per instruction set, each holding two dot products, a signed coefficient step and a name.
 * Lengths are given in groups of 8 taps, so the vector loops need no scalar tail. Sums are taken
 * modulo 2^32, which makes the order of the additions irrelevant and lets lanes be added in
 * whatever order suits the processor. The table for the running processor is picked once under
 * pthread_once, and the lookup by name passes through that same choice first.
 */
#include "wma_ll_kernels.h"

#include <pthread.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define WMA_LL_HAVE_X86 1
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define WMA_LL_HAVE_NEON 1
#endif

namespace {

int32_t LlPortableDot16(const int16_t* a, const int16_t* b, int32_t groups) {
  // Unsigned, because signed overflow is undefined in C++ while this sum must wrap.
  uint32_t sum = 0;
  for (int32_t i = 0; i < 8 * groups; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(sum);
}

int32_t LlPortableDot32(const int16_t* a, const int32_t* b, int32_t groups) {
  uint32_t sum = 0;
  // Widening a negative tap to uint32 keeps its value modulo 2^32, so the low word matches the
  // signed product: -1 x 5 becomes 0xFFFFFFFF x 5 = 0xFFFFFFFB, which is -5.
  for (int32_t i = 0; i < 8 * groups; ++i) sum += static_cast<uint32_t>(a[i]) * static_cast<uint32_t>(b[i]);
  return static_cast<int32_t>(sum);
}

void LlPortableAddSign16(int16_t* c, const int16_t* u, int32_t groups, int32_t sign) {
  if (sign > 0) {
    // The addition runs in int and is then cut to 16 bits, so 32767 + 1 is stored as -32768.
    for (int32_t i = 0; i < 8 * groups; ++i) c[i] = static_cast<int16_t>(static_cast<uint16_t>(c[i] + u[i]));
  } else if (sign < 0) {
    for (int32_t i = 0; i < 8 * groups; ++i) c[i] = static_cast<int16_t>(static_cast<uint16_t>(c[i] - u[i]));
  }
}

const WmaLlKernels kLlPortableKernels = {LlPortableDot16, LlPortableDot32, LlPortableAddSign16, "portable"};

#ifdef WMA_LL_HAVE_X86
// pmaddwd's pair sums wrap on 32 bits (only -32768 x -32768 twice overflows,
// to 2^31), which is the portable form's modular sum.
inline int32_t LlSum4(__m128i v) {
  // 0x4E swaps the 64-bit halves and 0xB1 swaps neighbouring lanes: {1,2,3,4} becomes {4,6,4,6}
  // and then {10,10,10,10}, whose lowest lane is returned.
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}

int32_t LlSse2Dot16(const int16_t* a, const int16_t* b, int32_t groups) {
  __m128i sum = _mm_setzero_si128();
  for (int32_t g = 0; g < groups; ++g) {
    // Unaligned loads are required: the history window starts at an index that moves by one per
    // sample.
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * g));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * g));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(x, y));
  }
  return LlSum4(sum);
}

void LlSse2AddSign16(int16_t* c, const int16_t* u, int32_t groups, int32_t sign) {
  // Without this return a zero sign would fall into the subtracting arm of the choice below.
  if (sign == 0) return;
  for (int32_t g = 0; g < groups; ++g) {
    __m128i* p = reinterpret_cast<__m128i*>(c + 8 * g);
    __m128i x = _mm_loadu_si128(p);
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 8 * g));
    _mm_storeu_si128(p, sign > 0 ? _mm_add_epi16(x, y) : _mm_sub_epi16(x, y));
  }
}

// SSE2 has no 32-bit lane product: the 32-bit taps stay portable there.
const WmaLlKernels kLlSse2Kernels = {LlSse2Dot16, LlPortableDot32, LlSse2AddSign16, "sse2"};

// The target attribute lets just this function use AVX2 in a build for plain x86-64, so it may run
// only after the processor has reported AVX2.
__attribute__((target("avx2"))) inline int32_t LlAvx2Sum8(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

__attribute__((target("avx2"))) int32_t LlAvx2Dot16(const int16_t* a, const int16_t* b, int32_t groups) {
  __m256i sum = _mm256_setzero_si256();
  int32_t g = 0;
  // Takes two groups per step. With groups = 5 the loop covers groups 0 to 3 and leaves g = 4 for
  // the 128-bit step below.
  for (; g + 2 <= groups; g += 2) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * g));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * g));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(x, y));
  }
  int32_t total = LlAvx2Sum8(sum);
  if (g < groups) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * g));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * g));
    total = static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(LlSum4(_mm_madd_epi16(x, y))));
  }
  return total;
}

__attribute__((target("avx2"))) int32_t LlAvx2Dot32(const int16_t* a, const int32_t* b, int32_t groups) {
  __m256i sum = _mm256_setzero_si256();
  for (int32_t g = 0; g < groups; ++g) {
    // The 16-bit taps are sign-extended to 32 bits first, and mullo then keeps the low word of
    // each product, as the portable loop does.
    __m256i x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * g)));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * g));
    sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(x, y));
  }
  return LlAvx2Sum8(sum);
}

__attribute__((target("avx2"))) void LlAvx2AddSign16(int16_t* c, const int16_t* u, int32_t groups, int32_t sign) {
  if (sign == 0) return;
  int32_t g = 0;
  for (; g + 2 <= groups; g += 2) {
    __m256i* p = reinterpret_cast<__m256i*>(c + 8 * g);
    __m256i x = _mm256_loadu_si256(p);
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 8 * g));
    _mm256_storeu_si256(p, sign > 0 ? _mm256_add_epi16(x, y) : _mm256_sub_epi16(x, y));
  }
  // An odd last group goes to the SSE2 form, which any processor with AVX2 also has.
  if (g < groups) LlSse2AddSign16(c + 8 * g, u + 8 * g, 1, sign);
}

const WmaLlKernels kLlAvx2Kernels = {LlAvx2Dot16, LlAvx2Dot32, LlAvx2AddSign16, "avx2"};
#endif

#ifdef WMA_LL_HAVE_NEON
int32_t LlNeonDot16(const int16_t* a, const int16_t* b, int32_t groups) {
  int32x4_t sum = vdupq_n_s32(0);
  for (int32_t g = 0; g < groups; ++g) {
    int16x8_t x = vld1q_s16(a + 8 * g);
    int16x8_t y = vld1q_s16(b + 8 * g);
    // The low and the high four products go into the same four lanes. The pairing differs from
    // pmaddwd's, but the total modulo 2^32 does not.
    sum = vmlal_s16(sum, vget_low_s16(x), vget_low_s16(y));
    sum = vmlal_high_s16(sum, x, y);
  }
  return static_cast<int32_t>(vaddvq_u32(vreinterpretq_u32_s32(sum)));
}

int32_t LlNeonDot32(const int16_t* a, const int32_t* b, int32_t groups) {
  int32x4_t sum = vdupq_n_s32(0);
  for (int32_t g = 0; g < groups; ++g) {
    int16x8_t x = vld1q_s16(a + 8 * g);
    sum = vmlaq_s32(sum, vmovl_s16(vget_low_s16(x)), vld1q_s32(b + 8 * g));
    sum = vmlaq_s32(sum, vmovl_high_s16(x), vld1q_s32(b + 8 * g + 4));
  }
  return static_cast<int32_t>(vaddvq_u32(vreinterpretq_u32_s32(sum)));
}

void LlNeonAddSign16(int16_t* c, const int16_t* u, int32_t groups, int32_t sign) {
  if (sign == 0) return;
  for (int32_t g = 0; g < groups; ++g) {
    int16x8_t x = vld1q_s16(c + 8 * g);
    int16x8_t y = vld1q_s16(u + 8 * g);
    vst1q_s16(c + 8 * g, sign > 0 ? vaddq_s16(x, y) : vsubq_s16(x, y));
  }
}

const WmaLlKernels kLlNeonKernels = {LlNeonDot16, LlNeonDot32, LlNeonAddSign16, "neon"};
#endif

// Starts at the portable table, which stays in place when neither vector set is compiled in.
const WmaLlKernels* g_llMachineKernels = &kLlPortableKernels;
pthread_once_t g_llMachineKernelsOnce = PTHREAD_ONCE_INIT;

void ChooseLlMachineKernels() {
#if defined(WMA_LL_HAVE_NEON)
  g_llMachineKernels = &kLlNeonKernels;
#elif defined(WMA_LL_HAVE_X86)
  g_llMachineKernels = &kLlSse2Kernels;
  // Fills in the feature data that __builtin_cpu_supports reads, which matters if this runs before
  // the static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) g_llMachineKernels = &kLlAvx2Kernels;
#endif
}

}  // namespace

const WmaLlKernels* wma_ll_portable_kernels() { return &kLlPortableKernels; }

const WmaLlKernels* wma_ll_kernels_named(const char* name) {
  wma_ll_machine_kernels();  // the processor's features read first
  // The AVX2 slot is null on a processor without it, so asking for "avx2" there finds nothing
  // instead of returning loops that would fault.
  const WmaLlKernels* forms[] = {
    &kLlPortableKernels,
#if defined(WMA_LL_HAVE_NEON)
    &kLlNeonKernels,
#elif defined(WMA_LL_HAVE_X86)
    &kLlSse2Kernels, __builtin_cpu_supports("avx2") ? &kLlAvx2Kernels : nullptr,
#endif
  };
  for (const WmaLlKernels* form : forms) {
    if (!form) continue;
    const char* a = form->name;
    const char* b = name;
    while (*a && *a == *b) ++a, ++b;
    // The names match only if both ended together. For "sse2" against "sse" the walk stops at '2'
    // and the terminator, which differ. The name must be a terminated string.
    if (*a == *b) return form;
  }
  return nullptr;
}

const WmaLlKernels* wma_ll_machine_kernels() {
  // Concurrent first callers wait here until the choice is made, so the plain read that follows
  // sees the final pointer.
  pthread_once(&g_llMachineKernelsOnce, ChooseLlMachineKernels);
  return g_llMachineKernels;
}
