// Fuzz target: the WMA codec class as the engine drives it, on format blocks
// and buffers from the input: 1 byte of block kind (6 = WAVE most of the
// time), 2 bytes of block alignment, 1 byte of block length, the block, then
// the data given to Decode in two buffers. Every call must return, nothing
// may be read past the block or the buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxClassAttributes.h"
#include "codec_wma.h"
#include "fuzz/fuzz_target.h"

namespace {

class DiscardingCallback : public DaxAudioCodecCallback {
 public:
  VelmoraError DeliverPCM(const void*, uint64_t, const VelmoraMediaType*, int64_t, uint32_t) override {
    return DAX_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t kind = data[0] < 0xF0 ? DAX_FORMAT_BLOCK_WAVE : data[0] & 0x0F;
  const uint32_t blockAlign = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8);
  size_t blockLength = data[3];
  data += 4;
  size -= 4;
  if (blockLength > size) blockLength = size;
  // Copies of exact length, so that the sanitizer sees any read past them.
  std::vector<uint8_t> block(data, data + blockLength);
  std::vector<uint8_t> rest(data + blockLength, data + size);
  DaxClassAttributes attributes = {};
  attributes.iid = IDaxAudioCodec::iid;
  void* out = nullptr;
  if (DaxCreateCodecWMA(&out, attributes) != DAX_OK) return 0;
  IDaxAudioCodec* codec = static_cast<IDaxAudioCodec*>(out);
  DiscardingCallback callback;
  codec->Initialize(&callback, kind, block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()),
                    blockAlign);
  const size_t half = rest.size() / 2;
  std::vector<uint8_t> first(rest.begin(), rest.begin() + static_cast<long>(half));
  std::vector<uint8_t> second(rest.begin() + static_cast<long>(half), rest.end());
  codec->Decode(first.empty() ? nullptr : first.data(), first.size(), 7056, 1);
  codec->Flush();
  codec->Decode(second.empty() ? nullptr : second.data(), second.size(), 0, 0);
  codec->Decode(second.empty() ? nullptr : second.data(), second.size(), 14112, 1);
  codec->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x04\x06\x10\x16\x1C\x24\x60\x61\x62\x63\xFF", 14);
  corpus.rounds = 300;
  return corpus;
}
