#ifndef DAX_MTP_DEV_COMMON_H
#define DAX_MTP_DEV_COMMON_H

// The PTP/MTP datasets the plug-in reads from a device, their decoders, the
// PTP date-time decoder and the code-to-name tables of the trace output.
// Decoders take the transport's byte order, the received bytes and their
// length; those that read one field among others take a read position that
// they advance. Each returns a VelmoraError: 38 when the data ends before a
// field (fields decoded so far stay in the record), 27 for a data type the
// dataset cannot hold, 11 for an element type outside 1 .. 10 or a scalar
// type of 0, 12 when an output array cannot grow. Counts a device states are
// checked against the bytes it sent before any array grows, so a decoder
// never asks for more memory than the data could fill. Nothing is logged:
// the callers log. Not thread-safe per record; the functions keep no state.

#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxMap.h"
#include "DaxString.h"
#include "DaxTypes.h"
#include "IDaxPool.h"

/// The byte-order value of little-endian data (every other value: big endian).
constexpr uint8_t kDaxPTPLittleEndian = 15;

/// The decoders' result for a data type a dataset cannot hold.
constexpr VelmoraError kDaxMTPUnsupportedType = 27;

/// PTP data type codes.
enum : uint16_t {
  DAX_PTP_DTC_UNDEF = 0x0000,
  DAX_PTP_DTC_INT8 = 0x0001,
  DAX_PTP_DTC_UINT8 = 0x0002,
  DAX_PTP_DTC_INT16 = 0x0003,
  DAX_PTP_DTC_UINT16 = 0x0004,
  DAX_PTP_DTC_INT32 = 0x0005,
  DAX_PTP_DTC_UINT32 = 0x0006,
  DAX_PTP_DTC_INT64 = 0x0007,
  DAX_PTP_DTC_UINT64 = 0x0008,
  DAX_PTP_DTC_INT128 = 0x0009,
  DAX_PTP_DTC_UINT128 = 0x000A,
  DAX_PTP_DTC_ARRAY_MASK = 0x4000,
  DAX_PTP_DTC_STR = 0xFFFF,
};

/// One decoded scalar: 8- to 64-bit values in host order in the first bytes
/// (of their own size), 128-bit values as 16 bytes, most significant first.
struct DaxMTPValue {
  uint8_t bytes[16];

  uint8_t u8() const { return bytes[0]; }
  uint16_t u16() const;
  uint32_t u32() const;
  uint64_t u64() const;
};

/// A decoded array: one value slot per element.
typedef DaxArray<DaxMTPValue> DaxMTPValueArray;
/// A list of 16-bit codes (operations, events, properties, formats).
typedef DaxArray<uint16_t> DaxMTPCodeArray;
/// A list of 32-bit ids (storages, object handles).
typedef DaxArray<uint32_t> DaxMTPIdArray;

/// The DeviceInfo dataset.
struct DaxMTPDeviceInfo {
  uint16_t standardVersion = 0;
  uint32_t vendorExtensionId = 0;
  uint16_t vendorExtensionVersion = 0;
  DaxString vendorExtensionDesc;
  uint16_t functionalMode = 0;
  DaxMTPCodeArray operationsSupported;
  DaxMTPCodeArray eventsSupported;
  DaxMTPCodeArray devicePropertiesSupported;
  DaxMTPCodeArray captureFormats;
  DaxMTPCodeArray playbackFormats;
  DaxString manufacturer;
  DaxString model;
  DaxString deviceVersion;
  DaxString serialNumber;
};

/// The StorageInfo dataset; the storage id is the caller's.
struct DaxMTPStorageInfo {
  uint32_t storageId = 0;
  uint16_t storageType = 0;
  uint16_t filesystemType = 0;
  uint16_t accessCapability = 0;
  uint64_t maxCapacity = 0;
  uint64_t freeSpaceInBytes = 0;
  uint32_t freeSpaceInObjects = 0;
  DaxString storageDescription;
  DaxString volumeLabel;
};

/// The ObjectInfo dataset.
struct DaxMTPObjectInfo {
  uint32_t storageId = 0;
  uint16_t objectFormat = 0;
  uint16_t protectionStatus = 0;
  uint64_t objectCompressedSize = 0;  ///< 32 bits on the wire
  uint16_t thumbFormat = 0;
  uint32_t thumbCompressedSize = 0;
  uint32_t thumbPixWidth = 0;
  uint32_t thumbPixHeight = 0;
  uint32_t imagePixWidth = 0;
  uint32_t imagePixHeight = 0;
  uint32_t imageBitDepth = 0;
  uint32_t parentObject = 0;
  uint16_t associationType = 0;
  uint32_t associationDesc = 0;
  uint32_t sequenceNumber = 0;
  DaxString filename;
  DaxString captureDate;
  DaxString modificationDate;
  DaxString keywords;
};

/// A value of a stated data type: a scalar slot, a string or an array.
struct DaxMTPPropValue {
  uint16_t dataType = 0;
  DaxMTPValue value = {};
  DaxString str;
  DaxMTPValueArray array;
};

/// The ObjectPropDesc dataset (its form is not read).
struct DaxMTPObjectPropDesc {
  uint16_t propertyCode = 0;
  uint16_t dataType = 0;
  uint8_t getSet = 0;
  DaxMTPPropValue factoryDefault;
  uint32_t groupCode = 0;
  uint8_t formFlag = 0;
};

/// A property value record of GetObjectPropValue and GetDevicePropValue.
struct DaxMTPPropValueRecord {
  uint16_t propertyCode = 0;
  DaxMTPPropValue value;
};

/// One element of an object property list.
struct DaxMTPPropElement {
  uint16_t propertyCode = 0;
  DaxMTPPropValue value;  ///< value.dataType is the element's data type
};

/// The ObjectPropList dataset: one element per property code (the first
/// one a device sends for a code is kept) and the fields read from them.
class DaxMTPObjectPropList {
 public:
  typedef DaxMap<uint16_t, DaxMTPPropElement*> ElementMap;

  DaxMTPObjectPropList() = default;
  ~DaxMTPObjectPropList() { Clear(); }
  DaxMTPObjectPropList(const DaxMTPObjectPropList&) = delete;
  DaxMTPObjectPropList& operator=(const DaxMTPObjectPropList&) = delete;

  /// Drops every element and resets the fields.
  void Clear();
  /// The element of code, or null.
  const DaxMTPPropElement* Find(uint16_t code) const;

  ElementMap elements;
  uint32_t storageId = 0;
  uint16_t objectFormat = 0;
  uint64_t objectSize = 0;
  uint16_t associationType = 0;
  uint32_t associationDesc = 0;
  DaxString filename;
  DaxString dateCreated;
  DaxString dateModified;
  uint32_t parentObject = 0;
  uint16_t hidden = 0;
  uint8_t puoid[16] = {};  ///< most significant byte first
  bool hasPuoid = false;
  DaxString name;
};

namespace DaxMTPHelper {

/// Reads a 16-, 32- or 64-bit field at *pos (advanced): 0, or 38 when the
/// field does not fit in size bytes.
VelmoraError ReadU16(uint8_t order, const uint8_t* data, size_t size, size_t* pos, uint16_t* out);
VelmoraError ReadU32(uint8_t order, const uint8_t* data, size_t size, size_t* pos, uint32_t* out);
VelmoraError ReadU64(uint8_t order, const uint8_t* data, size_t size, size_t* pos, uint64_t* out);
/// Reads a PTP string at *pos (advanced) into out (cleared first): 0, 38
/// when the count byte or the units are missing, 12.
VelmoraError ReadString(uint8_t order, const uint8_t* data, size_t size, size_t* pos, DaxString* out);
/// Reads a PTP array of 16- or 32-bit codes at *pos: its count, checked
/// against the data, then the elements. 0, 38, 12.
VelmoraError ReadCodeArray(uint8_t order, const uint8_t* data, size_t size, size_t* pos, DaxMTPCodeArray* out);
VelmoraError ReadIdArray(uint8_t order, const uint8_t* data, size_t size, size_t* pos, DaxMTPIdArray* out);

/// Bytes of one value of scalar type dataType on the wire (1 .. 16), 0 for
/// a type outside 1 .. 10.
size_t ScalarSize(uint16_t dataType);
/// Decodes one value of scalar type 1 .. 10 at *pos (advanced): 0, 11 for
/// another type, 38 when it does not fit.
VelmoraError UnpackValue(uint8_t order, uint16_t dataType, const uint8_t* data, size_t size, size_t* pos,
                         DaxMTPValue* out);
/// Decodes a value of dataType (scalar, string or array) at *pos into out
/// (out->dataType set): 0, 11, 27, 38, 12.
VelmoraError UnpackPropValue(uint8_t order, uint16_t dataType, const uint8_t* data, size_t size, size_t* pos,
                             DaxMTPPropValue* out);

/// Whole datasets. The StorageInfo decoder leaves storageId alone.
VelmoraError UnpackDeviceInfo(uint8_t order, const uint8_t* data, size_t size, DaxMTPDeviceInfo* out);
VelmoraError UnpackStorageInfo(uint8_t order, const uint8_t* data, size_t size, DaxMTPStorageInfo* out);
VelmoraError UnpackObjectInfo(uint8_t order, const uint8_t* data, size_t size, DaxMTPObjectInfo* out);
VelmoraError UnpackObjectPropDesc(uint8_t order, const uint8_t* data, size_t size, DaxMTPObjectPropDesc* out);
VelmoraError UnpackObjectProps(uint8_t order, const uint8_t* data, size_t size, DaxMTPObjectPropList* out);

/// Seconds since 1970 (UTC) of a PTP date-time text "YYYYMMDDThhmmss" with
/// an optional fraction ".s" and zone "Z" / "+hhmm" / "-hhmm"; 0 for
/// anything else (a null or short text, a malformed zone, a wrong length).
uint32_t DateTimeToSeconds(const char* text);

/// The name of an MTP object property code, or "Unknown ObjectPropertyCode".
const char* name_of_property(uint16_t code);
/// The name of a PTP/MTP object format code, or "Unknown ObjectFormatCode".
const char* name_of_format(uint16_t code);
/// The trace name of a data type ("int8" .. "auint128", "str"), or null.
const char* name_of_data_type(uint16_t dataType);

}  // namespace DaxMTPHelper

// -- URLs, item types and browse metadata --------------------------------

/// Item types of the URL schemes.
enum : int32_t {
  DAX_MTP_ITEM_FILE = 0,      ///< "mtpfile"
  DAX_MTP_ITEM_PLAYLIST = 1,  ///< "mtpplaylist"
  DAX_MTP_ITEM_FOLDER = 2,    ///< "mtp": a folder, a storage or the device root
  DAX_MTP_ITEM_ZOMBIE = 3,    ///< "mtpzombie"
};

/// The object handle that stands for the root of a storage.
constexpr uint32_t kDaxMTPRootHandle = 0xFFFFFFFFu;

namespace DaxMTPHelper {

/// Builds the URL of an item of device (the device URL without its
/// scheme): 16 for an item type other than 0, 1, 2, else the first failing
/// string operation's error, else 0.
VelmoraError ConstructUrl(const char* device, const char* fileName, const char* namedPath, bool notExists,
                          int32_t itemType, uint32_t storageId, uint32_t objectHandle, uint64_t fileSize,
                          uint32_t lastModified, DaxString* url);
VelmoraError ConstructUrlForZombie(const char* device, uint32_t storageId, uint32_t objectHandle, DaxString* url);
/// Sets "mtp_filesize".
VelmoraError SetFileSize(uint64_t size, DaxString* url);
/// Reads the query keys of an item URL (see ConstructUrl): 0.
VelmoraError ParseUrl(const DaxString& url, uint32_t* storageId, uint32_t* objectHandle, bool* notExists,
                      bool* isZombie, DaxString* namedPath, uint32_t* lastModified);
/// The item type of a URL's scheme (an unknown scheme: 0, with a warning).
int32_t GetMTPItemType(const DaxString& url);
/// 2 for a folder, 1 for a collection when references are listed, else 0.
int32_t ItemTypeOfFormat(uint16_t objectFormat, bool referencesFlag);
bool IsCollectionFormat(uint16_t objectFormat, bool referencesFlag);
/// The virtual-file-system type word of an item; 0 for an unknown item type.
uint32_t GetVFSType(int32_t itemType, bool metadataMode, bool eventsReported);

/// Pool items: each writes the entries of item index of pool, ending with
/// the first failing add's error.
VelmoraError CreateMetadataOfStorage(const DaxMTPStorageInfo& storage, bool eventsReported, uint32_t index,
                                     IDaxPool* pool);
VelmoraError CreateMetadataOfZombie(const char* device, uint32_t storageId, uint32_t objectHandle, uint32_t index,
                                    IDaxPool* pool);
VelmoraError CreateMetadataOfObjectInfo(const char* device, const char* namedPath, const DaxMTPObjectInfo& info,
                                        bool referencesFlag, bool eventsReported, uint32_t index, IDaxPool* pool);
VelmoraError CreateMetadataOfPropList(const char* device, const char* namedPath, const DaxMTPObjectPropList& list,
                                      bool metadataMode, bool referencesFlag, bool eventsReported, uint32_t index,
                                      IDaxPool* pool);

/// The 16-byte identifier (most significant byte first) as hexadecimal
/// without leading zero bytes; empty for all zero. 0.
VelmoraError PUOIDToText(const uint8_t puoid[16], DaxString* text);
/// base, a "/" when base is not empty and does not end in one, then name.
VelmoraError JoinPath(const char* base, const char* name, DaxString* out);

}  // namespace DaxMTPHelper

#endif  // DAX_MTP_DEV_COMMON_H
