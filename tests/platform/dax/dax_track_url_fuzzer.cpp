// Fuzz target of the player's track URL reader: any text is read into
// values or refused with 11, and values read come back the same from a URL
// written with every one of them escaped (so the cache gets what the
// provider put in, whatever bytes it holds).
#include <Poco/URI.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "DaxCloudUrls.h"
#include "fuzz/fuzz_target.h"

namespace {

void FailTrackUrlCheck(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckTrackUrl(const std::string& input) {
  if (input.find('\0') != std::string::npos) return;
  std::map<std::string, std::string> values;
  VelmoraError err = DaxReadTrackUrl(input.c_str(), &values);
  if (err == DAXERR_INVALID_ARG) {
    if (!values.empty()) FailTrackUrlCheck("a refused URL left values");
    return;
  }
  if (err != DAX_OK) FailTrackUrlCheck("neither read nor refused");
  std::string rebuilt = "cloudtrack://play?";
  bool first = true;
  for (const auto& value : values) {
    if (value.first.empty()) return;  // a query of "=v" has no name to write back
    if (!first) rebuilt += '&';
    first = false;
    Poco::URI::encode(value.first, "?#&=+;/%", rebuilt);
    rebuilt += '=';
    Poco::URI::encode(value.second, "?#&=+;/%", rebuilt);
  }
  std::map<std::string, std::string> again;
  if (DaxReadTrackUrl(rebuilt.c_str(), &again) != DAX_OK) FailTrackUrlCheck("the written URL was refused");
  if (again != values) FailTrackUrlCheck("the written URL read back differently");
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckTrackUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "cloudtrack://play?&=+%#;/ 0123456789abcdefABCDEF\r\n\x7f\xc3";
  corpus.rounds = 20000;
  return corpus;
}
