// Fuzz target of a track provider's answer to RequestNextTrack: the body is
// read as the queue reads it (the SOAP reader, then the five values and the
// cache-info). Whatever it holds, the result is one of the reader's, the
// outputs are only set on the way to success, and the provider's prefetch
// limit can only go down.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxCloudCacheProviderClient.h"
#include "fuzz/fuzz_target.h"

namespace {

void FailReplyCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckProviderReply(const std::string& input) {
  DaxStreamArray response(1048576);
  if (response.Write(input.data(), static_cast<uint32_t>(input.size())) || response.Write("", 1)) return;
  ProviderRequestState provider;
  provider.prefetchLimit = 5;
  provider.cachedCount = 1;
  HeldTrack next;
  DaxString url;
  uint32_t scanned = 0;
  VelmoraError err = ReadNextTrackReply(response, &provider, &next, &url, &scanned);
  if (err != DAX_OK && err != DAXERR_INVALID_REQUEST && err != DAXERR_CORRUPT && err != DAXERR_NOT_FOUND &&
      err != DAXERR_OUT_OF_MEMORY)
    FailReplyCheck("unexpected result");
  if (provider.prefetchLimit > 5) FailReplyCheck("the prefetch limit went up");
  if (err == DAX_OK && provider.prefetchLimit < 5 && provider.prefetchLimit >= 4)
    FailReplyCheck("a limit of 4 or more tracks still allowed was taken");
  if ((err == DAXERR_CORRUPT || err == DAXERR_NOT_FOUND) && (!next.cursor.empty() || !url.empty() || scanned))
    FailReplyCheck("an unreadable reply set outputs");
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckProviderReply)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "<>/&;:\"=,-19 uxmlns!DOCTYPE";
  corpus.rounds = 20000;
  return corpus;
}
