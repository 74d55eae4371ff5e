#ifndef WMA_HUFF_BUILD_H
#define WMA_HUFF_BUILD_H

// Building node tables (wma_huffman.h) from canonical prefix codes. A code is
// given as a list of (symbol, length); codes are assigned canonically: the
// entries ordered by length (a stable order: entries of equal length keep
// their order in the list), the first code all zeros, each next code the
// previous one plus one, shifted left by the growth in length.

#include <stddef.h>
#include <stdint.h>

#include "wma_huffman.h"

struct WmaHuffCode {
  uint16_t symbol;  // the decoded value, 0..65535
  uint8_t length;   // 1..22 bits
};

// Longest code a node table can hold.
const uint32_t WMA_HUFF_MAX_LENGTH = 22;

// Why a code list cannot be built.
enum WmaHuffFault : int32_t {
  WMA_HUFF_FAULT_NONE = 0,
  WMA_HUFF_FAULT_EMPTY,       // fewer than two codes
  WMA_HUFF_FAULT_LENGTH,      // a length of 0 or above 22
  WMA_HUFF_FAULT_OVERFULL,    // Kraft sum above 1: codes collide
  WMA_HUFF_FAULT_INCOMPLETE,  // Kraft sum below 1: patterns without a code
  WMA_HUFF_FAULT_TOO_LARGE,   // a child group beyond the 15-bit distance
};

// A short English name of the fault, for messages.
const char* wma_huff_fault_text(WmaHuffFault fault);

// Checks that the list is a complete prefix code of lengths 1..22; the
// index of the first offending entry goes to *where for a length fault.
WmaHuffFault wma_huff_check_code(const WmaHuffCode* codes, uint32_t count, uint32_t* where);

// The canonical code word of every entry, right-aligned in its length.
// The list must pass wma_huff_check_code. order: scratch of count entries.
void wma_huff_canonical_codes(const WmaHuffCode* codes, uint32_t count, uint32_t* words, uint32_t* order);

// Entries a table of count codes may need at most.
inline uint32_t wma_huff_table_bound(uint32_t count) { return 5 * count + 8; }

// Builds the node table of a checked list into table (capacity entries, at
// least wma_huff_table_bound(count)); *used receives the entries written.
// 0; 0x80070057 for a list that fails the check (*fault says why) or a table
// too small; 0x8007000E when scratch memory runs out.
int32_t wma_huff_build(const WmaHuffCode* codes, uint32_t count, WmaHuffTable* table, uint32_t capacity,
                       uint32_t* used, WmaHuffFault* fault);

#endif  // WMA_HUFF_BUILD_H
