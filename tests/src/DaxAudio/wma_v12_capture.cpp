// Writes a version 1 or 2 stream from content drawn from a seed (the
// synthetic tables of seed 4), decodes it with the version 1/2 subframe
// driver and prints, as JSON, what the stream holds (steps, levels, scale
// factors or envelope codes, noise bands, the geometry and the codebook)
// beside each subframe's time-domain block as the driver leaves it (after
// the DCT-IV, before the window) and the PCM wma_dec_get_pcm delivers, for
// the double-precision reference of wma_v12_reference.py; optionally also
// the stream as a RIFF/WAVE file and as a fuzz seed (below). A refused
// retrieval fails the run.
//
//   wma_v12_capture VERSION CHANNELS RATE BYTES_PER_SECOND OPTIONS SEED FRAMES
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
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
#include "support/wma_synth_tables.h"

namespace {

// Runs one stream through the decoder and reports both sides as a single JSON object. main opens
// the decoder, puts CapturingDriver in place of its subframe driver and feeds it one packet per
// generated frame. While decoding runs, the hook appends finished blocks to g_subframes and main's
// retrieval loop appends samples to g_pcm. Printing starts only after the last frame has decoded,
// so a failed run leaves standard output empty.
struct Block {
  int channel;
  std::vector<int32_t> samples;
};
// One entry per finished subframe, in decoding order. Global because the driver hook receives
// nothing but the decoder pointer.
std::vector<std::vector<Block>> g_subframes;
// The PCM wma_dec_get_pcm delivers, per channel.
std::vector<std::vector<int32_t>> g_pcm;

// Returns the real driver's result untouched, so the decoder proceeds just as it would without the
// capture.
int32_t CapturingDriver(WmaDecoder* d) {
  int32_t result = wma_dec_drive_subframe_v12(d);
  // Running out of input is a negative result too, but a routine one, so it is left out of the
  // trace. The trace goes to stderr to keep the JSON on stdout parseable.
  if (result < 0 && result != WMA_E_NEED_INPUT && getenv("WMA_V12_TRACE"))
    std::fprintf(stderr, "frame %u channel %d driver state %u header %u: 0x%08x (bands %d, sf %d %d)\n", d->core->frameCounter,
                 d->channelCursor, d->driverState, d->syntax.subframeHeaderState, static_cast<unsigned>(result),
                 d->core->bandCount, d->channels[0].scaleFactors[0], d->channels[0].maxScaleFactor);
  // A successful return in state 8 is the point where the block is taken. The samples are copied
  // out, since the buffer belongs to the decoder.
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

// Writes one named member followed by ", ". Pass comma = false for the last member of an object,
// because JSON allows no trailing comma.
void PrintArray(const char* name, const std::vector<int32_t>& v, bool comma = true) {
  std::printf("\"%s\": [", name);
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%d", i ? "," : "", v[i]);
  std::printf("]%s", comma ? ", " : "");
}

}  // namespace

int main(int argc, char** argv) {
  // The program name plus seven arguments.
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s VERSION CHANNELS RATE BYTES_PER_SECOND OPTIONS SEED FRAMES\n", argv[0]);
    return 2;
  }
  const int version = std::atoi(argv[1]);
  const int channels = std::atoi(argv[2]);
  // Base 0 accepts hexadecimal and octal as well: 0x10 is 16 and 010 is 8.
  const uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  const uint32_t bytesPerSecond = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  const uint16_t options = static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 0));
  const uint64_t seed = std::strtoull(argv[6], nullptr, 0);
  const int frames = std::atoi(argv[7]);

  const std::string path = wma_test::InstallSynthTables(4);
  if (path.empty()) return 1;
  const WmaTableRegistry* registry = wma_tables_shared();
  // The table file has to exist until wma_tables_shared has run. Removing it before the null check
  // means that a failed load leaves no file behind either.
  unlink(path.c_str());
  if (!registry) return 1;

  WmaFormat f = {};
  f.formatTag = version == 1 ? WMA_TAG_V1 : WMA_TAG_V2;
  f.channels = static_cast<uint16_t>(channels);
  f.sampleRate = rate;
  f.bytesPerSecond = bytesPerSecond;
  // Packet size of the decoding run below, with each frame in a packet of its own. The optional
  // files use their own size, block.
  f.blockAlign = 8192;
  f.bitsPerSample = 16;
  // Speaker mask bits: 4 is front centre for mono, 3 is front left plus front right for stereo.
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
  // Has to follow wma_dec_open, which selects the driver, and precede the first packet, or
  // subframes would be missed.
  d->subframeDriver = CapturingDriver;
  // Taken from the opened decoder, so that the writer lays out frames with the same sizes and
  // coding paths the decoder will expect.
  const wma_v12_writer::Geometry g = wma_v12_writer::GeometryOf(d);
  wma_v12_writer::Writer writer(g, registry);
  const std::vector<wma_v12_writer::Frame> content = wma_v12_writer::RandomFrames(g, registry, seed, frames);

  // With WMA_V12_SEED_FILE set, the stream also goes to that file as an
  // input of the decoder mode of wma_v12_fuzzer; with WMA_V12_STREAM_FILE,
  // to a RIFF/WAVE file (the format block and the packets) as wma_decode
  // reads them. Its packets are as small as the largest frame allows, or,
  // with WMA_V12_SEED_RESERVOIR=BYTES, of that size with the frames running
  // across them (the bit reservoir, encoder option bit 1).
  const char* seedPath = getenv("WMA_V12_SEED_FILE");
  const char* streamPath = getenv("WMA_V12_STREAM_FILE");
  if (seedPath || streamPath) {
    size_t largest = 1;
    // Bits are rounded up to whole bytes: a frame of 17 bits needs (17 + 7) / 8 = 3.
    for (const wma_v12_writer::Frame& fr : content) largest = std::max(largest, (writer.FrameBits(fr).size() + 7) / 8);
    const char* reservoir = getenv("WMA_V12_SEED_RESERVOIR");
    const uint16_t block = static_cast<uint16_t>(reservoir ? std::strtoul(reservoir, nullptr, 10) : largest);
    // Only the files carry the reservoir bit, so options 1 becomes 3 there. The decoder opened
    // above keeps the options as given.
    const uint16_t fileOptions = static_cast<uint16_t>(reservoir ? options | 0x0002 : options);
    std::vector<std::vector<uint8_t>> packets;
    if (reservoir) {
      packets = writer.ReservoirPackets(content, block, d->core->offsetWidth);
      if (packets.empty()) return 1;
    } else {
      for (const wma_v12_writer::Frame& fr : content) packets.push_back(writer.Packet(fr, block));
    }
    std::vector<uint8_t> payload;
    for (const std::vector<uint8_t>& packet : packets) payload.insert(payload.end(), packet.begin(), packet.end());
    // Appends the low bytes of v, least significant first: 0x1234 in two bytes becomes 34 12.
    auto le = [](std::vector<uint8_t>& out, uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto save = [](const char* path, const std::vector<uint8_t>& bytes) {
      FILE* out = std::fopen(path, "wb");
      bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
      if (out) std::fclose(out);
      return ok;
    };
    if (seedPath) {
      // A 13-byte header comes before the packets: four tag bytes, version flag, channels less
      // one, rate index, then three 16-bit fields. Version 2 stereo at 44100 gives 1, 1, 5 after
      // the tag.
      std::vector<uint8_t> seedBytes = {'V', '1', '2', 'D', static_cast<uint8_t>(version == 2),
                                        static_cast<uint8_t>(channels - 1)};
      static const uint32_t kRates[7] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
      uint8_t rateIndex = 0;
      for (uint8_t k = 0; k < 7; ++k)
        if (kRates[k] == rate) rateIndex = k;
      seedBytes.push_back(rateIndex);
      le(seedBytes, bytesPerSecond & 0xFFFFu, 2);
      le(seedBytes, fileOptions, 2);
      le(seedBytes, block, 2);
      seedBytes.insert(seedBytes.end(), payload.begin(), payload.end());
      if (!save(seedPath, seedBytes)) return 1;
    }
    if (streamPath) {
      // WAVEFORMATEX and the version's extra bytes: version 1 samples per
      // block (2) and encoder options (2); version 2 samples per block (4),
      // encoder options (2) and super block align (4).
      std::vector<uint8_t> fmt;
      le(fmt, f.formatTag, 2);
      le(fmt, static_cast<uint32_t>(channels), 2);
      le(fmt, rate, 4);
      le(fmt, bytesPerSecond, 4);
      le(fmt, block, 2);
      le(fmt, 16, 2);
      // Count of extra bytes after this field: 2 + 2 = 4 for version 1, 4 + 2 + 4 = 10 for version
      // 2. It must match the writes below, which bring fmt to 22 or 28 bytes.
      le(fmt, version == 1 ? 4 : 10, 2);
      le(fmt, g.frameSize, version == 1 ? 2 : 4);
      le(fmt, fileOptions, 2);
      if (version == 2) le(fmt, 0, 4);
      std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
      // The RIFF size leaves out its own 8-byte header but counts "WAVE" and both chunk headers.
      // With a 22-byte fmt and 100 payload bytes it is 4 + 8 + 22 + 8 + 100 = 142, in a file of
      // 150.
      le(wav, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + payload.size()), 4);
      // Going through std::string drops the literal's terminating zero, which a loop over the bare
      // array would also write.
      for (char c : std::string("WAVEfmt ")) wav.push_back(static_cast<uint8_t>(c));
      le(wav, static_cast<uint32_t>(fmt.size()), 4);
      wav.insert(wav.end(), fmt.begin(), fmt.end());
      for (char c : std::string("data")) wav.push_back(static_cast<uint8_t>(c));
      le(wav, static_cast<uint32_t>(payload.size()), 4);
      wav.insert(wav.end(), payload.begin(), payload.end());
      if (!save(streamPath, wav)) return 1;
    }
  }

  for (const wma_v12_writer::Frame& fr : content) {
    std::vector<uint8_t> packet = writer.Packet(fr, f.blockAlign);
    if (packet.empty()) return 1;
    // The 1 marks this buffer as the start of a packet.
    result = wma_dec_submit_packet(d, packet.data(), static_cast<int32_t>(packet.size()), 1, 0, 0, 0, &status);
    if (result < 0) return 1;
    static uint8_t pcm[1 << 16];
    // The status picks each step: ready PCM is fetched before any further decoding. The limit of
    // 400 rounds keeps a status that never changes from looping forever.
    for (int round = 0; (status == WMA_STATUS_DECODING || status == WMA_STATUS_PCM_READY) && round < 400; ++round) {
      if (status == WMA_STATUS_PCM_READY) {
        uint32_t delivered = 0, written = 0;
        uint64_t time = 0;
        if (wma_dec_get_pcm(d, 1024, &delivered, pcm, sizeof(pcm), &written, &time, &status, nullptr) < 0) {
          std::fprintf(stderr, "get_pcm failed\n");
          return 1;
        }
        // Takes effect at the first delivery only; later calls find the size already right.
        g_pcm.resize(static_cast<size_t>(channels));
        for (uint32_t i = 0; i < delivered * static_cast<uint32_t>(channels); ++i) {
          // Samples arrive as little-endian 16-bit values, and the cast restores the sign: bytes
          // FE FF become 0xFFFE, which is -2.
          const int16_t v = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
          // Channels are interleaved and delivered counts samples per channel. In stereo, i = 5 is
          // the third sample of channel 1.
          g_pcm[i % static_cast<uint32_t>(channels)].push_back(v);
        }
        continue;
      }
      uint32_t ready = 0;
      result = wma_dec_decode(d, &ready, &status);
      if (result < 0) {
        std::fprintf(stderr, "decode: 0x%08x\n", static_cast<unsigned>(result));
        return 1;
      }
    }
    // This status can come with a result that is not negative, so the checks inside the loop do
    // not cover it.
    if (status == WMA_STATUS_RESET_NEEDED) {
      std::fprintf(stderr, "decoding stopped (corrupt)\n");
      return 1;
    }
  }

  // Nine significant digits are enough to restore a single-precision value exactly.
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
      // All ten codes are printed whichever path the stream uses; the "scaleFactors" flag at the
      // top tells the reader which description applies.
      PrintArray("lspCodes", std::vector<int32_t>(ch.lspCodes, ch.lspCodes + 10));
      PrintArray("noiseFlags", std::vector<int32_t>(ch.noiseFlags.begin(), ch.noiseFlags.end()));
      PrintArray("noisePowers", ch.noisePowers, false);
      std::printf("}");
    }
    std::printf("]}");
  }
  std::printf("], \"subframes\": [");
  // A flat list in decoding order, not nested in the frames. Each block names its channel because
  // its position follows the decoder's channel list.
  for (size_t s = 0; s < g_subframes.size(); ++s) {
    std::printf("%s[", s ? "," : "");
    for (size_t b = 0; b < g_subframes[s].size(); ++b) {
      std::printf("%s{\"channel\": %d, ", b ? "," : "", g_subframes[s][b].channel);
      PrintArray("samples", g_subframes[s][b].samples, false);
      std::printf("}");
    }
    std::printf("]");
  }
  std::printf("], \"pcm\": [");
  for (size_t c = 0; c < g_pcm.size(); ++c) {
    std::printf("%s", c ? "," : "");
    std::printf("[");
    for (size_t i = 0; i < g_pcm[c].size(); ++i) std::printf("%s%d", i ? "," : "", g_pcm[c][i]);
    std::printf("]");
  }
  std::printf("]}\n");
  // The decoder has to live until here, since the printed header reads noiseScale from its core.
  wma_dec_destroy(d);
  return 0;
}
