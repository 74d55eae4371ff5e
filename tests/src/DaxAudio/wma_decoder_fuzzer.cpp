// Fuzz target: the whole decoder instance on a stream format and packets
// from the input, with the synthetic code tables installed. Input: 1 byte of
// tag (0x160 + b % 4), 1 of channels (1 + b % 8), 2 of encode options, 1 of
// rate (22050, 32000, 44100, 48000), 1 of block align in 16-byte units;
// then per packet 1 byte of flags (bit 0: cut the packet in two buffers at
// the next byte's share) and the packet's bytes. Every call must return with
// a result; nothing may be read outside the buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "fuzz/fuzz_target.h"
#include "wma_decoder.h"
#include "wma_format.h"
#include "wma_open.h"
#include "wma_tables_synth.h"
#include "support/wma_synth_tables.h"

namespace {

void InstallTables() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Refusals are logged once per stream; a run of millions stays quiet.
  DaxLogEx::SetThreshold("Velmora/Audio/Codec/WMA", DaxLogEx::LEVEL_FATAL);
  wma_test::InstallSynthTables(1);
}

// Decodes until the instance asks for input again; PCM it offers is taken
// as far as retrieval gives it, else the instance is reset.
void Drain(WmaDecoder* d, uint32_t* status) {
  static uint8_t pcm[65536];
  for (int guard = 0; guard < 256; ++guard) {
    if (*status == WMA_STATUS_RESET_NEEDED) {
      wma_dec_reset(d);
      *status = d->status;
      return;
    }
    if (*status == WMA_STATUS_INPUT_NEEDED) return;
    if (*status == WMA_STATUS_DECODING) {
      uint32_t ready = 0;
      wma_dec_decode(d, &ready, status);
      continue;
    }
    uint32_t delivered = 0;
    uint64_t time = 0;
    wma_dec_get_pcm(d, 1024, &delivered, pcm, sizeof(pcm), nullptr, &time, status, nullptr);
    if (*status == WMA_STATUS_PCM_READY && delivered == 0) *status = WMA_STATUS_RESET_NEEDED;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstallTables();
  if (size < 6) return 0;
  static const uint32_t kRates[4] = {22050, 32000, 44100, 48000};
  WmaFormat f = {};
  f.formatTag = static_cast<uint16_t>(WMA_TAG_V1 + data[0] % 4);
  f.channels = 1u + data[1] % 8u;
  f.encodeOptions = static_cast<uint16_t>(data[2] | (data[3] << 8));
  f.sampleRate = kRates[data[4] % 4];
  f.blockAlign = 16u * (1u + data[5]);
  f.bitsPerSample = 16;
  f.bytesPerSecond = f.blockAlign * 8;
  f.channelMask = 0;
  WmaPcmFormat o = {};
  o.sampleRate = f.sampleRate;
  o.channels = f.channels;
  o.channelMask = 0;
  o.validBits = 16;
  o.containerBytes = 2;
  data += 6;
  size -= 6;

  WmaDecoder* d = wma_dec_create();
  if (!d) return 0;
  uint32_t status = 0;
  if (wma_dec_open(d, &f, &o, nullptr, &status) != WMA_OK) {
    wma_dec_destroy(d);
    return 0;
  }
  int64_t time = 0;
  while (size > 1) {
    const uint8_t flags = data[0];
    const uint8_t share = data[1];
    data += 2;
    size -= 2;
    size_t n = size < f.blockAlign ? size : f.blockAlign;
    // Copies of exact length, so that the sanitizer sees any read past them.
    const size_t cut = (flags & 1u) ? n * share / 256 : n;
    std::vector<uint8_t> first(data, data + cut);
    std::vector<uint8_t> second(data + cut, data + n);
    data += n;
    size -= n;
    if (status != WMA_STATUS_INPUT_NEEDED) break;
    wma_dec_submit_packet(d, first.empty() ? nullptr : first.data(), static_cast<int32_t>(first.size()), 1, 0, 1,
                          time, &status);
    Drain(d, &status);
    if (!second.empty() && status == WMA_STATUS_INPUT_NEEDED) {
      wma_dec_submit_packet(d, second.data(), static_cast<int32_t>(second.size()), 0, 0, 0, 0, &status);
      Drain(d, &status);
    }
    time += 10000;
  }
  if (status == WMA_STATUS_INPUT_NEEDED) {
    wma_dec_submit_packet(d, nullptr, 0, 1, 1, 0, 0, &status);
    Drain(d, &status);
  }
  wma_dec_destroy(d);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x08\x10\x40\x80\xC0\xFF", 10);
  corpus.rounds = 300;
  return corpus;
}
