// A plug-in built and loaded like the real ones, to try the contract: a VFS
// class for "daxtest" URLs, a folder for "daxfolder" URLs that sits on a
// file of another plug-in, a device class for the device registry whose
// factory (like a real device's) takes any request, and an object that makes
// a pure-virtual call when asked to.

#include "DaxClass.h"
#include "DaxClassFactory.h"
#include "DaxDeviceClass.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"

// Calls a virtual function from its base's constructor, where the slot is
// still the base's pure one. Outside the anonymous namespace, so that the
// compiler cannot know every override and must call through the slot.
class PureCaller;
void CallHook(PureCaller* caller);

class PureCaller {
 public:
  PureCaller() { CallHook(this); }
  virtual ~PureCaller() {}
  virtual void Hook() = 0;
};

// Out of the optimiser's sight, so that the call goes through the slot.
#if defined(__clang__)
__attribute__((noinline, optnone))
#else
__attribute__((noipa))
#endif
void CallHook(PureCaller* caller) { caller->Hook(); }

class PureCallerImpl : public PureCaller {
 public:
  void Hook() override {}
};

namespace {

const DaxLogEx::Description kTestPluginLogDescription = {"Velmora/test/plugin", "DaxVfsTest", 0};
DaxLogEx::Logger s_testPluginLog(kTestPluginLogDescription);

// The kind the objects log in Create: a function-local static initialised by
// a call into the engine, so that concurrent first calls go through the
// plug-in's own static-init guards.
const char* KindName() {
  static DaxString* kind = [] {
    DaxString* text = new (std::nothrow) DaxString;
    if (text && text->assign("daxtest") != DAX_OK) {
      delete text;
      text = nullptr;
    }
    return text;
  }();
  return kind ? kind->c_str() : "?";
}

// The VFS operations the test objects answer alike; Interface is IDaxVfs or
// one of its extensions.
template <class Interface>
class TestVfsObject : public DaxClass, public Interface {
 public:
  DAX_UNKNOWN_FORWARD(DaxClass)

  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  uint32_t GetType() override { return 0; }
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override { return DAX_OK; }
  VelmoraError Enable() override { return DAX_OK; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }

 protected:
  DaxString m_url;
};

// QueryInterface of the test objects: the listed identifiers give the
// object's Interface table, the rest goes to DaxClass.
template <class Interface>
VelmoraError TestVfsObject<Interface>::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxVfs::iid || iid == Interface::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<Interface*>(this);
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

class DaxVfsTest : public TestVfsObject<IDaxVfs> {
 public:
  DaxVfsTest() { DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this)); }
  ~DaxVfsTest() override { DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this)); }

  // A URL parameter "fail" makes Create fail with its value; "pure" makes
  // a pure-virtual call.
  VelmoraError Create(DaxClassAttributes& attributes) override {
    const char* kind = KindName();
    DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create(flags=0x%08x) %s", static_cast<void*>(this),
           attributes.flags, kind);
    VelmoraError err = DaxClass::Create(attributes);
    if (err) return err;
    DaxString url;
    err = url.assign(attributes.url);
    if (err) return err;
    uint32_t fail = 0;
    if (url.get_url_parameter_uint("fail", &fail) == DAX_OK) return static_cast<VelmoraError>(fail);
    DaxString pure;
    if (url.get_url_parameter("pure", &pure) == DAX_OK) {
      PureCaller* caller = new PureCallerImpl;
      delete caller;
    }
    return m_url.assign(attributes.url);
  }
};

// Like a real device, it starts talking to its device in Create; a request
// that reaches it by mistake would show as an "opening" line.
class DaxTestDevice : public DaxDeviceClass {
 public:
  DaxTestDevice() { DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this)); }
  ~DaxTestDevice() override {
    DaxDeviceClass::Delete();
    DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  }
  const char* GetClassName() override { return "DaxTestDevice"; }
  VelmoraError Create(DaxClassAttributes& attributes) override {
    VelmoraError err = DaxDeviceClass::Create(attributes);
    if (err) return err;
    DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: opening %s", static_cast<void*>(this),
           attributes.url ? attributes.url : "(null)");
    return DAX_OK;
  }
  VelmoraError Delete() override {
    DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete()", static_cast<void*>(this));
    return DaxDeviceClass::Delete();
  }
};

// A folder whose entries are the lines of the file it sits on (URL
// parameter "file", any VFS URL): the file is made by whichever plug-in
// takes its URL, and the folder hands it out as its source.
class DaxVfsTestFolder : public TestVfsObject<IDaxVfsFolder> {
 public:
  DaxVfsTestFolder() : m_file(nullptr) {
    DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
  }
  ~DaxVfsTestFolder() override {
    DaxSafeRelease(m_file);
    DAXLOG(s_testPluginLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  }

  VelmoraError Create(DaxClassAttributes& attributes) override {
    VelmoraError err = DaxClass::Create(attributes);
    if (!err) err = m_url.assign(attributes.url);
    DaxString file;
    if (!err) err = m_url.get_url_parameter("file", &file);
    if (err) return err;
    DaxClassIO io{};
    void* out = nullptr;
    err = g_class_factory.CreateVfs(&out, file.c_str(), nullptr, 0, IDaxVfsFile::iid, io, attributes.task_source);
    if (err) return err;
    m_file = static_cast<IDaxVfsFile*>(out);
    return DAX_OK;
  }

  VelmoraError Cancel() override { return m_file->Cancel(); }
  VelmoraError Enable() override { return m_file->Enable(); }
  VelmoraError GetSource(void** out, const char* iid) override { return m_file->QueryInterface(out, iid); }

  // One entry per line of the file: its text as VFS_NAME, its number as
  // VFS_INDEX, and the count of entries as VFS_COUNT of item 0.
  VelmoraError CreateMetadata() override {
    IDaxPool* pool = ClassIO().pool;
    if (!pool) return DAXERR_INVALID_ARG;
    char buffer[256];
    size_t read = 0;
    VelmoraError err = m_file->Read(buffer, 0, sizeof buffer - 1, &read);
    if (err && err != DAXERR_END_OF_FILE) return err;
    buffer[read] = 0;
    pool->BeginChanges();
    pool->ResetItems();
    uint32_t count = 0;
    for (char* line = buffer; *line;) {
      char* end = line;
      while (*end && *end != '\n') ++end;
      char kept = *end;
      *end = 0;
      ++count;
      pool->AddString(DAXMETANAME_VFS_NAME, count, line);
      pool->AddUint32(DAXMETANAME_VFS_INDEX, count, count);
      line = kept ? end + 1 : end;
    }
    pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, count);
    pool->EndChanges();
    return DAX_OK;
  }
  VelmoraError CreateFolder(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DeleteEntry(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RenameEntry(const char*, const char*) override { return DAXERR_NOT_IMPLEMENTED; }

 private:
  IDaxVfsFile* m_file;
};

const char* const kVfsIids[] = {IDaxVfs::iid, nullptr};

const DaxFactoryRule kVfsRule = {
    "daxtest", kVfsIids, DAX_SOURCE_ABSENT, /*url_required=*/true, /*flags_clear=*/0x200,
    /*flags_nonzero=*/false, /*pool_required=*/false};

const DaxFactoryNames kVfsNames = {"DaxCreateVfsTest", "DaxVfsTest"};

const char* const kFolderIids[] = {IDaxVfs::iid, IDaxVfsFolder::iid, nullptr};

const DaxFactoryRule kFolderRule = {
    "daxfolder", kFolderIids, DAX_SOURCE_ABSENT, /*url_required=*/true, /*flags_clear=*/0x200,
    /*flags_nonzero=*/false, /*pool_required=*/false};

const DaxFactoryNames kFolderNames = {"DaxCreateVfsTestFolder", "DaxVfsTestFolder"};

// No decline test, as real device factories: the registry calls it only
// for its class.
const DaxFactoryRule kDeviceRule = {nullptr, nullptr, DAX_SOURCE_ANY, false, 0, false, false};

const DaxFactoryNames kDeviceNames = {"DaxCreateVfsTestDevice", "DaxTestDevice"};

}  // namespace

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsTest(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxVfsTest>(out, attributes, kVfsRule, kVfsNames, s_testPluginLog);
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsTestFolder(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxVfsTestFolder>(out, attributes, kFolderRule, kFolderNames, s_testPluginLog);
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsTestDevice(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxTestDevice>(out, attributes, kDeviceRule, kDeviceNames, s_testPluginLog);
}
