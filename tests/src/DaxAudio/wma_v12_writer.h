// A writer of version 1 and 2 streams from chosen content: per frame and
// channel the coded flag, the quantiser step, the levels, and the scale
// factors or envelope codes, with noise-band flags and powers where the
// stream substitutes noise. One whole-frame subframe per frame; without
// the bit reservoir every packet holds one frame and no packet header,
// with it (ReservoirPackets) the frames run across packets. The geometry
// (coded range, bands, noise boundary) is taken from a decoder opened for
// the same format, so that writer and decoder agree on
// it; the codes come from the plug-in's table registry (the synthetic
// tables in the tests). Levels are written as escapes and end symbols.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_huff_build.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"

namespace wma_v12_writer {

struct ChannelFrame {
  bool coded = true;
  std::vector<int32_t> levels;        // one per coefficient of the subframe (0 outside the coded range)
  std::vector<int32_t> scaleFactors;  // per band (scale-factor streams)
  uint8_t lspCodes[10] = {};          // envelope streams
  std::vector<uint8_t> noiseFlags;    // per band (29 entries), 1 = substituted
  std::vector<int32_t> noisePowers;   // per substituted band, in order
};

struct Frame {
  uint32_t quantStep = 20;  // at least 1
  bool midSide = false;
  std::vector<ChannelFrame> channels;
};

// What the writer takes from an opened decoder.
struct Geometry {
  int32_t version = 2;
  uint32_t channels = 1;
  uint32_t frameSize = 0, log2FrameSize = 0;
  int32_t coefStart = 0, coefEnd = 0;
  bool scaleFactors = false;
  bool noise = false;
  int32_t highBandStart = 0, highBandValue = 0;
  int32_t bandCount = 0;
  std::vector<int32_t> edges;  // bandCount + 1 entries
  uint32_t tableClass = 1;
};

inline Geometry GeometryOf(const WmaDecoder* d) {
  const WmaCore* c = d->core;
  Geometry g;
  g.version = c->version;
  g.channels = c->channelCount;
  g.frameSize = c->frameSize;
  g.log2FrameSize = c->log2FrameSize;
  // One whole-frame subframe: the ranges as the subframe set-up makes them.
  g.coefStart = c->geometry.coefStartFull;
  g.coefEnd = c->geometry.coefEndFull;
  g.scaleFactors = (c->encodeOptions & 1u) != 0;
  g.noise = c->geometry.noiseCoding != 0;
  if (g.noise) {
    float start = 2.0f * static_cast<float>(c->frameSize) * c->geometry.highFreq / static_cast<float>(c->sampleRate) + 0.5f;
    int32_t s = static_cast<int32_t>(start);
    g.highBandStart = s < static_cast<int32_t>(c->frameSize) ? s : static_cast<int32_t>(c->frameSize);
    g.highBandValue = c->classHighValues[0];
  }
  g.bandCount = c->classBandCounts[0];
  g.edges.assign(c->classBandEdges, c->classBandEdges + g.bandCount + 1);
  g.tableClass = c->tableSet;
  return g;
}

inline int32_t LevelBits(uint32_t step) {
  return step < 15 ? 13 : step <= 31 ? 12 : step <= 39 ? 11 : step <= 44 ? 10 : 9;
}

// Coefficients of band b in [highBandStart, coefEnd), as the decoder's noise
// layout takes them.
inline void NoisePart(const Geometry& g, int32_t b, int32_t* start, int32_t* end) {
  *start = std::max(g.edges[b], g.highBandStart);
  *end = std::min(g.coefEnd, g.edges[b + 1]);
}

// The coefficient indices that carry levels (outside the noise bands).
inline std::vector<int32_t> CodedPositions(const Geometry& g, const ChannelFrame& ch) {
  std::vector<int32_t> at;
  int32_t boundary = g.noise ? std::min(std::max(g.highBandStart, g.coefStart), g.coefEnd) : g.coefEnd;
  int32_t pos = g.coefStart;
  for (; pos < boundary; ++pos) at.push_back(pos);
  if (boundary < g.coefEnd && g.noise) {
    for (int32_t b = g.highBandValue; b < g.bandCount; ++b) {
      int32_t s, e;
      NoisePart(g, b, &s, &e);
      if (s >= g.coefEnd) break;
      if (s < pos) s = pos;
      if (e <= s) continue;
      for (; pos < s; ++pos) at.push_back(pos);
      bool substituted = b < static_cast<int32_t>(ch.noiseFlags.size()) && ch.noiseFlags[b];
      for (; pos < e; ++pos)
        if (!substituted) at.push_back(pos);
    }
  }
  for (; pos < g.coefEnd; ++pos) at.push_back(pos);
  return at;
}

class Writer {
 public:
  Writer(const Geometry& geometry, const WmaTableRegistry* registry) : g_(geometry), registry_(registry) {}

  // The frame's bits, most significant first.
  std::vector<uint8_t> FrameBits(const Frame& f) const {
    std::vector<uint8_t> bits;
    auto put = [&bits](uint32_t v, uint32_t n) {
      for (uint32_t i = n; i > 0; --i) bits.push_back((v >> (i - 1)) & 1u);
    };
    // Subframe header: coded flags (mid/side first for stereo).
    if (g_.channels == 1) {
      put(f.channels[0].coded, 1);
    } else {
      put(f.midSide, 1);
      put(f.channels[0].coded, 1);
      put(f.channels[1].coded, 1);
    }
    bool any = false;
    for (const ChannelFrame& c : f.channels) any = any || c.coded;
    for (uint32_t left = f.quantStep - 1;; left -= 127) {
      if (left >= 127) {
        put(127, 7);
        continue;
      }
      put(left, 7);
      break;
    }
    if (!any) return bits;
    if (g_.noise) {
      for (const ChannelFrame& c : f.channels) {
        if (!c.coded) continue;
        for (int32_t b = g_.highBandValue; b < g_.bandCount; ++b) {
          int32_t s, e;
          NoisePart(g_, b, &s, &e);
          if (s >= g_.coefEnd) break;
          put(c.noiseFlags[b], 1);
        }
      }
      for (const ChannelFrame& c : f.channels) {
        if (!c.coded) continue;
        for (size_t k = 0; k < c.noisePowers.size(); ++k) {
          if (k == 0)
            put(static_cast<uint32_t>(c.noisePowers[0] + 19), 7);
          else
            Code("noise_power", static_cast<uint32_t>(c.noisePowers[k] - c.noisePowers[k - 1] + 18), put);
        }
      }
    }
    for (const ChannelFrame& c : f.channels) {
      if (!c.coded) continue;
      if (g_.scaleFactors) {
        for (int32_t b = 0; b < g_.bandCount; ++b) {
          if (b == 0 && g_.version == 1) {
            put(static_cast<uint32_t>(c.scaleFactors[0] - 10), 5);
          } else if (b == 0) {
            Code("sf_v12", static_cast<uint32_t>(c.scaleFactors[0] - 36 + 60), put);
          } else {
            Code("sf_v12", static_cast<uint32_t>(c.scaleFactors[b] - c.scaleFactors[b - 1] + 60), put);
          }
        }
      } else {
        static const uint32_t widths[10] = {3, 4, 4, 4, 4, 4, 4, 4, 3, 3};
        for (int k = 0; k < 10; ++k) put(c.lspCodes[k], widths[k]);
      }
    }
    // Coefficients, channel by channel: escapes (level, run, sign) and an end
    // symbol when the last level is not on the last position.
    const uint32_t levelBits = static_cast<uint32_t>(LevelBits(f.quantStep));
    for (size_t ch = 0; ch < f.channels.size(); ++ch) {
      const ChannelFrame& c = f.channels[ch];
      if (!c.coded) continue;
      const std::string set = std::string("rl_class") + std::to_string(g_.tableClass) +
                              (ch == 1 && f.midSide ? "_side" : "");
      std::vector<int32_t> at;
      if (!g_.scaleFactors || !g_.noise) {
        if (g_.scaleFactors) {
          for (int32_t i = g_.coefStart; i < g_.coefEnd; ++i) at.push_back(i);
        } else {
          at = CodedPositions(g_, c);
        }
      } else {
        at = CodedPositions(g_, c);
      }
      // Weighted streams count in coefficient positions from the coded
      // start; the others count the levels from 0.
      const bool absolute = g_.scaleFactors && !g_.noise;
      int32_t count = absolute ? g_.coefEnd : static_cast<int32_t>(at.size());
      int32_t position = absolute ? g_.coefStart - 1 : -1;
      for (size_t k = 0; k < at.size(); ++k) {
        int32_t v = c.levels[at[k]];
        if (v == 0) continue;
        int32_t index = absolute ? at[k] : static_cast<int32_t>(k);
        int32_t run = index - position - 1;
        Code(set, 0, put);
        put(static_cast<uint32_t>(v < 0 ? -v : v), levelBits);
        put((static_cast<uint32_t>(run) << 1) | (v > 0 ? 1u : 0u), g_.log2FrameSize + 1);
        position = index;
      }
      if (position < count - 1) Code(set, 1, put);
    }
    return bits;
  }

  // A stream with the bit reservoir (encoder option bit 1): the frames'
  // bits back to back, cut into packets of blockAlign bytes, each packet
  // headed by its sequence number (4 bits), the count of frames that start
  // in it (4) and the spill-over, the bits that end the frame begun before
  // it (offsetWidth + 3). A last packet of padding follows, in sequence:
  // the decoder reads a little ahead of a frame's end before it finishes
  // it. Empty when a packet would count more than 15 frames or the
  // spill-over would not fit its field.
  std::vector<std::vector<uint8_t>> ReservoirPackets(const std::vector<Frame>& frames, uint32_t blockAlign,
                                                     uint32_t offsetWidth) const {
    std::vector<uint8_t> bits;
    std::vector<size_t> starts;
    for (const Frame& f : frames) {
      starts.push_back(bits.size());
      std::vector<uint8_t> b = FrameBits(f);
      bits.insert(bits.end(), b.begin(), b.end());
    }
    const size_t header = offsetWidth + 11;
    if (blockAlign * 8u <= header) return {};
    const size_t payload = blockAlign * 8u - header;
    std::vector<std::vector<uint8_t>> packets;
    const size_t end = bits.size();
    bits.resize(end + payload, 0);  // the padding packet's payload
    for (size_t at = 0, sequence = 0; at < bits.size(); at += payload, ++sequence) {
      size_t count = 0, first = at + payload;
      for (size_t s : starts)
        if (s >= at && s < at + payload) {
          if (count == 0) first = s;
          ++count;
        }
      size_t spill = std::min(first, std::max(end, at)) - at;
      if (count > 15 || spill >= (static_cast<size_t>(1) << (offsetWidth + 3))) return {};
      std::vector<uint8_t> all;
      auto put = [&all](size_t v, size_t n) {
        for (size_t i = n; i > 0; --i) all.push_back((v >> (i - 1)) & 1u);
      };
      put(sequence & 15u, 4);
      put(count, 4);
      put(spill, offsetWidth + 3);
      for (size_t i = at; i < at + payload && i < bits.size(); ++i) all.push_back(bits[i]);
      std::vector<uint8_t> bytes(blockAlign, 0);
      for (size_t i = 0; i < all.size(); ++i)
        if (all[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
      packets.push_back(bytes);
    }
    return packets;
  }

  // One packet of blockAlign bytes holding the frame; empty when it does not fit.
  std::vector<uint8_t> Packet(const Frame& f, uint32_t blockAlign) const {
    std::vector<uint8_t> bits = FrameBits(f);
    if (bits.size() > blockAlign * 8u) return {};
    std::vector<uint8_t> bytes(blockAlign, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    return bytes;
  }

 private:
  template <typename Put>
  void Code(const std::string& name, uint32_t symbol, Put& put) const {
    const WmaTableEntry* t = wma_tables_find(registry_, name.c_str());
    if (!t) {
      std::fprintf(stderr, "writer: no table %s\n", name.c_str());
      std::abort();
    }
    std::vector<uint32_t> words(t->count), order(t->count);
    wma_huff_canonical_codes(t->codes, t->count, words.data(), order.data());
    for (uint32_t i = 0; i < t->count; ++i)
      if (t->codes[i].symbol == symbol) {
        put(words[i], t->codes[i].length);
        return;
      }
    std::fprintf(stderr, "writer: %s has no symbol %u\n", name.c_str(), symbol);
    std::abort();
  }

  Geometry g_;
  const WmaTableRegistry* registry_;
};

// Content drawn from seed: sparse small levels, scale factors and noise
// powers as random walks the codes can express, envelope codes near an
// interlaced set of line spectral pairs, random noise bands; in the second
// frame the last channel is uncoded.
inline std::vector<Frame> RandomFrames(const Geometry& g, const WmaTableRegistry* registry, uint64_t seed, int frames) {
  const WmaTableEntry* sfCode = wma_tables_find(registry, "sf_v12");
  const WmaTableEntry* powerCode = wma_tables_find(registry, "noise_power");
  const int32_t sfUp = static_cast<int32_t>(sfCode->count) - 61;  // largest upward step the code holds
  const int32_t powerUp = static_cast<int32_t>(powerCode->count) - 19;
  const int32_t* registryLsp = wma_tables_find(registry, "lsp_codebook")->values;
  wma_tables_synth::Random random(seed);
  std::vector<Frame> content;
  for (int n = 0; n < frames; ++n) {
    Frame fr;
    fr.quantStep = static_cast<uint32_t>(random.Between(10, 60));
    fr.midSide = g.channels == 2 && random.Between(0, 1);
    for (int c = 0; c < static_cast<int>(g.channels); ++c) {
      ChannelFrame ch;
      ch.coded = n == 1 && c == static_cast<int>(g.channels) - 1 ? false : true;  // one uncoded channel
      ch.levels.assign(g.frameSize, 0);
      ch.noiseFlags.assign(29, 0);
      if (g.noise)
        for (int32_t b = g.highBandValue; b < g.bandCount; ++b) {
          int32_t start, end;
          NoisePart(g, b, &start, &end);
          ch.noiseFlags[b] = start < end && random.Between(0, 2) == 0;
        }
      for (int32_t i : CodedPositions(g, ch))
        if (random.Between(0, 3) == 0) ch.levels[i] = static_cast<int32_t>(random.Between(1, 40)) * (random.Between(0, 1) ? 1 : -1);
      int32_t sf = static_cast<int32_t>(random.Between(30, 50));
      for (int32_t b = 0; b < g.bandCount; ++b) {
        if (b > 0) sf += static_cast<int32_t>(random.Between(0, 6)) - 3;
        if (b > 0 && sf > ch.scaleFactors.back() + sfUp) sf = ch.scaleFactors.back() + sfUp;
        ch.scaleFactors.push_back(sf);
      }
      // The first value: 5 bits above 10 in version 1, a code step from 36 in version 2.
      int32_t firstLimit = g.version == 1 ? 41 : 36 + sfUp;
      if (ch.scaleFactors[0] > firstLimit) {
        int32_t shift = ch.scaleFactors[0] - firstLimit;
        for (int32_t& v : ch.scaleFactors) v -= shift;
      }
      // Envelope codes whose values lie nearest to an interlaced set of
      // line spectral pairs (-2 cos w, w rising), as an encoder's would: the
      // synthetic codebook's values are random, and arbitrary ones make
      // prediction polynomials beyond the fixed-point range.
      for (int k = 0; k < 10; ++k) {
        const uint32_t width = k == 0 || k >= 8 ? 8 : 16;
        double w = 3.14159265358979 * (k + 1 + 0.6 * (static_cast<double>(random.Between(0, 1000)) / 1000.0 - 0.5)) / 11.0;
        double target = -2.0 * std::cos(w);
        uint32_t best = 0;
        for (uint32_t code = 0; code < width; ++code) {
          double v = registryLsp[k * 16 + code] / 1073741824.0, b = registryLsp[k * 16 + best] / 1073741824.0;
          if (std::fabs(v - target) < std::fabs(b - target)) best = code;
        }
        ch.lspCodes[k] = static_cast<uint8_t>(best);
      }
      // Noise about as loud as the coded levels (10^(step/20) times 10 to 30).
      int32_t power = static_cast<int32_t>(fr.quantStep + random.Between(20, 30));
      for (int32_t b = 0; b < g.bandCount; ++b)
        if (ch.noiseFlags[b]) {
          if (!ch.noisePowers.empty()) {
            power += static_cast<int32_t>(random.Between(0, 6)) - 3;
            if (power > ch.noisePowers.back() + powerUp) power = ch.noisePowers.back() + powerUp;
          }
          ch.noisePowers.push_back(power);
        }
      if (!ch.coded) ch.levels.assign(g.frameSize, 0);
      fr.channels.push_back(ch);
    }
    content.push_back(fr);
  }
  return content;
}

}  // namespace wma_v12_writer
