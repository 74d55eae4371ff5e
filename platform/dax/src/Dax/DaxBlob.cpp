/*
 * Implements a byte buffer behind IDaxBlob and the two functions that create one. SetData copies
 * the caller's bytes, while Swap and the second DaxCreateBlob exchange arrays without copying.
 */
#include <new>

#include "DaxSingleInterfaceObject.h"
#include "IDaxBlob.h"

namespace {

class EngineBlob final : public DaxSingleInterfaceObject<IDaxBlob> {
 public:
  EngineBlob() : m_bytes(1) {}
  VelmoraError SetData(const void* data, uint32_t size) override {
    if (!data && size) return DAXERR_INVALID_ARG;
    // Filled aside and then swapped in, so a failed copy leaves the old content in place.
    DaxArray<uint8_t> copy(1);
    VelmoraError err = copy.append(static_cast<const uint8_t*>(data), size);
    if (err) return err;
    m_bytes.swap(copy);
    return DAX_OK;
  }
  const void* GetData() const override { return m_bytes.length() ? m_bytes.data() : nullptr; }
  uint32_t GetSize() const override { return m_bytes.length(); }
  void Swap(DaxArray<uint8_t>& bytes) override { m_bytes.swap(bytes); }

 private:
  DaxArray<uint8_t> m_bytes;
};

}  // namespace

VelmoraError DaxCreateBlob(IDaxBlob** blob) {
  if (!blob) return DAXERR_INVALID_ARG;
  *blob = new (std::nothrow) EngineBlob;
  return *blob ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

VelmoraError DaxCreateBlob(DaxArray<uint8_t>& bytes, IDaxBlob** blob) {
  VelmoraError err = DaxCreateBlob(blob);
  // The caller's array is left with the new blob's empty content; if creation fails it keeps its
  // bytes.
  if (!err) (*blob)->Swap(bytes);
  return err;
}
