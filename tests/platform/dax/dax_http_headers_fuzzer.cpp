// Fuzz target of the header readers of the HTTP and GENA stand-in: the first
// byte picks the reader (Range with a size, CALLBACK, TIMEOUT, SID), the rest
// is the header value. Each answer stays inside what the reader promises.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxGenaHeaders.h"
#include "DaxHttpRange.h"
#include "fuzz/fuzz_target.h"

namespace {

void FailHeaderCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckHeader(const std::string& input) {
  if (input.empty()) return;
  std::string value = input.substr(1);
  switch (static_cast<unsigned char>(input[0]) % 4) {
    case 0: {
      for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 40}) {
        DaxHttpRangeAnswer a = DaxHttpParseRange(value, size);
        if (a.kind == DaxHttpRangeAnswer::kPartial && (a.first > a.last || a.last >= size))
          FailHeaderCheck("a partial answer outside the body");
      }
      break;
    }
    case 1: {
      std::vector<std::string> urls;
      bool ok = DaxGenaParseCallback(value, &urls);
      if (ok == urls.empty() || urls.size() > kDaxGenaMaxCallbacks) FailHeaderCheck("callback list and result disagree");
      for (const auto& url : urls)
        if (url.compare(0, 7, "http://") != 0 || url.size() >= 1024) FailHeaderCheck("a callback that is not http");
      break;
    }
    case 2: {
      uint32_t seconds = DaxGenaParseTimeout(value);
      if (seconds < 1 || seconds > kDaxGenaMaxTimeoutSeconds) FailHeaderCheck("a time-out out of range");
      break;
    }
    default:
      if (DaxGenaIsSid(value) && value.size() != 41) FailHeaderCheck("a SID of the wrong length");
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckHeader)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "0123456789-=,<>:/ bytesSecond-infinitehttp";
  corpus.rounds = 20000;
  return corpus;
}
