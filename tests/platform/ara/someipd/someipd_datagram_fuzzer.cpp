// Fuzz target: SOME/IP-SD and SOME/IP datagrams from the network, and frames
// from applications, through the daemon's parsers. The first byte chooses
// the road; nothing may crash, hang or read past the input.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "sd_message.h"
#include "someip_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The daemon is built but never opened: no socket is bound, sends fail,
  // so only the parsing and the bookkeeping run. It tells of every datagram
  // it drops, which here is most of them.
  static someipd::Daemon* daemon = [] {
    headunit::fuzz::QuietStdioStderr();
    return new someipd::Daemon(someipd::DaemonConfig::Default());
  }();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(30490);
  from.sin_addr.s_addr = htonl(0x7F000002);
  switch (data[0] % 3) {
    case 0: {
      someipd::SdMessage message;
      std::string error;
      someipd::ParseSdMessage(data + 1, size - 1, message, error);
      daemon->HandleSdDatagram(data + 1, size - 1, from);
      break;
    }
    case 1:
      from.sin_port = htons(30509);
      daemon->HandleDataDatagram(data + 1, size - 1, from);
      break;
    default:
      daemon->HandleClientFrame(-1, data + 1, size - 1);
      break;
  }
  return 0;
}

namespace headunit {
namespace fuzz {

Corpus ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x06\x07\x08\x09\x0A\x0C\x10\x11\x40\x60\x80\x81\xC0\xFF", 19);
  corpus.rounds = 20000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
