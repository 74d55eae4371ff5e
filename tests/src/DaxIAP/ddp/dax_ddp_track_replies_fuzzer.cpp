// Fuzz target of the remote track proxy's reply decoders: each input is the
// values of one reply after its error, decoded by the decoder byte 0 names.
// The outputs are read whole afterwards (the pool's items walked, the bytes
// summed), so that anything written past what arrived shows.
//
// Input: byte 0 the decoder (modulo 5: 0 "Create" with the path rewrite into
// an object pool, 1 "ReadPool", 2 "ReadPlayStatus", 3 "Read", 4
// "ReadFormat"), byte 1 the Read's size (0 to 255) and bit 0 of byte 2
// whether it passes an out count; the rest the values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DDPBuffer.h"
#include "DaxDDPPoolMap.h"
#include "DaxLogEx.h"
#include "DaxVfsDDPIAPTrack.h"
#include "IDaxPool.h"
#include "base/DaxIAPPlayStatus.h"
#include "fuzz/fuzz_target.h"

namespace {

volatile uint64_t g_track_fuzz_sink = 0;

void TrackFuzzWalk(IDaxPool* pool) {
  uint32_t count = 0;
  if (pool->GetItemCount(&count)) return;
  for (uint32_t position = 1; position <= count; ++position) {
    dax::ddp::PoolItem item;
    if (item.Read(pool, position)) continue;
    g_track_fuzz_sink += item.size() + item.text.length() + item.u32 + item.u64;
    if (item.blob && item.blob->GetData()) {
      const uint8_t* bytes = static_cast<const uint8_t*>(item.blob->GetData());
      for (uint32_t i = 0; i < item.blob->GetSize(); ++i) g_track_fuzz_sink += bytes[i];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed reply is an error line of the code under test; written out,
  // the lines would cost many times the input itself. The proxy's Create
  // writes its failures at the fatal level: above it nothing is written.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL + 1);
  if (size < 3 || size > kDDPMaxLength - kDDPMinLength) return 0;
  uint8_t decoder = data[0] % 5;
  size_t read_size = data[1];
  bool out_count = data[2] & 1;
  // The reply as the protocol hands it over: header, error 0, the values.
  std::vector<uint8_t> frame(kDDPHeaderSize + 5 + size - 3);
  uint32_t length = static_cast<uint32_t>(frame.size() - 4);
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  frame[8] = 1;
  frame[9] = DDP_KIND_ERROR;
  if (size > 3) memcpy(frame.data() + kDDPHeaderSize + 5, data + 3, size - 3);
  DDPReadBuffer reply;
  if (reply.assign(frame.data(), frame.size())) return 0;
  const uint64_t values = kDDPHeaderSize + 5;
  switch (decoder) {
    case 0:
    case 1: {
      IDaxPool* temporary = nullptr;
      IDaxPool* own = nullptr;
      if (DaxCreatePool(&temporary) || DaxCreatePool(&own)) break;
      if (decoder == 0) {
        uint32_t a = 0, b = 0;
        DaxVfsDDPIAPTrack::DecodeCreate(reply, values, &a, &b, temporary, own, "unix:/run/ddp.sock", nullptr);
        g_track_fuzz_sink += a + b;
        TrackFuzzWalk(own);
      } else {
        uint64_t pos = values;
        dax::ddp::ReadPoolMap(reply, &pos, temporary);
      }
      TrackFuzzWalk(temporary);
      temporary->Release();
      own->Release();
      break;
    }
    case 2: {
      DaxIAPPlayStatus status;
      uint64_t pos = values;
      if (!DaxVfsDDPIAPTrack::DecodePlayStatus(reply, &pos, &status, nullptr))
        g_track_fuzz_sink += status.track_id + status.title_hash + status.reserved1[9];
      break;
    }
    case 3: {
      std::vector<uint8_t> buffer(read_size ? read_size : 1);
      size_t got = 0;
      if (!DaxVfsDDPIAPTrack::DecodeRead(reply, values, buffer.data(), read_size, out_count ? &got : nullptr,
                                         nullptr)) {
        if (got > read_size) __builtin_trap();
        for (size_t i = 0; i < got; ++i) g_track_fuzz_sink += buffer[i];
      }
      break;
    }
    default: {
      DaxMedia media;
      if (!DaxVfsDDPIAPTrack::DecodeFormat(reply, values, &media, nullptr))
        g_track_fuzz_sink += media.GetMediaType()->sample_rate;
      break;
    }
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  // Kind bytes, small counts, and the bytes of counts near their limits.
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x08\x09\x0a\x0b\x0d\xff", 12);
  corpus.rounds = 20000;
  return corpus;
}
