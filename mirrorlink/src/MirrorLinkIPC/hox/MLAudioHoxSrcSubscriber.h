// Follows, through WebSocket subscriptions to the audio management ("::1",
// port 49253), the status of the MirrorLink audio connections, the user-mute
// connection and which connection holds the global entertainment, and turns
// every change into audio operations of the connection-state manager.
//
// Threads: start-up creates it (sCreate); the callbacks run on the client
// library's delivery threads; the core's listener threads, the kernel IPC
// loop and the audio client read the statuses. Each status and flag is one
// atomic value; the class holds no lock of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <hoxc/WsClient.h>
#include <hoxc/WsClientMessage.h>

class MLAudioHoxSrcSubscriber {
 public:
  // Creates the process's subscriber and its six subscriptions (once; one
  // made earlier by getInstance subscribes nothing).
  static void sCreate();
  // The subscriber, created on first use without clients. Thread safe.
  static MLAudioHoxSrcSubscriber* getInstance();
  static void sDestroy();

  MLAudioHoxSrcSubscriber(const std::string& host, unsigned int port);
  ~MLAudioHoxSrcSubscriber();

  void InitAudioHoxClient();
  void subScribeEntertainmentSource();
  void subScribeNavigationSource();
  void subScribeAnnouncementSource();
  void subScribeGlobalEntertainmentSource();
  void subScribeUserMute();
  void subScribeMicInputSource();
  void subScribeSpeechSource();

  // 0 started, 1 paused, 2 stopped, of the connection of audio type 0, 2, 3
  // or 6; 2 with an error line for any other type.
  int getAudioStatus(int audioType);
  bool getIsAudioMixing();
  void setIsAudioMixing(bool mixing) { m_isAudioMixing = mixing; }
  bool getIsAudioUserMuted();
  bool getIsGlobalEntertainmentIsMirrorLink() { return m_isGlobalEntertainmentIsMirrorLink; }
  // Every connection status back to 2 (a connection ended); the flags stay.
  void resetAudioStatus();

  // WebSocket callbacks (delivery threads).
  void onMessage(const ZIB::WsClient& client, const ZIB::WsClientMessage& message);
  void onGlobalEntertainmentChanged(const ZIB::WsClient& client, const ZIB::WsClientMessage& message);
  void onClosed(const ZIB::WsClient& client);

  static const std::string KEY_ID;
  static const std::string KEY_STATUS;

 private:
  void subscribe(ZIB::WsClient* client, const std::string& path);
  // The data object of a data message while the connection is ready; null
  // otherwise. Throws on a malformed message.
  Poco::JSON::Object::Ptr dataOf(const ZIB::WsClientMessage& message);

  static MLAudioHoxSrcSubscriber* ms_pAudioHoxClient;

  std::string m_host;
  unsigned int m_port;
  std::unique_ptr<ZIB::WsClient> m_pConnectionsClient;
  std::unique_ptr<ZIB::WsClient> m_pGlobalsClient;
  std::atomic<int> m_entertainmentStatus{2};
  std::atomic<int> m_announcementStatus{2};
  std::atomic<int> m_navigationStatus{2};
  std::atomic<int> m_micInputStatus{2};
  std::atomic<bool> m_isAudioMixing{false};
  std::atomic<bool> m_isAudioUserMuted{false};
  std::atomic<bool> m_isGlobalEntertainmentIsMirrorLink{false};
};
