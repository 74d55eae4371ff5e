// Fuzz target of the JSON reader and writer and of the UTF-8 conversion: any
// bytes must give either null or a tree that writes, reads back and writes
// again to the same text. A libFuzzer program in the fuzz flavour; otherwise
// the replay driver (tests/support/fuzz) mutates the seeds of its seed folder.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "include/cef_parser.h"

namespace {

void Fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "%s for input of %zu bytes: %s\n", what, input.size(), input.c_str());
  std::abort();
}

void CheckOne(const std::string& input) {
  CefString text;
  if (text.FromString(input) && text.ToString() != input) Fail("UTF-8 round trip differs", input);

  const cef_json_parser_options_t options[] = {JSON_PARSER_RFC, JSON_PARSER_ALLOW_TRAILING_COMMAS};
  for (cef_json_parser_options_t option : options) {
    CefRefPtr<CefValue> value = CefParseJSON(text, option);
    if (!value) continue;
    CefString written = CefWriteJSON(value, JSON_WRITER_DEFAULT);
    if (written.empty()) Fail("parsed value does not write", input);
    CefRefPtr<CefValue> again = CefParseJSON(written, JSON_PARSER_RFC);
    if (!again) Fail("written text does not parse", input);
    if (CefWriteJSON(again, JSON_WRITER_DEFAULT) != written) Fail("second write differs", input);
    if (!again->IsEqual(value)) Fail("read back value differs", input);
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckOne)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = "{}[],:\"\\ 0123456789.eE-+tfnul\xc3\xa9\xff\x80";
  corpus.rounds = 30000;
  return corpus;
}
