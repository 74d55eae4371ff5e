#ifndef DAX_NAV_COMMANDS_H
#define DAX_NAV_COMMANDS_H

// The navigator's command layer: every public command of IDaxNav becomes a
// NavCmd record that travels to the navigator thread, and the caller waits
// until the thread has finished it (no time limit, no allocation: record
// and wait object live on the caller's stack). On the navigator thread
// ProcessCommand routes each record to its handler, On<command name>; the
// layer supplies the defaults a navigator does not override.
//
// Handler contract: a handler gets the record, then the command's
// arguments, and returns null once it finished the command (NavCmd::Error)
// or kept it for later, or a record (the same, possibly re-targeted with
// Assign) that the thread's body is to act on.
//
// Built into the iAP plug-in with its flags: no exceptions, RTTI or C++
// runtime.

#include "DaxClass.h"
#include "DaxInterfaces.h"
#include "DaxNavCommand.h"
#include "DaxNavEngine.h"
#include "DaxNavTypes.h"

/// Command ids of the layer (the public commands use the ids of their
/// position in the list 2 to 71; the engine posts 72 to 87).
enum : uint32_t {
  NAVCMD_EXIT = 0,
  NAVCMD_FLUSH = 1,
  NAVCMD_PLAY = 2,
  NAVCMD_STOP = 3,
  NAVCMD_NEXT_TRACK = 4,
  NAVCMD_PREV_TRACK = 5,
  NAVCMD_SEEK = 6,
  NAVCMD_SEEK_TITLE = 7,
  NAVCMD_KEY_USER_EVENT = 55,
  NAVCMD_SET_SPEED = 70,
  NAVCMD_SHIFT_TIME = 71,
  NAVCMD_SIGNAL_FRAME_ADVANCE = 72,
  NAVCMD_SIGNAL_STREAM_ERROR = 79,
  NAVCMD_SIGNAL_STREAM_EOS = 82,
  NAVCMD_LAST = 87,
};

/// The argument of command 1 that asks for a flush.
#define NAVCMD_FLUSH_ARGUMENT 215u

class DaxNavCommands : public DaxClass, public IDaxNav, public IDaxNavCommandProcessor {
 public:
  DaxNavCommands();
  DAX_UNKNOWN_FORWARD(DaxClass)

  // The engine's side of the layer (DaxNavBase).
  /// Queues cmd for the navigator thread and returns its completion code
  /// once the thread finished it.
  virtual VelmoraError SendCommand(NavCmd* cmd) = 0;
  /// Takes over a heap command (self-deleting).
  virtual VelmoraError PostCommand(NavCmd* cmd) = 0;
  /// The navigator's event sink (null before Create).
  virtual IDaxEventSink* EventSink() = 0;
  /// The media source the navigator feeds (may be null).
  virtual IDaxNavMediaSource* MediaSource() = 0;

  // Public commands: each waits until the navigator thread finished it.
  VelmoraError Play() override;
  VelmoraError Stop() override;
  VelmoraError NextTrack() override;
  VelmoraError PrevTrack() override;
  VelmoraError Seek(const VelmoraPosition* position) override;
  VelmoraError SeekTitle(const DaxSeekTitle* title) override;
  VelmoraError ShowMenu(VELMORA_MENU menu) override;
  VelmoraError ResumeTitle() override;
  VelmoraError ReturnFromSubMenu() override;
  VelmoraError PrevChapter() override;
  VelmoraError NextChapter() override;
  VelmoraError ReplayChapter() override;
  VelmoraError StepForward() override;
  VelmoraError StepBackwards() override;
  VelmoraError SetRepeatChapter(unsigned value) override;
  VelmoraError SetRepeatTitle(unsigned value) override;
  VelmoraError SetScanTime(unsigned value) override;
  VelmoraError SetRepeat(unsigned value) override;
  VelmoraError SetShuffle(unsigned value) override;
  VelmoraError SetAngle(unsigned value) override;
  VelmoraError SetAudio(unsigned value) override;
  VelmoraError SetSubpicture(unsigned value) override;
  VelmoraError SetSubpictureStyle(unsigned value) override;
  VelmoraError SetSecondaryVideo(unsigned value) override;
  VelmoraError SetSecondaryAudio(unsigned value) override;
  VelmoraError SelectButton(unsigned button) override;
  VelmoraError SelectActivateButton(unsigned button) override;
  VelmoraError SelectAtPosition(const VelmoraPoint* point) override;
  VelmoraError SelectRelativeButton(DAXBUTTONDIR direction) override;
  VelmoraError ActivateButton() override;
  VelmoraError ActivateAtPosition(const VelmoraPoint* point) override;
  VelmoraError NotifyOpenGapless() override;
  VelmoraError FinishGapless() override;
  VelmoraError RevertGapless() override;
  VelmoraError AcceptParentalLevel(unsigned level) override;
  VelmoraError GetMediaInfo(VelmoraMediaInfo* info) override;
  VelmoraError GetTitleInfo(VelmoraTitle* title) override;
  VelmoraError GetTitleFlags(VelmoraTitle* title) override;
  VelmoraError GetChapterInfo(VelmoraChapter* chapter) override;
  VelmoraError GetStatus(DaxNavStatus* status) override;
  VelmoraError GetNavDownloadAsyncStatus(void* status) override;
  VelmoraError GetPosition(VelmoraPosition* position) override;
  VelmoraError GetDuration(VelmoraPosition* duration) override;
  VelmoraError GetBuffered(VelmoraBuffered* buffered) override;
  VelmoraError GetButtonRect(unsigned button, DaxRect* rect) override;
  VelmoraError GetButtonAtPosition(unsigned* button, const VelmoraPoint* point) override;
  VelmoraError GetAngleAttributes(unsigned index, VelmoraMediaType* type) override;
  VelmoraError GetAudioAttributes(unsigned index, VelmoraMediaType* type) override;
  VelmoraError GetSubpictureAttributes(unsigned index, VelmoraMediaType* type) override;
  VelmoraError GetSecondaryVideoAttributes(unsigned index, VelmoraMediaType* type) override;
  VelmoraError GetSecondaryAudioAttributes(unsigned index, VelmoraMediaType* type) override;
  VelmoraError SaveState() override;
  VelmoraError RestoreState(const void* data, unsigned long size) override;
  VelmoraError KeyUserEvent(VELMORA_KEYEVENT event, VELMORA_KEY key, int value) override;
  VelmoraError KeyEvent(VELMORA_KEYEVENT event, VELMORA_KEYMODIFIER modifier, unsigned key) override;
  VelmoraError MouseEvent(VELMORA_MOUSEEVENT event, const VelmoraPoint* point) override;
  VelmoraError OpenVfs(IDaxVfs* vfs) override;
  VelmoraError CloseVfs() override;
  VelmoraError ScanForward() override;
  VelmoraError ScanBackwards() override;
  VelmoraError GetAudiobookSpeed(int* speed) override;
  VelmoraError SetAudiobookSpeed(int speed) override;
  VelmoraError AddExternalSubtitle(const char* url) override;
  VelmoraError AcceptCMI(unsigned value) override;
  VelmoraError GetSavedState(DaxCharArray* state) override;
  VelmoraError SetTimeInterval(unsigned value) override;
  VelmoraError SetEndOfPlaylist(unsigned value) override;
  VelmoraError GetOperations(DaxOperations* operations) override;
  VelmoraError SetSpeed(int speed) override;
  /// Command 71, the time as two 32-bit halves.
  VelmoraError ShiftTime(long long time) override;

  /// Runs cmd's handler on the navigator thread and returns its result; an
  /// id above 87 finishes with 16, a speed outside +-128000 with 116.
  NavCmd* ProcessCommand(NavCmd* cmd) override;

  /// Speeds SetSpeed accepts, thousandths.
  static constexpr int32_t kMaxSpeed = 128000;
  /// SetSpeed's answer for a speed out of range.
  static constexpr VelmoraError kSpeedOutOfRange = 116;

  // Handlers (navigator thread). Commands 0 and 1 and the operations the
  // iAP navigator always supplies default to 16 here.
  virtual NavCmd* OnThreadExit(NavCmd* cmd);
  virtual NavCmd* OnFlush(NavCmd* cmd, uint32_t argument);
  virtual NavCmd* OnShiftTime(NavCmd* cmd, long long time);
  virtual NavCmd* OnPlay(NavCmd* cmd);
  virtual NavCmd* OnStop(NavCmd* cmd);
  virtual NavCmd* OnNextTrack(NavCmd* cmd);
  virtual NavCmd* OnPrevTrack(NavCmd* cmd);
  virtual NavCmd* OnSeek(NavCmd* cmd, const VelmoraPosition* position);
  virtual NavCmd* OnSeekTitle(NavCmd* cmd, const DaxSeekTitle* title);
  virtual NavCmd* OnShowMenu(NavCmd* cmd, VELMORA_MENU menu);
  virtual NavCmd* OnResumeTitle(NavCmd* cmd);
  virtual NavCmd* OnReturnFromSubMenu(NavCmd* cmd);
  virtual NavCmd* OnPrevChapter(NavCmd* cmd);
  virtual NavCmd* OnNextChapter(NavCmd* cmd);
  virtual NavCmd* OnReplayChapter(NavCmd* cmd);
  virtual NavCmd* OnStepForward(NavCmd* cmd);
  virtual NavCmd* OnStepBackwards(NavCmd* cmd);
  virtual NavCmd* OnSetRepeatChapter(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetRepeatTitle(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetScanTime(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetRepeat(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetShuffle(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetAngle(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetAudio(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetSubpicture(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetSubpictureStyle(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetSecondaryVideo(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSetSecondaryAudio(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSelectButton(NavCmd* cmd, unsigned button);
  virtual NavCmd* OnSelectActivateButton(NavCmd* cmd, unsigned button);
  virtual NavCmd* OnSelectAtPosition(NavCmd* cmd, const VelmoraPoint* point);
  virtual NavCmd* OnSelectRelativeButton(NavCmd* cmd, DAXBUTTONDIR direction);
  virtual NavCmd* OnActivateButton(NavCmd* cmd);
  virtual NavCmd* OnActivateAtPosition(NavCmd* cmd, const VelmoraPoint* point);
  virtual NavCmd* OnNotifyOpenGapless(NavCmd* cmd);
  virtual NavCmd* OnFinishGapless(NavCmd* cmd);
  virtual NavCmd* OnRevertGapless(NavCmd* cmd);
  virtual NavCmd* OnAcceptParentalLevel(NavCmd* cmd, unsigned level);
  virtual NavCmd* OnGetMediaInfo(NavCmd* cmd, VelmoraMediaInfo* info);
  virtual NavCmd* OnGetTitleInfo(NavCmd* cmd, VelmoraTitle* title);
  virtual NavCmd* OnGetTitleFlags(NavCmd* cmd, VelmoraTitle* title);
  virtual NavCmd* OnGetChapterInfo(NavCmd* cmd, VelmoraChapter* chapter);
  virtual NavCmd* OnGetStatus(NavCmd* cmd, DaxNavStatus* status);
  virtual NavCmd* OnGetNavDownloadAsyncStatus(NavCmd* cmd, void* status);
  virtual NavCmd* OnGetPosition(NavCmd* cmd, VelmoraPosition* position);
  virtual NavCmd* OnGetDuration(NavCmd* cmd, VelmoraPosition* duration);
  virtual NavCmd* OnGetBuffered(NavCmd* cmd, VelmoraBuffered* buffered);
  virtual NavCmd* OnGetButtonRect(NavCmd* cmd, unsigned button, DaxRect* rect);
  virtual NavCmd* OnGetButtonAtPosition(NavCmd* cmd, unsigned* button, const VelmoraPoint* point);
  virtual NavCmd* OnGetAngleAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type);
  virtual NavCmd* OnGetAudioAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type);
  virtual NavCmd* OnGetSubpictureAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type);
  virtual NavCmd* OnGetSecondaryVideoAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type);
  virtual NavCmd* OnGetSecondaryAudioAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type);
  virtual NavCmd* OnSaveState(NavCmd* cmd);
  virtual NavCmd* OnRestoreState(NavCmd* cmd, const void* data, unsigned long size);
  virtual NavCmd* OnKeyUserEvent(NavCmd* cmd, VELMORA_KEYEVENT event, VELMORA_KEY key, int value) = 0;
  virtual NavCmd* OnKeyEvent(NavCmd* cmd, VELMORA_KEYEVENT event, VELMORA_KEYMODIFIER modifier, unsigned key) = 0;
  virtual NavCmd* OnMouseEvent(NavCmd* cmd, VELMORA_MOUSEEVENT event, const VelmoraPoint* point) = 0;
  virtual NavCmd* OnOpenVfs(NavCmd* cmd, IDaxVfs* vfs);
  virtual NavCmd* OnCloseVfs(NavCmd* cmd);
  virtual NavCmd* OnScanForward(NavCmd* cmd);
  virtual NavCmd* OnScanBackwards(NavCmd* cmd);
  virtual NavCmd* OnGetAudiobookSpeed(NavCmd* cmd, int* speed);
  virtual NavCmd* OnSetAudiobookSpeed(NavCmd* cmd, int speed);
  virtual NavCmd* OnAddExternalSubtitle(NavCmd* cmd, const char* url);
  virtual NavCmd* OnSetSpeed(NavCmd* cmd, int speed);
  virtual NavCmd* OnSignalFrameAdvance(NavCmd* cmd, long long position);
  virtual NavCmd* OnSignalAudio(NavCmd* cmd, NAV_SIGNAL signal);
  virtual NavCmd* OnSignalAudioWatermarkMute(NavCmd* cmd, unsigned mute) = 0;
  virtual NavCmd* OnSignalAudioCorrelation(NavCmd* cmd, VelmoraError error, int value, unsigned flags);
  virtual NavCmd* OnSignalVideo(NavCmd* cmd, NAV_SIGNAL signal);
  virtual NavCmd* OnSignalSubpictureResend(NavCmd* cmd);
  virtual NavCmd* OnSignalGraphError(NavCmd* cmd, VelmoraError error);
  virtual NavCmd* OnSignalStreamError(NavCmd* cmd, unsigned stream, VelmoraError error);
  virtual NavCmd* OnSignalBufferFull(NavCmd* cmd);
  virtual NavCmd* OnSignalMetadata(NavCmd* cmd);
  virtual NavCmd* OnSignalStreamEOS(NavCmd* cmd, unsigned stream);
  virtual NavCmd* OnSignalDuration(NavCmd* cmd, long long duration);
  virtual NavCmd* OnSignalCMIChanged(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnSignalHeartbeat(NavCmd* cmd) = 0;
  virtual NavCmd* OnSignalMasterReady(NavCmd* cmd);
  virtual NavCmd* OnSignalStatusUpdate(NavCmd* cmd);
  virtual NavCmd* OnSignalPause(NavCmd* cmd);
  virtual NavCmd* OnAcceptCMI(NavCmd* cmd, unsigned value);
  virtual NavCmd* OnGetSavedState(NavCmd* cmd, DaxCharArray* state) = 0;
  virtual NavCmd* OnSetTimeInterval(NavCmd* cmd, unsigned value) = 0;
  virtual NavCmd* OnSetEndOfPlaylist(NavCmd* cmd, unsigned value) = 0;
  virtual NavCmd* OnGetOperations(NavCmd* cmd, DaxOperations* operations) = 0;

 protected:
  ~DaxNavCommands() override;
  /// The body of every public command: a record on this stack, sent.
  VelmoraError Synchronous(uint32_t id, uint64_t word0 = 0, uint64_t word1 = 0, uint64_t word2 = 0);
  static uint64_t Pointer(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
};

#endif  // DAX_NAV_COMMANDS_H
