/*
 * Keeps the state of the MirrorLink connection and turns requests of the HMI and the event
 * listener into calls of the core. Strings, the application list and the device record are guarded
 * by one recursive mutex, because some methods call others that lock it too; simple flags are
 * stored without it. Before setCore the requests return -1 or 0x2000000 instead of reaching the
 * core. Showing an application needs a surface id first, then a set surface, and in drive mode a
 * certified application. resetConnectionInfo puts the per-connection state back for the next
 * phone.
 */
#include "MLCoreManager.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"
#include "MLCommonDataBus.h"
#include "MLHMI_Factory.h"
#include "MLLog.h"
#include "MLTrustRoots.h"
#include "MlUtils.h"

MLCoreManager* MLCoreManager::m_pStateInstance = nullptr;

namespace {

MLHMIBaseService* ManagerHmi() { return MLHMI_Factory::get_instance(); }

// Checks for exactly `count` hex digits and then the terminator. A shorter text fails at its
// terminator, which is no hex digit, so nothing behind it is read.
bool IsHexDigits(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return text[count] == '\0';
}

}  // namespace

MLCoreManager* MLCoreManager::getInstance() {
  // Created at start-up before other threads run; the static local keeps a
  // first use from two threads safe as well.
  static MLCoreManager* instance = m_pStateInstance = new MLCoreManager();
  return instance;
}

MLCoreManager::MLCoreManager() = default;

// Only the strings and records allocated here are freed; the core, the notification service and
// the data bus belong to whoever set them.
MLCoreManager::~MLCoreManager() {
  delete[] m_pHUBTAddr;
  delete[] m_pManufacturer;
  delete[] m_pFriendlyName;
  delete m_pAppList;
  delete m_pDeviceInfo;
  delete m_pNotiInfo;
}

// A null pointer is ignored, here and in the two setters below, so a pointer once set cannot be
// withdrawn.
void MLCoreManager::setCore(MlCore* core) {
  if (core != nullptr) m_pMLCore = core;
}

void MLCoreManager::setNoti(MlNotificationService* noti) {
  if (noti != nullptr) m_pNotiService = noti;
}

void MLCoreManager::setCDB(MLCommonDataBus* cdb) {
  if (cdb != nullptr) m_pCDB = cdb;
}

void MLCoreManager::setSurfaceStatus(SurfaceStatus status) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] surface status = %d", status);
  m_surfaceStatus = status;
}

void MLCoreManager::setFriendlyName(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The old buffer is freed before `name` is read, so `name` must not point into it. Null is
  // allowed and leaves no name, which the getter returns as an empty string.
  delete[] m_pFriendlyName;
  m_pFriendlyName = nullptr;
  if (name != nullptr) {
    m_pFriendlyName = new char[std::strlen(name) + 1];
    std::strcpy(m_pFriendlyName, name);
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] set friendlyName as %s", name ? name : "(null)");
}

std::string MLCoreManager::getFriendlyName() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Returned as a copy made under the lock, because a later setFriendlyName frees the buffer.
  return m_pFriendlyName ? m_pFriendlyName : "";
}

void MLCoreManager::setIsSupportMediaService(bool support) { m_isSupportMediaService = support; }

bool MLCoreManager::getIsSupportMediaService() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] isSupportMediaService = %d", m_isSupportMediaService.load());
  return m_isSupportMediaService;
}

void MLCoreManager::setBTConnectStatus(int type, int status) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] type = %d, status = %d", type, status);
  // Connected means status 4 on a non-zero type: type 1 with status 4 gives true, type 0 with
  // status 4 gives false. Any later call with another pair clears the flag again.
  m_isBTConnected = (type != 0 && status == 4);
}

void MLCoreManager::setIsDriveMode(bool drive) { storeFlag(__func__, m_isDriveMode, "Drive Modes", drive); }

void MLCoreManager::setIsLaunchedAppDriveCert(bool cert) { storeFlag(__func__, m_isLaunchedAppDriveCert, "Drive Cert", cert); }

void MLCoreManager::setFgAppId(const char* appId) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    MlUtils::getInstance()->xstrncpy(m_pLaunchedAppId, appId, sizeof m_pLaunchedAppId);
  }
  ManagerHmi()->clearTempLaunchReqAppID();
}

std::string MLCoreManager::getFgAppId() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_pLaunchedAppId;
}

void MLCoreManager::setFgAppCategory(MlAppCategory category) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] 0x%x", category);
  m_fgAppCategory = category;
}

void MLCoreManager::setHUBTAddr(const char* address) {
  // Six colon-separated pairs: anything else (it comes from a peer) is
  // refused, so the fixed positions below are always inside the text.
  bool valid = address != nullptr && std::strlen(address) == 17;
  for (int i = 0; valid && i < 17; ++i) {
    valid = (i % 3 == 2) ? address[i] == ':' : std::isxdigit(static_cast<unsigned char>(address[i])) != 0;
  }
  if (!valid) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Can not handle BT Address due to wrong data");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pHUBTAddr == nullptr) m_pHUBTAddr = new char[16];
  // The positions skip the colons at 2, 5, 8, 11 and 14, so "AA:BB:CC:DD:EE:FF" is stored as
  // "AABBCCDDEEFF"; 12 digits and the terminator fit the 16 bytes.
  static const int kPositions[12] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16};
  for (int i = 0; i < 12; ++i) m_pHUBTAddr[i] = address[kPositions[i]];
  m_pHUBTAddr[12] = '\0';
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] HU BT ADDR = %s", m_pHUBTAddr);
}

std::string MLCoreManager::getHUBTAddr() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pHUBTAddr == nullptr) {
    m_pHUBTAddr = new char[16];
    std::strcpy(m_pHUBTAddr, "12:34:56:78:9A");
  }
  return m_pHUBTAddr;
}

// The reverse of setHUBTAddr: exactly 12 hex digits are accepted and stored with colons. Anything
// else is refused and leaves the previous address in place.
void MLCoreManager::setMDBTAddr(const char* address) {
  if (address == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Received BTAddr as Null");
    return;
  }
  if (std::strlen(address) != 12 || !IsHexDigits(address, 12)) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Received BTAddr as Null");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  char converted[20] = {};
  int at = 0;
  // Pair 1 of "AABBCCDDEEFF" writes a colon and then characters 2 and 3, giving "AA:BB" so far.
  // The full text has 17 characters, and the zeroed buffer of 20 supplies the terminator.
  for (int pair = 0; pair < 6; ++pair) {
    if (pair > 0) converted[at++] = ':';
    converted[at++] = address[2 * pair];
    converted[at++] = address[2 * pair + 1];
  }
  MlUtils::getInstance()->xstrncpy(m_MDBTAddr, converted, sizeof m_MDBTAddr);
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] Converted MD BT ADDR = %s", m_MDBTAddr);
}

std::string MLCoreManager::getMDBTAddr() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_MDBTAddr[0] == '\0') std::strcpy(m_MDBTAddr, "00:00:00:00:00");
  return m_MDBTAddr;
}

void MLCoreManager::setManufacturer(const char* brand) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  delete[] m_pManufacturer;
  m_pManufacturer = nullptr;
  if (brand != nullptr) {
    m_pManufacturer = new char[std::strlen(brand) + 1];
    std::strcpy(m_pManufacturer, brand);
  }
}

std::string MLCoreManager::getManufacturer() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The default is stored on first use through the setter, which locks the mutex again; this works
  // only because the mutex is recursive.
  if (m_pManufacturer == nullptr) setManufacturer("DRNA_DARNHOLT");
  return m_pManufacturer;
}

void MLCoreManager::setMLAdeptation_Config(const MLAdeptation_Config& config) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_adaptationConfig = config;
  // The structure was copied as it came, so its last byte is forced to zero to make the field
  // readable as a C string.
  m_adaptationConfig.pixel_format[sizeof m_adaptationConfig.pixel_format - 1] = '\0';
}

MLAdeptation_Config MLCoreManager::getMLAdeptation_Config() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_adaptationConfig;
}

void MLCoreManager::setIsImmersiveModeActive(int active) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s set as %d", __func__, active);
  m_isImmersiveModeActive = active;
}

void MLCoreManager::setIsDeviceLocked(bool locked) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s :: isDeviceLocked = %d", __func__, locked);
  m_isDeviceLocked = locked;
}

bool MLCoreManager::getIsDeviceLocked() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s :: isDeviceLocked = %d", __func__, m_isDeviceLocked.load());
  return m_isDeviceLocked;
}

// A negative id only marks the surface as gone and is not sent to the core. An id equal to the
// stored one is ignored, so giving 5 twice sets it once; after a reset to -1 the same 5 counts as
// new.
void MLCoreManager::setSurfaceId(int id) {
  if (id < 0) {
    m_surfaceId = id;
    return;
  }
  if (id == m_surfaceId) {
    ML_LOG(ML_LOG_NORMAL,
           "[ML#][CoreManager] %s :: Creating %d rendering surfaceId ignore due to this surface has already created",
           __func__, id);
    return;
  }
  m_surfaceId = id;
  int result = m_pMLCore ? m_pMLCore->setSurface(id) : -1;
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s :: surfaceId = %d, result = %d", __func__, id, result);
}

void MLCoreManager::setNotificationEnabled(bool enabled) {
  storeFlag(__func__, m_isNotificationEnabled, __func__, enabled);
}

bool MLCoreManager::getNotificationEnabled() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s = %d", __func__, m_isNotificationEnabled.load());
  return m_isNotificationEnabled;
}

void MLCoreManager::setVcStartedByPTT(bool ptt) { storeFlag(__func__, m_isVcStartedByPTT, "isPTT", ptt); }

void MLCoreManager::setVcEnabled(bool enabled) { storeFlag(__func__, m_isVcEnabled, "isVcEnabled", enabled); }

void MLCoreManager::setVcPermission(TELVO_SPEECH_PERMISSION permission) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] vcPermission = %d", permission);
  m_vcPermission = permission;
}

void MLCoreManager::setVCAudioConnectReq(bool requested) { storeFlag(__func__, m_isVCAudioConnectReq, "isVCAudioConnectReq", requested); }

void MLCoreManager::setVCActiveState(bool active) { storeFlag(__func__, m_isVCActiveState, "isVCActiveState", active); }

// Creates a zeroed list on first use, so the result is never null. The manager keeps ownership,
// and refreshApplist deletes the list when it installs a new one, so the pointer must not be kept
// across a refresh.
MlUserApplist* MLCoreManager::actGetApplist() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pAppList == nullptr) {
    m_pAppList = new MlUserApplist();
    std::memset(m_pAppList, 0, sizeof *m_pAppList);
  }
  return m_pAppList;
}

// The record is created once and later overwritten in place by actGetServerInfo, unlike the
// application list, which is replaced.
MlDeviceInfo* MLCoreManager::actGetDeviceInfo() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pDeviceInfo == nullptr) {
    m_pDeviceInfo = new MlDeviceInfo();
    std::memset(m_pDeviceInfo, 0, sizeof *m_pDeviceInfo);
  }
  return m_pDeviceInfo;
}

void MLCoreManager::refreshApplist() {
  if (m_pMLCore == nullptr) return;
  // The core fills a fresh record, which then replaces the manager's under
  // the lock, so readers never see a half-filled list.
  auto* fresh = new MlUserApplist();
  std::memset(fresh, 0, sizeof *fresh);
  // The core is asked before the lock is taken, so readers of the old list are not held up by the
  // call.
  m_pMLCore->getUserApplist(fresh);
  // The count is bounded before the list is published, because readers take it as the number of
  // valid entries.
  if (fresh->count < 0) fresh->count = 0;
  if (fresh->count > ML_MAX_APPS) fresh->count = ML_MAX_APPS;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  delete m_pAppList;
  m_pAppList = fresh;
}

// Returns -1 while no list exists, which callers have to tell from an empty list. In immersive
// mode the whole list counts; otherwise entries with resource status 2 are left out, so five
// entries with one of these give 4.
int MLCoreManager::getAppListSize() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_pAppList == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Error AppList could not received from Server...");
    return -1;
  }
  if (m_isImmersiveModeActive != 0) return m_pAppList->count;
  return checkResourceStatus();
}

int MLCoreManager::checkResourceStatus() {
  int count = 0;
  forEachApp([&count](const MlAppInfo& app) {
    if (app.resourceStatus != 2) ++count;
  });
  return count;
}

// Returns 1 when a bit of 0xA is set, else 0 for a bit of 0x5, else -1. Flags 0x3 give 1, as 0x3 &
// 0xA is 2; flags 0x4 give 0. The first match decides, with -2 standing for "not found yet", and
// an application that is not in the list also ends as -1.
int MLCoreManager::checkIsDriveCertified(int appId) {
  actGetApplist();
  int level = -2;
  forEachApp([&](const MlAppInfo& app) {
    if (level != -2 || MlUtils::hexToInt(app.appId) != appId) return;
    if (app.certFlags & 0xA) {
      level = 1;
    } else if (app.certFlags & 0x5) {
      level = 0;
    } else {
      level = -1;
    }
  });
  return level == -2 ? -1 : level;
}

// Maps two key ranges to the core's own numbers: 0x30000205 becomes device key 5, and 0x30000403
// becomes multimedia key 3, counted from 0x30000400 although the range begins at 3. A key outside
// both returns 2002 and is not sent.
int MLCoreManager::actKeyEvent(int key, int status) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s key = 0x%x, status = %d", __func__, key, status);
  if (m_pMLCore == nullptr) return -1;
  if (key >= 0x30000200 && key <= 0x3000020F) {
    return m_pMLCore->deviceKeyEvent(key - 0x30000200, static_cast<MlKeyStatus>(status));
  }
  if (key >= 0x30000403 && key <= 0x30000406) {
    return m_pMLCore->mmKeyEvent(key - 0x30000400, static_cast<MlKeyStatus>(status));
  }
  ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Input key not install");
  return 2002;
}

void MLCoreManager::actLaunchApp(char* appId) {
  int result = m_pMLCore ? m_pMLCore->launchApp(appId) : -1;
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] LaunchAPP : %s, result = %d", appId ? appId : "(null)", result);
}

int MLCoreManager::actTerminateApp(char* appId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s %s", __func__, appId ? appId : "(null)");
  return m_pMLCore ? m_pMLCore->terminateApp(appId) : -1;
}

int MLCoreManager::actSystemDown() { return callCore(__func__, &MlCore::systemDown); }

int MLCoreManager::actAudioAttach() { return callCore(__func__, &MlCore::audioAttach); }

int MLCoreManager::actNetworkDeviceConnected(const char* name, MlDeviceType type) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  int result = m_pMLCore ? m_pMLCore->networkDeviceConnected(name, type) : -1;
  // The status becomes 2 whatever the core answered; the caller learns of a failure only from the
  // result.
  m_status = 2;
  return result;
}

// Takes down the picture and the audio while the device is still there, then picks the device type
// from the name: "usb0" contains "usb" and is a USB device, while "wlan0" or a null name is
// treated as wireless.
int MLCoreManager::actNetworkDeviceDisconnected(const char* name) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  hideAndStopAudio();
  if (m_pMLCore == nullptr) return -1;
  if (name != nullptr && std::strstr(name, "usb") != nullptr) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] disconnect ML_USB");
    return m_pMLCore->networkDeviceDisconnected(name, ML_DEVICE_USB);
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] disconnect ML_WIFI");
  return m_pMLCore->networkDeviceDisconnected(name, ML_DEVICE_WIRELESS);
}

int MLCoreManager::actConnectMl(const char* name, MlDeviceType) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] interface name = %s\n", name ? name : "(null)");
  return m_pMLCore ? m_pMLCore->connectMl(name, ML_DEVICE_USB) : -1;
}

int MLCoreManager::actDisconnectMl(const char* name, MlDeviceType) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] interface name = %s\n", name ? name : "(null)");
  hideAndStopAudio();
  return m_pMLCore ? m_pMLCore->disconnectMl(name, ML_DEVICE_USB) : -1;
}

int MLCoreManager::actWirelessDeviceConnected() { return callCore(__func__, &MlCore::wirelessDeivceConnected); }

// The core fills a local record, which is copied into the shared one under the lock. The lock is
// released again before refreshApplist, since that calls the core.
void MLCoreManager::actGetServerInfo() {
  if (m_pMLCore == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] m_pMLCore is NULL\n");
    return;
  }
  MlDeviceInfo info;
  std::memset(&info, 0, sizeof info);
  m_pMLCore->getDeviceInfo(&info);
  // The text fields come from the phone and may fill their arrays, so both are terminated before
  // they are used as strings.
  info.friendlyName[sizeof info.friendlyName - 1] = '\0';
  info.btAddr[sizeof info.btAddr - 1] = '\0';
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    *actGetDeviceInfo() = info;
  }
  refreshApplist();
  setFriendlyName(info.friendlyName);
  setMDBTAddr(info.btAddr);
}

// Returns 0 on success. A missing surface or core gives 0x2000000, and a failure of the core is
// reduced to bits 24 and 25, so 0x1000005 is returned as 0x1000000. Status 1 is recorded only on
// success.
int MLCoreManager::actSetSurface() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s : width = %d, height = %d, surfaceID = %d", __func__,
         m_displayWidth.load(), m_displayHeight.load(), m_surfaceId.load());
  // 0 is "never given" and -1 the reset of a disconnection: neither names
  // a surface of this connection, and the core must not render to it.
  if (m_surfaceId <= 0) return 0x2000000;
  if (m_pMLCore == nullptr) return 0x2000000;
  int result = m_pMLCore->setSurface(m_surfaceId, 0, 0, m_displayWidth, m_displayHeight);
  if (result == 0) {
    setSurfaceStatus(1);
    return 0;
  }
  return result & 0x3000000;
}

int MLCoreManager::actReleaseSurface() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  int result = m_pMLCore ? m_pMLCore->releaseSurface() : -1;
  // Recorded even if the core reports a failure, so the next showRequest sets the surface again.
  setSurfaceStatus(2);
  return result;
}

int MLCoreManager::actHideReq() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  // Only a set surface is hidden, so a second call returns 0 without reaching the core. The
  // release comes first, and when it fails the core gets no hide request.
  if (m_surfaceStatus != 1) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] Do not need to release Surface");
    return 0;
  }
  int result = actReleaseSurface();
  if (result != 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Error in releaseSurface");
    return result;
  }
  return m_pMLCore ? m_pMLCore->hideReq() : -1;
}

int MLCoreManager::actShowReq() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  return m_pMLCore ? (m_pMLCore->showReq() & 0x3000000) : 0x2000000;
}

int MLCoreManager::actShowReq(const char* appId) {
  bool launched = false;
  return showRequest(appId, launched, true);
}

int MLCoreManager::actShowReq(const char* appId, bool& launched) { return showRequest(appId, launched, false); }

// Sets the surface if needed, resumes the audio and then shows or launches the application. A
// surface failure returns before audio or core are touched. `launched` becomes true only when the
// core was asked to show the application by id, whatever it answered.
int MLCoreManager::showRequest(const char* appId, bool& launched, bool logSurfaceFailure) {
  launched = false;
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s - app_id : %s", "actShowReq", appId ? appId : "(null)");
  int num = MlUtils::hexToInt(appId);
  if (m_surfaceStatus == 0 || m_surfaceStatus == 2) {
    int result = actSetSurface();
    if (result != 0) {
      if (logSurfaceFailure) {
        ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s - app_id : %d, result : 0x%x", "actShowReq", num, result);
      }
      return result;
    }
  }
  actAudioMainCheckStart();
  // A block is lifted only if the user has not muted the audio, so showing the screen does not
  // undo the muting.
  if (m_isAudioMainBlocked && !MLAudioHoxSrcSubscriber::getInstance()->getIsAudioUserMuted()) {
    actAudioCategoryUnblocking(0);
  }
  actAudioAltCheckStart();
  if (m_pMLCore == nullptr) return 0x2000000;
  // Id 0 names no application: the core shows what it has, without a drive certificate check.
  if (num == 0) return m_pMLCore->showReq() & 0x3000000;
  int level = checkIsDriveCertified(num);
  // While driving only level 1 may be shown. The surface set above is released again, and
  // 0x1000000 tells the caller of the refusal.
  if (m_isDriveMode && level != 1) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Not Certified - certLevel = %d", level);
    actReleaseSurface();
    return 0x1000000;
  }
  int result;
  // An application already in front of a connected projection only needs showing, and the HMI is
  // told at once; any other is requested by its id.
  if (MlUtils::hexToInt(getFgAppId().c_str()) == num && m_isVNCConnected) {
    result = m_pMLCore->showReq();
    ManagerHmi()->update_application_status(num, 0, 1, 1);
  } else {
    result = m_pMLCore->showReq(appId);
    launched = true;
  }
  return result & 0x3000000;
}

int MLCoreManager::actDayNightMode(int mode) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s mode = %d", __func__, mode);
  // Stored before the status check, so a mode that arrives too early is kept and can be sent when
  // the connection becomes ready.
  m_dayNightMode = mode;
  if (m_status != 1 || m_pMLCore == nullptr) return 0;
  if (mode == 0) return m_pMLCore->dayMode();
  if (mode == 1) return m_pMLCore->nightMode();
  ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] dayNightMode = %d. It is invalid.", mode);
  return 0;
}

// Mode 0 is parking and 1 is driving; others change nothing. The core is told first, then the flag
// and the HMI follow even if the core fails. Driving with an unsuitable application blocks the
// caller for two seconds while the notice is shown.
int MLCoreManager::actAccessMode(int mode) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] actAccessMode mode = %d", mode);
  if (mode == 0) {
    int result = m_pMLCore ? m_pMLCore->vehicleParking() : -1;
    m_isDriveMode = false;
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] Drive Modes = %d", 0);
    ManagerHmi()->update_access_mode(false, 1);
    return result;
  }
  if (mode != 1) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] Unknown Drive Status received from HMI");
    return 0;
  }
  int result = m_pMLCore ? m_pMLCore->vehicleDriving() : -1;
  m_isDriveMode = true;
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] Drive Modes = %d", 1);
  ManagerHmi()->update_access_mode(true, 1);
  std::string fg = getFgAppId();
  int app = MlUtils::hexToInt(fg.c_str());
  // A certified application stays on screen if the device is trusted, and nothing is done if no
  // surface is set or no application is in front. A certified application on an untrusted device
  // is reported with status 9 and then treated like an uncertified one.
  if (checkIsDriveCertified(app) == 1) {
    if (m_isDeviceTrusted) return result;
    if (m_surfaceStatus != 1 || fg.empty()) return result;
    ManagerHmi()->update_application_status(app, 9, 3, 1);
  }
  ManagerHmi()->update_uncertified_content(true, 1);
  // The notice stays up for two seconds before it is withdrawn and the native UI takes over;
  // without the wait it would vanish at once.
  MlUtils::sleepMs(2000);
  ManagerHmi()->update_uncertified_content(false, 1);
  ManagerHmi()->update_switch_to_client_native_ui(1);
  return result;
}

int MLCoreManager::actSetClientCertificate(eCERTIFICATE_TYPE type) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s, type = %d", __func__, type);
  // Other types must be refused before the root is chosen, because the selection below takes the
  // second root for anything but 0.
  if (type != 0 && type != 1) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreManager] unknown certificate type");
    return -1;
  }
  const std::string& root = type == 0 ? MLTrustRoots::ccc() : MLTrustRoots::cts();
  return m_pMLCore ? m_pMLCore->setClientCertificate(root.c_str()) : -1;
}

int MLCoreManager::actDeviceLock() { return callCore(__func__, &MlCore::deviceLock); }

int MLCoreManager::actDeviceUnlock() { return callCore(__func__, &MlCore::deviceUnlock); }

int MLCoreManager::actScreenSaverActive() { return callCore(__func__, &MlCore::screenSaverActive); }

int MLCoreManager::actScreenSaverInactive() { return callCore(__func__, &MlCore::screenSaverInactive); }

void MLCoreManager::actBtoobDynamicClientConfig(bool, bool) { ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__); }

void MLCoreManager::actBtoobHandoverSelect(MlBtEIRDataList*) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
}

// Shared body of the core commands without arguments. The caller passes its own __func__, since
// the macro used here would name callCore; without a core the result is -1.
int MLCoreManager::callCore(const char* caller, int (MlCore::*action)()) {
  ML_LOG_FOR(caller, ML_LOG_NORMAL, "[ML#][CoreManager] %s", caller);
  return m_pMLCore ? (m_pMLCore->*action)() : -1;
}

void MLCoreManager::storeFlag(const char* caller, std::atomic<bool>& flag, const char* name, bool value) {
  ML_LOG_FOR(caller, ML_LOG_NORMAL, "[ML#][CoreManager] %s = %d", name, value);
  flag = value;
}

// Hides first, then stops main and alternative audio, each only if it was started and each
// followed by its stop check.
void MLCoreManager::hideAndStopAudio() {
  actHideReq();
  if (actIsAudioMainStarted()) {
    actAudioMainStop();
    actAudioMainCheckStop();
  }
  if (actIsAudioAltStarted()) {
    actAudioAltStop();
    actAudioAltCheckStop();
  }
}

// Clears what belongs to one connection. The status, the drive mode and the day/night mode are
// left alone: mlDisconnected still needs the status, and mlConnected applies the two modes to the
// next connection.
void MLCoreManager::resetConnectionInfo() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreManager] %s", __func__);
  m_curAudioCategory = -1;
  // Only the record changes, the core is not called; status 2 makes the next showRequest set the
  // surface anew.
  setSurfaceStatus(2);
  ManagerHmi()->update_audio_connection_requested(0, false, 1);
  m_isMainAudioStartRequested = false;
  MLAudioHoxSrcSubscriber* subscriber = MLAudioHoxSrcSubscriber::getInstance();
  MLAudioHoxClient* client = MLAudioHoxClient::getInstance();
  // The audio status has to be read before resetAudioStatus clears it, or the decision to send the
  // stop would rest on the reset value.
  if (subscriber->getAudioStatus(0) != 2) client->SendEntStopToAudio();
  subscriber->resetAudioStatus();
  m_isAltAudioStartRequested = false;
  m_isVcEnabled = false;
  client->SendToPlayStatusToAudio("idle", 0);
  subscriber->setIsAudioMixing(false);
  m_isAudioMainBlocked = false;
  setFgAppId(nullptr);
  setVNCConnected(false);
  clearNotificationMap();
  clearLaunchedAppIdMap();
  setIsDeviceLocked(false);
  m_isLaunchedAppDriveCert = false;
  setIsVideoError(false);
  m_fgAppCategory = 0;
  // A new connection starts as trusted, so mlConnected reports device status 0 unless a failure
  // withdrew the trust in between.
  setIsDeviceTrusted(true);
  ManagerHmi()->update_uncertified_content(false, 1);
  ManagerHmi()->update_phone_view_available(false, 1);
  ManagerHmi()->setIsAppLaunched(false);
  m_isAnnAudioStarted = false;
  // Permission 1 makes voiceCommandEnabled ask the HMI again on the next connection, instead of
  // reusing an earlier grant.
  m_vcPermission = 1;
  m_isVCAudioConnectReq = false;
  m_isVCActiveState = false;
  // actSetSurface refuses to work until a new id arrives, and setSurfaceId then accepts even the
  // number used before.
  m_surfaceId = -1;
}
