#ifndef WMA_CHANNEL_GROUPS_H
#define WMA_CHANNEL_GROUPS_H

// Version-3 tile syntax after the payload: the channel groups of the
// channel transform, the quantiser step and the per-channel quantiser
// modifiers (resumable readers of the main reader), and the two value
// readers of the extension syntax (truncated binary, escape-coded index),
// which read from the payload reader and are not resumable.

#include <stdint.h>

#include "wma_syntax_state.h"

struct WmaBitReader;
struct WmaCore;
struct WmaDecoder;

// Allocates the core's channel-group records (one per channel) with their
// matrices in one block, freed with the core: 0 or 0x8007000E.
int32_t wma_pro_alloc_channel_groups(WmaCore* core);

// The channel groups of the tile (the core's listed channels); the group
// count goes to the core. State 0 starts a tile, 9 is done. 0x80040002 for
// a group without members, more groups than channels, or a first partition
// that takes every channel without being ended.
int32_t wma_pro_read_channel_groups(WmaDecoder* decoder);

// The three pieces of the group syntax as separate readers for the group at
// the current index (members, transform kind, band flags), each making its
// own bits available. Not on the decoding path.
int32_t wma_pro_read_group_members(WmaDecoder* decoder);
int32_t wma_pro_read_group_kind(WmaDecoder* decoder);
int32_t wma_pro_read_band_flags(WmaDecoder* decoder);

// The tile's quantiser step, added to the core's starting value; 0x80040002
// (step set to 62) when an escape takes it below 1.
int32_t wma_pro_read_step(WmaDecoder* decoder);
// Resets the step reader for the next tile.
void wma_pro_reset_step(WmaDecoder* decoder);

// Per-channel quantiser modifiers and their gains.
int32_t wma_pro_read_modifiers(WmaDecoder* decoder);

// Truncated binary over n values from reader; 0x80040002 when its bits are
// not there.
int32_t wma_val_read_truncated(WmaBitReader* reader, uint32_t n, uint32_t* value);
// With the width k and short-code count u given.
int32_t wma_val_read_truncated_k(WmaBitReader* reader, uint32_t k, uint32_t u, uint32_t* value);
// Escape-coded index of a descriptor.
int32_t wma_val_read_index(WmaBitReader* reader, uint32_t* value, const WmaValueCode* code);
int32_t wma_val_read_index_args(WmaBitReader* reader, uint32_t* value, int32_t count, int32_t windowStart,
                                int32_t escapePos, int32_t extraBits, const WmaHuffTable* table);
// An index reader whose two escapes are followed by raw fields: symbol 0
// with a nonzero firstWidth reads that many bits as the value, the escape
// with a nonzero escapeWidth reads that many bits and adds escapePos + 1.
// Not on the decoding path.
int32_t wma_val_read_index_raw(WmaBitReader* reader, uint32_t* value, int32_t count, int32_t windowStart,
                               int32_t escapePos, int32_t extraBits, const WmaHuffTable* table, uint32_t firstWidth,
                               uint32_t escapeWidth);

#endif  // WMA_CHANNEL_GROUPS_H
