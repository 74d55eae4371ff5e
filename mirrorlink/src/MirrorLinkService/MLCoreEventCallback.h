// The service's listener of the core's events: each event becomes a change
// of the connection state, a core command, an HMI message, a notice to the
// device-connection manager or an audio-management request. Called on the
// core's thread.
#pragma once

#include <mutex>

#include <ml/MlEventListener.h>

class MLCoreEventCallback : public MlEventListener {
 public:
  MLCoreEventCallback();
  ~MLCoreEventCallback() override;

  void systemDownAck() override;
  void mlConnected() override;
  void mlConnectFailed(int errorCode) override;
  void mlDisconnected() override;
  void mlProjectionBlocked() override;
  void mlProjectionError() override;
  void keyInfo(MlKeyInfo* info) override;
  void showRsp() override;
  void hideRsp() override;
  void launchAppAck(const char* appId, int errReason) override;
  void terminateAppAck(const char* appId, int errReason) override;
  void audioMainStartRequest() override;
  void audioAnnStartRequest() override;
  void audioAltStartRequest() override;
  void audioVoiceStartRequest() override;
  void audioPhoneStartRequest() override;
  void audioMainEnd() override;
  void audioAnnEnd() override;
  void audioAltEnd() override;
  void audioVoiceEnd() override;
  void audioPhoneEnd() override;
  void audioVrEnd() override;
  void fgAppInfo(const char* appId, MlAppCategory category, MlOrientation orientation) override;
  void userApplistUpdated() override;
  void dataServiceInfo(MlDataServiceInfo* info) override;
  void voiceCommandEnabled() override;
  void voiceCommandDisabled() override;
  void audioInputStartReq() override;
  void audioInputEnd() override;
  void deviceLocked(bool locked) override;
  void keyLocked(bool locked) override;
  void screenSaver(bool active) override;
  void bell() override;
  void audioContextUpdated(MlAudioContext* context) override;
  void appStatusInfo(const char* appId, int status) override;

 private:
  std::mutex m_mutex;  // serialises audioContextUpdated
};
