// The listener of the core's Bluetooth out-of-band pairing service: logs
// each event. The service does not register it.
#pragma once

#include <ml/MlDataService.h>

class MlBtOobDataServiceCallback : public MlBtOobDataServiceListener {
 public:
  void serviceStarted() override;
  void serviceStopped() override;
  void serviceRunning() override;
  void btoobServiceError(int error) override;
  void btoobStaticServerConfig(char* address, bool pairable, bool connectable) override;
  void btoobDynamicServerConfig(bool pairable, bool connectable) override;
  void btoobHandoverRequest(MlBtEIRDataList* list) override;
  void btoobServerConfirm(bool confirmed) override;
};
