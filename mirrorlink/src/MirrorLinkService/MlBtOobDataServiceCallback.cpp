/*
 * Writes the name of each pairing event to the detail log and ignores its arguments.
 */
#include "MlBtOobDataServiceCallback.h"

#include "MLLog.h"

// A macro because __func__ must expand inside each method; in a shared helper it would name the
// helper instead of the event.
#define ML_BTOOB_LOG() ML_LOG(ML_LOG_DETAIL, "[ML#][BTOOB] %s", __func__)

void MlBtOobDataServiceCallback::serviceStarted() { ML_BTOOB_LOG(); }
void MlBtOobDataServiceCallback::serviceStopped() { ML_BTOOB_LOG(); }
void MlBtOobDataServiceCallback::serviceRunning() { ML_BTOOB_LOG(); }
void MlBtOobDataServiceCallback::btoobServiceError(int) { ML_BTOOB_LOG(); }
void MlBtOobDataServiceCallback::btoobStaticServerConfig(char*, bool, bool) { ML_BTOOB_LOG(); }
void MlBtOobDataServiceCallback::btoobDynamicServerConfig(bool, bool) { ML_BTOOB_LOG(); }
void MlBtOobDataServiceCallback::btoobHandoverRequest(MlBtEIRDataList*) { ML_BTOOB_LOG(); }
void MlBtOobDataServiceCallback::btoobServerConfirm(bool) { ML_BTOOB_LOG(); }

#undef ML_BTOOB_LOG
