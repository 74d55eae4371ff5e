#include "DaxClassFactory.h"

#include <string.h>

#include <new>
#include <string>

#include "DaxLogEx.h"
#include "DaxPluginHost.h"
#include "FactoryNames.h"

DaxClassFactory g_class_factory;

namespace {

const DaxLogEx::Description kLogDescription = {"Velmora/engine/classfactory", "DaxClassFactory", 0};
DaxLogEx::Logger s_log(kLogDescription);

DaxClassDevices g_devices;

}  // namespace

VelmoraError DaxClassFactory::CreateVfs(void** out, const char* url, IDaxUnknown* source, uint32_t flags,
                                        const char* iid, const DaxClassIO& io, IDaxUnknown* task_source) {
  return CreateVfsEx(out, url, nullptr, source, flags, iid, io, task_source);
}

VelmoraError DaxClassFactory::CreateVfsEx(void** out, const char* url, const char* params, IDaxUnknown* parent,
                                          uint32_t flags, const char* iid, const DaxClassIO& io,
                                          IDaxUnknown* task_source) {
  DaxClassAttributes attributes{};
  attributes.iid = iid;
  attributes.url = url;
  attributes.params = params;
  attributes.source = parent;
  attributes.flags = flags;
  attributes.io = io;
  if (task_source) {
    void* view = nullptr;
    VelmoraError err = task_source->QueryInterface(&view, IDaxTaskSource::iid);
    if (err) {
      DAXLOG(s_log, DaxLogEx::LEVEL_ERROR, "CreateVfs(%s): 0x%p is no task source: %e", url ? url : "(null)",
             static_cast<void*>(task_source), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    attributes.task_source = static_cast<IDaxTaskSource*>(view);
  }
  // Offered to the VFS factories in load order; device factories take any
  // request and are reached only through the device registry.
  const char* taken_by = nullptr;
  VelmoraError err = DAXERR_NOT_MINE;
  const size_t prefix_length = strlen(DAX_FACTORY_PREFIX "Vfs");
  for (uint32_t m = 0; err == DAXERR_NOT_MINE && m < DaxPluginHost::Count(); ++m) {
    const DaxPluginModule* module = DaxPluginHost::At(m);
    for (uint32_t f = 0; module && f < module->FactoryCount(); ++f) {
      const char* name = module->FactoryName(f);
      if (strncmp(name, DAX_FACTORY_PREFIX "Vfs", prefix_length) != 0 || g_devices.IsDeviceFactory(name)) continue;
      err = module->Factory(f)(out, attributes);
      if (err != DAXERR_NOT_MINE) {
        taken_by = name;
        break;
      }
    }
  }
  DaxSafeRelease(attributes.task_source);
  DAXLOG(s_log, DaxLogEx::LEVEL_DEBUG, "CreateVfs(%s, %s) by %s returned %e", url ? url : "(null)",
         iid ? iid : "(null)", taken_by ? taken_by : "no factory", err);
  return err;
}

VelmoraError DaxClassFactory::CreateInstance(void** out, const char* url, const char* class_id, const char* iid,
                                             const DaxClassIO& io, uint32_t flags) {
  if (!class_id) return DAXERR_INVALID_ARG;
  DaxClassAttributes attributes{};
  attributes.iid = iid;
  attributes.url = url;
  attributes.class_name = class_id;
  attributes.flags = flags;
  attributes.io = io;
  try {
    return DaxPluginHost::OfferTo(out, attributes, dax_engine::FactoryExportFor(class_id).c_str());
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}

DaxClassDevices& DaxClassFactory::Devices() { return g_devices; }
