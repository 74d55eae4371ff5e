#include "MlIPCBluetooth.h"

#include "MLLog.h"

kipc::Interface* MlIPCBluetooth::m_process_if = nullptr;
MLCoreManager* MlIPCBluetooth::m_ml_engine_if = nullptr;

MlIPCBluetooth* MlIPCBluetooth::getInstance() {
  static MlIPCBluetooth* instance = new MlIPCBluetooth();
  return instance;
}

void MlIPCBluetooth::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBluetooth] received %u bytes (not handled in this build)", len);
}
