// The track's data path beside plain baselines, in one run:
// - bytes from a writer thread (4 KiB blocks, as the audio reader writes
//   them) to a reader thread (192000-byte reads with a count) through a
//   track, against the same bytes through a pipe; the writer keeps the
//   track from overflowing (it waits while the ring is nearly full), so
//   both deliver every byte;
// - a blocked Read woken by a Write, as a ping-pong over two tracks,
//   against a ping-pong over a plain condition variable.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxVfsIAPTrack.h"
#include "recording_iap_device.h"

extern "C" VelmoraError DaxCreateVfsIAPTrack(void** out, DaxClassAttributes& attributes);

namespace {

const size_t kTrackBenchBlock = 4096;
const size_t kTrackBenchRead = 192000;
const size_t kTrackBenchBytes = 64u << 20;

// A now-playing track, attached and streaming, its format collected.
IDaxVfsIAPTrack* TrackBenchTrack(const char* url) {
  dax_iap_test::RecordingIAPDevice::Install();
  {
    std::lock_guard<std::mutex> lock(dax_iap_test::RecordingIAPDeviceScript::Get().mutex);
    dax_iap_test::RecordingIAPDeviceScript::Get().track_info = DaxIAPTrackInfo{0, 1, 0, 1};
  }
  DaxClassAttributes attributes{};
  attributes.url = url;
  attributes.iid = IDaxVfsIAPTrack::iid;
  void* out = nullptr;
  if (DaxCreateVfsIAPTrack(&out, attributes) != DAX_OK) return nullptr;
  IDaxVfsIAPTrack* track = static_cast<IDaxVfsIAPTrack*>(out);
  track->AttachTrack();
  track->EnableStreaming(DaxIAPResponseRef());
  VelmoraMediaType pcm{};
  pcm.major_type = 2;
  pcm.subtype = 4131;
  pcm.sample_rate = 44100;
  track->WriteFormat(&pcm);
  DaxMedia media;
  track->ReadFormat(&media);
  DaxIAPPlayStatus status;
  track->ReadPlayStatus(&status);
  return track;
}

void BM_TrackWriteToRead(benchmark::State& state) {
  IDaxVfsIAPTrack* track = TrackBenchTrack("iaptrack://bench-stream");
  if (!track) return state.SkipWithError("no track");
  std::vector<uint8_t> block(kTrackBenchBlock, 0x5A);
  std::vector<uint8_t> buffer(kTrackBenchRead);
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t sent = 0; sent < kTrackBenchBytes; sent += block.size()) {
        for (;;) {
          VelmoraVfsStats stats{};
          track->GetStats(&stats);
          if (stats.available - stats.size + block.size() <= DaxVfsIAPTrack::kRingCapacity) break;
          std::this_thread::yield();
        }
        track->Write(block.data(), block.size());
      }
    });
    for (size_t got = 0; got < kTrackBenchBytes;) {
      size_t read = 0;
      track->Read(buffer.data(), buffer.size(), &read);
      got += read;
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTrackBenchBytes));
  track->Release();
}
BENCHMARK(BM_TrackWriteToRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PipeWriteToRead(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("no pipe");
  std::vector<uint8_t> block(kTrackBenchBlock, 0x5A);
  std::vector<uint8_t> buffer(kTrackBenchRead);
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t sent = 0; sent < kTrackBenchBytes; sent += block.size())
        if (write(fds[1], block.data(), block.size()) != static_cast<ssize_t>(block.size())) return;
    });
    for (size_t got = 0; got < kTrackBenchBytes;) {
      ssize_t n = read(fds[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTrackBenchBytes));
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_PipeWriteToRead)->UseRealTime()->Unit(benchmark::kMillisecond);

// One round trip: a Write wakes the other thread's blocked Read, whose
// Write on the second track wakes ours.
void BM_TrackWakeUpPingPong(benchmark::State& state) {
  IDaxVfsIAPTrack* ping = TrackBenchTrack("iaptrack://bench-ping");
  IDaxVfsIAPTrack* pong = TrackBenchTrack("iaptrack://bench-pong");
  if (!ping || !pong) return state.SkipWithError("no track");
  const uint8_t byte = 1;
  std::thread echo([&] {
    uint8_t got = 0;
    while (ping->Read(&got, 1, nullptr) == DAX_OK && got) pong->Write(&got, 1);
  });
  for (auto _ : state) {
    uint8_t got = 0;
    ping->Write(&byte, 1);
    pong->Read(&got, 1, nullptr);
  }
  const uint8_t stop = 0;
  ping->Write(&stop, 1);
  echo.join();
  ping->Release();
  pong->Release();
}
BENCHMARK(BM_TrackWakeUpPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConditionVariablePingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 0 idle, 1 the echo's, 2 ours, -1 stop
  std::thread echo([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return turn == 1 || turn == -1; });
      if (turn == -1) return;
      turn = 2;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return turn == 2; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    turn = -1;
  }
  changed.notify_all();
  echo.join();
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
