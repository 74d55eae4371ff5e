// Packet and frame decoding on an opened version-3 decoder: packet headers,
// the spill-over across a sequence break, resynchronisation and the frame
// states, with a recording subframe driver in place of the real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "support/wma_failing_allocator.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_format.h"
#include "wma_frame.h"
#include "wma_open.h"
#include "wma_tables_synth.h"
#include "support/wma_synth_tables.h"

namespace {

// 64-byte packets: W = floor(log2 512) + 1 = 10, a 16-bit packet header.
const uint32_t kBlockAlign = 64;
const uint32_t kSpillWidth = 10;

class PacketBits {
 public:
  PacketBits& Put(uint32_t value, uint32_t n) {
    for (uint32_t i = n; i > 0; --i) bits_.push_back((value >> (i - 1)) & 1u);
    return *this;
  }
  // One packet: sequence, frame-start and discontinuity flags, spill-over,
  // then the bits given, padded with zeros to the block.
  // Versions 1/2: a frame count and a spill-over of width bits.
  PacketBits& Version2(uint32_t width) {
    countWidth_ = width;
    return *this;
  }
  std::vector<uint8_t> Packet(uint32_t sequence, uint32_t frameStart, uint32_t spill) const {
    std::vector<uint8_t> all;
    auto put = [&all](uint32_t v, uint32_t n) {
      for (uint32_t i = n; i > 0; --i) all.push_back((v >> (i - 1)) & 1u);
    };
    put(sequence, 4);
    if (countWidth_) {
      put(frameStart, 4);  // versions 1/2: frames that start in the packet
      put(spill, countWidth_);
    } else {
      put(frameStart, 1);
      put(0, 1);
      put(spill, kSpillWidth);
    }
    all.insert(all.end(), bits_.begin(), bits_.end());
    std::vector<uint8_t> bytes(kBlockAlign, 0);
    for (size_t i = 0; i < all.size() && i < kBlockAlign * 8; ++i)
      if (all[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    return bytes;
  }

 private:
  std::vector<uint8_t> bits_;
  uint32_t countWidth_ = 0;
};

// A frame of a stereo stream with one subframe per frame: no mix matrix, no
// trims, the driver's 8-bit marker, the trailer's 1 and whether another
// frame follows.
void PutFrame(PacketBits& bits, uint32_t marker, uint32_t another) {
  bits.Put(0, 1).Put(0, 1).Put(marker, 8).Put(1, 1).Put(another, 1);
}

std::vector<uint32_t> g_markers;

// Reads the marker each frame carries where the subframe would be and
// finishes the frame's only subframe.
int32_t RecordingDriver(WmaDecoder* d) {
  uint32_t marker = 0;
  int32_t result = wma_bits_get(&d->reader, 8, &marker);
  if (result < 0) return result;
  g_markers.push_back(marker);
  d->core->listedCount = 0;
  d->frameComplete = 1;
  d->driverState = 8;
  return WMA_OK;
}

class FrameLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = wma_test::InstallSynthTables(4);
    ASSERT_FALSE(path.empty());
    d_ = wma_dec_create();
    ASSERT_EQ(Open(44100, 44100), WMA_OK);
    unlink(path.c_str());
    ASSERT_EQ(d_->core->offsetWidth, kSpillWidth);
  }
  void TearDown() override { wma_dec_destroy(d_); }

  int32_t Open(uint32_t rate, uint32_t outputRate, uint16_t tag = WMA_TAG_V3, uint16_t encodeOptions = 0) {
    WmaFormat f = {};
    f.formatTag = tag;
    f.encodeOptions = encodeOptions;
    f.channels = 2;
    f.channelMask = 0x3;
    f.sampleRate = rate;
    f.bytesPerSecond = 16000;
    f.blockAlign = kBlockAlign;
    f.bitsPerSample = 16;
    WmaPcmFormat o = {};
    o.sampleRate = outputRate;
    o.channels = 2;
    o.channelMask = 0x3;
    o.validBits = 16;
    o.containerBytes = 2;
    uint32_t status = 0;
    int32_t result = wma_dec_open(d_, &f, &o, nullptr, &status);
    d_->subframeDriver = RecordingDriver;
    g_markers.clear();
    return result;
  }

  // Submits a packet and decodes until the decoder asks for the next one.
  uint32_t Feed(const std::vector<uint8_t>& packet) {
    uint32_t status = 0;
    wma_dec_submit_packet(d_, packet.data(), static_cast<int32_t>(packet.size()), 1, 0, 0, 0, &status);
    for (int guard = 0; status == WMA_STATUS_DECODING && guard < 100; ++guard) {
      uint32_t ready = 0;
      wma_dec_decode(d_, &ready, &status);
      if (status == WMA_STATUS_PCM_READY) {
        // Stands in for retrieval, which is not under test: the ready
        // window is taken and decoding goes on.
        d_->core->readyStart = d_->core->readyEnd;
        d_->status = status = WMA_STATUS_DECODING;
      }
    }
    return status;
  }

  WmaDecoder* d_ = nullptr;
};

TEST_F(FrameLoopTest, FramesOfAPacketRunThroughTheirStatesInOrder) {
  PacketBits bits;
  PutFrame(bits, 0xA1, 1);
  PutFrame(bits, 0xB2, 0);
  EXPECT_EQ(Feed(bits.Packet(0, 1, 0)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0xA1, 0xB2}));
  EXPECT_EQ(d_->core->frameCounter, 2u);
  EXPECT_EQ(d_->frameState, 0u);  // the next packet begins afresh
  EXPECT_EQ(d_->needPacket, 1u);
}

TEST_F(FrameLoopTest, AFrameReadAcrossPacketsResumesWhereTheFirstEnds) {
  // 496 payload bits: the first frame's trailer pads so that the second
  // frame's marker 0xC3 straddles the packets, two bits in the first.
  PacketBits a;
  a.Put(0, 2).Put(0x11, 8);
  for (int i = 0; i < 480; ++i) a.Put(0, 1);
  a.Put(1, 1).Put(1, 1);
  a.Put(0, 2).Put(0xC3 >> 6, 2);
  EXPECT_EQ(Feed(a.Packet(0, 1, 0)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0x11}));
  PacketBits b;
  b.Put(0xC3 & 0x3F, 6).Put(1, 1).Put(1, 1);  // the spill-over: the marker's rest, trailer, another frame
  PutFrame(b, 0xC4, 0);
  EXPECT_EQ(Feed(b.Packet(1, 1, 8)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0x11, 0xC3, 0xC4}));
}

TEST_F(FrameLoopTest, ASequenceBreakSkipsTheSpillOverAndStartsAtTheNextFrame) {
  PacketBits a;
  PutFrame(a, 0x21, 0);
  EXPECT_EQ(Feed(a.Packet(0, 1, 0)), WMA_STATUS_INPUT_NEEDED);
  // Packet 1 is lost; packet 2 begins with 13 bits that end a frame never seen.
  PacketBits b;
  b.Put(0x1FFF, 13);
  PutFrame(b, 0x5A, 0);
  EXPECT_EQ(Feed(b.Packet(2, 1, 13)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0x21, 0x5A}));
}

TEST_F(FrameLoopTest, AfterAResetPacketsWithoutAFrameStartAreDropped) {
  PacketBits cont;
  cont.Put(0xFF, 8);
  EXPECT_EQ(Feed(cont.Packet(7, 0, 400)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_TRUE(g_markers.empty());
  PacketBits b;
  b.Put(0x7, 3);
  PutFrame(b, 0x66, 0);
  EXPECT_EQ(Feed(b.Packet(8, 1, 3)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0x66}));
}

TEST_F(FrameLoopTest, ASpillOverReachingThePacketEndIsCorruptAndResynchronises) {
  PacketBits a;
  a.Put(0xFF, 8);
  EXPECT_EQ(Feed(a.Packet(0, 1, 500)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_TRUE(g_markers.empty());
  EXPECT_EQ(d_->resync, 1u);
  PacketBits b;
  PutFrame(b, 0x77, 0);
  EXPECT_EQ(Feed(b.Packet(1, 1, 0)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0x77}));
}

TEST_F(FrameLoopTest, TheInstalledDriverRefusesSubframesItCannotDecode) {
  d_->subframeDriver = wma_dec_drive_subframe_unbuilt;
  PacketBits a;
  PutFrame(a, 0x21, 0);
  EXPECT_EQ(Feed(a.Packet(0, 1, 0)), WMA_STATUS_RESET_NEEDED);
}

// The first frame of a stream of one subframe per frame makes a frame's
// samples final at the reconstruction rate; decode reports them at the
// output rate: 48 to 44.1 kHz by 160 : 147, (2048 x 147) / 160 + 1 = 1882;
// 44.1 to 22.05 kHz reconstructs at the lower rate already.
TEST_F(FrameLoopTest, ReadyCountsAreGivenAtTheOutputRate) {
  struct Case {
    uint32_t rate, outputRate;
    int32_t made;
    uint32_t reported;
  };
  const Case cases[] = {{44100, 44100, 2048, 2048}, {48000, 44100, 2048, 1882}, {44100, 22050, 1024, 1024}};
  for (const Case& c : cases) {
    ASSERT_EQ(Open(c.rate, c.outputRate), WMA_OK) << c.rate << " to " << c.outputRate;
    PacketBits bits;
    PutFrame(bits, 0x41, 1);
    PutFrame(bits, 0x42, 0);
    const std::vector<uint8_t> packet = bits.Packet(0, 1, 0);
    uint32_t status = 0;
    wma_dec_submit_packet(d_, packet.data(), static_cast<int32_t>(packet.size()), 1, 0, 0, 0, &status);
    uint32_t ready = 0;
    // The stream's first frame is the start-up drop: nothing of it is final.
    wma_dec_decode(d_, &ready, &status);
    EXPECT_EQ(ready, 0u) << c.rate << " to " << c.outputRate;
    ASSERT_EQ(status, WMA_STATUS_DECODING) << c.rate << " to " << c.outputRate;
    wma_dec_decode(d_, &ready, &status);
    EXPECT_EQ(d_->core->readyEnd - d_->core->readyStart, c.made) << c.rate << " to " << c.outputRate;
    EXPECT_EQ(status, WMA_STATUS_PCM_READY) << c.rate << " to " << c.outputRate;
    EXPECT_EQ(ready, c.reported) << c.rate << " to " << c.outputRate;
    EXPECT_EQ(d_->readyCount, c.reported) << c.rate << " to " << c.outputRate;
  }
}

// Open allocates what decoding needs: packets, frames, a break and a
// resynchronisation take no allocation.
TEST_F(FrameLoopTest, DecodingAllocatesNothing) {
  wma_test::FailingAllocator counter;
  PacketBits a;
  PutFrame(a, 0x31, 1);
  PutFrame(a, 0x32, 0);
  Feed(a.Packet(0, 1, 0));
  PacketBits b;
  b.Put(0x1F, 5);
  PutFrame(b, 0x33, 0);
  Feed(b.Packet(5, 1, 5));
  PacketBits c;
  Feed(c.Packet(6, 1, 500));
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0x31, 0x32, 0x33}));
  EXPECT_EQ(counter.attempts(), 0u);
}

// Version 2 with the bit reservoir: the header counts the frames that start
// in the packet; a packet that counts none ends the frame run at the frame
// header (4) and decode asks for the next packet.
TEST_F(FrameLoopTest, Version2HeadersCountTheFramesOfAPacket) {
  ASSERT_EQ(Open(44100, 44100, WMA_TAG_V2, 0x0002), WMA_OK);
  const uint32_t width = d_->core->offsetWidth + 3;
  PacketBits a;
  a.Version2(width);
  a.Put(0x41, 8).Put(0x42, 8);
  EXPECT_EQ(Feed(a.Packet(0, 2, 0)), WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers, (std::vector<uint32_t>{0x41, 0x42}));
  PacketBits none;
  none.Version2(width);
  uint32_t status = 0;
  const std::vector<uint8_t> packet = none.Packet(1, 0, 0);
  wma_dec_submit_packet(d_, packet.data(), static_cast<int32_t>(packet.size()), 1, 0, 0, 0, &status);
  uint32_t ready = 0;
  EXPECT_EQ(wma_dec_decode(d_, &ready, &status), WMA_S_NO_MORE_FRAMES);
  EXPECT_EQ(status, WMA_STATUS_DECODING);
  EXPECT_EQ(d_->needPacket, 1u);
  EXPECT_EQ(wma_dec_decode(d_, &ready, &status), WMA_OK);
  EXPECT_EQ(status, WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(g_markers.size(), 2u);
}

// Create, open, decode (up to the installed driver's refusal and the reset
// it asks for) and destroy, a hundred times over: nothing leaks or is used
// after its release (ASan; valgrind in docs/wma-decoder.md).
TEST_F(FrameLoopTest, HundredCyclesOfOpenDecodeAndDestroy) {
  for (int cycle = 0; cycle < 100; ++cycle) {
    wma_dec_destroy(d_);
    d_ = wma_dec_create();
    ASSERT_NE(d_, nullptr);
    ASSERT_EQ(Open(cycle % 2 ? 48000 : 44100, 44100), WMA_OK) << cycle;
    if (cycle % 3 == 0) d_->subframeDriver = wma_dec_drive_subframe_unbuilt;
    PacketBits a;
    PutFrame(a, 0x10, 1);
    PutFrame(a, 0x20, 0);
    uint32_t status = Feed(a.Packet(0, 1, 0));
    if (status == WMA_STATUS_RESET_NEEDED) {
      EXPECT_EQ(wma_dec_reset(d_), WMA_OK) << cycle;
    }
  }
}

TEST_F(FrameLoopTest, DecodingAfterTheLastPacketAsksForAReset) {
  uint32_t status = 0;
  wma_dec_submit_packet(d_, nullptr, 0, 1, 1, 0, 0, &status);
  ASSERT_EQ(status, WMA_STATUS_DECODING);
  uint32_t ready = 0;
  EXPECT_EQ(wma_dec_decode(d_, &ready, &status), WMA_OK);
  EXPECT_EQ(status, WMA_STATUS_RESET_NEEDED);
  EXPECT_EQ(ready, 0u);
}

}  // namespace
