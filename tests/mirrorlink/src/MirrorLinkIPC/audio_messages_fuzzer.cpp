// Fuzz target of the audio-management message callbacks: the first byte
// picks the callback (the audio client's entertainment and microphone
// sources, the subscriber's connections and globals), the second the
// service's state (connection ready, main and alternate audio requested,
// main audio blocked, mixing); the rest is the message text as the audio
// management could send it. The callbacks let a malformed message's
// exception go to the client library, which logs it; here it is caught the
// same way. Only a crash, a hang or a read past the text counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <hoxc/WsClient.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsEventHandler.h>
#include <ml/MlCore.h>
#include <zunder/qd_log.h>

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"
#include "MLCoreEventCallback.h"
#include "MLCoreManager.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MLCoreManager* manager = [] {
    setenv("ML_CORE_RECORD", "/dev/null", 1);
    qd_log_set_threshold(1000);
    MLCoreManager* core = MLCoreManager::getInstance();
    // The core stand-in keeps the streams' states the callbacks ask for; it
    // lives as long as the process, as in the service.
    core->setCore(new MlCore(new MLCoreEventCallback()));
    return core;
  }();
  // Nothing listens on the audio management's port here: posts fail fast.
  static MLAudioHoxClient* client = MLAudioHoxClient::getInstance();
  static MLAudioHoxSrcSubscriber* subscriber = MLAudioHoxSrcSubscriber::getInstance();
  static ZIB::WsClient any("::1", 1, ZIB::WsEventHandler<MLAudioHoxClient>(nullptr, nullptr), false, false, "", true);
  if (size < 2) return 0;
  const uint8_t state = data[1];
  manager->setStatus((state & 1) ? 1 : 3);
  manager->setIsAudioMainStartRequested((state & 2) != 0);
  manager->setIsAudioAltStartRequested((state & 4) != 0);
  manager->setIsAudioMainBlocked((state & 8) != 0);
  subscriber->setIsAudioMixing((state & 16) != 0);
  const ZIB::WsClientMessage message(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  try {
    switch (data[0] % 4) {
      case 0:
        client->onMessage(any, message);
        break;
      case 1:
        client->onMicrophoneStatusChanged(any, message);
        break;
      case 2:
        subscriber->onMessage(any, message);
        break;
      default:
        subscriber->onGlobalEntertainmentChanged(any, message);
        break;
    }
  } catch (const std::exception&) {
    // What the client library does with it: a log line, nothing else.
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[]\",:0123456789abcdef-truefalsnulstartedpausedstoppedidaudioStatusdata";
  corpus.rounds = 20000;
  return corpus;
}
