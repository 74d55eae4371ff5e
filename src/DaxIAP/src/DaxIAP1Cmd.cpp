/*
 * Turns iAP1 commands into checksummed byte packets and back, and ties a request to the answer
 * that completes it. Create fills the fields that Encode writes out, and Decode ends in Create
 * once framing, header and checksum have been accepted. A matched answer enters the request
 * through SetResponse; CallCommandResponse then hands it to the derived handler, or SetFailure
 * reports an error instead. Command and handler point at each other, but only the command holds a
 * counted reference, so it clears the handler's pointer before letting go. The caller's completion
 * is held weakly and locked for each delivery.
 */
#include "DaxIAP1Cmd.h"

#include <string.h>

#include "DaxCharArray.h"

namespace {

const DaxLogEx::Description kPacketLogDescription = {"Velmora/iAP/iAP1/packet", "DaxIAP1Cmd", 0};
const DaxLogEx::Logger s_packet_log(kPacketLogDescription);
const DaxLogEx::Description kResponseLogDescription = {"Velmora/iAP/iAP1/packet/response", "DaxIAP1Response", 0};
const DaxLogEx::Logger s_response_log(kResponseLogDescription);

/// Command id of the General lingo's acknowledgement, whose short forms tell
/// that the device does not use transaction ids.
constexpr uint32_t kGeneralIPodAck = 0x02;
/// Payload bytes DumpCommand shows when the caller does not trace.
constexpr uint32_t kDumpBytesShown = 16;

// Adds modulo 256. Encode uses it to derive the checksum byte; Decode runs it over the same range
// plus that byte and expects 0.
uint8_t Iap1SumOf(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

}  // namespace

DaxIAP1Cmd::DaxIAP1Cmd() : DaxIAP1Cmd(nullptr) {}

DaxIAP1Cmd::DaxIAP1Cmd(DaxIAP1Response* handler)
    : lingo(0),
      command(0),
      command_acknowledge(-1),
      transaction_id(0),
      async(0),
      response(0),
      sequence(0),
      aborted(0),
      payload(kIAP1PayloadGranularity),
      deadline{0, 0},
      timeout(0),
      tries(0),
      max_tries(0),
      suppression_offset(0),
      answered(0),
      from_user_queue(0),
      cancel_transaction_id(0),
      link_result(0),
      m_response_handler(handler) {
  if (handler) {
    handler->AddRef();
    handler->SetCommand(this);
  }
}

DaxIAP1Cmd::~DaxIAP1Cmd() {
  // The back pointer is cleared before the release because someone else may still hold a reference
  // to the handler; its Command() then gives null rather than a dead object.
  if (m_response_handler) {
    m_response_handler->SetCommand(nullptr);
    m_response_handler->Release();
    m_response_handler = nullptr;
  }
}

VelmoraError DaxIAP1Cmd::Create(uint32_t lingo_id, uint32_t command_id, int32_t acknowledge, int32_t transaction,
                                const uint8_t* bytes, uint32_t length) {
  payload.resize(0);
  if (length > 0) {
    // A null pointer with a non-zero length takes the same error path as a failed append, before
    // any of the packet fields is assigned.
    VelmoraError err = bytes ? payload.append(bytes, length) : DAXERR_INVALID_ARG;
    if (err) {
      DAXLOG(s_packet_log, DaxLogEx::LEVEL_ERROR, "Error allocating payload memory: %e", err);
      return err;
    }
  }
  lingo = lingo_id;
  command = command_id;
  command_acknowledge = acknowledge;
  transaction_id = transaction;
  // ClearBookkeeping leaves async alone, so it is reset here; a caller that wants an asynchronous
  // command has to set the flag after Create.
  async = 0;
  ClearBookkeeping();
  return DAX_OK;
}

VelmoraError DaxIAP1Cmd::Encode(DaxArray<uint8_t>* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  // Only -1 means that no transaction id is sent; 0 is written as a real id. The sizes are 64-bit
  // so that a huge payload cannot wrap before the limit check.
  uint64_t header = (lingo == kIAP1LingoExtended ? 3u : 2u) + (transaction_id != -1 ? 2u : 0u);
  uint64_t body = header + payload.length();
  // Beyond the counted body, the short form adds start byte, length byte and checksum, the long
  // form two more length bytes. A body of 252 gives 255 bytes in total, a body of 253 gives 258.
  uint64_t total = body + (body <= kIAP1ShortFormMaxLength ? 3u : 5u);
  if (total > kDaxArrayMaxBytes || out->resize(static_cast<uint32_t>(total)) != DAX_OK) {
    DAXLOG(s_packet_log, DaxLogEx::LEVEL_ERROR, "Encode: Error allocating payload: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  uint8_t* p = out->data();
  size_t at = 0;
  p[at++] = kIAP1StartByte;
  if (body <= kIAP1ShortFormMaxLength) {
    p[at++] = static_cast<uint8_t>(body);
  } else {
    // A zero in the place of the short length marks the long form: a body of 253 is written as 00
    // 00 FD.
    p[at++] = 0x00;
    p[at++] = static_cast<uint8_t>(body >> 8);
    p[at++] = static_cast<uint8_t>(body);
  }
  p[at++] = static_cast<uint8_t>(lingo);
  if (lingo == kIAP1LingoExtended) p[at++] = static_cast<uint8_t>(command >> 8);
  p[at++] = static_cast<uint8_t>(command);
  if (transaction_id != -1) {
    p[at++] = static_cast<uint8_t>(static_cast<uint32_t>(transaction_id) >> 8);
    p[at++] = static_cast<uint8_t>(transaction_id);
  }
  // The guard keeps memcpy from being given the data pointer of an empty payload, which need not
  // be valid.
  if (payload.length()) memcpy(p + at, payload.data(), payload.length());
  at += payload.length();
  // The start byte is left out of the sum. For lingo 0, command 2, no transaction id and payload
  // 00 01, the bytes 04 00 02 00 01 add up to 07, so the checksum is F9. A sum of 0 gives 0x100,
  // which the cast turns into 0.
  p[at] = static_cast<uint8_t>(0x100 - Iap1SumOf(p + 1, at - 1));
  return DAX_OK;
}

VelmoraError DaxIAP1Cmd::Decode(const uint8_t* bytes, size_t length, volatile int32_t* transaction_switch,
                                size_t* consumed) {
  if (length > kDaxArrayMaxBytes) return 34;
  // The handler is kept. Nothing of a partial parse is stored, so after DAXERR_MORE_DATA the
  // caller must pass the packet again from its beginning together with the new bytes.
  Clear(false);
  if (!bytes && length) return DAXERR_INVALID_ARG;

  size_t start = 0;
  for (;; ++start) {
    // Empty input and input made up of filler alone both end here, asking for more data.
    if (start >= length) return DAXERR_MORE_DATA;
    if (bytes[start] == kIAP1FillerByte) continue;
    if (bytes[start] == kIAP1StartByte) break;
    DAXLOG(s_packet_log, DaxLogEx::LEVEL_DEBUG, "Decode(): invalid packet start sequence 0x%02x: %e",
           bytes[start], DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }

  // Length: one byte, or 00 and a 16-bit value; either form for any value.
  if (length - start < 2) return DAXERR_MORE_DATA;
  size_t body = bytes[start + 1];
  size_t lingo_at = start + 2;
  if (body == 0) {
    if (length - start < 4) return DAXERR_MORE_DATA;
    body = static_cast<size_t>(bytes[start + 2]) << 8 | bytes[start + 3];
    lingo_at = start + 4;
  }

  size_t at = lingo_at;
  if (at >= length) return DAXERR_MORE_DATA;
  uint32_t lingo_id = bytes[at++];
  uint32_t command_id;
  size_t header;
  if (lingo_id == kIAP1LingoExtended) {
    if (length - at < 2) return DAXERR_MORE_DATA;
    command_id = static_cast<uint32_t>(bytes[at]) << 8 | bytes[at + 1];
    at += 2;
    header = 3;
  } else {
    if (at >= length) return DAXERR_MORE_DATA;
    command_id = bytes[at++];
    header = 2;
  }

  bool with_transaction = false;
  bool stunned = false;
  if (transaction_switch) {
    // The store must come before the load below, so that this very acknowledgement is already read
    // without a transaction id. Lengths 4 and 8 are lingo and command plus 2 or 6 payload bytes.
    if (lingo_id == kIAP1LingoGeneral && command_id == kGeneralIPodAck && (body == 4 || body == 8)) {
      // A device without transaction ids acknowledges in these short forms.
      __atomic_store_n(transaction_switch, 0, __ATOMIC_SEQ_CST);
    }
    if (__atomic_load_n(transaction_switch, __ATOMIC_SEQ_CST)) {
      with_transaction = true;
      header += 2;
    } else {
      // This is only remembered here and matters when the checksum fails; a valid packet whose
      // payload happens to begin with FF FF still decodes normally.
      stunned = length - at >= 2 && bytes[at] == 0xFF && bytes[at + 1] == 0xFF;
    }
  }

  // One past the checksum, counted from the start of the input. For 55 04 00 02 00 01 F9, lingo_at
  // is 2 and body is 4, so the checksum sits at 6 and end is 7.
  size_t end = lingo_at + body + 1;
  if (body < header) {
    // Shorter than the header read so far: typically a packet without
    // transaction id while they are on. Its checksum tells whether it is one;
    // the transaction id bytes are not needed for that.
    if (length < end) return DAXERR_MORE_DATA;
    uint8_t sum = Iap1SumOf(bytes + start + 1, end - (start + 1));
    if (sum != 0) {
      if (stunned) {
        DAXLOG(s_packet_log, DaxLogEx::LEVEL_DEBUG,
               "Decode(): header recovery failed and device stunned condition set: 0x%02x : %e", sum, 164);
        return 164;
      }
      DAXLOG(s_packet_log, DaxLogEx::LEVEL_DEBUG,
             "Decode(): payload exceeded by header bytes = %zu, remaining payload = %zu: %e", header,
             static_cast<size_t>(body - header), DAXERR_CORRUPT);
      return DAXERR_CORRUPT;
    }
    DAXLOG(s_packet_log, DaxLogEx::LEVEL_WARNING,
           "Decode(): identified valid packet when ignoring extra header bytes: number of bytes ignored = %zu",
           header - body);
    // Makes the payload length passed to Create 0 instead of letting the subtraction wrap. With
    // transaction ids on, a bare lingo and command has body 2 against a header of 4, and is
    // accepted with header 2 and no transaction id.
    header = body;
    with_transaction = false;
  }

  if (length < end) return DAXERR_MORE_DATA;
  uint8_t sum = Iap1SumOf(bytes + start + 1, end - (start + 1));
  if (sum != 0) {
    if (stunned) {
      DAXLOG(s_packet_log, DaxLogEx::LEVEL_DEBUG,
             "Decode(): checksum missmatch and device stunned condition set: 0x%02x : %e", sum, 164);
      return 164;
    }
    DAXLOG(s_packet_log, DaxLogEx::LEVEL_DEBUG, "Decode(): checksum missmatch: 0x%02x : %e", sum, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }

  int32_t transaction = -1;
  // The index still points just past the command id. Both bytes are within the input, because body
  // covers the header and length reaches end by now.
  if (with_transaction) transaction = static_cast<int32_t>(bytes[at]) << 8 | bytes[at + 1];
  VelmoraError err = Create(lingo_id, command_id, -1, transaction, bytes + lingo_at + header,
                            static_cast<uint32_t>(body - header));
  if (err) {
    DAXLOG(s_packet_log, DaxLogEx::LEVEL_DEBUG, "Decode(): command create failed : %e", err);
    return err;
  }
  // Written on success only, so a caller must not advance its buffer by this value after an error.
  if (consumed) *consumed = end;
  return DAX_OK;
}

// Only the packet contents change places. Deadline, tries, sequence and handler stay with their
// own object, so the request's handler finds the answer through its unchanged Command() pointer.
VelmoraError DaxIAP1Cmd::SetResponse(DaxIAP1Cmd* answer) {
  if (!answer) return DAXERR_INVALID_ARG;
  uint32_t v = lingo; lingo = answer->lingo; answer->lingo = v;
  v = command; command = answer->command; answer->command = v;
  int32_t s = command_acknowledge; command_acknowledge = answer->command_acknowledge; answer->command_acknowledge = s;
  s = transaction_id; transaction_id = answer->transaction_id; answer->transaction_id = s;
  payload.swap(answer->payload);
  if (response || answer->response) {
    DAXLOG(s_packet_log, DaxLogEx::LEVEL_ERROR, "SetResponse() %e", DAXERR_INVALID_REQUEST);
    return DAXERR_INVALID_REQUEST;
  }
  response = 1;
  return DAX_OK;
}

// Every path returns DAX_OK, including a failed text write, so that logging cannot make the
// caller's operation fail. A missing transaction id (-1) prints as 0xffffffff.
VelmoraError DaxIAP1Cmd::DumpCommand(const DaxLogEx::Logger& logger, const char* prefix) const {
  if (!logger.Admits(DaxLogEx::LEVEL_DEBUG)) return DAX_OK;
  DaxCharArray text(256);
  if (text.write("%s %s::%s(0x%04x, %d bytes) -> [", prefix ? prefix : "", lingo_name(lingo),
                 command_name(lingo, command), static_cast<uint32_t>(transaction_id),
                 static_cast<int>(payload.length())) != DAX_OK) {
    return DAX_OK;
  }
  uint64_t shown = payload.length();
  if (!logger.Admits(DaxLogEx::LEVEL_TRACE) && shown > kDumpBytesShown) shown = kDumpBytesShown;
  // Applied last, so the suppression limit also holds when tracing. A 40-byte payload shows 16
  // bytes at debug level, 40 at trace level, and 4 at either level with an offset of 4.
  if (suppression_offset != 0 && shown > suppression_offset) shown = suppression_offset;
  for (uint64_t i = 0; i < shown; ++i) {
    if (text.write(i ? ",%02X" : "%02X", payload[static_cast<uint32_t>(i)]) != DAX_OK) return DAX_OK;
  }
  if (shown < payload.length()) {
    VelmoraError err = suppression_offset != 0
                           ? text.write(" <content suppressed: offset = %zu> ...", static_cast<size_t>(suppression_offset))
                           : text.write("...");
    if (err) return DAX_OK;
  }
  if (text.write("]") != DAX_OK) return DAX_OK;
  DAXLOG(s_packet_log, DaxLogEx::LEVEL_DEBUG, "%s", text.data());
  return DAX_OK;
}

// Shared by Create and Clear. It also resets the abort flag, so an Abort made before the object is
// refilled has no effect on the new command.
void DaxIAP1Cmd::ClearBookkeeping() {
  response = 0;
  sequence = 0;
  aborted = 0;
  deadline.tv_sec = 0;
  deadline.tv_nsec = 0;
  timeout = 0;
  tries = 0;
  max_tries = 0;
  suppression_offset = 0;
  cancel_transaction_id = 0;
  link_result = 0;
  answered = 0;
  from_user_queue = 0;
}

void DaxIAP1Cmd::Clear(bool release_handler) {
  lingo = 0;
  command = 0;
  command_acknowledge = 0;
  // Encode treats this 0 as a real transaction id; a cleared object must go through Create with -1
  // to be sent without one.
  transaction_id = 0;
  ClearBookkeeping();
  payload.clear();
  if (release_handler && m_response_handler) {
    m_response_handler->SetCommand(nullptr);
    m_response_handler->Release();
    m_response_handler = nullptr;
  }
}

DaxIAP1Response::DaxIAP1Response(const DaxSharedRef<DaxIAPResponse>& completion)
    : m_command(nullptr), m_completion(completion) {
  DAXLOG(s_response_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->DaxIAP1Response(...) rsp=0x%p", static_cast<void*>(this),
         static_cast<void*>(completion.get()));
}

DaxIAP1Response::~DaxIAP1Response() {
  DAXLOG(s_response_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->~DaxIAP1Response() rsp=0x%p", static_cast<void*>(this),
         static_cast<void*>(m_completion.Alive() ? m_completion.get() : nullptr));
  m_completion.reset();
}

// The locked reference lives until the method returns, so the completion cannot be destroyed while
// the derived handler uses it. A completion that is gone or no longer active is skipped without an
// error.
void DaxIAP1Response::CallCommandResponse() {
  DaxSharedRef<DaxIAPResponse> completion = m_completion.Lock();
  DAXLOG(s_response_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->CallCommandResponse() rsp=0x%p", static_cast<void*>(this),
         static_cast<void*>(completion.get()));
  if (completion && completion->IsActive()) OnCommandResponse(completion);
}

// Unlike CallCommandResponse, this does not ask IsActive first: any completion that still exists
// gets the error.
void DaxIAP1Response::SetFailure(VelmoraError error) {
  DaxSharedRef<DaxIAPResponse> completion = m_completion.Lock();
  DAXLOG(s_response_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetFailure(%e) rsp=0x%p", static_cast<void*>(this), error,
         static_cast<void*>(completion.get()));
  if (completion) completion->OperationResult(error);
}

// The outputs are written only when the result is true. Extra payload bytes are allowed. A General
// payload of 02 1A gives status 2 and acked 0x1A; an Extended payload of 00 00 26 gives status 0
// and acked 0x0026.
bool DaxIAP1Cmd::IsAcknowledgement(uint32_t* status, uint32_t* acked) const {
  uint32_t need = 2;
  switch (lingo) {
    case 0x00: if (command != kGeneralIPodAck) return false; break;
    case 0x03: if (command != 0x00) return false; break;
    case kIAP1LingoExtended: if (command != 0x0001) return false; need = 3; break;
    case 0x0A: if (command != 0x01) return false; break;
    case 0x0E: if (command != 0x80) return false; break;
    default: return false;
  }
  // Guards the reads below, which go up to index 1, or index 2 for the Extended lingo with its
  // 16-bit command id.
  if (payload.length() < need) return false;
  const uint8_t* d = payload.data();
  *status = d[0];
  *acked = need == 3 ? static_cast<uint32_t>((d[1] << 8) | d[2]) : d[1];
  return true;
}
