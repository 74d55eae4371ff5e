// Speed of the media peer's hot paths, each beside a plain baseline in the
// same run:
//   - event latency: an event injected into the SDK player until the
//     wrapper's callable runs, against a condition-variable hand-off between
//     two threads (p50 and p99);
//   - one logger record into a null trace sink, against snprintf of the
//     same text;
//   - Probe of a local file, against running ffprobe on it.
// Usage: media_peer_benchmark <media file> [--benchmark_* options]
#include <benchmark/benchmark.h>
#include <zunder/qd_log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_message.h"
#include "test/VelmoraSDKTest.h"
#include "velmora_wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_media;

// Hands a time stamp from one thread to another and waits for the receipt.
struct HandOff {
  std::mutex mutex;
  std::condition_variable changed;
  bool full = false;
  Clock::time_point sent;
  std::vector<double> latencies_us;

  void Receive(Clock::time_point sent_at) {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count();
    std::lock_guard<std::mutex> lock(mutex);
    latencies_us.push_back(us);
    full = false;
    changed.notify_all();
  }
  void WaitReceived() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !full; });
  }
};

void ReportPercentiles(benchmark::State& state, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  state.counters["p50_us"] = values[values.size() / 2];
  state.counters["p99_us"] = values[values.size() * 99 / 100];
}

void BM_EventToWrapperCallable(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  peer::media::VelmoraWrapper wrapper("", false);
  if (wrapper.Init(g_media, false) != DAX_OK) {
    state.SkipWithError("Init failed");
    return;
  }
  HandOff hand_off;
  wrapper.SetEventCallback([&](const VelmoraEvent& event) {
    int64_t ticks = 0;
    std::memcpy(&ticks, &event.words[1], sizeof ticks);
    hand_off.Receive(Clock::time_point(Clock::duration(ticks)));
  });
  for (auto _ : state) {
    VelmoraEvent event{};
    event.words[0] = VELMORA_EC_INTERNAL;
    const int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(&event.words[1], &now, sizeof now);
    {
      std::lock_guard<std::mutex> lock(hand_off.mutex);
      hand_off.full = true;
    }
    velmora_test::InjectEvent(wrapper.player_.get(), event);
    hand_off.WaitReceived();
  }
  wrapper.SetEventCallback(std::function<void(const VelmoraEvent&)>());
  ReportPercentiles(state, hand_off.latencies_us);
}
BENCHMARK(BM_EventToWrapperCallable)->Iterations(5000)->UseRealTime();

void BM_ConditionVariableHandOff(benchmark::State& state) {
  HandOff hand_off;
  std::mutex queue_mutex;
  std::condition_variable queued;
  bool pending = false, quit = false;
  Clock::time_point sent;
  std::thread receiver([&] {
    std::unique_lock<std::mutex> lock(queue_mutex);
    for (;;) {
      queued.wait(lock, [&] { return pending || quit; });
      if (quit) return;
      pending = false;
      const Clock::time_point at = sent;
      lock.unlock();
      hand_off.Receive(at);
      lock.lock();
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(hand_off.mutex);
      hand_off.full = true;
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      sent = Clock::now();
      pending = true;
    }
    queued.notify_one();
    hand_off.WaitReceived();
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    quit = true;
  }
  queued.notify_one();
  receiver.join();
  ReportPercentiles(state, hand_off.latencies_us);
}
BENCHMARK(BM_ConditionVariableHandOff)->Iterations(5000)->UseRealTime();

void NullSink(void*, const char*, int, int, int, int, const char*, const char*) {}

void BM_LoggerRecordIntoNullSink(benchmark::State& state) {
  const int saved = qd_log_threshold();
  qd_log_set_threshold(0);
  qd_log_set_located_sink(&NullSink, nullptr);
  for (auto _ : state) {
    PEER_LOG(128) << "OnOpen - duration : " << 2520;
  }
  qd_log_set_located_sink(nullptr, nullptr);
  qd_log_set_threshold(saved);
}
BENCHMARK(BM_LoggerRecordIntoNullSink);

void BM_SnprintfSameText(benchmark::State& state) {
  char text[128];
  for (auto _ : state) {
    std::snprintf(text, sizeof text, "[%lld][%x][%x]%s%d", 1500LL, 0x4d2u, 0x9f7fe1a0u,
                  "OnOpen - duration : ", 2520);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnprintfSameText);

void BM_WrapperProbe(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  peer::media::VelmoraWrapper wrapper("", false);
  for (auto _ : state) {
    if (wrapper.Probe(g_media, nullptr) != DAX_OK) state.SkipWithError("Probe failed");
  }
}
BENCHMARK(BM_WrapperProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfprobeProcess(benchmark::State& state) {
  const std::string command =
      "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + g_media + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffprobe failed");
  }
}
BENCHMARK(BM_FfprobeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: media_peer_benchmark <media file> [--benchmark_* options]\n");
    return 2;
  }
  g_media = argv[1];
  argv[1] = argv[0];
  ++argv;
  --argc;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
