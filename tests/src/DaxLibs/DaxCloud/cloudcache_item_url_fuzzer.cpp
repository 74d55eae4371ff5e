// Fuzz target of the cache item read from a URL's query: any URL gives an
// item (or 12), whose expiry follows its access time and lifetime.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CacheItem.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckItemFromUrl(const std::string& text) {
  DaxString url;
  if (url.assign(text.c_str()) != DAX_OK) return;
  CacheItem item;
  VelmoraError err = item.InitFromUrl(url);
  if (err == DAXERR_OUT_OF_MEMORY) return;
  if (err != DAX_OK) {
    std::fprintf(stderr, "unexpected result %d\n", err);
    std::abort();
  }
  if (item.expires != item.atime + static_cast<uint32_t>(60u * item.cacheInfo.lifetimeMinutes)) std::abort();
  DaxString query;
  if (item.FormatCacheUidQuery(&query) != DAX_OK || query.cmpn("?cache_uid=", 11) != 0) std::abort();
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckItemFromUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "?&=%2C%3F cacheuid cacheinfo remoteurl online,5 ??";
  corpus.rounds = 20000;
  return corpus;
}
