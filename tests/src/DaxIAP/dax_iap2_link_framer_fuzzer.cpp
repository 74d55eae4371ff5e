// Fuzz target of the iAP2 link's receive framing: the input is fed to the
// framer in pieces whose sizes the input's first bytes choose, as a
// transport would deliver it; the framer's loop is the receive thread's
// (a packet taken whole, one byte dropped after 38). Every packet taken
// must encode back to well-formed bytes, and the accumulator must stay
// within one packet's worth plus the last piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxIAP2LinkFramer.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckIap2Framer(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "iAP2 framer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The link logs every refused packet and byte; written out, the lines
  // would cost many times the parsing.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 2) return 0;
  // Piece sizes cycle through the first two bytes (1..256 each).
  const size_t pieces[2] = {static_cast<size_t>(data[0]) + 1, static_cast<size_t>(data[1]) + 1};
  data += 2;
  size -= 2;
  DaxIAP2LinkFramer framer;
  size_t at = 0;
  int turn = 0;
  while (at < size) {
    size_t piece = pieces[turn++ & 1];
    if (piece > size - at) piece = size - at;
    CheckIap2Framer(framer.Append(data + at, piece) == DAX_OK, "append failed");
    at += piece;
    for (;;) {
      DaxIAP2Packet* packet = nullptr;
      size_t skipped = 0;
      VelmoraError rc = framer.Next(&packet, &skipped);
      if (rc == DAXERR_CORRUPT) {
        framer.DropOne();
        continue;
      }
      if (rc == DAXERR_MORE_DATA) break;
      CheckIap2Framer(rc == DAX_OK && packet, "unexpected result");
      DaxArray<uint8_t> wire;
      CheckIap2Framer(packet->Encode(&wire) == DAX_OK, "encode failed");
      CheckIap2Framer(wire.length() >= 9 && wire.length() != 10 && wire.data()[0] == 0xFF && wire.data()[1] == 0x5A,
                      "packet not well formed");
      packet->Release();
    }
    CheckIap2Framer(framer.Buffered() <= 65536 + 256, "accumulator grew past a packet and a piece");
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\xFF\x5A\x00\x09\x0A\x0B\x40\x80\x20\x10\x08", 11);
  corpus.rounds = 20000;
  return corpus;
}
