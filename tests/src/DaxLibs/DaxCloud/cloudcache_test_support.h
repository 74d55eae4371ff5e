// Helpers of the track cache's tests: temporary folders, the sqlite3
// program, a quota with a limit, captured log lines.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxLogEx.h"
#include "DaxString.h"
#include "DaxTrackStorage.h"
#include "IDaxOptions.h"

namespace cloudcache_test {

/// An engine string made from a standard one, for the storage's text arguments.
struct Text : DaxString {
  explicit Text(const std::string& s) { assign(s.c_str()); }
};

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the real name over the six X's, so the template has to be a writable array.
    char templ[] = "/tmp/cloudcache_test.XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~TempFolder() { system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Output of the sqlite3 program run on file with sql.
inline std::string Sqlite3(const std::string& file, const std::string& sql) {
  // The shell gets sql in double quotes, which leaves single quotes free for SQL strings. Error
  // text joins the output through 2>&1, so a failed statement shows up in the returned string.
  std::string command = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

/// A quota of the track storage's kind with a limit; counts what it grants.
class LimitQuota : public dax::trackstorage::Quota {
 public:
  explicit LimitQuota(uint64_t limit) : limit_(limit) {}
  VelmoraError Request(uint64_t bytes, uint64_t* handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted before the limit is checked, so refused requests are listed too.
    requests.push_back(bytes);
    // A request may fill the limit exactly: with a limit of 100 and 60 used, 40 is granted and 41
    // gets 67. A refusal leaves used_ and *handle as they were.
    if (used_ + bytes > limit_) return 67;
    // The bytes count from the grant on, not from Commit, so open reservations already narrow what
    // later requests can get.
    used_ += bytes;
    *handle = ++next_;
    pending_.push_back({*handle, bytes});
    return DAX_OK;
  }
  VelmoraError Cancel(uint64_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < pending_.size(); ++i)
      if (pending_[i].first == handle) {
        // Only a reservation still pending gives its bytes back.
        used_ -= pending_[i].second;
        pending_.erase(pending_.begin() + static_cast<long>(i));
        return DAX_OK;
      }
    return DAXERR_NOT_FOUND;
  }
  VelmoraError Commit(uint64_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < pending_.size(); ++i)
      if (pending_[i].first == handle) {
        // Commit drops the handle but leaves its bytes in used_ for good; a later Cancel of that
        // handle finds nothing.
        pending_.erase(pending_.begin() + static_cast<long>(i));
        return DAX_OK;
      }
    return DAXERR_NOT_FOUND;
  }
  uint64_t Used() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
  }
  uint64_t Limit() override { return limit_; }
  void SetLimit(uint64_t limit) { limit_ = limit; }
  std::vector<uint64_t> requests;

 private:
  std::mutex mutex_;
  uint64_t limit_;
  uint64_t used_ = 0;
  // Raised before it is handed out, so the first handle is 1.
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pending_;
};

/// Options from name/value pairs.
inline IDaxOptions* MakeOptions(const std::vector<std::pair<std::string, std::string>>& values) {
  IDaxOptions* options = nullptr;
  if (DaxCreateOptions(&options) != DAX_OK) return nullptr;
  for (auto& v : values) options->SetOption(v.first.c_str(), v.second.c_str());
  return options;
}

/// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    DaxLogEx::SetThreshold("Velmora/Cloud", 0);
    DaxLogEx::SetCaptureHook(&LogCapture::Hook, this);
  }
  ~LogCapture() {
    // The hook carries a bare pointer to this object, so it has to be taken out before the members
    // go.
    DaxLogEx::SetCaptureHook(nullptr, nullptr);
    DaxLogEx::SetThreshold("Velmora/Cloud", 3);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts lines, not occurrences: a line holding the text twice adds one.
    int n = 0;
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  // Static, because the hook is a plain function with a context pointer. The lock lets lines
  // arrive from other threads while a test is counting.
  static void Hook(void* context, int32_t, const char*, const char* line) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace cloudcache_test
