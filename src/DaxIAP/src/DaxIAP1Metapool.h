#ifndef DAX_IAP1_METAPOOL_H
#define DAX_IAP1_METAPOOL_H

// Reading configuration values out of a metapool, and growing the plug-in's
// byte arrays, for every unit of the iAP1 stack. Unlike the engine's forms
// in DaxPoolUtils.h these take the caller's logger, so that a failure shows
// under the caller's category. Pool reads never fail towards the caller:
// an absent key (118) reads silently as 0 or ""; any other error leaves one
// level-0 line and reads the same way.

#include <stdint.h>

#include "DaxArray.h"
#include "DaxLogEx.h"
#include "DaxString.h"
#include "IDaxPool.h"

/// The text of key at index into *value ("" when there is none).
void get_string_from_pool(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, uint32_t index,
                          DaxString* value);
/// The 32-bit value of key at index, 0 when there is none.
uint32_t get_uint32_from_pool_as(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, uint32_t index);
/// Every 32-bit value stored under key, in pool order, cut to its low byte.
/// *out is replaced by an array whose capacity equals its count (no storage
/// when empty); a failed walk leaves it empty and one line in the log. Items
/// of another type are skipped; a pool that changes during the walk (40)
/// makes it start over, dropping what it had collected so that no value
/// is listed twice.
void get_array_from_pool(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, DaxArray<uint8_t>* out);
/// As above, the whole 32-bit values.
void get_array_from_pool(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, DaxArray<uint32_t>* out);

/// Appends length bytes: 0, or -1 when the array cannot grow (unchanged).
/// Length 0 succeeds without touching the array.
int32_t DaxArrayAppendBytes(DaxArray<uint8_t>* array, const void* data, uint32_t length);
/// Appends one byte: 0 or -1.
int32_t DaxArrayPushBack(DaxArray<uint8_t>* array, uint8_t byte);
/// Appends a copy of source as the last element, with exactly its length as
/// capacity: 0, or -1 when the outer array cannot grow. When only the copy's
/// storage cannot be had, the new element stays empty and the result is
/// still 0, as callers of the engine's form rely on.
int32_t DaxArrayAppendArray(DaxArray<DaxArray<uint8_t> >* array, const DaxArray<uint8_t>& source);

#endif  // DAX_IAP1_METAPOOL_H
