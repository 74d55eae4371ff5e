/*
 * Decodes one prefix code by walking a node table: wma_huff_decode peeks bits without consuming
 * them, wma_huff_decode_word follows the distances from group to group, and the leaf it reaches
 * supplies length and value.
 */
#include "wma_huffman.h"

#include "wma_bit_reader.h"
#include "wma_result.h"

namespace {

inline bool IsLeaf(uint16_t entry) { return (entry & 0x8000u) != 0; }

}  // namespace

// Written out level by level: one peek per symbol and at most fourteen
// dependent table reads, the short (frequent) codes leaving after one or two.
#define WMA_HUFF_STEP(shift, mask)                   \
  entry = table[p];                                  \
  if (IsLeaf(entry)) goto leaf;                      \
  p += entry + ((word >> (shift)) & (mask))

int32_t wma_huff_decode_word(const WmaHuffTable* table, uint32_t word, uint32_t* length, uint32_t* value) {
  uint32_t p = word >> 30;
  uint16_t entry;
  WMA_HUFF_STEP(28, 3);
  WMA_HUFF_STEP(26, 3);
  WMA_HUFF_STEP(24, 3);
  WMA_HUFF_STEP(22, 3);
  WMA_HUFF_STEP(20, 3);
  WMA_HUFF_STEP(18, 3);
  WMA_HUFF_STEP(16, 3);
  WMA_HUFF_STEP(15, 1);
  WMA_HUFF_STEP(14, 1);
  WMA_HUFF_STEP(13, 1);
  WMA_HUFF_STEP(12, 1);
  WMA_HUFF_STEP(11, 1);
  WMA_HUFF_STEP(10, 1);
  entry = table[p];
  if (!IsLeaf(entry)) return WMA_E_CORRUPT;
leaf:
  uint32_t v = entry & 0x3FFu;
  // Since 1020 is a multiple of 4, v & 3 counts from the first marker: 1020 reads the entry right
  // after the leaf, 1022 the third after it.
  if (v >= 1020) v = table[p + (v & 3u) + 1];
  *length = (entry >> 10) & 0x1Fu;
  *value = v;
  return WMA_OK;
}

#undef WMA_HUFF_STEP

int32_t wma_huff_decode(const WmaHuffTable* table, WmaBitReader* reader, uint32_t* length, uint32_t* value,
                        uint32_t* rest) {
  uint32_t word;
  int32_t result = wma_bits_peek(reader, 23, &word);
  if (wma_failed(result)) return result;
  uint32_t len;
  uint32_t v;
  int32_t walked = wma_huff_decode_word(table, word, &len, &v);
  if (wma_failed(walked)) return walked;
  *length = len;
  *value = v;
  // A shift by 32 or more is undefined in C++, hence the guard; the 5-bit length field holds at
  // most 31.
  if (rest) *rest = len >= 32 ? 0 : word << len;
  return result;
}
