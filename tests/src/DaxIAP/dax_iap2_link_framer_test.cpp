// The link's receive framing: a megabyte of garbage costs bounded memory
// and the packet after it is still found; a start of packet cut at the end
// of a read waits for the next one.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "DaxIAP2LinkFramer.h"
#include "log_capture.h"

namespace {

TEST(DaxIAP2LinkFramerTest, AMegabyteOfGarbageCostsBoundedMemory) {
  std::mt19937 random(11);
  DaxIAP2LinkFramer framer;
  uint32_t most = 0;
  std::vector<uint8_t> piece(4096);
  for (int i = 0; i < 256; ++i) {
    for (uint8_t& b : piece) {
      b = static_cast<uint8_t>(random());
      if (b == 0xFF) b = 0xFE;  // no start of packet anywhere
    }
    ASSERT_EQ(framer.Append(piece.data(), piece.size()), DAX_OK);
    DaxIAP2Packet* packet = nullptr;
    EXPECT_EQ(framer.Next(&packet, nullptr), DAXERR_MORE_DATA);
    if (framer.Buffered() > most) most = framer.Buffered();
  }
  EXPECT_LE(most, 65536u + 4096u);
  const uint8_t ack[] = {0xFF, 0x5A, 0x00, 0x09, 0x40, 0x07, 0x2A, 0x00, 0x2D};
  ASSERT_EQ(framer.Append(ack, 5), DAX_OK);
  DaxIAP2Packet* packet = nullptr;
  EXPECT_EQ(framer.Next(&packet, nullptr), DAXERR_MORE_DATA) << "a start cut at the end waits";
  ASSERT_EQ(framer.Append(ack + 5, 4), DAX_OK);
  size_t skipped = 0;
  ASSERT_EQ(framer.Next(&packet, &skipped), DAX_OK);
  EXPECT_EQ(packet->pan, 0x2A);
  packet->Release();
  EXPECT_EQ(framer.Buffered(), 0u);
}

}  // namespace
