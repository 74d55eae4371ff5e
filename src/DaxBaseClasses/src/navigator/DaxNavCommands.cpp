/*
 * Carries player calls to the navigator thread as numbered records and brings the result back. A
 * public call packs its arguments into up to three 64-bit words beside a command id, and
 * Synchronous sends that record. ProcessCommand is the receiving end: it picks a handler by id and
 * unpacks the words into the types that handler takes. Most handlers here refuse the command; a
 * few accept it without work or pass it to the media source or event sink. Ids and word order are
 * written out separately on the two sides, so a change to one needs the same change to the other.
 */
#include "DaxNavCommands.h"

#include "DaxLogEx.h"
#include "IDaxEventSink.h"

namespace {
const DaxLogEx::Description kNavCommandsLogDescription = {"Velmora/nav/commands", "DaxNavCommands", 0};
// Stands after the description it is built from, because objects in one source file are
// initialised in the order they are defined. The range check for SetSpeed in ProcessCommand writes
// to it.
const DaxLogEx::Logger s_navCommandsLog(kNavCommandsLogDescription);

// Keeps the low 32 bits, for the unsigned values and enums that travel in a 64-bit word. Whatever
// the upper half holds is dropped, so a value that was sign-extended on the way in comes back with
// the same 32 bits.
uint32_t NavLow(uint64_t word) { return static_cast<uint32_t>(word & 0xFFFFFFFFu); }
// Restores a signed value that was sent as uint32_t: a speed of -2 travels as 0xFFFFFFFE and
// becomes -2 again here. Read as a plain 64-bit number, the same word would be 4294967294.
int32_t NavSigned(uint64_t word) { return static_cast<int32_t>(NavLow(word)); }
// Turns a word back into the address it was packed from. T has to agree with the type the sending
// method passed, because the word carries no type and the cast checks nothing.
template <class T>
T* NavPointer(uint64_t word) {
  // Going through uintptr_t first brings the 64-bit word to the platform's pointer width, so the
  // cast to a pointer is between equal sizes on 32-bit systems too.
  return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}
}  // namespace

DaxNavCommands::DaxNavCommands() {}

DaxNavCommands::~DaxNavCommands() {}

// Answers for IDaxNav here and leaves other ids to DaxClass. On a match the caller receives its
// own reference and has to release it. A null out is refused before anything is written or
// counted.
VelmoraError DaxNavCommands::QueryInterface(void** out, const char* iid) {
  if (!out) return DAXERR_INVALID_ARG;
  // The cast to IDaxNav selects that base's part of the object before the address is stored as
  // void*. Once the type is gone the compiler can no longer adjust the address, and a bare this
  // could point at another base.
  if (iid == IDaxNav::iid) {
    *out = static_cast<IDaxNav*>(this);
    AddRef();
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

// The common way out for the public calls below. It returns after the command has been dealt with,
// which is what lets those calls pass addresses of the caller's own variables: a word holds just
// the address, and the handler works on the target directly. If the send did not wait, such an
// address could outlive what it points to.
VelmoraError DaxNavCommands::Synchronous(uint32_t id, uint64_t word0, uint64_t word1, uint64_t word2) {
  NavCmd cmd(id, word0, word1, word2);
  // The record's references (the sender's, set by SendCommand) go with it
  // when this frame ends, after the navigator thread is done with it.
  return SendCommand(&cmd);
}

// From here to SetSpeed each method is a fixed id plus its packed arguments, and the id has to
// equal the case label in ProcessCommand: Play sends 2, and case 2 calls OnPlay. Nothing is
// checked on this side, so null pointers and out-of-range values travel on to the receiving side.
VelmoraError DaxNavCommands::Play() { return Synchronous(2); }
VelmoraError DaxNavCommands::Stop() { return Synchronous(3); }
VelmoraError DaxNavCommands::NextTrack() { return Synchronous(4); }
VelmoraError DaxNavCommands::PrevTrack() { return Synchronous(5); }
// The position goes as an address and not as a copy, so the caller must leave it unchanged until
// the call returns.
VelmoraError DaxNavCommands::Seek(const VelmoraPosition* position) { return Synchronous(6, Pointer(position)); }
VelmoraError DaxNavCommands::SeekTitle(const DaxSeekTitle* title) { return Synchronous(7, Pointer(title)); }
VelmoraError DaxNavCommands::ShowMenu(VELMORA_MENU menu) { return Synchronous(8, menu); }
VelmoraError DaxNavCommands::ResumeTitle() { return Synchronous(9); }
VelmoraError DaxNavCommands::ReturnFromSubMenu() { return Synchronous(10); }
VelmoraError DaxNavCommands::PrevChapter() { return Synchronous(11); }
VelmoraError DaxNavCommands::NextChapter() { return Synchronous(12); }
VelmoraError DaxNavCommands::ReplayChapter() { return Synchronous(13); }
VelmoraError DaxNavCommands::StepForward() { return Synchronous(14); }
VelmoraError DaxNavCommands::StepBackwards() { return Synchronous(15); }
VelmoraError DaxNavCommands::SetRepeatChapter(unsigned value) { return Synchronous(16, value); }
VelmoraError DaxNavCommands::SetRepeatTitle(unsigned value) { return Synchronous(17, value); }
VelmoraError DaxNavCommands::SetScanTime(unsigned value) { return Synchronous(18, value); }
VelmoraError DaxNavCommands::SetRepeat(unsigned value) { return Synchronous(19, value); }
VelmoraError DaxNavCommands::SetShuffle(unsigned value) { return Synchronous(20, value); }
VelmoraError DaxNavCommands::SetAngle(unsigned value) { return Synchronous(21, value); }
VelmoraError DaxNavCommands::SetAudio(unsigned value) { return Synchronous(22, value); }
VelmoraError DaxNavCommands::SetSubpicture(unsigned value) { return Synchronous(23, value); }
VelmoraError DaxNavCommands::SetSubpictureStyle(unsigned value) { return Synchronous(24, value); }
VelmoraError DaxNavCommands::SetSecondaryVideo(unsigned value) { return Synchronous(25, value); }
VelmoraError DaxNavCommands::SetSecondaryAudio(unsigned value) { return Synchronous(26, value); }
VelmoraError DaxNavCommands::SelectButton(unsigned button) { return Synchronous(27, button); }
VelmoraError DaxNavCommands::SelectActivateButton(unsigned button) { return Synchronous(28, button); }
VelmoraError DaxNavCommands::SelectAtPosition(const VelmoraPoint* point) { return Synchronous(29, Pointer(point)); }
VelmoraError DaxNavCommands::SelectRelativeButton(DAXBUTTONDIR direction) { return Synchronous(30, direction); }
VelmoraError DaxNavCommands::ActivateButton() { return Synchronous(31); }
VelmoraError DaxNavCommands::ActivateAtPosition(const VelmoraPoint* point) { return Synchronous(32, Pointer(point)); }
VelmoraError DaxNavCommands::NotifyOpenGapless() { return Synchronous(33); }
VelmoraError DaxNavCommands::FinishGapless() { return Synchronous(34); }
VelmoraError DaxNavCommands::RevertGapless() { return Synchronous(35); }
VelmoraError DaxNavCommands::AcceptParentalLevel(unsigned level) { return Synchronous(36, level); }
// The Get calls pass the address of the caller's result, to be filled in place, so nothing is
// copied back after the send. The refusing handlers below leave the target as it was, so look at
// the returned code before using the contents.
VelmoraError DaxNavCommands::GetMediaInfo(VelmoraMediaInfo* info) { return Synchronous(37, Pointer(info)); }
VelmoraError DaxNavCommands::GetTitleInfo(VelmoraTitle* title) { return Synchronous(38, Pointer(title)); }
VelmoraError DaxNavCommands::GetTitleFlags(VelmoraTitle* title) { return Synchronous(39, Pointer(title)); }
VelmoraError DaxNavCommands::GetChapterInfo(VelmoraChapter* chapter) { return Synchronous(40, Pointer(chapter)); }
VelmoraError DaxNavCommands::GetStatus(DaxNavStatus* status) { return Synchronous(41, Pointer(status)); }
VelmoraError DaxNavCommands::GetNavDownloadAsyncStatus(void* status) { return Synchronous(42, Pointer(status)); }
VelmoraError DaxNavCommands::GetPosition(VelmoraPosition* position) { return Synchronous(43, Pointer(position)); }
VelmoraError DaxNavCommands::GetDuration(VelmoraPosition* duration) { return Synchronous(44, Pointer(duration)); }
VelmoraError DaxNavCommands::GetBuffered(VelmoraBuffered* buffered) { return Synchronous(45, Pointer(buffered)); }
// The number goes in word 0 and the address of the result in word 1. The attribute calls with ids
// 48 to 52 use the same order.
VelmoraError DaxNavCommands::GetButtonRect(unsigned button, DaxRect* rect) { return Synchronous(46, button, Pointer(rect)); }
// Both words are addresses, the output first: word 0 is where the button goes, word 1 is the
// point. Swapping them here would still compile, since a word has no type, and case 47 would then
// misread both.
VelmoraError DaxNavCommands::GetButtonAtPosition(unsigned* button, const VelmoraPoint* point) { return Synchronous(47, Pointer(button), Pointer(point)); }
VelmoraError DaxNavCommands::GetAngleAttributes(unsigned index, VelmoraMediaType* type) { return Synchronous(48, index, Pointer(type)); }
VelmoraError DaxNavCommands::GetAudioAttributes(unsigned index, VelmoraMediaType* type) { return Synchronous(49, index, Pointer(type)); }
VelmoraError DaxNavCommands::GetSubpictureAttributes(unsigned index, VelmoraMediaType* type) { return Synchronous(50, index, Pointer(type)); }
VelmoraError DaxNavCommands::GetSecondaryVideoAttributes(unsigned index, VelmoraMediaType* type) { return Synchronous(51, index, Pointer(type)); }
VelmoraError DaxNavCommands::GetSecondaryAudioAttributes(unsigned index, VelmoraMediaType* type) { return Synchronous(52, index, Pointer(type)); }
VelmoraError DaxNavCommands::SaveState() { return Synchronous(53); }
// The size follows the address as a plain number. Case 54 reads it as unsigned long and not
// through NavLow, so a size above 32 bits survives where unsigned long is 64 bits wide.
VelmoraError DaxNavCommands::RestoreState(const void* data, unsigned long size) { return Synchronous(54, Pointer(data), size); }
// Uses all three words. The cast to uint32_t keeps a negative value from filling the upper half
// with ones: -1 goes as 0x00000000FFFFFFFF, and NavSigned in case 55 makes it -1 again.
VelmoraError DaxNavCommands::KeyUserEvent(VELMORA_KEYEVENT event, VELMORA_KEY key, int value) { return Synchronous(55, event, key, static_cast<uint32_t>(value)); }
// Here the key is in word 2 and is read back as unsigned, whereas KeyUserEvent has its key in word
// 1. The two calls cannot share their unpacking.
VelmoraError DaxNavCommands::KeyEvent(VELMORA_KEYEVENT event, VELMORA_KEYMODIFIER modifier, unsigned key) { return Synchronous(56, event, modifier, key); }
VelmoraError DaxNavCommands::MouseEvent(VELMORA_MOUSEEVENT event, const VelmoraPoint* point) { return Synchronous(57, event, Pointer(point)); }
VelmoraError DaxNavCommands::OpenVfs(IDaxVfs* vfs) { return Synchronous(58, Pointer(vfs)); }
VelmoraError DaxNavCommands::CloseVfs() { return Synchronous(59); }
VelmoraError DaxNavCommands::ScanForward() { return Synchronous(60); }
VelmoraError DaxNavCommands::ScanBackwards() { return Synchronous(61); }
VelmoraError DaxNavCommands::GetAudiobookSpeed(int* speed) { return Synchronous(62, Pointer(speed)); }
VelmoraError DaxNavCommands::SetAudiobookSpeed(int speed) { return Synchronous(63, static_cast<uint32_t>(speed)); }
VelmoraError DaxNavCommands::AddExternalSubtitle(const char* url) { return Synchronous(64, Pointer(url)); }
VelmoraError DaxNavCommands::AcceptCMI(unsigned value) { return Synchronous(65, value); }
VelmoraError DaxNavCommands::GetSavedState(DaxCharArray* state) { return Synchronous(66, Pointer(state)); }
VelmoraError DaxNavCommands::SetTimeInterval(unsigned value) { return Synchronous(67, value); }
VelmoraError DaxNavCommands::SetEndOfPlaylist(unsigned value) { return Synchronous(68, value); }
VelmoraError DaxNavCommands::GetOperations(DaxOperations* operations) { return Synchronous(69, Pointer(operations)); }
// Takes whatever int it is given. The range check sits in case 70 on the receiving side, so a
// record with this id that comes by another route is checked as well.
VelmoraError DaxNavCommands::SetSpeed(int speed) { return Synchronous(70, static_cast<uint32_t>(speed)); }

// Splits the 64-bit time into halves, low in word 0 and high in word 1; the receiving side reads
// it back with Wide(). For example 4294967301, which is 0x100000005, goes as 5 and 1.
VelmoraError DaxNavCommands::ShiftTime(long long time) {
  // Made unsigned before the shift so that zeros move in from the top: -1 gives 0xFFFFFFFF in both
  // words. Shifting the signed value would spread the sign over the upper half of word 1.
  uint64_t bits = static_cast<uint64_t>(time);
  return Synchronous(NAVCMD_SHIFT_TIME, bits & 0xFFFFFFFFu, bits >> 32);
}

// Runs the handler for one record and returns what that handler returns, so the caller has to go
// on with the returned pointer. The record may have been answered through Error, left as it was by
// OnThreadExit, or rewritten into another command by OnSignalGraphError.
NavCmd* DaxNavCommands::ProcessCommand(NavCmd* cmd) {
  // Has to come before the words are taken, because the next step already reads through cmd.
  if (!cmd) return nullptr;
  // Points into the record itself. The arguments are unpacked by value before a handler starts, so
  // one that rewrites the record does not change the values it was given.
  const uint64_t* w = cmd->word;
  switch (cmd->id) {
    case 0: return OnThreadExit(cmd);
    case 1: return OnFlush(cmd, NavLow(w[0]));
    case 2: return OnPlay(cmd);
    case 3: return OnStop(cmd);
    case 4: return OnNextTrack(cmd);
    case 5: return OnPrevTrack(cmd);
    // A const target marks input that the handler reads; cases 37 to 45 use plain pointers because
    // their targets are results to be filled.
    case 6: return OnSeek(cmd, NavPointer<const VelmoraPosition>(w[0]));
    case 7: return OnSeekTitle(cmd, NavPointer<const DaxSeekTitle>(w[0]));
    case 8: return OnShowMenu(cmd, static_cast<VELMORA_MENU>(NavLow(w[0])));
    case 9: return OnResumeTitle(cmd);
    case 10: return OnReturnFromSubMenu(cmd);
    case 11: return OnPrevChapter(cmd);
    case 12: return OnNextChapter(cmd);
    case 13: return OnReplayChapter(cmd);
    case 14: return OnStepForward(cmd);
    case 15: return OnStepBackwards(cmd);
    case 16: return OnSetRepeatChapter(cmd, NavLow(w[0]));
    case 17: return OnSetRepeatTitle(cmd, NavLow(w[0]));
    case 18: return OnSetScanTime(cmd, NavLow(w[0]));
    case 19: return OnSetRepeat(cmd, NavLow(w[0]));
    case 20: return OnSetShuffle(cmd, NavLow(w[0]));
    case 21: return OnSetAngle(cmd, NavLow(w[0]));
    case 22: return OnSetAudio(cmd, NavLow(w[0]));
    case 23: return OnSetSubpicture(cmd, NavLow(w[0]));
    case 24: return OnSetSubpictureStyle(cmd, NavLow(w[0]));
    case 25: return OnSetSecondaryVideo(cmd, NavLow(w[0]));
    case 26: return OnSetSecondaryAudio(cmd, NavLow(w[0]));
    case 27: return OnSelectButton(cmd, NavLow(w[0]));
    case 28: return OnSelectActivateButton(cmd, NavLow(w[0]));
    case 29: return OnSelectAtPosition(cmd, NavPointer<const VelmoraPoint>(w[0]));
    case 30: return OnSelectRelativeButton(cmd, static_cast<DAXBUTTONDIR>(NavLow(w[0])));
    case 31: return OnActivateButton(cmd);
    case 32: return OnActivateAtPosition(cmd, NavPointer<const VelmoraPoint>(w[0]));
    case 33: return OnNotifyOpenGapless(cmd);
    case 34: return OnFinishGapless(cmd);
    case 35: return OnRevertGapless(cmd);
    case 36: return OnAcceptParentalLevel(cmd, NavLow(w[0]));
    case 37: return OnGetMediaInfo(cmd, NavPointer<VelmoraMediaInfo>(w[0]));
    case 38: return OnGetTitleInfo(cmd, NavPointer<VelmoraTitle>(w[0]));
    case 39: return OnGetTitleFlags(cmd, NavPointer<VelmoraTitle>(w[0]));
    case 40: return OnGetChapterInfo(cmd, NavPointer<VelmoraChapter>(w[0]));
    case 41: return OnGetStatus(cmd, NavPointer<DaxNavStatus>(w[0]));
    case 42: return OnGetNavDownloadAsyncStatus(cmd, NavPointer<void>(w[0]));
    case 43: return OnGetPosition(cmd, NavPointer<VelmoraPosition>(w[0]));
    case 44: return OnGetDuration(cmd, NavPointer<VelmoraPosition>(w[0]));
    case 45: return OnGetBuffered(cmd, NavPointer<VelmoraBuffered>(w[0]));
    case 46: return OnGetButtonRect(cmd, NavLow(w[0]), NavPointer<DaxRect>(w[1]));
    case 47: return OnGetButtonAtPosition(cmd, NavPointer<unsigned>(w[0]), NavPointer<const VelmoraPoint>(w[1]));
    case 48: return OnGetAngleAttributes(cmd, NavLow(w[0]), NavPointer<VelmoraMediaType>(w[1]));
    case 49: return OnGetAudioAttributes(cmd, NavLow(w[0]), NavPointer<VelmoraMediaType>(w[1]));
    case 50: return OnGetSubpictureAttributes(cmd, NavLow(w[0]), NavPointer<VelmoraMediaType>(w[1]));
    case 51: return OnGetSecondaryVideoAttributes(cmd, NavLow(w[0]), NavPointer<VelmoraMediaType>(w[1]));
    case 52: return OnGetSecondaryAudioAttributes(cmd, NavLow(w[0]), NavPointer<VelmoraMediaType>(w[1]));
    case 53: return OnSaveState(cmd);
    case 54: return OnRestoreState(cmd, NavPointer<const void>(w[0]), static_cast<unsigned long>(w[1]));
    case 55:
      return OnKeyUserEvent(cmd, static_cast<VELMORA_KEYEVENT>(NavLow(w[0])), static_cast<VELMORA_KEY>(NavLow(w[1])),
                            NavSigned(w[2]));
    case 56:
      return OnKeyEvent(cmd, static_cast<VELMORA_KEYEVENT>(NavLow(w[0])),
                        static_cast<VELMORA_KEYMODIFIER>(NavLow(w[1])), NavLow(w[2]));
    case 57:
      return OnMouseEvent(cmd, static_cast<VELMORA_MOUSEEVENT>(NavLow(w[0])), NavPointer<const VelmoraPoint>(w[1]));
    case 58: return OnOpenVfs(cmd, NavPointer<IDaxVfs>(w[0]));
    case 59: return OnCloseVfs(cmd);
    case 60: return OnScanForward(cmd);
    case 61: return OnScanBackwards(cmd);
    case 62: return OnGetAudiobookSpeed(cmd, NavPointer<int>(w[0]));
    case 63: return OnSetAudiobookSpeed(cmd, NavSigned(w[0]));
    case 64: return OnAddExternalSubtitle(cmd, NavPointer<const char>(w[0]));
    case 65: return OnAcceptCMI(cmd, NavLow(w[0]));
    case 66: return OnGetSavedState(cmd, NavPointer<DaxCharArray>(w[0]));
    case 67: return OnSetTimeInterval(cmd, NavLow(w[0]));
    case 68: return OnSetEndOfPlaylist(cmd, NavLow(w[0]));
    case 69: return OnGetOperations(cmd, NavPointer<DaxOperations>(w[0]));
    // The braces give speed its own scope. Without them the later case labels would jump past its
    // initialisation, which C++ does not allow.
    case 70: {
      int32_t speed = NavSigned(w[0]);
      // Both ends are allowed: exactly kMaxSpeed and exactly -kMaxSpeed pass. One step beyond
      // either is logged and answered with kSpeedOutOfRange, and OnSetSpeed is not run.
      if (speed < -kMaxSpeed || speed > kMaxSpeed) {
        DAXLOG(s_navCommandsLog, DaxLogEx::LEVEL_ERROR, "SetSpeed (%d): speed is out of range", speed);
        return cmd->Error(kSpeedOutOfRange);
      }
      return OnSetSpeed(cmd, speed);
    }
    // Cases 71, 72 and 83 take their 64-bit value through Wide(), because NavLow on a single word
    // would lose the half that ShiftTime puts in word 1.
    case 71: return OnShiftTime(cmd, static_cast<long long>(cmd->Wide()));
    case 72: return OnSignalFrameAdvance(cmd, static_cast<long long>(cmd->Wide()));
    case 73: return OnSignalAudio(cmd, static_cast<NAV_SIGNAL>(NavLow(w[0])));
    case 74: return OnSignalAudioWatermarkMute(cmd, NavLow(w[0]));
    // The first two words are signed, with the error code in word 0, and the third is unsigned, in
    // the same order as the handler's parameters.
    case 75: return OnSignalAudioCorrelation(cmd, NavSigned(w[0]), NavSigned(w[1]), NavLow(w[2]));
    case 76: return OnSignalVideo(cmd, static_cast<NAV_SIGNAL>(NavLow(w[0])));
    case 77: return OnSignalSubpictureResend(cmd);
    case 78: return OnSignalGraphError(cmd, NavSigned(w[0]));
    // The words stand in the opposite order to the parameters: the error code is in word 0, as in
    // case 78, and the unsigned value in word 1 becomes the handler's first argument. Whoever
    // sends this id has to fill them that way round.
    case 79: return OnSignalStreamError(cmd, NavLow(w[1]), NavSigned(w[0]));
    case 80: return OnSignalBufferFull(cmd);
    case 81: return OnSignalMetadata(cmd);
    case 82: return OnSignalStreamEOS(cmd, NavLow(w[0]));
    case 83: return OnSignalDuration(cmd, static_cast<long long>(cmd->Wide()));
    case 84: return OnSignalCMIChanged(cmd, NavLow(w[0]));
    case 85: return OnSignalHeartbeat(cmd);
    case 86: return OnSignalMasterReady(cmd);
    case 87: return OnSignalStatusUpdate(cmd);
    // An id without a case is answered too, so one that is added on the sending side alone shows
    // up as DAXERR_NOT_IMPLEMENTED.
    default: return cmd->Error(DAXERR_NOT_IMPLEMENTED);
  }
}

// Operations this layer cannot perform, and those the navigator always
// supplies (no path of the plug-in reaches the latter's default).
NavCmd* DaxNavCommands::OnThreadExit(NavCmd* cmd) { return cmd; }
// Reports success without doing anything and ignores its argument, so a flush that ends here does
// not look like a failure to whoever reads the result.
NavCmd* DaxNavCommands::OnFlush(NavCmd* cmd, uint32_t) { return cmd->Error(DAX_OK); }
// The handlers from here to OnSignalStreamError leave their arguments unnamed and unread. An
// address that came in the words is therefore not followed, and a result structure of the caller
// keeps its old contents.
NavCmd* DaxNavCommands::OnShiftTime(NavCmd* cmd, long long) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnPlay(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnStop(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnNextTrack(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnPrevTrack(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSeek(NavCmd* cmd, const VelmoraPosition*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSeekTitle(NavCmd* cmd, const DaxSeekTitle*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnShowMenu(NavCmd* cmd, VELMORA_MENU) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnResumeTitle(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnReturnFromSubMenu(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnPrevChapter(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnNextChapter(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnReplayChapter(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnStepForward(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnStepBackwards(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetRepeatChapter(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetRepeatTitle(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetScanTime(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetRepeat(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetShuffle(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetAngle(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetAudio(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetSubpicture(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetSubpictureStyle(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetSecondaryVideo(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetSecondaryAudio(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSelectButton(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSelectActivateButton(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSelectAtPosition(NavCmd* cmd, const VelmoraPoint*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnSelectRelativeButton(NavCmd* cmd, DAXBUTTONDIR) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnActivateButton(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnActivateAtPosition(NavCmd* cmd, const VelmoraPoint*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnNotifyOpenGapless(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnFinishGapless(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnRevertGapless(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnAcceptParentalLevel(NavCmd* cmd, unsigned) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetMediaInfo(NavCmd* cmd, VelmoraMediaInfo*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetTitleInfo(NavCmd* cmd, VelmoraTitle*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetTitleFlags(NavCmd* cmd, VelmoraTitle*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetChapterInfo(NavCmd* cmd, VelmoraChapter*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetStatus(NavCmd* cmd, DaxNavStatus*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetNavDownloadAsyncStatus(NavCmd* cmd, void*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetPosition(NavCmd* cmd, VelmoraPosition*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetDuration(NavCmd* cmd, VelmoraPosition*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetBuffered(NavCmd* cmd, VelmoraBuffered*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetButtonRect(NavCmd* cmd, unsigned, DaxRect*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetButtonAtPosition(NavCmd* cmd, unsigned*, const VelmoraPoint*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnGetAngleAttributes(NavCmd* cmd, unsigned, VelmoraMediaType*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnGetAudioAttributes(NavCmd* cmd, unsigned, VelmoraMediaType*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnGetSubpictureAttributes(NavCmd* cmd, unsigned, VelmoraMediaType*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnGetSecondaryVideoAttributes(NavCmd* cmd, unsigned, VelmoraMediaType*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnGetSecondaryAudioAttributes(NavCmd* cmd, unsigned, VelmoraMediaType*) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnSaveState(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnRestoreState(NavCmd* cmd, const void*, unsigned long) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}
NavCmd* DaxNavCommands::OnOpenVfs(NavCmd* cmd, IDaxVfs*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnCloseVfs(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnScanForward(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnScanBackwards(NavCmd* cmd) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnGetAudiobookSpeed(NavCmd* cmd, int*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSetAudiobookSpeed(NavCmd* cmd, int) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnAddExternalSubtitle(NavCmd* cmd, const char*) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
// From ProcessCommand it receives just the speeds that passed the check in case 70; the others
// were answered there with a different error.
NavCmd* DaxNavCommands::OnSetSpeed(NavCmd* cmd, int) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSignalFrameAdvance(NavCmd* cmd, long long) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSignalAudio(NavCmd* cmd, NAV_SIGNAL) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSignalVideo(NavCmd* cmd, NAV_SIGNAL) { return cmd->Error(DAXERR_NOT_IMPLEMENTED); }
NavCmd* DaxNavCommands::OnSignalStreamError(NavCmd* cmd, unsigned, VelmoraError) {
  return cmd->Error(DAXERR_NOT_IMPLEMENTED);
}

// Signals the layer takes note of and nothing more.
NavCmd* DaxNavCommands::OnSignalAudioCorrelation(NavCmd* cmd, VelmoraError, int, unsigned) {
  // Answers DAX_OK where the signals above are refused, so a sender that looks at the result sees
  // no failure although the values were dropped.
  return cmd->Error(DAX_OK);
}
NavCmd* DaxNavCommands::OnSignalSubpictureResend(NavCmd* cmd) { return cmd->Error(DAX_OK); }
NavCmd* DaxNavCommands::OnSignalBufferFull(NavCmd* cmd) { return cmd->Error(DAX_OK); }
NavCmd* DaxNavCommands::OnSignalStreamEOS(NavCmd* cmd, unsigned) { return cmd->Error(DAX_OK); }
NavCmd* DaxNavCommands::OnSignalDuration(NavCmd* cmd, long long) { return cmd->Error(DAX_OK); }
NavCmd* DaxNavCommands::OnSignalStatusUpdate(NavCmd* cmd) { return cmd->Error(DAX_OK); }
NavCmd* DaxNavCommands::OnSignalPause(NavCmd* cmd) { return cmd->Error(DAX_OK); }

// Hands the value to the media source if there is one. Without a source the value is dropped and
// the command still succeeds, so DAX_OK does not tell the caller that anything received it.
NavCmd* DaxNavCommands::OnAcceptCMI(NavCmd* cmd, unsigned value) {
  // Declaring the pointer in the condition means MediaSource() is asked once, and the pointer that
  // was tested is the one that is used.
  if (IDaxNavMediaSource* source = MediaSource()) source->AcceptCMI(value);
  return cmd->Error(DAX_OK);
}

// Passes on the bare notice, as this command carries no values to unpack. With no source the
// signal ends here.
NavCmd* DaxNavCommands::OnSignalMetadata(NavCmd* cmd) {
  if (IDaxNavMediaSource* source = MediaSource()) source->MetadataChanged();
  return cmd->Error(DAX_OK);
}

// Follows the rule of OnAcceptCMI: a missing source is not an error, so a signal that comes while
// there is none is still answered with DAX_OK.
NavCmd* DaxNavCommands::OnSignalMasterReady(NavCmd* cmd) {
  if (IDaxNavMediaSource* source = MediaSource()) source->MasterReady();
  return cmd->Error(DAX_OK);
}

// Turns the signal into an event: a value of 1 is posted under the code VELMORA_EC_CMI with 1 in
// param[0]. OnAcceptCMI gives its value to the media source, while this one goes to the event
// sink.
NavCmd* DaxNavCommands::OnSignalCMIChanged(NavCmd* cmd, unsigned value) {
  // Cleared first, so the fields that are not set below reach the sink as zero and not as leftover
  // stack contents.
  DaxEvent event = {};
  event.code = VELMORA_EC_CMI;
  event.param[0] = value;
  // The event lives on this stack frame, so a sink may use the address only until post returns and
  // must copy what it needs later. Without a sink the event is lost and the signal still counts as
  // handled.
  if (IDaxEventSink* sink = EventSink()) sink->post(&event);
  return cmd->Error(DAX_OK);
}

// Rewrites the record in place of answering it, and ProcessCommand returns it in its new form with
// the error in word 0. The cast to uint32_t keeps a negative code within the low half: -5 is
// stored as 0xFFFFFFFB, which NavSigned would read back as -5.
NavCmd* DaxNavCommands::OnSignalGraphError(NavCmd* cmd, VelmoraError error) {
  // The thread's body receives a Stop that carries the error.
  return cmd->Assign(NAVCMD_STOP, static_cast<uint32_t>(error), 0, 0);
}
