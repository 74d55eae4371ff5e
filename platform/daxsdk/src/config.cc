// The configuration object, the option names, the error texts and the
// functions of the test header that read process-wide state.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "sdk_state.h"
#include "unknown_impl.h"

extern "C" {
// Each constant's text equals its own name, and IsKnownOption compares text rather than pointers,
// so a caller's own copy of the string matches too.
const char* const VELMORA_OPTION_PLUGIN_AUDIO_DEVICE = "VELMORA_OPTION_PLUGIN_AUDIO_DEVICE";
const char* const VELMORA_OPTION_FILE_DUMP_FOLDER = "VELMORA_OPTION_FILE_DUMP_FOLDER";
const char* const VELMORA_OPTION_VIDEO_ENABLE = "VELMORA_OPTION_VIDEO_ENABLE";
const char* const VELMORA_OPTION_HTTP_SSL_CA = "VELMORA_OPTION_HTTP_SSL_CA";
const char* const VELMORA_OPTION_HTTP_PROXY_URL = "VELMORA_OPTION_HTTP_PROXY_URL";
const char* const VELMORA_OPTION_VIDEO_HARDWARE_DECODE = "VELMORA_OPTION_VIDEO_HARDWARE_DECODE";
const char* const VELMORA_OPTION_VIDEO_ASPECT = "VELMORA_OPTION_VIDEO_ASPECT";
const char* const VELMORA_OPTION_VIDEO_DEVICE_ID = "VELMORA_OPTION_VIDEO_DEVICE_ID";
}

const VelmoraIID IVelmoraOption::iid = {0x564F5054u};  // "VOPT"

namespace velmora {

// Walks the list for an exact, case-sensitive match. Null counts as unknown, so SetOption and
// GetOption need no null check of their own before they use the name. An option missing from this
// list is refused by both, even if a constant for it exists.
bool IsKnownOption(const char* name) {
  if (name == nullptr) return false;
  const char* const known[] = {
      VELMORA_OPTION_PLUGIN_AUDIO_DEVICE, VELMORA_OPTION_FILE_DUMP_FOLDER,
      VELMORA_OPTION_VIDEO_ENABLE,        VELMORA_OPTION_HTTP_SSL_CA,
      VELMORA_OPTION_HTTP_PROXY_URL,      VELMORA_OPTION_VIDEO_HARDWARE_DECODE,
      VELMORA_OPTION_VIDEO_ASPECT,        VELMORA_OPTION_VIDEO_DEVICE_ID};
  for (const char* option : known) {
    if (std::strcmp(option, name) == 0) return true;
  }
  return false;
}

namespace {

// Owns its string and never changes it, so the pointer GetText returns stays valid for as long as
// this object lives, whatever happens to the option it was read from.
class Text : public UnknownImpl<IVelmoraText> {
 public:
  explicit Text(std::string text) : text_(std::move(text)) {}
  const char* GetText() override { return text_.c_str(); }

 private:
  std::string text_;
};

// Holds no settings itself: options, log settings and the plug-in folder go to the process-wide
// SdkState, so two Config objects see and change the same values. Most methods first call
// SdkState::Enter and return its error if it gives one, which is how a failure set with FailNext
// reaches the caller.
class Config : public UnknownImpl<IVelmoraConfig> {
 public:
  VelmoraError QueryInterface(const VelmoraIID& iid, void** out) override {
    return AnswerOptionInterface(this, this, iid, out);
  }

  VelmoraError SetOption(const char* name, const char* value) override {
    // Enter runs before the arguments are checked, so a call with a bad name can also meet a
    // requested failure. The name is passed along because FailNext can be narrowed to one option.
    if (VelmoraError failure = SdkState::Get().Enter("SetOption", name)) return failure;
    // A null value is refused rather than taken as "unset", so this method cannot remove an
    // option; making a new configuration clears them all.
    if (!IsKnownOption(name) || value == nullptr) {
      VELMORA_LOG(VELMORA_LOGCAT_CONFIG_ERROR, VELMORA_LOGLEVEL_ERROR,
                  std::string("unknown option ") + (name != nullptr ? name : "(null)"));
      return DAXERR_INVALID_ARG;
    }
    SdkState::Get().SetProcessOption(name, value);
    // Only the name is logged, not the value: a proxy URL, for one, can carry a password.
    VELMORA_LOG(VELMORA_LOGCAT_CONFIG, VELMORA_LOGLEVEL_INFO, std::string(name) + " set");
    return DAX_OK;
  }

  // Tells two misses apart: a name outside the known list gives DAXERR_INVALID_ARG, a known option
  // that was never set gives DAXERR_NOT_FOUND. On either, `*value` is left untouched, so the
  // caller must check the result before using it.
  VelmoraError GetOption(const char* name, IVelmoraText** value) override {
    if (VelmoraError failure = SdkState::Get().Enter("GetOption", name)) return failure;
    if (!IsKnownOption(name) || value == nullptr) return DAXERR_INVALID_ARG;
    std::string text;
    if (!SdkState::Get().ProcessOption(name, &text)) return DAXERR_NOT_FOUND;
    *value = NewText(text);
    return DAX_OK;
  }

  VelmoraError SetLogOutput(uint32_t kind, uint32_t filter, const char* file,
                            VelmoraLogCallback callback, void* context) override {
    if (VelmoraError failure = SdkState::Get().Enter("SetLogOutput")) return failure;
    // Unlike SetLogFilter, this can still fail after Enter, so the answer of SdkState is passed
    // on.
    return SdkState::Get().SetLogOutput(kind, filter, file, callback, context);
  }

  VelmoraError SetLogFilter(uint32_t filter) override {
    if (VelmoraError failure = SdkState::Get().Enter("SetLogFilter")) return failure;
    SdkState::Get().SetLogFilter(filter);
    return DAX_OK;
  }

  VelmoraError InitPlugins(const char* folder) override {
    if (VelmoraError failure = SdkState::Get().Enter("InitPlugins")) return failure;
    if (folder == nullptr) return DAXERR_INVALID_ARG;
    // Recorded before the folder is tried, so PluginFolder() reports the requested folder even
    // when this call then fails because it cannot be read.
    SdkState::Get().SetPluginFolder(folder);
    // Opening the directory is only a test that it exists and can be read; no entry is looked at,
    // and the handle is closed again at once.
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
      VELMORA_LOG(VELMORA_LOGCAT_CONFIG_ERROR, VELMORA_LOGLEVEL_ERROR,
                  std::string("plug-in folder cannot be read: ") + folder);
      return DAXERR_NOT_FOUND_OBJECT;
    }
    closedir(dir);
    VELMORA_LOG(VELMORA_LOGCAT_CONFIG, VELMORA_LOGLEVEL_INFO,
                std::string("plug-ins from ") + folder);
    return DAX_OK;
  }
};

}  // namespace

// Sits outside the unnamed namespace so that other sources can make text objects while the Text
// class stays private here. Each call makes a new object.
IVelmoraText* NewText(const std::string& text) { return new Text(text); }

}  // namespace velmora

using velmora::SdkState;

extern "C" VelmoraError VelmoraCreateConfig(IVelmoraConfig** config) {
  if (VelmoraError failure = SdkState::Get().Enter("VelmoraCreateConfig")) return failure;
  // Both checks come before the options are cleared, so a failed call leaves the options of the
  // earlier configuration in place. After a successful one, older Config objects see the cleared
  // options too, since they share SdkState.
  if (config == nullptr) return DAXERR_INVALID_ARG;
  // A new configuration starts from nothing; the one made last rules.
  SdkState::Get().ClearProcessOptions();
  *config = new velmora::Config();
  return DAX_OK;
}

// Returns string literals, so the caller frees nothing. A code that is not listed gives null,
// which must be checked for before the result is printed or put into a std::string.
extern "C" const char* VelmoraErrorToString(VelmoraError error) {
  switch (error) {
    case DAX_OK: return "DAX_OK";
    case DAXERR_UNEXPECTED: return "DAXERR_UNEXPECTED: unexpected answer or state";
    case DAXERR_INVALID_ARG: return "DAXERR_INVALID_ARG: missing output or bad argument";
    case DAXERR_OUT_OF_MEMORY: return "DAXERR_OUT_OF_MEMORY: allocation failed";
    case DAXERR_NOT_AVAILABLE: return "DAXERR_NOT_AVAILABLE: not available in this state";
    case DAXERR_CANCELLED: return "DAXERR_CANCELLED: cancelled";
    case DAXERR_UNBLOCKED: return "DAXERR_UNBLOCKED: blocking read released";
    case DAXERR_NOT_IMPLEMENTED: return "DAXERR_NOT_IMPLEMENTED: not implemented";
    case DAXERR_INVALID_REQUEST: return "DAXERR_INVALID_REQUEST: request refused";
    case DAXERR_NOT_APPLICABLE: return "DAXERR_NOT_APPLICABLE: not applicable";
    case VELMORA_ERR_NO_OBJECT: return "VELMORA_ERR_NO_OBJECT: no SDK object";
    case DAXERR_WRONG_SOURCE: return "DAXERR_WRONG_SOURCE: wrong source";
    case DAXERR_NOT_MINE: return "DAXERR_NOT_MINE: unknown interface";
    case DAXERR_TIMEOUT: return "DAXERR_TIMEOUT: no answer in time";
    case DAXERR_WRONG_TYPE: return "DAXERR_WRONG_TYPE: wrong value type";
    case DAXERR_BUSY: return "DAXERR_BUSY: busy";
    case DAXERR_NOT_CONNECTED: return "DAXERR_NOT_CONNECTED: not connected";
    case DAXERR_CORRUPT: return "DAXERR_CORRUPT: corrupt data";
    case DAXERR_MORE_DATA: return "DAXERR_MORE_DATA: more data needed";
    case DAXERR_CHANGED: return "DAXERR_CHANGED: changed during a walk";
    case DAXERR_END_OF_FILE: return "DAXERR_END_OF_FILE: end of file";
    case DAXERR_NOT_FOUND_OBJECT: return "DAXERR_NOT_FOUND_OBJECT: object not found";
    case DAXERR_NOT_FOUND: return "DAXERR_NOT_FOUND: no such entry";
    case DAXERR_NOT_SUPPORTED: return "DAXERR_NOT_SUPPORTED: not supported";
    default: return nullptr;
  }
}

namespace velmora_test {

bool ProcessOption(const std::string& name, std::string* value) {
  return SdkState::Get().ProcessOption(name, value);
}
std::string PluginFolder() { return SdkState::Get().PluginFolder(); }
LogSettings CurrentLogSettings() { return SdkState::Get().LogSettings(); }
// A snapshot of an atomic count; objects released on other threads may change it right after.
int LiveObjects() { return SdkState::Get().live_objects.load(); }
int CallCount(const std::string& operation) { return SdkState::Get().CallCount(operation); }
void ResetCounters() { SdkState::Get().ResetCounters(); }
void FailNext(const std::string& operation, VelmoraError error, const std::string& option) {
  SdkState::Get().FailNext(operation, error, option);
}
// Leaves live_objects alone, since it counts objects that still exist: a test looking for leaks
// should compare with a count taken earlier. The steps run one after another, not as one atomic
// change, so other threads should not be using the SDK meanwhile.
void Reset() {
  SdkState::Get().ResetCounters();
  SdkState::Get().ResetFailures();
  SdkState::Get().ResetLogging();
  SdkState::Get().ClearProcessOptions();
  SdkState::Get().SetPluginFolder("");
}

}  // namespace velmora_test
