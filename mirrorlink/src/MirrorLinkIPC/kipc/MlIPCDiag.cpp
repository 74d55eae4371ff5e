#include "MlIPCDiag.h"

#include "MLLog.h"

kipc::Interface* MlIPCDiag::m_process_if = nullptr;
MLCoreManager* MlIPCDiag::m_ml_engine_if = nullptr;

MlIPCDiag* MlIPCDiag::getInstance() {
  static MlIPCDiag* instance = new MlIPCDiag();
  return instance;
}

void MlIPCDiag::receive_message(char*, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDiag] received %u bytes (not handled in this build)", len);
}
