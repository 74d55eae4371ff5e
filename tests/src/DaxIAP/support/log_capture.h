/*
 * Keeps log lines in memory for a test to search: the constructor registers a static hook with the
 * logger, the hook appends under a mutex, and the queries return copies.
 */
#ifndef DAX_IAP_TEST_LOG_CAPTURE_H
#define DAX_IAP_TEST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "DaxLogEx.h"

namespace dax_iap_test {

/// Captures every engine log line (all levels) while it lives.
class LogCapture {
 public:
  struct Line {
    int32_t level;
    std::string text;
    std::string category;  ///< the logger's
  };
  LogCapture() {
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FINEST);
    DaxLogEx::SetCaptureHook(&LogCapture::Hook, this);
  }
  // Withdraws the hook, and with it the pointer to this object, before the members go; the
  // threshold then becomes LEVEL_WARNING whatever it was earlier.
  ~LogCapture() {
    DaxLogEx::SetCaptureHook(nullptr, nullptr);
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_WARNING);
  }
  /// Lines containing text, with their levels.
  std::vector<Line> Matching(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Line> found;
    // An empty text matches every line, since find then returns 0.
    for (const Line& l : m_lines)
      if (l.text.find(text) != std::string::npos) found.push_back(l);
    return found;
  }
  /// Number of lines containing text.
  size_t Count(const std::string& text) const { return Matching(text).size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  static void Hook(void* self, int32_t level, const char* category, const char* line) {
    LogCapture* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->m_mutex);
    // A null category is stored as "", as std::string cannot be built from null.
    capture->m_lines.push_back({level, line, category ? category : ""});
  }
  // Mutable so that the const Matching can lock it.
  mutable std::mutex m_mutex;
  std::vector<Line> m_lines;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_LOG_CAPTURE_H
