/*
 * Decodes one subframe of a stream whose version is not 3, as a state machine that a later call
 * can pick up again. wma_v12_attach builds the driver, binds its tables and picks one of three
 * coefficient paths; wma_dec_drive_subframe_v12 then goes through header, channels and finish.
 * Bits become levels or weighted coefficients, then a spectrum per channel, and lastly samples
 * through the in-place DCT-IV. Progress lives in driverState, channelCursor and channelStarted, so
 * a negative result leaves the position as it was. The driver must be attached before the first
 * subframe.
 */
#include "wma_v12_driver.h"

#include <math.h>
#include <string.h>

#include "wma_band_tables.h"
#include "wma_channel.h"
#include "wma_channel_transform.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_fixed.h"
#include "wma_lpc_envelope.h"
#include "wma_memory.h"
#include "wma_noise_bands.h"
#include "wma_placement.h"
#include "wma_result.h"
#include "wma_run_level.h"
#include "wma_subframe_header.h"
#include "wma_syntax_state.h"
#include "wma_tables.h"
#include "wma_tiles.h"
#include "wma_transforms.h"
#include "wma_v12_noise.h"
#include "wma_v12_reconstruct.h"

// What the driver keeps for a stream: the run-level sets built on the
// registry's tables, the resumable decoder states of the channel being
// read, the band weights and the buffers allocated at open.
struct WmaV12Driver {
  // Chosen once in wma_v12_attach: bit 0 of encodeOptions clear gives kEnvelope; set, it gives
  // kScaleFactorNoise with noise coding and kWeighted without.
  enum Path : uint32_t { kWeighted = 0, kScaleFactorNoise = 1, kEnvelope = 2 };
  uint32_t path;
  // d->syntax.rlSets holds pointers into this array, so the struct must stay at its address while
  // they are in use.
  WmaRunLevelSet sets[6];
  WmaRunLevelTables tables;
  WmaRunLevelState rl;
  WmaWeightedState weighted;
  uint32_t channelStarted;   // the channel at channelCursor has its decoders started
  int32_t levelCount;        // levels of that channel
  // Filled when a channel starts on the weighted path and kept here, so that a resumed call goes
  // on with the same gains.
  uint64_t weights[28];
  int32_t* levels;           // frame-size levels (owned)
  uint32_t* envelopes;       // frame-size values per channel (owned)
};

namespace {

// A state is left only after its step has succeeded; a negative result therefore makes the next
// call enter the same step again.
enum : uint32_t { kV12Start = 0, kV12Header = 1, kV12Channels = 2, kV12Finish = 5, kV12Done = 8 };
enum : uint32_t { kV12HeaderDone = 10 };

// The generator's state at open; the format leaves the seed open.
const WmaNoiseGenerator kV12NoiseSeed = {0, 0};
// The noise level below the coded range: 0.04 (the format allows 0.02 too).
const float kV12NoiseScale = 0.04f;

// Set i is built from name i and published as d->syntax.rlSets[i], so the order of the names
// decides what each index selects.
const char* const kV12SetNames[6] = {"rl_class1", "rl_class1_side", "rl_class2",
                                     "rl_class2_side", "rl_class3", "rl_class3_side"};

// Here i is a position in the subframe's list, not a channel number: with listedChannels = {1},
// position 0 is channel 1.
inline WmaChannel& V12Listed(WmaDecoder* d, int16_t i) { return d->channels[d->core->listedChannels[i]]; }

// Looks up three registry entries from one stem: "rl_class1" gives the code tree, "rl_class1_run"
// the runs and "rl_class1_level" the levels. The set borrows the registry's arrays and copies
// nothing.
int32_t V12BindSet(const WmaTableRegistry* registry, const char* name, WmaRunLevelSet* set) {
  char buffer[32];
  size_t n = strlen(name);
  // The longer suffix, "_level", takes 6 characters plus the terminator, so a stem may have at
  // most 25 characters in this 32-byte buffer.
  if (n + 7 > sizeof(buffer)) return WMA_E_UNSUPPORTED;
  const WmaTableEntry* code = wma_tables_find(registry, name);
  memcpy(buffer, name, n);
  memcpy(buffer + n, "_run", 5);
  const WmaTableEntry* runs = wma_tables_find(registry, buffer);
  memcpy(buffer + n, "_level", 7);
  const WmaTableEntry* levels = wma_tables_find(registry, buffer);
  // Runs and levels are parallel arrays under a single pair count, so differing lengths cannot be
  // used.
  if (!code || !code->nodes || !runs || !runs->values || !levels || !levels->values || runs->count != levels->count)
    return WMA_E_UNSUPPORTED;
  set->tree = code->nodes;
  set->runs = runs->values;
  set->levels = levels->values;
  set->pairs = runs->count;
  set->escapeOffset = 0;
  return WMA_OK;
}

// The layouts a frame starts from: one whole-frame subframe for fixed
// sizes; with variable sizes the previous frame's last size and the first
// size its last subframe announced (the first frame's come from the frame
// header).
int32_t V12StartFrame(WmaDecoder* d) {
  WmaCore* core = d->core;
  const int16_t frame = static_cast<int16_t>(core->frameSize);
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    WmaChannel& ch = d->channels[c];
    WmaSubframeLayout& l = ch.geometry.layouts[0];
    ch.geometry.fillPos = 0;
    if (!core->variableSubframes) {
      memset(l.entries, 0, sizeof(l.entries));
      l.entries[0] = l.entries[1] = frame;
      l.count = 1;
      l.fillPos = 0;
    } else if (core->frameCounter > 1) {
      if (l.count < 1 || l.count > WMA_MAX_SUBFRAMES) return WMA_E_CORRUPT;
      // Both sizes are read out before the memset clears the array they sit in. With a count of 3,
      // entries[3] and entries[4] become the new entries[0] and entries[1].
      int16_t last = l.entries[l.count], next = l.entries[l.count + 1];
      if (next < 1 || next > frame) return WMA_E_CORRUPT;
      memset(l.entries, 0, sizeof(l.entries));
      l.entries[0] = last;
      l.entries[1] = next;
      l.count = 1;
      l.fillPos = 0;
    }
  }
  return WMA_OK;
}

// After the header: the gain of the step, channel 0's run-level set, and
// for the envelope path each coded channel's envelope and the noise
// amplitudes.
int32_t V12AfterHeader(WmaDecoder* d, WmaV12Driver* v) {
  WmaCore* core = d->core;
  core->quantFactor = wma_rec_db_to_fixed(core->quantStep, 0);
  wma_sub_select_coef_tables(d, &d->channels[0], 0);
  bool any = false;
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = V12Listed(d, i);
    any = any || ch.coded;
    // Decoded to a lower rate, the subframe's coefficients outnumber its
    // samples: they are rebuilt in the channel's frame of the coefficient
    // area, and the transform takes the lower ones.
    if (ch.geometry.codedSize > ch.geometry.outSize32) {
      // Each channel owns a slot of coefAreaFrame words: with 2048 words, channel 1 starts at word
      // 2048. The bound on codedSize keeps a channel from running into the next slot.
      const int16_t c = core->listedChannels[i];
      if (!core->coefArea || static_cast<uint32_t>(ch.geometry.codedSize) > core->coefAreaFrame) return WMA_E_CORRUPT;
      ch.coefs = core->coefArea + static_cast<size_t>(c) * core->coefAreaFrame;
      memset(ch.coefs, 0, sizeof(int32_t) * static_cast<size_t>(ch.geometry.codedSize));
    }
  }
  if (!any || v->path != WmaV12Driver::kEnvelope) return WMA_OK;
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = V12Listed(d, i);
    if (!ch.coded) continue;
    int32_t result;
    // A new envelope is computed from the coded LSP values through LPC coefficients; without one,
    // the channel's existing envelope is resized for this subframe.
    if (ch.geometry.layouts[0].newEnvelope) {
      int32_t c[WMA_LPC_ORDER];
      result = wma_rec_lsp_to_lpc(core, ch.syntax.lpcCodes, c, WMA_LPC_ORDER);
      if (result >= 0) result = wma_rec_compute_lpc_envelope(core, c, &ch);
    } else {
      result = wma_rec_resize_envelope(core, &ch);
    }
    if (result < 0) return WMA_E_CORRUPT;
  }
  return core->geometry.noiseCoding ? wma_nss_band_amplitudes(d) : WMA_OK;
}

// One coded channel's coefficients, resumable.
int32_t V12DecodeChannel(WmaDecoder* d, WmaV12Driver* v, WmaChannel& ch) {
  WmaCore* core = d->core;
  const WmaCoreGeometry& g = core->geometry;
  const int32_t size = ch.geometry.codedSize;
  // What follows relies on 0 <= coefStart <= coefEnd <= size, since both ends serve as positions
  // in a block of size words.
  if (!ch.coefs || size < 1 || g.coefStart < 0 || g.coefStart > g.coefEnd || g.coefEnd > size) return WMA_E_CORRUPT;
  v->tables.set = static_cast<const WmaRunLevelSet*>(ch.syntax.rlTables);
  v->tables.levelBits = static_cast<uint32_t>(core->levelBits);
  if (!v->tables.set) return WMA_E_UNSUPPORTED;
  // This path writes weighted coefficients straight into ch.coefs; the other two decode plain
  // levels first and rebuild the spectrum from them afterwards.
  if (v->path == WmaV12Driver::kWeighted) {
    // The reset runs only on the first entry for a channel. Repeating it on a resumed call would
    // discard the decoding position reached so far.
    if (!v->channelStarted) {
      wma_rl_reset_channel(&v->rl, static_cast<uint32_t>(g.coefEnd), g.coefStart, 0);
      memset(&v->weighted, 0, sizeof(v->weighted));
      uint32_t bands = core->bandCount < 0 ? 0u : core->bandCount > 28 ? 28u : static_cast<uint32_t>(core->bandCount);
      // All 28 entries are set whatever the band count: with 20 bands, entries 0 to 19 get their
      // scale factor gain and 20 to 27 a packed zero.
      for (uint32_t b = 0; b < 28; ++b)
        v->weights[b] = b < bands ? wma_rec_band_gain_from_scale_factor(core->quantFactor, &ch, static_cast<int32_t>(b))
                                  : wma_pack_gain(0, 0);
      v->channelStarted = 1;
    }
    // An empty coded range leaves nothing to read, so the block is simply cleared.
    if (g.coefEnd == g.coefStart) {
      memset(ch.coefs, 0, sizeof(int32_t) * size);
      return WMA_OK;
    }
    WmaWeightedLayout layout = {};
    layout.tileSize = size;
    layout.channelSize = size;
    layout.codedLength = g.coefEnd;
    layout.bufferLength = size;
    layout.firstCoded = g.coefStart;
    layout.codedBandwidth = g.coefEnd;
    layout.frameSize = static_cast<int32_t>(core->frameSize);
    layout.classEdges = core->classBandEdges;
    layout.classCounts = core->classBandCounts;
    layout.classCount = core->sizeClassCount;
    layout.weights = v->weights;
    uint16_t decoded = 0;
    return wma_rec_decode_weighted_coefs(&v->weighted, &v->rl, &v->tables, &d->reader, &layout, ch.coefs, &decoded);
  }
  if (!v->channelStarted) {
    v->levelCount = wma_rec_coded_level_count(core, &ch);
    // v->levels holds frameSize words, which makes that the upper limit for the count.
    if (v->levelCount < 0 || v->levelCount > static_cast<int32_t>(core->frameSize)) return WMA_E_CORRUPT;
    wma_rl_reset_channel(&v->rl, static_cast<uint32_t>(v->levelCount), 0, 0);
    v->channelStarted = 1;
  }
  uint32_t codedEnd = 0;
  int32_t result = wma_rl_decode_channel(&v->rl, &v->tables, &d->reader, v->levels, &codedEnd);
  if (result < 0) return result;
  // The buffer is lent to the channel for the reconstruction only. It is taken back afterwards
  // because the next channel decodes into the same words.
  ch.levels = v->levels;
  ch.levelCount = v->levelCount;
  result = v->path == WmaV12Driver::kEnvelope ? wma_rec_reconstruct_lpc(core, &ch, ch.envelope)
                                              : wma_rec_reconstruct_sf(core, &ch);
  ch.levels = nullptr;
  return result;
}

// Mid/side undone, then each channel's DCT-IV in place (an uncoded channel
// of a mid/side pair is still transformed: the pair shares its sum).
int32_t V12Finish(WmaDecoder* d) {
  WmaCore* core = d->core;
  if (d->syntax.msStereo && core->listedCount == 2) {
    WmaChannel& a = V12Listed(d, 0);
    WmaChannel& b = V12Listed(d, 1);
    if (a.coded || b.coded) {
      // A channel that was not coded has no valid spectrum of its own, so it enters the mid/side
      // step as zeros.
      if (!a.coded) memset(a.coefs, 0, sizeof(int32_t) * a.geometry.codedSize);
      if (!b.coded) memset(b.coefs, 0, sizeof(int32_t) * b.geometry.codedSize);
      int32_t n = a.geometry.codedSize < b.geometry.codedSize ? a.geometry.codedSize : b.geometry.codedSize;
      wma_rec_ms_stereo(a.coefs, b.coefs, n);
      // Both now carry signal; without the flag, the loop below would replace the uncoded one with
      // silence.
      a.coded = b.coded = 1;
    }
  }
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = V12Listed(d, i);
    int32_t* p = ch.geometry.reconCursor;
    const int32_t out = ch.geometry.outSize32;
    if (!p || out < 1) return WMA_E_CORRUPT;
    if (!ch.coded) {
      memset(p, 0, sizeof(int32_t) * out);
      ch.coefs = p;
      continue;
    }
    const int32_t size = ch.geometry.codedSize;
    if (size < 1) return WMA_E_CORRUPT;
    // Only the lower coefficients fit when the output is shorter: size 2048 with out 1024 copies
    // 1024 and drops the rest. With size 512 and out 1024, 512 are copied and the upper 512
    // cleared.
    if (ch.coefs != p) memcpy(p, ch.coefs, sizeof(int32_t) * static_cast<size_t>(size < out ? size : out));
    if (out > size) memset(p + size, 0, sizeof(int32_t) * (out - size));
    // Must come before the DCT, which overwrites the coefficients in place.
    wma_rec_flag_nonzero_coefs(p, size < out ? size : out, &ch, core->state);
    // Version 1 scales by sqrt(2 / F), version 2 by 2 / N (Q30), N the coded
    // size whatever the output rate makes of the block.
    int32_t gain = core->version == 1
                       ? static_cast<int32_t>(lround(sqrt(2.0 / static_cast<double>(core->frameSize)) * 1073741824.0))
                       : static_cast<int32_t>((2ll << 30) / size);
    int32_t result = wma_dsp_dct4(p, gain, nullptr, out, wma_dsp_fft, nullptr);
    if (result < 0) return result;
  }
  return WMA_OK;
}

}  // namespace

// Any driver already attached is released first.
int32_t wma_v12_attach(WmaDecoder* d) {
  WmaCore* core = d->core;
  if (!core || core->version == 3 || !d->channels) return WMA_E_INVALIDARG;
  const WmaTableRegistry* registry = wma_tables_shared();
  if (!registry) return WMA_E_UNSUPPORTED;
  wma_v12_detach(d);
  WmaV12Driver* v = static_cast<WmaV12Driver*>(wma_mem_zalloc(sizeof(WmaV12Driver)));
  if (!v) return WMA_E_OUTOFMEMORY;
  // Stored before the remaining steps, so that wma_v12_detach can release the driver if one of
  // them fails.
  d->v12 = v;
  const uint32_t frame = core->frameSize;
  v->levels = static_cast<int32_t*>(wma_mem_zalloc_array(frame, sizeof(int32_t)));
  // One allocation serves all channels; channel c's envelope starts at c * frame.
  v->envelopes = static_cast<uint32_t*>(wma_mem_zalloc_array(static_cast<size_t>(frame) * core->allocChannels,
                                                            sizeof(uint32_t)));
  if (!v->levels || !v->envelopes) return WMA_E_OUTOFMEMORY;
  for (uint32_t i = 0; i < 6; ++i) {
    int32_t result = V12BindSet(registry, kV12SetNames[i], &v->sets[i]);
    if (result < 0) return result;
    d->syntax.rlSets[i] = &v->sets[i];
  }
  const WmaTableEntry* sf = wma_tables_find(registry, "sf_v12");
  const WmaTableEntry* power = wma_tables_find(registry, "noise_power");
  const WmaTableEntry* lsp = wma_tables_find(registry, "lsp_codebook");
  if (!sf || !power || !lsp || !lsp->values || lsp->count != 160) return WMA_E_UNSUPPORTED;
  d->syntax.sfCodeV12 = sf->nodes;
  d->syntax.noisePowerCode = power->nodes;
  core->lspCodebook = lsp->values;
  d->syntax.tableClass = core->tableSet;
  v->tables.version = core->version;
  v->tables.log2FrameSize = core->log2FrameSize;

  WmaCoreGeometry& g = core->geometry;
  g.coefStartFull = core->version == 1 ? 3 : 0;
  // Cuts 9 percent off the top, with the cut rounded down: for 2048, 2048 * 9 / 100 = 184, so the
  // range ends at 1864.
  g.coefEndFull = static_cast<int32_t>(frame - frame * 9 / 100);
  int32_t result = wma_rec_init_high_band_freq(core);
  if (result < 0) return result;
  if (g.noiseCoding) {
    result = wma_rec_init_high_band_start(core);
    if (result < 0) return result;
  }
  core->noiseGen = kV12NoiseSeed;
  core->noiseScale = kV12NoiseScale;
  d->syntax.noiseCoding = g.noiseCoding ? 1u : 0u;
  d->syntax.noiseReader = g.noiseCoding ? wma_nss_read_bands : nullptr;
  for (uint32_t c = 0; c < core->allocChannels; ++c) d->channels[c].envelope = v->envelopes + static_cast<size_t>(c) * frame;
  const bool scaleFactors = (core->encodeOptions & 1u) != 0;
  v->path = !scaleFactors ? WmaV12Driver::kEnvelope
                          : g.noiseCoding ? WmaV12Driver::kScaleFactorNoise : WmaV12Driver::kWeighted;
  // Installed last, so an attach that fails on the way does not select this routine.
  d->subframeDriver = wma_dec_drive_subframe_v12;
  return WMA_OK;
}

// Does nothing without a driver. The channels' envelope pointers are cleared first, as they point
// into the buffer freed below.
void wma_v12_detach(WmaDecoder* d) {
  if (!d || !d->v12) return;
  WmaV12Driver* v = d->v12;
  if (d->channels && d->core)
    for (uint32_t c = 0; c < d->core->allocChannels; ++c) d->channels[c].envelope = nullptr;
  wma_mem_free(v->levels);
  wma_mem_free(v->envelopes);
  wma_mem_free(v);
  d->v12 = nullptr;
}

int32_t wma_dec_drive_subframe_v12(WmaDecoder* d) {
  WmaV12Driver* v = d->v12;
  WmaCore* core = d->core;
  if (!v || !core) return WMA_E_UNSUPPORTED;
  int32_t result;
  for (;;) {
    switch (d->driverState) {
      case kV12Start:
        // Only the first subframe of a frame sets up the layouts; later ones continue with them.
        if (d->subframeIndex == 0) {
          result = V12StartFrame(d);
          if (result < 0) return result;
        }
        d->syntax.lastTile = 0;
        d->syntax.subframeHeaderState = 0;
        d->driverState = kV12Header;
        break;
      case kV12Header:
        result = wma_sub_read_header(d);
        if (result < 0) return result;
        // Success alone is not enough: the header reader must also have reached its final state.
        if (d->syntax.subframeHeaderState != kV12HeaderDone) return WMA_E_CORRUPT;
        result = V12AfterHeader(d, v);
        if (result < 0) return result;
        d->channelCursor = 0;
        v->channelStarted = 0;
        d->driverState = kV12Channels;
        break;
      case kV12Channels:
        while (d->channelCursor < core->listedCount) {
          WmaChannel& ch = V12Listed(d, d->channelCursor);
          if (ch.coded) {
            result = V12DecodeChannel(d, v, ch);
            if (result < 0) return result;
          }
          // Cleared for uncoded channels too, so the next channel always begins with a fresh
          // reset.
          v->channelStarted = 0;
          ++d->channelCursor;
        }
        d->driverState = kV12Finish;
        break;
      case kV12Finish:
        result = V12Finish(d);
        if (result < 0) return result;
        d->frameComplete = d->syntax.lastTile;
        d->driverState = kV12Done;
        return WMA_OK;
      // Further calls succeed without doing anything until driverState is set back to kV12Start,
      // which this function does not do itself.
      case kV12Done:
        return WMA_OK;
      default:
        return WMA_E_FAIL;
    }
  }
}
