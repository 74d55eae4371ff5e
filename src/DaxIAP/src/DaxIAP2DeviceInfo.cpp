// The engine's device-information messages: the name, language, time,
// UUID, wireless CarPlay status and transport identifiers the Apple device
// reports, each handed to the device object. The name also releases the
// device object's start-up wait for it.

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2DeviceInfoLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_device_info_log(kIap2DeviceInfoLogDescription);

/// The first parameter id of group, or null.
const DaxIAP2Message::Group::Entry* Iap2DeviceInfoFirst(const DaxIAP2Message::Group& group, uint32_t id) {
  for (uint32_t i = 0; i < group.Count(); ++i)
    if (group.At(i).id == id) return &group.At(i);
  return nullptr;
}

/// The wall-clock time the link framed a packet, in engine time units.
DaxTime Iap2DeviceInfoReceiveTime(const DaxIAP2Packet* packet) {
  if (!packet) return 0;
  return static_cast<DaxTime>(packet->receive_time.tv_sec) * 1000 * DAX_TIME_UNITS_PER_MS +
         static_cast<DaxTime>(packet->receive_time.tv_nsec) * DAX_TIME_UNITS_PER_MS / 1000000;
}

}  // namespace

VelmoraError DaxIAP2::ReadFirstText(DaxIAP2Message& message, uint32_t id, DaxIAP2ParamText* text) {
  const DaxIAP2Message::Group::Entry* entry = Iap2DeviceInfoFirst(message.Params(), id);
  if (!entry) return DAXERR_NOT_FOUND;
  return text->Read(entry->data, entry->length);
}

void DaxIAP2::SetDeviceNameEvent() {
  if (m_name_mutex_status != 0) return;
  pthread_mutex_lock(&m_name_mutex);
  if (!m_device_info_received) {
    m_device_info_received = true;
    m_name_cond.Broadcast();
  }
  pthread_mutex_unlock(&m_name_mutex);
}

VelmoraError DaxIAP2::OnDeviceInformationUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceInformationUpdate()", static_cast<void*>(this));
  DaxIAP2ParamText name;
  VelmoraError err = DAX_OK;
  if (ReadFirstText(message, 0, &name) == DAX_OK && name.c_str()[0] && m_listener)
    err = m_listener->OnDeviceName(name.c_str());
  // Also without a name: the device answered, so nobody waits for it longer.
  SetDeviceNameEvent();
  return err;
}

VelmoraError DaxIAP2::OnDeviceLanguageUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceLanguageUpdate()", static_cast<void*>(this));
  DaxIAP2ParamText language;
  if (ReadFirstText(message, 0, &language) != DAX_OK || !language.c_str()[0] || !m_listener) return DAX_OK;
  return m_listener->OnDeviceLanguage(language.c_str());
}

VelmoraError DaxIAP2::OnDeviceTimeUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet) {
  DaxTime received = Iap2DeviceInfoReceiveTime(packet);
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceTimeUpdate(): recv_time = %T",
         static_cast<void*>(this), received);
  const DaxIAP2Message::Group& params = message.Params();
  const DaxIAP2Message::Group::Entry* seconds = Iap2DeviceInfoFirst(params, 0);
  const DaxIAP2Message::Group::Entry* zone = Iap2DeviceInfoFirst(params, 1);
  const DaxIAP2Message::Group::Entry* dst = Iap2DeviceInfoFirst(params, 2);
  if (!seconds || seconds->length != 8 || !zone || zone->length != 2 || !dst || dst->length != 1) {
    DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->OnDeviceTimeUpdate: invalid message contents!",
           static_cast<void*>(this));
    return DAX_OK;
  }
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | seconds->data[i];
  int16_t zone_offset = static_cast<int16_t>(zone->data[0] << 8 | zone->data[1]);
  int8_t dst_offset = static_cast<int8_t>(dst->data[0]);
  return m_listener ? m_listener->OnDeviceTimeUpdate(value, zone_offset, dst_offset, received) : DAX_OK;
}

VelmoraError DaxIAP2::OnDeviceUUIDNotification(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceUUIDNotification()", static_cast<void*>(this));
  DaxIAP2ParamText uuid;
  if (ReadFirstText(message, 0, &uuid) != DAX_OK || !uuid.c_str()[0] || !m_listener) return DAX_OK;
  return m_listener->OnDeviceUUID(uuid.c_str());
}

VelmoraError DaxIAP2::OnWirelessCarPlayUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnWirelessCarPlayUpdate()", static_cast<void*>(this));
  const DaxIAP2Message::Group::Entry* status = Iap2DeviceInfoFirst(message.Params(), 0);
  if (!status || status->length != 1 || !m_listener) return DAX_OK;
  return m_listener->OnWirelessCarPlayUpdate(status->data[0]);
}

VelmoraError DaxIAP2::OnDeviceTransportIdentifier(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_device_info_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceTransportIdentifier()", static_cast<void*>(this));
  // A text without its NUL is copied with one rather than read past its end.
  DaxIAP2ParamText bluetooth;
  DaxIAP2ParamText usb;
  bool has_bluetooth = ReadFirstText(message, 0, &bluetooth) == DAX_OK;
  bool has_usb = ReadFirstText(message, 1, &usb) == DAX_OK;
  if ((!has_bluetooth && !has_usb) || !m_listener) return DAX_OK;
  return m_listener->OnDeviceTransportIdentifier(has_usb ? usb.c_str() : nullptr,
                                                 has_bluetooth ? bluetooth.c_str() : nullptr);
}
