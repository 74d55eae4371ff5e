/*
 * Answers the core's public interface from a scripted phone: a call is first written to the call
 * record, then answered with the result scripted for its operation name. The same name keys both,
 * so a test that scripts "launchApp" also looks for "launchApp" in the record. Some calls do more:
 * they announce network links, flip stream flags or fill the caller's structs from the phone's
 * state. The service getters register a listener and hand out service objects kept per core in a
 * process-wide map. No event reaches a listener before coreStart, which starts the phone's
 * threads.
 */
#include <ml/MlCore.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CallRecord.h"
#include "Phone.h"

using ml_stand_in::JsonBool;
using ml_stand_in::JsonDouble;
using ml_stand_in::JsonInt;
using ml_stand_in::JsonText;
using ml_stand_in::Phone;

namespace {

// Holds no state of its own: the record and the scripted results belong to the phone, which the
// service only borrows.
class NotificationService : public MlNotificationService {
 public:
  explicit NotificationService(Phone* phone) : m_phone(phone) {}
  int invokeAction(const char* notiId, const char* actionId) override {
    // Recorded before the result is looked up, so a call that is scripted to fail still shows up
    // in the record.
    m_phone->record().Add("notification.invokeAction", {JsonText(notiId), JsonText(actionId)});
    return m_phone->Result("notification.invokeAction");
  }

 private:
  Phone* m_phone;
};

// The "gps." prefix keeps this currentCoord apart from the location service's, so the two can be
// scripted to different results.
class GpsService : public MlGpsDataService {
 public:
  explicit GpsService(Phone* phone) : m_phone(phone) {}
  int currentCoord(int coord) override {
    m_phone->record().Add("gps.currentCoord", {JsonInt(coord)});
    return m_phone->Result("gps.currentCoord");
  }
  int nmea(long long timestamp, const char* sentence) override {
    m_phone->record().Add("gps.nmea", {JsonInt(timestamp), JsonText(sentence)});
    return m_phone->Result("gps.nmea");
  }

 private:
  Phone* m_phone;
};

class LocationService : public MlLocationDataService {
 public:
  explicit LocationService(Phone* phone) : m_phone(phone) {}
  int currentCoord(int coord) override {
    m_phone->record().Add("location.currentCoord", {JsonInt(coord)});
    return m_phone->Result("location.currentCoord");
  }
  // The record holds eight numbers by position: the timestamp, then the coordinates in the order
  // written here. A reader of the record depends on that order, so a new field belongs at the end.
  int geoLocation(long long timestamp, MlLocationCoordinates c) override {
    m_phone->record().Add("location.geoLocation",
                          {JsonInt(timestamp), JsonDouble(c.latitude), JsonDouble(c.longitude),
                           JsonDouble(c.altitude), JsonDouble(c.accuracy),
                           JsonDouble(c.altitudeAccuracy), JsonDouble(c.heading),
                           JsonDouble(c.speed)});
    return m_phone->Result("location.geoLocation");
  }

 private:
  Phone* m_phone;
};

class MediaService : public MlMediaDataService {
 public:
  explicit MediaService(Phone* phone) : m_phone(phone) {}
  int startService() override { return Call("startService"); }
  int stopService() override { return Call("stopService"); }
  int getPlayerStatus() override { return Call("getPlayerStatus"); }
  int subscribePlayerStatus() override { return Call("subscribePlayerStatus"); }
  int unsubscribePlayerStatus() override { return Call("unsubscribePlayerStatus"); }
  int getCurrentItem() override { return Call("getCurrentItem"); }
  int subscribeCurrentItem() override { return Call("subscribeCurrentItem"); }
  int unsubscribeCurrentItem() override { return Call("unsubscribeCurrentItem"); }
  int getNextItem() override { return Call("getNextItem"); }
  int subscribeNextItem() override { return Call("subscribeNextItem"); }
  int unsubscribeNextItem() override { return Call("unsubscribeNextItem"); }
  int getPlaybackPosition() override { return Call("getPlaybackPosition"); }
  int subscribePlaybackPosition() override { return Call("subscribePlaybackPosition"); }
  int unsubscribePlaybackPosition() override { return Call("unsubscribePlaybackPosition"); }
  // The one media call with an argument, so it cannot go through Call. JsonInt widens the byte,
  // and a control of 3 is recorded as the number 3, not as a character.
  int controlItem(unsigned char control) override {
    m_phone->record().Add("media.controlItem", {JsonInt(control)});
    return m_phone->Result("media.controlItem");
  }

 private:
  // Builds the full name once and uses it for both the record and the lookup: "getNextItem"
  // becomes "media.getNextItem" with an empty argument list.
  int Call(const char* op) {
    std::string name = std::string("media.") + op;
    m_phone->record().Add(name, {});
    return m_phone->Result(name);
  }
  Phone* m_phone;
};

// Services live as long as the core.
struct Services {
  // All four services share one phone, and with it one record and one table of scripted results.
  explicit Services(Phone* phone) : notification(phone), gps(phone), location(phone), media(phone) {}
  NotificationService notification;
  GpsService gps;
  LocationService location;
  MediaService media;
};

// Kept beside the phone so that both go together.
struct CoreServices : Services {
  using Services::Services;
};

// Never destroyed: a core that is never deleted keeps its phone's thread
// calling into its services while the process exits.
std::map<const MlCore*, std::unique_ptr<CoreServices>>& AllServices() {
  // The pointer is a function-local static, so the map is built on first use, by one thread only,
  // and no destructor for it runs at exit.
  static auto* services = new std::map<const MlCore*, std::unique_ptr<CoreServices>>();
  return *services;
}

// Guards the map of AllServices. It is left allocated for the same reason as the map: a thread may
// still lock it while the process exits.
std::mutex& ServicesMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Creates the services of a core on the first request and returns the same set afterwards; `phone`
// matters only for that first call. The map owns each set through a pointer, so adding other cores
// does not move it, and the reference holds until the core's destructor erases the entry.
CoreServices& ServicesOf(const MlCore* core, Phone* phone) {
  std::lock_guard<std::mutex> lock(ServicesMutex());
  // Indexing inserts an empty slot for a core that is not in the map yet, which the next line then
  // fills.
  auto& slot = AllServices()[core];
  if (!slot) slot.reset(new CoreServices(phone));
  return *slot;
}

}  // namespace

// The arguments must already be JSON text, since they go into the record as they are. With no
// arguments the braces are empty and the call is recorded with an empty list.
#define ML_RECORD(op, ...) m_phone->record().Add(op, {__VA_ARGS__})

// Only stores the listener in a new phone; threads and the control socket wait for coreStart.
MlCore::MlCore(MlEventListener* listener) : m_phone(new Phone(listener)) {}

// The map is keyed by address, and a later core may be allocated at the same one. Without the
// erase it would be given the old services, which point to a phone that is gone. Service pointers
// handed out earlier end here too. Erasing a core that never asked for a service does nothing.
MlCore::~MlCore() {
  std::lock_guard<std::mutex> lock(ServicesMutex());
  AllServices().erase(this);
}

// Starts the phone even if a failure is scripted for this call. The control socket opens in Start,
// so a result sent over it can affect coreStart only from the second call on, when Start itself
// does nothing.
int MlCore::coreStart() {
  ML_RECORD("coreStart");
  m_phone->Start();
  return m_phone->Result("coreStart");
}

// Always returns 0 without asking for a scripted result. A null `version` is accepted and leaves
// only the record.
int MlCore::getMlSwVersion(MlVersion* version) {
  ML_RECORD("getMlSwVersion");
  if (version != nullptr) std::snprintf(version->version, sizeof version->version, "%s", "MlCore 1.1 (scripted phone)");
  return 0;
}

// The phone hears of the link only if the call succeeds. With
// {"result":{"networkDeviceConnected":-1}} the caller gets -1 and no mlConnected follows; with 0
// the phone may connect and report it later from its event thread.
int MlCore::networkDeviceConnected(const char* name, MlDeviceType type) {
  ML_RECORD("networkDeviceConnected", JsonText(name), JsonInt(type));
  int result = m_phone->Result("networkDeviceConnected");
  if (result == 0) m_phone->InterfaceAnnounced(name);
  return result;
}

// The reverse of networkDeviceConnected: a scripted failure leaves the phone connected and sends
// no mlDisconnected.
int MlCore::networkDeviceDisconnected(const char* name, MlDeviceType type) {
  ML_RECORD("networkDeviceDisconnected", JsonText(name), JsonInt(type));
  int result = m_phone->Result("networkDeviceDisconnected");
  if (result == 0) m_phone->InterfaceGone(name);
  return result;
}

// Leaves the phone's connection state alone; only the networkDevice calls and an unplugging over
// the control socket change it.
int MlCore::connectMl(const char* name, MlDeviceType type) {
  ML_RECORD("connectMl", JsonText(name), JsonInt(type));
  return m_phone->Result("connectMl");
}

int MlCore::disconnectMl(const char* name, MlDeviceType type) {
  ML_RECORD("disconnectMl", JsonText(name), JsonInt(type));
  return m_phone->Result("disconnectMl");
}

int MlCore::wirelessDeivceConnected() {
  ML_RECORD("wirelessDeivceConnected");
  return m_phone->Result("wirelessDeivceConnected");
}

int MlCore::systemDown() {
  ML_RECORD("systemDown");
  return m_phone->Result("systemDown");
}

// A null `info` gives -1 whatever is scripted. Otherwise the struct is filled before the result is
// looked up, so it holds the phone's data even when the call returns a scripted error.
int MlCore::getDeviceInfo(MlDeviceInfo* info) {
  ML_RECORD("getDeviceInfo");
  if (info == nullptr) return -1;
  m_phone->FillDeviceInfo(info);
  return m_phone->Result("getDeviceInfo");
}

// Follows the same order as getDeviceInfo: record, null check, fill, then the scripted result.
int MlCore::getUserApplist(MlUserApplist* list) {
  ML_RECORD("getUserApplist");
  if (list == nullptr) return -1;
  m_phone->FillApplist(list);
  return m_phone->Result("getUserApplist");
}

// An unknown or null id gives -1, and a scripted result counts only for a notification that the
// phone has.
int MlCore::getNotiInfo(const char* notiId, MlUserNotiInfo* info) {
  ML_RECORD("getNotiInfo", JsonText(notiId));
  if (info == nullptr) return -1;
  return m_phone->FillNoti(notiId, info) ? m_phone->Result("getNotiInfo") : -1;
}

int MlCore::launchApp(const char* appId) {
  ML_RECORD("launchApp", JsonText(appId));
  return m_phone->Result("launchApp");
}

int MlCore::terminateApp(const char* appId) {
  ML_RECORD("terminateApp", JsonText(appId));
  return m_phone->Result("terminateApp");
}

// Both overloads use the name "showReq" and so share one scripted result. The record tells them
// apart by the argument list, which is empty here and has one entry in the other.
int MlCore::showReq() {
  ML_RECORD("showReq");
  return m_phone->Result("showReq");
}

int MlCore::showReq(const char* appId) {
  ML_RECORD("showReq", JsonText(appId));
  return m_phone->Result("showReq");
}

int MlCore::hideReq() {
  ML_RECORD("hideReq");
  return m_phone->Result("hideReq");
}

namespace {
// Surface ids are the layer manager's unsigned ids: a negative one is its
// invalid id (0xFFFFFFFF for -1) and names no surface, so the core refuses
// it with its display error and renders nothing, whatever is scripted.
constexpr int kMlCoreSurfaceRefused = 0x2000000;
}  // namespace

// The call is recorded before the check, so a refused surface can still be seen in the record.
int MlCore::setSurface(int surfaceId) {
  ML_RECORD("setSurface", JsonInt(surfaceId));
  if (surfaceId < 0) return kMlCoreSurfaceRefused;
  return m_phone->Result("setSurface");
}

int MlCore::setSurface(int surfaceId, int x, int y, int width, int height) {
  ML_RECORD("setSurface", JsonInt(surfaceId), JsonInt(x), JsonInt(y), JsonInt(width), JsonInt(height));
  if (surfaceId < 0) return kMlCoreSurfaceRefused;
  return m_phone->Result("setSurface");
}

int MlCore::releaseSurface() {
  ML_RECORD("releaseSurface");
  return m_phone->Result("releaseSurface");
}

int MlCore::deviceKeyEvent(MlDeviceKey key, MlKeyStatus status) {
  ML_RECORD("deviceKeyEvent", JsonInt(key), JsonInt(status));
  return m_phone->Result("deviceKeyEvent");
}

int MlCore::mmKeyEvent(MlMultimediaKey key, MlKeyStatus status) {
  ML_RECORD("mmKeyEvent", JsonInt(key), JsonInt(status));
  return m_phone->Result("mmKeyEvent");
}

// Records the touch count and then a list of points, each as [x,y,id,pressed]. One pressed point
// with id 0 at 10,20 gives the arguments 1 and [[10,20,0,1]].
int MlCore::touchEvent(MlTouch* touch) {
  if (touch == nullptr) {
    // This is a bare JSON null; JsonText would turn the same word into a quoted string.
    ML_RECORD("touchEvent", "null");
    return -1;
  }
  std::string touches = "[";
  // The clamp keeps the loop inside the touches array. The record below still gets the caller's
  // own count, so a count over the limit appears next to a list of ML_MAX_TOUCHES points.
  uint32_t count = touch->count < uint32_t{ML_MAX_TOUCHES} ? touch->count : uint32_t{ML_MAX_TOUCHES};
  for (uint32_t i = 0; i < count; ++i) {
    const MlTouchPoint& point = touch->touches[i];
    if (i > 0) touches += ",";
    touches += "[" + JsonInt(point.x) + "," + JsonInt(point.y) + "," + JsonInt(point.id) + "," +
               JsonInt(point.pressed) + "]";
  }
  touches += "]";
  ML_RECORD("touchEvent", JsonInt(touch->count), touches);
  return m_phone->Result("touchEvent");
}

// Streams: a start marks the stream started, a stop stopped, so that the
// is-started queries answer truly. The announcement ends with the alternate
// stop.
#define ML_STREAM(Name, key)                                     \
  int MlCore::audio##Name##Start() {                             \
    ML_RECORD("audio" #Name "Start");                            \
    int result = m_phone->Result("audio" #Name "Start");         \
    if (result == 0) m_phone->SetStarted(key, true);             \
    return result;                                               \
  }                                                              \
  bool MlCore::isAudio##Name##Started() {                        \
    ML_RECORD("isAudio" #Name "Started");                        \
    return m_phone->Started(key);                                \
  }

// Each line defines a start method and its query: Main gives audioMainStart and
// isAudioMainStarted, joined by the key "main". The key must match the one in the stop macro, or a
// stop would leave the query true. A start sets the flag only on result 0, while a stop clears it
// whatever result is scripted. The queries read the flag and take no scripted value.
ML_STREAM(Main, "main")
ML_STREAM(Alt, "alt")
ML_STREAM(Ann, "ann")
ML_STREAM(Voice, "voice")
ML_STREAM(Phone, "phone")
ML_STREAM(MainCheck, "mainCheck")
ML_STREAM(AltCheck, "altCheck")

#define ML_STREAM_STOP(Name, key)                        \
  int MlCore::audio##Name##Stop() {                      \
    ML_RECORD("audio" #Name "Stop");                     \
    m_phone->SetStarted(key, false);                     \
    return m_phone->Result("audio" #Name "Stop");        \
  }

ML_STREAM_STOP(Main, "main")
ML_STREAM_STOP(Ann, "ann")
ML_STREAM_STOP(Voice, "voice")
ML_STREAM_STOP(Phone, "phone")
ML_STREAM_STOP(MainCheck, "mainCheck")
ML_STREAM_STOP(AltCheck, "altCheck")

int MlCore::audioAltStop() {
  // Written out because it clears two flags where the stop macro clears one.
  ML_RECORD("audioAltStop");
  m_phone->SetStarted("alt", false);
  m_phone->SetStarted("ann", false);
  return m_phone->Result("audioAltStop");
}

// The operation name is taken from the method name, so renaming a method here also renames its
// record entry and its script key.
#define ML_PLAIN(op)                    \
  int MlCore::op() {                    \
    ML_RECORD(#op);                     \
    return m_phone->Result(#op);        \
  }

// These calls keep no state: dayMode after nightMode, for example, only leaves two entries in the
// record.
ML_PLAIN(audioAttach)
ML_PLAIN(audioAllBlocking)
ML_PLAIN(audioAllUnblocking)
ML_PLAIN(dayMode)
ML_PLAIN(nightMode)
ML_PLAIN(vehicleDriving)
ML_PLAIN(vehicleParking)
ML_PLAIN(deviceLock)
ML_PLAIN(deviceUnlock)
ML_PLAIN(screenSaverActive)
ML_PLAIN(screenSaverInactive)

int MlCore::audioCategoryBlocking(int category) {
  ML_RECORD("audioCategoryBlocking", JsonInt(category));
  return m_phone->Result("audioCategoryBlocking");
}

int MlCore::audioCategoryUnblocking(int category) {
  ML_RECORD("audioCategoryUnblocking", JsonInt(category));
  return m_phone->Result("audioCategoryUnblocking");
}

int MlCore::audioInputStartRsp(bool ok) {
  ML_RECORD("audioInputStartRsp", JsonBool(ok));
  return m_phone->Result("audioInputStartRsp");
}

int MlCore::setClusterTime(unsigned long time) {
  ML_RECORD("setClusterTime", JsonInt(static_cast<long long>(time)));
  return m_phone->Result("setClusterTime");
}

// Tracked like a stream, under the key "voiceCommand": a scripted failure leaves the flag as it
// was.
int MlCore::voiceCommandEnableReq() {
  ML_RECORD("voiceCommandEnableReq");
  int result = m_phone->Result("voiceCommandEnableReq");
  if (result == 0) m_phone->SetStarted("voiceCommand", true);
  return result;
}

// Clears the flag before the lookup, so voice command counts as off even if the call returns a
// scripted error.
int MlCore::voiceCommandDisableReq() {
  ML_RECORD("voiceCommandDisableReq");
  m_phone->SetStarted("voiceCommand", false);
  return m_phone->Result("voiceCommandDisableReq");
}

// Unlike the stream queries, this one can be scripted. The tracked flag is only the fallback:
// after a successful enable it answers true, but {"result":{"isVoiceCommandEnabled":0}} makes it
// false until that entry is removed.
bool MlCore::isVoiceCommandEnabled() {
  ML_RECORD("isVoiceCommandEnabled");
  return m_phone->Result("isVoiceCommandEnabled", m_phone->Started("voiceCommand") ? 1 : 0) != 0;
}

int MlCore::setConfig(const char* key, const char* value) {
  ML_RECORD("setConfig", JsonText(key), JsonText(value));
  return m_phone->Result("setConfig");
}

// Shares the name and the scripted result with the text overload; in the record the value is a
// number instead of a string.
int MlCore::setConfig(const char* key, int value) {
  ML_RECORD("setConfig", JsonText(key), JsonInt(value));
  return m_phone->Result("setConfig");
}

int MlCore::setClientCertificate(const char* certificate) {
  ML_RECORD("setClientCertificate", JsonText(certificate));
  return m_phone->Result("setClientCertificate");
}

// Each call replaces the listener, and a null one turns notification events off. The returned
// service belongs to the core, so the caller must not delete it.
MlNotificationService* MlCore::getNotificationService(MlNotificationServiceListner* listener) {
  ML_RECORD("getNotificationService");
  m_phone->SetNotificationListener(listener);
  return &ServicesOf(this, m_phone.get()).notification;
}

// The listener is set before the service is returned, so the caller can receive gps events as soon
// as it holds the pointer.
MlGpsDataService* MlCore::getGpsDataService(MlGpsDataServiceListener* listener) {
  ML_RECORD("getGpsDataService");
  m_phone->SetGpsListener(listener);
  return &ServicesOf(this, m_phone.get()).gps;
}

MlLocationDataService* MlCore::getLocationDataService(MlLocationDataServiceListener* listener) {
  ML_RECORD("getLocationDataService");
  m_phone->SetLocationListener(listener);
  return &ServicesOf(this, m_phone.get()).location;
}

// The media listener also gets the events that only FireMediaEvent knows, such as
// mediaCurrentMedia.
MlMediaDataService* MlCore::getMediaDataService(MlMediaDataServiceListener* listener) {
  ML_RECORD("getMediaDataService");
  m_phone->SetMediaListener(listener);
  return &ServicesOf(this, m_phone.get()).media;
}

#undef ML_RECORD
#undef ML_STREAM
#undef ML_STREAM_STOP
#undef ML_PLAIN
