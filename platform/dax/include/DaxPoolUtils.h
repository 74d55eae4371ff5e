#ifndef DAX_POOL_UTILS_H
#define DAX_POOL_UTILS_H

// Reading a configuration metapool: single-value reads that log unexpected
// errors, and walks over all items that search a value or collect the values
// of a key. Inline, for plug-ins built without the C++ runtime. Reads never
// fail towards their callers: a missing value reads as 0, an empty text or an
// empty list, and a false search result; errors other than "not found"
// (118) are only logged. Callers that need a value check its presence first.

#include <string.h>

#include "DaxArray.h"
#include "DaxLogEx.h"
#include "DaxString.h"
#include "IDaxPool.h"

inline constexpr DaxLogEx::Description kDaxPoolUtilsLog = {"Velmora/engine/poolutils", "DaxPoolUtils", 0};
/// The logger of these operations.
inline DaxLogEx::Logger g_dax_pool_utils_log(kDaxPoolUtilsLog);

/// The 32-bit value of key at index (preset to 0), cut to T (uint8_t or
/// uint16_t; uint32_t keeps it whole).
template <class T>
inline T get_uint32_from_pool_as(IDaxPool* pool, const char* key, uint32_t index) {
  uint32_t value = 0;
  VelmoraError err = pool ? pool->GetUint32(key, 0, index, &value) : DAXERR_INVALID_ARG;
  if (err != DAX_OK && err != DAXERR_NOT_FOUND)
    DAXLOG(g_dax_pool_utils_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool::GetUint32(%s, 0, %d) returned %e",
           static_cast<void*>(pool), key, index, err);
  return static_cast<T>(value);
}

/// The 64-bit value of key at index, 0 when there is none.
inline uint64_t get_uint64_from_pool(IDaxPool* pool, const char* key, uint32_t index) {
  uint64_t value = 0;
  VelmoraError err = pool ? pool->GetUint64(key, 0, index, &value) : DAXERR_INVALID_ARG;
  if (err != DAX_OK && err != DAXERR_NOT_FOUND)
    DAXLOG(g_dax_pool_utils_log, DaxLogEx::LEVEL_TRACE, "[0x%p]: IDaxPool::GetUint64(%s, 0, %d) returned %e",
           static_cast<void*>(pool), key, index, err);
  return value;
}

/// The text of key at index into *value ("" when there is none); false
/// when there was no text to read.
inline bool get_string_from_pool(IDaxPool* pool, const char* key, uint32_t index, DaxString* value) {
  if (!value) return false;
  VelmoraError err = pool ? pool->GetString(key, 0, index, value) : DAXERR_INVALID_ARG;
  if (err != DAX_OK && err != DAXERR_NOT_FOUND)
    DAXLOG(g_dax_pool_utils_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool::GetString(%s, 0, %d) returned %e",
           static_cast<void*>(pool), key, index, err);
  if (err != DAX_OK) value->clear();
  return err == DAX_OK;
}

/// Walks the 32-bit values of every item of key in pool order and hands
/// each (with the item's index) to step(value, index), which returns true to
/// stop. An item without a 32-bit value is skipped; a pool that changes
/// during the walk (40) makes it start over, after calling restarted() so
/// that a caller can drop what it had collected. A failing item read is
/// logged under logger. 0 when the walk ended or step stopped it (*stopped
/// tells which), else the pool's error.
template <class Step, class Restarted>
inline VelmoraError walk_pool(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, Step step,
                              bool* stopped, Restarted restarted) {
  *stopped = false;
  if (!pool || !key) return DAXERR_INVALID_ARG;
  uint32_t count = 0;
  VelmoraError err = pool->GetItemCount(&count);
  if (err) return err;
  DaxString name;
  for (uint32_t position = 1; position <= count; ++position) {
    uint32_t stamp = 0;
    uint32_t index = 0;
    err = pool->GetItem(position, &name, &stamp, &index);
    if (err) {
      DAXLOG(logger, DaxLogEx::LEVEL_ERROR, "[0x%p]->IDaxPool::GetItem(): returned %e", static_cast<void*>(pool),
             err);
      return err;
    }
    if (strncmp(name.c_str(), key, DAX_POOL_KEY_LENGTH) != 0) continue;
    uint32_t value = 0;
    err = pool->GetUint32(name.c_str(), stamp, index, &value);
    if (err == DAXERR_WRONG_TYPE) continue;
    if (err == DAXERR_CHANGED) {
      restarted();
      err = pool->GetItemCount(&count);
      if (err) return err;
      position = 0;  // the loop's increment starts over at 1
      continue;
    }
    if (err) return err;
    if (step(value, index)) {
      *stopped = true;
      return DAX_OK;
    }
  }
  return DAX_OK;
}

/// walk_pool under this unit's logger, keeping what a restarted walk had
/// already handed to step.
template <class Step>
inline VelmoraError walk_pool(IDaxPool* pool, const char* key, Step step, bool* stopped) {
  return walk_pool(g_dax_pool_utils_log, pool, key, step, stopped, [] {});
}

/// True when some item of key holds value in its low 16 bits.
inline bool find_entry(IDaxPool* pool, const char* key, uint16_t value) {
  bool found = false;
  VelmoraError err = walk_pool(pool, key, [value](uint32_t v, uint32_t) { return static_cast<uint16_t>(v) == value; },
                               &found);
  if (err)
    DAXLOG(g_dax_pool_utils_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool: find_entry(%s): walk_pool() failed: %e",
           static_cast<void*>(pool), key, err);
  return err == DAX_OK && found;
}

/// True when some item of key holds the whole 32-bit value.
inline bool find_entry(IDaxPool* pool, const char* key, uint32_t value) {
  bool found = false;
  VelmoraError err = walk_pool(pool, key, [value](uint32_t v, uint32_t) { return v == value; }, &found);
  if (err)
    DAXLOG(g_dax_pool_utils_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool: find_entry(%s): walk_pool() failed: %e",
           static_cast<void*>(pool), key, err);
  return err == DAX_OK && found;
}

/// The index of the first item of key that holds value (32 bits), or
/// 0xFFFFFFFF when there is none.
inline uint32_t get_entry_index(IDaxPool* pool, const char* key, uint32_t value) {
  bool found = false;
  uint32_t at = 0xFFFFFFFFu;
  VelmoraError err = walk_pool(
      pool, key,
      [value, &at](uint32_t v, uint32_t index) {
        if (v != value) return false;
        at = index;
        return true;
      },
      &found);
  if (err)
    DAXLOG(g_dax_pool_utils_log, DaxLogEx::LEVEL_TRACE,
           "[0x%p]->IDaxPool: get_entry_index(%s): walk_pool() failed: %e", static_cast<void*>(pool), key, err);
  return err == DAX_OK && found ? at : 0xFFFFFFFFu;
}

/// Collects the values of every item of key (only those at index `only`
/// unless it is 0xFFFFFFFF), cut to T, in pool order, into *out, sized
/// exactly to their number. More than `limit` values or a failed allocation
/// end the walk with 12; a failed walk leaves *out empty and is logged.
template <class T>
inline void collect_from_pool(IDaxPool* pool, const char* key, DaxArray<T>* out, uint32_t limit,
                              uint32_t only = 0xFFFFFFFFu) {
  if (!out) return;
  out->clear();
  DaxArray<T> values(64);
  VelmoraError failure = DAX_OK;
  bool stopped = false;
  VelmoraError err = walk_pool(
      pool, key,
      [&](uint32_t v, uint32_t index) {
        if (only != 0xFFFFFFFFu && index != only) return false;
        if (values.length() >= limit) failure = DAXERR_OUT_OF_MEMORY;
        if (!failure) failure = values.append(static_cast<T>(v));
        return failure != DAX_OK;
      },
      &stopped);
  if (!err) err = failure;
  if (!err && values.length()) {
    out->set_granularity(1);
    err = out->append(values.data(), values.length());
  }
  if (err) {
    out->clear();
    DAXLOG(g_dax_pool_utils_log, DaxLogEx::LEVEL_TRACE,
           "[0x%p]->IDaxPool: get_array_from_pool(%s): walk_pool() failed: %e", static_cast<void*>(pool), key, err);
  }
}

/// The 16-bit values of every item of key, in pool order (at most
/// 0x3FFFFFFF of them).
inline void get_array_from_pool(IDaxPool* pool, const char* key, DaxArray<uint16_t>* out) {
  collect_from_pool<uint16_t>(pool, key, out, 0x3FFFFFFFu);
}

/// The 32-bit values of every item of key, in pool order (at most
/// 0x1FFFFFFF of them).
inline void get_array_from_pool(IDaxPool* pool, const char* key, DaxArray<uint32_t>* out) {
  collect_from_pool<uint32_t>(pool, key, out, 0x1FFFFFFFu);
}

/// The values of every item of key cut to bytes, in pool order.
inline void get_array_from_pool(IDaxPool* pool, const char* key, DaxArray<uint8_t>* out) {
  collect_from_pool<uint8_t>(pool, key, out, 0x7FFFFFFFu);
}

#endif  // DAX_POOL_UTILS_H
