// The media peer's client of the head unit's audio management: the peer's
// source and connection elements, read and posted over REST and followed over
// WebSocket, and the decisions that turn their changes into grants, pauses,
// stops and resumptions for the player manager.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_AUDIO_MGMT_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_AUDIO_MGMT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include <hoxc/HoxServerResponse.h>

#include "audio_mgmt/hox/peer_message.h"
#include "audio_mgmt/hox/peer_rest_client.h"
#include "include/cef_client.h"

namespace audio_mgmt {

// Status of the source's audio as the audio management reports it.
enum AudioStatus : int32_t {
  AUDIO_STATUS_MUTED = 1,         // "muted"
  AUDIO_STATUS_READY_TO_FADE = 2, // "readyToFade"
  AUDIO_STATUS_FADE_IN = 3,       // "fadedIn"
};

// Play status of the source ("idle", "playing", "muted", "mute").
enum PlayStatus : int32_t {
  PLAY_STATUS_IDLE = 1,
  PLAY_STATUS_PLAYING = 2,
  PLAY_STATUS_MUTED = 3,
  PLAY_STATUS_MUTE = 4,
};

// Status of a connection ("started", "stopped", "paused").
enum ConnectionStatus : int32_t {
  CONNECTION_STATUS_STARTED = 1,
  CONNECTION_STATUS_STOPPED = 2,
  CONNECTION_STATUS_PAUSED = 3,
};

class AudioMGMT;

// `audio_activated_`: the gate of notifications, written directly by the
// player manager (`client->audio_activated_ = true`). Reads and writes take
// the client's lock, so the gate changes in step with the client's decisions.
class ActivationGate {
 public:
  explicit ActivationGate(std::mutex& lock) : lock_(lock) {}
  ActivationGate& operator=(bool value) {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = value;
    return *this;
  }
  operator bool() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }

  ActivationGate(const ActivationGate&) = delete;
  ActivationGate& operator=(const ActivationGate&) = delete;

 private:
  friend class AudioMGMT;
  std::mutex& lock_;
  bool value_ = false;  // guarded by lock_
};

// One client per player manager, reference counted through the web engine's
// CefBase. The player manager installs the two callables, then calls `Init`;
// the player manager and the player bridges call the posting, query and start
// operations on the web engine's threads; notifications arrive on the
// subscription library's delivery thread.
//
// Statuses, the three flags and the gate are guarded by one lock. Decisions
// are taken under it; the posts and callables they call for run afterwards,
// without it and in the order of the decision, so a callable may call the
// client again. Nothing coming from the audio management that cannot be used
// changes anything: it gets one log line, and nothing is thrown to the
// library or to the caller.
class AudioMGMT : public CefClient {
 public:
  static constexpr int32_t kDefaultServicePort = 49253;
  // Each request's bound unless AUDIO_MGMT_REQUEST_TIMEOUT_MS says otherwise.
  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{2000};
  // "AUDIO_MGMT_REQUEST_TIMEOUT_MS": how long one request to the audio
  // management may wait for it (connection, each read and write), and how
  // long the player manager waits for its answer to a start; a positive
  // number of milliseconds, anything else keeps kDefaultRequestTimeout. No
  // caller (the engine's thread, the host's) is held up to the library's
  // 30 s by an audio management that does not answer.
  static std::chrono::milliseconds RequestTimeout();
  static constexpr char kDefaultSourcesUrl[] =
      "/api/v1/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b500be";
  static constexpr char kDefaultConnectionsUrl[] =
      "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b97100be";
  static constexpr char kDefaultConnectionsUserMuteUrl[] =
      "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b9710002";
  static const std::string kPostIdentifier;  // "zolb"

  // The statuses and flags at one moment (for the player manager's tools and
  // for tests).
  struct State {
    int32_t audio_status;
    int32_t play_status;
    int32_t connection_status;
    int32_t connection_user_mute_status;
    bool stopped_by_audio_mgmt;
    bool paused_by_audio_mgmt;
    bool stopped_while_paused;
  };

  AudioMGMT();
  // Ends the subscriptions first: once it has begun, no notification is
  // decided any more, and none reaches the callables after it returns.
  ~AudioMGMT() override;

  AudioMGMT(const AudioMGMT&) = delete;
  AudioMGMT& operator=(const AudioMGMT&) = delete;

  // Reads the port and paths from the environment ("AUDIO_MGMT_SERVICE_PORT",
  // "AUDIO_MGMT_CONNECTIONS_URL", "AUDIO_MGMT_SOURCES_URL",
  // "AUDIO_MGMT_CONNECTIONS_USER_MUTE_URL"), makes the REST and subscription
  // clients and subscribes the source, the connection and the user-mute
  // connection, in that order. Called again, it ends the old subscriptions
  // before it makes new ones. 0, or -1 when a client or a subscription
  // failed (logged). Call it before any other operation.
  //
  // The first data of each subscription is the service's current state, not
  // news: Init returns once all three have arrived (they meet the closed
  // gate, so nothing is decided on them), or after kFirstDataBound, logged.
  int32_t Init();

  // How long Init waits for the subscriptions' first data.
  static constexpr std::chrono::milliseconds kFirstDataBound{1000};

  // The REST client's answer to the request, owned by the caller; empty when
  // the request failed or was not accepted.
  // `answered` as the REST client's (the service answered at all).
  std::unique_ptr<ZIB::HoxServerResponse> SendHttpRequest(const std::string& path,
                                                          const std::string& body,
                                                          hox::RestClient::HttpMethod method,
                                                          bool* answered = nullptr);
  // A GET of `path`.
  std::unique_ptr<ZIB::HoxServerResponse> SendHttpRequest(const std::string& path);

  // Posts {"status": "<status>", "postIdentifier":"<post_identifier_>"} to
  // the connection; 0, or -1 when it was not accepted.
  int32_t PostToConnectionURL(std::string status);
  // Posts {"playStatus": "<play_status>", "postIdentifier":"..."} to the
  // source; 0 or -1.
  int32_t PostToSourcesURL(std::string play_status);

  // The wire words to their values; 0 for a word not in the table.
  AudioStatus ConvertStringToAudioStatus(std::string status);
  PlayStatus ConvertStringToPlayStatus(std::string status);
  ConnectionStatus ConvertStringToConnectionStatus(std::string status);

  void SetAudioStatus(AudioStatus status);
  void SetPlayStatus(PlayStatus status);
  // Convert and store; a word not in its table logs "It must not happen!" and
  // keeps the field.
  void SetAudioStatus(std::string status);
  void SetPlayStatus(std::string status);
  void SetConnectionStatus(std::string status);
  void SetConnectionUserMuteStatus(std::string status);

  AudioStatus GetAudioStatus() const;
  PlayStatus GetPlayStatus() const;
  ConnectionStatus GetConnectionStatus() const;
  // Whether the audio management has paused the source and the pause is not
  // over yet (the player bridge reads it).
  // The page paused its element, or plays it again. While paused by the
  // page, a muted or ready-to-fade idle source asks for nothing and posts
  // nothing: the idle source is the element's real state. A start of audio
  // handling ends it.
  void SetPausedByPage(bool paused);
  bool IsPausedByAudioMGMT() const;
  State GetState() const;

  // Read the source's and the connection's statuses back; 0, or -1 when
  // nothing could be read (the fields keep their values).
  int32_t UpdateStatus();
  int32_t UpdateConnectionStatus();
  // Takes the statuses the GET answers carry; what UpdateStatus and
  // UpdateConnectionStatus do with an accepted answer's body.
  int32_t ApplyStatusAnswer(const std::string& body);
  int32_t ApplyConnectionAnswer(const std::string& body);

  // The start of audio handling: reads both statuses and asks for what the
  // audio management's state calls for.
  void DoAudioMGMTHandleStart();
  // One notification (the whole message's JSON text); ignored while the
  // gate is closed.
  void OnDataMessage(std::string message);

 private:
  // One thing a decision calls for, run after the lock is released.
  struct Step {
    enum Kind { kPostConnection, kPostSource, kRespond, kAction } kind;
    std::string word;
    bool value;
    bool respond_false_on_failure;  // kPostConnection: a failed post answers false
  };
  using Steps = std::vector<Step>;

  // The shared steps of reading a GET answer: the answer's "data" object, or
  // null after the log line.
  static Poco::JSON::Object::Ptr ReadAnswerData(const char* function, const std::string& body);
  // GETs the element at the path member `path`; false after the log line.
  bool ReadBack(const char* function, std::string AudioMGMT::*path, std::string& body,
                bool* answered = nullptr);
  // UpdateStatus and UpdateConnectionStatus, telling whether the service
  // answered at all.
  int32_t ReadSourceStatus(bool* answered);
  int32_t ReadConnectionStatus(bool* answered);
  std::string PostBody(const char* piece1, const std::string& word) const;
  int32_t Post(const char* function, const std::string& path, const std::string& body);
  void Run(const Steps& steps);
  // Under the lock: store a word, or log and keep the field.
  void StoreAudioStatus(const char* function, const std::string& word);
  void StorePlayStatus(const char* function, const std::string& word);
  void StoreConnectionStatus(const char* function, const std::string& word);
  void StoreConnectionUserMuteStatus(const char* function, const std::string& word);
  Steps DecideStart();
  Steps DecideSource();
  Steps DecideConnection();
  // Init's wait for the subscriptions' first data, bounded by kFirstDataBound.
  void AwaitFirstData();
  std::shared_ptr<hox::RestClient> RestClientNow() const;

  mutable std::mutex lock_;  // guards every field below marked "guarded"

  std::string sources_url_;                // guarded
  std::string connections_url_;            // guarded
  std::string connections_user_mute_url_;  // guarded
  std::string post_identifier_;
  std::shared_ptr<hox::RestClient> rest_client_;  // guarded; posts use a copy
  std::unique_ptr<hox::Message> message_;         // Init and destructor only
  AudioStatus audio_status_;                      // guarded
  PlayStatus play_status_;                        // guarded
  ConnectionStatus connection_status_;            // guarded
  ConnectionStatus connection_user_mute_status_;  // guarded
  uint16_t port_;                                 // guarded
  bool stopped_by_audio_mgmt_;                    // guarded
  bool paused_by_audio_mgmt_;                     // guarded
  bool stopped_while_paused_;                     // guarded
  // The source was muted since the pause began: only a fade-in after that
  // ends the pause. The first notification after the pause is the echo of
  // the peer's own idle post, the source still faded in.
  bool faded_out_while_paused_ = false;           // guarded
  // The page paused its element (SetPausedByPage).
  bool paused_by_page_ = false;                   // guarded
  // One bit per subscription whose first data has arrived since Init
  // subscribed, and the signal Init waits on.
  unsigned first_data_seen_;   // guarded
  bool awaiting_first_data_;   // guarded; set while Init waits for it
  std::condition_variable first_data_;

 public:
  // Set by the player manager before Init and not changed afterwards; called
  // synchronously, without the client's lock, on the thread of the decision.
  // A callable may call the client again but must not drop its last
  // reference.
  std::function<void(bool)> audio_handle_response_callback_;
  std::function<void(std::string)> audio_action_callback_;
  // Set and cleared by the player manager; notifications count only while
  // it is set.
  ActivationGate audio_activated_;

  IMPLEMENT_REFCOUNTING(AudioMGMT);
};

}  // namespace audio_mgmt

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_AUDIO_MGMT_H_
