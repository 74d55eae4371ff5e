// The media peer's layer over the media engine's player SDK: the process-wide
// SDK set-up and log switch, one playlist and player per media URL with the
// head unit's audio, video and proxy options, playback, the road of the SDK's
// events to the player, probing, and placing the video surface through ILM.
//
// Threads: the web engine's threads call the operations through the player;
// the SDK calls VelmoraEventReceived on its delivery thread. Constructions may
// run concurrently (a probe on the engine's thread, players elsewhere): the
// process-wide set-up and the log switch take one lock. The event callable is
// guarded by its own lock so that replacing or emptying it never races with a
// delivery. Everything else is not safe for concurrent use, apart from the
// atomic status.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_WRAPPER_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_WRAPPER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "VelmoraAutoPtr.h"
#include "VelmoraSDK.h"

namespace peer {
namespace media {

class VelmoraWrapper {
 public:
  enum Status : uint32_t { kIdle = 0, kReady = 1, kPlaying = 2, kPaused = 3 };

  // The SDK configuration, process-wide; released at process exit.
  static VelmoraAutoPtr<IVelmoraConfig> kConfig;
  // The process-wide set-up ran to its end; never reset.
  static bool kInitialized;
  // The engine's plug-in folder when VELMORA_PLUGIN_INIT names none.
  static const char* const kDefaultPluginPath;
  // The flag file that switches the SDK's log on.
  static const char* const kLogConfigPath;

  // Sets the SDK up once per process (plug-ins, options, ILM when `ivi` on the
  // first successful set-up) and switches the SDK log by VELMORA_LOG_ENABLED
  // or the flag file on every construction. Never fails; a failed set-up is
  // tried again by the next construction.
  VelmoraWrapper(std::string ca_certificate_path, bool ivi);
  // Stops and releases every SDK object.
  virtual ~VelmoraWrapper();

  VelmoraWrapper(const VelmoraWrapper&) = delete;
  VelmoraWrapper& operator=(const VelmoraWrapper&) = delete;

  // SDK log into the file `target` (ending in ".log") or to the platform
  // trace through LogCallback. 19 without a configuration.
  VelmoraError EnableLog(const std::string& target);
  // SDK log down to errors.
  VelmoraError DisableLog();
  // Reads the log flag file `path` into `content` (its lines joined) when it
  // may be trusted: a regular file, not a link, owned by this process's user
  // or root and writable by nobody else, in a directory of the same kind.
  // False when it is absent or may not be trusted (logged with the reason).
  static bool ReadLogFlagFile(const char* path, std::string* content);

  // A new playlist holding `url` and its player; kReady.
  VelmoraError Init(const std::string& url, bool unused);
  // A new playlist holding a live stream for `url` (with `type` when given).
  VelmoraError Init(const char* url, const VelmoraMediaType* type, bool unused);
  // Audio device text "?app_id=<id>".
  VelmoraError SetAppID(int app_id);
  // Video on, software decoding, stretched, on IVI application `ivi_app_id`.
  VelmoraError SetIviAppID(int ivi_app_id);
  // The player's HTTP proxy.
  VelmoraError SetProxyServer(const char* proxy);

  // Events of the SDK player to `callback` with `context`; null and null
  // remove it.
  VelmoraError SetEventCallback(void* context, VelmoraEventCallback callback);
  // Events to `callback` (a copy is kept; an empty one removes it). The
  // callable runs on the SDK's delivery thread.
  VelmoraError SetEventCallback(const std::function<void(const VelmoraEvent&)>& callback);
  VelmoraError SetEventQueue();
  VelmoraError PostEvent(const VelmoraEvent& event);
  VelmoraError ReadEvent(VelmoraEvent& event, uint32_t timeout_ms);
  VelmoraError Write(const void* data, unsigned long size);
  VelmoraError WriteFormatChange(const VelmoraMediaType& type);

  // Opens playlist item 1; the result comes as the open event.
  VelmoraError OpenTrack();
  // Plays from the current position: kPlaying, or kIdle when it fails.
  VelmoraError Start();
  // kPaused, then the SDK's pause.
  VelmoraError Pause();
  // Plays from `position` (milliseconds).
  VelmoraError Seek(int64_t position);
  // Releases the SDK objects unless idle.
  void Stop();
  // Thousandths of normal speed, truncated.
  VelmoraError SetSpeed(double speed);
  VelmoraError SetVolume(double volume);
  VelmoraError Mute(bool on);
  Status GetStatus() const { return status_.load(std::memory_order_acquire); }
  void SetStatus(Status status) { status_.store(status, std::memory_order_release); }
  VelmoraError GetGraphStatus(VelmoraGraphStatus& status);
  VelmoraError GetBuffered(VelmoraBuffered& buffered);
  // -1 without player or on failure.
  int64_t GetPosition(VELMORA_SEEKUNIT unit);
  // 0 without player or on failure.
  int64_t GetDuration(VELMORA_SEEKUNIT unit);

  // Reads `url`'s media information into has_video_ and duration_ms_;
  // through `proxy` when it is not null.
  VelmoraError Probe(const std::string& url, const char* proxy);

  // Places the video surface at the page rectangle, relative to the parent
  // surface.
  void SetBounds(int32_t x, int32_t y, int32_t width, int32_t height);
  // The parent surface's rectangle on the screen (zero when ILM has none).
  void UpdateParentBound(VelmoraRect& rect);

  // The function registered with the SDK; `context` is the wrapper.
  static void VelmoraEventReceived(void* context, const VelmoraEvent& event);
  // The metadata dump: a hook per entry, logging nothing.
  static void PrintMetadata(VelmoraMetaAttributes& attributes, void* data);
  static void PrintMetaPool(IVelmoraMetapool* pool);
  static void PrintMetaPool(VelmoraAutoPtr<IVelmoraPlayer> player);
  static void PrintMetaPool(const VelmoraWrapper& wrapper);
  // "hh:mm:ss.cc of hh:mm:ss.cc\r" of a time event, to standard error.
  static void PrintTime(const VelmoraEvent& event);
  // The SDK's name of an event code; null for an unknown code.
  static const char* VelmoraEventString(int32_t code);
  // The SDK's log items to the platform trace (registered with no context).
  static void LogCallback(void* context, const VelmoraLogItem& item);

  VelmoraAutoPtr<IVelmoraPlaylist> playlist_;
  VelmoraAutoPtr<IVelmoraPlayer> player_;
  VelmoraAutoPtr<IVelmoraLiveStream> live_stream_;
  VelmoraAutoPtr<IVelmoraEventQueue> event_queue_;
  std::atomic<Status> status_{kIdle};
  std::function<void(const VelmoraEvent&)> event_callback_;  // guarded by callback_mutex_
  int32_t ivi_app_id_ = -1;
  int32_t parent_surface_id_ = -1;
  bool has_video_ = false;
  int64_t duration_ms_ = 0;

 private:
  void SetUpProcess(const std::string& ca_certificate_path, bool ivi);
  void SwitchLog();
  // The audio-device check before Start, Pause and OpenTrack; logs as
  // `operation`.
  VelmoraError CheckAudioDevice(const char* operation);
  void DeliverEvent(const VelmoraEvent& event);
  // The player's option interface; a failure is logged as `operation`.
  VelmoraError PlayerOptions(const char* operation, VelmoraAutoPtr<IVelmoraOption>* option);
  // Reads the player's audio parameters, applies `change`, writes them back.
  VelmoraError RewriteAudioParams(const std::function<void(VelmoraAudioParams&)>& change);
  // Empties the callable after the SDK stopped delivering to it.
  void DropEventCallback();

  mutable std::mutex callback_mutex_;  // guards event_callback_
};

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_WRAPPER_H_
