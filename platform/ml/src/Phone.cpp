/*
 * Plays the phone behind the core: it keeps the scripted state and turns control lines into
 * listener callbacks. A control thread reads JSON lines from a Unix socket, and Handle either
 * updates the state or queues an event, then answers the line. Callbacks run one at a time on a
 * separate event thread, in the order they were queued. One mutex guards the state and another the
 * queue; the queue's may be taken while the state's is held, never the other way round. Callbacks
 * run with neither held, so a listener may call back into the core.
 */
#include "Phone.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <Poco/Base64Decoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace ml_stand_in {

namespace {

// A control line longer than this is refused and its connection closed.
constexpr size_t kMaxLine = 1 << 20;

using Poco::JSON::Array;
using Poco::JSON::Object;

// Argument readers: a missing or null argument of a text is a null pointer
// (so tests can hand the service null texts), of a number 0.
struct Text {
  // Tells a missing text from an empty one: get() returns a null pointer for the first and a
  // pointer to an empty string for the second.
  bool null = true;
  std::string value;
  char* get() { return null ? nullptr : &value[0]; }
};

// Values that are not strings are converted, so the number 5 is delivered as the text "5".
Text TextArg(const Array::Ptr& args, unsigned int index) {
  Text text;
  if (args.isNull() || index >= args->size() || args->isNull(index)) return text;
  text.null = false;
  text.value = args->get(index).toString();
  return text;
}

// Accepts numbers, booleans and numeric strings. A value that cannot be converted throws, and
// Handle turns that into a failed answer.
long long IntArg(const Array::Ptr& args, unsigned int index) {
  if (args.isNull() || index >= args->size() || args->isNull(index)) return 0;
  Poco::Dynamic::Var value = args->get(index);
  if (value.isBoolean()) return value.extract<bool>() ? 1 : 0;
  // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10" gives 10. A
  // text without leading digits gives 0.
  if (value.isString()) return std::strtoll(value.toString().c_str(), nullptr, 0);
  return value.convert<long long>();
}

// The error goes through JsonText because it can contain quotes or text from the control line,
// which would otherwise break the answer's JSON.
std::string Answer(bool ok, const std::string& error = std::string()) {
  if (ok) return "{\"ok\":true}";
  return "{\"ok\":false,\"error\":" + JsonText(error.c_str()) + "}";
}

// Cuts the text to fit and always ends it with a null byte: "abcdef" in a field of 4 bytes becomes
// "abc".
void CopyText(char* out, size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

// A key that is present but null counts as missing and gives the fallback.
std::string StringField(const Object::Ptr& object, const char* key, const std::string& fallback = "") {
  return object->has(key) && !object->isNull(key) ? object->get(key).toString() : fallback;
}

// The counterpart of IntArg for object fields, with the same conversions.
long long IntField(const Object::Ptr& object, const char* key) {
  if (!object->has(key) || object->isNull(key)) return 0;
  Poco::Dynamic::Var value = object->get(key);
  if (value.isString()) return std::strtoll(value.toString().c_str(), nullptr, 0);
  if (value.isBoolean()) return value.extract<bool>() ? 1 : 0;
  return value.convert<long long>();
}

// A media item of a control line and the storage its record points into.
class MediaItem {
 public:
  // Copies all it needs out of the JSON, so the item can outlive the control line it came from.
  explicit MediaItem(const Object& item) {
    // IntField wants a shared pointer. The item is copied for it, because a pointer made from the
    // reference itself would delete an object it does not own.
    m_number = static_cast<int32_t>(IntField(Object::Ptr(new Object(item)), "number"));
    ReadText(item, "title", m_title);
    ReadText(item, "artist", m_artist);
    ReadText(item, "album", m_album);
    ReadText(item, "composer", m_composer);
    ReadText(item, "genre", m_genre);
    // "coverArt": base64 bytes; "" a cover-art marker without bytes.
    if (item.has("coverArt") && !item.isNull("coverArt")) {
      // Set for an empty string too, which is how a marker without bytes is told from no cover
      // art.
      m_has_cover_art = true;
      std::istringstream encoded(item.get("coverArt").toString());
      Poco::Base64Decoder decoder(encoded);
      // The buffer iterators take the decoded bytes unchanged; formatted reading would skip bytes
      // that look like white space.
      m_cover_art.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
    }
  }

  // The record points into this item and copies nothing, so the item must stay alive and unchanged
  // while the record is in use.
  MlMediaMediaItem Record() {
    MlMediaMediaItem record = {};
    record.number = m_number;
    record.title = m_title.get();
    record.artist = m_artist.get();
    record.album = m_album.get();
    record.composer = m_composer.get();
    record.genre = m_genre.get();
    // Only whether this pointer is null carries meaning here; the address is that of the flag, not
    // of an image. For "coverArt":"" it is set while coverArtData is null and the length 0; for
    // "AAEC" the data holds 3 bytes.
    record.coverArt = m_has_cover_art ? static_cast<void*>(&m_has_cover_art) : nullptr;
    record.coverArtData = m_cover_art.empty() ? nullptr : reinterpret_cast<unsigned char*>(&m_cover_art[0]);
    record.coverArtLength = static_cast<uint32_t>(m_cover_art.size());
    return record;
  }

 private:
  // Leaves `out` null for a missing or null key, so the record gets a null pointer for that text.
  static void ReadText(const Object& item, const char* key, Text& out) {
    if (!item.has(key) || item.isNull(key)) return;
    out.null = false;
    out.value = item.get(key).toString();
  }

  int32_t m_number = 0;
  Text m_title, m_artist, m_album, m_composer, m_genre;
  bool m_has_cover_art = false;
  // Decoded bytes, which may include zeros; the length comes from size(), not from a terminator.
  std::string m_cover_art;
};

}  // namespace

Phone::Phone(MlEventListener* listener) : m_listener(listener) {}

// Stops both threads before closing the descriptors they use. The joins wait for a callback in
// progress, so the phone must not be destroyed from inside one. Events still queued are dropped.
Phone::~Phone() {
  {
    // Set under the lock so that the event thread cannot check the flag, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(m_event_mutex);
    m_stopping = true;
  }
  m_event_ready.notify_all();
  if (m_wake[1] >= 0) {
    // The control thread sleeps in poll without a timeout, where the condition variable cannot
    // reach it; one byte in the pipe wakes it.
    char byte = 1;
    (void)!write(m_wake[1], &byte, 1);
  }
  // A thread that Start never launched is not joinable, and joining it would throw.
  if (m_event_thread.joinable()) m_event_thread.join();
  if (m_control_thread.joinable()) m_control_thread.join();
  for (int fd : {m_listen_fd, m_wake[0], m_wake[1]}) {
    if (fd >= 0) close(fd);
  }
}

// Runs once: a second call returns at once, even if the first could not open the socket. The event
// thread starts before anything can fail, so connection events are delivered even without a
// control socket.
void Phone::Start() {
  if (m_started_threads) return;
  m_started_threads = true;
  m_event_thread = std::thread(&Phone::EventLoop, this);
  const char* env = std::getenv("ML_CORE_CONTROL");
  std::string path = (env != nullptr && *env != '\0') ? env : "/tmp/ml_core/control.sock";
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null byte, so a path exactly as long as sun_path is
  // already refused.
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "libml: control socket path too long: %s\n", path.c_str());
    return;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  MakeParentFolders(path);
  // A socket file left by an earlier process would make bind fail with "address in use".
  unlink(path.c_str());
  m_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The checks run in this order and stop at the first failure, which leaves errno for the
  // message. The wake pipe comes last, so the control thread starts only when both the socket and
  // the pipe exist.
  if (m_listen_fd < 0 || bind(m_listen_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listen_fd, 16) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "libml: no control socket at %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  m_control_thread = std::thread(&Phone::ControlLoop, this);
}

// Returns what a "result" line set for this operation, or the fallback if there is no entry.
int Phone::Result(const std::string& op, int fallback) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  auto it = m_results.find(op);
  return it == m_results.end() ? fallback : it->second;
}

// A name that was never set counts as not started, and asking for it adds no entry.
bool Phone::Started(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  auto it = m_started.find(name);
  return it != m_started.end() && it->second;
}

void Phone::SetStarted(const std::string& name, bool started) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  m_started[name] = started;
}

// Clearing the struct first leaves no old bytes of the caller's in the fields or behind shorter
// texts.
void Phone::FillDeviceInfo(MlDeviceInfo* info) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  std::memset(info, 0, sizeof *info);
  CopyText(info->friendlyName, sizeof info->friendlyName, m_friendly_name);
  CopyText(info->btAddr, sizeof info->btAddr, m_bt_addr);
  CopyText(info->manufacturer, sizeof info->manufacturer, m_manufacturer);
}

// The memset also sets the count to 0, which the loop then uses as the next free index.
void Phone::FillApplist(MlUserApplist* list) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  std::memset(list, 0, sizeof *list);
  for (const AppState& app : m_apps) {
    // Apps beyond ML_MAX_APPS are left out without an error.
    if (list->count >= ML_MAX_APPS) break;
    MlAppInfo& entry = list->appInfo[list->count++];
    CopyText(entry.appId, sizeof entry.appId, app.id);
    CopyText(entry.appName, sizeof entry.appName, app.name);
    CopyText(entry.iconPath, sizeof entry.iconPath, app.icon);
    entry.appCategory = app.category;
    entry.certFlags = app.certFlags;
    entry.resourceStatus = app.resourceStatus;
    entry.runStatus = app.runStatus;
  }
}

// The struct is cleared before the id is checked, so after a false return it holds zeros and not
// the caller's old data.
bool Phone::FillNoti(const char* id, MlUserNotiInfo* info) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  std::memset(info, 0, sizeof *info);
  if (id == nullptr) return false;
  auto it = m_notis.find(id);
  if (it == m_notis.end()) return false;
  const NotiState& noti = it->second;
  CopyText(info->notiId, sizeof info->notiId, noti.id);
  CopyText(info->title, sizeof info->title, noti.title);
  CopyText(info->body, sizeof info->body, noti.body);
  CopyText(info->appId, sizeof info->appId, noti.appId);
  for (const NotiAction& action : noti.actions) {
    if (info->actionCount >= ML_MAX_NOTI_ACTIONS) break;
    MlNotiAction& out = info->actionStore[info->actionCount++];
    CopyText(out.actionId, sizeof out.actionId, action.id);
    CopyText(out.actionName, sizeof out.actionName, action.name);
    out.launchApp = static_cast<unsigned char>(action.launch);
  }
  // Points into the caller's own struct, so a plain copy of that struct would still point at the
  // original's actions. Without actions the pointer is null.
  info->actions = info->actionCount > 0 ? info->actionStore : nullptr;
  return true;
}

// The listener is not owned. Events already queued keep the pointer they were queued with, so a
// replaced listener may still get those and must live that long.
void Phone::SetNotificationListener(MlNotificationServiceListner* listener) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  m_noti_listener = listener;
}

void Phone::SetGpsListener(MlGpsDataServiceListener* listener) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  m_gps_listener = listener;
}

void Phone::SetLocationListener(MlLocationDataServiceListener* listener) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  m_location_listener = listener;
}

void Phone::SetMediaListener(MlMediaDataServiceListener* listener) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  m_media_listener = listener;
}

// May be called with m_state_mutex held, since it takes only the queue's mutex and never runs the
// event itself.
void Phone::Post(std::function<void()> event) {
  {
    std::lock_guard<std::mutex> lock(m_event_mutex);
    m_events.push_back(std::move(event));
  }
  m_event_ready.notify_one();
}

void Phone::EventLoop() {
  for (;;) {
    std::function<void()> event;
    {
      std::unique_lock<std::mutex> lock(m_event_mutex);
      // The predicate is checked before sleeping and after each wake-up, so an event queued before
      // the wait is not missed and a spurious wake-up does no harm.
      m_event_ready.wait(lock, [this] { return m_stopping || !m_events.empty(); });
      // Checked before the queue, so stopping wins over events that are still waiting.
      if (m_stopping) return;
      event = std::move(m_events.front());
      m_events.pop_front();
    }
    // Runs outside the lock, so the callback can cause further events to be posted without a
    // deadlock.
    event();
  }
}

// Serves all control connections from one thread. Lines are handled one after another, so the
// answers on a connection come in the order of its lines.
void Phone::ControlLoop() {
  struct Client {
    int fd;
    // Bytes received after the last complete line, kept until the rest of that line arrives.
    std::string pending;
  };
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt each round with the wake pipe at 0, the listening socket at 1 and client i at i + 2;
    // the code below depends on these positions.
    std::vector<struct pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
    for (const Client& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A new client goes to the end of the list and has no entry in `fds` this round, so the
      // positions of the older ones still match. It is polled from the next round on.
      if (fd >= 0) clients.push_back({fd, std::string()});
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& client = clients[i - 2];
      char buffer[4096];
      ssize_t got = read(client.fd, buffer, sizeof buffer);
      // Zero means that the peer closed, a negative value a failed read. The client is only marked
      // with -1 here, because erasing it now would shift the positions of those after it.
      if (got <= 0) {
        close(client.fd);
        client.fd = -1;
        continue;
      }
      client.pending.append(buffer, static_cast<size_t>(got));
      std::string::size_type end;
      // One read may bring several lines or part of one. From two lines of which the second is cut
      // short, the first is answered now and the rest stays in `pending`.
      while ((end = client.pending.find('\n')) != std::string::npos) {
        std::string line = client.pending.substr(0, end);
        client.pending.erase(0, end + 1);
        if (line.empty()) continue;
        std::string answer = Handle(line) + "\n";
        (void)!send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      // Complete lines are already gone, so this measures only an unfinished one. At 1048577 bytes
      // without a newline the client gets an error and is closed.
      if (client.pending.size() > kMaxLine) {
        std::string answer = Answer(false, "line too long") + "\n";
        (void)!send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(client.fd);
        client.fd = -1;
      }
    }
    // Drops the clients marked with -1, now that no position in `fds` is needed any more.
    std::vector<Client> open;
    for (Client& client : clients) {
      if (client.fd >= 0) open.push_back(std::move(client));
    }
    clients.swap(open);
  }
  for (const Client& client : clients) close(client.fd);
}

// Acts on the first key it finds, in the order phone, result, service, event, so a line with both
// "phone" and "result" changes only the phone. Bad JSON and values of the wrong type throw and
// come back as a failed answer, which keeps the control thread running.
std::string Phone::Handle(const std::string& line) {
  Object::Ptr message;
  try {
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var parsed = parser.parse(line);
    if (parsed.type() != typeid(Object::Ptr)) return Answer(false, "not a JSON object");
    message = parsed.extract<Object::Ptr>();
    if (message->has("phone")) {
      Object::Ptr phone = message->getObject("phone");
      if (phone.isNull()) return Answer(false, "\"phone\" is not an object");
      return SetPhone(*phone);
    }
    if (message->has("result")) {
      Object::Ptr results = message->getObject("result");
      if (results.isNull()) return Answer(false, "\"result\" is not an object");
      std::lock_guard<std::mutex> lock(m_state_mutex);
      for (const auto& entry : *results) {
        // Null removes the scripted result: {"result":{"launchApp":-1,"showReq":null}} makes
        // launchApp return -1 and showReq its default again.
        if (entry.second.isEmpty()) {
          m_results.erase(entry.first);
        } else {
          m_results[entry.first] = entry.second.convert<int>();
        }
      }
      return Answer(true);
    }
    // Tested before "event" because a service line carries an "event" key as well.
    if (message->has("service")) return FireServiceEvent(*message);
    if (message->has("event")) return FireEvent(*message);
    return Answer(false, "expected \"event\", \"phone\" or \"result\"");
  } catch (const Poco::Exception& error) {
    return Answer(false, error.displayText());
  } catch (const std::exception& error) {
    return Answer(false, error.what());
  }
}

// Changes only the fields that are present, so {"friendlyName":"A"} keeps the apps and
// notifications. Fields are applied in order, and those before a failing one stay changed.
std::string Phone::SetPhone(const Object& phone) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  // The field helpers take a shared pointer, and this copy gives them one without claiming
  // ownership of the caller's object.
  Object::Ptr copy = new Object(phone);
  if (phone.has("friendlyName")) m_friendly_name = StringField(copy, "friendlyName");
  if (phone.has("btAddress")) m_bt_addr = StringField(copy, "btAddress");
  if (phone.has("manufacturer")) m_manufacturer = StringField(copy, "manufacturer");
  if (phone.has("attached")) {
    // Plugging in only stores the flag; the phone connects at the next announced interface.
    m_attached = phone.getValue<bool>("attached");
    // Unplugged while connected: the connection ends.
    if (!m_attached && m_connected) {
      m_connected = false;
      // No null check is needed: m_connected becomes true only in InterfaceAnnounced, which
      // requires a listener.
      MlEventListener* listener = m_listener;
      Post([listener] { listener->mlDisconnected(); });
    }
  }
  if (phone.has("apps")) {
    Array::Ptr apps = phone.getArray("apps");
    if (apps.isNull()) return Answer(false, "\"apps\" is not an array");
    // A new list replaces the old one as a whole, so an empty array removes all apps.
    m_apps.clear();
    for (unsigned int i = 0; i < apps->size(); ++i) {
      Object::Ptr app = apps->getObject(i);
      // Entries that are not objects are skipped, and the rest of the list is still read.
      if (app.isNull()) continue;
      AppState state;
      state.id = StringField(app, "id");
      state.name = StringField(app, "name");
      state.icon = StringField(app, "icon");
      state.category = static_cast<int>(IntField(app, "category"));
      state.certFlags = static_cast<unsigned int>(IntField(app, "certFlags"));
      state.resourceStatus = static_cast<int>(IntField(app, "resourceStatus"));
      state.runStatus = static_cast<int>(IntField(app, "runStatus"));
      m_apps.push_back(state);
    }
  }
  if (phone.has("notifications")) {
    Array::Ptr notis = phone.getArray("notifications");
    if (notis.isNull()) return Answer(false, "\"notifications\" is not an array");
    m_notis.clear();
    for (unsigned int i = 0; i < notis->size(); ++i) {
      Object::Ptr noti = notis->getObject(i);
      if (noti.isNull()) continue;
      NotiState state;
      state.id = StringField(noti, "id");
      state.title = StringField(noti, "title");
      state.body = StringField(noti, "body");
      state.appId = StringField(noti, "appId");
      Array::Ptr actions = noti->getArray("actions");
      // Without an "actions" array the pointer is null and the loop does not run, which leaves a
      // notification without actions.
      for (unsigned int a = 0; !actions.isNull() && a < actions->size(); ++a) {
        Object::Ptr action = actions->getObject(a);
        if (action.isNull()) continue;
        state.actions.push_back({StringField(action, "id"), StringField(action, "name"),
                                 static_cast<int>(IntField(action, "launch"))});
      }
      // Keyed by id for FillNoti, so the later of two notifications with the same id wins.
      m_notis[state.id] = state;
    }
  }
  return Answer(true);
}

namespace {
constexpr int kConnectDelayMs = 100;
}  // namespace

// Connects only a phone that is attached and not yet connected, so announcing a second interface
// does not report a second connection. The interface name plays no part.
void Phone::InterfaceAnnounced(const char*) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  if (!m_attached || m_connected || m_listener == nullptr) return;
  m_connected = true;
  MlEventListener* listener = m_listener;
  // A real phone answers after its discovery on the new link, never within
  // the announcing call.
  Post([listener] {
    // Sleeps on the event thread, so later events wait behind it. If the interface goes away at
    // once, mlDisconnected still comes after mlConnected.
    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectDelayMs));
    listener->mlConnected();
  });
}

// Does nothing unless connected, so one connection ends with one mlDisconnected even if the phone
// was unplugged first.
void Phone::InterfaceGone(const char*) {
  std::lock_guard<std::mutex> lock(m_state_mutex);
  if (!m_connected || m_listener == nullptr) return;
  m_connected = false;
  MlEventListener* listener = m_listener;
  Post([listener] { listener->mlDisconnected(); });
}

// Queues a callback named by a control line; the "ok" answer means that it is queued, not that it
// has run. The phone's own state stays as it is: firing "mlConnected" calls the listener but does
// not set m_connected.
std::string Phone::FireEvent(const Object& message) {
  std::string name = message.getValue<std::string>("event");
  Array::Ptr args = message.getArray("args");
  MlEventListener* l = m_listener;
  if (l == nullptr) return Answer(false, "no listener");
  using Simple = void (MlEventListener::*)();
  // Callbacks without arguments need only a row here. The table is built once, on the first event.
  static const std::map<std::string, Simple> simple = {
      {"systemDownAck", &MlEventListener::systemDownAck},
      {"mlConnected", &MlEventListener::mlConnected},
      {"mlDisconnected", &MlEventListener::mlDisconnected},
      {"mlAuthenticated", &MlEventListener::mlAuthenticated},
      {"mlProjectionBlocked", &MlEventListener::mlProjectionBlocked},
      {"mlProjectionError", &MlEventListener::mlProjectionError},
      {"showRsp", &MlEventListener::showRsp},
      {"hideRsp", &MlEventListener::hideRsp},
      {"audioMainStartRequest", &MlEventListener::audioMainStartRequest},
      {"audioAnnStartRequest", &MlEventListener::audioAnnStartRequest},
      {"audioAltStartRequest", &MlEventListener::audioAltStartRequest},
      {"audioVoiceStartRequest", &MlEventListener::audioVoiceStartRequest},
      {"audioPhoneStartRequest", &MlEventListener::audioPhoneStartRequest},
      {"audioMainEnd", &MlEventListener::audioMainEnd},
      {"audioAnnEnd", &MlEventListener::audioAnnEnd},
      {"audioAltEnd", &MlEventListener::audioAltEnd},
      {"audioVoiceEnd", &MlEventListener::audioVoiceEnd},
      {"audioPhoneEnd", &MlEventListener::audioPhoneEnd},
      {"audioVrEnd", &MlEventListener::audioVrEnd},
      {"userApplistUpdated", &MlEventListener::userApplistUpdated},
      {"voiceCommandEnabled", &MlEventListener::voiceCommandEnabled},
      {"voiceCommandDisabled", &MlEventListener::voiceCommandDisabled},
      {"audioInputStartReq", &MlEventListener::audioInputStartReq},
      {"audioInputEnd", &MlEventListener::audioInputEnd},
      {"bell", &MlEventListener::bell},
      {"serverInfoChanged", &MlEventListener::serverInfoChanged},
      {"audioStreamError", &MlEventListener::audioStreamError},
  };
  auto plain = simple.find(name);
  if (plain != simple.end()) {
    Simple call = plain->second;
    Post([l, call] { (l->*call)(); });
    return Answer(true);
  }
  if (name == "mlConnectFailed") {
    int code = static_cast<int>(IntArg(args, 0));
    Post([l, code] { l->mlConnectFailed(code); });
  } else if (name == "keyInfo") {
    MlKeyInfo info = {static_cast<int>(IntArg(args, 0)), static_cast<int>(IntArg(args, 1)),
                      static_cast<int>(IntArg(args, 2)), static_cast<int>(IntArg(args, 3))};
    // The callback takes a pointer to a struct it may write to, so the lambda is mutable and
    // passes its own copy.
    Post([l, info]() mutable { l->keyInfo(&info); });
  } else if (name == "launchAppAck" || name == "terminateAppAck") {
    // The text must live until the event thread delivers it, long after this function has
    // returned. The shared pointer keeps it alive and leaves it writable for the char pointer that
    // get() returns.
    auto id = std::make_shared<Text>(TextArg(args, 0));
    int reason = static_cast<int>(IntArg(args, 1));
    bool launch = name == "launchAppAck";
    Post([l, id, reason, launch] {
      if (launch) {
        l->launchAppAck(id->get(), reason);
      } else {
        l->terminateAppAck(id->get(), reason);
      }
    });
  } else if (name == "fgAppInfo") {
    auto id = std::make_shared<Text>(TextArg(args, 0));
    int category = static_cast<int>(IntArg(args, 1));
    int orientation = static_cast<int>(IntArg(args, 2));
    Post([l, id, category, orientation] { l->fgAppInfo(id->get(), category, orientation); });
  } else if (name == "appStatusInfo") {
    auto id = std::make_shared<Text>(TextArg(args, 0));
    int status = static_cast<int>(IntArg(args, 1));
    Post([l, id, status] { l->appStatusInfo(id->get(), status); });
  } else if (name == "dataServiceInfo") {
    // Comparing with 0 reduces each value to 0 or 1, where a plain cast would turn 256 into 0.
    MlDataServiceInfo info = {static_cast<unsigned char>(IntArg(args, 0) != 0),
                              static_cast<unsigned char>(IntArg(args, 1) != 0)};
    Post([l, info]() mutable { l->dataServiceInfo(&info); });
  } else if (name == "deviceLocked" || name == "keyLocked" || name == "screenSaver") {
    bool on = IntArg(args, 0) != 0;
    if (name == "deviceLocked") Post([l, on] { l->deviceLocked(on); });
    if (name == "keyLocked") Post([l, on] { l->keyLocked(on); });
    if (name == "screenSaver") Post([l, on] { l->screenSaver(on); });
  } else if (name == "audioContextUpdated") {
    // args: [[category, ...]] or [[{"appId":..,"category":..}, ...]]
    auto context = std::make_shared<MlAudioContext>();
    // Sets the count to 0 for the loop below and leaves appId empty for entries that give only a
    // category.
    std::memset(context.get(), 0, sizeof *context);
    Array::Ptr entries = (!args.isNull() && args->size() > 0) ? args->getArray(0) : nullptr;
    // Stops at the size of the fixed array; further entries are ignored. For
    // [[3,{"appId":"nav","category":5}]] the count is 2, with category 3 and no id first, then
    // "nav" with 5.
    for (unsigned int i = 0; !entries.isNull() && i < entries->size() && i < ML_MAX_AUDIO_CONTEXT; ++i) {
      MlAudioContextEntry& entry = context->entries[context->count++];
      Object::Ptr object = entries->getObject(i);
      if (!object.isNull()) {
        CopyText(entry.appId, sizeof entry.appId, StringField(object, "appId"));
        entry.appCategory = static_cast<int>(IntField(object, "category"));
      } else {
        entry.appCategory = static_cast<int>(IntArg(entries, i));
      }
    }
    Post([l, context] { l->audioContextUpdated(context.get()); });
  } else {
    return Answer(false, "unknown event " + name);
  }
  return Answer(true);
}

// Sends an event to the listener of one service. The lock is held throughout because the core's
// getters can replace these listeners from another thread.
std::string Phone::FireServiceEvent(const Object& message) {
  std::string service = message.getValue<std::string>("service");
  std::string name = message.has("event") ? message.getValue<std::string>("event") : "";
  Array::Ptr args = message.getArray("args");
  std::lock_guard<std::mutex> lock(m_state_mutex);
  if (service == "notification") {
    MlNotificationServiceListner* l = m_noti_listener;
    if (l == nullptr) return Answer(false, "no notification listener");
    if (name != "activeNotiEvent") return Answer(false, "unknown notification event " + name);
    auto id = std::make_shared<Text>(TextArg(args, 0));
    Post([l, id] { l->activeNotiEvent(id->get()); });
    return Answer(true);
  }
  // The data services share a base listener, enough for the three common events; the others below
  // use the typed pointer.
  MlDataServiceListener* l = nullptr;
  if (service == "gps") l = m_gps_listener;
  if (service == "location") l = m_location_listener;
  if (service == "media") l = m_media_listener;
  // An unknown service name also ends here, as it leaves the pointer null.
  if (l == nullptr) return Answer(false, "no listener for service " + service);
  long long value = IntArg(args, 0);
  if (name == "serviceStarted") {
    Post([l] { l->serviceStarted(); });
  } else if (name == "serviceStopped") {
    Post([l] { l->serviceStopped(); });
  } else if (name == "serviceRunning") {
    Post([l] { l->serviceRunning(); });
  } else if (service == "gps" && name == "gpsChangeCurrentCoord") {
    // Copied to a local so that the event uses the listener of this moment, not one set before it
    // runs.
    auto* gps = m_gps_listener;
    Post([gps, value] { gps->gpsChangeCurrentCoord(static_cast<int>(value)); });
  } else if (service == "location" && name == "locationChangeCurrentCoord") {
    auto* location = m_location_listener;
    Post([location, value] { location->locationChangeCurrentCoord(static_cast<int>(value)); });
  } else if (service == "media") {
    // Reached only for names that are not common to the services; the lock is still held during
    // this call.
    return FireMediaEvent(name, args, message);
  } else {
    return Answer(false, "unknown " + service + " event " + name);
  }
  return Answer(true);
}

// The caller must hold m_state_mutex and have checked that a media listener is set. Locking here
// again would deadlock, as the mutex is not recursive.
std::string Phone::FireMediaEvent(const std::string& name, const Array::Ptr& args, const Object& message) {
  MlMediaDataServiceListener* media = m_media_listener;
  long long value = IntArg(args, 0);
  if (name == "serviceStartFailed") {
    Post([media] { media->serviceStartFailed(); });
  } else if (name == "mediaPlayerStatus") {
    long long status = IntArg(args, 1);
    Post([media, value, status] { media->mediaPlayerStatus(static_cast<int>(value), static_cast<unsigned char>(status)); });
  } else if (name == "mediaPlaybackPosition") {
    Post([media, value] { media->mediaPlaybackPosition(static_cast<int>(value)); });
  } else if (name == "mediaControlMediaItemResult") {
    Post([media, value] { media->mediaControlMediaItemResult(static_cast<unsigned int>(value)); });
  } else if (name == "mediaCurrentMedia" || name == "mediaNextMedia") {
    // The item stands beside "args" in the message, not inside it.
    Object::Ptr item = message.getObject("item");
    if (item.isNull()) return Answer(false, name + " needs an \"item\" object");
    // Shared with the queued event, because the record built from it points into its storage.
    auto stored = std::make_shared<MediaItem>(*item);
    bool current = name == "mediaCurrentMedia";
    Post([media, stored, current] {
      // Built only at delivery, from the stored item; its pointers are good for the length of the
      // callback, and a listener that needs the texts later must copy them.
      MlMediaMediaItem record = stored->Record();
      if (current) {
        media->mediaCurrentMedia(&record);
      } else {
        media->mediaNextMedia(&record);
      }
    });
  } else {
    return Answer(false, "unknown media event " + name);
  }
  return Answer(true);
}

}  // namespace ml_stand_in
