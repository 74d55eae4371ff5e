#ifndef HEADUNIT_TEST_MEMORY_HTTP_RESOURCE_H
#define HEADUNIT_TEST_MEMORY_HTTP_RESOURCE_H

// A resource the engine's HTTP server streams, held in memory (tests and
// benchmarks of the DLNA stand-in): reads come from a borrowed byte string
// at once. size_known false makes the server stream it chunked; open_error
// makes Open fail as a cache-only resource without bytes does.

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "DaxInterfaces.h"

class MemoryHttpResource : public IDaxVfsHttpClient {
 public:
  MemoryHttpResource(const std::string* bytes, bool size_known, VelmoraError open_error = DAX_OK)
      : m_bytes(bytes), m_sizeKnown(size_known), m_openError(open_error) {}
  int32_t AddRef() override { return ++m_refs; }
  int32_t Release() override {
    int32_t left = --m_refs;
    if (!left) delete this;
    return left;
  }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  const char* GetURL() override { return ""; }
  const char* GetContentType() override { return "audio/mpeg"; }
  uint32_t GetCaps() override { return 1; }
  uint32_t GetType() override { return 1; }
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override { return DAX_OK; }
  VelmoraError Enable() override { return DAX_OK; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  uint64_t GetSize() override { return m_sizeKnown ? m_bytes->size() : DAX_HTTP_SIZE_UNKNOWN; }
  VelmoraError Open(uint32_t) override { return m_openError; }
  VelmoraError ReadAt(void* buffer, uint64_t offset, size_t size, size_t* read, uint32_t) override {
    if (offset >= m_bytes->size()) return DAXERR_END_OF_FILE;
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, m_bytes->size() - offset));
    memcpy(buffer, m_bytes->data() + offset, n);
    *read = n;
    return DAX_OK;
  }
  uint32_t GetRemoteStatus() override { return 0; }

 private:
  std::atomic<int32_t> m_refs{0};
  const std::string* m_bytes;
  bool m_sizeKnown;
  VelmoraError m_openError;
};

#endif  // HEADUNIT_TEST_MEMORY_HTTP_RESOURCE_H
