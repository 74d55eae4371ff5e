// Fuzz target: the noise syntax of versions 1 and 2 on arbitrary bits for a
// band layout the input chooses (edges rising from the input's steps, the
// high band value and start anywhere, valid or not), then the amplitudes
// over an envelope from the input and the LPC envelope of coefficients from
// the input. Every read must end with a result code, every count and
// amplitude stay in its range; the sanitizers watch the indexing.
#include <cstdint>
#include <vector>

#include "wma_lpc_envelope.h"
#include "wma_noise_bands.h"
#include "wma_syntax_fuzz.h"

using namespace wma_syntax_fuzz;

namespace {

const Code& V12PowerCode() {
  static Code code(Tables::Make(32, 5));
  return code;
}

uint32_t Word(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
