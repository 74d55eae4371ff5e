// The USB device watcher: the device folder's sockets, followed with inotify.
#include "DaxUsbDeviceWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "DaxClassDevices.h"
#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"

namespace {

const DaxLogEx::Description kUsbWatcherLogDescription = {"Velmora/usb/DaxUsbDeviceWatcher", "DaxUsbDeviceWatcher", 0};
const DaxLogEx::Logger s_usbWatcherLog(kUsbWatcherLogDescription);

bool UsbWatcherIsPortName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == '.')) return false;
  return true;
}

}  // namespace

struct DaxUsbDeviceWatcher::State {
  std::string dir;
  int inotifyFd = -1;
  int stopPipe[2] = {-1, -1};
  std::thread thread;
  std::set<std::string> present;  // touched by Start, then by the thread only
  Listener listener = nullptr;
  void* context = nullptr;

  bool IsDevice(const std::string& name) {
    struct stat st;
    return UsbWatcherIsPortName(name.c_str()) && stat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  void Arrived(const std::string& name) {
    if (!present.insert(name).second) return;
    DAXLOG(s_usbWatcherLog, DaxLogEx::LEVEL_INFO, "USB device %s arrived", name.c_str());
    listener(context, kArrived, name.c_str());
  }
  void Left(const std::string& name) {
    if (!present.erase(name)) return;
    DAXLOG(s_usbWatcherLog, DaxLogEx::LEVEL_INFO, "USB device %s left", name.c_str());
    listener(context, kLeft, name.c_str());
    void* device = nullptr;
    if (g_class_factory.Devices().Find(&device, name.c_str(), "DaxMTPDevice", IDaxDevice::iid) == DAX_OK) {
      g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(device), nullptr);
      static_cast<IDaxDevice*>(device)->Release();
    }
  }
  void Run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      ssize_t n = read(inotifyFd, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0 || at > n) continue;
        std::string name(e->name);
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (IsDevice(name)) Arrived(name);
        } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
          Left(name);
        }
      }
    }
  }
};

DaxUsbDeviceWatcher::DaxUsbDeviceWatcher() : m_state(nullptr) {}

DaxUsbDeviceWatcher::~DaxUsbDeviceWatcher() { Stop(); }

VelmoraError DaxUsbDeviceWatcher::Start(Listener listener, void* context) {
  if (m_state) return DAXERR_NOT_AVAILABLE;
  if (!listener) return DAXERR_INVALID_ARG;
  State* s = new (std::nothrow) State;
  if (!s) return DAXERR_OUT_OF_MEMORY;
  s->listener = listener;
  s->context = context;
  DaxString dir;
  IDaxOptions* options = g_class_factory.Options();
  s->dir = options && options->GetOption(DAXOPTION_USB_DEVICE_DIR, &dir) == DAX_OK && !dir.empty() ? dir.c_str()
                                                                                                   : "/run/usb-sim";
  s->inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s->inotifyFd < 0 || pipe2(s->stopPipe, O_CLOEXEC) != 0 ||
      inotify_add_watch(s->inotifyFd, s->dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    DAXLOG(s_usbWatcherLog, DaxLogEx::LEVEL_ERROR, "Start: cannot watch %s", s->dir.c_str());
    if (s->inotifyFd >= 0) close(s->inotifyFd);
    for (int fd : s->stopPipe)
      if (fd >= 0) close(fd);
    delete s;
    return DAXERR_OUT_OF_MEMORY;
  }
  if (DIR* d = opendir(s->dir.c_str())) {
    std::set<std::string> names;
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    for (const std::string& name : names)
      if (s->IsDevice(name)) s->Arrived(name);
  }
  s->thread = std::thread([s] { s->Run(); });
  m_state = s;
  return DAX_OK;
}

void DaxUsbDeviceWatcher::Stop() {
  State* s = m_state;
  if (!s) return;
  m_state = nullptr;
  char byte = 1;
  if (write(s->stopPipe[1], &byte, 1) < 0) {
  }
  if (s->thread.joinable()) s->thread.join();
  close(s->inotifyFd);
  close(s->stopPipe[0]);
  close(s->stopPipe[1]);
  delete s;
}
