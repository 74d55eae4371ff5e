#ifndef DAX_IAP_RECORD_TYPES_H
#define DAX_IAP_RECORD_TYPES_H

#include "DaxTypes.h"

/// An optional value as the device side hands it over: presence byte (0
/// absent, 1 present), then the value. An absent value carries no meaning.
template <class T>
struct VelmoraIAPOptional {
  uint8_t Present;
  T Value;
};
typedef VelmoraIAPOptional<uint8_t> VelmoraIAPOptionalU8;
typedef VelmoraIAPOptional<uint16_t> VelmoraIAPOptionalU16;
typedef VelmoraIAPOptional<uint32_t> VelmoraIAPOptionalU32;
typedef VelmoraIAPOptional<uint64_t> VelmoraIAPOptionalU64;
typedef VelmoraIAPOptional<const char*> VelmoraIAPOptionalString;

/// A borrowed list: element count, then the first element (null with 0).
template <class T>
struct VelmoraIAPList {
  uint64_t Count;
  const T* Items;
};

/// A list that cannot be held reads as empty, never as the source's.
template <class T>
inline void VelmoraIAPDropList(VelmoraIAPList<T>* list) {
  list->Count = 0;
  list->Items = nullptr;
}

#endif  // DAX_IAP_RECORD_TYPES_H
