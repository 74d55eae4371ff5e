// Fuzz target of the page-state pipe: the bytes a browser process writes,
// cut into reads at arbitrary places, go through the framing of the pipe
// reader and every framed message through the instance's page-state update.
// In the fuzz flavour this is a libFuzzer program (scripts/fuzz.sh); otherwise
// the replay driver (tests/support/fuzz) mutates the seeds of its seed folder,
// as a test.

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
  corpus.alphabet = "{}[],:\"\\ 0123456789.eE-+tfnulEND-\xc3\xa9\xff\x80";
  corpus.rounds = 20000;
  return corpus;
}
