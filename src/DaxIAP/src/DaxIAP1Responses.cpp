/*
 * Turns each answer to an asynchronous iAP1 request into one completion of the waiting caller. A
 * handler first classifies the packet, either as an acknowledgement of its own command
 * (AcksOwnCommand) or as the expected data answer (IsAnswer), and sends anything else to
 * Unexpected. Data answers are checked for length, decoded into the outputs lent by the caller,
 * and then reported through completion->OperationResult. Simple set and select requests share
 * DaxIAP1AckResponse and add only an Accepted() side effect on the engine. PlayControlResponse and
 * RequestAppLaunchResponse may instead send a second request and pass the completion on to its
 * handler, so each path must complete the caller or hand it over, not both.
 */
#include "DaxIAP1Responses.h"

#include <new>

#include "DaxIAP1.h"
#include "DaxMetaNames.h"

namespace {

const DaxLogEx::Description kIAP1ResponsesLogDescription = {"Velmora/iAP/iAP1/packet/response", "DaxIAP1Response",
                                                            0};
const DaxLogEx::Logger s_iap1_responses_log(kIAP1ResponsesLogDescription);

// Lies far above the command ids used by the handlers, so comparing GetAckedCommand's result with
// m_command also rejects packets that are no acknowledgement.
constexpr uint32_t kIAP1ResponsesNoAck = 0xFFFFFFFFu;
// Status 19, the table's "Multisection data section received successfully": a positive status
// although it is not 0. Only PrepareUIDListResponse treats it so.
constexpr uint8_t kIAP1ResponsesMultisectionOk = 0x13;
/// Header of the combined ReturnCategorizedDBRecord answer: the 9 request
/// bytes and the 4-byte record counter.
constexpr uint32_t kIAP1ResponsesRecordsHeader = 13;

// Indexed by the status byte, so the order of the entries is their meaning and a new text may only
// go at the end. The 25 entries cover 0 to 24: status 4 gives "ERROR: Bad parameter", status 25
// gives "Reserved".
const char* const kIAP1ResponsesAckTexts[] = {
    "Success (OK)",
    "ERROR: Unknown database category or session ID",
    "ERROR: Command failed",
    "ERROR: Apple device out of resources",
    "ERROR: Bad parameter",
    "ERROR: Unknown ID",
    "Command Pending",
    "ERROR: Not authenticated",
    "ERROR: Bad authentication version",
    "ERROR: Accessory power mode request failed",
    "ERROR: Certificate invalid",
    "ERROR: Certificate permissions invalid",
    "ERROR: File is in use",
    "ERROR: Invalid file handle",
    "ERROR: Directory not empty",
    "ERROR: Operation timed out",
    "ERROR: Command unavailable in this Apple device mode",
    "ERROR: Accessory Detect not grounded, or invalid Accessory Identify Resistor detected",
    "ERROR: Selection not Genius",
    "Multisection data section received successfully",
    "ERROR: Lingo busy",
    "ERROR: Maximum number of accessory connections already reached",
    "ERROR: HID descriptor already in use",
    "ERROR: Dropped data (SessionWriteFailure)",
    "ERROR: Attempt to enter iPod Out mode with incompatible video settings",
};

// USB product ids whose accepted selections arm the track-change detector. 0x1264 lies between the
// two ranges and is not in the set.
bool IAP1ResponsesInSelectionSet(uint16_t product) {
  return product == 0x1209 || product == 0x120A || (product >= 0x1260 && product <= 0x1263) ||
         (product >= 0x1265 && product <= 0x1267) || product == 0x1290 || product == 0x1291;
}

// Derived from the selection set by subtraction, so a product added there joins this set too
// unless it is excluded here. 0x1265 is in both sets, 0x1266 only in the selection set.
bool IAP1ResponsesInPlaySet(uint16_t product) {
  return IAP1ResponsesInSelectionSet(product) && product != 0x1266 && product != 0x1267;
}

}  // namespace

// *status is written only when the packet is an acknowledgement; otherwise it keeps the value the
// caller gave it. A null packet gives the same result as a packet of another kind.
uint32_t GetAckedCommand(const DaxIAP1Cmd* packet, uint32_t* status) {
  uint32_t s = 0;
  uint32_t acked = 0;
  if (!packet || !packet->IsAcknowledgement(&s, &acked)) return kIAP1ResponsesNoAck;
  if (status) *status = s;
  return acked;
}

const char* ack_status_text(uint32_t status) {
  // Only the low byte counts, so 0x104 reads as status 4. print_ack_error narrows its number the
  // same way, which keeps number and text in agreement.
  uint8_t s = static_cast<uint8_t>(status);
  return s < sizeof kIAP1ResponsesAckTexts / sizeof kIAP1ResponsesAckTexts[0] ? kIAP1ResponsesAckTexts[s] : "Reserved";
}

void print_ack_error(const void* object, const char* name, uint32_t status) {
  DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: returned status %d: %s", object, name,
         static_cast<int>(static_cast<uint8_t>(status)), ack_status_text(status));
}

// Keeps the two name pointers without copying the strings, so they must outlive the handler; the
// derived classes pass string literals.
DaxIAP1CommandResponse::DaxIAP1CommandResponse(const DaxSharedRef<DaxIAPResponse>& completion,
                                               const char* class_name, const char* word, uint32_t command)
    : DaxIAP1Response(completion), m_class_name(class_name), m_word(word), m_command(command) {}

// An acknowledgement of another command also writes *status, so the value means something only
// when this returns true.
bool DaxIAP1CommandResponse::AcksOwnCommand(uint32_t* status) const {
  return GetAckedCommand(Answer(), status) == m_command;
}

// A packet that counts as an acknowledgement is refused even if its command id matches. The null
// test here is what lets handlers read the packet's payload once this has returned true.
bool DaxIAP1CommandResponse::IsAnswer(uint32_t answer) const {
  const DaxIAP1Cmd* a = Answer();
  return a && a->command == answer && GetAckedCommand(a, nullptr) == kIAP1ResponsesNoAck;
}

// Completes the caller as well as logging, so a handler must return afterwards without another
// OperationResult.
void DaxIAP1CommandResponse::Unexpected(const DaxSharedRef<DaxIAPResponse>& completion, const char* log_name) {
  DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: unknown response for %s received from device: %e",
         static_cast<void*>(this), log_name ? log_name : m_class_name, m_word, DAXERR_UNEXPECTED);
  completion->OperationResult(DAXERR_UNEXPECTED);
}

void DaxIAP1AckResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (!AcksOwnCommand(&status)) {
    Unexpected(completion);
    return;
  }
  if (status != 0) {
    AckError(status);
    completion->OperationResult(DAXERR_INVALID_REQUEST);
    return;
  }
  // Runs before the completion, so a caller that reacts to the result finds the engine's state
  // already updated.
  Accepted();
  completion->OperationResult(DAX_OK);
}

// Tests the acknowledgement itself only to log an unexpected answer under another name. The base
// class repeats the test on the same packet and then handles status and completion.
void SetAudiobookSpeedResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (!AcksOwnCommand(&status)) {
    Unexpected(completion, "OnCommandResponse");
    return;
  }
  DaxIAP1AckResponse::OnCommandResponse(completion);
}

void ResetDBSelectionHierarchyResponse::Accepted() {
  // Another depth or last element, or a product outside the set, only skips the arming; the caller
  // still gets DAX_OK.
  if (m_depth == 2 && m_last == 5 && IAP1ResponsesInSelectionSet(m_engine->UsbProductId())) m_engine->ArmTrackChange();
}

void SelectDBRecordResponse::Accepted() {
  if (!IAP1ResponsesInSelectionSet(m_engine->UsbProductId())) return;
  m_engine->ArmTrackChange();
  // The time is marked only for category 7 at depth 2, whereas every accepted selection on these
  // products arms the detector.
  if (m_category == 7 && m_depth == 2) m_engine->MarkTrackChangeTime();
}

void PlayCurrentSelectionResponse::Accepted() {
  // Uses the narrower set: product 0x1266 arms the detector on a selection but does not mark the
  // time here.
  if (IAP1ResponsesInPlaySet(m_engine->UsbProductId())) m_engine->MarkTrackChangeTime();
}

void SetCurrentPlayingTrackResponse::Accepted() { m_engine->RefreshPlayStatus(); }

// On true the caller is already completed and the handler must just return. On false the answer is
// a refusal with a non-zero *status, neither logged nor completed yet. status must not be null.
bool DaxIAP1PlayControlBase::Settled(const DaxSharedRef<DaxIAPResponse>& completion, uint32_t* status) {
  if (!AcksOwnCommand(status)) {
    Unexpected(completion);
    return true;
  }
  if (*status == 0) {
    m_engine->RefreshPlayStatus();
    completion->OperationResult(DAX_OK);
    return true;
  }
  // Any refusal of code 14 ends here with its own result and without an error line, before a
  // derived class can try something else.
  if (m_code == 14) {
    completion->OperationResult(DAXERR_NOT_HONOURED);
    return true;
  }
  return false;
}

void PlayControlResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (Settled(completion, &status)) return;
  // Only statuses 2 ("Command failed") and 4 ("Bad parameter") lead to the old codes. Other
  // refusals, and refusals of other codes, fall through to the error at the end.
  if ((status == 2 || status == 4) && (m_code == 8 || m_code == 9)) {
    // Code 8 becomes 3 and code 9 becomes 4. The handler of the second request has no fallback of
    // its own, so a command is resent at most once.
    uint8_t old_code = m_code == 8 ? 3 : 4;
    OldPlayControlResponse* again = new (std::nothrow) OldPlayControlResponse(completion, m_engine, old_code);
    if (!again) {
      DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->PlayControlResponse: Error creating OldPlayControlResponse: %e", static_cast<void*>(this),
             DAXERR_OUT_OF_MEMORY);
      completion->OperationResult(DAXERR_OUT_OF_MEMORY);
      return;
    }
    // This reference keeps the new handler alive across the send and the log line below, whatever
    // happens to it meanwhile; the Release at the end gives back just this one.
    again->AddRef();
    VelmoraError err = m_engine->AsyncIAP1Command(again, kIAP1LingoExtended, 0x0029, 0x0001, 0,
                                                  static_cast<int32_t>(m_timeout), &old_code, 1, -1);
    // A failed send is completed here. After a successful one nothing is completed, because the
    // new handler now holds the completion and will use it when its answer arrives.
    if (err) {
      DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayControlResponse: error sending command: %e",
             static_cast<void*>(this), err);
      completion->OperationResult(err);
    } else {
      DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->PlayControlResponse: async completion instance: 0x%p",
             static_cast<void*>(this), static_cast<void*>(again));
    }
    again->Release();
    return;
  }
  AckError(status);
  completion->OperationResult(DAXERR_INVALID_REQUEST);
}

// The end of the chain: a refusal that Settled leaves open is logged and reported as an invalid
// request.
void OldPlayControlResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (Settled(completion, &status)) return;
  AckError(status);
  completion->OperationResult(DAXERR_INVALID_REQUEST);
}

void GetNumberDBRecordsResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  const DaxIAP1Cmd* a = Answer();
  uint32_t status = 0;
  if (IsAnswer(0x0019) && a->payload.length() == 4) {
    // The count is big-endian: bytes 00 00 01 2C give 300. The correction below applies to one
    // product only; on others 0xFFFFFFCE is passed on as 4294967246.
    uint32_t count = IAP1ReadBE32(a->payload.data());
    // That model reports an empty category as -50.
    if (m_product_id == 0x120A && count == 0xFFFFFFCEu) count = 0;
    if (m_count) *m_count = count;
    completion->OperationResult(DAX_OK);
  } else if (AcksOwnCommand(&status) && status != 0) {
    // A refusal counts as an empty category, so the caller sees success with 0 records. An
    // acknowledgement with status 0 carries no count and is treated as unexpected instead.
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->GetNumberDBRecordsResponse: returned ack with error %d, setting count to 0",
           static_cast<void*>(this), static_cast<int>(status));
    if (m_count) *m_count = 0;
    completion->OperationResult(DAX_OK);
  } else {
    Unexpected(completion);
  }
}

void RetrieveDBRecordsResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  const DaxIAP1Cmd* a = Answer();
  uint32_t status = 0;
  uint32_t wanted = m_names ? m_wanted : 0;
  if (AcksOwnCommand(&status)) {
    // When no names are wanted, an acknowledgement of any status is good enough. When some are,
    // even status 0 is a failure, since no names came with it.
    if (wanted == 0) {
      completion->OperationResult(DAX_OK);
    } else {
      AckError(status);
      completion->OperationResult(DAXERR_INVALID_REQUEST);
    }
    return;
  }
  // At least one byte must follow the 13-byte header, so the shortest accepted payload is 14
  // bytes.
  if (!IsAnswer(0x001B) || a->payload.length() <= kIAP1ResponsesRecordsHeader) {
    Unexpected(completion);
    return;
  }
  const uint8_t* bytes = a->payload.data();
  uint32_t length = a->payload.length();
  uint32_t offset = kIAP1ResponsesRecordsHeader;
  m_names->resize(0);
  for (uint32_t i = 0; i < wanted; ++i) {
    // Names are zero-terminated and lie back to back. With "Rock", 0, "Pop", 0 after the header,
    // the first name spans 13 to 17 and the next starts at 18; that one ends at 21, which leaves
    // offset 22.
    uint32_t end = offset;
    while (end < length && bytes[end] != 0) ++end;
    // True when the scan reached the end without finding a zero. In a 22-byte payload holding two
    // names, a third wanted name starts at 22, and 23 > 22 stops it. The names read before that
    // stay in the array.
    if (end + 1 > length) {
      DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->RetrieveDBRecordsResponse: invalid payload size detected: %e",
             static_cast<void*>(this), DAXERR_INVALID_ARG);
      completion->OperationResult(DAXERR_INVALID_ARG);
      return;
    }
    // Each name takes at least its zero byte of the answer: the array
    // never outgrows what arrived.
    VelmoraError err = m_names->resize(i + 1);
    if (!err) err = (*m_names)[i].assign(bytes + offset, end - offset, 2);
    if (err) {
      completion->OperationResult(err);
      return;
    }
    offset = end + 1;
  }
  completion->OperationResult(DAX_OK);
}

void DaxIAP1TrackInfoResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  // The data answer's id is the request's plus one, for example 0x003E is answered by 0x003F. A
  // derived class whose command breaks this pairing cannot use this handler.
  if (IsAnswer(m_command + 1)) {
    VelmoraError err = Answer()->DecodeTrackInfo(m_records);
    if (err)
      DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error decoding track info: %e",
             static_cast<void*>(this), m_class_name, err);
    completion->OperationResult(err);
  } else if (AcksOwnCommand(&status)) {
    // An acknowledgement brings no track information, so status 0 also ends as a refusal.
    // RefusalResult lets a derived class choose the code: GetPBTrackInfoResponse maps status 4 to
    // DAXERR_INVALID_ARG.
    AckError(status);
    completion->OperationResult(RefusalResult(status));
  } else {
    Unexpected(completion);
  }
}

void GetDBTrackInfosResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (AcksOwnCommand(&status)) {
    AckError(status);
    completion->OperationResult(DAXERR_INVALID_REQUEST);
    return;
  }
  // The answer is usable only with a request that says where its tracks go, so a missing request
  // is reported like a wrong packet.
  if (!IsAnswer(0x0041) || !m_request) {
    Unexpected(completion, "GetDBTrackInfoResponse");
    return;
  }
  VelmoraError err = Answer()->DecodeTrackInfos(m_request->pass, m_request->mask, m_request->pool);
  if (err) {
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetDBTrackInfosResponse: error decoding track infos: %e",
           static_cast<void*>(this), err);
    completion->OperationResult(err);
    return;
  }
  // The zero-based first index is stored one-based: a run starting at 0 is recorded as 1.
  err = m_request->pool ? m_request->pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, m_request->first_index + 1)
                        : DAXERR_INVALID_ARG;
  if (err) {
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetDBTrackInfosResponse: error adding VFS index: %e",
           static_cast<void*>(this), err);
    completion->OperationResult(err);
    return;
  }
  // Stores the count from the request, not a tally of the decoded tracks. The pool is known to be
  // non-null here, because the step above fails without one.
  err = m_request->pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, m_request->count);
  if (err)
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetDBTrackInfosResponse: error adding VFS count: %e",
           static_cast<void*>(this), err);
  completion->OperationResult(err);
}

void GetPBTrackTitlesResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (IsAnswer(0x0043)) {
    VelmoraError err = Answer()->DecodeTrackTitles(m_titles, m_uids);
    if (err)
      DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetPBTrackTitlesResponse: error decoding track titles: %e",
             static_cast<void*>(this), err);
    completion->OperationResult(err);
  } else if (AcksOwnCommand(&status)) {
    AckError(status);
    // Status 0 also reaches the last case: an acknowledgement without titles is an invalid
    // request, not a success.
    completion->OperationResult(status == 2   ? 92
                                : status == 4 ? DAXERR_INVALID_ARG
                                              : DAXERR_INVALID_REQUEST);
  } else {
    Unexpected(completion);
  }
}

void GetIndexedPlayingTrackInfoResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  // Any acknowledgement, refusals included, completes with DAX_OK and leaves the record as it was,
  // so the result alone does not tell the caller that data arrived.
  if (AcksOwnCommand(&status)) {
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_TRACE,
           "[0x%p]->GetIndexedPlayingTrackInfoResponse: device returned iPod Ack with status %d",
           static_cast<void*>(this), static_cast<int>(status));
    completion->OperationResult(DAX_OK);
    return;
  }
  const DaxIAP1Cmd* a = Answer();
  // The first payload byte must repeat the requested type, otherwise the rest would be decoded
  // into the wrong field. The length test has to come before that byte is read.
  if (!IsAnswer(0x000D) || a->payload.length() == 0 || a->payload[0] != m_type || !m_record) {
    Unexpected(completion);
    return;
  }
  const uint8_t* rest = a->payload.data() + 1;
  uint32_t length = a->payload.length() - 1;
  VelmoraError err = DAX_OK;
  switch (m_type) {
    case 0:
      // Capabilities and length come together: a shorter answer is not one.
      if (length < 8) {
        Unexpected(completion);
        return;
      }
      m_record->capabilities = IAP1ReadBE32(rest);
      // Milliseconds, big-endian: 00 02 BF 20 gives 180000, three minutes.
      m_record->length_ms = IAP1ReadBE32(rest + 4);
      break;
    case 5:
      err = m_record->text5.assign(rest, length, 2);
      break;
    case 6:
      err = m_record->text6.assign(rest, length, 2);
      break;
    case 7: {
      // Each entry takes 4 bytes and the division drops an incomplete tail: 10 bytes give 2
      // entries and the last 2 bytes are ignored. This also keeps the loop's reads inside the
      // payload.
      uint32_t n = length / 4;
      err = m_record->artwork.resize(n);
      if (err) {
        DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->GetIndexedPlayingTrackInfoResponse: error allocating artwork format array: %e",
               static_cast<void*>(this), err);
        // Leaves the switch with err set, so the shared completion at the end reports the failure.
        break;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = rest + 4 * i;
        // Both fields are big-endian 16-bit values: bytes 04 05 00 01 give format_id 0x0405 and
        // count 1.
        m_record->artwork[i].format_id = static_cast<uint16_t>((e[0] << 8) | e[1]);
        m_record->artwork[i].count = static_cast<uint16_t>((e[2] << 8) | e[3]);
      }
      break;
    }
    // A new information type needs its own case; until then even a matching answer is completed as
    // unexpected.
    default:
      Unexpected(completion);
      return;
  }
  completion->OperationResult(err);
}

void DaxIAP1IndexedNameResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  // As with the indexed track information, any acknowledgement is a success that leaves the name
  // untouched.
  if (AcksOwnCommand(&status)) {
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->%s: device returned iPod Ack with status %d",
           static_cast<void*>(this), m_class_name, static_cast<int>(status));
    completion->OperationResult(DAX_OK);
    return;
  }
  if (!IsAnswer(m_command + 1)) {
    Unexpected(completion);
    return;
  }
  const DaxIAP1Cmd* a = Answer();
  // The text starts at payload byte 0, with no type byte to skip. A caller that passed no string
  // still gets DAX_OK.
  VelmoraError err = m_name ? m_name->assign(a->payload.data(), a->payload.length(), 2) : DAX_OK;
  completion->OperationResult(err);
}

void DaxIAP1ArtworkResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (AcksOwnCommand(&status)) {
    // An acknowledgement carries no artwork, so both branches report a failure; only the status 0
    // case writes an error line.
    if (status != 0) {
      completion->OperationResult(DAXERR_INVALID_ARG);
    } else {
      AckError(status);
      completion->OperationResult(DAXERR_INVALID_REQUEST);
    }
    return;
  }
  if (!IsAnswer(m_command + 1)) {
    Unexpected(completion);
    return;
  }
  // The answer is the request's packet now, ours for the rest of the call.
  if (m_out) const_cast<DaxIAP1Cmd*>(Answer())->payload.swap(*m_out);
  // After the swap the packet holds whatever *m_out held before, so the answer's payload must not
  // be read as artwork from here on.
  completion->OperationResult(DAX_OK);
}

void GetPlaylistInfoResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  const DaxIAP1Cmd* a = Answer();
  // The payload must be exactly 5 bytes long; only the last one is handed out and the first four
  // are not looked at.
  if (IsAnswer(0x0049) && a->payload.length() == 5) {
    if (m_out) *m_out = a->payload[4];
    completion->OperationResult(DAX_OK);
  } else if (AcksOwnCommand(&status)) {
    AckError(status);
    completion->OperationResult(DAXERR_INVALID_REQUEST);
  } else {
    Unexpected(completion);
  }
}

// The caller's counters carry the progress from one section to the next. With last section 2, 100
// UIDs per section and 250 remaining, status 0x13 for section 0 sets section 1, adds 100 to the
// offset and leaves 150. DAXERR_MORE_DATA then asks the caller for the next section.
void PrepareUIDListResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (!AcksOwnCommand(&status)) {
    Unexpected(completion);
    return;
  }
  uint32_t section = m_section ? *m_section : 0;
  if (status == kIAP1ResponsesMultisectionOk && section < m_last_section) {
    *m_section = section + 1;
    if (m_uid_offset) *m_uid_offset += static_cast<int32_t>(m_section_uids);
    if (m_remaining) *m_remaining -= m_section_uids;
    completion->OperationResult(DAXERR_MORE_DATA);
  } else if (status == 0 && section == m_last_section) {
    // The counters are not advanced after the last section.
    completion->OperationResult(DAX_OK);
  } else {
    // Besides real refusals this catches a status that does not fit the position: 0 before the
    // last section, or 0x13 on it.
    AckError(status);
    completion->OperationResult(DAXERR_INVALID_REQUEST);
  }
}

RequestAppLaunchResponse::RequestAppLaunchResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine,
                                                   uint32_t retry, DaxArray<uint8_t>* payload, uint32_t timeout_ms)
    : DaxIAP1CommandResponse(c, "RequestAppLaunchResponse", "RequestAppLaunch", 0x64),
      m_engine(engine),
      m_retry(retry),
      m_timeout(timeout_ms) {
  // Swapped, not copied, so the array passed in gives up its contents.
  if (payload) m_payload.swap(*payload);
}

void RequestAppLaunchResponse::OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) {
  uint32_t status = 0;
  if (!AcksOwnCommand(&status)) {
    Unexpected(completion);
    return;
  }
  if (status == 0) {
    completion->OperationResult(DAX_OK);
    return;
  }
  if (status == 2) {
    completion->OperationResult(DAXERR_NOT_FOUND);
    return;
  }
  // A second launch needs a "Bad parameter" status, the caller's permission and at least 3 payload
  // bytes, because byte 2 is overwritten below.
  if (status != 4 || !m_retry || m_payload.length() < 3) {
    completion->OperationResult(DAXERR_INVALID_ARG);
    return;
  }
  // Passing retry 0 limits a launch to two requests. The constructor takes m_payload's contents,
  // so from here on the bytes must be reached through the new handler.
  RequestAppLaunchResponse* again =
      new (std::nothrow) RequestAppLaunchResponse(completion, m_engine, 0, &m_payload, m_timeout);
  if (!again) {
    completion->OperationResult(DAXERR_OUT_OF_MEMORY);
    return;
  }
  // Held across the send so that the payload, which belongs to the new handler, stays valid during
  // the call and the log line.
  again->AddRef();
  again->m_payload[2] = 1;
  VelmoraError err = m_engine->AsyncIAP1Command(again, kIAP1LingoGeneral, 0x64, 0x02, 0,
                                                static_cast<int32_t>(m_timeout), again->m_payload.data(),
                                                again->m_payload.length(), -1);
  if (err) {
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->RequestAppLaunchResponse: error sending command: %e",
           static_cast<void*>(this), err);
    // The request did not go out, so no answer will complete the caller and it has to happen here.
    completion->OperationResult(err);
  } else {
    // The resent request's answer completes the caller, once, with the
    // device's verdict: completing here as well would report a success the
    // device has not given yet.
    DAXLOG(s_iap1_responses_log, DaxLogEx::LEVEL_TRACE,
           "[0x%p]->RequestAppLaunchResponse: async completion instance: 0x%p", static_cast<void*>(this),
           static_cast<void*>(again));
  }
  again->Release();
}
