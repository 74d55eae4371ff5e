#include "wma_bit_reader.h"

#include <string.h>

#include "wma_core.h"
#include "wma_decoder.h"

// One load per read instead of a shift that would be undefined for n = 32.
const uint32_t wma_bit_masks[33] = {
    0x00000000u, 0x00000001u, 0x00000003u, 0x00000007u, 0x0000000Fu, 0x0000001Fu, 0x0000003Fu,
    0x0000007Fu, 0x000000FFu, 0x000001FFu, 0x000003FFu, 0x000007FFu, 0x00000FFFu, 0x00001FFFu,
    0x00003FFFu, 0x00007FFFu, 0x0000FFFFu, 0x0001FFFFu, 0x0003FFFFu, 0x0007FFFFu, 0x000FFFFFu,
    0x001FFFFFu, 0x003FFFFFu, 0x007FFFFFu, 0x00FFFFFFu, 0x01FFFFFFu, 0x03FFFFFFu, 0x07FFFFFFu,
    0x0FFFFFFFu, 0x1FFFFFFFu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu,
};

namespace {

const uint32_t* const kBitMask = wma_bit_masks;

// The most the caches carry across a packet boundary on a caller's request,
// leaving room for the up to seven payload bits of the next packet's last
// header byte.
const uint32_t kMaxEnsureBits = 57;

// Moves overflow bits to the bottom of the cache as far as it has room.
inline void DrainOverflow(WmaBitReader* r) {
  if (r->overflowBits == 0 || r->cacheBits >= 32) return;
  uint32_t t = 32 - r->cacheBits;
  if (t > r->overflowBits) t = r->overflowBits;
  uint32_t rest = r->overflowBits - t;
  uint32_t moved = (r->overflow >> rest) & kBitMask[t];
  r->cache = static_cast<uint32_t>((static_cast<uint64_t>(r->cache) << t) | moved);
  r->cacheBits += t;
  r->overflowBits = rest;
  r->overflow &= kBitMask[rest];
}

// The refill of every read: overflow first, then whole bytes until the cache
// holds more than 24 bits, so any read of up to 24 bits needs one refill.
inline bool Refill(WmaBitReader* r, uint32_t n) {
  if (r->cacheBits >= n) return true;
  DrainOverflow(r);
  if (r->cacheBits <= 24 && r->bytesLeft >= 4) {
    // The bytes that take the cache past 24 bits, in one go.
    const uint32_t count = (32 - r->cacheBits) / 8;
    const uint8_t* p = r->readPtr;
    uint32_t bytes = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                     (static_cast<uint32_t>(p[2]) << 8) | p[3];
    r->cache = static_cast<uint32_t>((static_cast<uint64_t>(r->cache) << (8 * count)) | (bytes >> (32 - 8 * count)));
    r->cacheBits += 8 * count;
    r->readPtr += count;
    r->bytesLeft -= count;
    return r->cacheBits >= n;
  }
  while (r->cacheBits <= 24 && r->bytesLeft > 0) {
    r->cache = (r->cache << 8) | *r->readPtr++;
    r->cacheBits += 8;
    r->bytesLeft--;
  }
  return r->cacheBits >= n;
}

// Moves every loaded byte into the caches, in stream order. Callers make
// sure they fit (fewer than kMaxEnsureBits held).
void AbsorbBytes(WmaBitReader* r) {
  DrainOverflow(r);
  while (r->bytesLeft > 0 && r->overflowBits == 0 && r->cacheBits <= 24) {
    r->cache = (r->cache << 8) | *r->readPtr++;
    r->cacheBits += 8;
    r->bytesLeft--;
  }
  while (r->bytesLeft > 0 && r->overflowBits <= 24) {
    r->overflow = (r->overflow << 8) | *r->readPtr++;
    r->overflowBits += 8;
    r->bytesLeft--;
  }
}

inline uint32_t Held(const WmaBitReader* r) {
  uint64_t held = static_cast<uint64_t>(r->cacheBits) + r->overflowBits + 8ull * r->bytesLeft;
  return held > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(held);
}

const WmaCore* CoreOf(const WmaBitReader* r) { return r->owner ? r->owner->core : nullptr; }

}  // namespace

void wma_dec_init_bit_reader(WmaBitReader* reader, WmaDecoder* decoder) {
  if (!reader) return;
  memset(reader, 0, sizeof(*reader));
  reader->owner = decoder;
  reader->prevSequence = 15;
  const WmaCore* core = CoreOf(reader);
  reader->headersPresent = core && core->reservoir ? 1 : 0;
  reader->firstPacket = 1;
}

void wma_bits_reset(WmaBitReader* reader) {
  reader->bytesLeft = 0;
  reader->cache = 0;
  reader->cacheBits = 0;
  reader->overflow = 0;
  reader->overflowBits = 0;
  reader->lastHeaderByte = 0;
}

uint32_t wma_bits_header_bits(const WmaBitReader* reader, int32_t version) {
  const WmaCore* core = CoreOf(reader);
  if (!core) return 0;
  if (version >= 3) return core->offsetWidth + 6;
  return core->reservoir ? core->offsetWidth + 11 : 0;
}

int32_t wma_bits_load_packet(WmaBitReader* reader, const uint8_t* data, int32_t length, int32_t packetStart,
                             int32_t lastPacket, int32_t version) {
  if (!reader || (!data && length > 0)) return WMA_E_INVALIDARG;
  if (length == 0 || lastPacket) reader->endOfStream = 1;
  if (length <= 0) return WMA_OK;
  uint32_t size = static_cast<uint32_t>(length);
  reader->bufferStart = data;
  reader->bufferSize = size;
  reader->readPtr = data;
  reader->bytesLeft = size;
  if (packetStart) {
    reader->regionStart = data;
    reader->regionSize = size;
  }
  if (!packetStart) return WMA_OK;
  if (!reader->headersPresent) {
    reader->pendingHeader = (reader->pendingHeader + 1) % 1024;
    return WMA_OK;
  }

  uint32_t h = wma_bits_header_bits(reader, version);
  uint32_t b = (h + 7) / 8;
  uint32_t k = h % 8;
  reader->pendingHeader = reader->packetHeader;
  reader->packetHeader = 0;
  // Open refuses wider headers; a reader reached without one stays safe.
  if (h == 0 || b > 4) return WMA_E_CORRUPT;
  if (size < b) return WMA_E_CORRUPT;

  uint32_t word = 0;
  uint32_t number = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t byte = i < b ? data[i] : 0xFFu;
    word = (word << 8) | byte;
    if (i < b) number = (number << 8) | byte;
  }
  reader->packetHeader = word;
  reader->lastHeaderByte = data[b - 1];
  reader->readPtr = data + b;
  reader->bytesLeft = size - b;
  int32_t s = static_cast<int32_t>(word >> 28);
  int32_t p = reader->prevSequence;
  reader->prevSequence = s;

  if (reader->firstPacket) {
    reader->firstPacket = 0;
  } else {
    bool broken = (version >= 3 && (word & (1u << 26)) != 0) || s != ((p + 1) & 15);
    // A previous sequence of -2 (after a reset) never continues: reset sets
    // firstPacket as well, so this only matters to a caller that did not.
    if (broken) {
      // Only the payload bits of the last header byte stay; every bit cached
      // from earlier packets goes, the overflow's as well (they would
      // otherwise re-enter the stream behind the new packet's first bits).
      reader->cache = number;
      reader->cacheBits = 8 * b - h;
      reader->overflow = 0;
      reader->overflowBits = 0;
      if (reader->owner) reader->owner->resync = 1;
      return WMA_S_DISCONTINUITY;
    }
    if (reader->owner) reader->owner->resync = 0;
  }
  if (k != 0) {
    uint32_t count = 8 - k;
    uint32_t bits = reader->lastHeaderByte & kBitMask[count];
    DrainOverflow(reader);
    if (reader->overflowBits == 0 && reader->cacheBits + count <= 32) {
      reader->cache = static_cast<uint32_t>((static_cast<uint64_t>(reader->cache) << count) | bits);
      reader->cacheBits += count;
    } else {
      reader->overflow = (reader->overflow << count) | bits;
      reader->overflowBits += count;
    }
  }
  return WMA_OK;
}

int32_t wma_bits_ensure(WmaBitReader* reader, uint32_t n) {
  if (n > kMaxEnsureBits) return WMA_E_INVALIDARG;
  if (Held(reader) >= n) return WMA_OK;
  AbsorbBytes(reader);
  return reader->endOfStream ? WMA_OK : WMA_E_NEED_INPUT;
}

int32_t wma_bits_get_refill(WmaBitReader* reader, uint32_t n, uint32_t* out) {
  if (n > 24) return WMA_E_INVALIDARG;
  if (n == 0) {
    *out = 0;
    return WMA_OK;
  }
  if (!Refill(reader, n)) return WMA_E_NEED_INPUT;
  reader->cacheBits -= n;
  *out = (reader->cache >> reader->cacheBits) & kBitMask[n];
  reader->bitsConsumed += n;
  return WMA_OK;
}

int32_t wma_bits_peek_refill(WmaBitReader* reader, uint32_t n, uint32_t* out) {
  if (n > 24) return WMA_E_INVALIDARG;
  if (n == 0) {
    *out = 0;
    return WMA_OK;
  }
  if (!Refill(reader, n)) {
    if (!reader->endOfStream) return WMA_E_NEED_INPUT;
    uint32_t m = reader->cacheBits;
    *out = m ? (reader->cache & kBitMask[m]) << (32 - m) : 0;
    return WMA_OK;
  }
  *out = (reader->cache >> (reader->cacheBits - n)) << (32 - n);
  return WMA_OK;
}

int32_t wma_bits_skip_refill(WmaBitReader* reader, uint32_t n) {
  if (n <= 24) {
    if (!Refill(reader, n)) return WMA_E_NEED_INPUT;
    reader->cacheBits -= n;
    reader->bitsConsumed += n;
    return WMA_OK;
  }
  if (Held(reader) < n) {
    // Short: keep the loaded bytes for the next packet when they fit.
    if (Held(reader) >= kMaxEnsureBits) return WMA_E_INVALIDARG;
    AbsorbBytes(reader);
    return WMA_E_NEED_INPUT;
  }
  for (uint32_t left = n; left > 0;) {
    uint32_t step = left < 24 ? left : 24;
    Refill(reader, step);
    reader->cacheBits -= step;
    left -= step;
  }
  reader->bitsConsumed += n;
  return WMA_OK;
}

void wma_bits_fill_refill(WmaBitReader* reader) { Refill(reader, 32); }

int32_t wma_bits_count_ones(WmaBitReader* reader, uint32_t* counter) {
  for (;;) {
    if (!Refill(reader, 1)) return WMA_E_NEED_INPUT;
    uint32_t valid = reader->cacheBits;
    // The valid bits at the top of a word, ones appended below them, so
    // that the count of leading ones stops at the valid bits' end.
    uint32_t top = valid == 32 ? reader->cache : (reader->cache << (32 - valid)) | kBitMask[32 - valid];
    uint32_t inverted = ~top;
    uint32_t ones = inverted == 0 ? 32 : static_cast<uint32_t>(__builtin_clz(inverted));
    if (ones < valid) {
      *counter += ones;
      reader->cacheBits -= ones + 1;
      return WMA_OK;
    }
    *counter += valid;
    reader->cacheBits = 0;
  }
}

int32_t wma_bits_at_end(const WmaBitReader* reader) { return reader->endOfStream ? 1 : 0; }

void wma_bits_rewind_payload(WmaBitReader* reader) {
  reader->overflow = 0;
  reader->overflowBits = 0;
  reader->cache = 0;
  reader->cacheBits = 0;
  const WmaCore* core = CoreOf(reader);
  uint32_t h = reader->headersPresent && core ? wma_bits_header_bits(reader, core->version) : 0;
  if (h == 0) {
    reader->readPtr = reader->regionStart;
    reader->bytesLeft = reader->regionSize;
    return;
  }
  uint32_t whole = h / 8;
  uint32_t k = h % 8;
  uint32_t skip = whole + (k ? 1 : 0);
  if (reader->regionSize < skip) {
    reader->readPtr = reader->regionStart + reader->regionSize;
    reader->bytesLeft = 0;
    return;
  }
  reader->readPtr = reader->regionStart + skip;
  reader->bytesLeft = reader->regionSize - skip;
  if (k) {
    reader->cache = reader->lastHeaderByte & kBitMask[8 - k];
    reader->cacheBits = 8 - k;
  }
}

void wma_bits_drop_carried_bits(WmaBitReader* reader) {
  int64_t taken = 8 * (static_cast<int64_t>(reader->regionSize) - reader->bytesLeft);
  int64_t d = static_cast<int64_t>(reader->cacheBits) - taken;
  if (d <= 0) return;
  reader->cacheBits -= static_cast<uint32_t>(d);
  reader->bitsConsumed += static_cast<uint32_t>(d);
}

uint32_t wma_bits_available(const WmaBitReader* reader) { return Held(reader); }

uint32_t wma_bits_consumed_since_load(const WmaBitReader* reader) {
  uint32_t moved = static_cast<uint32_t>(reader->readPtr - reader->bufferStart);
  return 8 * moved - reader->cacheBits - reader->overflowBits;
}

int32_t wma_bits_limit_to_frame(WmaBitReader*, uint32_t) { return WMA_OK; }
