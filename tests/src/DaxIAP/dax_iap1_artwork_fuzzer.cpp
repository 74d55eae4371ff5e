// Fuzz target of the iAP1 artwork encoder: the input is the artwork as the
// device sends it (random headers and rows). A result of 0 must leave a
// PNG in the bytes; data that are no image answer 38 and leave the bytes
// as they came. Seeds: dax_iap1_artwork_fuzzer_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxIAP1Artwork.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size > 0x100000) return 0;
  DaxArray<uint8_t> bytes;
  if (size && bytes.append(data, static_cast<uint32_t>(size)) != DAX_OK) return 0;
  VelmoraError err = IAP1EncodeArtwork(nullptr, &bytes);
  if (err == DAX_OK && (bytes.length() < 8 || memcmp(bytes.data() + 1, "PNG", 3) != 0)) abort();
  if (err != DAX_OK && err != DAXERR_CORRUPT && err != DAXERR_OUT_OF_MEMORY) abort();
  if (err != DAX_OK && (bytes.length() != size || (size && memcmp(bytes.data(), data, size) != 0))) abort();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x10\x1F\x64\x80\xC7\xE0\xFF", 12);
  corpus.rounds = 200;
  return corpus;
}
