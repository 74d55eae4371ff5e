// The listener of the core library's connection events. The core calls it
// on a thread of its own, never on the thread that called the core.
#ifndef ML_MLEVENTLISTENER_H
#define ML_MLEVENTLISTENER_H

#include <ml/MlTypes.h>

// Gives each event an empty default body, so a listener overrides just the events it handles and
// the others are dropped. An override has to repeat the signature exactly, or it becomes a
// separate function that calls through this class never reach; writing `override` makes the
// compiler check that. Inserting or reordering virtual functions changes the table layout, so code
// built against the old order must be rebuilt.
class MlEventListener {
 public:
  virtual ~MlEventListener() {}
  virtual void systemDownAck() {}
  virtual void mlConnected() {}
  virtual void mlConnectFailed(int errorCode) { (void)errorCode; }
  virtual void mlDisconnected() {}
  virtual void mlAuthenticated() {}
  virtual void mlProjectionBlocked() {}
  virtual void mlProjectionError() {}
  virtual void keyInfo(MlKeyInfo* info) { (void)info; }
  virtual void showRsp() {}
  virtual void hideRsp() {}
  virtual void launchAppAck(const char* appId, int errReason) { (void)appId; (void)errReason; }
  virtual void terminateAppAck(const char* appId, int errReason) { (void)appId; (void)errReason; }
  virtual void audioMainStartRequest() {}
  virtual void audioAnnStartRequest() {}
  virtual void audioAltStartRequest() {}
  virtual void audioVoiceStartRequest() {}
  virtual void audioPhoneStartRequest() {}
  virtual void audioMainEnd() {}
  virtual void audioAnnEnd() {}
  virtual void audioAltEnd() {}
  virtual void audioVoiceEnd() {}
  virtual void audioPhoneEnd() {}
  // Unlike the other stream ends, this one has no matching start request here.
  virtual void audioVrEnd() {}
  virtual void fgAppInfo(const char* appId, MlAppCategory category, MlOrientation orientation) {
    (void)appId; (void)category; (void)orientation;
  }
  // Carries no list; MlCore::getUserApplist fills one.
  virtual void userApplistUpdated() {}
  virtual void dataServiceInfo(MlDataServiceInfo* info) { (void)info; }
  virtual void voiceCommandEnabled() {}
  virtual void voiceCommandDisabled() {}
  virtual void audioInputStartReq() {}
  virtual void audioInputEnd() {}
  virtual void deviceLocked(bool locked) { (void)locked; }
  virtual void keyLocked(bool locked) { (void)locked; }
  virtual void screenSaver(bool active) { (void)active; }
  virtual void bell() {}
  // The entries array is fixed at ML_MAX_AUDIO_CONTEXT, so a loop up to count must stay within 16.
  virtual void audioContextUpdated(MlAudioContext* context) { (void)context; }
  virtual void appStatusInfo(const char* appId, int status) { (void)appId; (void)status; }
  virtual void serverInfoChanged() {}
  virtual void audioStreamError() {}
};

#endif
