/*
 * Turns creation requests into a DaxClassAttributes record and passes it to whoever can make the
 * object. The CreateVfs calls go to the local folder code or are offered to the plug-in host,
 * while the CreateInstance calls go to the one factory that InstanceFactoryFor names for the
 * class. Both paths fill in the process-wide options when the caller's io brings none. Those
 * options are made on first use, and LoadOptions reads a settings file into the same object.
 */
#include "DaxClassFactory.h"
#include "DaxLocalFolder.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "DaxLogEx.h"
#include "DaxPluginHost.h"
#include "FactoryNames.h"

DaxClassFactory g_class_factory;

namespace {

const DaxLogEx::Description kClassFactoryLogDescription = {"Velmora/engine/classfactory", "DaxClassFactory", 0};
DaxLogEx::Logger s_classFactoryLog(kClassFactoryLogDescription);

DaxClassDevices g_devices;

std::once_flag g_options_once;
IDaxOptions* g_options = nullptr;  // lives as long as the process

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
  // This can still be null when the options could not be created; the request goes on regardless.
  if (!attributes.io.options) attributes.io.options = Options();
  if (task_source) {
    void* view = nullptr;
    // The reference gained here is held until the factory has answered and is then released
    // whatever the result. An object without the interface ends the call before any factory is
    // asked.
    VelmoraError err = task_source->QueryInterface(&view, IDaxTaskSource::iid);
    if (err) {
      DAXLOG(s_classFactoryLog, DaxLogEx::LEVEL_ERROR, "CreateVfs(%s): 0x%p is no task source: %e", url ? url : "(null)",
             static_cast<void*>(task_source), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    attributes.task_source = static_cast<IDaxTaskSource*>(view);
  }
  // Kept only for the log line below; null means that no factory took the url.
  const char* taken_by = nullptr;
  VelmoraError err;
  // Asked first, so plug-ins are not offered a url that the local folders take.
  if (DaxLocalFolderTakes(url)) {
    // Folders of the local file system are the engine's own.
    taken_by = "the local folders";
    err = DaxCreateLocalFolder(out, attributes);
  } else {
    err = DaxPluginHost::OfferVfs(out, attributes, &taken_by);
  }
  DaxSafeRelease(attributes.task_source);
  DAXLOG(s_classFactoryLog, DaxLogEx::LEVEL_DEBUG, "CreateVfs(%s, %s) by %s returned %e", url ? url : "(null)",
         iid ? iid : "(null)", taken_by ? taken_by : "no factory", err);
  return err;
}

VelmoraError DaxClassFactory::CreateInstance(void** out, const char* url, const char* class_id, const char* iid,
                                             const DaxClassIO& io, uint32_t flags) {
  return CreateInstanceWith(out, url, nullptr, class_id, iid, io, flags);
}

VelmoraError DaxClassFactory::CreateInstanceOn(void** out, IDaxUnknown* source, const char* class_id,
                                               const char* iid, const DaxClassIO& io, uint32_t flags) {
  // The source stands in for the url, which is passed as null, so it must be there.
  if (!source) return DAXERR_INVALID_ARG;
  return CreateInstanceWith(out, nullptr, source, class_id, iid, io, flags);
}

VelmoraError DaxClassFactory::CreateInstanceWith(void** out, const char* url, IDaxUnknown* source,
                                                 const char* class_id, const char* iid, const DaxClassIO& io,
                                                 uint32_t flags) {
  if (!class_id) return DAXERR_INVALID_ARG;
  DaxClassAttributes attributes{};
  attributes.iid = iid;
  attributes.url = url;
  attributes.source = source;
  attributes.class_name = class_id;
  attributes.flags = flags;
  attributes.io = io;
  if (!attributes.io.options) attributes.io.options = Options();
  // The class name alone picks the factory; the url plays no part. An unknown class ends with
  // DAXERR_NOT_MINE and no plug-in is asked.
  const char* factory = dax_engine::InstanceFactoryFor(class_id);
  if (!factory) {
    DAXLOG(s_classFactoryLog, DaxLogEx::LEVEL_ERROR, "CreateInstance(%s, %s): no factory for this class: %e", url ? url : "(null)",
           class_id, DAXERR_NOT_MINE);
    return DAXERR_NOT_MINE;
  }
  return DaxPluginHost::OfferTo(out, attributes, factory);
}

DaxClassDevices& DaxClassFactory::Devices() { return g_devices; }

IDaxOptions* DaxClassFactory::Options() {
  // Threads that arrive during the first call wait for it to finish. A failed creation is not
  // tried again: g_options stays null and later calls return null too.
  std::call_once(g_options_once, [] {
    if (DaxCreateOptions(&g_options) != DAX_OK) g_options = nullptr;
  });
  return g_options;
}

VelmoraError DaxClassFactory::LoadOptions(const char* path) {
  if (!path) return DAXERR_INVALID_ARG;
  IDaxOptions* options = Options();
  if (!options) return DAXERR_OUT_OF_MEMORY;
  FILE* file = fopen(path, "rb");
  if (!file) {
    DAXLOG(s_classFactoryLog, DaxLogEx::LEVEL_ERROR, "LoadOptions(%s): cannot read the file: %e", path, DAXERR_NOT_FOUND_OBJECT);
    return DAXERR_NOT_FOUND_OBJECT;
  }
  // One byte more than the parser takes, so that an oversized file is seen.
  std::string text;
  VelmoraError err = DAX_OK;
  try {
    // Reading goes on while the text holds at most 1048576 bytes, so it can end up to one
    // 4096-byte block above that, which shows the parser that the file is too big.
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= 1024 * 1024) text.append(buffer, n);
    // fread returns 0 both at the end of the file and on a read error; only ferror tells them
    // apart.
    if (ferror(file)) err = DAXERR_NOT_FOUND_OBJECT;
  } catch (const std::bad_alloc&) {
    err = DAXERR_OUT_OF_MEMORY;
  }
  // Placed after the try block so that the file is closed on the out-of-memory path as well.
  fclose(file);
  uint32_t line = 0;
  // Skipped after a read error, so settings from half a file are not applied.
  if (!err) err = DaxParseOptions(options, text.data(), text.size(), &line);
  if (err == DAXERR_CORRUPT && line)
    DAXLOG(s_classFactoryLog, DaxLogEx::LEVEL_ERROR, "LoadOptions(%s): line %u is not a setting: %e", path, line, err);
  else if (err)
    DAXLOG(s_classFactoryLog, DaxLogEx::LEVEL_ERROR, "LoadOptions(%s) failed: %e", path, err);
  return err;
}
