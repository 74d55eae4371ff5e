#ifndef DAX_IAP_RECORD_TEXT_H
#define DAX_IAP_RECORD_TEXT_H

#include "DaxArray.h"
#include "DaxString.h"

/// The static empty text that stored text fields point to when their copy
/// has no buffer or could not be made.
extern const char kDaxIAPEmptyText[];

/// Copies source into storage and points *field at the copy (the static
/// empty text when the copy has no buffer). A copy that fails leaves *field
/// at the static empty text, never at the source, and returns 12.
inline VelmoraError DaxIAPStoreText(DaxString& storage, const char* source, const char** field) {
  VelmoraError err = storage.assign(source);
  *field = err || storage.empty() ? kDaxIAPEmptyText : storage.c_str();
  return err;
}

/// Empties storage, keeping its buffer for the next copy; allocates nothing.
inline void DaxIAPEmptyText(DaxString& storage) {
  if (!storage.empty()) storage.assign("");  // a text with bytes has a buffer: no allocation
}

/// As DaxIAPStoreText, only when present is set; otherwise *field keeps the
/// source's pointer value (readers go by the presence flag).
inline VelmoraError DaxIAPStoreOptionalText(uint8_t present, DaxString& storage, const char* source,
                                            const char** field) {
  return present ? DaxIAPStoreText(storage, source, field) : DAX_OK;
}

/// Copies length bytes of source into storage (whose memory is kept from
/// earlier stores) and points *field at them. Length 0 copies nothing and
/// leaves *field as the source gave it. When no room can be made (more than
/// 2^31 - 1 bytes, or no memory) the field reads as length 0 and null, never
/// as the source's bytes, and the result is 12.
inline VelmoraError DaxIAPStoreBytes(DaxArray<uint8_t>& storage, uint64_t length, const uint8_t* source,
                                     uint64_t* length_field, const uint8_t** field) {
  storage.resize(0);
  if (length == 0) return DAX_OK;
  if (length > kDaxArrayMaxBytes || storage.append(source, static_cast<uint32_t>(length)) != DAX_OK) {
    *length_field = 0;
    *field = nullptr;
    return DAXERR_OUT_OF_MEMORY;
  }
  *field = storage.data();
  return DAX_OK;
}

/// Takes over parsed's bytes: the length becomes parsed's count and the
/// pointer its data (null when empty); a non-empty parsed is exchanged with
/// storage, so that parsed then holds storage's previous buffer.
inline void DaxIAPTakeBytes(DaxArray<uint8_t>& storage, DaxArray<uint8_t>& parsed, uint64_t* length_field,
                            const uint8_t** field) {
  *length_field = parsed.length();
  *field = nullptr;
  if (parsed.length() == 0) return;
  storage.swap(parsed);
  *field = storage.data();
}

/// Makes owned and views hold count elements, stores source element i into
/// owned element i with store(owned, source) and copies the owned element's
/// public part into views[i]. The first failure stops the copy; both arrays
/// are then emptied (memory kept) so that they stay parallel. 0 or the
/// failure.
template <class View, class Owned, class StoreOne>
VelmoraError DaxIAPStoreOwnedList(uint64_t count, const View* source, DaxArray<Owned>& owned,
                                  DaxArray<View>& views, StoreOne store) {
  VelmoraError err = DAXERR_OUT_OF_MEMORY;
  if (count <= 0xFFFFFFFFu && owned.resize(static_cast<uint32_t>(count)) == DAX_OK &&
      views.resize(static_cast<uint32_t>(count)) == DAX_OK) {
    err = DAX_OK;
    for (uint32_t i = 0; i < count && !err; ++i) {
      err = store(owned[i], source[i]);
      views[i] = owned[i];
    }
  }
  if (err) {
    owned.resize(0);
    views.resize(0);
  }
  return err;
}

#endif  // DAX_IAP_RECORD_TEXT_H
