/*
 * Turns the byte layouts of PTP/MTP datasets into host-side records. Each dataset decoder starts a
 * read position at 0 and hands it to the field readers in wire order; the fields carry no tags,
 * and strings and arrays vary in length, so one field skipped or swapped shifts everything after
 * it. Values whose type is stated in the data go through UnpackPropValue, which picks the scalar,
 * string or array path. An object property list also collects its elements on the heap, owned by
 * the list until Clear. The date-time decoder stands apart and works on text that has already been
 * decoded.
 */
#include "DaxMTPDevCommon.h"

#include <string.h>
#include <time.h>

// Every field is checked against the bytes the device sent before it is
// read, and every count before an array grows: a device stating a count its
// data cannot hold gets 38 and costs no memory.

namespace {

bool DevCommonIsLittle(uint8_t order) { return order == kDaxPTPLittleEndian; }

// Builds the value by shifting, so the result does not depend on the host's own byte order or on
// the alignment of p. The caller has checked that n bytes are there, and n is at most 8. For the
// bytes 34 12, little-endian data gives 0x1234 and big-endian data 0x3412.
uint64_t DevCommonLoad(uint8_t order, const uint8_t* p, size_t n) {
  uint64_t v = 0;
  if (DevCommonIsLittle(order)) {
    for (size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  } else {
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  }
  return v;
}

// The order of the two tests matters: pos <= size has to hold before size - pos is formed, or the
// unsigned difference would wrap to a huge number and let the read through.
bool DevCommonFits(size_t size, size_t pos, size_t need) { return pos <= size && size - pos >= need; }

// Grows out to count elements once the data is known to hold them.
template <class T>
VelmoraError DevCommonGrow(DaxArray<T>* out, uint32_t count, uint32_t limit) {
  // The limits passed in keep the array's storage below 2^31 bytes, for example 0x3FFFFFFF codes
  // of 2 bytes each. A count above the limit leaves out untouched, while a later failure finds it
  // already emptied.
  if (count > limit) return DAXERR_OUT_OF_MEMORY;
  out->clear();
  return out->resize(count);
}

}  // namespace

// The slot holds a value in host order at its own width, so the accessor should match the type
// that was decoded. memcpy is used because the byte array has no alignment guarantee for wider
// types.
uint16_t DaxMTPValue::u16() const {
  uint16_t v;
  memcpy(&v, bytes, sizeof v);
  return v;
}
uint32_t DaxMTPValue::u32() const {
  uint32_t v;
  memcpy(&v, bytes, sizeof v);
  return v;
}
uint64_t DaxMTPValue::u64() const {
  uint64_t v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

void DaxMTPObjectPropList::Clear() {
  // The map stores plain pointers and this list owns what they point to, so the elements have to
  // be deleted before the nodes that lead to them are dropped. The destructor relies on this too.
  for (ElementMap::Node* n = elements.begin(); n && n != elements.end(); n = ElementMap::Next(n)) delete n->value;
  elements.Clear();
  storageId = 0;
  objectFormat = 0;
  objectSize = 0;
  associationType = 0;
  associationDesc = 0;
  filename.clear();
  dateCreated.clear();
  dateModified.clear();
  parentObject = 0;
  hidden = 0;
  memset(puoid, 0, sizeof puoid);
  hasPuoid = false;
  name.clear();
}

const DaxMTPPropElement* DaxMTPObjectPropList::Find(uint16_t code) const {
  ElementMap::Node* n = elements.Find(code);
  // Both a null node and the end node count as "not found". The returned element stays the list's
  // property and is gone after Clear.
  return (n && n != elements.end()) ? n->value : nullptr;
}

namespace DaxMTPHelper {

// On failure neither *pos nor *out changes, which holds for the 32- and 64-bit readers as well; a
// caller can therefore leave earlier contents in a field by stopping at the error.
VelmoraError ReadU16(uint8_t order, const uint8_t* data, size_t size, size_t* pos, uint16_t* out) {
  if (!DevCommonFits(size, *pos, 2)) return DAXERR_CORRUPT;
  *out = static_cast<uint16_t>(DevCommonLoad(order, data + *pos, 2));
  *pos += 2;
  return DAX_OK;
}

VelmoraError ReadU32(uint8_t order, const uint8_t* data, size_t size, size_t* pos, uint32_t* out) {
  if (!DevCommonFits(size, *pos, 4)) return DAXERR_CORRUPT;
  *out = static_cast<uint32_t>(DevCommonLoad(order, data + *pos, 4));
  *pos += 4;
  return DAX_OK;
}

VelmoraError ReadU64(uint8_t order, const uint8_t* data, size_t size, size_t* pos, uint64_t* out) {
  if (!DevCommonFits(size, *pos, 8)) return DAXERR_CORRUPT;
  *out = DevCommonLoad(order, data + *pos, 8);
  *pos += 8;
  return DAX_OK;
}

VelmoraError ReadString(uint8_t order, const uint8_t* data, size_t size, size_t* pos, DaxString* out) {
  out->clear();
  if (!DevCommonFits(size, *pos, 1)) return DAXERR_CORRUPT;
  // The leading byte counts 16-bit units, not bytes, and includes the terminator. The bytes 03 41
  // 00 42 00 00 00 in little-endian order are 3 units: 6 bytes of text are needed, the position
  // moves by 7 and the text is "AB".
  size_t units = data[*pos];
  if (!DevCommonFits(size, *pos + 1, 2 * units)) return DAXERR_CORRUPT;
  const uint8_t* text = data + *pos + 1;
  *pos += 1 + 2 * units;
  // An empty string is the single count byte 0, with no terminator after it.
  if (units == 0) return DAX_OK;
  // The terminating unit ends the text; one missing is tolerated.
  return out->assign(text, 2 * units, DevCommonIsLittle(order) ? DAX_CHARSET_UTF16LE : DAX_CHARSET_UTF16BE);
}

VelmoraError ReadCodeArray(uint8_t order, const uint8_t* data, size_t size, size_t* pos, DaxMTPCodeArray* out) {
  uint32_t count = 0;
  VelmoraError e = ReadU32(order, data, size, pos, &count);
  if (e != DAX_OK) return e;
  // When this fails, the position already stands behind the 4-byte count, as ReadU32 has moved it.
  if (!DevCommonFits(size, *pos, 2 * static_cast<uint64_t>(count))) return DAXERR_CORRUPT;
  e = DevCommonGrow(out, count, 0x3FFFFFFFu);
  if (e != DAX_OK) return e;
  // The results can be ignored because the whole run of elements was checked above. A count of 2
  // followed by 01 10 02 10 in little-endian order gives 0x1001 and 0x1002.
  for (uint32_t i = 0; i < count; ++i) ReadU16(order, data, size, pos, &(*out)[i]);
  return DAX_OK;
}

VelmoraError ReadIdArray(uint8_t order, const uint8_t* data, size_t size, size_t* pos, DaxMTPIdArray* out) {
  uint32_t count = 0;
  VelmoraError e = ReadU32(order, data, size, pos, &count);
  if (e != DAX_OK) return e;
  // Same scheme as ReadCodeArray with 4 bytes per element, hence the smaller limit in the grow
  // step below.
  if (!DevCommonFits(size, *pos, 4 * static_cast<uint64_t>(count))) return DAXERR_CORRUPT;
  e = DevCommonGrow(out, count, 0x1FFFFFFFu);
  if (e != DAX_OK) return e;
  for (uint32_t i = 0; i < count; ++i) ReadU32(order, data, size, pos, &(*out)[i]);
  return DAX_OK;
}

size_t ScalarSize(uint16_t dataType) {
  switch (dataType) {
    case DAX_PTP_DTC_INT8:
    case DAX_PTP_DTC_UINT8:
      return 1;
    case DAX_PTP_DTC_INT16:
    case DAX_PTP_DTC_UINT16:
      return 2;
    case DAX_PTP_DTC_INT32:
    case DAX_PTP_DTC_UINT32:
      return 4;
    case DAX_PTP_DTC_INT64:
    case DAX_PTP_DTC_UINT64:
      return 8;
    case DAX_PTP_DTC_INT128:
    case DAX_PTP_DTC_UINT128:
      return 16;
    default:
      // 0 doubles as the "not a scalar" answer that UnpackValue and UnpackPropValue test for.
      return 0;
  }
}

VelmoraError UnpackValue(uint8_t order, uint16_t dataType, const uint8_t* data, size_t size, size_t* pos,
                         DaxMTPValue* out) {
  size_t n = ScalarSize(dataType);
  if (n == 0) return DAXERR_INVALID_ARG;
  if (!DevCommonFits(size, *pos, n)) return DAXERR_CORRUPT;
  // Clearing the whole slot first keeps bytes of an earlier, wider value from showing up behind a
  // narrower one.
  memset(out->bytes, 0, sizeof out->bytes);
  const uint8_t* p = data + *pos;
  if (n == 16) {
    // A 128-bit value does not fit the 64-bit loader, so its bytes are copied one by one;
    // little-endian data is reversed to bring the most significant byte to the front.
    for (size_t i = 0; i < 16; ++i) out->bytes[i] = DevCommonIsLittle(order) ? p[15 - i] : p[i];
  } else {
    uint64_t v = DevCommonLoad(order, p, n);
    // The value is narrowed to its own width before it is copied. Copying the first bytes of v
    // directly would pick the high, zero bytes on a big-endian host.
    uint8_t u8 = static_cast<uint8_t>(v);
    uint16_t u16 = static_cast<uint16_t>(v);
    uint32_t u32 = static_cast<uint32_t>(v);
    if (n == 1) memcpy(out->bytes, &u8, 1);
    if (n == 2) memcpy(out->bytes, &u16, 2);
    if (n == 4) memcpy(out->bytes, &u32, 4);
    if (n == 8) memcpy(out->bytes, &v, 8);
  }
  *pos += n;
  return DAX_OK;
}

VelmoraError UnpackPropValue(uint8_t order, uint16_t dataType, const uint8_t* data, size_t size, size_t* pos,
                             DaxMTPPropValue* out) {
  out->dataType = dataType;
  // Type 0 also takes this path and comes back from UnpackValue as 11.
  if (dataType <= DAX_PTP_DTC_UINT128) return UnpackValue(order, dataType, data, size, pos, &out->value);
  // The string type has to be tested before the array mask: 0xFFFF contains the bit 0x4000 and
  // would otherwise be taken for an array.
  if (dataType == DAX_PTP_DTC_STR) return ReadString(order, data, size, pos, &out->str);
  if (!(dataType & DAX_PTP_DTC_ARRAY_MASK)) return kDaxMTPUnsupportedType;
  // Removing the mask leaves the element type: 0x4006 is an array of type 6, whose elements take 4
  // bytes each.
  uint16_t element = static_cast<uint16_t>(dataType & ~DAX_PTP_DTC_ARRAY_MASK);
  uint32_t count = 0;
  VelmoraError e = ReadU32(order, data, size, pos, &count);
  if (e != DAX_OK) return e;
  size_t each = ScalarSize(element);
  // This test follows the count, so data too short for the count gives 38 even when the element
  // type is invalid.
  if (each == 0 || dataType > 0x400A) return DAXERR_INVALID_ARG;
  if (!DevCommonFits(size, *pos, each * static_cast<uint64_t>(count))) return DAXERR_CORRUPT;
  e = DevCommonGrow(&out->array, count, 0x7FFFFFFFu / sizeof(DaxMTPValue));
  if (e != DAX_OK) return e;
  for (uint32_t i = 0; i < count; ++i) UnpackValue(order, element, data, size, pos, &out->array[i]);
  return DAX_OK;
}

VelmoraError UnpackDeviceInfo(uint8_t order, const uint8_t* data, size_t size, DaxMTPDeviceInfo* out) {
  size_t pos = 0;
  VelmoraError e;
  if ((e = ReadU16(order, data, size, &pos, &out->standardVersion)) != DAX_OK) return e;
  if ((e = ReadU32(order, data, size, &pos, &out->vendorExtensionId)) != DAX_OK) return e;
  if ((e = ReadU16(order, data, size, &pos, &out->vendorExtensionVersion)) != DAX_OK) return e;
  if ((e = ReadString(order, data, size, &pos, &out->vendorExtensionDesc)) != DAX_OK) return e;
  // The functional mode and the operations' count come as one six-byte step.
  if (!DevCommonFits(size, pos, 6)) return DAXERR_CORRUPT;
  // Cannot fail after the check above. With fewer than 6 bytes left, functionalMode is not written
  // at all.
  ReadU16(order, data, size, &pos, &out->functionalMode);
  // The order of this table is the order on the wire, as is that of the string table below.
  DaxMTPCodeArray* arrays[] = {&out->operationsSupported, &out->eventsSupported, &out->devicePropertiesSupported,
                               &out->captureFormats, &out->playbackFormats};
  for (DaxMTPCodeArray* a : arrays) {
    if ((e = ReadCodeArray(order, data, size, &pos, a)) != DAX_OK) return e;
  }
  DaxString* strings[] = {&out->manufacturer, &out->model, &out->deviceVersion, &out->serialNumber};
  for (DaxString* s : strings) {
    if ((e = ReadString(order, data, size, &pos, s)) != DAX_OK) return e;
  }
  return DAX_OK;
}

VelmoraError UnpackStorageInfo(uint8_t order, const uint8_t* data, size_t size, DaxMTPStorageInfo* out) {
  size_t pos = 0;
  VelmoraError e;
  // Both strings are emptied up front so that a record used again does not show old texts when the
  // data ends early; the numeric fields keep their earlier values in that case.
  out->storageDescription.clear();
  out->volumeLabel.clear();
  if ((e = ReadU16(order, data, size, &pos, &out->storageType)) != DAX_OK) return e;
  if ((e = ReadU16(order, data, size, &pos, &out->filesystemType)) != DAX_OK) return e;
  if ((e = ReadU16(order, data, size, &pos, &out->accessCapability)) != DAX_OK) return e;
  if ((e = ReadU64(order, data, size, &pos, &out->maxCapacity)) != DAX_OK) return e;
  if ((e = ReadU64(order, data, size, &pos, &out->freeSpaceInBytes)) != DAX_OK) return e;
  if ((e = ReadU32(order, data, size, &pos, &out->freeSpaceInObjects)) != DAX_OK) return e;
  if ((e = ReadString(order, data, size, &pos, &out->storageDescription)) != DAX_OK) return e;
  return ReadString(order, data, size, &pos, &out->volumeLabel);
}

VelmoraError UnpackObjectInfo(uint8_t order, const uint8_t* data, size_t size, DaxMTPObjectInfo* out) {
  size_t pos = 0;
  // The size is 32 bits on the wire but 64 in the record, so it goes through a local of the width
  // ReadU32 writes.
  uint32_t compressed = 0;
  VelmoraError e;
  if ((e = ReadU32(order, data, size, &pos, &out->storageId)) != DAX_OK) return e;
  if ((e = ReadU16(order, data, size, &pos, &out->objectFormat)) != DAX_OK) return e;
  if ((e = ReadU16(order, data, size, &pos, &out->protectionStatus)) != DAX_OK) return e;
  if ((e = ReadU32(order, data, size, &pos, &compressed)) != DAX_OK) return e;
  out->objectCompressedSize = compressed;
  if ((e = ReadU16(order, data, size, &pos, &out->thumbFormat)) != DAX_OK) return e;
  // Seven consecutive 32-bit fields, listed in wire order. The fixed part up to the sequence
  // number takes 52 bytes, and the four strings need at least their count byte each.
  uint32_t* words[] = {&out->thumbCompressedSize, &out->thumbPixWidth, &out->thumbPixHeight, &out->imagePixWidth,
                       &out->imagePixHeight,      &out->imageBitDepth, &out->parentObject};
  for (uint32_t* w : words) {
    if ((e = ReadU32(order, data, size, &pos, w)) != DAX_OK) return e;
  }
  if ((e = ReadU16(order, data, size, &pos, &out->associationType)) != DAX_OK) return e;
  if ((e = ReadU32(order, data, size, &pos, &out->associationDesc)) != DAX_OK) return e;
  if ((e = ReadU32(order, data, size, &pos, &out->sequenceNumber)) != DAX_OK) return e;
  DaxString* strings[] = {&out->filename, &out->captureDate, &out->modificationDate, &out->keywords};
  for (DaxString* s : strings) {
    if ((e = ReadString(order, data, size, &pos, s)) != DAX_OK) return e;
  }
  return DAX_OK;
}

VelmoraError UnpackObjectPropDesc(uint8_t order, const uint8_t* data, size_t size, DaxMTPObjectPropDesc* out) {
  size_t pos = 0;
  VelmoraError e;
  if ((e = ReadU16(order, data, size, &pos, &out->propertyCode)) != DAX_OK) return e;
  if ((e = ReadU16(order, data, size, &pos, &out->dataType)) != DAX_OK) return e;
  if (!DevCommonFits(size, pos, 1)) return DAXERR_CORRUPT;
  out->getSet = data[pos++];
  // The default value's length depends on the data type just read. If it cannot be decoded, the
  // place of the group code is unknown, so decoding ends here.
  if ((e = UnpackPropValue(order, out->dataType, data, size, &pos, &out->factoryDefault)) != DAX_OK) return e;
  if ((e = ReadU32(order, data, size, &pos, &out->groupCode)) != DAX_OK) return e;
  if (!DevCommonFits(size, pos, 1)) return DAXERR_CORRUPT;
  out->formFlag = data[pos++];
  return DAX_OK;
}

namespace {

// Copies the elements that have a field of their own into it. The stated data type is not compared
// with the field: a scalar field fed by a string element reads the zeroed slot and becomes 0.
VelmoraError DevCommonAssignField(const DaxMTPPropElement& el, DaxMTPObjectPropList* out) {
  const DaxMTPValue& v = el.value.value;
  switch (el.propertyCode) {
    case 0xDC01:
      out->storageId = v.u32();
      break;
    case 0xDC02:
      out->objectFormat = v.u16();
      break;
    case 0xDC04:
      out->objectSize = v.u64();
      break;
    case 0xDC05:
      out->associationType = v.u16();
      break;
    case 0xDC06:
      out->associationDesc = v.u32();
      break;
    case 0xDC07:
      return out->filename.assign(el.value.str);
    case 0xDC08:
      return out->dateCreated.assign(el.value.str);
    case 0xDC09:
      return out->dateModified.assign(el.value.str);
    case 0xDC0B:
      out->parentObject = v.u32();
      break;
    case 0xDC0D:
      out->hidden = v.u16();
      break;
    case 0xDC41:
      // The slot already holds 128-bit values with the most significant byte first, which is the
      // order puoid promises.
      memcpy(out->puoid, v.bytes, sizeof out->puoid);
      out->hasPuoid = true;
      break;
    case 0xDC44:
      return out->name.assign(el.value.str);
    // Other codes have no field and can be reached only through Find.
    default:
      break;
  }
  return DAX_OK;
}

}  // namespace

// Adds to out without clearing it, so elements from an earlier call stay and win over new ones
// with the same code. The caller clears the list when it wants a fresh one.
VelmoraError UnpackObjectProps(uint8_t order, const uint8_t* data, size_t size, DaxMTPObjectPropList* out) {
  size_t pos = 0;
  uint32_t count = 0;
  VelmoraError e = ReadU32(order, data, size, &pos, &count);
  if (e != DAX_OK) return e;
  // The count is not checked in advance, but each round allocates just one element and ends the
  // loop when the data runs out, so an inflated count costs at most one spare element.
  for (uint32_t i = 0; i < count; ++i) {
    // The handle is read to move past it and then dropped; elements of several objects would merge
    // into one list.
    uint32_t handle = 0;
    DaxMTPPropElement* el = new (std::nothrow) DaxMTPPropElement;
    if (!el) return DAXERR_OUT_OF_MEMORY;
    if ((e = ReadU32(order, data, size, &pos, &handle)) != DAX_OK ||
        (e = ReadU16(order, data, size, &pos, &el->propertyCode)) != DAX_OK ||
        (e = ReadU16(order, data, size, &pos, &el->value.dataType)) != DAX_OK ||
        (e = UnpackPropValue(order, el->value.dataType, data, size, &pos, &el->value)) != DAX_OK) {
      delete el;
      return e;
    }
    // From a successful insertion on, the map owns el. Before that, each way out has to delete it.
    DaxMTPObjectPropList::ElementMap::InsertResult r = out->elements.FindOrInsert(el->propertyCode, el);
    if (!r.inserted) {
      delete el;
      // Not inserted and no existing node means the map could not make a new one; an existing node
      // means the code is a duplicate.
      if (r.node == out->elements.end()) return DAXERR_OUT_OF_MEMORY;
      continue;  // the first element of a code is kept
    }
    // No delete on this error: el is in the list by now and Clear will free it.
    if ((e = DevCommonAssignField(*el, out)) != DAX_OK) return e;
  }
  return DAX_OK;
}

uint32_t DateTimeToSeconds(const char* text) {
  if (!text) return 0;
  char buf[64];
  size_t len = strlen(text);
  // The bare form has 15 characters, so anything shorter is out at once, and the upper bound
  // leaves room for the terminator in buf.
  if (len <= 14 || len >= sizeof buf) return 0;
  memcpy(buf, text, len + 1);
  int64_t offset = 0;
  if (buf[len - 1] == 'Z') {
    buf[--len] = '\0';
  } else {
    char* zone = strrchr(buf, '+');
    if (!zone) zone = strrchr(buf, '-');
    if (zone) {
      const char* z = zone + 1;
      // Exactly four digits are accepted, so "+01:00" gives 0. This also turns away dates with
      // dashes: in "2024-01-02T03:04:05" the last '-' is followed by 11 characters.
      if (strlen(z) != 4) return 0;
      for (int i = 0; i < 4; ++i) {
        if (z[i] < '0' || z[i] > '9') return 0;
      }
      int64_t minutes = ((z[0] - '0') * 10 + (z[1] - '0')) * 60 + (z[2] - '0') * 10 + (z[3] - '0');
      // A zone ahead of UTC gives a positive offset, which is subtracted at the end: "+0130" is 90
      // minutes, or 5400 seconds.
      offset = (*zone == '+' ? 1 : -1) * minutes * 60;
      *zone = '\0';
      len = static_cast<size_t>(zone - buf);
    }
  }
  // The fraction is cut after the zone because the zone follows it; cutting at the dot first in
  // "20240102T030405.5+0100" would lose the offset.
  char* dot = strrchr(buf, '.');
  if (dot) {
    *dot = '\0';
    len = static_cast<size_t>(dot - buf);
  }
  if (len != 15) return 0;
  int fields[6];
  // Start positions of year, month, day, hour, minute and second; index 8, the separator between
  // date and time, is skipped.
  const int starts[6] = {0, 4, 6, 9, 11, 13};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  for (int f = 0; f < 6; ++f) {
    int v = 0;
    for (int i = 0; i < widths[f]; ++i) {
      char c = buf[starts[f] + i];
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    fields[f] = v;
  }
  struct tm t;
  memset(&t, 0, sizeof t);
  // struct tm counts years from 1900 and months from 0.
  t.tm_year = fields[0] - 1900;
  t.tm_mon = fields[1] - 1;
  t.tm_mday = fields[2];
  t.tm_hour = fields[3];
  t.tm_min = fields[4];
  t.tm_sec = fields[5];
  // timegm reads the fields as UTC, so the host's time zone has no influence.
  // "20240102T030405+0100" gives 1704164645 before the offset of 3600 and 1704161045 after it.
  int64_t seconds = static_cast<int64_t>(timegm(&t)) - offset;
  return static_cast<uint32_t>(seconds);
}

}  // namespace DaxMTPHelper
