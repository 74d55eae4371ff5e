// Fuzz target of the DDP read buffer's getters: the input is the value part
// of a message. Every value is read by the getter of its kind (collections
// element by element through their iterators) and written again; when the
// whole input reads, the rewritten values equal the input byte for byte.
// Every getter is also tried at every position: it either reads inside the
// message and moves forward, or fails and leaves the position.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DDPBuffer.h"
#include "fuzz/fuzz_target.h"

namespace {

void Fail(const char* what, uint64_t pos) {
  std::fprintf(stderr, "%s at %llu\n", what, static_cast<unsigned long long>(pos));
  std::abort();
}

// Rewrites element i of it; false when it does not read.
bool CopyElement(const BufferArrayIterator& it, uint32_t i, DDPWriteBuffer* out, uint32_t depth);

bool CopyCollection(const BufferArrayIterator& it, DDPWriteBuffer* out, uint32_t depth) {
  if (it.is_map()) {
    out->push_map(it.size());
  } else {
    out->push_array(it.size());
  }
  uint32_t elements = it.is_map() ? it.available() * 2 : it.available();
  for (uint32_t i = 0; i < elements; ++i)
    if (!CopyElement(it, i, out, depth + 1)) return false;
  return it.available() == it.size();
}

bool CopyElement(const BufferArrayIterator& it, uint32_t i, DDPWriteBuffer* out, uint32_t depth) {
  if (depth > kDDPMaxDepth + 1) Fail("nesting beyond the limit", i);
  switch (it.kind(i)) {
    case DDP_KIND_BOOL: {
      bool v = false;
      if (it.get_bool(i, &v)) return false;
      out->push_bool(v);
      return true;
    }
    case DDP_KIND_U8: {
      uint8_t v = 0;
      if (it.get_unsigned8(i, &v)) return false;
      out->push_unsigned8(v);
      return true;
    }
    case DDP_KIND_U16: {
      uint16_t v = 0;
      if (it.get_unsigned16(i, &v)) return false;
      out->push_unsigned16(v);
      return true;
    }
    case DDP_KIND_U32: {
      uint32_t v = 0;
      if (it.get_unsigned32(i, &v)) return false;
      out->push_unsigned32(v);
      return true;
    }
    case DDP_KIND_U64: {
      uint64_t v = 0;
      if (it.get_unsigned64(i, &v)) return false;
      out->push_unsigned64(v);
      return true;
    }
    case DDP_KIND_S16: {
      int16_t v = 0;
      if (it.get_signed16(i, &v)) return false;
      out->push_signed16(v);
      return true;
    }
    case DDP_KIND_S32: {
      int32_t v = 0;
      if (it.get_signed32(i, &v)) return false;
      out->push_signed32(v);
      return true;
    }
    case DDP_KIND_STRING: {
      DaxString v;
      if (it.get_string(i, &v)) return false;
      out->push_string(v);
      return true;
    }
    case DDP_KIND_BINARY: {
      DaxArray<uint8_t> v;
      if (it.get_binary_array(i, &v)) return false;
      out->push_binary_array(v.data(), v.length());
      return true;
    }
    case DDP_KIND_ARRAY: {
      BufferArrayIterator inner;
      if (it.get_array(i, &inner)) return false;
      return CopyCollection(inner, out, depth);
    }
    case DDP_KIND_MAP: {
      BufferArrayIterator inner;
      if (it.get_map(i, &inner)) return false;
      return CopyCollection(inner, out, depth);
    }
    case DDP_KIND_POINTER: {
      uint64_t v = 0;
      if (it.get_pointer(i, &v)) return false;
      out->push_pointer(v);
      return true;
    }
    case DDP_KIND_ERROR: {
      VelmoraError v = 0;
      if (it.get_error(i, &v)) return false;
      out->push_error(v);
      return true;
    }
    default:
      return false;
  }
}

// Every getter at pos: inside the message and forward, or failed in place.
void TryAll(const DDPReadBuffer& read, uint64_t pos) {
  uint64_t at;
  auto check = [&](VelmoraError err) {
    if (err ? at != pos : (at <= pos || at > read.size())) Fail("getter moved wrongly", pos);
  };
  bool b;
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int16_t s16;
  int32_t s32;
  VelmoraError e;
  DaxString s;
  DaxArray<uint8_t> a;
  BufferArrayIterator it;
  at = pos, check(read.get_bool(&at, &b));
  at = pos, check(read.get_unsigned8(&at, &u8));
  at = pos, check(read.get_unsigned16(&at, &u16));
  at = pos, check(read.get_unsigned32(&at, &u32));
  at = pos, check(read.get_unsigned64(&at, &u64));
  at = pos, check(read.get_signed16(&at, &s16));
  at = pos, check(read.get_signed32(&at, &s32));
  at = pos, check(read.get_string(&at, &s));
  at = pos, check(read.get_binary_array(&at, &a));
  at = pos, check(read.get_pointer(&at, &u64));
  at = pos, check(read.get_error(&at, &e));
  at = pos, check(read.skip(&at));
  at = pos;
  VelmoraError err = read.get_array(&at, &it);
  if (err ? at != pos : at < pos + 5) Fail("array moved wrongly", pos);
  if (!err && it.available() > it.size()) Fail("array holds more than it states", pos);
  at = pos;
  err = read.get_map(&at, &it);
  if (err ? at != pos : at < pos + 5) Fail("map moved wrongly", pos);
  if (!err && it.available() > it.size()) Fail("map holds more than it states", pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // every getter at every position: keep it quadratic in little
  std::vector<uint8_t> message(kDDPHeaderSize, 0);
  message.insert(message.end(), data, data + size);
  uint32_t length = static_cast<uint32_t>(message.size() - 4);
  message[0] = static_cast<uint8_t>(length >> 24);
  message[1] = static_cast<uint8_t>(length >> 16);
  message[2] = static_cast<uint8_t>(length >> 8);
  message[3] = static_cast<uint8_t>(length);
  DDPReadBuffer read;
  if (read.assign(message.data(), message.size()) != DAX_OK) Fail("a whole message was refused", 0);
  for (uint64_t pos = 0; pos <= message.size(); ++pos) TryAll(read, pos);

  // The values one by one, each rewritten.
  DDPWriteBuffer out(0, 0);
  uint64_t pos = kDDPHeaderSize;
  bool whole = true;
  while (pos < read.size()) {
    uint64_t start = pos;
    if (read.skip(&pos) != DAX_OK) {
      whole = false;
      break;
    }
    // Read it again as the only element of a one-element view.
    std::vector<uint8_t> one(kDDPHeaderSize, 0);
    one.push_back(DDP_KIND_ARRAY);
    one.insert(one.end(), {0, 0, 0, 1});
    one.insert(one.end(), read.data() + start, read.data() + pos);
    uint32_t one_length = static_cast<uint32_t>(one.size() - 4);
    for (int i = 0; i < 4; ++i) one[i] = static_cast<uint8_t>(one_length >> (24 - 8 * i));
    DDPReadBuffer single;
    if (single.assign(one.data(), one.size()) != DAX_OK) Fail("a value does not make a message", start);
    uint64_t at = kDDPHeaderSize;
    BufferArrayIterator it;
    if (single.get_array(&at, &it) != DAX_OK || it.available() != 1) {
      // Wrapped once more it may pass the depth limit: only that may fail.
      if (single.kind(kDDPHeaderSize + 5) != DDP_KIND_ARRAY && single.kind(kDDPHeaderSize + 5) != DDP_KIND_MAP)
        Fail("a skipped value does not read as an element", start);
      whole = false;
      break;
    }
    if (!CopyElement(it, 0, &out, 1)) Fail("a skipped value does not copy", start);
  }
  if (whole) {
    if (out.error() != DAX_OK) Fail("rewrite failed", 0);
    if (out.size() != read.size() || memcmp(out.payload() + kDDPHeaderSize, read.data() + kDDPHeaderSize,
                                            read.size() - kDDPHeaderSize) != 0)
      Fail("rewritten values differ", 0);
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
  corpus.rounds = 20000;
  return corpus;
}
