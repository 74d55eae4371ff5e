// The engine's External Accessory sessions: the device's session openings
// and closings, the data of every session on the link's EA session (each
// packet led by its 2-byte session id), the accessory's answer to an
// opening and its data, cut to the device's packet size. The engine keeps
// no session table: the device object hands every record to the device
// core's session registry.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// Both names below are constants of this translation unit, so the EAP log lines share one channel
// whichever DaxIAP2 method writes them.
const DaxLogEx::Description kIap2EapLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_eap_log(kIap2EapLogDescription);

constexpr uint32_t kIap2EapStatusMessage = 0xEA03;
constexpr uint8_t kIap2EapSession = 3;
/// What the link adds to a packet's payload.
constexpr uint32_t kIap2EapPacketOverhead = 10;
// Checked before a size_t length is narrowed to uint32_t. Without it a length of 4294967301 (2^32
// + 5) would narrow to 5, and a cut-off packet would pass for a complete one.
constexpr uint32_t kIap2EapLargestArray = 2147483647u;

// Walks the parameters in order and stops at the first match, so a repeated id is ignored after
// its first entry. The result points into the group: use it only while the message is alive, and
// test it for nullptr, which means the id is absent.
const DaxIAP2Message::Group::Entry* Iap2EapFirst(const DaxIAP2Message::Group& group, uint32_t id) {
  for (uint32_t i = 0; i < group.Count(); ++i)
    if (group.At(i).id == id) return &group.At(i);
  return nullptr;
}

}  // namespace

// Both parameters must be present with their exact lengths before a data byte is read: parameter 0
// is the one-byte protocol id, parameter 1 the two-byte session id. The listener then gets an
// event of kind 0, and its answer decides the result.
VelmoraError DaxIAP2::OnStartExternalAccessoryProtocolSession(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnStartExternalAccessoryProtocolSession()", self);
  const DaxIAP2Message::Group::Entry* protocol = Iap2EapFirst(message.Params(), 0);
  if (!protocol) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStartExternalAccessoryProtocolSession: ExternalAccessoryProtocolIdentifier not found: %e", self,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (protocol->length != 1) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStartExternalAccessoryProtocolSession: invalid length for ExternalAccessoryProtocolIdentifier: %e",
           self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  const DaxIAP2Message::Group::Entry* session = Iap2EapFirst(message.Params(), 1);
  if (!session) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStartExternalAccessoryProtocolSession: ExternalAccessoryProtocolSessionIdentifier not found: %e",
           self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (session->length != 2) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStartExternalAccessoryProtocolSession: invalid length for "
           "ExternalAccessoryProtocolSessionIdentifier: %e",
           self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // The high byte comes first: the bytes 0x01 0x2C give 0x012C, session 300.
  uint16_t id = static_cast<uint16_t>(session->data[0] << 8 | session->data[1]);
  DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStartExternalAccessoryProtocolSession: sessionId = %u", self,
         id);
  // Tested after the parameters, so a malformed message is reported as an invalid argument even
  // when no listener is set.
  if (!m_listener) return DAXERR_INVALID_REQUEST;
  // The first field tells the listener what happened: 0 here for an opening, 1 in OnEAPacket for
  // data, 2 for a closing. Only the opening carries the protocol id, in the third field.
  DaxIAP2EAPSessionEvent event = {0, id, protocol->data[0], 0};
  VelmoraError err = m_listener->OnEAPSessionEvent(event);
  // The registry's "not handled" answers still count as a started session.
  if (err == DAXERR_NOT_IMPLEMENTED || err == DAXERR_WRONG_TYPE) return DAX_OK;
  return err;
}

// Here the session id is parameter 0, while in the start message it is parameter 1. A missing
// parameter and one of the wrong length get the same answer.
VelmoraError DaxIAP2::OnStopExternalAccessoryProtocolSession(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStopExternalAccessoryProtocolSession()", self);
  const DaxIAP2Message::Group::Entry* session = Iap2EapFirst(message.Params(), 0);
  if (!session || session->length != 2) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStopExternalAccessoryProtocolSession: no valid ExternalAccessoryProtocolSessionIdentifier: %e",
           self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint16_t id = static_cast<uint16_t>(session->data[0] << 8 | session->data[1]);
  DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStopExternalAccessoryProtocolSession: sessionId = %u", self,
         id);
  if (!m_listener) return DAXERR_INVALID_REQUEST;
  DaxIAP2EAPSessionEvent event = {2, id, 0, 0};
  VelmoraError err = m_listener->OnEAPSessionEvent(event);
  // Logged and still returned. Unlike the opening, no listener answer is turned into DAX_OK here.
  if (err)
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnStopExternalAccessoryProtocolSession: sessionId = %u: end session callback returned %e", self, id,
           err);
  return err;
}

// Splits one packet into its session id and the bytes behind it, then passes both on. No check is
// made here that the session was ever opened; that is left to the listener.
VelmoraError DaxIAP2::OnEAPacket(const uint8_t* payload, size_t length) {
  void* self = static_cast<void*>(this);
  // Keeps length - 2 below from wrapping around. A packet of exactly 2 bytes passes and stands for
  // zero data bytes.
  if (length < 2) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnEAPacket: invalid payload size", self);
    return DAXERR_INVALID_ARG;
  }
  uint16_t id = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnEAPacket: session_id = %u, %zu bytes", self, id, length);
  DaxArray<uint8_t> data(1);
  // The limit has to be tested first: the short circuit keeps append from ever seeing a narrowed
  // length. Either failure is reported as out of memory.
  if (length - 2 > kIap2EapLargestArray || data.append(payload + 2, static_cast<uint32_t>(length - 2)) != DAX_OK) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnEAPacket: error assigning payload: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (!m_listener) return DAXERR_INVALID_REQUEST;
  DaxIAP2EAPSessionEvent event = {1, id, 0, 0};
  return m_listener->OnEAPSessionData(event, data);
}

// Answers an opening with a control message when the device supports it; otherwise the result is
// settled locally and nothing is sent.
VelmoraError DaxIAP2::StatusExternalAccesoryProtocolSession(uint16_t session_id, uint8_t status) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_INFO,
         "[0x%p]->StatusExternalAccesoryProtocolSession() - session_id = %u, status = %u", self, session_id, status);
  uint8_t supported = 0;
  // With any other mutex status the lock is not touched and the flag stays 0, which leads to the
  // unsupported path. The flag is copied under the lock so that the message is built and sent
  // without holding it.
  if (m_feature_mutex_status == 0) {
    pthread_mutex_lock(&m_feature_mutex);
    supported = m_eap_status_supported;
    pthread_mutex_unlock(&m_feature_mutex);
  }
  // An acceptance needs no message, so status 0 succeeds silently. A refusal that cannot be told
  // to the device must not look delivered, hence the error.
  if (!supported) return status == 0 ? DAX_OK : DAXERR_NOT_HONOURED;
  DaxIAP2Message message(kIap2EapStatusMessage);
  // High byte first, matching how the openings are read: session 300 becomes 0x01 0x2C.
  uint8_t id[2] = {static_cast<uint8_t>(session_id >> 8), static_cast<uint8_t>(session_id)};
  if (message.Params().AddParam(0, id, sizeof id) != DAX_OK || message.Params().AddParam(1, &status, 1) != DAX_OK) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StatusExternalAccesoryProtocolSession: error writing packet payload: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StatusExternalAccesoryProtocolSession: error sending packet: %e",
           self, err);
  return err;
}

// Cuts the data into packets that each repeat the session id, and sends them in order. A DAX_OK
// for asynchronous packets means only that the link accepted them.
VelmoraError DaxIAP2::SendEAPData(uint16_t session_id, const uint8_t* data, size_t bytes, bool synchronous) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SendEAPData() - session_id = %u, bytes = %u, %s", self,
         session_id, static_cast<unsigned>(bytes), synchronous ? "sync" : "async");
  uint32_t max_packet = GetPeerMaxPacketLength();
  // The comparison prevents an unsigned wrap for tiny packet sizes. With a device limit of 100 the
  // buffer is 90 bytes: 2 for the session id and 88 for data.
  uint32_t buffer_size = max_packet > kIap2EapPacketOverhead ? max_packet - kIap2EapPacketOverhead : 0;
  if (bytes == 0) return DAX_OK;
  // A device that leaves no room for data bytes in a packet cannot carry
  // any: refused, rather than sending empty packets without end.
  if (buffer_size <= 2) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendEAPData: packets of %u bytes carry no data -> %e", self,
           max_packet, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // A null pointer is fine with a zero length, which has already returned above.
  if (!data) return DAXERR_INVALID_ARG;
  DaxArray<uint8_t> buffer(1);
  if (buffer.resize(buffer_size) != DAX_OK) {
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendEAPData: error allocating payload: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The id is written once and stays in place while the loop overwrites only the bytes behind it.
  // Since the same buffer serves every packet, SendPackets must be done with it when it returns,
  // even for posted packets.
  buffer[0] = static_cast<uint8_t>(session_id >> 8);
  buffer[1] = static_cast<uint8_t>(session_id);
  size_t done = 0;
  while (done < bytes) {
    size_t chunk = bytes - done;
    // With room for 88 bytes, 200 bytes go out as 88, 88 and 24.
    if (chunk > buffer_size - 2) chunk = buffer_size - 2;
    memcpy(buffer.data() + 2, data + done, chunk);
    done += chunk;
    bool last = done == bytes;
    // Only the final packet honours the synchronous request; the ones before it are always posted.
    // Of three packets in a synchronous call, two are posted and the third is sent.
    bool asynchronous = !(last && synchronous);
    DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SendEAPData: link.%s(%d, <data>, %zu) remaining: %lu of %zu",
           self, asynchronous ? "Post" : "Send", session_id, chunk, static_cast<unsigned long>(bytes - done), bytes);
    VelmoraError err = m_link.SendPackets(buffer.data(), chunk + 2, kIap2EapSession, asynchronous, 0,
                                          DaxWeakRef<DaxIAPResponse>());
    // Stops at the first failure. Earlier packets are already with the link and are not taken
    // back, and the caller does not learn how many there were.
    if (err) {
      DAXLOG(s_iap2_eap_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendEAPData: error sending packet: %e", self, err);
      return err;
    }
  }
  return DAX_OK;
}
