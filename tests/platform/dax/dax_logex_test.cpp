/*
 * Checks the engine's log front end from threshold to finished text. Lines that pass a threshold
 * reach Capture, which appends them to the one list behind lines(), and the tests read that list
 * back. The fixture empties the list and installs the hook before each of its tests, then removes
 * the hook and puts the default threshold back to warning. The formatting tests need neither hook
 * nor logger: they hand a format and its arguments directly to FormatV.
 */
#include "DaxLogEx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const DaxLogEx::Description kDevice = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Description kLink = {"Velmora/iAP/iAP1/link", "DaxIAP1Link", 0};
const DaxLogEx::Description kMtp = {"Velmora/mtp/DaxMTPLink", "DaxMTPLink", 0};

struct Line {
  int32_t level;
  std::string category;
  std::string text;
};

std::vector<Line>& lines() {
  static std::vector<Line> l;
  return l;
}

// Level, category and text are copied into the list, so the records stay readable after the
// logger's own buffers are gone.
void Capture(void*, int32_t level, const char* category, const char* text) {
  lines().push_back({level, category, text});
}

// Results past 255 characters would be cut by this buffer, so tests of long text don't go through
// here.
std::string Format(const char* fmt, ...) {
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  DaxLogEx::FormatV(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

class DaxLogExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    DaxLogEx::SetCaptureHook(Capture, nullptr);
  }
  void TearDown() override {
    DaxLogEx::SetCaptureHook(nullptr, nullptr);
    // Only the empty prefix is set back here; a test that depends on a longer prefix sets that
    // threshold itself.
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_WARNING);
  }
};

int g_evaluations = 0;
// Used as a log argument: the counter moves only when the argument is really evaluated.
const char* Counted(const char* text) {
  ++g_evaluations;
  return text;
}

TEST_F(DaxLogExTest, ThresholdGatesFormattingPerCategory) {
  static DaxLogEx::Logger device(kDevice);
  static DaxLogEx::Logger link(kLink);
  static DaxLogEx::Logger mtp(kMtp);
  // The longest matching prefix decides. The link matches all three and gets ERROR, the device
  // matches the first two and gets DEBUG, and the mtp logger matches just the default, WARNING.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_WARNING);
  DaxLogEx::SetThreshold("Velmora/iAP", DaxLogEx::LEVEL_DEBUG);
  DaxLogEx::SetThreshold("Velmora/iAP/iAP1", DaxLogEx::LEVEL_ERROR);

  struct Case {
    const char* name;
    DaxLogEx::Logger* logger;
    int32_t level;
    bool written;
  };
  const Case kCases[] = {
      {"device trace below debug", &device, DaxLogEx::LEVEL_TRACE, false},
      {"device debug", &device, DaxLogEx::LEVEL_DEBUG, true},
      {"device fatal", &device, DaxLogEx::LEVEL_FATAL, true},
      {"link warning below its error threshold", &link, DaxLogEx::LEVEL_WARNING, false},
      {"link error", &link, DaxLogEx::LEVEL_ERROR, true},
      {"mtp info below the default", &mtp, DaxLogEx::LEVEL_INFO, false},
      {"mtp warning", &mtp, DaxLogEx::LEVEL_WARNING, true},
      {"finest below everything", &device, DaxLogEx::LEVEL_FINEST, false},
  };
  for (const Case& c : kCases) {
    lines().clear();
    g_evaluations = 0;
    // DAXLOG has to be a macro for this to hold: a plain function call would run Counted before
    // the level could be looked at.
    DAXLOG(*c.logger, c.level, "[0x%p]->%s", static_cast<void*>(nullptr), Counted("Open()"));
    EXPECT_EQ(lines().size(), c.written ? 1u : 0u) << c.name;
    EXPECT_EQ(g_evaluations, c.written ? 1 : 0) << c.name << ": arguments evaluated for a filtered level";
    EXPECT_EQ(c.logger->Admits(c.level), c.written) << c.name;
  }

  // A logger already in use follows a later change at once.
  DaxLogEx::SetThreshold("Velmora/mtp", DaxLogEx::LEVEL_TRACE);
  // The new prefix overrides the default for mtp alone; the device still follows Velmora/iAP at
  // DEBUG.
  EXPECT_TRUE(mtp.Admits(DaxLogEx::LEVEL_TRACE));
  EXPECT_FALSE(device.Admits(DaxLogEx::LEVEL_TRACE));
}

TEST_F(DaxLogExTest, LineCarriesCategoryLevelSourceAndFunction) {
  static DaxLogEx::Logger device(kDevice);
  DaxLogEx::SetThreshold("Velmora/iAP/device", DaxLogEx::LEVEL_TRACE);
  // Line number and path are passed by hand, which keeps the expected text fixed when this test
  // moves. The path is cut to its last component, %p writes bare hex digits after the literal 0x,
  // and %e takes an error code here, not a double.
  DaxLogEx::Message(device, DaxLogEx::LEVEL_ERROR, 123, "/src/DaxIAP/src/DaxIAPDevice.cpp", "Create",
                    "[0x%p]->Create() returned %e", reinterpret_cast<void*>(0xabc0), 12);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].level, DaxLogEx::LEVEL_ERROR);
  EXPECT_EQ(lines()[0].category, "Velmora/iAP/device");
  EXPECT_EQ(lines()[0].text,
            "[Velmora/iAP/device] error DaxIAPDevice.cpp:123 Create: [0xabc0]->Create() returned 12 (out of memory)");
}

TEST(DaxLogExFormatTest, ErrorCodes) {
  struct Case {
    VelmoraError error;
    const char* text;
  };
  // A known code is followed by its name in brackets; 164 and -5 have none and print as the bare
  // number.
  const Case kCases[] = {
      {0, "0 (ok)"},
      {11, "11 (invalid argument)"},
      {12, "12 (out of memory)"},
      {23, "23 (not for this factory)"},
      {25, "25 (wrong type)"},
      {40, "40 (changed)"},
      {118, "118 (not found)"},
      {164, "164"},
      {-5, "-5"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Format("Create returned %e", c.error), std::string("Create returned ") + c.text);
}

TEST(DaxLogExFormatTest, OtherConversions) {
  EXPECT_EQ(Format("%d|%5u|%-3x|%08X|%lld|%zu", -1, 7u, 10u, 0xBEEFu, -5ll, size_t{9}), "-1|    7|a  |0000BEEF|-5|9");
  EXPECT_EQ(Format("%s|%.2s|%10s|%s", "abc", "xyz", "r", static_cast<const char*>(nullptr)), "abc|xy|         r|(null)");
  // Each star takes an int from the arguments before the value: width 4 for the 3, precision 1 for
  // 2.25. That value is exact in binary, so the tie rounds to the even digit and gives 2.2.
  EXPECT_EQ(Format("%*d|%.*f|%c|%%", 4, 3, 1, 2.25, 'q'), "   3|2.2|q|%");
  EXPECT_EQ(Format("[0x%p]", reinterpret_cast<void*>(0x1f)), "[0x1f]");
  EXPECT_EQ(Format("%T", int64_t{0}), "00:00:00.000");
  // 3723004 ms is 1 h (3600000), 2 min (120000), 3 s (3000) and 4 ms.
  EXPECT_EQ(Format("%T", int64_t{DAX_TIME_UNITS_PER_MS} * 3723004), "01:02:03.004");
  EXPECT_EQ(Format("%T", -int64_t{DAX_TIME_UNITS_PER_MS} * 1500), "-00:00:01.500");
  int sink = 0;
  EXPECT_EQ(Format("a%nb", &sink), "ab");
  EXPECT_EQ(sink, 0) << "%n must never write";
  // A lone percent sign at the end and an unknown conversion are both copied as they stand.
  EXPECT_EQ(Format("tail %"), "tail %");
  EXPECT_EQ(Format("%y"), "%y");
}

TEST(DaxLogExFormatTest, TruncatesButReportsTheFullLength) {
  char small[8];
  std::string long_text(100, 'x');
  auto format = [&](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = DaxLogEx::FormatV(small, sizeof small, fmt, args);
    va_end(args);
    return n;
  };
  // As with snprintf, the return value is the length the full text needs, while the buffer of 8
  // keeps 7 characters and the terminator. A caller can tell from it that the text was cut and how
  // much room to provide.
  EXPECT_EQ(format("%s", long_text.c_str()), 100);
  EXPECT_STREQ(small, "xxxxxxx");
}

TEST_F(DaxLogExTest, LongMessagesAreWrittenWhole) {
  static DaxLogEx::Logger mtp(kMtp);
  std::string long_text(5000, 'y');
  DaxLogEx::Message(mtp, DaxLogEx::LEVEL_FATAL, 1, "a.cpp", "f", "%s|end", long_text.c_str());
  ASSERT_EQ(lines().size(), 1u);
  // The marker after the 5000 characters shows that the tail arrived too, not just the start.
  EXPECT_NE(lines()[0].text.find(long_text + "|end"), std::string::npos);
}

}  // namespace
