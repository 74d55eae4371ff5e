// The fixed-point FFT and DCT-IV at 256, 2048 and 4096 points against
// FFTW's single-precision plans of the same size and kind, and the 16-bit
// stereo and 24-bit PCM stores against a memcpy of the same bytes. Every
// measured loop is watched by a malloc hook: after set-up nothing may
// allocate (the exit status says so).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_geometry.h"
#include "wma_transforms.h"
#include "wma_window_output.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
bool g_watching = false;
long g_allocations = 0;
}  // namespace

extern "C" void* malloc(size_t n) {
  if (g_watching) ++g_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (g_watching) ++g_allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  if (g_watching) ++g_allocations;
  return __libc_realloc(p, n);
}

namespace {

// Counts the allocations of a measured loop into its report.
class Watch {
 public:
  explicit Watch(benchmark::State& state) : state_(state), before_(g_allocations) { g_watching = true; }
  ~Watch() {
    g_watching = false;
    state_.counters["allocs"] = static_cast<double>(g_allocations - before_);
  }

 private:
  benchmark::State& state_;
  long before_;
};

std::vector<int32_t> Input(int n, int32_t amplitude) {
  std::vector<int32_t> v(n);
  uint32_t x = 12345;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<int32_t>((x >> 8) % (2u * amplitude)) - amplitude;
  }
  return v;
}

// Each transform runs in place (FFTW's plans read their own input buffer),
// so every iteration copies its input afresh, in the same way for both.
// The copy goes in fixed 64-byte pieces: the C library's memcpy of 16 KiB
// and more takes "rep movsb", which some AMD processors run many times slower
// when source and destination share their offset within a page, and which
// then billed a copy to the transform.
void RefreshInput(void* to, const void* from, size_t bytes) {
  char* d = static_cast<char*>(to);
  const char* s = static_cast<const char*>(from);
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) __builtin_memcpy(d + i, s + i, 64);
  if (i < bytes) std::memcpy(d + i, s + i, bytes - i);
}

int Log2(int n) {
  int k = 0;
  while ((1 << k) < n) ++k;
  return k;
}

void FixedFft(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<int32_t> source = Input(2 * n, 1 << 24), data = source;
  wma_dsp_init_tables();
  {
    Watch watch(state);
    for (auto _ : state) {
      RefreshInput(data.data(), source.data(), data.size() * sizeof(int32_t));
      wma_dsp_fft(nullptr, data.data(), Log2(n), 0);
      benchmark::DoNotOptimize(data.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void FftwFft(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  fftwf_complex* in = fftwf_alloc_complex(n);
  fftwf_complex* out = fftwf_alloc_complex(n);
  fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
  std::vector<int32_t> source = Input(2 * n, 1 << 24);
  std::vector<float> values(source.begin(), source.end());
  {
    Watch watch(state);
    for (auto _ : state) {
      RefreshInput(in, values.data(), values.size() * sizeof(float));
      fftwf_execute(plan);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

void FixedDct4(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<int32_t> source = Input(n, 1 << 20), data = source;
  int32_t gain = static_cast<int32_t>((1u << 31) / static_cast<uint32_t>(n));
  wma_dsp_init_tables();
  {
    Watch watch(state);
    for (auto _ : state) {
      RefreshInput(data.data(), source.data(), data.size() * sizeof(int32_t));
      wma_dsp_dct4(data.data(), gain, nullptr, n, wma_dsp_fft, nullptr);
      benchmark::DoNotOptimize(data.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void FftwDct4(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(n);
  float* out = fftwf_alloc_real(n);
  fftwf_plan plan = fftwf_plan_r2r_1d(n, in, out, FFTW_REDFT11, FFTW_MEASURE);
  std::vector<int32_t> source = Input(n, 1 << 20);
  std::vector<float> values(source.begin(), source.end());
  {
    Watch watch(state);
    for (auto _ : state) {
      RefreshInput(in, values.data(), values.size() * sizeof(float));
      fftwf_execute(plan);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

// A stereo core with its reconstruction buffer, 2048 frames a delivery.
struct PcmCore {
  PcmCore(uint32_t bytes, uint16_t bits) {
    core.channelCount = core.allocChannels = 2;
    core.bitsPerSample = bits;
    core.channelRecords = channels;
    core.geometry.bytesPerSample = bytes;
    wma_rec_select_sample_routines(&core);
    left = Input(kFrames, 1 << (bits - 1));
    right = Input(kFrames, 1 << (bits - 1));
    channels[0].geometry.pcmCursor = left.data();
    channels[1].geometry.pcmCursor = right.data();
    out.resize(static_cast<size_t>(kFrames) * 2 * bytes);
  }
  static const int kFrames = 2048;
  WmaCore core{};
  WmaChannel channels[2]{};
  std::vector<int32_t> left, right;
  std::vector<uint8_t> out;
};

void StorePcm(benchmark::State& state) {
  PcmCore pcm(static_cast<uint32_t>(state.range(0)), static_cast<uint16_t>(state.range(1)));
  {
    Watch watch(state);
    for (auto _ : state) {
      pcm.core.geometry.pcmStore(&pcm.core, pcm.out.data(), PcmCore::kFrames);
      benchmark::DoNotOptimize(pcm.out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * PcmCore::kFrames * 2);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pcm.out.size()));
}

void MemcpyPcm(benchmark::State& state) {
  size_t bytes = static_cast<size_t>(PcmCore::kFrames) * 2 * static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  {
    Watch watch(state);
    for (auto _ : state) {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * PcmCore::kFrames * 2);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(FixedFft)->Arg(256)->Arg(2048)->Arg(4096);
BENCHMARK(FftwFft)->Arg(256)->Arg(2048)->Arg(4096);
BENCHMARK(FixedDct4)->Arg(256)->Arg(2048)->Arg(4096);
BENCHMARK(FftwDct4)->Arg(256)->Arg(2048)->Arg(4096);
BENCHMARK(StorePcm)->Args({2, 16})->Args({3, 24});
BENCHMARK(MemcpyPcm)->Arg(2)->Arg(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  long before = g_allocations;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_allocations != before) {
    std::fprintf(stderr, "measured loops allocated %ld times\n", g_allocations - before);
    return 1;
  }
  return 0;
}
