#ifndef DAX_FILE_MEMORY_H
#define DAX_FILE_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxInterfaces.h"

/// An in-memory file. Made empty, it keeps what is written to it in a byte
/// array of its own (Data, GetSize, Take) and reads it back. Made over
/// bytes a caller lends, it is read-only: the bytes stay the lender's, and
/// GiveBack ends the loan (later reads find nothing). Besides the
/// positioned reads of a file, Read(out, count, got) and Skip move a
/// position through the bytes. It lives on its owner's stack or in a
/// member: AddRef and Release count but never delete.
class DAX_API DaxFileMemory final : public IDaxVfsFile {
 public:
  DaxFileMemory();
  DaxFileMemory(const uint8_t* data, size_t size);
  ~DaxFileMemory() override;
  const uint8_t* Data() const { return m_lending ? m_lent : m_bytes.data(); }
  /// The bytes written, moved into out (the file is empty afterwards);
  /// nothing from a file over lent bytes.
  void Take(DaxArray<uint8_t>* out);

  /// Copies up to count bytes from the position into out; *got says how
  /// many (0 at the end). 11 for a null out with a count.
  VelmoraError Read(void* out, size_t count, size_t* got);
  /// Moves the position by offset bytes (forward only); 50 beyond the end,
  /// which leaves the position at the end.
  VelmoraError Skip(size_t offset);
  size_t Position() const { return m_position; }
  size_t Size() const { return Length(); }
  /// Ends the loan: the bytes are the lender's again.
  void GiveBack();

  int32_t AddRef() override;
  int32_t Release() override;
  VelmoraError QueryInterface(void** out, const char* iid) override;
  const char* GetURL() override { return ""; }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 1; }
  uint32_t GetType() override { return 1; }
  VelmoraError GetStats(VelmoraVfsStats* stats) override;
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override { return DAX_OK; }
  VelmoraError Enable() override { return DAX_OK; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError GetCacheHints(VelmoraFileCacheHints*) override { return DAXERR_NOT_IMPLEMENTED; }
  uint64_t GetSize() override { return Length(); }
  int64_t GetDuration() override { return -1; }
  VelmoraError Read(void* buffer, uint64_t offset, size_t size, size_t* read) override;
  /// 18 on a file over lent bytes, which are not the file's to change.
  VelmoraError Write(const void* data, uint64_t offset, size_t size, size_t* written) override;
  /// 18 on a file over lent bytes.
  VelmoraError SetSize(uint64_t size) override;
  VelmoraError Flush() override { return DAX_OK; }
  VelmoraError Reconnect(const char*) override { return DAXERR_NOT_IMPLEMENTED; }

 private:
  size_t Length() const { return m_lending ? m_lent_size : m_bytes.length(); }

  DaxArray<uint8_t> m_bytes;
  bool m_lending;
  const uint8_t* m_lent;
  size_t m_lent_size;
  size_t m_position;
  int32_t m_references;
};

#endif  // DAX_FILE_MEMORY_H
