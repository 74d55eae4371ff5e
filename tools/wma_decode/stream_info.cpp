/*
 * Prints a stream's format block straight from its bytes, then opens a decoder and runs the
 * packets through it to print the frame headers. PrintStreamWalk puts ObservingDriver in the place
 * of the decoder's subframe driver, submits one packet at a time and lets Drain run the decoder
 * until it wants more input. The hook receives nothing but the decoder, so the rest of its state
 * lies in the file-wide g_walk. That state has to be filled before the first packet is submitted,
 * and it serves one walk at a time.
 */
#include "stream_info.h"

#include <cstdint>
#include <string>
#include <vector>

#include "codec_wma_format_block.h"
#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_format.h"
#include "wma_geometry.h"
#include "wma_open.h"
#include "wma_pcm_format.h"
#include "wma_result.h"
#include "wma_syntax_state.h"
#include "wma_tables.h"

namespace {

// Little-endian: the bytes 0x61 0x01 give 0x0161. A field that does not lie wholly inside the
// block reads as 0, so callers may ask for a fixed offset without checking the length.
uint16_t Field16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
// Low word first. The check covers the four bytes together, so a field cut in half reads as 0 and
// not as its low half.
uint32_t Field32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? Field16(b, at) | (static_cast<uint32_t>(Field16(b, at + 2)) << 16) : 0;
}

// The walk's frame observer: the decoder's subframe-driver slot is wrapped,
// so that the first driver call of every frame, which comes right after the
// frame header was read, prints the header's fields; the driver the stream
// opened with then runs as it would.
struct FrameWalk {
  FILE* out = nullptr;
  WmaSubframeDriver driver = nullptr;
  size_t packet = 0;        // the packet submitted last
  uint32_t generation = 0;  // resets of the decoder so far
  // Starts at a value that generation does not have at the start, so the first frame counts as new
  // whatever its frame counter is.
  uint32_t lastGeneration = UINT32_MAX;
  // Together with lastGeneration this identifies the frame printed last. A reset changes the
  // generation, so a counter value that comes again after it still counts as a new frame.
  uint32_t lastCounter = 0;
  // Frames printed so far, which is also the number the next one is printed under, starting at 0.
  uint64_t frames = 0;
};
FrameWalk g_walk;

// Prints one bracket for each channel. A version 3 frame with the sizes 1024, 512 and 512 appears
// as [1024 512 512].
void PrintLayout(FILE* out, const WmaDecoder* d) {
  const WmaCore* core = d->core;
  std::fprintf(out, " subframes");
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    const WmaSubframeLayout& l = d->channels[c].geometry.layouts[0];
    std::fprintf(out, " [");
    if (core->version == 3 && l.count > 0) {
      // Version 3 sizes begin at entry 1. The second bound keeps the index within
      // WMA_MAX_SUBFRAMES even if the count is larger.
      for (int16_t i = 1; i <= l.count && i <= WMA_MAX_SUBFRAMES; ++i) std::fprintf(out, i > 1 ? " %d" : "%d", l.entries[i]);
    } else if (core->variableSubframes && l.count > 0) {
      // Versions 1/2 name the previous frame's last size and the first of this one.
      std::fprintf(out, "previous %d, first %d", l.entries[0], l.entries[1]);
    } else {
      // With fixed subframes, or a layout that holds no sizes, the frame size stands for the whole
      // layout.
      std::fprintf(out, "%u", core->frameSize);
    }
    std::fprintf(out, "]");
  }
}

// Is called in place of the stream's own driver and changes nothing in the decoder itself: it
// prints when a new frame begins and then passes the call on.
int32_t ObservingDriver(WmaDecoder* d) {
  // Index and state at 0 mark the start of a frame. The generation and the counter keep a second
  // call in that same condition from printing the frame twice.
  if (d->subframeIndex == 0 && d->driverState == 0 &&
      (g_walk.generation != g_walk.lastGeneration || d->core->frameCounter != g_walk.lastCounter)) {
    g_walk.lastGeneration = g_walk.generation;
    g_walk.lastCounter = d->core->frameCounter;
    const WmaCore* core = d->core;
    const WmaSyntaxState& s = d->syntax;
    FILE* out = g_walk.out;
    std::fprintf(out, "frame %llu: packet %zu, reader bit %u,", static_cast<unsigned long long>(g_walk.frames),
                 g_walk.packet, core->frameStartBits);
    if (d->reader.headersPresent) std::fprintf(out, " packet spill-over %u bits,", d->spillBitsTotal);
    PrintLayout(out, d);
    if (core->version == 3) {
      // Optional fields are printed only when their flag is set, so a field that is absent cannot
      // be mistaken for one that holds 0.
      if (s.lengthPrefix) std::fprintf(out, ", length %u bits", s.frameLength);
      std::fprintf(out, ", mix %s", s.mixPresent ? (s.mixExplicit ? "explicit" : "default") : "none");
      if (s.drcCodeFlag) std::fprintf(out, ", drc code %u", s.drcCode);
      if (s.leadingTrimFlag) std::fprintf(out, ", leading trim %u", s.leadingTrim);
      if (s.trailingTrimFlag) std::fprintf(out, ", trailing trim %u", s.trailingTrim);
    }
    std::fprintf(out, "\n");
    ++g_walk.frames;
  }
  // The driver's result goes back unchanged, so decoding takes the same course as without the
  // hook.
  return g_walk.driver ? g_walk.driver(d) : WMA_E_UNSUPPORTED;
}

// Turns a fixed-point number with 27 fractional bits into a double: 0x0C000000 is 201326592, and
// divided by 134217728 that gives 1.5.
double Q27(uint32_t v) { return static_cast<double>(v) / (1u << 27); }

// Needs a decoder that was opened successfully, since the values come from its core and reader and
// not from the format block.
void PrintConfiguration(FILE* out, const WmaDecoder* d) {
  const WmaCore* core = d->core;
  std::fprintf(out, "configuration:\n");
  std::fprintf(out, "  version: %d%s\n", core->version, core->lossless ? " (lossless)" : "");
  std::fprintf(out, "  frame size: %u\n", core->frameSize);
  std::fprintf(out, "  subframe sizes: %u (smallest %d, %s)\n", core->subframeSizes, core->geometry.minSubframeSize,
               core->variableSubframes ? "variable" : "fixed");
  std::fprintf(out, "  bit reservoir: %s\n", core->reservoir ? "yes" : "no");
  std::fprintf(out, "  packet header bits: %u\n", wma_bits_header_bits(&d->reader, core->version));
  std::fprintf(out, "  spill-over field bits: %u\n", d->reader.headersPresent ? core->offsetWidth : 0);
  std::fprintf(out, "  run-level table set: %u\n", core->tableSet);
  std::fprintf(out, "  coded channels: %u (mask 0x%X)\n", core->allocChannels, core->allocMask);
  std::fprintf(out, "  coefficients in channel buffers: %s\n", core->coefsInChannelBuffer ? "yes" : "no");
  std::fprintf(out, "  frame-length field: %s\n", core->frameLengthField ? "yes" : "no");
  std::fprintf(out, "  bits per sample per channel: %.4f (weighted %.4f)\n", Q27(core->bitsPerSampleQ27),
               Q27(core->weightedBitsQ27));
  std::fprintf(out, "  headroom shift: %u\n", core->headroomShift);
}

// Decodes until the decoder wants the next packet; PCM is taken and thrown
// away (the walk only watches the frames), a decoder that needs a reset is
// reset as the codec class would.
void Drain(WmaDecoder* d, uint32_t* status, std::vector<uint8_t>* pcm, uint64_t* samples) {
  // The limit ends the loop for a decoder that never asks for input. The status then stays as it
  // is, and PrintStreamWalk resets the decoder before the next packet.
  for (int guard = 0; guard < 100000; ++guard) {
    switch (*status) {
      case WMA_STATUS_INPUT_NEEDED:
        return;
      case WMA_STATUS_DECODING: {
        // The count returned here is not used; the PCM_READY case takes readyCount from the
        // decoder.
        uint32_t ready = 0;
        wma_dec_decode(d, &ready, status);
        break;
      }
      case WMA_STATUS_PCM_READY: {
        uint32_t delivered = 0;
        uint64_t time = 0;
        // Two bytes a sample for each output channel: 2048 stereo samples need 2048 * 4 = 8192
        // bytes.
        const uint32_t frameBytes = 2u * d->outChannels;
        const uint32_t wanted = d->readyCount;
        // The buffer only grows and is kept by the caller, so later packets use it again.
        if (pcm->size() < static_cast<size_t>(wanted) * frameBytes) pcm->resize(static_cast<size_t>(wanted) * frameBytes);
        wma_dec_get_pcm(d, wanted, &delivered, pcm->empty() ? nullptr : pcm->data(),
                        static_cast<uint32_t>(pcm->size()), nullptr, &time, status, nullptr);
        *samples += delivered;
        // A call that delivers nothing and still reports PCM would repeat until the limit runs
        // out, so it is turned into a reset.
        if (delivered == 0 && *status == WMA_STATUS_PCM_READY) *status = WMA_STATUS_RESET_NEEDED;
        break;
      }
      default:
        // Reached for a needed reset and for other statuses not handled above. Drain returns
        // afterwards, so the walk goes on with the next packet, and the new generation makes that
        // packet carry a time again.
        wma_dec_reset(d);
        ++g_walk.generation;
        *status = d->status;
        return;
    }
  }
}

}  // namespace

// Works on the raw bytes without a decoder, so it also describes a stream that the decoder
// refuses.
void PrintFormatBlock(const WmaStreamFile& file, FILE* out) {
  const std::vector<uint8_t>& b = file.format_block();
  const uint16_t tag = Field16(b, 0);
  std::fprintf(out, "container: %s\n", file.container());
  std::fprintf(out, "format block: %zu bytes\n", b.size());
  std::fprintf(out, "  tag: 0x%04X\n", tag);
  std::fprintf(out, "  channels: %u\n", Field16(b, 2));
  std::fprintf(out, "  sample rate: %u\n", Field32(b, 4));
  std::fprintf(out, "  bytes per second: %u\n", Field32(b, 8));
  std::fprintf(out, "  block align: %u\n", Field16(b, 12));
  std::fprintf(out, "  bits per sample: %u\n", Field16(b, 14));
  // The place of the encode options depends on the tag. Each case checks the block's length first,
  // so a short block leaves the line out where Field16 would give 0. Other tags get the common
  // fields only.
  switch (tag) {
    case WMA_TAG_V1:
      if (b.size() >= 22) std::fprintf(out, "  encode options: 0x%04X\n", Field16(b, 20));
      break;
    case WMA_TAG_V2:
      if (b.size() >= 28) std::fprintf(out, "  encode options: 0x%04X\n", Field16(b, 22));
      break;
    case WMA_TAG_V3:
    case WMA_TAG_V3_LOSSLESS:
      if (b.size() >= 36) {
        std::fprintf(out, "  valid bits: %u\n", Field16(b, 18));
        std::fprintf(out, "  channel mask: 0x%X\n", Field32(b, 20));
        std::fprintf(out, "  encode options: 0x%04X\n", Field16(b, 32));
        std::fprintf(out, "  advanced encode options: 0x%04X\n", Field16(b, 34));
        std::fprintf(out, "  advanced encode options 2: 0x%08X\n", Field32(b, 28));
      }
      break;
    default:
      break;
  }
  std::fprintf(out, "packets: %zu\n", file.packet_count());
  if (file.trailing_bytes()) std::fprintf(out, "bytes after the last whole packet: %zu\n", file.trailing_bytes());
  if (std::string(file.container()) == "ASF")
    std::fprintf(out, "asf data packets: %llu of %u bytes\n", static_cast<unsigned long long>(file.asf_data_packets()),
                 file.asf_packet_size());
}

// Once the decoder is created, each way out destroys it.
int PrintStreamWalk(const WmaStreamFile& file, FILE* out) {
  const std::vector<uint8_t>& block = file.format_block();
  WmaFormat format;
  if (!wma_wave_block_parse(block.data(), static_cast<uint32_t>(block.size()), &format)) {
    std::fprintf(out, "open: refused: not a WMA format block of its tag's length\n");
    return WMA_E_UNSUPPORTED;
  }
  // The output takes the stream's own rate, channel count and mask, with 16-bit samples in 2
  // bytes, the size Drain reckons with.
  WmaPcmFormat output = {};
  output.sampleRate = format.sampleRate;
  output.channels = format.channels;
  output.channelMask = format.channelMask;
  output.validBits = 16;
  output.containerBytes = 2;
  WmaDecoder* d = wma_dec_create();
  if (!d) {
    std::fprintf(out, "open: out of memory\n");
    return WMA_E_OUTOFMEMORY;
  }
  uint32_t status = 0;
  int32_t result = wma_dec_open(d, &format, &output, nullptr, &status);
  if (result != WMA_OK) {
    // A format may be unsupported because a table is absent. The tables are checked against the
    // format once more to get that table's name for the message.
    const char* missing = nullptr;
    if (result == WMA_E_UNSUPPORTED &&
        wma_tables_check_for_format(wma_tables_shared(), &format, &missing) == WMA_E_UNSUPPORTED && missing)
      std::fprintf(out, "open: refused 0x%08X: table %s is not in the table file\n", static_cast<uint32_t>(result),
                   missing);
    else
      std::fprintf(out, "open: refused 0x%08X\n", static_cast<uint32_t>(result));
    wma_dec_destroy(d);
    return result;
  }
  std::fprintf(out, "open: ok\n");
  PrintConfiguration(out, d);

  // Clears what an earlier walk left. The stream's driver must be saved before the slot is
  // overwritten, or ObservingDriver would end up calling itself.
  g_walk = FrameWalk();
  g_walk.out = out;
  g_walk.driver = d->subframeDriver;
  d->subframeDriver = ObservingDriver;
  std::vector<uint8_t> pcm;
  uint64_t samples = 0;
  uint32_t timedGeneration = UINT32_MAX;  // the first packet after open or a reset gives the decoder its time
  for (size_t i = 0; i < file.packet_count(); ++i) {
    // True when the decoder was left in a state in which it does not accept a packet, for example
    // after Drain reached its limit.
    if (status != WMA_STATUS_INPUT_NEEDED) {
      wma_dec_reset(d);
      ++g_walk.generation;
      status = d->status;
    }
    g_walk.packet = i;
    // Compared before the generation is stored. Packet 0 is timed and packet 1 is not; if packet 1
    // causes a reset, the generation becomes 1 and packet 2 is timed again.
    const bool timed = timedGeneration != g_walk.generation;
    timedGeneration = g_walk.generation;
    // The factor 10000 turns milliseconds into units of 100 ns: 1500 ms become 15000000.
    wma_dec_submit_packet(d, file.packet(i), static_cast<int32_t>(file.block_align()), 1, 0, timed ? 1 : 0,
                          file.packet_time_ms(i) * 10000, &status);
    Drain(d, &status, &pcm, &samples);
  }
  // A last submission without data ends the stream. It is drained like a packet, so the frames and
  // samples it brings out are counted too.
  if (status == WMA_STATUS_INPUT_NEEDED) {
    wma_dec_submit_packet(d, nullptr, 0, 1, 1, 0, 0, &status);
    Drain(d, &status, &pcm, &samples);
  }
  std::fprintf(out, "frames: %llu\n", static_cast<unsigned long long>(g_walk.frames));
  std::fprintf(out, "samples per channel: %llu\n", static_cast<unsigned long long>(samples));
  d->subframeDriver = g_walk.driver;
  wma_dec_destroy(d);
  return WMA_OK;
}
