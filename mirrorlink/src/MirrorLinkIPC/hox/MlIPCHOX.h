// The HMI service over kernel IPC: every HMI message the service receives
// (on the IPC loop thread, one at a time) and every message it sends (from
// any thread). Payloads are a u32 message id and a fixed-layout body, little
// endian; a body shorter than its id's layout is refused with a log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <kipc/interface.h>

#include "MLHMIBaseService.h"

class MLCoreManager;
class MLTimer;

// The head unit's capabilities (message 304): the fields the service reads.
struct stMlReqClientCapabilities {
  bool notificationsEnabled = false;
  uint32_t iconWidth = 0, iconHeight = 0, iconDepth = 0;
  uint32_t maxActions = 0, maxActionNameLength = 0, maxTitleLength = 0, maxBodyLength = 0;
  uint32_t physicalHeight = 0, physicalWidth = 0, widthInPixels = 0, heightInPixels = 0;
};

class MlIPCHOX : public MLHMIBaseService {
 public:
  // Message ids.
  enum {
    E_KEYEVENTS = 3,
    E_RESOLUTION = 6,
    E_SCREEN_OWNER = 7,
    E_SCREEN_OWNER_TARGETAPP = 8,
    E_GUIDANCE_ACTIVE = 9,
    E_SPEECH_ACTIVE_STS = 10,
    E_TOUCH = 12,
    E_AVAILABLE_KEYS = 13,
    E_PTTKEY_EVENT = 23,
    E_RENDERING_SURFACE_ID = 33,
    E_ASR_GRANT_EVENT = 35,
    E_MEDIAAUDIOSTARTREQUEST = 37,
    E_APPLICATION_LIST = 300,
    E_INVOKE_NOTIACTION = 301,
    E_SHOW_NOTIFICATION = 302,
    E_GET_CLIENTCAPABILITIES = 303,
    E_REQUEST_CLIENTCAPABILITIES = 304,
    E_RESPONSE_CLIENTCAPABILITIES = 305,
    E_DEVICE_LOCKED = 306,
    E_REQUEST_LAUNCH_APP = 307,
    E_RESPONSE_LAUNCH_APP = 308,
    E_APPLICATION_STATUS = 309,
    E_REQUEST_TERMINATE_APP = 310,
    E_RESPONSE_TERMINATE_APP = 311,
    E_REQUEST_IS_NOTIFICATION_ENABLED = 312,
    E_ACCESS_MODE = 313,
    E_UNCERTIFIED_CONTENT = 314
  };
  static constexpr unsigned long kHmiProcessId = 0x10000000000UL;
  static constexpr unsigned int kResolutionSize = 92;
  static constexpr unsigned int kAppListBodySize = 2968;
  static constexpr unsigned int kAppRecordSize = 296;
  static constexpr unsigned int kNotificationBodySize = 356;
  static constexpr unsigned int kClientCapabilitiesSize = 136;
  static constexpr unsigned int kTouchBodySize = 184;

  MlIPCHOX();
  ~MlIPCHOX() override;

  // Set by the IPC service before its loop runs and cleared before the
  // endpoint goes, both as the owner of the endpoint gate (MlUtils).
  void setProcessInterface(kipc::Interface* process_if) { m_process_if = process_if; }
  void setCoreManager(MLCoreManager* core) { m_pCoreMgr = core; }
  // The smallest body each handled id needs; -1 for an id not handled.
  static int minimumBodySize(uint32_t id);
  // The surface id a rendering-surface text (message 33) names: the decimal
  // number it starts with, as the layer manager's 32-bit ids; false for a
  // text without one or with a number 32 bits do not hold.
  static bool surfaceIdOf(const std::string& text, int& surface);

  void sendMsg2TELVO(char* data, int id, unsigned int len) override;
  void receive_message(char* data, unsigned int len) override;
  void request_launch_app(char* appId) override;
  void request_terminate_app(char* appId) override;
  void request_send_touch_events(Event* events, int, int count) override;
  void response_access_mode(int, int) override;
  void response_client_capabilities(int) override;
  void get_client_capabilities() override;
  void response_day_night_mode(int, int) override;
  void response_context_visible(bool, int) override;
  void response_soft_key_event(int, int, int) override;
  void response_launch_app(int appId, int result) override;
  void response_terminate_app(int appId, int result) override;
  void response_audio_connection_audible(int, bool, int) override;
  void response_send_touch_events(int) override;
  void update_application_status(int appId, int value, int status, int) override;
  void update_audio_connection_requested(int type, bool requested, int) override;
  void update_available_applications_list(int count, int) override;
  void response_available_applications_window(int, int, Application*, int) override;
  void update_phone_view_available(bool available, int) override;
  void response_phone_view(int) override;
  void update_access_mode(bool drive, int) override;
  void update_uncertified_content(bool uncertified, int) override;
  void update_device_status(int status, int) override;
  void response_context_switched() override;
  void update_show_notification(Notification notification, int) override;
  void update_close_notification(int id, int) override;
  void update_notification_service_enabled(bool, int) override;
  void update_location_data_services_enabled(bool, int) override;
  void update_switch_to_client_native_ui(int) override;
  void update_stream_parameters(int, int, int, int, int, int, int) override;
  void update_voice_input_active(int isActive, int) override;
  void update_voice_input_request(int) override;
  void update_now_playing_data(int, bool, TrackData&, int) override;
  void update_cover_art_url(ResourceLocator&, int) override;
  void update_play_position(int, int) override;
  void update_immersive_mode_active(bool, int) override;
  void update_device_locked_status(bool locked) override;
  void update_guidance_active(bool, int) override;
  void setIsAppLaunched(bool launched) override;
  bool getIsAppLaunched() override;
  void send_to_dsi_welcome(int) override;
  void resetConnectionConfigs() override;
  void handleAudioConnection(int prev, int cur) override;
  void handleMediaAudioStartRequest(eMediaAudioStartRequest request) override;
  void sendMediaAudioStartRequest(eMediaAudioStartRequest request) override;
  void setTempLaunchReqAppID(char* appId) override;
  std::string getTempLaunchReqAppID() override;
  void clearTempLaunchReqAppID() override;
  void startLongKeyTimer() override;
  void stopLongKeyTimer() override;
  void sendLongKeyToCore() override;
  void send_message(unsigned long dst, int id, char* data, unsigned int len) override;

  void request_client_capabilities(const stMlReqClientCapabilities& capabilities);
  void setClientProfiles(const stMlReqClientCapabilities& capabilities);
  int getPttState() { return m_pttState; }

 private:
  struct TouchState {
    uint32_t screenX = 0, screenY = 0, clientX = 0, clientY = 0, id = 0, actionWord = 0;
    unsigned char action = 0;
    double force = 0;
  };

  void handleScreenOwner(const unsigned char* body, bool targetApp);
  void handleLaunchRequest(int appId);
  void handleTerminateRequest(int appId);
  void handleKeyEvent(const unsigned char* body);
  void handleTouch(const unsigned char* body);
  void handlePTTKeyEvent(uint32_t state);
  void handleASREvent(uint32_t permission);
  void handleResolution(const unsigned char* body);
  // The entry's id text of the application whose id parses to `appId`;
  // empty when there is none.
  std::string findAppIdText(int appId, const char* caller);
  static void longKeyCallback(int);

  std::mutex m_appListMutex;  // serialises the application-list update
  kipc::Interface* m_process_if = nullptr;
  MLCoreManager* m_pCoreMgr = nullptr;
  std::mutex m_stateMutex;  // guards m_resolution, m_tempLaunchReqAppId, the long-key members
  unsigned char* m_resolution = nullptr;
  std::atomic<bool> m_isAppLaunched{false};
  std::atomic<int> m_pttState{1};
  TouchState m_touch[2];
  char m_tempLaunchReqAppId[100] = {};
  std::mutex m_audioMutex;  // serialises handleAudioConnection
  bool m_longKeySent = false;
  int m_longKeyValue = 0;
  MLTimer* m_longKeyTimer = nullptr;
};
