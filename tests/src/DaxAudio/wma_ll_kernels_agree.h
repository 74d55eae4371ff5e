#ifndef WMA_LL_KERNELS_AGREE_H
#define WMA_LL_KERNELS_AGREE_H

// One form of the lossless LMS kernels against the portable one, word for
// word: every group count of a 256-tap filter, 16-bit words over their whole
// range (-32768 included) and 32-bit history words over the 24-bit sample
// range and over all 32 bits, both signs of the step and none. Shared by the
// unit test and the 64-bit Arm check (no C++ standard library there).
// Returns the number of differences; names each one through report.

#include <stdint.h>
#include <string.h>

#include "wma_ll_kernels.h"

inline int wma_ll_kernels_agree(const WmaLlKernels* form, void (*report)(const char* what, int32_t groups)) {
  const WmaLlKernels* portable = wma_ll_portable_kernels();
  static int16_t a[256], b[256], c1[256], c2[256];
  static int32_t h[256];
  uint32_t state = 0x2545F491u;
  int faults = 0;
  for (int round = 0; round < 64; ++round) {
    for (int i = 0; i < 256; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Every fourth round the extremes, where the pair sums overflow.
      a[i] = round % 4 == 3 ? static_cast<int16_t>(state & 1 ? -32768 : 32767) : static_cast<int16_t>(state);
      b[i] = round % 4 == 3 ? static_cast<int16_t>(-32768) : static_cast<int16_t>(state >> 16);
      h[i] = round % 2 ? static_cast<int32_t>(state * 2654435761u)
                       : static_cast<int32_t>((state * 2654435761u) % (1u << 24)) - (1 << 23);
    }
    for (int32_t groups = 1; groups <= 32; ++groups) {
      if (form->dot16(a, b, groups) != portable->dot16(a, b, groups)) {
        report("dot16", groups);
        ++faults;
      }
      if (form->dot32(a, h, groups) != portable->dot32(a, h, groups)) {
        report("dot32", groups);
        ++faults;
      }
      for (int32_t sign = -1; sign <= 1; ++sign) {
        memcpy(c1, a, sizeof(a));
        memcpy(c2, a, sizeof(a));
        form->addSign16(c1, b, groups, sign);
        portable->addSign16(c2, b, groups, sign);
        if (memcmp(c1, c2, sizeof(c1)) != 0) {
          report("addSign16", groups);
          ++faults;
        }
      }
    }
  }
  return faults;
}

#endif  // WMA_LL_KERNELS_AGREE_H
