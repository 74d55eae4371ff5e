// Fuzz target of the JSON reader and writer and of the UTF-8 conversion: any
// bytes must give either null or a tree that writes, reads back and writes
// again to the same text. Built as a libFuzzer target with clang
// (-DCEF_FUZZ_WITH_LIBFUZZER); otherwise as a program that replays the files
// it is given, or, without arguments, a fixed number of mutated seeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef CEF_FUZZ_WITH_LIBFUZZER
int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      CheckOne(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    return 0;
  }
  const std::vector<std::string> seeds = {
      R"({"cmd":"closed","params":{"engineId":"/x","reason":"crashed"}})",
      R"([{"cmd":"launch","params":{"url":"http://a/","engineId":3,},},])",
      R"({"data":{"id":"1","pageTitle":"T\u00e9\ud83d\ude97","scrollPositionX":"-5"}})",
      R"([1,-0,0.5,1e10,2147483648,-2147483649,true,false,null,"\"\\\/\b\f\n\r\t"])",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x97\"",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789.eE-+tfnul\xc3\xa9\xff\x80";
  std::mt19937 random(20261217);
  for (int round = 0; round < 30000; ++round) {
    std::string input = seeds[random() % seeds.size()];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      size_t at = random() % input.size();
      switch (random() % 4) {
        case 0: input[at] = alphabet[random() % alphabet.size()]; break;
        case 1: input.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 2: input.erase(at, 1 + random() % 3); break;
        default: input.insert(at, input.substr(at, random() % 8)); break;
      }
    }
    CheckOne(input);
  }
  for (const std::string& seed : seeds) CheckOne(seed);
  return 0;
}
#endif
