// The transforms' process-wide tables are built on first use from whichever
// thread gets there first: decoders on several threads starting together
// must see one set of tables, and one choice of the lossless filters'
// kernels (labelled tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "wma_ll_kernels.h"
#include "wma_transforms.h"

namespace {

// Starts four threads that wait for one another, then has them use the transforms, or choose the
// lossless kernels, at the same moment. Each thread writes only its own slot of a vector sized
// beforehand, so the slots need no lock. The main thread compares them with slot 0 after the
// joins.
TEST(WmaTransformThreads, FirstUseFromSeveralThreadsGivesOneResult) {
  const int kThreads = 4;
  std::atomic<int> ready{0};
  std::vector<std::vector<int32_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::vector<int32_t> x(256);
      for (int i = 0; i < 256; ++i) x[i] = (i * 7919) % 65536 - 32768;
      ready.fetch_add(1);
      // The input is ready before the wait, so the threads leave it close together and go straight
      // into the transform.
      while (ready.load() < kThreads) {
      }
      wma_dsp_dct4(x.data(), 1 << 23, nullptr, 256, wma_dsp_fft, nullptr);
      std::vector<int32_t> block(WMA_EXT_BLOCK_WORDS, 1 << 16);
      wma_dsp_init_ext_factors(block.data());
      wma_dsp_extension_transform(block.data(), 1 << 30, nullptr, 256, wma_dsp_fft, nullptr);
      // Words 256 to 511 of the block hold the transform's output, so one vector carries both
      // results to the comparison.
      x.insert(x.end(), block.begin() + 256, block.begin() + 512);
      results[t] = x;
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]) << "thread " << t;
}

TEST(WmaTransformThreads, TheLosslessKernelsAreChosenOnceWhenThreadsStartTogether) {
  const int kThreads = 4;
  std::atomic<int> ready{0};
  std::vector<const WmaLlKernels*> chosen(kThreads);
  std::vector<int32_t> sums(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int16_t a[16], b[16];
      // The values run from -8000 to 7000. The 16 squares add up to 344000000, which fits the
      // 32-bit sum.
      for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<int16_t>(i * 1000 - 8000);
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      chosen[t] = wma_ll_machine_kernels();
      sums[t] = chosen[t]->dot16(a, b, 2);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(chosen[t], chosen[0]) << "thread " << t;
    EXPECT_EQ(sums[t], sums[0]) << "thread " << t;
  }
}

}  // namespace
