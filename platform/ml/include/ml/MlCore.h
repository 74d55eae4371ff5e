// The MirrorLink core library: runs the MirrorLink connection with the phone.
//
// This build is a scripted phone: a test or a user sets the phone's state and
// fires its events over a control socket (ML_CORE_CONTROL, default
// "/tmp/ml_core/control.sock"), and every call is appended to a JSON-lines
// record (ML_CORE_RECORD, default "/tmp/ml_core/calls.jsonl");
// docs/mirrorlink-core.md gives both. Results are 0 unless scripted; audio
// streams and checks are started and stopped by their calls.
#ifndef ML_MLCORE_H
#define ML_MLCORE_H

#include <memory>

#include <ml/MlDataService.h>
#include <ml/MlEventListener.h>
#include <ml/MlTypes.h>

namespace ml_stand_in {
class Phone;
}

class MlCore {
 public:
  // Events reach `listener` after coreStart, on the core's event thread.
  explicit MlCore(MlEventListener* listener);
  ~MlCore();
  MlCore(const MlCore&) = delete;
  MlCore& operator=(const MlCore&) = delete;

  int coreStart();
  int getMlSwVersion(MlVersion* version);

  int networkDeviceConnected(const char* name, MlDeviceType type);
  int networkDeviceDisconnected(const char* name, MlDeviceType type);
  int connectMl(const char* name, MlDeviceType type);
  int disconnectMl(const char* name, MlDeviceType type);
  int wirelessDeivceConnected();
  int systemDown();

  int getDeviceInfo(MlDeviceInfo* info);
  int getUserApplist(MlUserApplist* list);
  int getNotiInfo(const char* notiId, MlUserNotiInfo* info);

  int launchApp(const char* appId);
  int terminateApp(const char* appId);

  int showReq();
  int showReq(const char* appId);
  int hideReq();
  int setSurface(int surfaceId);
  int setSurface(int surfaceId, int x, int y, int width, int height);
  int releaseSurface();

  int deviceKeyEvent(MlDeviceKey key, MlKeyStatus status);
  int mmKeyEvent(MlMultimediaKey key, MlKeyStatus status);
  int touchEvent(MlTouch* touch);

  int audioMainStart();
  int audioMainStop();
  bool isAudioMainStarted();
  int audioAltStart();
  int audioAltStop();
  bool isAudioAltStarted();
  int audioAnnStart();
  int audioAnnStop();
  bool isAudioAnnStarted();
  int audioVoiceStart();
  int audioVoiceStop();
  bool isAudioVoiceStarted();
  int audioPhoneStart();
  int audioPhoneStop();
  bool isAudioPhoneStarted();
  int audioMainCheckStart();
  int audioMainCheckStop();
  bool isAudioMainCheckStarted();
  int audioAltCheckStart();
  int audioAltCheckStop();
  bool isAudioAltCheckStarted();
  int audioAttach();
  int audioAllBlocking();
  int audioAllUnblocking();
  int audioCategoryBlocking(int category);
  int audioCategoryUnblocking(int category);
  int audioInputStartRsp(bool ok);

  int dayMode();
  int nightMode();
  int vehicleDriving();
  int vehicleParking();
  int deviceLock();
  int deviceUnlock();
  int screenSaverActive();
  int screenSaverInactive();
  int setClusterTime(unsigned long time);

  int voiceCommandEnableReq();
  int voiceCommandDisableReq();
  bool isVoiceCommandEnabled();

  int setConfig(const char* key, const char* value);
  int setConfig(const char* key, int value);
  int setClientCertificate(const char* certificate);

  // Services live as long as the core; their listeners are the caller's.
  MlNotificationService* getNotificationService(MlNotificationServiceListner* listener);
  MlGpsDataService* getGpsDataService(MlGpsDataServiceListener* listener);
  MlLocationDataService* getLocationDataService(MlLocationDataServiceListener* listener);
  MlMediaDataService* getMediaDataService(MlMediaDataServiceListener* listener);

 private:
  std::unique_ptr<ml_stand_in::Phone> m_phone;
};

#endif
