// Packet and frame decoding: the work of wma_dec_decode once the status
// word allows it.

#include "wma_frame.h"

#include "DaxLogEx.h"
#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_frame_header.h"
#include "wma_ll_subframe.h"
#include "wma_open.h"
#include "wma_pcm_output.h"
#include "wma_tiles.h"
#include "wma_window_output.h"

namespace {

const DaxLogEx::Description kWmaFrameLogDescription = {"Velmora/Audio/Codec/WMA", "WmaDecoder", 0};
const DaxLogEx::Logger s_wmaFrameLog(kWmaFrameLogDescription);

// Resynchronisation rounds of one decode call before it asks for input.
const uint32_t kResyncRounds = 1000002;

enum FrameState : uint32_t {
  kBegin = 0,
  kSkipPending = 1,
  kFrameStart = 2,
  kFrameHeader = 3,
  kSubframeStart = 4,
  kSubframeDecode = 5,
  kTrailer = 6,
  kFrameEnd = 7,
  kSubframeDone = 8,
  kAfterSubframe = 9,
};
const uint32_t kDriverFinished = 8;

int32_t Refuse(const WmaDecoder* decoder, const char* what) {
  DAXLOG(s_wmaFrameLog, DaxLogEx::LEVEL_WARNING, "version-%d stream refused: this build does not decode %s",
         decoder->core->version, what);
  return WMA_E_UNSUPPORTED;
}

uint32_t Mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

void ApplyTimeStamp(WmaDecoder* d) {
  if (d->timePending) {
    if (d->timeCount == 1 || d->timeCount == 2) {
      d->outputPosition = d->currentTime * static_cast<int64_t>(d->outputRate) / 10000000;
      if (d->timeCount == 2) {
        d->timeCount = 1;
        d->currentTime = d->nextTime;
      } else {
        d->timeCount = 0;
        d->timePending = 0;
      }
    } else {
      d->timeCount = 0;
      d->timePending = 0;
    }
  }
  d->timeApplied = 1;
}

void ForgetQuantisers(WmaDecoder* d) {
  for (uint32_t c = 0; c < d->core->allocChannels; ++c) d->channels[c].lastQuant = 0x7FFF;
}

// Corrupt packet data: everything restarts at the next packet that begins
// a frame, as after a reset.
int32_t Resynchronise(WmaDecoder* d) {
  d->reader.pendingHeader = 0;
  d->reader.packetHeader = 0;
  int32_t result = wma_dec_reset(d);
  d->reader.firstPacket = 1;
  return result;
}

// Skips what is left of the spill-over: the end of a frame begun in a packet
// that was lost.
int32_t SkipSpill(WmaDecoder* d) {
  while (d->spillBits > 0) {
    uint32_t n = d->spillBits > 24 ? 24 : d->spillBits;
    int32_t result = wma_bits_skip(&d->reader, n);
    if (result < 0) return result;
    d->spillBits -= n;
  }
  ForgetQuantisers(d);
  d->core->state = 3;
  d->frameState = kBegin;
  return WMA_OK;
}

enum PacketOutcome { kDecode, kInputNeeded, kCorrupt };

// Takes the next packet's header: how many frames start in it and how many
// bits of an earlier frame it carries first.
PacketOutcome TakePacket(WmaDecoder* d) {
  WmaCore* core = d->core;
  WmaBitReader* r = &d->reader;
  d->frameState = kBegin;
  d->framesInPacket = 1;
  if (!core->reservoir && core->version != 3) {
    // Whole frames in every packet; the reader counts packets instead.
    if (core->expectedSequence < 0) {
      core->expectedSequence = 0;
      d->resync = 1;
    }
    int32_t number = static_cast<int32_t>(r->pendingHeader);
    if (number == core->expectedSequence) {
      wma_bits_reset(r);
      return kInputNeeded;
    }
    wma_bits_drop_carried_bits(r);
    core->expectedSequence = number;
    ApplyTimeStamp(d);
    return kDecode;
  }
  const uint32_t w = core->offsetWidth;
  const uint32_t headerBits = wma_bits_header_bits(r, core->version);
  for (;;) {
    uint32_t word = r->pendingHeader;
    if (!word) {
      word = r->packetHeader;
      r->pendingHeader = word;
      r->packetHeader = 0;
    }
    if (!word) {
      wma_bits_reset(r);
      return kInputNeeded;
    }
    // The packet's size, not its first buffer's: a packet may be given in pieces.
    const uint32_t packetBits = core->packetBits;
    uint32_t spill;
    if (core->version == 3) {
      spill = (word >> (26 - w)) & Mask(w);
      d->frameStartFlag = static_cast<int16_t>((word >> 27) & 1u);
      if (d->frameStartFlag) {
        if (spill + headerBits >= packetBits) return kCorrupt;
        d->framesInPacket = 1;
      } else {
        d->framesInPacket = spill + headerBits < packetBits ? 1 : 0;
      }
      if (d->resync && !d->frameStartFlag) {
        // No frame to start from here: wait for a packet in which one begins.
        r->pendingHeader = 0;
        wma_bits_reset(r);
        r->firstPacket = 1;
        ApplyTimeStamp(d);
        continue;
      }
      if (!d->resync && d->framesInPacket == 0) {
        r->pendingHeader = 0;
        continue;
      }
    } else {
      spill = (word >> (21 - w)) & Mask(w + 3);
      d->framesInPacket = static_cast<int16_t>((word >> 24) & 15u);
    }
    d->spillBits = d->spillBitsTotal = spill;
    // Whatever the previous packet left unread is padding.
    if (spill == 0) wma_bits_rewind_payload(r);
    r->pendingHeader = 0;
    ApplyTimeStamp(d);
    // After a break the frame begun earlier cannot be completed: its end is
    // skipped and decoding starts at the first frame that begins here.
    if (d->resync) d->frameState = kSkipPending;
    return kDecode;
  }
}

int32_t InputNeeded(WmaDecoder* d) {
  d->status = d->reader.endOfStream ? WMA_STATUS_RESET_NEEDED : WMA_STATUS_INPUT_NEEDED;
  return WMA_OK;
}

// The samples a frame run made final, at the output rate.
uint32_t ToOutputRate(const WmaDecoder* d, uint32_t count) {
  if (count == 0) return 0;
  if (d->doubleRate) return 2 * count;
  if (d->ratesDiffer && d->inTerm) {
    int64_t n = (static_cast<int64_t>(count) * d->outTerm - d->phase) / d->inTerm + 1;
    return n < 0 ? 0 : static_cast<uint32_t>(n);
  }
  return count;
}

}  // namespace

int32_t wma_dec_drive_subframe_unbuilt(WmaDecoder* decoder) { return Refuse(decoder, "its subframes"); }

int32_t wma_dec_decode_frames(WmaDecoder* d, uint32_t* readyCount) {
  WmaCore* core = d->core;
  if (core->state == 2) return WMA_OK;
  for (uint32_t round = 0; d->needPacket || d->frameState == kSkipPending; ++round) {
    if (round == kResyncRounds) return InputNeeded(d);
    if (d->frameState != kSkipPending) {
      PacketOutcome outcome = TakePacket(d);
      if (outcome == kInputNeeded) return InputNeeded(d);
      if (outcome == kCorrupt) {
        int32_t result = Resynchronise(d);
        if (result < 0) return result;
        continue;
      }
    }
    if (d->frameState == kSkipPending) {
      d->needPacket = 0;
      int32_t result = SkipSpill(d);
      if (result == WMA_E_NEED_INPUT) return InputNeeded(d);
      if (result < 0) return result;
    }
    break;
  }
  d->needPacket = 0;
  uint16_t ready = 0;
  int32_t result = wma_dec_run_frame(d, &ready, nullptr);
  if (result == WMA_E_CORRUPT) {
    d->status = WMA_STATUS_RESET_NEEDED;
    return WMA_OK;
  }
  if (result == WMA_E_NEED_INPUT) return InputNeeded(d);
  if (result == WMA_S_NO_MORE_FRAMES) {
    d->needPacket = 1;
    core->state = 6;
  } else if (result < 0) {
    d->status = WMA_STATUS_RESET_NEEDED;
    return result;
  } else {
    core->state = 7;
  }
  *readyCount = ToOutputRate(d, ready);
  if (d->status == WMA_STATUS_PCM_READY) d->readyCount = *readyCount;
  return result;
}

namespace {

int32_t RunStates(WmaDecoder* d, uint16_t* readyCount) {
  WmaCore* core = d->core;
  WmaBitReader* r = &d->reader;
  const bool v3 = core->version == 3;
  const int32_t halfOut = core->geometry.outFrameSize / 2;
  int32_t ready = 0;
  int32_t result = WMA_OK;
  for (;;) {
    switch (d->frameState) {
      case kBegin:
        d->frameState = kFrameStart;
        d->framePhase = 2;
        if (d->resyncFrames > 0) --d->resyncFrames;
        break;
      case kSkipPending:
        // Only the packet loop skips the spill-over.
        return WMA_E_FAIL;
      case kFrameStart:
        if (core->bandExtension || core->extFrameRecords || core->coefLayer || core->channelExtension)
          return Refuse(d, "its coding extensions");
        ++core->frameCounter;
        core->frameStartBits = r->bitsConsumed;
        d->subframeIndex = 0;
        d->frameComplete = 0;
        core->extensionDelay = 0;
        if (core->readyStart < core->readyEnd) {
          *readyCount = static_cast<uint16_t>(core->readyEnd - core->readyStart);
          return WMA_E_CORRUPT;
        }
        if (core->readyStart >= halfOut || (core->lossless && core->readyStart == core->readyEnd))
          core->readyStart = core->readyEnd = 0;
        for (uint32_t c = 0; c < core->allocChannels; ++c) {
          d->channels[c].subframeIndex = 0;
          d->channels[c].geometry.fillPos = 0;
          d->channels[c].llSamplesDone = 0;
        }
        // Version 3 cuts every frame anew: its layout restarts each time.
        d->syntax.frameHeaderState = core->frameCounter == 1 || v3 ? 2 : 1;
        d->frameState = kFrameHeader;
        break;
      case kFrameHeader:
        if (d->framesInPacket == 0) return WMA_S_NO_MORE_FRAMES;
        result = wma_hdr_read_frame_header(d);
        if (result < 0) return result;
        for (uint32_t c = 0; c < core->allocChannels; ++c) d->channels[c].coded = 0;
        d->frameState = kSubframeStart;
        break;
      case kSubframeStart:
        if (!d->frameComplete) {
          for (int16_t i = 0; i < core->listedCount; ++i) {
            WmaChannel& ch = d->channels[core->listedChannels[i]];
            ch.lastQuant = 0x7FFF;
            ch.inFrameMark = 1;
          }
          d->channelCursor = 0;
          d->headerIndex = 0;
          d->driverState = 0;
          d->headerState = 0;
          d->syntax.subframeHeaderState = 0;
          d->llParse.subframeState = 0;
          d->llParse.headerState = 0;
        }
        d->frameState = kSubframeDecode;
        break;
      case kSubframeDecode:
        if (core->lossless) {
          // Time-domain subframes: no window, no trailer; the subframe
          // decoder advances the channels' positions itself.
          // Each call moves the subframe on by a state or stops; a few
          // rounds bound it.
          for (uint32_t round = 0; d->llParse.subframeState != WMA_LL_DONE; ++round) {
            if (round == 8) return WMA_E_FAIL;
            result = wma_ll_decode_subframe(d);
            if (result < 0) return result;
          }
          if (d->llParse.lastSubframe) d->frameComplete = 1;
          d->frameState = d->frameComplete ? kFrameEnd : kSubframeDone;
          break;
        }
        if (!d->subframeDriver) return Refuse(d, "its subframes");
        result = d->subframeDriver(d);
        if (result < 0) return result;
        if (d->driverState == kDriverFinished && !d->frameComplete)
          d->frameState = kSubframeDone;
        else if (d->driverState == kDriverFinished && d->trailerConsumed)
          d->frameState = kSubframeDone;
        else
          d->frameState = kTrailer;
        break;
      case kTrailer:
        if (v3) {
          // Padding up to a 1 bit; each 0 read is gone, so a shortage resumes here.
          for (uint32_t bit = 0; !bit;) {
            result = wma_bits_get(r, 1, &bit);
            if (result < 0) return result;
          }
        }
        d->frameState = kFrameEnd;
        break;
      case kFrameEnd:
        if (v3) {
          uint32_t more = 0;
          result = wma_bits_get(r, 1, &more);
          if (result < 0) return result;
          d->framesInPacket = static_cast<int16_t>(more);
        } else if (d->framesInPacket > 0) {
          --d->framesInPacket;
        }
        d->frameState = kSubframeDone;
        break;
      case kSubframeDone:
        if (core->lossless) {
          ++d->subframeIndex;
          d->frameState = kAfterSubframe;
          break;
        }
        result = wma_rec_apply_window(core);
        if (result < 0) return result;
        ++d->subframeIndex;
        for (int16_t i = 0; i < core->listedCount; ++i) {
          WmaChannel& ch = d->channels[core->listedChannels[i]];
          if (ch.subframeIndex >= ch.geometry.layouts[0].count) return WMA_E_CORRUPT;
          ++ch.subframeIndex;
        }
        d->frameState = kAfterSubframe;
        break;
      case kAfterSubframe: {
        if (core->state == 3) wma_rec_init_start_delay(core, 0);
        if (!d->frameComplete) {
          d->frameState = kSubframeStart;
          return WMA_OK;
        }
        core->resetMarks[0] = 0;
        wma_rec_advance_sample_clock(core);
        if (core->frameLengthField) {
          // The length the frame header gave against what the frame took.
          uint32_t length = d->syntax.frameLength;
          uint32_t taken = r->bitsConsumed - core->frameStartBits;
          if (length != 0 && length != core->packetBits && length != taken) return WMA_E_CORRUPT;
        }
        if (core->lossless) {
          // The frame's samples are final as decoded, less a trailing trim.
          WmaCoreGeometry& g = core->geometry;
          int32_t valid = static_cast<int32_t>(d->syntax.llValidLength);
          if (valid < 0 || valid > static_cast<int32_t>(core->frameSize)) return WMA_E_CORRUPT;
          for (uint32_t c = 0; c < core->allocChannels; ++c) g.reconPos[c] = d->channels[c].llSamplesDone;
          g.llAvailable = valid;
          g.llDelivered = 0;
          core->readyStart = 0;
          core->readyEnd = valid;
          d->frameState = kFrameStart;
          d->framePhase = 1;
          *readyCount = static_cast<uint16_t>(valid);
          return d->framesInPacket > 0 ? WMA_OK : WMA_S_NO_MORE_FRAMES;
        }
        if (core->readyStart < 0 || core->readyStart >= halfOut) return WMA_E_FAIL;
        wma_rec_compute_ready_samples(core, &ready);
        core->readyEnd = core->readyStart + ready;
        if (core->readyEnd < core->readyStart) return WMA_E_CORRUPT;
        // The delivery reads the final samples up to the write position;
        // the stream's first samples, which no earlier block overlaps, are
        // dropped before any is reported.
        core->geometry.writePos = core->readyEnd;
        result = wma_pcm_drop_leading(core);
        if (result < 0) return result;
        ready = core->readyEnd - core->readyStart;
        d->frameState = kFrameStart;
        d->framePhase = 1;
        *readyCount = static_cast<uint16_t>(ready > 0xFFFF ? 0xFFFF : ready);
        return d->framesInPacket > 0 ? WMA_OK : WMA_S_NO_MORE_FRAMES;
      }
      default:
        return WMA_E_FAIL;
    }
  }
}

}  // namespace

int32_t wma_dec_run_frame(WmaDecoder* d, uint16_t* readyCount, int16_t* leadingOverlap) {
  *readyCount = 0;
  if (leadingOverlap) *leadingOverlap = 0;
  int32_t result = RunStates(d, readyCount);
  d->status = *readyCount ? WMA_STATUS_PCM_READY : WMA_STATUS_DECODING;
  return result;
}
