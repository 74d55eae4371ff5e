#include "DaxClassDevices.h"

#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxPluginHost.h"

namespace {

const DaxLogEx::Description kClassDevicesLogDescription = {"Velmora/engine/devices", "DaxClassDevices", 0};
DaxLogEx::Logger s_classDevicesLog(kClassDevicesLogDescription);

// The device classes of the plug-ins and engine components, with the
// factory each one's implementer exports.
struct ClassFactory {
  std::string class_name;
  std::string factory;  // the export, or the built-in factory's name
  DaxFactoryFn built_in;  // null for a plug-in export
};

const ClassFactory kKnownClasses[] = {
    {"DaxIAPDevice", "DaxCreateIAPDevice", nullptr},
    {"DaxMTPDevice", "DaxCreateVfsMTPDevice", nullptr},
    {"DaxAppleAuth", "DaxCreateAppleAuth", nullptr},
    {"DaxTrackStorage", "DaxCreateTrackStorage", nullptr},
};

// The class's entry, or null. Called with the lock held.
const ClassFactory* FindClass(const std::deque<ClassFactory>& classes, const char* class_name) {
  for (const ClassFactory& c : classes)
    if (c.class_name == class_name) return &c;
  return nullptr;
}

struct Device {
  std::string name;
  std::string class_name;
  IDaxUnknown* object;         // the registry's reference, canonical IDaxUnknown view
  IDaxDeviceClass* lifetime;   // borrowed view of the same object; null when it has none
  uint32_t keep_alive_ms;      // read once at registration
  bool idle;                   // only the registry holds it
  uint64_t idle_since;         // clock value when it became idle
  bool deleting;               // taken out of service; the entry goes once Delete is done
};

uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct DeviceRegistry {
  // Recursive: a device's factory may ask the registry for another device.
  std::recursive_mutex mutex;
  std::condition_variable_any wake;  // the reaper waits on it
  std::vector<Device> devices;
  // A deque: entries never move, so texts handed out by FactoryFor stay valid.
  std::deque<ClassFactory> classes{std::begin(kKnownClasses), std::end(kKnownClasses)};
  uint64_t (*now)() = MonotonicMs;
  // Moves of an installed clock (ClockMoved): time on it passes only when
  // its owner says so, so the reaper waits for these instead of real time.
  uint64_t clock_moves = 0;
  bool reaper_started = false;
};

DeviceRegistry& deviceRegistry() {
  // Never destroyed: devices may be released by threads still running at exit.
  static DeviceRegistry* r = new DeviceRegistry;
  return *r;
}

IDaxUnknown* Identity(IDaxUnknown* object) {
  void* u = nullptr;
  if (!object || object->QueryInterface(&u, IDaxUnknown::iid) != DAX_OK) return nullptr;
  IDaxUnknown* unknown = static_cast<IDaxUnknown*>(u);
  unknown->Release();  // only the address is wanted
  return unknown;
}

bool IsIdle(const Device& d) { return !d.deleting && d.lifetime && d.lifetime->ReferenceCount() == 1; }

// Updates the idle marks and takes the devices whose keep-alive time has
// passed out of service into `expired`. Called with the lock held; the
// vector has room for every device.
void CollectExpired(DeviceRegistry& r, std::vector<Device>& expired) {
  uint64_t now = r.now();
  for (Device& d : r.devices) {
    if (!IsIdle(d)) {
      d.idle = false;
      continue;
    }
    if (!d.idle) {
      d.idle = true;
      d.idle_since = now;
    }
    if (d.keep_alive_ms != DAX_KEEP_ALIVE_UNLIMITED && now - d.idle_since >= d.keep_alive_ms) {
      expired.push_back(d);  // first: a failed copy leaves the device in service
      d.deleting = true;
    }
  }
}

// Ends the life of devices taken out of service, then forgets them. Called
// without the lock: Delete and the last Release may use the registry. Until
// the entry is gone, a Create of the same device waits, so that a device is
// never opened twice.
void DeleteDevices(const std::vector<Device>& devices, const char* why) {
  if (devices.empty()) return;
  for (const Device& d : devices) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_DEBUG, "%s(%s, %s): deleting device 0x%p", why, d.name.c_str(),
           d.class_name.c_str(), static_cast<void*>(d.object));
    if (d.lifetime) d.lifetime->Delete();
    d.object->Release();
  }
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (const Device& gone : devices) {
    for (auto it = r.devices.begin(); it != r.devices.end(); ++it) {
      if (it->deleting && it->object == gone.object) {
        r.devices.erase(it);
        break;
      }
    }
  }
  r.wake.notify_all();
}

// Deletes the devices whose time has passed, outside the lock. The earliest
// deadline of the rest, or 0 when none is waiting.
uint64_t NextDeadline(DeviceRegistry& r) {
  uint64_t next = 0;
  for (const Device& d : r.devices) {
    if (d.deleting || !d.idle || d.keep_alive_ms == DAX_KEEP_ALIVE_UNLIMITED) continue;
    uint64_t deadline = d.idle_since + d.keep_alive_ms;
    if (next == 0 || deadline < next) next = deadline;
  }
  return next;
}

void ReaperLoop() {
  DeviceRegistry& r = deviceRegistry();
  uint64_t clock_moves_seen = 0;
  for (;;) {
    std::vector<Device> expired;
    try {
      std::unique_lock<std::recursive_mutex> lock(r.mutex);
      bool installed_clock = r.now != MonotonicMs;
      if (installed_clock && clock_moves_seen == r.clock_moves) {
        r.wake.wait(lock);
        continue;
      }
      clock_moves_seen = r.clock_moves;
      expired.reserve(r.devices.size());
      CollectExpired(r, expired);
      if (expired.empty()) {
        uint64_t deadline = NextDeadline(r);
        if (deadline == 0 || installed_clock) {
          r.wake.wait(lock);
        } else {
          uint64_t now = r.now();
          uint64_t wait_ms = deadline > now ? deadline - now : 0;
          r.wake.wait_for(lock, std::chrono::milliseconds(wait_ms));
        }
        continue;
      }
    } catch (const std::bad_alloc&) {
      // Try again later; nothing was taken out of service.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    DeleteDevices(expired, "KeepAliveExpired");
  }
}

// Starts the reaper the first time a device waits for its time to pass.
// Called with the lock held.
void WakeReaper(DeviceRegistry& r) {
  if (!r.reaper_started && NextDeadline(r) != 0) {
    try {
      std::thread(ReaperLoop).detach();
      r.reaper_started = true;
    } catch (const std::exception&) {
      // Without the thread the idle devices still expire at the next
      // registry call.
      DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_WARNING, "cannot start the keep-alive thread");
      return;
    }
  }
  r.wake.notify_all();
}

}  // namespace

VelmoraError DaxClassDevices::Create(void** out, const char* device_name, const char* class_name, const char* iid,
                                     const DaxClassIO& io, uint32_t flags, IDaxUnknown* outer) {
  if (!out || !device_name || !class_name || !iid) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "CreateDevice(%s, %s, %s): missing argument: %e",
           device_name ? device_name : "(null)", class_name ? class_name : "(null)", iid ? iid : "(null)",
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  ExpireIdle();
  DeviceRegistry& r = deviceRegistry();
  VelmoraError err = DAX_OK;
  try {
    std::unique_lock<std::recursive_mutex> lock(r.mutex);
    bool found = false;
    for (;;) {
      auto it = r.devices.begin();
      for (; it != r.devices.end(); ++it)
        if (it->name == device_name && it->class_name == class_name) break;
      if (it == r.devices.end()) break;
      if (it->deleting) {
        // The device is being deleted: wait until it is gone, then make a
        // new one.
        r.wake.wait(lock);
        continue;
      }
      err = it->object->QueryInterface(out, iid);
      if (err == DAX_OK)
        it->idle = false;
      else
        DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "CreateDevice(%s, %s): the device has no interface %s: %e", device_name,
               class_name, iid, err);
      found = true;
      break;
    }
    if (!found) {
      const ClassFactory* entry_class = FindClass(r.classes, class_name);
      const char* factory = entry_class ? entry_class->factory.c_str() : nullptr;
      if (!factory) {
        DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "CreateDevice(%s, %s): no factory for this device class: %e",
               device_name, class_name, DAXERR_NOT_MINE);
        err = DAXERR_NOT_MINE;
      } else {
        DaxClassAttributes attributes{};
        attributes.iid = iid;
        attributes.url = device_name;
        attributes.class_name = class_name;
        attributes.outer = outer;
        attributes.flags = flags;
        attributes.io = io;
        if (!attributes.io.options) attributes.io.options = g_class_factory.Options();
        // Everything registering needs is made before the device exists, so
        // that registering it cannot fail afterwards.
        r.devices.reserve(r.devices.size() + 1);
        Device entry{device_name, class_name, nullptr, nullptr, DAX_KEEP_ALIVE_UNLIMITED, false, 0, false};
        void* created = nullptr;
        if (entry_class->built_in)
          err = entry_class->built_in(&created, attributes);
        else
          err = DaxPluginHost::OfferTo(&created, attributes, factory);
        DAXLOG(s_classDevicesLog, err ? DaxLogEx::LEVEL_ERROR : DaxLogEx::LEVEL_DEBUG, "CreateDevice(%s, %s) by %s returned %e",
               device_name, class_name, factory, err);
        if (!err && !created) err = DAXERR_UNEXPECTED;
        if (!err) {
          IDaxUnknown* view = static_cast<IDaxUnknown*>(created);
          void* identity = nullptr;
          err = view->QueryInterface(&identity, IDaxUnknown::iid);
          if (err) {
            DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "CreateDevice(%s, %s): the device has no IDaxUnknown: %e",
                   device_name, class_name, err);
            view->Release();
          } else {
            entry.object = static_cast<IDaxUnknown*>(identity);
            void* lifetime = nullptr;
            if (entry.object->QueryInterface(&lifetime, IDaxDeviceClass::iid) == DAX_OK) {
              entry.lifetime = static_cast<IDaxDeviceClass*>(lifetime);
              entry.lifetime->Release();  // borrowed: entry.object keeps the device
              entry.keep_alive_ms = entry.lifetime->KeepAliveDurationMS();
            }
            r.devices.push_back(std::move(entry));
            *out = created;
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    err = DAXERR_OUT_OF_MEMORY;
  }
  return err;
}

VelmoraError DaxClassDevices::Find(void** out, const char* device_name, const char* class_name, const char* iid) {
  if (!out || !device_name || !class_name || !iid) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "FindDevice(%s, %s): missing argument: %e",
           device_name ? device_name : "(null)", class_name ? class_name : "(null)", DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  ExpireIdle();
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (Device& d : r.devices) {
    if (!d.deleting && d.name == device_name && d.class_name == class_name) {
      VelmoraError err = d.object->QueryInterface(out, iid);
      if (err == DAX_OK)
        d.idle = false;
      else
        DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "FindDevice(%s, %s): the device has no interface %s: %e", device_name,
               class_name, iid, err);
      return err;
    }
  }
  return DAXERR_NOT_FOUND;
}

VelmoraError DaxClassDevices::Disconnect(IDaxDevice* device, volatile int32_t* /*reference_count*/) {
  IDaxUnknown* identity = Identity(device);
  if (!identity) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "DisconnectDevice(0x%p): not a device: %e", static_cast<void*>(device),
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  std::vector<Device> removed;
  try {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    for (Device& d : r.devices) {
      if (!d.deleting && d.object == identity) {
        removed.push_back(d);  // first: a failed copy leaves the device in service
        d.deleting = true;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  if (removed.empty()) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_INFO, "DisconnectDevice(0x%p): not registered: %e", static_cast<void*>(device),
           DAXERR_NOT_FOUND);
    return DAXERR_NOT_FOUND;
  }
  DeleteDevices(removed, "DisconnectDevice");
  return DAX_OK;
}

const char* DaxClassDevices::FactoryFor(const char* class_name) {
  if (!class_name) return nullptr;
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  const ClassFactory* c = FindClass(r.classes, class_name);
  return c ? c->factory.c_str() : nullptr;  // entries are never changed or removed
}

VelmoraError DaxClassDevices::RegisterClass(const char* class_name, const char* factory_export) {
  return AddClass(class_name, factory_export, nullptr);
}

VelmoraError DaxClassDevices::RegisterBuiltIn(const char* class_name, DaxFactoryFn factory) {
  if (class_name && factory) {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    for (ClassFactory& c : r.classes) {
      // A class of the engine's table whose plug-in export is stood in for
      // by code of the process (a test linking the plug-in's objects): the
      // export's name stays, its maker is the given function from now on.
      if (c.class_name == class_name && !c.built_in && c.factory != class_name) {
        c.built_in = factory;
        return DAX_OK;
      }
    }
  }
  return AddClass(class_name, class_name, factory);
}

VelmoraError DaxClassDevices::AddClass(const char* class_name, const char* factory_name, DaxFactoryFn built_in) {
  if (!class_name || !factory_name || !*class_name || !*factory_name) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "RegisterClass(%s, %s): missing name: %e", class_name ? class_name : "(null)",
           factory_name ? factory_name : "(null)", DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  if (const ClassFactory* c = FindClass(r.classes, class_name)) {
    // The first registration stays: texts handed out by FactoryFor must
    // stay valid, and a class keeps one factory for the life of the engine.
    bool same = c->factory == factory_name && c->built_in == built_in;
    if (!same)
      DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_ERROR, "RegisterClass(%s, %s): the class is made by %s: %e", class_name,
             factory_name, c->factory.c_str(), DAXERR_NOT_AVAILABLE);
    return same ? DAX_OK : DAXERR_NOT_AVAILABLE;
  }
  try {
    r.classes.push_back(ClassFactory{class_name, factory_name, built_in});
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

bool DaxClassDevices::IsDeviceFactory(const char* factory_export) {
  if (!factory_export) return false;
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (const ClassFactory& c : r.classes)
    if (c.factory != c.class_name && c.factory == factory_export) return true;  // built-ins carry their class name
  return false;
}

void DaxClassDevices::ExpireIdle() {
  DeviceRegistry& r = deviceRegistry();
  std::vector<Device> expired;
  try {
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    expired.reserve(r.devices.size());
    CollectExpired(r, expired);
    WakeReaper(r);
  } catch (const std::bad_alloc&) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_WARNING, "ExpireIdle(): out of memory");
  }
  DeleteDevices(expired, "KeepAliveExpired");
}

uint32_t DaxClassDevices::Count() {
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  uint32_t count = 0;
  for (const Device& d : r.devices) count += d.deleting ? 0 : 1;
  return count;
}

void DaxClassDevices::NoteReleased(IDaxUnknown* identity) {
  DeviceRegistry& r = deviceRegistry();
  std::vector<Device> expired;
  try {
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    // The pointer is only compared: a device that is not registered (any
    // more) may be gone already.
    bool registered = false;
    for (const Device& d : r.devices) registered = registered || (!d.deleting && d.object == identity);
    if (!registered) return;
    expired.reserve(r.devices.size());
    CollectExpired(r, expired);
    WakeReaper(r);
  } catch (const std::bad_alloc&) {
    DAXLOG(s_classDevicesLog, DaxLogEx::LEVEL_WARNING, "NoteReleased(): out of memory");
  }
  DeleteDevices(expired, "KeepAliveExpired");
}

void DaxClassDevices::SetClock(uint64_t (*now_ms)()) {
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.now = now_ms ? now_ms : MonotonicMs;
  r.wake.notify_all();
}

void DaxClassDevices::ClockMoved() {
  DeviceRegistry& r = deviceRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  ++r.clock_moves;
  WakeReaper(r);
}
