// Fixture base for the tests that check what the SOME/IP libraries log: from
// SetUp to TearDown every line, at every level, is kept with its level.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ara/log/logging.h"

namespace telvo_test {

class LogCapturingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ara::log::SetLogLevel(ara::log::LogLevel::kVerbose);
    ara::log::SetCaptureHook([this](const std::string&, ara::log::LogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.push_back({level, text});
    });
  }
  void TearDown() override {
    ara::log::SetCaptureHook(nullptr);
    ara::log::SetLogLevel(ara::log::LogLevel::kWarn);
  }

  // What a logger named `name` puts before each of its lines.
  static std::string Prefix(const std::string& name) { return "[" + std::to_string(getpid()) + ": " + name + "]"; }
  // Lines of `level` containing `text`.
  std::size_t Count(ara::log::LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.first == level && line.second.find(text) != std::string::npos;
    return n;
  }
  // Index of the first line containing `text`, or -1.
  int IndexOf(const std::string& text) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].second.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    lines_.clear();
  }

  // Guards lines_: the pool's workers log as well as the test's thread.
  std::mutex lines_mutex_;
  std::vector<std::pair<ara::log::LogLevel, std::string>> lines_;
};

}  // namespace telvo_test
