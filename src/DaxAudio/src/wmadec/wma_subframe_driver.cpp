/*
 * Decodes version-3 tiles as a state machine: read the tile header, decode the listed channels'
 * coefficients, reconstruct them into samples, done. wma_dec_install_standard_driver must succeed
 * first; it allocates the driver state, binds the code tables and hooks in
 * wma_dec_drive_subframe_standard. Progress is kept in driverState, channelCursor and the
 * run-level state, so after a shortage of input the same call resumes within the header or a
 * channel. The coefficients are worked on in place at each channel's reconstruction cursor, from
 * the first event to the final shift.
 */
#include "wma_subframe_driver.h"

#include <string.h>

#include "DaxLogEx.h"
#include "wma_band_tables.h"
#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_channel_transform.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_dequant.h"
#include "wma_geometry.h"
#include "wma_memory.h"
#include "wma_result.h"
#include "wma_subframe_header.h"
#include "wma_syntax_state.h"
#include "wma_tables.h"
#include "wma_tiles.h"
#include "wma_transforms.h"

namespace {

const DaxLogEx::Description kWmaDriverLogDescription = {"Velmora/Audio/Codec/WMA", "WmaDecoder", 0};
const DaxLogEx::Logger s_wmaDriverLog(kWmaDriverLogDescription);

// Escaped levels whose run is 0 are raised by the set's offset: the
// smaller levels all have codes of their own.
const uint32_t kV12EscapeOffsets[6] = {60, 40, 340, 180, 70, 40};
const uint32_t kV3EscapeOffsetA = 52;
const uint32_t kV3EscapeOffsetB = 28;

// The normalisation target before dequantisation and before the DCT-IV:
// 29 bits leave the band gains and the transform's growth their room.
const int32_t kHeadroomTarget = 29;

const char* const kV12SetNames[6] = {"rl_class1", "rl_class1_side", "rl_class2",
                                     "rl_class2_side", "rl_class3", "rl_class3_side"};

// Looks up the tree under the name itself and the tables under the name with _run and _level
// added. The set is written after the lookups have succeeded, so a false result leaves it as it
// was.
bool BindSet(const WmaTableRegistry* registry, const char* name, uint32_t escapeOffset, WmaRunLevelSet* set) {
  char runs[48], levels[48];
  size_t n = strlen(name);
  // The longer suffix takes 7 bytes with its terminator, so names of up to 41 characters fit.
  if (n + 7 > sizeof(runs)) return false;
  memcpy(runs, name, n);
  memcpy(runs + n, "_run", 5);
  memcpy(levels, name, n);
  memcpy(levels + n, "_level", 7);
  const WmaTableEntry* tree = wma_tables_find(registry, name);
  const WmaTableEntry* r = wma_tables_find(registry, runs);
  const WmaTableEntry* l = wma_tables_find(registry, levels);
  // One symbol index reads both tables, so their lengths must agree.
  if (!tree || !r || !l || !tree->nodes || r->count != l->count) return false;
  set->tree = tree->nodes;
  set->runs = r->values;
  set->levels = l->values;
  set->pairs = r->count;
  set->escapeOffset = escapeOffset;
  return true;
}

const WmaHuffTable* RegistryTree(const WmaTableRegistry* registry, const char* name) {
  const WmaTableEntry* e = wma_tables_find(registry, name);
  return e ? e->nodes : nullptr;
}

// A missing table gives null and a count of 0, which lets the installer look everything up first
// and test once at the end.
const int32_t* RegistryValues(const WmaTableRegistry* registry, const char* name, uint32_t* count) {
  const WmaTableEntry* e = wma_tables_find(registry, name);
  if (count) *count = e ? e->count : 0;
  return e ? e->values : nullptr;
}

int32_t RefuseTile(const WmaDecoder* d, const char* what) {
  DAXLOG(s_wmaDriverLog, DaxLogEx::LEVEL_WARNING, "version-%d stream refused: this build does not decode %s",
         d->core->version, what);
  return WMA_E_UNSUPPORTED;
}

// Here i is a place in the tile's list, not a channel number: with channels 2 and 5 listed, 1
// means channel 5.
inline WmaChannel& TileListed(WmaDecoder* d, int32_t i) { return d->channels[d->core->listedChannels[i]]; }

inline int32_t TileBandCount(const WmaCore* core) {
  return core->bandCount < 0 ? 0 : core->bandCount > WMA_MAX_BANDS ? WMA_MAX_BANDS : core->bandCount;
}

// State 0: the tile header, then the channels' run-level start.
int32_t StartTile(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaDriverState* s = d->driver;
  // A shortage returns here with the state unchanged, so the set-up below runs once, after the
  // header is complete.
  int32_t result = wma_sub_read_header(d);
  if (result < 0) return result;
  if (d->syntax.llTile) return RefuseTile(d, "its lossless-mode tiles");
  d->frameComplete = d->syntax.lastTile ? 1 : 0;
  wma_rec_compute_subframe_positions(core, core->listedCount, core->listedChannels);
  core->quantFactor = wma_rec_db_to_fixed(core->quantStep, 0);
  s->tileCodedEnd = 0;
  // Makes DecodeChannels prepare the run-level state afresh for the first channel.
  s->channelStarted = 0;
  d->channelCursor = 0;
  wma_dec_restart_channel_step(d, nullptr);
  d->driverState = WMA_DRV_COEFFICIENTS;
  return WMA_OK;
}

// State 1: every coded listed channel's events placed at its
// reconstruction cursor, from the channel at the cursor on.
int32_t DecodeChannels(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaDriverState* s = d->driver;
  const WmaCoreGeometry& g = core->geometry;
  // A negative end becomes 0, which is refused below for a coded channel.
  const uint32_t count = g.coefEnd > 0 ? static_cast<uint32_t>(g.coefEnd) : 0;
  while (d->channelCursor < core->listedCount) {
    WmaChannel& ch = TileListed(d, d->channelCursor);
    uint16_t decoded = 0;
    if (ch.coded) {
      int32_t* coefs = ch.geometry.reconCursor;
      // At a reduced output rate only the coefficients below the output's
      // block size are stored; the rest are decoded and dropped.
      const int32_t stored = static_cast<int32_t>(count) < ch.geometry.outSize32 ? static_cast<int32_t>(count)
                                                                                : ch.geometry.outSize32;
      // Fewer stored than coded coefficients are accepted at a reduced output rate: a count of
      // 2048 with an output block of 1024 stores 1024 there and is corrupt otherwise.
      if (count < 1 || !coefs || stored < 1 || (!core->downsampled && stored < static_cast<int32_t>(count)))
        return WMA_E_CORRUPT;
      // Set up once per channel. A call resumed in the middle of a channel must keep the position
      // and the partial symbol, which a second reset would clear.
      if (!s->channelStarted) {
        wma_rl_reset_channel(&s->rl, count, g.coefStart, 1);
        s->rl.vectorCountMode = d->syntax.vectorCountPresent;
        s->rl.vectorGroups = ch.syntax.vectorGroups;
        s->tables.set = s->tables.sets[1];
        s->channelStarted = 1;
      }
      for (;;) {
        // The last coefficient placed ends the channel without an end code.
        if (s->rl.position >= static_cast<int32_t>(count) - 1) {
          decoded = static_cast<uint16_t>(count);
          break;
        }
        WmaRunLevelEvent event;
        int32_t result = wma_rl_decode_v3(&s->rl, &s->tables, &d->reader, &event);
        if (result < 0) return result;
        // The buffer was cleared with the tile header: only levels are
        // written. An escaped run can reach any length; one past the
        // channel's coefficients is refused before anything is written.
        const int64_t at = static_cast<int64_t>(s->rl.position) + event.run + 1;
        // Landing exactly on count is allowed with level 0, which is the end event.
        if (event.run < 0 || at > static_cast<int64_t>(count) || (at == count && event.level != 0))
          return WMA_E_CORRUPT;
        const int32_t before = s->rl.position;
        s->rl.position = static_cast<int32_t>(at);
        if (at == static_cast<int64_t>(count)) {
          // The coded end is the index after the last placed coefficient, not where the end event
          // lands. With count 128 and position 40, an end event of run 87 reaches 128 and gives
          // 41.
          decoded = static_cast<uint16_t>(before + 1);
          break;
        }
        // Levels past the stored part are dropped, but the position has already moved, so parsing
        // stays in step. Level 5 with a mask of all ones becomes -5.
        if (at < stored) coefs[at] = static_cast<int32_t>((event.level ^ event.signMask) - event.signMask);
      }
    }
    // The tile keeps the largest end of its channels, because the channel transform mixes their
    // rows and needs one limit for them together. An uncoded channel counts as 0.
    if (decoded > s->tileCodedEnd) s->tileCodedEnd = decoded;
    // Cleared before the cursor moves on, so the next channel gets its own reset.
    s->channelStarted = 0;
    wma_dec_restart_channel_step(d, nullptr);
    ++d->channelCursor;
  }
  // Coefficients past the output block were not stored, so the limit must not reach beyond it.
  if (core->downsampled && core->listedCount > 0) {
    const int32_t half = TileListed(d, 0).geometry.outSize32;
    if (s->tileCodedEnd > half) s->tileCodedEnd = static_cast<uint16_t>(half);
  }
  d->driverState = WMA_DRV_RECONSTRUCT;
  return WMA_OK;
}

// The band levels of a listed channel in dB, from the scale factors its
// header left.
void TileBandLevels(WmaDecoder* d, const WmaChannel& ch, int32_t* levels) {
  const WmaCore* core = d->core;
  // Uses the same clamped count as ReconstructTile, so a level exists for each band dequantised
  // there.
  const int32_t bands = TileBandCount(core);
  for (int32_t b = 0; b < bands; ++b)
    levels[b] = wma_rec_band_level(ch.syntax.quantModifier, core->quantStep, ch.maxScaleFactor,
                                   ch.syntax.scaleFactors[b], ch.syntax.sfStep);
}

// The matrices of the groups the syntax did not fill: coded rotations, and
// the default matrix of the group's size.
int32_t BuildGroupMatrices(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaDriverState* s = d->driver;
  for (uint32_t i = 0; i < core->groupCount; ++i) {
    WmaChannelGroup& group = core->groups[i];
    const int32_t n = group.channelCount;
    // The size is settled before it selects a default matrix or sets the extent of the copies.
    if (n < 1 || n > 32) return WMA_E_CORRUPT;
    if (!group.fixed) {
      int32_t result = wma_rec_build_rotation_matrix(group.angles, group.signs, n, 32, group.matrix, s->rotationA,
                                                     s->rotationB);
      if (result < 0) return result;
    } else if (group.fixedKind == 3) {
      // The table is indexed by the group size itself, so a size equal to the matrix count is
      // still valid.
      if (!core->transformMatrices || static_cast<uint32_t>(n) > core->transformMatrixCount) return WMA_E_CORRUPT;
      const int32_t* const* rows = core->transformMatrices[n];
      // The rows are packed without gaps, n entries apart: for three channels, row 2 starts at
      // entry 6.
      for (int32_t r = 0; r < n; ++r) memcpy(group.matrix + r * n, rows[r], sizeof(int32_t) * n);
    }
    // The view refers to the group's own matrix, so that matrix must stay in place until both
    // transform passes are done.
    WmaGroupView& v = s->views[i];
    v.channelCount = n;
    v.members = group.members;
    v.pass = group.pass;
    v.fixed = group.fixed;
    v.fixedKind = group.fixedKind;
    v.bandOn = group.bandOn;
    v.matrix = group.matrix;
  }
  return WMA_OK;
}

// State 5: the tile's channel transform, dequantisation and DCT-IV.
int32_t ReconstructTile(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaDriverState* s = d->driver;
  const int32_t listed = core->listedCount;
  const int32_t bands = TileBandCount(core);
  bool anyCoded = false;
  for (int32_t i = 0; i < listed; ++i) {
    WmaChannel& ch = TileListed(d, i);
    int32_t* p = ch.geometry.reconCursor;
    int32_t length = ch.geometry.outSize32;
    if (!p || length < 1) return WMA_E_CORRUPT;
    // An uncoded channel is cleared here but still takes part in the steps below if another
    // channel is coded, since the channel transform can give it content.
    if (!ch.coded) {
      memset(p, 0, sizeof(int32_t) * length);
    } else {
      anyCoded = true;
      wma_rec_flag_nonzero_coefs(p, length, &ch, core->geometry.streamPhase);
    }
  }
  // With no coded channel the rows are already zero, and the transforms would add nothing.
  if (!anyCoded) {
    d->driverState = WMA_DRV_DONE;
    return WMA_OK;
  }
  int32_t* rows[32];
  for (int32_t i = 0; i < listed; ++i) {
    WmaChannel& ch = TileListed(d, i);
    rows[i] = ch.geometry.reconCursor;
    int32_t peakLevel = 0;
    TileBandLevels(d, ch, s->bandLevels[i]);
    wma_rec_gain_format(s->bandLevels[i], bands, &s->fracBase[i], &s->peakGain[i], &peakLevel);
    // Starts at 0 and goes through the three normalisations, so that the final shift can take
    // their scaling into account.
    s->coefExponent[i] = 0;
  }
  int32_t result = BuildGroupMatrices(d);
  if (result < 0) return result;
  // The first listed channel's block size serves for the whole tile in the normalisation.
  const int32_t n = TileListed(d, 0).geometry.outSize32;
  wma_rec_normalize_headroom(rows, listed, n, static_cast<int32_t>(core->headroomShift), 0, 1, s->peakGain, nullptr,
                             s->coefExponent);

  // The channel transform finds rows by channel number, while the local array follows the list.
  // With channels 0 and 3 listed, rows[1] is s->rows[3], and unlisted channels stay null with
  // coded 0.
  for (uint32_t c = 0; c < 32; ++c) {
    s->rows[c] = nullptr;
    s->coded[c] = 0;
  }
  for (int32_t i = 0; i < listed; ++i) {
    int16_t c = core->listedChannels[i];
    s->rows[c] = d->channels[c].geometry.reconCursor;
    s->coded[c] = d->channels[c].coded;
  }
  WmaTileTransform tile;
  memset(&tile, 0, sizeof(tile));
  tile.version = 3;
  tile.coreChannels = core->allocChannels;
  tile.listedCount = listed;
  tile.listed = core->listedChannels;
  tile.rows = s->rows;
  tile.coded = s->coded;
  tile.bandEdges = core->bandEdges;
  tile.bandCount = bands;
  tile.limit = s->tileCodedEnd;
  // Groups carry a pass number. Pass 1 runs before pass 0 on the same rows, so the second pass
  // sees the first one's output.
  for (int32_t pass = 1; pass >= 0; --pass) {
    result = wma_rec_inverse_channel_transform_tile(&tile, s->views, static_cast<int32_t>(core->groupCount), pass);
    if (result < 0) return result;
  }

  wma_rec_normalize_headroom(rows, listed, n, kHeadroomTarget, 1, 0, s->peakGain, nullptr, s->coefExponent);
  for (int32_t i = 0; i < listed; ++i) {
    WmaChannel& ch = TileListed(d, i);
    // Finish records sfSize with a channel's factors; a value below 1 means there is no set to
    // dequantise with.
    if (ch.syntax.sfSize < 1 || ch.geometry.codedSize < 1) return WMA_E_CORRUPT;
    // Bounded by the tile's coded end and by the channel's coded size, whichever is smaller.
    int32_t limit = s->tileCodedEnd < ch.geometry.codedSize ? s->tileCodedEnd : ch.geometry.codedSize;
    result = wma_rec_dequantize_coefs(rows[i], core->bandEdges, bands, limit, s->bandLevels[i],
                                      static_cast<uint32_t>(s->fracBase[i]));
    if (result < 0) return result;
  }
  // The band gains have changed the magnitudes, so the headroom is set again before the DCT-IV.
  wma_rec_normalize_headroom(rows, listed, n, kHeadroomTarget, 0, 0, s->peakGain, nullptr, s->coefExponent);
  for (int32_t i = 0; i < listed; ++i) {
    WmaChannel& ch = TileListed(d, i);
    const int32_t size = ch.geometry.outSize32;
    const int32_t coded = ch.geometry.codedSize;
    // The size divides 2^30 below, so 0 must not get through. A coded size of 2048 gives a gain of
    // 2 * 524288 = 1048576, also when the output block is 1024.
    if (coded < 1) return WMA_E_CORRUPT;
    // The gain is that of the coded block: a block reconstructed at a
    // reduced rate keeps the level of the full one.
    int32_t gain = 2 * static_cast<int32_t>((1u << 30) / static_cast<uint32_t>(coded));
    if (d->downsample && d->inTerm) {
      // Nothing above the output's Nyquist frequency reaches the rate
      // conversion.
      const int32_t half = size / 2;
      // Multiplied in 64 bits and rounded down. With size 2048 and a ratio of 147 to 160, k is
      // 1024 * 147 / 160 = 940, so coefficients 1880 to 2047 are cleared.
      const int32_t k = static_cast<int32_t>(static_cast<int64_t>(half) * d->outTerm / d->inTerm);
      for (int32_t j = 2 * k; j < 2 * half; ++j) rows[i][j] = 0;
    }
    result = wma_dsp_dct4(rows[i], gain, nullptr, size, wma_dsp_fft, nullptr);
    if (result < 0) return result;
    // The scaling gathered in coefExponent and the gains' base is settled in one shift after the
    // DCT-IV, together with the core's output shift. Both are then zeroed, because the samples no
    // longer carry a scale of their own.
    int32_t x = wma_rec_exponent_shift(s->coefExponent[i], s->fracBase[i], core->geometry.outShift);
    wma_rec_shift_samples(rows[i], size, -x);
    s->coefExponent[i] = 0;
    s->fracBase[i] = 0;
  }
  d->driverState = WMA_DRV_DONE;
  return WMA_OK;
}

}  // namespace

int32_t wma_dec_install_standard_driver(WmaDecoder* d, const WmaTableRegistry* registry) {
  if (!d || !d->core) return WMA_E_INVALIDARG;
  WmaCore* core = d->core;
  // A driver from an earlier install is released first, so installing again does not leak it.
  wma_dec_free_driver(d);
  d->driver = static_cast<WmaDriverState*>(wma_mem_zalloc(sizeof(WmaDriverState)));
  if (!d->driver) return WMA_E_OUTOFMEMORY;
  WmaDriverState* s = d->driver;
  // From here on a failure leaves the allocated state attached to the decoder, to be released by
  // wma_dec_free_driver or the next install; the subframe driver is not hooked in.
  if (!registry) return WMA_E_UNSUPPORTED;
  for (int i = 0; i < 6; ++i) {
    // Versions 1 and 2 need only their class's sets; a set that is not
    // there stays unbound.
    if (BindSet(registry, kV12SetNames[i], kV12EscapeOffsets[i], &s->v12Sets[i]))
      d->syntax.rlSets[i] = &s->v12Sets[i];
  }
  // Index 0 is set B and index 1 set A, as the selector bit numbers them. Both are required,
  // unlike the sets above.
  if (!BindSet(registry, "rl_v3_b", kV3EscapeOffsetB, &s->v3Sets[0]) ||
      !BindSet(registry, "rl_v3_a", kV3EscapeOffsetA, &s->v3Sets[1]))
    return WMA_E_UNSUPPORTED;
  s->tables.sets[0] = &s->v3Sets[0];
  s->tables.sets[1] = &s->v3Sets[1];
  s->tables.set = s->tables.sets[1];
  s->tables.version = 3;
  s->tables.log2FrameSize = core->log2FrameSize;
  WmaVectorCodes& v = s->tables.vector;
  v.vec4 = RegistryTree(registry, "vec4");
  v.nibbles = RegistryValues(registry, "vec4_nibbles", nullptr);
  v.pair = RegistryTree(registry, "pair");
  v.pairLevels = RegistryValues(registry, "pair_levels", nullptr);
  v.scalar = RegistryTree(registry, "scalar");
  d->syntax.sfCodeV3 = RegistryTree(registry, "sf_v3");
  d->syntax.sfDeltaCode = RegistryTree(registry, "sf_delta");
  uint32_t runs = 0, levels = 0;
  d->syntax.sfDeltaRuns = RegistryValues(registry, "sf_delta_run", &runs);
  d->syntax.sfDeltaLevels = RegistryValues(registry, "sf_delta_level", &levels);
  // The smaller of the two counts, because wma_sf_read_rl_symbol checks one limit and then reads
  // both tables.
  d->syntax.sfDeltaCount = static_cast<int32_t>(runs < levels ? runs : levels);
  if (!v.vec4 || !v.nibbles || !v.pair || !v.pairLevels || !v.scalar || !d->syntax.sfCodeV3 ||
      !d->syntax.sfDeltaCode || !d->syntax.sfDeltaRuns || !d->syntax.sfDeltaLevels)
    return WMA_E_UNSUPPORTED;
  // Every coefficient of a subframe is coded: the band limit of the
  // coded range is the frame.
  core->geometry.coefStartFull = 0;
  core->geometry.coefEndFull = static_cast<int32_t>(core->frameSize);
  // Hooked in last, once the required tables are known to be present.
  d->subframeDriver = wma_dec_drive_subframe_standard;
  d->channelStep = 4;
  return WMA_OK;
}

void wma_dec_free_driver(WmaDecoder* d) {
  if (!d) return;
  wma_mem_free(d->driver);
  // With the pointer null, the subframe driver answers with an invalid argument instead of using
  // released state.
  d->driver = nullptr;
}

int32_t wma_dec_drive_subframe_standard(WmaDecoder* d) {
  if (!d || !d->core || !d->driver) return WMA_E_INVALIDARG;
  // Runs from state to state until the tile is done or a step fails. Done is not left from here:
  // further calls return 0 at once until driverState is set back to the start.
  for (;;) {
    int32_t result;
    switch (d->driverState) {
      case WMA_DRV_START:
        result = StartTile(d);
        break;
      case WMA_DRV_COEFFICIENTS:
        result = DecodeChannels(d);
        break;
      case WMA_DRV_RECONSTRUCT:
        result = ReconstructTile(d);
        break;
      case WMA_DRV_DONE:
        return WMA_OK;
      default:
        return RefuseTile(d, "its lossless-mode tiles");
    }
    // The failed step has not advanced driverState, so a call after a shortage enters the same
    // step again.
    if (result < 0) return result;
  }
}

// Runs at the start of a tile and after each channel, including the last. The hook is called for
// version 3 alone, with the value passed through.
void wma_dec_restart_channel_step(WmaDecoder* d, void* value) {
  if (d->core->version != 3) {
    d->channelStep = 0;
    return;
  }
  d->channelStep = 4;
  if (d->subframeHook) d->subframeHook(d, value);
}

int32_t wma_dec_append_subframe_size(WmaDecoder* d, int32_t size) {
  WmaCore* core = d->core;
  const int32_t frame = static_cast<int32_t>(core->frameSize);
  // Size 0 adds nothing and marks the frame complete.
  if (size == 0) {
    d->frameComplete = 1;
    return WMA_OK;
  }
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel& ch = TileListed(d, i);
    // list[0] counts the sizes and list[1 + j] is subframe j, so the current one is at 1 + index
    // and the new one goes to 2 + index.
    uint16_t* list = ch.subframeSizes;
    const int32_t index = ch.subframeIndex;
    if (!list || index < 0 || static_cast<uint32_t>(index) + 2 > core->subframeSizes + 1) return WMA_E_CORRUPT;
    int32_t sum = 0;
    for (int32_t j = 0; j < index; ++j) sum += list[1 + j];
    list[2 + index] = static_cast<uint16_t>(size);
    // If the current subframe already fills the frame, list[0] is not raised, so the size just
    // written does not count as a subframe.
    if (sum + list[1 + index] >= frame) {
      d->frameComplete = 1;
      continue;
    }
    sum += list[1 + index];
    // The new size may end exactly at the frame. For a frame of 2048 with 1024 and 512 before it,
    // 512 is accepted and 1024 is corrupt.
    if (sum + size > frame) return WMA_E_CORRUPT;
    ++list[0];
  }
  return WMA_OK;
}
