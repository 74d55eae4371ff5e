/*
 * Defines IPC peers whose receivers and notifications only write a log line, so callers can run
 * without any kernel IPC traffic from these functions. Each peer is a singleton created on first
 * use. Some members, such as MlIPCDiag::receive_message, are also defined in the peers' own source
 * files, and a program can link only one definition of each.
 */
#include "MlIPCPeers.h"

#include "MLLog.h"

// No function below reads these endpoint and core pointers, so the peers here work the same
// whether or not they are set.
kipc::Interface* MlIPCDCManager::m_process_if = nullptr;
MLCoreManager* MlIPCDCManager::m_ml_engine_if = nullptr;
kipc::Interface* MlIPCBluetooth::m_process_if = nullptr;
MLCoreManager* MlIPCBluetooth::m_ml_engine_if = nullptr;
kipc::Interface* MlIPCNetwork::m_process_if = nullptr;
kipc::Interface* MlIPCCan::m_process_if = nullptr;
kipc::Interface* MlIPCDiag::m_process_if = nullptr;
MLCoreManager* MlIPCDiag::m_ml_engine_if = nullptr;

MlIPCDCManager::MlIPCDCManager() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "MlIPCDCManager"); }

// The local static is initialised once even if several threads make the first call, and the object
// is never deleted, so the pointer stays valid until the process ends.
MlIPCDCManager* MlIPCDCManager::getInstance() {
  static MlIPCDCManager* instance = new MlIPCDCManager();
  return instance;
}

// The data pointer is never touched, so its contents and even null make no difference.
void MlIPCDCManager::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] received %u bytes (not handled in this build)", len);
}

// Nothing here assigns the stored request, which starts as null, so callers must be ready for
// null.
dcm::Request_Solvarin* MlIPCDCManager::getConnectMsg() { return m_connectMsg; }

void MlIPCDCManager::notifyMLReadyToConnect() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLReadyToConnect");
}

// The result is dropped: success and failure leave the same log line.
void MlIPCDCManager::notifyMLConnected(bool) { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLConnected"); }

void MlIPCDCManager::notifyMLDisConnected() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLDisConnected");
}

void MlIPCDCManager::sendBTMACAddress(char const*) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "sendBTMACAddress");
}

MlIPCBluetooth* MlIPCBluetooth::getInstance() {
  static MlIPCBluetooth* instance = new MlIPCBluetooth();
  return instance;
}

void MlIPCBluetooth::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBluetooth] received %u bytes (not handled in this build)", len);
}

MlIPCNetwork* MlIPCNetwork::getInstance() {
  static MlIPCNetwork* instance = new MlIPCNetwork();
  return instance;
}

MlIPCCan* MlIPCCan::getInstance() {
  static MlIPCCan* instance = new MlIPCCan();
  return instance;
}

void MlIPCCan::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCCan] received %u bytes (not handled in this build)", len);
}

MlIPCDiag* MlIPCDiag::getInstance() {
  static MlIPCDiag* instance = new MlIPCDiag();
  return instance;
}

void MlIPCDiag::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDiag] received %u bytes (not handled in this build)", len);
}
