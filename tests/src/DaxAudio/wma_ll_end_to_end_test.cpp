// WMA Lossless streams of our own writer decoded end to end through the
// decoder's interface: exactly the PCM coded, whole and with every packet
// handed over in pieces cut at random bytes, and nothing allocated after
// open. (ffmpeg's decoding of the same writer's streams is the e2e test
// wma_lossless_e2e.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/wma_failing_allocator.h"
#include "wma_decoder.h"
#include "wma_ll_writer.h"
#include "wma_open.h"
#include "wma_tables_synth.h"
#include "support/wma_pcm_samples.h"

// Named: the unity batches join this file with the version-3 test's.
namespace wma_ll_end_to_end {

using wma_ll_writer::Spec;
using wma_ll_writer::Written;

struct Decoded {
  int32_t result = 0;
  std::vector<int32_t> pcm;  // interleaved
  uint64_t allocationsAfterOpen = 0;
};

// Decodes every packet from firstPacket on as the codec class does (a
// status asking for a reset resets the instance and goes on). With cutSeed
// nonzero each packet is handed over in up to four pieces cut at random
// bytes. resets counts the resets.
Decoded Decode(const Written& w, uint64_t cutSeed, size_t firstPacket = 0, uint32_t* resets = nullptr) {
  Decoded out;
  wma_test::FailingAllocator counter;
  WmaDecoder* d = wma_dec_create();
  const uint32_t bytes = w.format.bitsPerSample / 8u;
  WmaPcmFormat o = {w.format.sampleRate, w.format.channels, w.format.channelMask, w.format.bitsPerSample, bytes, 0};
  uint32_t status = 0;
  out.result = wma_dec_open(d, &w.format, &o, nullptr, &status);
  if (out.result < 0) {
    wma_dec_destroy(d);
    return out;
  }
  const uint64_t opened = counter.attempts();
  std::vector<uint8_t> buffer(4096 * bytes * o.channels);
  const size_t block = w.format.blockAlign;
  wma_tables_synth::Random random(cutSeed);
  size_t packet = firstPacket, at = 0;
  for (int guard = 0; guard < 1000000 && out.result >= 0; ++guard) {
    if (status == WMA_STATUS_INPUT_NEEDED) {
      if (packet == w.packetCount) {
        out.result = wma_dec_submit_packet(d, nullptr, 0, 1, 1, 0, 0, &status);
        continue;
      }
      size_t piece = block - at;
      if (cutSeed && piece > 1 && random.Between(0, 3) != 0) piece = static_cast<size_t>(random.Between(1, piece - 1));
      out.result = wma_dec_submit_packet(d, w.packets.data() + packet * block + at, static_cast<int32_t>(piece),
                                         at == 0 ? 1 : 0, 0, 0, 0, &status);
      at += piece;
      if (at == block) {
        at = 0;
        ++packet;
      }
    } else if (status == WMA_STATUS_DECODING) {
      uint32_t ready = 0;
      out.result = wma_dec_decode(d, &ready, &status);
      if (status == WMA_STATUS_RESET_NEEDED) {
        if (packet == w.packetCount) break;
        if (resets) ++*resets;
        out.result = wma_dec_reset(d);
        status = d->status;
        at = 0;
        ++packet;
      }
    } else if (status == WMA_STATUS_PCM_READY) {
      uint32_t delivered = 0, written = 0;
      uint64_t time = 0;
      out.result = wma_dec_get_pcm(d, 4096, &delivered, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   &written, &time, &status, nullptr);
      wma_test::AppendPcmSamples(buffer.data(), delivered * o.channels, bytes, &out.pcm);
    } else {
      break;
    }
  }
  out.allocationsAfterOpen = counter.attempts() - opened;
  wma_dec_destroy(d);
  return out;
}

// A sine per channel with noise and, every 3000 samples, a full-scale click.
std::vector<int32_t> Signal(uint32_t channels, uint32_t bits, uint32_t rate, uint32_t frames, uint64_t seed) {
  const double top = static_cast<double>((1 << (bits - 1)) - 1);
  wma_tables_synth::Random random(seed);
  std::vector<int32_t> pcm(static_cast<size_t>(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) {
      double v = 0.5 * std::sin(2 * M_PI * 330.0 * (c + 1) * i / rate) +
                 0.1 * (static_cast<double>(random.Between(0, 2000)) / 1000.0 - 1.0);
      int32_t s = static_cast<int32_t>(std::floor(v * top + 0.5));
      if (i % 3000 == c) s = static_cast<int32_t>(top);
      pcm[static_cast<size_t>(i) * channels + c] = s;
    }
  return pcm;
}

struct Case {
  const char* name;
  Spec spec;
  uint32_t samples;
};

Spec Make(uint16_t channels, uint32_t mask, uint16_t bits, uint32_t rate, uint16_t blockAlign, bool raw, bool midSide,
          std::vector<uint32_t> orders, std::vector<uint32_t> shifts, uint32_t seekableEvery) {
  Spec s;
  s.channels = channels;
  s.channelMask = mask;
  s.bitsPerSample = bits;
  s.sampleRate = rate;
  s.blockAlign = blockAlign;
  s.raw = raw;
  s.midSide = midSide;
  s.orders = orders;
  s.shifts = shifts;
  s.seekableEvery = seekableEvery;
  return s;
}

TEST(WmaLlEndToEndTest, StreamsDecodeToThePcmCodedWholeAndCutAnywhere) {
  const Case cases[] = {
      {"mono 16 raw", Make(1, 4, 16, 44100, 4096, true, false, {16}, {10}, 1), 12000},
      {"stereo 16 mid/side", Make(2, 3, 16, 44100, 8192, false, true, {16}, {10}, 1), 15000},
      {"stereo 16 three filters, continuing", Make(2, 3, 16, 48000, 2048, false, false, {256, 32, 8}, {12, 10, 2}, 4),
       15000},
      {"stereo 24 mid/side", Make(2, 3, 24, 48000, 8192, false, true, {32}, {11}, 2), 15000},
      {"5.1 24 96 kHz", Make(6, 0x3F, 24, 96000, 16384, false, false, {16, 8}, {10, 4}, 1), 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> pcm = Signal(c.spec.channels, c.spec.bitsPerSample, c.spec.sampleRate, c.samples, 7);
    Written w;
    std::string error;
    ASSERT_TRUE(wma_ll_writer::Write(c.spec, pcm, &w, &error)) << error;
    Decoded whole = Decode(w, 0);
    EXPECT_GE(whole.result, 0);
    EXPECT_TRUE(whole.pcm == pcm) << whole.pcm.size() << " samples decoded of " << pcm.size();
    EXPECT_EQ(whole.allocationsAfterOpen, 0u);
    for (uint64_t seed = 1; seed <= 2; ++seed) {
      Decoded cut = Decode(w, seed);
      EXPECT_TRUE(cut.pcm == pcm) << "cut seed " << seed << ": " << cut.pcm.size() << " samples";
    }
  }
}

// Decoding begun in the middle of a stream whose filters restart every
// fourth frame: the subframes before a seekable one cannot be decoded
// (0x80040002, a reset), and from the first seekable subframe reached the
// samples are the source's, frame-aligned, to the end.
TEST(WmaLlEndToEndTest, DecodingBegunMidStreamResumesAtASeekableSubframe) {
  Spec spec = Make(2, 3, 16, 44100, 2048, false, false, {16}, {10}, 4);
  std::vector<int32_t> pcm = Signal(2, 16, 44100, 40000, 5);
  Written w;
  std::string error;
  ASSERT_TRUE(wma_ll_writer::Write(spec, pcm, &w, &error)) << error;
  ASSERT_GT(w.packetCount, 8u);
  uint32_t resets = 0;
  Decoded d = Decode(w, 0, 3, &resets);
  EXPECT_GE(resets, 1u);
  ASSERT_FALSE(d.pcm.empty());
  ASSERT_LT(d.pcm.size(), pcm.size());
  const size_t start = pcm.size() - d.pcm.size();
  EXPECT_EQ(start % (w.frameSize * 4 * 2), 0u) << "resumed at sample " << start / 2;
  EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.end(), pcm.begin() + static_cast<std::ptrdiff_t>(start)));
}

// Bytes of 1 bits in the middle of a packet (a residual's unary prefix runs
// into an escape and past its subframe): the decoder stops or resumes
// without a crash or a sanitizer report, and every sample delivered before
// the damage is the source's.
TEST(WmaLlEndToEndTest, ADamagedPacketLosesNothingBeforeIt) {
  Spec spec = Make(2, 3, 16, 44100, 8192, false, false, {16}, {10}, 1);
  std::vector<int32_t> pcm = Signal(2, 16, 44100, 40000, 3);
  Written w;
  std::string error;
  ASSERT_TRUE(wma_ll_writer::Write(spec, pcm, &w, &error)) << error;
  // A run of 1 bits in the middle of the third packet: an escape of an
  // impossible width or a residual past the subframe.
  ASSERT_GE(w.packetCount, 4u);
  for (size_t i = 0; i < 64; ++i) w.packets[2 * spec.blockAlign + 1000 + i] = 0xFF;
  Decoded d = Decode(w, 0);
  EXPECT_GE(d.pcm.size(), static_cast<size_t>(2 * 2048 * 2));
  ASSERT_LE(d.pcm.size(), pcm.size());
  // What was delivered before the damage is the source.
  size_t good = 0;
  while (good < d.pcm.size() && d.pcm[good] == pcm[good]) ++good;
  EXPECT_GE(good, static_cast<size_t>(2 * 2048 * 2));
}

}  // namespace wma_ll_end_to_end
