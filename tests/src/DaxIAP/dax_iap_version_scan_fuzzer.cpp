// Fuzz target of the version detector's byte scan, fed the way the
// detection thread feeds it: the input in chunks (their sizes taken from
// the input's first byte; with its bit 0x40 a probe goes out before every
// fourth chunk), until a reply is found. Whatever comes, the scan
// keeps at most one packet's worth of bytes (a 16-bit length, the header
// and the last chunk) and never reads outside what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxIAPVersionScan.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "version scan: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  DaxIAPVersionScan scan;
  for (size_t at = 1; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    int32_t version = 0;
    uint32_t probe = (data[0] & 0x40) ? static_cast<uint32_t>(1 + (at - 1) / (4 * chunk)) : 1;
    VelmoraError rc = scan.Feed(data + at, static_cast<uint32_t>(n), probe, &version);
    if (rc == DAX_OK) {
      Check(version == 1 || version == 2, "a version other than 1 or 2");
      break;
    }
    Check(rc == DAXERR_MORE_DATA, "unexpected result");
    Check(scan.Pending() <= 0x10000 + 16 + chunk, "kept more than one packet");
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\xFF\x55\x5A\x00\x02\x04\xEE\x10\x09", 9);
  corpus.rounds = 20000;
  return corpus;
}
