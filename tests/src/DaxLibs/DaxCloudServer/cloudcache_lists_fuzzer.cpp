// Fuzz target of the cache server's four request-list readers: the first
// byte picks the reader, the rest is the Request text. Each answers one of
// its codes, and what it reads keeps the reader's promises.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxCloudCacheServerLists.h"
#include "fuzz/fuzz_target.h"

namespace {

// Ends the process instead of returning, so a broken promise counts as a crash of the run and the
// message on stderr says which reader broke it.
void FailListCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckRequestList(const std::string& input) {
  // An empty input has no byte to pick a reader with.
  if (input.empty()) return;
  DaxString text;
  // Skips the picking byte. The text is read as a C string, so it stops at the first zero byte,
  // and a one-byte input gives the empty text.
  if (text.assign(input.c_str() + 1)) return;
  VelmoraError err;
  // The cast keeps bytes above 127 positive: 0xFF gives 255 % 4 = 3, where a signed char would
  // give -1. For example '<' (60) picks 0 and '-' (45) picks 1.
  switch (static_cast<unsigned char>(input[0]) % 4) {
    case 0: {
      DaxArray<cloudcache_lists::TrackRequestRecord> items;
      err = cloudcache_lists::ParseTrackRequestList(text, &items);
      if (err != DAX_OK && err != DAXERR_OUT_OF_MEMORY) FailListCheck("track list: unexpected error");
      break;
    }
    case 1: {
      DaxArray<ResourceRequest> records;
      err = cloudcache_lists::ParseResourceRequestList(text, &records);
      if (err == DAX_OK) {
        // A range of one position, first equal to last, is accepted.
        for (uint32_t i = 0; i < records.length(); ++i)
          if (records[i].Range.first > records[i].Range.last) FailListCheck("request list: a reversed range");
      } else if (records.length()) {
        FailListCheck("request list: records after a failure");
      }
      break;
    }
    case 2: {
      cloudcache_lists::ResourceIdSet ids;
      err = cloudcache_lists::ParseResourceIdList(text, &ids);
      if (err != DAX_OK && !ids.empty()) FailListCheck("id list: ids after a failure");
      break;
    }
    default: {
      ResourceItemMap map;
      err = cloudcache_lists::ParseResourceUrlList(text, &map);
      if (err != DAX_OK && !map.empty()) FailListCheck("URL list: entries after a failure");
      // Runs after a failure too, when the check above has already made sure that the map is
      // empty. The walk stops at a null node as well as at end().
      for (ResourceItemMap::Node* n = map.begin(); n && n != map.end(); n = ResourceItemMap::Next(n))
        if (n->value->ResourceID.empty() || n->value->RemoteURL.empty()) FailListCheck("URL list: an empty value");
    }
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckRequestList)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "<>/&;-,0123456789itemlistResourceIDRange";
  corpus.rounds = 20000;
  return corpus;
}
