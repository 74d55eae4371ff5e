// A second test plug-in: files for "daxfile" URLs whose content is the URL
// parameter "text". Another plug-in's folder reads them through the
// engine's published IDaxVfsFile table.

#include <string.h>

#include "DaxClass.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"

namespace {

// Serves the value of a URL's "text" parameter as an in-memory file that can be read but not
// written. The exported function passes the request to DaxFactory, together with a rule for the
// scheme and interfaces it takes. Create then keeps the URL and extracts the text, and the reading
// and size methods all answer from that one string. Create has to run first, since nothing else
// fills the text. Cancel and Enable flip a flag that only Read looks at.
const DaxLogEx::Description kTestFilePluginLogDescription = {"Velmora/test/fileplugin", "DaxVfsTestFile", 0};
DaxLogEx::Logger s_testFilePluginLog(kTestFilePluginLogDescription);

class DaxVfsTestFile : public DaxClass, public IDaxVfsFile {
 public:
  DaxVfsTestFile() : m_cancelled(false) {
    DAXLOG(s_testFilePluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
  }
  ~DaxVfsTestFile() override { DAXLOG(s_testFilePluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this)); }

  DAX_UNKNOWN_FORWARD(DaxClass)

  VelmoraError Create(DaxClassAttributes& attributes) override {
    VelmoraError err = DaxClass::Create(attributes);
    // Each step runs only while err is still clear, so the first failure is the one returned and a
    // later step cannot hide it.
    if (!err) err = m_url.assign(attributes.url);
    if (!err) err = m_url.get_url_parameter("text", &m_text);
    if (err || !attributes.task_source) return err;
    // Works for the request's task while it is created, as the real objects
    // do: a cancelled task ends the creation with its code.
    IDaxVfsFile* self = this;
    err = attributes.task_source->Attach(self);
    if (err) return err;
    // The state is asked for while attached, and Detach follows whatever the answer is, so the
    // task is not left attached to an object whose creation failed. A failed Attach has nothing to
    // undo and returns earlier.
    err = attributes.task_source->GetState();
    attributes.task_source->Detach(self);
    return err;
  }

  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return "text/plain"; }
  uint32_t GetCaps() override { return 1; }
  uint32_t GetType() override { return 1; }
  VelmoraError GetStats(VelmoraVfsStats* stats) override {
    if (!stats) return DAXERR_INVALID_ARG;
    *stats = VelmoraVfsStats{};
    stats->size = m_text.length();
    return DAX_OK;
  }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override {
    m_cancelled = true;
    return DAX_OK;
  }
  VelmoraError Enable() override {
    m_cancelled = false;
    return DAX_OK;
  }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }

  VelmoraError GetCacheHints(VelmoraFileCacheHints* hints) override {
    if (!hints) return DAXERR_INVALID_ARG;
    hints->page_size = 4096;
    return DAX_OK;
  }
  uint64_t GetSize() override { return m_text.length(); }
  int64_t GetDuration() override { return -1; }
  // A short read is an error only when the caller cannot see it. With the text "hello", 10 bytes
  // at offset 3 copy "lo": with a read pointer the count is 2 and the result DAX_OK, without one
  // the result is DAXERR_END_OF_FILE. Offset 5 copies nothing and is always the end of the file.
  VelmoraError Read(void* buffer, uint64_t offset, size_t size, size_t* read) override {
    if (read) *read = 0;
    if (m_cancelled) return DAXERR_CANCELLED;
    if (size == 0) return DAX_OK;
    if (!buffer) return DAXERR_INVALID_ARG;
    if (offset >= m_text.length()) return DAXERR_END_OF_FILE;
    // The check above leaves offset below the length, so this cannot wrap and is at least 1.
    size_t left = m_text.length() - static_cast<size_t>(offset);
    size_t n = size < left ? size : left;
    memcpy(buffer, m_text.c_str() + offset, n);
    if (read) *read = n;
    return n == size || read ? DAX_OK : DAXERR_END_OF_FILE;
  }
  VelmoraError Write(const void*, uint64_t, size_t, size_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SetSize(uint64_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Flush() override { return DAX_OK; }
  VelmoraError Reconnect(const char*) override { return DAXERR_NOT_IMPLEMENTED; }

 private:
  DaxString m_url;
  DaxString m_text;
  volatile bool m_cancelled;
};

// Both identifiers give the IDaxVfsFile base. The cast matters because out is untyped and the
// class has two bases, so a bare this could be the wrong table. The reference added here belongs
// to the caller.
VelmoraError DaxVfsTestFile::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxVfs::iid || iid == IDaxVfsFile::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxVfsFile*>(this);
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

// Ended by nullptr. These are the identifiers QueryInterface answers itself, so the two must
// change together.
const char* const kFileIids[] = {IDaxVfs::iid, IDaxVfsFile::iid, nullptr};

const DaxFactoryRule kFileRule = {
    "daxfile", kFileIids, DAX_SOURCE_ABSENT, /*url_required=*/true, /*flags_clear=*/0x200,
    /*flags_nonzero=*/false, /*pool_required=*/false};

const DaxFactoryNames kFileNames = {"DaxCreateVfsTestFile", "DaxVfsTestFile"};

}  // namespace

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsTestFile(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxVfsTestFile>(out, attributes, kFileRule, kFileNames, s_testFilePluginLog);
}
