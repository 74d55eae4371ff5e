/*
 * Wraps one playback session of the Velmora SDK: an Init builds the playlist and player, plus a
 * live stream for pushed data, and the later calls pass settings, events and playback on to them.
 * The first construction to succeed sets up one configuration that the whole process shares.
 * Before an Init, and again after Stop, calls that need the player answer VELMORA_ERR_NO_OBJECT or
 * a fallback value. Events reach the owner either through a stored callable, which DeliverEvent
 * copies and runs, or through a queue that is read. Stop unregisters the callback before it
 * releases the SDK objects. Probe needs no Init, since it examines a URL through a file object of
 * its own.
 */
#include "velmora_wrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <utility>

#include "ilm_control.h"
#include "log_message.h"

namespace peer {
namespace media {

// Shared by all wrappers; it stays empty until SetUpProcess has created it, so the log functions
// test it before use.
VelmoraAutoPtr<IVelmoraConfig> VelmoraWrapper::kConfig;
// Becomes true only once the configuration exists and its plugins are loaded; until then each
// construction runs the set-up again.
bool VelmoraWrapper::kInitialized = false;
// Used when VELMORA_PLUGIN_INIT is not in the environment.
const char* const VelmoraWrapper::kDefaultPluginPath = "/qvn/app_rw/lib64/velmora";
const char* const VelmoraWrapper::kLogConfigPath = "/tmp/zolb-conf/.velmora_log_enabled";

namespace {

// Divisor that turns the duration Probe reads into milliseconds: 105840000 ticks / 70560 = 1500
// ms.
constexpr int64_t kTicksPerMs = 70560;

// Guards kConfig, kInitialized and the SDK's log settings: wrappers are
// constructed on several threads (a probe on the engine's thread, players
// on others).
std::mutex& SetUpMutex() {
  // Built on first use, which the language makes thread-safe, so even a wrapper constructed during
  // static initialisation finds a working mutex.
  static std::mutex mutex;
  return mutex;
}

// Turns a missing text into an empty one, because streaming a null char pointer is undefined.
const char* WrapperErrorText(VelmoraError error) {
  const char* text = VelmoraErrorToString(error);
  return text != nullptr ? text : "";
}

// The set-up and the log switch log as the constructor they belong to.
constexpr const char* kConstructor = "VelmoraWrapper";

// The length test comes first because size() - 4 would wrap around for shorter names. The match is
// exact: "a.log" and ".log" pass, "a.LOG" and "log" do not.
bool EndsWithLog(const std::string& target) {
  return target.size() >= 4 && target.compare(target.size() - 4, 4, ".log") == 0;
}

}  // namespace

// ---- set-up and configuration ----------------------------------------------

VelmoraWrapper::VelmoraWrapper(std::string ca_certificate_path, bool ivi) {
  // Held for the whole constructor, so a second thread waits until the set-up is finished and two
  // log switches cannot interleave.
  std::lock_guard<std::mutex> lock(SetUpMutex());
  if (!kInitialized) {
    SetUpProcess(ca_certificate_path, ivi);
    if (!kInitialized) return;  // tried again by the next construction
  }
  // Runs at every construction, not just the first, so a change to the environment or the flag
  // file takes effect with the next wrapper.
  SwitchLog();
}

// A failure to create the configuration or to load the plugins ends the set-up with kInitialized
// still false. A refused option is only logged, and the set-up goes on. The caller must hold
// SetUpMutex.
void VelmoraWrapper::SetUpProcess(const std::string& ca_certificate_path, bool ivi) {
  // The flag counts only during set-up; once that has succeeded, the ivi argument of later
  // constructions has no effect.
  if (ivi) ilm_init();
  // Drops the configuration an earlier failed attempt may have left, so Receive starts from an
  // empty pointer.
  kConfig.Reset();
  VelmoraError result = VelmoraCreateConfig(kConfig.Receive());
  if (result != DAX_OK) {
    PEER_LOG_AS(kConstructor, 128) << WrapperErrorText(result);
    return;
  }
  const char* plugin_folder = std::getenv("VELMORA_PLUGIN_INIT");
  result = kConfig->InitPlugins(plugin_folder != nullptr ? plugin_folder : kDefaultPluginPath);
  if (result != DAX_OK) {
    PEER_LOG_AS(kConstructor, 128) << WrapperErrorText(result);
    return;
  }
  if (const char* device = std::getenv("VELMORA_OPTION_PLUGIN_AUDIO_DEVICE")) {
    result = kConfig->SetOption(VELMORA_OPTION_PLUGIN_AUDIO_DEVICE, device);
    if (result != DAX_OK) PEER_LOG_AS(kConstructor, 128) << WrapperErrorText(result);
    // The value read back is not compared with the one set; the query only brings a failure into
    // the log.
    VelmoraAutoPtr<IVelmoraText> read_back;
    result = kConfig->GetOption(VELMORA_OPTION_PLUGIN_AUDIO_DEVICE, read_back.Receive());
    if (result != DAX_OK) PEER_LOG_AS(kConstructor, 128) << WrapperErrorText(result);
  }
  if (const char* folder = std::getenv("VELMORA_OPTION_FILE_DUMP_FOLDER")) {
    result = kConfig->SetOption(VELMORA_OPTION_FILE_DUMP_FOLDER, folder);
    if (result != DAX_OK) PEER_LOG_AS(kConstructor, 128) << WrapperErrorText(result);
  }
  // Video is off in the shared configuration; SetIviAppID turns it on for the single player that
  // gets a surface.
  result = kConfig->SetOption(VELMORA_OPTION_VIDEO_ENABLE, "0");
  if (result != DAX_OK) PEER_LOG_AS(kConstructor, 128) << WrapperErrorText(result);
  result = kConfig->SetOption(VELMORA_OPTION_HTTP_SSL_CA, ca_certificate_path.c_str());
  if (result != DAX_OK) PEER_LOG_AS(kConstructor, 128) << "VELMORA_OPTION_HTTP_SSL_CA ERROR !!!";
  kInitialized = true;
}

// The environment variable wins over the flag file, even when it is set to an empty string, which
// EnableLog sends to the callback. With neither present, DisableLog is called.
void VelmoraWrapper::SwitchLog() {
  std::string target;
  if (const char* enabled = std::getenv("VELMORA_LOG_ENABLED")) {
    target = enabled;
  } else if (!ReadLogFlagFile(kLogConfigPath, &target)) {
    DisableLog();
    return;
  }
  const VelmoraError result = EnableLog(target);
  if (result != DAX_OK) PEER_LOG_AS(kConstructor, 128) << WrapperErrorText(result);
}

// Writes to content only on success, so after a false answer the caller's string is unchanged.
bool VelmoraWrapper::ReadLogFlagFile(const char* path, std::string* content) {
  // The file names where the SDK writes its log, as this process: anyone
  // who could place or change it could have the process create or append
  // to a file of their choosing. So it counts only as a regular file, not a
  // link, owned by this process's user or root and writable by nobody else,
  // in a directory of the same kind; anything else is taken as absent.
  struct stat status;
  if (lstat(path, &status) != 0) return false;  // absent: nothing to say
  const uid_t self = geteuid();
  // Mode 0644 passes, while 0664 fails on the group's write bit and 0646 on the others'.
  auto trusted = [self](const struct stat& s) {
    return (s.st_uid == self || s.st_uid == 0) && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  // Answers false itself, so each check can log its reason and leave in a single statement.
  auto refuse = [path](const char* why) {
    PEER_LOG_AS(kConstructor, 160) << "log flag file " << path << " ignored: " << why;
    return false;
  };
  const std::string file(path);
  const size_t slash = file.rfind('/');
  // "/tmp/zolb-conf/.velmora_log_enabled" gives "/tmp/zolb-conf", "/x" gives "/", and a bare "x"
  // gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat folder_status;
  // lstat describes the link itself, so a directory reached through a symbolic link as its last
  // component is refused as well.
  if (lstat(folder.c_str(), &folder_status) != 0 || !S_ISDIR(folder_status.st_mode)) {
    return refuse("its directory is not a directory");
  }
  if (!trusted(folder_status)) {
    return refuse("its directory belongs to another user or others may write to it");
  }
  // Opened without following a link; a FIFO must not hold the constructor.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, open reports a symbolic link in the last component as ELOOP, which tells it
    // apart from other failures.
    return refuse(errno == ELOOP ? "it is a symbolic link" : "it cannot be opened");
  }
  struct stat opened;
  const char* why = nullptr;
  // The checks are made on the open descriptor, so they apply to the very file read below, even if
  // the path has been pointed elsewhere since the lstat.
  if (fstat(fd, &opened) != 0) {
    why = "it cannot be read";
  } else if (!S_ISREG(opened.st_mode)) {
    why = "it is not a regular file";
  } else if (!trusted(opened)) {
    why = "it belongs to another user or others may write to it";
  }
  // The descriptor is closed before refuse logs, so no refusal leaves it open.
  if (why != nullptr) {
    close(fd);
    return refuse(why);
  }
  // The lines of the file, joined without their line breaks.
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  content->clear();
  // Lines "/tmp/a" and ".log" become "/tmp/a.log"; a carriage return is kept and would spoil the
  // ".log" ending. An empty file still answers true, with an empty target that selects the
  // callback.
  for (char c : text) {
    if (c != '\n') content->push_back(c);
  }
  return true;
}

// A target ending in ".log" becomes the SDK's output file; any other value sends the messages to
// LogCallback, and its text is not used further. The filter is opened after the output is in
// place, and not at all when the output was refused.
VelmoraError VelmoraWrapper::EnableLog(const std::string& target) {
  if (!kConfig) return VELMORA_ERR_NO_OBJECT;
  const VelmoraError result =
      EndsWithLog(target)
          ? kConfig->SetLogOutput(VELMORA_LOGOUTPUT_FILE, 0xFFFFFFFFu, target.c_str(), nullptr, nullptr)
          : kConfig->SetLogOutput(VELMORA_LOGOUTPUT_CALLBACK, 0xFFFFFFFFu, nullptr,
                                  &VelmoraWrapper::LogCallback, nullptr);
  if (result != DAX_OK) return result;
  return kConfig->SetLogFilter(0xFFFFFFFFu);
}

// Changes only the filter; an output chosen by an earlier EnableLog stays set. Having no
// configuration counts as success, as there is nothing to quieten.
VelmoraError VelmoraWrapper::DisableLog() {
  if (!kConfig) return DAX_OK;
  return kConfig->SetLogFilter(7);
}

// Builds a session for a URL the SDK fetches itself. kReady is set last, so an Init that fails
// half way does not change the status, and the objects made so far remain until they are replaced
// or the wrapper ends.
VelmoraError VelmoraWrapper::Init(const std::string& url, bool /*unused*/) {
  VelmoraError result = VelmoraCreatePlaylist(playlist_.Receive());
  if (result != DAX_OK) return result;
  result = playlist_->AddUrl(url.c_str(), 0);
  if (result != DAX_OK) return result;
  result = playlist_->GetPlayer(player_.Receive());
  if (result != DAX_OK) return result;
  SetStatus(kReady);
  return DAX_OK;
}

// Builds a session whose data the owner pushes in through Write. With a null type no format is
// written here, and the owner can supply one through WriteFormatChange.
VelmoraError VelmoraWrapper::Init(const char* url, const VelmoraMediaType* type, bool /*unused*/) {
  VelmoraError result = VelmoraCreatePlaylist(playlist_.Receive());
  if (result != DAX_OK) return result;
  result = playlist_->GetPlayer(player_.Receive());
  if (result != DAX_OK) return result;
  result = VelmoraCreateLiveStream(url, 0, live_stream_.Receive());
  if (result != DAX_OK) return result;
  // The format goes in before the stream joins the playlist, so the playlist never receives a
  // stream whose known format is still to come.
  if (type != nullptr) {
    result = live_stream_->WriteFormat(*type);
    if (result != DAX_OK) return result;
  }
  result = playlist_->AddStream(live_stream_.get(), 0);
  if (result != DAX_OK) return result;
  SetStatus(kReady);
  return DAX_OK;
}

// Reads the parameters, changes the device alone and writes them back, so volume and mute in the
// same structure keep their values. An app_id of 12 gives the device "?app_id=12".
VelmoraError VelmoraWrapper::SetAppID(int app_id) {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  VelmoraAudioParams params;
  std::memset(&params, 0, sizeof params);
  VelmoraError result = player_->GetAudioParams(&params);
  if (result != DAX_OK) return result;
  std::snprintf(params.device, sizeof params.device, "?app_id=%d", app_id);
  return player_->SetAudioParams(params);
}

// Fetches the option interface of this player, whose settings are separate from the shared
// kConfig. The caller must have checked player_, and passes its own name so that a failure is
// logged under it.
VelmoraError VelmoraWrapper::PlayerOptions(const char* operation,
                                           VelmoraAutoPtr<IVelmoraOption>* option) {
  const VelmoraError result = player_->QueryInterface(IVelmoraOption::iid, option->ReceiveVoid());
  if (result != DAX_OK) PEER_LOG_AS(operation, 128) << WrapperErrorText(result);
  return result;
}

VelmoraError VelmoraWrapper::SetIviAppID(int ivi_app_id) {
  // Stored before the player is checked, because SetBounds needs the id and works without a
  // player.
  ivi_app_id_ = ivi_app_id;
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  VelmoraAutoPtr<IVelmoraOption> option;
  VelmoraError result = PlayerOptions(__func__, &option);
  if (result != DAX_OK) return result;
  const std::pair<const char*, const char*> video[] = {
      {VELMORA_OPTION_VIDEO_ENABLE, "1"},
      {VELMORA_OPTION_VIDEO_HARDWARE_DECODE, "0"},
      {VELMORA_OPTION_VIDEO_ASPECT, "Stretch"}};
  // A refused setting is logged and the next one still tried; the answer of this method is that of
  // the device id alone.
  for (const auto& setting : video) {
    result = option->SetOption(setting.first, setting.second);
    if (result != DAX_OK) PEER_LOG(128) << WrapperErrorText(result);
  }
  char device_id[32];
  // An id of 7 gives "?ivi-app-id=7". The longest int needs 24 bytes with the terminator, so 32
  // are enough.
  std::snprintf(device_id, sizeof device_id, "?ivi-app-id=%d", ivi_app_id);
  result = option->SetOption(VELMORA_OPTION_VIDEO_DEVICE_ID, device_id);
  if (result != DAX_OK) PEER_LOG(128) << WrapperErrorText(result);
  return result;
}

// The proxy is set on this player's options rather than on kConfig, so each wrapper can use a
// different one.
VelmoraError VelmoraWrapper::SetProxyServer(const char* proxy) {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  VelmoraAutoPtr<IVelmoraOption> option;
  VelmoraError result = PlayerOptions(__func__, &option);
  if (result != DAX_OK) return result;
  result = option->SetOption(VELMORA_OPTION_HTTP_PROXY_URL, proxy);
  if (result != DAX_OK) {
    PEER_LOG(128) << WrapperErrorText(result);
    return result;
  }
  return DAX_OK;
}

// ---- events ----------------------------------------------------------------

VelmoraError VelmoraWrapper::SetEventCallback(void* context, VelmoraEventCallback callback) {
  // This overload registers the caller's function directly with the SDK; event_callback_ and
  // DeliverEvent take no part.
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  return player_->SetEventCallback(context, callback);
}

VelmoraError VelmoraWrapper::SetEventCallback(
    const std::function<void(const VelmoraEvent&)>& callback) {
  bool empty = false;
  {
    // The callable is stored before the SDK learns of the callback, so the first event finds it.
    // The lock ends before the SDK is called: the SDK may wait for a delivery under way, and that
    // delivery needs this same mutex.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    event_callback_ = callback;
    empty = !event_callback_;
  }
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  return empty ? player_->SetEventCallback(nullptr, nullptr)
               : player_->SetEventCallback(this, &VelmoraWrapper::VelmoraEventReceived);
}

void VelmoraWrapper::VelmoraEventReceived(void* context, const VelmoraEvent& event) {
  if (context == nullptr) return;
  // The context is the wrapper that SetEventCallback registered as this.
  static_cast<VelmoraWrapper*>(context)->DeliverEvent(event);
}

void VelmoraWrapper::DeliverEvent(const VelmoraEvent& event) {
  // A copy runs, so that the handler may replace the callable or end the
  // wrapper (the player's last release) while it runs.
  std::function<void(const VelmoraEvent&)> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback = event_callback_;
  }
  // Nothing after this call may touch a member, since the handler may have ended the wrapper.
  if (callback) callback(event);
}

void VelmoraWrapper::DropEventCallback() {
  // The SDK waits for a delivery under way on another thread before it
  // returns, so no delivery uses the callable once it is emptied.
  if (player_) player_->SetEventCallback(nullptr, nullptr);
  // Taken only after the SDK call has returned; holding it during the call would block a delivery
  // in DeliverEvent while the SDK waits for that delivery.
  std::lock_guard<std::mutex> lock(callback_mutex_);
  event_callback_ = nullptr;
}

VelmoraError VelmoraWrapper::SetEventQueue() {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  // The queue is made by whichever of SetEventQueue and PostEvent comes first, and both use the
  // same one. An event posted earlier is therefore in the queue the player is given here.
  if (!event_queue_) {
    const VelmoraError result = VelmoraCreateEventQueue(event_queue_.Receive());
    if (result != DAX_OK) return result;
  }
  return player_->SetEventQueue(event_queue_.get());
}

// Needs no player, so the owner can put events of its own into the queue before an Init.
VelmoraError VelmoraWrapper::PostEvent(const VelmoraEvent& event) {
  if (!event_queue_) {
    const VelmoraError result = VelmoraCreateEventQueue(event_queue_.Receive());
    if (result != DAX_OK) return result;
  }
  return event_queue_->Post(event);
}

VelmoraError VelmoraWrapper::ReadEvent(VelmoraEvent& event, uint32_t timeout_ms) {
  // Reading does not create a queue: it fails until SetEventQueue or PostEvent has made one, and
  // again after Stop.
  if (!event_queue_) return VELMORA_ERR_NO_OBJECT;
  return event_queue_->Read(&event, timeout_ms);
}

VelmoraError VelmoraWrapper::Write(const void* data, unsigned long size) {
  // Only the Init that takes a media type creates a live stream; a session opened by URL answers
  // VELMORA_ERR_NO_OBJECT here.
  if (!live_stream_) return VELMORA_ERR_NO_OBJECT;
  return live_stream_->Write(data, size);
}

VelmoraError VelmoraWrapper::WriteFormatChange(const VelmoraMediaType& type) {
  if (!live_stream_) return VELMORA_ERR_NO_OBJECT;
  return live_stream_->WriteFormat(type);
}

// ---- playback --------------------------------------------------------------

VelmoraError VelmoraWrapper::CheckAudioDevice(const char* operation) {
  // With the variable set, the device comes from the shared configuration, so the player's own
  // parameters are not looked at. Callers must have checked player_ before.
  if (std::getenv("VELMORA_OPTION_PLUGIN_AUDIO_DEVICE") != nullptr) return DAX_OK;
  VelmoraAudioParams params;
  std::memset(&params, 0, sizeof params);
  const VelmoraError result = player_->GetAudioParams(&params);
  if (result != DAX_OK) {
    PEER_LOG_AS(operation, 128) << "failed to GetAudioParams";
    return result;
  }
  // An empty device is reported but not refused, so playback still goes ahead.
  if (params.device[0] == '\0') {
    PEER_LOG_AS(operation, 128) << "app-id should be set: e.g. ?app-id=195 " << params.device;
  }
  return DAX_OK;
}

VelmoraError VelmoraWrapper::OpenTrack() {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  VelmoraError result = CheckAudioDevice(__func__);
  if (result != DAX_OK) return result;
  uint64_t item = 0;
  // Each Init puts a single entry into the playlist, and this asks for entry 1. playlist_ has no
  // check of its own because both Inits create it before they take player_ from it.
  result = playlist_->GetItem(1, &item);
  if (result != DAX_OK) return result;
  return player_->Open(item);
}

// Plays from wherever the player stands, so it serves both a first start and a resume: paused at
// 5000 ms, it calls Play with 5000.
VelmoraError VelmoraWrapper::Start() {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  VelmoraError result = CheckAudioDevice(__func__);
  if (result != DAX_OK) return result;
  // A failed position query leaves 0: playing from the start is sound.
  VelmoraPosition position{0, VELMORA_SEEKUNIT_MS};
  player_->GetPosition(&position);
  result = player_->Play(position);
  // After a refused Play the status is kIdle, in which Stop returns early and keeps the SDK
  // objects, so Start can be tried again.
  SetStatus(result == DAX_OK ? kPlaying : kIdle);
  return result;
}

VelmoraError VelmoraWrapper::Pause() {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  const VelmoraError result = CheckAudioDevice(__func__);
  if (result != DAX_OK) return result;
  // Set before the SDK is asked, so a handler that runs during the call already reads kPaused. A
  // failed device check returns earlier and leaves the status alone.
  SetStatus(kPaused);
  return player_->Pause();
}

VelmoraError VelmoraWrapper::Seek(int64_t position) {
  if (!player_) {
    PEER_LOG(128) << "player is empty!!!";
    return VELMORA_ERR_NO_OBJECT;
  }
  // A seek is a Play at the new position in milliseconds; the wrapper's own status is not changed
  // by it.
  return player_->Play(VelmoraPosition{position, VELMORA_SEEKUNIT_MS});
}

// Works once per session: it ends in kIdle, and in that state a further call returns at once. The
// callback goes first so that no event arrives while the objects are being released, and the
// player goes before the stream and playlist it was built on.
void VelmoraWrapper::Stop() {
  if (GetStatus() == kIdle) return;
  DropEventCallback();
  player_.Reset();
  live_stream_.Reset();
  playlist_.Reset();
  event_queue_.Reset();
  SetStatus(kIdle);
}

// The value is not scaled: 1500.7 is sent as 1500, -0.9 as 0 and 3e9 as 2147483647.
VelmoraError VelmoraWrapper::SetSpeed(double speed) {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  // Truncated toward zero; a value outside 32 bits is held at the limit
  // rather than left to an undefined conversion.
  int32_t thousandths = 0;
  // Tested first because each comparison with NaN is false, so it would otherwise fall through to
  // the cast, which is undefined for it.
  if (std::isnan(speed)) {
    thousandths = 0;
  } else if (speed >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    thousandths = std::numeric_limits<int32_t>::max();
  } else if (speed <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    thousandths = std::numeric_limits<int32_t>::min();
  } else {
    thousandths = static_cast<int32_t>(speed);
  }
  return player_->SetSpeed(thousandths);
}

// The SDK takes the parameters only as a whole, so the current ones are read, altered by change
// and written back. When the read fails, nothing is written, as a zeroed structure would wipe the
// device and the volume.
VelmoraError VelmoraWrapper::RewriteAudioParams(const std::function<void(VelmoraAudioParams&)>& change) {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  VelmoraAudioParams params;
  std::memset(&params, 0, sizeof params);
  const VelmoraError result = player_->GetAudioParams(&params);
  if (result != DAX_OK) return result;
  change(params);
  return player_->SetAudioParams(params);
}

VelmoraError VelmoraWrapper::SetVolume(double volume) {
  return RewriteAudioParams(
      [volume](VelmoraAudioParams& params) { params.volume = static_cast<float>(volume); });
}

VelmoraError VelmoraWrapper::Mute(bool on) {
  // Mute has a field separate from the volume, so the volume in the structure is written back as
  // it was read.
  return RewriteAudioParams([on](VelmoraAudioParams& params) { params.mute = on ? 1 : 0; });
}

VelmoraError VelmoraWrapper::GetGraphStatus(VelmoraGraphStatus& status) {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  return player_->GetGraphStatus(&status);
}

VelmoraError VelmoraWrapper::GetBuffered(VelmoraBuffered& buffered) {
  if (!player_) return VELMORA_ERR_NO_OBJECT;
  return player_->GetBuffered(&buffered);
}

// Answers -1 when there is no player or the query fails, which keeps failure apart from the valid
// position 0.
int64_t VelmoraWrapper::GetPosition(VELMORA_SEEKUNIT unit) {
  if (!player_) return -1;
  VelmoraPosition position{0, unit};
  const VelmoraError result = player_->GetPosition(&position);
  if (result != DAX_OK) {
    PEER_LOG(128) << WrapperErrorText(result);
    return -1;
  }
  return position.value;
}

// Unlike GetPosition, a failure answers 0 here, so callers cannot tell it from a duration of 0.
int64_t VelmoraWrapper::GetDuration(VELMORA_SEEKUNIT unit) {
  if (!player_) return 0;
  VelmoraPosition duration{0, unit};
  const VelmoraError result = player_->GetDuration(&duration);
  if (result != DAX_OK) {
    PEER_LOG(128) << WrapperErrorText(result);
    return 0;
  }
  return duration.value;
}

// Leaves its findings in has_video_ and duration_ms_ and touches neither player nor playlist, so
// it can run before an Init. On failure both fields keep their earlier values.
VelmoraError VelmoraWrapper::Probe(const std::string& url, const char* proxy) {
  VelmoraAutoPtr<IVelmoraVFS> vfs;
  VelmoraError result = VelmoraCreateVFS(vfs.Receive());
  if (result != DAX_OK) {
    PEER_LOG(128) << WrapperErrorText(result);
    return result;
  }
  // The proxy is set here on the file object itself, because SetProxyServer reaches only the
  // player. It has to be in place before Open, which makes the request.
  if (proxy != nullptr) {
    VelmoraAutoPtr<IVelmoraOption> option;
    result = vfs->QueryInterface(IVelmoraOption::iid, option.ReceiveVoid());
    if (result != DAX_OK) {
      PEER_LOG(128) << WrapperErrorText(result);
      return result;
    }
    result = option->SetOption(VELMORA_OPTION_HTTP_PROXY_URL, proxy);
    if (result != DAX_OK) PEER_LOG(128) << WrapperErrorText(result);
  }
  result = vfs->Open(url.c_str(), VELMORA_VFS_OPEN_INFO);
  if (result != DAX_OK) {
    PEER_LOG(128) << WrapperErrorText(result);
    return result;
  }
  VelmoraProbeInfo info;
  std::memset(&info, 0, sizeof info);
  result = vfs->GetInfo(1, &info);
  if (result != DAX_OK) {
    PEER_LOG(128) << WrapperErrorText(result);
    // From a successful Open onward, each way out closes the file object.
    vfs->Close();
    return result;
  }
  if (info.video != 0) has_video_ = true;
  // Integer division drops the rest: 70559 ticks count as 0 ms.
  duration_ms_ = info.duration / kTicksPerMs;
  vfs->Close();
  return DAX_OK;
}

VelmoraWrapper::~VelmoraWrapper() {
  Stop();
  PEER_LOG(128) << "VelmoraWrapper::~VelmoraWrapper()";
  // Stop left the objects alone when idle (an Init that failed half way, or
  // a wrapper never started): the callable goes before the SDK player.
  DropEventCallback();
}

// ---- surface ---------------------------------------------------------------

void VelmoraWrapper::UpdateParentBound(VelmoraRect& rect) {
  ilmSurfaceProperties properties;
  // Zeroed so that a failed query yields an empty rectangle at 0,0; SetBounds then places the
  // video without an offset.
  std::memset(&properties, 0, sizeof properties);
  if (ilm_getPropertiesOfSurface(static_cast<t_ilm_uint>(parent_surface_id_), &properties) !=
      ILM_SUCCESS) {
    PEER_LOG(128) << "failed to ilm_getPropertiesOfSurface";
  }
  rect.left = properties.destX;
  rect.top = properties.destY;
  // The rectangle holds edges, not sizes: a surface at x 100 with width 800 gives right 900.
  rect.right = properties.destX + properties.destWidth;
  rect.bottom = properties.destY + properties.destHeight;
}

void VelmoraWrapper::SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) {
  VelmoraRect parent{0, 0, 0, 0};
  UpdateParentBound(parent);
  // Without a positive id there is no video surface to move.
  if (ivi_app_id_ <= 0) return;
  ilmSurfaceProperties properties;
  // The properties are not used; the query only brings an unknown surface into the log, and the
  // move is attempted either way.
  if (ilm_getPropertiesOfSurface(static_cast<t_ilm_uint>(ivi_app_id_), &properties) != ILM_SUCCESS) {
    PEER_LOG(192) << " failed to ilm_getPropertiesOfSurface";
  }
  // The parent's top is subtracted: the compositor's y axis for this layer
  // runs the other way.
  const int32_t left = x + parent.left;
  // With the parent at 100,20, a request for 10,50 gives left 110 and top 30.
  const int32_t top = y - parent.top;
  if (ilm_surfaceSetDestinationRectangle(static_cast<t_ilm_surface>(ivi_app_id_), left, top, width,
                                         height) != ILM_SUCCESS) {
    PEER_LOG(192) << "failed to ilm_surfaceSetDestinationRectangle";
  }
  // ILM holds changes back until they are committed; without this the new rectangle would not
  // show.
  ilm_commitChanges();
  PEER_LOG(128) << left << "," << top << "," << width << "," << height;
}

// ---- metadata, time, names and the log bridge ------------------------------

void VelmoraWrapper::PrintMetadata(VelmoraMetaAttributes& /*attributes*/, void* /*data*/) {}

void VelmoraWrapper::PrintMetaPool(IVelmoraMetapool* pool) {
  if (pool == nullptr) return;
  // Entries count from 1 and the count is read anew each round, so a pool that changes meanwhile
  // is followed. With three entries the rounds are 1, 2 and 3, and round 4 returns.
  for (uint64_t index = 1;; ++index) {
    uint64_t count = 0;
    if (pool->GetCount(&count) != DAX_OK || index > count) return;
    VelmoraMetaAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    if (pool->GetAttributes(index, &attributes) != DAX_OK) continue;
    // An empty entry asks for one byte, because malloc(0) may return null and would then be
    // mistaken for a lack of memory.
    void* data = std::malloc(attributes.size != 0 ? attributes.size : 1);
    if (data == nullptr) continue;
    if (pool->GetData(data, attributes.key, 0, attributes.size) == DAX_OK) {
      PrintMetadata(attributes, data);
    }
    std::free(data);
  }
}

void VelmoraWrapper::PrintMetaPool(VelmoraAutoPtr<IVelmoraPlayer> player) {
  if (!player) return;
  VelmoraAutoPtr<IVelmoraMetapool> pool;
  const VelmoraError result = player->GetMetapool(pool.Receive());
  if (result != DAX_OK) {
    PEER_LOG(128) << WrapperErrorText(result);
    return;
  }
  PrintMetaPool(pool.get());
}

void VelmoraWrapper::PrintMetaPool(const VelmoraWrapper& wrapper) {
  // A wrapper without a player ends in the null check of the overload above.
  PrintMetaPool(VelmoraAutoPtr<IVelmoraPlayer>(wrapper.player_.get()));
}

void VelmoraWrapper::PrintTime(const VelmoraEvent& event) {
  // The words are read as single bytes: 4 to 7 hold the first time, 8 to 11 the second, so bytes
  // 1, 2, 3, 4 print as 01:02:03.04. The closing carriage return lets the next call overwrite the
  // line.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(event.words);
  std::fprintf(stderr, "%02d:%02d:%02d.%02d of %02d:%02d:%02d.%02d\r", bytes[4], bytes[5], bytes[6],
               bytes[7], bytes[8], bytes[9], bytes[10], bytes[11]);
}

// Callers must expect null for a code that is not listed, such as 6. The table is built once, on
// the first call, and the names are literals that stay valid.
const char* VelmoraWrapper::VelmoraEventString(int32_t code) {
  static const std::map<int32_t, const char*> names = [] {
    static const std::pair<int32_t, const char*> kList[] = {
        {1, "VELMORA_EC_OPEN"},
        {2, "VELMORA_EC_OPEN_GAPLESS"},
        {3, "VELMORA_EC_DOMAIN"},
        {4, "VELMORA_EC_CUE"},
        {5, "VELMORA_EC_PLAYSPEED"},
        {7, "VELMORA_EC_CHAPTER"},
        {8, "VELMORA_EC_ANGLE"},
        {9, "VELMORA_EC_AUDIO"},
        {10, "VELMORA_EC_SUBPICTURE"},
        {13, "VELMORA_EC_PROHIBITED_UOPS"},
        {14, "VELMORA_EC_STILL"},
        {15, "VELMORA_EC_ERROR"},
        {16, "VELMORA_EC_WARNING"},
        {17, "VELMORA_EC_PARENTAL_LEVEL"},
        {19, "VELMORA_EC_EOF"},
        {20, "VELMORA_EC_FINISHED"},
        {21, "VELMORA_EC_METADATA"},
        {21, "VELMORA_EC_PLAYLIST_CHANGED"},
        {22, "VELMORA_EC_SESSION_DATA"},
        {24, "VELMORA_EC_VIDEO_STATUS"},
        {25, "VELMORA_EC_TRACK"},
        {26, "VELMORA_EC_CLOSE"},
        {27, "VELMORA_EC_STATUS"},
        {28, "VELMORA_EC_POPUP_MENU"},
        {29, "VELMORA_EC_SECONDARY_VIDEO"},
        {30, "VELMORA_EC_SECONDARY_AUDIO"},
        {31, "VELMORA_EC_SUBPICTURE_STYLE"},
        {32, "VELMORA_EC_AUDIO_PROP_CHANGE"},
        {33, "VELMORA_EC_VIDEO_PROP_CHANGE"},
        {34, "VELMORA_EC_TITLE_TRANSITION"},
        {35, "VELMORA_EC_OPERATION_ERROR"},
        {36, "VELMORA_EC_CMI"},
        {37, "VELMORA_EC_PLAYLIST_ORDER"},
        {38, "VELMORA_EC_PLAYLIST_REPEAT"},
        {41, "VELMORA_EC_SELECT"},
        {42, "VELMORA_EC_AUDIO_WATERMARK_MUTE"},
        {43, "VELMORA_EC_KEYFRAME_REQUEST"},
        {44, "VELMORA_EC_STREAMING"},
        {45, "VELMORA_EC_PLAYLIST_EMPTY"},
        {46, "VELMORA_EC_REMOTE_VOLUME"},
        {47, "VELMORA_EC_AUDIO_STATUS"},
        {48, "VELMORA_EC_CORRELATION"},
        {49, "VELMORA_EC_VIDEO_VIEWPORT"},
        {50, "VELMORA_EC_PLAYLIST_METADATA"},
        {65, "VELMORA_EC_INTERNAL"},
    };
    std::map<int32_t, const char*> table;
    // map::insert leaves an existing key alone, so code 21, listed twice, stays
    // "VELMORA_EC_METADATA".
    for (const auto& entry : kList) table.insert(entry);  // the first name of a code wins
    return table;
  }();
  auto found = names.find(code);
  return found == names.end() ? nullptr : found->second;
}

void VelmoraWrapper::LogCallback(void* /*context*/, const VelmoraLogItem& item) {
  // Maps the SDK's levels to those of the peer's log: 3 becomes 160 and 4 becomes 192, while a
  // level not listed, such as 9, becomes 0.
  static const std::map<int32_t, int> levels = {
      {-1, -1}, {0, -1}, {1, 128}, {2, 128}, {3, 160}, {4, 192}, {5, 224}, {6, 128}, {7, 128}};
  auto found = levels.find(static_cast<int32_t>(item.level));
  const int level = found == levels.end() ? 0 : found->second;
  // Carries the SDK's own file, function, thread and line, so the entry points to where the
  // message arose and not to this callback. Missing names become empty strings.
  base::logging::LogMessage message(level, item.file != nullptr ? item.file : "",
                                    item.function != nullptr ? item.function : "", item.thread_id,
                                    item.line);
  if (item.message != nullptr) message.stream() << item.message;
}

}  // namespace media
}  // namespace peer
