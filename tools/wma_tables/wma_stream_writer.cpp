/*
 * Produces a random but repeatable WMA v3 test stream, as packets and as a wave file, together
 * with a JSON description of what each written tile holds. Write fills the format, lets the
 * decoder's own configuration code derive frame size and band layout, loads the code tables, and
 * has one Writer append frame after frame to a single long run of bits. That run is cut into
 * packets only at the end. The Writer keeps per-channel state in step with what a decoder would
 * hold, so frames must be written in order. Its choices come from one seeded generator, so adding,
 * removing or reordering a draw changes everything written after it.
 */
#include "wma_stream_writer.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "wma_config.h"
#include "wma_core.h"
#include "wma_frame_size.h"
#include "wma_geometry.h"
#include "wma_huff_build.h"
#include "wma_open.h"
#include "wma_pcm_format.h"
#include "wma_run_level.h"
#include "wma_tables_synth.h"
#include "wma_wave_file.h"

namespace wma_stream_writer {
namespace {

using wma_tables_synth::Random;

// Bits, most significant first.
class BitSink {
 public:
  // Only the low n bits are written and higher ones are dropped; n = 0 writes nothing. Put(2, 3)
  // appends 0, 1, 0.
  void Put(uint64_t value, uint32_t n) {
    for (uint32_t i = n; i > 0; --i) bits_.push_back(static_cast<uint8_t>((value >> (i - 1)) & 1u));
  }
  size_t size() const { return bits_.size(); }
  const std::vector<uint8_t>& bits() const { return bits_; }

 private:
  // One element per bit, so size() is a bit position. Write relies on this when it clears a single
  // bit by index.
  std::vector<uint8_t> bits_;
};

// A prefix code of the table set with its canonical code words.
struct Code {
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> words;  // symbol -> (word, length)
  bool Has(uint32_t symbol) const { return words.count(symbol) != 0; }
  // The symbol must be present, because the result of the lookup is used directly.
  // WriteScaleFactors asks Has before it uses the symbols above 60.
  void Write(BitSink& out, uint32_t symbol) const {
    auto it = words.find(symbol);
    out.Put(it->second.first, it->second.second);
  }
};

// Both maps are keyed by table name. A table lands in exactly one of them: prefix codes in codes,
// everything else in values.
struct Tables {
  std::map<std::string, Code> codes;
  std::map<std::string, std::vector<int32_t>> values;
};

Tables LoadTables(uint64_t seed) {
  Tables t;
  for (const wma_tables_synth::Table& table : wma_tables_synth::Generate(seed)) {
    if (table.kind == WMA_TABLE_PREFIX_CODE) {
      std::vector<uint32_t> words(table.codes.size()), order(table.codes.size());
      // The arrays run in parallel: words[i] is the code word for table.codes[i], whose length
      // gives the number of bits. order is needed for the call alone.
      wma_huff_canonical_codes(table.codes.data(), static_cast<uint32_t>(table.codes.size()), words.data(),
                               order.data());
      Code code;
      for (size_t i = 0; i < table.codes.size(); ++i)
        code.words[table.codes[i].symbol] = {words[i], table.codes[i].length};
      t.codes[table.name] = code;
    } else {
      t.values[table.name] = table.values;
    }
  }
  return t;
}

// What the decoder's configuration derives for the stream.
struct Config {
  uint32_t frameSize = 0;
  uint32_t offsetWidth = 0;
  int32_t maxSubframes = 1;
  int32_t minSubframe = 0;
  // Indexed by size class, where class k is a subframe of frameSize >> k. bandEdges[k] has one
  // entry more than bandCounts[k], since n bands need n + 1 edges.
  std::vector<int32_t> bandCounts;
  std::vector<std::vector<int32_t>> bandEdges;
};

// Runs the decoder's setup on a temporary core, so that field widths and band edges written here
// agree with the ones the decoder derives. The core is destroyed on every return, which is why the
// results are copied out.
bool Configure(const WmaFormat& format, Config* cfg, std::string* error) {
  std::unique_ptr<WmaCore, void (*)(WmaCore*)> core(WmaCore_create(), WmaCore_destroy);
  if (!core) return false;
  WmaCore* c = core.get();
  c->version = 3;
  c->frameSize = wma_cfg_frame_size(static_cast<int32_t>(format.sampleRate), format.bytesPerSecond * 8u, 3,
                                    format.encodeOptions);
  if (c->frameSize < 1) {
    *error = "no frame size for this rate";
    return false;
  }
  // Adds one per halving: a frame size of 2048 adds 11.
  for (uint32_t f = c->frameSize; f > 1; f >>= 1) ++c->log2FrameSize;
  // The container size is the sample width rounded up to whole bytes, so 20 and 24 bits both give
  // 3.
  WmaPcmFormat output = {format.sampleRate, format.channels, format.channelMask, format.bitsPerSample,
                         static_cast<uint32_t>((format.bitsPerSample + 7) / 8), 0};
  uint16_t flags = 0;
  // The steps run in this order and the first negative result stops the ones after it.
  if (wma_cfg_configure(c, &format, &output, &flags) < 0 || wma_cfg_derive(c, &format) < 0 ||
      wma_cfg_alloc_buffers(c) < 0 || wma_cfg_build_tables(c) < 0) {
    *error = "the configuration refuses the format";
    return false;
  }
  cfg->frameSize = c->frameSize;
  cfg->offsetWidth = c->offsetWidth;
  cfg->maxSubframes = c->geometry.maxSubframes;
  cfg->minSubframe = c->geometry.minSubframeSize;
  for (uint32_t k = 0; k < c->sizeClassCount; ++k) {
    int32_t n = c->classBandCounts[k];
    cfg->bandCounts.push_back(n);
    // The core stores the edges flat, 29 slots per class, so class 2 starts at slot 58. That
    // leaves room for at most 28 bands, the size of the scale factor arrays in ChannelState.
    cfg->bandEdges.emplace_back(c->classBandEdges + 29 * k, c->classBandEdges + 29 * k + n + 1);
  }
  return true;
}

struct ChannelState {
  std::vector<int32_t> sizes;  // this frame's subframe sizes
  // Stays 0 until a second frame begins, and is reported as "prev" for the first subframe of a
  // frame.
  int32_t lastSize = 0;        // the previous frame's last size
  int32_t index = 0;           // next subframe
  // Samples of the frame already covered. WriteLayout counts it up while choosing sizes; Frame
  // then resets it and counts again while writing tiles.
  int32_t fill = 0;
  // Scale factors as the decoder keeps them.
  bool sfValid = false;
  // Weight of one scale factor unit in the band levels WriteTile reports; the step code makes it 1
  // or 2.
  int32_t sfStep = 1;
  int32_t sf[28] = {};
  int32_t saved[28] = {};
  int32_t maxSf = 0;
  int32_t savedBands = 0;      // bands the stored set has values for
};

struct Group {
  // Indexes into the tile's list of channels, not channel numbers: in a tile of channels 1 and 3,
  // member 1 is channel 3.
  std::vector<int32_t> members;       // tile list positions
  std::string kind;                   // "identity", "stereo", "matrix"
  // Empty for identity groups, as is bandOn. WriteTile leaves empty ones out of the description.
  std::vector<std::vector<double>> matrix;
  std::vector<int32_t> bandOn;
};

// Row by row, in units of 1/256: 181 stands for 0.70703125.
const int32_t kDefault3[9] = {148, 181, 105, 148, -181, 105, 148, 0, -209};
const int32_t kDefault4[16] = {128, 167, 128, 69, 128, 69, -128, -167, 128, -69, -128, 167, 128, -167, 128, -69};
const int32_t kDefault5[25] = {114, 154, 131, 95, 50, 114, 95, -50, -154, -131, 114, 0, -162, 0, 162,
                               114, -95, -50, 154, -131, 114, -154, 131, -95, 50};
const int32_t kDefault6[36] = {105, 143, 128, 105, 74,  38,   105, 105, 0,   -105, -148, -105,
                               105, 38,  -128, -105, 74, 143, 105, -38, -128, 105, 74,  -143,
                               105, -105, 0,   105, -148, 105, 105, -143, 128, -105, 74, -38};

std::vector<std::vector<double>> DefaultMatrix(int32_t n) {
  // n must be 3 to 6, since anything else would index the table for 6. WriteGroups checks this
  // before it calls.
  const int32_t* t = n == 3 ? kDefault3 : n == 4 ? kDefault4 : n == 5 ? kDefault5 : kDefault6;
  std::vector<std::vector<double>> m(n, std::vector<double>(n));
  for (int32_t r = 0; r < n; ++r)
    for (int32_t k = 0; k < n; ++k) m[r][k] = t[r * n + k] / 256.0;
  return m;
}

// The rotation the angle codes and signs describe, in the format's
// precision of 1/256.
std::vector<std::vector<double>> RotationMatrix(int32_t n, const std::vector<int32_t>& codes,
                                                const std::vector<int32_t>& signs) {
  // Begins as a diagonal matrix of the signs, 1 giving +1 and 0 giving -1, and then applies one
  // plane rotation per angle.
  std::vector<std::vector<double>> m(n, std::vector<double>(n, 0.0));
  for (int32_t i = 0; i < n; ++i) m[i][i] = signs[i] ? 1.0 : -1.0;
  size_t a = 0;
  // Angles are used in the order (1,0), (2,0), (2,1), (3,0) and so on, so codes must hold n * (n -
  // 1) / 2 entries, in the order they were written to the stream.
  for (int32_t i = 1; i < n; ++i)
    for (int32_t j = 0; j < i; ++j) {
      // Codes from -32 to 31 cover -90 degrees to just under +90; code 16 is 45 degrees. For n = 2
      // with both signs set, that code gives rows (0.707, 0.707) and (-0.707, 0.707).
      double th = codes[a++] * M_PI / 64.0, s = std::sin(th), c = std::cos(th);
      // Both rows are computed from their old values, so they are copied before either is
      // overwritten. Columns beyond i are still zero in both rows, which lets the inner loop stop
      // at i.
      std::vector<double> rj = m[j], ri = m[i];
      for (int32_t k = 0; k <= i; ++k) {
        m[j][k] = rj[k] * c + ri[k] * s;
        m[i][k] = -rj[k] * s + ri[k] * c;
      }
    }
  // Rounds to the nearest 1/256 with halves away from zero, so that v and -v round alike: 0.70711
  // becomes 181/256.
  for (auto& row : m)
    for (double& v : row) v = (v >= 0 ? std::floor(v * 256.0 + 0.5) : -std::floor(-v * 256.0 + 0.5)) / 256.0;
  return m;
}

// Holds references to the spec, configuration and tables, which must outlive it. Frame is the
// entry point and drives the private methods; bits, frame starts and description accumulate over
// its calls.
class Writer {
 public:
  Writer(const Spec& spec, const Config& cfg, const Tables& tables)
      : spec_(spec), cfg_(cfg), t_(tables), random_(spec.seed), channels_(spec.channels) {}

  bool Frame(uint32_t f, bool last, std::string* error);
  std::string Description() const { return json_; }
  BitSink& bits() { return bits_; }
  // Bit position at which each frame begins, one entry per call of Frame. Write turns these into
  // packet headers.
  std::vector<size_t> frameStarts;

 private:
  void WriteLayout();
  bool WriteTile(uint32_t frame, const std::vector<int32_t>& listed, int32_t start, int32_t size, std::string* error);
  void WriteGroups(const std::vector<int32_t>& listed, int32_t bands, std::vector<Group>* groups);
  void WriteBandFlags(int32_t bands, Group* g);
  void WriteScaleFactors(ChannelState& ch, int32_t bands);
  // groups: with the tile's vector counts, the groups of four before the
  // run-level pairs (negative: the decoder switches where zeros dominate).
  void WriteLevels(const std::vector<int32_t>& levels, int64_t groups);
  void WriteExplicit(uint32_t level);
  void WriteRunEscape(uint32_t run, uint32_t w);
  void WritePair(uint32_t run, int32_t value, uint32_t w);
  std::vector<int32_t> ChooseLevels(int32_t n);

  const Spec& spec_;
  const Config& cfg_;
  const Tables& t_;
  Random random_;
  std::vector<ChannelState> channels_;
  BitSink bits_;
  // Tile objects joined by commas, without the enclosing brackets, which Write adds.
  std::string json_;
  // Chooses between the two run-level codes. WriteLevels draws it anew for each coded channel and
  // writes it to the stream, so WritePair must use the same value.
  uint32_t setSelect_ = 1;
  bool runPastEnd_ = false;  // the next coded channel's first pair runs past its end
};

// Bits needed for a halving count from 0 to log2(n): n = 8 gives counts up to 3 and 2 bits, n = 32
// counts up to 5 and 3 bits. For 4 and 16 the result is the longest form of the variable-length
// code that WriteLayout writes itself. The test for n <= 2 keeps the inner logarithm from being 0.
uint32_t SizeCodeBits(int32_t n) {
  if (n == 4) return 2;
  if (n == 16) return 3;
  if (n <= 2) return 1;
  return static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(wma_floor_log2(static_cast<uint32_t>(n)))) + 1);
}

// Splits the frame into subframes for each channel. Every round finds the earliest position not
// yet covered, picks channels that stand there and gives them one common size, until all channels
// reach the frame's end.
void Writer::WriteLayout() {
  const int32_t frame = static_cast<int32_t>(cfg_.frameSize);
  const int32_t n = cfg_.maxSubframes;
  const int32_t smallest = cfg_.minSubframe;
  const int32_t count = static_cast<int32_t>(channels_.size());
  for (ChannelState& ch : channels_) {
    ch.sizes.clear();
    ch.fill = 0;
  }
  // With one possible subframe there is nothing to choose, so no layout bits are written.
  if (n <= 1) {
    for (ChannelState& ch : channels_) ch.sizes.push_back(frame);
    return;
  }
  const int32_t maxCode = wma_floor_log2(static_cast<uint32_t>(n));
  bool shared = spec_.sharedLayout || count == 1;
  bits_.Put(shared ? 1 : 0, 1);
  for (;;) {
    // Summed over all channels, so it reaches 0 only when each one is full.
    int32_t remaining = frame * count;
    for (ChannelState& ch : channels_) remaining -= ch.fill;
    if (remaining <= 0) break;
    int32_t pos = frame;
    for (ChannelState& ch : channels_) pos = ch.fill < pos ? ch.fill : pos;
    std::vector<int32_t> candidates;
    for (int32_t c = 0; c < count; ++c)
      if (channels_[c].fill == pos) candidates.push_back(c);
    std::vector<int32_t> listed;
    bool readCode = true;
    if (shared) {
      for (int32_t c = 0; c < count; ++c) listed.push_back(c);
      // When just one smallest piece is left per channel, the size is forced and no code is
      // written. With a frame of 2048 and a smallest size of 128, this happens at position 1920.
      if (smallest == remaining / count) readCode = false;
    } else {
      int32_t m = static_cast<int32_t>(candidates.size());
      // Equality means that each unfinished channel stands at pos and lacks exactly one smallest
      // piece, so neither the channel bits nor the size code are needed.
      if (remaining / m == smallest) {
        listed = candidates;
        readCode = false;
      } else if (m == 1) {
        // A single candidate needs no selection bit, but its size is still coded.
        listed = candidates;
      } else {
        // A random nonempty part of the candidates, one bit each.
        uint64_t pick = 0;
        while (pick == 0) pick = random_.Between(1, (1ull << m) - 1);
        for (int32_t i = 0; i < m; ++i) {
          uint32_t bit = static_cast<uint32_t>((pick >> i) & 1u);
          bits_.Put(bit, 1);
          if (bit) listed.push_back(candidates[i]);
        }
      }
    }
    int32_t size = smallest;
    if (readCode) {
      // Larger sizes more often, never past the frame's end.
      int32_t code;
      // Draws again while the piece would cross the frame's end. With a frame of 2048 and pos
      // 1536, codes 0 and 1 are rejected and code 2, size 512, is the largest that fits.
      do {
        code = static_cast<int32_t>(random_.Between(0, static_cast<uint64_t>(maxCode)));
        if (code > 0 && random_.Between(0, 2) == 0) code -= 1;
      } while (pos + (frame >> code) > frame);
      size = frame >> code;
      // Here an undivided frame costs a single 0 bit, and other codes follow a 1 bit. For n = 16,
      // code 3 is written as 1 and then 10.
      if (n == 4 || n == 16) {
        bits_.Put(code ? 1 : 0, 1);
        if (code) bits_.Put(static_cast<uint32_t>(code - 1), n == 4 ? 1 : 2);
      } else {
        bits_.Put(static_cast<uint32_t>(code), SizeCodeBits(n));
      }
    }
    for (int32_t c : listed) {
      channels_[c].sizes.push_back(size);
      channels_[c].fill += size;
    }
  }
}

// Sparse levels: about 8 in 100 are nonzero and mostly 1 to 6. The rare values of 16 and more
// cannot go into the nibble tables, and those from 100 up also need the scalar escape, so the
// escape paths in WriteLevels get used.
std::vector<int32_t> Writer::ChooseLevels(int32_t n) {
  std::vector<int32_t> levels(n, 0);
  // Up to near the top, so that a lower output rate has something to cut.
  const int32_t top = n - n / 32;
  for (int32_t i = 0; i < top; ++i) {
    uint64_t r = random_.Between(0, 99);
    if (r < 8) {
      int32_t v = static_cast<int32_t>(random_.Between(1, 6));
      uint64_t big = random_.Between(0, 199);
      if (big < 6) v = static_cast<int32_t>(random_.Between(16, 40));
      if (big == 0) v = static_cast<int32_t>(random_.Between(100, 300));
      levels[i] = random_.Between(0, 1) ? v : -v;
    }
  }
  return levels;
}

// A 0 bit and 8 bits below 256, otherwise the bits 10 and 16 bits. The level must fit in 16 bits;
// the largest one ChooseLevels gives is 300.
void Writer::WriteExplicit(uint32_t level) {
  if (level < 256) {
    bits_.Put(0, 1);
    bits_.Put(level, 8);
  } else {
    bits_.Put(2, 2);
    bits_.Put(level, 16);
  }
}

// Three ranges, told apart by their prefix: 0 is the single bit 0, runs 1 to 4 are 10 plus two
// bits, longer ones 110 plus run - 4 in w bits. Run 3 becomes 10 10.
void Writer::WriteRunEscape(uint32_t run, uint32_t w) {
  if (run == 0) {
    bits_.Put(0, 1);
  } else if (run <= 4) {
    bits_.Put(2, 2);
    bits_.Put(run - 1, 2);
  } else {
    bits_.Put(6, 3);
    bits_.Put(run - 4, w);
  }
}

// Looks for a table entry with this run and magnitude, and falls back to an escape with both
// written out. The value must be nonzero, because the sign bit that ends either form has only plus
// (1) and minus (0).
void Writer::WritePair(uint32_t run, int32_t value, uint32_t w) {
  const char* name = setSelect_ ? "rl_v3_a" : "rl_v3_b";
  const std::string base(name);
  const Code& code = t_.codes.at(base);
  const std::vector<int32_t>& runs = t_.values.at(base + "_run");
  const std::vector<int32_t>& levels = t_.values.at(base + "_level");
  uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
  for (size_t s = 0; s < runs.size(); ++s)
    if (static_cast<uint32_t>(runs[s]) == run && static_cast<uint32_t>(levels[s]) == magnitude) {
      // Entry s has symbol s + 2, as symbol 0 is the escape and symbol 1 ends the list.
      code.Write(bits_, static_cast<uint32_t>(s + 2));
      bits_.Put(value > 0 ? 1 : 0, 1);
      return;
    }
  code.Write(bits_, 0);
  WriteExplicit(magnitude);
  WriteRunEscape(run, w);
  bits_.Put(value > 0 ? 1 : 0, 1);
}

// A channel's levels in the decoder's order: groups of four through the
// vector codes until zeros dominate, then run-level pairs.
void Writer::WriteLevels(const std::vector<int32_t>& levels, int64_t groupCount) {
  const int32_t count = static_cast<int32_t>(levels.size());
  const uint32_t w = wma_rl_run_escape_width(static_cast<uint32_t>(count));
  setSelect_ = static_cast<uint32_t>(random_.Between(0, 1));
  bits_.Put(setSelect_, 1);
  const Code& vec4 = t_.codes.at("vec4");
  const Code& pair = t_.codes.at("pair");
  const Code& scalar = t_.codes.at("scalar");
  const std::vector<int32_t>& nibbles = t_.values.at("vec4_nibbles");
  const std::vector<int32_t>& pairs = t_.values.at("pair_levels");
  // Indexes past the end read as 0, which pads the last group of four when count is not a multiple
  // of 4.
  auto at = [&](int64_t i) { return i < count ? levels[i] : 0; };
  // position is the index of the last nonzero level written and pending the number of zeros
  // written since, so the next level is at position + pending + 1. After a first group of 3, 0, 0,
  // 0 they are 0 and 3, and the next group starts at 4.
  int64_t position = -1, pending = 0;
  int64_t groups = 0;
  const bool countMode = groupCount >= 0;
  bool toPairs = false;
  for (;;) {
    if (countMode && groups == groupCount) break;
    if (position + pending + 1 >= count) return;
    ++groups;
    int64_t first = position + pending + 1;
    uint32_t mag[4];
    for (int k = 0; k < 4; ++k) mag[k] = static_cast<uint32_t>(std::abs(at(first + k)));
    // One nibble per magnitude: 1, 0, 2, 0 gives 0x1020. A magnitude of 16 or more would spill
    // into its neighbour, hence the check on small before the table is searched.
    uint32_t packed = (mag[0] << 12) | (mag[1] << 8) | (mag[2] << 4) | mag[3];
    bool small = mag[0] < 16 && mag[1] < 16 && mag[2] < 16 && mag[3] < 16;
    int64_t symbol = -1;
    for (size_t s = 0; small && s < nibbles.size(); ++s)
      if (static_cast<uint32_t>(nibbles[s]) == packed) symbol = static_cast<int64_t>(s);
    if (symbol >= 0) {
      vec4.Write(bits_, static_cast<uint32_t>(symbol));
    } else {
      // Symbol 126 says that no vector symbol fits, and the group is sent as two pairs. Each pair
      // has an escape of its own, symbol 136, which leads to two single values.
      vec4.Write(bits_, 126);
      for (int h = 0; h < 2; ++h) {
        uint32_t a = mag[2 * h], b = mag[2 * h + 1];
        int64_t ps = -1;
        for (size_t s = 0; a < 16 && b < 16 && s < pairs.size(); ++s)
          if (static_cast<uint32_t>(pairs[s]) == ((a << 4) | b)) ps = static_cast<int64_t>(s);
        if (ps >= 0) {
          pair.Write(bits_, static_cast<uint32_t>(ps));
          continue;
        }
        pair.Write(bits_, 136);
        for (uint32_t v : {a, b}) {
          if (v < 100) {
            scalar.Write(bits_, v);
          } else {
            // Scalar symbols below 100 are the value itself; 100 means that the rest follows. 130
            // is written as symbol 100 and then 30 in explicit form.
            scalar.Write(bits_, 100);
            WriteExplicit(v - 100);
          }
        }
      }
    }
    // Signs come after all four magnitudes, and zeros have none.
    for (int k = 0; k < 4; ++k)
      if (mag[k]) bits_.Put(at(first + k) > 0 ? 1 : 0, 1);
    for (int k = 0; k < 4; ++k) {
      if (mag[k] == 0) {
        ++pending;
        // The switch is noted here but takes effect after the whole group, since its four levels
        // are already written. For count = 2048 the ninth zero in a row triggers it; a nonzero
        // level later in the group does not undo it.
        if (!countMode && pending > count / 256) toPairs = true;
        if (position + pending + 1 >= count) return;
        continue;
      }
      position += pending + 1;
      pending = 0;
      // The last coefficient has been written, so neither pairs nor an end symbol may follow.
      if (position >= count - 1) return;
    }
    if (toPairs) break;
  }
  // WriteTile sets the group counts to 0 in this case, so this is the first thing after the
  // channel's set bit. Only the first coded channel takes this path, because the flag is cleared
  // here.
  if (runPastEnd_) {
    // An escaped run that lands beyond the last coefficient.
    runPastEnd_ = false;
    const Code& set = t_.codes.at(setSelect_ ? "rl_v3_a" : "rl_v3_b");
    set.Write(bits_, 0);
    WriteExplicit(1);
    // The largest run that still fits is count - position - pending - 2. This one is four longer
    // and points to index count + 3.
    WriteRunEscape(static_cast<uint32_t>(count - position - pending) + 2, w);
    bits_.Put(1, 1);
    return;
  }
  // Run-level pairs for the rest; the first run carries the zeros the
  // groups left pending.
  for (int64_t i = position + 1; i < count; ++i) {
    if (!levels[i]) continue;
    // Pending zeros were already sent in the groups, so they are taken off the first run. With
    // position 10, pending 3 and the next nonzero level at 16, the run is 2.
    uint32_t run = static_cast<uint32_t>(i - position - 1 - pending);
    WritePair(run, levels[i], w);
    pending = 0;
    position = i;
  }
  // Symbol 1 ends the list. It is left out when the last coefficient is nonzero, as nothing could
  // follow it.
  if (position < count - 1) t_.codes.at(setSelect_ ? "rl_v3_a" : "rl_v3_b").Write(bits_, 1);
}

// A single 1 bit means that the matrix applies to all bands. Otherwise a 0 is followed by one bit
// per band, each on with a chance of three in four.
void Writer::WriteBandFlags(int32_t bands, Group* g) {
  g->bandOn.assign(bands, 1);
  if (random_.Between(0, 1)) {
    bits_.Put(1, 1);
    return;
  }
  bits_.Put(0, 1);
  for (int32_t b = 0; b < bands; ++b) {
    g->bandOn[b] = random_.Between(0, 3) ? 1 : 0;
    bits_.Put(static_cast<uint32_t>(g->bandOn[b]), 1);
  }
}

// Divides the tile's channels into groups and writes how each group is transformed. A mono stream
// gets one identity group and no bits at all.
void Writer::WriteGroups(const std::vector<int32_t>& listed, int32_t bands, std::vector<Group>* groups) {
  const int32_t m = static_cast<int32_t>(listed.size());
  if (spec_.channels == 1) {
    Group g;
    g.members = {0};
    g.kind = "identity";
    groups->push_back(g);
    return;
  }
  bits_.Put(0, 1);  // one pass
  Groups policy = spec_.groups;
  // Drawn once per tile, so all groups of a tile follow the same policy.
  if (policy == Groups::kMixed) policy = static_cast<Groups>(random_.Between(0, 3));
  std::vector<int32_t> unassigned;
  for (int32_t i = 0; i < m; ++i) unassigned.push_back(i);
  while (!unassigned.empty()) {
    const int32_t r = static_cast<int32_t>(unassigned.size());
    // How many of the unassigned channels the next group takes.
    int32_t take = 1;
    if (policy == Groups::kMidSide) take = 2;
    if (policy == Groups::kRotation || policy == Groups::kDefault) take = r;
    // With one or two channels left the group takes them all, and no membership bits are written.
    // Five channels in pairs give 11000, then 110 for the remaining three, then nothing for the
    // last one.
    if (r < 3) take = r;
    if (take > r) take = r;
    Group g;
    if (r >= 3)
      for (int32_t i = 0; i < r; ++i) bits_.Put(i < take ? 1 : 0, 1);
    for (int32_t i = 0; i < take; ++i) g.members.push_back(unassigned[i]);
    unassigned.erase(unassigned.begin(), unassigned.begin() + take);
    const int32_t n = take;
    if (n == 1) {
      g.kind = "identity";
    } else if (policy == Groups::kIdentity) {
      bits_.Put(n == 2 ? 2 : 0, n == 2 ? 2 : 1);  // 2: "1 0"; more: "0"
      g.kind = "identity";
    } else if (n == 2 && policy == Groups::kMidSide) {
      bits_.Put(0, 1);
      g.kind = spec_.channels == 2 ? "stereo" : "matrix";
      // 0.70703125 is 181/256, the same precision as the other matrices.
      g.matrix = {{0.70703125, -0.70703125}, {0.70703125, 0.70703125}};
      WriteBandFlags(bands, &g);
    } else if (n > 2 && n <= 6 && policy == Groups::kDefault) {
      bits_.Put(2, 2);  // "1 0"
      g.kind = "matrix";
      g.matrix = DefaultMatrix(n);
      WriteBandFlags(bands, &g);
    } else {
      // Reached by the rotation policy, and by the default policy for groups of two or of more
      // than six, which have no default matrix here.
      bits_.Put(3, 2);  // "1 1": coded rotation
      std::vector<int32_t> codes, signs;
      for (int32_t a = 0; a < n * (n - 1) / 2; ++a) {
        // Stored with an offset of 32 to fit six unsigned bits: -5 is written as 27. All angles
        // come before the signs, in the order RotationMatrix reads them.
        int32_t code = static_cast<int32_t>(random_.Between(0, 63)) - 32;
        codes.push_back(code);
        bits_.Put(static_cast<uint32_t>(code + 32), 6);
      }
      for (int32_t s = 0; s < n; ++s) {
        signs.push_back(static_cast<int32_t>(random_.Between(0, 1)));
        bits_.Put(static_cast<uint32_t>(signs.back()), 1);
      }
      g.kind = "matrix";
      g.matrix = RotationMatrix(n, codes, signs);
      WriteBandFlags(bands, &g);
    }
    groups->push_back(g);
  }
}

// Writes one channel's scale factors, either as a whole set or as changes to the stored set, and
// updates the channel state that WriteTile uses for the band levels.
void Writer::WriteScaleFactors(ChannelState& ch, int32_t bands) {
  const Code& whole = t_.codes.at("sf_v3");
  const Code& delta = t_.codes.at("sf_delta");
  // The first subframe of a frame has no such flag. Later ones write it even if no set is stored
  // yet, which happens when no channel was coded in the tile before.
  if (ch.index != 0) bits_.Put(1, 1);  // new scale factors
  if (!ch.sfValid) {
    uint32_t q = static_cast<uint32_t>(random_.Between(0, 1));
    bits_.Put(q, 2);
    ch.sfStep = static_cast<int32_t>(q) + 1;
    // Counts how many symbols directly above 60 the loaded table has, three at most, so that the
    // steps drawn below stay within the code.
    int32_t up = 0;
    while (up < 3 && whole.Has(61 + up)) ++up;
    for (int32_t b = 0; b < bands; ++b) {
      int32_t d = static_cast<int32_t>(random_.Between(0, 2 + up)) - 2;
      if (d > up) d = up;
      whole.Write(bits_, static_cast<uint32_t>(d + 60));
      // Symbol 60 means no change from the band below. The first band is relative to 45 / sfStep,
      // which is 45 or, rounded down, 22.
      ch.sf[b] = b == 0 ? 45 / ch.sfStep + d : ch.sf[b - 1] + d;
    }
  } else {
    for (int b = 0; b < 28; ++b) ch.sf[b] = ch.saved[b];
    // Escaped updates in band order: a few small ones, and for the bands
    // the stored set did not have (it holds 0 there) a value near the band
    // below, as an encoder would keep its levels; then the end of the list
    // unless the last band was updated.
    int32_t pos = 0;
    for (int32_t b = 0; b < bands; ++b) {
      int32_t change = 0;
      if (b >= ch.savedBands) {
        int32_t below = b > 0 ? ch.sf[b - 1] : 45 / ch.sfStep;
        change = below + static_cast<int32_t>(random_.Between(0, 2)) - 1 - ch.sf[b];
      } else if (random_.Between(0, 5) == 0) {
        change = static_cast<int32_t>(random_.Between(0, 4)) - 2;
      }
      if (change == 0) continue;
      uint32_t magnitude = static_cast<uint32_t>(change < 0 ? -change : change);
      delta.Write(bits_, 0);
      // Fourteen bits: eight for the magnitude, five for the bands skipped since the last update,
      // one for the sign. A change of -2 at band 5 with pos 3 gives 128 + 4 + 0 = 132.
      bits_.Put((magnitude << 6) | (static_cast<uint32_t>(b - pos) << 1) | (change > 0 ? 1u : 0u), 14);
      ch.sf[b] += change;
      pos = b + 1;
    }
    if (pos < bands) delta.Write(bits_, 1);
  }
  int32_t largest = 0;
  // Starts from band 0 rather than from 0, so the maximum is also right when all values are
  // negative.
  for (int32_t b = 0; b < bands; ++b)
    if (b == 0 || ch.sf[b] > largest) largest = ch.sf[b];
  ch.maxSf = largest;
  ch.sfValid = true;
  for (int b = 0; b < 28; ++b) ch.saved[b] = ch.sf[b];
  // Never shrinks within a frame: a subframe with fewer bands leaves the upper stored values in
  // place for a later one.
  ch.savedBands = bands > ch.savedBands ? bands : ch.savedBands;
}

std::string Ints(const std::vector<int32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// Writes one tile, the channels that share a start and a size, and adds its description. The order
// of the fields is fixed: groups, coded flags, group counts, quantiser step, all scale factors,
// then all levels.
bool Writer::WriteTile(uint32_t frame, const std::vector<int32_t>& listed, int32_t start, int32_t size,
                       std::string* error) {
  // The number of halvings: a size of 512 in a frame of 2048 gives class 2.
  const int32_t k = wma_floor_log2(cfg_.frameSize / static_cast<uint32_t>(size));
  const bool single = channels_[listed[0]].sizes.size() == 1;
  const int32_t cls = single ? 0 : k;
  if (cls >= static_cast<int32_t>(cfg_.bandCounts.size())) {
    *error = "a subframe size without a band layout";
    return false;
  }
  const int32_t bands = cfg_.bandCounts[cls];
  const bool faultTile = frame == spec_.faultFrame && start == 0;
  bits_.Put(0, 1);  // no payload
  // The tile ends after this bit and gets no entry in the description.
  if (faultTile && spec_.fault == Spec::Fault::kLosslessTile) {
    bits_.Put(1, 1);
    return true;
  }
  bits_.Put(0, 1);  // not a lossless tile
  runPastEnd_ = faultTile && spec_.fault == Spec::Fault::kRunPastEnd;
  std::vector<Group> groups;
  WriteGroups(listed, bands, &groups);
  std::vector<int32_t> coded;
  bool any = false;
  for (size_t i = 0; i < listed.size(); ++i) {
    int32_t c = random_.Between(0, 9) ? 1 : 0;
    coded.push_back(c);
    any = any || c;
    bits_.Put(static_cast<uint32_t>(c), 1);
  }
  std::string tile = "{\"frame\":" + std::to_string(frame) + ",\"start\":" + std::to_string(start) +
                     ",\"size\":" + std::to_string(size) + ",\"channels\":" + Ints(listed) + ",\"prev\":[";
  for (size_t i = 0; i < listed.size(); ++i) {
    const ChannelState& ch = channels_[listed[i]];
    int32_t prev = ch.index == 0 ? ch.lastSize : ch.sizes[ch.index - 1];
    tile += (i ? "," : "") + std::to_string(prev);
  }
  tile += "],\"coded\":" + Ints(coded);
  // With no coded channel the tile stops here. Scale factors are not written, and the channels'
  // stored sets stay as they were.
  if (!any) {
    json_ += (json_.empty() ? "" : ",\n") + tile + "}";
    return true;
  }
  // Now and then the tile gives each channel's number of groups of four.
  // (A run past the end is written in pair mode: no groups for that tile.)
  const bool vectorCounts = runPastEnd_ || random_.Between(0, 3) == 0;
  bits_.Put(vectorCounts ? 1 : 0, 1);
  // -1 tells WriteLevels to decide by itself when to change to pairs.
  std::vector<int64_t> groupCounts(listed.size(), -1);
  if (vectorCounts) {
    const uint32_t groups = static_cast<uint32_t>(size + 3) >> 2;
    // Wide enough for any count from 0 to groups: a size of 2048 has 512 groups and needs 10 bits.
    // Counts are written for uncoded channels too.
    const uint32_t width = groups < 2 ? 1 : static_cast<uint32_t>(wma_floor_log2(groups) + 1);
    for (size_t i = 0; i < listed.size(); ++i) {
      groupCounts[i] = runPastEnd_ ? 0 : static_cast<int64_t>(random_.Between(0, groups / 2));
      bits_.Put(static_cast<uint32_t>(groupCounts[i]), width);
    }
  }
  // 90 for 16-bit samples and 135 for 24-bit ones.
  const int32_t bitsBase = static_cast<int32_t>((spec_.bitsPerSample * 45u) >> 3);
  int32_t step = static_cast<int32_t>(random_.Between(0, 8)) - 6;
  // Steps from -6 to 2 as six-bit two's complement: -6 is written as 58.
  bits_.Put(static_cast<uint32_t>(step) & 63u, 6);
  const int32_t quantStep = bitsBase + step;
  std::vector<int32_t> modifiers(listed.size(), 0);
  if (listed.size() > 1) {
    // The 2 written here is the width of the modifier fields below. A tile with one channel has no
    // modifiers.
    bits_.Put(2, 3);
    for (size_t i = 0; i < listed.size(); ++i) {
      if (random_.Between(0, 1)) {
        uint32_t v = static_cast<uint32_t>(random_.Between(0, 3));
        bits_.Put(1, 1);
        bits_.Put(v, 2);
        modifiers[i] = static_cast<int32_t>(v) + 1;
      } else {
        bits_.Put(0, 1);
      }
    }
  }
  std::vector<std::vector<int32_t>> db(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    ChannelState& ch = channels_[listed[i]];
    WriteScaleFactors(ch, bands);
    for (int32_t b = 0; b < bands; ++b)
      db[i].push_back(modifiers[i] + quantStep - (ch.maxSf - ch.sf[b]) * ch.sfStep);
  }
  std::vector<std::vector<int32_t>> levels(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    levels[i] = coded[i] ? ChooseLevels(size) : std::vector<int32_t>(size, 0);
    if (coded[i]) WriteLevels(levels[i], groupCounts[i]);
  }
  tile += ",\"edges\":" + Ints(cfg_.bandEdges[cls]) + ",\"db\":[";
  for (size_t i = 0; i < listed.size(); ++i) tile += (i ? "," : "") + Ints(db[i]);
  tile += "],\"levels\":[";
  for (size_t i = 0; i < listed.size(); ++i) tile += (i ? "," : "") + Ints(levels[i]);
  tile += "],\"groups\":[";
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    tile += std::string(gi ? "," : "") + "{\"members\":" + Ints(g.members) + ",\"kind\":\"" + g.kind + "\"";
    if (!g.bandOn.empty()) tile += ",\"bandOn\":" + Ints(g.bandOn);
    if (!g.matrix.empty()) {
      tile += ",\"matrix\":[";
      for (size_t r = 0; r < g.matrix.size(); ++r) {
        tile += r ? ",[" : "[";
        for (size_t c = 0; c < g.matrix[r].size(); ++c) {
          char number[32];
          // Ten significant digits give multiples of 1/256 up to 1 exactly, as they need eight
          // decimals at most.
          std::snprintf(number, sizeof(number), "%.10g", g.matrix[r][c]);
          tile += (c ? "," : "") + std::string(number);
        }
        tile += "]";
      }
      tile += "]";
    }
    tile += "}";
  }
  tile += "]}";
  json_ += (json_.empty() ? "" : ",\n") + tile;
  return true;
}

// Writes the layout, then the frame header fields, then the tiles in time order, then the two
// closing bits.
bool Writer::Frame(uint32_t f, bool last, std::string* error) {
  frameStarts.push_back(bits_.size());
  const int32_t frame = static_cast<int32_t>(cfg_.frameSize);
  for (ChannelState& ch : channels_) {
    // Must come before WriteLayout, which clears the sizes.
    if (!ch.sizes.empty()) ch.lastSize = ch.sizes.back();
    ch.index = 0;
  }
  WriteLayout();
  if (spec_.channels > 1) bits_.Put(0, 1);  // no mix matrix
  // The codes repeat when there are fewer of them than frames. Write sets a bit in encodeOptions
  // under the same condition, so the decoder knows that the field is there.
  if (!spec_.drcCodes.empty()) bits_.Put(spec_.drcCodes[f % spec_.drcCodes.size()], 8);
  bits_.Put(0, 1);                          // no trim
  for (ChannelState& ch : channels_) ch.fill = 0;
  for (;;) {
    int32_t pos = frame;
    for (ChannelState& ch : channels_) pos = ch.fill < pos ? ch.fill : pos;
    if (pos >= frame) break;
    int32_t size = -1;
    std::vector<int32_t> listed;
    for (int32_t c = 0; c < static_cast<int32_t>(channels_.size()); ++c) {
      ChannelState& ch = channels_[c];
      if (ch.fill != pos || ch.index >= static_cast<int32_t>(ch.sizes.size())) continue;
      int32_t cur = ch.sizes[ch.index];
      if (size < 0) size = cur;
      // Channels at the same position with another size wait for a further tile. If channels 0 and
      // 2 start with 1024 and channel 1 with 512, position 0 gets two tiles.
      if (cur != size) continue;
      listed.push_back(c);
      if (ch.index == 0) {
        // Nothing carries over from the previous frame: the first scale factors of a frame are
        // sent as a whole set.
        ch.sfValid = false;
        ch.sfStep = 1;
        ch.savedBands = 0;
        for (int b = 0; b < 28; ++b) ch.sf[b] = ch.saved[b] = 0;
      }
    }
    if (!WriteTile(f, listed, pos, size, error)) return false;
    // Moves on only after the tile is written, because WriteTile uses index to find the previous
    // size.
    for (int32_t c : listed) {
      channels_[c].fill += size;
      ++channels_[c].index;
    }
  }
  bits_.Put(1, 1);  // trailer
  // Has to be the frame's last bit, as Write finds it at the position just before the next frame's
  // start.
  bits_.Put(last ? 0 : 1, 1);  // another frame follows (the packer may clear it)
  return true;
}

}  // namespace

bool Write(const Spec& spec, Written* out, std::string* error) {
  // Lets the code below set an error text even if the caller passed no string.
  std::string ignored;
  if (!error) error = &ignored;
  WmaFormat& format = out->format;
  format = WmaFormat();
  format.formatTag = WMA_TAG_V3;
  format.channels = spec.channels;
  format.sampleRate = spec.sampleRate;
  format.bytesPerSecond = spec.bytesPerSecond;
  format.blockAlign = spec.blockAlign;
  format.bitsPerSample = spec.bitsPerSample;
  format.channelMask = spec.channelMask;
  // sizesLog2 goes into bits 3 to 5, so a value of 4 gives 0x20.
  format.encodeOptions = static_cast<uint16_t>((spec.sizesLog2 & 7u) << 3 | (spec.drcCodes.empty() ? 0u : 0x0080u));
  Config cfg;
  if (!Configure(format, &cfg, error)) return false;
  out->frameSize = cfg.frameSize;
  Tables tables = LoadTables(spec.tableSeed);
  Writer writer(spec, cfg, tables);
  for (uint32_t f = 0; f < spec.frames; ++f)
    if (!writer.Frame(f, f + 1 == spec.frames, error)) return false;
  std::vector<uint8_t> bits = writer.bits().bits();
  std::vector<size_t> starts = writer.frameStarts;
  // The end of the stream serves as a last start, so that frame f always spans starts[f] to
  // starts[f + 1].
  starts.push_back(bits.size());

  // Packets: header (sequence, frame start, discontinuity, spill-over) and
  // payload bits. A frame whose "another frame" bit is the last bit of a
  // packet has its follower start in the next packet: the bit says none.
  const uint32_t w = cfg.offsetWidth;
  const size_t packetBits = static_cast<size_t>(spec.blockAlign) * 8;
  // The header takes four sequence bits, two flags and w bits of spill-over. blockAlign must leave
  // room beyond that.
  const size_t payload = packetBits - (w + 6);
  for (size_t f = 1; f + 1 < starts.size(); ++f)
    if (starts[f] % payload == 0) bits[starts[f] - 1] = 0;
  const size_t packets = (bits.size() + payload - 1) / payload;
  // Zeroed because put only sets bits. What the last packet does not use stays zero.
  out->packets.assign(packets * spec.blockAlign, 0);
  for (size_t p = 0; p < packets; ++p) {
    const size_t lo = p * payload, hi = lo + payload;
    bool frameStart = false;
    size_t spill = 0;
    for (size_t f = 0; f + 1 < starts.size(); ++f) {
      if (starts[f] >= lo && starts[f] < hi) frameStart = true;
      // Bits of a frame begun in an earlier packet. With a payload of 1000 and a frame from 900 to
      // 1300, packet 1 has a spill of 300. A frame that runs on past this packet is cut to the
      // payload size below.
      if (starts[f] < lo && starts[f + 1] > lo) spill = starts[f + 1] - lo;
    }
    if (spill > payload) spill = payload;
    // The sequence number wraps after 15. Bit w, the discontinuity flag, stays 0.
    uint64_t header = (static_cast<uint64_t>(p & 15u) << (w + 2)) | (static_cast<uint64_t>(frameStart) << (w + 1)) |
                      spill;
    uint8_t* packet = out->packets.data() + p * spec.blockAlign;
    auto put = [&](size_t i, uint32_t bit) {
      if (bit) packet[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    };
    for (uint32_t i = 0; i < w + 6; ++i) put(i, static_cast<uint32_t>((header >> (w + 5 - i)) & 1u));
    for (size_t i = lo; i < hi && i < bits.size(); ++i) put(w + 6 + (i - lo), bits[i]);
  }
  out->packetCount = static_cast<uint32_t>(packets);

  out->wav = wma_wave_file::Write(format, out->packets);

  char head[512];
  std::snprintf(head, sizeof(head),
                "{\"channels\":%u,\"bits\":%u,\"rate\":%u,\"frameSize\":%u,\"frames\":%u,\"packets\":%u,"
                "\"tableSeed\":%llu,\"seed\":%llu,\"tiles\":[\n",
                spec.channels, spec.bitsPerSample, spec.sampleRate, cfg.frameSize, spec.frames, out->packetCount,
                static_cast<unsigned long long>(spec.tableSeed), static_cast<unsigned long long>(spec.seed));
  // The head opens the tile array and the closing text ends it, which makes the whole one JSON
  // object.
  out->description = std::string(head) + writer.Description() + "\n]}\n";
  return true;
}

}  // namespace wma_stream_writer
