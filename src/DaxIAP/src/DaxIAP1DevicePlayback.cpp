// The iAP1 device's playback control: stop, seeking, tracks, speed with
// fast-forward and rewind scanning (also by key), repeat and shuffle,
// audiobook speed and lists of track UIDs. The media engine's values
// become the engine's commands; each asynchronous operation completes its
// caller exactly once, through the response classes below where the
// device's answer changes the device's own state first.

#include <new>
#include <string.h>

#include "DaxIAP1Device.h"
#include "DaxMetaNames.h"
#include "base/DaxIAPMediaLibraryCommands.h"
#include "base/DaxIAPSharedRef.h"

namespace {

// Translates playback requests into engine commands and passes the device's answer back to the
// caller's response. Most operations return at once, either handing the response to the engine or
// completing it themselves when they refuse; Stop and PlayUIDSelection block instead. Speed
// changes go through DeviceState, whose scan state follows the speeds the device acknowledges. A
// running scan has to be ended before another speed is sent, so EndScanResponse leads to ScanEnded
// and from there to UpdateSpeedResponse. A held key scans in three steps: the press notes a
// direction, RefreshKeyUserEvents starts the scan, and the release returns to normal speed.
const DaxLogEx::Description kIAP1PlaybackLogDescription = {"Velmora/iAP/iAP1/device", "DaxIAP1Device", 0};
const DaxLogEx::Logger s_iap1_playback_log(kIAP1PlaybackLogDescription);

/// The media engine's special speeds; 1000 permille is normal play.
constexpr int32_t kIAP1PlaybackPlay = static_cast<int32_t>(0x80000001u);
// The special speeds are negative as int32_t (this one is -2147483646), so code that sorts speeds
// must compare them exactly before it tests for speed < 0, or they would count as rewinding.
constexpr int32_t kIAP1PlaybackPause = static_cast<int32_t>(0x80000002u);
constexpr int32_t kIAP1PlaybackStop = static_cast<int32_t>(0x80000003u);
constexpr int32_t kIAP1PlaybackNormal = 1000;
// The size of the speed a held key asks for; StartKeyScan gives it the sign of the direction.
constexpr int32_t kIAP1PlaybackKeyScan = 2500;
// Milliseconds that ScanForward and ScanBackwards jump.
constexpr uint32_t kIAP1PlaybackScanStep = 15000;
/// The key press result: the caller asks again (RefreshKeyUserEvents)
/// while the key is held.
constexpr VelmoraError kIAP1PlaybackKeyHeld = 40;
/// Not handled here: the caller performs its own action.
constexpr VelmoraError kIAP1PlaybackNotHandled = 1;
constexpr uint32_t kIAP1PlaybackKeyPlay = 1;
constexpr uint32_t kIAP1PlaybackKeyPause = 3;
constexpr uint32_t kIAP1PlaybackKeyPlayToo = 4;
constexpr uint32_t kIAP1PlaybackKeySpeed = 6;
constexpr uint32_t kIAP1PlaybackKeyForward = 7;
constexpr uint32_t kIAP1PlaybackKeyRewind = 8;
constexpr uint32_t kIAP1PlaybackKeyRepeat = 1025;
constexpr uint32_t kIAP1PlaybackKeyShuffle = 1026;
// Forward and rewind start on the pressed state. Play, pause, speed, repeat and shuffle act on the
// activated state and merely complete the response on others.
constexpr uint32_t kIAP1PlaybackKeyPressed = 1;
constexpr uint32_t kIAP1PlaybackKeyActivated = 2;
constexpr uint32_t kIAP1PlaybackDisplayRemote = 3;
constexpr uint32_t kIAP1PlaybackExtended = 4;
/// Option bits of the Extended lingo: play and pause commands, UID
/// commands.
constexpr uint64_t kIAP1PlaybackPlayPauseOption = 0x40;
constexpr uint64_t kIAP1PlaybackUidOption = 0x80;

// Accepts an empty reference, so the operations here can be called without a response.
void IAP1PlaybackComplete(const DaxIAPResponseRef& response, VelmoraError result) {
  if (response.get()) response->OperationResult(result);
}

/// The frame of this unit's responses: the engine holds its completions
/// only weakly, so each keeps itself alive from creation until its outcome
/// has been passed on (or until its target no longer wants one), and holds
/// its own target weakly.
class IAP1PlaybackRelay : public DaxIAPResponse {
 public:
  /// Puts relay under a reference of its own and returns another for the
  /// engine: 0, or 12 (relay destroyed).
  static VelmoraError Start(IAP1PlaybackRelay* relay, DaxIAPResponseRef* out) {
    // Cleared first, so that out is empty whenever an error is returned.
    out->reset();
    // Callers pass the result of a nothrow new straight in, so a failed allocation ends here.
    if (!relay) return DAXERR_OUT_OF_MEMORY;
    DaxSharedRef<DaxIAPResponse> own;
    VelmoraError err = DaxSharedRef<DaxIAPResponse>::Adopt(relay, &own);
    if (err) return err;
    // A deliberate cycle: the relay owns itself. Finish, LetGo or a false IsActive breaks it, and
    // a new subclass must reach one of them on each outcome or its objects are never freed.
    relay->m_self = own;
    *out = own;
    return DAX_OK;
  }
  void SetData(const void*, size_t) override {}
  /// The target's answer while it exists; a target that no longer wants
  /// an outcome gets none, so the self-reference goes (the engine's caller
  /// holds the relay for the call).
  bool IsActive() override {
    DaxIAPResponseRef target = m_target.Lock();
    bool active = target.get() && target->IsActive();
    if (!active) m_self.reset();
    return active;
  }

 protected:
  // The target is held weakly, so the relay does not keep the caller's response alive. If that
  // response goes away first, the outcome is dropped.
  explicit IAP1PlaybackRelay(const DaxIAPResponseRef& target) : m_target(target) {}
  /// Completes the target with result and lets the self-reference go; the
  /// object may be gone when this returns.
  void Finish(VelmoraError result) {
    // Must come first and stay in scope: it may be the last reference, and m_target is still read
    // after it. Locals are destroyed in reverse order, so the target is released before the relay.
    DaxIAPResponseRef keep = LetGo();
    DaxIAPResponseRef target = m_target.Lock();
    IAP1PlaybackComplete(target, result);
  }
  DaxIAPResponseRef Target() const { return m_target.Lock(); }
  /// The self-reference, handed to the caller to drop when it is done.
  DaxIAPResponseRef LetGo() {
    // The swap leaves m_self empty, so a second call returns an empty reference.
    DaxIAPResponseRef keep;
    keep.swap(m_self);
    return keep;
  }

 private:
  DaxWeakRef<DaxIAPResponse> m_target;
  DaxIAPResponseRef m_self;
};

/// Completes the caller once the device acknowledged a speed, after the
/// scan state follows it.
class UpdateSpeedResponse final : public IAP1PlaybackRelay {
 public:
  // The state is a plain pointer, so the DeviceState has to outlive the commands still under way.
  UpdateSpeedResponse(DaxIAP1Device::DeviceState* state, const DaxIAPResponseRef& target, int32_t speed)
      : IAP1PlaybackRelay(target), m_state(state), m_speed(speed) {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->UpdateSpeedResponse: ctor(): rsp = 0x%p, speed = %d",
           static_cast<void*>(this), static_cast<void*>(target.get()), speed);
  }
  ~UpdateSpeedResponse() override {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->UpdateSpeedResponse: dtor()", static_cast<void*>(this));
  }
  void OperationResult(VelmoraError result) override {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->UpdateSpeedResponse: OperationResult(%e)",
           static_cast<void*>(this), result);
    // Runs before the caller is completed, so a caller that then asks for the scan state sees the
    // new one. A failed command leaves the state as it was.
    if (result == DAX_OK) m_state->SpeedAcknowledged(m_speed);
    Finish(result);
  }

 private:
  DaxIAP1Device::DeviceState* m_state;
  int32_t m_speed;
};

/// The end of a scan acknowledged: the requested speed follows.
class EndScanResponse final : public IAP1PlaybackRelay {
 public:
  // The target here is the UpdateSpeedResponse, not the caller's response, so an outcome passes
  // through that relay on its way to the caller.
  EndScanResponse(DaxIAP1Device::DeviceState* state, DaxIAP1* engine, const DaxIAPResponseRef& update, int32_t speed)
      : IAP1PlaybackRelay(update), m_state(state), m_engine(engine), m_speed(speed) {}
  void OperationResult(VelmoraError result) override {
    // The scan could not be ended: the requested speed is not sent, and the error goes through the
    // update to the caller.
    if (result != DAX_OK) {
      Finish(result);
      return;
    }
    // The update completes the caller once the speed that follows is
    // acknowledged; this relay has nothing more to pass on.
    DaxIAPResponseRef update = Target();
    // Keeps this object alive while its members are read for the call below, now that it no longer
    // owns itself.
    DaxIAPResponseRef keep = LetGo();
    if (update.get()) m_state->ScanEnded(m_engine, m_speed, update);
  }

 private:
  DaxIAP1Device::DeviceState* m_state;
  DaxIAP1* m_engine;
  int32_t m_speed;
};

/// A repeat or shuffle change on a device that does not report it: the
/// device's own handler runs as if the device had, then the caller
/// completes.
class ModeUpdateResponse final : public IAP1PlaybackRelay {
 public:
  // Keeps the value as sent to the device, because the device's own handlers expect that form and
  // not the caller's mode.
  ModeUpdateResponse(DaxIAP1Device* device, bool repeat, uint8_t value, const DaxIAPResponseRef& target)
      : IAP1PlaybackRelay(target), m_device(device), m_repeat(repeat), m_value(value) {}
  void OperationResult(VelmoraError result) override {
    // The handler's result replaces the acknowledgement, so the caller also learns of a failure in
    // the handler.
    if (result == DAX_OK)
      result = m_repeat ? m_device->OnRepeatModeChanged(m_value) : m_device->OnShuffleModeChanged(m_value);
    Finish(result);
  }

 private:
  DaxIAP1Device* m_device;
  bool m_repeat;
  uint8_t m_value;
};

/// The command speed asks for; after_scan: 1 to 1000 need nothing (the
/// scan's end already went back to normal play).
void IAP1PlaybackSendSpeed(DaxIAP1* engine, int32_t speed, const DaxIAPResponseRef& done, bool after_scan) {
  // The exact values are tested before the ranges because the special speeds are negative. Speed 0
  // pauses, and 1 to 1000 plays.
  if (speed == 0) {
    engine->PlayOrPause(false, done);
  } else if (speed == kIAP1PlaybackPlay) {
    engine->PlayControl(10, done);
  } else if (speed == kIAP1PlaybackPause) {
    engine->PlayControl(11, done);
  } else if (speed == kIAP1PlaybackStop) {
    engine->PlayControl(2, done);
  } else if (speed > kIAP1PlaybackNormal) {
    // The size of the speed is not sent: 1500 and 2500 give the same command, and so do -1500 and
    // -2500 in the rewind branch.
    engine->PlayControl(5, done);
  } else if (speed < 0) {
    engine->PlayControl(6, done);
  } else if (after_scan) {
    // Completes at once, while ScanEnded still holds m_mutex, and the update then comes back into
    // SpeedAcknowledged, which locks it too. This path relies on the mutex being recursive.
    IAP1PlaybackComplete(done, DAX_OK);
  } else {
    engine->PlayOrPause(true, done);
  }
}

}  // namespace

// ---- DeviceState: scanning and keys ----

void DaxIAP1Device::DeviceState::SetSpeed(DaxIAP1* engine, int32_t speed, const DaxIAPResponseRef& response) {
  // The caller's response is wrapped first, so that m_scan_state changes only when the device has
  // acknowledged the speed, not when the command is sent.
  DaxIAPResponseRef update;
  VelmoraError err = IAP1PlaybackRelay::Start(new (std::nothrow) UpdateSpeedResponse(this, response, speed), &update);
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_FINEST,
         "[0x%p]->DeviceState::SetSpeed(%d, 0x%p): update response = 0x%p", static_cast<void*>(this), speed,
         static_cast<void*>(response.get()), static_cast<void*>(update.get()));
  if (err || m_mutex_status != 0) {
    IAP1PlaybackComplete(response, err ? err : DAXERR_NOT_AVAILABLE);
    return;
  }
  pthread_mutex_lock(&m_mutex);
  // While scanning, command 7 goes out alone and the speed waits for its acknowledgement. Going
  // from 2500 to 1000 thus sends 7 and nothing more, since the end of the scan already means
  // normal play; going from 2500 to -2500 sends 7 and then 6.
  if (m_scan_state == 1 || m_scan_state == 2) {
    DaxIAPResponseRef end;
    err = IAP1PlaybackRelay::Start(new (std::nothrow) EndScanResponse(this, engine, update, speed), &end);
    if (err) {
      // Unlocked before completing, because the completion runs the caller's code.
      pthread_mutex_unlock(&m_mutex);
      // The update keeps itself until its outcome: it carries the 12.
      update->OperationResult(err);
      return;
    }
    engine->PlayControl(7, end);
  } else {
    IAP1PlaybackSendSpeed(engine, speed, update, false);
  }
  pthread_mutex_unlock(&m_mutex);
}

void DaxIAP1Device::DeviceState::ScanEnded(DaxIAP1* engine, int32_t speed, const DaxIAPResponseRef& update) {
  if (m_mutex_status != 0) {
    IAP1PlaybackComplete(update, DAXERR_NOT_AVAILABLE);
    return;
  }
  pthread_mutex_lock(&m_mutex);
  // The state is read again because time has passed since SetSpeed looked at it. If the scan is
  // already marked as over, no further command is sent and the update completes.
  if (m_scan_state == 1 || m_scan_state == 2) {
    m_scan_state = 0;
    IAP1PlaybackSendSpeed(engine, speed, update, true);
  } else {
    IAP1PlaybackComplete(update, DAX_OK);
  }
  pthread_mutex_unlock(&m_mutex);
}

// Records what the acknowledged speed means for scanning: 1 forward, 2 rewind, 0 neither. So 2500
// gives 1, -2500 gives 2, and 1000, 0 and the special speeds give 0.
void DaxIAP1Device::DeviceState::SpeedAcknowledged(int32_t speed) {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  if (speed == kIAP1PlaybackPlay || speed == kIAP1PlaybackPause || speed == kIAP1PlaybackStop)
    m_scan_state = 0;
  else if (speed > kIAP1PlaybackNormal)
    m_scan_state = 1;
  else if (speed < 0)
    m_scan_state = 2;
  else
    m_scan_state = 0;
  pthread_mutex_unlock(&m_mutex);
}

uint32_t DaxIAP1Device::DeviceState::ScanState() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  uint32_t v = m_scan_state;
  pthread_mutex_unlock(&m_mutex);
  return v;
}

// Handles the keys that need remembered state. Forward and rewind unlock before they complete or
// call the device; repeat and shuffle keep the lock throughout, because the next mode is looked up
// from the state it guards.
void DaxIAP1Device::DeviceState::HandleKey(DaxIAP1Device* device, uint32_t state, uint32_t key,
                                           const DaxIAPResponseRef& response) {
  if (m_mutex_status != 0) {
    IAP1PlaybackComplete(response, DAXERR_NOT_AVAILABLE);
    return;
  }
  pthread_mutex_lock(&m_mutex);
  if (key == kIAP1PlaybackKeyForward || key == kIAP1PlaybackKeyRewind) {
    if (state == kIAP1PlaybackKeyPressed) {
      // Only the direction is noted, and no command is sent yet. StartKeyScan picks it up if the
      // key is still held when the caller asks again.
      m_scan_direction = key == kIAP1PlaybackKeyForward ? 1 : -1;
      // Released before the response is used, so a caller that reacts from inside its completion
      // does not find the lock held.
      pthread_mutex_unlock(&m_mutex);
      // The caller learns the speed a held key scans at: normal play for now.
      uint8_t value[4];
      int32_t normal = kIAP1PlaybackNormal;
      memcpy(value, &normal, sizeof value);
      // The data has to arrive before the result, since the result ends the request.
      if (response.get()) response->SetData(value, sizeof value);
      IAP1PlaybackComplete(response, kIAP1PlaybackKeyHeld);
      return;
    }
    // States other than pressed count as the release. With no direction noted there was no press
    // to match, so the event is accepted and nothing happens.
    if (m_scan_direction == 0) {
      pthread_mutex_unlock(&m_mutex);
      DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_DEBUG, "Ignoring uncought condition for KeyUserEvent %d",
             static_cast<int>(key));
      IAP1PlaybackComplete(response, DAX_OK);
      return;
    }
    // Both marks are cleared together, so the next press starts afresh.
    m_scan_direction = 0;
    bool started = m_scan_started != 0;
    m_scan_started = 0;
    pthread_mutex_unlock(&m_mutex);
    // If a scan was started while the key was held, the release goes back to normal speed. If the
    // key was let go before that, the caller is told to perform its own action instead.
    if (started)
      device->SetSpeed(kIAP1PlaybackNormal, response);
    else
      IAP1PlaybackComplete(response, kIAP1PlaybackNotHandled);
    return;
  }
  if (key == kIAP1PlaybackKeyRepeat || key == kIAP1PlaybackKeyShuffle) {
    if (state == kIAP1PlaybackKeyActivated) {
      // The tables give the mode that follows the current one. A current mode outside the table
      // uses entry 0, so the lookup stays within bounds.
      if (key == kIAP1PlaybackKeyRepeat)
        device->SetRepeat(static_cast<int32_t>(m_next_repeat[m_repeat < 4 ? m_repeat : 0]), response);
      else
        device->SetShuffle(static_cast<int32_t>(m_next_shuffle[m_shuffle < 5 ? m_shuffle : 0]), response);
    } else {
      IAP1PlaybackComplete(response, DAX_OK);
    }
    pthread_mutex_unlock(&m_mutex);
    return;
  }
  pthread_mutex_unlock(&m_mutex);
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_DEBUG, "Ignoring unsupported KeyUserEvent %d", static_cast<int>(key));
  IAP1PlaybackComplete(response, DAX_OK);
}

int32_t DaxIAP1Device::DeviceState::StartKeyScan() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  int32_t direction = m_scan_direction;
  // Remembered for the release, which uses it to tell a held key from a short press. Without a
  // held key nothing is marked and the result is 0.
  if (direction != 0) m_scan_started = 1;
  pthread_mutex_unlock(&m_mutex);
  return direction * kIAP1PlaybackKeyScan;
}

bool DaxIAP1Device::DeviceState::NowPlayingHasChapters() {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  // Chapter information at index 1 of the track pool is taken as proof of chapters; without a pool
  // the answer is no.
  bool found = m_track_pool && m_track_pool->Exists(DAXMETANAME_CHAPTER_INFO, 1) == DAX_OK;
  pthread_mutex_unlock(&m_mutex);
  return found;
}

// ---- the operations ----

VelmoraError DaxIAP1Device::Stop(DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Stop()", static_cast<void*>(this));
  // Stands in when the caller brings no factory. It is declared at function level because factory
  // points to it until the return.
  DaxIAPResponseFactory own_factory(&m_responses);
  if (!factory) factory = &own_factory;
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory->CreateResponse(&wait);
  if (err) return err;
  m_engine.PlayControl(2, DaxIAPResponseRef(wait));
  return wait->WaitResult();
}

// Tells whether the device accepts position changes: any option bit is enough, and so is a version
// above 0x0101. On false the response has already been completed, so the caller must not use it
// again.
bool DaxIAP1Device::CanSetPositions(const char* operation, const DaxIAPResponseRef& response) {
  if (m_engine.GetLingoOptions(kIAP1PlaybackDisplayRemote) == 0 &&
      m_engine.GetLingoVersion(kIAP1PlaybackDisplayRemote) <= 0x0101) {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->%s: Display Remote command SetiPodStateInfo not supported: %e", static_cast<void*>(this), operation,
           DAXERR_NOT_SUPPORTED);
    IAP1PlaybackComplete(response, DAXERR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

void DaxIAP1Device::Seek(uint32_t position_ms, const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Seek(%u)", static_cast<void*>(this), position_ms);
  if (CanSetPositions("Seek", response)) m_engine.SetTrackPosition(position_ms, response);
}

void DaxIAP1Device::SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SeekChapter(%u)", static_cast<void*>(this), chapter);
  if (CanSetPositions("SeekChapter", response)) m_engine.SetChapter(chapter, response);
}

void DaxIAP1Device::ScanForward(const DaxIAPResponseRef& response) {
  // Counts from the last known position: at 60000 ms it seeks to 75000.
  Seek(m_engine.PlayStatus().position_ms + kIAP1PlaybackScanStep, response);
}

void DaxIAP1Device::ScanBackwards(const DaxIAPResponseRef& response) {
  uint32_t position = m_engine.PlayStatus().position_ms;
  // The position is unsigned, so a plain subtraction near the start would wrap to a huge value.
  // From 9000 ms it goes to 0, from 20000 ms to 5000.
  Seek(position <= kIAP1PlaybackScanStep ? 0 : position - kIAP1PlaybackScanStep, response);
}

void DaxIAP1Device::NextTrack(const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->NextTrack()", static_cast<void*>(this));
  DaxString bundle;
  m_state.Text(0, &bundle);
  // The podcast application skips by episode with the older codes.
  m_engine.PlayControl(bundle.cmp("com.apple.podcasts") == 0 ? 3 : 8, response);
}

void DaxIAP1Device::PreviousTrack(const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PreviousTrack()", static_cast<void*>(this));
  DaxString bundle;
  m_state.Text(0, &bundle);
  // The same choice as in NextTrack, with 4 in place of 3 and 9 in place of 8.
  m_engine.PlayControl(bundle.cmp("com.apple.podcasts") == 0 ? 4 : 9, response);
}

void DaxIAP1Device::PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayNowPlayingIndex(%u)", static_cast<void*>(this), index);
  m_engine.SetCurrentPlayingTrack(index, response);
}

void DaxIAP1Device::SetSpeed(int32_t speed, const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SetSpeed(%d)", static_cast<void*>(this), speed);
  // Just the two special values need the option bit. Plain speeds such as 0 and 1000 pause and
  // play through PlayOrPause, so they work without it.
  if ((speed == kIAP1PlaybackPlay || speed == kIAP1PlaybackPause) &&
      !(m_engine.GetLingoOptions(kIAP1PlaybackExtended) & kIAP1PlaybackPlayPauseOption)) {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->SetSpeed: device does not support play or pause command!",
           static_cast<void*>(this));
    IAP1PlaybackComplete(response, DAXERR_NOT_SUPPORTED);
    return;
  }
  m_state.SetSpeed(&m_engine, speed, response);
}

void DaxIAP1Device::KeyUserEvent(uint32_t state, uint32_t key, uint32_t value, const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->KeyUserEvent(%d, %d, %d)", static_cast<void*>(this),
         static_cast<int>(state), static_cast<int>(key), static_cast<int>(value));
  bool activated = state == kIAP1PlaybackKeyActivated;
  switch (key) {
    case kIAP1PlaybackKeyPlay:
    case kIAP1PlaybackKeyPlayToo:
      if (activated)
        m_engine.PlayOrPause(true, response);
      else
        IAP1PlaybackComplete(response, DAX_OK);
      return;
    case kIAP1PlaybackKeyPause:
      if (activated)
        m_engine.PlayOrPause(false, response);
      else
        IAP1PlaybackComplete(response, DAX_OK);
      return;
    // The value carries the speed as signed bits: 0xFFFFF63C arrives as -2500. It goes through
    // SetSpeed, so the special speeds and their option check apply here as well.
    case kIAP1PlaybackKeySpeed:
      if (activated)
        SetSpeed(static_cast<int32_t>(value), response);
      else
        IAP1PlaybackComplete(response, DAX_OK);
      return;
    case kIAP1PlaybackKeyForward:
    case kIAP1PlaybackKeyRewind:
    case kIAP1PlaybackKeyRepeat:
    case kIAP1PlaybackKeyShuffle:
      m_state.HandleKey(this, state, key, response);
      return;
    default:
      // Tells the caller to act on the key itself, unlike DAX_OK, which ends the matter.
      IAP1PlaybackComplete(response, kIAP1PlaybackNotHandled);
      return;
  }
}

void DaxIAP1Device::RefreshKeyUserEvents(const DaxIAPResponseRef& response) {
  DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RefreshKeyUserEvents()", static_cast<void*>(this));
  // Gives 2500 or -2500 while a forward or rewind key is held, and 0 otherwise; then there is
  // nothing to refresh and the response completes with success.
  int32_t speed = m_state.StartKeyScan();
  if (speed != 0)
    SetSpeed(speed, response);
  else
    IAP1PlaybackComplete(response, DAX_OK);
}

void DaxIAP1Device::SetRepeat(int32_t mode, const DaxIAPResponseRef& response) { SetMode(true, mode, response); }

void DaxIAP1Device::SetShuffle(int32_t mode, const DaxIAPResponseRef& response) { SetMode(false, mode, response); }

void DaxIAP1Device::SetMode(bool repeat, int32_t mode, const DaxIAPResponseRef& response) {
  // Several modes share one sent value: repeat modes 1 and 3 both send 2, and shuffle modes 2 and
  // 3 both send 1. The mode therefore cannot be recovered from what was sent.
  static const uint8_t kIAP1PlaybackRepeatSent[4] = {0, 2, 1, 2};
  static const uint8_t kIAP1PlaybackShuffleSent[5] = {0, 0, 1, 1, 2};
  // The limits are the last indices of the two tables, so this check has to come before the
  // lookup.
  if (mode < 0 || mode > (repeat ? 3 : 4)) {
    IAP1PlaybackComplete(response, DAXERR_INVALID_REQUEST);
    return;
  }
  uint8_t value = repeat ? kIAP1PlaybackRepeatSent[mode] : kIAP1PlaybackShuffleSent[mode];
  DaxString version;
  m_engine.GetiPodSoftwareVersionString(&version);
  DaxIAPResponseRef done(response);
  // Devices that do not report the change: the handler runs on the
  // acknowledgement instead.
  if (version.atou32() < 3 || (repeat && m_engine.UsbProductId() == 0x129A)) {
    // If the relay cannot be created, done remains the caller's response: the command is still
    // sent and completed, only without running the handler.
    DaxIAPResponseRef update;
    if (IAP1PlaybackRelay::Start(new (std::nothrow) ModeUpdateResponse(this, repeat, value, response), &update) ==
        DAX_OK)
      done = update;
  }
  if (repeat)
    m_engine.SetRepeat(value, done);
  else
    m_engine.SetShuffle(value, done);
}

VelmoraError DaxIAP1Device::GetAudiobookSpeed(int32_t* permille) {
  uint8_t speed = 0;
  VelmoraError err = m_engine.GetAudiobookSpeed(&speed, nullptr);
  if (err) return err;
  static const int32_t kIAP1PlaybackAudiobookPermille[3] = {1000, 500, 2000};
  // Checked before the value is used as an index into the table of three.
  if (speed > 2) {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetAudiobookSpeed: unknwon speed %d: %e",
           static_cast<void*>(this), static_cast<int>(speed), DAXERR_INVALID_REQUEST);
    return DAXERR_INVALID_REQUEST;
  }
  // A caller may pass null to learn only whether the speed can be read.
  if (permille) *permille = kIAP1PlaybackAudiobookPermille[speed];
  return DAX_OK;
}

void DaxIAP1Device::SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) {
  uint8_t current = 0;
  // The current speed is read first and its error, if any, becomes the response's result; nothing
  // is sent in that case.
  VelmoraError err = m_engine.GetAudiobookSpeed(&current, nullptr);
  if (err) {
    IAP1PlaybackComplete(response, err);
    return;
  }
  // Classes: 0 normal, 1 slower, 2 faster; on the wire 0, 0xFF and 1.
  uint8_t wanted = permille == kIAP1PlaybackNormal ? 0 : permille < kIAP1PlaybackNormal ? 1 : 2;
  // Compares classes, not exact speeds. Asking for 1500 when the device already plays faster sends
  // nothing; from normal speed it sends 0x01, and 800 sends 0xFF.
  if (wanted == current) {
    IAP1PlaybackComplete(response, DAX_OK);
    return;
  }
  static const uint8_t kIAP1PlaybackAudiobookSent[3] = {0x00, 0xFF, 0x01};
  m_engine.SetAudiobookSpeed(kIAP1PlaybackAudiobookSent[wanted], 1, response);
}

VelmoraError DaxIAP1Device::PlayUIDSelection(const VelmoraIAPUIDList* uids, uint32_t index,
                                             DaxIAPResponseFactory* factory) {
  void* self = static_cast<void*>(this);
  // Devices with product id 0x1266 are let through without the option bit; others must report it.
  if (m_engine.UsbProductId() != 0x1266 &&
      !(m_engine.GetLingoOptions(kIAP1PlaybackExtended) & kIAP1PlaybackUidOption)) {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->PlayUIDSelection: this iAP device does not support UID-based commands.", self);
    return DAXERR_NOT_SUPPORTED;
  }
  DaxIAPResponseFactory own_factory(&m_responses);
  if (!factory) factory = &own_factory;
  // A list with count 0 may have a null array; a count above 0 may not.
  if (!uids || (uids->count && !uids->uids)) return DAXERR_INVALID_ARG;
  uint64_t count = uids->count;
  DaxArray<uint64_t> list;
  DaxArray<uint64_t> none;
  // The count is 64 bits wide but append takes 32, so larger counts are refused before the cast
  // could cut them short.
  if (count > 0xFFFFFFFFull || (count && list.append(uids->uids, static_cast<uint32_t>(count)))) return DAXERR_OUT_OF_MEMORY;
  // An empty list first: the device forgets any list prepared before.
  VelmoraError err = m_engine.PrepareUIDList(none, factory);
  if (!err) err = m_engine.PrepareUIDList(list, factory);
  if (err) return err;
  // Guards list[index] below. It runs after the list has been sent, so a bad index still leaves
  // the new list prepared on the device. An empty list ends here for whatever index.
  if (index >= count) {
    DAXLOG(s_iap1_playback_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayUIDSelection: invalid index %u of %u detected: %e",
           self, index, static_cast<uint32_t>(count), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxSharedRef<DaxIAPCommandResponse> wait;
  err = factory->CreateResponse(&wait);
  if (err) return err;
  // Playback starts from the UID found at index, not from the index itself, and the call blocks
  // until the device has answered.
  m_engine.PlayPreparedUIDList(list[index], DaxIAPResponseRef(wait));
  return wait->WaitResult();
}

// The answer no is the value 1, not an error code, so callers should compare with DAX_OK.
VelmoraError DaxIAP1Device::HasChapters() { return m_state.NowPlayingHasChapters() ? DAX_OK : kIAP1PlaybackNotHandled; }
