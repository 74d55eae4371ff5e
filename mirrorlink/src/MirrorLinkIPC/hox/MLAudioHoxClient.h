// The service's client of the head unit's audio management ("::1", port
// 49253): posts the play status of the two MirrorLink sources and the start
// or stop of the MirrorLink audio connections, and follows the
// "audioStatus" of both sources (fading, muting), answering each change with
// a play status.
//
// Threads: start-up creates it (sCreate, which blocks while it subscribes);
// the core's listener threads, the kernel IPC loop and the WebSocket
// delivery threads post. m_playStatusMutex serialises the two play-status
// posts, m_connectionMutex the connection posts; the status texts are
// written only by their source's callback (guarded by m_statusMutex for
// readers on other threads).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <hoxc/HoxClient.h>
#include <hoxc/WsClient.h>
#include <hoxc/WsClientMessage.h>

class MLAudioHoxClient : public ZIB::HoxClient {
 public:
  static constexpr const char* kHost = "::1";
  static constexpr unsigned int kPort = 49253;
  // Subscription attempts per source, 500 ms apart.
  static constexpr int kSubscribeAttempts = 14;

  // Creates the process's client and follows both sources (once; a client
  // made earlier by getInstance follows nothing).
  static void sCreate();
  // The client, created on first use without following any source. Thread
  // safe.
  static MLAudioHoxClient* getInstance();
  static void sDestroy();

  MLAudioHoxClient(const std::string& host, unsigned int port);
  ~MLAudioHoxClient() override;

  void InitAudioHoxClient();
  void createRuvuzedoduVeraziredorMainClient();
  void createMicrophoneInputRuvuzedoduVeraziredorClient();

  // {"playStatus": playStatus} to the entertainment source.
  void SendToPlayStatusToAudio(const std::string& playStatus, int audioType);
  // {"playStatus": playStatus} to the microphone-input source.
  void SendPlayStatusMircophonePressing(const std::string& playStatus, int audioType);
  // {"postIdentifier": <new UUID>, "status": "started"/"stopped"} to the
  // connection of `audioType` (0, 2, 3, 6); false without a request for
  // other types, or when the request failed.
  bool SendConnectionStatus(int audioType, bool isStarted);
  void SendEntStopToAudio();
  void sendAudioUserMutedStopped();
  // A random version-4 UUID in upper-case text (36 characters).
  std::string genPostIdentifier();

  void setHoxAudioStatus(const std::string& status);
  std::string getHoxAudioStatus();
  void setMicrophoneStatus(const std::string& status);
  std::string getHoxMicrophoneStatus();

  // WebSocket callbacks (delivery threads).
  void onMessage(const ZIB::WsClient& client, const ZIB::WsClientMessage& message);
  void onClosed(const ZIB::WsClient& client);
  void onMicrophoneStatusChanged(const ZIB::WsClient& client, const ZIB::WsClientMessage& message);
  void onClosedMicrophoneProcessing(const ZIB::WsClient& client);

  static const std::string KEY_PLAY_STATUS;
  static const std::string KEY_AUDIO_STATUS;
  static const std::string KEY_STATUS;
  static const std::string KEY_ID;
  static const std::string KEY_POSTID;

 private:
  // Builds a client for `source` into `slot` and subscribes its
  // "audioStatus" (at most kSubscribeAttempts times, none once the process
  // is stopping).
  void followSource(std::unique_ptr<ZIB::WsClient>& slot, const std::string& sourceId, bool main);
  void postPlayStatus(const std::string& path, const std::string& playStatus, int audioType);
  void post(const std::string& path, const Poco::JSON::Object& body);
  // The "audioStatus" text of a data message while the connection is
  // ready; empty otherwise. Throws on a malformed message.
  std::string audioStatusOf(const ZIB::WsClientMessage& message);

  static MLAudioHoxClient* ms_pAudioHoxClient;

  std::unique_ptr<ZIB::WsClient> m_pMainClient;
  std::unique_ptr<ZIB::WsClient> m_pMicClient;
  int m_audioType = -1;
  std::mutex m_statusMutex;  // guards the two status texts
  std::string m_hoxAudioStatus = "muted";
  std::string m_microphoneStatus = "muted";
  std::mutex m_connectionMutex;
  std::mutex m_playStatusMutex;
};
