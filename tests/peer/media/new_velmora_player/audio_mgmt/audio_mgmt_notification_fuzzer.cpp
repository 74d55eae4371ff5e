// Fuzz target of the notification path: any text delivered to the
// subscription client's data callback reaches AudioMGMT::OnDataMessage with
// the gate open; nothing may throw, crash or leave a status outside its
// table. The client has no REST client, so the posts its decisions call for
// fail at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsSubscribeClient.h>
#include <zunder/qd_log.h>

#include "audio_mgmt/audio_mgmt.h"
#include "audio_mgmt/hox/peer_message.h"
#include "fuzz/fuzz_target.h"

namespace {

struct Target {
  Target() : client(new audio_mgmt::AudioMGMT), message(1), subscribe_client(ZIB::HoxClientConnectOption(1)) {
    // Most inputs are unusable notifications, each of which logs a line: the
    // records are still built, only not written.
    qd_log_set_threshold(1000);
    client->audio_activated_ = true;
    client->audio_handle_response_callback_ = [](bool) {};
    client->audio_action_callback_ = [](std::string) {};
    audio_mgmt::AudioMGMT* raw = client.get();
    message.message_handler_ = [raw](std::string text) { raw->OnDataMessage(std::move(text)); };
  }
  CefRefPtr<audio_mgmt::AudioMGMT> client;
  hox::Message message;
  ZIB::WsSubscribeClient subscribe_client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  const std::string text(reinterpret_cast<const char*>(data), size);
  target.message.onMessage(target.subscribe_client, ZIB::WsClientMessage(text));
  target.client->OnDataMessage(text);
  const audio_mgmt::AudioMGMT::State state = target.client->GetState();
  if (state.audio_status < 0 || state.audio_status > 3 || state.play_status < 0 || state.play_status > 4 ||
      state.connection_status < 0 || state.connection_status > 3 || state.connection_user_mute_status < 0 ||
      state.connection_user_mute_status > 3)
    std::abort();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[]\",:#/0123456789 \\u\x01\xff" "atdsnulltrue";
  corpus.rounds = 20000;
  return corpus;
}
