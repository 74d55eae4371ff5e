// Fuzz target of the iAP navigator's reading of artwork headers: the input
// is the image bytes of a metapool (any JPEG or PNG header, cut or
// malformed). A result of 0 must give an image with a width and a height.
// Seeds: dax_nav_image_fuzzer_seeds (ffmpeg's testsrc as JPEG and PNG, and
// headers cut short).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DaxImage.h"
#include "DaxLogEx.h"
#include "DaxNavIAP.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  VelmoraMediaType type{};
  if (DaxNavIAP::AnalyseImage(size ? data : nullptr, size, &type) == DAX_OK &&
      (type.major_type != DAX_MAJOR_TYPE_IMAGE || type.width == 0 || type.height == 0))
    abort();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x08\x0D\x11\x89\xC0\xC2\xC4\xD8\xD9\xDA\xDB\xE0\xFF" "IHDRPNG", 22);
  corpus.rounds = 400;
  return corpus;
}
