// Log lines of the track queue, its downloader and the engine's player,
// kept for a test (debug level and up).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "DaxLogEx.h"

class QueueLogCapture {
 public:
  QueueLogCapture() {
    DaxLogEx::SetThreshold("Velmora/Cloud", DaxLogEx::LEVEL_DEBUG);
    DaxLogEx::SetThreshold("Velmora/engine/DaxClient", DaxLogEx::LEVEL_DEBUG);
    DaxLogEx::SetCaptureHook(&QueueLogCapture::Hook, this);
  }
  ~QueueLogCapture() {
    DaxLogEx::SetCaptureHook(nullptr, nullptr);
    DaxLogEx::SetThreshold("", 3);
  }
  /// Lines holding text.
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  /// For each line holding text (and also, when given, also), what
  /// follows text up to the next blank or the end, in order.
  std::vector<std::string> After(const std::string& text, const std::string& also = "") {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& l : m_lines) {
      size_t at = l.find(text);
      if (at == l.npos || l.find(also) == l.npos) continue;
      at += text.size();
      out.push_back(l.substr(at, l.find(' ', at) - at));
    }
    return out;
  }
  /// Every line, for a failure's message.
  std::string All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const std::string& l : m_lines) all += l + "\n";
    return all;
  }

 private:
  static void Hook(void* self, int32_t, const char*, const char* line) {
    auto* capture = static_cast<QueueLogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->m_mutex);
    capture->m_lines.push_back(line);
  }
  std::mutex m_mutex;  // guards m_lines
  std::vector<std::string> m_lines;
};
