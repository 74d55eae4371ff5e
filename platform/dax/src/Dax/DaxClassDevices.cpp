#include "DaxClassDevices.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "DaxLogEx.h"
#include "DaxPluginHost.h"
#include "FactoryNames.h"

namespace {

const DaxLogEx::Description kLogDescription = {"Velmora/engine/devices", "DaxClassDevices", 0};
DaxLogEx::Logger s_log(kLogDescription);

struct Device {
  std::string name;
  std::string class_name;
  IDaxUnknown* object;  // the registry's reference, canonical IDaxUnknown view
};

struct Registry {
  // Recursive: a device's factory may ask the registry for another device.
  std::recursive_mutex mutex;
  std::vector<Device> devices;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

IDaxUnknown* Identity(IDaxUnknown* object) {
  void* u = nullptr;
  if (!object || object->QueryInterface(&u, IDaxUnknown::iid) != DAX_OK) return nullptr;
  IDaxUnknown* unknown = static_cast<IDaxUnknown*>(u);
  unknown->Release();  // only the address is wanted
  return unknown;
}

}  // namespace

VelmoraError DaxClassDevices::Create(void** out, const char* device_name, const char* class_name, const char* iid,
                                     const DaxClassIO& io, uint32_t flags, IDaxUnknown* outer) {
  if (!out || !device_name || !class_name || !iid) return DAXERR_INVALID_ARG;
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (const Device& d : r.devices) {
    if (d.name == device_name && d.class_name == class_name) return d.object->QueryInterface(out, iid);
  }
  try {
    std::string factory = dax_engine::FactoryExportFor(class_name);
    DaxClassAttributes attributes{};
    attributes.iid = iid;
    attributes.url = device_name;
    attributes.class_name = class_name;
    attributes.outer = outer;
    attributes.flags = flags;
    attributes.io = io;
    // Everything registering needs is made before the device exists, so
    // that registering it cannot fail afterwards.
    r.devices.reserve(r.devices.size() + 1);
    Device entry{device_name, class_name, nullptr};
    void* created = nullptr;
    VelmoraError err = DaxPluginHost::OfferTo(&created, attributes, factory.c_str());
    DAXLOG(s_log, DaxLogEx::LEVEL_DEBUG, "CreateDevice(%s, %s) by %s returned %e", device_name, class_name,
           factory.c_str(), err);
    if (err) return err;
    IDaxUnknown* view = static_cast<IDaxUnknown*>(created);
    void* identity = nullptr;
    err = view->QueryInterface(&identity, IDaxUnknown::iid);
    if (err) {
      view->Release();
      return err;
    }
    entry.object = static_cast<IDaxUnknown*>(identity);
    r.devices.push_back(std::move(entry));
    *out = created;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError DaxClassDevices::Find(void** out, const char* device_name, const char* class_name, const char* iid) {
  if (!out || !device_name || !class_name || !iid) return DAXERR_INVALID_ARG;
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (const Device& d : r.devices) {
    if (d.name == device_name && d.class_name == class_name) return d.object->QueryInterface(out, iid);
  }
  return DAXERR_NOT_FOUND;
}

VelmoraError DaxClassDevices::Disconnect(IDaxDevice* device, volatile int32_t* /*reference_count*/) {
  IDaxUnknown* identity = Identity(device);
  if (!identity) return DAXERR_INVALID_ARG;
  IDaxUnknown* released = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    for (auto it = r.devices.begin(); it != r.devices.end(); ++it) {
      if (Identity(it->object) == identity) {
        released = it->object;
        r.devices.erase(it);
        break;
      }
    }
  }
  if (!released) return DAXERR_NOT_FOUND;
  // Outside the lock: the last reference may tear the device down, and its
  // teardown may use the registry.
  released->Release();
  return DAX_OK;
}
