/*
 * Reads strings, 32-bit values and whole lists out of a metapool, and grows byte arrays for the
 * callers. The list readers share one template: it walks the pool into a temporary 32-bit array
 * and fills the caller's array only after the walk has ended well. The single-value readers ask
 * the pool directly and log errors other than a missing key. The append helpers turn array errors
 * into 0 or -1.
 */
#include "DaxIAP1Metapool.h"

#include "DaxPoolUtils.h"

namespace {

/// Growth step of the values a walk collects before they are copied out.
constexpr uint32_t kIAP1PoolWalkGranularity = 16;

/// Collects the 32-bit values of key into values, dropping what it had when
/// the pool changes under the walk and the walk starts over, so that no
/// value is listed twice.
VelmoraError IAP1PoolWalk(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key,
                          DaxArray<uint32_t>* values) {
  // Keeps the append error that made the callback end the walk, because the callback's bool result
  // cannot carry it. An error of the walk itself takes precedence.
  VelmoraError collected = DAX_OK;
  bool stopped = false;
  VelmoraError err = walk_pool(
      logger, pool, key,
      [&](uint32_t value, uint32_t) {
        collected = values->append(value);
        return collected != DAX_OK;
      },
      &stopped, [values] { values->resize(0); });
  return err ? err : collected;
}

template <class T>
void IAP1PoolCollect(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, DaxArray<T>* out) {
  if (!out) return;
  out->clear();
  out->set_granularity(1);
  DaxArray<uint32_t> values(kIAP1PoolWalkGranularity);
  VelmoraError err = IAP1PoolWalk(logger, pool, key, &values);
  if (!err && values.length()) {
    // One reservation for the whole count avoids growing element by element at granularity 1. The
    // byte form keeps the low byte, so 0x1234 is stored as 0x34.
    err = out->reserve(values.length());
    for (uint32_t i = 0; !err && i < values.length(); ++i) err = out->append(static_cast<T>(values[i]));
  }
  if (err) {
    // Drops a copy that failed halfway, so the caller gets the full list or none of it.
    out->clear();
    DAXLOG(logger, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool: get_array_from_pool(%s): walk_pool() failed: %e",
           static_cast<void*>(pool), key ? key : "", err);
  }
}

}  // namespace

void get_string_from_pool(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, uint32_t index,
                          DaxString* value) {
  if (!value) return;
  // A null pool is handled like a failed read: it is logged and gives an empty string.
  VelmoraError err = pool ? pool->GetString(key, 0, index, value) : DAXERR_INVALID_ARG;
  if (err != DAX_OK && err != DAXERR_NOT_FOUND)
    DAXLOG(logger, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool::GetString(%s, 0, %d) returned %e",
           static_cast<void*>(pool), key ? key : "", index, err);
  if (err != DAX_OK) value->clear();
}

uint32_t get_uint32_from_pool_as(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, uint32_t index) {
  uint32_t value = 0;
  VelmoraError err = pool ? pool->GetUint32(key, 0, index, &value) : DAXERR_INVALID_ARG;
  if (err != DAX_OK && err != DAXERR_NOT_FOUND)
    DAXLOG(logger, DaxLogEx::LEVEL_TRACE, "[0x%p]->IDaxPool::GetUint32(%s, 0, %d) returned %e",
           static_cast<void*>(pool), key ? key : "", index, err);
  return err == DAX_OK ? value : 0;
}

void get_array_from_pool(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, DaxArray<uint8_t>* out) {
  IAP1PoolCollect(logger, pool, key, out);
}

void get_array_from_pool(const DaxLogEx::Logger& logger, IDaxPool* pool, const char* key, DaxArray<uint32_t>* out) {
  IAP1PoolCollect(logger, pool, key, out);
}

int32_t DaxArrayAppendBytes(DaxArray<uint8_t>* array, const void* data, uint32_t length) {
  // Tested before the pointers, so length 0 succeeds even with a null array or null data.
  if (length == 0) return 0;
  if (!array || !data) return -1;
  return array->append(static_cast<const uint8_t*>(data), length) == DAX_OK ? 0 : -1;
}

int32_t DaxArrayPushBack(DaxArray<uint8_t>* array, uint8_t byte) { return DaxArrayAppendBytes(array, &byte, 1); }

int32_t DaxArrayAppendArray(DaxArray<DaxArray<uint8_t> >* array, const DaxArray<uint8_t>& source) {
  if (!array) return -1;
  uint32_t at = array->length();
  // The first test catches a count that wraps: at 0xFFFFFFFF, at + 1 is 0.
  if (at + 1 < at || array->resize(at + 1) != DAX_OK) return -1;
  DaxArray<uint8_t>& copy = (*array)[at];
  copy.set_granularity(1);
  copy.append(source.data(), source.length());  // an empty element is still an element
  return 0;
}
