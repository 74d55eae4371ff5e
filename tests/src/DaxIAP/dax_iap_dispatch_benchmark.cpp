// Figures of a feature dispatch: through the device's queued executor
// against the in-place executor, in the same run. Calls per second,
// producer-to-client latency (p50/p99) and allocations per dispatch.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "DaxIAPDevice.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "allocation_counter.h"

namespace {

const DaxLogEx::Description kLog = {"Velmora/iAP/benchmark", "DispatchBenchmark", 0};
const DaxLogEx::Logger s_log(kLog);

typedef std::chrono::steady_clock Clock;

// A client that notes when each call arrives; the status mask carries the
// index of the call's send time.
class TimingClient : public IDaxIAPMediaLibraryAccess {
 public:
  explicit TimingClient(const std::vector<Clock::time_point>* sent) : m_sent(sent) {}
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>*) override { return 0; }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>*) override { return 0; }
  VelmoraError OnGetMediaItem(uint64_t, IDaxIAPMediaItemList*) override { return 0; }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest, IDaxIAPMediaItemList*, uint64_t*) override {
    return 0;
  }
  VelmoraError OnOnArtwork(uint64_t, IDaxBlob*, const VelmoraIAPOptionalU32*) override { return 0; }
  VelmoraError OnOnStatus(uint32_t index) override {
    // An index past the end of the send times, such as 0xFFFFFFFF, makes the call count without
    // leaving a latency sample.
    if (m_sent && index < m_sent->size()) {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - (*m_sent)[index]).count());
    }
    // Raised after the sample is stored, because the producer spins on this counter: once it sees
    // the new count, the latency vector is complete and the client is done with the send times.
    ++calls;
    return 0;
  }
  VelmoraError OnStopWatching(uint32_t) override { return 0; }
  std::vector<double> latencies;
  std::atomic<uint64_t> calls{0};

 private:
  const std::vector<Clock::time_point>* m_sent;
};

// Takes the samples by value because it sorts them. The rank is cut down, not rounded: with 5
// samples, p = 0.99 gives 3.96 and picks index 3. The empty check also keeps size() - 1 from
// wrapping.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Members are destroyed in reverse order, so the client reference goes before the send times it
// points to, and the holder before the executors.
struct Fixture {
  explicit Fixture(bool queued) : holder("IAPMediaLibraryAccess", &executor, s_log), m_queued(queued) {
    if (queued) executor.Create();
    holder.Create(queued ? static_cast<IDaxIAPExecutor*>(&executor) : &in_place);
    // Both vectors get their space up front, so that growing and copying them does not show up in
    // the measured times. RunLatency also uses this capacity as the limit on samples.
    sent.reserve(1 << 20);
    DaxSharedRef<TimingClient>::Make(&client, &sent);
    client->latencies.reserve(1 << 20);
    holder.SetCallbackInterface(DaxSharedRef<IDaxIAPMediaLibraryAccess>(client), 0);
  }
  ~Fixture() {
    // The client is detached while the executor still runs; Delete follows only where the
    // constructor called Create.
    holder.ClearCallback();
    if (m_queued) executor.Delete();
  }
  CallbackExecutor executor;
  DaxIAPInPlaceExecutor in_place;
  CallbackHolder<IDaxIAPMediaLibraryAccess> holder;
  std::vector<Clock::time_point> sent;
  DaxSharedRef<TimingClient> client;
  bool m_queued;
};

// Throughput: batches of 1000 dispatches, each batch delivered before the
// next (so the figure counts delivered calls, not a growing queue).
void RunThroughput(benchmark::State& state, bool queued) {
  Fixture f(queued);
  const int kBatch = 1000;
  uint64_t dispatched = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    dax_iap_test::StartCounting();
    for (int i = 0; i < kBatch; ++i) f.holder.OnOnStatus(0xFFFFFFFFu);
    allocations += dax_iap_test::StopCounting();
    dispatched += kBatch;
    // The client's count runs on over all batches, so it is compared with the running total: after
    // the third batch the loop waits for 3000.
    while (f.client->calls.load() < dispatched) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(dispatched));
  state.counters["allocs_per_dispatch"] = static_cast<double>(allocations) / static_cast<double>(dispatched);
}

// Latency: one call at a time, from the producer's dispatch to the client.
void RunLatency(benchmark::State& state, bool queued) {
  Fixture f(queued);
  uint64_t dispatched = 0;
  for (auto _ : state) {
    uint32_t index = static_cast<uint32_t>(f.sent.size() % f.sent.capacity());
    if (f.sent.size() < f.sent.capacity()) f.sent.push_back(Clock::now());
    // The size is tested after the push, so the call that fills the last slot already goes out
    // untimed, as do all later ones. With 1048576 slots at most 1048575 samples are taken.
    f.holder.OnOnStatus(f.sent.size() < f.sent.capacity() ? index : 0xFFFFFFFFu);
    ++dispatched;
    while (f.client->calls.load() < dispatched) {
    }
  }
  state.counters["p50_us"] = Percentile(f.client->latencies, 0.50);
  state.counters["p99_us"] = Percentile(f.client->latencies, 0.99);
}

void BM_ThroughputInPlace(benchmark::State& state) { RunThroughput(state, false); }
void BM_ThroughputQueued(benchmark::State& state) { RunThroughput(state, true); }
void BM_LatencyInPlace(benchmark::State& state) { RunLatency(state, false); }
void BM_LatencyQueued(benchmark::State& state) { RunLatency(state, true); }

BENCHMARK(BM_ThroughputInPlace);
BENCHMARK(BM_ThroughputQueued);
BENCHMARK(BM_LatencyInPlace);
BENCHMARK(BM_LatencyQueued);

}  // namespace
