// The accessory services of the iAP1 engine: External Accessory data
// sessions, Bluetooth component information and connection status,
// accessory status notifications, location (NMEA sentences) and power.
// Device commands arrive on the link's control thread; the accessory's own
// operations run on their caller's thread and wait for each answer.

#include <new>
#include <stdio.h>
#include <string.h>

#include "DaxIAP1.h"
#include "DaxIAP1Responses.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "base/DaxIAPLocationInfo.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIAP1AccessoryLogDescription = {"Velmora/iAP/iAP1/protocol", "DaxIAP1", 0};
const DaxLogEx::Logger s_iap1_accessory_log(kIAP1AccessoryLogDescription);

// The two acknowledgement numbers differ by lingo: PostAccessoryAck sends 0x00 on the location
// lingo and 0x41 on any other, so the lingo has to be known before the command number can be
// chosen.
constexpr uint32_t kIAP1AccessoryLocation = 0x0E;
constexpr uint8_t kIAP1AccessoryGeneralAck = 0x41;
constexpr uint8_t kIAP1AccessoryLocationAck = 0x00;
constexpr uint32_t kIAP1AccessoryTransportBluetooth = 2;
// As the status of an acknowledgement this value makes SendEAPData send the same chunk again, up
// to ten sends in all. If the tenth is answered with it too, the caller gets
// kIAP1AccessoryDroppedForGood.
constexpr uint8_t kIAP1AccessoryDropped = 0x17;
constexpr int kIAP1AccessoryEAPSends = 10;
constexpr uint32_t kIAP1AccessoryEAPTimeoutMs = 10000;
// What the owner returns for session data it has already received. OniPodDataTransfer acknowledges
// such a packet but does not deliver it, unless the packet came without a transaction id.
constexpr VelmoraError kIAP1AccessoryDuplicate = 40;
constexpr VelmoraError kIAP1AccessoryLocationOff = 85;
constexpr VelmoraError kIAP1AccessoryDroppedForGood = 113;
// Bytes per entry in BluetoothComponentInformation: 14 bytes of flags and values, 16 of text at
// offset 14 and 6 of address at offset 30. A change to the layout there must change this number as
// well.
constexpr uint32_t kIAP1AccessoryEntrySize = 36;

/// The NMEA sentences a device may ask for, by mask bit.
struct IAP1AccessorySentence {
  uint32_t bit;
  const char* request;  ///< name in SetAccessoryData
  const char* type;     ///< characters 4-6 of a sentence
};
// The bits are collected in m_location_mask. A request name is compared as a whole, a type against
// bytes 3 to 5 of an outgoing sentence, so the list "GPGGA,GPRMC" gives mask 0x03 and then lets
// "$GPGGA..." and "$GPRMC..." through.
const IAP1AccessorySentence kIAP1AccessorySentences[] = {
    {0x01, "GPGGA", "GGA"}, {0x02, "GPRMC", "RMC"}, {0x04, "GPGSV", "GSV"}, {0x08, "PASCD", "SCD"},
    {0x10, "PAGCD", "GCD"}, {0x20, "PAACD", "ACD"}, {0x40, "GPHDT", "HDT"},
};

/// Appends "0x%02X" of at most eight bytes (then "...") and "]" to line.
void IAP1AccessoryHexTail(char* line, size_t size, const uint8_t* bytes, size_t length) {
  // The line must already hold a terminated string. One more byte needs at most five characters
  // (",0xFF") and the terminator, which is why the loop asks for six free places. This also keeps
  // size - used from wrapping below zero in the closing snprintf.
  size_t used = strlen(line);
  for (size_t i = 0; i < length && i < 8 && used + 6 < size; ++i)
    used += snprintf(line + used, size - used, i ? ",0x%02X" : "0x%02X", bytes[i]);
  snprintf(line + used, size - used, "%s]", length > 8 ? "..." : "");
}

/// Releases an answer packet at scope end.
class IAP1AccessoryAnswer {
 public:
  IAP1AccessoryAnswer() : cmd(nullptr) {}
  ~IAP1AccessoryAnswer() { Reset(); }
  // Copying is ruled out because two holders of one packet would both release it.
  IAP1AccessoryAnswer(const IAP1AccessoryAnswer&) = delete;
  IAP1AccessoryAnswer& operator=(const IAP1AccessoryAnswer&) = delete;
  // Clearing the pointer after the release lets SendEAPData use one holder for many sends, and
  // keeps the destructor from releasing the packet a second time.
  void Reset() {
    if (cmd) cmd->Release();
    cmd = nullptr;
  }
  // Public because SendIAP1Command writes the answer through its address. Call Reset before
  // passing the address again, else the earlier packet is overwritten without being released.
  DaxIAP1Cmd* cmd;
};

}  // namespace

// The body is the status followed by the number of the command being acknowledged. Accepting the
// location command 0x05, for instance, posts command 0x00 on lingo 0x0E with the body 00 05.
VelmoraError DaxIAP1::PostAccessoryAck(uint32_t lingo, uint8_t status, uint8_t acked, int32_t transaction_id,
                                       uint32_t queue) {
  uint8_t body[2] = {status, acked};
  uint32_t command = lingo == kIAP1AccessoryLocation ? kIAP1AccessoryLocationAck : kIAP1AccessoryGeneralAck;
  return PostIAP1Command(lingo, command, transaction_id, queue, body, sizeof body);
}

// --- External Accessory sessions

VelmoraError DaxIAP1::OnOpenDataSessionForProtocol(DaxIAP1Cmd* command) {
  // The payload is a big-endian session id and one byte of protocol index: 00 05 01 opens session
  // 5 with protocol index 1. Extra bytes are ignored.
  if (command->payload.length() < 3) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnOpenDataSessionForProtocol: invalid payload size: %e", static_cast<void*>(this),
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  const uint8_t* p = command->payload.data();
  EAPSessionActivity record;
  memset(&record, 0, sizeof record);
  // Activity tells the owner what the record means: 0 opens a session, 1 delivers data, 2 closes
  // the session, and 3 asks whether a data packet is acceptable before it is acknowledged.
  record.Activity = 0;
  record.SessionIdentifier = IAP1ReadBE16(p);
  record.ProtocolIndex = p[2];
  // A command without a transaction id has -1 here, which the 16-bit field stores as 0xFFFF.
  // AckEAPSession therefore asks the link, not this value, whether ids are in use.
  record.TransactionIdentifier = static_cast<uint16_t>(command->transaction_id);
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnOpenDataSessionForProtocol: sessionId=%u",
         static_cast<void*>(this), record.SessionIdentifier);
  IDaxIAP1Owner* owner = m_owner;
  if (!owner) return DAXERR_INVALID_REQUEST;
  // Acknowledged once the application decided (AckEAPSession).
  return owner->OnEAPSessionActivity(record);
}

// Second half of OnOpenDataSessionForProtocol: transaction_id must be the one from the open
// record, so that the acknowledgement of 0x3F belongs to that command. A refusal is status 4,
// consent is 0. The session id goes into the log but not into the packet.
VelmoraError DaxIAP1::AckEAPSession(bool deny, uint16_t session_id, uint32_t transaction_id) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->AckEAPSession(sessionId=%u, transactionId=%u, status=%d)",
         static_cast<void*>(this), session_id, transaction_id, deny ? 4 : 0);
  // The session record keeps 16 bits, so an open that came without an id
  // (the link does not use them) reads 0xFFFF there: the acknowledgement
  // then carries none either, else the device would read the id as payload.
  int32_t id = m_link.TransactionIdsOn() ? static_cast<int32_t>(transaction_id & 0xFFFF) : -1;
  VelmoraError err = PostAccessoryAck(kIAP1LingoGeneral, deny ? 4 : 0, 0x3F, id, 1);
  if (err)
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnOpenDataSessionForProtocol: error posting Ack command: %e",
           static_cast<void*>(this), err);
  return err;
}

// Unlike an open, a close is acknowledged from within the handler, as the owner's return value
// already decides the status.
VelmoraError DaxIAP1::OnCloseDataSession(DaxIAP1Cmd* command) {
  if (command->payload.length() < 2) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnCloseDataSession: invalid payload size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  EAPSessionActivity record;
  memset(&record, 0, sizeof record);
  record.Activity = 2;
  record.SessionIdentifier = IAP1ReadBE16(command->payload.data());
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnCloseDataSession: sessionId=%u",
         static_cast<void*>(this), record.SessionIdentifier);
  IDaxIAP1Owner* owner = m_owner;
  // A missing owner and any error from it both give status 4. The handler still returns DAX_OK
  // then, provided the acknowledgement could be posted.
  uint8_t status = (owner && owner->OnEAPSessionActivity(record) == DAX_OK) ? 0 : 4;
  VelmoraError err = PostAccessoryAck(kIAP1LingoGeneral, status, 0x40, command->transaction_id);
  if (err) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnCloseDataSession: error posting Ack command: %e",
           static_cast<void*>(this), err);
    return err;
  }
  return DAX_OK;
}

// Data passes in three steps: the owner checks the packet (activity 3), the device gets its
// acknowledgement, and then the owner receives the bytes (activity 1). An error during delivery
// therefore no longer changes what the device was told.
VelmoraError DaxIAP1::OniPodDataTransfer(DaxIAP1Cmd* command) {
  uint32_t length = command->payload.length();
  if (length < 2) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OniPodDataTransfer: invalid payload size detected: %d",
           static_cast<void*>(this), static_cast<int>(length));
    return DAXERR_INVALID_ARG;
  }
  const uint8_t* p = command->payload.data();
  uint16_t session = IAP1ReadBE16(p);
  DaxArray<uint8_t> data;
  // The bytes are copied before anything is acknowledged, so running out of memory here leaves the
  // packet unacknowledged. A payload of just the session id is valid and is delivered as empty
  // data.
  if (length > 2 && data.append(p + 2, length - 2) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (s_iap1_accessory_log.Admits(DaxLogEx::LEVEL_INFO)) {
    char line[160];
    snprintf(line, sizeof line, "[0x%p]->OniPodDataTransfer: sessionId=%u bytes=%d -> [", static_cast<void*>(this),
             session, static_cast<int>(length - 2));
    IAP1AccessoryHexTail(line, sizeof line, p + 2, length - 2);
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "%s", line);
  }
  IDaxIAP1Owner* owner = m_owner;
  EAPSessionActivity record;
  memset(&record, 0, sizeof record);
  record.SessionIdentifier = session;
  record.TransactionIdentifier = static_cast<uint16_t>(command->transaction_id);
  VelmoraError check = DAX_OK;
  if (owner) {
    record.Activity = 3;
    check = owner->OnEAPSessionActivity(record);
  }
  // A packet without a transaction id (the link does not use them) has
  // nothing to compare: each such packet is new data, else every packet
  // after the open would be taken for a repetition and lost.
  if (check == kIAP1AccessoryDuplicate && command->transaction_id == -1) check = DAX_OK;
  // An unknown session is the one result reported to the device as status 4. A duplicate gets 0
  // like new data, and the return after the acknowledgement keeps it from being delivered twice.
  uint8_t status = check == DAXERR_NOT_FOUND ? 4 : 0;
  if (check == kIAP1AccessoryDuplicate)
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OniPodDataTransfer: duplicate EAP session data received for session id %u with transaction id %d",
           static_cast<void*>(this), session, static_cast<int>(command->transaction_id));
  VelmoraError err = PostAccessoryAck(kIAP1LingoGeneral, status, 0x43, command->transaction_id);
  if (err) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OniPodDataTransfer: error posting Ack command: %e",
           static_cast<void*>(this), err);
    return err;
  }
  if (!owner || check != DAX_OK) return DAX_OK;
  record.Activity = 1;
  return owner->OnEAPSessionActivity(record, data);
}

// Splits the bytes into chunks and sends them one after another, waiting for the answer to each
// before the next leaves. It blocks the caller, and with ten sends of up to 10000 ms each a single
// chunk can take long.
VelmoraError DaxIAP1::SendEAPData(uint16_t session_id, const uint8_t* bytes, size_t size) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SendEAPData(sessionId=%u, bytes=%zu)",
         static_cast<void*>(this), session_id, size);
  uint32_t max_payload = MaxOutgoingPayload();
  // A chunk carries the session id besides its data: no room for data at
  // all would send empty packets for ever.
  if (max_payload <= 6) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendEAPData: maximum payload size %u too small: %e",
           static_cast<void*>(this), max_payload, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // A null pointer is accepted together with size 0, since the loop below then reads nothing.
  if (size && !bytes) return DAXERR_INVALID_ARG;
  DaxArray<uint8_t> chunk;
  // The buffer is reused for each chunk and holds two bytes of session id plus at most max_payload
  // - 6 bytes of data. With a maximum of 506 that is 502 bytes, and 1200 bytes of data go out as
  // 500, 500 and 200.
  if (chunk.resize(max_payload - 4) != DAX_OK) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendEAPData: error allocating payload memory: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  IAP1AccessoryAnswer answer;
  uint32_t status = 0;
  size_t offset = 0;
  while (offset < size) {
    size_t n = size - offset;
    if (n > max_payload - 6) n = max_payload - 6;
    IAP1WriteBE(chunk.data(), session_id, 2);
    memcpy(chunk.data() + 2, bytes + offset, n);
    offset += n;
    if (s_iap1_accessory_log.Admits(DaxLogEx::LEVEL_TRACE)) {
      char line[200];
      snprintf(line, sizeof line, "[0x%p]->AccessoryDataTransfer(sessionId=%u, bytes=%zu): remaining %zu of %zu -> [",
               static_cast<void*>(this), session_id, n, size - offset, size);
      // The offset has already moved past this chunk, so its first byte lies n bytes back.
      IAP1AccessoryHexTail(line, sizeof line, bytes + offset - n, n);
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_TRACE, "%s", line);
    }
    // Drawn once per chunk and outside the resend loop, so that each repetition carries the same
    // id and differs in nothing from the first send. Drawing it inside would make a repeated chunk
    // look like new data.
    int32_t tid = TransactionIdsOn() ? m_link.NextTransactionId() : -1;
    // Another send follows when the answer is no acknowledgement of 0x42 or has the status
    // kIAP1AccessoryDropped. Any other acknowledged status ends the loop and is judged below,
    // while an error from the send itself ends the whole transfer.
    for (int send = 0; send < kIAP1AccessoryEAPSends; ++send) {
      // Releases the answer to the previous send before its pointer is overwritten.
      answer.Reset();
      VelmoraError err = SendIAP1Command(&answer.cmd, kIAP1LingoGeneral, 0x42, 0x02, 0, kIAP1AccessoryEAPTimeoutMs,
                                         chunk.data(), static_cast<uint32_t>(n + 2), 1, tid);
      if (err) {
        DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendEAPData: Error sending AccesoryDataTransfer: %e",
               static_cast<void*>(this), err);
        return err;
      }
      bool acked = GetAckedCommand(answer.cmd, &status) == 0x42;
      if (acked && status != kIAP1AccessoryDropped) break;
    }
    // The answer to the last send is read again because the result inside the loop is out of
    // scope. If the status is still kIAP1AccessoryDropped here, all ten sends were used up.
    bool acked = GetAckedCommand(answer.cmd, &status) == 0x42;
    if (acked && status == kIAP1AccessoryDropped) return kIAP1AccessoryDroppedForGood;
    if (acked && status == 1) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendEAPData: iPodAck with status 'unknown category' received: %e", static_cast<void*>(this),
             DAXERR_NOT_FOUND);
      return DAXERR_NOT_FOUND;
    }
    if (acked && status == 2) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendEAPData: iPodAck with status 'command failed' received: %e", static_cast<void*>(this),
             DAXERR_NOT_CONNECTED);
      return DAXERR_NOT_CONNECTED;
    }
  }
  // The holder is empty if size was 0 and the loop did not run, so the pointer is tested before
  // the packet is examined.
  if (answer.cmd && GetAckedCommand(answer.cmd, &status) == 0x42 && status == 0) return DAX_OK;
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->SendEAPData: unknown response for AccesoryDataTransfer received from device: %e",
         static_cast<void*>(this), DAXERR_UNEXPECTED);
  return DAXERR_UNEXPECTED;
}

// --- Bluetooth

bool DaxIAP1::ComponentIsBluetooth(uint32_t index) {
  uint32_t type = 0;
  // The index selects one component's entry in the identification pool; callers count from 1 up to
  // the number of transport types. No pool, or no transport type at that index, counts as not
  // Bluetooth.
  return m_identification_pool &&
         m_identification_pool->GetUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, 0, index, &type) == DAX_OK &&
         type == kIAP1AccessoryTransportBluetooth;
}

// Looks first for an address declared for the component, then falls back to the transport's own
// address if the link itself runs over Bluetooth. DAXERR_NOT_FOUND means that the component has no
// address to offer, other errors that the lookup failed; callers treat the two differently.
VelmoraError DaxIAP1::ComponentAddress(uint32_t index, uint8_t address[6]) {
  uint64_t value = 0;
  if (m_identification_pool &&
      m_identification_pool->GetUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 0, index, &value) == DAX_OK) {
    // The address is the low 48 bits of the value, highest byte first: 0x112233445566 becomes 11
    // 22 33 44 55 66, the first byte by a shift of 40 and the last by a shift of 0.
    for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(value >> (8 * (5 - i)));
    return DAX_OK;
  }
  if (m_transport_protocol != kIAP1AccessoryTransportBluetooth) return DAXERR_NOT_FOUND;
  DaxIAPTransport* transport = m_components ? m_components->transport : nullptr;
  if (!transport) return DAXERR_NOT_AVAILABLE;
  VelmoraError err = transport->GetParam_BT_Mac_Address(address);
  // The transport's DAXERR_NOT_FOUND is translated so that callers do not mistake a failed adapter
  // query for a component without an address.
  return err == DAXERR_NOT_FOUND ? DAXERR_NOT_AVAILABLE : err;
}

// The caller must supply 14 readable bytes, as no length is passed: six of address and eight of
// profile mask. The report names an address, so the component is found by comparing it with that
// of each Bluetooth component in the pool.
VelmoraError DaxIAP1::OnBluetoothConnectionStatus(const uint8_t* value) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_TRACE,
         "[0x%p]->OnBluetoothConnectionStatus: got bluetooth report for bluetooth component with mac-addr "
         "%02x:%02x:%02x:%02x:%02x:%02x",
         static_cast<void*>(this), value[0], value[1], value[2], value[3], value[4], value[5]);
  uint32_t components = 0;
  if (m_identification_pool) m_identification_pool->Count(DAXMETANAME_IAP_TRANSPORT_TYPE, &components);
  for (uint32_t i = 1; i <= components; ++i) {
    if (!ComponentIsBluetooth(i)) continue;
    uint8_t address[6];
    VelmoraError err = ComponentAddress(i, address);
    // A component without an address cannot match and is skipped. Any other error ends the search,
    // since a later "unknown component" would hide the real cause.
    if (err == DAXERR_NOT_FOUND) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnBluetoothConnectionStatus: no mac in bt component information with id: %u",
             static_cast<void*>(this), i);
      continue;
    }
    if (err) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnBluetoothConnectionStatus: failed to get the address of the local bluetooth adapter: %e",
             static_cast<void*>(this), err);
      return err;
    }
    if (memcmp(address, value, 6) != 0) continue;
    IDaxIAPBluetoothUpdates* client = m_bluetooth_client;
    // The report did match a component, so a missing client is no error; there is just nobody to
    // tell.
    if (!client) return DAX_OK;
    DaxSharedRef<VelmoraIAPBluetoothComponentStatus> update;
    if (DaxSharedRef<VelmoraIAPBluetoothComponentStatus>::Make(&update) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    // Zeroing marks the fields not set below as absent, because their presence flags then read 0.
    memset(update.get(), 0, sizeof *update.get());
    update.get()->ComponentIdentifier = static_cast<uint16_t>(i);
    update.get()->ProfilesPresent = 1;
    // The mask arrives with its high half first: 00000001 followed by 00000002 gives
    // 0x0000000100000002. The cast must come before the shift, as shifting a 32-bit value by 32 is
    // undefined.
    update.get()->ProfileMask = (static_cast<uint64_t>(IAP1ReadBE32(value + 6)) << 32) | IAP1ReadBE32(value + 10);
    return client->OnBluetoothUpdate(update);
  }
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->OnBluetoothConnectionStatus: got bluetooth report for unknown bluetooth component with mac-addr "
         "%02x:%02x:%02x:%02x:%02x:%02x",
         static_cast<void*>(this), value[0], value[1], value[2], value[3], value[4], value[5]);
  return DAXERR_NOT_AVAILABLE;
}

VelmoraError DaxIAP1::OnSetAccessoryStatusNotification(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnSetAccessoryStatusNotification()",
         static_cast<void*>(this));
  if (command->payload.length() < 4) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnSetAccessoryStatusNotification: invalid payload size: %e", static_cast<void*>(this),
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint32_t requested = IAP1ReadBE32(command->payload.data());
  // The reply names the notifications that will really come. Bit 0x2 is the one that can be
  // confirmed, and only with a Bluetooth component that has an address, so a request for 0x06 is
  // answered with 2 or 0.
  uint32_t answer = 0;
  if (requested & 0x2) {
    uint32_t components = 0;
    if (m_identification_pool) m_identification_pool->Count(DAXMETANAME_IAP_TRANSPORT_TYPE, &components);
    for (uint32_t i = 1; i <= components; ++i) {
      if (!ComponentIsBluetooth(i)) continue;
      // The same two sources as in ComponentAddress, but without reading the address. If one
      // source is added there, this test has to follow.
      if ((m_identification_pool && m_identification_pool->Exists(DAXMETANAME_IAP_BT_MAC_ADDRESS, i) == DAX_OK) ||
          m_transport_protocol == kIAP1AccessoryTransportBluetooth) {
        answer = 2;
      } else {
        DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_WARNING,
               "[0x%p]->OnSetAccessoryStatusNotification: no mac in bt component information with id: %u",
               static_cast<void*>(this), i);
      }
    }
  }
  uint8_t body[4];
  IAP1WriteBE(body, answer, 4);
  VelmoraError err = PostIAP1Command(kIAP1LingoGeneral, 0x47, command->transaction_id, 2, body, sizeof body);
  if (err) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnSetAccessoryStatusNotification: error sending RetAccessoryStatusNotification packet: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // The client is asked for its component information after the reply has been posted. If posting
  // fails, the client is not asked at all.
  IDaxIAPBluetoothUpdates* client = m_bluetooth_client;
  if (answer == 2 && client) return client->OnInitialBluetoothComponentInformationRequest();
  return DAX_OK;
}

// Builds one packet from all entries: a leading byte 1 and then 36 bytes per entry, so two entries
// make 73 bytes. One bad entry rejects the whole call, and nothing is posted before all have been
// checked.
VelmoraError DaxIAP1::BluetoothComponentInformation(uint32_t count, const VelmoraIAPBluetoothComponentStatus* entries) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BluetoothComponentInformation()", static_cast<void*>(this));
  if (count && !entries) return DAXERR_INVALID_ARG;
  DaxArray<uint8_t> body;
  // The product is tested in 64 bits before the 32-bit one is used. A count of 119304648 would
  // otherwise wrap to 32 and give a buffer of 33 bytes for the loop to overrun.
  if (static_cast<uint64_t>(count) * kIAP1AccessoryEntrySize >= 0x80000000ull ||
      body.resize(1 + count * kIAP1AccessoryEntrySize) != DAX_OK) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->BluetoothComponentInformation: error allocating payload memory: %e", static_cast<void*>(this),
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The loop leaves some bytes unwritten: the upper bytes of the flag fields, offset 13 and the
  // rest of a short text. They must go out as zero.
  memset(body.data(), 0, body.length());
  body[0] = 1;
  for (uint32_t k = 0; k < count; ++k) {
    const VelmoraIAPBluetoothComponentStatus& e = entries[k];
    if (!e.Byte1Present || !e.Byte2Present || !e.Value32Present || !e.Byte3Present || !e.TextPresent) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BluetoothComponentInformation: invalid data for entry %zu detected: %e", static_cast<void*>(this),
             static_cast<size_t>(k), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    // The identifier comes from the caller and is used as a pool index, so it must name a
    // component that was declared with a Bluetooth transport.
    if (!ComponentIsBluetooth(e.ComponentIdentifier)) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BluetoothComponentInformation: invalid transport type for entry %zu detected: %e",
             static_cast<void*>(this), static_cast<size_t>(k), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    uint8_t* out = body.data() + 1 + k * kIAP1AccessoryEntrySize;
    VelmoraError err = ComponentAddress(e.ComponentIdentifier, out + 30);
    // Here a missing address is the caller's mistake and is returned as an invalid argument, while
    // OnBluetoothConnectionStatus merely skips such a component.
    if (err == DAXERR_NOT_FOUND) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BluetoothComponentInformation: no mac in bt component information with id: %d",
             static_cast<void*>(this), e.ComponentIdentifier);
      return DAXERR_INVALID_ARG;
    }
    if (err) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BluetoothComponentInformation: failed to get the address of the local bluetooth adapter: %e",
             static_cast<void*>(this), err);
      return err;
    }
    // The two flags sit in the last bytes of the fields at offsets 0 and 4, which makes them
    // big-endian 32-bit values of 0 or 1. The masks drop any higher bits the caller set.
    out[3] = e.Byte1 & 1;
    out[7] = e.Byte2 & 1;
    IAP1WriteBE(out + 8, e.Value32, 4);
    out[12] = e.Byte3 & 7;
    // TextPresent may be set with a null Text; the field then stays all zero.
    if (e.Text) {
      // At most 16 bytes are copied, filling offsets 14 to 29 and ending just before the address
      // at 30. A text of 16 or more characters goes out without a terminating zero.
      size_t n = strnlen(e.Text, 16);
      memcpy(out + 14, e.Text, n);
    }
  }
  // This packet answers no device command, so it needs a transaction id of its own, or none if the
  // link does not use them.
  int32_t tid = TransactionIdsOn() ? m_link.NextTransactionId() : -1;
  VelmoraError err = PostIAP1Command(kIAP1LingoGeneral, 0x48, tid, 0, body.data(), body.length());
  if (err)
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->BluetoothComponentInformation: error posting AccessoryStatusNotification command: %e",
           static_cast<void*>(this), err);
  return err;
}

// Sends nothing to the device: the call just reports whether bit 0x20000 is among the supported
// event notifications. StopBluetoothConnectionUpdates makes the same test.
VelmoraError DaxIAP1::StartBluetoothConnectionUpdates() {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->StartBluetoothConnectionUpdates()",
         static_cast<void*>(this));
  if (SupportedEventNotifications() & 0x20000) return DAX_OK;
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->StartBluetoothConnectionUpdates: Bluetooth connection status not available for this device: %e",
         static_cast<void*>(this), DAXERR_NOT_SUPPORTED);
  return DAXERR_NOT_SUPPORTED;
}

VelmoraError DaxIAP1::StopBluetoothConnectionUpdates() {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->StopBluetoothConnectionUpdates()",
         static_cast<void*>(this));
  if (SupportedEventNotifications() & 0x20000) return DAX_OK;
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->StopBluetoothConnectionUpdates: Bluetooth connection status not available for this device: %e",
         static_cast<void*>(this), DAXERR_NOT_SUPPORTED);
  return DAXERR_NOT_SUPPORTED;
}

// --- Location

void DaxIAP1::LocationState(bool* data_on, bool* power, uint32_t* mask) {
  // If the lock is not available the outputs stay untouched, so callers must set them beforehand.
  // Null pointers are allowed for values not wanted, and one lock around all three reads keeps
  // them consistent with each other.
  if (m_resource_b_status != 0) return;
  pthread_mutex_lock(&m_resource_b);
  if (data_on) *data_on = m_location_data_on != 0;
  if (power) *power = m_location_power != 0;
  if (mask) *mask = m_location_mask;
  pthread_mutex_unlock(&m_resource_b);
}

VelmoraError DaxIAP1::OnGetAccessoryControl(DaxIAP1Cmd* command) {
  if (command->payload.length() != 1) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryControl: invalid payload size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint8_t type = command->payload[0];
  if (type > 1) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnGetAccessoryControl: reserved/invalid capability %d: %e",
           static_cast<void*>(this), type, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // The reply is the type and an eight-byte big-endian value of which just the last byte is used.
  // For type 0, power counts 3 and data 4, so both together read 7. Without a usable lock the
  // value is reported as 0.
  uint8_t body[9] = {type, 0, 0, 0, 0, 0, 0, 0, 0};
  if (m_resource_b_status == 0) {
    pthread_mutex_lock(&m_resource_b);
    if (type == 0)
      body[8] = static_cast<uint8_t>((m_location_power ? 3 : 0) + (m_location_data_on ? 4 : 0));
    else
      body[8] = m_location_data_on ? 1 : 0;
    pthread_mutex_unlock(&m_resource_b);
  }
  VelmoraError err = PostIAP1Command(kIAP1AccessoryLocation, 0x04, command->transaction_id, 2, body, sizeof body);
  if (err)
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnGetAccessoryCaps: error posting RetAccessoryControl command: %e", static_cast<void*>(this), err);
  return err;
}

VelmoraError DaxIAP1::OnSetAccessoryControl(DaxIAP1Cmd* command) {
  if (command->payload.length() != 9) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnSetAccessoryControl: invalid payload size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint8_t type = command->payload[0];
  // The value field has eight bytes, like the one in the reply of OnGetAccessoryControl, but the
  // decisions below depend on its last byte alone.
  uint8_t value = command->payload[8];
  if (type > 1) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnSetAccessoryControl: reserved/invalid capability %d: %e",
           static_cast<void*>(this), type, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_resource_b_status != 0) return DAXERR_NOT_AVAILABLE;
  // The lock is held across the client calls as well, so the flags and what the client was told
  // change as one step. A client has to expect its callback to run with m_resource_b locked.
  pthread_mutex_lock(&m_resource_b);
  IDaxIAPLocationInfo* client = m_location_client;
  VelmoraError err = DAX_OK;
  if (type == 0) {
    if (value & 3) {
      m_location_power = 1;
    } else {
      // The client hears STOP when power really goes from on to off, not when a device repeats the
      // command. If it returns an error, power stays on, the data flag is left alone and the
      // command is not acknowledged.
      if (m_location_power && client) {
        err = client->OnLocationInfoActivity(0, 0);
        if (err)
          DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnSetAccessoryControl: OnLocationInfoActivity(STOP) returned %e", static_cast<void*>(this), err);
      }
      if (!err) m_location_power = 0;
    }
    if (!err && (value & 4)) {
      // START needs a mask, which the device may send later. In that case the data flag is still
      // set here, and OnSetAccessoryData gives START once the first names arrive. With value 7 and
      // a known mask, power goes on and START follows at once.
      if (!m_location_data_on && m_location_mask && client) {
        err = client->OnLocationInfoActivity(1, m_location_mask);
        if (err)
          DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnSetAccessoryControl: OnLocationInfoActivity(START) returned %e", static_cast<void*>(this),
                 err);
      }
      if (!err) m_location_data_on = 1;
    } else if (!err) {
      m_location_data_on = 0;
    }
  } else {
    m_location_type1 = value & 1;
  }
  pthread_mutex_unlock(&m_resource_b);
  if (err) return err;
  err = PostAccessoryAck(kIAP1AccessoryLocation, 0, 0x05, command->transaction_id);
  if (err)
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnSetAccessoryControl: error posting AccessoryAck command: %e",
           static_cast<void*>(this), err);
  return err;
}

VelmoraError DaxIAP1::OnSetAccessoryData(DaxIAP1Cmd* command) {
  uint32_t length = command->payload.length();
  const uint8_t* p = command->payload.data();
  // Shorter than the header the sections carry: refused like the other
  // location commands of a wrong size, without acknowledgement.
  bool sectioned = length >= 2 && p[0] == 1 && p[1] == 0;
  // A section starts with two type bytes, the current section and the last section, two bytes
  // each. Section 0 adds a four-byte total, which makes its header 10 bytes instead of 6. These
  // checks also keep the subtractions of 10 and 6 below from wrapping.
  if (length == 0 || (sectioned && length < 6) ||
      (sectioned && IAP1ReadBE16(p + 2) == 0 && length < 10)) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnSetAccessoryData: invalid payload size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_resource_b_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_resource_b);
  VelmoraError err = DAX_OK;
  if (sectioned) {
    uint16_t current = IAP1ReadBE16(p + 2);
    uint16_t last = IAP1ReadBE16(p + 4);
    // This is the index of the last section, not a count: a list that fits into one packet arrives
    // as 0 of 0.
    if (last < current) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnSetAccessoryData: invalid sect_cur received (%u/%u): %e",
             static_cast<void*>(this), current, last, DAXERR_INVALID_ARG);
      pthread_mutex_unlock(&m_resource_b);
      return DAXERR_INVALID_ARG;
    }
    // Section 0 begins a new list and discards whatever an unfinished one left behind.
    if (current == 0) {
      m_location_buffer.resize(0);
      uint32_t total = IAP1ReadBE32(p + 6);
      // Counts the text bytes still to come. With a total of 20, a first packet of 24 bytes
      // carries 14 of them and leaves 6 for the next sections.
      m_location_missing = static_cast<int32_t>(total - (length - 10));
      err = m_location_buffer.append(p + 10, length - 10);
    } else if (m_location_missing >= 0 && static_cast<uint32_t>(m_location_missing) <= length - 6) {
      // Takes just the outstanding bytes and ignores anything the packet has after them.
      err = m_location_buffer.append(p + 6, static_cast<uint32_t>(m_location_missing));
      m_location_missing = 0;
    } else {
      err = m_location_buffer.append(p + 6, length - 6);
      m_location_missing -= static_cast<int32_t>(length - 6);
    }
    // Kept from before the list is evaluated, as the decision on START below needs to know whether
    // sentences were already asked for.
    uint32_t mask_before = m_location_mask;
    if (!err && current == last && m_location_buffer.length()) {
      // A complete list replaces the earlier one instead of adding to it.
      m_location_mask = 0;
      // The list is read only up to its length: a zero byte ends it before
      // it is split.
      err = m_location_buffer.append(static_cast<uint8_t>(0));
      char* text = reinterpret_cast<char*>(m_location_buffer.data());
      if (!err && text[0] != 0) {
        char* token = text;
        // Splits the list in place by writing a zero over each comma, so the buffer is no longer
        // the received text afterwards. "GPGGA,GPHDT" sets 0x01 and then 0x40, giving 0x41. An
        // unknown name is logged and does not spoil the others.
        for (;;) {
          char* comma = strchr(token, ',');
          if (comma) *comma = 0;
          bool known = false;
          for (const IAP1AccessorySentence& s : kIAP1AccessorySentences) {
            if (strcmp(token, s.request) == 0) {
              m_location_mask |= s.bit;
              known = true;
            }
          }
          if (!known)
            DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->OnSetAccessoryData: unknown string \"%s\" detected",
                   static_cast<void*>(this), token);
          if (!comma) break;
          token = comma + 1;
        }
      }
      m_location_buffer.resize(0);
      m_location_missing = 0;
    }
    if (err) {
      pthread_mutex_unlock(&m_resource_b);
      return err;
    }
    IDaxIAPLocationInfo* client = m_location_client;
    // Counterpart to the START in OnSetAccessoryControl: mask and data flag can arrive in either
    // order, and the later one starts the client. A change from one nonzero mask to another is not
    // announced here.
    if (mask_before == 0 && m_location_mask != 0 && m_location_data_on && client) {
      err = client->OnLocationInfoActivity(1, m_location_mask);
      if (err) {
        DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnSetAccessoryData: OnLocationInfoActivity(START) returned: %e", static_cast<void*>(this), err);
        pthread_mutex_unlock(&m_resource_b);
        return err;
      }
    }
  }
  pthread_mutex_unlock(&m_resource_b);
  // Each section gets its own acknowledgement, not just the last one. Payloads of another type
  // pass through unevaluated and are acknowledged too.
  err = PostAccessoryAck(kIAP1AccessoryLocation, 0, 0x08, command->transaction_id);
  if (err)
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnSetAccessoryData: error posting AccessoryAck command: %e",
           static_cast<void*>(this), err);
  return err;
}

// Sends the sentences one at a time and waits for each answer. The first error ends the call, but
// sentences sent before it have already reached the link. The lock is held from the data check to
// the last answer, so others who need m_resource_b wait that long.
VelmoraError DaxIAP1::SendLocationInformation(uint32_t count, const uint8_t* const* sentences,
                                              const uint32_t* lengths) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SendLocationInformation(%d locations)",
         static_cast<void*>(this), static_cast<int>(count));
  if (m_resource_b_status != 0) return DAXERR_NOT_AVAILABLE;
  if (count && (!sentences || !lengths)) return DAXERR_INVALID_ARG;
  pthread_mutex_lock(&m_resource_b);
  if (!m_location_data_on) {
    pthread_mutex_unlock(&m_resource_b);
    return kIAP1AccessoryLocationOff;
  }
  uint32_t max_payload = MaxOutgoingPayload();
  // With the option set, the limit of 10 equals the header bytes in front of the sentence, whose
  // text begins at offset 10 of the payload.
  uint64_t log_limit = m_options && m_options->GetOptionInt(DAXOPTION_IAP_HIDE_LOCATION_LOG, 0) != 0 ? 10 : 0;
  VelmoraError err = DAX_OK;
  DaxArray<uint8_t> body;
  for (uint32_t i = 0; i < count && !err; ++i) {
    const uint8_t* s = sentences[i];
    uint32_t n = lengths[i];
    bool asked = false;
    // At least six bytes are needed because bytes 3 to 5 are compared. In "$GPRMC" these are
    // "RMC"; the sentence passes if mask bit 0x02 is set. The characters before them are not
    // examined.
    if (s && n >= 6)
      for (const IAP1AccessorySentence& known : kIAP1AccessorySentences)
        if ((m_location_mask & known.bit) && memcmp(s + 3, known.type, 3) == 0) asked = true;
    if (!asked) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendLocationInformation: invalid location data: %e",
             static_cast<void*>(this), DAXERR_INVALID_ARG);
      err = DAXERR_INVALID_ARG;
      break;
    }
    // Compared in 64 bits: neither the sentence's length nor a small
    // maximum payload may wrap the comparison.
    if (static_cast<uint64_t>(n) + 12 + 4 > max_payload) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendLocationInformation: payload data size exceeds max_payload_size: %e", static_cast<void*>(this),
             DAXERR_INVALID_ARG);
      err = DAXERR_INVALID_ARG;
      break;
    }
    // Ten bytes of header and two for the line end surround the sentence, which is where the 12
    // comes from.
    if (body.resize(n + 12) != DAX_OK) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendLocationInformation: error allocating payload memory: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      err = DAXERR_OUT_OF_MEMORY;
      break;
    }
    uint8_t* out = body.data();
    // Bytes 2 to 5 are zero where OnSetAccessoryData reads the current and last section, so each
    // sentence is a list of one section. The length at offset 6 includes the CR and LF: a sentence
    // of 70 bytes gives length 72 and a payload of 82.
    out[0] = 0x01;
    out[1] = 0x80;
    out[2] = out[3] = out[4] = out[5] = 0;
    IAP1WriteBE(out + 6, n + 2, 4);
    memcpy(out + 10, s, n);
    out[10 + n] = 0x0D;
    out[11 + n] = 0x0A;
    // Declared inside the loop so that each answer is released before the next sentence is sent.
    IAP1AccessoryAnswer answer;
    err = SendIAP1Command(&answer.cmd, kIAP1AccessoryLocation, 0x09, 0x80, 0, -1, out, n + 12, -1,
                          kIAP1DrawTransactionId, log_limit);
    if (err) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendLocationInformation: error sending AccesoryDataTransfer command: %e", static_cast<void*>(this),
             err);
      break;
    }
    uint32_t status = 0;
    // The lingo is compared too, because GetAckedCommand yields just a command number and the same
    // number can occur in another lingo.
    if (answer.cmd->lingo != kIAP1AccessoryLocation || GetAckedCommand(answer.cmd, &status) != 0x09) {
      DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendLocationInformation: unknown response for AccesoryDataTransfer received from device: %e",
             static_cast<void*>(this), DAXERR_UNEXPECTED);
      err = DAXERR_UNEXPECTED;
    } else if (status != 0) {
      print_ack_error(this, "AccesoryDataTransfer", status);
      err = DAXERR_INVALID_REQUEST;
    }
  }
  pthread_mutex_unlock(&m_resource_b);
  return err;
}

// Repeats START to the client with the current mask, without the check for a change that the two
// device commands make. While location data is off, or with no client, it does nothing and
// succeeds.
VelmoraError DaxIAP1::TriggerLocCallback() {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->TriggerLocCallback()", static_cast<void*>(this));
  if (m_resource_b_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_resource_b);
  VelmoraError err = DAX_OK;
  if (m_location_data_on && m_location_client) err = m_location_client->OnLocationInfoActivity(1, m_location_mask);
  pthread_mutex_unlock(&m_resource_b);
  return err;
}

// --- Power

VelmoraError DaxIAP1::SendPowerCommand(const char* name, uint32_t command, const uint8_t* payload, uint32_t length) {
  // Shared by the two power commands: sends, waits for the acknowledgement and turns its status
  // into an error. The name serves the log alone. Status 4 becomes DAXERR_NOT_HONOURED without a
  // log entry, so callers can tell a refusal from a faulty request.
  IAP1AccessoryAnswer answer;
  VelmoraError err = SendIAP1Command(&answer.cmd, kIAP1LingoGeneral, command, 0x02, 0, -1, payload, length);
  if (err) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error sending command: %e", static_cast<void*>(this),
           name, err);
    return err;
  }
  uint32_t status = 0;
  if (GetAckedCommand(answer.cmd, &status) != command || answer.cmd->lingo != kIAP1LingoGeneral) {
    DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: unknown response received from device: %e",
           static_cast<void*>(this), name, DAXERR_UNEXPECTED);
    return DAXERR_UNEXPECTED;
  }
  if (status == 0) return DAX_OK;
  if (status == 4) return DAXERR_NOT_HONOURED;
  print_ack_error(this, name, status);
  return DAXERR_INVALID_REQUEST;
}

VelmoraError DaxIAP1::SetAvailableCurrent(uint16_t milliamperes) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SetAvailableCurrent(%u)", static_cast<void*>(this),
         milliamperes);
  // Sent big-endian: 500 mA goes out as 01 F4.
  uint8_t body[2];
  IAP1WriteBE(body, milliamperes, 2);
  return SendPowerCommand("SetAvailableCurrent", 0x54, body, sizeof body);
}

VelmoraError DaxIAP1::SetInternalBatteryChargingState(uint8_t state) {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SetInternalBatteryChargingState(%d)",
         static_cast<void*>(this), state);
  return SendPowerCommand("SetInternalBatteryChargingState", 0x56, &state, 1);
}

VelmoraError DaxIAP1::PowerSourceUpdate(const VelmoraIAPPowerSourceUpdate& update) {
  // The current goes first, and if it fails the charging state is not sent. An update with neither
  // field succeeds without any traffic.
  if (update.hasAvailableCurrent) {
    VelmoraError err = SetAvailableCurrent(update.availableCurrent);
    if (err) return err;
  }
  if (update.hasShouldCharge) return SetInternalBatteryChargingState(update.shouldCharge);
  return DAX_OK;
}

VelmoraError DaxIAP1::InitialPowerSourceUpdate() {
  DAXLOG(s_iap1_accessory_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->InitialPowerSourceUpdate()", static_cast<void*>(this));
  uint32_t providing = 0;
  // Applies on USB when the accessory declared that it provides power, judged by the low byte of
  // the declared value. Otherwise there is nothing to announce, which counts as success.
  if (!OnUsb() || !PoolValue(DAXMETANAME_IAP_POWER_PROVIDING_CAP, &providing) || (providing & 0xFF) == 0)
    return DAX_OK;
  uint32_t current = 0;
  // If no current was declared the variable keeps its 0, and the device is told 0 mA and not to
  // charge.
  bool has_current = PoolValue(DAXMETANAME_IAP_AVAILABLE_CURRENT, &current);
  VelmoraError err = SetAvailableCurrent(static_cast<uint16_t>(current));
  if (err) return err;
  // The mask matches the narrowing to 16 bits above, so the decision rests on the number actually
  // sent: 2100 gives 2100 mA and state 1, while 65536 is sent as 0 and gives state 0.
  return SetInternalBatteryChargingState(has_current && (current & 0xFFFF) != 0 ? 1 : 0);
}
