// Fuzz target of the cache-info text: any text gives a record whose mode is
// 0, 1 or 2, a lifetime of 0 exactly when the mode is 0, and a text form
// that reads back to the same mode and lifetime.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CacheInfo.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckCacheInfoText(const std::string& text) {
  DaxCloudCommon::CacheInfo info;
  info.ReadFromString(text.c_str());
  if (info.mode > 2 || (info.mode == 0) != (info.lifetimeMinutes == 0)) {
    std::fprintf(stderr, "record {%u, %u} from the text\n", info.mode, info.lifetimeMinutes);
    std::abort();
  }
  DaxString written;
  if (info.WriteToString(&written) != DAX_OK) std::abort();
  DaxCloudCommon::CacheInfo again;
  again.ReadFromString(written.c_str());
  if (again.mode != info.mode || again.lifetimeMinutes != info.lifetimeMinutes ||
      (info.mode && again.prefetchLimit != info.prefetchLimit)) {
    std::fprintf(stderr, "text form %s does not read back\n", written.c_str());
    std::abort();
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckCacheInfoText)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "online,offline,0123456789-+ \tOX";
  corpus.rounds = 20000;
  return corpus;
}
