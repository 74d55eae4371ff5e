/*
 * Holds the options, log output, call counts and queued failures that the SDK's objects share
 * through a single instance. Entry points call Enter first, which counts the call and may answer
 * an error that FailNext queued. Log filters an item and sends it to a file or a callback. One
 * non-recursive mutex guards all of this, so a method holding it must not call another that locks.
 */
#include "sdk_state.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>

namespace velmora {

SdkState& SdkState::Get() {
  static SdkState* state = new SdkState();  // lives to process end: players may log late
  return *state;
}

void SdkState::ClearProcessOptions() {
  std::lock_guard<std::mutex> lock(mutex_);
  process_options_.clear();
}

void SdkState::SetProcessOption(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  process_options_[name] = value;
}

// A null value merely asks whether the option is set; when it is not, the caller's string stays
// untouched.
bool SdkState::ProcessOption(const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = process_options_.find(name);
  if (found == process_options_.end()) return false;
  if (value != nullptr) *value = found->second;
  return true;
}

// Takes no lock itself because ProcessOption does. An option set to an empty text counts as set
// and wins over the fallback.
std::string SdkState::ProcessOptionOr(const std::string& name, const std::string& fallback) {
  std::string value;
  return ProcessOption(name, &value) ? value : fallback;
}

void SdkState::SetPluginFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  plugin_folder_ = folder;
}

std::string SdkState::PluginFolder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugin_folder_;
}

// Arguments are checked and the new file is opened before any state changes, so a failed call
// leaves the previous output working.
VelmoraError SdkState::SetLogOutput(uint32_t kind, uint32_t filter, const char* file,
                                    VelmoraLogCallback callback, void* context) {
  if (kind != VELMORA_LOGOUTPUT_FILE && kind != VELMORA_LOGOUTPUT_CALLBACK) return DAXERR_INVALID_ARG;
  if (kind == VELMORA_LOGOUTPUT_CALLBACK && callback == nullptr) return DAXERR_INVALID_ARG;
  int fd = -1;
  if (kind == VELMORA_LOGOUTPUT_FILE) {
    if (file == nullptr || *file == '\0') return DAXERR_INVALID_ARG;
    // Appended, never truncated, and never written through a link someone
    // placed at the path.
    fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return DAXERR_NOT_AVAILABLE;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Closed under the lock that Log holds while writing, so no line can go to a closed or reused
  // descriptor. For a callback, fd is -1 and no file remains open.
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = fd;
  log_.output_set = true;
  log_.kind = kind;
  log_.output_filter = filter;
  log_.file = file != nullptr ? file : "";
  log_.callback = kind == VELMORA_LOGOUTPUT_CALLBACK ? callback : nullptr;
  log_.context = context;
  // Log tests this field, which SetLogFilter also writes, so the later of the two calls decides.
  // output_filter keeps the value given here.
  log_.filter = filter;
  return DAX_OK;
}

void SdkState::SetLogFilter(uint32_t filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.filter_set = true;
  log_.filter = filter;
}

velmora_test::LogSettings SdkState::LogSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void SdkState::ResetLogging() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  log_ = velmora_test::LogSettings();
}

void SdkState::Log(uint32_t category, VELMORA_LOGLEVEL level, const char* file, int line,
                   const char* function, const std::string& message) {
  VelmoraLogCallback callback = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Categories are bits: a filter of 5 passes categories 1 and 4 but drops 2, and a filter of 0
    // drops everything.
    if (!log_.output_set || (log_.filter & category) == 0) return;
    if (log_.kind == VELMORA_LOGOUTPUT_FILE) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      char head[128];
      // A long function name is cut to fit head, while the message is appended in full afterwards.
      // Microseconds are padded to six digits, so 5 becomes .000005.
      std::snprintf(head, sizeof head, "%ld.%06ld [%d] %s: ", static_cast<long>(now.tv_sec),
                    static_cast<long>(now.tv_usec), static_cast<int>(level),
                    function != nullptr ? function : "");
      std::string text = head + message + "\n";
      ssize_t ignored = ::write(log_fd_, text.data(), text.size());
      (void)ignored;
      return;
    }
    // Copied while locked, so callback and context come from the same SetLogOutput call.
    callback = log_.callback;
    context = log_.context;
  }
  // The callback runs without the lock: it may log through the SDK again.
  VelmoraLogItem item;
  item.level = level;
  item.thread_id = static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self()));
  item.line = line;
  item.category = category;
  item.file = file;
  item.function = function;
  // Points into the caller's string, so a callback that keeps the text must copy it before
  // returning.
  item.message = message.c_str();
  callback(context, item);
}

VelmoraError SdkState::Enter(const char* operation, const char* option) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before failures are looked up, so a call that is made to fail still shows in
  // CallCount.
  ++calls_[operation];
  auto range = failures_.equal_range(operation);
  for (auto it = range.first; it != range.second; ++it) {
    // A failure queued with an option waits for a call naming that option; one queued without
    // matches any call of the operation.
    if (!it->second.option.empty() && (option == nullptr || it->second.option != option)) continue;
    VelmoraError error = it->second.error;
    // A queued failure is used up by one call. Equal keys keep their insertion order, so two
    // FailNext calls fail the next two matching calls in turn.
    failures_.erase(it);
    return error;
  }
  return DAX_OK;
}

int SdkState::CallCount(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find, not the index operator, so asking about an operation never called adds no entry.
  auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

void SdkState::ResetCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void SdkState::FailNext(const std::string& operation, VelmoraError error,
                        const std::string& option) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.insert({operation, {error, option}});
}

void SdkState::ResetFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.clear();
}

}  // namespace velmora
