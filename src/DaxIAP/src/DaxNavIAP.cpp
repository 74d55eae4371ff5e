/*
 * Plays audio from an Apple device on a navigator thread that runs a state machine: a state runs
 * until a command ends it, and that command picks the next state. While playing, bytes go from the
 * track into a chunker, which calls back OnChunk, and on to the output as timed samples. Metadata
 * and play status are picked up between reads. Device answers arrive later through response
 * objects. One variant follows the device and stays attached until exit, the other starts and
 * stops it and attaches for each play. Create must succeed first, because the thread's methods use
 * the track it obtains.
 */
#include "DaxNavIAP.h"

#include <new>
#include <string.h>

#include "DaxClock.h"
#include "DaxIAPPlayStatus.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPlugin/DaxPluginExport.h"

namespace {
const DaxLogEx::Description kNavIAPLogDescription = {"Velmora/iAP/nav", "DaxNavIAP", 0};
const DaxLogEx::Logger s_navIAPLog(kNavIAPLogDescription);

// Prohibited-operation masks of the states.
const uint32_t kNavIAPPlayMask = 0xf9c7f88u;
// Differs from the play mask by the one additional bit 0x200000. A set bit prohibits an operation,
// and GetProhibitedOperations then adjusts the bits that depend on the device's status.
const uint32_t kNavIAPNowPlayingStopMask = 0xfbc7f88u;
// The stop mask has bits 0x2 and 0x4 set where the pause mask has them clear; the two agree in the
// rest.
const uint32_t kNavIAPTrackStopMask = 0xfff7ffeu;
const uint32_t kNavIAPPauseMask = 0xfff7ff8u;
// Bits 0x840 of the engine's flag word: set for this navigator's thread.
const uint32_t kNavIAPThreadFlags = 0x840u;
// Domains of the status.
const uint32_t kNavIAPDomainPlaying = 4;
const uint32_t kNavIAPDomainStopped = 5;
// Flags of the end-of-stream sample.
const uint32_t kNavIAPEndSampleFlags = 0x80u;
// A chunk that starts a new time line.
const uint32_t kNavIAPTimeBaseFlag = 0x20u;
// A track read: a new format was written.
const VelmoraError kNavIAPNewFormat = 106;
// The iAP media type of the now-playing track.
const uint32_t kNavIAPNowPlayingMediaType = 1;

// The signed cast turns a value of 2^31 ms or more negative: 0xFFFFFFFF becomes -1 ms.
// UpdatePlayStatus relies on this when it raises a negative position to 0.
DaxTime NavIAPMs(uint32_t ms) { return mul32x32(static_cast<int32_t>(ms), DAX_TIME_UNITS_PER_MS); }
}  // namespace

DaxNavIAP::DaxNavIAP() : m_audio_buffer(1) {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", this);
}

// The factory was built with the manager, so it is deleted before the manager's reference is
// dropped. The media types are freed last.
DaxNavIAP::~DaxNavIAP() {
  if (m_time_reference) m_time_reference->ReleaseReference();
  delete m_factory;
  m_factory = nullptr;
  m_manager.reset();
  DaxSafeRelease(m_track);
  Delete();
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", this);
  ReleaseTypes();
}

void DaxNavIAP::EndThreads() {
  ExitThread();
  ExitClockThread();
  // The device may complete a response at any time, and a completion
  // reaches this object through the manager's owner: once the variant's
  // destructor body ends the object is no longer whole, so the owner goes
  // now, after any completion under way.
  if (m_manager) m_manager->ReleaseOwner();
}

// Builds what the thread needs, in order of dependence: the base, the track, the response manager,
// the factory that uses the manager, then the buffer and the duration. After a failure the members
// set so far stay and the destructor frees them. The track pointer comes from QueryInterface and
// so carries a reference of its own.
VelmoraError DaxNavIAP::Create(DaxClassAttributes& attributes) {
  VelmoraError err = DaxNavBase::Create(attributes);
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating DaxNavApplication: %e", this, err);
    return err;
  }
  DaxSafeRelease(m_track);
  void* track = nullptr;
  if (!attributes.source || attributes.source->QueryInterface(&track, IDaxVfsIAPTrack::iid) != DAX_OK || !track) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error getting source VFS: %e", this,
           DAXERR_WRONG_SOURCE);
    return DAXERR_WRONG_SOURCE;
  }
  m_track = static_cast<IDaxVfsIAPTrack*>(track);
  DaxSharedRef<DaxNavResponseManager> manager;
  err = DaxSharedRef<DaxNavResponseManager>::Make(&manager, static_cast<IDaxNavResponseOwner*>(this));
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error allocating ResponseManager: %e", this, err);
    return err;
  }
  err = manager->Create();
  if (err) {
    manager->Delete();
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating ResponseManager: %e", this, err);
    return err;
  }
  // Stored only after the manager's own Create succeeded, so m_manager does not take over one that
  // failed to set up.
  m_manager = manager;
  DaxNavResponseFactory* factory = new (std::nothrow) DaxNavResponseFactory(m_manager);
  if (!factory) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error allocating ResponseFactory: %e", this,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  delete m_factory;
  m_factory = factory;
  if (m_audio_buffer.capacity() < kAudioBufferSize && m_audio_buffer.Reserve(kAudioBufferSize) != DAX_OK) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error allocating audio buffer: %e", this,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_audio_buffer.SetSize(kAudioBufferSize);
  uint32_t ms = 0;
  // Here a missing duration and a duration of 0 are both taken as unknown; UpdateMetadata differs
  // and keeps a 0.
  m_duration = (m_pool && m_pool->GetUint32(DAXMETANAME_DURATION, 0, 0, &ms) == DAX_OK && ms >= 1) ? NavIAPMs(ms)
                                                                                                     : kUnknownDuration;
  if (m_time_reference) m_time_reference->StartReference();
  return DAX_OK;
}

VelmoraError DaxNavIAP::QueryVfsInterface(void** out, const char* iid) {
  if (!m_track) return DAXERR_NOT_MINE;
  return m_track->QueryInterface(out, iid);
}

// The thread may be blocked in a track read or in a wait on the stream, so both are released. The
// read loops look at the command queue before they block, which lets a command posted meanwhile be
// seen.
void DaxNavIAP::UnblockThread() {
  if (m_track) m_track->Unblock();
  StreamUnblock();
}

void DaxNavIAP::ThreadResetOutput() {
  if (m_output) m_output->Reset();
}

void DaxNavIAP::FireResponseEvent(const DaxEvent& event) {
  if (IDaxEventSink* sink = EventSink()) sink->fire(&event);
}

// Sets the state to kInitial before the clock thread starts; the state loop leaves kInitial on its
// first pass.
VelmoraError DaxNavIAP::ThreadNavigatorInit() {
  m_flags |= kNavIAPThreadFlags;
  m_state = kInitial;
  VelmoraError err = InitClockThread();
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadNavigatorInit: InitClockThread returned: %e", this, err);
    return err;
  }
  return DAX_OK;
}

VelmoraError DaxNavIAP::ThreadNavigatorExit() {
  VelmoraError err = ExitClockThread();
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadNavigatorExit: ExitClockThread returned: %e", this, err);
    return err;
  }
  return DAX_OK;
}

// Timer 0 is armed by ThreadPlayLinear for m_marker_end, the end of the latest chunk that began a
// time line. It only posts a command; OnFlush decides whether anything is flushed.
void DaxNavIAP::OnTimer(uint32_t id, uint32_t param) {
  if (id == 0 && param == 0) Post(NAVCMD_FLUSH, NAVCMD_FLUSH_ARGUMENT);
}

// The refresh is turned into a command, so that ProcessCommand makes the request to the device and
// not the timer callback. Other timers go to the base.
void DaxNavIAP::OnReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) {
  if (id == NAV_IAP_TIMER_REFRESH) {
    Post(NAVCMD_IAP_REFRESH_KEYS);
    return;
  }
  DaxNavBase::OnReferenceTimer(id, param, deadline);
}

// A null result means that the command is finished or that something else now owns it. A command
// that is returned goes on to whichever thread method is waiting for commands, and from there
// usually to the state loop.
NavCmd* DaxNavIAP::ProcessCommand(NavCmd* cmd) {
  switch (cmd->id) {
    case NAVCMD_IAP_REFRESH_KEYS: {
      DaxSharedRef<DaxNavResponse> response;
      VelmoraError err = m_factory ? m_factory->CreateRefreshResponse(&response, cmd) : DAXERR_NOT_AVAILABLE;
      if (err) return cmd->Error(err);
      // The response finishes the command with the device's answer.
      m_track->RefreshKeyUserEvents(DaxSharedRef<DaxIAPResponse>(response));
      return nullptr;
    }
    case NAVCMD_IAP_KEY_EVENT:
      return DaxNavApplication::OnKeyUserEvent(cmd, static_cast<VELMORA_KEYEVENT>(cmd->word[0] & 0xFFFFFFFFu),
                                               static_cast<VELMORA_KEY>(cmd->word[1] & 0xFFFFFFFFu),
                                               static_cast<int>(cmd->word[2] & 0xFFFFFFFFu));
    // Carries the outcome of a streaming request. It is returned unfinished because
    // ThreadStreaming may be waiting for exactly this command and reads its words.
    case NAVCMD_IAP_STREAMING:
      return cmd;
    default:
      return DaxNavApplication::ProcessCommand(cmd);
  }
}

// Outside the cue state the timer's flush is answered and replaced by an end-of-stream signal.
// ThreadReadAudio hands that signal up, ThreadPlayLinear ends, and ThreadPlayImpl acknowledges it
// and starts a new pass. In the cue state, or with another argument, the command is answered and
// nothing restarts.
NavCmd* DaxNavIAP::OnFlush(NavCmd* cmd, uint32_t argument) {
  if (argument == NAVCMD_FLUSH_ARGUMENT && !m_status.cue) {
    NavCmd* flush = ThreadHandleFlush();
    cmd->Error(DAX_OK);
    return flush;
  }
  return cmd->Error(DAX_OK);
}

// Only in kStopped does the command reach the state loop and start playback; in other states it is
// answered with success and changes nothing.
NavCmd* DaxNavIAP::OnPlay(NavCmd* cmd) {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnPlay()", this);
  if (m_state == kStopped) return cmd;
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavIAP::OnStop(NavCmd* cmd) {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnStop()", this);
  if (m_state == kInitial) return cmd->Error(DAX_OK);
  return cmd;
}

// Speeds are in thousandths, 1000 being normal. The response id follows the speed: 0 gives 14,
// 1000 gives 12, and any other value, such as 2000 or -2000, gives 17. Success means that the
// request was handed to the track, not that the device obeyed it.
VelmoraError DaxNavIAP::SendSpeed(int speed) {
  DaxSharedRef<DaxNavResponse> response;
  uint32_t id = speed == 0 ? 14 : speed == 1000 ? 12 : 17;
  VelmoraError err = m_factory ? m_factory->CreateResponse(&response, id, static_cast<uint32_t>(speed))
                               : DAXERR_NOT_AVAILABLE;
  if (err) return err;
  // The device's answer comes through the response.
  m_track->SetSpeed(speed, DaxSharedRef<DaxIAPResponse>(response));
  return DAX_OK;
}

// The command is finished with the result of sending the request. Before the state loop has left
// kInitial the speed is dropped and success returned.
NavCmd* DaxNavIAP::OnSetSpeed(NavCmd* cmd, int speed) {
  if (m_state == kInitial) return cmd->Error(DAX_OK);
  return cmd->Error(SendSpeed(speed));
}

NavCmd* DaxNavIAP::OnGetStatus(NavCmd* cmd, DaxNavStatus* status) {
  if (!status) return cmd->Error(DAXERR_INVALID_ARG);
  *status = m_status;
  return cmd->Error(DAX_OK);
}

// Must be paired with ThreadDetach. The now-playing variant attaches once, on leaving kInitial,
// and detaches on exit; the track-by-track variant does both around each play.
void DaxNavIAP::ThreadAttach() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadAttach()", this);
  m_track->AttachTrack();
}

void DaxNavIAP::ThreadDetach() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadDetach()", this);
  m_track->DetachTrack();
}

// Switches the device's audio on or off. With a null cmd it waits for the outcome and returns null
// on success, or a command the caller must act on. With a cmd in hand it sends the request and
// returns cmd at once; the outcome then comes later as NAVCMD_IAP_STREAMING, which the state loops
// merely acknowledge.
NavCmd* DaxNavIAP::ThreadStreaming(bool enable, NavCmd* cmd) {
  DaxSharedRef<DaxNavResponse> response;
  VelmoraError err = m_factory ? m_factory->CreateStreamingResponse(&response, enable) : DAXERR_NOT_AVAILABLE;
  if (err) {
    // Every code but 15 gives a Stop carrying it: without a response no
    // outcome can come, so the thread must not go on to wait for one.
    NavCmd* r = ThreadHandleStreamErrors(err);
    if (!r) r = ThreadError(err);
    // The error command takes the place of the pending one, which is finished here so that whoever
    // sent it is not left waiting.
    if (cmd) cmd->Error(DAX_OK);
    return r;
  }
  if (enable)
    m_track->EnableStreaming(DaxSharedRef<DaxIAPResponse>(response));
  else
    m_track->DisableStreaming(DaxSharedRef<DaxIAPResponse>(response));
  // Our reference goes before the wait, so that waiting here does not keep the response alive.
  response.reset();
  if (cmd) return cmd;
  NavCmd* next = ThreadWaitCommands();
  // Another command came before the outcome. It takes precedence and goes to the state loop, and
  // the outcome is acknowledged whenever it arrives.
  if (next->id != NAVCMD_IAP_STREAMING) return next;
  if ((next->word[1] != 0) != enable)
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->ThreadStreaming: inconsistent streaming operation: expected = %d, actual = %lu", this,
           enable ? 1 : 0, static_cast<unsigned long>(next->word[1]));
  // In this command word[1] tells whether streaming was being enabled and word[2] carries the
  // result code.
  VelmoraError outcome = static_cast<VelmoraError>(next->word[2] & 0xFFFFFFFFu);
  if (outcome == DAX_OK) return next->Error(DAX_OK);
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadStreaming: failed to %s audio streaming from device: %e",
         this, enable ? "enable" : "disable", outcome);
  // When the settings allow it, a device without audio streaming counts as a success, so status
  // and metadata are still followed while the sound may come from the device itself.
  if (outcome == DAXERR_NOT_IMPLEMENTED && IgnoreMissingAudio()) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->ThreadStreaming: Ignoring not implemented audio support, audio might come from device!", this);
    return next->Error(DAX_OK);
  }
  // The outcome command is reused as a Stop with the error in word[0], which is where the state
  // loop looks for the code it passes to UpdateError.
  return next->Assign(NAVCMD_STOP, static_cast<uint32_t>(outcome), 0, 0);
}

void DaxNavIAP::ReleaseTypes() {
  delete m_audio_type;
  m_audio_type = nullptr;
  delete m_video_type;
  m_video_type = nullptr;
  delete m_subpicture_type;
  m_subpicture_type = nullptr;
}

// Returns the published status to its stopped values and frees the media types. The mask comes
// from the caller because the two variants leave different operations allowed while stopped.
void DaxNavIAP::ResetState(uint32_t mask) {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ResetState()", this);
  ReleaseTypes();
  UpdateDomain(kNavIAPDomainStopped);
  UpdateCue(0);
  UpdateTitle(0, 0);
  UpdateStreamTime(0, 0, 0, 0, 0, 0, 0);
  UpdateAudio(0, 0, 0);
  UpdateAngle(0, 0, 0);
  UpdateSubpicture(0, 0, 0);
  UpdatePuops(mask);
}

NavCmd* DaxNavIAP::ThreadHandleFlush() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->ThreadHandleFlush()", this);
  return ThreadCommand(NAVCMD_SIGNAL_STREAM_EOS, 0, 0, 0);
}

void DaxNavIAP::PostEvent(uint32_t code) {
  DaxEvent event = {};
  event.code = code;
  UpdateEvents(event);
}

// The value is remembered so that UpdatePlayStatus sends the event when it changes and not with
// each status.
void DaxNavIAP::SetPlaylistEmpty(uint32_t value) {
  DaxEvent event = {};
  event.code = VELMORA_EC_PLAYLIST_EMPTY;
  event.param[0] = value;
  UpdateEvents(event);
  m_last_playlist_empty = value;
}

// Turns one device status into speed, playlist events, position and chapter. A state outside the
// listed ones leaves speed and playlist alone, but position and chapter are still updated.
void DaxNavIAP::UpdatePlayStatus(const DaxIAPPlayStatus& status) {
  switch (status.state) {
    case kDaxIAPPlayStopped:
      UpdatePlayspeed(0, m_first_status);
      if (m_last_playlist_empty != 1) SetPlaylistEmpty(1);
      break;
    case kDaxIAPPlayPlaying:
      // A device that reports playing without a speed is taken to play at normal speed, 1000.
      UpdatePlayspeed(status.speed ? status.speed : 1000, m_first_status);
      break;
    case kDaxIAPPlayFastForward:
      // Scanning uses the configured speed rather than the reported one; rewind takes the same
      // value negated.
      UpdatePlayspeed(m_params.scan_speed, m_first_status);
      break;
    case kDaxIAPPlayRewind:
      UpdatePlayspeed(-m_params.scan_speed, m_first_status);
      break;
    case kDaxIAPPlayPaused:
      UpdatePlayspeed(0, m_first_status);
      break;
    default:
      break;
  }
  // The range test relies on the numbering of the states, with fast forward and rewind lying
  // between playing and paused.
  if (status.state >= kDaxIAPPlayPlaying && status.state <= kDaxIAPPlayPaused && m_last_playlist_empty != 0)
    SetPlaylistEmpty(0);
  // A pending seek is held back on the first status and sent with the second. For example, with
  // m_pending_seek set, status one just clears m_first_status; status two calls Seek and zeroes
  // the request. It is zeroed even when no response could be made, so it is tried once.
  if (m_pending_seek && !m_first_status) {
    DaxSharedRef<DaxNavResponse> response;
    if (m_factory && m_factory->CreateResponse(&response, 1, 0) == DAX_OK)
      m_track->Seek(m_pending_seek, DaxSharedRef<DaxIAPResponse>(response));
  }
  if (!m_first_status) m_pending_seek = 0;
  m_first_status = 0;
  DaxTime position = NavIAPMs(status.position_ms);
  if (position < 0) position = 0;
  // The position is kept from passing the end: 250000 ms in a track of 240000 ms is shown as
  // 240000 ms. A duration of 0 switches this limit off.
  if (m_duration != 0 && position > m_duration) position = m_duration;
  UpdateStreamTime(position, m_duration, 0, 0, 0, 0, 0);
  UpdateChapter(status.chapter_index, status.chapter_count, 0);
}

// Changes just the bits that the device's status decides and leaves the rest of the mask as it
// was. Chapters count from 1: at chapter 1 of 3, 0x20 is set and 0x10 and 0x40 are clear; at 3 of
// 3, 0x40 is set and 0x20 is clear. Without chapters all three are set.
void DaxNavIAP::GetProhibitedOperations(uint32_t* mask, const DaxIAPPlayStatus& status) {
  uint32_t m = *mask;
  if (m_track->CanSeek() != DAX_OK) m |= 0x4u;
  else m &= ~0x4u;
  if (status.chapter_count == 0) m |= 0x10u;
  else m &= ~0x10u;
  if (status.chapter_count == 0 || status.chapter_index <= 1) m |= 0x20u;
  else m &= ~0x20u;
  if (status.chapter_index < status.chapter_count) m &= ~0x40u;
  else m |= 0x40u;
  *mask = m;
}

// Replaces the items under the pool's lock, so that a reader holding the lock does not find it
// half filled. A null pool empties it. The event is fired after Unlock, when the new items are in
// place.
void DaxNavIAP::UpdateMetadata(IDaxPool* pool) {
  if (m_pool) {
    m_pool->Lock();
    m_pool->ResetItems();
    if (pool) m_pool->Merge(pool);
    m_pool->Unlock();
  }
  DaxEvent event = {};
  event.code = VELMORA_EC_METADATA;
  if (IDaxEventSink* sink = EventSink()) sink->fire(&event);
  uint32_t ms = 0;
  // A reported duration of 0 is kept as 0, which turns off the upper limit on the position in
  // UpdatePlayStatus.
  m_duration = (m_pool && m_pool->GetUint32(DAXMETANAME_DURATION, 0, 0, &ms) == DAX_OK) ? NavIAPMs(ms)
                                                                                       : kUnknownDuration;
}

// Starts from the mask now in force, so bits that the status does not decide survive. When no
// status can be read nothing changes.
void DaxNavIAP::ThreadReadStatus() {
  DaxIAPPlayStatus status;
  if (m_track->ReadPlayStatus(&status) != DAX_OK) return;
  UpdatePlayStatus(status);
  uint32_t mask = m_status.puops;
  GetProhibitedOperations(&mask, status);
  UpdatePuops(mask);
}

// Leaves the cue state once audio is ready, or at once when there is no audio type to wait for,
// and sets normal speed. Calls outside the cue state do nothing.
void DaxNavIAP::ThreadUpdateCue() {
  if (!m_status.cue) return;
  if (!m_audio_ready && m_audio_type) return;
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadUpdateCue: leaving cue state", this);
  UpdateCue(0);
  SelectPlayspeed(1000);
}

// The ready flag is cleared so that OnChunk must again see a chunk far enough ahead of the output
// clock before playback resumes; until then the speed is 0.
void DaxNavIAP::ThreadHandleUnderflow() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadHandleUnderflow(): entering cue state", this);
  m_audio_ready = 0;
  UpdateCue(1);
  SelectPlayspeed(0);
}

NavCmd* DaxNavIAP::ThreadPlay() {
  uint32_t mask = kNavIAPPlayMask;
  DaxIAPPlayStatus status;
  if (m_track->ReadPlayStatus(&status) == DAX_OK) GetProhibitedOperations(&mask, status);
  return ThreadPlayImpl(mask);
}

// Runs one playback to its end. Each pass of ThreadPlayLinear covers one format or time line; an
// end-of-stream signal from it means start another pass, null means that the track ended, and any
// other command stops the device and goes to the state loop. After the end it reports EOF, waits
// for the output to run out, then reports FINISHED and returns null.
NavCmd* DaxNavIAP::ThreadPlayImpl(uint32_t mask) {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadPlay()", this);
  VelmoraError err = ChangeDevicePlayback(true);
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadPlay: failed to start playback on device: %e", this, err);
    return ThreadError(err);
  }
  UpdateDomain(kNavIAPDomainPlaying);
  UpdateTitle(1, 1);
  UpdatePuops(mask);
  for (;;) {
    NavCmd* cmd = ThreadPlayLinear();
    if (!cmd) break;
    if (cmd->id == NAVCMD_SIGNAL_STREAM_EOS) {
      cmd->Error(DAX_OK);
      continue;
    }
    ChangeDevicePlayback(false);
    return cmd;
  }
  ChangeDevicePlayback(false);
  if (EventSink()) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadPlay: posting DAX_EC_EOF", this);
    PostEvent(VELMORA_EC_EOF);
  }
  m_end_of_stream = 1;
  // While the output runs out, commands are still served. End-of-stream signals are just
  // acknowledged here, as no further pass is to be started, and an error that
  // ThreadHandleStreamErrors absorbs leads to another wait.
  for (;;) {
    if (PeekCommand()) {
      if (NavCmd* cmd = ThreadPeekCommands()) {
        if (cmd->id != NAVCMD_SIGNAL_STREAM_EOS) return cmd;
        cmd->Error(DAX_OK);
      }
    }
    err = ThreadWaitEndOfStream(m_gapless_lead);
    if (!err) break;
    NavCmd* cmd = ThreadHandleStreamErrors(err);
    if (!cmd) continue;
    if (cmd->id == NAVCMD_SIGNAL_STREAM_EOS) {
      cmd->Error(DAX_OK);
      continue;
    }
    return cmd;
  }
  if (EventSink()) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadPlay: posting DAX_EC_FINISHED", this);
    PostEvent(VELMORA_EC_FINISHED);
  }
  return nullptr;
}

// Returns null with m_audio_type filled in, or a command with the types freed again, so a pass
// that is cut short leaves no empty type behind.
NavCmd* DaxNavIAP::ThreadReadFormat() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadReadFormat()", this);
  if (!m_audio_type) {
    m_audio_type = new (std::nothrow) DaxMedia();
    if (!m_audio_type) return ThreadError(DAXERR_OUT_OF_MEMORY);
  }
  for (;;) {
    if (PeekCommand()) {
      if (NavCmd* cmd = ThreadPeekCommands()) {
        ReleaseTypes();
        return cmd;
      }
    }
    VelmoraError err = m_track->ReadFormat(m_audio_type);
    if (err == DAX_OK) return nullptr;
    // The track has something other than a format to report. Metadata and status are both read,
    // since the code does not tell which of them changed, and then the format is tried again.
    if (err == DAXERR_NOT_AVAILABLE) {
      IDaxPool* pool = nullptr;
      if (m_track->ReadPool(&pool) == DAX_OK && pool) {
        UpdateMetadata(pool);
        pool->Release();
      }
      ThreadReadStatus();
      continue;
    }
    if (NavCmd* cmd = ThreadHandleStreamErrors(err)) {
      ReleaseTypes();
      return cmd;
    }
  }
}

// Has three results: null with a count above 0 for data, null with a count of 0 for the end of the
// track, and a command that interrupts the read. The count is not set when a command is returned.
NavCmd* DaxNavIAP::ThreadReadAudio(size_t* read) {
  for (;;) {
    // A track releases one read per Unblock however many commands came
    // meanwhile, and the last read's release may have been spent on a
    // command that was passed on before the others: never block while one
    // is queued.
    if (PeekCommand()) {
      if (NavCmd* cmd = ThreadPeekCommands()) return cmd;
    }
    size_t n = 0;
    VelmoraError err = m_track->Read(m_audio_buffer.data(), m_audio_buffer.size(), &n);
    if (err == DAX_OK) {
      // An empty successful read is retried, because a count of 0 would tell the callers that the
      // track has ended.
      if (n == 0) continue;
      *read = n;
      return nullptr;
    }
    switch (err) {
      case DAXERR_END_OF_FILE:
        *read = 0;
        return nullptr;
      case DAXERR_DISCONTINUITY:
        DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->ThreadHandleFlush()", this);
        /* fall through */
      case kNavIAPNewFormat:
        // A gap and a new format are treated alike: the signal ends the current pass, and
        // ThreadPlayImpl begins the next one by reading the format afresh.
        return ThreadCommand(NAVCMD_SIGNAL_STREAM_EOS, 0, 0, 0);
      case DAXERR_NOT_AVAILABLE: {
        IDaxPool* pool = nullptr;
        if (m_track->ReadPool(&pool) == DAX_OK && pool) {
          UpdateMetadata(pool);
          // The now-playing variant also reads through this method while stopped, so the artwork
          // is fetched only in the playing state.
          if (m_state == kPlaying && m_params.artwork) ThreadReadImage();
          pool->Release();
        }
        ThreadReadStatus();
        continue;
      }
      default:
        if (NavCmd* cmd = ThreadHandleStreamErrors(err)) return cmd;
        continue;
    }
  }
}

// Plays one format from start to end: reads the format, announces it to the output, enters the cue
// state, then pumps bytes into a chunker. Returns null when the track ended, otherwise the command
// that cut the pass short.
NavCmd* DaxNavIAP::ThreadPlayLinear() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadPlayLinear()", this);
  ReleaseTypes();
  UpdateAudio(0, 0, 0);
  UpdateAngle(0, 0, 0);
  UpdateSubpicture(0, 0, 0);
  if (NavCmd* cmd = ThreadReadFormat()) return cmd;
  DaxNavStream streams[3];
  uint32_t count = 0;
  if (m_audio_type) {
    streams[count++] = DaxNavStream{NAV_MIN_AUDIO, m_audio_type->GetMediaType()};
    UpdateAudio(1, 1, 0);
    ThreadResetOutput();
  }
  if (m_output) {
    VelmoraError err = m_output->OnNavFormat(streams, count);
    if (err) {
      DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadPlayLinear: OnNavFormat returned %e", this, err);
      return ThreadError(err);
    }
    err = m_output->OnNavSelect(NAV_MIN_AUDIO, 0);
    if (err) {
      DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadPlayLinear: OnNavSelect(NAV_MIN_AUDIO) returned %e",
             this, err);
      return ThreadError(err);
    }
    err = m_output->OnNavSelect(NAV_MIN_VIDEO, 0);
    if (err) {
      DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadPlayLinear: OnNavSelect(NAV_MIN_VIDEO) returned %e",
             this, err);
      return ThreadError(err);
    }
  }
  // These flags and the cue state are set before the first byte is written, because OnChunk uses
  // them to decide when playback may begin.
  m_audio_ready = m_video_ready = m_end_of_stream = 0;
  UpdateCue(1);
  if (m_output) {
    VelmoraError err = m_output->OnNavBegin(0, m_presentation, 0, 0);
    if (err) {
      DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadPlayLinear: OnNavBegin returned %e", this, err);
      return ThreadError(err);
    }
  }
  if (m_params.artwork) ThreadReadImage();
  IDaxChunker* chunker = nullptr;
  // This object is passed as the chunker's receiver, so the samples come back through OnChunk and
  // OnChunkEnd. The chunker belongs to this pass and is released on every way out after this
  // point.
  VelmoraError err = DaxCreateChunker(&chunker, m_audio_type ? m_audio_type->GetMediaType() : nullptr, NAV_MIN_AUDIO,
                                      this, false);
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadPlayLinear: DaxCreateChunker returned %e", this, err);
    return ThreadError(err);
  }
  err = chunker->Reset(0, 1, 1);
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadPlayLinear: pchunk->Reset returned %e", this, err);
    chunker->Release();
    return ThreadError(err);
  }
  if (m_time_reference) m_time_reference->QueryReference();
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadPlayLinear() Entering playback loop", this);
  NavCmd* result = nullptr;
  for (;;) {
    size_t n = 0;
    if (NavCmd* cmd = ThreadReadAudio(&n)) {
      result = cmd;
      break;
    }
    if (n == 0) {
      // The chunker is finished before the end sample is sent, so that the end mark follows the
      // last audio.
      err = chunker->End();
      if (!err) err = OnChunkEnd(NAV_MIN_AUDIO);
      if (err) result = ThreadError(err);
      break;
    }
    // The exchange takes the mark and clears it in one step, so a mark set from elsewhere is
    // applied to one chunk and not lost between a read and a reset.
    if (int32_t mark = DaxInterlockedExchange(&m_next_chunk_mark, 0)) chunker->MarkNextChunk(static_cast<uint32_t>(mark));
    err = chunker->Write(m_audio_buffer.data(), n, 0, 0);
    if (err) {
      result = ThreadError(err);
      break;
    }
    // m_marker_end stays 0 or below until OnChunk has set a later end, and no timer is armed
    // before then.
    if (m_marker_end > 0) AddTimer(0, 0, m_marker_end);
  }
  chunker->Release();
  return result;
}

// Receives one chunk, copies its bytes into a sample and delivers that. An error goes back to the
// chunker instead of being turned into a command here.
VelmoraError DaxNavIAP::OnChunk(uint32_t stream, const uint8_t* data, size_t size, DaxTime pts, DaxTime duration,
                                uint32_t flags) {
  // A chunk that begins a time line moves the time reference to its start and sets the end for
  // which ThreadPlayLinear arms the flush timer. A chunk at 2000 ms lasting 20 ms gives 2020 ms.
  if (flags & kNavIAPTimeBaseFlag) {
    if (m_time_reference) m_time_reference->Rebase(pts, 0);
    m_marker_end = pts + duration;
  }
  DaxNavLiveSample* sample = DaxNavLiveSample::Make();
  if (!sample) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnChunk: error allocating DaxNavLiveSample: %e", this,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (sample->payload().Append(data, size) != DAX_OK) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnChunk: error appending sample to cache: %e", this,
           DAXERR_OUT_OF_MEMORY);
    sample->Release();
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_audio_type) sample->media_type = *m_audio_type->GetMediaType();
  sample->flags = flags;
  sample->pts = pts;
  sample->duration = duration;
  sample->stream = stream;
  DaxTime now = m_output ? m_output->GetCurrentTime() : 0;
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->OnChunk: -> npts=%T nlen=%zu pcr=%T", this, pts, size, now);
  // Cueing ends when a chunk lies at least cue_lead_ms ahead of the output clock. With a lead of
  // 500 ms and the clock at 0, a chunk at 480 ms keeps waiting and one at 500 ms starts playback.
  // Without an output the clock counts as 0.
  if (m_status.cue && pts >= now + NavIAPMs(m_params.cue_lead_ms)) {
    m_audio_ready = 1;
    ThreadUpdateCue();
  }
  VelmoraError err = m_output ? m_output->Deliver(sample) : DAX_OK;
  if (err) DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnChunk: error delivering sample: %e", this, err);
  // Our reference is given up whether or not the delivery succeeded.
  sample->Release();
  return err;
}

// Sends a sample with no payload whose flag marks the end of the stream. It carries no time of its
// own.
VelmoraError DaxNavIAP::OnChunkEnd(uint32_t stream) {
  DaxNavLiveSample* sample = DaxNavLiveSample::Make();
  if (!sample) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnChunkEnd: error allocating DaxNavLiveSample: %e", this,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_audio_type) sample->media_type = *m_audio_type->GetMediaType();
  sample->stream = stream;
  sample->flags = kNavIAPEndSampleFlags;
  VelmoraError err = m_output ? m_output->Deliver(sample) : DAX_OK;
  if (err)
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnChunkEnd: error delivering DaxNavLiveSample: %e", this, err);
  sample->Release();
  return err;
}

// Now playing.

VelmoraError DaxNavIAPNowPlaying::GetCapabilities(uint32_t* caps) {
  if (!caps) return DAXERR_INVALID_ARG;
  // The two lowest bits of 0x314 are clear, so the additions act as setting bits: with both
  // previous and next available the result is 0x317.
  uint32_t value = 0x314;
  if (m_track && m_track->CanPreviousTrack() == DAX_OK) value += 2;
  if (m_track && m_track->CanNextTrack() == DAX_OK) value += 1;
  *caps = value;
  return DAX_OK;
}

// Asks nothing of the device, since this variant follows what the device is already playing.
// Success lets ThreadPlayImpl carry on.
VelmoraError DaxNavIAPNowPlaying::ChangeDevicePlayback(bool) {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ChangeDevicePlayback()", this);
  return DAX_OK;
}

void DaxNavIAPNowPlaying::UpdatePlayStatus(const DaxIAPPlayStatus& status) {
  DaxNavIAP::UpdatePlayStatus(status);
  if (status.shuffle != m_last_shuffle) {
    // Shuffle values 0 and 3 both give order 1, 1 gives 3, 2 gives 4, and anything else gives 0.
    // The second parameter is 1 when the value before was 3, so a change from 3 to 1 sends 3 and
    // 1.
    uint32_t order = status.shuffle == 0 ? 1 : status.shuffle == 1 ? 3 : status.shuffle == 2 ? 4 : status.shuffle == 3 ? 1 : 0;
    DaxEvent event = {};
    event.code = VELMORA_EC_PLAYLIST_ORDER;
    event.param[0] = order;
    event.param[1] = m_last_shuffle == 3 ? 1 : 0;
    UpdateEvents(event);
    m_last_shuffle = status.shuffle;
  }
  if (status.repeat != m_last_repeat) {
    DaxEvent event = {};
    event.code = VELMORA_EC_PLAYLIST_REPEAT;
    // The numbering of 1 and 2 is swapped between the device and the event: repeat 1 is sent as 2
    // and repeat 2 as 1. Other values become 0.
    event.param[0] = status.repeat == 1 ? 2 : status.repeat == 2 ? 1 : 0;
    event.param[1] = m_last_repeat == 3 ? 1 : 0;
    UpdateEvents(event);
    m_last_repeat = status.repeat;
  }
}

// Stays attached while stopped and keeps reading, so that commands, metadata and status are still
// handled; the audio itself is dropped. A track that ends here makes the navigator exit.
NavCmd* DaxNavIAPNowPlaying::ThreadStop() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadStop()", this);
  uint32_t mask = kNavIAPNowPlayingStopMask;
  DaxIAPPlayStatus status;
  if (m_track->ReadPlayStatus(&status) == DAX_OK) GetProhibitedOperations(&mask, status);
  ResetState(mask);
  for (;;) {
    size_t n = 0;
    NavCmd* cmd = ThreadReadAudio(&n);
    if (!cmd) {
      if (n == 0) return ThreadCommand(NAVCMD_EXIT, 0, 0, 0);
      continue;  // the device plays on; its bytes are not wanted here
    }
    if (cmd->id == NAVCMD_SIGNAL_STREAM_EOS) {
      cmd->Error(DAX_OK);
      continue;
    }
    // A Stop received while already stopped ends the navigator: it is acknowledged and an Exit is
    // returned in its place.
    if (cmd->id == NAVCMD_STOP) {
      DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadStop: navcmd_stop", this);
      cmd->Error(DAX_OK);
      return ThreadCommand(NAVCMD_EXIT, 0, 0, 0);
    }
    return cmd;
  }
}

// The outer loop runs the current state, and the inner loop handles the command that ended it.
// Leaving the inner loop runs m_state again, possibly changed; continue stays inside to handle the
// command that ThreadStop has just returned.
NavCmd* DaxNavIAPNowPlaying::ThreadNavigator() {
  NavCmd* cmd = nullptr;
  for (;;) {
    switch (m_state) {
      case kInitial:
        ThreadAttach();
        m_state = kStopped;
        /* fall through */
      case kStopped:
        cmd = ThreadStop();
        if (!cmd) cmd = ThreadCommand(NAVCMD_STOP, 0, 0, 0);
        break;
      case kPlaying: {
        cmd = ThreadStreaming(true, nullptr);
        if (!cmd) cmd = ThreadPlay();
        // Streaming is switched off even when switching it on failed. If playback ended by itself
        // cmd is null and the call waits for the outcome; otherwise the command is passed through
        // without a wait.
        NavCmd* after = ThreadStreaming(false, cmd);
        if (!after) {
          cmd = ThreadCommand(NAVCMD_STOP, 0, 0, 0);
        } else {
          // The output is emptied when a command ended playback. After a natural end it is left
          // alone.
          ThreadResetOutput();
          cmd = after;
        }
        break;
      }
      default:
        cmd = ThreadCommand(NAVCMD_STOP, 0, 0, 0);
        break;
    }
    for (;;) {
      switch (cmd->id) {
        case NAVCMD_EXIT:
          ThreadDetach();
          ThreadResetOutput();
          return cmd;
        case NAVCMD_PLAY:
          cmd->Error(DAX_OK);
          m_state = kPlaying;
          cmd = nullptr;
          break;
        case NAVCMD_STOP:
        case NAVCMD_SIGNAL_STREAM_ERROR:
          // word[0] is the error code that ended playback, such as the one ThreadStreaming puts
          // into its Stop; the Stop made in this loop carries 0.
          UpdateError(static_cast<VelmoraError>(cmd->word[0] & 0xFFFFFFFFu), 0);
          cmd->Error(DAX_OK);
          m_state = kStopped;
          cmd = ThreadStop();
          continue;
        case NAVCMD_IAP_REFRESH_KEYS:
        case NAVCMD_IAP_KEY_EVENT:
        case NAVCMD_IAP_STREAMING:
          cmd->Error(DAX_OK);
          cmd = nullptr;
          break;
        default:
          UpdateError(DAXERR_INVALID_REQUEST, 0);
          cmd->Error(DAXERR_INVALID_REQUEST);
          m_state = kStopped;
          cmd = ThreadStop();
          continue;
      }
      break;
    }
  }
}

// Track by track.

VelmoraError DaxNavIAPTrackByTrack::GetCapabilities(uint32_t* caps) {
  if (!caps) return DAXERR_INVALID_ARG;
  *caps = 4;
  return DAX_OK;
}

// Unlike the now-playing variant, this one has to start the device. ThreadPlayImpl gives up when
// the start fails, but it ignores the result of a stop.
VelmoraError DaxNavIAPTrackByTrack::ChangeDevicePlayback(bool start) {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ChangeDevicePlayback()", this);
  VelmoraError err = m_track->ChangeDevicePlayback(start);
  if (err)
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ChangeDevicePlayback(): failed to %s playback on device: %e",
           this, start ? "start" : "stop", err);
  // Playback has started: from now on the track is asked between reads
  // whether the device still reports (the timer that is left after a stop
  // fires once more and is not armed again).
  m_update_checks = start && !err;
  if (m_update_checks) ArmUpdateCheck();
  return err;
}

// Arms one check, kUpdateCheckMs from now on the monotonic clock; ProcessCommand arms the next.
// The time is split into seconds and nanoseconds: 12345 ms gives 12 s and 345000000 ns. A failure
// is logged and playback goes on without the check.
void DaxNavIAPTrackByTrack::ArmUpdateCheck() {
  const uint64_t at = DaxMonotonicMs() + kUpdateCheckMs;
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(at / 1000);
  deadline.tv_nsec = static_cast<long>(at % 1000) * 1000000L;
  VelmoraError err = DaxNavBase::AddReferenceTimer(NAV_IAP_TIMER_UPDATE_TIMEOUT, 0, deadline);
  if (err)
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ArmUpdateCheck(): the update time-out is not watched: %e",
           this, err);
}

// The base's bits are set first, then 0x1 and 0x8000 are made to exclude each other: playing sets
// 0x1, paused sets 0x8000, and any other state clears both.
void DaxNavIAPTrackByTrack::GetProhibitedOperations(uint32_t* mask, const DaxIAPPlayStatus& status) {
  DaxNavIAP::GetProhibitedOperations(mask, status);
  if (status.state == kDaxIAPPlayPlaying) {
    *mask |= 0x1u;
    *mask &= ~0x8000u;
  } else if (status.state == kDaxIAPPlayPaused) {
    *mask &= ~0x1u;
    *mask |= 0x8000u;
  } else {
    *mask &= ~0x8001u;
  }
}

// The check itself is left to ProcessCommand. The time-out is also passed to the base, unlike the
// refresh timer, which DaxNavIAP keeps to itself.
void DaxNavIAPTrackByTrack::OnReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) {
  if (id == NAV_IAP_TIMER_UPDATE_TIMEOUT) {
    Post(NAVCMD_IAP_UPDATE_TIMEOUT);
    DaxNavBase::OnReferenceTimer(id, param, deadline);
    return;
  }
  DaxNavIAP::OnReferenceTimer(id, param, deadline);
}

NavCmd* DaxNavIAPTrackByTrack::ProcessCommand(NavCmd* cmd) {
  if (cmd->id == NAVCMD_IAP_UPDATE_TIMEOUT) {
    m_track->CheckUpdateTimeout();
    if (m_update_checks) ArmUpdateCheck();
    return cmd->Error(DAX_OK);
  }
  return DaxNavIAP::ProcessCommand(cmd);
}

// The speed is remembered in every state because the state loop later uses it to choose between
// playing and paused. While stopped or paused the command is handed to that loop; while playing
// the speed goes to the device.
NavCmd* DaxNavIAPTrackByTrack::OnSetSpeed(NavCmd* cmd, int speed) {
  m_device_speed = speed;
  if (m_state == kStopped || m_state == kPaused) return cmd;
  if (m_state == kInitial) return cmd->Error(DAX_OK);
  return cmd->Error(SendSpeed(speed));
}

// The track is not attached in this state, so there is nothing to read and the method just waits
// for a command.
NavCmd* DaxNavIAPTrackByTrack::ThreadStop() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadStop()", this);
  ResetState(kNavIAPTrackStopMask);
  return ThreadWaitCommands();
}

// Reached when a Play or Seek arrives while the chosen speed is 0. A pause during playback does
// not come here: the speed 0 goes to the device and the state stays kPlaying. Title 1 is shown at
// position 0.
NavCmd* DaxNavIAPTrackByTrack::ThreadPause() {
  DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadPause()", this);
  UpdateDomain(kNavIAPDomainPlaying);
  UpdateTitle(1, 1);
  UpdateStreamTime(0, m_duration, 0, 0, 0, 0, 0);
  UpdatePuops(kNavIAPPauseMask);
  return ThreadWaitCommands();
}

// Works like the other variant's loop, but attaches the track before streaming is switched on and
// detaches it after the request to switch it off. That is why Exit needs no detach here.
NavCmd* DaxNavIAPTrackByTrack::ThreadNavigator() {
  NavCmd* cmd = nullptr;
  for (;;) {
    switch (m_state) {
      case kInitial:
        m_state = kStopped;
        /* fall through */
      case kStopped:
        cmd = ThreadStop();
        break;
      case kPlaying: {
        ThreadAttach();
        cmd = ThreadStreaming(true, nullptr);
        if (!cmd) cmd = ThreadPlay();
        NavCmd* after = ThreadStreaming(false, cmd);
        ThreadDetach();
        if (!after) {
          cmd = ThreadCommand(NAVCMD_STOP, 0, 0, 0);
        } else {
          ThreadResetOutput();
          cmd = after;
        }
        break;
      }
      case kPaused:
        cmd = ThreadPause();
        if (!cmd) cmd = ThreadCommand(NAVCMD_STOP, 0, 0, 0);
        break;
      default:
        cmd = ThreadCommand(NAVCMD_STOP, 0, 0, 0);
        break;
    }
    for (;;) {
      switch (cmd->id) {
        case NAVCMD_EXIT:
          return cmd;
        case NAVCMD_PLAY:
        case NAVCMD_SEEK:
          // If the speed was set to 0 while stopped, Play leads to kPaused; setting 1000
          // afterwards moves on to kPlaying below.
          m_state = m_device_speed != 0 ? kPlaying : kPaused;
          cmd->Error(DAX_OK);
          break;
        case NAVCMD_STOP:
        case NAVCMD_SIGNAL_STREAM_ERROR:
          UpdateError(static_cast<VelmoraError>(cmd->word[0] & 0xFFFFFFFFu), 0);
          cmd->Error(DAX_OK);
          m_state = kStopped;
          cmd = ThreadStop();
          continue;
        case NAVCMD_KEY_USER_EVENT:
        case NAVCMD_SET_SPEED:
          // In kPaused a nonzero speed starts playback, and 0 is merely published again. When
          // stopped the new speed is published and takes effect with the next Play.
          if (m_state == kPaused) {
            if (m_device_speed != 0) m_state = kPlaying;
            else UpdatePlayspeed(0, 1);
          } else if (m_state != kPlaying) {
            UpdatePlayspeed(m_device_speed, 1);
          }
          cmd->Error(DAX_OK);
          break;
        case NAVCMD_IAP_REFRESH_KEYS:
        case NAVCMD_IAP_KEY_EVENT:
        case NAVCMD_IAP_STREAMING:
        case NAVCMD_IAP_UPDATE_TIMEOUT:
          cmd->Error(DAX_OK);
          break;
        default:
          UpdateError(DAXERR_INVALID_REQUEST, 0);
          cmd->Error(DAXERR_INVALID_REQUEST);
          m_state = kStopped;
          cmd = ThreadStop();
          continue;
      }
      break;
    }
  }
}

// The factory.

VelmoraError DaxNavIAPCreate(void** out, DaxClassAttributes& attributes) {
  if (!out) return DAXERR_INVALID_ARG;
  if (!attributes.iid || strcmp(attributes.iid, IDaxNav::iid) != 0 || !attributes.source) return DAXERR_NOT_MINE;
  // The first query only tests whether the source offers the interface, and its reference is
  // returned at once. A source that lacks it gives DAXERR_NOT_MINE, while a failure of the second
  // query is reported as a wrong source.
  void* probe = nullptr;
  if (attributes.source->QueryInterface(&probe, IDaxVfsIAPTrack::iid) != DAX_OK || !probe) return DAXERR_NOT_MINE;
  static_cast<IDaxUnknown*>(static_cast<IDaxVfsIAPTrack*>(probe))->Release();
  void* second = nullptr;
  if (attributes.source->QueryInterface(&second, IDaxVfsIAPTrack::iid) != DAX_OK || !second) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "DaxCreateNavIAP(): Error getting source VFS: %e", DAXERR_WRONG_SOURCE);
    return DAXERR_WRONG_SOURCE;
  }
  IDaxVfsIAPTrack* track = static_cast<IDaxVfsIAPTrack*>(second);
  uint32_t media_type = 0;
  track->GetIAPMediaType(&media_type);
  DaxNavIAP* nav = nullptr;
  // Media type 1 selects the now-playing variant. Any other value, including the 0 preset above,
  // selects track by track.
  if (media_type == kNavIAPNowPlayingMediaType)
    nav = new (std::nothrow) DaxNavIAPNowPlaying();
  else
    nav = new (std::nothrow) DaxNavIAPTrackByTrack();
  if (!nav) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "DaxCreateNavIAP: Error creating DaxNavIAP: %e", DAXERR_OUT_OF_MEMORY);
    track->Release();
    return DAXERR_OUT_OF_MEMORY;
  }
  // Our own reference holds the object through Create and QueryInterface. After success the
  // caller's reference from QueryInterface remains; after a failure the Release below gives up
  // ours.
  nav->AddRef();
  VelmoraError err = nav->Create(attributes);
  if (err) {
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_ERROR, "pnav[0x%p]->Create() returned %e", nav, err);
  } else {
    err = nav->QueryInterface(out, IDaxNav::iid);
    DAXLOG(s_navIAPLog, DaxLogEx::LEVEL_DEBUG, "pnav[0x%p]->QueryInterface(0x%p, %s) returned %e", nav, out,
           attributes.iid, err);
  }
  nav->Release();
  // This reference served only to read the media type; the navigator obtained its own in Create.
  track->Release();
  return err;
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateNavIAP(void** out, DaxClassAttributes& attributes) {
  return DaxNavIAPCreate(out, attributes);
}
