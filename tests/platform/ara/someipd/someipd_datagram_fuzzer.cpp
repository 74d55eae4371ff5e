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
  // The daemon is built but never opened: no socket is bound, sends fail
  // quietly, so only the parsing and the bookkeeping run.
  static someipd::Daemon* daemon = new someipd::Daemon(someipd::DaemonConfig::Default());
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
  // An offer of GNSS instance 1 with its UDP endpoint, and an acknowledgement.
  std::vector<std::uint8_t> offer = someipd::BuildSdMessage(
      1, 0xC0, {[] {
        someipd::SdEntry e;
        e.type = someipd::kOfferService;
        e.count1 = 1;
        e.service = 0x601C;
        e.instance = 1;
        e.major = 3;
        e.ttl = 3;
        return e;
      }()},
      {someipd::SdEndpoint{0x7F000002, 0x11, 30509}});
  corpus.seeds.push_back(std::string(1, '\0') + std::string(offer.begin(), offer.end()));
  std::vector<std::uint8_t> ack = someipd::BuildSdMessage(
      2, 0xC0, {[] {
        someipd::SdEntry e;
        e.type = someipd::kSubscribeEventgroupAck;
        e.service = 0x601C;
        e.instance = 1;
        e.major = 3;
        e.ttl = 3;
        e.eventgroup = 0xC010;
        return e;
      }()},
      {});
  corpus.seeds.push_back(std::string(1, '\0') + std::string(ack.begin(), ack.end()));
  // A notification of 0xC010 with an empty out_val.
  corpus.seeds.push_back(std::string("\x01\x60\x1C\xC0\x10\x00\x00\x00\x0C\x00\x00\x00\x01\x01\x03\x02\x00\x00\x00\x00\x00", 21));
  // Application frames: client id, find, subscribe.
  corpus.seeds.push_back(std::string("\x02\x01\x00\x00\x00\x07", 6));
  corpus.seeds.push_back(std::string("\x02\x03\x00\x00\x00\x08\x60\x1C\xFF\xFF", 10));
  corpus.seeds.push_back(std::string("\x02\x05\x60\x1C\x00\x01\xC0\x10", 8));
  // A client id asked for again after a reconnection, one given back, and a
  // getter request of client 7 (interface version 3).
  corpus.seeds.push_back(std::string("\x02\x01\x00\x00\x00\x09\x00\x07", 8));
  corpus.seeds.push_back(std::string("\x02\x0A\x00\x07", 4));
  corpus.seeds.push_back(
      std::string("\x02\x08\x00\x01\x60\x1C\x40\x10\x00\x00\x00\x08\x00\x07\x00\x01\x01\x03\x00\x00", 20));
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x06\x07\x08\x09\x0A\x0C\x10\x11\x40\x60\x80\x81\xC0\xFF", 19);
  corpus.rounds = 20000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
