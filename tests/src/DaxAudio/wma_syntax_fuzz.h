// Shared by the header parsers' fuzz targets: a decoder whose stream
// geometry the input's first bytes choose, the rest of the input pushed
// through the main reader in packets of a size the input chooses, and the
// parser called after each packet until it stops asking for input. Every
// ending must be a result code, every state one the parser can be in, every
// layout inside the frame; the sanitizers watch the reads.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "wma_syntax_fixture.h"

namespace wma_syntax_fuzz {

using wma_syntax_test::Code;
using wma_syntax_test::Decoder;
using wma_syntax_test::Stream;

// Input: version, channels, log2 N, frame size, flags, packet size, then
// the bits.
const size_t kConfigBytes = 6;

inline void Require(bool condition) {
  if (!condition) std::abort();
}

inline bool IsResult(int32_t r) {
  return r == WMA_OK || r == WMA_E_NEED_INPUT || r == WMA_E_CORRUPT || r == WMA_E_INVALIDARG ||
         r == WMA_E_UNSUPPORTED || r == WMA_E_FAIL;
}

inline Stream StreamOf(const uint8_t* data) {
  Stream s;
  s.version = 1 + data[0] % 3;
  s.channels = static_cast<uint16_t>(1 + data[1] % 8);
  s.maxSubframes = 1 << (data[2] % 5);
  s.frameSize = 128u << (data[3] % 7);
  if (s.maxSubframes > static_cast<int32_t>(s.frameSize / 64)) s.maxSubframes = static_cast<int32_t>(s.frameSize / 64);
  s.lossless = (data[4] & 1) && s.version == 3;
  s.variableSubframes = (data[4] >> 1) & 1;
  s.channelMask = s.channels == 6 ? 0x3F : (1u << s.channels) - 1;
  return s;
}

// Complete codes for the scale factors (128 symbols of 7 bits) and the
// deltas (64 of 6 bits, with their run and level lists).
struct Tables {
  Tables() : sf(Make(128, 7)), delta(Make(64, 6)) {
    for (int i = 0; i < 62; ++i) {
      runs[i] = i % 7;
      levels[i] = 1 + i % 5;
    }
  }
  static std::vector<WmaHuffCode> Make(int count, int length) {
    std::vector<WmaHuffCode> list;
    for (int i = 0; i < count; ++i) list.push_back({static_cast<uint16_t>(i), static_cast<uint8_t>(length)});
    return list;
  }
  Code sf, delta;
  int32_t runs[62], levels[62];
};

inline void InstallTables(WmaDecoder* d, const uint8_t* data) {
  static Tables tables;
  WmaSyntaxState& s = d->syntax;
  s.sfCodeV12 = s.sfCodeV3 = tables.sf.table.data();
  s.sfDeltaCode = tables.delta.table.data();
  s.sfDeltaRuns = tables.runs;
  s.sfDeltaLevels = tables.levels;
  s.sfDeltaCount = 62;
  s.lengthPrefix = (data[4] >> 2) & 1;
  s.lengthWidth = 1 + data[0] / 3 % 20;
  s.drcCodeFlag = (data[4] >> 3) & 1;
  s.bwxMode = (data[4] >> 5) & 3;
  s.tableClass = 1 + data[1] / 8 % 3;
  d->core->encodeOptions = (data[4] >> 4) & 1;
  d->core->bandCount = 1 + data[2] / 5 % 28;
  d->core->sizeClassCount = 5;
  d->core->bitsPerSample = 16;
  d->core->geometry.coefEndFull = static_cast<int32_t>(d->core->frameSize);
}

// Pushes the bits after the configuration in packets and calls parse until
// it no longer asks for input; the last result.
template <typename Parse>
int32_t Feed(WmaDecoder* d, const uint8_t* data, size_t size, Parse parse) {
  size_t chunk = 1 + data[5] % 16;
  const uint8_t* bits = data + kConfigBytes;
  size_t left = size - kConfigBytes;
  int32_t result = WMA_E_NEED_INPUT;
  // Each packet in a block of its own, as the reader keeps pointing into it.
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at < left; at += chunk)
    packets.emplace_back(bits + at, bits + at + (left - at < chunk ? left - at : chunk));
  for (size_t p = 0; p < packets.size() && result == WMA_E_NEED_INPUT; ++p) {
    wma_bits_load_packet(&d->reader, packets[p].data(), static_cast<int32_t>(packets[p].size()), 1,
                         p + 1 == packets.size(), d->core->version);
    result = parse(d);
    Require(IsResult(result));
  }
  return result;
}

inline void CheckLayouts(WmaDecoder* d) {
  const WmaCore* core = d->core;
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    const WmaSubframeLayout& l = d->channels[c].geometry.layouts[0];
    Require(l.count >= 0 && l.count <= WMA_MAX_SUBFRAMES);
    int32_t sum = 0;
    for (int i = 0; i < l.count; ++i) sum += wma_layout_size(&l, i);
    Require(sum <= static_cast<int32_t>(core->frameSize));
  }
}

inline headunit::fuzz::Corpus SyntaxCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x07\x0F\x3F\x55\x7F\x80\xAA\xF0\xFE\xFF", 13);
  corpus.rounds = 4000;
  return corpus;
}

}  // namespace wma_syntax_fuzz
