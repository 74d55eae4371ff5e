// Fuzz target of the iAP2 link packet decoder, read as a stream the way the
// link's receive thread does (a packet taken whole, one byte dropped after
// 38, the rest waiting on 39). Every packet taken must lie inside the input
// and encode to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxIAP2Packet.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "iAP2 decoder: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every corrupt byte is an error line of the decoder; written out, they
  // would cost many times the decoding and fill the disk.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  DaxIAP2Packet* packet = new DaxIAP2Packet;
  size_t at = 0;
  while (at < size) {
    size_t consumed = 0;
    VelmoraError rc = packet->Decode(data + at, size - at, &consumed);
    if (rc == DAXERR_MORE_DATA) break;
    if (rc == DAXERR_CORRUPT) {
      ++at;
      continue;
    }
    Check(rc == DAX_OK, "unexpected result");
    Check(consumed >= 9 && consumed != 10 && consumed <= size - at, "consumed bytes outside the input");
    DaxArray<uint8_t> wire;
    Check(packet->Encode(&wire) == DAX_OK, "encode failed");
    Check(wire.length() == consumed && std::memcmp(wire.data(), data + at, consumed) == 0,
          "encoding differs from the bytes read");
    at += consumed;
  }
  packet->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\xFF\x5A\x00\x09\x0A\x0B\x40\x80\x55", 9);
  corpus.rounds = 20000;
  return corpus;
}
