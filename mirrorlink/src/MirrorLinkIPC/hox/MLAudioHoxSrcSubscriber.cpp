#include "MLAudioHoxSrcSubscriber.h"

#include <mutex>

namespace {
std::mutex g_createMutex;  // guards g_subscriber's creation
MLAudioHoxSrcSubscriber* g_subscriber = nullptr;
}  // namespace

MLAudioHoxSrcSubscriber::MLAudioHoxSrcSubscriber(const std::string& host, int port) : m_host(host), m_port(port) {
  resetAudioStatus();
}

MLAudioHoxSrcSubscriber* MLAudioHoxSrcSubscriber::sCreate() { return getInstance(); }

MLAudioHoxSrcSubscriber* MLAudioHoxSrcSubscriber::getInstance() {
  std::lock_guard<std::mutex> lock(g_createMutex);
  if (g_subscriber == nullptr) g_subscriber = new MLAudioHoxSrcSubscriber("::1", 49253);
  return g_subscriber;
}

int MLAudioHoxSrcSubscriber::getAudioStatus(int audioType) {
  if (audioType < 0 || audioType >= 8) return 2;
  return m_status[audioType];
}

void MLAudioHoxSrcSubscriber::setAudioStatus(int audioType, int status) {
  if (audioType >= 0 && audioType < 8) m_status[audioType] = status;
}

void MLAudioHoxSrcSubscriber::resetAudioStatus() {
  for (auto& status : m_status) status = 2;
}
