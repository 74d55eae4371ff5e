// Fuzz target: the frame header (layout, mix matrix, DRC code, trims) on
// random bits for a crafted stream geometry.
#include "wma_frame_header.h"
#include "wma_syntax_fuzz.h"

using namespace wma_syntax_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kConfigBytes) return 0;
  Decoder holder(StreamOf(data), 8);
  WmaDecoder* d = holder.get();
  d->core->reservoir = 0;
  wma_dec_init_bit_reader(&d->reader, d);
  InstallTables(d, data);
  // Frames one after another while the bits last.
  d->syntax.frameHeaderState = 2;
  int frames = 0;
  Feed(d, data, size, [&frames](WmaDecoder* dec) {
    for (;;) {
      int32_t r = wma_hdr_read_frame_header(dec);
      CheckLayouts(dec);
      if (r != WMA_OK) return r;
      Require(dec->syntax.frameHeaderState == 0);
      if (++frames == 8) return r;
      wma_hdr_reset_subframe_layout(dec, 0);
      dec->syntax.frameHeaderState = 1;
    }
  });
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() { return SyntaxCorpus(); }
