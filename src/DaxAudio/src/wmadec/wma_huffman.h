#ifndef WMA_HUFFMAN_H
#define WMA_HUFFMAN_H

// Every variable-length code of the stream is read through wma_huff_decode
// over a read-only table of 16-bit tree nodes. The table begins with the
// root group of 4 entries; each internal entry (bit 15 clear) holds the
// forward distance to its child group; a leaf (bit 15 set) holds the code
// length in bits 14..10 and the value in bits 9..0, where 1020..1023 point at
// a 16-bit value word (v & 3) + 1 entries after the leaf. The first eight
// levels take 2 bits each (groups of 4), the next six 1 bit (groups of 2):
// codes of up to 22 bits. Tables are complete: every pattern reaches a leaf.

#include <stdint.h>

struct WmaBitReader;

typedef uint16_t WmaHuffTable;

// Decodes the next code without consuming it: *length receives its length
// and *value its value; with rest, the peeked 23-bit window shifted left by
// the length (the bits after the code, first on top). The caller skips
// *length bits. A failing peek is returned unchanged with the outputs
// untouched; a path still internal after 22 bits (no complete table has one)
// is 0x80040002.
int32_t wma_huff_decode(const WmaHuffTable* table, WmaBitReader* reader, uint32_t* length, uint32_t* value,
                        uint32_t* rest);

// The same walk over a word already peeked (next bit in bit 31).
int32_t wma_huff_decode_word(const WmaHuffTable* table, uint32_t word, uint32_t* length, uint32_t* value);

#endif  // WMA_HUFFMAN_H
