// Fuzz target: lossless subframes frame after frame (the header, the Rice
// residuals, raw PCM, the LMS cascade, the multichannel and fixed filters)
// and version-3 lossless tile channels, all bits from the input, over a
// stream geometry its first bytes choose. Every ending must be a result
// code, every fill position inside the frame; the sanitizers watch the
// filters' windows and the sample buffers.
#include "wma_ll_predict.h"
#include "wma_ll_subframe.h"
#include "wma_ll_tiles.h"
#include "wma_syntax_fuzz.h"

using namespace wma_syntax_fuzz;

namespace {

// Input: channels, bits, layout, frame size, flags, packet size, then the bits.
Stream LosslessStreamOf(const uint8_t* data) {
  Stream s;
  s.version = 3;
  s.channels = static_cast<uint16_t>(1 + data[0] % 6);
  s.frameSize = 32u << (data[3] % 5);
  s.maxSubframes = 1 << (data[2] % 3);
  s.lossless = 1;
  s.channelMask = (1u << s.channels) - 1;
  return s;
}

void Prepare(WmaDecoder* d, const Stream& s, const uint8_t* data) {
  WmaCore* core = d->core;
  uint16_t bits = (data[1] & 1) ? 24 : 16;
  core->bitsPerSample = bits;
  core->sampleMax = bits <= 16 ? 32767 : 8388607;
  core->sampleMin = -core->sampleMax - 1;
  core->llOptionLpc = data[4] & 1;
  core->upsampled = 0;
  Require(wma_core_alloc_lms_filters(core, d->channels) == 0);
  Require(wma_ll_alloc_mc_filter(core, &core->llMcFilter, 8) == 0);
  core->llMcFrame = static_cast<int32_t*>(wma_mem_zalloc_array(s.channels, sizeof(int32_t)));
  core->llMcFlags = static_cast<int32_t*>(wma_mem_zalloc_array(s.channels, sizeof(int32_t)));
  Require(core->llMcFrame && core->llMcFlags);
  d->llRunner = wma_ll_select_runner(core);
}

// Channel c cut into equal parts (1, 2 or 4, by its bits of data[2]).
void StartFrame(WmaDecoder* d, const Stream& s, const uint8_t* data) {
  for (uint32_t c = 0; c < s.channels; ++c) {
    WmaSubframeLayout& l = d->channels[c].geometry.layouts[0];
    int32_t parts = 1 << ((data[2] >> (2 + c % 3)) % 3);
    l.count = static_cast<int16_t>(parts);
    l.fillPos = 0;
    for (int i = 0; i < parts; ++i) l.entries[1 + i] = static_cast<int16_t>(s.frameSize / parts);
    d->channels[c].subframeIndex = 0;
  }
  d->llParse.subframeState = 0;
  d->llParse.headerState = 0;
}

void CheckFill(WmaDecoder* d, const Stream& s) {
  for (uint32_t c = 0; c < s.channels; ++c) {
    int16_t fill = d->channels[c].geometry.layouts[0].fillPos;
    Require(fill >= 0 && fill <= static_cast<int32_t>(s.frameSize));
  }
}

void FuzzSubframes(const uint8_t* data, size_t size) {
  Stream s = LosslessStreamOf(data);
  Decoder holder(s, 8);
  WmaDecoder* d = holder.get();
  d->core->reservoir = 0;
  wma_dec_init_bit_reader(&d->reader, d);
  Prepare(d, s, data);
  StartFrame(d, s, data);
  int subframes = 0;
  Feed(d, data, size, [&](WmaDecoder* dec) {
    for (;;) {
      int32_t r = wma_ll_decode_subframe(dec);
      CheckFill(dec, s);
      if (r != WMA_OK) return r;
      Require(dec->llParse.subframeState == WMA_LL_DONE);
      if (++subframes == 64) return r;
      if (dec->llParse.lastSubframe) {
        StartFrame(dec, s, data);
      } else {
        dec->llParse.subframeState = 0;
        dec->llParse.headerState = 0;
      }
    }
  });
}

// Tile channels of a lossy stream: the tile flags from the input, every
// channel read and rebuilt in turn.
void FuzzTiles(const uint8_t* data, size_t size) {
  Stream s = LosslessStreamOf(data);
  Decoder holder(s, 8);
  WmaDecoder* d = holder.get();
  d->core->reservoir = 0;
  d->core->lossless = 0;
  wma_dec_init_bit_reader(&d->reader, d);
  Prepare(d, s, data);
  WmaSyntaxState& t = d->syntax;
  uint8_t f = data[2];
  d->core->geometry.llSubframe = f & 1;
  t.llKeepLeft = (f >> 1) & 1;
  t.llSeekable = (f >> 2) & 1;
  t.llRaw = (f >> 3) & 1;
  t.llOptionLpc = d->core->llOptionLpc;
  t.llLpcOn = (f >> 4) & 1;
  t.llLpcOrder = static_cast<int16_t>(1 + data[3] % 32);
  t.llLpcShift = data[3] % 13;
  t.llLpcIntBits = 1 + data[0] % 8;
  t.llTileScale = 1 + data[1] % 256;
  t.llDeemphCoef = data[0] % 64;
  t.llConfigured = (f >> 5) & 1;
  d->core->upsampled = (f >> 6) & 1;
  d->core->ll.levelShift = data[4] >> 5;
  int32_t n = static_cast<int32_t>(s.frameSize) / (d->core->upsampled ? 2 : 1);
  for (uint32_t c = 0; c < s.channels; ++c) {
    d->channels[c].curSize = static_cast<int16_t>(n);
    d->channels[c].llFilterCount = static_cast<int16_t>(data[5] % 5);
    for (int k = 0; k < 4; ++k) {
      d->channels[c].llFilters[k].order = 8u << (k % 3);
      d->channels[c].llFilters[k].shift = static_cast<uint32_t>(k * 3);
      wma_ll_reset_filter(d->core, &d->channels[c].llFilters[k]);
    }
  }
  d->core->listedCount = static_cast<int16_t>(s.channels);
  uint32_t channel = 0;
  d->llParse.channelSub = 6;
  Feed(d, data, size, [&](WmaDecoder* dec) {
    while (channel < s.channels) {
      WmaChannel* ch = &dec->channels[dec->core->listedChannels[channel]];
      int32_t r = wma_ll_read_tile_channel(dec->core, dec, ch);
      if (r != WMA_OK) return r;
      r = wma_ll_rebuild_tile_channel(dec->core, dec, ch);
      Require(r == 0 || r == 1 || r == WMA_E_CORRUPT);
      if (r < 0) return r;
      dec->llParse = WmaLlParse();
      dec->llParse.channelSub = 6;
      ++channel;
    }
    return static_cast<int32_t>(WMA_OK);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kConfigBytes) return 0;
  if (data[4] & 0x10) FuzzTiles(data, size);
  else FuzzSubframes(data, size);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() { return SyntaxCorpus(); }
