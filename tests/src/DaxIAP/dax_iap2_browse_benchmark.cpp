// Figures of iAP2 browsing (docs/iap2-browsing.md), side by side in one run:
// - a page of 1,000 tracks through Browse beside the media-library
//   client's listing of the same page alone;
// - the MMID mode over folders of 10,000 and 100,000 tracks through Browse
//   beside the client's listing of every identifier alone;
// - GenerateUniqueIDs over 10,000 and 100,000 values of which every tenth
//   repeats an earlier one, beside the pairwise scan it replaces (at
//   10,000 only: at 100,000 the scan takes minutes).
// Run by hand: <build>/tests/src/DaxIAP/dax_iap2_browse_benchmark

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxMetaNames.h"
#include "iap2_browse_rig.h"

namespace {

using dax_iap_test::Iap2BrowseRig;

/// A device whose library holds tracks tracks (made once per size).
Iap2BrowseRig* BenchRig(uint32_t tracks) {
  static std::vector<std::pair<uint32_t, std::unique_ptr<Iap2BrowseRig>>> rigs;
  for (auto& r : rigs)
    if (r.first == tracks) return r.second.get();
  std::unique_ptr<Iap2BrowseRig> rig(new Iap2BrowseRig);
  for (uint32_t i = 0; i < tracks; ++i) {
    dax_iap_test::BrowseItem item{};
    item.id = 1000000 + i;
    item.title = "Track " + std::to_string(i);
    rig->client.items.push_back(item);
  }
  rigs.emplace_back(tracks, std::move(rig));
  return rigs.back().second.get();
}

void BrowseUrlBench(benchmark::State& state, const std::string& query) {
  Iap2BrowseRig* rig = BenchRig(static_cast<uint32_t>(state.range(0)));
  const std::string url = "iap://wifi://phone?" + query;
  for (auto _ : state) {
    IDaxPool* pool = nullptr;
    if (rig->iap2.Browse(url.c_str(), &pool, 0) != DAX_OK) state.SkipWithError("Browse failed");
    if (pool) pool->Release();
  }
}

void ListingAloneBench(benchmark::State& state, uint32_t limit, uint64_t properties) {
  Iap2BrowseRig* rig = BenchRig(static_cast<uint32_t>(state.range(0)));
  VelmoraIAPCollectionListingRequest q;
  memset(&q, 0, sizeof q);
  q.Kind = 6;
  q.Limit = limit;
  q.Options = properties;
  for (auto _ : state) {
    DaxIAP2MediaItemList items;
    uint64_t total = 0;
    rig->client.OnGetCollectionListing(q, &items, &total);
    benchmark::DoNotOptimize(total);
  }
}

void BM_PageOf1000Tracks_Browse(benchmark::State& state) { BrowseUrlBench(state, "pid=1&ctx=1&ctype=6&count=1000"); }
void BM_PageOf1000Tracks_ListingAlone(benchmark::State& state) { ListingAloneBench(state, 1000, 3); }
void BM_MmidFolder_Browse(benchmark::State& state) { BrowseUrlBench(state, "pid=1&ctx=1&ctype=6&mmids=77"); }
void BM_MmidFolder_ListingAlone(benchmark::State& state) { ListingAloneBench(state, 0xFFFFFFFFu, 1); }

void UniqueIdsValues(uint32_t n, DaxArray<uint64_t>* ids, std::vector<uint64_t>* copy) {
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = i % 10 == 9 ? copy->at(i / 2) : 5000000000ull + i * 7919ull;
    copy->push_back(v);
    ids->append(v);
  }
}
void BM_GenerateUniqueIDs(benchmark::State& state) {
  DaxArray<uint64_t> ids(1024);
  std::vector<uint64_t> copy;
  UniqueIdsValues(static_cast<uint32_t>(state.range(0)), &ids, &copy);
  for (auto _ : state) {
    IDaxPool* pool = nullptr;
    DaxCreatePool(&pool);
    DaxIAP2Device::GenerateUniqueIDs(ids, pool);
    pool->Release();
  }
}
void BM_GenerateUniqueIDs_PairwiseScan(benchmark::State& state) {
  DaxArray<uint64_t> ids(1024);
  std::vector<uint64_t> copy;
  UniqueIdsValues(static_cast<uint32_t>(state.range(0)), &ids, &copy);
  for (auto _ : state) {
    std::vector<uint8_t> item;
    benchmark::DoNotOptimize(dax_iap_test::BrowsePairwiseUniqueIds(copy, &item));
  }
}

BENCHMARK(BM_PageOf1000Tracks_Browse)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageOf1000Tracks_ListingAlone)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MmidFolder_Browse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmidFolder_ListingAlone)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateUniqueIDs)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateUniqueIDs_PairwiseScan)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
