/*
 * Checks the reading of available memory in three parts: finding the figure in meminfo text,
 * comparing it with the threshold for a new instance, and failing when the file cannot be opened.
 * The parser takes a stream, so layouts and bad values are tried without a real file.
 */
#include "hox/service/browser/instances/meminfo_reader.h"

#include <cstdint>
#include <sstream>

#include <gtest/gtest.h>

namespace {

TEST(MemInfoReaderTest, FindsMemAvailable) {
  struct Case {
    const char* name;
    const char* text;
    bool found;
    std::uint64_t kilobytes;
  };
  // The key must match in full, so MemAvailableX does not count, and lines without a unit must not
  // stop the search.
  const Case cases[] = {
      {"kernel layout",
       "MemTotal:        8000000 kB\nMemFree:          100000 kB\n"
       "MemAvailable:      52429 kB\nBuffers:            100 kB\n",
       true, 52429},
      {"after unitless lines",
       "HugePages_Total:       0\nHugePages_Free:        0\nMemAvailable: 7 kB\n", true, 7},
      {"no MemAvailable", "MemTotal: 100 kB\nMemFree: 50 kB\n", false, 0},
      {"empty file", "", false, 0},
      {"value not a number", "MemAvailable: lots kB\n", false, 0},
      {"negative value", "MemAvailable: -5 kB\n", false, 0},
      {"value too large", "MemAvailable: 99999999999999999999999 kB\n", false, 0},
      {"key only as a prefix", "MemAvailableX: 5 kB\n", false, 0},
  };
  for (const Case& c : cases) {
    std::istringstream text(c.text);
    std::uint64_t kilobytes = 0;
    EXPECT_EQ(c.found, hox::MemInfoReader::ParseAvailableKilobytes(text, &kilobytes)) << c.name;
    // The number is compared only on success; these rows promise nothing about the output after a
    // failure.
    if (c.found) {
      EXPECT_EQ(c.kilobytes, kilobytes) << c.name;
    }
  }
}

// The smallest accepted figure is 52429 kB; 52428 is still refused.
TEST(MemInfoReaderTest, GateAtItsThreshold) {
  EXPECT_FALSE(hox::MemInfoReader::IsEnoughForInstance(51200));
  EXPECT_FALSE(hox::MemInfoReader::IsEnoughForInstance(52428));
  EXPECT_TRUE(hox::MemInfoReader::IsEnoughForInstance(52429));
  EXPECT_TRUE(hox::MemInfoReader::IsEnoughForInstance(UINT64_MAX));
}

TEST(MemInfoReaderTest, UnreadableFileIsNotFound) {
  std::uint64_t kilobytes = 0;
  EXPECT_FALSE(hox::MemInfoReader::ReadAvailableKilobytes("/nonexistent/meminfo", &kilobytes));
}

}  // namespace
