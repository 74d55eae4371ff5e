// A version-3 (Professional, no coding extensions) stream writer of our
// own: frames of chosen quantised coefficients, tile layouts, channel groups
// and scale factors written in the syntax the decoder reads, with the
// synthetic code tables of a seed, packed into block-aligned packets and
// written as a RIFF/WAVE file (format tag 0x0162, as ffmpeg -f wav stores
// such streams). Beside the stream it writes a description of what was
// coded (per tile: channels, levels, band levels in dB, group matrices) from
// which a double-precision reconstruction can be computed independently of
// the decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wma_format.h"

namespace wma_stream_writer {

// Channel-group layouts of the tiles.
enum class Groups {
  kIdentity,  // every channel its own group
  kMidSide,   // stereo: the fixed sum/difference (pairs of channels in wider layouts)
  kRotation,  // one group of all channels with coded rotation angles
  kDefault,   // one group of all channels with the default matrix
  kMixed,     // random per tile
};

struct Spec {
  uint16_t channels = 2;
  uint32_t channelMask = 3;
  uint16_t bitsPerSample = 16;
  uint32_t sampleRate = 44100;
  uint32_t bytesPerSecond = 16000;
  uint16_t blockAlign = 2048;
  uint32_t sizesLog2 = 0;   // 2^k subframe sizes per frame (encode options bits 3..5)
  bool sharedLayout = true; // every channel cut the same way
  Groups groups = Groups::kIdentity;
  uint32_t frames = 8;
  uint64_t tableSeed = 1;   // the synthetic tables the stream is coded with
  uint64_t seed = 1;        // coefficients, layouts and choices
  // Nonempty: encode options bit 7, and frame f's header carries the DRC
  // code drcCodes[f % size].
  std::vector<uint8_t> drcCodes;
  // Faults for the decoder's refusals, written in the first tile of frame
  // faultFrame: a run-level run past the channel's coefficients, or the
  // tile marked lossless (the decoder reads no further).
  enum class Fault { kNone, kRunPastEnd, kLosslessTile } fault = Fault::kNone;
  uint32_t faultFrame = 1;
};

struct Written {
  WmaFormat format;
  std::vector<uint8_t> packets;   // block-aligned
  std::vector<uint8_t> wav;       // RIFF/WAVE file: format block and packets
  std::string description;        // JSON for the reference reconstruction
  uint32_t frameSize = 0;
  uint32_t packetCount = 0;
};

// Writes the stream; false with *error set for a spec the writer cannot
// code (a layout the configuration does not allow).
bool Write(const Spec& spec, Written* out, std::string* error);

}  // namespace wma_stream_writer
