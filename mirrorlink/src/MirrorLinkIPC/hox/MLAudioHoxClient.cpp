#include "MLAudioHoxClient.h"

#include "MLLog.h"

namespace {
std::mutex g_createMutex;  // guards g_client's creation
MLAudioHoxClient* g_client = nullptr;
}  // namespace

MLAudioHoxClient::MLAudioHoxClient(const std::string& host, int port) : m_host(host), m_port(port) {}

MLAudioHoxClient* MLAudioHoxClient::sCreate() { return getInstance(); }

MLAudioHoxClient* MLAudioHoxClient::getInstance() {
  std::lock_guard<std::mutex> lock(g_createMutex);
  if (g_client == nullptr) g_client = new MLAudioHoxClient("::1", 49253);
  return g_client;
}

void MLAudioHoxClient::SendToPlayStatusToAudio(const std::string& playStatus, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] SendToPlayStatusToAudio : %s\n", playStatus.c_str());
}

bool MLAudioHoxClient::SendConnectionStatus(int audioType, bool isStarted) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] %s, audioType = %d, isStarted = %d", "SendConnectionStatus", audioType,
         isStarted ? 1 : 0);
  return true;
}

void MLAudioHoxClient::SendEntStopToAudio() { ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] %s", "SendEntStopToAudio"); }

void MLAudioHoxClient::sendAudioUserMutedStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][AudioHoxClient] %s", "sendAudioUserMutedStopped");
}
