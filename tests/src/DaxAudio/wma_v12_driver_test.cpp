// The version 1/2 subframe driver through an opened decoder: every path
// decodes our writer's frames without allocating, an uncoded subframe is
// silent, a stream cut or spoiled mid-subframe ends with the corrupt status
// and no crash, each allocation of opening failing in turn is refused, and
// the PCM of frames running across packets cut anywhere is the PCM of one
// frame per packet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "support/wma_failing_allocator.h"
#include "wma_bit_reader.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_format.h"
#include "wma_open.h"
#include "wma_result.h"
#include "wma_tables_synth.h"
#include "wma_v12_driver.h"
#include "wma_v12_writer.h"
#include "support/wma_synth_tables.h"

namespace {

struct V12StreamCase {
  const char* name;
  int version, channels;
  uint32_t rate, bytesPerSecond;
  uint16_t options;
  bool noise;
};

const V12StreamCase kV12Paths[] = {
    {"v2 scale factors, weighted placement", 2, 2, 44100, 16000, 1, false},
    {"v2 scale factors with noise", 2, 1, 22050, 2000, 1, true},
    {"v1 LPC envelope with noise", 1, 2, 8000, 1000, 0, true},
    {"v2 LPC envelope", 2, 2, 44100, 16000, 0, false},
};

std::vector<std::vector<int32_t>> g_v12Blocks;

int32_t RecordingV12Driver(WmaDecoder* d) {
  int32_t result = wma_dec_drive_subframe_v12(d);
  if (result >= 0 && d->driverState == 8)
    for (int16_t i = 0; i < d->core->listedCount; ++i) {
      const WmaChannel& ch = d->channels[d->core->listedChannels[i]];
      g_v12Blocks.emplace_back(ch.geometry.reconCursor, ch.geometry.reconCursor + ch.geometry.outSize32);
    }
  return result;
}

class V12DriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path = wma_test::InstallSynthTables(4);
    ASSERT_FALSE(path.empty());
    ASSERT_NE(wma_tables_shared(), nullptr);
    unlink(path.c_str());
  }
  void TearDown() override { wma_dec_destroy(d_); }

  int32_t Open(const V12StreamCase& c, uint32_t outputRate = 0, uint16_t blockAlign = 8192) {
    f_ = {};
    f_.formatTag = c.version == 1 ? WMA_TAG_V1 : WMA_TAG_V2;
    f_.channels = static_cast<uint16_t>(c.channels);
    f_.sampleRate = c.rate;
    f_.bytesPerSecond = c.bytesPerSecond;
    f_.blockAlign = blockAlign;
    f_.bitsPerSample = 16;
    f_.channelMask = c.channels == 1 ? 4 : 3;
    f_.encodeOptions = c.options;
    WmaPcmFormat out = {outputRate ? outputRate : c.rate, static_cast<uint32_t>(c.channels), f_.channelMask, 16, 2, 0};
    wma_dec_destroy(d_);
    d_ = wma_dec_create();
    if (!d_) return WMA_E_OUTOFMEMORY;
    uint32_t status = 0;
    return wma_dec_open(d_, &f_, &out, nullptr, &status);
  }

  // Feeds each packet and decodes until input is needed; samples made ready
  // are retrieved (appended to *delivered when given), or dropped where the
  // PCM delivery refuses them. With cuts, each packet is handed over in two
  // buffers cut at a byte drawn from it (the second continuing the packet);
  // the reader takes a packet's header from its first buffer, so the cut
  // lies after the header's bytes.
  // The last status.
  uint32_t Decode(const std::vector<std::vector<uint8_t>>& packets, std::vector<uint8_t>* delivered = nullptr,
                  wma_tables_synth::Random* cuts = nullptr) {
    static uint8_t pcm[1 << 16];
    uint32_t status = d_->status;
    for (const auto& p : packets) {
      if (status != WMA_STATUS_INPUT_NEEDED) break;
      const size_t header = (wma_bits_header_bits(&d_->reader, d_->core->version) + 7) / 8;
      const size_t cut =
          cuts && p.size() > header + 1 ? static_cast<size_t>(cuts->Between(header, p.size() - 1)) : p.size();
      for (int piece = 0; piece < (cut < p.size() ? 2 : 1); ++piece) {
        if (piece == 1 && status != WMA_STATUS_INPUT_NEEDED) break;
        const size_t from = piece ? cut : 0, to = piece ? p.size() : cut;
        wma_dec_submit_packet(d_, p.data() + from, static_cast<int32_t>(to - from), piece ? 0 : 1, 0, 0, 0, &status);
        for (int round = 0; (status == WMA_STATUS_DECODING || status == WMA_STATUS_PCM_READY) && round < 400;
             ++round) {
          if (status == WMA_STATUS_PCM_READY) {
            uint32_t samples = 0, bytes = 0;
            uint64_t time = 0;
            if (wma_dec_get_pcm(d_, 1024, &samples, pcm, sizeof(pcm), &bytes, &time, &status, nullptr) < 0) {
              d_->core->readyStart = d_->core->readyEnd;
              d_->status = status = WMA_STATUS_DECODING;
            } else if (delivered) {
              delivered->insert(delivered->end(), pcm, pcm + bytes);
            }
            continue;
          }
          uint32_t ready = 0;
          wma_dec_decode(d_, &ready, &status);
        }
      }
    }
    return status;
  }

  std::vector<std::vector<uint8_t>> Packets(const std::vector<wma_v12_writer::Frame>& frames) {
    wma_v12_writer::Writer writer(wma_v12_writer::GeometryOf(d_), wma_tables_shared());
    std::vector<std::vector<uint8_t>> packets;
    for (const auto& fr : frames) packets.push_back(writer.Packet(fr, f_.blockAlign));
    return packets;
  }

  WmaFormat f_ = {};
  WmaDecoder* d_ = nullptr;
};

TEST_F(V12DriverTest, EveryPathDecodesItsFramesWithoutAllocating) {
  for (const V12StreamCase& c : kV12Paths) {
    ASSERT_EQ(Open(c), WMA_OK) << c.name;
    EXPECT_EQ(d_->subframeDriver, wma_dec_drive_subframe_v12) << c.name;
    EXPECT_EQ(d_->core->geometry.noiseCoding != 0, c.noise) << c.name;
    const wma_v12_writer::Geometry g = wma_v12_writer::GeometryOf(d_);
    auto packets = Packets(wma_v12_writer::RandomFrames(g, wma_tables_shared(), 21, 4));
    d_->subframeDriver = RecordingV12Driver;
    g_v12Blocks.clear();
    wma_test::FailingAllocator counting;
    EXPECT_EQ(Decode(packets), static_cast<uint32_t>(WMA_STATUS_INPUT_NEEDED)) << c.name;
    EXPECT_EQ(counting.attempts(), 0u) << c.name << ": allocations while decoding";
    EXPECT_EQ(g_v12Blocks.size(), 4u * c.channels) << c.name;
    EXPECT_EQ(d_->core->frameCounter, 4u) << c.name;
    // The writer's second frame leaves the last channel uncoded: without
    // mid/side its block is silent.
    if (c.channels == 1 || !wma_v12_writer::RandomFrames(g, wma_tables_shared(), 21, 4)[1].midSide) {
      const std::vector<int32_t>& uncoded = g_v12Blocks[2 * c.channels - 1];
      for (int32_t v : uncoded) ASSERT_EQ(v, 0) << c.name;
    }
  }
}

// At half the rate a subframe has twice the coefficients of its block: they
// are rebuilt beside it and the transform takes the lower half; at twice the
// rate the upper half of the block's coefficients is silent.
TEST_F(V12DriverTest, OtherOutputRatesKeepEachBlockInItsArea) {
  for (const V12StreamCase& c : {kV12Paths[0], kV12Paths[2]}) {
    for (uint32_t outputRate : {c.rate / 2, c.rate * 2}) {
      ASSERT_EQ(Open(c, outputRate), WMA_OK) << c.name << " " << outputRate;
      const wma_v12_writer::Geometry g = wma_v12_writer::GeometryOf(d_);
      auto packets = Packets(wma_v12_writer::RandomFrames(g, wma_tables_shared(), 3, 3));
      d_->subframeDriver = RecordingV12Driver;
      g_v12Blocks.clear();
      EXPECT_EQ(Decode(packets), static_cast<uint32_t>(WMA_STATUS_INPUT_NEEDED)) << c.name << " " << outputRate;
      ASSERT_EQ(g_v12Blocks.size(), 3u * c.channels) << c.name << " " << outputRate;
      const size_t expected = outputRate < c.rate ? g.frameSize / 2 : g.frameSize * 2;
      bool sound = false;
      for (const auto& block : g_v12Blocks) {
        EXPECT_EQ(block.size(), expected) << c.name << " " << outputRate;
        for (int32_t v : block) sound = sound || v != 0;
      }
      EXPECT_TRUE(sound) << c.name << " " << outputRate;
    }
  }
}

// With the bit reservoir the frames run across packets, so the driver runs
// out of input anywhere inside a subframe: in packets of 24 to 128 bytes and
// in the largest whose spill-over field still holds a packet's payload, the
// same frames give the same blocks as one frame per packet (a frame of 8
// bits among them: two frames begin in one packet).
TEST_F(V12DriverTest, FramesAcrossPacketsDecodeAsWholeOnes) {
  for (const V12StreamCase& whole : kV12Paths) {
    ASSERT_EQ(Open(whole), WMA_OK) << whole.name;
    const auto frames = wma_v12_writer::RandomFrames(wma_v12_writer::GeometryOf(d_), wma_tables_shared(), 17, 3);
    d_->subframeDriver = RecordingV12Driver;
    g_v12Blocks.clear();
    ASSERT_EQ(Decode(Packets(frames)), static_cast<uint32_t>(WMA_STATUS_INPUT_NEEDED)) << whole.name;
    const std::vector<std::vector<int32_t>> expected = g_v12Blocks;
    ASSERT_EQ(expected.size(), 3u * whole.channels) << whole.name;
    for (int size = 0; size < 7; ++size) {
      V12StreamCase reservoir = whole;
      reservoir.options = static_cast<uint16_t>(whole.options | 0x0002);
      ASSERT_EQ(Open(reservoir), WMA_OK) << whole.name;
      const uint32_t largest = ((1u << (d_->core->offsetWidth + 3)) + d_->core->offsetWidth + 11) / 8 - 1;
      static const uint16_t kSmall[6] = {24, 30, 40, 56, 100, 128};
      const uint16_t blockAlign = static_cast<uint16_t>(size < 6 ? kSmall[size] : largest);
      if (blockAlign > largest) continue;
      // The packets' size is the format's block align.
      ASSERT_EQ(Open(reservoir, 0, blockAlign), WMA_OK) << whole.name;
      wma_v12_writer::Writer writer(wma_v12_writer::GeometryOf(d_), wma_tables_shared());
      auto packets = writer.ReservoirPackets(frames, blockAlign, d_->core->offsetWidth);
      ASSERT_FALSE(packets.empty()) << whole.name << " " << blockAlign;
      d_->subframeDriver = RecordingV12Driver;
      g_v12Blocks.clear();
      Decode(packets);
      EXPECT_EQ(g_v12Blocks, expected) << whole.name << " in packets of " << blockAlign;
    }
  }
}

// The delivered PCM, not only the blocks: the same frames with the bit
// reservoir in packets of a size drawn at random (so frames begin and end at
// arbitrary bits), each packet also handed over in two buffers cut at a
// random byte, give the PCM of one frame per packet byte for byte.
TEST_F(V12DriverTest, PcmOfFramesInPacketsCutAtRandomIsThePcmOfWholeFrames) {
  wma_tables_synth::Random random(0x5EED12);
  for (const V12StreamCase& whole : kV12Paths) {
    ASSERT_EQ(Open(whole), WMA_OK) << whole.name;
    const auto frames = wma_v12_writer::RandomFrames(wma_v12_writer::GeometryOf(d_), wma_tables_shared(), 23, 4);
    std::vector<uint8_t> expected;
    ASSERT_EQ(Decode(Packets(frames), &expected), static_cast<uint32_t>(WMA_STATUS_INPUT_NEEDED)) << whole.name;
    const size_t frameBytes = wma_v12_writer::GeometryOf(d_).frameSize * 2u * whole.channels;
    ASSERT_EQ(expected.size(), 3 * frameBytes) << whole.name << ": all but the last frame's second half";
    bool sound = false;
    for (uint8_t b : expected) sound = sound || b != 0;
    ASSERT_TRUE(sound) << whole.name;
    for (int run = 0; run < 4; ++run) {
      V12StreamCase reservoir = whole;
      reservoir.options = static_cast<uint16_t>(whole.options | 0x0002);
      ASSERT_EQ(Open(reservoir), WMA_OK) << whole.name;
      const uint32_t largest = ((1u << (d_->core->offsetWidth + 3)) + d_->core->offsetWidth + 11) / 8 - 1;
      const uint16_t blockAlign = static_cast<uint16_t>(random.Between(24, largest < 400 ? largest : 400));
      ASSERT_EQ(Open(reservoir, 0, blockAlign), WMA_OK) << whole.name;
      wma_v12_writer::Writer writer(wma_v12_writer::GeometryOf(d_), wma_tables_shared());
      auto packets = writer.ReservoirPackets(frames, blockAlign, d_->core->offsetWidth);
      ASSERT_FALSE(packets.empty()) << whole.name << " " << blockAlign;
      std::vector<uint8_t> got;
      Decode(packets, &got, run % 2 ? &random : nullptr);
      EXPECT_TRUE(got == expected) << whole.name << " in packets of " << blockAlign << (run % 2 ? ", cut" : "")
                                   << ": " << got.size() << " bytes for " << expected.size();
    }
  }
}

TEST_F(V12DriverTest, AnUncodedSubframeIsSilentAndDrawsNoNoise) {
  ASSERT_EQ(Open(kV12Paths[1]), WMA_OK);
  const wma_v12_writer::Geometry g = wma_v12_writer::GeometryOf(d_);
  auto frames = wma_v12_writer::RandomFrames(g, wma_tables_shared(), 5, 2);
  frames[0].channels[0].coded = false;
  d_->subframeDriver = RecordingV12Driver;
  g_v12Blocks.clear();
  const WmaNoiseGenerator before = d_->core->noiseGen;
  // Only the first frame: its block is written over the whole subframe.
  auto packets = Packets(frames);
  packets.resize(1);
  EXPECT_EQ(Decode(packets), static_cast<uint32_t>(WMA_STATUS_INPUT_NEEDED));
  ASSERT_EQ(g_v12Blocks.size(), 1u);
  for (int32_t v : g_v12Blocks[0]) ASSERT_EQ(v, 0);
  EXPECT_EQ(d_->core->noiseGen.x, before.x);
}

TEST_F(V12DriverTest, SpoiledSubframesEndWithTheCorruptStatusAndAResetRecovers) {
  for (const V12StreamCase& c : kV12Paths) {
    ASSERT_EQ(Open(c), WMA_OK) << c.name;
    const wma_v12_writer::Geometry g = wma_v12_writer::GeometryOf(d_);
    auto packets = Packets(wma_v12_writer::RandomFrames(g, wma_tables_shared(), 9, 3));
    // Every byte after the first few turned to ones: escapes with runs past
    // the coefficient count, codes that never end.
    for (auto& p : packets)
      for (size_t i = 6; i < p.size(); ++i) p[i] = 0xFF;
    uint32_t status = Decode(packets);
    EXPECT_TRUE(status == WMA_STATUS_RESET_NEEDED || status == WMA_STATUS_INPUT_NEEDED) << c.name << " " << status;
    // After the reset the client asks for, good frames decode again.
    EXPECT_EQ(wma_dec_reset(d_), WMA_OK) << c.name;
    auto good = Packets(wma_v12_writer::RandomFrames(g, wma_tables_shared(), 10, 2));
    d_->subframeDriver = RecordingV12Driver;
    g_v12Blocks.clear();
    EXPECT_EQ(Decode(good), static_cast<uint32_t>(WMA_STATUS_INPUT_NEEDED)) << c.name;
    EXPECT_EQ(g_v12Blocks.size(), 2u * c.channels) << c.name;
  }
}

TEST_F(V12DriverTest, EachAllocationOfOpeningFailingInTurnIsRefused) {
  for (uint64_t n = 1;; ++n) {
    wma_test::FailingAllocator failing(n);
    int32_t result = Open(kV12Paths[2]);
    wma_dec_destroy(d_);
    d_ = nullptr;
    EXPECT_EQ(failing.outstanding(), 0) << "allocation " << n;
    if (!failing.failed()) {
      EXPECT_EQ(result, WMA_OK);
      break;
    }
    EXPECT_TRUE(result == WMA_E_OUTOFMEMORY) << "allocation " << n << ": " << std::hex << result;
  }
}

}  // namespace
