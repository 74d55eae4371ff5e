/*
 * Turns the core's connection, application, audio, voice and lock events into state on the core
 * manager, messages to the HMI and notices to the device-connection manager. For the connection
 * status, mlConnected sets 0, userApplistUpdated lifts 3 to 1 and mlDisconnected turns 1 into 4.
 * Flags left on the manager, such as video error, device locked and VNC connected, decide how
 * later events are handled. Some handlers sleep between 300 and 2000 ms, which holds up the thread
 * that delivered the event.
 */
#include "MLCoreEventCallback.h"

#include <cstring>
#include <string>

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLInitializer.h"
#include "MLLog.h"
#include "MlIPCDCManager.h"
#include "MlUtils.h"

namespace {

MLCoreManager* EventCore() { return MLCoreManager::getInstance(); }
MLHMIBaseService* EventHmi() { return MLHMI_Factory::get_instance(); }

// Application ids from the phone are bounded before use: a null id is empty
// and an overlong one is cut, so no handler reads past what the core gave.
std::string SafeId(const char* appId) {
  if (appId == nullptr) return std::string();
  return std::string(appId, strnlen(appId, 99));
}

void LogName(const char* name) { ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] %s", name); }

}  // namespace

MLCoreEventCallback::MLCoreEventCallback() { ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] MLCoreEventCallback"); }

MLCoreEventCallback::~MLCoreEventCallback() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] ~MLCoreEventCallback");
}

void MLCoreEventCallback::systemDownAck() { LogName(__func__); }

// A repeated event while the status is 1 is dropped, since going on would put a running connection
// back to 0. In drive mode actAccessMode may itself wait two seconds, so the capabilities response
// can be that much later.
void MLCoreEventCallback::mlConnected() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  if (core->getStatus() == 1) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreEventCallback] already status set as ML_RUNNING");
    return;
  }
  core->setStatus(0);
  if (core->getIsDeviceTrusted()) EventHmi()->update_device_status(0, 1);
  core->actAccessMode(core->getIsDriveMode() ? 1 : 0);
  // With the status just set to 0 this only stores the mode, because actDayNightMode commands the
  // core at status 1 alone; userApplistUpdated sends it again once the connection is ready.
  core->actDayNightMode(core->getDayNightMode());
  EventHmi()->response_client_capabilities(1);
}

// Sorts the failure by code range. 1001 disconnects without an HMI status, 1002 to 1006, 1010 to
// 1015 and 1099 also report status 5, and 2001 to 2008 and 2099 report status 10 and withdraw
// trust but keep the network device. A code between the ranges, such as 1007, is only logged.
void MLCoreEventCallback::mlConnectFailed(int errorCode) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] mlConnectFailed error code = %d ", errorCode);
  MlIPCDCManager* dcm = MlIPCDCManager::getInstance();
  // The interface name comes from the stored connect request, so without one the network
  // disconnect is skipped; the device-connection manager still hears that the connection failed.
  auto disconnect = [dcm] {
    if (dcm->getConnectMsg() == nullptr) {
      ML_LOG(ML_LOG_ERROR, "[ML#][CoreEventCallback] no connect request of the device-connection manager: no network device to disconnect");
    } else {
      EventCore()->actNetworkDeviceDisconnected(dcm->getConnectInterfaceName().c_str());
    }
    dcm->notifyMLConnected(false);
  };
  if (errorCode == 1001) {
    disconnect();
  } else if ((errorCode >= 1002 && errorCode <= 1006) || (errorCode >= 1010 && errorCode <= 1015) ||
             errorCode == 1099) {
    EventHmi()->update_device_status(5, 1);
    disconnect();
  } else if ((errorCode >= 2001 && errorCode <= 2008) || errorCode == 2099) {
    EventHmi()->update_device_status(10, 1);
    EventCore()->setIsDeviceTrusted(false);
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreEventCallback] Unknown ML_CONN Error Occurs");
  }
}

void MLCoreEventCallback::mlDisconnected() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  // The reset runs whatever the status is and does not change it, so the check for 1 below still
  // sees the status from before the disconnection. A connection that never reached 1 is cleaned up
  // but not announced.
  core->resetConnectionInfo();
  MlUtils::sleepMs(300);
  MlIPCDCManager* dcm = MlIPCDCManager::getInstance();
  if (core->getStatus() == 1) {
    // Recorded before it is announced: whatever the receive loop handles once
    // the managers have heard of it (the HMI's screen owner, the manager's
    // own disconnect) meets the disconnected connection, not a ready one.
    core->setStatus(4);
    dcm->notifyMLDisConnected();
  }
}

void MLCoreEventCallback::mlProjectionBlocked() {
  LogName(__func__);
  // With this flag cleared, the next show request for the foreground application launches it by id
  // again instead of merely showing it.
  EventCore()->setVNCConnected(false);
  if (!EventCore()->getIsDriveMode()) EventHmi()->update_switch_to_client_native_ui(1);
}

void MLCoreEventCallback::mlProjectionError() {
  LogName(__func__);
  EventHmi()->update_device_status(7, 1);
  // The video error stays set until fgAppInfo reports orientation 0 or the connection information
  // is reset.
  EventCore()->setIsVideoError(true);
  EventCore()->setVNCConnected(false);
}

void MLCoreEventCallback::keyInfo(MlKeyInfo* info) {
  if (info == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreEventCallback] keyInfo without record");
    return;
  }
  ML_LOG(ML_LOG_NORMAL,
         "[ML#][CoreEventCallback] keyInfo:  deviceKey = %d, multimediaKey = %d, knobKey = %d, touchNum = %d",
         info->deviceKey, info->multimediaKey, info->knobKey, info->touchNum);
}

void MLCoreEventCallback::showRsp() {
  LogName(__func__);
  std::string fg = EventCore()->getFgAppId();
  if (!fg.empty()) EventHmi()->update_application_status(MlUtils::hexToInt(fg.c_str()), 0, 1, 1);
}

void MLCoreEventCallback::hideRsp() { LogName(__func__); }

// Result 815 is treated as a locked phone: the application is reported as failed and the lock flag
// is set, so a later deviceLocked(false) shows the screen again. Any other non-zero result reports
// device status 5. All three outcomes end by clearing the HMI's launch-in-progress flag, without
// which it would stay set after a failure.
void MLCoreEventCallback::launchAppAck(const char* appId, int errReason) {
  LogName(__func__);
  std::string id = SafeId(appId);
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] appId = %s, errReason = %d", id.c_str(), errReason);
  int num = MlUtils::hexToInt(id.c_str());
  if (errReason == 815) {
    EventHmi()->update_application_status(num, 6, 0, 1);
    EventHmi()->update_device_status(2, 1);
    EventCore()->setIsDeviceLocked(true);
  } else if (errReason != 0) {
    EventHmi()->update_application_status(num, 6, 0, 1);
    EventHmi()->update_device_status(5, 1);
  } else {
    EventCore()->setFgAppId(id.c_str());
    // The application gets a second before the projection counts as connected; until then
    // showRequest still launches by id, and appStatusInfo does not report the application as
    // shown.
    MlUtils::sleepMs(1000);
    EventCore()->insertLaunchedAppIdMap(num, true);
    EventCore()->setVNCConnected(true);
  }
  EventHmi()->setIsAppLaunched(false);
}

void MLCoreEventCallback::terminateAppAck(const char* appId, int errReason) {
  std::string id = SafeId(appId);
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] %s", id.c_str());
  int num = MlUtils::hexToInt(id.c_str());
  // On failure the application stays in the launched map, as it may still be running; only a
  // successful termination erases it.
  if (errReason != 0) {
    EventHmi()->response_terminate_app(num, 8);
    return;
  }
  EventHmi()->response_terminate_app(num, 0);
  EventCore()->eraseLaunchedAppIdMap(num);
  EventHmi()->update_application_status(num, 0, 0, 1);
}

// The request flag is recorded before the audio status is looked at, so it is set on both paths. A
// non-zero status of source 0 leaves the start to the HMI. With status 0 the core is started here,
// and a blocked category is unblocked before the stream starts and "playing" is reported.
void MLCoreEventCallback::audioMainStartRequest() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  MLAudioHoxSrcSubscriber* subscriber = MLAudioHoxSrcSubscriber::getInstance();
  MLAudioHoxClient* client = MLAudioHoxClient::getInstance();
  core->setIsAudioMainStartRequested(true);
  subscriber->setIsAudioMixing(false);
  if (subscriber->getIsAudioUserMuted()) client->sendAudioUserMutedStopped();
  if (subscriber->getAudioStatus(0) != 0) {
    EventHmi()->sendMediaAudioStartRequest(1);
    return;
  }
  if (core->getIsAudioMainBlocked()) core->actAudioCategoryUnblocking(0);
  core->actAudioMainStart();
  client->SendToPlayStatusToAudio("playing", 0);
}

void MLCoreEventCallback::audioAnnStartRequest() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  MLAudioHoxSrcSubscriber* subscriber = MLAudioHoxSrcSubscriber::getInstance();
  // Announcement, alternative, voice and phone audio share this one request flag, so it tells that
  // one of them was asked for, not which.
  core->setIsAudioAltStartRequested(true);
  subscriber->setIsAudioMixing(false);
  if (subscriber->getAudioStatus(3) != 0) {
    EventHmi()->update_audio_connection_requested(3, true, 1);
  } else if (!core->actIsAudioAnnStarted()) {
    core->actAudioAnnStart();
    core->actAudioCategoryUnblocking(3);
  }
}

void MLCoreEventCallback::audioAltStartRequest() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  MLAudioHoxSrcSubscriber* subscriber = MLAudioHoxSrcSubscriber::getInstance();
  core->setIsAudioAltStartRequested(true);
  subscriber->setIsAudioMixing(false);
  // The entertainment stop is left out only when main audio is not requested and source 0 has
  // status 2. With status 2 but main audio requested, or with status 0, it is sent, and it goes
  // out before the alternative stream is started.
  if (!(!core->getIsAudioMainStartRequested() && subscriber->getAudioStatus(0) == 2)) {
    MLAudioHoxClient::getInstance()->SendEntStopToAudio();
  }
  if (subscriber->getAudioStatus(2) != 0) {
    EventHmi()->update_audio_connection_requested(2, true, 1);
  } else {
    core->actAudioAltStart();
  }
}

void MLCoreEventCallback::audioVoiceStartRequest() {
  LogName(__func__);
  EventCore()->setIsAudioAltStartRequested(true);
  EventHmi()->update_audio_connection_requested(4, true, 1);
}

void MLCoreEventCallback::audioPhoneStartRequest() {
  LogName(__func__);
  EventCore()->setIsAudioAltStartRequested(true);
  EventHmi()->update_audio_connection_requested(1, true, 1);
}

void MLCoreEventCallback::audioMainEnd() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  MLAudioHoxSrcSubscriber* subscriber = MLAudioHoxSrcSubscriber::getInstance();
  core->setIsAudioMainStartRequested(false);
  if (subscriber->getAudioStatus(0) != 0) MLAudioHoxClient::getInstance()->SendToPlayStatusToAudio("idle", 0);
  // Main audio is checked for a restart only while the surface is set (status 1); with a released
  // surface there is no picture for it to accompany.
  if (core->getSurfaceStatus() == 1) core->actAudioMainCheckStart();
  subscriber->setIsAudioMixing(false);
}

void MLCoreEventCallback::audioAnnEnd() {
  LogName(__func__);
  EventHmi()->update_audio_connection_requested(3, false, 1);
  EventCore()->setIsAudioAltStartRequested(false);
  EventCore()->actAudioAltCheckStart();
}

void MLCoreEventCallback::audioAltEnd() {
  LogName(__func__);
  EventHmi()->update_audio_connection_requested(2, false, 1);
  EventCore()->setIsAudioAltStartRequested(false);
  // After a disconnection (status 4) the check is skipped, so that a late end event does not start
  // audio on a connection that is gone.
  if (EventCore()->getStatus() != 4) EventCore()->actAudioAltCheckStart();
}

void MLCoreEventCallback::audioVoiceEnd() {
  LogName(__func__);
  EventCore()->setIsAudioAltStartRequested(false);
  EventHmi()->update_audio_connection_requested(4, false, 1);
}

void MLCoreEventCallback::audioPhoneEnd() {
  LogName(__func__);
  EventCore()->setIsAudioAltStartRequested(false);
  EventHmi()->update_audio_connection_requested(1, false, 1);
}

void MLCoreEventCallback::audioVrEnd() { LogName(__func__); }

// Stores orientation and category first, then takes one of three ways. Orientation 1 of the
// application already in front is treated as a video error and hands the screen back to the native
// UI after two seconds. Orientation 0 while a video error is set clears it. Both return before the
// launched map is touched; otherwise the application is recorded as launched.
void MLCoreEventCallback::fgAppInfo(const char* appId, MlAppCategory category, MlOrientation orientation) {
  LogName(__func__);
  std::string id = SafeId(appId);
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] appId = %s, appCategory = 0x%x, orientation = %d", id.c_str(),
         category, orientation);
  MLCoreManager* core = EventCore();
  core->setLaunchedAppOrientation(orientation);
  core->setFgAppCategory(category);
  int num = MlUtils::hexToInt(id.c_str());
  if (orientation == 1 && num == MlUtils::hexToInt(core->getFgAppId().c_str())) {
    EventHmi()->update_device_status(7, 1);
    core->setIsVideoError(true);
    core->setVNCConnected(false);
    MlUtils::sleepMs(2000);
    EventHmi()->update_switch_to_client_native_ui(1);
    return;
  }
  if (orientation == 0 && core->getIsVideoError()) {
    EventHmi()->update_device_status(0, 1);
    core->setIsDeviceTrusted(true);
    core->setIsVideoError(false);
    return;
  }
  core->insertLaunchedAppIdMap(num, true);
}

void MLCoreEventCallback::userApplistUpdated() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  // The list has to be refreshed before its size is announced, or the HMI would be told the size
  // of the previous one.
  core->refreshApplist();
  EventHmi()->update_available_applications_list(core->getAppListSize(), 1);
  if (core->getStatus() == 3) {
    // Status 1 must be set before the day/night call, which otherwise stores the mode without
    // sending it. Since only 3 is lifted to 1, later list updates do not announce the connection
    // again.
    core->setStatus(1);
    // The day/night mode stored while the connection was not ready.
    core->actDayNightMode(core->getDayNightMode());
    MLInitializer::notifyConnectStatusToDCM();
  }
}

void MLCoreEventCallback::dataServiceInfo(MlDataServiceInfo* info) {
  LogName(__func__);
  if (info == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreEventCallback] dataServiceInfo without record");
    return;
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] supportMediaService = %d, supportNaviService = %d",
         info->supportMediaService, info->supportNaviService);
  MLCoreManager* core = EventCore();
  core->setIsSupportMediaService(info->supportMediaService != 0);
  if (core->getIsSupportMediaService()) core->actMediaStartService();
  if (info->supportMediaService == 0) {
    // Without a media service an empty track is sent, so that the HMI does not keep showing the
    // data of an earlier one.
    TrackData track;
    EventHmi()->update_now_playing_data(0, false, track, 1);
  }
}

// Voice control is refused for an untrusted device in drive mode. Otherwise the stored permission
// decides: 2 connects audio source 6 and marks voice input active at once, 1 asks the HMI first,
// and other values only record that voice control is enabled.
void MLCoreEventCallback::voiceCommandEnabled() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  if (!core->getIsDeviceTrusted() && core->getIsDriveMode()) {
    core->actVoiceCommandDisableReq();
    core->setVcEnabled(false);
    return;
  }
  int permission = core->getVcPermission();
  if (permission == 2) {
    EventHmi()->update_audio_connection_requested(6, true, 1);
    EventHmi()->update_voice_input_active(1, 1);
  } else if (permission == 1) {
    EventHmi()->update_voice_input_request(1);
  }
  core->setVcEnabled(true);
}

void MLCoreEventCallback::voiceCommandDisabled() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  // The flag makes a repeated event, or one that follows a refusal, do nothing: the audio
  // connection is released once per enabling.
  if (!core->getVcEnabled()) return;
  core->actVoiceCommandDisableReq();
  EventHmi()->update_audio_connection_requested(6, false, 1);
  core->setVcEnabled(false);
  EventHmi()->update_voice_input_active(0, 1);
}

void MLCoreEventCallback::audioInputStartReq() {
  LogName(__func__);
  MLCoreManager* core = EventCore();
  // The core waits for an answer to its request: it is refused here when voice control is off, and
  // otherwise left to checkVCReady.
  if (core->actIsVoiceCommandEnabled()) {
    core->checkVCReady();
  } else {
    core->ackAudioInputStartRsp(false);
  }
}

void MLCoreEventCallback::audioInputEnd() { LogName(__func__); }

void MLCoreEventCallback::deviceLocked(bool locked) {
  LogName(__func__);
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] deviceLocked = %d", locked);
  MLCoreManager* core = EventCore();
  if (locked) {
    EventHmi()->update_device_status(2, 1);
    core->actHideReq();
    core->setIsDeviceLocked(true);
    return;
  }
  if (core->getIsDeviceLocked()) {
    EventHmi()->update_device_status(3, 1);
    // The HMI gets 600 ms to act on status 3 before the phone's screen is shown again.
    MlUtils::sleepMs(600);
    // The cast selects the overload that goes through showRequest, which sets the released surface
    // again and checks the audio; the overload without arguments only forwards to the core.
    core->actShowReq(static_cast<const char*>(nullptr));
    core->setIsDeviceLocked(false);
  }
  EventHmi()->update_device_status(0, 1);
  core->setIsDeviceTrusted(true);
}

// Unlike deviceLocked, this only reports and records the state; the surface is neither released
// nor set again.
void MLCoreEventCallback::keyLocked(bool locked) {
  LogName(__func__);
  if (locked) {
    EventHmi()->update_device_status(2, 1);
    EventCore()->setIsDeviceLocked(true);
  } else {
    EventHmi()->update_device_status(0, 1);
    EventCore()->setIsDeviceTrusted(true);
  }
}

void MLCoreEventCallback::screenSaver(bool) { LogName(__func__); }

void MLCoreEventCallback::bell() { LogName(__func__); }

// The category is first put to -1 and then set for each entry, so the last entry wins and an empty
// or null context leaves -1. For entries 0x50000 and 0x10000 the result is 0x10000 and
// navigationOnly is false. A changed category goes to the HMI; an unchanged one stops main audio
// only if audio was mixing and nothing but 0x50000 is left.
void MLCoreEventCallback::audioContextUpdated(MlAudioContext* context) {
  std::lock_guard<std::mutex> lock(m_mutex);
  MLCoreManager* core = EventCore();
  int prev = core->getCurAudioCategory();
  core->setCurAudioCategory(-1);
  bool navigationOnly = true;
  int count = context == nullptr ? 0 : context->count;
  // The count comes from the core and is held between 0 and the array's size, so the loop stays
  // inside the entries.
  if (count < 0) count = 0;
  if (count > ML_MAX_AUDIO_CONTEXT) count = ML_MAX_AUDIO_CONTEXT;
  for (int i = 0; i < count; ++i) {
    core->setCurAudioCategory(context->entries[i].appCategory);
    if (context->entries[i].appCategory != 0x50000) navigationOnly = false;
  }
  int cur = core->getCurAudioCategory();
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] %s, prevAudioConn = %d, curAudioConn = %d", __func__, prev, cur);
  if (prev != cur) {
    EventHmi()->handleAudioConnection(prev, cur);
    return;
  }
  if (MLAudioHoxSrcSubscriber::getInstance()->getIsAudioMixing() && navigationOnly) {
    ML_LOG(ML_LOG_NORMAL,
           "[ML#][CoreEventCallback] audio was in mixing but current audio context is including only navigation");
    core->actAudioMainStop();
  } else {
    ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] maintain current audio connection");
  }
}

void MLCoreEventCallback::appStatusInfo(const char* appId, int status) {
  LogName(__func__);
  std::string id = SafeId(appId);
  ML_LOG(ML_LOG_NORMAL, "[ML#][CoreEventCallback] appId = %s / status = %d", id.c_str(), status);
  MLCoreManager* core = EventCore();
  int num = MlUtils::hexToInt(id.c_str());
  bool decided = false;
  bool ignore = false;
  // Called for its side effect of creating an empty list when there is none yet; the returned
  // pointer is not needed.
  core->actGetApplist();
  // The first entry with this id decides, and decided makes the walk pass over the rest. An
  // application with resource status 2 is ignored altogether, matching its absence from the size
  // that getAppListSize reports outside immersive mode.
  core->forEachApp([&](const MlAppInfo& app) {
    if (decided || MlUtils::hexToInt(app.appId) != num) return;
    decided = true;
    ignore = app.resourceStatus == 2;
  });
  if (ignore) return;
  if (status == 1) {
    // With at most one usable application there is nothing to switch to, so statuses 1 and 2 are
    // not passed on.
    if (core->getAppListSize() > 1) EventHmi()->update_application_status(num, 0, 2, 1);
  } else if (status == 2) {
    if (core->getAppListSize() > 1) EventHmi()->update_application_status(num, 0, 0, 1);
  } else if (status == 0) {
    if (core->getIsVNCConnected()) EventHmi()->update_application_status(num, 0, 1, 1);
    // The application becomes the foreground one even when the projection is not connected yet;
    // only the HMI message depends on that.
    core->insertLaunchedAppIdMap(num, true);
    core->setFgAppId(id.c_str());
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][CoreEventCallback] unknown application status!!");
  }
}
