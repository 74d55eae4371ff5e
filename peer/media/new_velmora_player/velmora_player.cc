/*
 * Drives one media element: calls coming through the bridge become operations on a shared wrapper,
 * and the events that come back update atomic flags and reach the listener. A source has to be set
 * first, because that step registers the event callback. Opening then moves the state from closed
 * to opening, and the open event settles it as open or back to closed. Operations work on their
 * own copy of the wrapper, and listener calls run with no mutex held, so a listener may call
 * straight back in. Failures of opening, starting and playing travel through onError, not through
 * return values.
 */
#include "velmora_player.h"

#include <algorithm>
#include <utility>

#include "log_message.h"

namespace peer {
namespace media {

namespace {

// Turns a null text into an empty string, because streaming a null char pointer into a log is
// undefined.
const char* PlayerErrorText(VelmoraError error) {
  const char* text = VelmoraErrorToString(error);
  return text != nullptr ? text : "";
}

// Speeds handed to the wrapper are thousandths of the page's rate: rate 1.0 is 1000, rate 0.5 is
// 500.
constexpr double kNormalSpeed = 1000.0;

}  // namespace

VelmoraPlayer::VelmoraPlayer(PlayerListener* listener, unsigned long render_group_id,
                             const std::string& ca_certificate_path,
                             const std::string& proxy_server,
                             const std::string& proxy_bypass_list, bool ivi)
    : render_group_id_(render_group_id),
      listener_(listener),
      velmora_wrapper_(std::make_shared<VelmoraWrapper>(ca_certificate_path, ivi)),
      proxy_(proxy_server, proxy_bypass_list) {
  PEER_LOG(128) << "VelmoraPlayer::VelmoraPlayer render_id : " << render_group_id_;
}

VelmoraPlayer::~VelmoraPlayer() {
  PEER_LOG(128) << "~VelmoraPlayer";
  {
    // The listener goes first, so an event delivered while the callback is being withdrawn finds
    // null in CallListener and returns.
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = nullptr;
  }
  // The wrapper goes last but one: its destruction takes the SDK's event
  // registration back before the player's members are gone.
  std::shared_ptr<VelmoraWrapper> wrapper;
  {
    // Only the swap happens under the mutex. Withdrawing the callback waits for a delivery under
    // way, and that delivery may itself need wrapper_mutex_ in wrapper(), so holding it across the
    // call below could deadlock.
    std::lock_guard<std::mutex> lock(wrapper_mutex_);
    wrapper.swap(velmora_wrapper_);
  }
  if (wrapper) wrapper->SetEventCallback(std::function<void(const VelmoraEvent&)>());
}

// Hands out a counted copy taken under the mutex. The caller's copy keeps the wrapper alive even
// if release() swaps the member out in the middle of the caller's work.
std::shared_ptr<VelmoraWrapper> VelmoraPlayer::wrapper() const {
  std::lock_guard<std::mutex> lock(wrapper_mutex_);
  return velmora_wrapper_;
}

void VelmoraPlayer::SetFinishedCallback(FinishedCallback callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  finished_callback_ = std::move(callback);
}

// ---- the listener ------------------------------------------------------------

void VelmoraPlayer::CallListener(const std::function<void(PlayerListener*)>& call) {
  // Registers the calling thread under the mutex, runs the call without it, then takes the entry
  // out again. Registration happens in the same locked step as the null check, so DetachListener
  // either prevents the call or sees it in the list.
  PlayerListener* listener = nullptr;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_ == nullptr) return;
    listener = listener_;
    // A listener that calls back into the player can nest here, so one thread may have several
    // entries at once.
    listener_callers_.push_back(self);
  }
  call(listener);
  std::lock_guard<std::mutex> lock(listener_mutex_);
  // Removes one entry, not all of this thread's: after a nested call ends, the outer call's entry
  // must stay so that other threads still wait for it.
  listener_callers_.erase(std::find(listener_callers_.begin(), listener_callers_.end(), self));
  listener_idle_.notify_all();
}

void VelmoraPlayer::DetachListener() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(listener_mutex_);
  // Cleared before the wait, so the list can only shrink as far as new calls are concerned. With
  // entries {A, A, B}, a detach on thread A waits for B alone; with an empty list the condition
  // holds at once.
  listener_ = nullptr;
  // A listener that gives its element up from inside a notification is one
  // of the callers itself; only the other threads are waited for.
  listener_idle_.wait(lock, [&] {
    return std::all_of(listener_callers_.begin(), listener_callers_.end(),
                       [&](const std::thread::id& caller) { return caller == self; });
  });
}

void VelmoraPlayer::ReportFailure() {
  // Both notifications share one CallListener, so a detach on another thread cannot fall between
  // them.
  CallListener([](PlayerListener* listener) {
    listener->onError(1);
    listener->onPlaybackStateChanged();
  });
}

// ---- set-up ------------------------------------------------------------------

bool VelmoraPlayer::setDataSource(const std::string& url,
                                  const std::map<std::string, std::string>& /*headers*/) {
  url_ = url;
  PEER_LOG(128) << "VelmoraPlayer::setDataSource : " << url_;
  if (InitVelmora(url_) != 0) {
    PEER_LOG(128) << "failed to InitVelmora()";
    setup_failed_.store(true);
  } else {
    // A later source that sets up well clears an earlier failure; otherwise openTrack would keep
    // reporting the old one.
    setup_failed_.store(false);
  }
  return true;
}

// Prepares the wrapper in a fixed order: Init for the URL, then the proxy, then the event
// callback. It needs a wrapper, so it returns -1 after release().
int VelmoraPlayer::InitVelmora(const std::string& url) {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (!wrapper) return -1;
  if (wrapper->Init(url, false) != DAX_OK) return -1;
  // Null means a direct connection. A refused proxy is only logged, and the set-up goes on without
  // failing.
  if (const char* proxy = proxy_server(url)) {
    const VelmoraError result = wrapper->SetProxyServer(proxy);
    if (result != DAX_OK) PEER_LOG(128) << "proxy_server error : " << PlayerErrorText(result);
  }
  // The callable holds no reference: the wrapper, which the player owns,
  // takes it back (waiting for a delivery under way) before the player goes.
  const VelmoraError result =
      wrapper->SetEventCallback([this](const VelmoraEvent& event) { OnVelmoraEvent(event); });
  // This counts as a failed set-up because without events OnOpen would not run, and an open would
  // stay in kOpening.
  if (result != DAX_OK) {
    PEER_LOG(128) << "SetEventCallback error : " << PlayerErrorText(result);
    return -1;
  }
  return 0;
}

const char* VelmoraPlayer::proxy_server(const std::string& url) { return proxy_.proxy_server(url); }

// ---- playback ----------------------------------------------------------------

void VelmoraPlayer::openTrack() {
  // On failure the exchange writes the state it found into `expected`, which is what the log line
  // below reads. On success this thread alone has moved kClosed to kOpening and carries on.
  OpenState expected = OpenState::kClosed;
  if (!open_state_.compare_exchange_strong(expected, OpenState::kOpening)) {
    PEER_LOG(128) << "openTrack : " << (expected == OpenState::kOpening ? "already opening" : "already open");
    return;
  }
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (setup_failed_.load()) {
    // setDataSource could not tell the engine; the open is where it learns.
    PEER_LOG(160) << "failed to InitVelmora()";
    // Closed before the listener hears of the failure, so that an openTrack made from inside
    // onError is not turned away as "already opening". The other failure paths keep the same
    // order.
    open_state_.store(OpenState::kClosed);
    ReportFailure();
    return;
  }
  // A released player has no wrapper; mapping that to an error code here lets the rest of the
  // method use the pointer unchecked.
  VelmoraError result = wrapper ? wrapper->SetAppID(player_id_.load()) : VELMORA_ERR_NO_OBJECT;
  if (result != DAX_OK) {
    PEER_LOG(128) << PlayerErrorText(result);
    open_state_.store(OpenState::kClosed);
    CallListener([](PlayerListener* listener) { listener->onError(1); });
    return;
  }
  // The id is -1 until SetDisplayId is called. A failure to set this id is logged but does not
  // stop the open.
  if (display_id_.load() != -1) {
    result = wrapper->SetIviAppID(ivi_app_id_.load());
    if (result != DAX_OK) PEER_LOG(160) << "openTrack" << " " << PlayerErrorText(result);
  }
  // DAX_OK only means that the open is under way: the state stays kOpening until OnOpen arrives
  // with the real result.
  result = wrapper->OpenTrack();
  if (result != DAX_OK) {
    PEER_LOG(128) << "velmora_wrapper_->Open() error";
    open_state_.store(OpenState::kClosed);
    CallListener([](PlayerListener* listener) { listener->onError(1); });
  }
}

void VelmoraPlayer::start() {
  PEER_LOG(128) << "velmora_wrapper_ Start()";
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (!wrapper) return;
  const double speed = speed_.load();
  // A stored speed of 0 stands for "no rate set", so it becomes 1000. The speed is set before
  // Start so that playback begins at it.
  wrapper->SetSpeed(speed == 0.0 ? kNormalSpeed : speed);
  const VelmoraError result = wrapper->Start();
  if (result == DAX_OK) {
    is_playing_.store(true);
    return;
  }
  PEER_LOG(128) << "velmora_wrapper_ Start() error : " << PlayerErrorText(result);
  CallListener([](PlayerListener* listener) { listener->onError(1); });
}

void VelmoraPlayer::pause() {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (!wrapper) return;
  // Read before Pause so that the seek below goes back to the place where playback stood.
  const int64_t position = wrapper->GetPosition(VELMORA_SEEKUNIT_MS);
  wrapper->Pause();
  wrapper->SetSpeed(0.0);
  // The position is capped at the duration cached by OnOpen: 61200 ms in a 60000 ms medium becomes
  // 60000. Going through seekTo means that a pause also produces onSeekComplete.
  seekTo(static_cast<int>(std::min(position, duration_.load())));
}

void VelmoraPlayer::seekTo(int position) {
  PEER_LOG(128) << "seekTo : " << position;
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (wrapper) {
    // A medium that is not playing is held at speed 0 so that the seek does not set it going.
    if (wrapper->GetStatus() != VelmoraWrapper::kPlaying) wrapper->SetSpeed(0.0);
    int target = position;
    // The cached duration decides, but the target is asked afresh from the wrapper. With 60000
    // cached, 59999 is sought as given, while 60000 and above go to the end.
    if (duration_.load() <= static_cast<int64_t>(position)) {
      target = static_cast<int>(wrapper->GetDuration(VELMORA_SEEKUNIT_MS));
      wrapper->SetSpeed(kNormalSpeed);
    }
    const VelmoraError result = wrapper->Seek(target);
    if (result != DAX_OK) PEER_LOG(128) << "seek error : " << PlayerErrorText(result);
  }
  // Outside the wrapper check on purpose of the contract: the listener gets its answer after a
  // failed seek and after release() too.
  CallListener([](PlayerListener* listener) { listener->onSeekComplete(); });
}

void VelmoraPlayer::setRate(double rate) {
  PEER_LOG(128) << "setRate : " << rate;
  speed_.store(rate * 1000.0);
  // Only a playing medium changes its speed now: a paused one sits on a
  // Play at speed 0 (the pause's seek), so any other speed would resume it
  // without a start and without the audio management's consent. start()
  // applies the rate.
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (wrapper && wrapper->GetStatus() == VelmoraWrapper::kPlaying) wrapper->SetSpeed(speed_.load());
}

void VelmoraPlayer::setSurface(Player::MediaSurfaceType /*type*/, const Player::Rect& rect) {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  const int display_id = display_id_.load();
  // The display id must have been set before this call; a rectangle that comes earlier is dropped
  // and not kept for later.
  if (!wrapper || display_id == -1) return;
  surface_rect_ = rect;
  wrapper->parent_surface_id_ = display_id;
  PEER_LOG(128) << "surface_rect_.x : " << rect.x << "surface_rect_.y : " << rect.y
                << "surface_rect_.width : " << rect.width
                << "surface_rect_.height : " << rect.height;
  wrapper->SetBounds(rect.x, rect.y, rect.width, rect.height);
}

void VelmoraPlayer::release() {
  PEER_LOG(128) << "release";
  std::shared_ptr<VelmoraWrapper> wrapper;
  {
    // The swap makes a second release() find null and do nothing. As in the destructor, the
    // callback is withdrawn only after the mutex is free.
    std::lock_guard<std::mutex> lock(wrapper_mutex_);
    wrapper.swap(velmora_wrapper_);
  }
  // A forwarded call may still hold the wrapper for a moment; the events end
  // here all the same.
  if (wrapper) wrapper->SetEventCallback(std::function<void(const VelmoraEvent&)>());
}

// ---- queries -----------------------------------------------------------------

bool VelmoraPlayer::isPlaying() {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  // A paused element is not playing, whatever the flag says: the wrapper's
  // status is the player's named state.
  const bool playing = is_playing_.load() && wrapper && wrapper->GetStatus() != VelmoraWrapper::kPaused;
  PEER_LOG(128) << "is_playing : " << playing;
  return playing;
}

// The wrapper check matters because release() leaves is_playing_ as it was.
bool VelmoraPlayer::PlaybackStarted() const { return is_playing_.load() && wrapper() != nullptr; }

bool VelmoraPlayer::hasAudio() {
  const bool has_audio = has_audio_.load();
  PEER_LOG(128) << "hasAudio : " << has_audio;
  return has_audio;
}

int VelmoraPlayer::getCurrentPosition() {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (!wrapper) return 0;
  const int64_t position = wrapper->GetPosition(VELMORA_SEEKUNIT_MS);
  // Zero and negative positions are both answered as 0.
  return position > 0 ? static_cast<int>(position) : 0;
}

int VelmoraPlayer::getDuration() {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  // Asks the wrapper each time, unlike seekTo and pause, which compare against the value cached at
  // open.
  return wrapper ? static_cast<int>(wrapper->GetDuration(VELMORA_SEEKUNIT_MS)) : 0;
}

// ---- events ------------------------------------------------------------------

void VelmoraPlayer::OnVelmoraEvent(const VelmoraEvent& event) {
  using Handler = void (VelmoraPlayer::*)(const VelmoraEvent&);
  // Maps the event code in words[0] to a member function; the handlers read their arguments from
  // words[1] on. A new event needs an entry here as well as a handler.
  static const std::pair<uint32_t, Handler> kHandlers[] = {
      {VELMORA_EC_OPEN, &VelmoraPlayer::OnOpen},
      {VELMORA_EC_CUE, &VelmoraPlayer::OnCue},
      {VELMORA_EC_ANGLE, &VelmoraPlayer::OnAngle},
      {VELMORA_EC_AUDIO, &VelmoraPlayer::OnAudio},
      {VELMORA_EC_PROHIBITED_UOPS, &VelmoraPlayer::OnProhibitedUops},
      {VELMORA_EC_ERROR, &VelmoraPlayer::OnError},
      {VELMORA_EC_TIME, &VelmoraPlayer::OnTime},
      {VELMORA_EC_FINISHED, &VelmoraPlayer::OnFinished},
      {VELMORA_EC_METADATA, &VelmoraPlayer::OnMetadata},
      {VELMORA_EC_GRAPH_STATUS, &VelmoraPlayer::OnGraphStatus},
      {VELMORA_EC_VIDEO_STATUS, &VelmoraPlayer::OnVideoStatus},
      {VELMORA_EC_AUDIO_STATUS, &VelmoraPlayer::OnAudioStatus},
      {VELMORA_EC_VIDEO_VIEWPORT, &VelmoraPlayer::OnVideoViewport},
  };
  for (const auto& handler : kHandlers) {
    if (handler.first == event.words[0]) {
      (this->*handler.second)(event);
      return;
    }
  }
}

void VelmoraPlayer::OnOpen(const VelmoraEvent& event) {
  PEER_LOG(128) << "VelmoraPlayer OnOpen : ";
  const VelmoraError result = event.words[1];
  if (result != DAX_OK) {
    PEER_LOG(128) << "VelmoraPlayer OnOpen : " << PlayerErrorText(result);
    // Back to closed before reporting, so the listener may try the open again from its callback.
    open_state_.store(OpenState::kClosed);
    ReportFailure();
    return;
  }
  open_state_.store(OpenState::kOpen);
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  // Cached before onPrepared, because a listener may seek or pause from there and both rely on
  // this value.
  duration_.store(wrapper ? wrapper->GetDuration(VELMORA_SEEKUNIT_MS) : 0);
  PEER_LOG(128) << "OnOpen - duration : " << duration_.load();
  // The flag is not reset, so a successful open after the first announcement does not send
  // onPrepared again.
  if (!media_prepared_.load(std::memory_order_acquire)) {
    CallListener([](PlayerListener* listener) { listener->onPrepared(); });
    // Set after the callback returns. The release store pairs with the acquire load in
    // IsMediaPrepared: a thread that reads true also sees what onPrepared wrote.
    media_prepared_.store(true, std::memory_order_release);
  }
}

void VelmoraPlayer::OnCue(const VelmoraEvent& event) {
  // A zero word does not lower the flag; only OnFinished does that.
  if (event.words[1] != 0) is_playing_.store(true);
}

void VelmoraPlayer::OnAngle(const VelmoraEvent& event) {
  if (event.words[2] != 0) has_video_.store(true);
}

void VelmoraPlayer::OnAudio(const VelmoraEvent& event) {
  PEER_LOG(128) << "current audio stream: " << event.words[1];
  PEER_LOG(128) << "total # of audio streams: " << event.words[2];
  if (event.words[2] != 0) has_audio_.store(true);
}

void VelmoraPlayer::OnProhibitedUops(const VelmoraEvent& event) {
  // The word is tested as a whole, not bit by bit: any non-zero value raises all four flags. This
  // is the one place that turns the two seek flags on.
  if (event.words[1] == 0) return;
  has_audio_.store(true);
  has_video_.store(true);
  can_seek_forward_.store(true);
  can_seek_backward_.store(true);
}

void VelmoraPlayer::OnError(const VelmoraEvent& event) {
  PEER_LOG(128) << "VelmoraPlayer OnError : " << PlayerErrorText(event.words[1]);
  // Only reports. The open state and the playing flag keep their values.
  ReportFailure();
}

void VelmoraPlayer::OnTime(const VelmoraEvent& /*event*/) {}

void VelmoraPlayer::OnFinished(const VelmoraEvent& /*event*/) {
  PEER_LOG(128) << "OnFinished";
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  // Playback is stopped and the state brought up to date before anyone is told, so a callback that
  // asks PlaybackStarted() already gets false.
  if (wrapper) wrapper->SetSpeed(0.0);
  is_playing_.store(false);
  if (wrapper) wrapper->SetStatus(VelmoraWrapper::kIdle);
  // Copied under the mutex and called outside it, so the callback may install another one without
  // deadlocking.
  FinishedCallback callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback = finished_callback_;
  }
  if (callback) {
    // An installed callback replaces onPlaybackComplete here. The reference made from `this` keeps
    // the player alive until the callback returns.
    callback(CefRefPtr<VelmoraPlayer>(this));
  } else {
    CallListener([](PlayerListener* listener) { listener->onPlaybackComplete(); });
  }
}

void VelmoraPlayer::OnMetadata(const VelmoraEvent& /*event*/) {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (wrapper) VelmoraWrapper::PrintMetaPool(wrapper->player_);
}

void VelmoraPlayer::OnGraphStatus(const VelmoraEvent& /*event*/) {
  std::shared_ptr<VelmoraWrapper> wrapper = this->wrapper();
  if (!wrapper) return;
  VelmoraBuffered buffered{0, 0, 0};
  if (wrapper->GetBuffered(buffered) != DAX_OK) {
    PEER_LOG(128) << "failed to GetBuffered()";
    return;
  }
  int32_t percent = 0;
  {
    std::lock_guard<std::mutex> lock(buffering_mutex_);
    // The total is fetched once and kept; while it still reads 0, each event tries again.
    if (buffering_duration_.load() == 0) {
      buffering_duration_.store(wrapper->GetDuration(VELMORA_SEEKUNIT_TICKS));
    }
    // Checked after the total is stored, so an event that comes before playback still records the
    // duration.
    if (!is_playing_.load()) return;
    // Total 90000500 and position 45000999 give 90000 and 45000, hence 100 * 45000 / 90000 = 50
    // percent. A total below 1000 becomes 0 and is answered as 0 percent, not divided by.
    const int64_t whole = buffering_duration_.load() / 1000;
    // Each division truncates on its own, as the engine's figures expect;
    // the product cannot overflow for any 64-bit position divided by 1000.
    const int64_t wide = whole == 0 ? 0 : (100 * (buffered.position / 1000)) / whole;
    percent = static_cast<int32_t>(wide);
    // An unchanged percentage ends here, so the listener hears only of changes.
    if (percent == buffered_percent_.load()) return;
    buffered_percent_.store(percent);
  }
  // Called after buffering_mutex_ is released, so the listener is free to call back. A change to 0
  // is stored but not announced.
  if (percent > 0) CallListener([percent](PlayerListener* listener) { listener->onBufferingUpdate(percent); });
}

void VelmoraPlayer::OnVideoStatus(const VelmoraEvent& event) {
  const uint32_t status = event.words[1];
  if (status == 1) {
    is_playing_.store(true);
    has_video_.store(true);
  } else if (status == 0) {
    PEER_LOG(128) << "video-status: " << status;
  }
  // The size is passed on whatever the status is, also for 0 and for values handled by neither
  // branch.
  const int width = static_cast<int32_t>(event.words[2]);
  const int height = static_cast<int32_t>(event.words[3]);
  CallListener([width, height](PlayerListener* listener) { listener->onVideoSizeChanged(width, height); });
}

void VelmoraPlayer::OnAudioStatus(const VelmoraEvent& event) {
  // Status 1 raises the flags; status 0 is only logged, so losing the audio does not end
  // is_playing_.
  const uint32_t status = event.words[1];
  if (status == 1) {
    is_playing_.store(true);
    has_audio_.store(true);
  } else if (status == 0) {
    PEER_LOG(128) << "No audio";
  }
}

void VelmoraPlayer::OnVideoViewport(const VelmoraEvent& /*event*/) {}

}  // namespace media
}  // namespace peer
