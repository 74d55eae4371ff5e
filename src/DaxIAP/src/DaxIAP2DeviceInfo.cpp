// The engine's device-information messages: the name, language, time,
// UUID, wireless CarPlay status and transport identifiers the Apple device
// reports, each handed to the device object. The name also releases the
// device object's start-up wait for it.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxIAPBluetoothUpdates.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"
#include "transport/DaxIAPAudioReader.h"

namespace {

const DaxLogEx::Description kIap2DeviceInfoLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_device_info_log(kIap2DeviceInfoLogDescription);

/// The first parameter id of group, or null.
const DaxIAP2Message::Group::Entry* Iap2DeviceInfoFirst(const DaxIAP2Message::Group& group, uint32_t id) {
  // The first match wins, so a later duplicate of the same id is ignored. The pointer refers into
  // the group itself and holds just as long as the message is kept unchanged.
  for (uint32_t i = 0; i < group.Count(); ++i)
    if (group.At(i).id == id) return &group.At(i);
  return nullptr;
}

/// The wall-clock time the link framed a packet, in engine time units.
DaxTime Iap2DeviceInfoReceiveTime(const DaxIAP2Packet* packet) {
  // Without a packet there is no receive time, and the listener gets 0 instead.
  if (!packet) return 0;
  // Both parts are widened to DaxTime before they are multiplied, so that a present-day second
  // count does not overflow a narrower type. The nanoseconds are multiplied before they are
  // divided, which keeps fractions of a millisecond that the unit can express. For example, 2 s
  // and 500000000 ns give 2000 + 500 milliseconds' worth of units.
  return static_cast<DaxTime>(packet->receive_time.tv_sec) * 1000 * DAX_TIME_UNITS_PER_MS +
         static_cast<DaxTime>(packet->receive_time.tv_nsec) * DAX_TIME_UNITS_PER_MS / 1000000;
}

}  // namespace

// On success *text is non-null, with "" standing for a parameter that is there but empty; on both
// failures it stays null. Callers rely on that difference. The text is read through texts, so the
// caller keeps that object alive until it has finished with the text.
VelmoraError DaxIAP2::ReadFirstText(DaxIAP2Message& message, uint32_t id, DaxIAP2Texts* texts, const char** text) {
  *text = nullptr;
  const DaxIAP2Message::Group::Entry* entry = Iap2DeviceInfoFirst(message.Params(), id);
  if (!entry) return DAXERR_NOT_FOUND;
  const char* read = texts->Read(*entry);
  // Only a copy that could not be made reads a non-empty parameter as null.
  if (!read && entry->length) return DAXERR_OUT_OF_MEMORY;
  *text = read ? read : "";
  return DAX_OK;
}

// A one-way latch: the first call sets the flag and wakes the waiters, later calls change nothing.
// The flag is set under the mutex before the broadcast, so a waiter that tests it under the same
// mutex cannot miss the change.
void DaxIAP2::SetDeviceNameEvent() {
  // A mutex that could not be set up must not be locked; there is then nothing to wake through it.
  if (m_name_mutex_status != 0) return;
  pthread_mutex_lock(&m_name_mutex);
  if (!m_device_info_received) {
    m_device_info_received = true;
    m_name_cond.Broadcast();
  }
  pthread_mutex_unlock(&m_name_mutex);
}

// The listener gets the name before the waiters are released, so whoever wakes finds the name
// delivered. A listener error is held back until after the release and then returned. A missing,
// empty or uncopyable name is no error here.
VelmoraError DaxIAP2::OnDeviceInformationUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceInformationUpdate()", static_cast<void*>(this));
  DaxIAP2Texts texts;
  const char* name = nullptr;
  VelmoraError err = DAX_OK;
  if (ReadFirstText(message, 0, &texts, &name) == DAX_OK && name[0] && m_listener) err = m_listener->OnDeviceName(name);
  // Also without a name: the device answered, so nobody waits for it longer.
  SetDeviceNameEvent();
  return err;
}

VelmoraError DaxIAP2::OnDeviceLanguageUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceLanguageUpdate()", static_cast<void*>(this));
  DaxIAP2Texts texts;
  const char* language = nullptr;
  // A language that is missing, empty or could not be copied is dropped with success; the
  // listener's own result is what the caller sees otherwise.
  if (ReadFirstText(message, 0, &texts, &language) != DAX_OK || !language[0] || !m_listener) return DAX_OK;
  return m_listener->OnDeviceLanguage(language);
}

VelmoraError DaxIAP2::OnDeviceTimeUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet) {
  DaxTime received = Iap2DeviceInfoReceiveTime(packet);
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceTimeUpdate(): recv_time = %T",
         static_cast<void*>(this), received);
  const DaxIAP2Message::Group& params = message.Params();
  const DaxIAP2Message::Group::Entry* seconds = Iap2DeviceInfoFirst(params, 0);
  const DaxIAP2Message::Group::Entry* zone = Iap2DeviceInfoFirst(params, 1);
  const DaxIAP2Message::Group::Entry* dst = Iap2DeviceInfoFirst(params, 2);
  // All three parameters must be there with exactly these lengths, because the reads below index
  // their bytes without further checks. One bad parameter drops the whole update, so the listener
  // does not get a time without its offsets.
  if (!seconds || seconds->length != 8 || !zone || zone->length != 2 || !dst || dst->length != 1) {
    DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->OnDeviceTimeUpdate: invalid message contents!",
           static_cast<void*>(this));
    // A malformed update is logged and dropped, but it is not reported as an error to the caller.
    return DAX_OK;
  }
  uint64_t value = 0;
  // The number arrives with its most significant byte first. Each round shifts the earlier bytes
  // up by eight bits: the last two bytes 01 02 after six zero bytes give 0x0102, which is 258.
  for (int i = 0; i < 8; ++i) value = value << 8 | seconds->data[i];
  // The cast restores the sign, since offsets may be negative: the bytes FF C4 give 0xFFC4, which
  // becomes -60.
  int16_t zone_offset = static_cast<int16_t>(zone->data[0] << 8 | zone->data[1]);
  // This offset is signed too, in one byte: FF becomes -1.
  int8_t dst_offset = static_cast<int8_t>(dst->data[0]);
  return m_listener ? m_listener->OnDeviceTimeUpdate(value, zone_offset, dst_offset, received) : DAX_OK;
}

VelmoraError DaxIAP2::OnDeviceUUIDNotification(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceUUIDNotification()", static_cast<void*>(this));
  DaxIAP2Texts texts;
  const char* uuid = nullptr;
  if (ReadFirstText(message, 0, &texts, &uuid) != DAX_OK || !uuid[0] || !m_listener) return DAX_OK;
  return m_listener->OnDeviceUUID(uuid);
}

VelmoraError DaxIAP2::OnWirelessCarPlayUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnWirelessCarPlayUpdate()", static_cast<void*>(this));
  const DaxIAP2Message::Group::Entry* status = Iap2DeviceInfoFirst(message.Params(), 0);
  // The length test guards the one-byte read below. The byte itself is passed on as received,
  // without a range check.
  if (!status || status->length != 1 || !m_listener) return DAX_OK;
  return m_listener->OnWirelessCarPlayUpdate(status->data[0]);
}

VelmoraError DaxIAP2::OnDeviceTransportIdentifier(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceTransportIdentifier()", static_cast<void*>(this));
  DaxIAP2Texts texts;
  const char* bluetooth = nullptr;
  const char* usb = nullptr;
  // The two results are ignored on purpose, because the pointers tell enough: null means absent or
  // unreadable, "" means sent but empty.
  ReadFirstText(message, 0, &texts, &bluetooth);
  ReadFirstText(message, 1, &texts, &usb);
  // One identifier is enough to report; the other then reaches the listener as null.
  if ((!bluetooth && !usb) || !m_listener) return DAX_OK;
  // The order turns round here: the message has Bluetooth as parameter 0 and USB as parameter 1,
  // while the listener takes USB first. Both are plain strings, so the compiler would not notice a
  // swap.
  return m_listener->OnDeviceTransportIdentifier(usb, bluetooth);
}

// ---- Bluetooth connection updates ----

VelmoraError DaxIAP2::OnBluetoothConnectionUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnBluetoothConnectionUpdate()", self);
  uint16_t component = 0;
  bool profiles_present = false;
  uint64_t mask = 0;
  const DaxIAP2Message::Group& params = message.Params();
  // Parameters are taken in whatever order they come. If one is repeated, the last component id
  // wins, while the profile bits of all groups add up.
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    // An identifier of another length is skipped, which leaves the component at 0.
    if (p.id == 0 && p.length == 2) {
      component = static_cast<uint16_t>(p.data[0] << 8 | p.data[1]);
    } else if (p.id == 1) {
      DaxIAP2Message::Group profiles;
      // The parameter's bytes are themselves a group of parameters. If they do not decode, the
      // whole update is refused before the client hears any part of it.
      if (profiles.Decode(p.data, p.length) != DAX_OK) {
        DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_WARNING,
               "[0x%p]->OnBluetoothConnectionUpdate: undecodable profiles -> %e", self, DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      // Set even when the group holds no entries, so the client can tell an empty profile list
      // from one that was not sent.
      profiles_present = true;
      // Each profile counts by its id alone; its data is not read. Id 3 sets bit 3, adding 0x8 to
      // the mask. The remainder keeps the shift below 64, where a 64-bit shift is still defined,
      // and the 64-bit one allows bits above 31.
      for (uint32_t j = 0; j < profiles.Count(); ++j) mask |= uint64_t(1) << (profiles.At(j).id % 64);
    }
  }
  // Written only by Create, before the link's threads start.
  IDaxIAPBluetoothUpdates* client = m_bluetooth_updates;
  // Tested after the parsing, so an undecodable message is an error whether or not a client is
  // there.
  if (!client) return DAX_OK;
  DaxSharedRef<VelmoraIAPBluetoothComponentStatus> update;
  if (DaxSharedRef<VelmoraIAPBluetoothComponentStatus>::Make(&update) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  update.get()->ComponentIdentifier = component;
  update.get()->ProfilesPresent = profiles_present ? 1 : 0;
  update.get()->ProfileMask = mask;
  return client->OnBluetoothUpdate(update);
}

// The pool must exist, which both callers test first. The transport type has to match in every
// case; a missing address is then excused when m_protocol is 2.
bool DaxIAP2::IsQualifyingBluetoothComponent(uint32_t index) {
  if (get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, index) != 2) return false;
  return m_pool->Exists(DAXMETANAME_IAP_BT_MAC_ADDRESS, index) == DAX_OK || m_protocol == 2;
}

VelmoraError DaxIAP2::StartBluetoothConnectionUpdates() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartBluetoothConnectionUpdates()", self);
  if (!m_pool) return DAX_OK;
  DaxIAP2Message message(0x4E03);
  uint32_t highest = 0;
  // A failed count is treated as no entries: the walk does not start and no message goes out.
  if (m_pool->Count(DAXMETANAME_IAP_TRANSPORT_TYPE, &highest) != DAX_OK) highest = 0;
  // Indexes may have gaps: walk up to the count's worth of present entries.
  uint32_t found = 0;
  // The upper limit is the largest index that fits the two-byte id sent below, and it also ends
  // the walk if the count was too high. With a count of 3 and entries at 1, 2 and 5, indexes 3 and
  // 4 are passed over and the walk ends after 5.
  for (uint32_t index = 1; found < highest && index <= 65535; ++index) {
    if (m_pool->Exists(DAXMETANAME_IAP_TRANSPORT_TYPE, index) != DAX_OK) continue;
    // Counted before the type is looked at, because the count covers transports of every type.
    ++found;
    if (get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, index) != 2) continue;
    if (!IsQualifyingBluetoothComponent(index)) {
      DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->StartBluetoothConnectionUpdates: no mac in bt component information with id: %u", self, index);
      continue;
    }
    // Most significant byte first, as in the messages received: index 258 is sent as 01 02.
    uint8_t id[2] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    if (message.Params().AddParam(0, id, sizeof id) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  // With no qualifying component there is nothing to ask about, so the message is not sent and the
  // call still succeeds.
  if (message.Params().Count() == 0) return DAX_OK;
  return SendControlMessage(message, 0, true);
}

// All or nothing: the message leaves after the last entry has passed its checks, so one bad entry
// means the device hears of none. A count of 0 needs no array and sends a message without
// parameters.
VelmoraError DaxIAP2::BluetoothComponentInformation(uint32_t count, const VelmoraIAPBluetoothComponentStatus* entries) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BluetoothComponentInformation()", self);
  if (count && !entries) return DAXERR_INVALID_ARG;
  DaxIAP2Message message(0x4E01);
  for (uint32_t i = 0; i < count; ++i) {
    const VelmoraIAPBluetoothComponentStatus& entry = entries[i];
    // Only the identification's Bluetooth components have a status the
    // device can place; one of them without an address only on a
    // Bluetooth connection.
    if (!m_pool || get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, entry.ComponentIdentifier) != 2)
      return DAXERR_INVALID_ARG;
    if (!IsQualifyingBluetoothComponent(entry.ComponentIdentifier)) {
      DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BluetoothComponentInformation: no mac in bt component information with id: %d", self,
             entry.ComponentIdentifier);
      return DAXERR_INVALID_ARG;
    }
    DaxIAP2Message::Group group;
    const uint8_t id[2] = {static_cast<uint8_t>(entry.ComponentIdentifier >> 8),
                           static_cast<uint8_t>(entry.ComponentIdentifier)};
    // The device is told just whether profiles are present; the entry's profile mask is not sent.
    const uint8_t enabled = entry.ProfilesPresent ? 1 : 0;
    // Each component becomes its own nested group under parameter 0, holding the id as 0 and the
    // flag as 1, so the two values stay paired when there are several components.
    if (group.AddParam(0, id, sizeof id) != DAX_OK || group.AddParam(1, &enabled, 1) != DAX_OK ||
        message.Params().AddGroup(0, group) != DAX_OK)
      return DAXERR_OUT_OF_MEMORY;
  }
  return SendControlMessage(message, 0, true);
}

VelmoraError DaxIAP2::StopBluetoothConnectionUpdates(bool synchronous) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopBluetoothConnectionUpdates()",
         static_cast<void*>(this));
  DaxIAP2Message message(0x4E05);
  return SendControlMessage(message, 0, synchronous);
}

// ---- USB device-mode audio ----

VelmoraError DaxIAP2::OnUSBDeviceModeAudioInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnUSBDeviceModeAudioInformation()", self);
  // The received code is the index into this table, so the order of the rates is part of the
  // protocol: code 0 is 8000 and code 7 is 44100.
  static const uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  const DaxIAP2Message::Group::Entry* code = Iap2DeviceInfoFirst(message.Params(), 0);
  // The limit follows the table's size, so codes 0 to 8 pass and anything higher is refused before
  // it can index past the end.
  if (!code || code->length != 1 || code->data[0] >= sizeof kRates / sizeof kRates[0]) {
    DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnUSBDeviceModeAudioInformation: no valid sample-rate code -> %e", self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  return SetUSBDeviceModeAudioFormat(kRates[code->data[0]]);
}

VelmoraError DaxIAP2::SetUSBDeviceModeAudioFormat(uint32_t rate) {
  // Without a transport, or with one that has no audio reader, there is nowhere to write the
  // format.
  DaxIAPAudioReader* reader = m_transport ? m_transport->audio_reader : nullptr;
  if (!reader) return DAXERR_NOT_AVAILABLE;
  return reader->WritePcm16StereoFormat(rate);
}

// There is no return value: a failure to encode or send is reported through the response object.
// The link receives a weak reference, so a pending send does not keep the response alive once its
// owner lets go of it.
void DaxIAP2::SendWithResponse(uint32_t message_id, const DaxSharedRef<DaxIAPResponse>& response) {
  DaxIAP2Message message(message_id);
  DaxArray<uint8_t> bytes(1);
  VelmoraError err = message.Encode(&bytes);
  if (!err)
    err = m_link.SendPackets(bytes.data(), bytes.length(), 1, true, 0, DaxWeakRef<DaxIAPResponse>(response));
  // Refused before any packet left: the caller learns it at once.
  if (err && response.get()) response.get()->OperationResult(err);
}

void DaxIAP2::StartUSBDeviceModeAudio(const DaxSharedRef<DaxIAPResponse>& response) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StartUSBDeviceModeAudio()", static_cast<void*>(this));
  SendWithResponse(0xDA00, response);
}

void DaxIAP2::StopUSBDeviceModeAudio(const DaxSharedRef<DaxIAPResponse>& response) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->StopUSBDeviceModeAudio()", static_cast<void*>(this));
  SendWithResponse(0xDA02, response);
}

// ---- app launch ----

VelmoraError DaxIAP2::RequestAppLaunch(const char* bundle_id, uint8_t launch_alert) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestAppLaunch(%s, %d)", self,
         bundle_id ? bundle_id : "(null)", launch_alert);
  DaxIAP2Message message(0xEA02);
  // The terminating zero is sent as part of the text, hence the + 1. A null id is still sent, as
  // an empty parameter 0.
  VelmoraError err = bundle_id ? message.Params().AddParam(0, reinterpret_cast<const uint8_t*>(bundle_id),
                                                           strlen(bundle_id) + 1)
                               : message.Params().AddParam(0, nullptr, 0);
  if (!err) err = message.Params().AddParam(1, &launch_alert, 1);
  if (err) {
    DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->RequestAppLaunch: Failed to setup packet: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Success means that the message was posted, not that the app has started.
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->RequestAppLaunch: Failed to post packet: %e", self,
           err);
  return err;
}
