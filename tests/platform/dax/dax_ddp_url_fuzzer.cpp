// Fuzz target of the remote proxies' URL handling: remove_ddp splits a URL
// into the server's address and the path it opens, DecodeURL reads the
// address. An address taken is a dotted quad with a port 1 to 65535 or an
// absolute AF_UNIX path that fits sun_path and holds no zero byte, and its
// text form decodes again to the same address.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxSocket.h"
#include "DaxString.h"
#include "fuzz/fuzz_target.h"

namespace {

void FailUrl(const char* what, const std::string& input) {
  std::fprintf(stderr, "%s: %s\n", what, input.c_str());
  std::abort();
}

void CheckAddress(const char* text, const std::string& input) {
  DaxSockAddr address;
  if (DaxSocket::DecodeURL(text, &address) != DAX_OK) {
    if (address.family() != 0) FailUrl("a refused URL changed the address", input);
    return;
  }
  if (address.family() == DAX_SOCKET_FAMILY_INET) {
    if (address.port() == 0) FailUrl("port 0 taken", input);
  } else if (address.family() == DAX_SOCKET_FAMILY_LOCAL) {
    size_t length = strlen(address.path());
    if (address.path()[0] != '/' || length > kDaxSocketMaxPath) FailUrl("a bad local path taken", input);
  } else {
    FailUrl("an address without family", input);
  }
  // The text form is an address of its own: it decodes to the same one.
  DaxString again;
  if (address.toString(&again) != DAX_OK) FailUrl("no text form", input);
  std::string url = "ddp://";
  if (address.family() == DAX_SOCKET_FAMILY_LOCAL) {
    url += "unix:";
    for (const char* p = address.path(); *p; ++p) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(*p));
      url += escaped;
    }
  } else {
    url += again.c_str();
  }
  DaxSockAddr round;
  if (DaxSocket::DecodeURL(url.c_str(), &round) != DAX_OK) FailUrl("the text form does not decode", input);
  DaxString round_text;
  round.toString(&round_text);
  if (strcmp(round_text.c_str(), again.c_str()) != 0) FailUrl("the text form decodes to another address", input);
}

void CheckProxyUrl(const std::string& input) {
  if (input.find('\0') != std::string::npos) return;
  CheckAddress(input.c_str(), input);
  DaxString url;
  if (url.assign(input.c_str()) != DAX_OK) return;
  DaxString ddp;
  if (url.remove_ddp(&ddp) != DAX_OK) return;
  CheckAddress(ddp.c_str(), input);
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckProxyUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "ddpiapdevice:/?&=%2F%3A.0123456789unix:PATH";
  corpus.rounds = 20000;
  return corpus;
}
