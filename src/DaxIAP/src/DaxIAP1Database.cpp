// The engine's database and playback commands: each builds one iAP1
// command, makes the answer handler that completes the caller and hands
// both to AsyncIAP1Command; PrepareUIDList and GetPBTrackInfo wait for
// their answers through a response factory.

#include <new>
#include <string.h>

#include "DaxIAP1.h"
#include "DaxIAP1Responses.h"
#include "DaxOptionNames.h"

namespace {

const DaxLogEx::Description kIAP1DatabaseLogDescription = {"Velmora/iAP/iAP1/protocol", "DaxIAP1", 0};
const DaxLogEx::Logger s_iap1_database_log(kIAP1DatabaseLogDescription);

// Lingo number of the two SetiPodStateInfo requests, SetTrackPosition and SetChapter, which go
// through this lingo and not through kIAP1LingoExtended.
constexpr uint32_t kIAP1DatabaseDisplayRemote = 0x03;
// Each lingo has its own acknowledgement command, so the value to expect must match the lingo the
// request goes out on. Requests that are merely acknowledged expect this value; in the extended
// lingo, requests that bring data back expect their own command plus one, such as 0x0018 answered
// by 0x0019.
constexpr int32_t kIAP1DatabaseExtendedAck = 0x0001;
constexpr int32_t kIAP1DatabaseGeneralAck = 0x02;
constexpr int32_t kIAP1DatabaseDisplayRemoteAck = 0x00;
// Positive result for a play or pause request that was deliberately not sent. It differs from
// DAX_OK, so a caller that tests only for nonzero will take it for a failure.
constexpr VelmoraError kIAP1DatabaseNothingDone = 1;
// Result by which a PrepareUIDListResponse tells the waiting loop that the section was accepted
// and the next one is due. It is consumed inside PrepareUIDList, which returns it to the caller in
// no case.
constexpr VelmoraError kIAP1DatabaseAnotherSection = 39;
/// Bytes of a PrepareUIDList section before its UIDs.
constexpr uint32_t kIAP1DatabaseSectionHeader = 4;
// The 4 header bytes plus one 8-byte UID. At this size PrepareUIDList still gets (12 - 4) / 8 = 1
// UID into a section.
constexpr uint32_t kIAP1DatabaseSmallestUidPayload = 12;

// The completion reference is optional: with an empty one the result is dropped, so the commands
// need no test of their own before they report.
void IAP1DatabaseComplete(const DaxSharedRef<DaxIAPResponse>& done, VelmoraError result) {
  if (done.get()) done->OperationResult(result);
}

}  // namespace

// Turns the caller's flags into the track information mask of the device. Bit 0 is set whatever
// the flags are, flags 0 to 14 move up by one, and flags 15 to 18 go to bits 17, 19, 20 and 25,
// because the device's bits are not contiguous there. Flags above 18 are ignored. Example: 0x8001
// gives 1 | 0x2 | 0x20000 = 0x20003.
uint32_t DaxIAP1::TrackInfoMask(uint32_t flags) {
  uint32_t mask = 1u | ((flags & 0x7FFFu) << 1);
  if (flags & (1u << 15)) mask |= 1u << 17;
  if (flags & (1u << 16)) mask |= 1u << 19;
  if (flags & (1u << 17)) mask |= 1u << 20;
  if (flags & (1u << 18)) mask |= 1u << 25;
  return mask;
}

// Decides between the mask-based track information commands and the older ones. Either the option
// bit or a version above 0x010C is enough; a device at exactly 0x010C needs the option bit.
bool DaxIAP1::TrackInfoCapable() const {
  return (m_lingo_options[kIAP1LingoExtended] & 0x2) || m_lingo_versions[kIAP1LingoExtended] > 0x010C;
}

// Guard for the start of a command. When it returns true it has already completed the caller with
// DAXERR_NOT_AVAILABLE, so the command must return at once and must not complete done a second
// time.
bool DaxIAP1::MediaEngineOff(const char* operation, const DaxSharedRef<DaxIAPResponse>& done) {
  if (!m_media_engine_disabled) return false;
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->%s: media engine disabled", static_cast<void*>(this),
         operation);
  IAP1DatabaseComplete(done, DAXERR_NOT_AVAILABLE);
  return true;
}

// Common tail of most commands. It completes done itself when the response could not be allocated
// or the send failed; after a successful send the completion is left to the response. A command
// that has called it must therefore not touch done again.
void DaxIAP1::SendWithResponse(const char* operation, const char* class_name, DaxIAP1Response* response,
                               uint32_t lingo, uint32_t command, int32_t expected, uint32_t queue, int32_t timeout_ms,
                               const uint8_t* payload, uint32_t length, const DaxSharedRef<DaxIAPResponse>& done,
                               int32_t transaction_id) {
  // Callers allocate with a non-throwing new directly in the argument list and do not test the
  // result, so a null response here means out of memory. class_name is there for this log line.
  if (!response) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error creating %s: %e", static_cast<void*>(this),
           operation, class_name, DAXERR_OUT_OF_MEMORY);
    IAP1DatabaseComplete(done, DAXERR_OUT_OF_MEMORY);
    return;
  }
  // This reference keeps the response alive across the send and the logging after it, whatever
  // AsyncIAP1Command does with its own. It is given back on both paths, and the response must not
  // be used after that.
  response->AddRef();
  VelmoraError err =
      AsyncIAP1Command(response, lingo, command, expected, queue, timeout_ms, payload, length, transaction_id);
  if (err) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error sending command: %e",
           static_cast<void*>(this), operation, err);
    IAP1DatabaseComplete(done, err);
  } else {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->%s: async completion instance: 0x%p",
           static_cast<void*>(this), operation, static_cast<void*>(response));
  }
  response->Release();
}

// --- Database selection and listing

void DaxIAP1::ResetDBSelection(const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->ResetDBSelection()", static_cast<void*>(this));
  if (MediaEngineOff("ResetDBSelection", done)) return;
  SendWithResponse("ResetDBSelection", "ResetDBSelectionResponse", new (std::nothrow) ResetDBSelectionResponse(done),
                   kIAP1LingoExtended, 0x0016, kIAP1DatabaseExtendedAck, 0, -1, nullptr, 0, done);
}

void DaxIAP1::ResetDBSelectionHierarchy(uint8_t hierarchy, uint32_t path_length, uint32_t last_index,
                                        const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->ResetDBSelectionHierarchy(%d)",
         static_cast<void*>(this), hierarchy);
  if (MediaEngineOff("ResetDBSelectionHierarchy", done)) return;
  // Only the hierarchy byte goes to the device. The path length and last index are handed to the
  // response, together with this engine, for use when the answer arrives.
  SendWithResponse("ResetDBSelectionHierarchy", "ResetDBSelectionHierarchyResponse",
                   new (std::nothrow) ResetDBSelectionHierarchyResponse(done, this, path_length, last_index),
                   kIAP1LingoExtended, 0x003B, kIAP1DatabaseExtendedAck, 0, -1, &hierarchy, 1, done);
}

void DaxIAP1::SelectDBRecord(uint8_t category, uint32_t path_length, uint64_t index,
                             const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SelectDBRecord(%d, %zu)", static_cast<void*>(this),
         category, static_cast<size_t>(index));
  if (MediaEngineOff("SelectDBRecord", done)) return;
  // The index is 64 bits wide for the caller but has only four bytes on the wire. A larger value
  // is refused, since cutting it down would select a different record: 0x100000005 would become
  // record 5.
  if (index > 0xFFFFFFFFull) {
    IAP1DatabaseComplete(done, DAXERR_INVALID_ARG);
    return;
  }
  // Category in byte 0, then the index with its high byte first: index 300 is 0x12C and is sent as
  // 00 00 01 2C.
  uint8_t body[5] = {category};
  IAP1WriteBE(body + 1, index, 4);
  SendWithResponse("SelectDBRecord", "SelectDBRecordResponse",
                   new (std::nothrow) SelectDBRecordResponse(done, this, category, path_length), kIAP1LingoExtended,
                   0x0017, kIAP1DatabaseExtendedAck, 0, -1, body, sizeof body, done);
}

// The count is delivered through the response, so the pointer must stay valid until done is
// completed. The product id goes along to the response and is not part of the request, whose
// payload is the category byte alone.
void DaxIAP1::GetNumberDBRecords(uint8_t category, uint32_t* count, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetNumberCategorizedDBRecords(%d)",
         static_cast<void*>(this), category);
  if (MediaEngineOff("GetNumberDBRecords", done)) return;
  SendWithResponse("GetNumberDBRecords", "GetNumberDBRecordsResponse",
                   new (std::nothrow) GetNumberDBRecordsResponse(done, count, m_usb_product_id), kIAP1LingoExtended,
                   0x0018, 0x0019, 0, -1, &category, 1, done);
}

// Asks for count records of a category from start on, and gathers their names in the caller's
// array. The array must outlive the request, because the response fills it after this method has
// returned.
void DaxIAP1::RetrieveDBRecords(uint8_t category, uint32_t start, uint32_t count, DaxArray<DaxString>* names,
                                const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->RetrieveCategorizedDBRecords(%d,%u,%u)",
         static_cast<void*>(this), category, start, count);
  if (MediaEngineOff("RetrieveDBRecords", done)) return;
  if (!names) {
    IAP1DatabaseComplete(done, DAXERR_INVALID_ARG);
    return;
  }
  // The names are made as the records arrive: a count the device reports
  // costs nothing until its records come.
  names->resize(0);
  // Nine bytes: the category, the start in bytes 1 to 4 and the count in bytes 5 to 8. The
  // response is given the same count, so it knows how many records were asked for.
  uint8_t body[9] = {category};
  IAP1WriteBE(body + 1, start, 4);
  IAP1WriteBE(body + 5, count, 4);
  SendWithResponse("RetrieveDBRecords", "RetrieveDBRecordsResponse",
                   new (std::nothrow) RetrieveDBRecordsResponse(done, names, count), kIAP1LingoExtended, 0x001A, 0x001B, 0, -1,
                   body, sizeof body, done);
}

void DaxIAP1::GetPlaylistInfo(uint32_t index, uint8_t* out, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetPlaylistInfo(%u)", static_cast<void*>(this), index);
  if (MediaEngineOff("GetPlaylistInfo", done)) return;
  // A leading zero byte, then the playlist index in four bytes.
  uint8_t body[5] = {0x00};
  IAP1WriteBE(body + 1, index, 4);
  SendWithResponse("GetPlaylistInfo", "GetPlaylistInfoResponse", new (std::nothrow) GetPlaylistInfoResponse(done, out),
                   kIAP1LingoExtended, 0x0048, 0x0049, 0, -1, body, sizeof body, done);
}

// --- Playback

void DaxIAP1::PlayCurrentSelection(uint32_t index, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->PlayCurrentSelection(%u)", static_cast<void*>(this),
         index);
  if (MediaEngineOff("PlayCurrentSelection", done)) return;
  uint8_t body[4];
  IAP1WriteBE(body, index, 4);
  PlayCurrentSelectionResponse* response = new (std::nothrow) PlayCurrentSelectionResponse(done, this);
  if (!response) {
    // Called only for its out-of-memory branch, which logs and completes done. With a null
    // response it returns before it looks at the lingo, command or payload, so the zeros are never
    // sent.
    SendWithResponse("PlayCurrentSelection", "PlayCurrentSelectionResponse", nullptr, 0, 0, 0, 0, 0, nullptr, 0, done);
    return;
  }
  response->AddRef();
  VelmoraError err = AsyncIAP1Command(response, kIAP1LingoExtended, 0x0028, kIAP1DatabaseExtendedAck, 0, -1, body,
                                      sizeof body, -1);
  if (err) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->PlayCurrentSelection: error sending PlayCurrentSelection command: %e", static_cast<void*>(this),
           err);
    IAP1DatabaseComplete(done, err);
  }
  response->Release();
}

void DaxIAP1::SetCurrentPlayingTrack(uint32_t index, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetCurrentPlayingTrack(%u)", static_cast<void*>(this),
         index);
  if (MediaEngineOff("SetCurrentPlayingTrack", done)) return;
  // One copy of the status serves both tests below, so they judge the same moment. The track id
  // there counts from one while index counts from zero: index 4 is the current track when track_id
  // is 5.
  DaxIAPPlayStatus status = PlayStatus();
  // With nothing in the now-playing list there is no track to select, so the request is refused
  // without asking the device.
  if (status.now_playing_count == 0) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "SetCurrentPlayingTrack() Current playcount is empty: %e",
           DAXERR_INVALID_ARG);
    IAP1DatabaseComplete(done, DAXERR_INVALID_ARG);
    return;
  }
  // Already the current track and not stopped: selecting it again would
  // restart it.
  if (static_cast<uint32_t>(status.track_id) == index + 1 && status.state != kDaxIAPPlayStopped) {
    IAP1DatabaseComplete(done, DAX_OK);
    return;
  }
  uint8_t body[4];
  IAP1WriteBE(body, index, 4);
  SendWithResponse("SetCurrentPlayingTrack", "SetCurrentPlayingTrackResponse",
                   new (std::nothrow) SetCurrentPlayingTrackResponse(done, this), kIAP1LingoExtended, 0x0037,
                   kIAP1DatabaseExtendedAck, 0, -1, body, sizeof body, done);
}

void DaxIAP1::PlayControl(uint8_t code, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->PlayControl(%d)", static_cast<void*>(this), code);
  if (MediaEngineOff("PlayControl", done)) return;
  // Codes 10 and 11 are the separate play and pause commands, which the device must announce
  // through option bit 0x40. Other codes are sent without this test; PlayOrPause relies on that
  // for code 1.
  if ((code == 10 || code == 11) && !(m_lingo_options[kIAP1LingoExtended] & 0x40)) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->PlayControl: Play/Pause not supported by this device",
           static_cast<void*>(this));
    IAP1DatabaseComplete(done, DAXERR_NOT_SUPPORTED);
    return;
  }
  // The response gets the code and the command timeout besides the engine, so it knows which
  // control the acknowledgement belongs to.
  SendWithResponse("PlayControl", "PlayControlResponse",
                   new (std::nothrow) PlayControlResponse(done, this, code, m_command_timeout), kIAP1LingoExtended,
                   0x0029, kIAP1DatabaseExtendedAck, 0, -1, &code, 1, done);
}

// Gives separate play and pause to callers even on devices that only have the toggle. With option
// bit 0x40 it sends code 10 or 11 and the known state does not matter. Without it, the last known
// state decides whether the toggle has to be sent. Each path completes done once, either here or
// through PlayControl.
void DaxIAP1::PlayOrPause(bool play, const DaxSharedRef<DaxIAPResponse>& done) {
  const char* name = play ? "Play" : "Pause";
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->%s()", static_cast<void*>(this), name);
  if (MediaEngineOff(name, done)) return;
  if (m_lingo_options[kIAP1LingoExtended] & 0x40) {
    PlayControl(play ? 10 : 11, done);
    return;
  }
  // Code 1 serves for both directions, so it is sent only when the present state is the opposite
  // of the wanted one. Sending it while already playing in order to play would pause instead.
  switch (PlayStatus().state) {
    // Play starts from here with the toggle. Pause has nothing to act on and reports that nothing
    // was done, unlike a pause while paused, which counts as success.
    case kDaxIAPPlayStopped:
      if (play)
        PlayControl(1, done);
      else
        IAP1DatabaseComplete(done, kIAP1DatabaseNothingDone);
      return;
    case kDaxIAPPlayPlaying:
      if (play)
        IAP1DatabaseComplete(done, DAX_OK);
      else
        PlayControl(1, done);
      return;
    // During a seek neither request sends anything, whichever way play is set; the caller gets the
    // nothing-done result.
    case kDaxIAPPlayFastForward:
    case kDaxIAPPlayRewind:
      IAP1DatabaseComplete(done, kIAP1DatabaseNothingDone);
      return;
    case kDaxIAPPlayPaused:
      if (play)
        PlayControl(1, done);
      else
        IAP1DatabaseComplete(done, DAX_OK);
      return;
    // A state outside the known ones gives no way to tell what the toggle would do, so nothing is
    // sent.
    default:
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: unknown/invalid state encountered: %e",
             static_cast<void*>(this), name, DAXERR_UNEXPECTED);
      IAP1DatabaseComplete(done, DAXERR_UNEXPECTED);
      return;
  }
}

// Reads one bit of the configured option word: bit 0 belongs to repeat and bit 1 to shuffle. A
// word of 2 thus gives 0 for SetRepeat and 1 for SetShuffle. Without options the word is 0. The
// word is read at each call, so a changed option takes effect with the next command. bit must be
// below 64 for the shift to be valid.
uint8_t DaxIAP1::RepeatShuffleOption(uint32_t bit) {
  int64_t word = m_options ? m_options->GetOptionInt(DAXOPTION_IAP1_REPEAT_SHUFFLE_OPTIONS, 0) : 0;
  return (word >> bit) & 1 ? 1 : 0;
}

void DaxIAP1::SetRepeat(uint8_t mode, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetRepeat(%d)", static_cast<void*>(this), mode);
  if (MediaEngineOff("SetRepeat", done)) return;
  // The caller chooses only the mode; the second byte comes from the option word, so it is the
  // same for each caller.
  uint8_t body[2] = {mode, RepeatShuffleOption(0)};
  SendWithResponse("SetRepeat", "SetRepeatResponse", new (std::nothrow) SetRepeatResponse(done), kIAP1LingoExtended,
                   0x0031, kIAP1DatabaseExtendedAck, 0, -1, body, sizeof body, done);
}

void DaxIAP1::SetShuffle(uint8_t mode, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetShuffle(%d)", static_cast<void*>(this), mode);
  if (MediaEngineOff("SetShuffle", done)) return;
  // Same shape as in SetRepeat, but with bit 1 of the option word. Swapping the two bit numbers
  // would apply each setting to the other command.
  uint8_t body[2] = {mode, RepeatShuffleOption(1)};
  SendWithResponse("SetShuffle", "SetShuffleResponse", new (std::nothrow) SetShuffleResponse(done), kIAP1LingoExtended,
                   0x002E, kIAP1DatabaseExtendedAck, 0, -1, body, sizeof body, done);
}

void DaxIAP1::SetAudiobookSpeed(uint8_t speed, uint8_t second, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetAudiobookSpeed(%d)", static_cast<void*>(this), speed);
  if (MediaEngineOff("SetAudiobookSpeed", done)) return;
  // Both bytes are passed on unchanged and unchecked by this method; the trace line shows only the
  // first.
  uint8_t body[2] = {speed, second};
  SendWithResponse("SetAudiobookSpeed", "SetAudiobookSpeedResponse", new (std::nothrow) SetAudiobookSpeedResponse(done),
                   kIAP1LingoExtended, 0x000B, kIAP1DatabaseExtendedAck, 0, -1, body, sizeof body, done);
}

void DaxIAP1::SetTrackPosition(uint32_t position_ms, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetTrackPosition(%u)", static_cast<void*>(this),
         position_ms);
  if (MediaEngineOff("SetTrackPosition", done)) return;
  // The first byte tells the device which state item follows: 0x00 with a four-byte position in
  // milliseconds here, 0x02 with a two-byte chapter in SetChapter. A position of 90000 ms is
  // 0x15F90 and is sent as 00 00 01 5F 90.
  uint8_t body[5] = {0x00};
  IAP1WriteBE(body + 1, position_ms, 4);
  SendWithResponse("SetTrackPosition", "SetiPodStateInfoResponse",
                   new (std::nothrow) SetiPodStateInfoResponse(done), kIAP1DatabaseDisplayRemote, 0x0E,
                   kIAP1DatabaseDisplayRemoteAck, 0, -1, body, sizeof body, done);
}

void DaxIAP1::SetChapter(uint32_t chapter, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetChapter(%u)", static_cast<void*>(this), chapter);
  if (MediaEngineOff("SetChapter", done)) return;
  uint8_t body[3] = {0x02};
  // Chapters count from one for the caller and from zero on the wire, in two bytes. Chapter 3 is
  // sent as 02 00 02. Chapters 0 and 1 both select the first one; the test keeps 0 from wrapping
  // around to the largest value.
  IAP1WriteBE(body + 1, chapter ? chapter - 1 : 0, 2);
  SendWithResponse("SetChapter", "SetiPodStateInfoResponse",
                   new (std::nothrow) SetiPodStateInfoResponse(done), kIAP1DatabaseDisplayRemote, 0x0E,
                   kIAP1DatabaseDisplayRemoteAck, 0, -1, body, sizeof body, done);
}

// Neither this command nor PrepareUIDList asks MediaEngineOff, so both are sent even while the
// media engine is disabled.
void DaxIAP1::PlayPreparedUIDList(uint64_t uid, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->PlayPreparedUIDList()", static_cast<void*>(this));
  uint8_t body[9] = {0x00};
  // Already in wire order: copied as it is.
  memcpy(body + 1, &uid, 8);
  // The timeout argument is 0 here, as for the sections of PrepareUIDList, whereas the other
  // commands in this file pass -1.
  SendWithResponse("PlayPreparedUIDList", "PlayPreparedUIDListResponse",
                   new (std::nothrow) PlayPreparedUIDListResponse(done), kIAP1LingoExtended, 0x004B,
                   kIAP1DatabaseExtendedAck, 0, 0, body, sizeof body, done);
}

// Sends a list of UIDs in numbered sections and blocks until the device has answered the last one.
// Each section waits for its acknowledgement before the next is sent, so at most one is under way.
// The UIDs must be in wire order already, since they are copied byte for byte.
VelmoraError DaxIAP1::PrepareUIDList(const DaxArray<uint64_t>& uids, DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->PrepareUIDList(%u)", static_cast<void*>(this),
         uids.length());
  if (!factory) return DAXERR_INVALID_ARG;
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory->CreateResponse(&wait);
  if (err) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: error creating response: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // The same object seen as the base type: the responses complete it through done, while this
  // method blocks on it through wait. It is used again for each section.
  DaxSharedRef<DaxIAPResponse> done(wait);
  // Progress of the transfer. Each response gets the addresses of these three, and nothing in this
  // method changes them after they are set, so the loop advances only through what the response
  // does on an acknowledgement. offset counts UIDs, not bytes.
  int32_t offset = 0;
  uint32_t section = 0;
  uint32_t remaining = uids.length();
  // An empty list is still announced to the device, as section 0 of last section 0 with no UIDs.
  // It needs its own path: the loop below would not run at all, and remaining - 1 would wrap
  // around.
  if (remaining == 0) {
    static const uint8_t kIAP1DatabaseEmptyList[4] = {0, 0, 0, 0};
    PrepareUIDListResponse* response =
        new (std::nothrow) PrepareUIDListResponse(done, &offset, &section, &remaining, 0, 0);
    if (!response) {
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: error creating PrepareUIDListResponse: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    response->AddRef();
    err = AsyncIAP1Command(response, kIAP1LingoExtended, 0x004A, kIAP1DatabaseExtendedAck, 0, -1,
                           kIAP1DatabaseEmptyList, sizeof kIAP1DatabaseEmptyList, -1);
    response->Release();
    if (err) {
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: error sending command: %e",
             static_cast<void*>(this), err);
      return err;
    }
    return wait->WaitResult();
  }
  uint32_t max_payload = MaxOutgoingPayload();
  // A section holds at least one UID after its header: a smaller maximum
  // payload would divide by zero below.
  if (max_payload < kIAP1DatabaseSmallestUidPayload) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: maximum payload size %u too small: %e",
           static_cast<void*>(this), max_payload, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Whole UIDs only; bytes left over are not used. With a maximum payload of 100 this gives 96 / 8
  // = 12 UIDs in a section.
  uint32_t per_section = (max_payload - kIAP1DatabaseSectionHeader) / 8;
  // Number of the last section, counted from zero. With 12 to a section, 30 UIDs give 29 / 12 = 2,
  // so sections 0 to 2 carry 12, 12 and 6. Subtracting one first keeps a full last section from
  // adding an empty one: 24 UIDs give 23 / 12 = 1.
  uint32_t last = (remaining - 1) / per_section;
  // Drawn once before the loop, so that all sections share one transaction id. It is -1 when
  // transaction ids are off.
  int32_t tid = TransactionIdsOn() ? m_link.NextTransactionId() : -1;
  DaxArray<uint8_t> body;
  // One buffer of full section size is reused for each section. The shorter last one fills only
  // the front of it.
  if (body.resize(kIAP1DatabaseSectionHeader + 8 * per_section) != DAX_OK) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: error allocating payload memory: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  while (remaining) {
    uint32_t k = remaining < per_section ? remaining : per_section;
    PrepareUIDListResponse* response =
        new (std::nothrow) PrepareUIDListResponse(done, &offset, &section, &remaining, k, last);
    if (!response) {
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: error creating PrepareUIDListResponse: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    // Header of the section: its own number and the number of the last one, two bytes each.
    IAP1WriteBE(body.data(), section, 2);
    IAP1WriteBE(body.data() + 2, last, 2);
    memcpy(body.data() + kIAP1DatabaseSectionHeader, uids.data() + offset, 8 * k);
    response->AddRef();
    // The length follows k and not the buffer size: a last section of 6 UIDs is 4 + 48 = 52 bytes,
    // and the older UIDs still lying behind it in the buffer are not sent.
    err = AsyncIAP1Command(response, kIAP1LingoExtended, 0x004A, kIAP1DatabaseExtendedAck, 0, 0, body.data(),
                           kIAP1DatabaseSectionHeader + 8 * k, tid);
    response->Release();
    if (err) {
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: error sending command: %e",
             static_cast<void*>(this), err);
      return err;
    }
    // Three outcomes: DAX_OK ends the transfer, the another-section result goes round the loop
    // with the progress the response has made, and anything else is a failure handed to the
    // caller.
    err = wait->WaitResult();
    if (err == DAX_OK) return DAX_OK;
    if (err != kIAP1DatabaseAnotherSection) return err;
    // The response asked for another section although no UIDs are left. The loop would end and
    // report success, so this contradiction is turned into an error first.
    if (!remaining) {
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PrepareUIDList: unknown PrepareUIDList state: %e",
             static_cast<void*>(this), DAXERR_UNEXPECTED);
      return DAXERR_UNEXPECTED;
    }
  }
  return DAX_OK;
}

void DaxIAP1::RequestAppLaunch(const char* bundle_id, uint32_t flag, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestAppLaunch(%s, %u)", static_cast<void*>(this),
         bundle_id ? bundle_id : "", flag);
  if (!bundle_id) {
    IAP1DatabaseComplete(done, DAXERR_INVALID_ARG);
    return;
  }
  // Three leading bytes, of which the middle one carries the flag: 1 for any nonzero flag, 2 for
  // zero. The bundle id follows.
  uint8_t head[3] = {0x00, static_cast<uint8_t>(flag ? 0x01 : 0x02), 0x00};
  DaxArray<uint8_t> payload;
  // The terminating zero is part of the payload, hence the + 1: com.example.app has 15 characters
  // and makes a payload of 3 + 16 = 19 bytes. If the first append fails, the second is not tried.
  if (payload.append(head, 3) || payload.append(reinterpret_cast<const uint8_t*>(bundle_id),
                                                static_cast<uint32_t>(strlen(bundle_id)) + 1)) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->RequestAppLaunch: error allocating payload memory: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    IAP1DatabaseComplete(done, DAXERR_OUT_OF_MEMORY);
    return;
  }
  RequestAppLaunchResponse* response =
      new (std::nothrow) RequestAppLaunchResponse(done, this, 1, &payload, m_command_timeout);
  if (!response) {
    IAP1DatabaseComplete(done, DAXERR_OUT_OF_MEMORY);
    return;
  }
  response->AddRef();
  // The response took the payload; it keeps it for a second request.
  VelmoraError err = AsyncIAP1Command(response, kIAP1LingoGeneral, 0x64, kIAP1DatabaseGeneralAck, 0, -1,
                                      response->Payload().data(), response->Payload().length(), -1);
  if (err) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->RequestAppLaunch: error sending command: %e",
           static_cast<void*>(this), err);
    IAP1DatabaseComplete(done, err);
  }
  // The payload passed to the send belongs to the response, so this reference may be given up only
  // after the send has returned.
  response->Release();
}

// --- Track information

void DaxIAP1::GetIndexedPlayingTrackInfo(uint8_t type, uint32_t index, IAP1IndexedTrackInfo* out,
                                         const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetIndexedPlayingTrackInfo(%d, %u)",
         static_cast<void*>(this), type, index);
  if (MediaEngineOff("GetIndexedPlayingTrackInfo", done)) return;
  // The type, the index in four bytes and two trailing bytes that stay zero.
  uint8_t body[7] = {type};
  IAP1WriteBE(body + 1, index, 4);
  SendWithResponse("GetIndexedPlayingTrackInfo", "GetIndexedPlayingTrackInfoResponse",
                   new (std::nothrow) GetIndexedPlayingTrackInfoResponse(done, type, out), kIAP1LingoExtended, 0x000C,
                   0x000D, 0, -1, body, sizeof body, done);
}

// One method for title, artist and album, chosen by which as 0, 1 or 2. GetPBTrackInfo uses the
// same numbers for its array of name fields, so the order must stay the same in both places.
void DaxIAP1::GetIndexedPlayingTrackName(uint32_t which, uint32_t index, DaxString* out,
                                         const DaxSharedRef<DaxIAPResponse>& done) {
  static const char* const kIAP1DatabaseNameOps[] = {"GetIndexedPlayingTrackTitle", "GetIndexedPlayingTrackArtistName",
                                                     "GetIndexedPlayingTrackAlbumName"};
  static const char* const kIAP1DatabaseNameClasses[] = {"GetIndexedPlayingTrackTitleResponse",
                                                         "GetIndexedPlayingTrackArtistNameResponse",
                                                         "GetIndexedPlayingTrackAlbumNameResponse"};
  // This has to come before the trace line and the media engine guard, since both already use
  // which as an index into the three-entry tables.
  if (which > 2) {
    IAP1DatabaseComplete(done, DAXERR_INVALID_ARG);
    return;
  }
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->%s(%u)", static_cast<void*>(this),
         kIAP1DatabaseNameOps[which], index);
  if (MediaEngineOff(kIAP1DatabaseNameOps[which], done)) return;
  DaxIAP1Response* response = nullptr;
  if (which == 0) response = new (std::nothrow) GetIndexedPlayingTrackTitleResponse(done, out);
  if (which == 1) response = new (std::nothrow) GetIndexedPlayingTrackArtistNameResponse(done, out);
  if (which == 2) response = new (std::nothrow) GetIndexedPlayingTrackAlbumNameResponse(done, out);
  uint8_t body[4];
  IAP1WriteBE(body, index, 4);
  // Requests and answers alternate: title is 0x20 answered by 0x21, artist 0x22 by 0x23 and album
  // 0x24 by 0x25.
  uint32_t command = 0x0020 + 2 * which;
  SendWithResponse(kIAP1DatabaseNameOps[which], kIAP1DatabaseNameClasses[which], response, kIAP1LingoExtended, command,
                   static_cast<int32_t>(command + 1), 0, -1, body, sizeof body, done);
}

void DaxIAP1::GetDBTrackInfo(uint32_t index, DaxArray<IAP1TrackInfo>* out, uint32_t flags,
                             const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_INFO, "[0x%p]->GetDBTrackInfo(%u, 0x%x)", static_cast<void*>(this), index,
         flags);
  if (MediaEngineOff("GetDBTrackInfo", done)) return;
  if (!TrackInfoCapable()) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetDBTrackInfo: device does not support GetDBTrackInfo: %e",
           static_cast<void*>(this), DAXERR_NOT_SUPPORTED);
    IAP1DatabaseComplete(done, DAXERR_NOT_SUPPORTED);
    return;
  }
  uint8_t body[12];
  IAP1WriteBE(body, index, 4);
  // A count of one: this asks for the single record at index. GetDBTrackInfos sends the same
  // command for a range.
  IAP1WriteBE(body + 4, 1, 4);
  uint32_t mask = TrackInfoMask(flags);
  // The mask goes out with its low byte first, unlike the index and count before it. Shifting the
  // bytes out gives the same result on any host. Flags 0x3 become mask 0x7 and are sent as 07 00
  // 00 00.
  for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>(mask >> (8 * i));
  SendWithResponse("GetDBTrackInfo", "GetDBTrackInfoResponse", new (std::nothrow) GetDBTrackInfoResponse(done, out),
                   kIAP1LingoExtended, 0x0040, 0x0041, 0, -1, body, sizeof body, done);
}

void DaxIAP1::GetDBTrackInfos(IAP1TrackInfosRequest* request, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_INFO, "[0x%p]->GetDBTrackInfos()", static_cast<void*>(this));
  if (MediaEngineOff("GetDBTrackInfo", done)) return;
  // The request is read just below and then handed to the response, so it must be present and must
  // stay valid until done is completed.
  if (!request) {
    IAP1DatabaseComplete(done, DAXERR_INVALID_ARG);
    return;
  }
  uint8_t body[12];
  IAP1WriteBE(body, request->first_index, 4);
  IAP1WriteBE(body + 4, request->count, 4);
  // The request's mask is in wire form already.
  memcpy(body + 8, &request->mask, 4);
  SendWithResponse("GetDBTrackInfo", "GetDBTrackInfosResponse", new (std::nothrow) GetDBTrackInfosResponse(done, request),
                   kIAP1LingoExtended, 0x0040, 0x0041, 0, -1, body, sizeof body, done);
}

// Unlike the flags of GetDBTrackInfo, the mask does not pass through TrackInfoMask: the caller
// gives the device's own bits, already in wire byte order.
void DaxIAP1::GetUIDTrackInfo(uint64_t uid, uint32_t mask, DaxArray<IAP1TrackInfo>* out,
                              const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_INFO, "[0x%p]->GetUIDTrackInfo(%llu)", static_cast<void*>(this),
         static_cast<unsigned long long>(uid));
  if (MediaEngineOff("GetUIDTrackInfo", done)) return;
  if (!TrackInfoCapable()) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetUIDTrackInfo: device does not support GetDBTrackInfo: %e",
           static_cast<void*>(this), DAXERR_NOT_SUPPORTED);
    IAP1DatabaseComplete(done, DAXERR_NOT_SUPPORTED);
    return;
  }
  uint8_t body[12];
  // The UID is treated as a number here and written with its high byte first, whereas
  // PlayPreparedUIDList copies one that is already in wire order.
  IAP1WriteBE(body, uid, 8);
  memcpy(body + 8, &mask, 4);
  SendWithResponse("GetUIDTrackInfo", "GetUIDTrackInfoResponse", new (std::nothrow) GetUIDTrackInfoResponse(done, out),
                   kIAP1LingoExtended, 0x003E, 0x003F, 0, -1, body, sizeof body, done);
}

void DaxIAP1::GetPBTrackTitles(uint32_t start, uint32_t count, DaxArray<DaxString>* titles, DaxArray<uint64_t>* uids,
                               const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_INFO, "[0x%p]->GetPBTrackTitles(%u, %u)", static_cast<void*>(this), start,
         count);
  if (MediaEngineOff("GetPBTrackTitles", done)) return;
  if (!TrackInfoCapable()) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->GetPBTrackTitles: device does not support GetPBTrackInfo: %e", static_cast<void*>(this),
           DAXERR_NOT_SUPPORTED);
    IAP1DatabaseComplete(done, DAXERR_NOT_SUPPORTED);
    return;
  }
  // The zero start value matters: only the first of the four mask bytes is set below, and the
  // other three are sent as they are.
  uint8_t body[12] = {0};
  IAP1WriteBE(body, start, 4);
  IAP1WriteBE(body + 4, count, 4);
  // Bits 1 and 7 of the mask, whose low byte comes first. Bit 1 is what TrackInfoMask makes of
  // flag 0x1, the title flag in GetPBTrackInfo. Bit 0, which TrackInfoMask sets in each mask, is
  // left out here.
  body[8] = 0x82;
  SendWithResponse("GetPBTrackTitles", "GetPBTrackTitlesResponse",
                   new (std::nothrow) GetPBTrackTitlesResponse(done, titles, uids), kIAP1LingoExtended, 0x0042, 0x0043,
                   0, -1, body, sizeof body, done);
}

// Makes a fresh response to wait on and logs a failure under the name of GetPBTrackInfo. The
// factory must not be null; that method checks it beforehand.
VelmoraError DaxIAP1::WaitForOne(const char* failure_line, DaxIAPResponseFactory* factory,
                                 DaxSharedRef<DaxIAPCommandResponse>* wait) {
  VelmoraError err = factory->CreateResponse(wait);
  if (err)
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetPBTrackInfo: %s: %e", static_cast<void*>(this),
           failure_line, err);
  return err;
}

// Blocks until the information is there. A capable device answers with a single command; for
// others the record is pieced together from several older commands. queue matters only for the
// single command, because the older helpers send on queue 0.
VelmoraError DaxIAP1::GetPBTrackInfo(uint32_t index, DaxArray<IAP1TrackInfo>* out, uint32_t flags, uint32_t queue,
                                     DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_INFO, "[0x%p]->GetPBTrackInfo(%u, 0x%x)", static_cast<void*>(this), index,
         flags);
  // Tested directly and not through MediaEngineOff, because there is no caller's response to
  // complete: the result is simply returned.
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  if (!factory || !out) return DAXERR_INVALID_ARG;
  DaxSharedRef<DaxIAPCommandResponse> wait;
  if (TrackInfoCapable()) {
    VelmoraError err = WaitForOne("error creating command wait response", factory, &wait);
    if (err) return err;
    GetPBTrackInfoResponse* response = new (std::nothrow) GetPBTrackInfoResponse(DaxSharedRef<DaxIAPResponse>(wait), out);
    if (!response) {
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetPBTrackInfo: error creating GetPBTrackInfoResponse: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    uint8_t body[12];
    IAP1WriteBE(body, index, 4);
    IAP1WriteBE(body + 4, 1, 4);
    uint32_t mask = TrackInfoMask(flags);
    for (int i = 0; i < 4; ++i) body[8 + i] = static_cast<uint8_t>(mask >> (8 * i));
    response->AddRef();
    err = AsyncIAP1Command(response, kIAP1LingoExtended, 0x0042, 0x0043, queue, -1, body, sizeof body, -1);
    response->Release();
    if (err) {
      DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetPBTrackInfo: error sending command: %e",
             static_cast<void*>(this), err);
      return err;
    }
    return wait->WaitResult();
  }
  // The older commands, one answer at a time, into the caller's record.
  if (out->length() < 1 && out->resize(1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // The older commands fill the first record in place. An array that already has entries is not
  // resized, so its other entries stay as they were.
  IAP1TrackInfo& record = (*out)[0];
  // Shared by all the indexed steps below: each adds its part, and the collected values move to
  // the record after the last step.
  IAP1IndexedTrackInfo indexed;
  // List of the older requests in the order they are sent. Types 0 and 7 are always asked for, the
  // rest only by flag, and flags above 0x10 have no effect here. Flags 0x9, for example, lead to
  // four round trips: type 0, the title, type 5 and type 7.
  struct Step {
    int kind;  // 0: indexed info of type, 1: name of which
    uint32_t value;
    bool wanted;
  } steps[] = {
      {0, 0, true},          {1, 0, (flags & 0x1) != 0}, {1, 1, (flags & 0x2) != 0}, {1, 2, (flags & 0x4) != 0},
      {0, 5, (flags & 0x8) != 0}, {0, 6, (flags & 0x10) != 0}, {0, 7, true},
  };
  DaxString* names[3] = {&record.title, &record.artist, &record.album};
  for (const Step& step : steps) {
    if (!step.wanted) continue;
    // Each step needs a new wait object, so that a result left from the previous step cannot be
    // taken for the answer to this one.
    VelmoraError err = WaitForOne("error creating command response", factory, &wait);
    if (err) return err;
    DaxSharedRef<DaxIAPResponse> done(wait);
    if (step.kind == 0)
      GetIndexedPlayingTrackInfo(static_cast<uint8_t>(step.value), index, &indexed, done);
    else
      GetIndexedPlayingTrackName(step.value, index, names[step.value], done);
    // The helpers complete done for a failed send as well, so this wait also returns when nothing
    // went out. The first error ends the sequence, and names fetched before it are already in the
    // caller's record.
    err = wait->WaitResult();
    if (err) return err;
  }
  // Reached only when all wanted steps succeeded. The two texts are swapped and not copied, since
  // indexed is discarded on return; they are taken only if their step ran, so an unrequested field
  // in the record is left alone.
  record.capabilities = indexed.capabilities;
  record.duration = indexed.length_ms;
  if (flags & 0x8) record.genre.swap(indexed.text5);
  if (flags & 0x10) record.composer.swap(indexed.text6);
  return DAX_OK;
}

// --- Artwork

void DaxIAP1::SendArtworkRequest(const char* operation, const char* class_name, DaxIAP1Response* response,
                                 bool with_sink, uint32_t command, const uint8_t* body, uint32_t length, uint32_t queue,
                                 uint32_t* out_id, const DaxSharedRef<DaxIAPResponse>& done) {
  // The id is drawn here and not left to the send, because the caller needs it to recognize the
  // artwork later. It is stored before the request goes out, so it is set even if the send fails;
  // 0xFFFFFFFF stands for no transaction id.
  int32_t tid = TransactionIdsOn() ? m_link.NextTransactionId() : -1;
  if (out_id) *out_id = tid < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(tid);
  if (with_sink) {
    SendWithResponse(operation, class_name, response, kIAP1LingoExtended, command, static_cast<int32_t>(command + 1),
                     queue, -1, body, length, done, tid);
    return;
  }
  // Without a sink the data are matched by their transaction id as they
  // arrive and handed to the owner (OnNowPlayingCoverArt); the caller
  // learns only that the request is on its way. The request waits for its
  // answer like any other, so that the answer finds it.
  VelmoraError err = AsyncIAP1Command(nullptr, kIAP1LingoExtended, command, static_cast<int32_t>(command + 1), queue,
                                      -1, body, length, tid);
  if (err)
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error sending command: %e",
           static_cast<void*>(this), operation, err);
  // Reports the outcome of the send alone. A DAX_OK here does not mean that any artwork has
  // arrived.
  IAP1DatabaseComplete(done, err);
}

void DaxIAP1::GetArtworkNP(uint32_t track_index, uint32_t time_offset, uint16_t format_id, DaxArray<uint8_t>* sink,
                           uint32_t* out_id, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkNP(%u, %u, %u)", static_cast<void*>(this),
         track_index, time_offset, format_id);
  if (MediaEngineOff("GetArtworkNP", done)) return;
  // Track index, format and time offset, in that order; the parameters come in a different one,
  // with the time offset before the format. This request goes on queue 2, the other two artwork
  // requests on queue 0.
  uint8_t body[10];
  IAP1WriteBE(body, track_index, 4);
  IAP1WriteBE(body + 4, format_id, 2);
  IAP1WriteBE(body + 6, time_offset, 4);
  SendArtworkRequest("GetArtworkNP", "GetTrackArtworkResponse",
                     sink ? new (std::nothrow) GetTrackArtworkResponse(done, sink) : nullptr, sink != nullptr, 0x0010,
                     body, sizeof body, 2, out_id, done);
}

void DaxIAP1::GetArtworkByIdx(uint32_t selector, uint32_t index, uint32_t time_offset, uint16_t format_id,
                              DaxArray<uint8_t>* sink, uint32_t* out_id, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkByIdx(%u, %u)", static_cast<void*>(this),
         selector, index);
  if (MediaEngineOff("GetArtworkByIdx", done)) return;
  // Zero is refused too: command 0x004E with a leading zero is the form that GetArtworkByUID
  // sends, with an eight-byte UID where this one has a four-byte index.
  if (selector != 1 && selector != 2) {
    DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_ERROR, "GetArtworkByIdx() called with invalid dbsel argument %u: %e",
           selector, DAXERR_INVALID_ARG);
    IAP1DatabaseComplete(done, DAXERR_INVALID_ARG);
    return;
  }
  // Eleven bytes: the selector, the index in 1 to 4, the format in 5 and 6 and the time offset in
  // 7 to 10.
  uint8_t body[11] = {static_cast<uint8_t>(selector)};
  IAP1WriteBE(body + 1, index, 4);
  IAP1WriteBE(body + 5, format_id, 2);
  IAP1WriteBE(body + 7, time_offset, 4);
  SendArtworkRequest("GetArtworkByIdx", "GetArtworkResponse",
                     sink ? new (std::nothrow) GetArtworkResponse(done, sink) : nullptr, sink != nullptr, 0x004E, body,
                     sizeof body, 0, out_id, done);
}

void DaxIAP1::GetArtworkByUID(uint64_t uid, uint32_t time_offset, uint16_t format_id, DaxArray<uint8_t>* sink,
                              uint32_t* out_id, const DaxSharedRef<DaxIAPResponse>& done) {
  DAXLOG(s_iap1_database_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkByUID(%llu)", static_cast<void*>(this),
         static_cast<unsigned long long>(uid));
  if (MediaEngineOff("GetArtworkByUID", done)) return;
  // The leading zero marks the UID form of command 0x004E. The UID takes bytes 1 to 8, which moves
  // the format to 9 and the time offset to 11, 15 bytes in all.
  uint8_t body[15] = {0x00};
  IAP1WriteBE(body + 1, uid, 8);
  IAP1WriteBE(body + 9, format_id, 2);
  IAP1WriteBE(body + 11, time_offset, 4);
  // Without a sink it behaves as the other two requests.
  SendArtworkRequest("GetArtworkByUID", "GetArtworkResponse",
                     sink ? new (std::nothrow) GetArtworkResponse(done, sink) : nullptr, sink != nullptr, 0x004E, body,
                     sizeof body, 0, out_id, done);
}
