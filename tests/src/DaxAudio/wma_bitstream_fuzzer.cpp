// Fuzz target: the bit reader and the Huffman decoder over every prefix code
// of a synthetic table file, on arbitrary bits pushed in packets split at
// points the input chooses. Input: 8 bytes of table seed, 1 byte of split
// count, then the bits. Each decoded code must be one of the table's codes
// (checked against a plain walk of the canonical codes), no longer than 22
// bits, with its value; a read short of bits must ask for input, never fail
// otherwise. Then the reader alone reads the same packets with headers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "wma_bit_reader.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_huff_build.h"
#include "wma_huffman.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"

namespace {

struct CheckedCode {
  const WmaTableEntry* entry;
  std::vector<uint32_t> words;               // canonical code of each entry
  std::unordered_map<uint64_t, int> byCode;  // (length << 32 | code) -> entry
};

struct Tables {
  Tables() = default;
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
  ~Tables() { wma_tables_free(registry); }
  WmaTableRegistry* registry = nullptr;
  std::vector<CheckedCode> codes;
};

// Registries by seed (16 of them), kept for the process: building one costs
// more than a run.
const Tables& TablesFor(uint64_t seed) {
  static std::map<uint64_t, Tables> cache;
  auto found = cache.find(seed);
  if (found != cache.end()) return found->second;
  Tables& tables = cache[seed];
  const std::vector<uint8_t> file = wma_tables_synth::WriteFile(seed);
  if (wma_tables_parse(file.data(), file.size(), &tables.registry, nullptr, nullptr) != WMA_OK) std::abort();
  for (uint32_t i = 0; i < tables.registry->count; ++i) {
    const WmaTableEntry& entry = tables.registry->entries[i];
    if (entry.shape->kind != WMA_TABLE_PREFIX_CODE) continue;
    CheckedCode checked{&entry, std::vector<uint32_t>(entry.count), {}};
    std::vector<uint32_t> order(entry.count);
    wma_huff_canonical_codes(entry.codes, entry.count, checked.words.data(), order.data());
    for (uint32_t k = 0; k < entry.count; ++k) {
      checked.byCode[(static_cast<uint64_t>(entry.codes[k].length) << 32) | checked.words[k]] = static_cast<int>(k);
    }
    tables.codes.push_back(std::move(checked));
  }
  return tables;
}

// The entry whose code begins the left-aligned word, looked up by prefix.
int ReferenceMatch(const CheckedCode& code, uint32_t word) {
  for (uint32_t length = 1; length <= WMA_HUFF_MAX_LENGTH; ++length) {
    auto found = code.byCode.find((static_cast<uint64_t>(length) << 32) | (word >> (32 - length)));
    if (found != code.byCode.end()) return found->second;
  }
  return -1;
}

void DecodeAll(const CheckedCode& code, const uint8_t* bits, size_t size, const std::vector<size_t>& cuts) {
  WmaDecoder* decoder = wma_dec_create();
  if (!decoder) std::abort();
  decoder->core = WmaCore_create();
  if (!decoder->core) std::abort();
  decoder->core->version = 1;
  WmaBitReader* reader = &decoder->reader;
  wma_dec_init_bit_reader(reader, decoder);
  size_t packet = 0;
  auto push = [&]() -> bool {
    if (packet + 1 >= cuts.size()) return false;
    size_t from = cuts[packet];
    size_t to = cuts[packet + 1];
    ++packet;
    bool last = packet + 1 == cuts.size();
    int32_t r = wma_bits_load_packet(reader, size ? bits + from : nullptr, static_cast<int32_t>(to - from), 1,
                                     last ? 1 : 0, 1);
    if (r != WMA_OK) std::abort();
    return true;
  };
  push();
  for (int steps = 0; steps < 100000; ++steps) {
    uint32_t length = 0;
    uint32_t value = 0;
    uint32_t rest = 0;
    uint32_t word = 0;
    int32_t peeked = wma_bits_peek(reader, 23, &word);
    int32_t r = wma_huff_decode(code.entry->nodes, reader, &length, &value, &rest);
    if (r == WMA_E_NEED_INPUT) {
      if (!push()) break;
      continue;
    }
    if (r != WMA_OK || peeked != WMA_OK) std::abort();
    if (length < 1 || length > WMA_HUFF_MAX_LENGTH) std::abort();
    int match = ReferenceMatch(code, word);
    if (match < 0 || code.entry->codes[match].length != length || code.entry->codes[match].symbol != value) {
      std::abort();
    }
    if (static_cast<int32_t>(value) < code.entry->shape->minValue ||
        static_cast<int32_t>(value) > code.entry->shape->maxValue) {
      std::abort();
    }
    if (rest != (word << length)) std::abort();
    r = wma_bits_skip(reader, length);
    if (r == WMA_E_NEED_INPUT) {
      // Only at the very end may a code run past the bits that are left.
      if (!wma_bits_at_end(reader)) std::abort();
      break;
    }
    if (r != WMA_OK) std::abort();
  }
  wma_dec_destroy(decoder);
}

// The reader alone with packet headers of the input's choosing (version and
// spill-over width from the split byte, so headers wider than 32 bits and
// any sequence numbers occur), driven by reads the bits themselves choose.
void ReadWithHeaders(uint8_t mode, const uint8_t* bits, size_t size, const std::vector<size_t>& cuts) {
  WmaDecoder* decoder = wma_dec_create();
  if (!decoder) std::abort();
  decoder->core = WmaCore_create();
  if (!decoder->core) std::abort();
  const int32_t version = 1 + mode % 3;
  decoder->core->version = version;
  decoder->core->offsetWidth = (mode >> 2) & 31;
  decoder->core->reservoir = 1;
  WmaBitReader* reader = &decoder->reader;
  wma_dec_init_bit_reader(reader, decoder);
  wma_tables_synth::Random ops(size ^ mode);
  for (size_t p = 0; p + 1 < cuts.size(); ++p) {
    const bool last = p + 2 == cuts.size();
    int32_t r = wma_bits_load_packet(reader, size ? bits + cuts[p] : nullptr, static_cast<int32_t>(cuts[p + 1] - cuts[p]),
                                     1, last ? 1 : 0, version);
    if (r != WMA_OK && r != WMA_S_DISCONTINUITY && r != WMA_E_CORRUPT) std::abort();
    for (int step = 0; step < 4096; ++step) {
      uint32_t v = 0;
      uint32_t counter = 0;
      const uint32_t n = static_cast<uint32_t>(ops.Between(0, 30));
      const uint64_t op = ops.Between(0, 4);
      switch (op) {
        case 0: r = wma_bits_get(reader, n, &v); break;
        case 1: r = wma_bits_peek(reader, n, &v); break;
        case 2: r = wma_bits_skip(reader, n * 3); break;
        case 3: r = wma_bits_count_ones(reader, &counter); break;
        default: r = wma_bits_ensure(reader, n * 2); break;
      }
      if (reader->cacheBits > 32 || reader->overflowBits > 32) std::abort();
      if (r == WMA_E_NEED_INPUT) break;
      if (r != WMA_OK && r != WMA_E_INVALIDARG) std::abort();
      // A get delivers n bits right-aligned, a peek n bits left-aligned.
      if (r == WMA_OK && op == 0 && n > 0 && (v >> n) != 0) std::abort();
      if (r == WMA_OK && op == 1 && n > 0 && (v & ((1u << (32 - n)) - 1)) != 0) std::abort();
    }
  }
  wma_dec_destroy(decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | data[i];
  // Few distinct table sets, so that the cache serves most runs.
  seed %= 16;
  const uint32_t splits = data[8] % 8;
  const uint8_t* bits = data + 9;
  const size_t length = size - 9;
  std::vector<size_t> cuts{0};
  wma_tables_synth::Random random(seed ^ length);
  for (uint32_t i = 0; i < splits && length > 0; ++i) cuts.push_back(random.Between(0, length));
  cuts.push_back(length);
  std::sort(cuts.begin(), cuts.end());
  const Tables& tables = TablesFor(seed);
  for (const CheckedCode& code : tables.codes) DecodeAll(code, bits, length, cuts);
  ReadWithHeaders(data[8], bits, length, cuts);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x07\x0F\x3F\x7F\x80\xAA\xF0\xFE\xFF", 11);
  // Every input is decoded with each of the file's prefix codes (about 50
  // with the extensions' and Voice's): 150 rounds take what 300 took with
  // the 23 codes of versions 1 to 3.
  corpus.rounds = 150;
  return corpus;
}
