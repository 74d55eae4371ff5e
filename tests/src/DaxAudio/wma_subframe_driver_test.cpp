// The standard driver's services: the subframe-size lists and the channel
// step restart.
#include <gtest/gtest.h>

#include <cstdint>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_memory.h"
#include "wma_result.h"
#include "wma_subframe_driver.h"

namespace {

// A decoder with two listed channels whose size lists hold the given sizes
// (the current one last) in a frame of 2048.
class SizeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = wma_dec_create();
    d_->core = WmaCore_create();
    WmaCore* core = d_->core;
    core->version = 3;
    core->frameSize = 2048;
    core->subframeSizes = 8;
    core->channelCount = core->allocChannels = 2;
    d_->channels = static_cast<WmaChannel*>(wma_mem_zalloc_array(2, sizeof(WmaChannel)));
    // The core and the decoder point at one channel array, so records reached through either are
    // the same.
    core->channelRecords = d_->channels;
    core->listedChannels = static_cast<int16_t*>(wma_mem_zalloc_array(2, sizeof(int16_t)));
    core->listedCount = 2;
    for (int16_t c = 0; c < 2; ++c) {
      core->listedChannels[c] = c;
      d_->channels[c].subframeSizes = static_cast<uint16_t*>(wma_mem_zalloc_array(10, sizeof(uint16_t)));
    }
  }
  void TearDown() override { wma_dec_destroy(d_); }

  // Entry 0 holds the count and the sizes follow from entry 1; the index is left on the last size.
  // {1024, 512, 256} becomes 3, 1024, 512, 256 with subframeIndex 2.
  void Fill(int c, std::initializer_list<uint16_t> sizes) {
    uint16_t* list = d_->channels[c].subframeSizes;
    uint16_t n = 0;
    for (uint16_t s : sizes) list[1 + n++] = s;
    list[0] = n;
    d_->channels[c].subframeIndex = static_cast<int16_t>(n - 1);
  }

  WmaDecoder* d_ = nullptr;
};

TEST_F(SizeListTest, TheFramesEndAndARunPastItAreFoundAsTheySizesAdd) {
  struct Case {
    const char* name;
    std::initializer_list<uint16_t> sizes;  // covered, then the current size
    int32_t next;
    int32_t result;
    uint32_t complete;
    uint16_t count;  // list count afterwards
  };
  // The sizes are summed against the frame of 2048: 1024 + 512 + 512 fills it, 1792 + 512 = 2304
  // runs past it, and 1792 + 256 fits exactly but leaves frameComplete 0, as the appended subframe
  // is still to come.
  const Case cases[] = {
      {"1536 covered, current 512: complete, the new size not checked", {1024, 512, 512}, 2048, WMA_OK, 1, 3},
      {"1536 covered, current 256: 512 more runs past the end", {1024, 512, 256}, 512, WMA_E_CORRUPT, 0, 3},
      {"1536 covered, current 256: 256 more is appended", {1024, 512, 256}, 256, WMA_OK, 0, 4},
      {"size 0 only marks the frame complete", {1024}, 0, WMA_OK, 1, 1},
  };
  for (const Case& c : cases) {
    Fill(0, c.sizes);
    Fill(1, c.sizes);
    // Cleared for each case, as the decoder is shared and the first case leaves it at 1.
    d_->frameComplete = 0;
    EXPECT_EQ(wma_dec_append_subframe_size(d_, c.next), c.result) << c.name;
    EXPECT_EQ(d_->frameComplete, c.complete) << c.name;
    EXPECT_EQ(d_->channels[0].subframeSizes[0], c.count) << c.name;
    // This covers the first case too: 2048 is stored in entry 4 although the count stays 3.
    if (c.result == WMA_OK && c.next != 0) {
      EXPECT_EQ(d_->channels[0].subframeSizes[c.sizes.size() + 1], c.next) << c.name;
    }
  }
}

int g_hookCalls = 0;
void CountingHook(WmaDecoder*, void*) { ++g_hookCalls; }

TEST_F(SizeListTest, TheChannelStepRestartsByVersionAndCallsTheHookForVersion3) {
  d_->subframeHook = CountingHook;
  g_hookCalls = 0;
  // 9 differs from both expected restart values, 4 and 0, so a call that left the step alone would
  // show.
  d_->channelStep = 9;
  wma_dec_restart_channel_step(d_, nullptr);
  EXPECT_EQ(d_->channelStep, 4u);
  EXPECT_EQ(g_hookCalls, 1);
  d_->core->version = 2;
  wma_dec_restart_channel_step(d_, nullptr);
  EXPECT_EQ(d_->channelStep, 0u);
  EXPECT_EQ(g_hookCalls, 1);
}

}  // namespace
