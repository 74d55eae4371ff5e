// Speed of the media peer's hot paths, each beside a plain baseline in the
// same run:
//   - event latency: an event injected into the SDK player until the
//     wrapper's callable runs, against a condition-variable hand-off between
//     two threads (p50 and p99);
//   - one logger record into a null trace sink, against snprintf of the
//     same text;
//   - Probe of a local file, against running ffprobe on it;
//   - events per second from the SDK's delivery thread through the wrapper
//     and the player's handlers to a listener, against the same number of
//     direct calls from that thread to the listener;
//   - SDK event to PlayerListener latency (p50, p99);
//   - calls per second through the bridge (isPlaying), against direct calls
//     of the player;
//   - prepareAsync to onPrepared with an audio client that grants at once,
//     and with the client of the audio-management service against the
//     simulated audio management (the whole negotiation from a stopped
//     connection, and a source already faded in), against OpenTrack to the
//     open event alone.
// Usage: media_peer_benchmark <media file> [--benchmark_* options]
// The audio-management entries need headunit_sim's audio management on
// 49253 (AUDIO_MGMT_SERVICE_PORT); run_with_audio_management.sh runs the
// prepare entries with one in a private network namespace.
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

#include "include/cef_app.h"
#include "include/media/peer_media_player.h"
#include "log_message.h"
#include "test/VelmoraSDKTest.h"
#include "velmora_player.h"
#include "velmora_player_bridge.h"
#include "velmora_player_manager.h"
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

// Milliseconds from `start` until now.
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fastest, median and slowest of the iterations' times: on a loaded
// machine the median moves with the load, the fastest much less.
void ReportSpread(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["min_ms"] = ms.front();
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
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

// ---- players -------------------------------------------------------------

// Counts video sizes; the two words carry a send time stamp when wanted.
class CountingListener : public peer::media::PlayerListener {
 public:
  void onError(int) override {}
  void onVideoSizeChanged(int width, int height) override {
    if (hand_off != nullptr) {
      const int64_t ticks =
          (static_cast<int64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
      hand_off->Receive(Clock::time_point(Clock::duration(ticks)));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (++count == target) done.notify_all();
  }
  void onBufferingUpdate(int) override {}
  void onPrepared() override {
    std::lock_guard<std::mutex> lock(mutex);
    prepared = true;
    done.notify_all();
  }
  void onPlaybackComplete() override {}
  void onSeekComplete() override {}
  void onPlaybackStateChanged() override {}

  void WaitCount() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return count >= target; });
  }
  void WaitPrepared() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return prepared; });
    prepared = false;
  }

  std::mutex mutex;
  std::condition_variable done;
  int64_t count = 0;
  int64_t target = 0;
  bool prepared = false;
  HandOff* hand_off = nullptr;
};

constexpr int kBurst = 1000;

VelmoraEvent VideoStatus(uint32_t width, uint32_t height) {
  VelmoraEvent event{};
  event.words[0] = VELMORA_EC_VIDEO_STATUS;
  event.words[1] = 2;
  event.words[2] = width;
  event.words[3] = height;
  return event;
}

// The trace goes nowhere: the figures are the peer's own cost.
struct QuietTrace {
  QuietTrace() : saved(qd_log_threshold()) { qd_log_set_threshold(1000); }
  ~QuietTrace() { qd_log_set_threshold(saved); }
  int saved;
};

void BM_EventsThroughThePlayerToTheListener(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  CountingListener listener;
  CefRefPtr<peer::media::VelmoraPlayer> player(
      new peer::media::VelmoraPlayer(&listener, 1, "", "", "", false));
  player->setDataSource(g_media, {});
  IVelmoraPlayer* sdk = player->wrapper()->player_.get();
  for (auto _ : state) {
    listener.target += kBurst;
    for (int i = 0; i < kBurst; ++i) velmora_test::InjectEvent(sdk, VideoStatus(320, 240));
    listener.WaitCount();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  player->release();
}
BENCHMARK(BM_EventsThroughThePlayerToTheListener)->UseRealTime();

void BM_DirectListenerCallsFromTheDeliveryThread(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  CountingListener listener;
  peer::media::VelmoraWrapper wrapper("", false);
  if (wrapper.Init(g_media, false) != DAX_OK) {
    state.SkipWithError("Init failed");
    return;
  }
  IVelmoraPlayer* sdk = wrapper.player_.get();
  // The SDK's own road to a plain function, which calls the listener.
  wrapper.SetEventCallback(&listener, [](void* context, const VelmoraEvent& event) {
    static_cast<CountingListener*>(context)->onVideoSizeChanged(static_cast<int>(event.words[2]),
                                                                static_cast<int>(event.words[3]));
  });
  for (auto _ : state) {
    listener.target += kBurst;
    for (int i = 0; i < kBurst; ++i) velmora_test::InjectEvent(sdk, VideoStatus(320, 240));
    listener.WaitCount();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  wrapper.SetEventCallback(nullptr, nullptr);
}
BENCHMARK(BM_DirectListenerCallsFromTheDeliveryThread)->UseRealTime();

void BM_EventToPlayerListenerLatency(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  HandOff hand_off;
  CountingListener listener;
  listener.hand_off = &hand_off;
  CefRefPtr<peer::media::VelmoraPlayer> player(
      new peer::media::VelmoraPlayer(&listener, 1, "", "", "", false));
  player->setDataSource(g_media, {});
  IVelmoraPlayer* sdk = player->wrapper()->player_.get();
  for (auto _ : state) {
    const uint64_t now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    {
      std::lock_guard<std::mutex> lock(hand_off.mutex);
      hand_off.full = true;
    }
    velmora_test::InjectEvent(sdk, VideoStatus(static_cast<uint32_t>(now >> 32),
                                               static_cast<uint32_t>(now)));
    hand_off.WaitReceived();
  }
  player->release();
  ReportPercentiles(state, hand_off.latencies_us);
}
BENCHMARK(BM_EventToPlayerListenerLatency)->Iterations(5000)->UseRealTime();

void BM_IsPlayingThroughTheBridge(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  CountingListener listener;
  CefRefPtr<peer::media::VelmoraPlayerManager> manager(new peer::media::VelmoraPlayerManager());
  std::unique_ptr<peer::media::Player> bridge(peer::media::Player::create(&listener, 1));
  for (auto _ : state) benchmark::DoNotOptimize(bridge->isPlaying());
  bridge.reset();
}
BENCHMARK(BM_IsPlayingThroughTheBridge);

void BM_IsPlayingOfThePlayer(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  CountingListener listener;
  CefRefPtr<peer::media::VelmoraPlayer> player(
      new peer::media::VelmoraPlayer(&listener, 1, "", "", "", false));
  for (auto _ : state) benchmark::DoNotOptimize(player->isPlaying());
  player->release();
}
BENCHMARK(BM_IsPlayingOfThePlayer);

// An audio management that lets the source play at once.
class GrantingClient : public peer::media::AudioFocusClient {
 public:
  int Init() override { return 0; }
  void SetAudioActive(bool) override {}
  bool IsPauseHeld() override { return false; }
  void SetCallbacks(HandleResponse on_handle_response, AudioAction) override {
    respond_ = std::move(on_handle_response);
  }
  int UpdateStatus() override { return 0; }
  int GetAudioStatus() override { return kFadedIn; }
  int PostToSourcesURL(const std::string&) override { return 0; }
  int PostToConnectionURL(const std::string&) override { return 0; }
  void DoAudioMGMTHandleStart() override {
    if (respond_) respond_(true);
  }
  void Shutdown() override { respond_ = nullptr; }

 private:
  HandleResponse respond_;
  IMPLEMENT_REFCOUNTING(GrantingClient);
};

// Times prepareAsync to onPrepared of a new element in a render group of its
// own at each iteration; `between` runs untimed after each, with that group.
void TimePrepares(benchmark::State& state, const std::function<void(unsigned long)>& between) {
  unsigned long group = 1;
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    CountingListener listener;
    std::unique_ptr<peer::media::Player> bridge(peer::media::Player::create(&listener, ++group));
    bridge->setDataSource(g_media, {});
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    bridge->prepareAsync();
    listener.WaitPrepared();
    times.push_back(MillisecondsSince(start));
    state.PauseTiming();
    bridge.reset();
    if (between) between(group);
    state.ResumeTiming();
  }
  ReportSpread(state, times);
}

void BM_PrepareAsyncToOnPrepared(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  peer::media::VelmoraPlayerManager::SetAudioClientFactory(
      []() -> CefRefPtr<peer::media::AudioFocusClient> { return new GrantingClient(); });
  CefRefPtr<peer::media::VelmoraPlayerManager> manager(new peer::media::VelmoraPlayerManager());
  // The host grants inside its callable.
  peer::media::VelmoraPlayerManager* raw = manager.get();
  manager->SetOnAudioRequested([raw](unsigned long group) { raw->ResponseActivateAudio(group); });
  TimePrepares(state, nullptr);
  manager = nullptr;
  peer::media::VelmoraPlayerManager::SetAudioClientFactory(nullptr);
}
BENCHMARK(BM_PrepareAsyncToOnPrepared)->Unit(benchmark::kMillisecond)->UseRealTime();

// The manager with the client of the audio-management service; the host
// grants inside its callable. With `from_stopped` every prepare meets a
// stopped connection and a muted, idle source, so it runs the whole
// negotiation (two GETs, the connection started, the source ready to fade,
// the "playing" post); otherwise the source stays faded in after the first
// prepare and the grant is the two GETs alone.
void PrepareWithTheAudioManagement(benchmark::State& state, bool from_stopped) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  peer::media::VelmoraPlayerManager::SetAudioClientFactory(nullptr);
  CefRefPtr<peer::media::VelmoraPlayerManager> manager(new peer::media::VelmoraPlayerManager());
  CefRefPtr<peer::media::AudioFocusClient> client = manager->GetAudioMGMT();
  if (!client) {
    state.SkipWithError("no audio management on port 49253 (start headunit_sim)");
    return;
  }
  peer::media::VelmoraPlayerManager* raw = manager.get();
  manager->SetOnAudioRequested([raw](unsigned long group) { raw->ResponseActivateAudio(group); });
  auto stop = [raw, client](unsigned long group) {
    // The host withdraws the audio (the source is posted idle, which the
    // audio management mutes) and the connection stops; the client ignores
    // the notifications while it is inactive, and they have passed before
    // the next prepare.
    raw->ResponseDeactivateAudio(group);
    client->PostToConnectionURL("stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  if (from_stopped) stop(1);
  TimePrepares(state, from_stopped ? std::function<void(unsigned long)>(stop) : nullptr);
  client = nullptr;
  manager = nullptr;
}

void BM_PrepareAsyncToOnPreparedWithTheAudioManagementFromStopped(benchmark::State& state) {
  PrepareWithTheAudioManagement(state, true);
}
BENCHMARK(BM_PrepareAsyncToOnPreparedWithTheAudioManagementFromStopped)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PrepareAsyncToOnPreparedWithTheAudioManagementFadedIn(benchmark::State& state) {
  PrepareWithTheAudioManagement(state, false);
}
BENCHMARK(BM_PrepareAsyncToOnPreparedWithTheAudioManagementFadedIn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpenTrackToTheOpenEvent(benchmark::State& state) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 0);
  QuietTrace quiet;
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    peer::media::VelmoraWrapper wrapper("", false);
    wrapper.Init(g_media, false);
    wrapper.SetAppID(190);
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    wrapper.SetEventCallback([&](const VelmoraEvent& event) {
      if (event.words[0] != VELMORA_EC_OPEN) return;
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      opened.notify_all();
    });
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    wrapper.OpenTrack();
    {
      std::unique_lock<std::mutex> lock(mutex);
      opened.wait(lock, [&] { return open; });
    }
    times.push_back(MillisecondsSince(start));
    state.PauseTiming();
    wrapper.SetEventCallback(std::function<void(const VelmoraEvent&)>());
    state.ResumeTiming();
  }
  ReportSpread(state, times);
}
BENCHMARK(BM_OpenTrackToTheOpenEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: media_peer_benchmark <media file> [--benchmark_* options]\n");
    return 2;
  }
  g_media = argv[1];
  const char* engine_argv[] = {"media_peer_benchmark"};
  CefInitGlobalCommandLine(1, engine_argv);
  argv[1] = argv[0];
  ++argv;
  --argc;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
