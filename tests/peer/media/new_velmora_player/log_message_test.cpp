#include "log_message.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "trace_capture.h"

namespace {

using peer_test::TraceCapture;
using peer_test::TraceLine;

const std::regex kPrefix(R"(^\[(-?\d+)\]\[([0-9a-f]+)\]\[([0-9a-f]+)\](.*)$)");

struct Parsed {
  long long micros;
  std::string pid;
  std::string thread;
  std::string text;
};

Parsed Parse(const std::string& record) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(record, m, kPrefix)) << record;
  if (m.empty()) return {};
  return {std::stoll(m[1]), m[2], m[3], m[4]};
}

std::string Hex(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

TEST(PeerLogMessage, RecordsReachTheTraceWithPrefixAndLocation) {
  TraceCapture capture;
  const int line = __LINE__ + 1;
  PEER_LOG(128) << "start";
  PEER_LOG(192) << "failed " << 42 << " %s " << true;
  { base::logging::LogMessage empty(160, "peer/media/x.cc", "Empty", 0x9f7fe1a0u, 7); }
  {
    base::logging::LogMessage broken(128, "f", "Broken", 1, 1);
    broken.stream() << "kept" << static_cast<const char*>(nullptr) << "dropped";
  }

  std::vector<TraceLine> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string pid = Hex(static_cast<unsigned long>(getpid()));
  const std::string thread = Hex(static_cast<unsigned int>(pthread_self()));

  Parsed first = Parse(lines[0].text);
  EXPECT_EQ(first.pid, pid);
  EXPECT_EQ(first.thread, thread);
  EXPECT_EQ(first.text, "start");
  EXPECT_GE(first.micros, 0);
  EXPECT_LT(first.micros, 100000);  // the first record of the process
  EXPECT_EQ(lines[0].level, 128);
  EXPECT_EQ(lines[0].category, 2560);
  EXPECT_EQ(lines[0].subcategory, 768);
  EXPECT_EQ(lines[0].function, "TestBody");
  EXPECT_EQ(lines[0].line, line);
  EXPECT_NE(lines[0].file.find("log_message_test.cpp"), std::string::npos);

  // Numbers after the prefix are decimal; conversions are sent unchanged.
  EXPECT_EQ(Parse(lines[1].text).text, "failed 42 %s 1");
  EXPECT_EQ(lines[1].level, 192);

  // The thread id is the given one, printed from its low 32 bits.
  Parsed empty = Parse(lines[2].text);
  EXPECT_EQ(empty.thread, "9f7fe1a0");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(lines[2].file, "peer/media/x.cc");
  EXPECT_EQ(lines[2].function, "Empty");
  EXPECT_EQ(lines[2].line, 7);

  // A stream error keeps the prefix and what came before it.
  EXPECT_EQ(Parse(lines[3].text).text, "kept");
  EXPECT_LE(first.micros, Parse(lines[3].text).micros);
}

// The start time is fixed once: records of threads racing on their first
// message all count from the same start, so no later record is "older" than
// an earlier one by more than the clock's jitter, and none is negative.
TEST(PeerLogMessage, ConcurrentRecordsShareOneStart) {
  TraceCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 20; ++k) PEER_LOG(128) << "t";
    });
  }
  for (std::thread& t : threads) t.join();
  PEER_LOG(128) << "after";
  std::vector<TraceLine> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 161u);
  long long latest = 0;
  for (const TraceLine& line : lines) {
    Parsed parsed = Parse(line.text);
    EXPECT_GE(parsed.micros, 0);
    latest = std::max(latest, parsed.micros);
  }
  EXPECT_GE(Parse(lines.back().text).micros, latest);
}

}  // namespace
