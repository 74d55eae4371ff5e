// Packet acceptance: the time-stamp queue with one and two stamps pending,
// and a sequence break reported to the instance.
#include <gtest/gtest.h>

#include <vector>

#include "support/wma_test_decoder.h"
#include "wma_core.h"
#include "wma_decoder.h"

namespace {

class PacketAcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wma_test::TestStream stream;
    stream.version = 2;
    ASSERT_EQ(wma_test::BuildOpenedDecoder(stream, &decoder_), WMA_OK);
    // Packets without headers: every buffer is payload.
    decoder_->core->reservoir = 0;
    wma_dec_init_bit_reader(&decoder_->reader, decoder_);
    ASSERT_EQ(wma_dec_reset(decoder_), WMA_OK);
  }
  void TearDown() override { wma_dec_destroy(decoder_); }
  int32_t Submit(int32_t timeValid, int64_t time, int32_t packetStart = 1) {
    uint32_t status = 99;
    int32_t r = wma_dec_submit_packet(decoder_, packet_.data(), static_cast<int32_t>(packet_.size()), packetStart, 0,
                                      timeValid, time, &status);
    EXPECT_EQ(status, wma_failed(r) ? WMA_STATUS_RESET_NEEDED : WMA_STATUS_DECODING);
    decoder_->status = WMA_STATUS_INPUT_NEEDED;  // as if decoding had consumed it
    return r;
  }

  WmaDecoder* decoder_ = nullptr;
  std::vector<uint8_t> packet_ = std::vector<uint8_t>(16, 0xA5);
};

TEST_F(PacketAcceptanceTest, TheTimeStampQueueWithOneAndTwoPending) {
  ASSERT_EQ(Submit(1, 1000), WMA_OK);
  EXPECT_EQ(decoder_->currentTime, 1000);
  EXPECT_EQ(decoder_->timeCount, 1);
  EXPECT_EQ(decoder_->timePending, 1u);
  // The same time again changes nothing; an untimed or mid-packet buffer neither.
  ASSERT_EQ(Submit(1, 1000), WMA_OK);
  ASSERT_EQ(Submit(0, 5000), WMA_OK);
  ASSERT_EQ(Submit(1, 5000, 0), WMA_OK);
  EXPECT_EQ(decoder_->timeCount, 1);
  EXPECT_EQ(decoder_->nextTime, WMA_TIME_NONE);
  // A second stamp while the first is pending queues behind it.
  ASSERT_EQ(Submit(1, 2000), WMA_OK);
  EXPECT_EQ(decoder_->currentTime, 1000);
  EXPECT_EQ(decoder_->nextTime, 2000);
  EXPECT_EQ(decoder_->timeCount, 2);
  // A third: the count steps down first, so two stay queued, the newest behind.
  ASSERT_EQ(Submit(1, 3000), WMA_OK);
  EXPECT_EQ(decoder_->currentTime, 1000);
  EXPECT_EQ(decoder_->nextTime, 3000);
  EXPECT_EQ(decoder_->timeCount, 2);
  EXPECT_EQ(decoder_->timePending, 1u);
}

TEST_F(PacketAcceptanceTest, AQueueThatLosesCountIsEmptied) {
  ASSERT_EQ(Submit(1, 1000), WMA_OK);
  // With the count cleared behind the queue's back (as the frame layer does
  // when it applies the stamp), a new stamp cannot make two: emptied.
  decoder_->timeCount = 0;
  ASSERT_EQ(Submit(1, 2000), WMA_OK);
  EXPECT_EQ(decoder_->timeCount, 0);
  EXPECT_EQ(decoder_->timePending, 0u);
  // The next stamp starts the queue again.
  ASSERT_EQ(Submit(1, 4000), WMA_OK);
  EXPECT_EQ(decoder_->currentTime, 4000);
  EXPECT_EQ(decoder_->timeCount, 1);
  EXPECT_EQ(decoder_->timePending, 1u);
}

}  // namespace
