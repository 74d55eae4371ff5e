// The stand-in's USB library: each simulated device is an AF_UNIX stream
// socket in the directory of the option usb.device_dir, named by its USB
// path ("1-2"). An opened device holds three connections to it, one per
// pipe (control, bulk, interrupt), so that a slow bulk reader never holds up
// an event or a control request. Every message is a frame: an 8-byte
// header (payload length u32, kind u8, endpoint or sequence u8, value i16;
// little endian) and its payload; one bulk or interrupt packet per frame,
// so a zero-length packet is a header-only frame. docs/media-engine.md
// describes the frames for whoever writes a device.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "IDaxUSBLib.h"

namespace dax_usb_lib {

// One connection to the device: a socket and the bytes of a frame not yet
// complete. The owner's mutex serialises its readers.
struct UsbConnection {
  int fd = -1;
  std::vector<uint8_t> rx;
  size_t rxStart = 0;  // bytes of rx already taken; compacted lazily
  std::mutex writeMutex;

  ~UsbConnection() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace dax_usb_lib

using dax_usb_lib::UsbConnection;

namespace {

const DaxLogEx::Description kUsbLibLogDescription = {"Velmora/dax/usblib", "DaxUSBLib", 0};
const DaxLogEx::Logger s_usbLibLog(kUsbLibLogDescription);

enum UsbFrameKind : uint8_t {
  kUsbFrameHello = 1,
  kUsbFrameSetup = 2,
  kUsbFrameReply = 3,
  kUsbFramePacket = 4,
  kUsbFrameStall = 5,
  kUsbFrameFault = 6,
  kUsbFrameOp = 7,
};

enum UsbPipe : int16_t { kUsbPipeControl = 0, kUsbPipeBulk = 1, kUsbPipeInterrupt = 2 };

enum UsbOp : int16_t {
  kUsbOpClaim = 1,
  kUsbOpRelease = 2,
  kUsbOpSetAlt = 3,
  kUsbOpKernelDriverActive = 4,
  kUsbOpDetachKernelDriver = 5,
  kUsbOpResetEndpoint = 6,
  kUsbOpResetDevice = 7,
  kUsbOpStop = 8,
};

constexpr size_t kUsbFrameHeader = 8;
constexpr int kUsbDefaultMaxTransfer = 16384;
constexpr const char* kUsbDefaultDeviceDir = "/tmp/velmora-usb";
// Waits look at cancel and stop at least this often.
constexpr int kUsbWaitSliceMs = 10;
// A device answers a new pipe at once.
constexpr unsigned kUsbHelloTimeoutMs = 2000;
// Descriptor reads during enumeration.
constexpr unsigned kUsbEnumerationTimeoutMs = 2000;

struct UsbFrame {
  uint8_t kind = 0;
  uint8_t endpoint = 0;
  int16_t value = 0;
  std::vector<uint8_t> payload;
};

int64_t UsbNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string UsbDeviceDir() {
  DaxString dir;
  IDaxOptions* options = g_class_factory.Options();
  if (options && options->GetOption(DAXOPTION_USB_DEVICE_DIR, &dir) == DAX_OK && !dir.empty()) return dir.c_str();
  return kUsbDefaultDeviceDir;
}

bool UsbPathIsValid(const char* path) {
  if (!path || !*path || strlen(path) > 64) return false;
  for (const char* p = path; *p; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

// Why a wait ends early; read by the wait between slices.
struct UsbWaitControl {
  const std::atomic<bool>* stopped;
  const std::atomic<uint32_t>* cancelGeneration;  // null: cancel does not apply
  uint32_t generationAtStart;
};

// Connects to the device socket at path and says which pipe this is.
int UsbConnect(const std::string& path, int16_t pipe, int* fdOut) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return DAX_USB_ERROR_IO;
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return DAX_USB_ERROR_INVALID_PARAM;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return DAX_USB_ERROR_NO_DEVICE;
  }
  uint8_t hello[kUsbFrameHeader] = {0, 0, 0, 0, kUsbFrameHello, 0, static_cast<uint8_t>(pipe), 0};
  if (send(fd, hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) {
    close(fd);
    return DAX_USB_ERROR_NO_DEVICE;
  }
  // The device answers the same frame once the pipe is its own; nothing
  // is sent on a pipe before that.
  uint8_t answer[kUsbFrameHeader];
  size_t got = 0;
  while (got < sizeof answer) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kUsbHelloTimeoutMs)) <= 0) break;
    ssize_t r = recv(fd, answer + got, sizeof answer - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != sizeof answer || memcmp(answer, hello, sizeof hello) != 0) {
    close(fd);
    return DAX_USB_ERROR_NO_DEVICE;
  }
  *fdOut = fd;
  return DAX_USB_SUCCESS;
}

// Writes a whole frame within the deadline (-1: none).
int UsbSendFrame(UsbConnection& c, uint8_t kind, uint8_t endpoint, int16_t value, const uint8_t* payload, size_t length,
                 int64_t deadline, const UsbWaitControl& wait) {
  std::vector<uint8_t> frame(kUsbFrameHeader + length);
  uint32_t n = static_cast<uint32_t>(length);
  frame[0] = static_cast<uint8_t>(n);
  frame[1] = static_cast<uint8_t>(n >> 8);
  frame[2] = static_cast<uint8_t>(n >> 16);
  frame[3] = static_cast<uint8_t>(n >> 24);
  frame[4] = kind;
  frame[5] = endpoint;
  frame[6] = static_cast<uint8_t>(value);
  frame[7] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
  if (length) memcpy(frame.data() + kUsbFrameHeader, payload, length);
  std::lock_guard<std::mutex> lock(c.writeMutex);
  size_t sent = 0;
  while (sent < frame.size()) {
    if (wait.stopped->load()) return DAX_USB_ERROR_CANCELLED;
    if (wait.cancelGeneration && wait.cancelGeneration->load() != wait.generationAtStart)
      return DAX_USB_ERROR_CANCELLED;
    int slice = kUsbWaitSliceMs;
    if (deadline >= 0) {
      int64_t left = deadline - UsbNowMs();
      if (left <= 0) return DAX_USB_ERROR_TIMEOUT;
      if (left < slice) slice = static_cast<int>(left);
    }
    pollfd p = {c.fd, POLLOUT, 0};
    int r = poll(&p, 1, slice);
    if (r < 0 && errno != EINTR) return DAX_USB_ERROR_IO;
    if (r <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) return DAX_USB_ERROR_NO_DEVICE;
    ssize_t w = send(c.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return DAX_USB_ERROR_NO_DEVICE;
    }
    sent += static_cast<size_t>(w);
  }
  return DAX_USB_SUCCESS;
}

// Reads the next frame within the deadline (-1: none). A closed device
// answers -4 (and marks the device gone).
int UsbReadFrame(UsbConnection& c, UsbFrame* out, int64_t deadline, const UsbWaitControl& wait,
                 std::atomic<bool>* gone) {
  for (;;) {
    size_t have = c.rx.size() - c.rxStart;
    if (have >= kUsbFrameHeader) {
      const uint8_t* h = c.rx.data() + c.rxStart;
      uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
      if (n > (1u << 20)) {
        // Not a frame this library writes or reads: the device is unusable.
        gone->store(true);
        return DAX_USB_ERROR_IO;
      }
      if (have >= kUsbFrameHeader + n) {
        out->kind = h[4];
        out->endpoint = h[5];
        out->value = static_cast<int16_t>(h[6] | (h[7] << 8));
        out->payload.assign(h + kUsbFrameHeader, h + kUsbFrameHeader + n);
        c.rxStart += kUsbFrameHeader + n;
        // Taken bytes are dropped in one move once they are most of the buffer.
        if (c.rxStart == c.rx.size()) {
          c.rx.clear();
          c.rxStart = 0;
        } else if (c.rxStart > 65536 && c.rxStart * 2 > c.rx.size()) {
          c.rx.erase(c.rx.begin(), c.rx.begin() + static_cast<long>(c.rxStart));
          c.rxStart = 0;
        }
        return DAX_USB_SUCCESS;
      }
    }
    if (gone->load()) return DAX_USB_ERROR_NO_DEVICE;
    if (wait.stopped->load()) return DAX_USB_ERROR_CANCELLED;
    if (wait.cancelGeneration && wait.cancelGeneration->load() != wait.generationAtStart)
      return DAX_USB_ERROR_CANCELLED;
    int slice = kUsbWaitSliceMs;
    if (deadline >= 0) {
      int64_t left = deadline - UsbNowMs();
      if (left <= 0) return DAX_USB_ERROR_TIMEOUT;
      if (left < slice) slice = static_cast<int>(left);
    }
    pollfd p = {c.fd, POLLIN, 0};
    int r = poll(&p, 1, slice);
    if (r < 0 && errno != EINTR) return DAX_USB_ERROR_IO;
    if (r <= 0) continue;
    uint8_t buffer[65536];
    ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      gone->store(true);
      return DAX_USB_ERROR_NO_DEVICE;
    }
    c.rx.insert(c.rx.end(), buffer, buffer + got);
  }
}

int64_t UsbDeadline(unsigned timeoutMs) { return timeoutMs == 0 ? -1 : UsbNowMs() + timeoutMs; }

}  // namespace

struct DaxUSBDescHandle {
  std::string socketPath;
};

struct DaxUSBDevice {
  std::string socketPath;
  UsbConnection control;
  UsbConnection bulk;
  UsbConnection interrupt;
  std::mutex controlMutex;    // one control request at a time
  std::mutex bulkReadMutex;   // one bulk reader at a time
  std::mutex interruptMutex;  // one interrupt reader at a time
  std::atomic<bool> gone{false};
  std::atomic<bool> stopped{false};
  std::atomic<uint32_t> cancelGeneration{0};
  std::atomic<bool> closing{false};
  int users = 0;  // calls under way; guarded by the library's live-device mutex
  uint8_t controlSequence = 0;  // guarded by controlMutex
  // wMaxPacketSize per endpoint address (IN at 16..31), from the descriptors;
  // guarded by controlMutex when they change.
  std::atomic<uint16_t> maxPacket[32];
};

namespace {

int UsbEndpointSlot(uint8_t endpoint) { return (endpoint & 0x0F) + ((endpoint & 0x80) ? 16 : 0); }

// Parses a configuration descriptor (its full length) into out; allocations
// are the library's.
int UsbParseConfig(const uint8_t* d, size_t n, DaxUSBConfigDescriptor* out) {
  memset(out, 0, sizeof *out);
  if (n < 9 || d[1] != 2) return DAX_USB_ERROR_IO;
  out->bNumInterfaces = d[4];
  out->bConfigurationValue = d[5];
  out->iConfiguration = d[6];
  out->bmAttributes = d[7];
  out->bMaxPower = d[8];
  std::vector<DaxUSBInterfaceDescriptor> settings;
  size_t pos = d[0] ? d[0] : 9;
  while (pos + 2 <= n) {
    uint8_t len = d[pos], type = d[pos + 1];
    if (len < 2 || pos + len > n) break;
    if (type == 4 && len >= 9) {
      DaxUSBInterfaceDescriptor s;
      memset(&s, 0, sizeof s);
      s.bInterfaceNumber = d[pos + 2];
      s.bAlternateSetting = d[pos + 3];
      s.bInterfaceClass = d[pos + 5];
      s.bInterfaceSubClass = d[pos + 6];
      s.bInterfaceProtocol = d[pos + 7];
      s.iInterface = d[pos + 8];
      settings.push_back(s);
    } else if (type == 5 && len >= 7 && !settings.empty()) {
      DaxUSBInterfaceDescriptor& s = settings.back();
      if (s.bNumEndpoints < 16) {
        DaxUSBEndpointDescriptor& e = s.endpoints[s.bNumEndpoints++];
        e.bEndpointAddress = d[pos + 2];
        e.bmAttributes = d[pos + 3];
        e.wMaxPacketSize = static_cast<uint16_t>(d[pos + 4] | (d[pos + 5] << 8));
        e.bInterval = d[pos + 6];
      }
    }
    pos += len;
  }
  if (!settings.empty()) {
    out->settings = new (std::nothrow) DaxUSBInterfaceDescriptor[settings.size()];
    if (!out->settings) return DAX_USB_ERROR_IO;
    memcpy(out->settings, settings.data(), settings.size() * sizeof settings[0]);
    out->settingCount = static_cast<uint32_t>(settings.size());
  }
  return DAX_USB_SUCCESS;
}

void UsbParseDeviceDescriptor(const uint8_t* d, DaxUSBDeviceDescriptor* out) {
  out->bLength = d[0];
  out->bDescriptorType = d[1];
  out->bcdUSB = static_cast<uint16_t>(d[2] | (d[3] << 8));
  out->bDeviceClass = d[4];
  out->bDeviceSubClass = d[5];
  out->bDeviceProtocol = d[6];
  out->bMaxPacketSize0 = d[7];
  out->idVendor = static_cast<uint16_t>(d[8] | (d[9] << 8));
  out->idProduct = static_cast<uint16_t>(d[10] | (d[11] << 8));
  out->bcdDevice = static_cast<uint16_t>(d[12] | (d[13] << 8));
  out->iManufacturer = d[14];
  out->iProduct = d[15];
  out->iSerialNumber = d[16];
  out->bNumConfigurations = d[17];
}

class DaxUSBLibImpl final : public IDaxUSBLib {
 public:
  void Destroy() override { delete this; }

  // A call's hold on an open device: CloseDevice waits for every hold to
  // end before it frees the device, and a device already closed (or never
  // opened here) is refused without being touched.
  class DeviceUse {
   public:
    DeviceUse(DaxUSBLibImpl* lib, DaxUSBDevice* device) : m_lib(lib), m_device(device) {
      std::lock_guard<std::mutex> lock(lib->m_liveMutex);
      m_held = device && lib->m_live.count(device) != 0;
      if (m_held) ++device->users;
    }
    ~DeviceUse() {
      if (!m_held) return;
      std::lock_guard<std::mutex> lock(m_lib->m_liveMutex);
      if (--m_device->users == 0) m_lib->m_liveIdle.notify_all();
    }
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;
    bool Held() const { return m_held; }

   private:
    DaxUSBLibImpl* m_lib;
    DaxUSBDevice* m_device;
    bool m_held = false;
  };

  int OpenDescHandle(const char* usbPath, DaxUSBDescHandle** out) override {
    if (!out || !UsbPathIsValid(usbPath)) return DAX_USB_ERROR_INVALID_PARAM;
    std::string path = UsbDeviceDir() + "/" + usbPath;
    int fd = -1;
    int r = UsbConnect(path, kUsbPipeControl, &fd);
    if (r != DAX_USB_SUCCESS) return r;
    close(fd);
    DaxUSBDescHandle* h = new (std::nothrow) DaxUSBDescHandle;
    if (!h) return DAX_USB_ERROR_IO;
    h->socketPath = path;
    *out = h;
    return DAX_USB_SUCCESS;
  }

  void CloseDescHandle(DaxUSBDescHandle* handle) override { delete handle; }

  int GetRawDevice(DaxUSBDescHandle* handle, DaxUSBRawDevice** out) override {
    if (!handle || !out) return DAX_USB_ERROR_INVALID_PARAM;
    DaxUSBDevice* dev = nullptr;
    int r = Open(handle->socketPath, false, &dev);
    if (r != DAX_USB_SUCCESS) return r;
    DaxUSBRawDevice* raw = new (std::nothrow) DaxUSBRawDevice;
    if (!raw) {
      CloseDevice(dev);
      return DAX_USB_ERROR_IO;
    }
    memset(raw, 0, sizeof *raw);
    r = ReadDescriptors(dev, raw);
    CloseDevice(dev);
    if (r != DAX_USB_SUCCESS) {
      FreeRawDevice(raw);
      return r;
    }
    *out = raw;
    return DAX_USB_SUCCESS;
  }

  void FreeRawDevice(DaxUSBRawDevice* raw) override {
    if (!raw) return;
    for (uint32_t i = 0; i < raw->configCount; ++i) delete[] raw->configs[i].settings;
    delete[] raw->configs;
    delete raw;
  }

  int OpenDevice(DaxUSBDescHandle* handle, DaxUSBDevice** out) override {
    if (!handle || !out) return DAX_USB_ERROR_INVALID_PARAM;
    return Open(handle->socketPath, true, out);
  }

  void CloseDevice(DaxUSBDevice* device) override {
    if (!device) return;
    std::unique_lock<std::mutex> lock(m_liveMutex);
    // Closed twice, or by two threads at once: the first one frees it.
    if (m_live.erase(device) == 0) return;
    // Transfers under way end with -4 within a wait slice; calls arriving
    // from now on are refused before they touch the device.
    device->gone.store(true);
    device->closing.store(true);
    device->stopped.store(true);
    m_liveIdle.wait(lock, [device] { return device->users == 0; });
    lock.unlock();
    delete device;
  }

  int GetDeviceDescriptor(DaxUSBDevice* device, DaxUSBDeviceDescriptor** out) override {
    if (!device || !out) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    uint8_t d[18];
    int r = ControlTransfer(device, 0x80, 6, 0x0100, 0, d, sizeof d, kUsbEnumerationTimeoutMs);
    if (r < 0) return r;
    if (r < 18) return DAX_USB_ERROR_IO;
    DaxUSBDeviceDescriptor* desc = new (std::nothrow) DaxUSBDeviceDescriptor;
    if (!desc) return DAX_USB_ERROR_IO;
    UsbParseDeviceDescriptor(d, desc);
    *out = desc;
    return DAX_USB_SUCCESS;
  }

  void FreeDeviceDescriptor(DaxUSBDeviceDescriptor* descriptor) override { delete descriptor; }

  int GetStringDescriptorAscii(DaxUSBDevice* device, uint8_t index, char* text, int size) override {
    if (!device || !text || size <= 0) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    uint8_t buffer[255];
    // Language list first, as libusb does.
    int r = ControlTransfer(device, 0x80, 6, 0x0300, 0, buffer, sizeof buffer, kUsbEnumerationTimeoutMs);
    if (r < 0) return r;
    if (r < 4 || buffer[1] != 3) return DAX_USB_ERROR_IO;
    uint16_t language = static_cast<uint16_t>(buffer[2] | (buffer[3] << 8));
    r = ControlTransfer(device, 0x80, 6, static_cast<uint16_t>(0x0300 | index), language, buffer, sizeof buffer,
                        kUsbEnumerationTimeoutMs);
    if (r < 0) return r;
    if (r < 2 || buffer[1] != 3 || buffer[0] > r) return DAX_USB_ERROR_IO;
    int units = (buffer[0] - 2) / 2;
    int n = 0;
    for (int i = 0; i < units && n < size - 1; ++i) {
      uint16_t u = static_cast<uint16_t>(buffer[2 + 2 * i] | (buffer[3 + 2 * i] << 8));
      text[n++] = u < 0x80 ? static_cast<char>(u) : '?';
    }
    text[n] = '\0';
    return n;
  }

  int GetConfigDescriptor(DaxUSBDevice* device, uint8_t value, DaxUSBConfigDescriptor** out) override {
    if (!device || !out) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    DaxUSBRawDevice raw;
    memset(&raw, 0, sizeof raw);
    int r = ReadDescriptors(device, &raw);
    int found = -1;
    for (uint32_t i = 0; r == DAX_USB_SUCCESS && i < raw.configCount; ++i) {
      if (raw.configs[i].bConfigurationValue == value && found < 0) found = static_cast<int>(i);
    }
    if (r == DAX_USB_SUCCESS && found < 0) r = DAX_USB_ERROR_NOT_FOUND;
    if (r == DAX_USB_SUCCESS) {
      DaxUSBConfigDescriptor* c = new (std::nothrow) DaxUSBConfigDescriptor;
      if (!c) {
        r = DAX_USB_ERROR_IO;
      } else {
        *c = raw.configs[found];
        raw.configs[found].settings = nullptr;
        *out = c;
      }
    }
    for (uint32_t i = 0; i < raw.configCount; ++i) delete[] raw.configs[i].settings;
    delete[] raw.configs;
    return r;
  }

  void FreeConfigDescriptor(DaxUSBConfigDescriptor* descriptor) override {
    if (!descriptor) return;
    delete[] descriptor->settings;
    delete descriptor;
  }

  int GetConfiguration(DaxUSBDevice* device, int* value) override {
    if (!device || !value) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    uint8_t v = 0;
    int r = ControlTransfer(device, 0x80, 8, 0, 0, &v, 1, kUsbEnumerationTimeoutMs);
    if (r < 0) return r;
    if (r != 1) return DAX_USB_ERROR_IO;
    *value = v;
    return DAX_USB_SUCCESS;
  }

  int SetConfiguration(DaxUSBDevice* device, int value) override {
    if (!device || value < 0 || value > 255) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    int r = ControlTransfer(device, 0x00, 9, static_cast<uint16_t>(value), 0, nullptr, 0, kUsbEnumerationTimeoutMs);
    if (r < 0) return r;
    LearnPacketSizes(device);
    return DAX_USB_SUCCESS;
  }

  int ClaimInterface(DaxUSBDevice* device, int interfaceNumber) override {
    return Op(device, kUsbOpClaim, interfaceNumber, 0);
  }
  int ReleaseInterface(DaxUSBDevice* device, int interfaceNumber) override {
    return Op(device, kUsbOpRelease, interfaceNumber, 0);
  }
  int SetAltInterface(DaxUSBDevice* device, int interfaceNumber, int alternate) override {
    int r = Op(device, kUsbOpSetAlt, interfaceNumber, alternate);
    if (r >= 0) LearnPacketSizes(device);
    return r;
  }
  int KernelDriverActive(DaxUSBDevice* device, int interfaceNumber) override {
    return Op(device, kUsbOpKernelDriverActive, interfaceNumber, 0);
  }
  int DetachKernelDriver(DaxUSBDevice* device, int interfaceNumber) override {
    return Op(device, kUsbOpDetachKernelDriver, interfaceNumber, 0);
  }

  int GetMaxTransferSize(DaxUSBDevice* device) override {
    (void)device;
    IDaxOptions* options = g_class_factory.Options();
    int64_t v = options ? options->GetOptionInt(DAXOPTION_USB_MAX_TRANSFER_SIZE, kUsbDefaultMaxTransfer)
                        : kUsbDefaultMaxTransfer;
    if (v < 0 || v > 0x7FFFFFFF) v = kUsbDefaultMaxTransfer;
    return static_cast<int>(v);
  }

  int BulkWrite(DaxUSBDevice* device, uint8_t endpoint, const uint8_t* data, int length, unsigned timeoutMs) override {
    if (!device || length < 0 || (length > 0 && !data) || (endpoint & 0x80)) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    if (device->gone.load()) return DAX_USB_ERROR_NO_DEVICE;
    UsbWaitControl wait = {&device->stopped, &device->cancelGeneration, device->cancelGeneration.load()};
    int64_t deadline = UsbDeadline(timeoutMs);
    size_t mps = device->maxPacket[UsbEndpointSlot(endpoint)].load();
    if (mps == 0) mps = 512;
    // A write of 0 bytes is one zero-length packet.
    size_t sent = 0;
    do {
      size_t n = static_cast<size_t>(length) - sent;
      if (n > mps) n = mps;
      int r = UsbSendFrame(device->bulk, kUsbFramePacket, endpoint, 0, data + sent, n, deadline, wait);
      if (r != DAX_USB_SUCCESS) return device->gone.load() ? DAX_USB_ERROR_NO_DEVICE : r;
      sent += n;
    } while (sent < static_cast<size_t>(length));
    return length;
  }

  int BulkRead(DaxUSBDevice* device, uint8_t endpoint, uint8_t* data, int length, unsigned timeoutMs) override {
    if (!device || length < 0 || (length > 0 && !data) || !(endpoint & 0x80)) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    std::lock_guard<std::mutex> lock(device->bulkReadMutex);
    UsbWaitControl wait = {&device->stopped, &device->cancelGeneration, device->cancelGeneration.load()};
    return Read(device, device->bulk, endpoint, data, length, UsbDeadline(timeoutMs), wait);
  }

  int InterruptRead(DaxUSBDevice* device, uint8_t endpoint, uint8_t* data, int length, unsigned timeoutMs) override {
    if (!device || length < 0 || (length > 0 && !data) || !(endpoint & 0x80)) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    std::lock_guard<std::mutex> lock(device->interruptMutex);
    UsbWaitControl wait = {&device->stopped, nullptr, 0};
    return Read(device, device->interrupt, endpoint, data, length, UsbDeadline(timeoutMs), wait);
  }

  int ControlTransfer(DaxUSBDevice* device, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      uint8_t* data, uint16_t length, unsigned timeoutMs) override {
    if (!device || (length > 0 && !data)) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    std::vector<uint8_t> payload(8);
    payload[0] = requestType;
    payload[1] = request;
    payload[2] = static_cast<uint8_t>(value);
    payload[3] = static_cast<uint8_t>(value >> 8);
    payload[4] = static_cast<uint8_t>(index);
    payload[5] = static_cast<uint8_t>(index >> 8);
    payload[6] = static_cast<uint8_t>(length);
    payload[7] = static_cast<uint8_t>(length >> 8);
    bool in = (requestType & 0x80) != 0;
    if (!in && length) payload.insert(payload.end(), data, data + length);
    UsbFrame reply;
    int r = Exchange(device, kUsbFrameSetup, 0, payload, UsbDeadline(timeoutMs), &reply);
    if (r != DAX_USB_SUCCESS) return r;
    if (reply.value < 0) return reply.value;
    if (!in) return reply.value;
    size_t n = reply.payload.size() < length ? reply.payload.size() : length;
    if (n) memcpy(data, reply.payload.data(), n);
    return static_cast<int>(n);
  }

  int ClearHalt(DaxUSBDevice* device, uint8_t endpoint) override {
    int r = ControlTransfer(device, 0x02, 1, 0, endpoint, nullptr, 0, kUsbEnumerationTimeoutMs);
    return r < 0 ? r : DAX_USB_SUCCESS;
  }

  int ResetEndpoint(DaxUSBDevice* device, uint8_t endpoint) override {
    return Op(device, kUsbOpResetEndpoint, endpoint, 0);
  }

  int ResetDevice(DaxUSBDevice* device) override { return Op(device, kUsbOpResetDevice, 0, 0); }

  int CancelTransfers(DaxUSBDevice* device) override {
    if (!device) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    device->cancelGeneration.fetch_add(1);
    return DAX_USB_SUCCESS;
  }

  int Stop(DaxUSBDevice* device) override {
    if (!device) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    // Ends the waits first; the device hears of it when its pipe is free.
    device->stopped.store(true);
    int r = OpUnstopped(device, kUsbOpStop, 0, 0);
    return r < 0 ? r : DAX_USB_SUCCESS;
  }

 private:
  int Open(const std::string& path, bool allPipes, DaxUSBDevice** out) {
    DaxUSBDevice* dev = new (std::nothrow) DaxUSBDevice;
    if (!dev) return DAX_USB_ERROR_IO;
    dev->socketPath = path;
    for (auto& m : dev->maxPacket) m.store(0);
    int r = UsbConnect(path, kUsbPipeControl, &dev->control.fd);
    if (r == DAX_USB_SUCCESS && allPipes) r = UsbConnect(path, kUsbPipeBulk, &dev->bulk.fd);
    if (r == DAX_USB_SUCCESS && allPipes) r = UsbConnect(path, kUsbPipeInterrupt, &dev->interrupt.fd);
    if (r != DAX_USB_SUCCESS) {
      delete dev;
      return r;
    }
    {
      std::lock_guard<std::mutex> lock(m_liveMutex);
      m_live.insert(dev);
    }
    if (allPipes) LearnPacketSizes(dev);
    *out = dev;
    return DAX_USB_SUCCESS;
  }

  // The packet sizes of the active configuration's endpoints (every
  // setting: an endpoint address keeps its size across alternate settings
  // on the devices this serves).
  void LearnPacketSizes(DaxUSBDevice* dev) {
    int active = 0;
    if (GetConfiguration(dev, &active) != DAX_USB_SUCCESS) return;
    DaxUSBRawDevice raw;
    memset(&raw, 0, sizeof raw);
    if (ReadDescriptors(dev, &raw) == DAX_USB_SUCCESS) {
      for (uint32_t i = 0; i < raw.configCount; ++i) {
        const DaxUSBConfigDescriptor& c = raw.configs[i];
        if (c.bConfigurationValue != active && !(active == 0 && i == 0)) continue;
        for (uint32_t s = 0; s < c.settingCount; ++s)
          for (uint8_t e = 0; e < c.settings[s].bNumEndpoints; ++e)
            dev->maxPacket[UsbEndpointSlot(c.settings[s].endpoints[e].bEndpointAddress)].store(
                c.settings[s].endpoints[e].wMaxPacketSize);
      }
    }
    for (uint32_t i = 0; i < raw.configCount; ++i) delete[] raw.configs[i].settings;
    delete[] raw.configs;
  }

  int ReadDescriptors(DaxUSBDevice* dev, DaxUSBRawDevice* raw) {
    uint8_t d[18];
    int r = ControlTransfer(dev, 0x80, 6, 0x0100, 0, d, sizeof d, kUsbEnumerationTimeoutMs);
    if (r < 0) return r;
    if (r < 18 || d[1] != 1) return DAX_USB_ERROR_IO;
    UsbParseDeviceDescriptor(d, &raw->device);
    uint8_t count = raw->device.bNumConfigurations;
    if (count == 0) return DAX_USB_SUCCESS;
    raw->configs = new (std::nothrow) DaxUSBConfigDescriptor[count];
    if (!raw->configs) return DAX_USB_ERROR_IO;
    memset(raw->configs, 0, count * sizeof raw->configs[0]);
    for (uint8_t i = 0; i < count; ++i) {
      uint8_t head[9];
      r = ControlTransfer(dev, 0x80, 6, static_cast<uint16_t>(0x0200 | i), 0, head, sizeof head,
                          kUsbEnumerationTimeoutMs);
      if (r < 0) return r;
      if (r < 9) return DAX_USB_ERROR_IO;
      uint16_t total = static_cast<uint16_t>(head[2] | (head[3] << 8));
      std::vector<uint8_t> all(total < 9 ? 9 : total);
      r = ControlTransfer(dev, 0x80, 6, static_cast<uint16_t>(0x0200 | i), 0, all.data(),
                          static_cast<uint16_t>(all.size()), kUsbEnumerationTimeoutMs);
      if (r < 0) return r;
      r = UsbParseConfig(all.data(), static_cast<size_t>(r), &raw->configs[i]);
      if (r != DAX_USB_SUCCESS) return r;
      raw->configCount = i + 1u;
    }
    return DAX_USB_SUCCESS;
  }

  int Op(DaxUSBDevice* device, UsbOp op, int a, int b) {
    if (!device) return DAX_USB_ERROR_INVALID_PARAM;
    DeviceUse use(this, device);
    if (!use.Held()) return DAX_USB_ERROR_NO_DEVICE;
    return OpUnstopped(device, op, a, b);
  }

  int OpUnstopped(DaxUSBDevice* device, UsbOp op, int a, int b) {
    std::vector<uint8_t> args = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
    UsbFrame reply;
    int r = Exchange(device, kUsbFrameOp, op, args, UsbDeadline(kUsbEnumerationTimeoutMs), &reply);
    if (r != DAX_USB_SUCCESS) return r;
    return reply.value;
  }

  // One request on the control pipe and its reply. Control requests are not
  // ended by Stop: shutting a device down still needs them.
  int Exchange(DaxUSBDevice* device, uint8_t kind, int16_t value, const std::vector<uint8_t>& payload, int64_t deadline,
               UsbFrame* reply) {
    if (device->gone.load()) return DAX_USB_ERROR_NO_DEVICE;
    std::lock_guard<std::mutex> lock(device->controlMutex);
    UsbWaitControl wait = {&device->closing, nullptr, 0};
    uint8_t sequence = ++device->controlSequence;
    int r = UsbSendFrame(device->control, kind, sequence, value, payload.data(), payload.size(), deadline, wait);
    if (r != DAX_USB_SUCCESS) return device->gone.load() ? DAX_USB_ERROR_NO_DEVICE : r;
    for (;;) {
      r = UsbReadFrame(device->control, reply, deadline, wait, &device->gone);
      if (r != DAX_USB_SUCCESS) return r;
      // A late reply to an earlier request that timed out is dropped.
      if (reply->kind == kUsbFrameReply && reply->endpoint == sequence) return DAX_USB_SUCCESS;
    }
  }

  // The devices open through this library and the wait for their last user.
  std::mutex m_liveMutex;
  std::condition_variable m_liveIdle;
  std::unordered_set<DaxUSBDevice*> m_live;

  int Read(DaxUSBDevice* device, UsbConnection& c, uint8_t endpoint, uint8_t* data, int length, int64_t deadline,
           const UsbWaitControl& wait) {
    if (device->gone.load()) return DAX_USB_ERROR_NO_DEVICE;
    size_t mps = device->maxPacket[UsbEndpointSlot(endpoint)].load();
    int got = 0;
    for (;;) {
      UsbFrame f;
      int r = UsbReadFrame(c, &f, deadline, wait, &device->gone);
      if (r != DAX_USB_SUCCESS) return r;
      if (f.endpoint != endpoint) continue;
      if (f.kind == kUsbFrameStall) return DAX_USB_ERROR_PIPE;
      if (f.kind == kUsbFrameFault) return f.value < 0 ? static_cast<int>(f.value) : static_cast<int>(DAX_USB_ERROR_IO);
      if (f.kind != kUsbFramePacket) continue;
      size_t n = f.payload.size();
      // A packet larger than the room left is an overflow (the packet is lost).
      if (n > static_cast<size_t>(length - got)) return DAX_USB_ERROR_OVERFLOW;
      if (n) memcpy(data + got, f.payload.data(), n);
      got += static_cast<int>(n);
      // A short packet (a zero-length one included) ends the transfer.
      if (got == length || mps == 0 || n < mps) return got;
    }
  }
};

struct UsbLibHook {
  std::mutex mutex;
  DaxUSBLibFactory::CreateHook hook = nullptr;
  void* context = nullptr;
};

UsbLibHook& TheUsbLibHook() {
  static UsbLibHook h;
  return h;
}

}  // namespace

void DaxUSBLibFactory::SetCreateHook(CreateHook hook, void* context) {
  UsbLibHook& h = TheUsbLibHook();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.hook = hook;
  h.context = context;
}

VelmoraError DaxClassFactory::CreateUSBLib(IDaxUSBLib** out) {
  if (!out) return DAXERR_INVALID_ARG;
  *out = nullptr;
  {
    UsbLibHook& h = TheUsbLibHook();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.hook) {
      VelmoraError e = h.hook(h.context, out);
      if (e != DAXERR_NOT_MINE) return e;
    }
  }
  IDaxUSBLib* lib = new (std::nothrow) DaxUSBLibImpl;
  if (!lib) {
    DAXLOG(s_usbLibLog, DaxLogEx::LEVEL_ERROR, "CreateUSBLib: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  *out = lib;
  return DAX_OK;
}
