/*
 * Draws prefix codes, integer lists and float lists from a seed and lays them out as the bytes of
 * a table file. One Random instance runs through all the tables in shape order, so adding,
 * dropping or reordering a single draw changes everything generated after it for the same seed.
 * Serialization draws nothing and depends only on the tables it is given.
 */
#include "wma_tables_synth.h"

#include <algorithm>
#include <cstring>

namespace wma_tables_synth {

// Only the fixed increment is stored back; the mixing works on a copy. As the increment is odd,
// the state visits all 2^64 values before it repeats.
uint64_t Random::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t Random::Between(uint64_t low, uint64_t high) {
  // An empty or single-value range returns without consuming a draw. The span high - low + 1 must
  // fit in 64 bits, so the full 64-bit range cannot be requested.
  if (high <= low) return low;
  return low + Next() % (high - low + 1);
}

std::vector<WmaHuffCode> RandomCompleteCode(Random& random, uint32_t count, uint32_t maxLength) {
  // Grow a full binary tree by splitting leaves: every split keeps the code
  // complete. Splitting the newest leaf now and then builds long chains, so
  // that the longest lengths occur.
  std::vector<uint8_t> depths{0};
  // Holds indices into depths, not depths themselves.
  std::vector<size_t> open{0};  // leaves shorter than maxLength
  // Each split adds one leaf. If every leaf reaches maxLength first, the result is shorter than
  // count: with maxLength 2 it ends at 4 codes.
  while (depths.size() < count && !open.empty()) {
    size_t slot = random.Between(0, 7) == 0 ? open.size() - 1 : random.Between(0, open.size() - 1);
    size_t leaf = open[slot];
    uint8_t depth = static_cast<uint8_t>(depths[leaf] + 1);
    // The split leaf's entry becomes one child and the appended entry the other. Depths {1, 1}
    // become {2, 1, 2}, and 1/4 + 1/2 + 1/4 is still 1.
    depths[leaf] = depth;
    depths.push_back(depth);
    // Both children are now at the limit, so the parent's slot is removed by overwriting it with
    // the last one, and the new leaf is never added.
    if (depth >= maxLength) {
      open[slot] = open.back();
      open.pop_back();
    } else {
      open.push_back(depths.size() - 1);
    }
  }
  std::vector<uint16_t> symbols(depths.size());
  for (size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<uint16_t>(i);
  // Fisher-Yates shuffle, so that a symbol's number says nothing about its code length.
  for (size_t i = symbols.size(); i > 1; --i) std::swap(symbols[i - 1], symbols[random.Between(0, i - 1)]);
  std::vector<WmaHuffCode> codes(depths.size());
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = WmaHuffCode{symbols[i], depths[i]};
  return codes;
}

std::vector<Table> Generate(uint64_t seed) {
  Random random(seed);
  uint32_t shapeCount = 0;
  const WmaTableShape* shapes = wma_table_shapes(&shapeCount);
  std::vector<Table> tables;
  for (uint32_t s = 0; s < shapeCount; ++s) {
    const WmaTableShape& shape = shapes[s];
    Table table;
    table.name = shape.name;
    table.kind = shape.kind;
    // Drawn even when countOf replaces it below.
    uint32_t count = static_cast<uint32_t>(random.Between(shape.minCount, shape.maxCount));
    if (shape.countOf) {
      // Only tables already generated are searched, so a shape must come after the one it refers
      // to; otherwise the drawn count stands. A base of 10 with an offset of -1 gives 9.
      for (const Table& other : tables) {
        if (other.name == shape.countOf) {
          size_t base = other.kind == WMA_TABLE_PREFIX_CODE ? other.codes.size()
                        : other.kind == WMA_TABLE_FLOATS    ? other.floats.size()
                                                            : other.values.size();
          count = static_cast<uint32_t>(static_cast<int64_t>(base) + shape.countOffset);
        }
      }
    }
    if (shape.kind == WMA_TABLE_PREFIX_CODE) {
      table.codes = RandomCompleteCode(random, count, WMA_HUFF_MAX_LENGTH);
      if (!shape.symbolsAreIndices) {
        for (WmaHuffCode& code : table.codes) {
          // Lengths stay as they are, so the code remains complete, but symbols may now repeat.
          code.symbol = static_cast<uint16_t>(random.Between(static_cast<uint64_t>(shape.minValue),
                                                             static_cast<uint64_t>(shape.maxValue)));
        }
      }
    } else if (shape.kind == WMA_TABLE_FLOATS) {
      // Uniform in the range, on a grid of 2^-20 of its width.
      table.floats.resize(count);
      double low = shape.minValue, width = static_cast<double>(shape.maxValue) - shape.minValue;
      for (float& value : table.floats)
        value = static_cast<float>(low + width * static_cast<double>(random.Between(0, 1u << 20)) / (1u << 20));
    } else {
      table.values.resize(count);
      for (int32_t& value : table.values) {
        // Widened to 64 bits because the span of two int32_t limits can exceed int32_t. For limits
        // -5 and 5 the draw is 0..10, and a draw of 3 gives -2.
        value = static_cast<int32_t>(static_cast<int64_t>(shape.minValue) +
                                     static_cast<int64_t>(random.Between(
                                         0, static_cast<uint64_t>(static_cast<int64_t>(shape.maxValue) -
                                                                  shape.minValue))));
      }
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

std::vector<uint8_t> Serialize(const std::vector<Table>& tables, uint16_t version) {
  std::vector<uint8_t> out(WMA_TABLE_FILE_MAGIC, WMA_TABLE_FILE_MAGIC + sizeof(WMA_TABLE_FILE_MAGIC));
  auto u8 = [&](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); };
  auto u16 = [&](uint32_t v) {
    u8(v & 0xFF);
    u8((v >> 8) & 0xFF);
  };
  // Least significant byte first whatever the host: 0x01020304 is written as 04 03 02 01.
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(version);
  u16(static_cast<uint32_t>(tables.size()));
  u32(0);
  for (const Table& table : tables) {
    // The length takes one byte, so a name may have at most 255 characters.
    u8(static_cast<uint32_t>(table.name.size()));
    out.insert(out.end(), table.name.begin(), table.name.end());
    u8(table.kind);
    u8(0);
    if (table.kind == WMA_TABLE_PREFIX_CODE) {
      u32(static_cast<uint32_t>(table.codes.size()));
      for (const WmaHuffCode& code : table.codes) {
        u16(code.symbol);
        u8(code.length);
      }
    } else if (table.kind == WMA_TABLE_FLOATS) {
      u32(static_cast<uint32_t>(table.floats.size()));
      for (float value : table.floats) {
        uint32_t bits;
        // Copies the float's bit pattern, which then takes the same byte order as the integers.
        std::memcpy(&bits, &value, sizeof(bits));
        u32(bits);
      }
    } else {
      u32(static_cast<uint32_t>(table.values.size()));
      for (int32_t value : table.values) u32(static_cast<uint32_t>(value));
    }
  }
  return out;
}

std::vector<uint8_t> WriteFile(uint64_t seed) { return Serialize(Generate(seed)); }

}  // namespace wma_tables_synth
