// Fuzz target of the page-state pipe: the bytes a browser process writes,
// cut into reads at arbitrary places, go through the framing of the pipe
// reader and every framed message through the instance's page-state update.
// With clang this is a libFuzzer binary (run it by hand); otherwise the replay
// driver (tests/support/fuzz) mutates the seeds below, as a test.

#include <cstddef>
#include <string>

#include <hox/WsResource.h>
#include <hox/WsService.h>

#include "fuzz/fuzz_target.h"
#include "hox/fifo_read_handler.h"
#include "hox/service/browser/instances/instance_element.h"
#include "include/base/cef_logging.h"

namespace {

void CheckOne(const std::string& input) {
  static ZIB::WsService service("browser", nullptr);
  static ZIB::WsResource resource("instances", &service);
  cef::logging::SetMinLogLevel(cef::logging::LOG_FATAL);

  hox::InstanceElement element(&resource);
  fifo::FifoReadHandler reader;
  std::size_t delivered_bytes = 0;
  reader.on_data_changed_ = [&](const std::string&, const std::string& message) {
    delivered_bytes += message.size();
    element.updatePropViaIPC(message);
  };
  // The first byte chooses the read size, as the pipe's timing would.
  const std::size_t read_size = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 64;
  for (std::size_t at = input.empty() ? 0 : 1; at < input.size(); at += read_size) {
    reader.MsgParse(input.substr(at, read_size));
    if (reader.pending().size() > fifo::FifoReadHandler::kMaxPendingBytes) __builtin_trap();
  }
  if (delivered_bytes > input.size()) __builtin_trap();
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckOne)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.seeds = {
      "\x05{\"data\":{\"id\":\"x\",\"scrollPositionY\":\"120\",\"pageTitle\":\"t\"}}-END-",
      "\x20{\"data\":{\"browserState\":\"loading\",\"pageContentWidth\":1560}}-END-{\"data\":{}}-END-",
      "\x01{\"data\":{\"scrollPositionX\":-2147483648,\"pageContentHeight\":2147483648.0}}-END--END-",
      "\x3f{\"data\":{\"pageTitle\":\"\\u00e9\\ud800\",\"scrollPositionY\":1e308}}-E",
      "\x10{\"data\":{\"audioInformation\":\"/AudioInformation/entertainmentSources/1\"}}-END-",
      "\x02{\"data\":[1,2,{\"data\":{}}]}}-END-{\"x\":1}-END-",
  };
  corpus.alphabet = "{}[],:\"\\ 0123456789.eE-+tfnulEND-\xc3\xa9\xff\x80";
  corpus.rounds = 20000;
  return corpus;
}
