// The image library's in-memory file, over bytes of its own or lent ones.
#include "DaxFileMemory.h"

#include <string.h>

#include "DaxAtomic.h"

DaxFileMemory::DaxFileMemory()
    : m_bytes(4096), m_lending(false), m_lent(nullptr), m_lent_size(0), m_position(0), m_references(1) {}

// The bytes are not copied, so they must stay valid until GiveBack or the last read. Null data
// counts as length 0 whatever size says.
DaxFileMemory::DaxFileMemory(const uint8_t* data, size_t size)
    : m_lending(true), m_lent(data), m_lent_size(data ? size : 0), m_position(0), m_references(1) {}

DaxFileMemory::~DaxFileMemory() {}

// Whatever out held before is swapped in and then cleared, so the file starts again empty at
// position 0.
void DaxFileMemory::Take(DaxArray<uint8_t>* out) {
  out->swap(m_bytes);
  m_bytes.clear();
  m_position = 0;
}

VelmoraError DaxFileMemory::Read(void* out, size_t count, size_t* got) {
  if (!got || (!out && count)) return DAXERR_INVALID_ARG;
  // SetSize can shrink the file below m_position; comparing first keeps the unsigned subtraction
  // from wrapping to a huge count.
  size_t left = m_position < Length() ? Length() - m_position : 0;
  *got = count < left ? count : left;
  if (*got) memcpy(out, Data() + m_position, *got);
  m_position += *got;
  return DAX_OK;
}

VelmoraError DaxFileMemory::Skip(size_t offset) {
  size_t left = m_position < Length() ? Length() - m_position : 0;
  // A skip past the end still moves to the end, so a later sequential read gets 0 bytes.
  if (offset > left) {
    m_position = Length();
    return DAXERR_END_OF_FILE;
  }
  m_position += offset;
  return DAX_OK;
}

// m_lending stays set, so Write and SetSize keep refusing after the bytes are given back.
void DaxFileMemory::GiveBack() {
  m_lent = nullptr;
  m_lent_size = 0;
  m_position = 0;
}

int32_t DaxFileMemory::AddRef() { return DaxInterlockedIncrement(&m_references); }

// Reaching zero does not delete the object; its lifetime stays with whoever constructed it.
int32_t DaxFileMemory::Release() { return DaxInterlockedDecrement(&m_references); }

VelmoraError DaxFileMemory::QueryInterface(void** out, const char* iid) {
  if (!out) return DAXERR_INVALID_ARG;
  // Identifiers are compared by address, so an equal text stored elsewhere does not match.
  if (iid == IDaxVfsFile::iid || iid == IDaxVfs::iid || iid == IDaxUnknown::iid) {
    *out = static_cast<IDaxVfsFile*>(this);
    AddRef();
    return DAX_OK;
  }
  return DAXERR_NOT_MINE;
}

VelmoraError DaxFileMemory::GetStats(VelmoraVfsStats* stats) {
  if (!stats) return DAXERR_INVALID_ARG;
  memset(stats, 0, sizeof *stats);
  stats->size = Length();
  return DAX_OK;
}

// Reads at an explicit offset and leaves m_position alone, unlike the sequential Read. At or past
// the end it succeeds with 0 bytes.
VelmoraError DaxFileMemory::Read(void* buffer, uint64_t offset, size_t size, size_t* read) {
  if (!read || (size && !buffer)) return DAXERR_INVALID_ARG;
  *read = 0;
  if (offset >= Length()) return DAX_OK;
  size_t n = static_cast<size_t>(Length() - offset);
  if (n > size) n = size;
  memcpy(buffer, Data() + offset, n);
  *read = n;
  return DAX_OK;
}

VelmoraError DaxFileMemory::Write(const void* data, uint64_t offset, size_t size, size_t* written) {
  if (!written || (size && !data)) return DAXERR_INVALID_ARG;
  *written = 0;
  if (m_lending) return DAXERR_NOT_APPLICABLE;
  uint64_t end = offset + size;
  // The first test catches a wrapped sum: offset 0xFFFFFFFFFFFFFFF0 plus size 0x20 gives 0x10,
  // below offset. The second keeps end within the 32-bit length that resize takes.
  if (end < offset || end > 0x7FFFFFFFull) return DAXERR_OUT_OF_MEMORY;
  if (end > m_bytes.length() && m_bytes.resize(static_cast<uint32_t>(end)) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (size) memcpy(m_bytes.data() + offset, data, size);
  *written = size;
  return DAX_OK;
}

VelmoraError DaxFileMemory::SetSize(uint64_t size) {
  if (m_lending) return DAXERR_NOT_APPLICABLE;
  if (size > 0x7FFFFFFFull) return DAXERR_OUT_OF_MEMORY;
  return m_bytes.resize(static_cast<uint32_t>(size));
}
