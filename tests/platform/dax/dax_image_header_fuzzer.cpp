// Fuzz target of the artwork headers: any bytes are recognised as a JPEG or
// PNG file or not; an analysis either fills an image type with a width and
// a height or refuses with 38 and leaves the type as it was, and reads
// nothing beyond the bytes lent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxImage.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that AddressSanitizer sees any
  // read past its end.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  for (int jpeg = 0; jpeg < 2; ++jpeg) {
    VelmoraMediaType type{};
    type.sample_rate = 7;
    DaxFileMemory file(p, bytes.size());
    VelmoraError err = jpeg ? DaxAnalyseJPEG(&file, &type) : DaxAnalysePNG(&file, &type);
    if (err == DAX_OK) {
      bool detected = jpeg ? DaxDetectJPG(p, bytes.size()) : DaxDetectPNG(p, bytes.size());
      if (!detected || type.major_type != DAX_MAJOR_TYPE_IMAGE || type.width == 0 || type.height == 0 ||
          type.sample_rate != 0) {
        std::fprintf(stderr, "an accepted header without its image type\n");
        std::abort();
      }
    } else if (err != DAXERR_CORRUPT || type.sample_rate != 7 || type.width != 0) {
      std::fprintf(stderr, "a refusal %d that changed the type\n", err);
      std::abort();
    }
    if (file.Position() > file.Size()) std::abort();
    file.GiveBack();
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  // Marker and chunk bytes, lengths and signature pieces.
  static const char kBytes[] = "\xFF\xD8\xC0\xDA\xD9\xE0\x00\x01\x02\x08\x89PNG\r\n\x1a\nIHDR";
  corpus.alphabet = std::string(kBytes, sizeof(kBytes) - 1);
  corpus.rounds = 20000;
  return corpus;
}
