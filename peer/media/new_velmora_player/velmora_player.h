// The player of one media element: plays its URL through one VelmoraWrapper,
// turns the media engine's events into the web engine's PlayerListener calls,
// and answers the engine's queries. The manager creates it behind a bridge;
// the bridge forwards the engine's calls to it by player id.
//
// Threads: the engine's calls (through the bridge), the manager's audio-focus
// handlers and the SDK's event delivery run at the same time. The flags and
// numbers the delivery writes are atomics; the wrapper reference is guarded
// by wrapper_mutex_ and every operation works on a copy of it; the listener
// is reached only through CallListener, so that once DetachListener returned
// no thread is, or will be, inside one of its operations.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/cef_client.h"
#include "include/media/peer_media_player.h"
#include "proxy_bypass_rule.h"
#include "velmora_wrapper.h"

namespace peer {
namespace media {

class VelmoraPlayer : public CefClient {
 public:
  using FinishedCallback = std::function<void(CefRefPtr<VelmoraPlayer>)>;

  // Where the media's open stands. A source is opened once at a time: a
  // grant while it opens or after it opened opens nothing (a second open
  // would abort the first and report its failure for a medium that plays).
  enum class OpenState { kClosed, kOpening, kOpen };

  // Builds the wrapper from `ca_certificate_path` and `ivi` (not set up for a
  // URL yet). `listener` is not owned.
  VelmoraPlayer(PlayerListener* listener, unsigned long render_group_id,
                const std::string& ca_certificate_path, const std::string& proxy_server,
                const std::string& proxy_bypass_list, bool ivi);
  ~VelmoraPlayer() override;

  VelmoraPlayer(const VelmoraPlayer&) = delete;
  VelmoraPlayer& operator=(const VelmoraPlayer&) = delete;

  // ---- the engine's operations (through the bridge) and the manager's ----

  // Stores the URL and sets the wrapper up for it. Always true; a failed
  // set-up is remembered and reported as a failed open (onError 1).
  bool setDataSource(const std::string& url, const std::map<std::string, std::string>& headers);
  // The wrapper set-up for `url`: 0, or -1 on failure.
  int InitVelmora(const std::string& url);
  // Nothing: the manager opens the media once audio focus is granted.
  bool prepareAsync() { return true; }
  // Opens the media unless it is opening or open; the open event completes
  // it (onPrepared or onError; a failed open may be tried again).
  void openTrack();
  // Plays at the rate last set (normal speed when none).
  void start();
  // Pauses and seeks to where it stopped; isPlaying answers false until the
  // next start (PlaybackStarted stays as it was).
  void pause();
  // Seeks (to the end at normal speed when at or past it); onSeekComplete
  // follows in every case.
  void seekTo(int position);
  // Notes the rate; applied at once only while playing, else at the next
  // start.
  void setRate(double rate);
  // Places the video relative to the display surface; nothing without one.
  void setSurface(Player::MediaSurfaceType type, const Player::Rect& rect);
  // Drops the wrapper (stopping the media engine's player when it was the
  // last holder). No event reaches the player afterwards.
  void release();
  void destroy() {}
  void toggleFullscreen(bool) {}
  void setVolume(double) {}
  // The proxy for `url`, or null to go direct. Lives as long as the player.
  const char* proxy_server(const std::string& url);

  // The engine's question: a wrapper is held, playback was started and has
  // not finished, and the wrapper is not paused.
  bool isPlaying();
  // Playback was started and has not finished, paused or not: what the
  // manager's audio focus goes by (a paused element keeps its focus).
  bool PlaybackStarted() const;
  bool hasVideo() { return has_video_.load(); }
  bool hasAudio();
  int getVideoWidth() { return 1280; }
  int getVideoHeight() { return 720; }
  int getCurrentPosition();
  int getDuration();
  bool canPause() { return can_pause_.load(); }
  bool canSeekForward() { return can_seek_forward_.load(); }
  bool canSeekBackward() { return can_seek_backward_.load(); }

  // ---- the manager's bookkeeping ----

  PlayerListener* GetListener() const { return listener_; }
  bool IsGranted() const { return grant_.load(); }
  void SetGrant(bool grant) { grant_.store(grant); }
  unsigned long GetRenderGroupId() const { return render_group_id_; }
  int GetPlayerId() const { return player_id_.load(); }
  void SetAppId(int id) { player_id_.store(id); }
  // The bridge the manager made the player for; its calls are the only ones
  // that reach this player.
  int GetBridgeId() const { return bridge_id_.load(); }
  void SetBridgeId(int id) { bridge_id_.store(id); }
  void SetDisplayId(int id) { display_id_.store(id); }
  void SetIviAppID(int id) { ivi_app_id_.store(id); }
  // Installed by the manager right after construction, before any event.
  void SetFinishedCallback(FinishedCallback callback);
  bool IsMediaPrepared() const { return media_prepared_.load(std::memory_order_acquire); }
  OpenState GetOpenState() const { return open_state_.load(); }
  // The page asked to play while the audio management had not faded the
  // source in: the next "may play" starts the player.
  void SetStartWanted(bool wanted) { start_wanted_.store(wanted); }
  bool TakeStartWanted() { return start_wanted_.exchange(false); }

  // Runs `call` with the listener unless it was detached. Calls from several
  // threads may run at once; a listener may call back into the player.
  void CallListener(const std::function<void(PlayerListener*)>& call);
  // From now on no listener call starts; waits for those under way on other
  // threads (the calling thread's own may be one of them and is not waited
  // for).
  void DetachListener();

  // ---- the media engine's events ----

  // Dispatches one event to its handler; unlisted codes are dropped.
  void OnVelmoraEvent(const VelmoraEvent& event);
  void OnOpen(const VelmoraEvent& event);
  void OnCue(const VelmoraEvent& event);
  void OnAngle(const VelmoraEvent& event);
  void OnAudio(const VelmoraEvent& event);
  void OnProhibitedUops(const VelmoraEvent& event);
  void OnError(const VelmoraEvent& event);
  void OnTime(const VelmoraEvent& event);
  void OnFinished(const VelmoraEvent& event);
  void OnMetadata(const VelmoraEvent& event);
  void OnGraphStatus(const VelmoraEvent& event);
  void OnVideoStatus(const VelmoraEvent& event);
  void OnAudioStatus(const VelmoraEvent& event);
  void OnVideoViewport(const VelmoraEvent& event);

  // The wrapper, or null after release. Shared for the caller's use.
  std::shared_ptr<VelmoraWrapper> wrapper() const;

 private:
  // onError(1), then onPlaybackStateChanged.
  void ReportFailure();

  const unsigned long render_group_id_;
  std::atomic<int> player_id_{-1};
  std::atomic<int> bridge_id_{-1};
  std::string url_;  // engine's calling thread only

  // Listener calls under way: the threads inside one, and the listener they
  // may use. Guarded by listener_mutex_.
  PlayerListener* listener_;
  std::vector<std::thread::id> listener_callers_;
  mutable std::mutex listener_mutex_;
  std::condition_variable listener_idle_;

  std::shared_ptr<VelmoraWrapper> velmora_wrapper_;  // guarded by wrapper_mutex_
  mutable std::mutex wrapper_mutex_;

  std::atomic<bool> grant_{false};
  Player::Rect surface_rect_{0, 0, 0, 0};
  ProxySelection proxy_;  // engine's calling thread only

  std::atomic<int64_t> duration_{0};
  std::atomic<bool> is_playing_{false};
  std::atomic<bool> has_audio_{true};
  std::atomic<int64_t> buffering_duration_{0};
  std::atomic<int32_t> buffered_percent_{0};
  std::atomic<bool> media_prepared_{false};
  std::atomic<OpenState> open_state_{OpenState::kClosed};
  std::atomic<bool> start_wanted_{false};
  // The last set-up failed: the next open reports onError instead.
  std::atomic<bool> setup_failed_{false};
  std::atomic<double> speed_{0.0};
  std::atomic<bool> can_pause_{true};
  std::atomic<bool> can_seek_forward_{false};
  std::atomic<bool> can_seek_backward_{false};
  std::atomic<bool> has_video_{false};
  std::atomic<int> display_id_{-1};
  std::atomic<int> ivi_app_id_{-1};

  FinishedCallback finished_callback_;  // guarded by callback_mutex_
  std::mutex callback_mutex_;

  // Serialises the buffering computation (graph events come from one thread,
  // but a test or a second delivery must not interleave its two fields).
  std::mutex buffering_mutex_;

  IMPLEMENT_REFCOUNTING(VelmoraPlayer);
};

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_H_
