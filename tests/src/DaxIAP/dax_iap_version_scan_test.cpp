// The version detector's byte scan on its own: replies in pieces, behind
// garbage, and a megabyte of garbage that must not pile up.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "DaxIAPVersionScan.h"

namespace {

typedef std::vector<uint8_t> Bytes;

TEST(VersionScanTest, FindsTheReplyWhateverComesBeforeIt) {
  // In each reply, the bytes after the start bytes sum to zero modulo 256. The echo gives 02 + 00
  // + EE + 10 = 0x100, and the rejected acknowledgement 04 + 00 + 02 + 02 + EE + 0A = 0x100. The
  // latter is therefore refused for its status, not for a damaged checksum.
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    int32_t version;
  } cases[] = {
      {"echo", {{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}}, 2},
      {"acknowledgement 4 in two pieces", {{0xFF, 0x55}, {0x04, 0x00, 0x02, 0x04, 0xEE, 0x08}}, 1},
      {"acknowledgement with status 2 is no reply", {{0x55, 0x04, 0x00, 0x02, 0x02, 0xEE, 0x0A}, {0x55, 0x02, 0x00, 0x00, 0xFE}}, 1},
      {"link packet after garbage", {{0x10, 0x20, 0xFF}, {0x5A, 0x00, 0x09, 0x40, 0x07, 0x2A, 0x00, 0x2D}}, 2},
      {"another lingo is skipped", {{0x55, 0x04, 0x0A, 0x02, 0x01, 0x02, 0xED}, {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}}, 2},
  };
  for (const Case& c : cases) {
    DaxIAPVersionScan scan;
    int32_t version = 0;
    VelmoraError rc = DAXERR_MORE_DATA;
    for (const Bytes& chunk : c.chunks) {
      // Only the last chunk may complete a reply, so every earlier Feed must have asked for more.
      // The initial value of rc lets the first chunk pass.
      ASSERT_EQ(rc, DAXERR_MORE_DATA) << c.name << ": found before the last chunk";
      rc = scan.Feed(chunk.data(), static_cast<uint32_t>(chunk.size()), 1, &version);
    }
    EXPECT_EQ(rc, DAX_OK) << c.name;
    EXPECT_EQ(version, c.version) << c.name;
  }
}

// 256 blocks of 4096 bytes make the megabyte. The generator starts from a fixed seed, so each run
// feeds the same bytes.
TEST(VersionScanTest, AMegabyteOfGarbageKeepsAtMostOnePacket) {
  DaxIAPVersionScan scan;
  Bytes garbage(4096);
  uint32_t seed = 1;
  uint32_t most = 0;
  int32_t version = 0;
  for (int block = 0; block < 256; ++block) {
    for (uint8_t& b : garbage) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
      if (b == 0x55 || b == 0xFF) b = 0x33;  // no start bytes: pure garbage
    }
    ASSERT_EQ(scan.Feed(garbage.data(), static_cast<uint32_t>(garbage.size()), 1, &version), DAXERR_MORE_DATA);
    // Taken after every block, so that a pile-up in the middle of the run counts even if it is
    // dropped later.
    most = std::max(most, scan.Pending());
  }
  EXPECT_LE(most, 1u) << "bytes that cannot start a reply are dropped";
  const Bytes echo = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
  ASSERT_EQ(scan.Feed(echo.data(), static_cast<uint32_t>(echo.size()), 1, &version), DAX_OK);
  EXPECT_EQ(version, 2);

  // A long-form header that promises 65535 bytes holds the scan, within one
  // probe's period, only until that many have come.
  DaxIAPVersionScan held;
  // The zero where a short packet has its length marks the long form, and FF FF is then the 16-bit
  // length, 65535.
  const Bytes header = {0x55, 0x00, 0xFF, 0xFF};
  ASSERT_EQ(held.Feed(header.data(), 4, 1, &version), DAXERR_MORE_DATA);
  // 70000 bytes are more than the header promises, so the false packet completes and can be judged
  // within the same probe number.
  Bytes filler(70000, 0x33);
  ASSERT_EQ(held.Feed(filler.data(), static_cast<uint32_t>(filler.size()), 1, &version), DAXERR_MORE_DATA);
  EXPECT_LE(held.Pending(), 1u) << "the promised packet did not check: dropped";
  ASSERT_EQ(held.Feed(echo.data(), static_cast<uint32_t>(echo.size()), 1, &version), DAX_OK);
}

// The third argument of Feed numbers the probe a chunk follows. An unfinished packet may hold the
// scan while that number stays the same. Once it rises, the header is given up and the bytes
// behind it are searched again, so an answer already received is not lost.
TEST(VersionScanTest, AnIncompletePacketIsAbandonedAtTheNextProbe) {
  const Bytes stray = {0x55, 0x00, 0xFF, 0xFF};  // claims 65535 bytes
  struct Feeding {
    Bytes bytes;
    uint32_t probe;
  };
  struct Case {
    const char* name;
    std::vector<Feeding> feedings;
    int32_t version;  // 0: still waiting after the last feeding
  } cases[] = {
      {"echo of the next probe", {{stray, 1}, {{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, 2}}, 2},
      {"next answer in pieces", {{stray, 1}, {{0xFF, 0x55, 0x04}, 2}, {{0x00, 0x02, 0x04, 0xEE, 0x08}, 2}}, 1},
      {"answer already behind the header", {{stray, 1}, {{0x55, 0x02, 0x00, 0x00, 0xFE}, 1}, {{0x33}, 2}}, 1},
      {"a second stray header waits for the probe after",
       {{stray, 1}, {stray, 2}, {{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, 2}},
       0},
      {"and is abandoned at that one", {{stray, 1}, {stray, 2}, {{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, 3}}, 2},
      {"the same probe keeps waiting", {{stray, 1}, {{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, 1}}, 0},
      {"a reply split across a probe still completes", {{{0xFF, 0x55, 0x02}, 1}, {{0x00, 0xEE, 0x10}, 2}}, 2},
      {"garbage after the header, then the answer",
       {{stray, 1}, {{0x01, 0x55, 0x00}, 1}, {{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10}, 2}},
       2},
  };
  for (const Case& c : cases) {
    DaxIAPVersionScan scan;
    int32_t version = 0;
    VelmoraError rc = DAXERR_MORE_DATA;
    // The scan object lives through all feedings of a case, since what it keeps from one to the
    // next is what is tested.
    for (const Feeding& f : c.feedings) {
      ASSERT_EQ(rc, DAXERR_MORE_DATA) << c.name << ": found before the last feeding";
      rc = scan.Feed(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.probe, &version);
    }
    // A case with version 0 must end still waiting, and its version output is then not looked at.
    EXPECT_EQ(rc, c.version ? DAX_OK : DAXERR_MORE_DATA) << c.name;
    if (c.version) {
      EXPECT_EQ(version, c.version) << c.name;
    }
  }
}

}  // namespace
