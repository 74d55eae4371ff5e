// Collects the trace lines of the platform trace library, with their source
// location, for the duration of a test.
#pragma once

#include <zunder/qd_log.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace peer_test {

struct TraceLine {
  std::string file;
  int line;
  int level;
  int category;
  int subcategory;
  std::string function;
  std::string text;
};

class TraceCapture {
 public:
  TraceCapture() : saved_threshold_(qd_log_threshold()) {
    qd_log_set_threshold(INT_MIN);
    qd_log_set_located_sink(&TraceCapture::Sink, this);
  }
  ~TraceCapture() {
    qd_log_set_located_sink(nullptr, nullptr);
    qd_log_set_threshold(saved_threshold_);
  }

  std::vector<TraceLine> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines whose text contains `part`.
  std::vector<TraceLine> Matching(const std::string& part) {
    std::vector<TraceLine> found;
    for (const TraceLine& line : Lines()) {
      if (line.text.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  static void Sink(void* context, const char* file, int line, int level, int category,
                   int subcategory, const char* function, const char* text) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({file, line, level, category, subcategory, function, text});
  }

  int saved_threshold_;
  std::mutex mutex_;
  std::vector<TraceLine> lines_;
};

}  // namespace peer_test
