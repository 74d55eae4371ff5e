// The test module's "ddp" folder: answers IDaxVfsFolder and
// IDaxVfsIAPUIDSelector, and appends each request it gets to the engine
// option "test.ddp.calls" ("Create(<url>, <flags>, <iid>);PlayUIDSelection(L1, [11 12], 1);...").
// Plug-in code: no exceptions, no C++ library.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "DaxClass.h"
#include "DaxClassFactory.h"
#include "DaxIAPMediaLibraryCommands.h"
#include "DaxInterfaces.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxString.h"
#include "IDaxOptions.h"

namespace {

// Each folder made by the exported factory at the end of the file turns the requests it records
// into one line of text and passes it to a shared recorder. The recorder extends a single engine
// option, the only state here that outlives a folder, so the log can still be read after the
// object is gone. Requests that aren't recorded just get a fixed answer.
const DaxLogEx::Description kDDPTestLogDescription = {"Velmora/test/ddp", "DaxDDPTest", 0};
const DaxLogEx::Logger s_ddpTestLog(kDDPTestLogDescription);
const char kDDPTestCallsOption[] = "test.ddp.calls";

// The format attribute makes the compiler check arguments against the format string; it sits on a
// separate declaration because GCC rejects it after the declarator of a definition.
void DDPTestRecord(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void DDPTestRecord(const char* fmt, ...) {
  char call[1024];
  va_list args;
  va_start(args, fmt);
  // An entry longer than 1023 characters is cut, losing its closing parenthesis, but still gets
  // its semicolon below.
  vsnprintf(call, sizeof call, fmt, args);
  va_end(args);
  IDaxOptions* options = g_class_factory.Options();
  if (!options) return;
  DaxString calls;
  // The stored text is extended, not replaced: "A;" becomes "A;B;", so several folders share one
  // log.
  options->GetOption(kDDPTestCallsOption, &calls);
  calls.append(call);
  calls.append(";");
  options->SetOption(kDDPTestCallsOption, calls.c_str());
}

class DDPTestFolder final : public DaxClass, public IDaxVfsFolder, public IDaxVfsIAPUIDSelector {
 public:
  DAX_UNKNOWN_FORWARD(DaxClass)

  VelmoraError Create(DaxClassAttributes& attributes) override {
    // If the base class or the URL assignment fails, Create returns before recording, so a
    // "Create" entry means that both succeeded.
    VelmoraError err = DaxClass::Create(attributes);
    if (err) return err;
    if (m_url.assign(attributes.url)) return DAXERR_OUT_OF_MEMORY;
    DDPTestRecord("Create(%s, %u, %s)", attributes.url, attributes.flags, attributes.iid ? attributes.iid : "null");
    return DAX_OK;
  }

  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  uint32_t GetType() override { return 0; }
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  // Changes no state, as with Cancel and Enable, so repeated calls each add an entry.
  VelmoraError Close() override {
    DDPTestRecord("Close()");
    return DAX_OK;
  }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override {
    DDPTestRecord("Cancel()");
    return DAX_OK;
  }
  VelmoraError Enable() override {
    DDPTestRecord("Enable()");
    return DAX_OK;
  }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError CreateMetadata() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError CreateFolder(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DeleteEntry(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RenameEntry(const char*, const char*) override { return DAXERR_NOT_IMPLEMENTED; }

  VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids,
                                uint32_t start_index) override {
    char list[512] = "";
    size_t used = 0;
    // One item needs at most 22 bytes: a space, 20 digits and the terminator. Stopping once used
    // reaches 488 keeps snprintf from truncating, so used stays exact; later items are left out. A
    // null list gives "[]".
    for (uint64_t i = 0; uids && uids->uids && i < uids->count && used + 24 < sizeof list; ++i) {
      const unsigned char* b = reinterpret_cast<const unsigned char*>(&uids->uids[i]);
      unsigned long long value = 0;
      // Bytes 00 00 00 00 00 00 01 02 give 258 on any host byte order.
      for (int k = 0; k < 8; ++k) value = (value << 8) | b[k];  // stored big-endian
      used += static_cast<size_t>(snprintf(list + used, sizeof list - used, "%s%llu", i ? " " : "", value));
    }
    DDPTestRecord("PlayUIDSelection(%s, [%s], %u)", library_id ? library_id : "null", list, start_index);
    return DAX_OK;
  }
  VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                          uint64_t genre, uint32_t type, uint32_t start_index) override {
    DDPTestRecord("PlayMediaLibraryCollection(%s, %llu, %llu, %llu, %u, %u)", library_id ? library_id : "null",
                  static_cast<unsigned long long>(collection), static_cast<unsigned long long>(composer),
                  static_cast<unsigned long long>(genre), type, start_index);
    return DAX_OK;
  }

 protected:
  // Runs on destruction even if Create failed, so "Release" can appear without a matching
  // "Create".
  ~DDPTestFolder() override { DDPTestRecord("Release"); }

 private:
  DaxString m_url;
};

VelmoraError DDPTestFolder::QueryInterface(void** out, const char* iid) {
  void* view = nullptr;
  // Ids are compared by address, not text. The casts matter because each base interface has its
  // own address within the object.
  if (iid == IDaxVfs::iid || iid == IDaxVfsFolder::iid)
    view = static_cast<IDaxVfsFolder*>(this);
  else if (iid == IDaxVfsIAPUIDSelector::iid)
    view = static_cast<IDaxVfsIAPUIDSelector*>(this);
  else
    return DaxClass::QueryInterface(out, iid);
  if (!out) return DAXERR_INVALID_ARG;
  // The caller receives its own reference and must release it.
  AddRef();
  *out = view;
  return DAX_OK;
}

// Create formats the URL without a null test, unlike the iid, so url_required must stay true.
const DaxFactoryRule kDDPTestRule = {"ddp", nullptr, DAX_SOURCE_ANY,
                                     /*url_required=*/true, /*flags_clear=*/0,
                                     /*flags_nonzero=*/false, /*pool_required=*/false};
const DaxFactoryNames kDDPTestNames = {"DaxCreateVfsDDP", "DDPTestFolder"};

}  // namespace

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsDDP(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DDPTestFolder>(out, attributes, kDDPTestRule, kDDPTestNames, s_ddpTestLog);
}
