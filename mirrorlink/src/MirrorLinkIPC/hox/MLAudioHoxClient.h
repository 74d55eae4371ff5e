// The audio-management client of the service: posts the phone's connection
// and play statuses to the audio management. This build sends nothing yet:
// each operation writes its first trace line and reports success.
#pragma once

#include <mutex>
#include <string>

class MLAudioHoxClient {
 public:
  // Creates the process's client (the start-up call).
  static MLAudioHoxClient* sCreate();
  // The client, created on first use for host "::1" and port 49253.
  static MLAudioHoxClient* getInstance();

  void SendToPlayStatusToAudio(const std::string& playStatus, int audioType);
  bool SendConnectionStatus(int audioType, bool isStarted);
  void SendEntStopToAudio();
  void sendAudioUserMutedStopped();

 private:
  MLAudioHoxClient(const std::string& host, int port);
  std::string m_host;
  int m_port;
};
