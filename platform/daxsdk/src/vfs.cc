// The file-system object: opens a medium only to read its stream information.
#include <cstring>
#include <map>
#include <mutex>

#include "media_source.h"
#include "unknown_impl.h"

namespace velmora {
namespace {

// Probes a medium: Open fills source_, GetInfo copies its facts out, and Close lets it go. The
// same object is also its own option interface, where the proxy for later Open calls is set.
class Vfs : public UnknownImpl<IVelmoraVFS>, public IVelmoraOption {
 public:
  // Overridden here so that calls through either interface reach the one counter in UnknownImpl.
  uint32_t AddRef() override { return UnknownImpl::AddRef(); }
  uint32_t Release() override { return UnknownImpl::Release(); }
  VelmoraError QueryInterface(const VelmoraIID& iid, void** out) override {
    if (VelmoraError failure = SdkState::Get().Enter("QueryInterface")) return failure;
    // The cast selects the IVelmoraVFS base for the reference count. The pointer handed out is
    // that of the IVelmoraOption base, which may differ in address, so callers must use it as that
    // type.
    return AnswerOptionInterface(static_cast<IVelmoraVFS*>(this), this, iid, out);
  }

  VelmoraError SetOption(const char* name, const char* value) override {
    // The name is passed along so that a failure can be queued for one option alone.
    if (VelmoraError failure = SdkState::Get().Enter("SetOption", name)) return failure;
    if (!IsKnownOption(name) || value == nullptr) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(mutex_);
    options_[name] = value;
    return DAX_OK;
  }
  VelmoraError GetOption(const char* name, IVelmoraText** value) override {
    if (!IsKnownOption(name) || value == nullptr) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = options_.find(name);
    if (found == options_.end()) return DAXERR_NOT_FOUND;
    *value = NewText(found->second);
    return DAX_OK;
  }

  // Supports opening for information and nothing else; flags without that bit are refused before
  // the source is touched.
  VelmoraError Open(const char* url, uint32_t flags) override {
    if (VelmoraError failure = SdkState::Get().Enter("VfsOpen")) return failure;
    if (url == nullptr) return DAXERR_INVALID_ARG;
    if ((flags & VELMORA_VFS_OPEN_INFO) == 0) return DAXERR_NOT_IMPLEMENTED;
    OpenSettings settings;
    {
      // The lock covers just the copy of the proxy, so SetOption and GetOption need not wait while
      // the medium is opened. A proxy changed after this point applies to the next Open.
      std::lock_guard<std::mutex> lock(mutex_);
      auto proxy = options_.find(VELMORA_OPTION_HTTP_PROXY_URL);
      if (proxy != options_.end()) settings.proxy = proxy->second;
    }
    // Unlike the proxy, which belongs to this object, the CA file comes from the process-wide
    // options.
    settings.ca_file = SdkState::Get().ProcessOptionOr(VELMORA_OPTION_HTTP_SSL_CA, "");
    settings.stop = &stop_;
    VELMORA_LOG(VELMORA_LOGCAT_OPEN, VELMORA_LOGLEVEL_INFO,
                std::string("probe ") + url + (settings.proxy.empty() ? "" : " through the proxy"));
    VelmoraError result = source_.Open(url, settings);
    if (result != DAX_OK) {
      VELMORA_LOG(VELMORA_LOGCAT_MEDIA_ERROR, VELMORA_LOGLEVEL_ERROR,
                  std::string("probe failed: ") + url + ": " + VelmoraErrorToString(result));
    }
    return result;
  }

  VelmoraError Close() override {
    source_.Close();
    return DAX_OK;
  }

  VelmoraError GetInfo(uint32_t entry, VelmoraProbeInfo* info) override {
    if (VelmoraError failure = SdkState::Get().Enter("GetInfo")) return failure;
    if (info == nullptr) return DAXERR_INVALID_ARG;
    if (entry != 1) return DAXERR_NOT_FOUND;
    // Needs a medium that Open has left in place. The entry is checked first, so a wrong entry is
    // not found even when nothing is open.
    if (source_.context() == nullptr) return DAXERR_NOT_AVAILABLE;
    const MediaFacts& facts = source_.facts();
    // Clears the whole structure, so fields not filled below read as zero.
    std::memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    // Counts audio and video only: two audio tracks and one video track give 3, whatever other
    // streams the medium has.
    info->streams = facts.audio_streams + facts.video_streams;
    info->audio = facts.audio_streams;
    info->video = facts.video_streams;
    info->width = facts.width;
    info->height = facts.height;
    info->sample_rate = facts.sample_rate;
    info->channels = facts.channels;
    info->bit_rate = facts.bit_rate;
    info->seekable = facts.seekable ? 1 : 0;
    info->duration = facts.duration_ticks;
    return DAX_OK;
  }

 private:
  std::mutex mutex_;  // guards options_
  std::map<std::string, std::string> options_;
  // Declared before source_ and therefore destroyed after it, so the address passed in the open
  // settings stays valid while source_ is torn down.
  std::atomic<bool> stop_{false};
  MediaSource source_;
};

}  // namespace
}  // namespace velmora

extern "C" VelmoraError VelmoraCreateVFS(IVelmoraVFS** vfs) {
  if (VelmoraError failure = velmora::SdkState::Get().Enter("VelmoraCreateVFS")) return failure;
  if (vfs == nullptr) return DAXERR_INVALID_ARG;
  *vfs = new velmora::Vfs();
  return DAX_OK;
}
