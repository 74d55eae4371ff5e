/*
 * Reads a tile's scale factors, or its ten envelope codes, from the bit stream into the syntax
 * records of the listed channels. In version 3 a header comes first and leads either to whole
 * Huffman-coded factors or to run-level deltas on the saved ones; Finish then records the result
 * for later tiles. The channel, band and code indices live in the decoder's syntax record, so a
 * call that ran short of input is repeated and goes on where it stopped. Both channel loops count
 * with sfChannel and leave it at the list's end, so it must be 0 again before the next tile.
 */
#include "wma_scale_factors.h"

#include <string.h>

#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_geometry.h"
#include "wma_huffman.h"
#include "wma_result.h"
#include "wma_syntax_state.h"

namespace {

const int32_t kNoChange = 60;  // the scale-factor codes' symbol of a zero difference

// Limits the core's band count to 0 to 28, which bounds the writes to the scale-factor arrays.
int32_t Bands(const WmaCore* core) {
  return core->bandCount < 0 ? 0 : core->bandCount > 28 ? 28 : core->bandCount;
}

inline WmaSubframeLayout& EnvelopeLayout(WmaChannel* ch) { return ch->geometry.layouts[0]; }

// Decodes one code and consumes it together with extra bits after it, all or
// nothing: *length is the code's length.
int32_t DecodeWith(WmaBitReader* r, const WmaHuffTable* table, uint32_t extra, uint32_t* symbol, uint32_t* extraBits) {
  uint32_t length = 0, value = 0;
  // The decode reports the code's length without consuming it; the bits go with the skip below,
  // once the extra bits are known to be there too.
  int32_t result = wma_huff_decode(table, r, &length, &value, nullptr);
  if (result < 0) return result;
  if (extra) {
    result = wma_bits_ensure(r, length + extra);
    if (result < 0) return result;
  }
  result = wma_bits_skip(r, length);
  if (result < 0) return result;
  if (extra) {
    result = wma_bits_get(r, extra, extraBits);
    if (result < 0) return result;
  }
  *symbol = value;
  return WMA_OK;
}

// Closes a channel's new set of factors. Band 0 seeds the maximum, so a set of negative factors
// keeps a negative one: -3, -1, -7 gives -1. Setting sfValid makes the next version-3 header with
// a new envelope take the saved factors and deltas instead of a whole set.
void Finish(WmaDecoder* d, WmaChannel* ch, int32_t bands) {
  int32_t largest = 0;
  for (int32_t b = 0; b < bands; ++b)
    if (b == 0 || ch->syntax.scaleFactors[b] > largest) largest = ch->syntax.scaleFactors[b];
  ch->maxScaleFactor = largest;
  ch->syntax.sfValid = 1;
  if (d->core->version == 3) {
    // Kept for the next tiles, mapped to their sizes by the coded flags.
    memcpy(ch->syntax.savedScaleFactors, ch->syntax.scaleFactors, sizeof(ch->syntax.scaleFactors));
    ch->syntax.sfSize = ch->geometry.codedSize ? ch->geometry.codedSize : ch->curSize;
    ch->syntax.sfBandCount = bands;
  }
}

// Huffman-coded scale factors from the loop's band on.
int32_t ReadHuffman(WmaDecoder* d, WmaChannel* ch, int32_t bands) {
  WmaSyntaxState& s = d->syntax;
  WmaCore* core = d->core;
  const WmaHuffTable* table = core->version == 3 ? s.sfCodeV3 : s.sfCodeV12;
  if (!table) return WMA_E_UNSUPPORTED;
  int32_t* sf = ch->syntax.scaleFactors;
  int32_t result;
  // Version 1 sends band 0 as a plain 5-bit value plus 10, so 10 to 41. Moving sfBand to 1 keeps a
  // repeated call from reading it again.
  if (core->version == 1 && s.sfBand == 0) {
    uint32_t v = 0;
    result = wma_bits_get(&d->reader, 5, &v);
    if (result < 0) return result;
    sf[0] = static_cast<int32_t>(v) + 10;
    s.sfBand = 1;
  }
  while (s.sfBand < bands) {
    uint32_t symbol = 0;
    result = DecodeWith(&d->reader, table, 0, &symbol, nullptr);
    if (result < 0) return result;
    // Symbol 60 is no change, 57 is -3 and 62 is +2; from band 1 on the difference is added to the
    // band below.
    int32_t diff = static_cast<int32_t>(symbol) - kNoChange;
    if (s.sfBand == 0) {
      // The version-3 start value shrinks with the step: 45 for step 1, 22 for step 2, 11 for step
      // 4. A step not yet set counts as 1, which also keeps the division defined.
      int32_t step = ch->syntax.sfStep > 0 ? ch->syntax.sfStep : 1;
      sf[0] = core->version == 2 ? diff + 36 : 45 / step + diff;
    } else {
      sf[s.sfBand] = sf[s.sfBand - 1] + diff;
    }
    ++s.sfBand;
  }
  return WMA_OK;
}

}  // namespace

int32_t wma_sf_read_header_v3(WmaDecoder* d, WmaChannel* ch) {
  WmaSyntaxState& s = d->syntax;
  // Three bits are the longest header, one flag and two step bits. Having them before the first
  // read means a shortage cannot split the header.
  int32_t result = wma_bits_ensure(&d->reader, 3);
  if (result < 0) return result;
  uint32_t flag = 1, q = 0;
  // The first subframe has no flag bit: flag stays 1 and a new envelope is implied.
  bool firstSubframe = ch->subframeIndex == 0 && !d->core->geometry.llSubframe;
  if (!firstSubframe) {
    result = wma_bits_get(&d->reader, 1, &flag);
    if (result < 0) return result;
  }
  if (flag) {
    // Without stored factors two bits give a step of 1 to 4. With them the step stays as it was,
    // and the saved factors become the base to which the deltas are added.
    if (!ch->syntax.sfValid) {
      result = wma_bits_get(&d->reader, 2, &q);
      if (result < 0) return result;
      ch->syntax.sfStep = static_cast<int32_t>(q) + 1;
    } else {
      memcpy(ch->syntax.scaleFactors, ch->syntax.savedScaleFactors, sizeof(ch->syntax.scaleFactors));
      s.sfPosition = 0;
      s.sfEscape = 0;
    }
  }
  EnvelopeLayout(ch).newEnvelope = static_cast<uint8_t>(flag);
  ch->syntax.sfHeaderDone = 1;
  return WMA_OK;
}

int32_t wma_sf_read_rl_symbol(WmaDecoder* d, int32_t bands, int32_t position, int32_t* run, int32_t* level) {
  WmaSyntaxState& s = d->syntax;
  if (!s.sfDeltaCode) return WMA_E_UNSUPPORTED;
  WmaBitReader* r = &d->reader;
  uint32_t length = 0, symbol = 0, extra = 0;
  int32_t result = wma_huff_decode(s.sfDeltaCode, r, &length, &symbol, nullptr);
  if (result < 0) return result;
  // The code and what follows it go together, so that a shortage leaves
  // the event unread.
  uint32_t follows = symbol == 0 ? 14 : symbol == 1 ? 0 : 1;
  // Checked before the symbol indexes the run and level tables, and before its bits are consumed.
  if (symbol >= 2 && static_cast<int32_t>(symbol - 2) >= s.sfDeltaCount) return WMA_E_CORRUPT;
  result = wma_bits_ensure(r, length + follows);
  if (result < 0) return result;
  result = wma_bits_skip(r, length);
  if (result < 0) return result;
  if (follows) {
    result = wma_bits_get(r, follows, &extra);
    if (result < 0) return result;
  }
  // The 14 escape bits are level (8), run (5) and sign (1). For 389 the level is 389 >> 6 = 6, the
  // run (389 >> 1) & 31 = 2 and the sign bit 1, so +6 after two skipped bands. Symbol 1 instead
  // yields a run that lands on the last band with level 0, which changes nothing and ends the
  // caller's loop.
  if (symbol == 0) {
    *level = static_cast<int32_t>(extra >> 6);
    *run = static_cast<int32_t>((extra >> 1) & 31u);
    if (!(extra & 1u)) *level = -*level;
  } else if (symbol == 1) {
    *run = bands - 1 - position;
    *level = 0;
  } else {
    *run = s.sfDeltaRuns[symbol - 2];
    *level = s.sfDeltaLevels[symbol - 2];
    if (!extra) *level = -*level;
  }
  return WMA_OK;
}

int32_t wma_sf_read_deltas_rl(WmaDecoder* d, WmaChannel* ch, int32_t bands) {
  WmaSyntaxState& s = d->syntax;
  while (s.sfPosition < bands) {
    int32_t run = 0, level = 0;
    int32_t result = wma_sf_read_rl_symbol(d, bands, s.sfPosition, &run, &level);
    if (result < 0) return result;
    int32_t target = s.sfPosition + run;
    if (target >= bands || target < 0) {
      s.sfPosition = static_cast<int16_t>(bands);
      break;
    }
    // Skipped bands keep their saved value. From position 0, run 2 and level -1 lower band 2 by
    // one and go on at band 3. The position moves after the addition, so a shortage at the next
    // event cannot add a delta twice.
    ch->syntax.scaleFactors[target] += level;
    s.sfPosition = static_cast<int16_t>(target + 1);
  }
  return WMA_OK;
}

int32_t wma_sf_read_scale_factors(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  int32_t bands = Bands(core);
  while (s.sfChannel < core->listedCount) {
    WmaChannel* ch = &d->channels[core->listedChannels[s.sfChannel]];
    int32_t result;
    // A call repeated after a shortage within the factors finds sfHeaderDone set and does not read
    // the header again. The value 2 selects deltas, 1 a whole set.
    if (core->version == 3 && !ch->syntax.sfHeaderDone) {
      s.sfBand = 0;
      result = wma_sf_read_header_v3(d, ch);
      if (result < 0) return result;
      // The deltas update the stored scale factors; a first read is coded whole.
      ch->syntax.sfHeaderDone = ch->syntax.sfValid ? 2 : 1;
    }
    bool flag = EnvelopeLayout(ch).newEnvelope != 0;
    // In versions 1 and 2 an uncoded channel has no factors in the stream, so a new envelope
    // clears them. Version 3 reads them for uncoded channels as well.
    if (core->version != 3 && !ch->coded) {
      if (flag) {
        memset(ch->syntax.scaleFactors, 0, sizeof(ch->syntax.scaleFactors));
        ch->maxScaleFactor = 0;
      }
    } else if (flag) {
      if (core->version == 3 && ch->syntax.sfHeaderDone == 2) {
        result = wma_sf_read_deltas_rl(d, ch, bands);
      } else {
        result = ReadHuffman(d, ch, bands);
      }
      if (result < 0) return result;
      Finish(d, ch, bands);
    }
    ch->scaleFactors = ch->syntax.scaleFactors;
    // The per-channel progress is cleared before the index moves on; otherwise the next channel
    // would start in the middle of its bands or skip its header.
    ch->syntax.sfHeaderDone = 0;
    s.sfBand = 0;
    s.sfPosition = 0;
    ++s.sfChannel;
  }
  return WMA_OK;
}

int32_t wma_env_read_lpc(WmaDecoder* d) {
  static const uint8_t kWidths[10] = {3, 4, 4, 4, 4, 4, 4, 4, 3, 3};
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  while (s.sfChannel < core->listedCount) {
    WmaChannel* ch = &d->channels[core->listedChannels[s.sfChannel]];
    if (ch->coded && EnvelopeLayout(ch).newEnvelope) {
      // The ten codes take 37 bits together. lpcIndex advances after a code is stored, so a
      // repeated call begins with the code that was missing.
      while (s.lpcIndex < 10) {
        uint32_t v = 0;
        int32_t result = wma_bits_get(&d->reader, kWidths[s.lpcIndex], &v);
        if (result < 0) return result;
        ch->syntax.lpcCodes[s.lpcIndex++] = static_cast<uint8_t>(v);
      }
    }
    s.lpcIndex = 0;
    ++s.sfChannel;
  }
  return WMA_OK;
}
