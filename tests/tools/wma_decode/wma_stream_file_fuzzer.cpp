// Fuzz target: wma_decode's container reader (WmaStreamFile) on files from
// the input, RIFF/WAVE and ASF (seeds: short streams ffmpeg wrote). Every
// parse must return, and a parsed stream's packets must lie inside what
// was read: each packet is touched in full.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "wma_stream_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WmaStreamFile file;
  if (!file.Parse(data, size)) return 0;
  if (file.format_block().size() < 16) std::abort();
  // Read through a volatile, so that no read is left out.
  volatile uint32_t sum = 0;
  for (size_t i = 0; i < file.packet_count(); ++i) {
    const uint8_t* p = file.packet(i);
    for (uint32_t k = 0; k < file.block_align(); ++k) sum = sum + p[k];
    if (file.packet_time_ms(i) < 0) std::abort();
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x08\x09\x5D\x80\x82\xE7\xFF", 10);
  corpus.rounds = 500;
  return corpus;
}
