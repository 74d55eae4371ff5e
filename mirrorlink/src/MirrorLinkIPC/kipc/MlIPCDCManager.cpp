#include "MlIPCDCManager.h"

#include "MLLog.h"

kipc::Interface* MlIPCDCManager::m_process_if = nullptr;
MLCoreManager* MlIPCDCManager::m_ml_engine_if = nullptr;

MlIPCDCManager::MlIPCDCManager() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "MlIPCDCManager"); }

MlIPCDCManager* MlIPCDCManager::getInstance() {
  static MlIPCDCManager* instance = new MlIPCDCManager();
  return instance;
}

void MlIPCDCManager::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] received %u bytes (not handled in this build)", len);
}

dcm::Request_Solvarin* MlIPCDCManager::getConnectMsg() { return m_connectMsg; }

void MlIPCDCManager::notifyMLReadyToConnect() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLReadyToConnect");
}

void MlIPCDCManager::notifyMLConnected(bool) { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLConnected"); }

void MlIPCDCManager::notifyMLDisConnected() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLDisConnected");
}

void MlIPCDCManager::sendBTMACAddress(char const*) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "sendBTMACAddress");
}
