// A module the engine loads ahead of the track storage, whose VFS factory
// writes down every track-cache request (URL, parameter text, flags) and
// then declines it, so that the track storage still makes the object. The
// tests read what the cache asked the class factory for through
// CloudcacheRecordedVfsRequest.

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "DaxClassAttributes.h"
#include "DaxModuleInfo.h"

#define CLOUDCACHE_RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_recorder_mutex;
std::string g_recorder_url, g_recorder_params;
uint32_t g_recorder_flags = 0;
bool g_recorder_seen = false;

const DaxModuleInfoEntry kRecorderModuleInfo[] = {
    {"Name", "CloudcacheRecordingVfs"},
    {"Version", "1.0.0"},
    {nullptr, nullptr},
};

}  // namespace

CLOUDCACHE_RECORDER_EXPORT const DaxModuleInfoEntry* DaxModuleInfo() { return kRecorderModuleInfo; }

CLOUDCACHE_RECORDER_EXPORT VelmoraError DaxCreateVfsRecorder(void** /*out*/, DaxClassAttributes& attributes) {
  if (attributes.url && strncmp(attributes.url, "trackcache://", 13) == 0) {
    std::lock_guard<std::mutex> lock(g_recorder_mutex);
    g_recorder_url = attributes.url;
    g_recorder_params = attributes.params ? attributes.params : "";
    g_recorder_flags = attributes.flags;
    g_recorder_seen = true;
  }
  return DAXERR_NOT_MINE;
}

/// Hands out the last track-cache request and forgets it: false when none
/// came since the last call. Texts are copied into the caller's buffers
/// (cut to fit, always terminated).
CLOUDCACHE_RECORDER_EXPORT bool CloudcacheRecordedVfsRequest(char* url, size_t url_size, char* params,
                                                             size_t params_size, uint32_t* flags) {
  std::lock_guard<std::mutex> lock(g_recorder_mutex);
  if (!g_recorder_seen) return false;
  snprintf(url, url_size, "%s", g_recorder_url.c_str());
  snprintf(params, params_size, "%s", g_recorder_params.c_str());
  *flags = g_recorder_flags;
  g_recorder_seen = false;
  return true;
}

#undef CLOUDCACHE_RECORDER_EXPORT
