/*
 * Checks which log statements reach an installed handler, with what text and severity, and that a
 * gated statement leaves its operands unevaluated. The fixture installs a handler that appends
 * each line to lines_, then puts the previous handler and level back, so the process-wide logging
 * state does not leak into other tests. Each test sets the minimum level, logs, and compares a
 * copy of the captured lines.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "include/base/cef_logging.h"
#include "include/cef_base.h"

namespace {

struct Captured {
  int severity;
  std::string message;
};

// Captures every admitted line and restores the level and handler after.
class CefLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = cef::logging::GetMinLogLevel();
    // The handler captures this, so TearDown has to replace it before the fixture is destroyed.
    saved_handler_ = cef::logging::SetLogMessageHandler(
        [this](int severity, const char*, int, const std::string& message) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back({severity, message});
        });
  }
  void TearDown() override {
    cef::logging::SetLogMessageHandler(saved_handler_);
    cef::logging::SetMinLogLevel(saved_level_);
  }
  std::vector<Captured> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  int saved_level_ = 0;
  cef::logging::LogMessageHandler saved_handler_;
  std::mutex mutex_;
  std::vector<Captured> lines_;
};

int g_evaluations = 0;
int Evaluated() { return ++g_evaluations; }

TEST_F(CefLoggingTest, MinimumLevelGatesSeverities) {
  struct Case {
    int min_level;
    // Which of INFO, WARNING, ERROR, VLOG(0), VLOG(1) get through.
    bool info, warning, error, vlog0, vlog1;
  } cases[] = {
      {-1, true, true, true, true, true},
      {cef::logging::LOG_INFO, true, true, true, true, false},
      {cef::logging::LOG_WARNING, false, true, true, false, false},
      {cef::logging::LOG_ERROR, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    cef::logging::SetMinLogLevel(c.min_level);
    // Lines pile up over the cases, so each case compares those past the count taken here.
    size_t before = Lines().size();
    LOG(INFO) << "info";
    LOG(WARNING) << "warning";
    LOG(ERROR) << "error";
    VLOG(0) << "vlog0";
    // VLOG(n) counts as severity -n: a minimum of LOG_INFO, which is 0, lets VLOG(0) through but
    // not VLOG(1) at -1, while a minimum of -1 admits both.
    VLOG(1) << "vlog1";
    std::vector<std::string> got;
    for (size_t i = before; i < Lines().size(); ++i) got.push_back(Lines()[i].message);
    std::vector<std::string> expected;
    if (c.info) expected.push_back("info");
    if (c.warning) expected.push_back("warning");
    if (c.error) expected.push_back("error");
    if (c.vlog0) expected.push_back("vlog0");
    if (c.vlog1) expected.push_back("vlog1");
    EXPECT_EQ(got, expected) << "min level " << c.min_level;
  }
}

TEST_F(CefLoggingTest, HandlerSeesTextAndSeverity) {
  cef::logging::SetMinLogLevel(cef::logging::LOG_INFO);
  LOG(ERROR) << " [" << 12 << "|" << 34 << "] HoxClient::Subscribe " << CefString("/x\xc3\xa9");
  VLOG(0) << "verbose";
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, cef::logging::LOG_ERROR);
  EXPECT_EQ(lines[0].message, " [12|34] HoxClient::Subscribe /x\xc3\xa9");
  EXPECT_EQ(lines[1].severity, 0);
  EXPECT_EQ(lines[1].message, "verbose");
}

TEST_F(CefLoggingTest, GatedStatementDoesNotEvaluateItsOperands) {
  cef::logging::SetMinLogLevel(cef::logging::LOG_ERROR);
  g_evaluations = 0;
  LOG(INFO) << Evaluated();
  VLOG(1) << Evaluated();
  EXPECT_EQ(g_evaluations, 0);
  // The admitted statement evaluates its operand once, which shows that the 0 above came from the
  // gating and not from a dead counter.
  LOG(ERROR) << Evaluated();
  EXPECT_EQ(g_evaluations, 1);
  EXPECT_TRUE(LOG_IS_ON(ERROR));
  EXPECT_FALSE(LOG_IS_ON(WARNING));
}

}  // namespace
