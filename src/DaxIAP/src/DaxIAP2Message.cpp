/*
 * Converts iAP2 control messages between their big-endian bytes and a list of parameters, and
 * gives handlers terminated texts out of those parameters. Coming in, the message's Decode checks
 * the six-byte header and hands the rest to Group::Decode, whose entries point into the caller's
 * bytes. Going out, AddParam and AddGroup fill the group with copies, then Encode sizes the output
 * by WireLength and WriteTo fills it. Those two must agree byte for byte, since WriteTo checks no
 * bounds. Both decoders keep the previous contents until the new bytes have passed the checks.
 */
#include "DaxIAP2Message.h"

#include <string.h>

#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2MessageLogDescription = {"Velmora/iAP/iAP2/message", "DaxIAP2Message", 0};
const DaxLogEx::Logger s_iap2_message_log(kIap2MessageLogDescription);

constexpr size_t kIap2MessageHeader = 6;
constexpr size_t kIap2ParamHeader = 4;
constexpr uint32_t kIap2MessageGrowth = 8;

// The casts drop what lies above 16 bits: 0x1234 is written as 12 34, but 0x10005 as 00 05.
inline void PutIap2Message16(uint8_t* at, size_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

inline uint32_t GetIap2Message16(const uint8_t* at) { return static_cast<uint32_t>(at[0]) << 8 | at[1]; }

}  // namespace

DaxIAP2Message::Group::Group() : m_entries(1) {}

DaxIAP2Message::Group::Group(uint32_t growth_step) : m_entries(growth_step) {}

DaxIAP2Message::Group::~Group() { m_entries.clear(); }

VelmoraError DaxIAP2Message::Group::Clear() {
  m_entries.clear();
  // A group built with the default constructor grows by 1 until it passes through here, which a
  // Decode of zero bytes also does.
  m_entries.set_granularity(kIap2MessageGrowth);
  return DAX_OK;
}

VelmoraError DaxIAP2Message::Group::ClearKeepingGrowth() {
  m_entries.clear();
  return DAX_OK;
}

VelmoraError DaxIAP2Message::Group::Decode(const uint8_t* data, size_t length) {
  // Tested before the pointer, so null with length 0 is a valid empty group and not an error.
  if (length == 0) return Clear();
  if (!data) return DAXERR_INVALID_ARG;
  DaxArray<Entry> decoded(kIap2MessageGrowth);
  size_t at = 0;
  // Example: 00 06 00 01 AA BB 00 04 00 02 gives id 1 with two data bytes and moves at to 6, then
  // id 2 without data and moves at to 10, the end.
  while (at < length) {
    size_t left = length - at;
    if (left < kIap2ParamHeader) {
      DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Group::Decode: Header too short (%zu < 4): %e", left,
             DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    uint32_t param_length = GetIap2Message16(data + at);
    // A length below 4 would wrap the subtraction that sets entry.length, and a length of 0 would
    // keep at in place and loop forever.
    if (param_length < kIap2ParamHeader) {
      DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Group::Decode: Invalid length (%d < 4): %e",
             static_cast<int>(param_length), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    // Keeps at from passing length, so that length - at cannot wrap in the next round.
    if (param_length > left) {
      DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR,
             "Group::Decode: Invalid packet size, expected %d, received %zu: %e", static_cast<int>(param_length), left,
             DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    uint32_t index = decoded.length();
    if (decoded.resize(index + 1) != DAX_OK) {
      DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Group::Decode: Error allocating parameter memory: %e",
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    Entry& entry = decoded[index];
    entry.id = GetIap2Message16(data + at + 2);
    entry.length = param_length - kIap2ParamHeader;
    entry.data = entry.length ? data + at + kIap2ParamHeader : nullptr;
    at += param_length;
  }
  // The parameters were collected in a local array, so the error returns above leave m_entries
  // untouched. After the swap that array holds the old entries and frees them on return.
  m_entries.swap(decoded);
  return DAX_OK;
}

VelmoraError DaxIAP2Message::Group::AddParam(uint32_t id, const uint8_t* data, size_t length) {
  if (length != 0 && !data) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Group::AddParam: Invalid payload pointer: %e",
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint32_t index = m_entries.length();
  if (m_entries.resize(index + 1) != DAX_OK) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Group::AddParam: Error allocating parameter memory: %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  Entry& entry = m_entries[index];
  // The size test stands before the cast to 32 bits, which could otherwise cut a large length
  // short and store a partial copy.
  if (length > kDaxArrayMaxBytes || entry.buffer.append(data, static_cast<uint32_t>(length)) != DAX_OK) {
    // The group keeps the entries it had before this call.
    m_entries.resize(index);
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Group::AddParam: Error allocating parameter buffer memory: %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  entry.id = id;
  entry.length = length;
  // Points into the entry's own buffer, so whoever changes that buffer later must set data again.
  entry.data = length ? entry.buffer.data() : nullptr;
  return DAX_OK;
}

size_t DaxIAP2Message::Group::WireLength() const {
  size_t total = 0;
  for (uint32_t i = 0; i < m_entries.length(); ++i) total += m_entries[i].length + kIap2ParamHeader;
  return total;
}

void DaxIAP2Message::Group::WriteTo(uint8_t* out) const {
  for (uint32_t i = 0; i < m_entries.length(); ++i) {
    const Entry& entry = m_entries[i];
    PutIap2Message16(out, entry.length + kIap2ParamHeader);
    PutIap2Message16(out + 2, entry.id);
    // An entry without data has a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (entry.length) memcpy(out + kIap2ParamHeader, entry.data, entry.length);
    out += entry.length + kIap2ParamHeader;
  }
}

// Flattens the group into scratch memory, which AddParam then copies. The bytes are complete
// before m_entries grows, so a group can even be added to itself.
VelmoraError DaxIAP2Message::Group::AddGroup(uint32_t id, const Group& group) {
  if (group.Count() == 0) return AddParam(id, nullptr, 0);
  size_t total = group.WireLength();
  uint8_t* scratch = static_cast<uint8_t*>(DaxArrayAllocateHere(total));
  if (!scratch) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Group::AddGroup: Error allocating group memory: %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  group.WriteTo(scratch);
  VelmoraError err = AddParam(id, scratch, total);
  DaxArrayReleaseHere(scratch);
  return err;
}

DaxIAP2Message::DaxIAP2Message(uint32_t message_id) : m_group(kIap2MessageGrowth), m_id(message_id) {}

DaxIAP2Message::~DaxIAP2Message() {}

VelmoraError DaxIAP2Message::Decode(const uint8_t* data, size_t length) {
  if (length < kIap2MessageHeader || !data) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Decode: Payload too short (%zu < 6): %e", length,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint32_t start = GetIap2Message16(data);
  if (start != 0x4040) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Decode: Invalid header start code (%d): %e",
           static_cast<int>(start), DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  size_t message_length = GetIap2Message16(data + 2);
  // Both mismatches are sorted out here: with 20 in the header, 24 received bytes are corrupt,
  // while 12 ask for more data. A header length below 6 also ends here, because length is at least
  // 6 by now.
  if (message_length < length) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Decode: Packet too long, expected %d bytes, received %zu: %e",
           static_cast<int>(message_length), length, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  if (message_length > length) return DAXERR_MORE_DATA;
  VelmoraError err = m_group.Decode(data + kIap2MessageHeader, length - kIap2MessageHeader);
  if (err != DAX_OK) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Error decoding iAP2 message group: %e", err);
    return err;
  }
  // Set last, so that a failed group leaves the old id together with the old parameters.
  m_id = GetIap2Message16(data + 4);
  return DAX_OK;
}

VelmoraError DaxIAP2Message::Encode(DaxArray<uint8_t>* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  size_t total = kIap2MessageHeader + m_group.WireLength();
  if (total > kDaxArrayMaxBytes || out->resize(static_cast<uint32_t>(total)) != DAX_OK) {
    DAXLOG(s_iap2_message_log, DaxLogEx::LEVEL_ERROR, "Encode: Error allocating payload memory: %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  uint8_t* p = out->data();
  p[0] = 0x40;
  p[1] = 0x40;
  // The total counts the header too: one parameter with two data bytes gives 6 + 4 + 2 = 12,
  // written as 00 0C.
  PutIap2Message16(p + 2, total);
  PutIap2Message16(p + 4, m_id);
  m_group.WriteTo(p + kIap2MessageHeader);
  return DAX_OK;
}

const char* DaxIAP2Texts::Read(const uint8_t* data, size_t length) {
  if (!data || length == 0) return nullptr;
  if (memchr(data, 0, length)) return reinterpret_cast<const char*>(data);
  // A device may leave out the terminating NUL: the copy brings its own,
  // so that no reader runs past the parameter.
  const uint32_t n = m_copies.length();
  // Uses >= because the copy needs one byte more than length for its NUL. The second test bounds
  // the array of copies before n + 1 is asked for.
  if (length >= kDaxArrayMaxBytes || n == kDaxArrayMaxBytes / sizeof(DaxArray<char>) ||
      m_copies.resize(n + 1) != DAX_OK) {
    m_error = DAXERR_OUT_OF_MEMORY;
    return nullptr;
  }
  DaxArray<char>& copy = m_copies[n];
  if (copy.resize(static_cast<uint32_t>(length) + 1) != DAX_OK) {
    // Takes back the slot just added, so that a failed copy leaves no empty array behind.
    m_copies.resize(n);
    m_error = DAXERR_OUT_OF_MEMORY;
    return nullptr;
  }
  memcpy(copy.data(), data, length);
  copy[static_cast<uint32_t>(length)] = 0;
  return copy.data();
}
