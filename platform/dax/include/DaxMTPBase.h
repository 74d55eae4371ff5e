#ifndef DAX_MTP_BASE_H
#define DAX_MTP_BASE_H

// The engine's MTP helpers: the USB configuration an MTP device is spoken
// through, the device attributes list, and the system UUID some devices
// are given. Plug-ins use them without the C++ runtime.

#include <stdint.h>

#include "DaxString.h"
#include "DaxTypes.h"
#include "IDaxUSBLib.h"

/// The USB configuration and interface of an MTP device's PTP pipes.
struct DaxPTPConfig {
  uint8_t configValue;
  uint8_t interfaceNumber;
  uint8_t alternateSetting;
  uint8_t bulkIn;
  uint16_t bulkInMaxPacket;
  uint8_t bulkOut;
  uint16_t bulkOutMaxPacket;
  uint8_t interrupt;
  uint16_t interruptMaxPacket;
};

/// Device attributes: what the device list says of a device, and the
/// flags the plug-in keeps with it.
struct DaxMTPDevAttrs {
  uint16_t idVendor;
  uint16_t idProduct;
  uint32_t flags;          ///< 0x10: reset before the handle is rebuilt; 0x20: no halt clearing at shutdown
  uint32_t longTimeoutMs;  ///< 0: the plug-in's default
  uint32_t shortTimeoutMs;
  uint32_t openTimeoutMs;  ///< session-open time-out; used when >= 1
  bool found;              ///< the device is listed
};

class DAX_API DaxMTPBase {
 public:
  /// An empty configuration record (no endpoints).
  static void InitPTPConfig(DaxPTPConfig* config);
  /// True, with config filled, when configuration holds an MTP interface:
  /// class 6/1/1, or class 0xFF whose interface string (read from the opened
  /// device) is "MTP", with bulk-IN, bulk-OUT and interrupt-IN endpoints.
  /// The first such interface setting is taken.
  static bool DetectCompatibleMTPConfig(IDaxUSBLib* lib, DaxUSBDevice* device, const DaxUSBRawDevice* raw,
                                        const DaxUSBConfigDescriptor* configuration, const DaxMTPDevAttrs* attributes,
                                        DaxPTPConfig* config);
};

/// The device list, read from the file the option mtp.device_list names:
/// one device a line, "<vid>:<pid> flags=0x.. long_ms=.. short_ms=..
/// open_ms=.." (hexadecimal ids; '#' starts a comment).
class DAX_API DaxMTPDeviceList {
 public:
  /// Fills attributes for vid:pid: idVendor and idProduct always; the
  /// other fields and found only for a listed device (zero otherwise). 0;
  /// 11 for a null record.
  static VelmoraError Lookup(uint16_t vid, uint16_t pid, DaxMTPDevAttrs* attributes);
};

/// A 16-byte UUID.
class DAX_API DaxUUID {
 public:
  DaxUUID();
  /// True when all 16 bytes are zero.
  bool isNull() const;
  /// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
  VelmoraError toString(DaxString* out) const;
  uint8_t bytes[16];
};

/// Gives the system UUID.
class DAX_API DaxUUIDGenerator {
 public:
  /// 0 (nothing to make in the stand-in).
  VelmoraError Create();
  /// The system UUID: the option system.uuid (8-4-4-4-12 hexadecimal), else
  /// the machine id (/etc/machine-id); all zero when neither reads. kind is
  /// the caller's request word and is not interpreted here.
  DaxUUID getSystemUUID(int kind);
};

#endif  // DAX_MTP_BASE_H
