// A plug-in built and loaded like the real ones, to try the contract: a VFS
// class for "daxtest" URLs, a device class for the device registry, and an
// object that makes a pure-virtual call when asked to.

#include "DaxClass.h"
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
__attribute__((noipa)) void CallHook(PureCaller* caller) { caller->Hook(); }

class PureCallerImpl : public PureCaller {
 public:
  void Hook() override {}
};

namespace {

const DaxLogEx::Description kLogDescription = {"Velmora/test/plugin", "DaxVfsTest", 0};
DaxLogEx::Logger s_log(kLogDescription);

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

class DaxVfsTest : public DaxClass, public IDaxVfs {
 public:
  DaxVfsTest() { DAXLOG(s_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this)); }
  ~DaxVfsTest() override { DAXLOG(s_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this)); }

  DAX_UNKNOWN_FORWARD(DaxClass)

  // A URL parameter "fail" makes Create fail with its value; "pure" makes
  // a pure-virtual call.
  VelmoraError Create(DaxClassAttributes& attributes) override {
    const char* kind = KindName();
    DAXLOG(s_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create(flags=0x%08x) %s", static_cast<void*>(this),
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
    return DAX_OK;
  }
};

VelmoraError DaxVfsTest::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxVfs::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxVfs*>(this);
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

class DaxTestDevice : public DaxDeviceClass {
 public:
  DaxTestDevice() { DAXLOG(s_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this)); }
  ~DaxTestDevice() override {
    DaxDeviceClass::Delete();
    DAXLOG(s_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  }
  const char* GetClassName() override { return "DaxTestDevice"; }
};

const char* const kVfsIids[] = {IDaxVfs::iid, nullptr};

const DaxFactoryRule kVfsRule = {
    "daxtest", kVfsIids, DAX_SOURCE_ABSENT, /*url_required=*/true, /*flags_clear=*/0x200,
    /*flags_nonzero=*/false, /*pool_required=*/false};

const DaxFactoryNames kVfsNames = {"DaxCreateVfsTest", "DaxVfsTest"};

const DaxFactoryRule kDeviceRule = {nullptr, nullptr, DAX_SOURCE_ANY, false, 0, false, false};

const DaxFactoryNames kDeviceNames = {"DaxCreateTestDevice", "DaxTestDevice"};

}  // namespace

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsTest(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxVfsTest>(out, attributes, kVfsRule, kVfsNames, s_log);
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateTestDevice(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxTestDevice>(out, attributes, kDeviceRule, kDeviceNames, s_log);
}
