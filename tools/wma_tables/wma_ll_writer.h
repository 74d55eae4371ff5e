// A WMA Lossless stream writer of our own: chosen PCM coded in the lossless
// subframe syntax the decoder reads (per frame one subframe of all
// channels, seekable or continuing the last seekable one's filters; raw PCM
// or a residual of a cascade of sign-sign LMS filters, optionally mid/side,
// in the adaptive Rice code), packed into block-aligned version-3 packets
// and written as a RIFF/WAVE file (format tag 0x0163 with its 18 bytes of
// extradata: bits, channel mask, option word). The residuals are found by
// running the decoder's own filter kernels forward sample by sample, so a
// decoder written by others that rebuilds our PCM proves both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wma_format.h"

namespace wma_ll_writer {

struct Spec {
  uint16_t channels = 2;
  uint32_t channelMask = 3;
  uint16_t bitsPerSample = 16;  // 16 or 24
  uint32_t sampleRate = 44100;
  uint16_t blockAlign = 8192;
  bool raw = false;              // every subframe plain PCM
  bool midSide = false;          // stereo: mid/side before the filters
  std::vector<uint32_t> orders = {16};  // LMS cascade, first filter first: multiples of 8 up to 256
  std::vector<uint32_t> shifts = {10};  // one per filter, 0 to 12
  uint32_t meanShift = 2;        // 0 to 7
  uint32_t seekableEvery = 1;    // every k-th frame restarts the filters (1: all)
};

struct Written {
  WmaFormat format;
  std::vector<uint8_t> packets;   // block-aligned
  std::vector<uint8_t> wav;       // RIFF/WAVE file: format block and packets
  uint32_t frameSize = 0;
  uint32_t frames = 0;
  uint32_t packetCount = 0;
};

// Codes pcm (interleaved, frames x channels, each value in the bit depth's
// range); the last frame is padded with silence. False with *error set for
// a spec the syntax cannot express.
bool Write(const Spec& spec, const std::vector<int32_t>& pcm, Written* out, std::string* error);

}  // namespace wma_ll_writer
