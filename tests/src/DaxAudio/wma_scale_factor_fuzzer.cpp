// Fuzz target: the scale factors of every version (Huffman deltas,
// version-3 run-level deltas) and the LPC codes.
#include "wma_scale_factors.h"
#include "wma_syntax_fuzz.h"

using namespace wma_syntax_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kConfigBytes) return 0;
  Decoder holder(StreamOf(data), 8);
  WmaDecoder* d = holder.get();
  d->core->reservoir = 0;
  // The Decoder constructor prepared the reader while reservoir was 1, so it is prepared again now
  // that the value is 0.
  wma_dec_init_bit_reader(&d->reader, d);
  InstallTables(d, data);
  for (uint32_t c = 0; c < d->core->channelCount; ++c) {
    WmaChannel& ch = d->channels[c];
    ch.coded = (data[5] >> (c % 8)) & 1;
    ch.subframeIndex = static_cast<int16_t>((data[2] >> c) & 1);
    ch.syntax.sfValid = (data[3] >> c) & 1;
    ch.geometry.layouts[0].newEnvelope = 1;
  }
  // Versions 1 and 2 take the LPC parser while bit 0 of encodeOptions is clear; version 3 takes
  // the scale factors whatever that bit holds.
  bool lpc = d->core->version != 3 && !(d->core->encodeOptions & 1);
  Feed(d, data, size, lpc ? wma_env_read_lpc : wma_sf_read_scale_factors);
  Require(d->syntax.sfChannel >= 0 && d->syntax.sfChannel <= d->core->listedCount);
  // InstallTables sets bandCount to at most 28 (1 + 27).
  Require(d->syntax.sfPosition >= 0 && d->syntax.sfPosition <= 28);
  Require(d->syntax.lpcIndex <= 10);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() { return SyntaxCorpus(); }
