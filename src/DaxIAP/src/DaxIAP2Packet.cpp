/*
 * Builds, parses, numbers and prints single link packets. A packet to be sent goes either through
 * Create and Encode, which assemble its bytes from `payload` into a separate buffer, or through
 * CreateFramed, which stores them once in `wire` and leaves StampWire to refresh the header after
 * SetPSN and SetACK. Decode is the inverse of Encode: it checks one packet at the front of a byte
 * run and fills the same members. Both checksums rest on Iap2SumOf: the sender stores the negated
 * sum, so the receiver's sum over data and checksum is 0 modulo 256.
 */
#include "DaxIAP2Packet.h"

#include <string.h>

#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2PacketLogDescription = {"Velmora/iAP/iAP2/packet", "DaxIAP2Packet", 0};
const DaxLogEx::Logger s_iap2PacketLog(kIap2PacketLogDescription);

constexpr uint8_t kStart0 = 0xFF;
constexpr uint8_t kStart1 = 0x5A;
/// A length of 10 would be a payload checksum without payload.
constexpr size_t kLengthWithoutPayload = 10;
constexpr long kNanosecondsPerSecond = 1000000000L;

/// The sum of count bytes modulo 256. Every payload byte is summed once
/// per packet each way, so eight at a time: the bytes of a word add up in
/// four 16-bit lanes, folded before a lane can overflow (128 words).
uint8_t Iap2SumOf(const uint8_t* bytes, size_t count) {
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  uint64_t total = 0;
  size_t i = 0;
  while (count - i >= 8) {
    uint64_t lanes = 0;
    // A word adds at most 255 + 255 = 510 to a lane, so 128 words reach 65,280 and still fit in 16
    // bits; a 129th could carry into the neighbouring lane and spoil the sum.
    for (size_t words = 0; words < 128 && count - i >= 8; ++words, i += 8) {
      uint64_t word;
      // memcpy accepts any alignment of bytes, and the machine's byte order does not matter, since
      // only the sum of the bytes counts.
      memcpy(&word, bytes + i, sizeof word);
      lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
    }
    total += (lanes & 0xFFFF) + (lanes >> 16 & 0xFFFF) + (lanes >> 32 & 0xFFFF) + (lanes >> 48);
  }
  for (; i < count; ++i) total += bytes[i];
  return static_cast<uint8_t>(total);
}

}  // namespace

DaxIAP2Packet::DaxIAP2Packet()
    : control(0),
      psn(0),
      pan(0),
      session_id(0),
      payload(1),
      remaining_sends(0),
      received_by_peer(0),
      deadline{0, 0},
      completed(0),
      psn_assigned(0),
      dump_offset(0),
      receive_time{0, 0},
      control_mark(nullptr),
      mark_tag(0) {
  AddRef();
}

DaxIAP2Packet::~DaxIAP2Packet() {
  // Null unless a mark was attached; the packet owns that reference, so it is given back here.
  if (control_mark) control_mark->Release();
  response.reset();
  payload.clear();
  wire.clear();
}

// Leaves psn itself alone: psn_assigned at 0 tells that the number is no longer valid for this
// packet. The response, dump offset, receive time and mark are not touched either, and so survive
// Reset too.
void DaxIAP2Packet::ClearBookkeeping() {
  remaining_sends = 0;
  deadline.tv_sec = 0;
  deadline.tv_nsec = 0;
  received_by_peer = 0;
  completed = 0;
  psn_assigned = 0;
}

VelmoraError DaxIAP2Packet::Create(uint8_t control_flags, uint8_t session, const DaxWeakRef<DaxIAPResponse>& respond_to,
                                   const uint8_t* payload_bytes, uint32_t length) {
  control = control_flags;
  session_id = session;
  pan = 0;
  ClearBookkeeping();
  response = respond_to;
  // A null pointer with length 0 is a valid empty payload. Control, session id and response are
  // already replaced at this point, even when the call is refused.
  if (length > 0 && !payload_bytes) return DAXERR_INVALID_ARG;
  // Reserving before the old bytes are dropped is what keeps the previous payload intact on
  // failure.
  if (payload.reserve(length) != DAX_OK) {
    DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Allocating payload failed: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  payload.resize(0);
  payload.append(payload_bytes, length);  // cannot fail: the room is reserved
  return DAX_OK;
}

VelmoraError DaxIAP2Packet::CreateFramed(uint8_t control_flags, uint8_t session,
                                         const DaxWeakRef<DaxIAPResponse>& respond_to, const uint8_t* payload_bytes,
                                         uint32_t length) {
  control = control_flags;
  session_id = session;
  pan = 0;
  ClearBookkeeping();
  response = respond_to;
  // The total has to fit the 16-bit length field: 65,525 payload bytes + 10 = 65,535.
  if ((length > 0 && !payload_bytes) || length > 0xFFFF - kLengthWithoutPayload) return DAXERR_INVALID_ARG;
  payload.resize(0);
  // Five payload bytes give 5 + 10 = 15: nine of header, the payload and one checksum. Without
  // payload there is no second checksum, and the total is 9.
  uint32_t total = length ? length + static_cast<uint32_t>(kLengthWithoutPayload) : kIAP2HeaderLength;
  wire.resize(0);
  if (wire.reserve(total) != DAX_OK) {
    DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Allocating payload failed: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Appended within the reserved room (nothing can fail, nothing is
  // cleared first): the header, written whole by StampWire, then the
  // payload and its checksum.
  const uint8_t header[kIAP2HeaderLength] = {kStart0, kStart1, static_cast<uint8_t>(total >> 8),
                                             static_cast<uint8_t>(total)};
  wire.append(header, kIAP2HeaderLength);
  if (length) {
    wire.append(payload_bytes, length);
    const uint8_t checksum = static_cast<uint8_t>(0x100 - Iap2SumOf(payload_bytes, length));
    wire.append(checksum);
  }
  StampWire();
  return DAX_OK;
}

// Touches bytes 4 to 8 only, so it can run again before every resend: start bytes, length, payload
// and payload checksum stay as CreateFramed wrote them. Does nothing to a packet without a wire
// form.
void DaxIAP2Packet::StampWire() {
  if (wire.length() < kIAP2HeaderLength) return;
  uint8_t* p = wire.data();
  p[4] = control;
  p[5] = psn;
  p[6] = pan;
  p[7] = session_id;
  // For example FF 5A 00 09 40 05 03 00 sums to 0x1AA, low byte 0xAA, so the checksum is 0x56 and
  // all nine bytes add up to 0x200. A low byte of 0 gives 0x100, which the cast turns into 0.
  p[8] = static_cast<uint8_t>(0x100 - Iap2SumOf(p, 8));
}

const uint8_t* DaxIAP2Packet::PayloadBytes() const {
  // A framed packet without payload has exactly nine wire bytes and falls through to `payload`,
  // which CreateFramed left empty.
  return wire.length() > kIAP2HeaderLength ? wire.data() + kIAP2HeaderLength : payload.data();
}

uint32_t DaxIAP2Packet::PayloadLength() const {
  return wire.length() > kIAP2HeaderLength ? wire.length() - static_cast<uint32_t>(kLengthWithoutPayload)
                                           : payload.length();
}

VelmoraError DaxIAP2Packet::Decode(const uint8_t* data, size_t available, size_t* consumed) {
  // Clearing first keeps a reused packet from showing an earlier payload, whatever the result. A
  // payload checksum error still leaves the new header members set; consumed is written on success
  // only.
  Reset();

  if (available < kIAP2HeaderLength || !data) return DAXERR_MORE_DATA;
  if (data[0] != kStart0 || data[1] != kStart1) {
    DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Invalid Start of Packet received [0x%02x, 0x%02x]: %e", data[0], data[1],
           DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  uint8_t sum = Iap2SumOf(data, kIAP2HeaderLength);
  if (sum != 0) {
    DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Header checksum mismatch (0x%02x): %e", sum, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  // Read after the header checksum has matched, so a length that fails it is reported as corrupt
  // instead of making the caller wait for more bytes.
  size_t total = static_cast<size_t>(data[2]) << 8 | data[3];
  if (total < kIAP2HeaderLength) {
    DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Packet length too short (%zu bytes): %e", total, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  if (total == kLengthWithoutPayload) {
    DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Payload checksum missing (%zu bytes): %e", total, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  if (available < total) return DAXERR_MORE_DATA;

  control = data[4];
  psn = data[5];
  pan = data[6];
  session_id = data[7];
  // Totals of 9 or less and of 10 are settled by now, so at least 11 bytes are here: one of
  // payload and its checksum.
  if (total > kIAP2HeaderLength) {
    sum = Iap2SumOf(data + kIAP2HeaderLength, total - kIAP2HeaderLength);
    if (sum != 0) {
      DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Payload checksum mismatch (0x%02x): %e", sum, DAXERR_CORRUPT);
      return DAXERR_CORRUPT;
    }
    if (payload.append(data + kIAP2HeaderLength, static_cast<uint32_t>(total - kLengthWithoutPayload)) != DAX_OK) {
      DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Error allocating payload: %e", DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  if (consumed) *consumed = total;
  return DAX_OK;
}

// Works from `payload`, as filled by Create or Decode; a framed packet carries its bytes in `wire`
// instead.
VelmoraError DaxIAP2Packet::Encode(DaxArray<uint8_t>* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  uint64_t total = payload.length() ? payload.length() + kLengthWithoutPayload : kIAP2HeaderLength;
  if (total > kDaxArrayMaxBytes || out->resize(static_cast<uint32_t>(total)) != DAX_OK) {
    DAXLOG(s_iap2PacketLog, DaxLogEx::LEVEL_ERROR, "Error allocating packet: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  uint8_t* p = out->data();
  p[0] = kStart0;
  p[1] = kStart1;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[4] = control;
  p[5] = psn;
  p[6] = pan;
  p[7] = session_id;
  p[8] = static_cast<uint8_t>(0x100 - Iap2SumOf(p, 8));
  if (payload.length()) {
    memcpy(p + kIAP2HeaderLength, payload.data(), payload.length());
    p[total - 1] = static_cast<uint8_t>(0x100 - Iap2SumOf(payload.data(), payload.length()));
  }
  return DAX_OK;
}

VelmoraError DaxIAP2Packet::SetACK(uint32_t pan_value) {
  if (pan_value <= 0xFF) {
    pan = static_cast<uint8_t>(pan_value);
    control |= kIAP2ControlACK;
  } else {
    pan = 0;
    control &= static_cast<uint8_t>(~kIAP2ControlACK);
  }
  return DAX_OK;
}

VelmoraError DaxIAP2Packet::SetPSN(uint8_t psn_value) {
  psn = psn_value;
  psn_assigned = 1;
  return DAX_OK;
}

void DaxIAP2Packet::SetTimeout(uint32_t milliseconds) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 70,000 becomes 4,464 here, so the packet is due in 4 s and 464 ms.
  uint32_t ms = milliseconds & 0xFFFF;
  deadline.tv_sec = now.tv_sec + ms / 1000;
  deadline.tv_nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
  // Both parts are below one second, so a single carry is enough: 900 ms + 464 ms becomes one more
  // second and 364 ms.
  if (deadline.tv_nsec >= kNanosecondsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosecondsPerSecond;
  }
}

void DaxIAP2Packet::Complete(VelmoraError result) {
  completed = 1;
  if (!response.control() && !response.get()) return;
  // The strong reference keeps the response alive until OperationResult has returned, even if its
  // last other owner lets go meanwhile.
  DaxSharedRef<DaxIAPResponse> target = response.Lock();
  if (target && target->IsActive()) target->OperationResult(result);
}

VelmoraError DaxIAP2Packet::Reset() {
  control = 0;
  psn = 0;
  pan = 0;
  session_id = 0;
  payload.resize(0);
  wire.resize(0);
  ClearBookkeeping();
  return DAX_OK;
}

VelmoraError DaxIAP2Packet::Dump(DaxCharArray* text, int32_t max_retransmissions, size_t max_bytes) const {
  if (!text) return DAXERR_INVALID_ARG;
  const uint8_t* bytes = PayloadBytes();
  const size_t length = PayloadLength();
  text->write("%03d ", psn);
  if (control & kIAP2ControlSYN) text->write("SYN ");
  if (control & kIAP2ControlACK) text->write("ACK %03d ", pan);
  if (control & kIAP2ControlEAK) text->write("EAK ");
  if (control & kIAP2ControlRST) text->write("RST ");
  if (control & kIAP2ControlSLP) text->write("SLP ");
  if (max_retransmissions > 0 && length) {
    // With a maximum of 3 and 2 sends left this is 1, printed as "r: 1"; with all 3 left it is 0
    // and nothing is printed. 64 bits hold the difference even when remaining_sends is negative.
    int64_t retransmission = static_cast<int64_t>(max_retransmissions) - remaining_sends;
    if (retransmission > 0) text->write("r: %u ", static_cast<uint32_t>(retransmission));
  }
  text->write("%zu bytes -> [", static_cast<size_t>(length));
  size_t shown = length;
  if (max_bytes != 0 && shown > max_bytes) shown = max_bytes;
  // kDumpNothing is the largest size_t, so the comparison below would read it as no limit; it
  // needs its own case. Otherwise the smallest limit wins: 20 bytes with max_bytes 16 and offset 4
  // show 4.
  if (dump_offset == kDumpNothing) shown = 0;
  else if (dump_offset != 0 && shown > dump_offset) shown = dump_offset;
  for (size_t i = 0; i < shown; ++i) text->write(i ? ",%02X" : "%02X", bytes[i]);
  if (shown < length) {
    if (dump_offset != 0) {
      text->write(" <content suppressed: offset = %zu> ...", dump_offset == kDumpNothing ? 0 : dump_offset);
    } else {
      text->write("...");
    }
  }
  text->write("]");
  return DAX_OK;
}
