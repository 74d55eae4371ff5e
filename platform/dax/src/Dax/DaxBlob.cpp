#include <new>
#include <string>

#include "DaxSingleInterfaceObject.h"
#include "IDaxBlob.h"

namespace {

class DaxBlob final : public DaxSingleInterfaceObject<IDaxBlob> {
 public:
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
  std::string m_bytes;
};

}  // namespace

VelmoraError DaxCreateBlob(IDaxBlob** blob) {
  if (!blob) return DAXERR_INVALID_ARG;
  *blob = new (std::nothrow) DaxBlob;
  return *blob ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}
