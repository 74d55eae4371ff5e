// The engine's synchronous queries and set-up commands: device name,
// version and serial number, notifications, interface and UI mode, play
// status, repeat, shuffle, database information and artwork formats and
// times.

#include <string.h>

#include "DaxIAP1.h"
#include "DaxIAP1Responses.h"

namespace {

// Sends commands to the attached device and turns each answer packet into a plain value or a
// VelmoraError. A function typically builds a payload, calls Query, checks for an error, and then
// tests the packet held by a scoped IAP1InfoAnswer for its command and length before reading any
// byte. Answers that fail that test go to Refused or NotAccepted, which separate a device that
// said no from one that sent something unrelated. Some results outlive the call in members: the
// supported notification mask, the one-byte notification flag and the play status, which
// UpdateMediaType rebuilds from three queries in a row.
const DaxLogEx::Description kIAP1InfoLogDescription = {"Velmora/iAP/iAP1/protocol", "DaxIAP1", 0};
const DaxLogEx::Logger s_iap1_info_log(kIAP1InfoLogDescription);

constexpr uint32_t kIAP1InfoDisplayRemote = 0x03;
// The three Ack constants are what the set-up commands pass to Query as the expected answer, one
// for each lingo used here. Such commands have no data answer, so the acknowledgement itself is
// the result and its status decides success.
constexpr int32_t kIAP1InfoGeneralAck = 0x02;
constexpr int32_t kIAP1InfoDisplayRemoteAck = 0x00;
constexpr int32_t kIAP1InfoExtendedAck = 0x0001;
constexpr uint8_t kIAP1InfoModeUnavailable = 0x10;
// The status that drives the fallbacks. Depending on the command it leads to a default mask,
// counts as success, starts a retry in a simpler form or skips one item, so it must be tested
// before the general error path.
constexpr uint32_t kIAP1InfoBadParameter = 4;

/// Releases the answer packet at scope end.
class IAP1InfoAnswer {
 public:
  IAP1InfoAnswer() : cmd(nullptr) {}
  ~IAP1InfoAnswer() {
    if (cmd) cmd->Release();
  }
  // A copy would hold the same pointer and release the packet a second time.
  IAP1InfoAnswer(const IAP1InfoAnswer&) = delete;
  IAP1InfoAnswer& operator=(const IAP1InfoAnswer&) = delete;
  /// Whether the answer is command of lingo (no acknowledgement).
  bool Is(uint32_t lingo, uint32_t command) const {
    // GetAckedCommand yields 0xFFFFFFFF for a packet that acknowledges nothing. The test matters
    // because an acknowledgement is itself a command in the same lingo and must not be taken for
    // data.
    return cmd->lingo == lingo && cmd->command == command && GetAckedCommand(cmd, nullptr) == 0xFFFFFFFFu;
  }
  /// Whether the answer acknowledges command; *status its status.
  bool Acks(uint32_t command, uint32_t* status) const { return GetAckedCommand(cmd, status) == command; }
  uint32_t Length() const { return cmd->payload.length(); }
  const uint8_t* Bytes() const { return cmd->payload.data(); }
  /// The length of the payload's text: the device ends its texts with a
  /// zero byte, which is no part of them (an empty name is that byte alone).
  uint32_t TextLength() const {
    // The search is bounded by the payload length, so text without a zero byte is taken whole. The
    // bytes 'B' 'o' 'b' 0 give 3, the same without the zero also give 3, and a lone zero gives 0.
    // An empty payload skips memchr, since its data pointer may not be valid.
    const void* end = Length() ? memchr(Bytes(), 0, Length()) : nullptr;
    return end ? static_cast<uint32_t>(static_cast<const uint8_t*>(end) - Bytes()) : Length();
  }

  // Public because its address goes to Query as the output parameter. Fill it once per object: a
  // second packet stored here would overwrite the first without releasing it.
  DaxIAP1Cmd* cmd;
};

}  // namespace

// Common send step: waits for the answer through SendIAP1Command and logs a failure under the
// caller's name. With quiet_when_gone set, DAXERR_NOT_CONNECTED is not logged but still returned,
// so callers must check it all the same. No error means only that a packet arrived; whether it is
// the wanted one is for the caller to test.
VelmoraError DaxIAP1::Query(const char* name, DaxIAP1Cmd** answer, uint32_t lingo, uint32_t command,
                            int32_t expected, uint32_t queue, const uint8_t* payload, uint32_t length,
                            bool quiet_when_gone, int32_t timeout_ms) {
  VelmoraError err = SendIAP1Command(answer, lingo, command, expected, queue, timeout_ms, payload, length);
  if (err && !(quiet_when_gone && err == DAXERR_NOT_CONNECTED))
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error sending command: %e", static_cast<void*>(this),
           name, err);
  return err;
}

// Last step of the queries once the answer was not the expected data. An acknowledgement of this
// very command gives DAXERR_INVALID_REQUEST, whatever its status, because an acknowledgement
// carries none of the data asked for. Everything else, including the right command with a wrong
// length, gives DAXERR_UNEXPECTED.
VelmoraError DaxIAP1::Refused(const char* name, const DaxIAP1Cmd* answer, uint32_t command) {
  uint32_t status = 0;
  if (GetAckedCommand(answer, &status) != command) return NotAccepted(name);
  print_ack_error(this, name, status);
  return DAXERR_INVALID_REQUEST;
}

VelmoraError DaxIAP1::NotAccepted(const char* name) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: unknown response received from device: %e",
         static_cast<void*>(this), name, DAXERR_UNEXPECTED);
  return DAXERR_UNEXPECTED;
}

VelmoraError DaxIAP1::RequestIpodName(DaxString* name) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->RequestIpodName()", static_cast<void*>(this));
  IAP1InfoAnswer a;
  VelmoraError err = Query("RequestIpodName", &a.cmd, kIAP1LingoGeneral, 0x07, 0x08, 2, nullptr, 0);
  if (err) return err;
  // An empty name arrives as one zero byte, so a payload of no bytes at all is malformed and goes
  // to Refused. A null name still runs the query and reports whether the device answers.
  if (a.Is(kIAP1LingoGeneral, 0x08) && a.Length()) return name ? name->assign(a.Bytes(), a.TextLength(), 2) : DAX_OK;
  return Refused("RequestIpodName", a.cmd, 0x07);
}

VelmoraError DaxIAP1::RequestIpodSoftwareVersion(uint8_t version[3]) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->RequestIpodSoftwareVersion()", static_cast<void*>(this));
  IAP1InfoAnswer a;
  VelmoraError err = Query("RequestIpodSoftwareVersion", &a.cmd, kIAP1LingoGeneral, 0x09, 0x0A, 2, nullptr, 0);
  if (err) return err;
  // The exact length is what makes the fixed three-byte copy below stay within the packet.
  if (a.Is(kIAP1LingoGeneral, 0x0A) && a.Length() == 3) {
    if (version) memcpy(version, a.Bytes(), 3);
    return DAX_OK;
  }
  return Refused("RequestIpodSoftwareVersion", a.cmd, 0x09);
}

VelmoraError DaxIAP1::RequestiPodSerialNum(DaxString* serial) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->RequestIpodSerialNum()", static_cast<void*>(this));
  IAP1InfoAnswer a;
  VelmoraError err = Query("RequestiPodSerialNum", &a.cmd, kIAP1LingoGeneral, 0x0B, 0x0C, 2, nullptr, 0);
  if (err) return err;
  if (a.Is(kIAP1LingoGeneral, 0x0C) && a.Length()) return serial ? serial->assign(a.Bytes(), a.TextLength(), 2) : DAX_OK;
  return Refused("RequestiPodSerialNum", a.cmd, 0x0B);
}

// Returns the mask stored by the last successful GetSupportedEventNotification without asking the
// device. The mutex is used only while m_resource_a_status is 0, the same condition the writer
// applies; both sides must keep it, or a 64-bit value could be read half-written on a 32-bit
// target.
uint64_t DaxIAP1::SupportedEventNotifications() {
  if (m_resource_a_status != 0) return m_supported_event_notifications;
  pthread_mutex_lock(&m_resource_a);
  uint64_t mask = m_supported_event_notifications;
  pthread_mutex_unlock(&m_resource_a);
  return mask;
}

// Asks the device for its mask and also stores it for SupportedEventNotifications. On an error
// neither the output nor the stored mask changes, so an earlier value stays in force.
VelmoraError DaxIAP1::GetSupportedEventNotification(uint64_t* mask) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetSupportedEventNotification()", static_cast<void*>(this));
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetSupportedEventNotification", &a.cmd, kIAP1LingoGeneral, 0x4F, 0x51, 2, nullptr, 0);
  if (err) return err;
  uint32_t status = 0;
  uint64_t value = 0;
  if (a.Is(kIAP1LingoGeneral, 0x51) && a.Length() == 8) {
    // The first four bytes are the high half. For example, 00 00 00 01 00 00 00 04 becomes
    // 0x100000004. The cast has to come before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    value = (static_cast<uint64_t>(IAP1ReadBE32(a.Bytes())) << 32) | IAP1ReadBE32(a.Bytes() + 4);
  } else if (a.Acks(0x4F, &status)) {
    if (status != kIAP1InfoBadParameter) {
      print_ack_error(this, "GetSupportedEventNotification", status);
      return DAXERR_INVALID_REQUEST;
    }
    value = 4;  // a device without the command reports flow control only
  } else {
    return NotAccepted("GetSupportedEventNotification");
  }
  if (mask) *mask = value;
  // Stored even when the caller passed a null mask, so the call can be made just to refresh the
  // member. No lock is held during the query above, which may block.
  if (m_resource_a_status == 0) {
    pthread_mutex_lock(&m_resource_a);
    m_supported_event_notifications = value;
    pthread_mutex_unlock(&m_resource_a);
  }
  return DAX_OK;
}

// Sends the mask as eight bytes and waits for the acknowledgement. A device that vanishes
// meanwhile is reported to the caller but not logged.
VelmoraError DaxIAP1::SetEventNotification(uint64_t mask, int32_t timeout_ms) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetEventNotification(0x%llx)", static_cast<void*>(this),
         static_cast<unsigned long long>(mask));
  uint8_t body[8];
  IAP1WriteBE(body, mask, 8);
  IAP1InfoAnswer a;
  VelmoraError err = Query("SetEventNotification", &a.cmd, kIAP1LingoGeneral, 0x49, kIAP1InfoGeneralAck, 2, body,
                           sizeof body, true, timeout_ms);
  if (err) return err;
  uint32_t status = 0;
  if (!a.Acks(0x49, &status)) return NotAccepted("SetEventNotification");
  // A bad-parameter status counts as success, in line with GetSupportedEventNotification, which
  // accepts the same status from a device lacking its command. DAX_OK therefore does not prove
  // that the device took over the mask.
  if (status == 0 || status == kIAP1InfoBadParameter) return DAX_OK;
  print_ack_error(this, "SetEventNotification", status);
  return DAXERR_INVALID_REQUEST;
}

// Chooses between two payload forms, a four-byte mask and a single on/off byte. It starts with the
// mask and falls back once; the flag then sends later calls straight to the short form. With mask
// 0x9 the first try carries the number 9, the retry carries 1, and the device no longer learns
// which events were wanted.
VelmoraError DaxIAP1::SetPlayStatusChangeNotification(uint32_t mask, int32_t timeout_ms) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetPlayStatusChangeNotification(0x%x)",
         static_cast<void*>(this), mask);
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  uint8_t body[4];
  // Read once into a local, so the payload, its length and the retry test below agree on one form
  // even if the member changes during the wait.
  bool one_byte = m_one_byte_notifications != 0;
  if (one_byte)
    body[0] = mask ? 1 : 0;
  else
    IAP1WriteBE(body, mask, 4);
  IAP1InfoAnswer a;
  VelmoraError err = Query("SetPlayStatusChangeNotification", &a.cmd, kIAP1LingoExtended, 0x0026,
                           kIAP1InfoExtendedAck, 2, body, one_byte ? 1 : 4, true, timeout_ms);
  if (err) return err;
  uint32_t status = 0;
  if (!a.Acks(0x0026, &status)) return NotAccepted("SetPlayStatusChangeNotification");
  if (status == 0) return DAX_OK;
  // The one_byte test ends the recursion: a device that refuses the short form too falls through
  // to the error path instead of being asked forever. The retry gets the full timeout_ms again, so
  // the call can take about twice as long.
  if (status == kIAP1InfoBadParameter && !one_byte) {
    // Older devices know only "on" and "off"; they stay that way.
    m_one_byte_notifications = 1;
    return SetPlayStatusChangeNotification(mask, timeout_ms);
  }
  print_ack_error(this, "SetPlayStatusChangeNotification", status);
  return DAXERR_INVALID_REQUEST;
}

// Registers for remote events and, when the device rejects the mask as a bad parameter, gives up
// optional bits one at a time. The caller is not told which bits were dropped; DAX_OK means that
// some subset of the mask was accepted.
VelmoraError DaxIAP1::SetRemoteEventNotification(uint32_t mask, int32_t timeout_ms) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetRemoteEventNotification(%u)", static_cast<void*>(this),
         mask);
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  uint8_t body[4];
  IAP1WriteBE(body, mask, 4);
  IAP1InfoAnswer a;
  VelmoraError err = Query("SetRemoteEventNotification", &a.cmd, kIAP1InfoDisplayRemote, 0x08,
                           kIAP1InfoDisplayRemoteAck, 2, body, sizeof body, true, timeout_ms);
  if (err) return err;
  uint32_t status = 0;
  if (!a.Acks(0x08, &status)) return NotAccepted("SetRemoteEventNotification");
  if (status == 0) return DAX_OK;
  if (status == kIAP1InfoBadParameter) {
    // The order is the order of sacrifice. A mask of 0x60011 is retried as 0x20011, then 0x20001,
    // then 1. Each retry clears a bit that was set, so there are at most four sends; once none of
    // the three bits is left, the refusal is reported as an error.
    static const uint32_t kIAP1InfoFallbackBits[] = {0x40000, 0x10, 0x20000};
    for (uint32_t bit : kIAP1InfoFallbackBits)
      if (mask & bit) return SetRemoteEventNotification(mask & ~bit, timeout_ms);
  }
  print_ack_error(this, "SetRemoteEventNotification", status);
  return DAXERR_INVALID_REQUEST;
}

VelmoraError DaxIAP1::RequestExtendedInterfaceMode() {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->RequestExtendedInterfaceMode()", static_cast<void*>(this));
  IAP1InfoAnswer a;
  VelmoraError err = Query("RequestExtendedInterfaceMode", &a.cmd, kIAP1LingoGeneral, 0x03, 0x04, 2, nullptr, 0);
  if (err) return err;
  // The result shares the return value with the error codes: 0 when the device's byte is nonzero,
  // 1 when it is zero. Callers must treat 1 as an answer and not as a failed query.
  if (a.Is(kIAP1LingoGeneral, 0x04) && a.Length() == 1) return a.Bytes()[0] ? 0 : 1;
  return Refused("RequestExtendedInterfaceMode", a.cmd, 0x03);
}

// Success means an acknowledgement with status 0. SetUIMode also comes here when a device rejects
// its own command for mode 1.
VelmoraError DaxIAP1::EnterExtendedInterfaceMode() {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->EnterExtendedInterfaceMode()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err =
      Query("EnterExtendedInterfaceMode", &a.cmd, kIAP1LingoGeneral, 0x05, kIAP1InfoGeneralAck, 2, nullptr, 0);
  if (err) return err;
  uint32_t status = 0;
  if (!a.Acks(0x05, &status)) return NotAccepted("EnterExtendedInterfaceMode");
  if (status == 0) return DAX_OK;
  print_ack_error(this, "EnterExtendedInterfaceMode", status);
  return DAXERR_INVALID_REQUEST;
}

VelmoraError DaxIAP1::GetUIMode(uint8_t* mode) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetUIMode()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetUIMode", &a.cmd, kIAP1LingoGeneral, 0x35, 0x36, 2, nullptr, 0);
  if (err) return err;
  // Here the byte is handed out unchanged through the pointer, so the return value carries nothing
  // but errors, unlike in RequestExtendedInterfaceMode.
  if (a.Is(kIAP1LingoGeneral, 0x36) && a.Length() == 1) {
    if (mode) *mode = a.Bytes()[0];
    return DAX_OK;
  }
  return Refused("GetUIMode", a.cmd, 0x35);
}

// Sends the mode as a one-byte payload. Two refusals get special treatment before the general
// error path: one has an older command to fall back on, the other has its own error code.
VelmoraError DaxIAP1::SetUIMode(uint8_t mode) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetUIMode(%d)", static_cast<void*>(this), mode);
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err = Query("SetUIMode", &a.cmd, kIAP1LingoGeneral, 0x37, kIAP1InfoGeneralAck, 2, &mode, 1);
  if (err) return err;
  uint32_t status = 0;
  if (!a.Acks(0x37, &status)) return NotAccepted("SetUIMode");
  if (status == 0) return DAX_OK;
  // Only mode 1 has an equivalent in EnterExtendedInterfaceMode. Other modes refused with this
  // status fall through to the general error. The fallback's result is returned as it is, so its
  // errors appear under its own name in the log.
  if (status == kIAP1InfoBadParameter && mode == 1) return EnterExtendedInterfaceMode();
  if (status == kIAP1InfoModeUnavailable) {
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SetUIMode: error switching to extended interface mode!",
           static_cast<void*>(this));
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SetUIMode: please make sure the MSD interface of this USB device is not claimed by any driver!",
           static_cast<void*>(this));
    // A code of its own lets the caller tell this condition from an ordinary refusal, which is
    // DAXERR_INVALID_REQUEST.
    return 161;
  }
  print_ack_error(this, "SetUIMode", status);
  return DAXERR_INVALID_REQUEST;
}

// Unlike the other play queries here, this one does not look at m_media_engine_disabled. It writes
// only the length, position and state; the other fields of the record keep what the caller put
// there, so a caller that uses them has to initialise them.
VelmoraError DaxIAP1::GetPlayStatus(DaxIAPPlayStatus* status_out) {
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetPlayStatus", &a.cmd, kIAP1LingoExtended, 0x001C, 0x001D, 2, nullptr, 0);
  if (err) return err;
  // Nine bytes are two 32-bit times followed by one state byte at offset 8.
  if (a.Is(kIAP1LingoExtended, 0x001D) && a.Length() == 9) {
    if (status_out) {
      status_out->track_length_ms = IAP1ReadBE32(a.Bytes());
      status_out->position_ms = IAP1ReadBE32(a.Bytes() + 4);
      uint8_t state = a.Bytes()[8];
      // Values other than 1 and 2 count as stopped, so an unknown state such as 7 never makes
      // UpdateMediaType ask for a track.
      status_out->state = state == 1 ? kDaxIAPPlayPlaying : state == 2 ? kDaxIAPPlayPaused : kDaxIAPPlayStopped;
    }
    return DAX_OK;
  }
  return Refused("GetPlayStatus", a.cmd, 0x001C);
}

VelmoraError DaxIAP1::GetNumPlayingTracks(int32_t* count) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetNumPlayingTracks()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetNumPlayingTracks", &a.cmd, kIAP1LingoExtended, 0x0035, 0x0036, 2, nullptr, 0);
  if (err) return err;
  // The exact length guards the four-byte read. A shorter answer ends as DAXERR_UNEXPECTED and
  // leaves the count untouched.
  if (a.Is(kIAP1LingoExtended, 0x0036) && a.Length() == 4) {
    if (count) *count = static_cast<int32_t>(IAP1ReadBE32(a.Bytes()));
    return DAX_OK;
  }
  return Refused("GetNumPlayingTracks", a.cmd, 0x0035);
}

VelmoraError DaxIAP1::GetCurrentPlayingTrackIndex(uint32_t* index) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetCurrentPlayingTrackIndex()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetCurrentPlayingTrackIndex", &a.cmd, kIAP1LingoExtended, 0x001E, 0x001F, 2, nullptr, 0);
  if (err) return err;
  if (a.Is(kIAP1LingoExtended, 0x001F) && a.Length() == 4) {
    if (index) *index = IAP1ReadBE32(a.Bytes());
    return DAX_OK;
  }
  return Refused("GetCurrentPlayingTrackIndex", a.cmd, 0x001E);
}

// Hands out the device's first byte unchanged. Longer answers are accepted and the rest ignored,
// which is why the length is tested for nonzero and not for an exact size.
VelmoraError DaxIAP1::GetRepeat(uint8_t* value) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetRepeat()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetRepeat", &a.cmd, kIAP1LingoExtended, 0x002F, 0x0030, 0, nullptr, 0);
  if (err) return err;
  // An empty answer carries no state: not accepted rather than read past it.
  if (a.Is(kIAP1LingoExtended, 0x0030) && a.Length()) {
    if (value) *value = a.Bytes()[0];
    return DAX_OK;
  }
  return Refused("GetRepeat", a.cmd, 0x002F);
}

VelmoraError DaxIAP1::GetShuffle(uint8_t* value) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetShuffle()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetShuffle", &a.cmd, kIAP1LingoExtended, 0x002C, 0x002D, 0, nullptr, 0);
  if (err) return err;
  // An empty answer has no first byte to read, so it goes to Refused, as in GetRepeat.
  if (a.Is(kIAP1LingoExtended, 0x002D) && a.Length()) {
    if (value) *value = a.Bytes()[0];
    return DAX_OK;
  }
  return Refused("GetShuffle", a.cmd, 0x002C);
}

// Sends nothing: the speed comes from the stored play status, so it is only as fresh as the last
// update of that record. The result is a class, not a rate: 0 normal, 1 slower, 2 faster. A stored
// 750 gives 1, 1000 gives 0 and 1250 gives 2.
VelmoraError DaxIAP1::GetAudiobookSpeed(uint8_t* speed, DaxIAPResponse* /*unused*/) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetAudiobookSpeed()", static_cast<void*>(this));
  uint16_t permille = PlayStatus().audiobook_speed;
  // 0: the device has not reported a speed yet, so it plays at its normal
  // one (not slower).
  if (speed) *speed = permille == 0 || permille == 1000 ? 0 : permille < 1000 ? 1 : 2;
  return DAX_OK;
}

// Collects six values with one query per type. Types the device does not know are skipped and
// their fields left alone, so the caller should initialise the record first. A failure part way
// returns at once and leaves the fields already read filled in.
VelmoraError DaxIAP1::GetDBiTunesInfo(IAP1DBiTunesInfo* info) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetDBiTunesInfo()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  // Either condition is enough to go on: option bit 0x2, or a lingo version above 0x010C. With the
  // bit clear, version 0x010C is turned away here and 0x010D is asked.
  if (!(m_lingo_options[kIAP1LingoExtended] & 0x2) && m_lingo_versions[kIAP1LingoExtended] <= 0x010C) {
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetDBiTunesInfo: device does not support this command: %e",
           static_cast<void*>(this), DAXERR_NOT_IMPLEMENTED);
    return DAXERR_NOT_IMPLEMENTED;
  }
  // Value sizes by type, without the type byte that precedes the value in the answer. Type 0 thus
  // needs an answer of 9 bytes and type 2 one of 5.
  static const uint32_t kIAP1InfoTypeSizes[] = {8, 7, 4, 4, 4, 4};
  for (uint8_t type = 0; type < 6; ++type) {
    // Declared inside the loop so that each packet is released before the next query and cmd
    // starts as null every time.
    IAP1InfoAnswer a;
    VelmoraError err = Query("GetDBiTunesInfo", &a.cmd, kIAP1LingoExtended, 0x003C, 0x003D, 2, &type, 1);
    if (err) return err;
    uint32_t status = 0;
    // The length test has to stand before the read of byte 0. Comparing that byte with the
    // requested type keeps a value meant for another type out of this field.
    if (a.Is(kIAP1LingoExtended, 0x003D) && a.Length() == kIAP1InfoTypeSizes[type] + 1 && a.Bytes()[0] == type) {
      const uint8_t* v = a.Bytes() + 1;
      // With no record to fill, the remaining types are still queried, so the call then works as a
      // check that the device answers them.
      if (!info) continue;
      if (type == 0) {
        info->type0 = (static_cast<uint64_t>(IAP1ReadBE32(v)) << 32) | IAP1ReadBE32(v + 4);
      } else if (type == 1) {
        // The seven bytes of type 1 are five copied raw and a 16-bit number at offset 5.
        memcpy(info->type1_bytes, v, 5);
        info->type1_value = IAP1ReadBE16(v + 5);
      } else {
        // Types 2 to 5 land in elements 0 to 3, so raising the loop bound also needs a larger
        // array and another entry in the size table.
        info->types2to5[type - 2] = IAP1ReadBE32(v);
      }
      continue;
    }
    if (a.Acks(0x003C, &status)) {
      if (status == kIAP1InfoBadParameter) continue;  // the device lacks this type
      print_ack_error(this, "GetDBiTunesInfo", status);
    }
    return NotAccepted("GetDBiTunesInfo");
  }
  return DAX_OK;
}

VelmoraError DaxIAP1::GetArtworkFormats(DaxArray<IAP1ArtworkFormat>* formats) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkFormats()", static_cast<void*>(this));
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  IAP1InfoAnswer a;
  VelmoraError err = SendIAP1Command(&a.cmd, kIAP1LingoExtended, 0x000E, 0x000F, 2, -1, nullptr, 0);
  if (err) {
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->GetArtworkFormats: error sending GetArtworkFormats command: %e", static_cast<void*>(this), err);
    return err;
  }
  uint32_t status = 0;
  // Entries are 7 bytes with no count in front, so the number follows from the length: 21 bytes
  // give 3 entries and 20 are rejected. An empty answer passes and yields an empty array, meaning
  // no formats.
  if (a.Is(kIAP1LingoExtended, 0x000F) && a.Length() % 7 == 0) {
    uint32_t n = a.Length() / 7;
    if (!formats) return DAX_OK;
    if (formats->resize(n) == DAX_OK) {
      for (uint32_t i = 0; i < n; ++i) {
        // Layout of an entry: id at 0, pixel format at 2, width at 3, height at 5. The 16-bit
        // fields at odd offsets are one reason to assemble them with IAP1ReadBE16 instead of
        // casting the pointer.
        const uint8_t* e = a.Bytes() + 7 * i;
        IAP1ArtworkFormat& f = (*formats)[i];
        f.format_id = IAP1ReadBE16(e);
        f.pixel_format = e[2];
        f.width = IAP1ReadBE16(e + 3);
        f.height = IAP1ReadBE16(e + 5);
      }
      return DAX_OK;
    }
  } else if (a.Acks(0x000E, &status)) {
    print_ack_error(this, "GetArtworkFormats", status);
    return DAXERR_INVALID_REQUEST;
  }
  return NotAccepted("GetArtworkFormats");
}

// Builds the request that names the track by index. Only selector 2 is accepted, and it is checked
// before anything is sent. The fields are packed without padding: 1 + 4 + 2 + 2 + 2 = 11 bytes.
VelmoraError DaxIAP1::GetArtworkTimes(uint32_t selector, uint32_t track_index, uint16_t format_id, uint16_t first,
                                      uint16_t count, DaxArray<uint32_t>* times) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkTimes(index = %u)", static_cast<void*>(this),
         track_index);
  if (selector != 2) {
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR, "GetArtworkTimes() called with invalid dbsel argument %u: %e",
           selector, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint8_t body[11];
  body[0] = static_cast<uint8_t>(selector);
  IAP1WriteBE(body + 1, track_index, 4);
  IAP1WriteBE(body + 5, format_id, 2);
  IAP1WriteBE(body + 7, first, 2);
  IAP1WriteBE(body + 9, count, 2);
  return ArtworkTimes(body, sizeof body, times);
}

// Names the track by its 64-bit uid instead. The leading 0 takes the place of the selector, and
// the wider id moves the later fields by four bytes: 1 + 8 + 2 + 2 + 2 = 15. After that both forms
// share ArtworkTimes.
VelmoraError DaxIAP1::GetArtworkTimes(uint64_t uid, uint16_t format_id, uint16_t first, uint16_t count,
                                      DaxArray<uint32_t>* times) {
  DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkTimes(uid = %llu)", static_cast<void*>(this),
         static_cast<unsigned long long>(uid));
  uint8_t body[15];
  body[0] = 0x00;
  IAP1WriteBE(body + 1, uid, 8);
  IAP1WriteBE(body + 9, format_id, 2);
  IAP1WriteBE(body + 11, first, 2);
  IAP1WriteBE(body + 13, count, 2);
  return ArtworkTimes(body, sizeof body, times);
}

// Sends a payload prepared by either GetArtworkTimes overload and decodes the answer as a plain
// list of 32-bit times.
VelmoraError DaxIAP1::ArtworkTimes(const uint8_t* payload, uint32_t length, DaxArray<uint32_t>* times) {
  IAP1InfoAnswer a;
  VelmoraError err = Query("GetArtworkTimes", &a.cmd, kIAP1LingoExtended, 0x004C, 0x004D, 0, payload, length);
  if (err) return err;
  uint32_t status = 0;
  if (a.Acks(0x004C, &status)) {
    if (status != 0) return DAXERR_INVALID_ARG;
    print_ack_error(this, "GetArtworkTimes", status);
    return DAXERR_INVALID_REQUEST;
  }
  if (!a.Is(kIAP1LingoExtended, 0x004D)) return NotAccepted("GetArtworkTimes");
  // Checked before the division, which would silently drop a partial last entry: 12 bytes are 3
  // times, while 10 bytes return 152. The check comes before the null test on times, so a
  // malformed answer is reported even to a caller that wants no data.
  if (a.Length() % 4) {
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetArtworkTimes: invalid packet size of %zu detected: %e",
           static_cast<void*>(this), static_cast<size_t>(a.Length()), 152);
    return 152;
  }
  if (!times) return DAX_OK;
  uint32_t n = a.Length() / 4;
  // The array is sized to the answer and not to the requested count, as the device may send fewer
  // times. An empty answer leaves an empty array.
  err = times->resize(n);
  if (err) {
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetArtworkTimes: error allocating array: %e",
           static_cast<void*>(this), err);
    return err;
  }
  for (uint32_t i = 0; i < n; ++i) (*times)[i] = IAP1ReadBE32(a.Bytes() + 4 * i);
  return DAX_OK;
}

// Rebuilds the play status from up to three queries and hands it over in one step. Each query
// depends on the one before, and any failure returns before UpdatePlayStatus, so a half-filled
// record is never passed on.
VelmoraError DaxIAP1::UpdateMediaType() {
  if (m_media_engine_disabled) return DAXERR_NOT_AVAILABLE;
  DaxIAPPlayStatus record;
  // Needed because GetPlayStatus sets only three fields. The zero track count left here is also
  // what makes a stopped device skip the index query below.
  memset(&record, 0, sizeof record);
  VelmoraError err = GetPlayStatus(&record);
  if (err) {
    DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->UpdateMediaType: GetPlayStatus returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  if (record.state != kDaxIAPPlayStopped) {
    int32_t count = 0;
    err = GetNumPlayingTracks(&count);
    if (err) {
      DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->UpdateMediaType: GetNumPlayingTracks returned %e",
             static_cast<void*>(this), err);
      return err;
    }
    record.now_playing_count = static_cast<uint32_t>(count);
  }
  // This covers both a stopped device and one that reports a playing state with no tracks. In
  // either case there is no current track to ask for and the index stays 0.
  if (record.now_playing_count != 0) {
    uint32_t index = 0;
    err = GetCurrentPlayingTrackIndex(&index);
    if (err) {
      DAXLOG(s_iap1_info_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->UpdateMediaType: GetCurrentPlayingTrackIndex returned %e", static_cast<void*>(this), err);
      return err;
    }
    record.now_playing_index = static_cast<int32_t>(index);
  }
  UpdatePlayStatus(record, true);
  return DAX_OK;
}
