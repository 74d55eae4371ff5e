// The state of the MirrorLink connection and the one door to the core
// library: the core event listener, the HMI protocol, the vehicle peers and
// the watch thread record what they learn here and ask the core to act
// through the act... commands.
//
// Threads: the watch thread, the IPC receive loop, the core's event thread,
// the timers and the audio clients' threads all call in. Flags and numbers
// are atomic; the maps, texts and records are guarded by m_mutex (getters
// of texts answer copies); the three audio-start mutexes serialise starts.
// No lock is held while the core or the HMI is called.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <ml/MlCore.h>

class MLCommonDataBus;

typedef int MlStatus;  // 0 connected, 1 ready, 2 device announced, 3 waiting for the list, 4 disconnected
typedef int SurfaceStatus;  // 0 none, 1 shown, 2 released
typedef int TELVO_SPEECH_PERMISSION;
typedef int eCERTIFICATE_TYPE;

// Vehicle adaptation (coding) from the diagnosis peer.
struct MLAdeptation_Config {
  unsigned char ml_enabled = 0;
  char pixel_format[50] = "RGB565";
  unsigned char country_code = 0;
};

class MLCoreManager {
 public:
  static MLCoreManager* getInstance();

  void setCore(MlCore* core);
  MlCore* getCore() { return m_pMLCore; }
  void setNoti(MlNotificationService* noti);
  void setCDB(MLCommonDataBus* cdb);

  void setStatus(MlStatus status) { m_status = status; }
  MlStatus getStatus() { return m_status; }
  void setSurfaceStatus(SurfaceStatus status);
  SurfaceStatus getSurfaceStatus() { return m_surfaceStatus; }
  void setFriendlyName(const char* name);
  std::string getFriendlyName();
  void setIsSupportMediaService(bool support);
  bool getIsSupportMediaService();
  void setBTConnectStatus(int type, int status);
  bool getBTConnectStatus() { return m_isBTConnected; }
  void setIsDriveMode(bool drive);
  bool getIsDriveMode() { return m_isDriveMode; }
  void setIsLaunchedAppDriveCert(bool cert);
  bool getIsLaunchedAppDriveCert() { return m_isLaunchedAppDriveCert; }
  void setDisplayWidth(int width) { m_displayWidth = width; }
  int getDisplayWidth() { return m_displayWidth; }
  void setDisplayHeight(int height) { m_displayHeight = height; }
  int getDisplayHeight() { return m_displayHeight; }
  // Copies at most 99 characters; null clears. Then clears the HMI's
  // pending launch request.
  void setFgAppId(const char* appId);
  std::string getFgAppId();
  void setFgAppCategory(MlAppCategory category);
  MlAppCategory getFgAppCategory() { return m_fgAppCategory; }
  void setLaunchedAppOrientation(MlOrientation orientation) { m_launchedAppOrientation = orientation; }
  MlOrientation getLaunchedAppOrientation() { return m_launchedAppOrientation; }
  // Six colon-separated pairs of hexadecimal digits (17 characters); any
  // other text is refused with the error line.
  void setHUBTAddr(const char* address);
  // 12 hexadecimal digits without separators, "12:34:56:78:9A" until set.
  std::string getHUBTAddr();
  // 12 hexadecimal digits; any other text is refused with the error line.
  void setMDBTAddr(const char* address);
  // Six colon-separated pairs, "00:00:00:00:00" until set.
  std::string getMDBTAddr();
  void setManufacturer(const char* brand);
  std::string getManufacturer();
  void setMLAdeptation_Config(const MLAdeptation_Config& config);
  MLAdeptation_Config getMLAdeptation_Config();
  void setMediaPlayingAppId(int appId) { m_mediaPlayingAppId = appId; }
  int getMediaPlayingAppId() { return m_mediaPlayingAppId; }
  void setSpeedThreshold(unsigned char value) { m_speedThreshold = static_cast<unsigned char>(value / 10); }
  unsigned char getSpeedThreshold() { return m_speedThreshold; }
  void setIsImmersiveModeActive(int active);
  int getIsImmersiveModeActive() { return m_isImmersiveModeActive; }
  void setDayNightMode(int mode) { m_dayNightMode = mode; }
  int getDayNightMode() { return m_dayNightMode; }
  void setIsDeviceLocked(bool locked);
  bool getIsDeviceLocked();
  void setIsVideoError(bool error) { m_isVideoError = error; }
  bool getIsVideoError() { return m_isVideoError; }
  void setSurfaceId(int id);
  int getSurfaceId() { return m_surfaceId; }
  void setNotificationEnabled(bool enabled);
  bool getNotificationEnabled();
  void setIsDeviceTrusted(bool trusted) { m_isDeviceTrusted = trusted; }
  bool getIsDeviceTrusted() { return m_isDeviceTrusted; }
  void setVNCConnected(bool connected) { m_isVNCConnected = connected; }
  bool getIsVNCConnected() { return m_isVNCConnected; }
  void setVcStartedByPTT(bool ptt);
  bool getVcStartedByPTT() { return m_isVcStartedByPTT; }
  void setVcEnabled(bool enabled);
  bool getVcEnabled() { return m_isVcEnabled; }
  void setVcPermission(TELVO_SPEECH_PERMISSION permission);
  TELVO_SPEECH_PERMISSION getVcPermission() { return m_vcPermission; }
  void setVCAudioConnectReq(bool requested);
  bool getVCAudioConnectReq() { return m_isVCAudioConnectReq; }
  void setVCActiveState(bool active);
  bool getVCActiveState() { return m_isVCActiveState; }

  // A copy of the application list (empty record until first read from the
  // core); the record itself stays with the manager.
  MlUserApplist* actGetApplist();
  MlDeviceInfo* actGetDeviceInfo();
  // Refreshes the application list from the core (the listener's
  // userApplistUpdated).
  void refreshApplist();
  int getAppListSize();
  int checkResourceStatus();
  int checkIsDriveCertified(int appId);
  // Calls `visit` for each entry of the list under the manager's lock.
  template <typename Visit>
  void forEachApp(Visit visit) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pAppList == nullptr) return;
    for (int i = 0; i < m_pAppList->count && i < ML_MAX_APPS; ++i) visit(m_pAppList->appInfo[i]);
  }

  int actKeyEvent(int key, int status);
  void actLaunchApp(char* appId);
  int actTerminateApp(char* appId);
  int actSystemDown();
  int actAudioAttach();
  int actNetworkDeviceConnected(const char* name, MlDeviceType type);
  int actNetworkDeviceDisconnected(const char* name);
  int actConnectMl(const char* name, MlDeviceType type);
  int actDisconnectMl(const char* name, MlDeviceType type);
  int actWirelessDeviceConnected();
  void actGetServerInfo();
  int actShowReq();
  int actShowReq(const char* appId);
  int actShowReq(const char* appId, bool& launched);
  int actHideReq();
  int actSetSurface();
  int actReleaseSurface();
  int actDayNightMode(int mode);
  int actAccessMode(int mode);
  int actSetClientCertificate(eCERTIFICATE_TYPE type);
  int actDeviceLock();
  int actDeviceUnlock();
  int actScreenSaverActive();
  int actScreenSaverInactive();
  void actBtoobDynamicClientConfig(bool a, bool b);
  void actBtoobHandoverSelect(MlBtEIRDataList* list);
  void resetConnectionInfo();

  // Audio.
  bool actIsAudioMainStarted();
  bool actIsAudioAltStarted();
  bool actIsAudioMainCheckStarted();
  bool actIsAudioAltCheckStarted();
  int actAudioMainStart();
  int actAudioAltStart();
  int actAudioMainStop();
  int actAudioAltStop();
  int actAudioMainCheckStart();
  int actAudioAltCheckStart();
  int actAudioMainCheckStop();
  int actAudioAltCheckStop();
  int actAudioAnnStart();
  int actAudioAnnStop();
  bool actIsAudioAnnStarted();
  int actAudioVoiceStart();
  int actAudioVoiceStop();
  bool actIsAudioVoiceStarted();
  int actAudioPhoneStart();
  int actAudioPhoneStop();
  bool actIsAudioPhoneStarted();
  void setIsAudioMainStartRequested(bool requested);
  bool getIsAudioMainStartRequested();
  void setIsAudioAltStartRequested(bool requested);
  bool getIsAudioAltStartRequested();
  int actAudioAllBlocking();
  int actAudioAllUnblocking();
  int actAudioCategoryBlocking(unsigned int category);
  int actAudioCategoryUnblocking(unsigned int category);
  bool getIsAudioMainBlocked() { return m_isAudioMainBlocked; }
  void setIsAudioMainBlocked(bool blocked) { m_isAudioMainBlocked = blocked; }
  void handleMainAudioBlocking();
  int actAudioAppBlocking(unsigned int app, unsigned int reason);
  int convertToCoreAudioCategory(int category);
  void setCurAudioCategory(MlAppCategory category);
  int getCurAudioCategory() { return m_curAudioCategory; }
  void setAudioContextAppId(const char* appId);
  int getAudioContextAppId();

  // Voice command.
  int actVoiceCommandEnableReq();
  int actVoiceCommandDisableReq();
  bool actIsVoiceCommandEnabled();
  int ackAudioInputStartRsp(bool ok);
  bool isVCReady();
  void checkVCReady();
  static void* checkVCReadyThread(void* manager);
  bool isVcReadyThreadRunning() { return m_isVcReadyThreadRunning; }

  // Notifications (HMI id -> core id text).
  bool insertNotiID(int id, std::string coreId);
  // The core id, empty when unknown (`found` false).
  std::string getNotiID(int id, bool* found = nullptr);
  void eraseNotiId(int id);
  void clearNotificationMap();
  bool isNotificationMapEmpty();
  // The core's notification record for `coreId` (reused for every call;
  // valid until the next call).
  MlUserNotiInfo* actgetNotiInfo(const char* coreId);
  void actInvokeNotiAction(int id, int actionId);

  // Launched applications.
  void insertLaunchedAppIdMap(int app, bool flag);
  void eraseLaunchedAppIdMap(int app);
  void clearLaunchedAppIdMap();
  size_t launchedAppCount();

  // Data services.
  int actGpsCurrentCoord(int coord);
  int actGpsNmea(long long timestamp, char* sentence);
  int actLocationCurrentCoord(int coord);
  int actLocationGeoLocation(long long timestamp, MlLocationCoordinates coordinates);
  int actMediaStartService();
  int actMediaStopService();
  // The media service's operation of the same meaning; -1 without the service.
  int actMediaGetPlayerStatus();
  int actMediaSubscribePlayerStatus();
  int actMediaUnsubscribePlayerStatus();
  int actMediaGetCurrentactMedia();
  int actMediaSubscribeCurrentactMedia();
  int actMediaUnsubscribeCurrentactMedia();
  int actMediaGetNextactMedia();
  int actMediaSubscribeNextactMedia();
  int actMediaUnsubscribeNextactMedia();
  int actMediaGetPlaybackPosition();
  int actMediaSubscribePlaybackPosition();
  int actMediaUnsubscribePlaybackPosition();
  int actMediaControlactMediaItem(unsigned char control);

 private:
  MLCoreManager();
  // The show request of an application; `launched` true when the core was
  // asked to show it by id.
  int showRequest(const char* appId, bool& launched, bool logSurfaceFailure);
  // The core's `action`, logged under the caller's name; -1 without a core.
  int callCore(const char* caller, int (MlCore::*action)());
  // The core's answer to `query`, logged under the caller's name; false
  // without a core.
  bool askCore(const char* caller, bool (MlCore::*query)());
  // Stores a flag and logs "<name> = <value>" under the caller's name.
  void storeFlag(const char* caller, std::atomic<bool>& flag, const char* name, bool value);
  // Before the phone's link goes: hides its surface and stops the main and
  // alternate audio that run.
  void hideAndStopAudio();
  ~MLCoreManager();

  static MLCoreManager* m_pStateInstance;

  MlCore* m_pMLCore = nullptr;
  MlUserApplist* m_pAppList = nullptr;
  MlDeviceInfo* m_pDeviceInfo = nullptr;
  MlUserNotiInfo* m_pNotiInfo = nullptr;
  MlNotificationService* m_pNotiService = nullptr;
  MLCommonDataBus* m_pCDB = nullptr;
  std::atomic<unsigned char> m_speedThreshold{6};
  std::atomic<MlStatus> m_status{4};
  std::atomic<SurfaceStatus> m_surfaceStatus{0};
  std::atomic<MlAppCategory> m_fgAppCategory{0};
  std::atomic<MlOrientation> m_launchedAppOrientation{0};
  MLAdeptation_Config m_adaptationConfig;
  std::map<int, std::string> m_notiIdMap;
  std::map<int, bool> m_launchedAppIdMap;
  std::mutex m_altAudioMutex, m_mainAudioMutex, m_annAudioMutex;
  std::atomic<bool> m_isDriveMode{false};
  std::atomic<bool> m_isLaunchedAppDriveCert{false};
  std::atomic<bool> m_isBTConnected{false};
  std::atomic<bool> m_isMainAudioStartRequested{false};
  std::atomic<bool> m_isAltAudioStartRequested{false};
  std::atomic<bool> m_isVcStartedByPTT{false};
  std::atomic<bool> m_isVcEnabled{false};
  std::atomic<bool> m_isDeviceLocked{false};
  std::atomic<bool> m_isNotificationEnabled{false};
  std::atomic<bool> m_isVideoError{false};
  std::atomic<bool> m_isDeviceTrusted{true};
  std::atomic<bool> m_isAnnAudioStarted{false};
  std::atomic<bool> m_isVNCConnected{false};
  std::atomic<int> m_displayHeight{480};
  std::atomic<int> m_displayWidth{800};
  std::atomic<int> m_curAudioCategory{-1};
  std::atomic<int> m_mediaPlayingAppId{0};
  std::atomic<int> m_dayNightMode{0};
  std::atomic<int> m_audioContextAppId{0};
  char m_pLaunchedAppId[100] = {};
  char* m_pHUBTAddr = nullptr;
  char* m_pFriendlyName = nullptr;
  char m_MDBTAddr[20] = {};
  char* m_pManufacturer = nullptr;
  std::atomic<bool> m_isSupportMediaService{false};
  std::atomic<bool> m_isAudioMainBlocked{false};
  std::atomic<int> m_isImmersiveModeActive{0};
  std::atomic<int> m_surfaceId{0};
  std::atomic<TELVO_SPEECH_PERMISSION> m_vcPermission{1};
  std::atomic<bool> m_isVCAudioConnectReq{false};
  std::atomic<bool> m_isVCActiveState{false};
  std::atomic<unsigned int> m_vcReadyRetryCount{0};
  std::atomic<bool> m_isVcReadyThreadRunning{false};
  // Guards the maps, texts, adaptation record and the core's records. Recursive:
  // forEachApp visitors may read other guarded members.
  std::recursive_mutex m_mutex;
};
