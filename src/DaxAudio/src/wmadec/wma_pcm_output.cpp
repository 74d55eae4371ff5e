// PCM output: the work of wma_dec_get_pcm once the status word allows it,
// the channel matrix and the conversions of retrieval.

#include "wma_pcm_output.h"

#include <math.h>
#include <string.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_drc.h"
#include "wma_fold_down.h"
#include "wma_window_output.h"
#include "wma_fixed.h"
#include "wma_memory.h"

namespace {

// Turns decoded blocks into the PCM handed to the caller. wma_dec_deliver_pcm sizes the request,
// installs wma_pcm_post_stage as the hook and has the reconstruction fill the caller's buffer;
// that stage mixes, folds and range-controls the channel blocks. Rate conversion and then the
// 16-bit reduction rewrite the buffer in place, so their order and loop directions matter. The
// matrix routines prepare the tables kept in the decoder before wma_mix_apply can use them. The
// read and write positions in the core's geometry, the last sample of each channel and the
// resampling phase carry over from one delivery to the next.
const uint32_t kLfeBit = 0x8;
// Sizes the stack arrays in MixBlocks and wma_mix_apply, so both check their channel counts
// against it before filling them.
const int32_t kMaxMixChannels = 32;

// Speaker angles in degrees by mask bit (bit 3, the low-frequency channel,
// has no place on the circle).
const float kSpeakerAngles[11] = {330, 30, 0, 0, 225, 135, 345, 15, 180, 250, 110};

// Each round clears the lowest set bit, so the loop runs once per speaker: 0x37 gives 5.
uint32_t BitCount(uint32_t v) {
  uint32_t n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// Q23 means 1.0 becomes 8388608. Halves round away from zero, and the magnitude must stay below
// 256 for the result to fit 32 bits.
int32_t RoundQ23(float v) { return static_cast<int32_t>(lroundf(v * 8388608.0f)); }

// Little-endian bytes of a signed sample; container must be 1 to 4, since 0 would shift by the
// full word width. Bytes FF FF in a container of 2 are moved to the top half and shifted back down
// to give -1.
int32_t ReadPcm(const uint8_t* p, uint32_t container) {
  uint32_t u = 0;
  for (uint32_t b = 0; b < container; ++b) u |= static_cast<uint32_t>(p[b]) << (8 * b);
  uint32_t shift = 32 - 8 * container;
  // Sign-extend through the top of the word.
  return wma_asr32(wma_from_u32(u << shift), shift);
}

// Stores the low bytes, least significant first, without saturating: the caller must have brought
// v into the container's range.
void WritePcm(uint8_t* p, uint32_t container, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (uint32_t b = 0; b < container; ++b) p[b] = static_cast<uint8_t>(u >> (8 * b));
}

// Reads input frame i of one channel while that channel is rewritten in
// place: the value a write has just replaced is served from the copy kept.
struct InPlaceChannel {
  uint8_t* pcm;
  uint32_t stride;  // bytes per frame
  uint32_t container;
  // Final input sample of the previous block, which lets interpolation run across the block
  // boundary.
  int32_t last;     // x[-1]
  // Only the latest write is remembered. Starting at -1 means nothing is saved, because Read
  // answers negative indexes from last before it compares.
  int64_t savedIndex;
  int32_t savedValue;

  // The order of the tests matters: negative indexes never reach the buffer, and the saved value
  // takes precedence over the frame that has been overwritten.
  int32_t Read(int64_t i) const {
    if (i < 0) return last;
    if (i == savedIndex) return savedValue;
    return ReadPcm(pcm + static_cast<uint64_t>(i) * stride, container);
  }
  // The old sample has to be fetched before the new one is stored, or a later Read of the same
  // index would return output instead of input.
  void Write(int64_t i, int32_t v) {
    uint8_t* p = pcm + static_cast<uint64_t>(i) * stride;
    savedIndex = i;
    savedValue = ReadPcm(p, container);
    WritePcm(p, container, v);
  }
};

// The fold-down's second half on the mixed blocks (left, right and
// surround in the first three): the surround phase-shifted into the
// delayed front pair, then the limiter, in passes of the object's work
// buffer; the results rounded back into the first two blocks, held to the
// coded bits' range.
int32_t FoldBlocks(WmaFoldDown* fold, int32_t* const* blocks, uint32_t count, uint32_t bits) {
  // The work buffer is used as three consecutive runs of capacity floats, so it must hold at least
  // three times capacity.
  if (!fold || !fold->work || fold->capacity == 0) return WMA_E_FAIL;
  float* left = fold->work;
  float* right = left + fold->capacity;
  float* surround = right + fold->capacity;
  // Limits of the signed range: 16 bits give 32767 and -32768.
  const float high = static_cast<float>((1u << (bits - 1)) - 1u), low = -high - 1.0f;
  // Blocks longer than the work buffer are taken in pieces: a count of 1200 with a capacity of 512
  // runs as 512, 512 and 176.
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < fold->capacity ? count - done : fold->capacity;
    for (uint32_t i = 0; i < n; ++i) {
      left[i] = static_cast<float>(blocks[0][done + i]);
      right[i] = static_cast<float>(blocks[1][done + i]);
      surround[i] = static_cast<float>(blocks[2][done + i]);
    }
    // With a silent surround the processing is skipped and the front pair is merely clamped and
    // written back.
    if (!fold->surroundSilent) {
      int32_t result = wma_fold_process(fold, n, nullptr);
      if (wma_failed(result)) return result;
    }
    // Clamping comes before rounding so that an overshoot is held at the limit instead of wrapping
    // when it is later stored in the container.
    for (uint32_t i = 0; i < n; ++i) {
      const float l = left[i] > high ? high : left[i] < low ? low : left[i];
      const float r = right[i] > high ? high : right[i] < low ? low : right[i];
      blocks[0][done + i] = static_cast<int32_t>(lrintf(l));
      blocks[1][done + i] = static_cast<int32_t>(lrintf(r));
    }
    done += n;
  }
  return WMA_OK;
}

}  // namespace

// Consumes samples due to be skipped without delivering them. It drops no more than is ready and
// leaves the rest in skipLeft for a later call. With a frame size of 2048, 2048 samples ready from
// position 0 and 3000 to skip, 952 remain and both positions return to 0.
int32_t wma_pcm_drop_leading(WmaCore* core) {
  WmaCoreGeometry& g = core->geometry;
  if (core->lossless || !g.skipLeft || !g.reconBuffer || core->allocChannels == 0) return WMA_OK;
  const int32_t fo = g.outFrameSize;
  int32_t ready = g.writePos - g.readPos;
  // Channel 0 decides for all: one read position serves every channel, so they are skipped in
  // step.
  int32_t skip = g.skipLeft[0];
  int32_t n = skip < ready ? skip : ready;
  if (n <= 0) return WMA_OK;
  for (uint32_t c = 0; c < core->allocChannels; ++c) g.skipLeft[c] -= n;
  g.readPos += n;
  if (g.readPos >= fo) {
    // The frame is read: its pending tail moves to the front, as after a
    // delivery that reads the frame's end.
    g.readPos -= fo;
    g.writePos -= fo;
    // A position this far on would lie past the end of the channel's area of one and a half
    // frames, and the move length below would no longer be positive.
    if (g.readPos >= fo / 2) return WMA_E_FAIL;
    for (uint32_t c = 0; c < core->allocChannels; ++c) {
      int32_t* area = g.reconBuffer + c * (3 * fo / 2);
      // The tail keeps its offset from the read position: with a frame size of 2048 and a position
      // of 100 after the wrap, 924 samples move from 2148 to 100.
      memmove(area + g.readPos, area + fo + g.readPos, sizeof(int32_t) * (fo / 2 - g.readPos));
    }
  }
  // The core's ready window mirrors the geometry's positions and has to be refreshed after they
  // change.
  core->readyStart = g.readPos;
  core->readyEnd = g.writePos;
  return WMA_OK;
}

namespace {

// Applies to lossy streams with a converted layout; otherwise the blocks stay untouched and the
// result is success.
int32_t MixBlocks(WmaDecoder* decoder, WmaCore* core, uint32_t* count) {
  if (!decoder->layoutConverted || core->lossless) return WMA_OK;
  const uint32_t coded = core->allocChannels;
  // The matrix is applied in place on the channels' blocks: an output
  // wider than the coded layout has no block of its own to go to.
  if (decoder->matrixRows > coded || coded > static_cast<uint32_t>(kMaxMixChannels)) return WMA_E_UNSUPPORTED;
  int32_t* blocks[kMaxMixChannels];
  const WmaCoreGeometry& g = core->geometry;
  if (!g.reconBuffer) return WMA_E_FAIL;
  // Channel areas lie one and a half frames apart, and the mix starts at the read position within
  // each.
  for (uint32_t c = 0; c < coded; ++c) blocks[c] = g.reconBuffer + c * (3 * g.outFrameSize / 2) + g.readPos;
  // The level-matching gain is asked for only with a matrix built here, not with the client's own
  // levels or a requested fold-down.
  int32_t energyGain = !decoder->clientMatrix && !decoder->foldRequested ? 1 : 0;
  int32_t result = wma_mix_apply(decoder, blocks, coded, *count, energyGain, core->largestSample);
  // The fold-down takes the mixed blocks as its input, so it can only follow a successful mix.
  if (wma_failed(result) || !decoder->foldActive) return result;
  return FoldBlocks(decoder->foldDown, blocks, *count, core->bitsPerSample);
}

}  // namespace

// The layout's matrix, then the dynamic-range control open set up, with the
// mode of this retrieval and the DRC code of the frame read last.
int32_t wma_pcm_post_stage(void* context, WmaCore* core, uint32_t* count) {
  // The context is the decoder that wma_dec_deliver_pcm passes to the retrieval. Mixing comes
  // first, so the range control works on the blocks in the output layout.
  WmaDecoder* decoder = static_cast<WmaDecoder*>(context);
  if (!decoder) return WMA_OK;
  int32_t result = MixBlocks(decoder, core, count);
  if (wma_failed(result) || !decoder->drcActive || decoder->options.drcMode == 0) return result;
  return wma_dec_post_process(decoder, core, count);
}

// Delivers up to the frames that fit, then reports their time and what is still ready. A corrupt
// result from the retrieval does not fail the call: it yields silence and a reset decoder.
int32_t wma_dec_deliver_pcm(WmaDecoder* decoder, uint32_t wanted, uint32_t* delivered, uint8_t* buffer,
                            uint32_t bufferSize, uint32_t* bytesWritten, uint64_t* timeStamp,
                            const WmaDecoderOptions* options) {
  WmaCore* core = decoder->core;
  WmaCoreGeometry& g = core->geometry;
  *delivered = 0;
  if (bytesWritten) *bytesWritten = 0;
  // Set ahead of the checks so that every failing return below leaves the decoder asking for a
  // reset; the successful ends replace it.
  decoder->status = WMA_STATUS_RESET_NEEDED;
  decoder->options.drcMode = options ? options->drcMode : 0;
  if (decoder->frameState != 2 && decoder->frameState != 4 && decoder->frameState != 8) return WMA_E_FAIL;

  const uint32_t outChannels = decoder->outChannels;
  const uint32_t container = core->containerBytes;
  if (outChannels == 0 || container == 0) return WMA_E_FAIL;
  // The reconstruction stores frames of the coded container; the rate
  // conversion needs room for what it makes of them.
  uint64_t capacity = bufferSize;
  // Converts output room into the input it can absorb: with terms 147 and 160, 1600 bytes of
  // output correspond to 1470 bytes before conversion.
  if (decoder->ratesDiffer && decoder->outTerm) capacity = capacity * decoder->inTerm / decoder->outTerm;
  if (decoder->doubleRate) capacity /= 2;
  uint32_t frames = static_cast<uint32_t>(capacity / container / outChannels);
  if (wanted < frames) frames = wanted;
  // This bound also lets the frame count fit the 16-bit variable passed to the retrieval.
  if (frames > 0x7FFF) frames = 0x7FFF;

  g.outChannels = outChannels;
  g.outMask = decoder->layoutConverted ? decoder->outMask : core->channelMask;
  g.postHook = wma_pcm_post_stage;
  uint16_t count = static_cast<uint16_t>(frames);
  // The retrieval runs with the allocated channel count and mask. The current values are put back
  // before its result is examined, so a failure does not leave the swapped ones behind.
  uint16_t savedChannels = core->channelCount;
  uint32_t savedMask = core->channelMask;
  core->channelCount = core->allocChannels;
  core->channelMask = core->allocMask;
  int32_t result = WMA_OK;
  if (!decoder->streamEnded && count > 0) {
    result = wma_rec_get_pcm(core, decoder, &count, buffer, bufferSize, outChannels, 0);
    // Corruption becomes the end of the stream: the error is swallowed here and the silence branch
    // below takes over.
    if (result == WMA_E_CORRUPT) {
      decoder->streamEnded = 1;
      result = WMA_OK;
    }
  } else {
    count = 0;
  }
  core->channelCount = savedChannels;
  core->channelMask = savedMask;
  if (result < 0) return result;
  // Lossless and lossy reconstruction track their progress in different fields; both are brought
  // into the same ready window.
  if (core->lossless) {
    core->readyStart = g.llDelivered;
    core->readyEnd = g.llAvailable;
  } else {
    core->readyStart = g.readPos;
    core->readyEnd = g.writePos;
  }

  uint32_t n = count;
  if (decoder->streamEnded) {
    // Silence for what was announced, then the instance starts over.
    uint32_t room = bufferSize / decoder->outContainerBytes / outChannels;
    // readyCount still holds what the previous step announced. With 500 announced and a 1600-byte
    // buffer of two 16-bit channels, 400 silent frames are written.
    n = decoder->readyCount < room ? decoder->readyCount : room;
    memset(buffer, 0, static_cast<size_t>(n) * decoder->outContainerBytes * outChannels);
  } else {
    // Room is counted in the coded container, because rate conversion happens before samples are
    // narrowed.
    const uint32_t room = bufferSize / container / outChannels;
    if (decoder->doubleRate && n > 0) {
      result = wma_pcm_double(buffer, outChannels, container, &n, room,
                              reinterpret_cast<int32_t*>(decoder->lastSamples));
    } else if (decoder->ratesDiffer && n > 0) {
      result = wma_pcm_resample(buffer, outChannels, container, &n, room, decoder->inTerm, decoder->outTerm,
                                &decoder->phase, reinterpret_cast<int32_t*>(decoder->lastSamples));
    }
    if (result < 0) return result;
    // Has to come last: the rate conversions read samples in the coded container, and n now counts
    // the converted frames.
    if (decoder->to16Bit) wma_pcm_to_16bit(buffer, n * outChannels, container, core->bitsPerSample);
  }
  *delivered = n;
  if (bytesWritten) *bytesWritten = decoder->outContainerBytes * outChannels * n;
  // Time of the first frame delivered, in units of 100 ns, so it is computed before the position
  // advances: position 24000 at 48000 Hz gives 5000000.
  if (timeStamp)
    *timeStamp = decoder->outputRate ? static_cast<uint64_t>(decoder->outputPosition * 10000000 / decoder->outputRate)
                                     : 0;
  decoder->outputPosition += n;
  uint32_t left = core->readyEnd > core->readyStart ? static_cast<uint32_t>(core->readyEnd - core->readyStart) : 0;
  if (decoder->streamEnded) {
    decoder->readyCount = 0;
    decoder->streamEnded = 0;
    // The reset follows the reporting of this delivery, and the status is set after it so that the
    // caller sees a request for input.
    wma_dec_reset(decoder);
    decoder->status = WMA_STATUS_INPUT_NEEDED;
    return WMA_OK;
  }
  decoder->readyCount = left;
  decoder->status = left > 0 ? WMA_STATUS_PCM_READY : WMA_STATUS_DECODING;
  return WMA_OK;
}

// Insertion sort that moves each index along with its angle, so a sorted slot still names its
// matrix row. Equal angles keep their order; n of 0 or 1 changes nothing.
void wma_mix_sort_angles(float* angles, int32_t* indexes, int32_t n) {
  for (int32_t i = 1; i < n; ++i) {
    float a = angles[i];
    int32_t x = indexes[i];
    int32_t j = i - 1;
    for (; j >= 0 && angles[j] > a; --j) {
      angles[j + 1] = angles[j];
      indexes[j + 1] = indexes[j];
    }
    angles[j + 1] = a;
    indexes[j + 1] = x;
  }
}

// Spreads each input over the two outputs that enclose it on the speaker circle, using a cosine
// and sine pair. It needs masks without the low-frequency bit, whose angle entry is only a
// placeholder. Rows and columns follow ascending mask bits.
int32_t wma_mix_pan_matrix(uint32_t inCount, uint32_t inMask, uint32_t outCount, uint32_t outMask, float** rows) {
  if ((inMask | outMask) & ~0x7FFu) return WMA_E_FAIL;
  if (inCount == 0 || outCount == 0 || BitCount(inMask) != inCount || BitCount(outMask) != outCount)
    return WMA_E_FAIL;
  for (uint32_t o = 0; o < outCount; ++o)
    for (uint32_t i = 0; i < inCount; ++i) rows[o][i] = 0.0f;
  // These layouts differ only in using bits 9 and 10 or bits 4 and 5 for the last pair, so
  // channels pass straight through rather than being panned between slightly different angles.
  if (inCount == 5 && outCount == 5 &&
      ((inMask == 0x607 && outMask == 0x37) || (inMask == 0x37 && outMask == 0x607))) {
    for (uint32_t c = 0; c < 5; ++c) rows[c][c] = 1.0f;
    return WMA_OK;
  }
  float inAngles[11], outAngles[11];
  int32_t inIndex[11], outIndex[11];
  uint32_t n = 0, k = 0;
  for (uint32_t bit = 0; bit < 11; ++bit) {
    if (inMask & (1u << bit)) {
      inAngles[n] = kSpeakerAngles[bit];
      inIndex[n] = static_cast<int32_t>(n);
      ++n;
    }
    if (outMask & (1u << bit)) {
      outAngles[k] = kSpeakerAngles[bit];
      outIndex[k] = static_cast<int32_t>(k);
      ++k;
    }
  }
  wma_mix_sort_angles(outAngles, outIndex, static_cast<int32_t>(k));
  const float halfPi = 1.57079632679f;
  for (uint32_t i = 0; i < n; ++i) {
    float a = inAngles[i];
    // With one output there is no pair to pan between. Each input enters at 1, and the scaling
    // below makes two inputs 0.5 each.
    if (k == 1) {
      rows[outIndex[0]][inIndex[i]] = 1.0f;
      continue;
    }
    // The lower enclosing output: the last one at or below a, else the
    // highest (the gap then wraps past 360).
    uint32_t lower = k - 1;
    for (uint32_t s = 0; s < k; ++s)
      if (outAngles[s] <= a) lower = s;
    uint32_t upper = (lower + 1) % k;
    float gap = outAngles[upper] - outAngles[lower];
    // Both corrections handle the wrap at 360. An input at 0 between outputs at 330 and 30 has a
    // gap of 60 and a distance of 30, so each side receives about 0.707.
    if (gap <= 0.0f) gap += 360.0f;
    float d = a - outAngles[lower];
    if (d < 0.0f) d += 360.0f;
    float share = d / gap * halfPi;
    float cl = cosf(share), su = sinf(share);
    // Rounding can make the cosine at a quarter turn slightly negative; it is held at 0.
    rows[outIndex[lower]][inIndex[i]] += cl > 0.0f ? cl : 0.0f;
    rows[outIndex[upper]][inIndex[i]] += su > 0.0f ? su : 0.0f;
  }
  float largest = 0.0f;
  for (uint32_t o = 0; o < outCount; ++o) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < inCount; ++i) sum += rows[o][i];
    if (sum > largest) largest = sum;
  }
  if (!(largest > 0.0f)) return WMA_E_FAIL;
  // One divisor for all rows preserves their balance while the largest row sums to about 1. Front
  // left, right and centre into stereo give 0.586 for the direct channel and 0.414 for the centre.
  for (uint32_t o = 0; o < outCount; ++o)
    for (uint32_t i = 0; i < inCount; ++i) rows[o][i] = roundf(1000.0f * rows[o][i] / largest) / 1000.0f;
  return WMA_OK;
}

// Pans the full-range speakers on their own, scatters the result to their real channel positions
// and then treats the low-frequency channel separately. The float rows are finished before they
// are converted to Q23, so both tables describe the same mix.
int32_t wma_mix_build_matrix(uint32_t n, uint32_t m, uint32_t k, uint32_t q, int32_t** q23, float** rows) {
  if (n < 1 || n > 32 || k < 1 || k > 32 || m == 0 || q == 0 || ((m | q) & ~0x7FFu)) return WMA_E_UNSUPPORTED;
  if (BitCount(m) != n || BitCount(q) != k) return WMA_E_INVALIDARG;
  bool lfeIn = (m & kLfeBit) != 0;
  bool lfeOut = (q & kLfeBit) != 0;
  uint32_t mRest = m & ~kLfeBit, qRest = q & ~kLfeBit;
  if (qRest == 0 || mRest == 0) return WMA_E_UNSUPPORTED;
  uint32_t nRest = BitCount(mRest), kRest = BitCount(qRest);
  // Channel positions of the speakers that are panned, and of the LFE.
  int32_t inPos[32], outPos[32];
  int32_t inLfe = -1, outLfe = -1;
  // c counts every channel in the mask and r only the panned ones: for 0x3F the low-frequency
  // channel is 3 and inPos holds 0, 1, 2, 4, 5.
  for (uint32_t bit = 0, c = 0, r = 0; bit < 11; ++bit) {
    if (m & (1u << bit)) {
      if (bit == 3) inLfe = static_cast<int32_t>(c); else inPos[r++] = static_cast<int32_t>(c);
      ++c;
    }
  }
  for (uint32_t bit = 0, c = 0, r = 0; bit < 11; ++bit) {
    if (q & (1u << bit)) {
      if (bit == 3) outLfe = static_cast<int32_t>(c); else outPos[r++] = static_cast<int32_t>(c);
      ++c;
    }
  }
  float panned[32][32];
  float* pannedRows[32];
  for (uint32_t o = 0; o < 32; ++o) pannedRows[o] = panned[o];
  int32_t result = wma_mix_pan_matrix(nRest, mRest, kRest, qRest, pannedRows);
  if (wma_failed(result)) return result;
  for (uint32_t o = 0; o < k; ++o)
    for (uint32_t i = 0; i < n; ++i) rows[o][i] = 0.0f;
  // The panned matrix has no low-frequency row or column, so its indexes are translated through
  // the position lists.
  for (uint32_t o = 0; o < kRest; ++o)
    for (uint32_t i = 0; i < nRest; ++i) rows[outPos[o]][inPos[i]] = panned[o][i];
  if (lfeIn && !lfeOut) {
    // The low-frequency content joins every output at a fifth of a channel.
    float scale = static_cast<float>(k) / (static_cast<float>(k) + 0.2f);
    float lfe = 0.2f / (static_cast<float>(k) + 0.2f);
    for (uint32_t o = 0; o < k; ++o) {
      for (uint32_t i = 0; i < n; ++i) rows[o][i] *= scale;
      rows[o][inLfe] = lfe;
    }
  } else if (lfeIn && lfeOut) {
    // The low-frequency channel feeds only its counterpart, at full level. An output of this kind
    // without such an input keeps the zero row set above.
    for (uint32_t i = 0; i < n; ++i) rows[outLfe][i] = 0.0f;
    for (uint32_t o = 0; o < k; ++o) rows[o][inLfe] = 0.0f;
    rows[outLfe][inLfe] = 1.0f;
  }
  for (uint32_t o = 0; o < k; ++o)
    for (uint32_t i = 0; i < n; ++i) q23[o][i] = RoundQ23(rows[o][i]);
  return WMA_OK;
}

// Allocates both tables with k rows of n entries and fills them from the client's levels, or from
// the layouts when client is null. On failure the pieces already allocated stay attached to the
// decoder.
int32_t wma_mix_setup_matrix(WmaDecoder* decoder, const int32_t* client, uint32_t n, uint32_t m, uint32_t k,
                             uint32_t q) {
  if (!decoder || n < 1 || n > 32 || k < 1 || k > 32) return WMA_E_UNSUPPORTED;
  decoder->matrixQ23 = static_cast<int32_t**>(wma_mem_zalloc_array(k, sizeof(int32_t*)));
  decoder->matrixFloat = static_cast<float**>(wma_mem_zalloc_array(k, sizeof(float*)));
  if (!decoder->matrixQ23 || !decoder->matrixFloat) return WMA_E_OUTOFMEMORY;
  decoder->matrixRows = k;
  for (uint32_t o = 0; o < k; ++o) {
    decoder->matrixQ23[o] = static_cast<int32_t*>(wma_mem_zalloc_array(n, sizeof(int32_t)));
    decoder->matrixFloat[o] = static_cast<float*>(wma_mem_zalloc_array(n, sizeof(float)));
    if (!decoder->matrixQ23[o] || !decoder->matrixFloat[o]) return WMA_E_OUTOFMEMORY;
  }
  if (!client) return wma_mix_build_matrix(n, m, k, q, decoder->matrixQ23, decoder->matrixFloat);
  decoder->clientMatrix = 1;
  for (uint32_t o = 0; o < k; ++o) {
    for (uint32_t i = 0; i < n; ++i) {
      // The client's table is grouped by input: with two outputs, input 1 to output 0 is entry 2.
      int32_t v = client[i * k + o];
      // The lowest integer stands for complete silence, which no finite decibel value can express.
      if (v == INT32_MIN) {
        decoder->matrixFloat[o][i] = 0.0f;
        decoder->matrixQ23[o][i] = 0;
        continue;
      }
      // 1/65536 dB: the amplitude is 10^(v / 65536 / 20).
      double amplitude = pow(10.0, v / 1310720.0);
      decoder->matrixFloat[o][i] = static_cast<float>(amplitude);
      // A level of -393216 is -6 dB, an amplitude of about 0.501. Gains of 256 and above do not
      // fit Q23 and are held at the largest integer.
      double scaled = amplitude * 8388608.0;
      decoder->matrixQ23[o][i] = scaled >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(llround(scaled));
    }
  }
  return WMA_OK;
}

// Mixes in place, so channels needs a block for each matrix row as well as each input. The samples
// are not multiplied by the gain found here; it is only left in matrixGain.
int32_t wma_mix_apply(WmaDecoder* decoder, int32_t* const* channels, uint32_t n, uint32_t count, int32_t energyGain,
                      int32_t largest) {
  if (!decoder || !decoder->matrixQ23 || !channels) return WMA_E_INVALIDARG;
  uint32_t k = decoder->matrixRows;
  if (n < 1 || n > static_cast<uint32_t>(kMaxMixChannels) || k > static_cast<uint32_t>(kMaxMixChannels))
    return WMA_E_INVALIDARG;
  double inEnergy = 0, outEnergy = 0;
  int64_t peak = 0;
  int32_t in[kMaxMixChannels];
  for (uint32_t t = 0; t < count; ++t) {
    for (uint32_t i = 0; i < n; ++i) {
      // The whole input frame is copied first, since output rows overwrite the same blocks that
      // later rows still need.
      in[i] = channels[i][t];
      inEnergy += static_cast<double>(in[i]) * in[i];
    }
    for (uint32_t o = 0; o < k; ++o) {
      const int32_t* row = decoder->matrixQ23[o];
      int64_t sum = 0;
      for (uint32_t i = 0; i < n; ++i) sum += static_cast<int64_t>(in[i]) * row[i];
      // Removes the Q23 scale: a sample of 1000 with a coefficient of 4194304 gives 500. The
      // result is then saturated instead of wrapping.
      int64_t y = wma_asr64(sum, 23);
      if (y > INT32_MAX) y = INT32_MAX;
      if (y < INT32_MIN) y = INT32_MIN;
      channels[o][t] = static_cast<int32_t>(y);
      outEnergy += static_cast<double>(y) * y;
      // Taken in 64 bits because the magnitude of the lowest 32-bit value does not fit 32 bits.
      int64_t magnitude = y < 0 ? -y : y;
      if (magnitude > peak) peak = magnitude;
    }
  }
  float gain = 1.0f;
  if (energyGain && outEnergy > 0) {
    gain = static_cast<float>(sqrt(inEnergy / outEnergy));
    // Keeps the loudest sample below full scale with a 2 percent margin: a gain of 2 on a peak of
    // 20000 with a largest sample of 32767 is reduced to about 1.61.
    if (peak > 0 && static_cast<double>(gain) * peak > largest)
      gain = static_cast<float>(static_cast<double>(largest) / peak * 0.98);
  }
  decoder->matrixGain = gain;
  return WMA_OK;
}

// Puts the midpoint between neighbours ahead of each input: 100, 200 after a last sample of 0
// become 50, 100, 150, 200.
int32_t wma_pcm_double(uint8_t* pcm, uint32_t channels, uint32_t container, uint32_t* count, uint32_t capacity,
                       int32_t* last) {
  uint32_t n = *count;
  if (n == 0) return WMA_OK;
  if (container < 1 || container > 4 || n > capacity / 2 || 2 * n > 0x7FFF) return WMA_E_INVALIDARG;
  uint32_t stride = channels * container;
  for (uint32_t c = 0; c < channels; ++c) {
    InPlaceChannel ch = {pcm + c * container, stride, container, last[c], -1, 0};
    // Saved before the loop, which overwrites this frame.
    int32_t newLast = ch.Read(n - 1);
    // Runs from the end because the outputs 2j and 2j + 1 never lie before input j, so the inputs
    // still to be read are intact.
    for (int64_t j = static_cast<int64_t>(n) - 1; j >= 0; --j) {
      int32_t x = ch.Read(j);
      int32_t before = ch.Read(j - 1);
      ch.Write(2 * j + 1, x);
      // Each half is shifted before the addition so the sum cannot overflow; two odd samples such
      // as 3 and 5 therefore give 3.
      ch.Write(2 * j, wma_asr32(before, 1) + wma_asr32(x, 1));
    }
    last[c] = newLast;
  }
  *count = 2 * n;
  return WMA_OK;
}

// Linear interpolation with positions counted in steps of 1/outTerm of an input frame, starting
// from the previous block's last sample. With terms 3 and 2, four inputs and phase 0, the
// positions are 0, 3 and 6: the old last sample, the mean of x0 and x1, and x2. The phase left is
// 1, so the next block starts halfway between x3 and its first sample.
int32_t wma_pcm_resample(uint8_t* pcm, uint32_t channels, uint32_t container, uint32_t* count, uint32_t capacity,
                         uint32_t inTerm, uint32_t outTerm, uint32_t* phase, int32_t* last) {
  uint32_t n = *count;
  if (n == 0) return WMA_OK;
  if (inTerm == 0 || outTerm == 0 || container < 1 || container > 4) return WMA_E_INVALIDARG;
  uint64_t span = static_cast<uint64_t>(n) * outTerm;
  uint64_t p = *phase;
  if (span < p) {
    *phase = static_cast<uint32_t>(p - span);
    *count = 0;
    return WMA_OK;
  }
  // m is the index of the last output, not the count, so m + 1 frames are written and m must be
  // below the capacity.
  uint64_t m = (span - p) / inTerm;
  if (m >= capacity) return WMA_E_INVALIDARG;
  uint32_t stride = channels * container;
  // Upsampling writes each output at or after its inputs: from the end
  // backwards; downsampling writes each before its inputs: forwards.
  bool backwards = outTerm > inTerm;
  for (uint32_t c = 0; c < channels; ++c) {
    InPlaceChannel ch = {pcm + c * container, stride, container, last[c], -1, 0};
    int32_t newLast = ch.Read(n - 1);
    for (uint64_t step = 0; step <= m; ++step) {
      uint64_t j = backwards ? m - step : step;
      uint64_t position = p + j * inTerm;
      int64_t i = static_cast<int64_t>(position / outTerm);
      int64_t f = static_cast<int64_t>(position % outTerm);
      // At f = 0 the output is input i - 1 itself; input i may lie past the block.
      int64_t a = f ? ch.Read(i) : 0;
      // When running forwards this can be the frame just overwritten: with terms 3 and 2, output 1
      // needs x0 after output 0 replaced it, and the saved copy supplies it.
      int64_t b = ch.Read(i - 1);
      ch.Write(static_cast<int64_t>(j), static_cast<int32_t>((a * f + b * (static_cast<int64_t>(outTerm) - f)) /
                                                             static_cast<int64_t>(outTerm)));
    }
    last[c] = newLast;
  }
  *phase = static_cast<uint32_t>(p + (m + 1) * inTerm - span);
  *count = static_cast<uint32_t>(m + 1);
  return WMA_OK;
}

// Narrows in place from the front: a write at 2s never passes the read at s times container, as
// containers of at least 2 bytes are required.
void wma_pcm_to_16bit(uint8_t* pcm, uint32_t n, uint32_t container, uint32_t bits) {
  if (container < 2 || container > 4) return;  // 16 bits and less are already there
  // Keeps the top 16 of the valid bits: a 24-bit 0x123456 is shifted by 8 to 0x1234. With 16 bits
  // or fewer the value is kept and only the container shrinks.
  uint32_t shift = bits > 16 ? bits - 16 : 0;
  for (uint32_t s = 0; s < n; ++s) {
    int32_t v = wma_asr32(ReadPcm(pcm + static_cast<uint64_t>(s) * container, container), shift);
    WritePcm(pcm + 2ull * s, 2, v);
  }
}
