// The process-wide registry of the media peer: it owns every VelmoraPlayer of
// the web engine's media elements, hands out the bridge and player ids by
// which the bridges reach them, keeps at most six players by evicting the
// oldest, carries the engine's certificate and proxy settings, and arbitrates
// audio focus between the host, the audio management and the players.
//
// The host constructs exactly one manager and keeps a counted reference; it
// installs its callables and flags through the setters below.
//
// Threads: the engine's calling threads (through the bridges), the host's
// threads (ResponseAudioToPEER), the SDK's delivery thread (the finish
// callback), the audio-management client's delivery thread and the thread of
// the manager's own timer (the 500 ms waits), which its destruction joins. mutex_ guards every member below it; players, listeners, the
// client and the host callables are called without it, on a snapshot taken
// under it, so that a host that grants inside on_audio_requested_ or a
// listener that pauses inside onError goes on unhindered.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_MANAGER_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio_focus_client.h"
#include "delayed_calls.h"
#include "include/cef_client.h"
#include "include/media/peer_media_player.h"
#include "proxy_bypass_rule.h"
#include "velmora_player.h"

namespace peer {
namespace media {

// The peer is built with hidden visibility; the manager is what the host
// constructs and calls (exports.map names the members it may reach).
#define PEER_MANAGER_EXPORT __attribute__((visibility("default")))

// What the host answers to the peer's audio requests, per render group.
class PEER_MANAGER_EXPORT ResponseAudioToPEER {
 public:
  virtual void ResponseActivateAudio(unsigned long render_group_id) = 0;
  virtual void ResponseDeactivateAudio(unsigned long render_group_id) = 0;
  virtual void ResponseAudioRejected(unsigned long render_group_id) = 0;
  virtual void ResponseInactivateAudio(unsigned long render_group_id) = 0;
};

class PEER_MANAGER_EXPORT VelmoraPlayerManager : public CefClient, public ResponseAudioToPEER {
 public:
  // What the page is asked to do through on_javascript_audio_requested_.
  enum JavascriptAudioRequestType { audioStop = 1, audioStart = 4, audioPause = 5 };

  using AudioClientFactory = std::function<CefRefPtr<AudioFocusClient>()>;

  // The ids a bridge carries when it got none: never handed out.
  static constexpr int kNoBridgeId = -1;
  static constexpr int kNoPlayerId = -1;
  // Players kept at most; the seventh evicts the oldest.
  static constexpr size_t kMaxPlayers = 6;

  // Registers the manager, makes and initialises the audio-management client
  // and reads the engine's switches. Called by the host.
  VelmoraPlayerManager();

  VelmoraPlayerManager(const VelmoraPlayerManager&) = delete;
  VelmoraPlayerManager& operator=(const VelmoraPlayerManager&) = delete;

  // Reference counting in the web engine's manner (count from 0).
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  // The registered manager, or null; takes no reference.
  static VelmoraPlayerManager* GetSingleInstance();
  // A counted reference to the registered manager, or null when there is
  // none or its last reference is being dropped.
  static CefRefPtr<VelmoraPlayerManager> AcquireSingleInstance();
  // How the next managers make their audio client (empty: the client of the
  // audio-management service). Tests install scripted ones.
  static void SetAudioClientFactory(AudioClientFactory factory);

  // ---- the host's settings (any thread) ----
  void SetAudioMgmtEnabled(bool enabled);
  void SetIviEnabled(bool enabled);
  bool IsIviEnabled();
  void SetOnAudioRequested(std::function<void(unsigned long)> callable);
  void SetOnJavascriptAudioRequested(
      std::function<void(unsigned long, JavascriptAudioRequestType)> callable);
  void SetOnAudioInactivate(std::function<void(unsigned long)> callable);
  void SetGetDisplayId(std::function<int(unsigned long)> callable);

  // ---- the registry ----

  // The next free bridge id (0 to 100, wrapping, skipping ids a live bridge
  // holds), or kNoBridgeId when every id is held.
  int GetBridgeId();
  // Creates and registers a player for `bridge_id`; answers its player id.
  int CreateVelmoraPlayer(PlayerListener* listener, unsigned long render_group_id, int bridge_id,
                          bool video);
  // The live player holding `id`, or null.
  CefRefPtr<VelmoraPlayer> FindPlayerByID(int id);
  // The live player holding `id` that was made for `bridge_id`, or null.
  CefRefPtr<VelmoraPlayer> FindPlayerOfBridge(int id, int bridge_id);
  void ErasePlayerVectorByID(int id);
  // The bridge gives its player up; only a player made for that bridge is
  // released.
  void ReleaseVelmoraPlayer(int player_id, int bridge_id);
  // The bridge is gone.
  void DeleteBridgeId(int bridge_id);
  void InsertLoopPlayerList(int id);
  std::string GetCaCertPath();
  std::string GetProxyServer();
  std::string GetProxyServerBypassList();
  // The proxy for `url`, or null to go direct; lives as long as the manager.
  const char* proxy_server(const std::string& url);

  // ---- audio focus ----

  void SetAudioMGMTCallbackFunc();
  CefRefPtr<AudioFocusClient> GetAudioMGMT();
  // A player of `render_group_id` asks for audio.
  void updateAudioRequested(unsigned long render_group_id, int player_id);
  void ResponseActivateAudio(unsigned long render_group_id) override;
  void ResponseDeactivateAudio(unsigned long render_group_id) override;
  void ResponseAudioRejected(unsigned long render_group_id) override;
  void ResponseInactivateAudio(unsigned long render_group_id) override;
  // The client's answer to a start: true, the source may play.
  void OnAudioHandleResponse(bool ok);
  // The client's status changes: "js_started", "stoped", "paused".
  void SetAudioActionResponse(const std::string& action);
  // A player finished: tells the host after 500 ms unless playback goes on.
  void OnFinishedAudio();
  void MakeInActivateTimeWaitPthread(unsigned long render_group_id);
  void DoAudioJavaScriptRequested(unsigned long render_group_id, JavascriptAudioRequestType type);
  // Set by the bridges whenever a player is created or started.
  void SetLoopAudio(bool loop);
  // Answers of the audio management so far (a "may play" or not, an
  // action): taken before the peer asks it something.
  uint64_t AudioAnswers();
  // The peer asked the audio management to let it play (a start of audio
  // handling, a connection asked for) when `since` answers had come: when
  // no answer comes within the answer deadline, the granted players still
  // waiting to open or to start are told onError(1) and
  // onPlaybackStateChanged, so no page waits without end.
  void AwaitAudioAnswer(uint64_t since);

  // ---- read-outs (copies) ----
  std::vector<int> player_ids();
  std::list<int> free_player_ids();
  std::map<int, int> bridge_player_ids();
  std::list<int> evicted_bridge_ids();
  std::list<int> loop_players();
  std::map<unsigned long, bool> audio_requests();
  bool loop_audio();
  bool audio_inactivated();

 protected:
  ~VelmoraPlayerManager() override;

 private:
  struct Entry {
    int id;
    CefRefPtr<VelmoraPlayer> player;
  };
  // Players and their grant, in registry order.
  struct Granted {
    CefRefPtr<VelmoraPlayer> player;
    bool granted;
  };

  std::vector<Granted> SnapshotWithGrants();
  std::vector<CefRefPtr<VelmoraPlayer>> PlayersOfGroup(unsigned long render_group_id);
  // Withdrawal by the host; `inactivate` notes loop audio.
  void Withdraw(unsigned long render_group_id, bool inactivate);
  // Without a client every path that needs one answers as its refusal:
  // the group's players are told, once.
  void AnswerWithoutClient(unsigned long render_group_id);
  // The 500 ms wait on the manager's timer; loop_audio_ was cleared.
  void StartInactivateWait(unsigned long render_group_id);
  // The end of a wait: tells the host unless playback went on.
  void time_wait(unsigned long render_group_id);
  // The end of an answer watch begun when `answers` answers had come.
  void AnswerWatchEnded(uint64_t answers);
  void CountAudioAnswer();

  // A reference taken for one callback on another library's thread (the
  // audio management's delivery, the SDK's). The last reference is not let
  // go there: that library's wait for a callback under way returns at once
  // on its own thread, so a teardown there would leave this library's
  // frames on a thread nobody waits for, and the host could unload the
  // library under them. The manager then ends on a thread of its own, which
  // the library's unloading joins (AdoptEndingThread), and its teardown
  // waits there for the callback to have returned into its library.
  class ForeignThreadReference {
   public:
    ForeignThreadReference();
    ~ForeignThreadReference();
    ForeignThreadReference(const ForeignThreadReference&) = delete;
    ForeignThreadReference& operator=(const ForeignThreadReference&) = delete;

    explicit operator bool() const { return manager_ != nullptr; }
    VelmoraPlayerManager* operator->() const { return manager_; }

   private:
    VelmoraPlayerManager* manager_;  // counted, or null
  };
  // The registered manager with one count taken, or null (see
  // AcquireSingleInstance).
  static VelmoraPlayerManager* TakeSingleInstance();

  mutable std::atomic<int> ref_count_{0};

  std::mutex mutex_;
  std::vector<Entry> players_;
  CefRefPtr<AudioFocusClient> audio_mgmt_;
  std::list<int> free_player_ids_;
  std::map<int, int> bridge_player_ids_;
  std::list<int> evicted_bridge_ids_;
  // Evicted players until their bridge released them or went: their
  // listener is detached then.
  std::map<int, CefRefPtr<VelmoraPlayer>> evicted_players_;
  // Bridge ids between GetBridgeId and DeleteBridgeId.
  std::set<int> live_bridge_ids_;
  int bridge_id_ = 0;
  std::function<void(unsigned long)> on_audio_requested_;
  std::function<void(unsigned long, JavascriptAudioRequestType)> on_javascript_audio_requested_;
  std::function<void(unsigned long)> on_audio_inactivate_;
  std::function<int(unsigned long)> get_display_id_;
  std::map<unsigned long, bool> audio_requests_;
  std::string ca_cert_path_;
  std::list<int> loop_players_;
  bool audio_mgmt_enabled_ = false;
  bool ivi_enabled_ = false;
  bool loop_audio_ = false;
  bool audio_inactivated_ = false;
  ProxySelection proxy_;

  // Answers of the audio management (OnAudioHandleResponse and actions)
  // so far; an answer watch compares it with the count at its start.
  uint64_t audio_answers_ = 0;
  // How long AwaitAudioAnswer waits (the audio-management client's request
  // bound).
  std::chrono::milliseconds answer_deadline_;

  // The waits; stopped first thing in the destructor, so none runs into a
  // manager that is going.
  DelayedCalls timer_;
};

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_VELMORA_PLAYER_MANAGER_H_
