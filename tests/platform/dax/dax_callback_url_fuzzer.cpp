// Fuzz target of the HTTP client's URL decoding, which every provider's
// callback URL goes through: a URL it takes names a numeric address, a port
// and a path starting with "/" that holds no blank or control byte, so
// nothing of it can start another header line or reach a resolver.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxHTTPConnectionTracker.h"
#include "decoded_url_checks.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckCallbackUrl(const std::string& input) {
  if (input.find('\0') != std::string::npos) return;
  DaxSocketAddress address;
  DaxString host, path;
  if (DaxHTTPConnectionTracker::DecodeURL(input.c_str(), &address, &host, &path) != DAX_OK) return;
  if (strncasecmp(input.c_str(), "http://", 7) != 0) FailDecodedUrlCheck("another scheme was taken");
  CheckDecodedUrl(address, host, path);
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckCallbackUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "http:/[]@?#%.:0123456789 \r\nlocalhost";
  corpus.rounds = 20000;
  return corpus;
}
