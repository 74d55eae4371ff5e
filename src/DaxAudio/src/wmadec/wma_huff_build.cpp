#include "wma_huff_build.h"

#include <string.h>

#include "wma_memory.h"
#include "wma_result.h"

namespace {

// A code left-aligned in 22 bits, with what the table needs of it.
struct Leaf {
  uint32_t word;    // left-aligned code
  uint32_t length;
  uint16_t symbol;
};

struct Builder {
  const Leaf* leaves;
  WmaHuffTable* table;
  uint32_t capacity;
  uint32_t next;  // first free entry
  bool tooLarge;
};

inline uint32_t GroupBits(uint32_t consumed) { return consumed < 16 ? 2 : 1; }

// The g bits of a left-aligned word after its first `consumed` bits.
inline uint32_t IndexBits(uint32_t word, uint32_t consumed, uint32_t g) {
  return (word >> (WMA_HUFF_MAX_LENGTH - consumed - g)) & ((1u << g) - 1);
}

// Lays out the group of the leaves [lo, hi), which share their first
// `consumed` bits, at the next free entry, then its children depth first.
void BuildGroup(Builder* b, uint32_t lo, uint32_t hi, uint32_t consumed) {
  const uint32_t g = GroupBits(consumed);
  const uint32_t size = 1u << g;
  const uint32_t start = b->next;
  // Leaves ending in this group, with an out-of-line value when the 10-bit
  // field cannot hold it (1020..1023 are the escape markers themselves).
  uint32_t words = 0;
  for (uint32_t i = lo; i < hi; ++i) {
    if (b->leaves[i].length <= consumed + g && b->leaves[i].symbol >= 1020) ++words;
  }
  if (start + size + words > b->capacity) {
    b->tooLarge = true;
    return;
  }
  b->next = start + size + words;
  uint32_t word = 0;
  uint32_t i = lo;
  while (i < hi && !b->tooLarge) {
    const Leaf& leaf = b->leaves[i];
    uint32_t first = IndexBits(leaf.word, consumed, g);
    if (leaf.length <= consumed + g) {
      // Ends here: fills every entry that shares its last bits.
      uint32_t span = 1u << (consumed + g - leaf.length);
      uint16_t field = leaf.symbol < 1020 ? leaf.symbol : 0;
      uint32_t wordAt = start + size + word;
      if (leaf.symbol >= 1020) {
        b->table[wordAt] = leaf.symbol;
        ++word;
      }
      for (uint32_t e = first; e < first + span; ++e) {
        uint16_t value = leaf.symbol < 1020 ? field : static_cast<uint16_t>(1020 + (wordAt - (start + e) - 1));
        b->table[start + e] = static_cast<uint16_t>(0x8000u | (leaf.length << 10) | value);
      }
      ++i;
      continue;
    }
    // Longer codes under this entry: a child group.
    uint32_t end = i + 1;
    while (end < hi && IndexBits(b->leaves[end].word, consumed, g) == first) ++end;
    uint32_t distance = b->next - (start + first);
    if (distance > 0x7FFF) {
      b->tooLarge = true;
      return;
    }
    b->table[start + first] = static_cast<uint16_t>(distance);
    BuildGroup(b, i, end, consumed + g);
    i = end;
  }
}

}  // namespace

const char* wma_huff_fault_text(WmaHuffFault fault) {
  switch (fault) {
    case WMA_HUFF_FAULT_NONE: return "none";
    case WMA_HUFF_FAULT_EMPTY: return "fewer than two codes";
    case WMA_HUFF_FAULT_LENGTH: return "code length outside 1..22";
    case WMA_HUFF_FAULT_OVERFULL: return "over-full prefix code (Kraft sum above 1)";
    case WMA_HUFF_FAULT_INCOMPLETE: return "incomplete prefix code (Kraft sum below 1)";
    case WMA_HUFF_FAULT_TOO_LARGE: return "code too large for 16-bit nodes";
  }
  return "unknown";
}

WmaHuffFault wma_huff_check_code(const WmaHuffCode* codes, uint32_t count, uint32_t* where) {
  if (!codes || count < 2) return WMA_HUFF_FAULT_EMPTY;
  uint64_t kraft = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (codes[i].length < 1 || codes[i].length > WMA_HUFF_MAX_LENGTH) {
      if (where) *where = i;
      return WMA_HUFF_FAULT_LENGTH;
    }
    kraft += 1ull << (WMA_HUFF_MAX_LENGTH - codes[i].length);
  }
  if (kraft > (1ull << WMA_HUFF_MAX_LENGTH)) return WMA_HUFF_FAULT_OVERFULL;
  if (kraft < (1ull << WMA_HUFF_MAX_LENGTH)) return WMA_HUFF_FAULT_INCOMPLETE;
  return WMA_HUFF_FAULT_NONE;
}

void wma_huff_canonical_codes(const WmaHuffCode* codes, uint32_t count, uint32_t* words, uint32_t* order) {
  // Counting sort by length keeps equal lengths in list order.
  uint32_t starts[WMA_HUFF_MAX_LENGTH + 2] = {};
  for (uint32_t i = 0; i < count; ++i) starts[codes[i].length + 1]++;
  for (uint32_t l = 1; l <= WMA_HUFF_MAX_LENGTH + 1; ++l) starts[l] += starts[l - 1];
  for (uint32_t i = 0; i < count; ++i) order[starts[codes[i].length]++] = i;
  uint32_t code = 0;
  uint32_t previous = codes[order[0]].length;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t i = order[k];
    code <<= codes[i].length - previous;
    previous = codes[i].length;
    words[i] = code++;
  }
}

int32_t wma_huff_build(const WmaHuffCode* codes, uint32_t count, WmaHuffTable* table, uint32_t capacity,
                       uint32_t* used, WmaHuffFault* fault) {
  WmaHuffFault found = wma_huff_check_code(codes, count, nullptr);
  if (fault) *fault = found;
  if (found != WMA_HUFF_FAULT_NONE || !table) return WMA_E_INVALIDARG;
  uint32_t* words = static_cast<uint32_t*>(wma_mem_alloc(count * sizeof(uint32_t)));
  uint32_t* order = static_cast<uint32_t*>(wma_mem_alloc(count * sizeof(uint32_t)));
  Leaf* leaves = static_cast<Leaf*>(wma_mem_alloc(count * sizeof(Leaf)));
  int32_t result = WMA_E_OUTOFMEMORY;
  if (words && order && leaves) {
    wma_huff_canonical_codes(codes, count, words, order);
    // Canonical codes in length order are also in code order: the leaves
    // under any prefix are one run of the list.
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t i = order[k];
      leaves[k].length = codes[i].length;
      leaves[k].word = words[i] << (WMA_HUFF_MAX_LENGTH - codes[i].length);
      leaves[k].symbol = codes[i].symbol;
    }
    memset(table, 0, capacity * sizeof(WmaHuffTable));
    Builder b = {leaves, table, capacity, 0, false};
    BuildGroup(&b, 0, count, 0);
    if (b.tooLarge) {
      result = WMA_E_INVALIDARG;
      if (fault) *fault = WMA_HUFF_FAULT_TOO_LARGE;
    } else {
      if (used) *used = b.next;
      result = WMA_OK;
    }
  }
  wma_mem_free(words);
  wma_mem_free(order);
  wma_mem_free(leaves);
  return result;
}
