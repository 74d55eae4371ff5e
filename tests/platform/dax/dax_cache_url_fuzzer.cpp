// Fuzz target of the cache client's "cloudcache://" URL reader: a URL it
// takes becomes an http URL naming a numeric address, a port and a path
// starting with "/" without blank or control bytes; anything else is 30.
// Only the reading runs: nothing connects.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxCloudUrls.h"
#include "fuzz/fuzz_target.h"

namespace {

void FailCacheUrlCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckCacheUrl(const std::string& input) {
  if (input.find('\0') != std::string::npos) return;
  std::string http_url;
  DaxSocketAddress address;
  DaxString host, path;
  VelmoraError err = DaxReadCacheUrl(input.c_str(), &http_url, &address, &host, &path);
  if (err == DAXERR_NOT_CONNECTED) return;
  if (err != DAX_OK) FailCacheUrlCheck("neither read nor refused");
  if (input.compare(0, 13, "cloudcache://") != 0) FailCacheUrlCheck("another scheme was taken");
  if (http_url != "http://" + input.substr(13)) FailCacheUrlCheck("the http URL is not the cache URL's");
  if (address.port == 0) FailCacheUrlCheck("port 0");
  if (!memchr(address.host, '\0', sizeof(address.host)) || !address.host[0]) FailCacheUrlCheck("no address");
  for (const char* p = address.host; *p; ++p)
    if (!strchr("0123456789abcdefABCDEF.:%", *p)) FailCacheUrlCheck("the address is no literal");
  if (path.c_str()[0] != '/') FailCacheUrlCheck("the path does not start with /");
  for (const char* text : {host.c_str(), path.c_str()})
    for (const char* p = text; *p; ++p)
      if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) FailCacheUrlCheck("a blank or control byte got through");
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckCacheUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "cloudcache:/[]@?#%.:0123456789 \r\nlocalhost";
  corpus.rounds = 20000;
  return corpus;
}
