// Fuzz target of versions 1 and 2, two modes.
// - An input starting with "V12D": a whole decoder of a version 1 or 2
//   stream through its subframe driver (header, run-level levels, weighted
//   placement, the LPC and scale-factor reconstructions with their noise,
//   mid/side, the DCT-IV), with the synthetic tables of seed 4 installed.
//   After the magic: version (1 + b % 2), channels (1 + b % 2), rate index
//   (8000 .. 48000), bytes per second (2, little-endian), encoder options
//   (2), block align (2); then packets of block-align bytes. Seeds are our
//   writer's streams (wma_v12_capture --seed-file).
// - Otherwise the noise syntax on arbitrary bits for a band layout the
//   input chooses (edges rising from the input's steps, the high band value
//   and start anywhere, valid or not), then the amplitudes over an envelope
//   from the input and the LPC envelope of coefficients from the input.
// Every read must end with a result code, every count and amplitude stay in
// its range; the sanitizers watch the indexing.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_format.h"
#include "wma_lpc_envelope.h"
#include "wma_noise_bands.h"
#include "wma_open.h"
#include "wma_syntax_fuzz.h"
#include "wma_tables_synth.h"
#include "support/wma_synth_tables.h"

using namespace wma_syntax_fuzz;

namespace {

const char kDecoderMagic[4] = {'V', '1', '2', 'D'};
const size_t kDecoderHeader = 4 + 9;

void InstallV12Tables() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  DaxLogEx::SetThreshold("Velmora/Audio/Codec/WMA", DaxLogEx::LEVEL_FATAL);
  wma_test::InstallSynthTables(4);
}

// Decodes until the instance asks for input; samples it makes ready are
// taken by retrieval as far as it delivers them, else dropped, so that the
// stream goes on through the driver.
void DrainV12(WmaDecoder* d, uint32_t* status) {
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
    int32_t r = wma_dec_get_pcm(d, 1024, &delivered, pcm, sizeof(pcm), nullptr, &time, status, nullptr);
    if (r < 0 || delivered == 0) {
      d->core->readyStart = d->core->readyEnd;
      d->status = *status = WMA_STATUS_DECODING;
    }
  }
}

void FuzzDecoder(const uint8_t* data, size_t size) {
  InstallV12Tables();
  static const uint32_t kRates[7] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  const uint8_t* h = data + 4;
  WmaFormat f = {};
  f.formatTag = h[0] % 2 ? WMA_TAG_V2 : WMA_TAG_V1;
  f.channels = static_cast<uint16_t>(1 + h[1] % 2);
  f.sampleRate = kRates[h[2] % 7];
  f.bytesPerSecond = h[3] | (h[4] << 8);
  f.encodeOptions = static_cast<uint16_t>(h[5] | (h[6] << 8));
  f.blockAlign = static_cast<uint16_t>(h[7] | (h[8] << 8));
  f.bitsPerSample = 16;
  f.channelMask = f.channels == 1 ? 4 : 3;
  if (f.blockAlign == 0 || f.bytesPerSecond == 0) return;
  WmaPcmFormat o = {f.sampleRate, f.channels, f.channelMask, 16, 2, 0};
  WmaDecoder* d = wma_dec_create();
  if (!d) return;
  uint32_t status = 0;
  if (wma_dec_open(d, &f, &o, nullptr, &status) == WMA_OK) {
    data += kDecoderHeader;
    size -= kDecoderHeader;
    while (size > 0 && status == WMA_STATUS_INPUT_NEEDED) {
      size_t n = size < f.blockAlign ? size : f.blockAlign;
      // A copy of exact length, so that the sanitizer sees any read past it.
      std::vector<uint8_t> packet(data, data + n);
      data += n;
      size -= n;
      wma_dec_submit_packet(d, packet.data(), static_cast<int32_t>(packet.size()), 1, 0, 0, 0, &status);
      DrainV12(d, &status);
    }
    if (status == WMA_STATUS_INPUT_NEEDED) {
      wma_dec_submit_packet(d, nullptr, 0, 1, 1, 0, 0, &status);
      DrainV12(d, &status);
    }
  }
  wma_dec_destroy(d);
}

const Code& V12PowerCode() {
  static Code code(Tables::Make(32, 5));
  return code;
}

uint32_t Word(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kDecoderHeader && memcmp(data, kDecoderMagic, 4) == 0) {
    FuzzDecoder(data, size);
    return 0;
  }
  if (size < kConfigBytes + 4) return 0;
  Stream stream = StreamOf(data);
  stream.version = 1 + data[0] % 2;
  Decoder holder(stream, 8);
  WmaDecoder* d = holder.get();
  WmaCore* core = d->core;
  core->reservoir = 0;
  wma_dec_init_bit_reader(&d->reader, d);
  const int32_t frame = static_cast<int32_t>(core->frameSize);
  static int32_t edges[29];
  core->bandCount = data[2] % 30;  // 29 is refused
  edges[0] = 0;
  for (int b = 1; b < 29; ++b) edges[b] = edges[b - 1] + (b <= core->bandCount ? frame / 28 : 0);
  if (core->bandCount > 0 && core->bandCount < 29) edges[core->bandCount] = frame;
  core->bandEdges = edges;
  WmaCoreGeometry& g = core->geometry;
  g.coefStart = data[4] % 8;
  g.coefEnd = frame - static_cast<int32_t>(data[3] % 64);
  g.highBandValue = data[4] % 29;
  g.highBandStart = static_cast<int32_t>(Word(data + 2) % static_cast<uint32_t>(frame + 1));
  d->syntax.noisePowerCode = (data[5] & 0x80) ? nullptr : V12PowerCode().table.data();
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    d->channels[c].coded = (data[1] >> (c % 8)) & 1;
    d->channels[c].geometry.codedSize = static_cast<int16_t>(frame);
  }
  Feed(d, data, size, wma_nss_read_bands);
  Require(d->syntax.noiseChannel >= 0 && d->syntax.noiseChannel <= static_cast<int16_t>(core->channelCount));

  // The amplitudes over an envelope that repeats the input's words.
  std::vector<uint32_t> envelope(static_cast<size_t>(frame));
  for (int32_t i = 0; i < frame; ++i) {
    size_t at = kConfigBytes + (static_cast<size_t>(i) * 4) % (size - kConfigBytes - 3);
    envelope[static_cast<size_t>(i)] = Word(data + at) >> (data[at] % 32);
  }
  for (uint32_t c = 0; c < core->channelCount; ++c) {
    Require(d->channels[c].noise.flags[0] <= 28);
    d->channels[c].envelope = envelope.data();
  }
  if (wma_nss_band_amplitudes(d) == WMA_OK) {
    for (uint32_t c = 0; c < core->channelCount; ++c) {
      const WmaChannelNoise& n = d->channels[c].noise;
      if (!d->channels[c].coded) continue;
      for (int j = 0; j < n.flags[0]; ++j) {
        const uint32_t m = static_cast<uint32_t>(n.ampMantissa[j]);
        Require(m == 0 || m == 0x7FFFFFFFu || (m >= (1u << 30) && m < (1u << 31)));
      }
    }
  }

  // The LPC envelope of coefficients taken from the input.
  int32_t coefs[10];
  for (int k = 0; k < 10; ++k) coefs[k] = static_cast<int32_t>(Word(data + kConfigBytes + (k * 4) % (size - kConfigBytes - 3)));
  core->encodeOptions = data[5] & 0x20;
  WmaChannel& ch = d->channels[0];
  ch.envelope = envelope.data();
  ch.geometry.codedSize = static_cast<int16_t>(frame >> (data[3] % 3));
  int32_t r = wma_rec_compute_lpc_envelope(core, coefs, &ch);
  Require(r == WMA_OK || r == WMA_E_FAIL);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() { return SyntaxCorpus(); }
