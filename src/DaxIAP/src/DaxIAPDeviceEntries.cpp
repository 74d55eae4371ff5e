/*
 * Holds the default identification entries of an iAP accessory as constant tables and copies them
 * into a metapool where the pool has no such item yet. A caller passes a table with its count;
 * add_to_metapool walks the rows in order, asks DaxIAPPoolHasItem about key, type and index, and
 * adds a row when that lookup finds nothing. Values a client put into the pool beforehand
 * therefore win over the defaults. The tables are read and never written here, so nothing needs
 * locking on their side.
 */
#include "DaxIAPDeviceEntries.h"

#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kDeviceEntriesLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_deviceEntriesLog(kDeviceEntriesLogDescription);

// The type constant is pasted together from the key name, so a row cannot pair a key with the type
// of another key.
#define U32(name, value, index) \
  { DAXMETANAME_##name, DAXMETATYPE_DAXMETANAME_##name, (value), nullptr, 4, (index) }
// The text must be a string literal, because sizeof measures its array: "en" gives 3 - 1 = 2,
// without the terminator. A char pointer would give the size of the pointer instead.
#define TEXT(name, text, index) \
  { DAXMETANAME_##name, DAXMETATYPE_DAXMETANAME_##name, 0, (text), sizeof(text) - 1, (index) }

}  // namespace

const uint8_t kDaxIAPDefaultHIDReportDescriptor[58] = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x09,
    0xCD, 0x09, 0xB0, 0x09, 0xB1, 0x09, 0xB5, 0x09, 0xB6, 0x09, 0xBE, 0x09, 0xCA, 0x09, 0xCB,
    0x81, 0x02, 0x75, 0x01, 0x95, 0x08, 0x09, 0xE2, 0x09, 0xE9, 0x09, 0xEA, 0x09, 0xB9, 0x09,
    0xBC, 0x0A, 0x5B, 0x02, 0x0A, 0x5C, 0x02, 0x0A, 0x62, 0x02, 0x81, 0x02, 0xC0};

// Indexes count separately for each key, so the lingos use 0 to 3 and the sample rates 0 to 2. The
// accessory caps row is spelled out because U32 would fix its size at 4, while this value is
// stored with size 8.
const DaxIAPMetaEntry iAP1_meta_entries[] = {
    U32(IAP_IAP1_LINGOS, 0, 0),
    U32(IAP_IAP1_LINGOS, 3, 1),
    U32(IAP_IAP1_LINGOS, 4, 2),
    U32(IAP_IAP1_LINGOS, 10, 3),
    U32(IAP_DEVICE_OPTIONS, 2, 0),
    U32(IAP_DEVICE_ID, 0x200, 0),
    {DAXMETANAME_IAP_ACCESSORY_CAPS, DAXMETATYPE_DAXMETANAME_IAP_ACCESSORY_CAPS, 0xC0A10, nullptr, 8, 0},
    U32(IAP_SAMPLE_RATES, 48000, 0),
    U32(IAP_SAMPLE_RATES, 44100, 1),
    U32(IAP_SAMPLE_RATES, 32000, 2),
    U32(IAP_ACCESSORY_INFO, 0x3F3, 0),
};
const uint32_t iAP1_meta_entries_count = sizeof(iAP1_meta_entries) / sizeof(iAP1_meta_entries[0]);

// The index, not the message number, decides whether a row is skipped: a client item at
// IAP_SEND_MSGS index 24 keeps 0x4E01 out, whatever value it has. The transport rows are grouped
// by index as well, 1 for the USB component and 2 for the Bluetooth component, so a new row of a
// component must reuse its number.
const DaxIAPMetaEntry iAP2_meta_entries[] = {
    TEXT(IAP_CURRENT_LANGUAGE, "en", 0),
    TEXT(IAP_SUPPORTED_LANGUAGES, "en", 0),
    U32(IAP_SEND_MSGS, 0x4C00, 16),
    U32(IAP_SEND_MSGS, 0x4C02, 17),
    U32(IAP_SEND_MSGS, 0x4C03, 18),
    U32(IAP_SEND_MSGS, 0x4C05, 19),
    U32(IAP_SEND_MSGS, 0x4C06, 20),
    U32(IAP_SEND_MSGS, 0x4C07, 21),
    U32(IAP_SEND_MSGS, 0x4C08, 22),
    U32(IAP_SEND_MSGS, 0x4C09, 23),
    U32(IAP_SEND_MSGS, 0x4E01, 24),
    U32(IAP_SEND_MSGS, 0x4E03, 25),
    U32(IAP_SEND_MSGS, 0x4E05, 26),
    U32(IAP_SEND_MSGS, 0x5000, 27),
    U32(IAP_SEND_MSGS, 0x5002, 28),
    U32(IAP_SEND_MSGS, 0x5003, 29),
    U32(IAP_SEND_MSGS, 0x6800, 51),
    U32(IAP_SEND_MSGS, 0x6802, 52),
    U32(IAP_SEND_MSGS, 0x6803, 53),
    U32(IAP_SEND_MSGS, 0xAA01, 54),
    U32(IAP_SEND_MSGS, 0xAA03, 55),
    U32(IAP_SEND_MSGS, 0xAA06, 56),
    U32(IAP_SEND_MSGS, 0xDA00, 60),
    U32(IAP_SEND_MSGS, 0xDA02, 61),
    U32(IAP_RECV_MSGS, 0x4C01, 3),
    U32(IAP_RECV_MSGS, 0x4C04, 4),
    U32(IAP_RECV_MSGS, 0x4E04, 5),
    U32(IAP_RECV_MSGS, 0x4E09, 6),
    U32(IAP_RECV_MSGS, 0x4E0A, 7),
    U32(IAP_RECV_MSGS, 0x4E0C, 9),
    U32(IAP_RECV_MSGS, 0x5001, 12),
    U32(IAP_RECV_MSGS, 0x6801, 20),
    U32(IAP_RECV_MSGS, 0x6806, 21),
    U32(IAP_RECV_MSGS, 0xAA00, 22),
    U32(IAP_RECV_MSGS, 0xAA02, 23),
    U32(IAP_RECV_MSGS, 0xAA04, 24),
    U32(IAP_RECV_MSGS, 0xAA05, 25),
    U32(IAP_RECV_MSGS, 0xDA01, 27),
    TEXT(IAP_TRANSPORT_COMPONENT_NAME, "VelmoraUSBComponent", 1),
    U32(IAP_TRANSPORT_TYPE, 1, 1),
    U32(IAP_SUPPORTS_IAP2_CONNECTION, 1, 1),
    U32(IAP_SUPPORTS_CARPLAY, 1, 1),
    TEXT(IAP_TRANSPORT_COMPONENT_NAME, "VelmoraBTComponent", 2),
    U32(IAP_TRANSPORT_TYPE, 2, 2),
    U32(IAP_SUPPORTS_IAP2_CONNECTION, 1, 2),
};
const uint32_t iAP2_meta_entries_count = sizeof(iAP2_meta_entries) / sizeof(iAP2_meta_entries[0]);

// The shared index 1 ties the five rows to one HID component. The descriptor size comes from
// sizeof on the array, so it follows a change of the array.
const DaxIAPMetaEntry startHID_meta_entries[] = {
    TEXT(IAP_HID_COMPONENT_NAME, "VelmoraHIDRemote", 1),
    U32(IAP_HID_COMPONENT_FUNCTION, 1, 1),
    U32(IAP_HID_VENDOR_ID, 0x05AC, 1),
    U32(IAP_HID_PRODUCT_ID, 0x023C, 1),
    {DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, DAXMETATYPE_DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, 0,
     kDaxIAPDefaultHIDReportDescriptor, sizeof(kDaxIAPDefaultHIDReportDescriptor), 1},
};
const uint32_t startHID_meta_entries_count = sizeof(startHID_meta_entries) / sizeof(startHID_meta_entries[0]);

// The message indexes start at 200, above the highest ones of iAP2_meta_entries (61 for sends, 27
// for receives), so both tables fit into one pool without hiding rows of each other.
const DaxIAPMetaEntry power_meta_entries[] = {
    U32(IAP_POWER_PROVIDING_CAP, 2, 0),
    U32(IAP_AVAILABLE_CURRENT, 1000, 0),
    U32(IAP_SEND_MSGS, 0xAE00, 200),
    U32(IAP_SEND_MSGS, 0xAE02, 201),
    U32(IAP_SEND_MSGS, 0xAE03, 202),
    U32(IAP_RECV_MSGS, 0xAE01, 200),
};
const uint32_t power_meta_entries_count = sizeof(power_meta_entries) / sizeof(power_meta_entries[0]);

// These are the rates and indexes of iAP1_meta_entries; in a pool seeded from here, adding that
// table skips its three rate rows.
const DaxIAPMetaEntry sample_rate_meta_entries[] = {
    U32(IAP_SAMPLE_RATES, 48000, 0),
    U32(IAP_SAMPLE_RATES, 44100, 1),
    U32(IAP_SAMPLE_RATES, 32000, 2),
};
const uint32_t sample_rate_meta_entries_count =
    sizeof(sample_rate_meta_entries) / sizeof(sample_rate_meta_entries[0]);

// Probes by reading the item with the getter of its type and dropping the value. Any result but
// DAX_OK counts as absent, so a failing read makes add_to_metapool try the add. The pool must not
// be null.
bool DaxIAPPoolHasItem(IDaxPool* pool, const char* key, uint32_t metatype, uint32_t index) {
  switch (metatype) {
    case DAX_POOL_UINT32: {
      uint32_t value = 0;
      return pool->GetUint32(key, 0, index, &value) == DAX_OK;
    }
    case DAX_POOL_UINT64: {
      uint64_t value = 0;
      return pool->GetUint64(key, 0, index, &value) == DAX_OK;
    }
    case DAX_POOL_STRING: {
      DaxString value;
      return pool->GetString(key, 0, index, &value) == DAX_OK;
    }
    case DAX_POOL_BINARY:
    case DAX_POOL_OBJECT: {
      IDaxBlob* blob = nullptr;
      VelmoraError err = pool->GetData(key, 0, index, &blob);
      // The blob is a reference this function owns, so it is released whatever the result; it
      // stays null when the pool handed out nothing.
      if (blob) blob->Release();
      return err == DAX_OK;
    }
    default:
      return pool->Exists(key, index) == DAX_OK;
  }
}

VelmoraError add_to_metapool(IDaxPool* pool, const DaxIAPMetaEntry* entries, uint32_t count) {
  if (!pool) return DAXERR_INVALID_ARG;
  for (uint32_t i = 0; i < count; ++i) {
    const DaxIAPMetaEntry& e = entries[i];
    // Skipping present items also makes a second call with the same table harmless.
    if (DaxIAPPoolHasItem(pool, e.key, e.metatype, e.index)) continue;
    VelmoraError err;
    switch (e.metatype) {
      case DAX_POOL_UINT32:
        err = pool->AddUint32(e.key, e.index, static_cast<uint32_t>(e.value));
        break;
      case DAX_POOL_UINT64:
        err = pool->AddUint64(e.key, e.index, e.value);
        break;
      case DAX_POOL_STRING: {
        // The pool stores terminated texts; the entry gives the length.
        DaxString text;
        // If the assign fails, AddString is skipped and the error leaves through the common check
        // below.
        err = text.assign(e.data, static_cast<size_t>(e.size), DAX_CHARSET_UTF8);
        if (!err) err = pool->AddString(e.key, e.index, text.c_str());
        break;
      }
      case DAX_POOL_BINARY:
      case DAX_POOL_OBJECT:
        err = pool->AddData(e.key, e.index, e.data, static_cast<uint32_t>(e.size), e.metatype);
        break;
      default:
        // A row of another type is added as an empty item; its value and data are ignored.
        err = pool->AddData(e.key, e.index, nullptr, 0);
        break;
    }
    if (err) {
      DAXLOG(s_deviceEntriesLog, DaxLogEx::LEVEL_ERROR, "add_to_metapool: IDaxPool::AddItem(\"%s\",%d, ...) returned %e", e.key,
             static_cast<int>(e.metatype), err);
      return err;
    }
  }
  return DAX_OK;
}

#undef U32
#undef TEXT
