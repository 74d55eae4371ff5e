/*
 * Checks how log calls are filtered, formatted and handed on. The fixture installs a sink that
 * copies delivered messages into a vector, so tests can look at level, categories and text
 * directly. Two tests work without the fixture: one captures stderr to check the printed line, the
 * other installs a second kind of sink that also receives file, line and function. Threshold and
 * sinks are shared by the whole program, so the fixture puts the old threshold back and removes
 * its sink after each test.
 */
#include <zunder/qd_log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
  int level;
  int category;
  int subcategory;
  std::string text;
};

// context is the vector given to qd_log_set_sink; the text is copied into it and the unnamed
// string argument is ignored.
void Capture(void* context, int level, int category, int subcategory, const char*, const char* text) {
  static_cast<std::vector<Captured>*>(context)->push_back({level, category, subcategory, text});
}

class QdLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_threshold_ = qd_log_threshold();
    qd_log_set_sink(&Capture, &lines_);
  }
  void TearDown() override {
    qd_log_set_sink(nullptr, nullptr);
    qd_log_set_threshold(saved_threshold_);
  }
  std::vector<Captured> lines_;
  int saved_threshold_ = 0;
};

TEST_F(QdLogTest, FormatsAndGatesByThreshold) {
  // The threshold is inclusive: 64 is dropped while 128 and 160 pass, which leaves two lines.
  qd_log_set_threshold(128);
  qd_log_print(__FILE__, "Fn", __LINE__, 64, 0xA00, 0x300, "detail %d", 1);
  qd_log_print(__FILE__, "Fn", __LINE__, 128, 0xA00, 0x300, "uri:%s %s", "/browser/instances/1", "LOADING");
  qd_log_print(__FILE__, "Fn", __LINE__, 160, 0x800, 0, "%s", "[SOMEIP] failed");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, "uri:/browser/instances/1 LOADING");
  EXPECT_EQ(lines_[0].category, 0xA00);
  EXPECT_EQ(lines_[0].subcategory, 0x300);
  EXPECT_EQ(lines_[1].level, 160);
  EXPECT_EQ(lines_[1].text, "[SOMEIP] failed");

  qd_log_set_threshold(32);
  qd_log_print(__FILE__, "Fn", __LINE__, 32, 0, 0, "sample");
  ASSERT_EQ(lines_.size(), 3u);
}

TEST_F(QdLogTest, LongTextIsNotCut) {
  qd_log_set_threshold(0);
  // 5000 characters would show any smaller fixed buffer between the format call and the sink.
  std::string long_text(5000, 'x');
  qd_log_print(__FILE__, "Fn", __LINE__, 128, 0, 0, "%s", long_text.c_str());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, long_text);
}

TEST(QdLogStderr, WritesOneLineWithLocation) {
  qd_log_set_threshold(128);
  ::testing::internal::CaptureStderr();
  qd_log_print("/src/some/file.cpp", "Func", 42, 128, 0xA00, 0x300, "hello %s", "world");
  std::string out = ::testing::internal::GetCapturedStderr();
  // The category and subcategory are printed in hex without a prefix, and the path is reduced to
  // its last part.
  EXPECT_NE(out.find("[128] [A00:300] file.cpp:42 Func: hello world\n"), std::string::npos) << out;
}

}  // namespace

namespace {

struct Located {
  std::string file;
  int line;
  int level;
  std::string function;
  std::string text;
};

// Builds std::string from file and function, which is not allowed for a null pointer, so the
// logger has to pass real strings here.
void CaptureLocated(void* context, const char* file, int line, int level, int, int,
                    const char* function, const char* text) {
  static_cast<std::vector<Located>*>(context)->push_back({file, line, level, function, text});
}

}  // namespace

TEST(QdLogLocatedSink, SeesFileAndLineAndReplacesThePlainSink) {
  int saved = qd_log_threshold();
  // A threshold of -1 lets the message with level -1 through.
  qd_log_set_threshold(-1);
  std::vector<Captured> plain;
  std::vector<Located> located;
  qd_log_set_sink(&Capture, &plain);
  qd_log_set_located_sink(&CaptureLocated, &located);
  const int line = __LINE__;
  // The argument itself contains %s; it must arrive unchanged, which shows that the finished text
  // is not used as a format again.
  qd_log_print("peer/media/x.cc", "Start", line, -1, 0xA00, 0x300, "%s", "a%sb");
  // Null file and function must reach the sink as empty strings.
  qd_log_print(nullptr, nullptr, 7, 128, 0, 0, "n=%d", 3);
  qd_log_set_located_sink(nullptr, nullptr);
  qd_log_set_threshold(saved);

  EXPECT_TRUE(plain.empty());
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[0].file, "peer/media/x.cc");
  EXPECT_EQ(located[0].line, line);
  EXPECT_EQ(located[0].level, -1);
  EXPECT_EQ(located[0].function, "Start");
  EXPECT_EQ(located[0].text, "a%sb");
  EXPECT_EQ(located[1].file, "");
  EXPECT_EQ(located[1].function, "");
  EXPECT_EQ(located[1].text, "n=3");
}
