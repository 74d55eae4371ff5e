// Fuzz target of the browser process's outside input: the web-app manager's
// command stream (framing, parsing, validation, closures) and the input
// service's touch frames. Any bytes must pass without a crash; the only
// exceptions leaving the touch handler are the JSON library's, which the
// client catches and logs. A libFuzzer program in the fuzz flavour;
// otherwise the replay driver (tests/support/fuzz) mutates the seeds of its
// seed folder.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <Poco/JSON/Parser.h>
#include <zunder/qd_log.h>

#include "fuzz/fuzz_target.h"
#include "hox/client/input/hox_touch_message_handler.h"
#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "juxifc_dispatcher.h"
#include "juxifc_watcher.h"

namespace {

class QuietTouchListener : public hox::HoxTouchListener {
 public:
  void OnTouchEvent(const CefStructBase<CefTouchEventTraits>& event,
                    const std::string& /*type*/) override {
    if (event.count > CEF_TOUCH_POINTS_MAX) std::abort();
  }
};

struct Targets {
  Targets() : touch(&listener) {
    proxy.addDispatcher(new JuxIfcDispatcherLaunch("launch"));
    proxy.addDispatcher(new JuxIfcDispatcherClose("close"));
    proxy.addDispatcher(new NewInstanceCommandDispatcher(nullptr));
    proxy.addDispatcher(new TestCommandDispatcher(nullptr));
  }
  JuxIfcDispatcherProxy proxy;
  QuietTouchListener listener;
  hox::HoxTouchMessageHandler touch;
};

void CheckCommands(Targets& targets, const std::string& input) {
  JuxIfcCommandFramer framer;
  // Two reads, split in the middle, as a pipe may deliver them.
  const size_t half = input.size() / 2;
  for (const std::string& part : {input.substr(0, half), input.substr(half)}) {
    for (const std::string& text : framer.Append(part.data(), part.size())) {
      CefRefPtr<CefValue> value = CefParseJSON(text, JSON_PARSER_ALLOW_TRAILING_COMMAS);
      if (!value || value->GetType() != VTYPE_DICTIONARY) continue;
      CefRefPtr<CefDictionaryValue> command = value->GetDictionary();
      if (!command->HasKey("cmd") || !command->HasKey("params")) continue;
      if (targets.proxy.isValidMessage(command)) targets.proxy.getDispatcher(command).Run();
    }
  }
}

void CheckTouch(Targets& targets, const std::string& input) {
  Poco::JSON::Object::Ptr data;
  try {
    Poco::JSON::Parser parser;
    data = parser.parse(input).extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception&) {
    return;  // no object: the client drops it before any handler
  }
  Poco::SharedPtr<Poco::JSON::Object> message(new Poco::JSON::Object());
  message->set("data", data);
  try {
    targets.touch.OnHoxData(message);
  } catch (const Poco::Exception&) {
    // Malformed frame: the client logs it and goes on.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Targets* targets = [] {
    cef::logging::SetMinLogLevel(cef::logging::LOG_FATAL);
    // The dispatcher traces every command it looks up, known or not.
    qd_log_set_threshold(1000);
    return new Targets();
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckCommands(*targets, input);
  CheckTouch(*targets, input);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[],:\"\\ 0123456789.-+/cmdparmsuoytelvhiIT\n\xff";
  corpus.rounds = 20000;
  return corpus;
}
