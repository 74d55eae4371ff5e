// Synthetic code tables for the WMA decoder's table registry: complete
// tables of every shape the registry knows, drawn from a seed (the same seed
// gives the same tables and the same file bytes), in the registry's file
// format. Tests and the wma_tables tool write them; no table of any real
// encoder is involved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wma_tables.h"

namespace wma_tables_synth {

struct Table {
  std::string name;
  uint8_t kind = 0;                // WmaTableKind
  std::vector<WmaHuffCode> codes;  // prefix code, in file order
  std::vector<int32_t> values;     // value list
  std::vector<float> floats;       // float list
};

// A small deterministic generator (splitmix64).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform in [low, high].
  uint64_t Between(uint64_t low, uint64_t high);

 private:
  uint64_t state_;
};

// A random complete prefix code of count symbols (>= 2), no code longer than
// maxLength, given as (symbol, length) with the symbols 0..count-1 in random
// order.
std::vector<WmaHuffCode> RandomCompleteCode(Random& random, uint32_t count, uint32_t maxLength);

// One table per shape of wma_table_shapes(), in that order.
std::vector<Table> Generate(uint64_t seed);
// The tables in the file format; sections in the order given.
std::vector<uint8_t> Serialize(const std::vector<Table>& tables, uint16_t version = WMA_TABLE_FILE_VERSION);
// Generate then Serialize.
std::vector<uint8_t> WriteFile(uint64_t seed);

}  // namespace wma_tables_synth
