// The iAP navigator's paths beside plain baselines, in one run:
// - a public command's round trip through the navigator thread (a stopped
//   track-by-track navigator waits for commands) against a condition-
//   variable ping-pong between two threads;
// - the same while the thread is blocked in the track's Read (a stopped
//   now-playing navigator reads on), which the command reaches through the
//   track's Unblock;
// - the CPU of the whole audio road (track, navigator, chunker, output) for
//   one second of 44.1 kHz stereo against a plain read of the same stream;
// - Play to the first delivered sample, and Stop to the device's Stop, of a
//   track-by-track navigator.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "nav_iap_rig.h"

namespace {

using dax_iap_test::NavCallLog;
using dax_iap_test::ScriptTrack;

const size_t kNavBenchSecond = 44100 * 4;

// Takes samples without keeping them; counts the bytes and notes the first
// sample's arrival. Its clock stands at 0.
class NavBenchOutput final : public IDaxNavOutput {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxNavOutput::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavOutput*>(this);
    return DAX_OK;
  }
  VelmoraError OnNavFormat(const DaxNavStream*, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavSelect(uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavBegin(uint32_t, uint32_t, uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError Deliver(DaxNavLiveSample* sample) override {
    if (bytes.fetch_add(sample->payload().size()) == 0 && sample->payload().size())
      first = std::chrono::steady_clock::now();
    return DAX_OK;
  }
  DaxTime GetCurrentTime() override { return 0; }
  VelmoraError WaitEndOfStream(DaxTime) override { return DAX_OK; }
  VelmoraError WaitTime(DaxTime) override { return DAX_OK; }
  void Unblock() override {}
  void Reset() override {}
  void Revert() override {}
  void SetStreamState(uint32_t, uint32_t) override {}
  void SetPlayspeed(int32_t) override {}

  std::atomic<size_t> bytes{0};
  std::chrono::steady_clock::time_point first;
};

// A navigator of the given media type on a scripted track, thread started.
struct NavBench {
  explicit NavBench(uint32_t media_type) : track(&log) {
    track.media_type = media_type;
    IDaxOptions* options = nullptr;
    DaxCreateOptions(&options);
    DaxClassAttributes attributes{};
    attributes.iid = "IDaxNav";
    attributes.source = &track;
    attributes.io.options = options;
    void* out = nullptr;
    DaxCreateNavIAP(&out, attributes);
    options->Release();
    nav = static_cast<IDaxNav*>(out);
    nav->SetAudioRenderer(&output);
    nav->InitThread();
  }
  ~NavBench() {
    nav->ExitThread();
    nav->Release();
  }
  NavCallLog log;
  ScriptTrack track;
  NavBenchOutput output;
  IDaxNav* nav = nullptr;
};

void BM_NavCommandRoundTrip(benchmark::State& state) {
  NavBench bench(2);  // stopped track by track: the thread waits for commands
  DaxNavStatus status{};
  for (auto _ : state) benchmark::DoNotOptimize(bench.nav->GetStatus(&status));
}
BENCHMARK(BM_NavCommandRoundTrip)->UseRealTime();

void BM_NavCommandRoundTripThroughRead(benchmark::State& state) {
  NavBench bench(1);  // stopped now playing: the thread waits in Read
  DaxNavStatus status{};
  for (auto _ : state) benchmark::DoNotOptimize(bench.nav->GetStatus(&status));
}
BENCHMARK(BM_NavCommandRoundTripThroughRead)->UseRealTime();

void BM_CondvarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t sent = 0, answered = 0;
  bool done = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return done || sent != answered; });
      if (done) return;
      answered = sent;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    ++sent;
    changed.notify_all();
    changed.wait(lock, [&] { return answered == sent; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  peer.join();
}
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

// One second of audio through track, navigator, chunker and output, per
// iteration; the process's CPU time.
void BM_NavAudioRoad(benchmark::State& state) {
  NavBench bench(1);
  bench.nav->Play();
  size_t expected = 0;
  for (auto _ : state) {
    expected += kNavBenchSecond;
    bench.track.Push(kNavBenchSecond);
    while (bench.output.bytes.load() < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_NavAudioRoad)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The same second read straight from the track on this thread.
void BM_PlainTrackRead(benchmark::State& state) {
  NavCallLog log;
  ScriptTrack track(&log);
  std::vector<uint8_t> buffer(192000);
  size_t total = 0;
  for (auto _ : state) {
    track.Push(kNavBenchSecond);
    size_t left = kNavBenchSecond;
    while (left) {
      size_t n = 0;
      track.Read(buffer.data(), buffer.size(), &n);
      left -= n;
      total += n;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_PlainTrackRead)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Play to the first delivered sample (manual time), then Stop.
void BM_NavPlayToFirstSample(benchmark::State& state) {
  NavBench bench(2);
  bench.nav->SetSpeed(1000);
  for (auto _ : state) {
    bench.output.bytes = 0;
    bench.track.Push(4 * 441);
    auto start = std::chrono::steady_clock::now();
    bench.nav->Play();
    while (bench.output.bytes.load() == 0) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(bench.output.first - start).count());
    bench.nav->Stop();
  }
}
BENCHMARK(BM_NavPlayToFirstSample)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Stop of a playing navigator to the device's Stop (manual time).
void BM_NavStopToDeviceStop(benchmark::State& state) {
  NavBench bench(2);
  bench.nav->SetSpeed(1000);
  for (auto _ : state) {
    bench.output.bytes = 0;
    bench.track.Push(4 * 441);
    bench.nav->Play();
    while (bench.output.bytes.load() == 0) std::this_thread::yield();
    int stops = bench.log.Count("track Stop");
    auto start = std::chrono::steady_clock::now();
    bench.nav->Stop();
    // The device's Stop comes before the Stop command is finished.
    auto end = std::chrono::steady_clock::now();
    if (bench.log.Count("track Stop") != stops + 1) state.SkipWithError("no device Stop");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_NavStopToDeviceStop)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
