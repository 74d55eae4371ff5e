#include <new>
#include <string>

#include "DaxAtomic.h"
#include "IDaxBlob.h"

namespace {

class DaxBlob final : public IDaxBlob {
 public:
  int32_t AddRef() override { return DaxInterlockedIncrement(&m_references); }
  int32_t Release() override {
    int32_t left = DaxInterlockedDecrement(&m_references);
    if (left == 0) delete this;
    return left;
  }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxBlob::iid && iid != IDaxUnknown::iid) return DAXERR_NOT_MINE;
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxBlob*>(this);
    return DAX_OK;
  }
  VelmoraError SetData(const void* data, uint32_t size) override {
    if (!data && size) return DAXERR_INVALID_ARG;
    try {
      m_bytes.assign(static_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    return DAX_OK;
  }
  const void* GetData() const override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(m_bytes.size()); }

 private:
  volatile int32_t m_references = 1;
  std::string m_bytes;
};

}  // namespace

VelmoraError DaxCreateBlob(IDaxBlob** blob) {
  if (!blob) return DAXERR_INVALID_ARG;
  *blob = new (std::nothrow) DaxBlob;
  return *blob ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}
