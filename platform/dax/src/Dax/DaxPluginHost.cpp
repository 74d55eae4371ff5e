/*
 * Loads plug-in shared objects into the process and passes object requests to the factory
 * functions they export. Load resolves the path, opens the module, checks that it gives module
 * information, gathers its factories and appends the result to one process-wide list. The Offer
 * calls copy that list under the mutex, then walk the copy without it, in load order, until a
 * factory answers. Modules are never taken off the list and are not changed once they are on it,
 * so the module pointers and names handed out stay valid while the process runs.
 */
#include "DaxPluginHost.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "DaxLogEx.h"
#include "ElfFactoryReader.h"

namespace {

const DaxLogEx::Description kPluginHostLogDescription = {"Velmora/engine/plugins", "DaxPluginHost", 0};
DaxLogEx::Logger s_pluginHostLog(kPluginHostLogDescription);

struct FactoryExport {
  std::string name;
  DaxFactoryFn fn;
};

class LoadedModule final : public DaxPluginModule {
 public:
  std::string path;
  void* handle = nullptr;
  const DaxModuleInfoEntry* info = nullptr;
  std::vector<FactoryExport> factories;
};

struct Host {
  std::mutex mutex;  // guards modules; factories are called without it
  std::vector<LoadedModule*> modules;  // never freed: plug-ins stay loaded
};

Host& host() {
  // Allocated on first use and never destroyed, so the list and its mutex still exist for code
  // that runs while static objects are being torn down.
  static Host* h = new Host;
  return *h;
}

// The cast holds because the modules this host hands out are LoadedModule objects; a
// DaxPluginModule of another kind must not reach it.
const LoadedModule& Impl(const DaxPluginModule* m) { return *static_cast<const LoadedModule*>(m); }

// A stable copy of the module list, so that factories run without the lock
// (a factory may create further objects through the class factory).
std::vector<const LoadedModule*> Modules() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  return std::vector<const LoadedModule*>(h.modules.begin(), h.modules.end());
}

}  // namespace

const char* DaxPluginModule::Path() const { return Impl(this).path.c_str(); }

const DaxModuleInfoEntry* DaxPluginModule::ModuleInfo() const { return Impl(this).info; }

const void* DaxPluginModule::ModuleValue(const char* key) const {
  if (!key) return nullptr;
  // The table has no stored length: it ends at the first entry whose key is null.
  for (const DaxModuleInfoEntry* e = Impl(this).info; e && e->key; ++e) {
    if (strcmp(e->key, key) == 0) return e->value;
  }
  return nullptr;
}

uint32_t DaxPluginModule::FactoryCount() const { return static_cast<uint32_t>(Impl(this).factories.size()); }

const char* DaxPluginModule::FactoryName(uint32_t i) const {
  const auto& f = Impl(this).factories;
  return i < f.size() ? f[i].name.c_str() : nullptr;
}

DaxFactoryFn DaxPluginModule::Factory(uint32_t i) const {
  const auto& f = Impl(this).factories;
  return i < f.size() ? f[i].fn : nullptr;
}

DaxFactoryFn DaxPluginModule::FindFactory(const char* name) const {
  if (!name) return nullptr;
  for (const auto& f : Impl(this).factories)
    if (f.name == name) return f.fn;
  return nullptr;
}

VelmoraError DaxPluginHost::Load(const char* path, const DaxPluginModule** module) {
  if (!path) return DAXERR_INVALID_ARG;
  char resolved[PATH_MAX];
  // The resolved path is a module's identity. Two spellings of one path, or a symbolic link to it,
  // meet the same entry below and do not load it twice.
  if (!realpath(path, resolved)) {
    DAXLOG(s_pluginHostLog, DaxLogEx::LEVEL_ERROR, "Load(%s): no such file", path);
    return DAXERR_NOT_FOUND_OBJECT;
  }
  Host& h = host();
  // Held through the whole load, so that two threads loading one path cannot both miss it in the
  // list and add it twice. The mutex is not recursive: code that dlopen runs in the plug-in must
  // not call back into the host.
  std::lock_guard<std::mutex> lock(h.mutex);
  for (const LoadedModule* m : h.modules) {
    if (m->path == resolved) {
      if (module) *module = m;
      return DAX_OK;
    }
  }
  std::unique_ptr<LoadedModule> m(new (std::nothrow) LoadedModule);
  if (!m) return DAXERR_OUT_OF_MEMORY;
  // Each plug-in keeps its symbols to itself; its hidden allocation
  // operators never take the place of the engine's.
  void* handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    DAXLOG(s_pluginHostLog, DaxLogEx::LEVEL_ERROR, "Load(%s): dlopen failed: %s", resolved, why ? why : "?");
    return DAXERR_NOT_FOUND_OBJECT;
  }
  auto info_fn = reinterpret_cast<DaxModuleInfoFn>(dlsym(handle, DAX_MODULE_INFO_SYMBOL));
  const DaxModuleInfoEntry* info = info_fn ? info_fn() : nullptr;
  if (!info) {
    DAXLOG(s_pluginHostLog, DaxLogEx::LEVEL_ERROR, "Load(%s): not a plug-in: no module information", resolved);
    return DAXERR_CORRUPT;
  }
  // dlsym finds a name it is given but cannot list names, so they are read from the file first and
  // resolved one by one below.
  std::vector<std::string> names;
  VelmoraError err = dax_engine::ReadExportedFunctions(resolved, DAX_FACTORY_PREFIX, &names);
  if (err) {
    DAXLOG(s_pluginHostLog, DaxLogEx::LEVEL_ERROR, "Load(%s): reading its exports returned %e", resolved, err);
    return err;
  }
  try {
    m->path = resolved;
    m->handle = handle;
    m->info = info;
    for (const std::string& name : names) {
      auto fn = reinterpret_cast<DaxFactoryFn>(dlsym(handle, name.c_str()));
      if (fn) m->factories.push_back({name, fn});
    }
    // Last step of the try block: if it throws, the unique_ptr still owns the module and frees it.
    // Once it succeeds the list points to the module, and release() has to follow.
    h.modules.push_back(m.get());
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  DAXLOG(s_pluginHostLog, DaxLogEx::LEVEL_INFO, "Load(%s): %u factories", resolved,
         static_cast<unsigned>(m->factories.size()));
  if (module) *module = m.get();
  m.release();
  return DAX_OK;
}

uint32_t DaxPluginHost::Count() {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  return static_cast<uint32_t>(h.modules.size());
}

// Positions follow load order, and as nothing is removed, an index keeps naming the same module.
const DaxPluginModule* DaxPluginHost::At(uint32_t i) {
  Host& h = host();
  std::lock_guard<std::mutex> lock(h.mutex);
  return i < h.modules.size() ? h.modules[i] : nullptr;
}

// DAXERR_NOT_MINE passes the request on to the next factory. Another answer, an error included,
// ends the walk and is returned, with taken_by set to that factory's name; taken_by is left alone
// when no factory takes the request.
VelmoraError DaxPluginHost::Offer(void** out, DaxClassAttributes& attributes, const char* prefix,
                                  const char** taken_by) {
  static const char kVfsPrefix[] = DAX_FACTORY_PREFIX "Vfs";
  size_t prefix_length = prefix ? strlen(prefix) : 0;
  std::vector<const LoadedModule*> modules;
  try {
    modules = Modules();
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  DaxClassDevices& devices = g_class_factory.Devices();
  for (const LoadedModule* m : modules) {
    for (const FactoryExport& f : m->factories) {
      // A device factory takes any request and opens its device for it:
      // only the device registry reaches it, for its own class.
      if (f.name.compare(0, sizeof kVfsPrefix - 1, kVfsPrefix) != 0) continue;
      // The prefix narrows the test above and does not replace it, so it must itself start like a
      // Vfs factory name to match a factory.
      if (prefix_length && f.name.compare(0, prefix_length, prefix) != 0) continue;
      if (devices.IsDeviceFactory(f.name.c_str())) continue;
      VelmoraError err = f.fn(out, attributes);
      if (err == DAXERR_NOT_MINE) continue;
      if (taken_by) *taken_by = f.name.c_str();
      DAXLOG(s_pluginHostLog, DaxLogEx::LEVEL_DEBUG, "Offer(%s): %s returned %e",
             attributes.url ? attributes.url : "(null)", f.name.c_str(), err);
      return err;
    }
  }
  return DAXERR_NOT_MINE;
}

VelmoraError DaxPluginHost::OfferVfs(void** out, DaxClassAttributes& attributes, const char** taken_by) {
  return Offer(out, attributes, nullptr, taken_by);
}

// Asks only the first module that exports exactly this name, and its answer is final, even
// DAXERR_NOT_MINE. The Vfs and device filters of Offer do not apply.
VelmoraError DaxPluginHost::OfferTo(void** out, DaxClassAttributes& attributes, const char* name) {
  if (!name) return DAXERR_INVALID_ARG;
  std::vector<const LoadedModule*> modules;
  try {
    modules = Modules();
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  for (const LoadedModule* m : modules) {
    if (DaxFactoryFn fn = m->FindFactory(name)) return fn(out, attributes);
  }
  return DAXERR_NOT_MINE;
}
