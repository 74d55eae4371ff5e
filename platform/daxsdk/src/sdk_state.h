// Process-wide state of the SDK: the configuration's options and log output,
// the failure and call bookkeeping of the test header, the live-object count,
// and the SDK's own logging.
#ifndef DAXSDK_SRC_SDK_STATE_H
#define DAXSDK_SRC_SDK_STATE_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "VelmoraSDK.h"
#include "test/VelmoraSDKTest.h"

namespace velmora {

class SdkState {
 public:
  static SdkState& Get();

  // Options of the configuration made last (a new configuration starts empty).
  void ClearProcessOptions();
  void SetProcessOption(const std::string& name, const std::string& value);
  bool ProcessOption(const std::string& name, std::string* value);
  std::string ProcessOptionOr(const std::string& name, const std::string& fallback);

  void SetPluginFolder(const std::string& folder);
  std::string PluginFolder();

  // Log output; kind 1 opens the file here (append, 0600, no symbolic link).
  VelmoraError SetLogOutput(uint32_t kind, uint32_t filter, const char* file,
                            VelmoraLogCallback callback, void* context);
  void SetLogFilter(uint32_t filter);
  velmora_test::LogSettings LogSettings();
  void ResetLogging();
  // One log item in `category` (VELMORA_LOGCAT_*), when the filter lets it.
  void Log(uint32_t category, VELMORA_LOGLEVEL level, const char* file, int line,
           const char* function, const std::string& message);

  // Counts the call and answers a failure queued for it (0 when none).
  VelmoraError Enter(const char* operation, const char* option = nullptr);
  int CallCount(const std::string& operation);
  void ResetCounters();
  void FailNext(const std::string& operation, VelmoraError error, const std::string& option);
  void ResetFailures();

  std::atomic<int> live_objects{0};

 private:
  SdkState() = default;

  std::mutex mutex_;  // guards every member below
  std::map<std::string, std::string> process_options_;
  std::string plugin_folder_;
  velmora_test::LogSettings log_;
  int log_fd_ = -1;
  std::map<std::string, int> calls_;
  struct Failure {
    VelmoraError error;
    std::string option;
  };
  std::multimap<std::string, Failure> failures_;
};

}  // namespace velmora

#define VELMORA_LOG(category, level, message)                                        \
  ::velmora::SdkState::Get().Log((category), (level), __FILE__, __LINE__, __func__, \
                                 (message))

#endif  // DAXSDK_SRC_SDK_STATE_H
