#include "MlYOM.h"

#include "MLLog.h"

MlYOM* MlYOM::getInstance() {
  static MlYOM* instance = new MlYOM();
  return instance;
}

void MlYOM::update_lsm_data(int segment) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][YOM] update_lsm_data %d (not read in this build)", segment);
}
