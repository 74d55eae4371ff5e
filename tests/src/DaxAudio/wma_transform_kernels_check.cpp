// The machine's transform passes against the portable ones, word for word:
// every FFT size of both paths and directions and the DCT-IV, on inputs of
// the decoder's range and across the whole 32-bit range. Built for 64-bit
// Arm and run under an emulator by wma_transform_kernels_neon.sh, so that
// the NEON passes are checked on this machine too; without the C++ standard
// library, which the cross build lacks. Prints the kernels' name; exit 1 on
// any difference (or when the passes it expects are not the ones chosen).
// The lossless LMS loops are held to their portable form the same way.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "wma_ll_kernels_agree.h"
#include "wma_transform_kernels.h"
#include "wma_transforms.h"

namespace {

uint32_t g_state = 1;
int32_t NextWord(int full) {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 17;
  g_state ^= g_state << 5;
  return full ? static_cast<int32_t>(g_state) : static_cast<int32_t>(g_state % (1u << 25)) - (1 << 24);
}

int32_t g_a[2 * 8192], g_b[2 * 8192];

}  // namespace

void ReportLl(const char* what, int32_t groups) { printf("lossless %s at %d groups: the words differ\n", what, groups); }

int main(int argc, char** argv) {
  const WmaTransformKernels* machine = wma_transform_machine_kernels();
  const WmaTransformKernels* portable = wma_transform_portable_kernels();
  const WmaLlKernels* lossless = wma_ll_machine_kernels();
  printf("lossless kernels: %s\n", lossless->name);
  printf("kernels: %s\n", machine->name);
  int faults = wma_ll_kernels_agree(lossless, ReportLl);
  if (argc > 1 && strcmp(argv[1], lossless->name) != 0) {
    printf("expected the lossless %s loops\n", argv[1]);
    ++faults;
  }
  if (argc > 1 && strcmp(argv[1], machine->name) != 0) {
    printf("expected the %s passes\n", argv[1]);
    ++faults;
  }
  for (int32_t log2n = 0; log2n <= 13; ++log2n) {
    int32_t n = 1 << log2n;
    for (int direction = 0; direction < 2; ++direction)
      for (int full = 0; full < 2; ++full) {
        for (int32_t i = 0; i < 2 * n; ++i) g_a[i] = g_b[i] = NextWord(full);
        wma_dsp_fft_on(machine, g_a, log2n, direction);
        wma_dsp_fft_on(portable, g_b, log2n, direction);
        if (memcmp(g_a, g_b, sizeof(int32_t) * 2 * n) != 0) {
          printf("FFT of %d points, direction %d%s: the words differ\n", n, direction, full ? ", full range" : "");
          ++faults;
        }
      }
    if (log2n < 2 || log2n > 12) continue;
    for (int full = 0; full < 2; ++full) {
      for (int32_t i = 0; i < n; ++i) g_a[i] = g_b[i] = NextWord(full) >> (full ? 0 : 4);
      int32_t gain = static_cast<int32_t>((1u << 31) / static_cast<uint32_t>(n)), peakA = 0, peakB = 0;
      wma_dsp_dct4_on(machine, g_a, gain, &peakA, n, wma_dsp_fft, nullptr);
      wma_dsp_dct4_on(portable, g_b, gain, &peakB, n, wma_dsp_fft, nullptr);
      if (memcmp(g_a, g_b, sizeof(int32_t) * n) != 0 || peakA != peakB) {
        printf("DCT-IV of %d%s: the words differ\n", n, full ? ", full range" : "");
        ++faults;
      }
    }
  }
  printf("%s\n", faults ? "FAILED" : "same words");
  return faults ? 1 : 0;
}
