/*
 * Reads the header of one tile (subframe) and leaves its channel list, sizes, cursors, coded
 * flags, quantiser step and envelope choice in the decoder for coefficient decoding.
 * wma_sub_read_header is a state machine over syntax.subframeHeaderState: state 0 settles which
 * channels take part and their size, later states read the bits, and lossless tiles are handed to
 * ReadLosslessHeader. State and counters live in the decoder, so a negative result from the bit
 * reader leaves the parse where it stood and the next call continues there. Once the state is
 * kDone further calls return at once, so it has to be set back to 0 before the next tile. Two
 * positions advance with each tile: the layout's fillPos in coded samples and the geometry's
 * fillPos in output samples.
 */
#include "wma_subframe_header.h"

#include <string.h>

#include "wma_band_tables.h"
#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_channel_groups.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_geometry.h"
#include "wma_result.h"
#include "wma_scale_factors.h"
#include "wma_syntax_state.h"
#include "wma_tiles.h"

namespace {

// End state of the header, numbered so that it clashes with none of the numeric states in the
// switches below.
enum : uint32_t { kDone = 10 };

inline WmaSubframeLayout& SubLayout(WmaChannel& ch) { return ch.geometry.layouts[0]; }
inline WmaChannel& Listed(WmaDecoder* d, int32_t i) { return d->channels[d->core->listedChannels[i]]; }

// Runs at a channel's first subframe of a frame. With sfValid at 0, wma_dec_refresh_scale_factors
// does nothing, so scale factors from the previous frame are not carried into this one.
void ResetScaleFactorState(WmaChannel& ch) {
  ch.syntax.sfStep = 1;
  ch.syntax.sfValid = 0;
  memset(ch.syntax.scaleFactors, 0, sizeof(ch.syntax.scaleFactors));
  memset(ch.syntax.savedScaleFactors, 0, sizeof(ch.syntax.savedScaleFactors));
  ch.maxScaleFactor = 0;
}

// Level limit and 0 dB modifiers once the step is known.
void AfterStep(WmaDecoder* d) {
  WmaCore* core = d->core;
  // The limit depends on the finished step, so this must follow the last step bits. Clearing the
  // modifiers here gives each listed channel 0 dB before state 5 reads any.
  wma_rec_set_level_limit(core, core->quantStep);
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = Listed(d, i);
    ch.syntax.quantModifier = 0;
    ch.syntax.modifierGain = wma_rec_db_to_fixed(0, 0);
  }
}

// The coefficients of every tile channel live where its transform writes.
void PlaceCoefficients(WmaDecoder* d, bool clearEnvelope) {
  WmaCore* core = d->core;
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = Listed(d, i);
    // The coefficients alias the reconstruction buffer rather than having storage of their own, so
    // the cursor must have been placed first. Clearing the block leaves zero wherever no
    // coefficient is written later. A null cursor gives null coefs and skips the clearing.
    ch.coefs = ch.geometry.reconCursor;
    if (ch.coefs && ch.geometry.outSize32 > 0) memset(ch.coefs, 0, sizeof(int32_t) * ch.geometry.outSize32);
    if (clearEnvelope) SubLayout(ch).newEnvelope = 0;
  }
}

// Version 3: the channels at the smallest fill position whose current size
// is that of the lowest-numbered of them.
int32_t SelectTileV3(WmaDecoder* d) {
  // Example with a frame of 2048, channel 0 as one block of 2048 and channel 1 as two of 1024: the
  // first call lists channel 0 alone, since channel 1 has another size; the next two list channel
  // 1, once its subframeIndex has moved on. The sum left over falls 2048, 1024, 0, and the last
  // call sets lastTile.
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  uint32_t channels = core->channelCount;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  int32_t pos = frame;
  for (uint32_t c = 0; c < channels; ++c)
    if (SubLayout(d->channels[c]).fillPos < pos) pos = SubLayout(d->channels[c]).fillPos;
  int32_t size = -1;
  int16_t count = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    WmaChannel& ch = d->channels[c];
    WmaSubframeLayout& l = SubLayout(ch);
    // Channels further along in the frame, or with no subframe left, sit this tile out.
    if (l.fillPos != pos || ch.subframeIndex < 0 || ch.subframeIndex >= l.count) continue;
    int16_t cur = wma_layout_size(&l, ch.subframeIndex);
    if (size < 0) size = cur;
    if (cur != size || cur < 1) continue;
    core->listedChannels[count++] = static_cast<int16_t>(c);
    // The helper is asked for index -1 at the first subframe and for index count at the last one,
    // so it has to accept both.
    ch.prevSize = wma_layout_size(&l, ch.subframeIndex - 1);
    ch.curSize = cur;
    ch.nextSize = wma_layout_size(&l, ch.subframeIndex + 1);
    // The position moves as soon as the channel is picked, so a second call for the same tile
    // would select a different one. No bits are read here, so a shortage cannot force such a
    // repeat.
    l.fillPos = static_cast<int16_t>(l.fillPos + cur);
    ch.syntax.codedEnd = 1;
    if (ch.subframeIndex == 0) ResetScaleFactorState(ch);
    wma_sub_select_coef_tables(d, &ch, 0);
  }
  core->listedCount = count;
  // Samples still to be covered, summed over all the channels. A negative sum means the layouts
  // run past the frame, and an empty list means no channel could be picked.
  int32_t remaining = frame * static_cast<int32_t>(channels);
  for (uint32_t c = 0; c < channels; ++c) remaining -= SubLayout(d->channels[c]).fillPos;
  if (count < 1 || count > static_cast<int16_t>(channels) || remaining < 0) return WMA_E_CORRUPT;
  s.lastTile = remaining == 0;
  return WMA_OK;
}

// Needs the tile's channel list and must run once per tile, because wma_core_place_cursors
// advances the output position of each channel it places.
int32_t SetUpTile(WmaDecoder* d) {
  int32_t result = wma_rec_setup_subframe(d->core);
  if (result < 0) return result;
  return wma_core_place_cursors(d->core);
}

// States 40 .. 33: the lossless tile's mode flags, LPC and filter layout.
int32_t ReadLosslessHeader(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  WmaCoreGeometry& g = core->geometry;
  WmaBitReader* r = &d->reader;
  uint32_t v = 0;
  int32_t result;
  // True for a seekable lossless subframe that is neither raw nor has a keep flag. Only then are
  // the flags of states 18, 3, 19 and 29 and the filter lists of state 33 present in the stream.
  auto common = [&]() { return g.llSubframe && s.llSeekable && !s.llRaw && !s.llKeepLeft && !s.llKeepRight; };
  auto get = [&](uint32_t n) { return wma_bits_get(r, n, &v); };
  for (;;) {
    switch (s.subframeHeaderState) {
      case 40:
        if ((result = get(1)) < 0) return result;
        g.llSubframe = v;
        // Defaults for a tile whose first flag is 0: it jumps to state 36, past states 41, 42 and
        // 39, which would otherwise read these values.
        s.llKeepLeft = s.llKeepRight = 0;
        s.llSeekable = 1;
        s.subframeHeaderState = v ? 41 : 36;
        break;
      case 41:
        if ((result = get(1)) < 0) return result;
        s.llKeepLeft = g.llKeepLeft = v;
        s.subframeHeaderState = 42;
        break;
      case 42:
        if ((result = get(1)) < 0) return result;
        s.llKeepRight = g.llKeepRight = v;
        s.subframeHeaderState = 39;
        break;
      case 39:
        if ((result = get(1)) < 0) return result;
        s.llSeekable = v;
        s.subframeHeaderState = 36;
        break;
      case 36:
        if ((result = get(1)) < 0) return result;
        s.llRaw = v;
        s.subChannel = 0;
        s.subframeHeaderState = 48;
        break;
      case 48:
        result = wma_bits_ensure(r, static_cast<uint32_t>(core->listedCount));
        if (result < 0) return result;
        while (s.subChannel < core->listedCount) {
          if ((result = get(1)) < 0) return result;
          WmaChannel& ch = Listed(d, s.subChannel++);
          ch.coded = v;
          // The saved scale factors may belong to a tile of another size, so they are remapped to
          // the current one before use.
          wma_dec_refresh_scale_factors(core, &ch);
        }
        s.subframeHeaderState = 18;
        break;
      case 18:
        if (common()) {
          if ((result = get(1)) < 0) return result;
          // In this kind of tile the flag must be 0 and every channel of the stream must take
          // part.
          if (v || core->listedCount != static_cast<int16_t>(core->channelCount)) return WMA_E_CORRUPT;
        }
        s.llLpcOn = 0;
        s.subframeHeaderState = 38;
        break;
      case 38:
        if (s.llOptionLpc) {
          if ((result = get(1)) < 0) return result;
          s.llLpcOn = v;
        }
        s.subframeHeaderState = 37;
        break;
      case 37:
        // With the LPC option on, five bits give an order of 1 to 32. Without it, a seekable tile
        // that is not raw carries a 6-bit coefficient in the same place.
        if (s.llOptionLpc && s.llLpcOn) {
          if ((result = get(5)) < 0) return result;
          s.llLpcOrder = static_cast<int16_t>(v + 1);
        } else if (!s.llOptionLpc && s.llSeekable && !s.llRaw) {
          if ((result = get(6)) < 0) return result;
          if (v > 63) return WMA_E_CORRUPT;
          s.llDeemphCoef = v;
        }
        s.subframeHeaderState = 44;
        break;
      case 44:
        if (s.llOptionLpc && s.llLpcOn) {
          if ((result = get(4)) < 0) return result;
          if (v > 12) return WMA_E_CORRUPT;
          s.llLpcShift = v;
        }
        s.subframeHeaderState = 46;
        break;
      case 46:
        if (s.llOptionLpc && s.llLpcOn) {
          if ((result = get(3)) < 0) return result;
          s.llLpcIntBits = v + 1;
        }
        s.subframeHeaderState = 45;
        break;
      case 45:
        if (!s.llRaw && s.llSeekable) {
          if ((result = get(8)) < 0) return result;
          s.llTileScale = v + 1;
        }
        // A tile without the lossless subframe flag has no filter layout. State 8 falls to the
        // default case, which returns, and wma_sub_read_header carries on from there with the
        // shared steps.
        s.subframeHeaderState = g.llSubframe ? 3 : 8;
        break;
      case 3:
      case 19:
      case 29:
        // States 3, 19 and 29 run in turn, each reading one flag that must be 0. The counters are
        // zeroed before state 33, which resumes from them and so cannot reset them itself.
        if (common()) {
          if ((result = get(1)) < 0) return result;
          if (v) return WMA_E_CORRUPT;
        }
        s.subframeHeaderState = s.subframeHeaderState == 3 ? 19 : s.subframeHeaderState == 19 ? 29 : 33;
        s.subChannel = 0;
        s.llFilterSub = 0;
        s.llFilterIndex = 0;
        break;
      case 33:
        if (common()) {
          if (core->listedCount != static_cast<int16_t>(core->channelCount)) return WMA_E_CORRUPT;
          while (s.subChannel < core->listedCount) {
            WmaChannel& ch = Listed(d, s.subChannel);
            // llFilterSub tells which part of the channel is being read: 0 the filter count (1 to
            // 4), 1 the orders, 2 the shifts. With subChannel and llFilterIndex it allows a stop
            // after any single value without reading it twice.
            if (s.llFilterSub == 0) {
              if ((result = get(3)) < 0) return result;
              if (v > 3) return WMA_E_CORRUPT;
              ch.llFilterCount = static_cast<int16_t>(v + 1);
              s.llFilterSub = 1;
              s.llFilterIndex = 0;
            }
            while (s.llFilterSub == 1 && s.llFilterIndex < static_cast<uint32_t>(ch.llFilterCount)) {
              if ((result = get(7)) < 0) return result;
              // Orders are multiples of 8: a value of 3 gives 32, 31 gives the largest allowed,
              // 256, and 32 would give 264 and is refused.
              uint32_t order = 8 * v + 8;
              if (order > 256) return WMA_E_CORRUPT;
              ch.llFilters[s.llFilterIndex++].order = order;
            }
            if (s.llFilterSub == 1) {
              s.llFilterSub = 2;
              s.llFilterIndex = 0;
            }
            while (s.llFilterIndex < static_cast<uint32_t>(ch.llFilterCount)) {
              if ((result = get(4)) < 0) return result;
              if (v > 12) return WMA_E_CORRUPT;
              ch.llFilters[s.llFilterIndex++].shift = v;
            }
            s.llFilterSub = 0;
            ++s.subChannel;
          }
          s.llConfigured = 1;
        }
        s.subframeHeaderState = kDone;
        return WMA_OK;
      default:
        return WMA_OK;
    }
  }
}

}  // namespace

// Sets are stored in pairs per class, the second of each pair for the side channel: class 3 with
// side gives (3 - 1) x 2 + 1 = 5, the last. Version 3 uses class 2, and so does a class outside 1
// to 3, which keeps the index within the six sets.
void wma_sub_select_coef_tables(WmaDecoder* d, WmaChannel* ch, int32_t side) {
  uint32_t cls = d->core->version == 3 ? 2 : d->syntax.tableClass;
  if (cls < 1 || cls > 3) cls = 2;
  int32_t set = static_cast<int32_t>((cls - 1) * 2 + (side ? 1 : 0));
  ch->syntax.rlSet = set;
  ch->syntax.rlTables = d->syntax.rlSets[set];
}

// Rebuilds the working scale factors from the saved ones, which stay untouched, so each tile maps
// from the values as they were read and repeated size changes do not add up errors. Does nothing
// until sfValid is set.
int32_t wma_dec_refresh_scale_factors(WmaCore* core, WmaChannel* ch) {
  if (!ch->syntax.sfValid) return WMA_OK;
  uint32_t bands = core->bandCount < 0 ? 0 : core->bandCount > 28 ? 28 : static_cast<uint32_t>(core->bandCount);
  int32_t result = wma_rec_map_band_values(core, ch->syntax.savedScaleFactors, static_cast<uint32_t>(ch->syntax.sfSize),
                                           ch->syntax.scaleFactors, static_cast<uint32_t>(ch->geometry.codedSize),
                                           bands);
  // Without band maps (sizes of one class) the values carry over as they are.
  if (result < 0) memcpy(ch->syntax.scaleFactors, ch->syntax.savedScaleFactors, sizeof(ch->syntax.scaleFactors));
  int32_t largest = 0;
  for (uint32_t b = 0; b < bands; ++b)
    if (b == 0 || ch->syntax.scaleFactors[b] > largest) largest = ch->syntax.scaleFactors[b];
  ch->maxScaleFactor = largest;
  ch->scaleFactors = ch->syntax.scaleFactors;
  SubLayout(*ch).newEnvelope = 0;
  return WMA_OK;
}

// Size is that of the subframe after the current one. With a frame of 2048 and a current size of
// 1024, the first call moves fillPos from 0 to 1024 and counts one more subframe. The second finds
// 1024 + 1024 at the frame end, so it sets lastTile and stores the size without counting it.
int32_t wma_dec_append_next_size(WmaDecoder* d, int32_t size) {
  WmaCore* core = d->core;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  if (size == 0) {
    d->syntax.lastTile = 1;
    return WMA_OK;
  }
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = Listed(d, i);
    WmaSubframeLayout& l = SubLayout(ch);
    int32_t index = ch.subframeIndex;
    // index + 2 is the slot written below, so this keeps the write inside entries, whose last
    // usable slot here is WMA_MAX_SUBFRAMES + 1.
    if (index < 0 || index + 2 > WMA_MAX_SUBFRAMES + 1) return WMA_E_CORRUPT;
    int32_t cur = wma_layout_size(&l, index);
    l.entries[index + 2] = static_cast<int16_t>(size);
    if (l.fillPos + cur >= frame) {
      d->syntax.lastTile = 1;
      continue;
    }
    l.fillPos = static_cast<int16_t>(l.fillPos + cur);
    if (l.fillPos + size > frame) return WMA_E_CORRUPT;
    ++l.count;
  }
  return WMA_OK;
}

int32_t wma_core_place_cursors(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  // In these modes, or without a buffer, the cursors keep their earlier values and the output
  // position does not move.
  if (core->lossless || g.extFrameMode || !g.reconBuffer) return WMA_OK;
  int32_t fo = g.outFrameSize;
  for (int16_t i = 0; i < core->listedCount; ++i) {
    int16_t c = core->listedChannels[i];
    WmaChannelGeometry& cg = core->channelRecords[c].geometry;
    // The areas hold Fo/2 + Fo samples of the frame.
    if (cg.fillPos < 0 || cg.fillPos + cg.outSize32 > fo) return WMA_E_CORRUPT;
    // With fo 2048, channel 1 and fillPos 1024 the offset is 3072 + 1024 + 1024 = 5120. The first
    // half frame of each area is skipped, and the check above keeps the block from reaching the
    // next channel's area.
    cg.reconCursor = cg.frameCursor = g.reconBuffer + c * (3 * fo / 2) + fo / 2 + cg.fillPos;
    cg.fillPos = static_cast<int16_t>(cg.fillPos + cg.outSize32);
  }
  return WMA_OK;
}

// A 7-bit value of 127 means that another follows: 127, 127, 10 adds 264. Each part is added
// before the next is read, so after a shortage the sum so far is kept and reading goes on with the
// next part. The caller sets the starting step.
int32_t wma_sub_read_step_v1(WmaDecoder* d) {
  uint32_t v = 127;
  while (v == 127) {
    int32_t result = wma_bits_get(&d->reader, 7, &v);
    if (result < 0) return result;
    d->core->quantStep += static_cast<int32_t>(v);
  }
  return WMA_OK;
}

// Versions 1 and 2 pass through states 0, 52, 4, 5, 6, 8, 9; lossy version-3 tiles through 0, 11,
// 12, 14, 15, 32, 30, 31 when vector counts are present, 4, 5, 8, 9. Work that must happen once,
// such as resetting a counter, is done when leaving the state before, because a state may be
// entered again after a shortage.
int32_t wma_sub_read_header(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaSyntaxState& s = d->syntax;
  WmaBitReader* r = &d->reader;
  int32_t frame = static_cast<int32_t>(core->frameSize);
  int32_t smallest = core->geometry.minSubframeSize;
  bool v3 = core->version == 3;
  bool sfOption = (core->encodeOptions & 1u) != 0;
  uint32_t v = 0;
  int32_t result;
  for (;;) {
    switch (s.subframeHeaderState) {
      case kDone:
        return WMA_OK;
      case 0:
        if (v3) {
          result = SelectTileV3(d);
          if (result < 0) return result;
        } else {
          int32_t next = frame;
          if (core->variableSubframes) {
            int32_t n = core->geometry.maxSubframes;
            int32_t k = wma_floor_log2(static_cast<uint32_t>(n));
            // Wide enough for every allowed shift: 4 subframes need shifts 0 to 2 and so 2 bits,
            // 16 need 0 to 4 and so 3 bits. Values beyond the range are caught by the size check
            // below.
            uint32_t w = n < 4 ? 1 : static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(k)) + 1);
            if ((result = wma_bits_get(r, w, &v)) < 0) return result;
            next = frame >> (v & 31u);
            if (next < smallest || next > frame) return WMA_E_CORRUPT;
          }
          // Versions 1 and 2 split all channels alike, so each tile lists every channel.
          core->listedCount = static_cast<int16_t>(core->channelCount);
          for (uint32_t c = 0; c < core->channelCount; ++c) core->listedChannels[c] = static_cast<int16_t>(c);
          result = wma_dec_append_next_size(d, next);
          if (result < 0) return result;
        }
        result = SetUpTile(d);
        if (result < 0) return result;
        s.subframeHeaderState = v3 ? 11 : 52;
        break;
      case 52: {
        // The flags go into locals first, so all of them must be on hand before the first is
        // consumed; for stereo that is exactly three bits.
        result = wma_bits_ensure(r, core->channelCount + 1u);
        if (result < 0) return result;
        if (core->channelCount == 1) {
          if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
          d->channels[0].coded = v;
          s.msStereo = 0;
        } else {
          uint32_t ms = 0, c0 = 0, c1 = 0;
          if ((result = wma_bits_get(r, 1, &ms)) < 0) return result;
          if ((result = wma_bits_get(r, 1, &c0)) < 0) return result;
          if ((result = wma_bits_get(r, 1, &c1)) < 0) return result;
          s.msStereo = ms;
          d->channels[0].coded = c0;
          d->channels[1].coded = c1;
          d->channels[0].syntax.msStereo = d->channels[1].syntax.msStereo = ms;
          // Done for ms 0 as well, so that a side table chosen by an earlier tile is replaced.
          wma_sub_select_coef_tables(d, &d->channels[1], static_cast<int32_t>(ms));
        }
        // wma_sub_read_step_v1 adds to this value. It is set here and not in state 4, where a
        // resumed call would lose the parts already added.
        core->quantStep = 1;
        s.subframeHeaderState = 4;
        break;
      }
      case 11: {
        // The longest form is 1 + 2 + 4 + 15 = 22 bits. Having them all first means this state
        // never stops halfway.
        result = wma_bits_ensure(r, 22);
        if (result < 0) return result;
        if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
        s.payloadPresent = v;
        s.payloadBits = 0;
        if (v) {
          uint32_t kind = 0, w = 0, x = 0;
          if ((result = wma_bits_get(r, 2, &kind)) < 0) return result;
          // Kinds 1 to 3 are the payload's bit count itself. Kind 0 is followed by a 4-bit width
          // and a value of that width, plus one: width 5 and value 20 give 21 bits.
          if (kind == 0) {
            if ((result = wma_bits_get(r, 4, &w)) < 0) return result;
            if ((result = wma_bits_get(r, w, &x)) < 0) return result;
            s.payloadBits = x + 1;
          } else {
            s.payloadBits = kind;
          }
        }
        s.payloadLeft = s.payloadBits;
        // Checked before any byte is stored, rounded up to whole bytes.
        if (s.bwxMode && (s.payloadBits + 7) / 8 > s.payloadCapacity) {
          s.payloadBits = s.payloadLeft = 0;
          return WMA_E_CORRUPT;
        }
        s.subframeHeaderState = 12;
        break;
      }
      case 12:
      case 13:
        while (s.payloadLeft > 0) {
          if (s.bwxMode) {
            uint32_t k = s.payloadLeft < 8 ? s.payloadLeft : 8;
            if ((result = wma_bits_get(r, k, &v)) < 0) return result;
            // The index comes from the bits already consumed, and a short last byte is aligned to
            // the top: for 21 bits the final 5 go to byte 2, shifted left by 3.
            s.payload[(s.payloadBits - s.payloadLeft) / 8] = static_cast<uint8_t>(v << (8 - k));
            s.payloadLeft -= k;
          } else {
            uint32_t k = s.payloadLeft < 24 ? s.payloadLeft : 24;
            if ((result = wma_bits_skip(r, k)) < 0) return result;
            s.payloadLeft -= k;
          }
        }
        s.subframeHeaderState = 14;
        break;
      case 14:
        if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
        if (v && (s.bwxMode == 2 || s.bwxMode == 3)) return WMA_E_CORRUPT;
        s.llTile = v;
        core->geometry.llSubframe = 0;
        if (v) {
          s.subframeHeaderState = 40;
        } else {
          s.groupState = 0;
          s.subframeHeaderState = 15;
        }
        break;
      case 40: case 41: case 42: case 39: case 36: case 48: case 18: case 38: case 37:
      case 44: case 46: case 45: case 3: case 19: case 29: case 33:
        result = ReadLosslessHeader(d);
        if (result < 0) return result;
        // State 8 means the tile goes on with coefficient placement and scale factors; otherwise
        // the lossless header is complete.
        if (s.subframeHeaderState == 8) break;
        return WMA_OK;
      case 15:
        result = wma_pro_read_channel_groups(d);
        if (result < 0) return result;
        s.subChannel = 0;
        s.subframeHeaderState = 32;
        break;
      case 32: {
        result = wma_bits_ensure(r, static_cast<uint32_t>(core->listedCount));
        if (result < 0) return result;
        bool any = false;
        while (s.subChannel < core->listedCount) {
          if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
          WmaChannel& ch = Listed(d, s.subChannel++);
          ch.coded = v;
          wma_dec_refresh_scale_factors(core, &ch);
        }
        // Counted over the whole list after the loop, so flags read before an interruption are
        // included.
        for (int16_t i = 0; i < core->listedCount; ++i) any = any || Listed(d, i).coded;
        // Starting step from the sample depth: 16 bits give 720 / 8 = 90, 24 bits give 135.
        core->quantStep = static_cast<int32_t>((core->bitsPerSample * 45u) >> 3);
        wma_pro_reset_step(d);
        // With no coded channel the header ends here, so neither a step is read nor
        // PlaceCoefficients run for this tile.
        if (!any) {
          s.subframeHeaderState = kDone;
          return WMA_OK;
        }
        s.subframeHeaderState = 30;
        break;
      }
      case 30:
        if ((result = wma_bits_get(r, 1, &v)) < 0) return result;
        s.vectorCountPresent = v;
        s.subChannel = 0;
        s.subframeHeaderState = v ? 31 : 4;
        break;
      case 31:
        while (s.subChannel < core->listedCount) {
          WmaChannel& ch = Listed(d, s.subChannel);
          // Coefficients are counted in groups of four, rounded up, and the field can hold the
          // full count itself: 2048 coefficients make 512 groups and a 10-bit field.
          uint32_t groups = static_cast<uint32_t>(ch.geometry.codedCoefCount + 3) >> 2;
          uint32_t w = groups < 2 ? 1 : static_cast<uint32_t>(wma_floor_log2(groups) + 1);
          if ((result = wma_bits_get(r, w, &v)) < 0) return result;
          ch.syntax.vectorGroups = v;
          ++s.subChannel;
        }
        s.subframeHeaderState = 4;
        break;
      case 4:
        result = v3 ? wma_pro_read_step(d) : wma_sub_read_step_v1(d);
        if (result < 0) return result;
        if (!v3) {
          bool any = false;
          for (int16_t i = 0; i < core->listedCount; ++i) any = any || Listed(d, i).coded;
          if (!any) {
            // A tile without coded channels has no use for a step limit or modifiers, but with LPC
            // envelopes it still goes through wma_env_read_lpc, marked as having a new envelope
            // only at the first subframe.
            if (!sfOption) {
              for (int16_t i = 0; i < core->listedCount; ++i) {
                WmaChannel& ch = Listed(d, i);
                SubLayout(ch).newEnvelope = ch.subframeIndex == 0 ? 1 : 0;
              }
              s.sfChannel = 0;
              s.lpcIndex = 0;
              s.subframeHeaderState = 9;
              break;
            }
            s.subframeHeaderState = kDone;
            return WMA_OK;
          }
        }
        AfterStep(d);
        s.subframeHeaderState = 5;
        break;
      case 5:
        if (v3) {
          result = wma_pro_read_modifiers(d);
          if (result < 0) return result;
          s.subframeHeaderState = 8;
        } else {
          if (s.noiseCoding && s.noiseReader) {
            result = s.noiseReader(d);
            if (result < 0) return result;
          }
          s.subframeHeaderState = 6;
        }
        break;
      case 6: {
        // With a single subframe no bit is sent and the envelope counts as new. The first subframe
        // of a frame has nothing earlier in the frame to reuse, so a 0 there is corrupt.
        uint32_t flag = 1;
        WmaChannel& first = d->channels[0];
        if (core->variableSubframes && SubLayout(first).count > 1) {
          if ((result = wma_bits_get(r, 1, &flag)) < 0) return result;
          if (!flag && first.subframeIndex == 0) return WMA_E_CORRUPT;
        }
        for (int16_t i = 0; i < core->listedCount; ++i) SubLayout(Listed(d, i)).newEnvelope = static_cast<uint8_t>(flag);
        s.subframeHeaderState = 8;
        break;
      }
      case 8:
        // Kept apart from state 9 so that a shortage while reading the envelope does not repeat
        // the clearing or reset its counters. Version 3 starts with newEnvelope at 0, while
        // versions 1 and 2 keep the flag from state 6.
        PlaceCoefficients(d, v3);
        s.sfChannel = 0;
        s.sfBand = 0;
        s.lpcIndex = 0;
        s.subframeHeaderState = 9;
        break;
      case 9:
        // Version 3 uses scale factors whatever the option bit says; in versions 1 and 2 that bit
        // chooses between them and an LPC envelope.
        result = (v3 || sfOption) ? wma_sf_read_scale_factors(d) : wma_env_read_lpc(d);
        if (result < 0) return result;
        s.subframeHeaderState = kDone;
        return WMA_OK;
      default:
        return WMA_E_FAIL;
    }
  }
}
