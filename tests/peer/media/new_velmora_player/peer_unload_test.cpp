// librodan_peer unloaded while the manager still had 500 ms waits pending:
// the manager's destruction ends them, so no thread runs the library's code
// once the host dropped the manager, and dlclose really unloads it. Runs in
// private namespaces (no audio management answers), also under
// ThreadSanitizer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "include/cef_app.h"
#include "include/media/peer_media_player.h"
#include "velmora_player_manager.h"

namespace {

struct QuietListener : peer::media::PlayerListener {
  void onError(int) override {}
  void onVideoSizeChanged(int, int) override {}
  void onBufferingUpdate(int) override {}
  void onPrepared() override {}
  void onPlaybackComplete() override {}
  void onSeekComplete() override {}
  void onPlaybackStateChanged() override {}
};

std::atomic<int> g_unload_test_inactivations{0};

// One load of the library with the entry points a host uses.
struct LoadedPeer {
  using Constructor = void (*)(void*);
  using SetFlag = void (*)(peer::media::VelmoraPlayerManager*, bool);
  using SetCallable = void (*)(peer::media::VelmoraPlayerManager*,
                               std::function<void(unsigned long)>);
  using Create = peer::media::Player* (*)(peer::media::PlayerListener*, unsigned long);

  void* handle = nullptr;
  Constructor construct = nullptr;
  SetFlag set_audio_mgmt_enabled = nullptr;
  SetCallable set_on_audio_inactivate = nullptr;
  Create create = nullptr;

  bool Load() {
    handle = dlopen(RODAN_PEER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    construct = reinterpret_cast<Constructor>(dlsym(handle, "_ZN4peer5media20VelmoraPlayerManagerC1Ev"));
    set_audio_mgmt_enabled = reinterpret_cast<SetFlag>(
        dlsym(handle, "_ZN4peer5media20VelmoraPlayerManager19SetAudioMgmtEnabledEb"));
    set_on_audio_inactivate = reinterpret_cast<SetCallable>(dlsym(
        handle, "_ZN4peer5media20VelmoraPlayerManager20SetOnAudioInactivateESt8functionIFvmEE"));
    create = reinterpret_cast<Create>(dlsym(handle, "_ZN4peer5media6Player6createEPNS0_14PlayerListenerEm"));
    return construct != nullptr && set_audio_mgmt_enabled != nullptr &&
           set_on_audio_inactivate != nullptr && create != nullptr;
  }
};

// Each round leaves waits pending (the last player released, a finished
// element's release) and then drops the manager and unloads the library at
// once, or after a moment so that some waits are due while it goes.
TEST(PeerUnload, ManagerGoesWithItsWaitsAndTheLibraryUnloads) {
  setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
  std::vector<const char*> argv{"browser"};
  CefInitGlobalCommandLine(static_cast<int>(argv.size()), argv.data());
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LoadedPeer peer;
    ASSERT_TRUE(peer.Load()) << dlerror();
    {
      void* memory = ::operator new(sizeof(peer::media::VelmoraPlayerManager));
      peer.construct(memory);
      CefRefPtr<peer::media::VelmoraPlayerManager> manager(
          static_cast<peer::media::VelmoraPlayerManager*>(memory));
      peer.set_audio_mgmt_enabled(manager.get(), true);
      peer.set_on_audio_inactivate(manager.get(),
                                   [](unsigned long) { g_unload_test_inactivations.fetch_add(1); });
      QuietListener listener;
      for (int wait = 0; wait < 3; ++wait) {
        // Creating a player marks loop audio; releasing the only one begins
        // a wait.
        std::unique_ptr<peer::media::Player> player(peer.create(&listener, 1));
        player->release();
      }
      // Every 25th round the waits come due around the moment the manager
      // goes (a little before, at, a little after).
      if (round % 25 == 24) {
        std::this_thread::sleep_for(std::chrono::milliseconds(480 + 5 * (round / 25)));
      }
    }
    ASSERT_EQ(dlclose(peer.handle), 0) << dlerror();
    // Nothing keeps the library: no thread of it is left to run its code.
    void* still = dlopen(RODAN_PEER_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the library stayed loaded";
    if (still != nullptr) {
      dlclose(still);
      break;
    }
  }
  // Waits that were not due yet tell the host nothing after their manager.
  const int told = g_unload_test_inactivations.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(g_unload_test_inactivations.load(), told);
}

}  // namespace
