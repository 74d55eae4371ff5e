// The iAP navigator's command handlers: what each public command and engine
// signal does to the track, the device behind it and the navigator's state.
// Commands that change the device start a track operation with a response
// and finish at once; the device's answer comes through the response (a
// failure becomes an operation-error event). Commands that change the
// thread's state are passed on to the state machine. Navigator thread only.

#include <stdint.h>

#include "DaxIAPPlayStatus.h"
#include "DaxLogEx.h"
#include "DaxNavIAP.h"

namespace {
const DaxLogEx::Description kNavIAPExecuteLogDescription = {"Velmora/iAP/nav", "DaxNavIAPExecute", 0};
const DaxLogEx::Logger s_navIAPExecuteLog(kNavIAPExecuteLogDescription);

// Response ids of the device operations (the third word of the
// operation-error event).
const uint32_t kNavIAPResponseSeek = 1;  // also scans and the audiobook speed
const uint32_t kNavIAPResponseSeekTitle = 2;
const uint32_t kNavIAPResponseNext = 18;
const uint32_t kNavIAPResponsePrevious = 19;
const uint32_t kNavIAPResponseOtherKey = 38;

const int64_t kNavIAPUnitsPerMs = DAX_TIME_UNITS_PER_MS;
const uint32_t kNavIAPKindPress = VELMORA_KEYEVENT_PRESS;
// The one stream error that leaves playback running: OnSignalStreamError turns it into a local
// warning, while other codes go on to the state machine.
const VelmoraError kNavIAPWarningMissingStream = 20;

// Keys the device has an event for, with their response ids; 1281 (the
// remote volume) only as a mute.
struct NavIAPKeyId {
  uint32_t key;
  uint32_t id;
};
// Searched from the front by NavIAPKeyResponseId. Keys 7 and 8 map to 18 and 19, the ids the next
// and previous commands use, so an operation-error event has the same id whether a key or a
// command started the operation.
const NavIAPKeyId kNavIAPKeyIds[] = {
    {1, 12},    {3, 14},    {4, 15},    {6, 17},    {7, 18},    {8, 19},    {1025, 26},
    {1026, 27}, {1281, 28}, {1282, 29}, {1283, 30}, {1363, 31}, {1409, 33}, {1410, 34},
};
// Keys an Apple device has no event for (ranges, both ends included).
struct NavIAPKeyRange {
  uint32_t first;
  uint32_t last;
};
// A key in neither table is still sent to the device: 1411 is refused here, but 1412 goes out with
// the catch-all id 38. A key that must not reach the device therefore has to be listed here;
// leaving it out of the id table is not enough.
const NavIAPKeyRange kNavIAPRefusedKeys[] = {
    {0, 0},     {2, 2},       {5, 5},       {9, 16},      {257, 265},   {512, 521},
    {768, 771}, {1364, 1364}, {1411, 1411}, {1536, 1537},
};

bool NavIAPKeyRefused(uint32_t key) {
  for (const NavIAPKeyRange& range : kNavIAPRefusedKeys)
    if (key >= range.first && key <= range.last) return true;
  return false;
}

// Never fails: a key without an entry gets 38. Callers must have ruled out the refused keys
// before, since this lookup does not tell them apart.
uint32_t NavIAPKeyResponseId(uint32_t key) {
  for (const NavIAPKeyId& entry : kNavIAPKeyIds)
    if (entry.key == key) return entry.id;
  return kNavIAPResponseOtherKey;
}

// Text for the debug log only; no decision depends on it.
const char* NavIAPSignalName(NAV_SIGNAL signal) {
  switch (signal) {
    case NAV_SIGNAL_READY: return "READY";
    case NAV_SIGNAL_DEVICE_DETACHED: return "DEVICE_DETACHED";
    case NAV_SIGNAL_UNDERFLOW: return "UNDERFLOW";
    case NAV_SIGNAL_BUFFERFULL_STARVING: return "BUFFERFULL_STARVING";
    case NAV_SIGNAL_CUE_TIMER: return "CUE_TIMER";
    case NAV_SIGNAL_KEYFRAME_REQUIRED: return "KEYFRAME_REQUIRED";
    default: return "unknown";
  }
}
}  // namespace

// Writes the caller's reference only on success, so on an error it stays as the caller left it and
// must not be passed to the track. Without a factory the answer is DAXERR_NOT_AVAILABLE.
VelmoraError DaxNavIAP::NewResponse(DaxSharedRef<DaxIAPResponse>* out, uint32_t id, uint32_t value) {
  DaxSharedRef<DaxNavResponse> response;
  VelmoraError err = m_factory ? m_factory->CreateResponse(&response, id, value) : DAXERR_NOT_AVAILABLE;
  if (err) return err;
  *out = DaxSharedRef<DaxIAPResponse>(response);
  return DAX_OK;
}

// Finishes the command with the result of making the response, not with the outcome on the device.
// A 0 here means that the operation was handed to the track; when no response could be made, the
// track is not called at all.
NavCmd* DaxNavIAP::TrackOperation(NavCmd* cmd, uint32_t id,
                                   void (IDaxVfsIAPTrack::*operation)(const DaxSharedRef<DaxIAPResponse>&)) {
  DaxSharedRef<DaxIAPResponse> response;
  VelmoraError err = NewResponse(&response, id, 0);
  if (!err) (m_track->*operation)(response);
  return cmd->Error(err);
}

// Asks the track for permission first and returns its refusal as the command's error. Only then
// does it share the chapter command's path, which makes no such check itself.
NavCmd* DaxNavIAP::OnNextTrack(NavCmd* cmd) {
  VelmoraError refused = m_track->CanNextTrack();
  if (refused) return cmd->Error(refused);
  return OnNextChapter(cmd);
}

NavCmd* DaxNavIAP::OnPrevTrack(NavCmd* cmd) {
  VelmoraError refused = m_track->CanPreviousTrack();
  if (refused) return cmd->Error(refused);
  return OnPrevChapter(cmd);
}

// A track has a single chapter, so the next chapter is the device's next track.
NavCmd* DaxNavIAP::OnNextChapter(NavCmd* cmd) { return TrackOperation(cmd, kNavIAPResponseNext, &IDaxVfsIAPTrack::NextTrack); }

NavCmd* DaxNavIAP::OnPrevChapter(NavCmd* cmd) { return TrackOperation(cmd, kNavIAPResponsePrevious, &IDaxVfsIAPTrack::PreviousTrack); }

// Converts to milliseconds first and clamps afterwards, so each format obeys the same bounds. With
// a known duration of 180000 ms, a position of 200000 ms becomes 180000 and -5 becomes 0. With an
// unknown duration, 5000000000 ms is cut only by the 32-bit limit, to 4294967295. The output is
// written only on success.
VelmoraError DaxNavIAP::SeekMs(const VelmoraPosition* position, uint32_t* ms) {
  if (!position) return DAXERR_INVALID_ARG;
  // Only a known duration bounds a seek: metadata may report 0 (kept as
  // 0) or nothing (unknown), and neither says where the track ends.
  bool known = m_duration > 0 && m_duration != kUnknownDuration;
  int64_t duration_ms = known ? m_duration / kNavIAPUnitsPerMs : 0;
  int64_t value = 0;
  switch (position->format) {
    case VELMORA_POSITION_TIME: value = position->value / kNavIAPUnitsPerMs; break;
    case VELMORA_POSITION_MS: value = position->value; break;
    case VELMORA_POSITION_START: value = 0; break;
    case VELMORA_POSITION_END:
      // Tests for the unknown marker rather than for a known duration: a reported duration of 0
      // passes, and the seek to the end then goes to 0.
      if (m_duration == kUnknownDuration) {
        DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->OnSeek: the end of a track of unknown duration",
               this);
        return DAXERR_INVALID_ARG;
      }
      value = duration_ms;
      break;
    default:
      DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->OnSeek: unknown position format %u", this,
             position->format);
      return DAXERR_INVALID_ARG;
  }
  // Must come before the cast to unsigned below, where a negative value would turn into a far
  // position.
  if (value < 0) value = 0;
  if (known && value > duration_ms) value = duration_ms;
  // The device takes 32-bit milliseconds: a farther position is its last.
  if (value > static_cast<int64_t>(UINT32_MAX)) value = UINT32_MAX;
  *ms = static_cast<uint32_t>(value);
  return DAX_OK;
}

// The caller passes milliseconds already clamped by SeekMs; nothing is checked here. The seek is
// sent only if its response could be made.
NavCmd* DaxNavIAP::SendSeek(NavCmd* cmd, uint32_t ms) {
  DaxSharedRef<DaxIAPResponse> response;
  VelmoraError err = NewResponse(&response, kNavIAPResponseSeek, 0);
  if (!err) m_track->Seek(ms, response);
  return cmd->Error(err);
}

NavCmd* DaxNavIAP::OnSeek(NavCmd* cmd, const VelmoraPosition* position) {
  uint32_t ms = 0;
  VelmoraError err = SeekMs(position, &ms);
  if (err) return cmd->Error(err);
  return SendSeek(cmd, ms);
}

// Jumps either to a chapter of the track or to an item of the device's now-playing queue, and the
// request must name exactly one of them.
NavCmd* DaxNavIAP::OnSeekTitle(NavCmd* cmd, const DaxSeekTitle* title) {
  if (!title) return cmd->Error(DAXERR_INVALID_ARG);
  // The two tests are equal when both numbers are zero or both are set, and either case is
  // refused. Title 3 with chapter 0 passes, as does title 0 with chapter 2.
  if ((title->title != 0) == (title->chapter != 0) || title->reserved != 0)
    return cmd->Error(DAXERR_NOT_IMPLEMENTED);
  DaxSharedRef<DaxIAPResponse> response;
  VelmoraError err = NewResponse(&response, kNavIAPResponseSeekTitle, 0);
  if (err) return cmd->Error(err);
  // Titles count from 1 and queue indexes from 0, so title 3 plays index 2. The check above
  // guarantees a non-zero title in the second branch, so the subtraction cannot wrap. The chapter
  // number is passed on unchanged.
  if (title->chapter)
    m_track->SeekChapter(title->chapter, response);
  else
    m_track->PlayNowPlayingIndex(title->title - 1, response);
  return cmd->Error(DAX_OK);
}

// The selection and the status update come as a pair of member functions, so that angle, audio and
// subpicture share one range check. On an index out of range neither is called and the status
// stays as it was.
NavCmd* DaxNavIAP::SelectStream(NavCmd* cmd, const char* handler, unsigned index, const DaxNavStreamState& streams,
                                 void (DaxNavBase::*select)(uint32_t),
                                 void (DaxNavBase::*update)(uint32_t, uint32_t, uint32_t)) {
  DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s(%u)", this, handler, index);
  uint32_t count = streams.count;
  // The comparison is signed: with one stream, 0 and 1 pass and 2 is refused, while 0xFFFFFFFF
  // counts as -1 and passes too.
  if (static_cast<int32_t>(index) > static_cast<int32_t>(count)) return cmd->Error(DAXERR_INVALID_ARG);
  (this->*select)(index);
  (this->*update)(index, count, 0);
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavIAP::OnSetAngle(NavCmd* cmd, unsigned index) {
  return SelectStream(cmd, "OnSetAngle", index, m_status.angle, &DaxNavIAP::SelectAngle, &DaxNavIAP::UpdateAngle);
}

NavCmd* DaxNavIAP::OnSetAudio(NavCmd* cmd, unsigned index) {
  return SelectStream(cmd, "OnSetAudio", index, m_status.audio, &DaxNavIAP::SelectAudio, &DaxNavIAP::UpdateAudio);
}

NavCmd* DaxNavIAP::OnSetSubpicture(NavCmd* cmd, unsigned index) {
  return SelectStream(cmd, "OnSetSubpicture", index, m_status.subpicture, &DaxNavIAP::SelectSubpicture,
                      &DaxNavIAP::UpdateSubpicture);
}

NavCmd* DaxNavIAP::OnNotifyOpenGapless(NavCmd* cmd) {
  DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnNotifyOpenGapless()", this);
  // A lead left from an earlier gapless change must not carry over into the new one.
  m_gapless_lead = 0;
  return cmd->Error(DAX_OK);
}

// Sets the lead only once this item has reached its end of stream; before that the command still
// succeeds but leaves the lead unchanged.
NavCmd* DaxNavIAP::OnFinishGapless(NavCmd* cmd) {
  DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_INFO, "[0x%p]->OnFinishGapless()", this);
  // The next item's presentation takes over the last second of this one.
  if (m_end_of_stream) m_gapless_lead = 1000 * kNavIAPUnitsPerMs;
  return cmd->Error(DAX_OK);
}

// Undoes OnFinishGapless by dropping the lead. The output is reverted only if there is one and the
// status is in domain 5; otherwise the command succeeds without touching it.
NavCmd* DaxNavIAP::OnRevertGapless(NavCmd* cmd) {
  DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_INFO, "[0x%p]->OnRevertGapless()", this);
  m_gapless_lead = 0;
  if (m_output && m_status.domain == 5) m_output->Revert();
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavIAP::OnGetTitleInfo(NavCmd* cmd, VelmoraTitle* title) {
  if (!title) return cmd->Error(DAXERR_INVALID_ARG);
  // Title 0 asks for the current title. If the status has none either, the request stays 0 and is
  // refused below.
  uint32_t requested = title->title ? title->title : m_status.title;
  // A track is one title of one chapter, of unknown length.
  if (requested == 0 || requested > 1) return cmd->Error(DAXERR_INVALID_ARG);
  *title = VelmoraTitle{};
  title->title = 1;
  title->chapters = 1;
  title->duration = kUnknownDuration;
  return cmd->Error(DAX_OK);
}

// The format in the caller's structure is an input: it selects the unit of the answer. An
// unsupported format is refused before anything is written.
NavCmd* DaxNavIAP::AnswerTime(NavCmd* cmd, DaxTime time, VelmoraPosition* position) {
  if (!position) return cmd->Error(DAXERR_INVALID_ARG);
  switch (position->format) {
    case VELMORA_POSITION_DEFAULT:
      // Tells the caller which unit the value has, since the default format names none.
      position->format = VELMORA_POSITION_TIME;
      /* fall through */
    case VELMORA_POSITION_TIME:
      position->value = time;
      break;
    case VELMORA_POSITION_MS:
      // Integer division drops the fraction of a millisecond.
      position->value = time / kNavIAPUnitsPerMs;
      break;
    default:
      return cmd->Error(DAXERR_INVALID_ARG);
  }
  return cmd->Error(DAX_OK);
}

// Answers from the navigator's own status without asking the device, so the position is as recent
// as the last status update.
NavCmd* DaxNavIAP::OnGetPosition(NavCmd* cmd, VelmoraPosition* position) {
  return AnswerTime(cmd, m_status.position, position);
}

NavCmd* DaxNavIAP::OnGetDuration(NavCmd* cmd, VelmoraPosition* duration) {
  return AnswerTime(cmd, m_duration, duration);
}

// Succeeds with a zeroed structure: no buffered range is reported for a device track.
NavCmd* DaxNavIAP::OnGetBuffered(NavCmd* cmd, VelmoraBuffered* buffered) {
  if (!buffered) return cmd->Error(DAXERR_INVALID_ARG);
  *buffered = VelmoraBuffered{};
  return cmd->Error(DAX_OK);
}

// The index is only checked against the count; it does not choose between media, so each valid
// index gets the same type. A stream that is counted but has no media type yet is refused like a
// bad index.
NavCmd* DaxNavIAP::AnswerAttributes(NavCmd* cmd, unsigned index, uint32_t count, const DaxMedia* media,
                                    VelmoraMediaType* type) {
  if (!type || index == 0 || index > count || !media) return cmd->Error(DAXERR_INVALID_ARG);
  MediaTypeCopy(type, media->GetMediaType());
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavIAP::OnGetAngleAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type) {
  return AnswerAttributes(cmd, index, m_status.angle.count, m_video_type, type);
}

NavCmd* DaxNavIAP::OnGetAudioAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type) {
  return AnswerAttributes(cmd, index, m_status.audio.count, m_audio_type, type);
}

NavCmd* DaxNavIAP::OnGetSubpictureAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type) {
  return AnswerAttributes(cmd, index, m_status.subpicture.count, m_subpicture_type, type);
}

NavCmd* DaxNavIAP::OnKeyUserEvent(NavCmd* cmd, VELMORA_KEYEVENT kind, VELMORA_KEY key, int value) {
  return OnKeyUserEventImpl(cmd, kind, key, value, false);
}

// The order of the checks matters. Play and pause keys of a stopped or paused track-by-track
// navigator are taken first and never reach the device; then unsupported keys and volumes are
// refused; only what is left gets a response and goes to the track.
NavCmd* DaxNavIAP::OnKeyUserEventImpl(NavCmd* cmd, uint32_t kind, uint32_t key, int32_t value,
                                      bool track_by_track) {
  // Only a sent command carries the sending navigator's reference.
  if (cmd->self_deleting || !cmd->refs[1]) {
    DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnKeyUserEvent: Invalid command instance provided: %e",
           this, DAXERR_NOT_APPLICABLE);
    return cmd->Error(DAXERR_NOT_APPLICABLE);
  }
  if (track_by_track && (m_state == kStopped || m_state == kPaused) &&
      (key == VELMORA_KEY_PLAY || key == VELMORA_KEY_PAUSE || key == VELMORA_KEY_PLAYPAUSE)) {
    // Stopped or paused, the keys only set the speed the state machine
    // plays with.
    if (kind != kNavIAPKindPress) return cmd->Error(DAX_OK);
    // Play and play/pause both give 1000, because nothing is playing in these two states and a
    // toggle can only mean start. Pause gives 0.
    m_device_speed = key == VELMORA_KEY_PAUSE ? 0 : 1000;
    // Returned unfinished, so that the state machine sees the command and acts on the new speed.
    return cmd;
  }
  if (NavIAPKeyRefused(key)) {
    DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->OnKeyUserEvent: unsupported key %d pressed", this,
           static_cast<int>(key));
    return cmd->Error(DAXERR_INVALID_ARG);
  }
  if (key == VELMORA_KEY_REMOTE_VOLUME && value != 0) {
    DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnKeyUserEvent: VELMORA_KEY_REMOTE_VOLUME - for iAP only mute allowed: volume = %d <- should be 0!",
           this, value);
    return cmd->Error(DAXERR_INVALID_ARG);
  }
  // Unlike NewResponse, this response also carries the kind, key and value of the event.
  DaxSharedRef<DaxNavResponse> response;
  VelmoraError err = m_factory ? m_factory->CreateKeyEventResponse(&response, NavIAPKeyResponseId(key), kind, key,
                                                                   value)
                               : DAXERR_NOT_AVAILABLE;
  if (err) return cmd->Error(err);
  m_track->KeyUserEvent(kind, key, value, DaxSharedRef<DaxIAPResponse>(response));
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavIAP::OnScanForward(NavCmd* cmd) { return TrackOperation(cmd, kNavIAPResponseSeek, &IDaxVfsIAPTrack::ScanForward); }

NavCmd* DaxNavIAP::OnScanBackwards(NavCmd* cmd) { return TrackOperation(cmd, kNavIAPResponseSeek, &IDaxVfsIAPTrack::ScanBackwards); }

// The track answers at once, so no response is needed and its code becomes the command's result.
NavCmd* DaxNavIAP::OnGetAudiobookSpeed(NavCmd* cmd, int* speed) {
  if (!speed) return cmd->Error(DAXERR_INVALID_ARG);
  return cmd->Error(m_track->GetAudiobookSpeed(speed));
}

NavCmd* DaxNavIAP::OnSetAudiobookSpeed(NavCmd* cmd, int speed) {
  DaxSharedRef<DaxIAPResponse> response;
  VelmoraError err = NewResponse(&response, kNavIAPResponseSeek, 0);
  if (!err) m_track->SetAudiobookSpeed(speed, response);
  return cmd->Error(err);
}

// An underflow counts only between the ready signal and the end of the stream. Before the first,
// the output has not filled yet; after the second, running dry is expected. Outside that span it
// is ignored, and the command succeeds.
NavCmd* DaxNavIAP::OnSignalAudio(NavCmd* cmd, NAV_SIGNAL signal) {
  DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnSignalAudio(%s)", this, NavIAPSignalName(signal));
  if (signal == NAV_SIGNAL_READY) {
    m_audio_ready = 1;
    ThreadUpdateCue();
  } else if (signal == NAV_SIGNAL_UNDERFLOW && m_audio_ready && !m_end_of_stream) {
    ThreadHandleUnderflow();
  }
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavIAP::OnSignalVideo(NavCmd* cmd, NAV_SIGNAL signal) {
  DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnSignalVideo(%s)", this, NavIAPSignalName(signal));
  // A detached video device counts as ready, because waiting for its picture would hold up the
  // audio.
  if (signal == NAV_SIGNAL_READY || signal == NAV_SIGNAL_DEVICE_DETACHED) {
    m_video_ready = 1;
    ThreadUpdateCue();
  } else if (signal == NAV_SIGNAL_UNDERFLOW && m_video_ready && !m_end_of_stream) {
    ThreadHandleUnderflow();
  }
  return cmd->Error(DAX_OK);
}

NavCmd* DaxNavIAP::OnSignalStreamError(NavCmd* cmd, unsigned stream, VelmoraError error) {
  // The command returned unfinished below is what passes the error to the state machine.
  DAXLOG(s_navIAPExecuteLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnSignalStreamError(%x) -> %e", this, stream, error);
  // Any error but a missing stream stops playback (the state machine).
  if (error != kNavIAPWarningMissingStream) return cmd;
  // The output plays without that stream: it no longer holds the cue.
  if (stream & 0x100u) {
    // The stream number is read as bits, 0x100 for audio and 0x200 for video. Stream 0x201, the
    // artwork still, marks only video as ready; a number with both bits set marks both.
    m_audio_ready = 1;
    ThreadUpdateCue();
  }
  if (stream & 0x200u) {
    m_video_ready = 1;
    ThreadUpdateCue();
  }
  UpdateWarningLocal(kNavIAPWarningMissingStream);
  return cmd->Error(DAX_OK);
}

// Track by track.

NavCmd* DaxNavIAPTrackByTrack::OnSeek(NavCmd* cmd, const VelmoraPosition* position) {
  uint32_t ms = 0;
  // Checked and clamped before the state is looked at, so a bad position fails at once and leaves
  // an earlier pending seek in place.
  VelmoraError err = SeekMs(position, &ms);
  if (err) return cmd->Error(err);
  if (m_state == kStopped || m_state == kPaused) {
    // The device seeks with the next play status of the playback the
    // state machine starts (or holds).
    m_pending_seek = ms;
    return cmd;
  }
  // While the device is playing there is no start to wait for, so the seek goes out directly, as
  // in the now-playing variant.
  return SendSeek(cmd, ms);
}

// Differs from the base handler only in the last argument, which lets play and pause keys set the
// device speed while stopped or paused.
NavCmd* DaxNavIAPTrackByTrack::OnKeyUserEvent(NavCmd* cmd, VELMORA_KEYEVENT kind, VELMORA_KEY key, int value) {
  return OnKeyUserEventImpl(cmd, kind, key, value, true);
}
