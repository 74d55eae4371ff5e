#ifndef WMA_BIT_READER_H
#define WMA_BIT_READER_H

// The packet bit reader: turns the payloads of pushed packets into one
// continuous most-significant-bit-first stream. It never asks for data: a
// read that needs more bits than are loaded fails with 0x80040004 and
// consumes nothing, so the parsing step that issued it is repeated unchanged
// after the next packet has been pushed. A decoder owns two: the main reader
// (embedded, fed packet by packet) and the side reader over a frame's
// extension block. A reader belongs to its decoder's thread.

#include <stdint.h>

#include "wma_result.h"

struct WmaDecoder;

struct WmaBitReader {
  // The decoder instance: the reader reads the core's format version,
  // bit-reservoir flag and spill-over width, and writes the decoder's resync.
  WmaDecoder* owner;
  // Packet word for the frame layer (read and cleared there): the header of
  // the packet before the newest one; without headers a packet count mod 1024.
  uint32_t pendingHeader;
  // Header of the newest packet, left-aligned, ones after its last byte.
  uint32_t packetHeader;
  const uint8_t* regionStart;  // last buffer loaded with the packet-start flag
  uint32_t regionSize;
  const uint8_t* bufferStart;  // last buffer loaded
  uint32_t bufferSize;
  const uint8_t* readPtr;      // next byte not yet in a cache
  uint32_t bytesLeft;
  uint32_t cache;              // low cacheBits bits valid, next bit on top
  uint32_t cacheBits;          // 0..32
  uint32_t overflow;           // low overflowBits bits follow the cache's
  uint32_t overflowBits;       // 0..32
  int32_t prevSequence;        // 15 after init, -2 after a decoder reset
  uint32_t headersPresent;     // every packet begins with a header
  uint32_t firstPacket;        // next header taken without a continuity check
  uint32_t bitsConsumed;       // bits taken by get and skip, modulo 2^32
  uint32_t endOfStream;        // the last packet has been pushed
  uint8_t lastHeaderByte;      // its low bits are the first payload bits
};

// All fields zero, owner = decoder, prevSequence 15, headersPresent = the
// core's bit-reservoir flag (0 without a core), firstPacket 1.
void wma_dec_init_bit_reader(WmaBitReader* reader, WmaDecoder* decoder);

// Drops the loaded bytes and both caches and lastHeaderByte; the pointers,
// header words, sequence state, bitsConsumed and endOfStream stay.
void wma_bits_reset(WmaBitReader* reader);

// Loads one pushed buffer; the reader keeps pointing into data until the
// next load. packetStart: the buffer begins a packet (and a header when
// headers are present); lastPacket: the last buffer of the stream; version:
// the stream's format version 1..3. 0, 6 (discontinuity: earlier cached bits
// dropped, the decoder's resync set) or 0x80040002 (shorter than its header,
// or a header wider than 32 bits).
int32_t wma_bits_load_packet(WmaBitReader* reader, const uint8_t* data, int32_t length, int32_t packetStart,
                             int32_t lastPacket, int32_t version);

// 0 when at least n bits are held. Otherwise moves the remaining loaded bytes
// into the caches (so they survive the next load) and gives the shortage
// answer: 0 at end of stream, else 0x80040004. n above 64 (more than the
// caches can carry across a packet) is 0x80070057.
int32_t wma_bits_ensure(WmaBitReader* reader, uint32_t n);

// Reads n (0..24) bits right-aligned into *out and consumes them; 0x80070057
// for n above 24 and 0x80040004 when short, both consuming nothing.
inline int32_t wma_bits_get(WmaBitReader* reader, uint32_t n, uint32_t* out);

// The next n (0..24) bits left-aligned in *out (next bit in bit 31, zeros
// below) without consuming them. At end of stream a short peek gives the
// bits that are left, zeros below, with result 0; otherwise 0x80040004.
inline int32_t wma_bits_peek(WmaBitReader* reader, uint32_t n, uint32_t* out);

// Consumes n bits (any n); 0x80040004 when fewer are held, consuming nothing.
inline int32_t wma_bits_skip(WmaBitReader* reader, uint32_t n);

// The refilling paths of the three reads above, for when the cache holds
// fewer than n bits (or n is out of range).
int32_t wma_bits_get_refill(WmaBitReader* reader, uint32_t n, uint32_t* out);
int32_t wma_bits_peek_refill(WmaBitReader* reader, uint32_t n, uint32_t* out);
int32_t wma_bits_skip_refill(WmaBitReader* reader, uint32_t n);

// Moves loaded bytes into the cache until it holds more than 24 bits (as
// far as there are bytes), consuming nothing: a caller that reads straight
// from the cache fills it first. Four whole bytes at hand are moved inline,
// the rest out of line.
inline void wma_bits_fill(WmaBitReader* reader);
void wma_bits_fill_refill(WmaBitReader* reader);

// Unary code: adds the number of 1 bits before the next 0 bit to *counter
// and consumes them and the 0 bit; the run may span any number of refills.
// When the input runs out first, the ones read so far are consumed and
// counted and 0x80040004 returned, so a repeat with the same counter
// continues the count. bitsConsumed is not changed.
int32_t wma_bits_count_ones(WmaBitReader* reader, uint32_t* counter);

// 1 when the last packet has been pushed, else 0.
int32_t wma_bits_at_end(const WmaBitReader* reader);

// Points the reader back at the first payload bit of the current packet.
void wma_bits_rewind_payload(WmaBitReader* reader);

// Discards the bits still cached from before the current packet buffer.
void wma_bits_drop_carried_bits(WmaBitReader* reader);

// Bits held: cached, overflow and loaded bytes.
uint32_t wma_bits_available(const WmaBitReader* reader);

// Bits consumed from the last loaded buffer: 8 x (readPtr - bufferStart)
// minus the bits still cached. The side reader's parsers compare it with the
// extension block's length.
uint32_t wma_bits_consumed_since_load(const WmaBitReader* reader);

// Bounds reading to the end of a frame in a frame-bounded input mode. This
// reader is push-fed and never reads frame-bounded packets, so the call has
// no effect; 0.
int32_t wma_bits_limit_to_frame(WmaBitReader* reader, uint32_t bitsInFrame);

// Packet header length in bits for a stream of version with the owner's
// spill-over width; 0 without packet headers.
uint32_t wma_bits_header_bits(const WmaBitReader* reader, int32_t version);

// 2^n - 1 for n = 0..32.
extern const uint32_t wma_bit_masks[33];

// The reads are on the innermost path of coefficient decoding: served from
// the cache inline, refilled out of line.
inline int32_t wma_bits_get(WmaBitReader* reader, uint32_t n, uint32_t* out) {
  if (n - 1 < 24 && reader->cacheBits >= n) {
    reader->cacheBits -= n;
    *out = (reader->cache >> reader->cacheBits) & wma_bit_masks[n];
    reader->bitsConsumed += n;
    return WMA_OK;
  }
  return wma_bits_get_refill(reader, n, out);
}

inline int32_t wma_bits_peek(WmaBitReader* reader, uint32_t n, uint32_t* out) {
  if (n - 1 < 24 && reader->cacheBits >= n) {
    *out = (reader->cache >> (reader->cacheBits - n)) << (32 - n);
    return WMA_OK;
  }
  return wma_bits_peek_refill(reader, n, out);
}

inline int32_t wma_bits_skip(WmaBitReader* reader, uint32_t n) {
  if (reader->cacheBits >= n) {
    reader->cacheBits -= n;
    reader->bitsConsumed += n;
    return WMA_OK;
  }
  return wma_bits_skip_refill(reader, n);
}

inline void wma_bits_fill(WmaBitReader* reader) {
  if (reader->overflowBits == 0 && reader->cacheBits <= 24 && reader->bytesLeft >= 4) {
    const uint32_t count = (32 - reader->cacheBits) / 8;
    const uint8_t* p = reader->readPtr;
    uint32_t bytes = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                     (static_cast<uint32_t>(p[2]) << 8) | p[3];
    reader->cache =
        static_cast<uint32_t>((static_cast<uint64_t>(reader->cache) << (8 * count)) | (bytes >> (32 - 8 * count)));
    reader->cacheBits += 8 * count;
    reader->readPtr += count;
    reader->bytesLeft -= count;
    return;
  }
  wma_bits_fill_refill(reader);
}

#endif  // WMA_BIT_READER_H
