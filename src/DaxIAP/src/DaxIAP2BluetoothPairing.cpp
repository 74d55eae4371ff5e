// The engine's Bluetooth pairing and out-of-band Bluetooth pairing: the
// device's starts, stops and link keys handed to their clients, the
// accessory's answers refused while the matching pairing is not active,
// and the start of an active pairing replayed to a client that registers
// later. Pairing data and keys are secrets: no log line shows them, the
// link dumps the accessory's answers with their message header only, and
// the engine's copy of the device's pairing data is wiped at the stop.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// Passes the device's Bluetooth pairing events to two registered clients and sends the accessory's
// replies back to the device. The handlers for starts and stops record the phase in
// m_oob_pairing_active and m_bt_pairing_active, and for Bluetooth pairing also the identifier and
// data, all under m_feature_mutex. The accessory information and pairing status methods read those
// flags before they build a message, so a start must have been handled first. The two Trigger
// methods use the same state to repeat a running start to a client.
const DaxLogEx::Description kIap2PairingLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_pairing_log(kIap2PairingLogDescription);

enum : uint32_t {
  kIap2OOBAccessoryInformation = 0x00B1,
  kIap2OOBCompletionInformation = 0x00B3,
  kIap2PairingAccessoryInformation = 0x0B01,
  kIap2PairingStatus = 0x0B02,
};

/// Bytes of a message the link may dump when its parameters are secret.
constexpr size_t kIap2PairingHeaderOnly = 6;
/// One block of Secure Simple Pairing out-of-band data.
constexpr size_t kIap2PairingBlock = 16;

typedef DaxIAP2Message::Group::Entry Iap2PairingEntry;

/// Holds the feature mutex for one scope.
class Iap2PairingLock {
 public:
  // The result of the lock call is not looked at, so users of this class first test that
  // m_feature_mutex_status is 0. Where the lock sits in its own braces, the scope ends it before
  // logging, client calls or sending.
  explicit Iap2PairingLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
  ~Iap2PairingLock() { pthread_mutex_unlock(m_mutex); }
  // A copy would unlock the same mutex a second time, so copying is ruled out.
  Iap2PairingLock(const Iap2PairingLock&) = delete;
  Iap2PairingLock& operator=(const Iap2PairingLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

// The first byte is the high one: 0x12, 0x34 reads as 0x1234. The caller must have checked that
// the entry holds at least two bytes.
uint16_t Iap2PairingWord(const Iap2PairingEntry& p) { return static_cast<uint16_t>(p.data[0] << 8 | p.data[1]); }

/// The identifier of 0x0B00 / 0x0B03: parameter 0 of length 2, else 0.
uint16_t Iap2PairingIdentifier(const DaxIAP2Message::Group& params) {
  // A later matching parameter replaces an earlier one, and one with id 0 but another length is
  // skipped. A result of 0 can mean either a missing identifier or one that was sent as 0.
  uint16_t id = 0;
  for (uint32_t i = 0; i < params.Count(); ++i)
    if (params.At(i).id == 0 && params.At(i).length == 2) id = Iap2PairingWord(params.At(i));
  return id;
}

/// Two 16-byte blocks side by side, as parameters 1 and 2 of 0x0B01 carry them.
VelmoraError Iap2PairingAddBlocks(DaxIAP2Message::Group& params, uint32_t id, const uint8_t* first,
                                  const uint8_t* second) {
  // Both pointers must give 16 readable bytes; the function has no lengths to check, so its caller
  // does that beforehand.
  uint8_t both[2 * kIap2PairingBlock];
  memcpy(both, first, kIap2PairingBlock);
  memcpy(both + kIap2PairingBlock, second, kIap2PairingBlock);
  VelmoraError err = params.AddParam(id, both, sizeof both);
  // The stack copy holds pairing secrets, so it is erased before returning, whether AddParam
  // succeeded or not. explicit_bzero is used because the compiler may drop a plain memset on a
  // buffer that is not read again.
  explicit_bzero(both, sizeof both);
  return err;
}

}  // namespace

// The caller must hold m_feature_mutex, as the name says. The bytes are erased before clear(),
// because afterwards the length needed to erase them is gone. An empty array skips the erase.
void DaxIAP2::WipePairingDataLocked() {
  if (m_bt_pairing_data.length()) explicit_bzero(m_bt_pairing_data.data(), m_bt_pairing_data.length());
  m_bt_pairing_data.clear();
}

VelmoraError DaxIAP2::OnStartOOBBTPairing(DaxIAP2Message&, DaxIAP2Packet*) {
  return OnOOBBTPairingPhase("OnStartOOBBTPairing", 1);
}

VelmoraError DaxIAP2::OnStopOOBBTPairing(DaxIAP2Message&, DaxIAP2Packet*) {
  return OnOOBBTPairingPhase("OnStopOOBBTPairing", 0);
}

// Shared body of the out-of-band start and stop, with active 1 or 0. A missing client or an
// unusable mutex returns before the flag changes.
VelmoraError DaxIAP2::OnOOBBTPairingPhase(const char* operation, uint32_t active) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s()", self, operation);
  IDaxIAPOOBBTPairing* client = m_oob_bt_pairing;
  if (!client || m_feature_mutex_status != 0) return DAXERR_INVALID_REQUEST;
  {
    // The flag is set before the client is told, so a client that answers from inside the callback
    // already finds the new phase. The lock ends before that call, because
    // OOBBTPairingAccessoryInformation takes the same mutex and could otherwise wait for its own
    // thread.
    Iap2PairingLock lock(&m_feature_mutex);
    m_oob_pairing_active = active;
  }
  VelmoraError err = client->OnOOBBTPairingActivity(static_cast<int32_t>(active));
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: passing information returned: %e", self, operation,
           err);
  return err;
}

VelmoraError DaxIAP2::OnOOBBTPairingLinkKeyInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnOOBBTPairingLinkKeyInformation()", self);
  DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation> info;
  if (DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>::Make(&info) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Slots are indexed by parameter id, 0 and 1. A missing or empty parameter leaves its slot at
  // null and length 0, and a repeated one replaces the earlier.
  const uint8_t* bytes[2] = {nullptr, nullptr};
  uint64_t lengths[2] = {0, 0};
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const Iap2PairingEntry& p = params.At(i);
    // The id test comes first and keeps the index within the two slots; parameters with higher ids
    // are ignored.
    if (p.id <= 1 && p.length > 0) bytes[p.id] = p.data, lengths[p.id] = p.length;
  }
  IDaxIAPOOBBTPairing* client = m_oob_bt_pairing;
  if (!client) return DAXERR_INVALID_REQUEST;
  VelmoraError err = info->Store(lengths[0], bytes[0], lengths[1], bytes[1]);
  if (err) {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnOOBBTPairingLinkKeyInformation: error storing message information: %e", self, err);
    return err;
  }
  err = client->OnOOBBTPairingLinkKeyInformation(info);
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnOOBBTPairingLinkKeyInformation: passing information returned: %e", self, err);
  return err;
}

// Sent only between an out-of-band start and its stop. The value becomes two bytes and value2
// four, high byte first: 0x1234 goes out as 12 34, and 0x00240404 as 00 24 04 04.
VelmoraError DaxIAP2::OOBBTPairingAccessoryInformation(uint16_t value, uint32_t value2) {
  void* self = static_cast<void*>(this);
  // Both values belong to the pairing: the line names the call only.
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OOBBTPairingAccessoryInformation()", self);
  if (m_feature_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  uint32_t active;
  {
    // The flag is copied under the lock and judged after it, so neither the log line nor the send
    // runs with the mutex held.
    Iap2PairingLock lock(&m_feature_mutex);
    active = m_oob_pairing_active;
  }
  if (!active) {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OOBBTPairingAccessoryInformation: out of band bluetooth pairing is not started! -> %e", self,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  DaxIAP2Message message(kIap2OOBAccessoryInformation);
  const uint8_t word[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  const uint8_t word2[4] = {static_cast<uint8_t>(value2 >> 24), static_cast<uint8_t>(value2 >> 16),
                            static_cast<uint8_t>(value2 >> 8), static_cast<uint8_t>(value2)};
  VelmoraError err = message.Params().AddParam(0, word, sizeof word);
  if (!err) err = message.Params().AddParam(1, word2, sizeof word2);
  if (err) return err;
  // The dump limit keeps both values out of the link's dump, as they are kept out of the log line
  // above.
  err = SendControlMessageAsync(message, kIap2PairingHeaderOnly);
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OOBBTPairingAccessoryInformation: error posting packet: %e", self, err);
  return err;
}

VelmoraError DaxIAP2::OOBBTPairingCompletionInformation(uint8_t value) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OOBBTPairingCompletionInformation(%d)", self, value);
  DaxIAP2Message message(kIap2OOBCompletionInformation);
  VelmoraError err = message.Params().AddParam(0, &value, 1);
  if (err) return err;
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OOBBTPairingCompletionInformation: error posting packet: %e", self, err);
  return err;
}

// Repeats the start if pairing is running. Nothing to repeat is a success, not an error, so a
// client can be registered before any pairing has begun.
VelmoraError DaxIAP2::TriggerOOBBTCallback() {
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->TriggerOOBBTCallback()", static_cast<void*>(this));
  if (m_feature_mutex_status != 0) return DAX_OK;
  Iap2PairingLock lock(&m_feature_mutex);
  if (!m_oob_pairing_active || !m_oob_bt_pairing) return DAX_OK;
  return m_oob_bt_pairing->OnOOBBTPairingActivity(1);
}

// Prepares two holders of the pairing data: the object handed to the client, and
// m_bt_pairing_data, from which TriggerBluetoothPairingCallback rebuilds such an object later.
VelmoraError DaxIAP2::OnStartBluetoothPairing(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStartBluetoothPairing()", self);
  DaxSharedRef<VelmoraIAPBluetoothPairingData> data;
  if (DaxSharedRef<VelmoraIAPBluetoothPairingData>::Make(&data) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  const DaxIAP2Message::Group& params = message.Params();
  const uint16_t pairing_id = Iap2PairingIdentifier(params);
  // The view only points into the message's parameters. The last non-empty parameter 1 wins;
  // without one it stays at length 0 and null.
  VelmoraIAPBluetoothPairingDataView view = {0, nullptr};
  for (uint32_t i = 0; i < params.Count(); ++i)
    if (params.At(i).id == 1 && params.At(i).length > 0) view.Length = params.At(i).length, view.Bytes = params.At(i).data;
  IDaxIAPBluetoothPairing* client = m_bluetooth_pairing;
  if (!client || m_feature_mutex_status != 0) return DAXERR_INVALID_REQUEST;
  // Filled before the shared state is touched, so a failure here leaves the identifier, flag and
  // data of the previous pairing as they were.
  VelmoraError err = data->Store(view);
  if (err) {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStartBluetoothPairing: error storing message information: %e", self, err);
    return err;
  }
  {
    Iap2PairingLock lock(&m_feature_mutex);
    m_bt_pairing_id = pairing_id;
    m_bt_pairing_active = 1;
    // append adds to what is there, so without the wipe a second start would leave the old secret
    // in front of the new one.
    WipePairingDataLocked();
    // The length is compared in its full width before the cast: 0x100000001 would otherwise be cut
    // to 1 and a single byte stored as the whole data.
    if (view.Length > 0xFFFFFFFFu || m_bt_pairing_data.append(view.Bytes, static_cast<uint32_t>(view.Length)) != DAX_OK)
      err = DAXERR_OUT_OF_MEMORY;
  }
  if (err) {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStartBluetoothPairing: error storing message information: %e", self, err);
    return err;
  }
  // Called after the lock has ended, since a client that answers at once goes through
  // BluetoothPairingActive, which takes the same mutex.
  err = client->StartBluetoothPairing(pairing_id, data);
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnStartBluetoothPairing: passing information returned: %e",
           self, err);
  return err;
}

VelmoraError DaxIAP2::OnStopBluetoothPairing(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStopBluetoothPairing()", self);
  const DaxIAP2Message::Group& params = message.Params();
  const uint16_t pairing_id = Iap2PairingIdentifier(params);
  // Only the presence of parameters 1 to 3 counts; their contents are not read. A message with
  // parameters 0 and 2 gives the flags 0, 1, 0.
  uint8_t flags[3] = {0, 0, 0};
  for (uint32_t i = 0; i < params.Count(); ++i)
    if (params.At(i).id >= 1 && params.At(i).id <= 3) flags[params.At(i).id - 1] = 1;
  IDaxIAPBluetoothPairing* client = m_bluetooth_pairing;
  if (!client || m_feature_mutex_status != 0) return DAXERR_INVALID_REQUEST;
  {
    Iap2PairingLock lock(&m_feature_mutex);
    // Cleared before the client hears of the stop, so that accessory information or a status sent
    // from its callback is already refused.
    m_bt_pairing_active = 0;
    // Only an active pairing replays its data: a stopped one has no use
    // for the secret any more.
    WipePairingDataLocked();
  }
  // The client receives the identifier from the stop message, not the one stored at the start; the
  // two are not compared.
  VelmoraError err = client->StopBluetoothPairing(pairing_id, flags[0], flags[1], flags[2]);
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnStopBluetoothPairing: passing information returned: %e",
           self, err);
  return err;
}

// The gate for the accessory's pairing answers. An unusable mutex counts as not active, because
// the flag cannot be read under protection then. The operation name serves the log line only;
// callers return DAXERR_NOT_AVAILABLE themselves.
bool DaxIAP2::BluetoothPairingActive(const char* operation) {
  uint32_t active = 0;
  if (m_feature_mutex_status == 0) {
    Iap2PairingLock lock(&m_feature_mutex);
    active = m_bt_pairing_active;
  }
  if (!active)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: out-of-band bluetooth pairing is not started: %e",
           static_cast<void*>(this), operation, DAXERR_NOT_AVAILABLE);
  return active != 0;
}

// Sends the identifier, one required pair of 16-byte blocks and an optional second pair, chosen by
// length3. Lengths 16, 16, 0, 0 send parameters 0 and 1; 16, 16, 16, 16 add parameter 2; 16, 16,
// 16, 0 are refused. When length3 is 0, length4 and the last two pointers are ignored.
VelmoraError DaxIAP2::BluetoothPairingAccessoryInformation(uint16_t pairing_id, size_t length1, const uint8_t* block1,
                                                           size_t length2, const uint8_t* block2, size_t length3,
                                                           const uint8_t* block3, size_t length4,
                                                           const uint8_t* block4) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BluetoothPairingAccessoryInformation(%d)", self,
         pairing_id);
  if (!BluetoothPairingActive("BluetoothPairingAccessoryInformation")) return DAXERR_NOT_AVAILABLE;
  // Iap2PairingAddBlocks copies exactly 16 bytes from each pointer, so lengths and pointers must
  // be settled before it is called.
  if (length1 != kIap2PairingBlock || length2 != kIap2PairingBlock || !block1 || !block2) {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->BluetoothPairingAccessoryInformation: unexpected value of PairingDataP192: %e", self,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (length3 != 0 && (length3 != kIap2PairingBlock || length4 != kIap2PairingBlock || !block3 || !block4)) {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->BluetoothPairingAccessoryInformation: unexpected value of PairingDataP256: %e", self,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxIAP2Message message(kIap2PairingAccessoryInformation);
  DaxIAP2Message::Group& params = message.Params();
  const uint8_t word[2] = {static_cast<uint8_t>(pairing_id >> 8), static_cast<uint8_t>(pairing_id)};
  VelmoraError err = params.AddParam(0, word, sizeof word);
  if (!err) err = Iap2PairingAddBlocks(params, 1, block1, block2);
  if (!err && length3 != 0) err = Iap2PairingAddBlocks(params, 2, block3, block4);
  if (err) return err;
  // The blocks are pairing secrets, so the link may dump the message header only.
  err = SendControlMessageAsync(message, kIap2PairingHeaderOnly);
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->BluetoothPairingAccessoryInformation: error posting packet: %e", self, err);
  return err;
}

// Reports one of two outcomes beside the identifier: marker1 adds an empty parameter 1, otherwise
// a cancel reason is needed as parameter 2. If both are given, marker1 wins and the reason is not
// sent. With neither, the half-built message is dropped.
VelmoraError DaxIAP2::BluetoothPairingStatus(uint16_t pairing_id, bool marker1, bool with_cancel_reason,
                                             const char* cancel_reason) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BluetoothPairingStatus(%d)", self, pairing_id);
  if (!BluetoothPairingActive("BluetoothPairingStatus")) return DAXERR_NOT_AVAILABLE;
  DaxIAP2Message message(kIap2PairingStatus);
  DaxIAP2Message::Group& params = message.Params();
  const uint8_t word[2] = {static_cast<uint8_t>(pairing_id >> 8), static_cast<uint8_t>(pairing_id)};
  VelmoraError err = params.AddParam(0, word, sizeof word);
  if (err) return err;
  if (marker1) {
    err = params.AddParam(1, nullptr, 0);
  } else if (with_cancel_reason && cancel_reason && cancel_reason[0]) {
    // The terminating zero is part of the parameter: a two-letter reason takes three bytes.
    err = params.AddParam(2, reinterpret_cast<const uint8_t*>(cancel_reason), strlen(cancel_reason) + 1);
  } else {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->BluetoothPairingStatus: unexpected value of CancelReason: %e",
           self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (err) return err;
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->BluetoothPairingStatus: error posting packet: %e", self,
           err);
  return err;
}

// Builds a fresh data object from the engine's own copy, because the message that carried the
// start is no longer at hand. Without a running pairing or a client it succeeds without calling
// anyone.
VelmoraError DaxIAP2::TriggerBluetoothPairingCallback() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->TriggerBluetoothPairingCallback()", self);
  if (m_feature_mutex_status != 0) return DAX_OK;
  Iap2PairingLock lock(&m_feature_mutex);
  if (!m_bt_pairing_active || !m_bluetooth_pairing) return DAX_OK;
  DaxSharedRef<VelmoraIAPBluetoothPairingData> data;
  if (DaxSharedRef<VelmoraIAPBluetoothPairingData>::Make(&data) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // An empty copy is passed as length 0 and null, the same form OnStartBluetoothPairing uses when
  // the device sent no data.
  VelmoraIAPBluetoothPairingDataView view = {m_bt_pairing_data.length(),
                                             m_bt_pairing_data.length() ? m_bt_pairing_data.data() : nullptr};
  VelmoraError err = data->Store(view);
  if (err) {
    DAXLOG(s_iap2_pairing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->TriggerBluetoothPairingCallback: error storing message information: %e", self, err);
    return err;
  }
  return m_bluetooth_pairing->StartBluetoothPairing(m_bt_pairing_id, data);
}
