// Fuzz target of the subscribers' message handlers: the first byte picks
// the handler (day/night, display-speed resource and element, time resource
// and element, the customer-time answer, the date and time scan); the rest
// is the message text as a service could send it. Nothing may throw out of
// a handler or read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <Poco/JSON/Parser.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsEventHandler.h>
#include <zunder/qd_log.h>

#include "MLDisplaySpeedSubscribe.h"
#include "MLHMIIntegrationSubscribe.h"
#include "MLTimeServiceSubscribe.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MLHMIIntegrationSubscribe* dayNight = [] {
    setenv("MIRRORLINK_TIME_SCALE", "1000000", 1);
    setenv("ML_CORE_RECORD", "/dev/null", 1);
    qd_log_set_threshold(1000);
    return new MLHMIIntegrationSubscribe("::1", 1);
  }();
  static MLDisplaySpeedSubscribe* speed = new MLDisplaySpeedSubscribe();
  static MLTimeServiceSubscribe* time = new MLTimeServiceSubscribe();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ZIB::WsClientMessage message(text);
  // Unconnected clients: the handlers are only handed them.
  static ZIB::WsSubscribeClient subscribeClient{ZIB::HoxClientConnectOption(1)};
  static ZIB::WsClient client("::1", 1, ZIB::WsEventHandler<MLHMIIntegrationSubscribe>(nullptr, nullptr), false,
                              false, "", true);
  switch (data[0] % 7) {
    case 0:
      dayNight->onChanged(client, message);
      break;
    case 1:
      speed->onData(subscribeClient, message);
      break;
    case 2:
      speed->onSpeedData(subscribeClient, message);
      speed->onFail(subscribeClient, message);
      break;
    case 3:
      time->onData(subscribeClient, message);
      break;
    case 4:
      time->onDataTime(subscribeClient, message);
      break;
    case 5:
      try {
        Poco::JSON::Parser parser;
        MLTimeServiceSubscribe::customerTimeOf(parser.parse(text).extract<Poco::JSON::Object::Ptr>());
      } catch (const std::exception&) {
        // A bad answer is an exception the caller logs; only a crash counts.
      }
      break;
    default: {
      const size_t split = text.find('|');
      time->makeDateTime(text.substr(0, split), split == std::string::npos ? "" : text.substr(split + 1));
      break;
    }
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[]\",:-+.0123456789truefalsnul|";
  corpus.rounds = 20000;
  return corpus;
}
