// The header parsers' test decoder: the stream geometry a case needs, a bit
// list writer and prefix codes built into node tables; shared by the tests
// and the fuzz targets.
#pragma once

#include <cstdint>
#include <vector>

#include "wma_bit_reader.h"
#include "wma_channel.h"
#include "wma_channel_groups.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_geometry.h"
#include "wma_huff_build.h"
#include "wma_memory.h"
#include "wma_result.h"
#include "wma_syntax_state.h"

namespace wma_syntax_test {

// Bits most significant first, one per entry.
class Bits {
 public:
  Bits& Put(uint32_t value, uint32_t n) {
    for (uint32_t i = n; i > 0; --i) bits_.push_back((value >> (i - 1)) & 1u);
    return *this;
  }
  // "1 00 0011": the characters 0 and 1, anything else ignored.
  Bits& Put(const char* text) {
    for (; *text; ++text)
      if (*text == '0' || *text == '1') bits_.push_back(*text == '1');
    return *this;
  }
  const std::vector<uint8_t>& bits() const { return bits_; }
  size_t size() const { return bits_.size(); }

 private:
  std::vector<uint8_t> bits_;
};

// A prefix code built into a node table, with its canonical code words for
// the writer.
struct Code {
  explicit Code(std::vector<WmaHuffCode> list) : codes(std::move(list)) {
    words.resize(codes.size());
    std::vector<uint32_t> order(codes.size());
    wma_huff_canonical_codes(codes.data(), static_cast<uint32_t>(codes.size()), words.data(), order.data());
    table.resize(wma_huff_table_bound(static_cast<uint32_t>(codes.size())));
    uint32_t used = 0;
    WmaHuffFault fault;
    built = wma_huff_build(codes.data(), static_cast<uint32_t>(codes.size()), table.data(),
                           static_cast<uint32_t>(table.size()), &used, &fault) == 0;
  }
  void Write(Bits& out, uint16_t symbol) const {
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i].symbol == symbol) {
        out.Put(words[i], codes[i].length);
        return;
      }
  }
  std::vector<WmaHuffCode> codes;
  std::vector<uint32_t> words;
  std::vector<WmaHuffTable> table;
  bool built = false;
};

struct Stream {
  int32_t version = 3;
  uint16_t channels = 2;
  uint32_t frameSize = 2048;
  int32_t maxSubframes = 4;
  uint32_t channelMask = 3;
  uint32_t lossless = 0;
  uint32_t variableSubframes = 0;
};

// One decoder as the configuration leaves it for the header parsers.
class Decoder {
 public:
  Decoder(const Stream& stream, uint32_t offsetWidth) {
    d_ = wma_dec_create();
    d_->core = WmaCore_create();
    WmaCore* core = d_->core;
    core->version = stream.version;
    core->channelCount = core->allocChannels = stream.channels;
    core->frameSize = stream.frameSize;
    core->channelMask = stream.channelMask;
    core->lossless = stream.lossless;
    core->variableSubframes = stream.variableSubframes;
    core->sampleRate = 44100;
    core->reservoir = 1;
    core->offsetWidth = offsetWidth;
    core->geometry.maxSubframes = stream.maxSubframes;
    core->geometry.minSubframeSize = static_cast<int32_t>(stream.frameSize) / stream.maxSubframes;
    core->geometry.outFrameSize = static_cast<int32_t>(stream.frameSize);
    d_->channels = static_cast<WmaChannel*>(wma_mem_zalloc_array(stream.channels, sizeof(WmaChannel)));
    core->channelRecords = d_->channels;
    core->listedChannels = static_cast<int16_t*>(wma_mem_zalloc_array(stream.channels, sizeof(int16_t)));
    core->listedCount = static_cast<int16_t>(stream.channels);
    for (int16_t c = 0; c < stream.channels; ++c) core->listedChannels[c] = c;
    wma_dec_init_bit_reader(&d_->reader, d_);
    wma_syn_alloc_state(d_);
    wma_pro_alloc_channel_groups(core);
    wma_rec_alloc_geometry(core);
  }
  ~Decoder() { wma_dec_destroy(d_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  WmaDecoder* get() { return d_; }

 private:
  WmaDecoder* d_;
};

}  // namespace wma_syntax_test
