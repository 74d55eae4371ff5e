// The bit reader and the Huffman decoder against a plain canonical decoder
// (one bit at a time, first code and offset per length, the textbook form),
// over the same synthetic run-level code and the same bits
// (docs/wma-decoder.md records the figures):
//   <build>/tests/src/DaxAudio/wma_bitstream_benchmark
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/wma_bit_writer.h"
#include "wma_bit_reader.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_huff_build.h"
#include "wma_huffman.h"
#include "wma_tables_synth.h"

namespace {

struct Fixture {
  std::vector<WmaHuffCode> codes;
  std::vector<uint32_t> words;
  std::vector<WmaHuffTable> table;
  std::vector<uint8_t> stream;
  size_t symbols = 0;
  // Canonical decoding: per length the first code, its index in sorted order.
  std::vector<uint32_t> sorted;  // entry indices by code
  uint32_t firstCode[24] = {};
  uint32_t firstIndex[24] = {};
  uint32_t countOf[24] = {};

  Fixture() {
    wma_tables_synth::Random random(2024);
    codes = wma_tables_synth::RandomCompleteCode(random, 1200, 22);
    words.resize(codes.size());
    sorted.resize(codes.size());
    wma_huff_canonical_codes(codes.data(), static_cast<uint32_t>(codes.size()), words.data(), sorted.data());
    table.resize(wma_huff_table_bound(static_cast<uint32_t>(codes.size())));
    uint32_t used = 0;
    wma_huff_build(codes.data(), static_cast<uint32_t>(codes.size()), table.data(),
                   static_cast<uint32_t>(table.size()), &used, nullptr);
    uint32_t index = 0;
    for (uint32_t length = 1; length <= 22; ++length) {
      firstIndex[length] = index;
      for (uint32_t k = index; k < sorted.size() && codes[sorted[k]].length == length; ++k) ++countOf[length];
      firstCode[length] = countOf[length] ? words[sorted[index]] : 0;
      index += countOf[length];
    }
    // Symbols drawn by their code's probability, as an encoder's output is.
    wma_test::BitWriter w;
    while (w.BitCount() < 8 * 1024 * 1024) {
      uint32_t bits = 0;
      size_t k = 0;
      // Walk random bits down the code: each code appears with 2^-length.
      uint32_t code = 0;
      for (uint32_t length = 1; length <= 22; ++length) {
        code = (code << 1) | static_cast<uint32_t>(random.Next() & 1);
        if (countOf[length] && code - firstCode[length] < countOf[length]) {
          k = sorted[firstIndex[length] + code - firstCode[length]];
          bits = length;
          break;
        }
      }
      w.Put(words[k], bits);
      ++symbols;
    }
    w.Align();
    stream = w.Bytes();
  }
};

const Fixture& Data() {
  static const Fixture fixture;
  return fixture;
}

void BM_NodeTableDecode(benchmark::State& state) {
  const Fixture& f = Data();
  WmaDecoder* decoder = wma_dec_create();
  decoder->core = WmaCore_create();
  decoder->core->version = 1;
  for (auto _ : state) {
    wma_dec_init_bit_reader(&decoder->reader, decoder);
    wma_bits_load_packet(&decoder->reader, f.stream.data(), static_cast<int32_t>(f.stream.size()), 1, 1, 1);
    uint64_t sum = 0;
    uint32_t length;
    uint32_t value;
    for (size_t i = 0; i < f.symbols; ++i) {
      wma_huff_decode(f.table.data(), &decoder->reader, &length, &value, nullptr);
      wma_bits_skip(&decoder->reader, length);
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.symbols));
  state.counters["bits_per_code"] = 8.0 * static_cast<double>(f.stream.size()) / static_cast<double>(f.symbols);
  wma_dec_destroy(decoder);
}
BENCHMARK(BM_NodeTableDecode)->Unit(benchmark::kMillisecond);

// The plain decoder: reads one bit at a time from the bytes and compares
// with the first code of each length.
void BM_PlainCanonicalDecode(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    size_t position = 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < f.symbols; ++i) {
      uint32_t code = 0;
      for (uint32_t length = 1; length <= 22; ++length) {
        code = (code << 1) | wma_test::BitAt(f.stream, position++);
        if (code - f.firstCode[length] < f.countOf[length]) {
          sum += f.codes[f.sorted[f.firstIndex[length] + code - f.firstCode[length]]].symbol;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.symbols));
}
BENCHMARK(BM_PlainCanonicalDecode)->Unit(benchmark::kMillisecond);

// Plain reads of 1 to 24 bits, the other half of a parser's work.
void BM_BitReaderGet(benchmark::State& state) {
  const Fixture& f = Data();
  WmaDecoder* decoder = wma_dec_create();
  decoder->core = WmaCore_create();
  decoder->core->version = 1;
  for (auto _ : state) {
    wma_dec_init_bit_reader(&decoder->reader, decoder);
    wma_bits_load_packet(&decoder->reader, f.stream.data(), static_cast<int32_t>(f.stream.size()), 1, 1, 1);
    uint64_t sum = 0;
    uint32_t v;
    uint32_t n = 1;
    uint64_t bits = 0;
    while (wma_bits_get(&decoder->reader, n, &v) == WMA_OK) {
      sum += v;
      bits += n;
      n = n % 24 + 1;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["bits"] = static_cast<double>(bits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.stream.size()));
  wma_dec_destroy(decoder);
}
BENCHMARK(BM_BitReaderGet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
