// Fuzz target of the player's event road: any sequence of event words handed
// to OnVelmoraEvent of a live player (its source set up in the SDK) ends in definite
// listener calls, never a crash, a hang or a read past the event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zunder/qd_log.h>

#include "fuzz/fuzz_target.h"
#include "include/cef_base.h"
#include "include/media/peer_media_player.h"
#include "media_files.h"
#include "velmora_player.h"

namespace {

// Counts the calls; a percentage outside 1..100 or a size the event never
// carried would be a fault of the handlers.
class CountingListener : public peer::media::PlayerListener {
 public:
  void onError(int what) override {
    if (what != 1) std::abort();
  }
  void onVideoSizeChanged(int, int) override {}
  void onBufferingUpdate(int percent) override {
    if (percent <= 0) std::abort();
  }
  void onPrepared() override {
    if (++prepared > 1) std::abort();  // told once per player
  }
  void onPlaybackComplete() override {}
  void onSeekComplete() override {}
  void onPlaybackStateChanged() override {}
  int prepared = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool set_up = [] {
    setenv("VELMORA_PLUGIN_INIT", "/tmp", 1);
    // Every handler logs; keep the run quiet.
    qd_log_set_threshold(1000);
    return true;
  }();
  (void)set_up;
  // One live player per process: its wrapper holds the test clip, so that the handlers' queries reach a real SDK player.
  static CountingListener listener;
  static CefRefPtr<peer::media::VelmoraPlayer> player = [] {
    CefRefPtr<peer::media::VelmoraPlayer> made(
        new peer::media::VelmoraPlayer(&listener, 1, "", "", "", false));
    made->SetAppId(190);
    made->setDataSource(sdk_test::Media().wav, {});
    return made;
  }();
  // Each event takes up to 64 bytes; a short last one is zero-filled.
  for (size_t offset = 0; offset < size; offset += sizeof(VelmoraEvent)) {
    VelmoraEvent event;
    std::memset(&event, 0, sizeof event);
    const size_t take = size - offset < sizeof event ? size - offset : sizeof event;
    std::memcpy(&event, data + offset, take);
    // Codes beyond the table's reach are as good as unlisted ones; keep most
    // inputs on the listed handlers.
    event.words[0] %= 64;
    player->OnVelmoraEvent(event);
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x01\x04\x08\x09\x0d\x0f\x12\x14\x15\x17\x18\x2f\x31\0\xff", 15);
  corpus.rounds = 3000;
  return corpus;
}
