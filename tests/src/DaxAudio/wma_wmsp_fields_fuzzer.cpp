// Fuzz target: the WMA Voice field readers, the spectral-pair decoders over
// synthetic codebooks, stabilisation, the stream set-up, the packet header,
// the superframe check and the frame's spectral-pair and block-excitation
// readers over a synthetic table file, on bits from the input. Input: 1 byte of options (LPC order, interpolation selector), 4
// bytes of sample rate, 2 of block alignment, 4 of flags, 8 of frame-type
// tree, then the frame bits. The readers must stay inside the bits they are
// given, ask for input when short, keep fields within their bounds, and give
// finite, ordered and spaced spectral pairs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "wma_result.h"
#include "wma_wmsp_bits.h"
#include "wma_wmsp_packet.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"
#include "wma_wmsp_setup.h"
#include "wma_wmsp_synthesis.h"
#include "wma_wmsp_tables.h"

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Books {
  Books() {
    wma_wmsp_lsf_layouts(&books);
    WmaVoiceSplitVqGroup* groups[] = {&books.lsf10,           &books.lsf10Residual,    &books.lsf16[0],
                                      &books.lsf16[1],        &books.lsf16[2],         &books.lsf16Residual[0],
                                      &books.lsf16Residual[1], &books.lsf16Residual[2]};
    for (int g = 0; g < 8; ++g) {
      size_t size = 0;
      for (int s = 0; s < groups[g]->stages; ++s) size += groups[g]->codewords[s] * groups[g]->dimension;
      bytes[g].resize(size);
      for (size_t i = 0; i < size; ++i) bytes[g][i] = static_cast<uint8_t>((i * 97 + g * 31 + 5) & 0xFF);
      groups[g]->codebook = bytes[g].data();
    }
    for (int t = 0; t < 4; ++t) {
      interp[t].resize(32 * 2 * (t < 2 ? 10 : 16));
      for (size_t i = 0; i < interp[t].size(); ++i) interp[t][i] = static_cast<uint16_t>(i * 40503u);
    }
    books.interp10[0] = interp[0].data();
    books.interp10[1] = interp[1].data();
    books.interp16[0] = interp[2].data();
    books.interp16[1] = interp[3].data();
  }
  WmaVoiceLsfBooks books;
  std::vector<uint8_t> bytes[8];
  std::vector<uint16_t> interp[4];
};

std::vector<uint16_t> FrameTypeTable() {
  std::vector<uint16_t> t;
  for (int g = 0; g < 6; ++g) {
    for (int i = 0; i < 3; ++i) t.push_back(static_cast<uint16_t>(0x8000 + 3 * g + i));
    t.push_back(0x2001);
  }
  for (int s = 18; s <= 21; ++s) t.push_back(static_cast<uint16_t>(0x8000 + s));
  return t;
}

void CheckPairs(const float* v, int n) {
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(v[k])) std::abort();
    if (k > 0 && v[k] < v[k - 1]) std::abort();
  }
}

// The Voice tables of a synthetic table file, unpacked once.
const WmaVoiceTables* RegistryTables() {
  static WmaVoiceTables* tables = [] {
    const std::vector<uint8_t> file = wma_tables_synth::WriteFile(1);
    WmaTableRegistry* registry = nullptr;
    if (wma_tables_parse(file.data(), file.size(), &registry, nullptr, nullptr) != WMA_OK) std::abort();
    auto* t = new WmaVoiceTables;
    if (wma_voice_load_tables(registry, t, nullptr) != WMA_OK) std::abort();
    wma_tables_free(registry);
    return t;
  }();
  return tables;
}

// The frame decoder's spectral-pair and block-excitation readers on the
// bits: bounded by the limit, finite results.
void DecodeFrameFields(const WmspSetup& setup, uint32_t rate, uint8_t options, const uint8_t* bits, int32_t limit) {
  const WmaVoiceTables* tables = RegistryTables();
  int32_t pos = 0;
  float lsf[16], frames[3][16], previous[16] = {};
  if (wma_voice_decode_frame_lsfs(tables, &setup, rate, bits, &pos, limit, lsf) == WMA_OK)
    for (int k = 0; k < setup.lspCount; ++k)
      if (!std::isfinite(lsf[k])) std::abort();
  if (wma_voice_decode_superframe_lsfs(tables, &setup, rate, bits, &pos, limit, options & 8, previous, frames) ==
      WMA_OK)
    for (int f = 0; f < 3; ++f)
      for (int k = 0; k < setup.lspCount; ++k)
        if (!std::isfinite(frames[f][k])) std::abort();
  if (pos > limit) std::abort();
  static const int32_t kTypes[] = {0, 1, 3, 5, 6, 7, 2};
  static const int32_t kSizes[] = {160, 80, 80, 80, 40, 20, 80};
  static const int32_t kPulses[] = {5, 7, 10, 6};
  float history[8] = {1, 1, 1, 1, 1, 1, 1, 1}, out[160], adaptive = 0;
  for (int block = 0; block < 8 && pos < limit; ++block) {
    int which = (options >> 4) % 7;
    int32_t before = pos;
    int32_t r = wma_voice_block_fixed(tables, kTypes[which], kPulses[(options >> 2 & 3)], kSizes[which],
                                      160 / kSizes[which], block, static_cast<uint16_t>(rate), 0.5f, bits, &pos,
                                      limit, history, out, &adaptive);
    if (pos > limit || (r != WMA_OK && pos != before)) std::abort();
    if (r != WMA_OK) break;
    for (int i = 0; i < kSizes[which]; ++i)
      if (!std::isfinite(out[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 19) return 0;
  static const Books books;
  static const std::vector<uint16_t> frameTypes = FrameTypeTable();
  const uint8_t options = data[0];
  const uint32_t rate = Le32(data + 1) % 50000;
  const uint16_t blockAlign = static_cast<uint16_t>(data[5] | data[6] << 8);
  const uint32_t flags = Le32(data + 7);
  WmspSetup setup = {};
  bool ready = false;
  if (wma_voice_read_options(flags, blockAlign, data + 11, &setup) == WMA_OK) {
    int32_t r = wma_voice_derive_sizes(rate, blockAlign, 2048, &setup);
    if (r == WMA_OK && (setup.historyLength > 415 + 8 || setup.maxPitch <= setup.minPitch)) std::abort();
    ready = r == WMA_OK;
  }
  // The packet header and a superframe on the bits exactly as given (no
  // room behind them: these readers must not read past the count).
  const std::vector<uint8_t> exact(data + 19, data + size);
  WmspPacketHeader header = {};
  if (wma_voice_read_packet_header(exact.data(), static_cast<uint32_t>(exact.size()), ready ? setup.spilloverWidth : 13,
                                   &header) == WMA_OK &&
      header.headerBits > static_cast<int32_t>(exact.size() * 8))
    std::abort();
  if (ready) {
    WmspSuperframeInfo info = {};
    int32_t r = wma_voice_check_superframe(exact.data(), static_cast<int32_t>(exact.size() * 8), &setup,
                                           options & 4, &info);
    if (r == WMA_OK && (info.totalBits > static_cast<int32_t>(exact.size() * 8) || info.samples > 480 ||
                        info.dataBits > info.totalBits))
      std::abort();
  }
  // The frame bits, with room behind them for the readers' whole-byte loads.
  std::vector<uint8_t> bits(data + 19, data + size);
  const int32_t limit = static_cast<int32_t>(bits.size() * 8);
  bits.resize(bits.size() + 8, 0);
  if (ready) DecodeFrameFields(setup, rate, options, bits.data(), limit);
  int32_t pos = 0;
  float a[16] = {}, b[16] = {}, pair[32], residual[32];
  const bool sixteen = (options & 1) != 0;
  const int order = sixteen ? 16 : 10;
  for (int round = 0; round < 64 && pos < limit; ++round) {
    uint16_t symbol = 0;
    int32_t before = pos;
    int32_t r = wma_wmsp_read_vlc(frameTypes.data(), 8, &symbol, bits.data(), &pos, limit);
    if (pos > limit || pos < before) std::abort();
    if (r != WMA_OK) break;
    if (symbol > 21) std::abort();
    // A bounded field whose range the symbol picks.
    uint16_t fields[4];
    uint16_t min = static_cast<uint16_t>(symbol * 3);
    int16_t max = static_cast<int16_t>(min + (symbol * 37 % 300) - 1);
    before = pos;
    r = wma_wmsp_read_fields(bits.data(), &pos, limit, fields, min, max, 1 + symbol % 4);
    if (r == WMA_OK) {
      for (int i = 0; i < 1 + symbol % 4; ++i)
        if (max >= static_cast<int16_t>(min) && (fields[i] < min || static_cast<int16_t>(fields[i]) > max)) std::abort();
    } else if (pos != before) {
      std::abort();
    }
    if (pos > limit) std::abort();
    // The spectral pairs, when the frame holds their bits (as the frame
    // decoder checks before calling the decoders).
    const int32_t whole = sixteen ? 34 : 24, interpolated = sixteen ? 26 : 24;
    if ((symbol & 1) == 0 && pos + whole <= limit) {
      before = pos;
      if (sixteen) wma_wmsp_decode_lsf16_frame(&books.books, bits.data(), &pos, a);
      else wma_wmsp_decode_lsf10_frame(&books.books, bits.data(), &pos, a);
      if (pos != before + whole) std::abort();
      for (int k = 0; k < order; ++k) a[k] += 0.5f * (k + 1) / (order + 1);
      wma_wmsp_stabilise_lsf(a, rate == 0 ? 8000 : rate, order);
      CheckPairs(a, order);
    } else if (pos + interpolated <= limit) {
      before = pos;
      if (sixteen) wma_wmsp_decode_lsf16_interp(&books.books, bits.data(), &pos, a, b, pair, residual, options & 2);
      else wma_wmsp_decode_lsf10_interp(&books.books, bits.data(), &pos, a, b, pair, residual, options & 2, 0);
      if (pos != before + interpolated) std::abort();
      for (int k = 0; k < 2 * order; ++k)
        if (!std::isfinite(pair[k])) std::abort();
      for (int k = 0; k < order; ++k) b[k] = a[k];
    }
  }
  // Bit copies between arbitrary positions inside the input.
  if (limit > 0) {
    std::vector<uint8_t> out(bits.size() + 8, 0);
    int32_t src = options % (limit + 1), dst = data[1] & 7;
    int32_t n = limit - src;
    wma_wmsp_copy_bits(bits.data(), src, out.data(), dst, n);
    for (int32_t i = 0; i < n; ++i)
      if (wma_wmsp_read_bits(out.data(), dst + i, 1) != wma_wmsp_read_bits(bits.data(), src + i, 1)) std::abort();
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x03\x0A\x1F\x40\x58\x7F\x80\xC0\xFE\xFF", 12);
  corpus.rounds = 400;
  return corpus;
}
