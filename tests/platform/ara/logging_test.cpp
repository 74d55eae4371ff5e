// The SOME/IP logger wrapper's line format and the level gate.
#include "ara_common/logging/ara_com_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One line as the capture hook received it.
struct Captured {
  std::string ctx;
  ara::log::LogLevel level;
  std::string text;
};

// Collects what the logging backend would write. The hook and the level are global to the process,
// so each test sets the level it needs and TearDown puts both back.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ara::log::SetCaptureHook([this](const std::string& ctx, ara::log::LogLevel level, const std::string& text) {
      lines_.push_back({ctx, level, text});
    });
  }
  void TearDown() override {
    // The hook holds this fixture's pointer and has to go before the fixture does.
    ara::log::SetCaptureHook(nullptr);
    ara::log::SetLogLevel(ara::log::LogLevel::kWarn);
  }
  std::vector<Captured> lines_;
};

// A line is written when it is at least as severe as the threshold, the threshold itself included;
// kOff holds back even kFatal.
TEST_F(LoggingTest, LineFormatAndLevelGate) {
  ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", "GNSSProxySomeIpBinding");
  const std::string prefix = "[" + std::to_string(::getpid()) + ": GNSSProxySomeIpBinding]";
  EXPECT_EQ(prefix, logger.GetPrefix());
  struct Case {
    ara::log::LogLevel threshold;
    ara::log::LogLevel line;
    bool written;
  };
  const Case cases[] = {
      {ara::log::LogLevel::kWarn, ara::log::LogLevel::kError, true},
      {ara::log::LogLevel::kWarn, ara::log::LogLevel::kWarn, true},
      {ara::log::LogLevel::kWarn, ara::log::LogLevel::kDebug, false},
      {ara::log::LogLevel::kVerbose, ara::log::LogLevel::kVerbose, true},
      {ara::log::LogLevel::kOff, ara::log::LogLevel::kFatal, false},
      {ara::log::LogLevel::kFatal, ara::log::LogLevel::kFatal, true},
  };
  for (const Case& c : cases) {
    // Puts both levels in one number: the threshold times ten plus the line's level.
    SCOPED_TRACE(static_cast<int>(c.threshold) * 10 + static_cast<int>(c.line));
    lines_.clear();
    ara::log::SetLogLevel(c.threshold);
    // Tells whether the lambda ran. A line below the threshold must not even be formatted, so
    // callers pay nothing for building its text.
    bool built = false;
    logger.Log(c.line, "SubscribeEvent", 77, [&built](ara::log::LogStream& s) {
      built = true;
      s << "Event with ID " << 49168 << " already subscribed!";
    });
    EXPECT_EQ(c.written, built);
    // Asserted, not expected, because lines_[0] is read below.
    ASSERT_EQ(c.written ? 1u : 0u, lines_.size());
    if (c.written) {
      EXPECT_EQ("vcso", lines_[0].ctx);
      EXPECT_EQ(c.line, lines_[0].level);
      EXPECT_EQ(prefix + "SubscribeEvent:77: Event with ID 49168 already subscribed!", lines_[0].text);
    }
  }
}

// The width follows from the type, not the value: four digits for a uint16, so 1 gives 0001, and
// eight for a uint32, so 8 gives 00000008. Digits above 9 are upper case.
TEST_F(LoggingTest, HexIsZeroPaddedToItsWidth) {
  ara::log::SetLogLevel(ara::log::LogLevel::kError);
  ara_common::logging::AraComLogger logger("vcom", "Logger for ara::com", "Proxy");
  logger.LogError("FindService", 3, [](ara::log::LogStream& s) {
    s << "(0x" << ara_common::logging::Hex<std::uint16_t>(0x601C) << ", 0x"
      << ara_common::logging::Hex<std::uint16_t>(1) << ") 0x" << ara_common::logging::Hex<std::uint32_t>(8);
  });
  ASSERT_EQ(1u, lines_.size());
  // Searched for and not compared whole, since the line starts with a prefix that holds the
  // process id.
  EXPECT_NE(std::string::npos, lines_[0].text.find("FindService:3: (0x601C, 0x0001) 0x00000008"));
}

// The context id alone is the key: a second call with another description returns the same object.
TEST_F(LoggingTest, SameContextSameLogger) {
  EXPECT_EQ(&ara::log::CreateLogger("vcso", "a"), &ara::log::CreateLogger("vcso", "b"));
}

}  // namespace
