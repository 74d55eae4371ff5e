// The audio-management subscriber: keeps the status of the phone's audio
// connections per audio type (0 started, 1 paused, 2 stopped). This build
// subscribes nothing yet: every connection stays stopped, no mixing, no user
// mute, unless a status is stored through setAudioStatus.
#pragma once

#include <atomic>
#include <string>

class MLAudioHoxSrcSubscriber {
 public:
  static MLAudioHoxSrcSubscriber* sCreate();
  // The subscriber, created on first use for host "::1" and port 49253.
  static MLAudioHoxSrcSubscriber* getInstance();

  // Status of the connection of audio type 0..7; 2 for any other type.
  int getAudioStatus(int audioType);
  void setAudioStatus(int audioType, int status);
  void resetAudioStatus();
  void setIsAudioMixing(bool mixing) { m_isAudioMixing = mixing; }
  bool getIsAudioMixing() { return m_isAudioMixing; }
  bool getIsAudioUserMuted() { return m_isAudioUserMuted; }

 private:
  MLAudioHoxSrcSubscriber(const std::string& host, int port);
  std::string m_host;
  int m_port;
  std::atomic<int> m_status[8];
  std::atomic<bool> m_isAudioMixing{false};
  std::atomic<bool> m_isAudioUserMuted{false};
};
