// MlIPCHOX: the messages sent to the HMI service and the client profile
// handed to the core.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"
#include "MLCoreManager.h"
#include "MLLog.h"
#include "MLTimeServiceSubscribe.h"
#include "MlIPCHOX.h"
#include "MlIPCDCManager.h"
#include "MlUtils.h"
#include "MlYOM.h"

namespace {

// The counterpart of GetU32: 300 is written as 2C 01 00 00 on any host, at any alignment. The
// caller provides four bytes of room.
void PutHoxU32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Fills a fixed-size field so that it ends in a zero byte and carries nothing from earlier
// contents. Longer text is cut to size - 1 bytes, counted in bytes and not in characters. The size
// must be at least 1, or size - 1 would wrap.
void PutText(unsigned char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

// The sending methods use the singleton instead of m_pCoreMgr, so they do not depend on a message
// having been received or a manager having been set.
MLCoreManager* HoxSendCore() { return MLCoreManager::getInstance(); }

// Translates the run status used inside the program into the HMI's own numbering; the two do not
// match, as status 0 becomes 3 and status 1 becomes 0. A status without a counterpart gives -1.
int AppStateCode(int status) {
  switch (status) {
    case 1: return 0;
    case 2: return 1;
    case 10: return 2;
    case 0: return 3;
    case 11: return 4;
    case 3: return 7;
    default: return -1;
  }
}

// Covers the same six statuses as AppStateCode. update_application_status asks for a name after
// that function has accepted the status, so the null never reaches the log's %s. A status added to
// one switch belongs in the other too.
const char* AppStateName(int status) {
  switch (status) {
    case 0: return "APPRUNSTATUS_NOT_RUNNING";
    case 1: return "APPRUNSTATUS_FOREGROUND";
    case 2: return "APPRUNSTATUS_BACKGROUND";
    case 3: return "APPRUNSTATUS_INVISIBLE_NOT_CERTIFIED";
    case 10: return "APPRUNSTATUS_LOADING";
    case 11: return "APPRUNSTATUS_ERROR";
    default: return nullptr;
  }
}

// The icon's locator on the head unit's icon server: the part of the phone's
// icon path from its first "0x" on; empty without one.
std::string IconLocator(const char* iconPath) {
  // The match may be anywhere in the path, and everything from there on is kept: "/icons/0x12.png"
  // contributes "0x12.png". The search needs terminated text, which FillAppRecord takes care of.
  const char* hex = std::strstr(iconPath, "0x");
  if (hex == nullptr) return std::string();
  return std::string("http://[::1]:49252/cdn/images/") + hex;
}

// Writes one 296-byte record: the id at 0, the name at 4, a certification byte at 132, the icon
// locator at 133 and three single bytes from 261 to 263. The rest, from 264 on, stays zero from
// the memset.
void FillAppRecord(unsigned char* out, const MlAppInfo& app) {
  std::memset(out, 0, MlIPCHOX::kAppRecordSize);
  PutHoxU32(out, static_cast<uint32_t>(MlUtils::hexToInt(app.appId)));
  PutText(out + 4, 128, std::string(app.appName, strnlen(app.appName, sizeof app.appName)));
  // The 0xA bits are tested first and win over the 0x5 bits: flags 0x3 give 2, 0x4 gives 1, and 0
  // gives 0.
  out[132] = (app.certFlags & 0xA) ? 2 : ((app.certFlags & 0x5) ? 1 : 0);
  // One byte longer than the path field and zeroed, so the copy is terminated even when the path
  // fills its field completely.
  char icon[sizeof app.iconPath + 1] = {};
  std::memcpy(icon, app.iconPath, sizeof app.iconPath);
  PutText(out + 133, 128, IconLocator(icon));
  out[261] = app.appCategory == 0x10006 ? 1 : 0;
  out[262] = app.runStatus == 0 ? 0 : (app.runStatus == 1 ? 1 : 3);
  // Statuses 0 and 1 are passed on as they are and all others become 3. This numbering differs
  // from the one of AppStateCode.
  out[263] = (app.certFlags & 0xA) ? 0 : 7;
}

}  // namespace

void MlIPCHOX::send_message(unsigned long dst, int id, char* data, unsigned int len) {
  // Held through both the null check and the send. The IPC service clears the interface as the
  // gate's owner, so the pointer cannot go away between the two steps.
  MlUtils::EndpointGate gate(MlUtils::EndpointGate::kSender);
  if (m_process_if == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] m_process_if == NULL . Can't send pkt");
    return;
  }
  MlUtils::sendWithId(m_process_if, dst, id, data, len);
}

// Shared way out for the messages in this class, with the HMI process as the fixed destination.
void MlIPCHOX::sendMsg2TELVO(char* data, int id, unsigned int len) { send_message(kHmiProcessId, id, data, len); }

// Builds all records first and sends them afterwards in messages of up to ten. Every message has
// the same size, 8 + 10 * 296 = 2968 bytes, and starts with the number of records it carries and
// the total over all messages, which lets the receiver tell when the list is complete.
void MlIPCHOX::update_available_applications_list(int count, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, free status appList size = %d", __func__, count);
  // Updates come from the watch thread and the core's thread: the second
  // waits for the first rather than interleaving its messages.
  std::lock_guard<std::mutex> lock(m_appListMutex);
  std::vector<unsigned char> records;
  int entries = 0;
  HoxSendCore()->forEachApp([&](const MlAppInfo& app) {
    // Counted before the filter, so the log shows the size of the whole list beside the number of
    // records sent. Entries with resource status 2 are left out of the list.
    ++entries;
    if (app.resourceStatus == 2) return;
    size_t at = records.size();
    records.resize(at + kAppRecordSize);
    // The address is taken after the resize, which may have moved the storage.
    FillAppRecord(&records[at], app);
  });
  int total = static_cast<int>(records.size() / kAppRecordSize);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, nStartIndex = %d, nMax = %d, putIndex: %d", __func__, 0, entries, total);
  // Rounds up: 20 records make 2 messages and 23 make 3.
  int messages = total / 10 + (total % 10 != 0 ? 1 : 0);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, Num of Total apps = %d, Sent apps = %d, Sent msgs = %d", __func__, total,
         total, messages);
  // With no records the loop below would send nothing and the HMI would keep its previous list.
  // The all-zero body says 0 records out of 0.
  if (total == 0) {
    unsigned char body[kAppListBodySize] = {};
    sendMsg2TELVO(reinterpret_cast<char*>(body), E_APPLICATION_LIST, kAppListBodySize);
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] No supported Mirrorlink Apps - just sent empty applist to telvo-service");
    return;
  }
  for (int m = 0; m < messages; ++m) {
    // A fresh zeroed body for each message, so a last one that is partly filled holds no records
    // of the one before. With 23 records, message 2 starts at record 20 and carries 3.
    unsigned char body[kAppListBodySize] = {};
    int first = m * 10;
    int inThis = std::min(10, total - first);
    PutHoxU32(body, static_cast<uint32_t>(inThis));
    PutHoxU32(body + 4, static_cast<uint32_t>(total));
    for (int i = 0; i < inThis; ++i) {
      std::memcpy(body + 8 + i * kAppRecordSize, &records[(first + i) * kAppRecordSize], kAppRecordSize);
      // Offset 4 of a record is the app name, which PutText has terminated, so it can be logged in
      // place.
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPCHOX] %s, %d. %s", __func__, first + i,
             reinterpret_cast<const char*>(body + 8 + i * kAppRecordSize + 4));
    }
    sendMsg2TELVO(reinterpret_cast<char*>(body), E_APPLICATION_LIST, kAppListBodySize);
    ML_LOG(ML_LOG_DETAIL, "[ML#][IPCHOX] %s, Message %d is sent (appNum : %d)- successful. ", __func__, m, inThis);
  }
}

// Packs a notification into 356 bytes: two action slots of 136 bytes, the action count at 272, the
// app id at 276, the title at 280, the text at 300 and the notification id at 352. Longer texts
// are cut to fit their fields.
void MlIPCHOX::update_show_notification(Notification notification, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  unsigned char body[kNotificationBodySize] = {};
  unsigned int carried = std::min<unsigned int>(notification.actionCount, 2);
  // Bounded by the vector as well as by the stated count, because the loop indexes the vector.
  // Further actions are not sent.
  carried = std::min<unsigned int>(carried, static_cast<unsigned int>(notification.actions.size()));
  for (unsigned int i = 0; i < carried; ++i) {
    // An action uses 4 + 128 + 1 = 133 bytes; the stride of 136 leaves three zero bytes before the
    // next one.
    unsigned char* action = body + 136 * i;
    PutHoxU32(action, static_cast<uint32_t>(notification.actions[i].id));
    PutText(action + 4, 128, notification.actions[i].name);
    action[132] = notification.actions[i].flag;
  }
  PutHoxU32(body + 272, std::min<unsigned int>(notification.actionCount, 2));
  PutHoxU32(body + 276, static_cast<uint32_t>(notification.appId));
  PutText(body + 280, 20, notification.title);
  PutText(body + 300, 52, notification.body.substr(0, 49));  // 49 characters in a 52-byte field
  PutHoxU32(body + 352, static_cast<uint32_t>(notification.id));
  sendMsg2TELVO(reinterpret_cast<char*>(body), E_SHOW_NOTIFICATION, kNotificationBodySize);
}

void MlIPCHOX::get_client_capabilities() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  // Four characters without a terminator, sent with an explicit length of 4, so this must not be
  // handled as a C string.
  char text[4] = {'T', 'R', 'U', 'E'};
  sendMsg2TELVO(text, E_GET_CLIENTCAPABILITIES, 4);
}

void MlIPCHOX::response_client_capabilities(int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  unsigned char body[112] = {};
  MLCoreManager* core = HoxSendCore();
  // Set when drive mode is off, the reverse of update_access_mode, where 1 stands for drive mode.
  body[0] = core->getIsDriveMode() ? 0 : 1;
  body[16] = core->getIsDeviceLocked() ? 1 : 0;
  body[17] = core->getIsDeviceTrusted() ? 1 : 0;
  sendMsg2TELVO(reinterpret_cast<char*>(body), E_RESPONSE_CLIENTCAPABILITIES, sizeof body);
  // The stored resolution follows the capabilities. The zeros are placeholders, as the method
  // ignores its arguments.
  update_stream_parameters(0, 0, 0, 0, 0, 0, 0);
}

// Returns to the HMI the resolution body it last sent, byte for byte as handleResolution stored
// it. Before the first such message there is nothing to return and the call ends silently.
void MlIPCHOX::update_stream_parameters(int, int, int, int, int, int, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  unsigned char resolution[kResolutionSize];
  {
    // The bytes are copied out so that m_stateMutex is free again during the send, which may have
    // to wait for the endpoint gate.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_resolution == nullptr) return;
    std::memcpy(resolution, m_resolution, kResolutionSize);
  }
  sendMsg2TELVO(reinterpret_cast<char*>(resolution), E_RESOLUTION, kResolutionSize);
}

void MlIPCHOX::update_device_locked_status(bool locked) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] update_device_locked_status = %d", locked);
  char body[1] = {static_cast<char>(locked ? 1 : 0)};
  sendMsg2TELVO(body, E_DEVICE_LOCKED, 1);
}

void MlIPCHOX::response_launch_app(int appId, int result) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  unsigned char body[5] = {};
  PutHoxU32(body, static_cast<uint32_t>(appId));
  // The result is reduced to two values: 0 for success and 3 for every kind of failure.
  body[4] = result == 0 ? 0 : 3;
  sendMsg2TELVO(reinterpret_cast<char*>(body), E_RESPONSE_LAUNCH_APP, sizeof body);
}

// Sends the app id followed by one byte of state, five bytes in all. The second and fourth
// arguments are not used; callers choose the state through status alone, for example 10 while
// loading, which is sent as 2.
void MlIPCHOX::update_application_status(int appId, int, int status, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  int code = AppStateCode(status);
  if (code < 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] Undefined appRunStatus");
    code = 0;
  } else {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] appId = %d, appRunStatus [%s]", appId, AppStateName(status));
  }
  unsigned char body[5] = {};
  PutHoxU32(body, static_cast<uint32_t>(appId));
  body[4] = static_cast<unsigned char>(code);
  sendMsg2TELVO(reinterpret_cast<char*>(body), E_APPLICATION_STATUS, sizeof body);
}

void MlIPCHOX::response_terminate_app(int appId, int result) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  unsigned char body[5] = {};
  PutHoxU32(body, static_cast<uint32_t>(appId));
  // These are the numbers AppStateCode gives for statuses 0 and 11: the app is reported as not
  // running on success and as in error otherwise.
  body[4] = result == 0 ? 3 : 4;
  sendMsg2TELVO(reinterpret_cast<char*>(body), E_RESPONSE_TERMINATE_APP, sizeof body);
}

void MlIPCHOX::update_access_mode(bool drive, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  char body[1] = {static_cast<char>(drive ? 1 : 0)};
  sendMsg2TELVO(body, E_ACCESS_MODE, 1);
}

void MlIPCHOX::update_uncertified_content(bool uncertified, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, uncertifiedContent: %d\n", __func__, uncertified);
  char body[1] = {static_cast<char>(uncertified ? 1 : 0)};
  sendMsg2TELVO(body, E_UNCERTIFIED_CONTENT, 1);
}

void MlIPCHOX::update_switch_to_client_native_ui(int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  // The same three-byte layout that handleScreenOwner receives, with an owner other than 2 in the
  // first byte, so the screen does not belong to MirrorLink.
  char body[3] = {1, 5, 0};
  sendMsg2TELVO(body, E_SCREEN_OWNER, 3);
}

void MlIPCHOX::update_guidance_active(bool active, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  char body[1] = {static_cast<char>(active ? 1 : 0)};
  sendMsg2TELVO(body, E_GUIDANCE_ACTIVE, 1);
}

// Tells the HMI and then the core whether voice input is active. Just the value 1 counts as
// active; the 2 that handlePTTKeyEvent passes is sent as 0. The message is 12 bytes long, although
// the incoming one with the same id needs a single byte.
void MlIPCHOX::update_voice_input_active(int isActive, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, isActive : %d", __func__, isActive);
  unsigned char body[12] = {};
  body[0] = isActive == 1 ? 1 : 0;
  PutHoxU32(body + 8, 2);
  sendMsg2TELVO(reinterpret_cast<char*>(body), E_SPEECH_ACTIVE_STS, sizeof body);
  HoxSendCore()->setVCActiveState(isActive == 1);
}

// Uses the same id as the incoming permission message, but carries twelve zero bytes.
void MlIPCHOX::update_voice_input_request(int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  char body[12] = {};
  sendMsg2TELVO(body, E_ASR_GRANT_EVENT, sizeof body);
}

void MlIPCHOX::sendMediaAudioStartRequest(eMediaAudioStartRequest request) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s - MediaAudioStartRequest = %d", __func__, request);
  char body[1] = {static_cast<char>(request)};
  sendMsg2TELVO(body, E_MEDIAAUDIOSTARTREQUEST, 1);
}

// Passes on the statuses that concern the HMI: 2 and 3 become locked and unlocked, and 5 and 7
// report the foreground app as in error. The others end with the log line.
void MlIPCHOX::update_device_status(int status, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] deviceStatus = %d", status);
  if (status == 2) {
    update_device_locked_status(true);
  } else if (status == 3) {
    update_device_locked_status(false);
  } else if (status == 5 || status == 7) {
    update_application_status(MlUtils::hexToInt(HoxSendCore()->getFgAppId().c_str()), 0, 11, 1);
  }
}

// Called by handleResolution once the display size is known, which lets the connection manager go
// ahead.
void MlIPCHOX::send_to_dsi_welcome(int) { MlIPCDCManager::getInstance()->notifyMLReadyToConnect(); }

// Requests or releases an audio connection of the given type. Type 6, which handleASREvent uses
// for voice command, is also noted in the core.
void MlIPCHOX::update_audio_connection_requested(int type, bool requested, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  MLAudioHoxClient::getInstance()->SendConnectionStatus(type, requested);
  if (type == 6) HoxSendCore()->setVCAudioConnectReq(requested);
}

void MlIPCHOX::handleMediaAudioStartRequest(eMediaAudioStartRequest request) {
  bool requested = HoxSendCore()->getIsAudioMainStartRequested();
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s - MediaAudioStartRequest = %d, AudioMainStartRequested = %d", __func__,
         request, requested);
  // Request 2 starts the main audio (type 0) if the core has a start outstanding; otherwise the
  // message has no effect.
  if (request == 2 && requested) update_audio_connection_requested(0, true, 1);
}

// Moves the audio connection from one type to another. From 0 to 6, mixing is switched on and 6 is
// requested while 0 is kept, provided the main audio has started. From 6 to 0, 6 is released, 0 is
// requested again if its status is not 0 and the surface is showing, and mixing is switched off. A
// previous type of -1 changes nothing.
void MlIPCHOX::handleAudioConnection(int prev, int cur) {
  // Held for the whole change, so the releases and requests of two changes cannot mix.
  std::lock_guard<std::mutex> lock(m_audioMutex);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] prevAudio = %d, curAudio = %d", prev, cur);
  MLAudioHoxSrcSubscriber* subscriber = MLAudioHoxSrcSubscriber::getInstance();
  if (prev == 0) {
    if (HoxSendCore()->actIsAudioMainStarted()) {
      subscriber->setIsAudioMixing(true);
      update_audio_connection_requested(cur, true, 1);
    }
  } else if (prev != -1) {
    update_audio_connection_requested(prev, false, 1);
    if (cur == 0 && subscriber->getAudioStatus(0) != 0 && HoxSendCore()->getSurfaceStatus() == 1) {
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] curAudio is ENT but audioStatus is stopped");
      update_audio_connection_requested(0, true, 1);
    }
    subscriber->setIsAudioMixing(false);
  }
}

// Answers the head unit's capabilities by configuring the core and announcing the network device.
// The profile is applied before the announcement, so the core has its settings by the time it
// learns of the device.
void MlIPCHOX::request_client_capabilities(const stMlReqClientCapabilities& capabilities) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", __func__);
  resetConnectionConfigs();
  setClientProfiles(capabilities);
  // Without a connect request there is no device to announce. The profile set above stays in
  // force.
  if (MlIPCDCManager::getInstance()->getConnectMsg() == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCHOX] no connect request of the device-connection manager: network device not announced");
    return;
  }
  HoxSendCore()->actNetworkDeviceConnected(MlIPCDCManager::getInstance()->getConnectInterfaceName().c_str(), ML_DEVICE_USB);
}

// Hands the core its configuration: values from the head unit's capabilities, values from the
// vehicle's settings and a number of fixed ones.
void MlIPCHOX::setClientProfiles(const stMlReqClientCapabilities& caps) {
  MLCoreManager* manager = HoxSendCore();
  MlCore* core = manager->getCore();
  manager->setDisplayWidth(static_cast<int>(caps.widthInPixels));
  manager->setDisplayHeight(static_cast<int>(caps.heightInPixels));
  // The display size belongs to the manager and has been set by now; everything below needs the
  // core, or is skipped together with it.
  if (core == nullptr) return;
  // Two helpers, one for numbers and one for text, so the type of each setting is visible where it
  // is set. The payload type, for instance, goes in as the text "99" and not as a number.
  auto set = [core](const char* key, int value) { core->setConfig(key, value); };
  auto text = [core](const char* key, const std::string& value) { core->setConfig(key, value.c_str()); };
  set("vnc/physicalHeight", static_cast<int>(caps.physicalHeight));
  set("vnc/pixelHeight", static_cast<int>(caps.heightInPixels));
  set("vnc/physicalWidth", static_cast<int>(caps.physicalWidth));
  set("vnc/pixelWidth", static_cast<int>(caps.widthInPixels));
  set("upnp/iconDepth", static_cast<int>(caps.iconDepth));
  set("upnp/iconHeight", static_cast<int>(caps.iconHeight));
  set("upnp/iconWidth", static_cast<int>(caps.iconWidth));
  set("vnc/maxTouchNum", 2);
  text("upnp/iconDir", "/tmp/tessaflow/mirrorlink");
  text("upnp/iconFormat", "image/png");
  set("support/vc", 1);
  set("support/btOob", 0);
  set("support/mlAwareApp", 1);
  text("upnp/modelName", "DRNA-KVR-ORVA3-L");
  text("upnp/modelNumber", "DRNA-KVR-ORVA3-L-2045");
  MlYOM* yom = MlYOM::getInstance();
  // Any certificate type other than 0 is passed on as 1.
  manager->actSetClientCertificate(yom->getCertType() == 0 ? 0 : 1);
  set("dap/policy", 3);
  set("support/dap", yom->getDAPStatus());
  set("upnp/mlConnectionTimeout", 30);
  set("upnp/appLaunchTimeout", 10);
  text("rtp/audioMainOutputDevName", "Entertainment");
  text("rtp/audioAltOutputDevName", "Navigation");
  text("rtp/audioAnnOutputDevName", "Announcement");
  text("rtp/audioVoiceOutputDevName", "Voice");
  text("rtp/audioPhoneOutputDevName", "Phone");
  text("rtp/audioInputDevName", "record");
  text("upnp/payloadType", "99");
  set("support/wfd", 0);
  set("vnc/multimediaKey", 120);
  // The same switch that message 312 operates later, here with its starting value from the
  // capabilities.
  manager->setNotificationEnabled(caps.notificationsEnabled);
  set("upnp/Notification", 1);
  set("upnp/NotiUI", 1);
  set("upnp/NotiMaxAction", static_cast<int>(caps.maxActions));
  set("upnp/ActionNameMaxLength", static_cast<int>(caps.maxActionNameLength));
  set("upnp/NotiTitleMaxLength", static_cast<int>(caps.maxTitleLength));
  set("upnp/NotiBodyMaxLength", static_cast<int>(caps.maxBodyLength));
  MLAdeptation_Config config = manager->getMLAdeptation_Config();
  int country = yom->getYomCountryCode();
  // The region is the country code plus one, kept to 0 to 255: 4 gives 5, and 255 gives 0. Country
  // 19 means that the code comes from the adaptation configuration instead, so a configured 30
  // gives 31.
  int region = country == 19 ? (config.country_code + 1) % 256 : (country + 1) % 256;
  set("upnp/regionCode", region);
  int pixel = yom->getYomPixelFormat();
  // Format 0 takes the configured name, read up to the end of its array in case it has no
  // terminator. Format 1 gives RGB565 and all others ARGB888.
  text("vnc/pixelFormat", pixel == 0 ? std::string(config.pixel_format, strnlen(config.pixel_format, sizeof config.pixel_format))
                                     : (pixel == 1 ? "RGB565" : "ARGB888"));
  text("upnp/manufacturerName", manager->getManufacturer());
  text("upnp/friendlyName", "Darnholt Group MirrorLink Function");
  set("support/mediaMetaInfo", 0);
  set("support/location", 1);
  set("support/gps", 1);
  set("gps/accessControl", 1);
  set("gps/availableSentences", 17);
  set("gps/availableCoords", 1);
  set("location/accessControl", 1);
  set("location/availableCoords", 1);
  text("support/mlUiControl", "touch, vc_rtp, ptt");
  text("support/serverInfo", "battery, signalStrength");
  set("upnp/MirrorLinkMinorVersion", 1);
  std::string address = manager->getHUBTAddr();
  // The fixed prefix makes the id recognisable and the Bluetooth address tells head units apart.
  // An empty address leaves the bare prefix.
  std::string clientId = "DRNA-KVR-" + address;
  ML_LOG(ML_LOG_DETAIL, "[ML#][IPCHOX] client_id = %s", clientId.c_str());
  text("upnp/clientId", clientId);
  text("upnp/btAddress", address);
  set("scenario/terminateAll", 0);
  long clusterTime = MLTimeServiceSubscribe::getCustomerTime();
  ML_LOG(ML_LOG_DETAIL, "[ML#][IPCHOX] ClusterTime = %ld", clusterTime);
  set("support/clusterTime", 1);
  core->setClusterTime(static_cast<unsigned long>(clusterTime));
}

// Defines a method that does nothing but log its name. The commas in the parameter list are inside
// parentheses, so the signature remains one macro argument; the name is passed separately because
// the signature contains the parameter types too.
#define ML_LOG_ONLY(signature, name) \
  void MlIPCHOX::signature { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s", name); }

// The methods defined this way satisfy the base service's interface, but send nothing to the HMI
// and change no state.
ML_LOG_ONLY(response_access_mode(int, int), "response_access_mode")
ML_LOG_ONLY(response_day_night_mode(int, int), "response_day_night_mode")
ML_LOG_ONLY(response_context_visible(bool, int), "response_context_visible")
ML_LOG_ONLY(response_soft_key_event(int, int, int), "response_soft_key_event")
ML_LOG_ONLY(response_audio_connection_audible(int, bool, int), "response_audio_connection_audible")
ML_LOG_ONLY(response_send_touch_events(int), "response_send_touch_events")
ML_LOG_ONLY(response_available_applications_window(int, int, Application*, int),
            "response_available_applications_window")
ML_LOG_ONLY(response_phone_view(int), "response_phone_view")
ML_LOG_ONLY(response_context_switched(), "response_context_switched")
ML_LOG_ONLY(update_close_notification(int, int), "update_close_notification")
ML_LOG_ONLY(update_notification_service_enabled(bool, int), "update_notification_service_enabled")
ML_LOG_ONLY(update_location_data_services_enabled(bool, int), "update_location_data_services_enabled")

void MlIPCHOX::update_now_playing_data(int appId, bool valid, TrackData& track, int) {
  // Logged in full by hand, since the macro prints just a name. The track data is not passed on to
  // the HMI.
  ML_LOG(ML_LOG_NORMAL,
         "[ML#][IPCHOX] %s, appId = %d, valid = %d, title = %s, artist = %s, album = %s, genre = %s, number = %d",
         __func__, appId, valid, track.title.c_str(), track.artist.c_str(), track.album.c_str(),
         track.genre.c_str(), track.number);
}

void MlIPCHOX::update_cover_art_url(ResourceLocator& locator, int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, id = %d, path = %s, host = [%s]:%d", __func__, locator.id,
         locator.path.c_str(), locator.host.c_str(), locator.port);
}
ML_LOG_ONLY(update_play_position(int, int), "update_play_position")
ML_LOG_ONLY(update_immersive_mode_active(bool, int), "update_immersive_mode_active")

void MlIPCHOX::update_phone_view_available(bool available, int) {
  // The availability is logged and no message goes out, so the HMI does not learn of it from here.
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCHOX] %s, phoneViewAvailable = %d", __func__, available);
}

#undef ML_LOG_ONLY
