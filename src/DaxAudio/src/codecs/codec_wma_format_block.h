#ifndef CODEC_WMA_FORMAT_BLOCK_H
#define CODEC_WMA_FORMAT_BLOCK_H

// The WAVE format block of a WMA stream read into the decoder's WmaFormat,
// as the codec class opens a stream; tools that show or open a stream the
// way the plug-in does read it with the same routine.

#include <stdint.h>

#include "wma_format.h"

// Bytes a WAVE format block of tag must hold (its fields run to the encode
// options for versions 1 and 2, to the extension words for version 3); 0
// for a tag that is not WMA's.
uint32_t wma_wave_block_minimum(uint16_t tag);

// Fills *format from the block of length bytes: tag, channels, rate, bytes
// per second, block align; bits per sample 16 for versions 1/2, else offset
// 18; the channel mask from the channel count (1: 0x4, 2: 0x3, 6: 0x3F, 8:
// 0x63F, else 0), for version 3 the engine's check of offset 20 instead;
// encode options at offset 20 (v1), 22 (v2) or 32 (v3); advanced options at
// 34 and 28 (v3). False, *format holding what was read, for a block shorter
// than 16 bytes or than its tag needs, or a tag other than 0x0160 to 0x0163.
bool wma_wave_block_parse(const uint8_t* block, uint32_t length, WmaFormat* format);

#endif  // CODEC_WMA_FORMAT_BLOCK_H
