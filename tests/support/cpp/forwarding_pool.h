#ifndef HEADUNIT_TEST_FORWARDING_POOL_H
#define HEADUNIT_TEST_FORWARDING_POOL_H

// A metapool that hands every call to a real pool: tests derive from it and
// override only the calls they script (a failing read, an add that fails,
// a pool that changes under a walk). Its own reference count is fixed: it
// lives on the test's stack.

#include "IDaxPool.h"

class ForwardingPool : public IDaxPool {
 public:
  /// Forwards to inner (not owned; it outlives this pool).
  explicit ForwardingPool(IDaxPool* inner) : m_inner(inner) {}
  IDaxPool* inner() const { return m_inner; }

  int32_t AddRef() override { return 2; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError GetItemCount(uint32_t* count) override { return m_inner->GetItemCount(count); }
  VelmoraError GetItem(uint32_t position, DaxString* name, uint32_t* stamp, uint32_t* index,
                       uint32_t* type) override {
    return m_inner->GetItem(position, name, stamp, index, type);
  }
  VelmoraError GetString(const char* key, uint32_t stamp, uint32_t index, DaxString* value) override {
    return m_inner->GetString(key, stamp, index, value);
  }
  VelmoraError GetUint32(const char* key, uint32_t stamp, uint32_t index, uint32_t* value) override {
    return m_inner->GetUint32(key, stamp, index, value);
  }
  VelmoraError GetUint64(const char* key, uint32_t stamp, uint32_t index, uint64_t* value) override {
    return m_inner->GetUint64(key, stamp, index, value);
  }
  VelmoraError GetData(const char* key, uint32_t stamp, uint32_t index, IDaxBlob** value) override {
    return m_inner->GetData(key, stamp, index, value);
  }
  VelmoraError Count(const char* key, uint32_t* count) override { return m_inner->Count(key, count); }
  VelmoraError Exists(const char* key, uint32_t index) override { return m_inner->Exists(key, index); }
  VelmoraError AddString(const char* key, uint32_t index, const char* value) override {
    return m_inner->AddString(key, index, value);
  }
  VelmoraError AddUint32(const char* key, uint32_t index, uint32_t value) override {
    return m_inner->AddUint32(key, index, value);
  }
  VelmoraError AddUint64(const char* key, uint32_t index, uint64_t value) override {
    return m_inner->AddUint64(key, index, value);
  }
  VelmoraError AddData(const char* key, uint32_t index, const void* data, uint32_t size, uint32_t type) override {
    return m_inner->AddData(key, index, data, size, type);
  }
  VelmoraError RemoveItem(const char* key, uint32_t index) override { return m_inner->RemoveItem(key, index); }
  VelmoraError RemoveKey(const char* key) override { return m_inner->RemoveKey(key); }
  VelmoraError Merge(IDaxPool* source) override { return m_inner->Merge(source); }
  VelmoraError ResetItems() override { return m_inner->ResetItems(); }
  VelmoraError BeginChanges() override { return m_inner->BeginChanges(); }
  VelmoraError EndChanges() override { return m_inner->EndChanges(); }
  void Lock() override { m_inner->Lock(); }
  void Unlock() override { m_inner->Unlock(); }

 private:
  IDaxPool* m_inner;
};

#endif  // HEADUNIT_TEST_FORWARDING_POOL_H
