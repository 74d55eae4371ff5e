// Fuzz target of the link's check of the device's SYN: a payload of any
// length against each proposal the flags allow (the input's first byte
// chooses them). The result is one of the four the check gives, and an
// accepted SYN leaves the link synchronised with sessions it proposed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxIAP2LinkNegotiation.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckIap2Syn(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "iAP2 SYN check: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The link logs every refused packet and byte; written out, the lines
  // would cost many times the parsing.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 1) return 0;
  const DaxIAP2LinkParams configured = {1, 5, 65535, 2000, 22, 30, 3};
  DaxIAP2LinkNegotiation negotiation;
  negotiation.Start(nullptr, configured, data[0] & 0x1F);
  // Up to three answers in a row, as a device renegotiating would send.
  for (int round = 0; round < 3; ++round) {
    bool restart = false;
    VelmoraError rc = negotiation.OnReceiveSYN(data + 1, size - 1, (data[0] & 0x80) == 0, &restart);
    CheckIap2Syn(rc == 0 || rc == 1 || rc == 11 || rc == 13, "unexpected result");
    if (rc == 0) {
      CheckIap2Syn(negotiation.Synchronised(), "accepted but not synchronised");
      CheckIap2Syn(negotiation.Host().sessions[0].id == 1, "control session missing");
      const DaxIAP2LinkParams& peer = negotiation.Peer().params;
      CheckIap2Syn(peer.max_outstanding_packets >= 1 && peer.max_outstanding_packets <= 127, "window outside 1..127");
      CheckIap2Syn(peer.max_packet_length >= 24, "packet length below 24");
      break;
    }
    CheckIap2Syn(negotiation.SynLength() >= 13 && negotiation.SynLength() <= 19, "SYN length");
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x05\x0A\x13\x14\x1E\x1F\x7F\x80\xFF", 13);
  corpus.rounds = 20000;
  return corpus;
}
