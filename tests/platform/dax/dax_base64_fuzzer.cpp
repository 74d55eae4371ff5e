// Fuzz target of DaxString's base64 coder: any text either decodes to bytes
// that encode back to the same text without its blanks, or is refused with
// 38; any bytes encode to a text that decodes back to them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxCharArray.h"
#include "DaxString.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckBase64(const std::string& input) {
  DaxCharArray bytes;
  VelmoraError err = DaxString::base64_decode(input.data(), input.size(), &bytes);
  if (err != DAX_OK && err != DAXERR_CORRUPT) std::abort();
  if (err == DAX_OK) {
    DaxString text;
    if (DaxString::base64_encode(bytes.data(), bytes.length(), &text) != DAX_OK) std::abort();
    std::string compact;
    for (char c : input)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    if (compact != text.c_str()) {
      std::fprintf(stderr, "decoded text does not encode back\n");
      std::abort();
    }
  }
  DaxString encoded;
  if (DaxString::base64_encode(input.data(), input.size(), &encoded) != DAX_OK) std::abort();
  DaxCharArray round;
  if (DaxString::base64_decode(encoded.c_str(), encoded.length(), &round) != DAX_OK ||
      std::string(round.data() ? round.data() : "", round.length()) != input) {
    std::fprintf(stderr, "bytes do not survive a round trip\n");
    std::abort();
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckBase64)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "AZaz09+/= \n\x01";
  corpus.rounds = 20000;
  return corpus;
}
