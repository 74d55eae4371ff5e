// The trace lines of a test (the service's qd_log_print lines, their text
// alone), collected while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <zunder/qd_log.h>

namespace ml_test {

class Trace {
 public:
  explicit Trace(int threshold = 32) {
    qd_log_set_threshold(threshold);
    qd_log_set_sink(&Trace::Collect, this);
  }
  ~Trace() { qd_log_set_sink(nullptr, nullptr); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // The lines containing `part`.
  std::vector<std::string> Lines(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_)
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }
  int Count(const std::string& part) { return static_cast<int>(Lines(part).size()); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void Collect(void* context, int, int, int, const char*, const char* text) {
    auto* self = static_cast<Trace*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The values the connection state manager was given by `what` (such as
// "actAccessMode mode = "), from its trace lines, oldest first.
inline std::vector<std::string> Modes(Trace& trace, const std::string& what) {
  std::vector<std::string> modes;
  for (const std::string& line : trace.Lines("[ML#][CoreManager] " + what)) modes.push_back(line.substr(line.rfind(' ') + 1));
  return modes;
}

}  // namespace ml_test
