// Fuzz target of the cache client's "cloudcache://" URL reader: a URL it
// takes becomes an http URL naming a numeric address, a port and a path
// starting with "/" without blank or control bytes; anything else is 30.
// Only the reading runs: nothing connects.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxCloudUrls.h"
#include "decoded_url_checks.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckCacheUrl(const std::string& input) {
  if (input.find('\0') != std::string::npos) return;
  std::string http_url;
  DaxSocketAddress address;
  DaxString host, path;
  VelmoraError err = DaxReadCacheUrl(input.c_str(), &http_url, &address, &host, &path);
  if (err == DAXERR_NOT_CONNECTED) return;
  if (err != DAX_OK) FailDecodedUrlCheck("neither read nor refused");
  if (input.compare(0, 13, "cloudcache://") != 0) FailDecodedUrlCheck("another scheme was taken");
  if (http_url != "http://" + input.substr(13)) FailDecodedUrlCheck("the http URL is not the cache URL's");
  CheckDecodedUrl(address, host, path);
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckCacheUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "cloudcache:/[]@?#%.:0123456789 \r\nlocalhost";
  corpus.rounds = 20000;
  return corpus;
}
