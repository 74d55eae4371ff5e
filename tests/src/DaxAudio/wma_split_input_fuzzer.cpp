// Differential fuzz target: one stream decoded whole and cut into pieces
// must give the same output. The input is the whole-decoder target's (1 byte
// of tag, 1 of channels, 2 of encode options, 1 of rate, 1 of block align in
// 16-byte units; then per packet 1 byte of flags, 1 byte of share and the
// packet's bytes), so that target's seeds serve this one. Two comparisons,
// with the synthetic code tables installed:
//
// - the codec class as the engine drives it: every packet in one Decode
//   call, and in buffers that end after each packet whose flags have bit 0
//   set: the same Decode results and the same PCM blocks (bytes, media type
//   and time stamp), in order;
// - the decoder instance: every packet submitted whole, and each packet
//   whose flags have bit 1 set submitted in two buffers cut at its share
//   (the first holds at least the 4 bytes a packet header may take, as the
//   header is read from the packet's first buffer; a packet whose first
//   buffer made the decoder reset is not continued): after each packet the
//   same status, and the same results, resets and PCM (bytes and time) in
//   order.
//
// Any difference aborts with the first event that differs.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "codec_wma.h"
#include "fuzz/fuzz_target.h"
#include "wma_decoder.h"
#include "wma_format.h"
#include "wma_open.h"
#include "wma_tables_synth.h"
#include "support/wma_synth_tables.h"

namespace {

void InstallSplitTables() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  DaxLogEx::SetThreshold("Velmora/Audio/Codec/WMA", DaxLogEx::LEVEL_FATAL);
  wma_test::InstallSynthTables(1);
}

struct SplitPacket {
  uint8_t flags;
  uint8_t share;
  std::vector<uint8_t> bytes;
};

struct SplitStream {
  WmaFormat format;
  std::vector<uint8_t> block;  // the WAVE format block of the format
  std::vector<SplitPacket> packets;
};

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFFu);
  Put16(b, at + 2, v >> 16);
}

bool ReadStream(const uint8_t* data, size_t size, SplitStream* s) {
  if (size < 6) return false;
  static const uint32_t kRates[4] = {22050, 32000, 44100, 48000};
  WmaFormat& f = s->format;
  f = WmaFormat();
  f.formatTag = static_cast<uint16_t>(WMA_TAG_V1 + data[0] % 4);
  f.channels = 1u + data[1] % 8u;
  f.encodeOptions = static_cast<uint16_t>(data[2] | (data[3] << 8));
  f.sampleRate = kRates[data[4] % 4];
  f.blockAlign = 16u * (1u + data[5]);
  f.bitsPerSample = 16;
  f.bytesPerSecond = f.blockAlign * 8;
  data += 6;
  size -= 6;
  // The block as a WAVE format block of the tag's length.
  s->block.assign(f.formatTag >= WMA_TAG_V3 ? 36 : f.formatTag == WMA_TAG_V2 ? 28 : 22, 0);
  Put16(s->block, 0, f.formatTag);
  Put16(s->block, 2, f.channels);
  Put32(s->block, 4, f.sampleRate);
  Put32(s->block, 8, f.bytesPerSecond);
  Put16(s->block, 12, f.blockAlign);
  Put16(s->block, 14, 16);
  if (f.formatTag == WMA_TAG_V1) Put16(s->block, 20, f.encodeOptions);
  if (f.formatTag == WMA_TAG_V2) Put16(s->block, 22, f.encodeOptions);
  if (f.formatTag >= WMA_TAG_V3) {
    Put16(s->block, 18, 16);
    Put16(s->block, 32, f.encodeOptions);
  }
  while (size > 1) {
    SplitPacket p;
    p.flags = data[0];
    p.share = data[1];
    data += 2;
    size -= 2;
    // A short last packet is filled up: both runs see whole packets.
    size_t n = size < f.blockAlign ? size : f.blockAlign;
    p.bytes.assign(data, data + n);
    p.bytes.resize(f.blockAlign, 0);
    data += n;
    size -= n;
    s->packets.push_back(std::move(p));
  }
  return true;
}

[[noreturn]] void Differ(const char* level, size_t event, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "split input (%s): event %zu differs:\n  whole: %s\n  split: %s\n", level, event, a.c_str(),
               b.c_str());
  std::abort();
}

void Compare(const char* level, const std::vector<std::string>& whole, const std::vector<std::string>& split) {
  size_t n = whole.size() < split.size() ? whole.size() : split.size();
  for (size_t i = 0; i < n; ++i)
    if (whole[i] != split[i]) Differ(level, i, whole[i], split[i]);
  if (whole.size() != split.size())
    Differ(level, n, n < whole.size() ? whole[n] : "(none)", n < split.size() ? split[n] : "(none)");
}

std::string Describe(const char* what, uint64_t a, uint64_t b, const void* data, size_t bytes) {
  // A digest of the bytes is enough to tell them apart.
  uint64_t h = 1469598103934665603ull;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  char text[160];
  std::snprintf(text, sizeof(text), "%s %llu %llu, %zu bytes %016llx", what, static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), bytes, static_cast<unsigned long long>(h));
  return text;
}

class RecordingSink : public DaxAudioCodecCallback {
 public:
  explicit RecordingSink(std::vector<std::string>* events) : events_(events) {}
  VelmoraError DeliverPCM(const void* data, uint64_t bytes, const VelmoraMediaType* type, int64_t timestamp,
                          uint32_t valid) override {
    events_->push_back(Describe("pcm", static_cast<uint64_t>(timestamp), valid, data, static_cast<size_t>(bytes)) +
                       Describe(" type", 0, 0, type, sizeof(*type)));
    return DAX_OK;
  }

 private:
  std::vector<std::string>* events_;
};

// The codec class: buffers end after the packets whose flags say so (all at
// the end for the whole run). Every buffer carries time 0 with the valid
// flag: a reset inside a buffer then times the next packet alike in both.
std::vector<std::string> RunCodec(const SplitStream& s, bool split) {
  std::vector<std::string> events;
  DaxClassAttributes attributes = {};
  attributes.iid = IDaxAudioCodec::iid;
  void* out = nullptr;
  if (DaxCreateCodecWMA(&out, attributes) != DAX_OK) return events;
  IDaxAudioCodec* codec = static_cast<IDaxAudioCodec*>(out);
  RecordingSink sink(&events);
  VelmoraError err = codec->Initialize(&sink, DAX_FORMAT_BLOCK_WAVE, s.block.data(),
                                       static_cast<uint32_t>(s.block.size()), s.format.blockAlign);
  events.push_back(Describe("initialize", static_cast<uint64_t>(err), 0, nullptr, 0));
  if (err == DAX_OK) {
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < s.packets.size(); ++i) {
      buffer.insert(buffer.end(), s.packets[i].bytes.begin(), s.packets[i].bytes.end());
      bool last = i + 1 == s.packets.size();
      if (!last && !(split && (s.packets[i].flags & 1u))) continue;
      // A copy of exact length, so that the sanitizer sees any read past it.
      std::vector<uint8_t> exact(buffer);
      err = codec->Decode(exact.data(), exact.size(), 0, 1);
      buffer.clear();
      if (err) {
        events.push_back(Describe("decode failed", static_cast<uint64_t>(err), 0, nullptr, 0));
        break;
      }
    }
  }
  codec->Release();
  return events;
}

void DrainRecorded(WmaDecoder* d, uint32_t* status, std::vector<std::string>* events) {
  static uint8_t pcm[65536];
  for (int guard = 0; guard < 256; ++guard) {
    if (*status == WMA_STATUS_INPUT_NEEDED) return;
    if (*status == WMA_STATUS_RESET_NEEDED) {
      wma_dec_reset(d);
      *status = d->status;
      events->push_back("reset");
      return;
    }
    if (*status == WMA_STATUS_DECODING) {
      uint32_t ready = 0;
      int32_t result = wma_dec_decode(d, &ready, status);
      if (*status != WMA_STATUS_INPUT_NEEDED || result != WMA_OK)
        events->push_back(Describe("decode", static_cast<uint32_t>(result), ready, nullptr, 0));
      continue;
    }
    uint32_t delivered = 0;
    uint64_t time = 0;
    int32_t result = wma_dec_get_pcm(d, 1024, &delivered, pcm, sizeof(pcm), nullptr, &time, status, nullptr);
    events->push_back(Describe("pcm", static_cast<uint32_t>(result), time, pcm,
                               static_cast<size_t>(delivered) * 2u * d->outChannels));
    if (*status == WMA_STATUS_PCM_READY && delivered == 0) *status = WMA_STATUS_RESET_NEEDED;
  }
  events->push_back("no end");
}

// The decoder instance: packets whole, or the flagged ones in two buffers.
std::vector<std::string> RunDecoder(const SplitStream& s, bool split) {
  std::vector<std::string> events;
  WmaDecoder* d = wma_dec_create();
  if (!d) return events;
  WmaPcmFormat o = {};
  o.sampleRate = s.format.sampleRate;
  o.channels = s.format.channels;
  o.validBits = 16;
  o.containerBytes = 2;
  uint32_t status = 0;
  int32_t opened = wma_dec_open(d, &s.format, &o, nullptr, &status);
  events.push_back(Describe("open", static_cast<uint32_t>(opened), 0, nullptr, 0));
  if (opened != WMA_OK) {
    wma_dec_destroy(d);
    return events;
  }
  int64_t time = 0;
  for (const SplitPacket& p : s.packets) {
    if (status != WMA_STATUS_INPUT_NEEDED) break;
    const size_t n = p.bytes.size();
    size_t cut = n;
    if (split && (p.flags & 2u)) {
      cut = 4 + (n - 4) * p.share / 256;
      if (cut >= n) cut = n;
    }
    std::vector<uint8_t> first(p.bytes.begin(), p.bytes.begin() + static_cast<long>(cut));
    std::vector<uint8_t> second(p.bytes.begin() + static_cast<long>(cut), p.bytes.end());
    int32_t result = wma_dec_submit_packet(d, first.data(), static_cast<int32_t>(first.size()), 1, 0, 1, time, &status);
    events.push_back(Describe("submit", static_cast<uint32_t>(result), status, nullptr, 0));
    const size_t before = events.size();
    DrainRecorded(d, &status, &events);
    // A decoder reset inside the packet has dropped it: the rest is not
    // given, as the whole run could not give it either.
    bool reset = false;
    for (size_t i = before; i < events.size(); ++i) reset = reset || events[i] == "reset";
    if (!second.empty() && status == WMA_STATUS_INPUT_NEEDED && !reset) {
      wma_dec_submit_packet(d, second.data(), static_cast<int32_t>(second.size()), 0, 0, 0, 0, &status);
      DrainRecorded(d, &status, &events);
    }
    events.push_back(Describe("after packet", status, 0, nullptr, 0));
    time += 10000;
  }
  wma_dec_destroy(d);
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstallSplitTables();
  SplitStream s;
  if (!ReadStream(data, size, &s)) return 0;
  Compare("codec buffers", RunCodec(s, false), RunCodec(s, true));
  Compare("decoder packets", RunDecoder(s, false), RunDecoder(s, true));
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x08\x10\x40\x80\xC0\xFF", 10);
  corpus.rounds = 300;
  return corpus;
}
