#ifndef DAX_IAP_DEVICE_ENTRIES_H
#define DAX_IAP_DEVICE_ENTRIES_H

#include "IDaxPool.h"

/// One identification entry the device adds to an identification metapool
/// when the client left it out.
struct DaxIAPMetaEntry {
  const char* key;      ///< metapool key (DAXMETANAME_...)
  uint32_t metatype;    ///< the key's DAXMETATYPE_... value
  uint64_t value;       ///< integer value (32-bit keys, and ACCESSORY_CAPS)
  const void* data;     ///< text or bytes of text and blob entries
  uint64_t size;        ///< 4 / 8 for integers, text length, byte count
  uint32_t index;       ///< metapool index
};

/// The default tables, fixed for the life of the plug-in.
extern const DaxIAPMetaEntry iAP1_meta_entries[];
extern const uint32_t iAP1_meta_entries_count;  ///< 11
extern const DaxIAPMetaEntry iAP2_meta_entries[];
extern const uint32_t iAP2_meta_entries_count;  ///< 45
extern const DaxIAPMetaEntry startHID_meta_entries[];
extern const uint32_t startHID_meta_entries_count;  ///< 5
/// Template of the power entries; the available current (row 1) is
/// replaced in a copy per use.
extern const DaxIAPMetaEntry power_meta_entries[];
extern const uint32_t power_meta_entries_count;  ///< 6
/// Sample rates that seed a pool the device makes itself.
extern const DaxIAPMetaEntry sample_rate_meta_entries[];
extern const uint32_t sample_rate_meta_entries_count;  ///< 3
/// The 58-byte HID report descriptor of the default media remote.
extern const uint8_t kDaxIAPDefaultHIDReportDescriptor[58];

/// Adds each entry that pool does not hold yet (same key, type and index):
/// 0; the first failing add is logged and returned, entries added before
/// it stay.
VelmoraError add_to_metapool(IDaxPool* pool, const DaxIAPMetaEntry* entries, uint32_t count);

/// True when pool holds an item of key with metatype at index.
bool DaxIAPPoolHasItem(IDaxPool* pool, const char* key, uint32_t metatype, uint32_t index);

#endif  // DAX_IAP_DEVICE_ENTRIES_H
