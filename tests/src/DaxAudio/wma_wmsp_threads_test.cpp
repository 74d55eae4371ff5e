// The WMA Voice transforms' tables are built on first use from whichever
// thread gets there first: voice decoders on several threads starting
// together must see one set of tables (labelled tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wma_wmsp_fft.h"
#include "wma_wmsp_filters.h"

namespace {

TEST(WmaVoiceThreads, FirstUseFromSeveralThreadsGivesOneResult) {
  const int kThreads = 4;
  std::atomic<int> ready{0};
  std::vector<std::vector<float>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> x(258, 0.0f), y(1026, 0.0f);
      for (int i = 0; i < 256; ++i) x[i] = static_cast<float>((i * 7919) % 200 - 100) / 100.0f;
      for (int i = 0; i < 1024; ++i) y[i] = static_cast<float>((i * 104729) % 300 - 150) / 150.0f;
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      wma_wmsp_rfft(x.data(), 8);
      wma_wmsp_rfft_any(y.data(), 10, 0);
      // The spectral postfilter's own 128-point pair.
      float a[10] = {-0.5f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0};
      WmaVoicePostfilterState state = {};
      std::vector<float> signal(x.begin(), x.begin() + 80), reference = signal;
      wma_wmsp_spectral_postfilter(reference.data(), signal.data(), a, &state, 80, 10, 6);
      x.insert(x.end(), y.begin(), y.end());
      x.insert(x.end(), signal.begin(), signal.end());
      results[t] = x;
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]) << "thread " << t;
}

}  // namespace
