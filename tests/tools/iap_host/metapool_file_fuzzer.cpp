// Fuzz target of the identification-file reader: any bytes are read into a
// pool or refused with 11 and a reason; a pool read whole dumps into lines
// that read back into the same number of items.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "DaxDumpMetapool.h"
#include "fuzz/fuzz_target.h"
#include "metapool_file.h"

namespace {

class MetapoolFileFuzzLines : public IDaxTextStream {
 public:
  void WriteLine(const char* line) override { text += std::string(line) + "\n"; }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IDaxPool* pool = nullptr;
  if (DaxCreatePool(&pool) != DAX_OK) return 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string why;
  VelmoraError err = ReadMetapoolText(in, pool, &why);
  if (err != DAX_OK && (err != DAXERR_INVALID_ARG || why.empty())) {
    std::fprintf(stderr, "unexpected result %d (%s)\n", err, why.c_str());
    std::abort();
  }
  if (err == DAX_OK) {
    MetapoolFileFuzzLines dump;
    if (DaxDumpMetapool(pool, &dump) != DAX_OK) std::abort();
    IDaxPool* again = nullptr;
    if (DaxCreatePool(&again) != DAX_OK) std::abort();
    std::istringstream lines(dump.text);
    std::string again_why;
    // Only what the dump cut short may fail to read back.
    if (ReadMetapoolText(lines, again, &again_why) == DAX_OK) {
      uint32_t a = 0, b = 0;
      pool->GetItemCount(&a);
      again->GetItemCount(&b);
      if (a != b) {
        std::fprintf(stderr, "%u items read, %u after the dump\n", a, b);
        std::abort();
      }
    } else if (again_why.find("cut short") == std::string::npos) {
      std::fprintf(stderr, "the dump does not read back: %s\n", again_why.c_str());
      std::abort();
    }
    again->Release();
  }
  pool->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "KEY[0]= \"\\x1<>bytes,object0xF9\n#:.";
  corpus.rounds = 20000;
  return corpus;
}
