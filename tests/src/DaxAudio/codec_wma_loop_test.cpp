// The WMA codec class's Decode loop on a scripted decoder: every packet of a
// buffer is decoded and delivered, timestamps are converted both ways, the
// codec resynchronises on timestamps and recovers by the status word.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxClassAttributes.h"
#include "codec_wma.h"
#include "support/fake_wma_decoder.h"

namespace {

struct Delivery {
  std::vector<uint8_t> pcm;
  int64_t timestamp;
  VelmoraMediaType type;
  const void* from;  // the codec's buffer the block was delivered from
};

class RecordingCallback : public DaxAudioCodecCallback {
 public:
  VelmoraError DeliverPCM(const void* data, uint64_t bytes, const VelmoraMediaType* type, int64_t timestamp,
                          uint32_t valid) override {
    EXPECT_EQ(valid, 1u);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    deliveries.push_back({std::vector<uint8_t>(p, p + bytes), timestamp, *type, data});
    return result;
  }
  std::vector<Delivery> deliveries;
  VelmoraError result = DAX_OK;
};

// A version-2 stereo WAVE format block: 28 bytes, block align 4.
std::vector<uint8_t> StereoV2Block(uint16_t blockAlign) {
  std::vector<uint8_t> b(28, 0);
  const uint16_t tag = 0x161, channels = 2, bits = 16;
  const uint32_t rate = 44100, bytes = 16000;
  std::memcpy(&b[0], &tag, 2);
  std::memcpy(&b[2], &channels, 2);
  std::memcpy(&b[4], &rate, 4);
  std::memcpy(&b[8], &bytes, 4);
  std::memcpy(&b[12], &blockAlign, 2);
  std::memcpy(&b[14], &bits, 2);
  return b;
}

class CodecLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wma_fake::Clear();
    DaxClassAttributes attributes = {};
    attributes.iid = IDaxAudioCodec::iid;
    void* out = nullptr;
    ASSERT_EQ(DaxCreateCodecWMA(&out, attributes), DAX_OK);
    codec_ = static_cast<IDaxAudioCodec*>(out);
    std::vector<uint8_t> block = StereoV2Block(4);
    ASSERT_EQ(codec_->Initialize(&callback_, DAX_FORMAT_BLOCK_WAVE, block.data(), 28, 4), DAX_OK);
  }
  void TearDown() override {
    if (codec_) codec_->Release();
    EXPECT_EQ(wma_fake::Calls().destroyed, 1);
  }
  // Packets of 4 bytes, each starting with its script byte.
  static std::vector<uint8_t> Packets(std::vector<uint8_t> scripts) {
    std::vector<uint8_t> data;
    for (uint8_t s : scripts) data.insert(data.end(), {s, 0, 0, 0});
    return data;
  }
  VelmoraError Decode(const std::vector<uint8_t>& data, int64_t t, uint32_t valid) {
    return codec_->Decode(data.empty() ? nullptr : data.data(), data.size(), t, valid);
  }

  IDaxAudioCodec* codec_ = nullptr;
  RecordingCallback callback_;
};

TEST_F(CodecLoopTest, EveryPacketOfABufferIsSubmittedWithOneTimeAndDelivered) {
  ASSERT_EQ(Decode(Packets({3, 5, 2}), 7056000, 1), DAX_OK);
  const auto& subs = wma_fake::Calls().submissions;
  ASSERT_EQ(subs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(subs[i].time, 1000000) << "packet " << i;  // x 1000 / 7056
    EXPECT_EQ(subs[i].length, 4) << "packet " << i;
    EXPECT_EQ(subs[i].timeValid, i == 0 ? 1 : 0) << "packet " << i;
  }
  ASSERT_EQ(callback_.deliveries.size(), 3u);
  const uint8_t samples[] = {3, 5, 2};
  for (size_t i = 0; i < 3; ++i) {
    const Delivery& d = callback_.deliveries[i];
    EXPECT_EQ(d.pcm.size(), samples[i] * 4u) << "delivery " << i;
    EXPECT_EQ(d.pcm[0], samples[i]) << "delivery " << i;
    EXPECT_EQ(d.timestamp, 7056000 + 70560) << "delivery " << i;  // (t + 1 ms) x 7056 / 1000
    EXPECT_EQ(d.type.subtype, 4131u);
    EXPECT_EQ(d.type.sample_rate, 44100u);
    EXPECT_EQ(d.type.channels, 2u);
    EXPECT_EQ(d.type.channel_mask, 0x3u);
    EXPECT_EQ(d.type.block_align, 4u);
    EXPECT_EQ(d.type.bytes_per_second, 176400u);
  }
}

TEST_F(CodecLoopTest, ABlockThatGivesNoSamplesDoesNotDropTheBuffersOtherPackets) {
  ASSERT_EQ(Decode(Packets({wma_fake::kSwallow, 5, 2}), 0, 1), DAX_OK);
  EXPECT_EQ(wma_fake::Calls().submissions.size(), 3u);
  ASSERT_EQ(callback_.deliveries.size(), 2u);
  EXPECT_EQ(callback_.deliveries[0].pcm[0], 5);
  EXPECT_EQ(callback_.deliveries[1].pcm[0], 2);
}

TEST_F(CodecLoopTest, ADecoderThatClaimsPcmItDoesNotGiveIsResetAndDecodingGoesOn) {
  ASSERT_EQ(Decode(Packets({wma_fake::kStall, 6}), 0, 1), DAX_OK);
  EXPECT_EQ(wma_fake::Calls().resets, 1);
  EXPECT_EQ(wma_fake::Calls().submissions.size(), 2u);
  ASSERT_EQ(callback_.deliveries.size(), 1u);
  EXPECT_EQ(callback_.deliveries[0].pcm[0], 6);
}

TEST_F(CodecLoopTest, EveryBlockComesFromTheBufferTakenAtOpen) {
  // Blocks of growing size: a buffer grown while decoding would move (and
  // allocate per frame); the one taken at open holds a whole frame.
  ASSERT_EQ(Decode(Packets({3, 100, 200}), 7056000, 1), DAX_OK);
  ASSERT_EQ(callback_.deliveries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(callback_.deliveries[i].from, callback_.deliveries[0].from) << "delivery " << i;
    EXPECT_EQ(callback_.deliveries[i].pcm.size(), (i == 0 ? 3u : i == 1 ? 100u : 200u) * 4u) << "delivery " << i;
  }
}

TEST_F(CodecLoopTest, ResyncDropsBuffersWithoutATimestamp) {
  // Right after creation the codec waits for a timestamp.
  ASSERT_EQ(Decode(Packets({3}), 5000, 0), DAX_OK);
  EXPECT_TRUE(wma_fake::Calls().submissions.empty());
  ASSERT_EQ(Decode(Packets({3}), 7056, 1), DAX_OK);
  ASSERT_EQ(Decode(Packets({4}), 0, 0), DAX_OK);  // after the first packet, untimed buffers decode
  EXPECT_EQ(wma_fake::Calls().submissions.size(), 2u);
  EXPECT_EQ(codec_->Flush(), DAX_OK);
  ASSERT_EQ(Decode(Packets({5}), 0, 0), DAX_OK);
  EXPECT_EQ(wma_fake::Calls().submissions.size(), 2u);
  ASSERT_EQ(Decode(Packets({6}), 70560, 1), DAX_OK);
  const auto& subs = wma_fake::Calls().submissions;
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].timeValid, 1);
  EXPECT_EQ(subs[0].time, 1000);
  EXPECT_EQ(subs[1].timeValid, 0);
  EXPECT_EQ(subs[2].timeValid, 1);
  EXPECT_EQ(subs[2].time, 10000);
  EXPECT_EQ(callback_.deliveries.size(), 3u);
}

TEST_F(CodecLoopTest, StatusWordRecoveryAndFailures) {
  // A failed submission (status 0) resets the decoder and the next packet decodes.
  ASSERT_EQ(Decode(Packets({wma_fake::kCorrupt, 2}), 0, 1), DAX_OK);
  EXPECT_EQ(wma_fake::Calls().resets, 1);
  ASSERT_EQ(callback_.deliveries.size(), 1u);
  // The reset marks the next packet as timed again.
  EXPECT_EQ(wma_fake::Calls().submissions[1].timeValid, 1);
  EXPECT_EQ(Decode(Packets({wma_fake::kBadStatus}), 0, 1), DAXERR_UNEXPECTED);
  codec_->Stop();
  callback_.result = DAXERR_CORRUPT;
  EXPECT_EQ(Decode(Packets({2, 3}), 0, 1), DAXERR_CORRUPT);
  // The callback's refusal ends the call: the buffer's second packet is not taken.
  EXPECT_EQ(wma_fake::Calls().submissions.size(), 4u);
  EXPECT_EQ(callback_.deliveries.size(), 2u);
  callback_.result = DAX_OK;
  ASSERT_EQ(Decode({}, 0, 1), DAX_OK);
  EXPECT_EQ(wma_fake::Calls().submissions.size(), 4u);
  // A length that is not a whole number of packets.
  EXPECT_EQ(Decode(std::vector<uint8_t>(6, 1), 0, 1), DAXERR_CORRUPT);
}

TEST(CodecTimeTest, EngineTimeAndDecoderTimeBothWays) {
  EXPECT_EQ(DaxCodecWMA::EngineToDecoderTime(7056), 1000);
  EXPECT_EQ(DaxCodecWMA::EngineToDecoderTime(7055), 999);
  EXPECT_EQ(DaxCodecWMA::EngineToDecoderTime(-7056), -1000);
  EXPECT_EQ(DaxCodecWMA::DecoderToEngineTime(1000), 7056);
  // An hour in the engine's unit and a value near the 64-bit end do not overflow.
  EXPECT_EQ(DaxCodecWMA::EngineToDecoderTime(3600LL * 70560000), 3600LL * 10000000);
  EXPECT_EQ(DaxCodecWMA::EngineToDecoderTime(INT64_MAX), INT64_MAX / 7056 * 1000 + (INT64_MAX % 7056) * 1000 / 7056);
  EXPECT_EQ(DaxCodecWMA::DecoderToEngineTime(1000000000000LL), 7056000000000LL);
}

}  // namespace
