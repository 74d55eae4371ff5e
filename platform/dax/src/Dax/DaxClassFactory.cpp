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
                                          IDaxUnknown* /*task_source: tasks run on the caller's thread here*/) {
  DaxClassAttributes attributes{};
  attributes.iid = iid;
  attributes.url = url;
  attributes.params = params;
  attributes.source = parent;
  attributes.flags = flags;
  attributes.io = io;
  const char* taken_by = nullptr;
  VelmoraError err = DaxPluginHost::Offer(out, attributes, DAX_FACTORY_PREFIX "Vfs", &taken_by);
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
