#include "DaxUsbTransport.h"

#include <fcntl.h>
#include <libudev.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <new>

namespace {

/// State of a port whose device names none.
constexpr long kDefaultState = 2;

/// A udev context and one device, released together.
class UdevDevice {
 public:
  explicit UdevDevice(const char* sysname) : m_udev(udev_new()), m_device(nullptr) {
    if (m_udev) m_device = udev_device_new_from_subsystem_sysname(m_udev, "usb", sysname);
  }
  ~UdevDevice() {
    if (m_device) udev_device_unref(m_device);
    if (m_udev) udev_unref(m_udev);
  }
  UdevDevice(const UdevDevice&) = delete;
  UdevDevice& operator=(const UdevDevice&) = delete;

  bool Found() const { return m_device != nullptr; }
  /// The attribute's text, or null when absent.
  const char* Attribute(const char* name) const { return m_device ? udev_device_get_sysattr_value(m_device, name) : nullptr; }
  std::string Text(const char* name) const {
    const char* value = Attribute(name);
    return value ? value : "";
  }
  /// A hexadecimal attribute such as idVendor; 0 when absent or malformed.
  uint16_t Hex(const char* name) const {
    const char* value = Attribute(name);
    if (!value) return 0;
    char* end = nullptr;
    unsigned long v = strtoul(value, &end, 16);
    return end != value && v <= 0xFFFF ? static_cast<uint16_t>(v) : 0;
  }
  /// A decimal attribute; fallback when absent or malformed.
  long Decimal(const char* name, long fallback) const {
    const char* value = Attribute(name);
    if (!value) return fallback;
    char* end = nullptr;
    long v = strtol(value, &end, 10);
    return end != value ? v : fallback;
  }

 private:
  struct udev* m_udev;
  struct udev_device* m_device;
};

}  // namespace

VelmoraError DaxUsbTransport::Open(const char* sysname, DaxTransport** out) {
  if (!sysname || !*sysname || !out) return DAXERR_INVALID_ARG;
  UdevDevice device(sysname);
  if (!device.Found()) return DAXERR_NOT_CONNECTED;
  std::string stream = device.Text("iap_stream");
  // The stream is a device node: a path elsewhere is no accessory stream.
  if (stream.compare(0, 5, "/dev/") != 0 || stream.find("/../") != std::string::npos) return DAXERR_NOT_CONNECTED;
  int fd = ::open(stream.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DAXERR_NOT_CONNECTED;
  // Raw on our side: an echoing terminal would hand the probe straight back
  // and look like an iAP2 answer.
  struct termios mode;
  if (tcgetattr(fd, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(fd, TCSANOW, &mode);
  }
  DaxUsbTransport* transport = new (std::nothrow) DaxUsbTransport;
  if (!transport) {
    ::close(fd);
    return DAXERR_OUT_OF_MEMORY;
  }
  transport->m_sysname = sysname;
  transport->m_vendor = device.Hex("idVendor");
  transport->m_product = device.Hex("idProduct");
  transport->m_manufacturer = device.Text("manufacturer");
  transport->m_product_name = device.Text("product");
  transport->m_serial = device.Text("serial");
  transport->m_ncm_interface = static_cast<int>(device.Decimal("iap_ncm_if", -1));
  VelmoraError err = transport->Attach(fd);
  if (err) {
    delete transport;
    return err;
  }
  *out = transport;
  return DAX_OK;
}

VelmoraError DaxUsbTransport::GetParam(CTLI_PARAM id, ctli_params* value) {
  if (!value) return DAXERR_INVALID_ARG;
  switch (id) {
    case CTLI_PARAM_PROTOCOL:
      value->u32 = CTLI_PROTOCOL_USB;
      return DAX_OK;
    case CTLI_PARAM_STATE: {
      // The role may change while the stream is open: read afresh. A device
      // that left reads as disconnected.
      UdevDevice device(m_sysname.c_str());
      long state = device.Found() ? device.Decimal("iap_state", kDefaultState) : static_cast<long>(CTLI_STATE_DISCONNECTED);
      value->u32 = static_cast<uint32_t>(state);
      return DAX_OK;
    }
    case CTLI_PARAM_DEVICE_VID:
      value->u16 = m_vendor;
      return DAX_OK;
    case CTLI_PARAM_DEVICE_PID:
      value->u16 = m_product;
      return DAX_OK;
    case CTLI_PARAM_DEVICE_MANUFACTURER:
      PutText(value, m_manufacturer.c_str());
      return DAX_OK;
    case CTLI_PARAM_DEVICE_PRODUCT:
      PutText(value, m_product_name.c_str());
      return DAX_OK;
    case CTLI_PARAM_DEVICE_SERIALNO:
      PutText(value, m_serial.c_str());
      return DAX_OK;
    case CTLI_PARAM_NCM_IF_NUM:
      if (m_ncm_interface < 0 || m_ncm_interface > 0xFF) return DAXERR_NOT_IMPLEMENTED;
      value->u8 = static_cast<uint8_t>(m_ncm_interface);
      return DAX_OK;
    default:
      return DAXERR_NOT_IMPLEMENTED;
  }
}
