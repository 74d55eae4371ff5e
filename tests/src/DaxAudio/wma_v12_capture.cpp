// Writes a version 1 or 2 stream from content drawn from a seed (the
// synthetic tables of seed 4), decodes it with the version 1/2 subframe
// driver and prints, as JSON, what the stream holds (steps, levels, scale
// factors or envelope codes, noise bands, the geometry and the codebook)
// beside each subframe's time-domain block as the driver leaves it (after
// the DCT-IV, before the window), for the double-precision reference of
// wma_v12_reference.py. Until the PCM delivery is joined, the samples a
// frame makes ready are dropped here so that decoding goes on.
//
//   wma_v12_capture VERSION CHANNELS RATE BYTES_PER_SECOND OPTIONS SEED FRAMES
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_format.h"
#include "wma_open.h"
#include "wma_tables_synth.h"
#include "wma_v12_driver.h"
#include "wma_v12_writer.h"

namespace {

struct Block {
  int channel;
  std::vector<int32_t> samples;
};
std::vector<std::vector<Block>> g_subframes;

int32_t CapturingDriver(WmaDecoder* d) {
  int32_t result = wma_dec_drive_subframe_v12(d);
  if (result < 0 && result != WMA_E_NEED_INPUT && getenv("WMA_V12_TRACE"))
    std::fprintf(stderr, "frame %u channel %d driver state %u header %u: 0x%08x (bands %d, sf %d %d)\n", d->core->frameCounter,
                 d->channelCursor, d->driverState, d->syntax.subframeHeaderState, static_cast<unsigned>(result),
                 d->core->bandCount, d->channels[0].scaleFactors[0], d->channels[0].maxScaleFactor);
  if (result >= 0 && d->driverState == 8) {
    std::vector<Block> blocks;
    for (int16_t i = 0; i < d->core->listedCount; ++i) {
      const WmaChannel& ch = d->channels[d->core->listedChannels[i]];
      const int32_t* p = ch.geometry.reconCursor;
      blocks.push_back({d->core->listedChannels[i], std::vector<int32_t>(p, p + ch.geometry.outSize32)});
    }
    g_subframes.push_back(blocks);
  }
  return result;
}

void PrintArray(const char* name, const std::vector<int32_t>& v, bool comma = true) {
  std::printf("\"%s\": [", name);
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%d", i ? "," : "", v[i]);
  std::printf("]%s", comma ? ", " : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s VERSION CHANNELS RATE BYTES_PER_SECOND OPTIONS SEED FRAMES\n", argv[0]);
    return 2;
  }
  const int version = std::atoi(argv[1]);
  const int channels = std::atoi(argv[2]);
  const uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  const uint32_t bytesPerSecond = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  const uint16_t options = static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 0));
  const uint64_t seed = std::strtoull(argv[6], nullptr, 0);
  const int frames = std::atoi(argv[7]);

  char path[] = "/tmp/wma_v12_tables_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  const std::vector<uint8_t> bytes = wma_tables_synth::WriteFile(4);
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
  close(fd);
  g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, path);
  const WmaTableRegistry* registry = wma_tables_shared();
  unlink(path);
  if (!registry) return 1;

  WmaFormat f = {};
  f.formatTag = version == 1 ? WMA_TAG_V1 : WMA_TAG_V2;
  f.channels = static_cast<uint16_t>(channels);
  f.sampleRate = rate;
  f.bytesPerSecond = bytesPerSecond;
  f.blockAlign = 8192;
  f.bitsPerSample = 16;
  f.channelMask = channels == 1 ? 4 : 3;
  f.encodeOptions = options;
  WmaPcmFormat out = {rate, static_cast<uint32_t>(channels), f.channelMask, 16, 2, 0};
  WmaDecoder* d = wma_dec_create();
  uint32_t status = 0;
  int32_t result = wma_dec_open(d, &f, &out, nullptr, &status);
  if (result < 0) {
    std::fprintf(stderr, "open: 0x%08x\n", static_cast<unsigned>(result));
    return 1;
  }
  d->subframeDriver = CapturingDriver;
  const wma_v12_writer::Geometry g = wma_v12_writer::GeometryOf(d);
  wma_v12_writer::Writer writer(g, registry);
  const WmaTableEntry* sfCode = wma_tables_find(registry, "sf_v12");
  const WmaTableEntry* powerCode = wma_tables_find(registry, "noise_power");
  const int32_t sfUp = static_cast<int32_t>(sfCode->count) - 61;  // largest upward step the code holds
  const int32_t powerUp = static_cast<int32_t>(powerCode->count) - 19;
  const int32_t* registryLsp = wma_tables_find(registry, "lsp_codebook")->values;

  // Content: sparse small levels, scale factors and powers as random walks
  // the codes can express, random envelope codes and noise bands.
  wma_tables_synth::Random random(seed);
  std::vector<wma_v12_writer::Frame> content;
  for (int n = 0; n < frames; ++n) {
    wma_v12_writer::Frame fr;
    fr.quantStep = static_cast<uint32_t>(random.Between(10, 60));
    fr.midSide = channels == 2 && random.Between(0, 1);
    for (int c = 0; c < channels; ++c) {
      wma_v12_writer::ChannelFrame ch;
      ch.coded = n == 1 && c == channels - 1 ? false : true;  // one uncoded channel
      ch.levels.assign(g.frameSize, 0);
      ch.noiseFlags.assign(29, 0);
      if (g.noise)
        for (int32_t b = g.highBandValue; b < g.bandCount; ++b) {
          int32_t start, end;
          wma_v12_writer::NoisePart(g, b, &start, &end);
          ch.noiseFlags[b] = start < end && random.Between(0, 2) == 0;
        }
      for (int32_t i : wma_v12_writer::CodedPositions(g, ch))
        if (random.Between(0, 3) == 0) ch.levels[i] = static_cast<int32_t>(random.Between(1, 40)) * (random.Between(0, 1) ? 1 : -1);
      int32_t sf = static_cast<int32_t>(random.Between(30, 50));
      for (int32_t b = 0; b < g.bandCount; ++b) {
        if (b > 0) sf += static_cast<int32_t>(random.Between(0, 6)) - 3;
        if (b > 0 && sf > ch.scaleFactors.back() + sfUp) sf = ch.scaleFactors.back() + sfUp;
        ch.scaleFactors.push_back(sf);
      }
      // The first value: 5 bits above 10 in version 1, a code step from 36 in version 2.
      int32_t firstLimit = g.version == 1 ? 41 : 36 + sfUp;
      if (ch.scaleFactors[0] > firstLimit) {
        int32_t shift = ch.scaleFactors[0] - firstLimit;
        for (int32_t& v : ch.scaleFactors) v -= shift;
      }
      // Envelope codes whose values lie nearest to an interlaced set of
      // line spectral pairs (-2 cos w, w rising), as an encoder's would: the
      // synthetic codebook's values are random, and arbitrary ones make
      // prediction polynomials beyond the fixed-point range.
      for (int k = 0; k < 10; ++k) {
        const uint32_t width = k == 0 || k >= 8 ? 8 : 16;
        double w = 3.14159265358979 * (k + 1 + 0.6 * (static_cast<double>(random.Between(0, 1000)) / 1000.0 - 0.5)) / 11.0;
        double target = -2.0 * std::cos(w);
        uint32_t best = 0;
        for (uint32_t code = 0; code < width; ++code) {
          double v = registryLsp[k * 16 + code] / 1073741824.0, b = registryLsp[k * 16 + best] / 1073741824.0;
          if (std::fabs(v - target) < std::fabs(b - target)) best = code;
        }
        ch.lspCodes[k] = static_cast<uint8_t>(best);
      }
      // Noise about as loud as the coded levels (10^(step/20) times 10 to 30).
      int32_t power = static_cast<int32_t>(fr.quantStep + random.Between(20, 30));
      for (int32_t b = 0; b < g.bandCount; ++b)
        if (ch.noiseFlags[b]) {
          if (!ch.noisePowers.empty()) {
            power += static_cast<int32_t>(random.Between(0, 6)) - 3;
            if (power > ch.noisePowers.back() + powerUp) power = ch.noisePowers.back() + powerUp;
          }
          ch.noisePowers.push_back(power);
        }
      if (!ch.coded) ch.levels.assign(g.frameSize, 0);
      fr.channels.push_back(ch);
    }
    content.push_back(fr);
  }

  for (const wma_v12_writer::Frame& fr : content) {
    std::vector<uint8_t> packet = writer.Packet(fr, f.blockAlign);
    if (packet.empty()) return 1;
    result = wma_dec_submit_packet(d, packet.data(), static_cast<int32_t>(packet.size()), 1, 0, 0, 0, &status);
    if (result < 0) return 1;
    for (int round = 0; status == WMA_STATUS_DECODING && round < 100; ++round) {
      uint32_t ready = 0;
      result = wma_dec_decode(d, &ready, &status);
      if (result < 0) {
        std::fprintf(stderr, "decode: 0x%08x\n", static_cast<unsigned>(result));
        return 1;
      }
      if (status == WMA_STATUS_PCM_READY) {
        d->core->readyStart = d->core->readyEnd;
        d->status = status = WMA_STATUS_DECODING;
      }
    }
    if (status == WMA_STATUS_RESET_NEEDED) {
      std::fprintf(stderr, "decoding stopped (corrupt)\n");
      return 1;
    }
  }

  std::printf("{\"version\": %d, \"channels\": %d, \"rate\": %u, \"frameSize\": %u, \"coefStart\": %d, "
              "\"coefEnd\": %d, \"scaleFactors\": %d, \"noise\": %d, \"highBandStart\": %d, \"highBandValue\": %d, "
              "\"noiseScale\": %.9g, ",
              version, channels, rate, g.frameSize, g.coefStart, g.coefEnd, g.scaleFactors ? 1 : 0, g.noise ? 1 : 0,
              g.highBandStart, g.highBandValue, static_cast<double>(d->core->noiseScale));
  PrintArray("edges", g.edges);
  const WmaTableEntry* lsp = wma_tables_find(registry, "lsp_codebook");
  PrintArray("codebook", std::vector<int32_t>(lsp->values, lsp->values + lsp->count));
  std::printf("\"frames\": [");
  for (size_t n = 0; n < content.size(); ++n) {
    const wma_v12_writer::Frame& fr = content[n];
    std::printf("%s{\"quantStep\": %u, \"midSide\": %d, \"channels\": [", n ? "," : "", fr.quantStep,
                fr.midSide ? 1 : 0);
    for (size_t c = 0; c < fr.channels.size(); ++c) {
      const wma_v12_writer::ChannelFrame& ch = fr.channels[c];
      std::printf("%s{\"coded\": %d, ", c ? "," : "", ch.coded ? 1 : 0);
      PrintArray("levels", ch.levels);
      PrintArray("scaleFactors", ch.scaleFactors);
      PrintArray("lspCodes", std::vector<int32_t>(ch.lspCodes, ch.lspCodes + 10));
      PrintArray("noiseFlags", std::vector<int32_t>(ch.noiseFlags.begin(), ch.noiseFlags.end()));
      PrintArray("noisePowers", ch.noisePowers, false);
      std::printf("}");
    }
    std::printf("]}");
  }
  std::printf("], \"subframes\": [");
  for (size_t s = 0; s < g_subframes.size(); ++s) {
    std::printf("%s[", s ? "," : "");
    for (size_t b = 0; b < g_subframes[s].size(); ++b) {
      std::printf("%s{\"channel\": %d, ", b ? "," : "", g_subframes[s][b].channel);
      PrintArray("samples", g_subframes[s][b].samples, false);
      std::printf("}");
    }
    std::printf("]");
  }
  std::printf("]}\n");
  wma_dec_destroy(d);
  return 0;
}
