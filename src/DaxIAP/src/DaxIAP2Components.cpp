// The component groups of the identification: transports, HID functions,
// location, vehicle and route guidance. A component's identifier on the
// wire is its index in the identification pool.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"
#include "transport/DaxIAPTransport.h"

namespace {

// Each Identify method reads one sort of component from the metapool, checks it and appends a
// parameter group per component to the identification message. Most take the number of entries
// under a key, scan the indices upward until that many are handled, and refuse the configuration
// if the indices run out first. Iap2ComponentGroup gathers one component's parameters and keeps
// the first failure, so a chain of adds needs a single check at AddTo. Transport and HID
// components also depend on the live link. Groups appended before a later component fails stay in
// the message.
const DaxLogEx::Description kIap2ComponentsLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_components_log(kIap2ComponentsLogDescription);

// The largest index that fits the two-byte identifier written by U16. The scans count in uint32_t,
// so they can include 65535 and still end.
constexpr uint32_t kIap2ComponentsLastIndex = 65535;

bool Iap2ComponentsExists(IDaxPool* pool, const char* key, uint32_t index) {
  return pool->Exists(key, index) == DAX_OK;
}

// A failed query reads as 0, so callers treat it like a key without entries.
uint32_t Iap2ComponentsCount(IDaxPool* pool, const char* key) {
  uint32_t count = 0;
  return pool->Count(key, &count) == DAX_OK ? count : 0;
}

/// True when key exists at index with a non-zero low byte.
bool Iap2ComponentsFlag(IDaxPool* pool, const char* key, uint32_t index) {
  return Iap2ComponentsExists(pool, key, index) && get_uint32_from_pool_as<uint8_t>(pool, key, index) != 0;
}

/// Builds one component group; the first failing add is kept and reported
/// by Result (every failure here is a failed allocation).
class Iap2ComponentGroup {
 public:
  Iap2ComponentGroup() : m_err(DAX_OK) {}
  // Most significant byte first: 258 goes out as 01 02. Only the low 16 bits are kept, which loses
  // nothing for a component index, since the scans stop at 65535.
  Iap2ComponentGroup& U16(uint32_t id, uint32_t value) {
    uint8_t be[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return Add(id, be, sizeof be);
  }
  Iap2ComponentGroup& Byte(uint32_t id, uint32_t value) {
    uint8_t b = static_cast<uint8_t>(value);
    return Add(id, &b, 1);
  }
  // The terminating zero is sent as part of the parameter, so "USB" takes four bytes. The text
  // must not be null, because strlen reads it.
  Iap2ComponentGroup& Text(uint32_t id, const char* text) {
    return Add(id, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
  }
  // A parameter without data acts as a flag: its presence says yes, and callers leave it out to
  // say no.
  Iap2ComponentGroup& Empty(uint32_t id) { return Add(id, nullptr, 0); }
  Iap2ComponentGroup& Add(uint32_t id, const uint8_t* data, size_t length) {
    // Once an add has failed, the later ones do nothing, so callers can finish the chain without
    // checking each step.
    if (!m_err && m_group.AddParam(id, data, length) != DAX_OK) m_err = DAXERR_OUT_OF_MEMORY;
    return *this;
  }
  /// Appends the group to message as parameter id: 0 or 12.
  VelmoraError AddTo(DaxIAP2Message& message, uint32_t id) {
    // A group that failed while being built is not appended, so the message never holds half a
    // component.
    if (!m_err && message.Params().AddGroup(id, m_group) != DAX_OK) m_err = DAXERR_OUT_OF_MEMORY;
    return m_err;
  }

 private:
  DaxIAP2Message::Group m_group;
  VelmoraError m_err;
};

/// The sample-rate byte of a USB device-mode component; false for a rate
/// the iAP2 table does not have.
bool Iap2ComponentsSampleRate(uint32_t hz, uint8_t* code) {
  // The position in this table is the code that is sent, so the order must not change: 8000 gives
  // 0, 44100 gives 7 and 48000 gives 8. Only exact rates match.
  static const uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  for (uint8_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
    if (kRates[i] == hz) {
      *code = i;
      return true;
    }
  }
  return false;
}

}  // namespace

// The stored type picks the builder: 1 for USB, 2 for Bluetooth, 3 for Wi-Fi. Another nonzero type
// is counted but writes nothing. A type stored as 0 looks like a gap and is not counted, so the
// total is never reached and the scan ends in DAXERR_INVALID_ARG.
VelmoraError DaxIAP2::Identify_Transports(DaxIAP2Message& message) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  uint32_t total = Iap2ComponentsCount(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE);
  if (total == 0) return DAX_OK;
  uint32_t counted = 0;
  for (uint32_t b = 0; b <= kIap2ComponentsLastIndex; ++b) {
    uint32_t type = Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, b)
                        ? get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, b)
                        : 0;
    if (type == 0) continue;
    VelmoraError err = DAX_OK;
    if (type == 1) err = IdentifyUsbTransport(message, b);
    else if (type == 2) err = IdentifyBluetoothTransport(message, b);
    else if (type == 3) err = IdentifyWifiTransport(message, b);
    if (err) return err;
    // Stops at the last entry instead of probing every index: with entries at 0 and 3, index 3 is
    // the last one read. A Bluetooth component that its builder left out counts here too, since it
    // returned DAX_OK.
    if (++counted == total) return DAX_OK;
  }
  DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identify_Transports: Invalid transport configuration detected: %e",
         static_cast<void*>(this), DAXERR_INVALID_ARG);
  return DAXERR_INVALID_ARG;
}

// Appends group 15 when bit 0x2 of the transport's state mask is set, and group 16 otherwise.
// Parameter 3 differs between them: a sample-rate code in group 15, the NCM interface number in
// group 16. Without a transport the result is DAXERR_NOT_AVAILABLE.
VelmoraError DaxIAP2::IdentifyUsbTransport(DaxIAP2Message& message, uint32_t index) {
  DaxIAPTransport* transport = m_transport ? m_transport->transport : nullptr;
  bool device_mode = transport && (transport->GetStateMask() & 0x2) != 0;
  uint8_t ncm_interface = 0;
  if (!device_mode) {
    VelmoraError err = transport ? transport->GetParam_NCM_InterfaceNumber(&ncm_interface) : DAXERR_NOT_AVAILABLE;
    // 16: the USB link has no CarPlay interface, which is no fault here.
    if (err != DAX_OK && err != 16) {
      DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identify_Transports: Failed to get ncm_interface_number: %e",
             static_cast<void*>(this), err);
      return err;
    }
  }
  DaxString name;
  get_string_from_pool(m_pool, DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, index, &name);
  if (name.empty()) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "Identify_USB_Transport: the component name for id=%u is empty! -> %e",
           index, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  bool iap2 = Iap2ComponentsFlag(m_pool, DAXMETANAME_IAP_SUPPORTS_IAP2_CONNECTION, index);
  bool carplay = Iap2ComponentsFlag(m_pool, DAXMETANAME_IAP_SUPPORTS_CARPLAY, index);
  // With m_protocol at 1 this component is to carry iAP2 itself, so the support flag is declared
  // even if the pool lacks it. Under another protocol the pool's setting stands.
  if (!iap2 && m_protocol == 1) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_INFO,
           "Identify_USB_Transport(%s): component missing 'SUPPORTS_IAP2_CONNECTION' setting but shall be used for "
           "iAP2! FIXING IT FOR YOU!",
           name.c_str());
    iap2 = true;
  }
  Iap2ComponentGroup group;
  group.U16(0, index).Text(1, name.c_str());
  if (iap2) group.Empty(2);
  if (device_mode) {
    DaxArray<uint32_t> rates(1);
    // The rates are read without an index, so one list serves every device-mode component. Each
    // rate adds a parameter 3 of its own: 44100 and 48000 give the bytes 7 and 8. A single rate
    // outside the table fails the component instead of being skipped.
    get_array_from_pool(m_pool, DAXMETANAME_IAP_SAMPLE_RATES, &rates);
    for (uint32_t i = 0; i < rates.length(); ++i) {
      uint8_t code = 0;
      if (!Iap2ComponentsSampleRate(rates[i], &code)) {
        DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "Identify_USB_Transport(%s): unsupported sample rate %u: %e",
               name.c_str(), rates[i], DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      group.Byte(3, code);
    }
    return group.AddTo(message, 15);
  }
  // The interface number is declared only if m_carplay is set and m_protocol is 1, and the pool's
  // CarPlay flag counts only under the same condition.
  if (m_carplay && m_protocol == 1) {
    group.Byte(3, ncm_interface);
    if (carplay) group.Empty(4);
  }
  return group.AddTo(message, 16);
}

// Name and address come from the pool first, and from the live transport only when m_protocol is
// 2. Under another protocol a component without a configured address is left out with DAX_OK, so
// the remaining transports are still identified. The name is checked before that, so a nameless
// component fails there even if it also lacks an address.
VelmoraError DaxIAP2::IdentifyBluetoothTransport(DaxIAP2Message& message, uint32_t index) {
  DaxIAPTransport* transport = m_transport ? m_transport->transport : nullptr;
  DaxString name;
  get_string_from_pool(m_pool, DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, index, &name);
  bool iap2 = Iap2ComponentsFlag(m_pool, DAXMETANAME_IAP_SUPPORTS_IAP2_CONNECTION, index);
  if (name.empty()) {
    if (m_protocol != 2 || !transport) return DAXERR_INVALID_ARG;
    VelmoraError err = transport->GetParam_BT_Adapter_Name(&name);
    if (err) return err;
  }
  DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_TRACE, "Identify_Bluetooth_Transport: Bluetooth component name used is: '%s'",
         name.c_str());
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  if (Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_BT_MAC_ADDRESS, index)) {
    uint64_t value = get_uint64_from_pool(m_pool, DAXMETANAME_IAP_BT_MAC_ADDRESS, index);
    // The address is the low 48 bits of the pool value, highest byte first: 0x112233445566 becomes
    // 11 22 33 44 55 66. The upper 16 bits are dropped.
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(value >> (8 * (5 - i)));
  } else if (m_protocol != 2) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_INFO,
           "Identify_Bluetooth_Transport(%s): can add Bluetooth transport only if MAC-Address is given in "
           "configuration!",
           name.c_str());
    return DAX_OK;
  } else {
    if (!transport || transport->GetParam_BT_Mac_Address(mac) != DAX_OK) {
      DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
             "Identify_Bluetooth_Transport(%s): Failed to get the address of the local bluetooth adapter", name.c_str());
      return DAXERR_NOT_AVAILABLE;
    }
    if (!iap2) {
      DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_INFO,
             "Identify_Bluetooth_Transport(%s): component is missing 'SUPPORTS_IAP2_CONNECTION' setting but shall be "
             "used for iAP2! FIXING IT FOR YOU!",
             name.c_str());
      iap2 = true;
    }
  }
  Iap2ComponentGroup group;
  group.U16(0, index).Text(1, name.c_str());
  if (iap2) group.Empty(2);
  group.Add(3, mac, sizeof mac);
  return group.AddTo(message, 17);
}

// Built from the pool alone, without asking the live transport. Parameters 2 and 4 are presence
// flags, so a component that supports neither still goes out with its index and name.
VelmoraError DaxIAP2::IdentifyWifiTransport(DaxIAP2Message& message, uint32_t index) {
  DaxString name;
  get_string_from_pool(m_pool, DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, index, &name);
  bool iap2 = Iap2ComponentsFlag(m_pool, DAXMETANAME_IAP_SUPPORTS_IAP2_CONNECTION, index);
  bool carplay = Iap2ComponentsFlag(m_pool, DAXMETANAME_IAP_SUPPORTS_CARPLAY, index);
  DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_DEBUG, "Identify_WIFI_Transport(%s): SupportsIAP: %d, SupportsCarPlay: %d",
         name.c_str(), iap2 ? 1 : 0, carplay ? 1 : 0);
  Iap2ComponentGroup group;
  group.U16(0, index).Text(1, name.c_str());
  if (iap2) group.Empty(2);
  if (carplay) group.Empty(4);
  return group.AddTo(message, 24);
}

// Each HID component takes one of three forms: kind 1 is HID over iAP2 in group 18, kind 2 native
// USB in group 23, kind 3 native Bluetooth in group 29. The listener first hears 0, then the kind
// of each component once it has been appended; skipped ones are not reported. A transport is
// required, because its protocol and state decide which forms fit the link.
VelmoraError DaxIAP2::Identify_HID(DaxIAP2Message& message) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  DaxIAPTransport* transport = m_transport ? m_transport->transport : nullptr;
  int32_t usb_state = transport ? transport->GetState() : 0;
  uint32_t protocol = 0;
  VelmoraError err = transport ? transport->GetParam_Protocol(&protocol) : DAXERR_NOT_AVAILABLE;
  if (err) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identify_HID: Error getting transport protocol: %e",
           static_cast<void*>(this), err);
    return err;
  }
  // One Bluetooth HID entry at any index is enough on a protocol 2 link, and the loop then leaves
  // out every component of kind 1.
  bool bluetooth_native = Iap2ComponentsCount(m_pool, DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID) > 0 && protocol == 2;
  if (m_listener) m_listener->OnIdentifyHID(0);
  uint32_t total = Iap2ComponentsCount(m_pool, DAXMETANAME_IAP_HID_COMPONENT_NAME);
  uint32_t found = 0;
  // The condition is on found, so the index limit is tested inside the loop. With no HID entries
  // the body never runs and the method succeeds.
  for (uint32_t i = 0; found < total; ++i) {
    if (i > kIap2ComponentsLastIndex) {
      DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identify_HID: Invalid HID configuration detected: %e",
             static_cast<void*>(this), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    if (!Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_COMPONENT_NAME, i)) continue;
    if (!Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, i)) {
      DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Identify_HID: missing component function for component identifier %u: %e",
             static_cast<void*>(this), i, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    bool usb_host = Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID, i);
    bool bluetooth = Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, i);
    // A component can belong to only one transport. Refusing the pair here also means the choice
    // of kind below never has to rank one above the other.
    if (usb_host && bluetooth) {
      DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Identify_HID: Both USBHostTransportComponentIdentifier and BluetoothTransportComponentIdentifier "
             "found for identifier %u: %e",
             static_cast<void*>(this), i, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    // Counted before the checks that may skip the component. Otherwise a skipped one would keep
    // found below total, and the scan would run on to the limit and report a bad configuration.
    ++found;
    uint32_t kind;
    uint32_t group_id;
    // Native USB needs both the transport identifier and the interface number. An entry with the
    // identifier alone falls through to kind 1 and must then have the vendor, product and report
    // descriptor entries.
    if (usb_host && Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_USBHOST_TRANS_IF_NUM, i)) {
      kind = 2;
      group_id = 23;
      if (usb_state != 2) {
        DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_INFO,
               "[0x%p]->Identify_HID: Cannot add native USB HID support for transport layer in device mode",
               static_cast<void*>(this));
        continue;
      }
    } else if (bluetooth) {
      kind = 3;
      group_id = 29;
      if (protocol != 2) {
        DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_INFO,
               "[0x%p]->Identify_HID: Cannot add native Bluetooth HID support for non-BT transport layer",
               static_cast<void*>(this));
        continue;
      }
    } else {
      kind = 1;
      group_id = 18;
      // These entries are tested for presence only; their values do not go into the group. The
      // test comes before the skip for native Bluetooth, so an incomplete entry fails even on a
      // link where it would have been left out.
      if (!Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_VENDOR_ID, i) ||
          !Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_PRODUCT_ID, i) ||
          !Iap2ComponentsExists(m_pool, DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, i)) {
        DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identify_HID: Missing metapool entries for index %u detected: %e",
               static_cast<void*>(this), i, DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      if (bluetooth_native) {
        DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_WARNING,
               "[0x%p]->Identify_HID: Skipping iAP2 HID component because Bluetooth native HID component is present",
               static_cast<void*>(this));
        continue;
      }
    }
    DaxString name;
    get_string_from_pool(m_pool, DAXMETANAME_IAP_HID_COMPONENT_NAME, i, &name);
    Iap2ComponentGroup group;
    group.U16(0, i).Text(1, name.c_str()).Byte(2, get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, i));
    // The native kinds name the transport component they belong to in parameter 3, and USB adds
    // its interface number as 4. Kind 1 has no such link, so its group ends after the function
    // byte.
    if (kind == 2) {
      group.U16(3, get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID, i));
      group.U16(4, get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_HID_USBHOST_TRANS_IF_NUM, i));
    } else if (kind == 3) {
      group.U16(3, get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, i));
    }
    err = group.AddTo(message, group_id);
    if (err) return err;
    if (m_listener) m_listener->OnIdentifyHID(kind);
  }
  return DAX_OK;
}

// At most one location component is accepted, and its index must be 1 or higher because the scan
// does not look at 0. No entry, or a capability mask of 0, leaves the group out and still
// succeeds. An entry with an empty name is passed over, which ends in DAXERR_INVALID_ARG.
VelmoraError DaxIAP2::Identify_LocationInformation(DaxIAP2Message& message) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  uint32_t total = Iap2ComponentsCount(m_pool, DAXMETANAME_IAP_LOC_COMPONENT_NAME);
  if (total == 0) return DAX_OK;
  if (total >= 2) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
           "Identify_LocationInformation() More than one location information component is not supported: %e",
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  for (uint32_t i = 1; i <= kIap2ComponentsLastIndex; ++i) {
    DaxString name;
    if (!get_string_from_pool(m_pool, DAXMETANAME_IAP_LOC_COMPONENT_NAME, i, &name) || name.empty()) continue;
    uint32_t bits = get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_LOC_CAPABILITIES_BITMASK, i);
    if (bits == 0) return DAX_OK;
    Iap2ComponentGroup group;
    group.U16(0, i).Text(1, name.c_str());
    // Bit j becomes the empty parameter 17 + j, so the mask 0x5 gives 17 and 19. The unsigned 1u
    // keeps the shift to bit 31 well defined.
    for (uint32_t j = 0; j < 32; ++j)
      if (bits & (1u << j)) group.Empty(17 + j);
    return group.AddTo(message, 22);
  }
  DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->Identify_LocationInformation: Invalid location information metapool entries detected!",
         static_cast<void*>(this));
  return DAXERR_INVALID_ARG;
}

// Writes the information group 20 and, if a status entry is configured, the status group 21 under
// the same index. The configuration checks all come before the first append, so a refused
// configuration leaves the message as it was.
VelmoraError DaxIAP2::Identify_VehicleStatus(DaxIAP2Message& message) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  size_t informations = Iap2ComponentsCount(m_pool, DAXMETANAME_IAP_VEHICLE_INFO_NAME);
  if (informations >= 2) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
           "Identify_VehicleStatus(): More than one vehicle information component is not supported: %e",
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  size_t statuses = Iap2ComponentsCount(m_pool, DAXMETANAME_IAP_VEHICLE_STATUS_NAME);
  // Status is optional but cannot stand alone: one status without an information entry is refused,
  // while an information entry without status yields group 20 only.
  if (statuses != 0 && statuses != informations) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
           "Identify_VehicleStatus(): Count of vehicle status component (%zu) does not match that of the information "
           "component (%zu): %e",
           statuses, informations, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (informations == 0) return DAX_OK;
  DaxString name, display_name;
  uint32_t i = 1;
  // The name and the display name must both be non-empty at the same index. The loop leaves i at
  // that index for all the reads below, or at 65536 if there was none.
  for (; i <= kIap2ComponentsLastIndex; ++i) {
    if (get_string_from_pool(m_pool, DAXMETANAME_IAP_VEHICLE_INFO_NAME, i, &name) && !name.empty() &&
        get_string_from_pool(m_pool, DAXMETANAME_IAP_VEHICLE_INFO_DISPLAYNAME, i, &display_name) &&
        !display_name.empty())
      break;
  }
  if (i > kIap2ComponentsLastIndex) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identify_VehicleStatus: Invalid vehicle status metapool entries detected!",
           static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  DaxArray<uint8_t> engines(1);
  DaxArray<uint32_t> engine_status(1);
  collect_from_pool<uint8_t>(m_pool, DAXMETANAME_IAP_VEHICLE_INFO_ENGINE, &engines, 0x7FFFFFFFu, i);
  collect_from_pool<uint32_t>(m_pool, DAXMETANAME_IAP_VEHICLE_INFO_STATUS, &engine_status, 0x1FFFFFFFu, i);
  // The two lists are parallel: engine_status[k] belongs to engines[k]. With unequal lengths some
  // engine would have no status, or the loop over engines would read past the shorter list.
  if (engines.length() != engine_status.length()) {
    DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR,
           "Identify_VehicleStatus(): number engine types (%u) does not match engine status (%u): %e",
           engines.length(), engine_status.length(), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  Iap2ComponentGroup information;
  information.U16(0, i).Text(1, name.c_str()).Text(6, display_name.c_str());
  DaxString maps_name;
  if (get_string_from_pool(m_pool, DAXMETANAME_IAP_VEHICLE_INFO_MAPSDISPLAYNAME, i, &maps_name) && !maps_name.empty())
    information.Text(8, maps_name.c_str());
  // Parameter 2 is repeated once per engine. Types above 3 are sent here as well, although the
  // status group below has no parameters for them.
  for (uint32_t k = 0; k < engines.length(); ++k) information.Byte(2, engines[k]);
  VelmoraError err = information.AddTo(message, 20);
  if (err || statuses == 0) return err;

  // Per engine type the status parameters for bit 0x1 and for bit 0x4.
  static const uint8_t kEngineStatusParams[4][2] = {{9, 13}, {10, 14}, {11, 15}, {12, 16}};
  DaxString status_name;
  get_string_from_pool(m_pool, DAXMETANAME_IAP_VEHICLE_STATUS_NAME, i, &status_name);
  uint32_t bits = get_uint32_from_pool_as<uint32_t>(m_pool, DAXMETANAME_IAP_VEHICLE_STATUS_BITMASK, i);
  Iap2ComponentGroup status;
  status.U16(0, i).Text(1, status_name.c_str());
  if (bits & 0x2) status.Empty(4);
  if (bits & 0x1) status.Empty(3);
  if (bits & 0x4) status.Empty(6);
  for (uint32_t k = 0; k < engines.length(); ++k) {
    // The table has four rows, so a larger type would index past its end. An engine of type 2 with
    // status 0x5 adds both 11 and 15.
    if (engines[k] > 3) continue;
    if (engine_status[k] & 0x1) status.Empty(kEngineStatusParams[engines[k]][0]);
    if (engine_status[k] & 0x4) status.Empty(kEngineStatusParams[engines[k]][1]);
  }
  return status.AddTo(message, 21);
}

// Several components are allowed here, each in a group 30 of its own, with indices from 1 upward.
// An entry with an empty name is not counted, so the total is missed and the result is
// DAXERR_INVALID_ARG, with the groups written so far still in the message.
VelmoraError DaxIAP2::Identify_RouteGuidance(DaxIAP2Message& message) {
  if (!m_pool) return DAXERR_NOT_AVAILABLE;
  uint32_t total = Iap2ComponentsCount(m_pool, DAXMETANAME_IAP_RGD_COMPONENT_NAME);
  if (total == 0) return DAX_OK;
  // The order fixes the parameter ids, since entry k is sent as 2 + k: the road name length is 2
  // and the lane guidance capacity 7. Moving an entry changes its meaning on the wire. A limit
  // absent from the pool is left out without shifting the others.
  static const char* const kLimits[] = {
      DAXMETANAME_IAP_RGD_MAX_CURRENT_ROAD_NAME_LENGTH,        DAXMETANAME_IAP_RGD_MAX_DESTINATION_NAME_LENGTH,
      DAXMETANAME_IAP_RGD_MAX_AFTER_MANEUVER_ROAD_NAME_LENGTH, DAXMETANAME_IAP_RGD_MAX_MANEUVER_DESCRIPTION_LENGTH,
      DAXMETANAME_IAP_RGD_MAX_GUIDANCE_MANEUVER_CAPACITY,      DAXMETANAME_IAP_RGD_MAX_LANE_GUIDANCE_STORAGE_CAPACITY};
  uint32_t written = 0;
  for (uint32_t i = 1; i <= kIap2ComponentsLastIndex; ++i) {
    DaxString name;
    if (!get_string_from_pool(m_pool, DAXMETANAME_IAP_RGD_COMPONENT_NAME, i, &name) || name.empty()) continue;
    Iap2ComponentGroup group;
    group.U16(0, i).Text(1, name.c_str());
    for (uint32_t k = 0; k < sizeof kLimits / sizeof kLimits[0]; ++k)
      if (Iap2ComponentsExists(m_pool, kLimits[k], i))
        group.U16(2 + k, get_uint32_from_pool_as<uint32_t>(m_pool, kLimits[k], i));
    VelmoraError err = group.AddTo(message, 30);
    if (err) return err;
    if (++written == total) return DAX_OK;
  }
  DAXLOG(s_iap2_components_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Identify_RouteGuidance: Invalid RouteGuidance metapool entries detected!",
         static_cast<void*>(this));
  return DAXERR_INVALID_ARG;
}
