/*
 * Runs a navigator: one thread takes commands from m_queue, and a separate clock handles timers.
 * Other threads reach it through SendCommand, which waits for the result, or through Post and the
 * Signal methods built on it, which only queue. ProcessCommand returns null for a finished
 * command, or a record that the navigator loop itself must carry out; the Thread methods pass such
 * records upwards. Create must come before InitThread, because the thread needs the queue. The
 * Update methods fill m_status, and errors and warnings also go out as events.
 */
#include "DaxNavBase.h"

#include <new>
#include <string.h>

#include "DaxCharArray.h"
#include "DaxLogEx.h"
#include "IDaxOptions.h"

namespace {
const DaxLogEx::Description kNavBaseLogDescription = {"Velmora/nav/base", "DaxNavBase", 0};
const DaxLogEx::Logger s_navBaseLog(kNavBaseLogDescription);

// Defaults of the navigator parameters.
const int64_t kNavDefaultCueLeadMs = 500;
const int64_t kNavDefaultScanSpeed = 4000;

// An out-of-range value is replaced by the fallback, not clamped: a cue lead of 70000 against the
// range 0 to 60000 gives 500. The callers pass a low bound of 0 or 1, so the cast loses no sign.
uint32_t NavOptionWord(IDaxOptions* options, const char* name, int64_t fallback, int64_t low, int64_t high) {
  int64_t value = options ? options->GetOptionInt(name, fallback) : fallback;
  if (value < low || value > high) value = fallback;
  return static_cast<uint32_t>(value);
}
}  // namespace

DaxNavBase::DaxNavBase() {
  m_params = DaxNavParameters{static_cast<uint32_t>(kNavDefaultCueLeadMs), 0,
                              static_cast<int32_t>(kNavDefaultScanSpeed), 0};
  memset(&m_status, 0, sizeof(m_status));
}

DaxNavBase::~DaxNavBase() { Delete(); }

VelmoraError DaxNavBase::Create(DaxClassAttributes& attributes) {
  VelmoraError err = DaxClass::Create(attributes);
  if (err) return err;
  const DaxClassIO& io = ClassIO();
  IDaxOptions* options = io.options;
  m_params.cue_lead_ms = NavOptionWord(options, DAX_NAV_OPTION_CUE_LEAD_MS, kNavDefaultCueLeadMs, 0, 60000);
  m_params.artwork = NavOptionWord(options, DAX_NAV_OPTION_ARTWORK, 0, 0, 1);
  m_params.scan_speed = static_cast<int32_t>(
      NavOptionWord(options, DAX_NAV_OPTION_SCAN_SPEED, kNavDefaultScanSpeed, 1, 128000));
  m_params.ignore_missing_audio = NavOptionWord(options, DAX_NAV_OPTION_IGNORE_MISSING_AUDIO, 0, 0, 1);
  DaxSafeRelease(m_media_source);
  DaxSafeRelease(m_time_reference);
  if (io.context) {
    void* found = nullptr;
    // A successful QueryInterface hands over a counted reference, which Delete or the next Create
    // drops.
    if (io.context->QueryInterface(&found, IDaxNavMediaSource::iid) == DAX_OK)
      m_media_source = static_cast<IDaxNavMediaSource*>(found);
    found = nullptr;
    if (io.context->QueryInterface(&found, IDaxNavTimeReference::iid) == DAX_OK)
      m_time_reference = static_cast<IDaxNavTimeReference*>(found);
  }
  DaxSafeRelease(m_pool);
  // A pool that is passed in gets its own reference here, while a created one already belongs to
  // this object, so Delete can release either in the same way.
  if (io.pool) {
    m_pool = io.pool;
    m_pool->AddRef();
  } else if (DaxCreatePool(&m_pool) != DAX_OK) {
    m_pool = nullptr;
    return DAXERR_OUT_OF_MEMORY;
  }
  err = m_queue.Create(this);
  if (err == DAXERR_NOT_AVAILABLE) err = DAX_OK;  // a second Create keeps its queue
  return err;
}

// Both threads are ended first, because the navigator reads m_queue and ClockNow reads m_output. A
// repeated call finds nothing left to do, which matters because the destructor calls this again
// after an explicit Delete.
void DaxNavBase::Delete() {
  ExitThread();
  ExitClockThread();
  m_queue.DeleteQueue();
  DaxSafeRelease(m_output);
  DaxSafeRelease(m_media_source);
  DaxSafeRelease(m_time_reference);
  DaxSafeRelease(m_pool);
}

VelmoraError DaxNavBase::GetCapabilities(uint32_t* caps) {
  if (!caps) return DAXERR_INVALID_ARG;
  *caps = 0;
  return DAX_OK;
}

VelmoraError DaxNavBase::QueryVfsInterface(void**, const char*) { return DAXERR_NOT_MINE; }

const char* DaxNavBase::GetVfsIid() { return IDaxVfs::iid; }

VelmoraError DaxNavBase::SetAudioRenderer(IDaxUnknown* renderer) {
  // The thread uses m_output without a lock, so the output cannot be swapped while the thread
  // runs.
  if (m_thread.running()) return DAXERR_NOT_AVAILABLE;
  IDaxNavOutput* output = nullptr;
  if (renderer) {
    void* found = nullptr;
    if (renderer->QueryInterface(&found, IDaxNavOutput::iid) != DAX_OK || !found) return DAXERR_NOT_MINE;
    output = static_cast<IDaxNavOutput*>(found);
  }
  // The new reference is already held here, so passing the current renderer again does not destroy
  // it. A renderer without IDaxNavOutput has returned earlier and leaves the old output in place.
  DaxSafeRelease(m_output);
  m_output = output;
  return DAX_OK;
}

VelmoraError DaxNavBase::SetVideoRenderer(IDaxUnknown*) { return DAX_OK; }
VelmoraError DaxNavBase::UpdateAudioParams(const VelmoraMediaType*) { return DAX_OK; }
VelmoraError DaxNavBase::UpdateVideoParams(const VelmoraMediaType*) { return DAX_OK; }

int32_t DaxNavBase::ThreadEntry(void* self) { return static_cast<DaxNavBase*>(self)->ThreadProc(); }

VelmoraError DaxNavBase::InitThread() {
  if (m_thread.running()) return DAXERR_NOT_AVAILABLE;
  // A thread that ended cancelled its queue: the next one opens it again.
  VelmoraError err = m_queue.Reopen();
  if (err) return err;
  err = m_thread.init(&DaxNavBase::ThreadEntry, this, "DaxNavigator", 0);
  return err ? DAXERR_OUT_OF_MEMORY : DAX_OK;
}

VelmoraError DaxNavBase::ExitThread() {
  if (!m_thread.running()) return DAX_OK;
  // The thread cannot wait for its own end.
  if (m_queue.OnNavigatorThread()) return DAXERR_NOT_AVAILABLE;
  // The record can live on the stack because SendCommand returns only when it is finished or was
  // refused. Its result does not matter: the join follows either way.
  NavCmd end(NAVCMD_EXIT);
  // Straight to the queue: this may run in the navigator's destruction,
  // where no reference may be taken any more. A thread that ended already
  // cancelled its queue (14).
  m_queue.SendCommand(&end);
  m_thread.wait_thread();
  return DAX_OK;
}

VelmoraError DaxNavBase::ThreadProc() {
  // Must precede the hooks: a SendCommand made from them is then run directly instead of waiting
  // for this same thread.
  m_queue.SetNavigatorThread();
  VelmoraError err = ThreadNavigatorInit();
  NavCmd* last = nullptr;
  if (err == DAX_OK) {
    last = ThreadNavigator();
  } else {
    DAXLOG(s_navBaseLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadProc: start hook returned %e", this, err);
  }
  VelmoraError exit_err = ThreadNavigatorExit();
  if (exit_err)
    DAXLOG(s_navBaseLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadProc: end hook returned %e", this, exit_err);
  // Nobody reads the queue any more: waiting and later senders get 14.
  m_queue.CancelQueue();
  // Finished last, so the sender of the command that ended the thread wakes only after the end
  // hook has run and the queue is closed. The spare record has no sender to wake.
  if (last && last != &m_spare) last->Error(DAX_OK);
  return err;
}

void DaxNavBase::ThreadResetOutput() {
  if (m_output) m_output->Reset();
}

void DaxNavBase::UnblockThread() { StreamUnblock(); }

void DaxNavBase::StreamUnblock() {
  if (m_output) m_output->Unblock();
}

VelmoraError DaxNavBase::SendCommand(NavCmd* cmd) {
  if (!cmd) return DAXERR_INVALID_ARG;
  // The command holds a reference to the navigator until the record is destroyed, which keeps the
  // object alive while the sender waits. A record sent twice keeps its first reference.
  if (!cmd->refs[1]) {
    AddRef();
    cmd->refs[1] = static_cast<IDaxNav*>(this);
  }
  return m_queue.SendCommand(cmd);
}

VelmoraError DaxNavBase::PostCommand(NavCmd* cmd) { return m_queue.PostCommand(cmd); }

VelmoraError DaxNavBase::Post(uint32_t id, uint64_t word0, uint64_t word1, uint64_t word2) {
  NavCmd* cmd = new (std::nothrow) NavCmd(id, word0, word1, word2);
  if (!cmd) return DAXERR_OUT_OF_MEMORY;
  // PostCommand owns the record from here and deletes it on failure as well, so nothing is freed
  // here.
  return m_queue.PostCommand(cmd);
}

NavCmd* DaxNavBase::ThreadWaitCommands() {
  for (;;) {
    NavCmd* cmd = m_queue.ReadCommand(true);
    // Null from a waiting read means the queue is closed and empty, so the thread is given an exit
    // command of its own.
    if (!cmd) return ThreadCommand(NAVCMD_EXIT, 0, 0, 0);
    if (NavCmd* left = ProcessCommand(cmd)) return left;
  }
}

// Handles whatever is queued without blocking and stops at the first command that the caller must
// carry out; null means go on as before.
NavCmd* DaxNavBase::ThreadPeekCommands() {
  while (NavCmd* cmd = m_queue.ReadCommand(false))
    if (NavCmd* left = ProcessCommand(cmd)) return left;
  return nullptr;
}

NavCmd* DaxNavBase::ThreadCommand(uint32_t n, uint64_t word0, uint64_t word1, uint64_t word2) {
  // Queued commands win: if one is left over, such as a NAVCMD_STOP, it is returned and command n
  // is never made.
  if (NavCmd* left = ThreadPeekCommands()) return left;
  NavCmd* cmd = new (std::nothrow) NavCmd(n, word0, word1, word2);
  if (cmd) {
    cmd->self_deleting = 1;
    return cmd;
  }
  // Without memory the thread still gets its command: the spare record,
  // which finishing leaves in place.
  return m_spare.Assign(n, word0, word1, word2);
}

// Unlike ThreadCommand, this does not look at the queue first. The code travels in word 0 through
// a 32-bit cast, so a negative value would not spread into the upper half.
NavCmd* DaxNavBase::ThreadError(VelmoraError code) {
  NavCmd* cmd = new (std::nothrow) NavCmd(NAVCMD_STOP, static_cast<uint32_t>(code));
  if (cmd) {
    cmd->self_deleting = 1;
    return cmd;
  }
  return m_spare.Assign(NAVCMD_STOP, static_cast<uint32_t>(code), 0, 0);
}

NavCmd* DaxNavBase::ThreadHandleStreamErrors(VelmoraError code) {
  // An unblocked read is no failure: a sender released it so that its command is seen. Null then
  // means no command is left over and the caller can go on.
  if (code == DAXERR_UNBLOCKED) return ThreadPeekCommands();
  return ThreadError(code);
}

VelmoraError DaxNavBase::ThreadWaitEndOfStream(DaxTime lead) {
  return m_output ? m_output->WaitEndOfStream(lead) : DAX_OK;
}

VelmoraError DaxNavBase::ThreadWaitPTS(DaxTime pts) { return m_output ? m_output->WaitTime(pts) : DAX_OK; }

VelmoraError DaxNavBase::AddTimer(uint32_t id, uint32_t param, DaxTime at) { return m_clock.AddTimer(id, param, at); }

VelmoraError DaxNavBase::AddReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) {
  return m_clock.AddReferenceTimer(id, param, deadline);
}

void DaxNavBase::OnTimer(uint32_t, uint32_t) {}

void DaxNavBase::OnReferenceTimer(uint32_t, uint32_t, const struct timespec&) {}

// Without an output the time stays at 0, so presentation timers set later than 0 do not come due.
DaxTime DaxNavBase::ClockNow() { return m_output ? m_output->GetCurrentTime() : 0; }

void DaxNavBase::UpdateTitle(uint32_t title, uint32_t titles) {
  m_status.title = title;
  m_status.titles = titles;
}

void DaxNavBase::UpdateStreamTime(DaxTime position, DaxTime duration, DaxTime start, DaxTime end, uint32_t a,
                                  uint32_t b, uint32_t c) {
  m_status.position = position;
  m_status.duration = duration;
  m_status.start = start;
  m_status.end = end;
  m_status.time_flags[0] = a;
  m_status.time_flags[1] = b;
  m_status.time_flags[2] = c;
}

void DaxNavBase::UpdatePlayspeed(int32_t speed, uint32_t flags) {
  m_status.playspeed = speed;
  m_status.playspeed_flags = flags;
}

void DaxNavBase::UpdateChapter(uint32_t chapter, uint32_t chapters, uint32_t flags) {
  m_status.chapter = chapter;
  m_status.chapters = chapters;
  m_status.chapter_flags = flags;
}

void DaxNavBase::UpdateEvents(const DaxEvent& event) {
  if (IDaxEventSink* sink = EventSink()) sink->post(&event);
}

void DaxNavBase::UpdateError(VelmoraError code, uint32_t param) {
  m_status.error = code;
  m_status.error_param = param;
  // DAX_OK clears the stored error without posting an event.
  if (code == DAX_OK) return;
  DaxEvent event = {};
  event.code = VELMORA_EC_ERROR;
  event.param[0] = static_cast<uint32_t>(code);
  event.param[1] = param;
  UpdateEvents(event);
}

void DaxNavBase::UpdateWarning(VelmoraError code) {
  m_status.warning = code;
  DaxEvent event = {};
  event.code = VELMORA_EC_WARNING;
  event.param[0] = static_cast<uint32_t>(code);
  UpdateEvents(event);
}

void DaxNavBase::SelectPlayspeed(int32_t speed) {
  m_status.selected_speed = speed;
  if (m_output) m_output->SetPlayspeed(speed);
}

// Error finishes a command on success too. It returns null, and cmd must not be used after it,
// since the record may already be deleted.
NavCmd* DaxNavBase::OnSignalAudioWatermarkMute(NavCmd* cmd, unsigned) { return cmd->Error(DAX_OK); }

NavCmd* DaxNavBase::OnSignalHeartbeat(NavCmd* cmd) { return cmd->Error(DAX_OK); }

NavCmd* DaxNavBase::OnGetSavedState(NavCmd* cmd, DaxCharArray* state) {
  if (!state) return cmd->Error(DAXERR_INVALID_ARG);
  // The navigator saves nothing: its state is empty.
  state->clear();
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavBase::OnSetTimeInterval(NavCmd* cmd, unsigned value) {
  m_time_interval = value;
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavBase::OnSetEndOfPlaylist(NavCmd* cmd, unsigned value) {
  m_end_of_playlist = value;
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavBase::OnGetOperations(NavCmd* cmd, DaxOperations* operations) {
  if (!operations) return cmd->Error(DAXERR_INVALID_ARG);
  // Written before Error, because that call wakes a waiting sender, which may then drop the
  // buffer.
  operations->prohibited = m_status.puops;
  return cmd->Error(DAX_OK);
}

VelmoraError DaxNavBase::SignalFrameAdvance(long long position) {
  // The 64-bit position is split into two 32-bit words, low half first: 0x100000002 becomes 2 and
  // 1. Going through unsigned keeps the bits of a negative value.
  uint64_t bits = static_cast<uint64_t>(position);
  return Post(72, bits & 0xFFFFFFFFu, bits >> 32);
}
VelmoraError DaxNavBase::SignalAudio(NAV_SIGNAL signal) { return Post(73, signal); }
VelmoraError DaxNavBase::SignalAudioWatermarkMute(unsigned mute) { return Post(74, mute); }
VelmoraError DaxNavBase::SignalAudioCorrelation(VelmoraError error, int value, unsigned flags) {
  return Post(75, static_cast<uint32_t>(error), static_cast<uint32_t>(value), flags);
}
VelmoraError DaxNavBase::SignalVideo(NAV_SIGNAL signal) { return Post(76, signal); }
VelmoraError DaxNavBase::SignalSubpictureResend() { return Post(77); }
VelmoraError DaxNavBase::SignalGraphError(VelmoraError error) { return Post(78, static_cast<uint32_t>(error)); }
VelmoraError DaxNavBase::SignalStreamError(unsigned stream, VelmoraError error) {
  // The error comes first, so the stream is in word 1 here but in word 0 for SignalStreamEOS.
  return Post(79, static_cast<uint32_t>(error), stream);
}
VelmoraError DaxNavBase::SignalMetadata() { return Post(81); }
VelmoraError DaxNavBase::SignalStreamEOS(unsigned stream) { return Post(82, stream); }
VelmoraError DaxNavBase::SignalDuration(long long duration) {
  uint64_t bits = static_cast<uint64_t>(duration);
  return Post(83, bits & 0xFFFFFFFFu, bits >> 32);
}
VelmoraError DaxNavBase::SignalCMIChanged(unsigned value) { return Post(84, value); }
VelmoraError DaxNavBase::SignalMasterReadyRequest() { return Post(86); }
VelmoraError DaxNavBase::SignalPause() { return DAX_OK; }

NavCmd* DaxNavApplication::OnKeyUserEvent(NavCmd* cmd, VELMORA_KEYEVENT event, VELMORA_KEY key, int) {
  if (event == VELMORA_KEYEVENT_PRESS) {
    switch (key) {
      // Assign reuses the same record, so whoever sent the key gets the result of the playback
      // command. Pause becomes a NAVCMD_SET_SPEED with word 0 at 0.
      case VELMORA_KEY_PLAY: return ProcessCommand(cmd->Assign(NAVCMD_PLAY, 0, 0, 0));
      case VELMORA_KEY_STOP: return ProcessCommand(cmd->Assign(NAVCMD_STOP, 0, 0, 0));
      case VELMORA_KEY_PAUSE: return ProcessCommand(cmd->Assign(NAVCMD_SET_SPEED, 0, 0, 0));
      case VELMORA_KEY_NEXT: return ProcessCommand(cmd->Assign(NAVCMD_NEXT_TRACK, 0, 0, 0));
      case VELMORA_KEY_PREVIOUS: return ProcessCommand(cmd->Assign(NAVCMD_PREV_TRACK, 0, 0, 0));
      default: break;
    }
  }
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}

NavCmd* DaxNavApplication::OnKeyEvent(NavCmd* cmd, VELMORA_KEYEVENT, VELMORA_KEYMODIFIER, unsigned) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}

NavCmd* DaxNavApplication::OnMouseEvent(NavCmd* cmd, VELMORA_MOUSEEVENT, const VelmoraPoint*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
