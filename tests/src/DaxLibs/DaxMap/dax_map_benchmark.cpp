/*
 * Times DaxMap against std::map on two loads, replacing elements and finding present keys, at 64
 * and 4096 elements. Both maps get the same keys from Keys, so the results of each pair can be
 * compared directly. Filling the map happens before the timed loop and is not measured.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "DaxMap.h"

namespace {

// The fixed seed gives the same keys on every run and for both maps.
std::vector<uint64_t> Keys(size_t n) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

// Erase one key and insert another, keeping the size steady: the map
// recycles its nodes, std::map goes to the allocator each time.
void BM_DaxMapChurn(benchmark::State& state) {
  const auto keys = Keys(static_cast<size_t>(state.range(0)) * 2);
  DaxMap<uint64_t, uint32_t> map;
  size_t half = keys.size() / 2;
  for (size_t i = 0; i < half; ++i) map.FindOrInsert(keys[i], 1);
  size_t i = 0;
  for (auto _ : state) {
    // Two swaps per iteration: the second undoes the first, so the first half of the keys is
    // present again when the next iteration starts. With Arg(64), i = 65 swaps keys[1] for
    // keys[65] and back.
    map.Erase(map.Find(keys[i % half]));
    map.FindOrInsert(keys[half + i % half], 1);
    map.Erase(map.Find(keys[half + i % half]));
    map.FindOrInsert(keys[i % half], 1);
    ++i;
  }
}
BENCHMARK(BM_DaxMapChurn)->Arg(64)->Arg(4096);

void BM_StdMapChurn(benchmark::State& state) {
  const auto keys = Keys(static_cast<size_t>(state.range(0)) * 2);
  std::map<uint64_t, uint32_t> map;
  size_t half = keys.size() / 2;
  for (size_t i = 0; i < half; ++i) map.emplace(keys[i], 1);
  size_t i = 0;
  for (auto _ : state) {
    map.erase(keys[i % half]);
    map.emplace(keys[half + i % half], 1);
    map.erase(keys[half + i % half]);
    map.emplace(keys[i % half], 1);
    ++i;
  }
}
BENCHMARK(BM_StdMapChurn)->Arg(64)->Arg(4096);

void BM_DaxMapFind(benchmark::State& state) {
  const auto keys = Keys(static_cast<size_t>(state.range(0)));
  DaxMap<uint64_t, uint32_t> map;
  for (auto k : keys) map.FindOrInsert(k, 1);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.Find(keys[i++ % keys.size()]));
}
BENCHMARK(BM_DaxMapFind)->Arg(64)->Arg(4096);

void BM_StdMapFind(benchmark::State& state) {
  const auto keys = Keys(static_cast<size_t>(state.range(0)));
  std::map<uint64_t, uint32_t> map;
  for (auto k : keys) map.emplace(k, 1);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
}
BENCHMARK(BM_StdMapFind)->Arg(64)->Arg(4096);

}  // namespace
