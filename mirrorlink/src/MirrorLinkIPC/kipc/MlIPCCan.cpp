#include "MlIPCCan.h"

#include "MLLog.h"

kipc::Interface* MlIPCCan::m_process_if = nullptr;

MlIPCCan* MlIPCCan::getInstance() {
  static MlIPCCan* instance = new MlIPCCan();
  return instance;
}

void MlIPCCan::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCCan] received %u bytes (not handled in this build)", len);
}
