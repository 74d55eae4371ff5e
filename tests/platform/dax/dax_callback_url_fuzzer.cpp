// Fuzz target of the HTTP client's URL decoding, which every provider's
// callback URL goes through: a URL it takes names a numeric address, a port
// and a path starting with "/" that holds no blank or control byte, so
// nothing of it can start another header line or reach a resolver.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxHTTPConnectionTracker.h"
#include "fuzz/fuzz_target.h"

namespace {

void FailUrlCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckCallbackUrl(const std::string& input) {
  if (input.find('\0') != std::string::npos) return;
  DaxSocketAddress address;
  DaxString host, path;
  if (DaxHTTPConnectionTracker::DecodeURL(input.c_str(), &address, &host, &path) != DAX_OK) return;
  if (strncasecmp(input.c_str(), "http://", 7) != 0) FailUrlCheck("another scheme was taken");
  if (address.port == 0) FailUrlCheck("port 0");
  if (!memchr(address.host, '\0', sizeof(address.host)) || !address.host[0]) FailUrlCheck("no address");
  for (const char* p = address.host; *p; ++p)
    if (!strchr("0123456789abcdefABCDEF.:%", *p)) FailUrlCheck("the address is no literal");
  if (path.c_str()[0] != '/') FailUrlCheck("the path does not start with /");
  for (const char* text : {host.c_str(), path.c_str()})
    for (const char* p = text; *p; ++p)
      if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) FailUrlCheck("a blank or control byte got through");
  if (strchr(host.c_str(), '@')) FailUrlCheck("user information got through");
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckCallbackUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "http:/[]@?#%.:0123456789 \r\nlocalhost";
  corpus.rounds = 20000;
  return corpus;
}
