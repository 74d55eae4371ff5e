// The decoder instance: initial values, the status protocol in every wrong
// state, reset, and creation and destruction with every allocation failing
// in turn.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/wma_failing_allocator.h"
#include "support/wma_test_decoder.h"
#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"

namespace {

using wma_test::BuildOpenedDecoder;
using wma_test::FailingAllocator;
using wma_test::TestStream;

// Each test gets its own decoder, already opened on the default test stream, and may write its
// fields directly to put it in a state that would take many packets to reach.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(BuildOpenedDecoder(TestStream{}, &decoder_), WMA_OK); }
  void TearDown() override { wma_dec_destroy(decoder_); }

  // The record and the core as bytes, status word aside.
  struct Snapshot {
    std::vector<uint8_t> decoder;
    std::vector<uint8_t> core;
  };
  // Copies the raw bytes of both structs, so pointer fields are compared as addresses and the
  // buffers behind them are not covered. It needs an opened decoder, since it reads through core.
  Snapshot Take() const {
    Snapshot s;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(decoder_);
    s.decoder.assign(d, d + sizeof(WmaDecoder));
    // The status word is zeroed in the copy because a refused decode does change it, to
    // WMA_STATUS_RESET_NEEDED; left in, it would make the before and after copies differ.
    std::memset(s.decoder.data() + offsetof(WmaDecoder, status), 0, sizeof(decoder_->status));
    const uint8_t* c = reinterpret_cast<const uint8_t*>(decoder_->core);
    s.core.assign(c, c + sizeof(WmaCore));
    return s;
  }

  // Starts null so that TearDown, which also runs after a failed SetUp, has a value that
  // wma_dec_destroy accepts.
  WmaDecoder* decoder_ = nullptr;
};

// Creation alone allocates no core, so the instance reports that a reset is needed until it is
// opened. Destroying it in that state, or destroying null, must work too.
TEST(DecoderCreateTest, AFreshInstanceHasItsInitialValues) {
  WmaDecoder* decoder = wma_dec_create();
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->frameComplete, 1u);
  EXPECT_EQ(decoder->needPacket, 1u);
  EXPECT_EQ(decoder->resync, 1u);
  EXPECT_EQ(decoder->framePhase, 2u);
  EXPECT_EQ(decoder->resyncFrames, 2u);
  EXPECT_EQ(decoder->status, WMA_STATUS_RESET_NEEDED);
  EXPECT_EQ(decoder->core, nullptr);
  wma_dec_destroy(decoder);
  wma_dec_destroy(nullptr);
}

// Both calls return WMA_OK although nothing is reset, so a caller has to look at the status to
// learn whether the instance can take input.
TEST(DecoderCreateTest, ResetOfNothingDoesNothing) {
  EXPECT_EQ(wma_dec_reset(nullptr), WMA_OK);
  WmaDecoder* decoder = wma_dec_create();
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(wma_dec_reset(decoder), WMA_OK);
  EXPECT_EQ(decoder->status, WMA_STATUS_RESET_NEEDED) << "no core: nothing happens";
  wma_dec_destroy(decoder);
}

TEST_F(DecoderTest, EveryOperationOutOfOrderIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    uint32_t status;
    bool decode;  // else retrieval
  };
  // Decode is accepted only in WMA_STATUS_DECODING and retrieval only in WMA_STATUS_PCM_READY;
  // each operation is paired here with the three other states.
  const Case cases[] = {
      {"decode while a reset is needed", WMA_STATUS_RESET_NEEDED, true},
      {"decode while input is needed", WMA_STATUS_INPUT_NEEDED, true},
      {"decode while PCM is ready", WMA_STATUS_PCM_READY, true},
      {"retrieval while a reset is needed", WMA_STATUS_RESET_NEEDED, false},
      {"retrieval while input is needed", WMA_STATUS_INPUT_NEEDED, false},
      {"retrieval while decoding", WMA_STATUS_DECODING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is forced before the snapshot is taken, so the comparison covers only what the
    // refused call does.
    decoder_->status = c.status;
    const Snapshot before = Take();
    // 0xFF and 0xAB are markers: the status must be overwritten even on refusal, while the count
    // must still read 0xAB afterwards.
    uint32_t status = 0xFF;
    uint32_t count = 0xAB;
    int32_t result;
    if (c.decode) {
      result = wma_dec_decode(decoder_, &count, &status);
      // Decode out of order leaves the instance asking for a reset.
      EXPECT_EQ(status, WMA_STATUS_RESET_NEEDED);
    } else {
      // A real buffer with its true size is passed, so that the refusal comes from the state and
      // not from a missing argument.
      uint8_t buffer[16];
      result = wma_dec_get_pcm(decoder_, 4, &count, buffer, sizeof(buffer), nullptr, nullptr, &status, nullptr);
      EXPECT_EQ(status, c.status) << "retrieval keeps the status";
    }
    EXPECT_EQ(result, WMA_E_OUT_OF_ORDER);
    EXPECT_EQ(count, 0xABu);
    const Snapshot after = Take();
    EXPECT_TRUE(before.decoder == after.decoder) << "the record changed";
    EXPECT_TRUE(before.core == after.core) << "the core changed";
  }
}

TEST_F(DecoderTest, MissingArgumentsAreInvalid) {
  uint32_t status = 0xFF;
  uint32_t count;
  EXPECT_EQ(wma_dec_submit_packet(nullptr, nullptr, 0, 1, 0, 0, 0, &status), WMA_E_INVALIDARG);
  EXPECT_EQ(status, 0xFFu) << "a null instance writes no status";
  EXPECT_EQ(wma_dec_submit_packet(decoder_, nullptr, 0, 1, 0, 0, 0, nullptr), WMA_E_INVALIDARG);
  // Null data is invalid only together with a length: 4 bytes at null are refused here, while 0
  // bytes at null are accepted as the end of the stream in the next test.
  EXPECT_EQ(wma_dec_submit_packet(decoder_, nullptr, 4, 1, 0, 0, 0, &status), WMA_E_INVALIDARG);
  EXPECT_EQ(status, WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(wma_dec_decode(nullptr, &count, &status), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_dec_get_pcm(nullptr, 0, &count, nullptr, 0, nullptr, nullptr, &status, nullptr), WMA_E_INVALIDARG);
  // The state is set to the one retrieval accepts, otherwise the call would be refused as out of
  // order before the null buffer counted. The status stays, so the caller can retry with a buffer.
  decoder_->status = WMA_STATUS_PCM_READY;
  EXPECT_EQ(wma_dec_get_pcm(decoder_, 4, &count, nullptr, 0, nullptr, nullptr, &status, nullptr), WMA_E_INVALIDARG);
  EXPECT_EQ(status, WMA_STATUS_PCM_READY);
  // Decode differs from retrieval: a missing count pointer costs the caller the stream position,
  // as the instance then asks for a reset.
  decoder_->status = WMA_STATUS_DECODING;
  EXPECT_EQ(wma_dec_decode(decoder_, nullptr, &status), WMA_E_INVALIDARG);
  EXPECT_EQ(status, WMA_STATUS_RESET_NEEDED);
}

TEST_F(DecoderTest, ASubmittedPacketAsksForDecoding) {
  const uint8_t packet[8] = {0x10, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  uint32_t status = 0;
  EXPECT_EQ(wma_dec_submit_packet(decoder_, packet, sizeof(packet), 1, 0, 1, 1000, &status), WMA_OK);
  EXPECT_EQ(status, WMA_STATUS_DECODING);
  EXPECT_EQ(decoder_->currentTime, 1000);
  EXPECT_EQ(decoder_->timeCount, 1);
  EXPECT_EQ(decoder_->timePending, 1u);
  // A zero-length submit with null data is accepted and ends the stream.
  decoder_->status = WMA_STATUS_INPUT_NEEDED;
  EXPECT_EQ(wma_dec_submit_packet(decoder_, nullptr, 0, 1, 0, 0, 0, &status), WMA_OK);
  EXPECT_EQ(status, WMA_STATUS_DECODING);
  EXPECT_EQ(wma_bits_at_end(&decoder_->reader), 1);
}

// The top four bits of the first byte carry the packet's sequence number, so 0x30 followed by 0x50
// goes from 3 to 5 and leaves out 4.
TEST_F(DecoderTest, ASequenceBreakMarksTheCore) {
  const uint8_t first[4] = {0x30, 0x00, 0x00, 0x00};
  const uint8_t jump[4] = {0x50, 0x00, 0x00, 0x00};
  uint32_t status;
  ASSERT_EQ(wma_dec_submit_packet(decoder_, first, 4, 1, 0, 0, 0, &status), WMA_OK);
  // Cleared by hand so that the final check proves the break itself set it again.
  decoder_->needPacket = 0;
  EXPECT_EQ(wma_dec_submit_packet(decoder_, jump, 4, 1, 0, 0, 0, &status), WMA_S_DISCONTINUITY);
  EXPECT_EQ(status, WMA_STATUS_DECODING) << "a break is a status, not a failure";
  EXPECT_EQ(decoder_->core->state, 6u);
  EXPECT_EQ(decoder_->needPacket, 1u);
}

// Every field written first gets a value different from its reset value, so a field that reset
// forgets shows up as a failure.
TEST_F(DecoderTest, ResetRestoresTheStreamState) {
  WmaCore* core = decoder_->core;
  decoder_->timeCount = 2;
  decoder_->resyncFrames = 0;
  decoder_->resync = 0;
  decoder_->frameState = 7;
  decoder_->timePending = decoder_->timeApplied = 1;
  decoder_->currentTime = decoder_->nextTime = 5;
  decoder_->outputPosition = 99;
  decoder_->reader.prevSequence = 4;
  decoder_->reader.endOfStream = 1;
  decoder_->reader.packetHeader = decoder_->reader.pendingHeader = 0x12345678;
  decoder_->reader.cacheBits = 9;
  decoder_->matrixGain = 0.5f;
  decoder_->needPacket = 0;
  decoder_->streamEnded = 1;
  // The decoder and the core each hold this flag, and reset has to clear both.
  decoder_->sideActive = core->sideActive = 1;
  core->readyStart = core->readyEnd = 17;
  core->state = 7;
  core->quantStep = 20;
  core->frameCounter = 12;
  decoder_->channels[1].prevSize = decoder_->channels[1].curSize = 3;
  decoder_->channels[1].subframeIndex = 4;

  ASSERT_EQ(wma_dec_reset(decoder_), WMA_OK);
  EXPECT_EQ(decoder_->status, WMA_STATUS_INPUT_NEEDED);
  EXPECT_EQ(decoder_->timeCount, 0);
  EXPECT_EQ(decoder_->resyncFrames, 2u);
  EXPECT_EQ(decoder_->resync, 1u);
  EXPECT_EQ(decoder_->frameState, 0u);
  EXPECT_EQ(decoder_->timePending, 0u);
  EXPECT_EQ(decoder_->timeApplied, 0u);
  EXPECT_EQ(decoder_->currentTime, WMA_TIME_NONE);
  EXPECT_EQ(decoder_->nextTime, WMA_TIME_NONE);
  EXPECT_EQ(decoder_->outputPosition, 0);
  EXPECT_EQ(decoder_->reader.prevSequence, -2);
  EXPECT_EQ(decoder_->reader.firstPacket, 1u);
  EXPECT_EQ(decoder_->reader.endOfStream, 0u);
  EXPECT_EQ(decoder_->reader.packetHeader, 0u);
  EXPECT_EQ(decoder_->reader.pendingHeader, 0u);
  EXPECT_EQ(decoder_->reader.cacheBits, 0u);
  EXPECT_EQ(decoder_->matrixGain, 1.0f);
  EXPECT_EQ(decoder_->needPacket, 1u);
  EXPECT_EQ(decoder_->streamEnded, 0u);
  EXPECT_EQ(decoder_->sideActive, 0u);
  EXPECT_EQ(core->sideActive, 0u);
  EXPECT_EQ(core->readyStart, 0);
  EXPECT_EQ(core->readyEnd, 0);
  EXPECT_EQ(core->state, 3u);
  EXPECT_EQ(core->quantStep, 64);
  EXPECT_EQ(core->frameCounter, 0u);
  EXPECT_EQ(core->resetMarks[0], 1u);
  EXPECT_EQ(core->resetMarks[1], 1u);
  // The loop runs over the allocated channels, although only channel 1 was altered above; each one
  // must return to a 1024 size and subframe index 0.
  for (uint32_t c = 0; c < core->allocChannels; ++c) {
    EXPECT_EQ(decoder_->channels[c].prevSize, 1024);
    EXPECT_EQ(decoder_->channels[c].curSize, 1024);
    EXPECT_EQ(decoder_->channels[c].subframeSizes[1], 2048);
    EXPECT_EQ(decoder_->channels[c].subframeIndex, 0);
  }
  // The next packet is taken without a continuity check.
  const uint8_t packet[4] = {0x90, 0, 0, 0};
  uint32_t status;
  EXPECT_EQ(wma_dec_submit_packet(decoder_, packet, 4, 1, 0, 0, 0, &status), WMA_OK);
}

// A first build without failures counts the allocations, then further builds fail one of them
// each. Success means the error is reported and destruction returns every block.
TEST(DecoderMemoryTest, EveryAllocationFailingInTurnIsReportedAndLeavesNothing) {
  uint64_t total;
  {
    // The inner scope ends this allocator's life before the failing ones are created.
    FailingAllocator counting;
    WmaDecoder* decoder;
    ASSERT_EQ(BuildOpenedDecoder(TestStream{}, &decoder), WMA_OK);
    total = counting.attempts();
    wma_dec_destroy(decoder);
    ASSERT_EQ(counting.outstanding(), 0);
  }
  // Guards against a vacuous run: if the allocator did not see the decoder's allocations, the loop
  // below would prove little.
  ASSERT_GT(total, 40u);
  for (uint64_t cycle = 0; cycle < 1000; ++cycle) {
    // Runs from 1 to total + 1 and starts over. With a total of 50, cycle 0 fails the first
    // allocation, cycle 49 the last, cycle 50 gives 51 and fails none, and cycle 51 is back at 1.
    const uint64_t failAt = cycle % (total + 1) + 1;
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total) + " fails");
    FailingAllocator allocator(failAt);
    WmaDecoder* decoder = nullptr;
    int32_t result = BuildOpenedDecoder(TestStream{}, &decoder);
    if (failAt <= total) {
      EXPECT_TRUE(allocator.failed());
      EXPECT_EQ(result, WMA_E_OUTOFMEMORY);
      // Only a failure of the first allocation leaves no instance. After any later one the caller
      // still receives a partly built decoder and has to destroy it.
      EXPECT_EQ(decoder == nullptr, failAt == 1);
    } else {
      EXPECT_EQ(result, WMA_OK);
    }
    // A half-built instance is released like a whole one.
    wma_dec_destroy(decoder);
    EXPECT_EQ(allocator.outstanding(), 0);
  }
}

}  // namespace
