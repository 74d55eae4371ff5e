#ifndef DAX_NAV_BASE_H
#define DAX_NAV_BASE_H

// The engine's navigator base: the navigator thread and its command loop,
// the clock thread with its timers, the navigator status record and the
// engine objects the navigator works with (output, media source, time
// reference, parameters, metapool, event sink). It sits on the command
// layer (DaxNavCommands), which is built with the plug-in that derives its
// navigator from it; so is this base, with the plug-in's flags.
//
// Threads:
// - application threads call the public commands (they wait for the
//   navigator thread), the signal senders (they post) and InitThread /
//   ExitThread (the owner's);
// - the navigator thread runs ThreadProc: the start hook, the navigator's
//   ThreadNavigator, the end hook. The status record, the output and every
//   field a navigator adds are its own: touched there only, without a lock;
// - the clock thread calls OnTimer and OnReferenceTimer, which only post.
// The engine objects are set by Create and SetAudioRenderer before the
// thread starts and stay until Delete.

#include <time.h>

#include "DaxNavClock.h"
#include "DaxNavCommand.h"
#include "DaxNavCommands.h"
#include "DaxNavEngine.h"
#include "DaxThread.h"
#include "IDaxPool.h"

class DaxNavBase : public DaxNavCommands, public IDaxNavClockClient {
 public:
  DaxNavBase();

  /// Keeps the request's context (event sink, metapool, options, context
  /// object), reads the navigator parameters from the options, finds the
  /// media source and time reference of the context, and brings up the
  /// command queue: 0, or 12.
  VelmoraError Create(DaxClassAttributes& attributes) override;

  // IDaxNav operations of the base.
  VelmoraError GetCapabilities(uint32_t* caps) override;
  VelmoraError QueryVfsInterface(void** out, const char* iid) override;
  const char* GetVfsIid() override;
  /// The output (an object answering IDaxNavOutput; null drops it): 0; 23
  /// for an object without the interface; 13 while the thread runs.
  VelmoraError SetAudioRenderer(IDaxUnknown* renderer) override;
  VelmoraError SetVideoRenderer(IDaxUnknown* renderer) override;
  VelmoraError UpdateAudioParams(const VelmoraMediaType* type) override;
  VelmoraError UpdateVideoParams(const VelmoraMediaType* type) override;
  /// Starts the navigator thread: 0; 13 when it runs; 12.
  VelmoraError InitThread() override;
  /// Asks the thread to end (command 0) and joins it: 0 also when none
  /// runs; 13 on the navigator thread itself.
  VelmoraError ExitThread() override;

  // Signal senders: each posts its command (72 to 87): 0, 12, 14.
  VelmoraError SignalFrameAdvance(long long position) override;
  VelmoraError SignalAudio(NAV_SIGNAL signal) override;
  VelmoraError SignalAudioWatermarkMute(unsigned mute) override;
  VelmoraError SignalAudioCorrelation(VelmoraError error, int value, unsigned flags) override;
  VelmoraError SignalVideo(NAV_SIGNAL signal) override;
  VelmoraError SignalSubpictureResend() override;
  VelmoraError SignalGraphError(VelmoraError error) override;
  VelmoraError SignalStreamError(unsigned stream, VelmoraError error) override;
  VelmoraError SignalMetadata() override;
  VelmoraError SignalStreamEOS(unsigned stream) override;
  VelmoraError SignalDuration(long long duration) override;
  VelmoraError SignalCMIChanged(unsigned value) override;
  VelmoraError SignalMasterReadyRequest() override;
  /// Has no command: 0, nothing is posted.
  VelmoraError SignalPause() override;

  // The queue (DaxNavCommandQueue). SendCommand sets the record's second
  // reference to a counted reference of this navigator when it has none,
  // so that handlers can tell a sent command from a posted one.
  VelmoraError SendCommand(NavCmd* cmd) override;
  VelmoraError PostCommand(NavCmd* cmd) override;
  void RemoveAll(VelmoraError code) { m_queue.RemoveAll(code); }
  bool PeekCommand() { return m_queue.PeekCommand(); }
  NavCmd* ReadCommand(bool wait) { return m_queue.ReadCommand(wait); }
  void CancelQueue() { m_queue.CancelQueue(); }
  void DeleteQueue() { m_queue.DeleteQueue(); }
  static void DeleteCommand(NavCmd* cmd, VelmoraError code) { DaxNavCommandQueue::DeleteCommand(cmd, code); }

  IDaxEventSink* EventSink() override { return ClassIO().events; }
  IDaxNavMediaSource* MediaSource() override { return m_media_source; }

  /// Releases the thread from a blocking output wait (StreamUnblock).
  void UnblockThread() override;

  // Timers (any thread): they call OnTimer / OnReferenceTimer on the clock
  // thread. 13 while the clock thread does not run; 12 when it is full.
  VelmoraError AddTimer(uint32_t id, uint32_t param, DaxTime at);
  VelmoraError AddReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline);
  /// The clock thread; armed timers and a running thread (tests).
  DaxNavClock& Clock() { return m_clock; }

 protected:
  ~DaxNavBase() override;

  /// Ends the threads, drops the queue and the engine objects. Called by
  /// the navigator's destruction once its thread cannot run any more of it.
  void Delete();

  // Navigator thread.
  virtual VelmoraError ThreadProc();
  virtual VelmoraError ThreadNavigatorInit() { return DAX_OK; }
  virtual VelmoraError ThreadNavigatorExit() { return DAX_OK; }
  /// The thread's body; the record it returns (command 0) is finished when
  /// the thread ends.
  virtual NavCmd* ThreadNavigator() = 0;
  virtual void ThreadResetOutput();
  /// Blocks for commands and runs each through ProcessCommand; the first
  /// one passed on. A cancelled queue gives command 0.
  NavCmd* ThreadWaitCommands();
  /// The same without blocking: null when nothing was passed on.
  NavCmd* ThreadPeekCommands();
  /// The queued commands first; when none is passed on, a new command n
  /// with the words (0 ends the thread, 3 acts as Stop, 82 restarts the
  /// presentation). Never null.
  NavCmd* ThreadCommand(uint32_t n, uint64_t word0, uint64_t word1, uint64_t word2);
  /// A Stop whose word 0 is code.
  NavCmd* ThreadError(VelmoraError code);
  /// 15 (a read released for a command): the queued commands (null when
  /// none is passed on); any other code: ThreadError.
  NavCmd* ThreadHandleStreamErrors(VelmoraError code);
  /// The output's end-of-stream wait: 0 (also without output), 15 when
  /// released for a command.
  VelmoraError ThreadWaitEndOfStream(DaxTime lead);
  /// Waits until the output's clock reaches pts: 0, or 15.
  VelmoraError ThreadWaitPTS(DaxTime pts);

  // Clock thread.
  VelmoraError InitClockThread() { return m_clock.Init(this); }
  VelmoraError ExitClockThread() { return m_clock.Exit(); }
  virtual void OnTimer(uint32_t id, uint32_t param);
  virtual void OnReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline);

  // Status (navigator thread).
  void UpdateDomain(uint32_t domain) { m_status.domain = domain; }
  void UpdateCue(uint32_t cue) { m_status.cue = cue; }
  void UpdateTitle(uint32_t title, uint32_t titles);
  void UpdateStreamTime(DaxTime position, DaxTime duration, DaxTime start, DaxTime end, uint32_t a, uint32_t b,
                        uint32_t c);
  void UpdateAudio(uint32_t index, uint32_t count, uint32_t flags) { m_status.audio = {index, count, flags}; }
  void UpdateAngle(uint32_t index, uint32_t count, uint32_t flags) { m_status.angle = {index, count, flags}; }
  void UpdateSubpicture(uint32_t index, uint32_t count, uint32_t flags) {
    m_status.subpicture = {index, count, flags};
  }
  void UpdatePuops(uint32_t mask) { m_status.puops = mask; }
  void UpdatePlayspeed(int32_t speed, uint32_t flags);
  void UpdateChapter(uint32_t chapter, uint32_t chapters, uint32_t flags);
  /// Hands event to the event sink (post).
  void UpdateEvents(const DaxEvent& event);
  /// Records the error; one not 0 goes to the sink as {15, code, param}.
  void UpdateError(VelmoraError code, uint32_t param);
  /// Records the warning and sends {22, code}.
  void UpdateWarning(VelmoraError code);
  /// Records the warning only.
  void UpdateWarningLocal(VelmoraError code) { m_status.warning = code; }
  /// The output's clock runs at speed.
  void SelectPlayspeed(int32_t speed);
  void SelectAudio(uint32_t index) { m_selected[0] = index; }
  void SelectAngle(uint32_t index) { m_selected[1] = index; }
  void SelectSubpicture(uint32_t index) { m_selected[2] = index; }
  /// Releases a blocked output wait.
  void StreamUnblock();

  // The engine's default handlers.
  NavCmd* OnSignalAudioWatermarkMute(NavCmd* cmd, unsigned mute) override;
  NavCmd* OnSignalHeartbeat(NavCmd* cmd) override;
  NavCmd* OnGetSavedState(NavCmd* cmd, DaxCharArray* state) override;
  NavCmd* OnSetTimeInterval(NavCmd* cmd, unsigned value) override;
  NavCmd* OnSetEndOfPlaylist(NavCmd* cmd, unsigned value) override;
  NavCmd* OnGetOperations(NavCmd* cmd, DaxOperations* operations) override;

  // IDaxNavClockClient.
  void OnClockTimer(uint32_t id, uint32_t param) override { OnTimer(id, param); }
  void OnClockReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) override {
    OnReferenceTimer(id, param, deadline);
  }
  DaxTime ClockNow() override;

  /// Posts a new command id with the words: 0, 12, 14.
  VelmoraError Post(uint32_t id, uint64_t word0 = 0, uint64_t word1 = 0, uint64_t word2 = 0);

  // Engine objects and state (see the threads above).
  IDaxNavOutput* m_output = nullptr;
  IDaxNavMediaSource* m_media_source = nullptr;
  IDaxNavTimeReference* m_time_reference = nullptr;
  IDaxPool* m_pool = nullptr;
  DaxNavParameters m_params;
  DaxNavStatus m_status;
  uint32_t m_flags = 0;         ///< the engine's flag word
  uint32_t m_presentation = 0;  ///< passed to the output's OnNavBegin
  uint32_t m_time_interval = 0;
  uint32_t m_end_of_playlist = 0;
  uint32_t m_selected[3] = {0, 0, 0};

 private:
  static int32_t ThreadEntry(void* self);

  DaxNavCommandQueue m_queue;
  DaxNavClock m_clock;
  DaxThread m_thread;
  // The record ThreadCommand hands out when a new one cannot be allocated.
  NavCmd m_spare;
};

/// The engine's application navigator: the default handling of keys and
/// pointer events.
class DaxNavApplication : public DaxNavBase {
 public:
  /// Kind 2 (a press) of play, stop, pause, next and previous becomes
  /// Play, Stop, SetSpeed(0), NextTrack and PrevTrack (the record is
  /// re-targeted and run); anything else finishes with 16.
  NavCmd* OnKeyUserEvent(NavCmd* cmd, VELMORA_KEYEVENT event, VELMORA_KEY key, int value) override;
  NavCmd* OnKeyEvent(NavCmd* cmd, VELMORA_KEYEVENT event, VELMORA_KEYMODIFIER modifier, unsigned key) override;
  NavCmd* OnMouseEvent(NavCmd* cmd, VELMORA_MOUSEEVENT event, const VelmoraPoint* point) override;

 protected:
  ~DaxNavApplication() override {}
};

#endif  // DAX_NAV_BASE_H
