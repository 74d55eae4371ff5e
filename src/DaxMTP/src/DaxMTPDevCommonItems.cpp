// MTP URLs, item types and the metapool items of storages and objects.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "DaxLogEx.h"
#include "DaxMTPDevCommon.h"
#include "DaxMetaNames.h"

namespace {

const DaxLogEx::Description kMtpHelperLogDescription = {"Velmora/mtp/DaxMTPDevCommon", "DaxMTPHelper", 0};
const DaxLogEx::Logger s_mtpHelperLog(kMtpHelperLogDescription);

// The level is tested before the arguments are evaluated, so a name lookup inside a trace call
// costs nothing while that level is off. The do/while wrapper makes the macro one statement, which
// lets it stand unbraced between if and else, as the 128-bit case in MtpTraceDump does.
#define MTPH_LOG(level, ...)                                                                                         \
  do {                                                                                                               \
    if (s_mtpHelperLog.Admits(level))                                                                                \
      DaxLogEx::Message(s_mtpHelperLog, (level), __LINE__, "src/DaxMTP/src/DaxMTPDevCommon", __func__, __VA_ARGS__); \
  } while (0)

// The flags 0x80 and 0x200 are clear in all three base types, so adding them and or-ing them give
// the same result as long as each is applied once. A container with both flags is 0x38B40022 +
// 0x200 + 0x80 = 0x38B402A2.
constexpr uint32_t kMtpTypeFile = 0x38B40021;
constexpr uint32_t kMtpTypeContainer = 0x38B40022;
constexpr uint32_t kMtpTypeZombie = 0x38B41021;
constexpr uint32_t kMtpTypeMetadataMode = 0x80;
constexpr uint32_t kMtpTypeEvents = 0x200;

// Numbers go into URLs as decimal text. The largest 64-bit value has 20 digits, so 24 bytes hold
// it with its terminator.
VelmoraError MtpSetUint(DaxString* url, const char* key, uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, value);
  return url->set_url_parameter(key, text);
}

// The parent's URL: "mtp://<device>?mtp_storid=..&mtp_objid=..[&np=..]".
VelmoraError MtpAddParentPath(const char* device, uint32_t storageId, uint32_t parent, const char* namedPath,
                              uint32_t index, IDaxPool* pool) {
  DaxString url;
  VelmoraError e = url.format("mtp://%s", device);
  if (e == DAX_OK) e = MtpSetUint(&url, "mtp_storid", storageId);
  // A parent of 0 is written as the root handle, so the URL names the root explicitly. ParseUrl
  // accepts either value as the top level when it fills in a missing path.
  if (e == DAX_OK) e = MtpSetUint(&url, "mtp_objid", parent == 0 ? kDaxMTPRootHandle : parent);
  if (e == DAX_OK && namedPath && *namedPath) e = url.set_url_parameter("np", namedPath);
  // The pool is touched only after the whole URL was built; an earlier failure falls through the
  // chain and is returned.
  if (e == DAX_OK) e = pool->AddString(DAXMETANAME_VFS_PARENT_PATH, index, url.c_str());
  return e;
}

void MtpTraceDump(const DaxMTPObjectPropList& list, uint32_t index) {
  // The macro would filter each message anyway; this test saves the walk over the whole property
  // list when tracing is off.
  if (!s_mtpHelperLog.Admits(DaxLogEx::LEVEL_TRACE)) return;
  MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP[%05u]", index);
  typedef DaxMTPObjectPropList::ElementMap Map;
  for (Map::Node* n = list.elements.begin(); n && n != list.elements.end(); n = Map::Next(n)) {
    const DaxMTPPropElement& el = *n->value;
    const DaxMTPValue& v = el.value.value;
    MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t0x%04X[%s]", el.propertyCode,
             DaxMTPHelper::name_of_property(el.propertyCode));
    uint16_t t = el.value.dataType;
    // The object format is handled before the switch on the data type: it is read as 16 bits
    // whatever type the element declares, and printed with its format name.
    if (el.propertyCode == 0xDC02) {
      MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [0x%04X] %s", v.u16(), DaxMTPHelper::name_of_format(v.u16()));
      continue;
    }
    // Needed only for the 128-bit types: 2 characters for the first byte and 3 for each of the
    // other 15 make 47, plus the terminator.
    char bytes[64];
    switch (t) {
      case DAX_PTP_DTC_INT8:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [int8] %d", static_cast<int8_t>(v.u8()));
        break;
      case DAX_PTP_DTC_UINT8:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [uint8] %u", v.u8());
        break;
      case DAX_PTP_DTC_INT16:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [int16] %d", static_cast<int16_t>(v.u16()));
        break;
      case DAX_PTP_DTC_UINT16:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [uint16] %u", v.u16());
        break;
      case DAX_PTP_DTC_INT32:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [int32] %d", static_cast<int32_t>(v.u32()));
        break;
      case DAX_PTP_DTC_UINT32:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [uint32] %u", v.u32());
        break;
      case DAX_PTP_DTC_INT64:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [int64] %lld", static_cast<long long>(v.u64()));
        break;
      case DAX_PTP_DTC_UINT64:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [uint64] %llu", static_cast<unsigned long long>(v.u64()));
        break;
      case DAX_PTP_DTC_INT128:
      case DAX_PTP_DTC_UINT128:
        // "XX" then ",XX" per byte: byte i starts at 3 i - 1 (the first at 0).
        for (int i = 0; i < 16; ++i) {
          size_t at = i ? static_cast<size_t>(3 * i - 1) : 0;
          snprintf(bytes + at, sizeof bytes - at, i ? ",%02X" : "%02X", v.bytes[i]);
        }
        if (t == DAX_PTP_DTC_INT128)
          MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [int128] %s", bytes);
        else
          MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [uint128] %s", bytes);
        break;
      case DAX_PTP_DTC_STR:
        MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [str] %s", el.value.str.c_str());
        break;
      default:
        // PTP marks an array by adding 0x4000 to the scalar type code, and the scalar codes run
        // from 1 to 0xA. Only the element count is logged, not the contents.
        if (t >= 0x4001 && t <= 0x400A) {
          MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [%s] X %d", DaxMTPHelper::name_of_data_type(t),
                   static_cast<int>(el.value.array.length()));
        } else {
          MTPH_LOG(DaxLogEx::LEVEL_TRACE, "OBJ_PROP\t => [unknown type]");
        }
    }
  }
}

}  // namespace

namespace DaxMTPHelper {

VelmoraError ConstructUrl(const char* device, const char* fileName, const char* namedPath, bool notExists,
                          int32_t itemType, uint32_t storageId, uint32_t objectHandle, uint64_t fileSize,
                          uint32_t lastModified, DaxString* url) {
  VelmoraError e;
  if (itemType == DAX_MTP_ITEM_FILE) {
    DaxString name;
    e = name.assign(fileName ? fileName : "");
    // The name is escaped before it enters the URL, because a '?' or '/' in it would otherwise be
    // taken for URL structure.
    if (e == DAX_OK) e = name.url_escape();
    if (e == DAX_OK) e = url->format("mtpfile://%s/%s", device, name.c_str());
  } else if (itemType == DAX_MTP_ITEM_PLAYLIST) {
    e = url->format("mtpplaylist://%s", device);
  } else if (itemType == DAX_MTP_ITEM_FOLDER) {
    e = url->format("mtp://%s", device);
  } else {
    return DAXERR_NOT_IMPLEMENTED;
  }
  if (e != DAX_OK) return e;
  // "z" in both ids marks an object that does not exist; ParseUrl recognises the mark only when
  // both are set. The real ids and the size are left out, while the path and the time below are
  // still written.
  if (notExists) {
    e = url->set_url_parameter("mtp_storid", "z");
    if (e == DAX_OK) e = url->set_url_parameter("mtp_objid", "z");
  } else {
    e = MtpSetUint(url, "mtp_storid", storageId);
    if (e == DAX_OK) e = MtpSetUint(url, "mtp_objid", objectHandle);
    if (e == DAX_OK && itemType == DAX_MTP_ITEM_FILE) e = SetFileSize(fileSize, url);
  }
  if (e == DAX_OK && namedPath && *namedPath) e = url->set_url_parameter("np", namedPath);
  // A time of 0 counts as unknown and is omitted. ParseUrl returns 0 for the missing parameter, so
  // the value survives the round trip.
  if (e == DAX_OK && lastModified != 0) e = MtpSetUint(url, "mtp_lmt", lastModified);
  return e;
}

VelmoraError ConstructUrlForZombie(const char* device, uint32_t storageId, uint32_t objectHandle, DaxString* url) {
  VelmoraError e = url->format("mtpzombie://%s", device);
  if (e == DAX_OK) e = MtpSetUint(url, "mtp_storid", storageId);
  if (e == DAX_OK) e = MtpSetUint(url, "mtp_objid", objectHandle);
  return e;
}

VelmoraError SetFileSize(uint64_t size, DaxString* url) { return MtpSetUint(url, "mtp_filesize", size); }

// Reverses the URL builders. It returns DAX_OK even for a URL without ids, which then read as 0,
// so callers have to look at the values. Every output is written without a null test and must
// point to something.
VelmoraError ParseUrl(const DaxString& url, uint32_t* storageId, uint32_t* objectHandle, bool* notExists,
                      bool* isZombie, DaxString* namedPath, uint32_t* lastModified) {
  DaxString storage, object;
  url.get_url_parameter("mtp_storid", &storage);
  url.get_url_parameter("mtp_objid", &object);
  if (storage.cmp("z") == 0 && object.cmp("z") == 0) {
    *notExists = true;
    *storageId = 0;
    *objectHandle = 0;
  } else {
    *notExists = false;
    *storageId = storage.empty() ? 0 : storage.atou32();
    *objectHandle = object.empty() ? 0 : object.atou32();
    // A handle means nothing without its storage: a URL with mtp_objid=12 but no mtp_storid yields
    // 0 for both.
    if (*storageId == 0) *objectHandle = 0;
  }
  // Cleared first, so that a URL without "np" cannot leave the caller's earlier text in place.
  namedPath->clear();
  url.get_url_parameter("np", namedPath);
  // The top of a storage gets "/" when no path was given. This also applies to objects marked as
  // not existing, whose handle was set to 0 above; any other object keeps an empty path.
  if (namedPath->empty() && (*objectHandle == 0 || *objectHandle == kDaxMTPRootHandle)) namedPath->assign("/");
  DaxString lmt;
  *lastModified = url.get_url_parameter("mtp_lmt", &lmt) == DAX_OK ? lmt.atou32() : 0;
  *isZombie = url.cmpn("mtpzombie://", 12) == 0;
  return DAX_OK;
}

int32_t GetMTPItemType(const DaxString& url) {
  if (url.cmpn("mtp://", 6) == 0) return DAX_MTP_ITEM_FOLDER;
  if (url.cmpn("mtpplaylist://", 14) == 0) return DAX_MTP_ITEM_PLAYLIST;
  if (url.cmpn("mtpfile://", 10) == 0) return DAX_MTP_ITEM_FILE;
  if (url.cmpn("mtpzombie://", 12) == 0) return DAX_MTP_ITEM_ZOMBIE;
  DaxString scheme;
  scheme.assign(url);
  scheme.url_protocol();
  MTPH_LOG(DaxLogEx::LEVEL_WARNING, "undefined mtp protocol %s", scheme.c_str());
  return DAX_MTP_ITEM_FILE;
}

// The range counts as collections only when referencesFlag is set. Format 0xBA05 is a playlist
// with the flag and an ordinary file without it.
bool IsCollectionFormat(uint16_t objectFormat, bool referencesFlag) {
  return referencesFlag && objectFormat >= 0xBA01 && objectFormat <= 0xBA0B;
}

// 0x3001 is the PTP association format, that is, a folder, and needs no flag. The metadata
// builders below repeat this split for their container test, so keep them in step.
int32_t ItemTypeOfFormat(uint16_t objectFormat, bool referencesFlag) {
  if (objectFormat == 0x3001) return DAX_MTP_ITEM_FOLDER;
  if (IsCollectionFormat(objectFormat, referencesFlag)) return DAX_MTP_ITEM_PLAYLIST;
  return DAX_MTP_ITEM_FILE;
}

// Playlists and folders share the container type, and the events flag is applied to them alone. An
// unknown item type is logged and gives 0, which no valid type can equal.
uint32_t GetVFSType(int32_t itemType, bool metadataMode, bool eventsReported) {
  uint32_t mode = metadataMode ? kMtpTypeMetadataMode : 0;
  switch (itemType) {
    case DAX_MTP_ITEM_FILE:
      return kMtpTypeFile | mode;
    case DAX_MTP_ITEM_PLAYLIST:
    case DAX_MTP_ITEM_FOLDER:
      return (kMtpTypeContainer | mode) + (eventsReported ? kMtpTypeEvents : 0);
    case DAX_MTP_ITEM_ZOMBIE:
      return kMtpTypeZombie | mode;
    default:
      MTPH_LOG(DaxLogEx::LEVEL_ERROR, "unsupported item-type: %d", itemType);
      return 0;
  }
}

VelmoraError CreateMetadataOfStorage(const DaxMTPStorageInfo& storage, bool eventsReported, uint32_t index,
                                     IDaxPool* pool) {
  // text ends up pointing either into storage or at this buffer, so the buffer has to live until
  // AddString has been called. Eight hex digits and the terminator fit easily.
  char name[16] = "";
  const char* text = storage.storageDescription.c_str();
  if (storage.storageDescription.empty()) {
    if (!storage.volumeLabel.empty()) snprintf(name, sizeof name, "%x", storage.storageId);
    text = name;
  }
  VelmoraError e = pool->AddString(DAXMETANAME_VFS_NAME, index, text);
  if (e == DAX_OK)
    e = pool->AddUint32(DAXMETANAME_VFS_TYPE, index,
                        eventsReported ? kMtpTypeContainer + kMtpTypeEvents : kMtpTypeContainer);
  if (e == DAX_OK) e = pool->AddUint64(DAXMETANAME_VFS_STORAGE_CAPACITY, index, storage.maxCapacity);
  if (e == DAX_OK) e = pool->AddUint64(DAXMETANAME_VFS_STORAGE_FREE, index, storage.freeSpaceInBytes);
  return e;
}

// A zombie carries its own full URL as path, where the object builders below add the parent's,
// plus a fixed name and type. If a later add fails, the items already added stay in the pool under
// this index.
VelmoraError CreateMetadataOfZombie(const char* device, uint32_t storageId, uint32_t objectHandle, uint32_t index,
                                    IDaxPool* pool) {
  MTPH_LOG(DaxLogEx::LEVEL_DEBUG, "CreateMetadataOfZombie(%s, %u, %u, %u)", device, storageId, objectHandle, index);
  DaxString url;
  VelmoraError e = ConstructUrlForZombie(device, storageId, objectHandle, &url);
  if (e != DAX_OK) {
    MTPH_LOG(DaxLogEx::LEVEL_ERROR, "ConstructUrlForZombie(%u, %u) failed: %e", storageId, objectHandle, e);
    return e;
  }
  if ((e = pool->AddString(DAXMETANAME_VFS_PATH, index, url.c_str())) != DAX_OK) {
    MTPH_LOG(DaxLogEx::LEVEL_ERROR, "AddUTF8(VFS_PATH) for zombie failed: %e", e);
    return e;
  }
  if ((e = pool->AddString(DAXMETANAME_VFS_NAME, index, ".###")) != DAX_OK) {
    MTPH_LOG(DaxLogEx::LEVEL_ERROR, "AddUTF8(VFS_NAME) for zombie failed: %e", e);
    return e;
  }
  if ((e = pool->AddUint32(DAXMETANAME_VFS_TYPE, index, kMtpTypeZombie)) != DAX_OK) {
    MTPH_LOG(DaxLogEx::LEVEL_ERROR, "Addd(VFS_TYPE) for zombie failed: %e", e);
    return e;
  }
  return DAX_OK;
}

VelmoraError CreateMetadataOfObjectInfo(const char* device, const char* namedPath, const DaxMTPObjectInfo& info,
                                        bool referencesFlag, bool eventsReported, uint32_t index, IDaxPool* pool) {
  VelmoraError e = pool->AddString(DAXMETANAME_VFS_NAME, index, info.filename.c_str());
  // Containers get a type that may include the events flag and no size; everything else is a file
  // and gets its size.
  bool container = info.objectFormat == 0x3001 || IsCollectionFormat(info.objectFormat, referencesFlag);
  if (e == DAX_OK && container) {
    e = pool->AddUint32(DAXMETANAME_VFS_TYPE, index,
                        eventsReported ? kMtpTypeContainer + kMtpTypeEvents : kMtpTypeContainer);
  } else if (e == DAX_OK) {
    e = pool->AddUint32(DAXMETANAME_VFS_TYPE, index, kMtpTypeFile);
    if (e == DAX_OK) e = pool->AddUint64(DAXMETANAME_VFS_SIZE, index, info.objectCompressedSize);
  }
  uint32_t modified = DateTimeToSeconds(info.modificationDate.c_str());
  // A date that converts to 0 adds no time item at all, so readers must allow for its absence.
  if (e == DAX_OK && modified != 0) e = pool->AddUint32(DAXMETANAME_VFS_TIME, index, modified);
  if (e == DAX_OK) e = MtpAddParentPath(device, info.storageId, info.parentObject, namedPath, index, pool);
  return e;
}

// Adds the same basic items as CreateMetadataOfObjectInfo, taken from a property list, plus the
// persistent id when the device gave one. Only metadataMode adds the type flag 0x80 and goes on to
// the tag items.
VelmoraError CreateMetadataOfPropList(const char* device, const char* namedPath, const DaxMTPObjectPropList& list,
                                      bool metadataMode, bool referencesFlag, bool eventsReported, uint32_t index,
                                      IDaxPool* pool) {
  VelmoraError e = pool->AddString(DAXMETANAME_VFS_NAME, index, list.filename.c_str());
  bool container = list.objectFormat == 0x3001 || IsCollectionFormat(list.objectFormat, referencesFlag);
  uint32_t type = container ? (eventsReported ? kMtpTypeContainer + kMtpTypeEvents : kMtpTypeContainer) : kMtpTypeFile;
  if (metadataMode) type += kMtpTypeMetadataMode;
  if (e == DAX_OK) e = pool->AddUint32(DAXMETANAME_VFS_TYPE, index, type);
  if (e == DAX_OK && !container) e = pool->AddUint64(DAXMETANAME_VFS_SIZE, index, list.objectSize);
  uint32_t modified = DateTimeToSeconds(list.dateModified.c_str());
  if (e == DAX_OK && modified != 0) e = pool->AddUint32(DAXMETANAME_VFS_TIME, index, modified);
  if (e == DAX_OK) e = MtpAddParentPath(device, list.storageId, list.parentObject, namedPath, index, pool);
  if (e == DAX_OK && list.hasPuoid) {
    DaxString text;
    e = PUOIDToText(list.puoid, &text);
    if (e == DAX_OK) e = pool->AddString(DAXMETANAME_VFS_UUID, index, text.c_str());
  }
  if (e != DAX_OK || !metadataMode) return e;
  MtpTraceDump(list, index);
  // Maps MTP object property codes to pool keys. A new text tag needs only a row here, while a
  // numeric one also needs a branch in the loop, as the duration has.
  const struct {
    uint16_t code;
    const char* key;
  } kStrings[] = {{0xDC44, DAXMETANAME_TITLE},    {0xDC46, DAXMETANAME_ARTIST}, {0xDC96, DAXMETANAME_COMPOSER},
                  {0xDC99, DAXMETANAME_DATE},     {0xDC9A, DAXMETANAME_ALBUM},  {0xDC9B, DAXMETANAME_ALBUM_ARTIST},
                  {0xDC89, DAXMETANAME_DURATION}, {0xDC8C, DAXMETANAME_GENRE}};
  for (const auto& s : kStrings) {
    const DaxMTPPropElement* el = list.Find(s.code);
    if (!el) continue;
    // The duration is the one number in the table. It is added whenever the property is present,
    // even as 0, while empty texts are skipped.
    if (s.code == 0xDC89) {
      e = pool->AddUint32(s.key, index, el->value.value.u32());
    } else {
      if (el->value.str.empty()) continue;
      // A name equal to the file name says nothing new.
      if (s.code == 0xDC44 && el->value.str.cmp(list.filename) == 0) continue;
      e = pool->AddString(s.key, index, el->value.str.c_str());
    }
    if (e != DAX_OK) return e;
  }
  return DAX_OK;
}

// Writes upper-case hex without the leading zero bytes. Fourteen zero bytes followed by 01 2A give
// "012A": whole bytes are dropped, not single digits. Sixteen zero bytes give an empty text. The
// longest result is 32 digits, within the 40-byte buffer.
VelmoraError PUOIDToText(const uint8_t puoid[16], DaxString* text) {
  text->clear();
  int first = 0;
  while (first < 16 && puoid[first] == 0) ++first;
  char hex[40] = "";
  for (int i = first; i < 16; ++i) snprintf(hex + 2 * (i - first), sizeof hex - 2 * (i - first), "%02X", puoid[i]);
  return text->assign(hex);
}

// Adds a slash only after a non-empty base that lacks one: "a" and "b" or "a/" and "b" both give
// "a/b", and an empty or null base gives "b". A slash at the start of name is kept, so "a" and
// "/b" give "a//b".
VelmoraError JoinPath(const char* base, const char* name, DaxString* out) {
  VelmoraError e = out->assign(base ? base : "");
  size_t n = base ? strlen(base) : 0;
  if (e == DAX_OK && n && base[n - 1] != '/') e = out->append("/");
  if (e == DAX_OK) e = out->append(name ? name : "");
  return e;
}

}  // namespace DaxMTPHelper
