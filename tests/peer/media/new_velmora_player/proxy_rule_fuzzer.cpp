// Fuzz target of the proxy decision: any text as a URL, as a bypass list and
// as the URL under test must give a definite answer without throwing, and an
// answer that is either null or the configured proxy text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zunder/qd_log.h>

#include "fuzz/fuzz_target.h"
#include "proxy_bypass_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A skipped bypass entry logs a line: the records are still built, only
  // not written.
  static const bool quiet = (qd_log_set_threshold(1000), true);
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first newline splits the input into a bypass list and a URL.
  const size_t split = input.find('\n');
  const std::string list = input.substr(0, split);
  const std::string url = split == std::string::npos ? input : input.substr(split + 1);

  peer::media::URL parsed(url);
  for (char c : parsed.scheme + parsed.host) {
    if (c >= 'A' && c <= 'Z') std::abort();  // both are lower-cased
  }
  peer::media::BypassRule rule(list);
  for (const peer::media::URL& entry : rule.entries()) {
    if (!entry.parsed) std::abort();
    peer::media::BypassRule::match(entry, parsed);
  }
  peer::media::ProxySelection selection("http://proxy:3128", list);
  const char* answer = selection.proxy_server(url);
  if (answer != nullptr && std::string(answer) != "http://proxy:3128") std::abort();
  if (answer == nullptr && !parsed.parsed) std::abort();  // never a silent bypass
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = ":/?@[]*;.-+ 0123456789\nabcAB\xff";
  corpus.rounds = 30000;
  return corpus;
}
