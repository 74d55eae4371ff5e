// Fuzz target of what the engine reads out of server responses: the
// "Set-Cookie" parser and the document scans (title, embedded frames). Any
// bytes must give a clean answer: a parsed cookie whose name is not empty
// and whose domain belongs to the answering host, a title without runs of
// white space, frames whose attributes are pieces of the input. Built as a
// libFuzzer target with clang (-DCEF_FUZZ_WITH_LIBFUZZER); otherwise as a
// program that replays the files it is given, or, without arguments, a
// fixed number of mutated seeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "browser/cookie_manager_impl.h"
#include "browser/document_scan.h"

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
      "session=abc; Path=/; Domain=.example.com; Secure; HttpOnly",
      "theme=dark; domain=example.com; path=/dir",
      "x=1; Domain=evil.test",
      "y=2; Domain=com",
      "<html><head><TITLE>  A \t Page </title></head><iframe name=\"a\" src='/b'>"
      "<IFRAME SRC=/c NAME=d></iframe></html>",
      "<title>unterminated<iframe name=",
  };
  const std::string alphabet = "=;. /\"'<>aZ\t\n\xc3\xa9\xff";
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
