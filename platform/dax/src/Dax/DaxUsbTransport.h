#ifndef DAX_USB_TRANSPORT_H
#define DAX_USB_TRANSPORT_H

#include <string>

#include "DaxStreamTransport.h"

/// The iAP interface of an Apple device on USB. The device is found by its
/// sysfs name ("1-1.2", the port it is plugged into) through libudev; its
/// identity comes from the standard attributes (idVendor, idProduct,
/// manufacturer, product, serial), read once at open. Attributes of the
/// stand-in's own give the rest: "iap_stream" the path of the accessory
/// stream (a pseudo-terminal below /dev/, opened in raw mode), "iap_state" the USB role
/// (CTLI_PARAM_STATE, read at every query), "iap_ncm_if" the NCM interface
/// number (absent: none).
class DaxUsbTransport final : public DaxStreamTransport {
 public:
  /// Opens the port: 0; 30 when no such USB device exists or it has no
  /// accessory stream; 12 no memory.
  static VelmoraError Open(const char* sysname, DaxTransport** out);

  VelmoraError GetParam(CTLI_PARAM id, ctli_params* value) override;

 private:
  DaxUsbTransport() : m_vendor(0), m_product(0), m_ncm_interface(-1) {}

  std::string m_sysname;
  uint16_t m_vendor;
  uint16_t m_product;
  std::string m_manufacturer;
  std::string m_product_name;
  std::string m_serial;
  int m_ncm_interface;
};

#endif  // DAX_USB_TRANSPORT_H
