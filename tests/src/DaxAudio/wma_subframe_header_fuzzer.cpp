// Fuzz target: the subframe header of every version, tile after tile, over
// layouts the input chooses (equal subframes per channel).
#include "wma_subframe_header.h"
#include "wma_syntax_fuzz.h"

using namespace wma_syntax_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kConfigBytes) return 0;
  Stream stream = StreamOf(data);
  Decoder holder(stream, 8);
  WmaDecoder* d = holder.get();
  d->core->reservoir = 0;
  wma_dec_init_bit_reader(&d->reader, d);
  InstallTables(d, data);
  static uint8_t payload[64];
  d->syntax.payload = payload;
  d->syntax.payloadCapacity = sizeof(payload);
  for (uint32_t c = 0; c < stream.channels; ++c) {
    WmaSubframeLayout& l = d->channels[c].geometry.layouts[0];
    // The remainder is 0 to 2, so a channel asks for 1, 2 or 4 parts, then cut to the stream's
    // maximum.
    int32_t parts = 1 << ((data[5] >> (c % 4)) % 3);
    if (parts > stream.maxSubframes) parts = stream.maxSubframes;
    l.count = static_cast<int16_t>(stream.version == 3 ? parts : 1);
    l.entries[0] = static_cast<int16_t>(stream.frameSize);
    for (int i = 0; i < l.count; ++i) l.entries[1 + i] = static_cast<int16_t>(stream.frameSize / l.count);
    d->channels[c].syntax.rlSet = -1;
  }
  d->syntax.subframeHeaderState = 0;
  // Counted outside the parser callback, since Feed calls it again for each packet.
  int tiles = 0;
  Feed(d, data, size, [&tiles, &stream](WmaDecoder* dec) {
    for (;;) {
      int32_t r = wma_sub_read_header(dec);
      // On WMA_E_NEED_INPUT the header state is not reset here, so the next packet continues the
      // same header.
      if (r != WMA_OK) return r;
      Require(dec->syntax.subframeHeaderState == 10);
      Require(dec->core->listedCount >= 1 && dec->core->listedCount <= static_cast<int16_t>(stream.channels));
      for (int16_t i = 0; i < dec->core->listedCount; ++i) ++dec->channels[dec->core->listedChannels[i]].subframeIndex;
      // Every finished header advances at least one listed channel. The tile limit, 8 channels
      // times WMA_MAX_SUBFRAMES, ends the loop even if lastTile never comes.
      if (dec->syntax.lastTile || ++tiles == 8 * WMA_MAX_SUBFRAMES) return r;
      // State 10 marks a finished header; going back to 0 starts the next one.
      dec->syntax.subframeHeaderState = 0;
    }
  });
  CheckLayouts(d);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() { return SyntaxCorpus(); }
