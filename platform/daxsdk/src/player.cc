/*
 * Plays media against a clock computed from wall time, reading packets ahead through libavformat
 * to learn how far the input reaches. Calls leave their requests and state under mutex_ and wake
 * the engine loop, which opens a medium or runs one tick at a time. Opens, ticks and calls post
 * events into one queue, and the delivery loop hands them on one by one. An open has to succeed
 * before play, pause and the position queries answer. On shutdown the engine ends first and the
 * delivery after it, so nothing is left that posts from the engine.
 */
#include "player.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ending_threads.h"
#include "live_stream.h"
#include "test/ilm_host.h"

namespace velmora {

namespace {

constexpr int64_t kTicks = VELMORA_TICKS_PER_SECOND;
constexpr int64_t kTicksPerMs = kTicks / 1000;
// How far the demuxer reads ahead of the clock.
constexpr int64_t kReadAhead = 3 * kTicks;
// A medium whose packets end more than this short of its container's
// duration was cut off (encoders leave a few milliseconds between them).
constexpr int64_t kTruncationSlack = kTicks / 2;
// A graph-status event each time the buffered position moves this far.
constexpr int64_t kGraphStep = kTicks / 2;
// The engine's sleep between two ticks while playing; a stop, an open or a seek ends it sooner.
constexpr auto kTick = std::chrono::milliseconds(10);

std::atomic<uint32_t> g_dump_counter{0};

// The number after `key` in a device text such as "?app_id=5"; -1 if none.
long NumberAfter(const std::string& text, const std::string& key) {
  // With key "app_id=", the text "?app_id=5" gives 5. The first place where the key occurs counts,
  // even if a later one has a number.
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  const char* digits = text.c_str() + at + key.size();
  char* end = nullptr;
  long value = std::strtol(digits, &end, 10);
  // strtol leaves end at the start when it finds no number, which tells "app_id=x" (-1) from
  // "app_id=0" (0).
  return end == digits ? -1 : value;
}

std::string ErrorText(VelmoraError error) {
  const char* text = VelmoraErrorToString(error);
  return text != nullptr ? text : std::to_string(error);
}

}  // namespace

// ---- Player: the interface -------------------------------------------------

Player::Player(std::shared_ptr<PlaylistItems> items)
    : core_(std::make_shared<PlayerCore>(std::move(items))) {
  // The threads need a shared pointer to the core, which does not exist yet inside PlayerCore's
  // own constructor, so starting is a separate step.
  core_->Start(core_);
}

// Dropping core_ alone would not end anything: both threads hold the core, so its destructor
// cannot run until they have been told to stop.
Player::~Player() { core_->Shutdown(); }

VelmoraError Player::QueryInterface(const VelmoraIID& iid, void** out) {
  // Each call of the interface asks Enter first; a nonzero answer goes straight back to the caller
  // and the core is not touched.
  if (VelmoraError failure = SdkState::Get().Enter("QueryInterface")) return failure;
  return AnswerOptionInterface(static_cast<IVelmoraPlayer*>(this), this, iid, out);
}

VelmoraError Player::SetOption(const char* name, const char* value) {
  if (VelmoraError failure = SdkState::Get().Enter("SetOption", name)) return failure;
  // The null check on value has to come before the core call, which turns the pointer into a
  // std::string.
  if (!IsKnownOption(name) || value == nullptr) return DAXERR_INVALID_ARG;
  core_->SetOption(name, value);
  return DAX_OK;
}

VelmoraError Player::GetOption(const char* name, IVelmoraText** value) {
  if (VelmoraError failure = SdkState::Get().Enter("GetOption", name)) return failure;
  if (!IsKnownOption(name) || value == nullptr) return DAXERR_INVALID_ARG;
  std::string text;
  // Only options set on this player are found. A process-wide value that an open would fall back
  // on still gives DAXERR_NOT_FOUND here.
  if (!core_->Option(name, &text)) return DAXERR_NOT_FOUND;
  *value = NewText(text);
  return DAX_OK;
}

VelmoraError Player::SetEventCallback(void* context, VelmoraEventCallback callback) {
  if (VelmoraError failure = SdkState::Get().Enter("SetEventCallback")) return failure;
  core_->SetCallback(context, callback);
  return DAX_OK;
}

VelmoraError Player::SetEventQueue(IVelmoraEventQueue* queue) {
  if (VelmoraError failure = SdkState::Get().Enter("SetEventQueue")) return failure;
  core_->SetQueue(queue);
  return DAX_OK;
}

VelmoraError Player::SetAudioParams(const VelmoraAudioParams& params) {
  if (VelmoraError failure = SdkState::Get().Enter("SetAudioParams")) return failure;
  core_->SetAudioParams(params);
  return DAX_OK;
}

VelmoraError Player::GetAudioParams(VelmoraAudioParams* params) {
  if (VelmoraError failure = SdkState::Get().Enter("GetAudioParams")) return failure;
  if (params == nullptr) return DAXERR_INVALID_ARG;
  *params = core_->AudioParams();
  return DAX_OK;
}

VelmoraError Player::SetSpeed(int32_t speed) {
  if (VelmoraError failure = SdkState::Get().Enter("SetSpeed")) return failure;
  return core_->SetSpeed(speed);
}

VelmoraError Player::Open(uint64_t item) {
  if (VelmoraError failure = SdkState::Get().Enter("Open")) return failure;
  return core_->RequestOpen(item);
}

VelmoraError Player::Pause() {
  if (VelmoraError failure = SdkState::Get().Enter("Pause")) return failure;
  return core_->Pause();
}

VelmoraError Player::Play(const VelmoraPosition& position) {
  if (VelmoraError failure = SdkState::Get().Enter("Play")) return failure;
  return core_->Play(position);
}

VelmoraError Player::GetGraphStatus(VelmoraGraphStatus* status) {
  if (VelmoraError failure = SdkState::Get().Enter("GetGraphStatus")) return failure;
  return core_->GraphStatus(status);
}

VelmoraError Player::GetPosition(VelmoraPosition* position) {
  if (VelmoraError failure = SdkState::Get().Enter("GetPosition")) return failure;
  return core_->Position(position);
}

VelmoraError Player::GetDuration(VelmoraPosition* duration) {
  if (VelmoraError failure = SdkState::Get().Enter("GetDuration")) return failure;
  return core_->Duration(duration);
}

VelmoraError Player::GetBuffered(VelmoraBuffered* buffered) {
  if (VelmoraError failure = SdkState::Get().Enter("GetBuffered")) return failure;
  return core_->Buffered(buffered);
}

VelmoraError Player::GetMetapool(IVelmoraMetapool** pool) {
  if (VelmoraError failure = SdkState::Get().Enter("GetMetapool")) return failure;
  return core_->Metapool(pool);
}

// ---- PlayerCore: calls -----------------------------------------------------

PlayerCore::PlayerCore(std::shared_ptr<PlaylistItems> items) : items_(std::move(items)) {
  // Until SetAudioParams is called the device text is empty, so no app id is found in it, and the
  // volume is full.
  std::memset(&audio_params_, 0, sizeof audio_params_);
  audio_params_.volume = 1.0f;
}

PlayerCore::~PlayerCore() {
  // Gives back the reference SetQueue took. Shutdown clears the callback but leaves the queue in
  // place, so this is where the last one goes.
  if (queue_ != nullptr) queue_->Release();
}

void PlayerCore::Start(const std::shared_ptr<PlayerCore>& self) {
  engine_ = std::thread([self] { self->EngineLoop(); });
  // The flag is captured as its own shared pointer because it is written after the core may be
  // gone. The lambda is mutable so that it can let go of its core.
  delivery_ = std::thread([core = self, ended = delivery_ended_]() mutable {
    core->DeliveryLoop();
    core.reset();  // may end the core, on this thread
    *ended = true;
  });
}

void PlayerCore::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  // Makes a blocking read or open give up; without it the join below could wait as long as the
  // network does.
  interrupt_ = true;
  wake_engine_.notify_all();
  // mutex_ must be free here, as the engine takes it to see quit_.
  if (engine_.joinable()) engine_.join();

  // Set before the wait in SetCallback: a delivery that starts after that wait sees the flag and
  // hands nothing on, not even to the queue, which stays set.
  delivery_stopped_ = true;
  const bool on_delivery = std::this_thread::get_id() == delivery_.get_id();
  // Called as much for its wait as for clearing the callback: on return, no other thread is inside
  // the old one.
  SetCallback(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    // The delivery loop tests this before it takes an event, so events still waiting are dropped.
    delivery_quit_ = true;
  }
  events_ready_.notify_all();
  if (on_delivery) {
    // Released in its own callback: the thread ends once the callback
    // returns and is joined before the library's code goes.
    AdoptEndingThread(std::move(delivery_), delivery_ended_);
  } else if (delivery_.joinable()) {
    delivery_.join();
  }
}

void PlayerCore::Post(const VelmoraEvent& event) {
  // Notified under the lock: the delivery may end the player (its last
  // release in a callback), and nothing here may touch it after unlocking.
  std::lock_guard<std::mutex> lock(events_mutex_);
  // Events posted once the delivery is quitting are dropped, as nobody would take them out again.
  if (delivery_quit_) return;
  events_.push_back(event);
  events_ready_.notify_one();
}

void PlayerCore::SetCallback(void* context, VelmoraEventCallback callback) {
  {
    // Deliveries that start from now on see the new callback ...
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = callback;
    context_ = callback != nullptr ? context : nullptr;
  }
  WaitForDeliveryUnderWay();
}

void PlayerCore::SetQueue(IVelmoraEventQueue* queue) {
  IVelmoraEventQueue* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // The new queue is referenced before the old one is released, so setting the same queue again
    // cannot destroy it in between.
    if (queue != nullptr) queue->AddRef();
    old = queue_;
    queue_ = queue;
  }
  WaitForDeliveryUnderWay();
  // Released after the wait and outside callback_mutex_, so whatever the queue does when it goes
  // cannot block on that lock.
  if (old != nullptr) old->Release();
}

void PlayerCore::WaitForDeliveryUnderWay() {
  // ... and one under way with the old one ends before the caller goes on;
  // on the delivery thread that delivery is the caller itself.
  if (std::this_thread::get_id() == delivery_.get_id()) return;
  // Taking the lock is the whole wait: the delivery loop holds it from before it reads the
  // callback until the callback has returned. A caller must therefore not hold a lock that its own
  // callback needs.
  std::lock_guard<std::mutex> delivering(delivering_mutex_);
}

VelmoraError PlayerCore::RequestOpen(uint64_t item) {
  {
    std::lock_guard<std::mutex> items(items_->mutex);
    // Items count from 1: with three items, 1 to 3 are accepted. The engine uses the number as it
    // is, without a second check.
    if (item == 0 || item > items_->items.size()) return DAXERR_INVALID_ARG;
  }
  // A read of the previous medium must not hold the new open up. Raised
  // before the request is posted: the engine lowers it when it takes the
  // request, and raised after, it could cut the new open short instead.
  interrupt_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_requested_ = true;
    // A second request that comes before the engine has taken the first replaces it, so only the
    // latest item is opened.
    open_item_ = item;
    graph_state_ = VELMORA_GRAPH_OPENING;
  }
  wake_engine_.notify_all();
  return DAX_OK;
}

VelmoraError PlayerCore::Play(const VelmoraPosition& position) {
  int64_t target = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) return DAXERR_NOT_AVAILABLE;
    if (position.unit != VELMORA_SEEKUNIT_MS && position.unit != VELMORA_SEEKUNIT_TICKS) {
      return DAXERR_INVALID_ARG;
    }
    // Brings the clock up to date first, so that the target is compared with the position of this
    // moment and not with that of the last tick.
    AdvanceClockLocked(Clock::now());
    target = position.unit == VELMORA_SEEKUNIT_MS ? position.value * kTicksPerMs : position.value;
    if (target < 0) target = 0;
    if (facts_.duration_ticks > 0 && target > facts_.duration_ticks) target = facts_.duration_ticks;
    // Playing from the present position is no seek, which lets a medium that cannot seek still
    // start and resume.
    if (target != clock_ticks_) {
      if (!facts_.seekable) return DAXERR_NOT_APPLICABLE;
      // What was played up to here still goes into the dump before the jump.
      if (!seek_pending_) seek_from_ = clock_ticks_;
      // seek_from_ keeps the position of the first of several waiting seeks. Playing at 10 s, then
      // seeking to 60 s and at once to 30 s, leaves it at 10 s, since the stretch near 60 s was
      // not played.
      seek_pending_ = true;
      seek_target_ = target;
      // The clock jumps at once, so GetPosition answers the target before the engine has done the
      // seek.
      clock_ticks_ = target;
      // Only seconds after the target are reported: after a seek to 12.4 s the next time event is
      // for second 13.
      last_second_ = target / kTicks;
    }
    playing_ = true;
    graph_state_ = VELMORA_GRAPH_PLAYING;
    last_move_ = Clock::now();
    // Posted before the engine can tick, so they come before its events.
    if (facts_.audio_streams > 0) PostWords(VELMORA_EC_AUDIO_STATUS, 1);
    if (video_events_) PostWords(VELMORA_EC_VIDEO_STATUS, 1, facts_.width, facts_.height);
    PostWords(VELMORA_EC_CUE, 1);
  }
  wake_engine_.notify_all();
  VELMORA_LOG(VELMORA_LOGCAT_PLAYBACK, VELMORA_LOGLEVEL_INFO,
              "play from " + std::to_string(target / kTicksPerMs) + " ms");
  return DAX_OK;
}

VelmoraError PlayerCore::Pause() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) return DAXERR_NOT_AVAILABLE;
    // Must come before playing_ is cleared, as the clock counts only while playing; otherwise the
    // time since the last tick would be lost.
    AdvanceClockLocked(Clock::now());
    playing_ = false;
    graph_state_ = VELMORA_GRAPH_PAUSED;
    if (facts_.audio_streams > 0) PostWords(VELMORA_EC_AUDIO_STATUS, 2);
    if (video_events_) PostWords(VELMORA_EC_VIDEO_STATUS, 2, facts_.width, facts_.height);
  }
  VELMORA_LOG(VELMORA_LOGCAT_PLAYBACK, VELMORA_LOGLEVEL_INFO, "pause");
  return DAX_OK;
}

VelmoraError PlayerCore::SetSpeed(int32_t speed) {
  if (speed < 0) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  // Time up to now is charged at the old speed. Changing speed_ first would apply the new one to
  // time already played.
  AdvanceClockLocked(Clock::now());
  // Speed 0 is accepted: the clock then stands still while the player still counts as playing.
  speed_ = speed;
  return DAX_OK;
}

VelmoraError PlayerCore::Position(VelmoraPosition* position) {
  if (position == nullptr) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return DAXERR_NOT_AVAILABLE;
  AdvanceClockLocked(Clock::now());
  // The caller sets the unit before the call; any unit but ticks is answered in whole
  // milliseconds, rounded down.
  position->value = position->unit == VELMORA_SEEKUNIT_TICKS ? clock_ticks_ : clock_ticks_ / kTicksPerMs;
  return DAX_OK;
}

VelmoraError PlayerCore::Duration(VelmoraPosition* duration) {
  if (duration == nullptr) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return DAXERR_NOT_AVAILABLE;
  duration->value = duration->unit == VELMORA_SEEKUNIT_TICKS ? facts_.duration_ticks
                                                             : facts_.duration_ticks / kTicksPerMs;
  return DAX_OK;
}

VelmoraError PlayerCore::Buffered(VelmoraBuffered* buffered) {
  if (buffered == nullptr) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return DAXERR_NOT_AVAILABLE;
  AdvanceClockLocked(Clock::now());
  buffered->start = clock_ticks_;
  buffered->position = buffered_override_ >= 0 ? buffered_override_ : buffered_ticks_;
  buffered->duration = facts_.duration_ticks;
  return DAX_OK;
}

void PlayerCore::OverrideBuffered(int64_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffered_override_ = position;
}

VelmoraError PlayerCore::GraphStatus(VelmoraGraphStatus* status) {
  if (status == nullptr) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  status->state = graph_state_;
  // Reports 1 from the open until the end of input has been found, whether playing or paused.
  status->buffering = opened_ && !end_of_input_ ? 1 : 0;
  status->buffered = buffered_ticks_;
  return DAX_OK;
}

VelmoraError PlayerCore::Metapool(IVelmoraMetapool** pool) {
  if (pool == nullptr) return DAXERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return DAXERR_NOT_AVAILABLE;
  *pool = NewMetapool(facts_.tags);
  return DAX_OK;
}

void PlayerCore::SetAudioParams(const VelmoraAudioParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_params_ = params;
  // The device text is later read as a C string when a dump is named, so it must end inside the
  // array even if the caller filled it completely.
  audio_params_.device[sizeof audio_params_.device - 1] = '\0';
}

VelmoraAudioParams PlayerCore::AudioParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_params_;
}

void PlayerCore::SetOption(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The engine reads the options when it opens a medium, so a change made now counts from the next
  // open.
  options_[name] = value;
}

int32_t PlayerCore::Speed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

bool PlayerCore::Option(const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = options_.find(name);
  if (found == options_.end()) return false;
  *value = found->second;
  return true;
}

// ---- PlayerCore: engine thread --------------------------------------------

void PlayerCore::AdvanceClockLocked(Clock::time_point now) {
  if (playing_ && now > last_move_) {
    const double elapsed_s = std::chrono::duration<double>(now - last_move_).count();
    // Speed is in thousandths: 2 s of wall time at 500 moves the clock by 1 s of ticks.
    clock_ticks_ += static_cast<int64_t>(elapsed_s * kTicks * speed_ / 1000.0);
    const int64_t end = EndLocked();
    if (clock_ticks_ > end) clock_ticks_ = end;
  }
  // Moved on even while paused, so that paused time is not counted once playing resumes.
  last_move_ = now;
}

int64_t PlayerCore::EndLocked() const {
  // The order matters. If a container claims 60 s but reading failed with 20 s buffered, the end
  // is 20 s. With no known duration there is no end until the input has run out, and then it is
  // the end of what was read.
  if (pending_error_ != DAX_OK) return buffered_ticks_;
  if (facts_.duration_ticks > 0) return facts_.duration_ticks;
  return end_of_input_ ? buffered_ticks_ : INT64_MAX;
}

void PlayerCore::EngineLoop() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return quit_ || open_requested_ || seek_pending_ || (opened_ && playing_); };
    if (opened_ && playing_) {
      // Playing is left out of this condition on purpose of the timeout: if it were in, the wait
      // would return at once and the engine would spin instead of ticking every kTick.
      wake_engine_.wait_for(lock, kTick, [this] { return quit_ || open_requested_ || seek_pending_; });
    } else {
      wake_engine_.wait(lock, ready);
    }
    if (quit_) break;
    // An open goes before a waiting seek, which belongs to the previous medium and is dropped by
    // the open.
    if (open_requested_) {
      open_requested_ = false;
      const uint64_t item = open_item_;
      // The open may block on the network and takes mutex_ itself, so the lock cannot be held
      // across it.
      lock.unlock();
      OpenOnEngine(item);
      continue;
    }
    if (!opened_) continue;
    lock.unlock();
    TickOnEngine();
  }
  CloseOnEngine();
}

void PlayerCore::CloseOnEngine() {
  // The dump was started from a stream of the source, so it is finished while that source is still
  // open. This also runs before the first open, when there is nothing to close.
  dump_.Finish();
  source_.Close();
  if (surface_id_ >= 0) {
    ilm_hostRemoveSurface(static_cast<t_ilm_uint>(surface_id_));
    surface_id_ = -1;
  }
}

void PlayerCore::OpenOnEngine(uint64_t item) {
  CloseOnEngine();
  // The source gets this flag as its stop signal, so it has to be down before the open below
  // begins.
  interrupt_ = false;
  PlaylistItems::Item entry;
  {
    std::lock_guard<std::mutex> items(items_->mutex);
    // Copied under the lock, so the playlist is not held up while the medium opens.
    entry = items_->items[item - 1];
  }
  OpenSettings settings;
  std::string video_enable, device_id;
  VelmoraAudioParams params;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here until the open succeeds, Play, Pause and the position queries answer
    // DAXERR_NOT_AVAILABLE; after a failed open they go on doing so.
    opened_ = false;
    playing_ = false;
    clock_ticks_ = 0;
    buffered_ticks_ = 0;
    end_of_input_ = false;
    pending_error_ = DAX_OK;
    seek_pending_ = false;
    last_second_ = 0;
    auto proxy = options_.find(VELMORA_OPTION_HTTP_PROXY_URL);
    if (proxy != options_.end()) settings.proxy = proxy->second;
    auto enable = options_.find(VELMORA_OPTION_VIDEO_ENABLE);
    // The player's own option wins over the process-wide one, and with neither set video is on.
    // Later only the exact text "1" counts as on.
    video_enable = enable != options_.end()
                       ? enable->second
                       : SdkState::Get().ProcessOptionOr(VELMORA_OPTION_VIDEO_ENABLE, "1");
    auto device = options_.find(VELMORA_OPTION_VIDEO_DEVICE_ID);
    if (device != options_.end()) device_id = device->second;
    params = audio_params_;
  }
  settings.ca_file = SdkState::Get().ProcessOptionOr(VELMORA_OPTION_HTTP_SSL_CA, "");
  settings.stop = &interrupt_;
  const std::string name = entry.stream != nullptr ? "live:" + entry.stream->url() : entry.url;
  VELMORA_LOG(VELMORA_LOGCAT_OPEN, VELMORA_LOGLEVEL_INFO,
              "open " + name + (settings.proxy.empty() ? "" : " through the proxy"));

  VelmoraError result = entry.stream != nullptr ? source_.OpenLive(entry.stream, settings)
                                                : source_.Open(entry.url, settings);
  if (result != DAX_OK) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      graph_state_ = VELMORA_GRAPH_ERROR;
    }
    VELMORA_LOG(VELMORA_LOGCAT_MEDIA_ERROR, VELMORA_LOGLEVEL_ERROR,
                "open failed: " + name + ": " + ErrorText(result));
    PostWords(VELMORA_EC_OPEN, static_cast<uint32_t>(result));
    return;
  }
  const MediaFacts facts = source_.facts();
  const bool video_events = facts.video_streams > 0 && video_enable == "1";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    facts_ = facts;
    video_events_ = video_events;
    opened_ = true;
    graph_state_ = VELMORA_GRAPH_OPEN;
    last_move_ = Clock::now();
  }
  // A negative value makes the next tick post a graph status whatever the buffered position is.
  reported_buffered_ = -1;

  const long ivi_app_id = NumberAfter(device_id, "?ivi-app-id=");
  if (video_events && ivi_app_id >= 0) {
    surface_id_ = static_cast<int>(ivi_app_id);
    ilm_hostCreateSurface(static_cast<t_ilm_uint>(ivi_app_id), facts.width, facts.height, 0, 0,
                          static_cast<t_ilm_int>(facts.width), static_cast<t_ilm_int>(facts.height));
  }
  std::string dump_folder;
  if (facts.audio_index >= 0 &&
      SdkState::Get().ProcessOption(VELMORA_OPTION_FILE_DUMP_FOLDER, &dump_folder) &&
      !dump_folder.empty()) {
    const long app_id = NumberAfter(params.device, "app_id=");
    // For device "?app_id=5" and the folder "/tmp/d", the first dump of the process is
    // "/tmp/d/app5-1.wav"; without an app id it is app0. The counter is shared by all players, so
    // two dumps of one process never get the same name.
    const std::string path = dump_folder + "/app" + std::to_string(app_id < 0 ? 0 : app_id) + "-" +
                             std::to_string(++g_dump_counter) + ".wav";
    if (!dump_.Start(source_.context()->streams[facts.audio_index], path)) {
      VELMORA_LOG(VELMORA_LOGCAT_PLAYBACK_ERROR, VELMORA_LOGLEVEL_ERROR,
                  "audio dump not written: " + path);
    }
  }

  // The result of the open comes before the events that describe the medium. Its second word is 0
  // here and the error code after a failed open.
  PostWords(VELMORA_EC_OPEN, 0);
  PostWords(VELMORA_EC_AUDIO, 0, facts.audio_streams);
  PostWords(VELMORA_EC_ANGLE, 0, facts.video_streams);
  if (!facts.tags.empty()) PostWords(VELMORA_EC_METADATA, static_cast<uint32_t>(facts.tags.size()));
  if (facts.seekable && facts.audio_streams > 0 && facts.video_streams > 0) {
    PostWords(VELMORA_EC_PROHIBITED_UOPS, 1);
  }
}

// Works in three steps: copy the state under mutex_, read packets without it, then write the
// results back under it. Reading can block, and calls such as GetPosition must get the lock
// meanwhile.
void PlayerCore::TickOnEngine() {
  bool seek = false;
  int64_t seek_from = 0, seek_target = 0, clock = 0, read_until = 0, buffered = 0;
  bool end_of_input = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seek_pending_) {
      seek = true;
      seek_from = seek_from_;
      seek_target = seek_target_;
      seek_pending_ = false;
      // Read again from the target; a failure there is found anew.
      pending_error_ = DAX_OK;
    }
    AdvanceClockLocked(Clock::now());
    clock = clock_ticks_;
    // With the clock at 10 s, packets are read until one ends at 13 s or later.
    read_until = clock + kReadAhead;
    buffered = buffered_ticks_;
    end_of_input = end_of_input_;
  }
  AVFormatContext* context = source_.context();
  const MediaFacts& facts = source_.facts();
  if (seek) {
    const int64_t target_us = av_rescale(seek_target, AV_TIME_BASE, kTicks);
    // Writes out what was played before the jump; after Restart the dump goes on from the target.
    dump_.PlayUntil(seek_from);
    // The target is also the upper limit, so the demuxer lands at or before it, not after. Stream
    // -1 means the times are in AV_TIME_BASE units.
    avformat_seek_file(context, -1, INT64_MIN, target_us, target_us, 0);
    dump_.Restart(seek_target);
    // Set back by hand because the loop below only ever raises it. Packets from before the target,
    // read after the seek, leave it unchanged.
    buffered = seek_target;
    end_of_input = false;
    reported_buffered_ = -1;
  }

  VelmoraError read_error = DAX_OK;
  AVPacket* packet = av_packet_alloc();
  while (packet != nullptr && !end_of_input && buffered < read_until && !interrupt_) {
    const int read = av_read_frame(context, packet);
    if (read < 0) {
      // The input ends here, cleanly or not. A failed read (libavformat
      // marks those as the end of input too, with the error kept) and a
      // medium that ends short of its container's own end are failures:
      // what was read still plays, then ERROR comes instead of FINISHED.
      const int io_error = context->pb != nullptr ? context->pb->error : 0;
      const bool at_end = read == AVERROR_EOF || (context->pb != nullptr && avio_feof(context->pb));
      // Tested before the end of input: a broken connection can look like a plain end, and only
      // the error kept in the I/O context tells them apart.
      if (io_error < 0 && io_error != AVERROR_EOF) {
        read_error = MediaSource::ErrorFromAv(io_error);
      } else if (!at_end) {
        read_error = MediaSource::ErrorFromAv(read);
      } else if (facts.duration_ticks > 0 && !facts.duration_estimated &&
                 buffered + kTruncationSlack < facts.duration_ticks) {
        // With a container duration of 60 s, packets ending at 59.3 s are a cut-off medium, while
        // 59.8 s is within the slack and ends cleanly. An estimated duration is not held against
        // the medium.
        read_error = DAXERR_END_OF_FILE;
      }
      end_of_input = true;
      // After a clean end the small gap to the container's duration is closed. After a failure the
      // real position stays, since playback has to stop there.
      if (read_error == DAX_OK && facts.duration_ticks > 0) buffered = facts.duration_ticks;
      if (dump_.active()) dump_.Decode(nullptr);
      break;
    }
    const AVStream* stream = context->streams[packet->stream_index];
    // A packet without a timestamp does not move the buffered position but still goes to the dump.
    if (packet->pts != AV_NOPTS_VALUE) {
      const int64_t end_pts = packet->pts + (packet->duration > 0 ? packet->duration : 0);
      // In a time base of 1/1000, an end at 1500 is 1.5 s, or 105840000 ticks.
      const int64_t at = av_rescale_q(end_pts, stream->time_base, AVRational{1, 70560000});
      // Keeps the furthest end over all streams, as packets of different streams do not arrive in
      // order of their end times.
      if (at > buffered) buffered = at;
    }
    if (dump_.active() && packet->stream_index == facts.audio_index) dump_.Decode(packet);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (interrupt_) return;  // stopping or reopening: nothing more of this medium

  bool finished = false;
  VelmoraError failure = DAX_OK;
  std::vector<int64_t> seconds;
  uint32_t state = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before the clock is used: clock_ticks_ already holds the new target, while the
    // buffered position here still belongs to the old place.
    if (seek_pending_) {
      // Another seek came while reading; its tick starts from there.
      buffered_ticks_ = buffered;
      return;
    }
    buffered_ticks_ = buffered;
    end_of_input_ = end_of_input;
    // Kept from tick to tick until the clock gets there or a seek clears it; read_error itself is
    // set only in the tick that found the failure.
    if (read_error != DAX_OK) pending_error_ = read_error;
    AdvanceClockLocked(Clock::now());
    clock = clock_ticks_;
    // Each whole second passed since the last tick gets its own event: from second 4 to a clock of
    // 6.2 s, 5 and 6 are collected. They are posted after unlocking because PostTime takes mutex_
    // itself.
    if (playing_) {
      while (last_second_ < clock / kTicks) seconds.push_back(++last_second_);
      // While an error is pending the clock is held at buffered_ticks_, so this becomes true once
      // all that was read has played.
      if (pending_error_ != DAX_OK && clock >= buffered_ticks_) {
        playing_ = false;
        graph_state_ = VELMORA_GRAPH_ERROR;
        failure = pending_error_;
      } else if (clock >= EndLocked()) {
        playing_ = false;
        graph_state_ = VELMORA_GRAPH_FINISHED;
        finished = true;
      }
    }
    state = graph_state_;
  }
  dump_.PlayUntil(clock);
  // Logged when the failure is found, which can be seconds before the ERROR event that waits for
  // the clock.
  if (read_error != DAX_OK) {
    VELMORA_LOG(VELMORA_LOGCAT_MEDIA_ERROR, VELMORA_LOGLEVEL_ERROR,
                "read failed: " + ErrorText(read_error));
  }
  if (failure != DAX_OK) {
    for (int64_t second : seconds) PostTime(second * kTicks);
    PostWords(VELMORA_EC_ERROR, static_cast<uint32_t>(failure));
    return;
  }
  // After a report at 5.0 s, 5.4 s posts nothing and 5.5 s does. At the end of input a smaller
  // step is reported too, so the final position is not missed.
  if (reported_buffered_ < 0 || buffered - reported_buffered_ >= kGraphStep ||
      (end_of_input && buffered != reported_buffered_)) {
    reported_buffered_ = buffered;
    PostWords(VELMORA_EC_GRAPH_STATUS, state);
  }
  // The last seconds go out before FINISHED, so a listener sees the time complete first.
  for (int64_t second : seconds) PostTime(second * kTicks);
  if (finished) {
    VELMORA_LOG(VELMORA_LOGCAT_PLAYBACK, VELMORA_LOGLEVEL_INFO, "finished");
    PostWords(VELMORA_EC_FINISHED);
  }
}

void PlayerCore::PostWords(uint32_t code, uint32_t w1, uint32_t w2, uint32_t w3) {
  VelmoraEvent event;
  // Words that are not set below reach the receiver as 0.
  std::memset(&event, 0, sizeof event);
  event.words[0] = code;
  event.words[1] = w1;
  event.words[2] = w2;
  event.words[3] = w3;
  // May be called with mutex_ held, as Play does: Post takes only events_mutex_, and the delivery
  // loop never asks for mutex_ while holding that.
  Post(event);
}

void PlayerCore::PostTime(int64_t current_ticks) {
  int64_t total_ticks = 0;
  {
    // Takes mutex_ itself, so unlike PostWords this must not be called with the lock held.
    std::lock_guard<std::mutex> lock(mutex_);
    total_ticks = facts_.duration_ticks;
  }
  VelmoraEvent event;
  std::memset(&event, 0, sizeof event);
  event.words[0] = VELMORA_EC_TIME;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(event.words);
  const int64_t times[2] = {current_ticks, total_ticks};
  for (int i = 0; i < 2; ++i) {
    // Each time becomes four bytes: hours, minutes, seconds, hundredths. For 3725.5 s, centis is
    // 372550, which gives 1, 2, 5 and 50. The current time starts at byte 4 and the total at byte
    // 8, after the event code.
    const int64_t centis = times[i] / (kTicks / 100);
    bytes[4 + 4 * i] = static_cast<uint8_t>(centis / 360000 % 256);
    bytes[5 + 4 * i] = static_cast<uint8_t>(centis / 6000 % 60);
    bytes[6 + 4 * i] = static_cast<uint8_t>(centis / 100 % 60);
    bytes[7 + 4 * i] = static_cast<uint8_t>(centis % 100);
  }
  Post(event);
}

// ---- PlayerCore: delivery thread ------------------------------------------

void PlayerCore::DeliveryLoop() {
  for (;;) {
    VelmoraEvent event;
    {
      std::unique_lock<std::mutex> lock(events_mutex_);
      events_ready_.wait(lock, [this] { return delivery_quit_ || !events_.empty(); });
      if (delivery_quit_) return;
      // Copied out and removed before the lock is dropped, so a callback can make calls that post
      // new events without blocking on the queue.
      event = events_.front();
      events_.pop_front();
    }
    std::lock_guard<std::mutex> delivering(delivering_mutex_);
    // Goes back to the wait instead of returning, so the loop has one way out, through
    // delivery_quit_.
    if (delivery_stopped_) continue;
    VelmoraEventCallback callback = nullptr;
    void* context = nullptr;
    IVelmoraEventQueue* queue = nullptr;
    {
      std::lock_guard<std::mutex> lock(callback_mutex_);
      callback = callback_;
      context = context_;
      queue = queue_;
      // This reference keeps the queue alive through the delivery even if it is replaced on this
      // very thread, where SetQueue does not wait.
      if (queue != nullptr) queue->AddRef();
    }
    VELMORA_LOG(VELMORA_LOGCAT_EVENT, VELMORA_LOGLEVEL_DEBUG,
                "event " + std::to_string(event.words[0]));
    if (callback != nullptr) {
      // The callback may release the player; the members used afterwards still exist because this
      // thread holds the core. With a callback set the queue gets nothing, and with neither set
      // the event is dropped.
      callback(context, event);
    } else if (queue != nullptr) {
      queue->Post(event);
    }
    if (queue != nullptr) queue->Release();
  }
}

}  // namespace velmora

namespace velmora_test {

bool PlayerOption(IVelmoraPlayer* player, const std::string& name, std::string* value) {
  // A null pointer or another implementation of the interface casts to null, and the answer is
  // then false.
  auto* impl = dynamic_cast<velmora::Player*>(player);
  return impl != nullptr && impl->core().Option(name, value);
}

int32_t PlayerSpeed(IVelmoraPlayer* player) {
  auto* impl = dynamic_cast<velmora::Player*>(player);
  return impl != nullptr ? impl->core().Speed() : 0;
}

void OverrideBuffered(IVelmoraPlayer* player, int64_t position) {
  auto* impl = dynamic_cast<velmora::Player*>(player);
  // Changes only what GetBuffered answers; the graph status and the end of playback keep using the
  // real position.
  if (impl != nullptr) impl->core().OverrideBuffered(position);
}

void InjectEvent(IVelmoraPlayer* player, const VelmoraEvent& event) {
  auto* impl = dynamic_cast<velmora::Player*>(player);
  // The event joins the same queue as the player's own and is delivered after those already
  // waiting.
  if (impl != nullptr) impl->core().Post(event);
}

}  // namespace velmora_test
