/*
 * Decodes the little-endian messages of the HMI, checks their length and turns them into calls on
 * the core manager. receive_message is the entry: it refuses bodies that are too short, so the
 * handlers behind it read fixed offsets without checking again. Launch requests leave a pending
 * app id that a later screen-owner message picks up, and request_launch_app drops it again on
 * failure. Two of the keys go through a timer that separates a short from a long press, with its
 * state shared between the receiving side and the timer callback under m_stateMutex. Answers to
 * the HMI leave through the update_* methods of the same class.
 */
#include "MlIPCHOX.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLLog.h"
#include "MLTimeServiceSubscribe.h"
#include "MLTimer.h"
#include "MlIPCDCManager.h"
#include "MlUtils.h"
#include "MlYOM.h"

namespace {

// Assembles the value byte by byte, so neither the alignment of the pointer nor the host's byte
// order matters: 2C 01 00 00 gives 300. The cast before the shift keeps a high byte of 0x80 or
// more out of the sign bit of an int.
uint32_t GetU32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
         (static_cast<uint32_t>(in[3]) << 24);
}

double GetDouble(const unsigned char* in) {
  double value;
  // Copied rather than read through a cast pointer, because a body starts four bytes into the
  // message and need not be aligned for a double. Unlike GetU32 this takes the bytes in host
  // order.
  std::memcpy(&value, in, sizeof value);
  return value;
}

MLCoreManager* HoxCore() { return MLCoreManager::getInstance(); }

// The HMI key code's MirrorLink key symbol; 0 for a code it does not know.
int KeySymbol(unsigned int code) {
  // Codes 4 and 5 give 0x30000405 and 0x30000406, which handleKeyEvent treats as keys with a short
  // and a long press. Codes 6 and 7 give the symbols that those two send when held.
  switch (code) {
    case 0: return 0x30000400;
    case 1: return 0x30000401;
    case 2: return 0x30000402;
    case 4: return 0x30000405;
    case 5: return 0x30000406;
    case 6: return 0x30000403;
    case 7: return 0x30000404;
    case 8: return 0x3000020E;
    case 9: return 0x3000020C;
    case 10: return 0x3000020D;
    case 14: return 0x30000200;
    case 15: return 0x30000201;
    case 17: return 0x30000207;
    case 21: return 0x3000020F;
    default: return 0;
  }
}

}  // namespace

MlIPCHOX::MlIPCHOX() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", "MlIPCHOX"); }

MlIPCHOX::~MlIPCHOX() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", "~MlIPCHOX");
  // Allocated with new[] by handleResolution, hence the array form. Both members may still be null
  // here, which delete accepts.
  delete[] m_resolution;
  delete m_longKeyTimer;
}

// Each size covers the furthest byte its handler reads: the key event has its code at 0 and a word
// at 4, so it needs 8, and the client capabilities end with the word at 132, so they need 136. A
// handler that starts reading further on needs a larger number here, as nothing else checks the
// length.
int MlIPCHOX::minimumBodySize(uint32_t id) {
  switch (id) {
    case E_KEYEVENTS: return 8;
    case E_RESOLUTION: return static_cast<int>(kResolutionSize);
    case E_SCREEN_OWNER:
    case E_SCREEN_OWNER_TARGETAPP: return 3;
    case E_SPEECH_ACTIVE_STS: return 1;
    case E_TOUCH: return static_cast<int>(kTouchBodySize);
    case E_AVAILABLE_KEYS: return 0;
    case E_PTTKEY_EVENT: return 4;
    case E_RENDERING_SURFACE_ID: return 1;
    case E_ASR_GRANT_EVENT: return 8;
    case E_MEDIAAUDIOSTARTREQUEST: return 1;
    case E_INVOKE_NOTIACTION: return 8;
    case E_REQUEST_CLIENTCAPABILITIES: return static_cast<int>(kClientCapabilitiesSize);
    case E_REQUEST_LAUNCH_APP:
    case E_REQUEST_TERMINATE_APP: return 4;
    case E_REQUEST_IS_NOTIFICATION_ENABLED: return 1;
    default: return -1;
  }
}

// ---- receiving ----------------------------------------------------------

bool MlIPCHOX::surfaceIdOf(const std::string& text, int& surface) {
  // The layer manager's ids are unsigned 32-bit values kept in an int (from
  // 2^31 on they read as negative ids, 0xFFFFFFFF as its invalid -1). A text
  // without a number, or with one 32 bits do not hold, names no surface: cut
  // to an int it would name another one (4294967308 would be surface 12).
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) {
    return false;
  }
  // Going through uint32_t folds both spellings of an id onto one int: "4294967295" and "-1" both
  // end up as -1. Text after the number is ignored, so "12abc" names surface 12.
  surface = static_cast<int>(static_cast<uint32_t>(value));
  return true;
}

void MlIPCHOX::receive_message(char* data, unsigned int len) {
  if (data == nullptr || len < 4) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] message of %u bytes has no interfaceId", data ? len : 0);
    return;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  uint32_t id = GetU32(bytes);
  const unsigned char* body = bytes + 4;
  // Cannot wrap, since messages under four bytes have already been turned away.
  unsigned int bodyLen = len - 4;
  if (id == 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] InterfaceId is Null");
    return;
  }
  int needed = minimumBodySize(id);
  // The negative result has to be caught before the unsigned comparison below, where -1 would
  // become 4294967295 and the message would be logged as too short instead of as unknown.
  if (needed < 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] can not handle kipc msg. Reason : undefined interfaceId = %d", static_cast<int>(id));
    return;
  }
  if (bodyLen < static_cast<unsigned int>(needed)) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] interfaceId = %d refused: body of %u bytes is shorter than its %d-byte layout",
           static_cast<int>(id), bodyLen, needed);
    return;
  }
  // The handlers use m_pCoreMgr without a null check, so it is filled in here if setCoreManager
  // has not supplied one.
  if (m_pCoreMgr == nullptr) m_pCoreMgr = HoxCore();
  switch (id) {
    case E_KEYEVENTS:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_KEYEVENTS");
      // Key events are dropped, with just the log line above, while the status of audio source 0
      // is anything but 0.
      if (MLAudioHoxSrcSubscriber::getInstance()->getAudioStatus(0) == 0) handleKeyEvent(body);
      break;
    case E_RESOLUTION:
      handleResolution(body);
      break;
    case E_SCREEN_OWNER:
      handleScreenOwner(body, false);
      break;
    case E_SCREEN_OWNER_TARGETAPP:
      handleScreenOwner(body, true);
      break;
    case E_SPEECH_ACTIVE_STS:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_SPEECH_ACTIVE_STS, isActive: %d\n", body[0]);
      break;
    case E_TOUCH:
      // Word 124 is the touch count. Without a touch, or with a surface status other than 1, the
      // message is dropped silently.
      if (m_pCoreMgr->getSurfaceStatus() == 1 && GetU32(body + 124) > 0) handleTouch(body);
      break;
    case E_AVAILABLE_KEYS:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_AVAILABLE_KEYS");
      break;
    case E_PTTKEY_EVENT:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_PTTKEY_EVENT");
      handlePTTKeyEvent(GetU32(body));
      break;
    case E_RENDERING_SURFACE_ID: {
      // The text ends at its terminator or at the end of the received bytes.
      std::string text(reinterpret_cast<const char*>(body), strnlen(reinterpret_cast<const char*>(body), bodyLen));
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_RENDERING_SURFACE_ID : %s", text.c_str());
      int surface = 0;
      if (!surfaceIdOf(text, surface)) {
        ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] E_RENDERING_SURFACE_ID refused: \"%s\" names no 32-bit surface id",
               text.c_str());
        break;
      }
      m_pCoreMgr->setSurfaceId(surface);
      break;
    }
    case E_ASR_GRANT_EVENT:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_ASR_GRANT_EVENT");
      // The permission is the second word of the body; the first is not used, yet it counts
      // towards the minimum size of 8.
      handleASREvent(GetU32(body + 4));
      break;
    case E_MEDIAAUDIOSTARTREQUEST:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_MEDIAAUDIOSTARTREQUEST : %d", body[0]);
      handleMediaAudioStartRequest(body[0]);
      break;
    case E_INVOKE_NOTIACTION:
      m_pCoreMgr->actInvokeNotiAction(static_cast<int>(GetU32(body)), static_cast<int>(GetU32(body + 4)));
      break;
    case E_REQUEST_CLIENTCAPABILITIES: {
      stMlReqClientCapabilities caps;
      // The fields are picked from a larger layout, so the offsets have gaps: bytes 0 to 23 and 56
      // to 99, for example, are skipped.
      caps.notificationsEnabled = body[24] != 0;
      caps.iconWidth = GetU32(body + 28);
      caps.iconHeight = GetU32(body + 32);
      caps.iconDepth = GetU32(body + 36);
      caps.maxActions = GetU32(body + 40);
      caps.maxActionNameLength = GetU32(body + 44);
      caps.maxTitleLength = GetU32(body + 48);
      caps.maxBodyLength = GetU32(body + 52);
      caps.physicalHeight = GetU32(body + 100);
      caps.physicalWidth = GetU32(body + 116);
      caps.widthInPixels = GetU32(body + 120);
      caps.heightInPixels = GetU32(body + 132);
      request_client_capabilities(caps);
      break;
    }
    case E_REQUEST_LAUNCH_APP:
      handleLaunchRequest(static_cast<int>(GetU32(body)));
      break;
    case E_REQUEST_TERMINATE_APP:
      handleTerminateRequest(static_cast<int>(GetU32(body)));
      break;
    case E_REQUEST_IS_NOTIFICATION_ENABLED:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_REQUEST_IS_NOTIFICATION_ENABLED : %d", body[0]);
      m_pCoreMgr->setNotificationEnabled(body[0] != 0);
      break;
    // Ids without a case were already refused through minimumBodySize. A new message needs an
    // entry in both switches: missing there it is refused, missing here it vanishes without a log
    // line.
    default:
      break;
  }
}

// Keeps the body as raw bytes, because update_stream_parameters later sends the same 92 bytes back
// to the HMI. The core receives the pixel size of the canvas, words 15 and 18 (bytes 60 and 72),
// and then the connection manager is told that MirrorLink is ready to connect.
void MlIPCHOX::handleResolution(const unsigned char* body) {
  uint32_t w[23];
  for (int i = 0; i < 23; ++i) w[i] = GetU32(body + 4 * i);
  {
    // The lock covers the buffer alone and is released before the calls into the core and the
    // connection manager. The buffer is allocated once and reused by later resolution messages.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_resolution == nullptr) m_resolution = new unsigned char[kResolutionSize];
    std::memcpy(m_resolution, body, kResolutionSize);
  }
  ML_LOG(ML_LOG_NORMAL,
         "[ML#][IPCHOX] E_RESOLUTION - canvasHeightInMM:%d canvasWidthInMM:%d visibleWidth:%d visibleHeight:%d "
         "canvasOffsetX:%d canvasOffsetY:%d canvasWidthInPx:%d canvasHeightInPx:%d codecWidthInPx:%d "
         "codecHeightInPx:%d visibleOffsetX:%d visibleOffsetY:%d ",
         w[10], w[14], w[11], w[20], w[12], w[13], w[15], w[18], w[17], w[16], w[21], w[22]);
  m_pCoreMgr->setDisplayWidth(static_cast<int>(w[15]));
  m_pCoreMgr->setDisplayHeight(static_cast<int>(w[18]));
  send_to_dsi_welcome(1);
}

// Byte 0 decides: 2 asks for the phone's screen, any other value hides it if it is showing. Bytes
// 1 and 2 are merely logged. The two message ids differ in one point, namely whether a pending
// launch may take the place of the foreground app in the certification check.
void MlIPCHOX::handleScreenOwner(const unsigned char* body, bool targetApp) {
  const char* name = targetApp ? "E_SCREEN_OWNER_TARGETAPP" : "E_SCREEN_OWNER";
  int owner = body[0];
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s screenOwner::%d  screenOwnerTargetApp::%d  tempOverlay::%d\n", name, owner,
         body[1], body[2]);
  if (m_pCoreMgr->getStatus() != 1) {
    // The HMI has given the screen to MirrorLink although it is not running, so it is asked to
    // take the screen back.
    if (owner == 2) update_switch_to_client_native_ui(1);
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s - Ignore because ML is not running", name);
    return;
  }
  if (owner != 2) {
    if (m_pCoreMgr->getSurfaceStatus() == 1) m_pCoreMgr->actHideReq();
    return;
  }
  std::string fg = m_pCoreMgr->getFgAppId();
  std::string pending = getTempLaunchReqAppID();
  // With "0x12" in the foreground and "0x15" pending, E_SCREEN_OWNER checks app 21, while
  // E_SCREEN_OWNER_TARGETAPP checks app 18. Without a pending launch both check the foreground
  // app.
  std::string app = (!targetApp && !pending.empty()) ? pending : fg;
  int appNum = MlUtils::hexToInt(app.c_str());
  int cert = m_pCoreMgr->checkIsDriveCertified(appNum);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] app_id:%d, fgAppId: %s, getIsDriveMode: %d. certtype: %d\n", appNum, fg.c_str(),
         m_pCoreMgr->getIsDriveMode(), cert);
  // In drive mode an app whose check does not return 1 is not shown. If it is the foreground app,
  // the uncertified notice is raised, stays for two seconds, and is withdrawn after the screen has
  // gone back to the HMI. The sleep runs on the receiving thread, so the next message waits for
  // it. A pending app that differs from the foreground one just ends the handling here.
  if (m_pCoreMgr->getIsDriveMode() && cert != 1) {
    if (!fg.empty() && appNum == MlUtils::hexToInt(fg.c_str())) {
      update_uncertified_content(true, 1);
      MlUtils::sleepMs(2000);
      update_switch_to_client_native_ui(1);
      update_uncertified_content(false, 1);
    }
    return;
  }
  m_pCoreMgr->setCurAudioCategory(-1);
  // request_launch_app has already had the app shown and launched, so asking for it again is
  // unnecessary.
  if (m_isAppLaunched) return;
  if (m_pCoreMgr->getIsVNCConnected()) {
    // The cast gives the null argument a definite pointer type for choosing the overload. No app
    // is named, in contrast to the launch path below.
    m_pCoreMgr->actShowReq(static_cast<const char*>(nullptr));
    if (m_pCoreMgr->getIsAudioMainBlocked()) m_pCoreMgr->actAudioCategoryUnblocking(0);
    update_application_status(MlUtils::hexToInt(fg.c_str()), 0, 1, 1);
  } else if (!fg.empty()) {
    // The launch call takes a mutable char*, which the local copy provides; it lives until the
    // call returns.
    request_launch_app(&fg[0]);
  } else {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] appId is not available.");
    update_application_status(0, 0, 11, 1);
  }
}

// Walks the core's app list and compares parsed numbers rather than text. The result is a copy, so
// it stays valid once the list is no longer being visited. The search ends at the first entry with
// an empty id: with "0x10", "", "0x12" a search for 18 finds nothing, whereas with "0x10", "0x12",
// "" it returns "0x12".
std::string MlIPCHOX::findAppIdText(int appId, const char* caller) {
  (void)caller;
  std::string found;
  int index = -1;
  int at = 0;
  int size = 0;
  m_pCoreMgr->actGetApplist();
  // A separate pass for the size, which the error line inside the second pass reports before that
  // pass has reached the end.
  m_pCoreMgr->forEachApp([&](const MlAppInfo&) { ++size; });
  m_pCoreMgr->forEachApp([&](const MlAppInfo& app) {
    int current = at++;
    // The visit is not broken off from inside the callback, so the remaining entries are skipped
    // by this test: index is 0 or more after a match, and -2 after an empty id.
    if (index >= 0 || index == -2) return;
    if (app.appId[0] == '\0') {
      ML_LOG(ML_LOG_ERROR,
             "[ML#][IPCHOX] getAppIndex(int) : appId = %d, appListSize = %d, list->appInfo[%d].appId = NULL", appId,
             size, current);
      index = -2;
      return;
    }
    if (MlUtils::hexToInt(app.appId) == appId) {
      index = current;
      found.assign(app.appId, strnlen(app.appId, sizeof app.appId));
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPCHOX] getAppIndex(int) : appId = %d, appIndex = %d", appId, index);
    }
  });
  return index >= 0 ? found : std::string();
}

void MlIPCHOX::handleLaunchRequest(int appId) {
  ML_LOG(ML_LOG_DETAIL, "[ML#][IPCHOX] E_REQUEST_LAUNCH_APP : %d", appId);
  std::string text = findAppIdText(appId, "launch");
  if (text.empty()) return;
  // Has to come before request_launch_app, which clears the pending id again if the launch fails.
  // After a successful launch the id stays, for handleScreenOwner to use.
  setTempLaunchReqAppID(&text[0]);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] m_TmpLaunchReqAppID::%s ---------------------------", text.c_str());
  update_application_status(appId, 0, 10, 1);
  request_launch_app(&text[0]);
}

void MlIPCHOX::handleTerminateRequest(int appId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] E_REQUEST_TERMINATE_APP");
  std::string text = findAppIdText(appId, "terminate");
  if (text.empty()) return;
  // The foreground id is reset before the app is ended, and just when it parses to the same number
  // as the requested app.
  if (appId == MlUtils::hexToInt(m_pCoreMgr->getFgAppId().c_str())) m_pCoreMgr->setFgAppId(nullptr);
  request_terminate_app(&text[0]);
}

// Asks the core to show the app and reports a refusal to the HMI. Result 0x1000000 raises the
// uncertified notice and any other nonzero result reports status 11. Both then return the screen
// to the HMI, withdraw the notice and forget the pending launch.
void MlIPCHOX::request_launch_app(char* appId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s app_id = %s", __func__, appId ? appId : "(null)");
  // May be called before any message has filled m_pCoreMgr, so the singleton serves as a fallback.
  MLCoreManager* core = m_pCoreMgr ? m_pCoreMgr : HoxCore();
  int id = MlUtils::hexToInt(appId);
  bool launched = false;
  int result = core->actShowReq(appId, launched);
  if (result == 0x1000000) {
    update_application_status(id, 0, 9, 1);
    update_uncertified_content(true, 1);
  } else if (result != 0) {
    update_application_status(id, 6, 11, 1);
  }
  if (result != 0) {
    update_switch_to_client_native_ui(1);
    update_uncertified_content(false, 1);
    clearTempLaunchReqAppID();
  } else if (launched) {
    setIsAppLaunched(true);
  }
}

void MlIPCHOX::request_terminate_app(char* appId) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s app_id = %s", __func__, appId ? appId : "(null)");
  (m_pCoreMgr ? m_pCoreMgr : HoxCore())->actTerminateApp(appId);
}

// Most keys go straight to the core, with state 1 as the release (0) and any other state as the
// press (1). The keys 0x30000405 and 0x30000406 send nothing on press: the timer starts, and
// whether the press was short or long is settled by its expiry or by the release.
void MlIPCHOX::handleKeyEvent(const unsigned char* body) {
  unsigned int code = body[0];
  uint32_t state = GetU32(body + 4);
  int symbol = KeySymbol(code);
  if (symbol == 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] unknown button, so return\n");
    return;
  }
  int result;
  if (symbol == 0x30000405 || symbol == 0x30000406) {
    if (state == 1) {
      stopLongKeyTimer();
    } else {
      {
        // The inner block frees the mutex before startLongKeyTimer locks it again, since a
        // std::mutex must not be locked twice by one thread. The long symbol has to be stored
        // before the timer starts, because the expiry reads it. For key code 4 it is 0x30000403.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_longKeyValue = symbol == 0x30000405 ? 0x30000403 : 0x30000404;
      }
      startLongKeyTimer();
    }
    result = 8;
  } else {
    result = m_pCoreMgr->actKeyEvent(symbol, state != 1 ? 1 : 0);
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s - keyValue = %d, keyState = %d, result = %d", "handleTELVOKeyEvent", symbol,
         static_cast<int>(state), result);
}

// A static function has no object, so the expiry finds its way back to sendLongKeyToCore through
// the HMI factory's instance.
void MlIPCHOX::longKeyCallback(int) { MLHMI_Factory::get_instance()->sendLongKeyToCore(); }

void MlIPCHOX::startLongKeyTimer() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // A repeated press without a release in between leaves the running timer as it is instead of
  // starting it over.
  if (m_longKeyTimer != nullptr) return;
  m_longKeyTimer = new MLTimer(longKeyCallback);
  m_longKeyTimer->start(1000, 2);
}

// Runs when the timer expires with the key still down and sends the press of the long symbol. The
// matching release follows from stopLongKeyTimer, which learns through m_longKeySent that one is
// due.
void MlIPCHOX::sendLongKeyToCore() {
  int value;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    value = m_longKeyValue;
    m_longKeySent = true;
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, mLongKeyValue: %d", __func__, value);
  HoxCore()->actKeyEvent(value, 1);
}

// Finishes a press of one of the two timed keys. If the timer has expired, the long symbol is
// released; otherwise the short symbol is pressed and released here.
void MlIPCHOX::stopLongKeyTimer() {
  MLTimer* timer;
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Taking the pointer out under the lock gives the timer a single owner: a second stop, or a
    // release without a press, finds null and sends nothing.
    timer = m_longKeyTimer;
    m_longKeyTimer = nullptr;
  }
  if (timer == nullptr) return;
  // Stopping waits for an expiry in progress, which takes the state lock:
  // so the lock is not held here.
  timer->stop(2);
  delete timer;
  bool sent;
  int value;
  {
    // Read after the timer has stopped, so an expiry can no longer change the flag between this
    // check and the keys sent below. Clearing the flag prepares the next press.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    sent = m_longKeySent;
    value = m_longKeyValue;
    m_longKeySent = false;
  }
  if (sent) {
    HoxCore()->actKeyEvent(value, 0);
  } else {
    // Reverses the choice made in handleKeyEvent: a stored 0x30000403 means that 0x30000405 was
    // pressed.
    int symbol = value == 0x30000403 ? 0x30000405 : 0x30000406;
    HoxCore()->actKeyEvent(symbol, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    HoxCore()->actKeyEvent(symbol, 0);
  }
}

// Reads up to two contacts, keeps the latest state of fingers 1 and 2 in m_touch, and builds the
// events from that. The body holds arrays of five entries, one after the other: contact 1 has its
// client x at 40 + 4 = 44, its id at 84, its action at 137 and its force at 152.
void MlIPCHOX::handleTouch(const unsigned char* body) {
  uint32_t count = GetU32(body + 124);
  // The count comes from the message; limiting it to 2 keeps the loops within events and copy,
  // whatever number was sent.
  int n = count < 2 ? static_cast<int>(count) : 2;
  for (int i = 0; i < n; ++i) {
    TouchState touch;
    touch.screenX = GetU32(body + 4 * i);
    touch.screenY = GetU32(body + 20 + 4 * i);
    touch.clientX = GetU32(body + 40 + 4 * i);
    touch.clientY = GetU32(body + 60 + 4 * i);
    touch.id = GetU32(body + 80 + 4 * i);
    touch.actionWord = GetU32(body + 104 + 4 * i);
    touch.action = body[136 + i];
    touch.force = GetDouble(body + 144 + 8 * i);
    ML_LOG(ML_LOG_DETAIL,
           "[ML#][IPCHOX] original stTouchPanelStates : touchesScreenX = %d, touchesScreenY = %d, touchesClientX = %d, "
           "touchesClientY = %d, touchIds = %d, totalTouchCount = %d, touchForces = %lf, touchActions = %d",
           touch.screenX, touch.screenY, touch.clientX, touch.clientY, touch.id, count, touch.force, touch.action);
    // Stored by finger id, not by position in the message. Contacts with another id do not change
    // the slots, and the test also protects the index.
    if (touch.id == 1 || touch.id == 2) m_touch[touch.id - 1] = touch;
  }
  TouchState copy[2] = {m_touch[0], m_touch[1]};
  // A lone contact with id 2 is kept in slot 1, while the loop below starts at entry 0. Without
  // this step finger 1's last position would be sent instead.
  if (n == 1 && GetU32(body + 80) == 2) copy[0] = m_touch[1];
  Event events[2];
  for (int i = 0; i < n; ++i) {
    events[i].x = static_cast<int>(copy[i].clientX);
    events[i].y = static_cast<int>(copy[i].clientY);
    events[i].id = i;
    // Action 2 is the lift: its pressure of 0 becomes pressed = 0 in request_send_touch_events.
    // The measured force is logged but not passed on.
    events[i].pressure = copy[i].action == 2 ? 0 : 255;
    ML_LOG(ML_LOG_DETAIL,
           "[ML#][IPCHOX] stTouchPanelStates : touchesScreenX = %d, touchesScreenY = %d, touchesClientX = %d, "
           "touchesClientY = %d, touchIds = %d, totalTouchCount = %d, touchForces = %lf, touchActions = %d",
           copy[i].screenX, copy[i].screenY, copy[i].clientX, copy[i].clientY, copy[i].id, count, copy[i].force,
           copy[i].action);
  }
  request_send_touch_events(events, 0, n);
}

void MlIPCHOX::request_send_touch_events(Event* events, int, int count) {
  ML_LOG(ML_LOG_DETAIL, "[ML#][IPCHOX] %s", __func__);
  if (events == nullptr) return;
  MlTouch touch;
  std::memset(&touch, 0, sizeof touch);
  // Bounds the writes into touch.touches. A negative count is sent as 0 and skips the loop, and
  // the entries left unfilled stay zero from the memset.
  if (count > ML_MAX_TOUCHES) count = ML_MAX_TOUCHES;
  touch.count = static_cast<uint32_t>(count < 0 ? 0 : count);
  for (int i = 0; i < count; ++i) {
    touch.touches[i].x = static_cast<uint32_t>(events[i].x);
    touch.touches[i].y = static_cast<uint32_t>(events[i].y);
    touch.touches[i].id = static_cast<uint32_t>(events[i].id);
    touch.touches[i].pressed = events[i].pressure != 0 ? 1 : 0;
  }
  MlCore* core = (m_pCoreMgr ? m_pCoreMgr : HoxCore())->getCore();
  if (core != nullptr) core->touchEvent(&touch);
}

void MlIPCHOX::handlePTTKeyEvent(uint32_t state) {
  // Recorded before the connection check, so getPttState reflects the key even when no VNC session
  // exists.
  m_pttState = static_cast<int>(state);
  bool enabled = m_pCoreMgr->actIsVoiceCommandEnabled();
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, m_pttState: %d, isVCEnabled: %d\n", "handlePTTKeyEvent",
         static_cast<int>(state), enabled);
  if (!m_pCoreMgr->getIsVNCConnected()) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] %s, VNC is not connected........\n", "handlePTTKeyEvent");
    // The value 2 is not 1, so the HMI is told that voice input is inactive.
    update_voice_input_active(2, 1);
    return;
  }
  if (state == 0 && enabled) {
    m_pCoreMgr->actVoiceCommandDisableReq();
    m_pCoreMgr->setVcStartedByPTT(false);
  } else if (state == 2) {
    m_pCoreMgr->setVcStartedByPTT(true);
  }
}

// Acts on a change of the speech permission: 2 starts voice command, 1 ends it. The stored
// permission is updated at the very end, so the early returns leave it as it was.
void MlIPCHOX::handleASREvent(uint32_t permission) {
  int p = static_cast<int>(permission);
  bool enabled = m_pCoreMgr->actIsVoiceCommandEnabled();
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, isVCEnabled: %d, permission: %d\n", "handleASREvent", enabled, p);
  if (!m_pCoreMgr->getIsVNCConnected()) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] %s, VNC is not connected........\n", "handleASREvent");
    return;
  }
  if (p == m_pCoreMgr->getVcPermission()) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] %s, The same permission( %d ) is delivered. so ignore........\n",
           "handleASREvent", p);
    return;
  }
  if (p == 2) {
    if (m_pCoreMgr->isVCReady()) {
      ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] %s, Already Granted. so ignore........\n", "handleASREvent");
      return;
    }
    // When voice command is already enabled on the phone, its audio connection (type 6) is
    // requested first and the HMI is then told that voice input is active. Otherwise the core is
    // asked to enable it.
    if (enabled) {
      update_audio_connection_requested(6, true, 1);
      update_voice_input_active(1, 1);
    } else {
      m_pCoreMgr->actVoiceCommandEnableReq();
    }
  } else if (p == 1) {
    if (enabled) m_pCoreMgr->actVoiceCommandDisableReq();
    m_pCoreMgr->setVcStartedByPTT(false);
  }
  m_pCoreMgr->setVcPermission(p);
}

void MlIPCHOX::setIsAppLaunched(bool launched) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] appLaunched status set to %d", launched);
  m_isAppLaunched = launched;
}

bool MlIPCHOX::getIsAppLaunched() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] isAppLaunched = %d", m_isAppLaunched.load());
  return m_isAppLaunched;
}

// Back to the member's initial value. request_client_capabilities does this before applying a new
// client profile.
void MlIPCHOX::resetConnectionConfigs() { m_pttState = 1; }

void MlIPCHOX::setTempLaunchReqAppID(char* appId) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  MlUtils::getInstance()->xstrncpy(m_tempLaunchReqAppId, appId, sizeof m_tempLaunchReqAppId);
}

std::string MlIPCHOX::getTempLaunchReqAppID() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // The string is built from the buffer before the lock is released, so the caller holds a copy
  // that a later set or clear does not touch.
  return m_tempLaunchReqAppId;
}

void MlIPCHOX::clearTempLaunchReqAppID() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // Ending the text at its first byte is enough, since the buffer is read as a C string;
  // handleScreenOwner takes the empty result as no pending launch.
  m_tempLaunchReqAppId[0] = '\0';
}
