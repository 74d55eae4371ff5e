// The smartphone-integration HMI service as the MirrorLink service sees it:
// messages received from it (receive_message and the requests it leads to)
// and every message sent to it. One implementation: MlIPCHOX, reached
// through MLHMI_Factory::get_instance().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One touch for the core: client coordinates, touch number, pressure
// (0 lifted, 255 pressed).
struct Event {
  // A default-constructed Event reads as touch 0 lifted at (0, 0), so a caller has to fill in the
  // pressure for a press.
  int x = 0;
  int y = 0;
  int id = 0;
  int pressure = 0;
};

struct NotificationAction {
  int id = 0;
  std::string name;
  unsigned char flag = 0;
};

// The HMI's notification record (message 302).
struct Notification {
  int id = 0;
  std::string title;
  std::string body;
  int appId = 0;
  // Stored apart from the vector, and nothing here ties the two together: code that adds two
  // actions must also set this to 2.
  unsigned int actionCount = 0;
  std::vector<NotificationAction> actions;
};

struct Application {
  int appId = 0;
  std::string name;
};

// The now-playing data of the phone's media item.
struct TrackData {
  std::string title;
  int number = 0;
  std::string album;
  std::string artist;
  std::string genre;
  int reserved = 0;
};

// Where the HMI fetches the current cover art: the file path, served by two
// hosts (the same here) with their ports.
struct ResourceLocator {
  int id = 0;
  std::string path;
  std::string host;
  int port = 0;
  // The second host, port and path are independent fields. Filling only the first set leaves these
  // at an empty string and 0, even where both hosts are the same.
  std::string host2;
  int port2 = 0;
  std::string path2;
};

// A plain alias of int, so the compiler accepts any int for it and cannot tell the two apart in
// overloads.
typedef int eMediaAudioStartRequest;

// An implementation must override each pure virtual method before it can be instantiated, while
// the reserved ones have empty bodies and may be left alone. Unnamed parameters carry no meaning
// in this interface; it has to be taken from the implementation.
class MLHMIBaseService {
 public:
  // With common C++ ABIs the declaration order fixes the virtual table slots. Removing, adding or
  // moving a method, reserved ones included, shifts the later slots and breaks binaries built
  // against the earlier layout.
  virtual void reserved0() {}
  virtual void reserved1() {}
  // The buffer is a bare pointer with a separate length, and the signature says nothing about who
  // owns it or how long it must stay valid.
  virtual void sendMsg2TELVO(char* data, int id, unsigned int len) = 0;
  virtual void receive_message(char* data, unsigned int len) = 0;
  virtual void reserved2() {}
  virtual void reserved3() {}
  virtual void reserved4() {}
  virtual void reserved5() {}
  virtual void reserved6() {}
  virtual void reserved7() {}
  // The application id is text here and in request_terminate_app, whereas the matching responses
  // take it as an int, so a conversion lies between request and response.
  virtual void request_launch_app(char* appId) = 0;
  virtual void reserved8() {}
  virtual void request_terminate_app(char* appId) = 0;
  virtual void reserved9() {}
  // The array carries no size of its own; the last argument gives the number of events, not the
  // unnamed one in the middle.
  virtual void request_send_touch_events(Event* events, int, int count) = 0;
  virtual void reserved10() {}
  virtual void reserved11() {}
  virtual void reserved12() {}
  virtual void reserved13() {}
  virtual void reserved14() {}
  virtual void reserved15() {}
  virtual void reserved16() {}
  virtual void reserved17() {}
  virtual void response_access_mode(int, int) = 0;
  virtual void response_client_capabilities(int) = 0;
  virtual void get_client_capabilities() = 0;
  virtual void response_day_night_mode(int, int) = 0;
  virtual void response_context_visible(bool, int) = 0;
  virtual void response_soft_key_event(int, int, int) = 0;
  virtual void response_launch_app(int appId, int result) = 0;
  virtual void response_terminate_app(int appId, int result) = 0;
  virtual void response_audio_connection_audible(int, bool, int) = 0;
  virtual void response_send_touch_events(int) = 0;
  virtual void update_application_status(int appId, int value, int status, int) = 0;
  virtual void update_audio_connection_requested(int type, bool requested, int) = 0;
  virtual void update_available_applications_list(int count, int) = 0;
  virtual void response_available_applications_window(int, int, Application*, int) = 0;
  virtual void update_phone_view_available(bool available, int) = 0;
  virtual void response_phone_view(int) = 0;
  virtual void update_access_mode(bool drive, int) = 0;
  virtual void update_uncertified_content(bool uncertified, int) = 0;
  virtual void update_device_status(int status, int) = 0;
  virtual void response_context_switched() = 0;
  // Passed by value: the strings and the action vector are the callee's own, so changing them does
  // not affect the caller's record.
  virtual void update_show_notification(Notification notification, int) = 0;
  virtual void update_close_notification(int id, int) = 0;
  virtual void update_notification_service_enabled(bool, int) = 0;
  virtual void update_location_data_services_enabled(bool, int) = 0;
  virtual void update_switch_to_client_native_ui(int) = 0;
  virtual void update_stream_parameters(int, int, int, int, int, int, int) = 0;
  virtual void update_voice_input_active(int isActive, int) = 0;
  virtual void update_voice_input_request(int) = 0;
  // The non-const reference needs a named TrackData, not a temporary, and lets an implementation
  // modify the caller's object.
  virtual void update_now_playing_data(int, bool, TrackData&, int) = 0;
  virtual void update_cover_art_url(ResourceLocator&, int) = 0;
  virtual void update_play_position(int, int) = 0;
  virtual void update_immersive_mode_active(bool, int) = 0;
  virtual void update_device_locked_status(bool locked) = 0;
  virtual void update_guidance_active(bool, int) = 0;
  virtual void setIsAppLaunched(bool launched) = 0;
  virtual bool getIsAppLaunched() = 0;
  virtual void send_to_dsi_welcome(int) = 0;
  virtual void resetConnectionConfigs() = 0;
  virtual void handleAudioConnection(int prev, int cur) = 0;
  virtual void handleMediaAudioStartRequest(eMediaAudioStartRequest request) = 0;
  virtual void sendMediaAudioStartRequest(eMediaAudioStartRequest request) = 0;
  virtual void setTempLaunchReqAppID(char* appId) = 0;
  // Returns a string by value, so a caller's result stays valid after the stored id is cleared or
  // replaced.
  virtual std::string getTempLaunchReqAppID() = 0;
  virtual void clearTempLaunchReqAppID() = 0;
  virtual void startLongKeyTimer() = 0;
  virtual void stopLongKeyTimer() = 0;
  virtual void sendLongKeyToCore() = 0;
  // Being virtual, it lets an implementation be deleted through this base type. Its position also
  // counts for the table layout, since send_message comes after it.
  virtual ~MLHMIBaseService() {}
  // The argument order differs from sendMsg2TELVO: destination and id come before the data here,
  // while there the data comes first.
  virtual void send_message(unsigned long dst, int id, char* data, unsigned int len) = 0;
};
