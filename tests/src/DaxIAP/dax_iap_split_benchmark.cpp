// Figures of splitting a stored media-library update: TakeNextPart over
// 1,000 and 4,000 playlists, half of them waiting for a transfer (so every
// other playlist leaves the stored update), against a plain baseline in the
// same run: removing the same playlists one at a time with the arrays'
// shifting removal, as a split that moves the rest down after each one
// would.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "DaxIAPMediaLibraryAccess.h"

namespace {

typedef std::chrono::steady_clock Clock;

const uint64_t kIdentifiers[] = {1, 2, 3, 4};

// Playlist views: every odd one waits for transfer 0x81.
struct Source {
  explicit Source(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      VelmoraIAPMediaPlaylistView p = {};
      p.PersistentIdentifier = {1, static_cast<uint64_t>(100 + i)};
      p.Name = {1, "A playlist with a name"};
      p.ItemIdentifiers = {4, kIdentifiers};
      playlists.push_back(p);
      pending.push_back(i % 2 ? 0x81 : 0);
    }
  }
  std::vector<VelmoraIAPMediaPlaylistView> playlists;
  std::vector<uint8_t> pending;
};

void BM_TakeNextPart(benchmark::State& state) {
  Source source(state.range(0));
  for (auto _ : state) {
    DaxSharedRef<MediaLibraryUpdateInfo> stored;
    DaxSharedRef<MediaLibraryUpdateInfo>::Make(&stored);
    MediaLibraryUpdateView view = {};
    view.MediaPlaylists = {source.playlists.size(), source.playlists.data()};
    DaxArray<uint64_t> none_items, none_playlists;
    DaxArray<uint8_t> pending;
    pending.append(source.pending.data(), static_cast<uint32_t>(source.pending.size()));
    stored->StoreParsed(view, none_items, none_playlists, pending);
    MediaLibraryUpdateInfo part;

    Clock::time_point start = Clock::now();
    part.TakeNextPart(stored, false);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (part.MediaPlaylists.Count != source.playlists.size() / 2) state.SkipWithError("wrong split");
  }
  state.counters["playlists"] = static_cast<double>(state.range(0));
}

void BM_ShiftingRemoval(benchmark::State& state) {
  Source source(state.range(0));
  uint32_t count = static_cast<uint32_t>(source.playlists.size());
  for (auto _ : state) {
    DaxArray<VelmoraIAPMediaPlaylist> playlists;
    DaxArray<VelmoraIAPMediaPlaylistView> views;
    DaxArray<uint8_t> pending;
    playlists.resize(count);
    views.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      playlists[i].Store(source.playlists[i]);
      views[i] = playlists[i];
    }
    pending.append(source.pending.data(), count);

    Clock::time_point start = Clock::now();
    uint32_t i = 0;
    while (i < playlists.length()) {
      if (pending[i] == 0) {
        playlists.remove(i, 1);
        views.remove(i, 1);
        pending.remove(i, 1);
      } else {
        ++i;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (playlists.length() != count / 2) state.SkipWithError("wrong removal");
  }
  state.counters["playlists"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_TakeNextPart)->Arg(1000)->Arg(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShiftingRemoval)->Arg(1000)->Arg(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
