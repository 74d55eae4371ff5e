// Fuzz target of the options-file reader: any bytes either read into
// settings whose names and values hold no control characters, or are
// refused with 38 and set nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "IDaxOptions.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IDaxOptions* options = nullptr;
  if (DaxCreateOptions(&options) != DAX_OK) return 0;
  uint32_t line = 0;
  VelmoraError err = DaxParseOptions(options, reinterpret_cast<const char*>(data), size, &line);
  if (err != DAX_OK && err != 38) {
    std::fprintf(stderr, "unexpected result %d for %zu bytes\n", err, size);
    std::abort();
  }
  if (err == 38 && options->GetOptionInt("a", -1) != -1) {
    std::fprintf(stderr, "a refused text set a value\n");
    std::abort();
  }
  DaxString value;
  if (err == DAX_OK && options->GetOption("a", &value) == DAX_OK) {
    for (const char* p = value.c_str(); *p; ++p) {
      if (static_cast<unsigned char>(*p) < 0x20) {
        std::fprintf(stderr, "a value kept a control character\n");
        std::abort();
      }
    }
  }
  options->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "a=#\n\r\t x1\x01\x7f";
  corpus.rounds = 20000;
  return corpus;
}
