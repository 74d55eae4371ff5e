// Prints the surround filter's impulse response as the fold-down runs it
// (n = 40, as the decoder sets it up), one value a line, for the frequency
// response check of wma_fold_hilbert_check.py.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wma_fold_down.h"

int main(int argc, char** argv) {
  unsigned rate = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 48000;
  WmaFoldDown fold;
  wma_fold_init(&fold);
  WmaFoldPcmFormat format = {rate, 6, 0x3F, 16, 2, 0};
  if (wma_fold_setup(&fold, 40, rate, 1000, &format, 32767.0f) != 0) return 1;
  std::vector<float> x(81, 0.0f);
  x[0] = 1.0f;
  fold.runFilter(&fold, x.data(), static_cast<unsigned>(x.size()));
  for (float v : x) std::printf("%.9g\n", v);
  wma_fold_free(&fold);
  return 0;
}
