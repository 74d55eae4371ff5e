// Fuzz target of the byte-range text reader: any bytes are refused with 38
// or read into a normalised set whose text form reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "DaxByteRange.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dax::range::multi_byterange ranges;
  VelmoraError err = dax::range::deserialize(reinterpret_cast<const char*>(data), size, &ranges);
  if (err == DAXERR_CORRUPT) return 0;
  if (err != DAX_OK) {
    std::fprintf(stderr, "unexpected result %d\n", err);
    std::abort();
  }
  for (uint32_t i = 1; i < ranges.count(); ++i) {
    if (ranges.at(i).first <= ranges.at(i - 1).last + 1) {
      std::fprintf(stderr, "ranges not normalised\n");
      std::abort();
    }
  }
  DaxString text;
  dax::range::multi_byterange again;
  if (dax::range::serialize(ranges, &text) != DAX_OK ||
      dax::range::deserialize(text.c_str(), text.length(), &again) != DAX_OK || !(again == ranges)) {
    std::fprintf(stderr, "text form does not read back\n");
    std::abort();
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "0123456789-, \t9";
  corpus.rounds = 20000;
  return corpus;
}
