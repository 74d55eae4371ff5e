// The WMA Voice real FFTs (the fixed 128/256-point pair and the general one
// at 512 and 1024 points) against FFTW's single-precision real transforms of
// the same sizes (r2c and c2r plans, FFTW_MEASURE), each a forward and an
// inverse transform per iteration.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <vector>

#include "wma_wmsp_fft.h"

namespace {

int Log2(int n) {
  int order = 0;
  while ((1 << order) < n) ++order;
  return order;
}

std::vector<float> Signal(int n) {
  std::vector<float> v(n + 2, 0.0f);
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<float>(static_cast<int32_t>(x >> 16 & 0xFFFF) - 32768) / 32768.0f;
  }
  return v;
}

void VoiceRealFft(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  int order = Log2(n);
  std::vector<float> buffer = Signal(n);
  for (auto _ : state) {
    if (order == 7 || order == 8) {
      wma_wmsp_rfft(buffer.data(), order);
      wma_wmsp_irfft(buffer.data(), order);
    } else {
      wma_wmsp_rfft_any(buffer.data(), order, 0);
      wma_wmsp_rfft_any(buffer.data(), order, 1);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void FftwRealFft(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  float* data = fftwf_alloc_real(n + 2);
  fftwf_complex* bins = reinterpret_cast<fftwf_complex*>(data);
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, data, bins, FFTW_MEASURE);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, bins, data, FFTW_MEASURE);
  std::vector<float> signal = Signal(n);
  std::memcpy(data, signal.data(), (n + 2) * sizeof(float));
  const float scale = 1.0f / static_cast<float>(n);
  for (auto _ : state) {
    fftwf_execute(forward);
    fftwf_execute(inverse);
    // FFTW's inverse is unnormalised; the voice pair's divides by N.
    for (int i = 0; i < n; ++i) data[i] *= scale;
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(data);
}

BENCHMARK(VoiceRealFft)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(FftwRealFft)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
