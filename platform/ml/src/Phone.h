// The scripted phone behind MlCore: its state, its scripted results, the
// event thread that calls the listeners and the control socket that drives
// both.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <ml/MlDataService.h>
#include <ml/MlEventListener.h>

#include "CallRecord.h"


namespace ml_stand_in {

struct AppState {
  std::string id, name, icon;
  int category = 0;
  unsigned int certFlags = 0;
  int resourceStatus = 0;
  int runStatus = 0;
};

struct NotiAction {
  std::string id, name;
  int launch = 0;
};

struct NotiState {
  std::string id, title, body, appId;
  std::vector<NotiAction> actions;
};

class Phone {
 public:
  explicit Phone(MlEventListener* listener);
  ~Phone();

  // Starts the event thread and the control socket (once).
  void Start();
  CallRecord& record() { return m_record; }

  // The scripted result of `op`, else `fallback`.
  int Result(const std::string& op, int fallback = 0);
  // Started state of a stream or check ("main", "alt", "ann", "voice",
  // "phone", "mainCheck", "altCheck", "voiceCommand").
  bool Started(const std::string& name);
  void SetStarted(const std::string& name, bool started);

  void FillDeviceInfo(MlDeviceInfo* info);
  void FillApplist(MlUserApplist* list);
  // False when the phone has no such notification (the record is emptied).
  bool FillNoti(const char* id, MlUserNotiInfo* info);

  void SetNotificationListener(MlNotificationServiceListner* listener);
  void SetGpsListener(MlGpsDataServiceListener* listener);
  void SetLocationListener(MlLocationDataServiceListener* listener);
  void SetMediaListener(MlMediaDataServiceListener* listener);

  // Handles one control line; answers one JSON line (without newline).
  std::string Handle(const std::string& line);

  // The service announced the network interface `name`: an attached phone
  // that is not connected yet connects (mlConnected on the event thread).
  void InterfaceAnnounced(const char* name);
  // The interface is gone: a connected phone disconnects (mlDisconnected).
  void InterfaceGone(const char* name);

 private:
  void Post(std::function<void()> event);
  void EventLoop();
  void ControlLoop();
  std::string SetPhone(const Poco::JSON::Object& phone);
  std::string FireEvent(const Poco::JSON::Object& message);
  std::string FireServiceEvent(const Poco::JSON::Object& message);
  // A media listener event (m_state_mutex held).
  std::string FireMediaEvent(const std::string& name, const Poco::JSON::Array::Ptr& args,
                             const Poco::JSON::Object& message);

  MlEventListener* m_listener;
  CallRecord m_record;

  std::mutex m_state_mutex;  // guards everything up to m_media_listener
  std::string m_friendly_name = "ML Phone";
  std::string m_bt_addr = "0123456789AB";
  std::string m_manufacturer = "Phone Maker";
  bool m_attached = false;   // the phone is plugged in (or in reach)
  bool m_connected = false;  // mlConnected reported, mlDisconnected not yet
  std::vector<AppState> m_apps;
  std::map<std::string, NotiState> m_notis;
  std::map<std::string, int> m_results;
  std::map<std::string, bool> m_started;
  MlNotificationServiceListner* m_noti_listener = nullptr;
  MlGpsDataServiceListener* m_gps_listener = nullptr;
  MlLocationDataServiceListener* m_location_listener = nullptr;
  MlMediaDataServiceListener* m_media_listener = nullptr;

  std::mutex m_event_mutex;  // guards m_events and m_stopping
  std::condition_variable m_event_ready;
  std::deque<std::function<void()>> m_events;
  bool m_stopping = false;
  bool m_started_threads = false;
  std::thread m_event_thread;
  std::thread m_control_thread;
  int m_listen_fd = -1;
  int m_wake[2] = {-1, -1};
};

}  // namespace ml_stand_in
