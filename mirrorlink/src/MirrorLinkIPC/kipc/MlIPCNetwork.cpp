#include "MlIPCNetwork.h"

#include "MLLog.h"

kipc::Interface* MlIPCNetwork::m_process_if = nullptr;

MlIPCNetwork* MlIPCNetwork::getInstance() {
  static MlIPCNetwork* instance = new MlIPCNetwork();
  return instance;
}
