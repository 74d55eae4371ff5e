// Fuzz target of what the engine reads out of server responses: the
// "Set-Cookie" parser and the document scans (title, embedded frames). Any
// bytes must give a clean answer: a parsed cookie whose name is not empty
// and whose domain belongs to the answering host, a title without runs of
// white space, frames whose attributes are pieces of the input. A libFuzzer
// program in the fuzz flavour; otherwise the replay driver
// (tests/support/fuzz) mutates the seeds of its seed folder.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser/cookie_manager_impl.h"
#include "browser/document_scan.h"
#include "fuzz/fuzz_target.h"

namespace {

void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "%s for input of %zu bytes: %s\n", what, input.size(), input.c_str());
  std::abort();
}

void CheckOne(const std::string& input) {
  CefCookie cookie;
  if (CookieManagerImpl::ParseSetCookie(input, "http://www.example.com/dir/page", &cookie)) {
    if (cookie.name.length == 0) Fail("cookie without a name", input);
    const std::string domain = CefString(&cookie.domain).ToString();
    const bool own_host = domain == "www.example.com";
    const bool parent = domain == ".www.example.com" || domain == ".example.com";
    if (!own_host && !parent) {
      Fail("cookie for a foreign domain", input);
    }
    const std::string path = CefString(&cookie.path).ToString();
    if (path.empty() || path[0] != '/') Fail("cookie path not absolute", input);
  }

  const std::string title = document_scan::Title(input);
  if (title.find("  ") != std::string::npos || (!title.empty() && (title.front() == ' ' ||
                                                                  title.back() == ' '))) {
    Fail("title white space not collapsed", input);
  }
  for (const auto& frame : document_scan::EmbeddedFrames(input)) {
    if (input.find(frame.name) == std::string::npos || input.find(frame.src) == std::string::npos) {
      Fail("frame attribute not taken from the input", input);
    }
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckOne)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "=;. /\"'<>aZ\t\n\xc3\xa9\xff";
  corpus.rounds = 30000;
  return corpus;
}
