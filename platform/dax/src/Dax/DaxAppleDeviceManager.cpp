/*
 * Watches udev for Apple USB devices and keeps an IDaxDevice for each one it could create, telling
 * a listener when they arrive and leave. Start opens the monitor, reports what is already plugged
 * in on the caller's thread, then starts a thread that follows events in Run until Stop signals
 * it. Arrived and Left therefore run on one thread at a time, and the mutex is there for Count,
 * which may come from another. The listener is called without the mutex held, so it can call Count
 * itself.
 */
#include "DaxAppleDeviceManager.h"

#include <libudev.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kDeviceManagerLogDescription = {"Velmora/engine/devicemanager", "DaxAppleDeviceManager", 0};
const DaxLogEx::Logger s_deviceManagerLog(kDeviceManagerLogDescription);

constexpr char kAppleVendorId[] = "05ac";

// The usb subsystem also lists the interfaces of a device, so the type is checked to report one
// plugged device once. A missing type is let through and the vendor id decides.
bool IsAppleUsbDevice(struct udev_device* device) {
  const char* type = udev_device_get_devtype(device);
  const char* vendor = udev_device_get_sysattr_value(device, "idVendor");
  return (!type || strcmp(type, "usb_device") == 0) && vendor && strcasecmp(vendor, kAppleVendorId) == 0;
}

}  // namespace

struct DaxAppleDeviceManager::State {
  std::mutex mutex;  // guards devices
  std::map<std::string, IDaxDevice*> devices;  // by sysfs name, one reference each
  std::string class_name;
  DaxClassIO io{};
  Listener listener = nullptr;
  void* context = nullptr;
  struct udev* udev = nullptr;
  struct udev_monitor* monitor = nullptr;
  // An eventfd: one write makes it readable, which wakes the poll in Run.
  int stop_event = -1;
  std::thread thread;

  void Arrived(const char* sysname);
  void Left(const char* sysname);
  void Run();
};

// A device that cannot be created is still reported, with a null pointer and the error. It is not
// stored, so no kLeft follows for it.
void DaxAppleDeviceManager::State::Arrived(const char* sysname) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (devices.count(sysname)) return;  // enumerated and announced both
  }
  std::string url = std::string("usb://") + sysname;
  void* out = nullptr;
  // Called outside the lock, so Count does not wait while a device is being created.
  VelmoraError err = g_class_factory.Devices().Create(&out, url.c_str(), class_name.c_str(), IDaxDevice::iid, io, 0,
                                                      nullptr);
  IDaxDevice* device = err == DAX_OK ? static_cast<IDaxDevice*>(out) : nullptr;
  DAXLOG(s_deviceManagerLog, err ? DaxLogEx::LEVEL_ERROR : DaxLogEx::LEVEL_INFO, "Apple device arrived at %s: %s %e", url.c_str(),
         class_name.c_str(), err);
  if (device) {
    std::lock_guard<std::mutex> lock(mutex);
    // The map takes over the reference from Create; Left gives it back.
    devices[sysname] = device;
  }
  if (listener) listener(context, kArrived, url.c_str(), device, err);
}

void DaxAppleDeviceManager::State::Left(const char* sysname) {
  IDaxDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = devices.find(sysname);
    // Run passes on removals of any usb device, so this drops the ones not held here, including
    // those whose creation failed.
    if (it == devices.end()) return;
    device = it->second;
    devices.erase(it);
  }
  std::string url = std::string("usb://") + sysname;
  DAXLOG(s_deviceManagerLog, DaxLogEx::LEVEL_INFO, "Apple device left %s", url.c_str());
  // The listener runs before Disconnect and Release, while the map's former reference still keeps
  // the pointer valid.
  if (listener) listener(context, kLeft, url.c_str(), device, DAX_OK);
  g_class_factory.Devices().Disconnect(device, nullptr);
  device->Release();
}

void DaxAppleDeviceManager::State::Run() {
  struct pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stop_event, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0) continue;  // EINTR
    // Checked before the monitor, so a stop wins over device events still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    struct udev_device* device = udev_monitor_receive_device(monitor);
    if (!device) continue;
    const char* action = udev_device_get_action(device);
    const char* sysname = udev_device_get_sysname(device);
    if (action && sysname) {
      // A removed device has no attributes left to read: it is ours when
      // we hold it.
      if (strcmp(action, "add") == 0 && IsAppleUsbDevice(device)) Arrived(sysname);
      else if (strcmp(action, "remove") == 0) Left(sysname);
    }
    udev_device_unref(device);
  }
}

DaxAppleDeviceManager::DaxAppleDeviceManager() : m_state(nullptr) {}

DaxAppleDeviceManager::~DaxAppleDeviceManager() { Stop(); }

VelmoraError DaxAppleDeviceManager::Start(const char* class_name, const DaxClassIO& io, Listener listener,
                                          void* context) {
  if (m_state) return DAXERR_NOT_AVAILABLE;
  if (!class_name) return DAXERR_INVALID_ARG;
  State* s = new State;
  s->class_name = class_name;
  s->io = io;
  s->listener = listener;
  s->context = context;
  s->udev = udev_new();
  s->stop_event = eventfd(0, EFD_CLOEXEC);
  // The monitor listens before the enumeration, so that a device arriving
  // in between is not missed (Arrived ignores one announced twice).
  if (s->udev) s->monitor = udev_monitor_new_from_netlink(s->udev, "udev");
  // m_state is still null here, so everything is freed by hand and Start can be tried again.
  if (!s->udev || !s->monitor || s->stop_event < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(s->monitor, "usb", nullptr) < 0 ||
      udev_monitor_enable_receiving(s->monitor) < 0) {
    DAXLOG(s_deviceManagerLog, DaxLogEx::LEVEL_ERROR, "Start: no udev monitor: %e", DAXERR_OUT_OF_MEMORY);
    if (s->monitor) udev_monitor_unref(s->monitor);
    if (s->udev) udev_unref(s->udev);
    if (s->stop_event >= 0) close(s->stop_event);
    delete s;
    return DAXERR_OUT_OF_MEMORY;
  }
  // Set before the enumeration, so that Count already works from a listener called by Arrived.
  m_state = s;
  struct udev_enumerate* enumerate = udev_enumerate_new(s->udev);
  if (enumerate) {
    udev_enumerate_add_match_subsystem(enumerate, "usb");
    udev_enumerate_add_match_sysattr(enumerate, "idVendor", kAppleVendorId);
    udev_enumerate_scan_devices(enumerate);
    struct udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
      struct udev_device* device = udev_device_new_from_syspath(s->udev, udev_list_entry_get_name(entry));
      if (!device) continue;
      if (IsAppleUsbDevice(device)) s->Arrived(udev_device_get_sysname(device));
      udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
  }
  // Started only after the enumeration, so that Arrived never runs on two threads at once. Events
  // received meanwhile wait in the monitor's socket.
  s->thread = std::thread(&State::Run, s);
  return DAX_OK;
}

// Ends the thread first, then reports kLeft for each device still held, on the caller's thread.
// Must not be called from the listener: on the monitor thread it would join itself.
void DaxAppleDeviceManager::Stop() {
  State* s = m_state;
  if (!s) return;
  uint64_t one = 1;
  ssize_t ignored = write(s->stop_event, &one, sizeof one);
  (void)ignored;
  if (s->thread.joinable()) s->thread.join();
  for (;;) {
    // A copy of the name, because Left erases the map entry that owns the key. The lock is dropped
    // before the call since Left takes it again.
    std::string sysname;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->devices.empty()) break;
      sysname = s->devices.begin()->first;
    }
    s->Left(sysname.c_str());
  }
  udev_monitor_unref(s->monitor);
  udev_unref(s->udev);
  close(s->stop_event);
  delete s;
  m_state = nullptr;
}

uint32_t DaxAppleDeviceManager::Count() {
  if (!m_state) return 0;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return static_cast<uint32_t>(m_state->devices.size());
}
