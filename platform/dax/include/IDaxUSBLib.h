#ifndef IDAX_USB_LIB_H
#define IDAX_USB_LIB_H

// The engine's USB library: raw access to a USB device for the plug-ins that
// speak a device class themselves (MTP). Made by
// DaxClassFactory::CreateUSBLib; destroyed by its own Destroy. Every
// descriptor record it hands out is freed only by its own free calls.
//
// Results are a byte count or 0 on success, else libusb-1.0's numbers
// (below) and two of the engine's own: -10 for a transfer ended by
// CancelTransfers or Stop, -14 for a protocol error worth one immediate
// repetition. Plug-ins use it without the C++ runtime.
//
// Threads: one bulk reader, one bulk writer, one interrupt reader and any
// number of control callers may work on one device at the same time;
// CancelTransfers and Stop may come from any thread.

#include <stddef.h>
#include <stdint.h>

#include "DaxTypes.h"

/// Results of the USB library.
enum : int {
  DAX_USB_SUCCESS = 0,
  DAX_USB_ERROR_IO = -1,
  DAX_USB_ERROR_INVALID_PARAM = -2,
  DAX_USB_ERROR_ACCESS = -3,
  DAX_USB_ERROR_NO_DEVICE = -4,
  DAX_USB_ERROR_NOT_FOUND = -5,
  DAX_USB_ERROR_BUSY = -6,
  DAX_USB_ERROR_TIMEOUT = -7,
  DAX_USB_ERROR_OVERFLOW = -8,
  DAX_USB_ERROR_PIPE = -9,
  DAX_USB_ERROR_CANCELLED = -10,
  DAX_USB_ERROR_PROTOCOL = -14,
};

/// The standard device descriptor, fields in host order.
struct DaxUSBDeviceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

/// One endpoint of an interface setting.
struct DaxUSBEndpointDescriptor {
  uint8_t bEndpointAddress;  ///< bit 7: IN
  uint8_t bmAttributes;      ///< bits 0-1: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

/// One setting (interface number and alternate setting) of an interface.
struct DaxUSBInterfaceDescriptor {
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
  uint8_t bNumEndpoints;
  DaxUSBEndpointDescriptor endpoints[16];  ///< the first bNumEndpoints are valid
};

/// One configuration with all its interface settings.
struct DaxUSBConfigDescriptor {
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t bMaxPower;
  uint8_t bNumInterfaces;               ///< as the descriptor states it
  uint32_t settingCount;                ///< entries of settings
  DaxUSBInterfaceDescriptor* settings;  ///< every interface setting in descriptor order
};

/// A device as found, before it is opened: its descriptors.
struct DaxUSBRawDevice {
  DaxUSBDeviceDescriptor device;
  uint32_t configCount;
  DaxUSBConfigDescriptor* configs;  ///< in descriptor index order
};

/// Opaque handles of the library.
struct DaxUSBDescHandle;
struct DaxUSBDevice;

class IDaxUSBLib {
 public:
  /// Frees the library object; every device opened through it must be closed first.
  virtual void Destroy() = 0;

  /// A descriptor handle for the device at usbPath ("1-2"): 0, -4 when no
  /// such device answers, -2 for a malformed path, -1.
  virtual int OpenDescHandle(const char* usbPath, DaxUSBDescHandle** out) = 0;
  virtual void CloseDescHandle(DaxUSBDescHandle* handle) = 0;
  /// Reads the device and configuration descriptors from the device: 0 or an error.
  virtual int GetRawDevice(DaxUSBDescHandle* handle, DaxUSBRawDevice** out) = 0;
  virtual void FreeRawDevice(DaxUSBRawDevice* raw) = 0;
  /// Opens the device for transfers: 0, -4, -1.
  virtual int OpenDevice(DaxUSBDescHandle* handle, DaxUSBDevice** out) = 0;
  /// Closes an opened device: transfers under way on other threads end with
  /// -4 first, and it returns once they have left the library. Later calls
  /// with the closed device (a second close included) are refused with -4
  /// and touch nothing.
  virtual void CloseDevice(DaxUSBDevice* device) = 0;

  /// The device descriptor, read again from the device: 0 or an error.
  virtual int GetDeviceDescriptor(DaxUSBDevice* device, DaxUSBDeviceDescriptor** out) = 0;
  virtual void FreeDeviceDescriptor(DaxUSBDeviceDescriptor* descriptor) = 0;
  /// String descriptor index in the first language as ASCII text (others
  /// as '?'), NUL-terminated in size bytes: its length, or an error.
  virtual int GetStringDescriptorAscii(DaxUSBDevice* device, uint8_t index, char* text, int size) = 0;
  /// The configuration descriptor whose value is value: 0, -5 when there is none.
  virtual int GetConfigDescriptor(DaxUSBDevice* device, uint8_t value, DaxUSBConfigDescriptor** out) = 0;
  virtual void FreeConfigDescriptor(DaxUSBConfigDescriptor* descriptor) = 0;

  /// The active configuration value into *value (0: unconfigured): 0 or an error.
  virtual int GetConfiguration(DaxUSBDevice* device, int* value) = 0;
  virtual int SetConfiguration(DaxUSBDevice* device, int value) = 0;
  virtual int ClaimInterface(DaxUSBDevice* device, int interfaceNumber) = 0;
  virtual int ReleaseInterface(DaxUSBDevice* device, int interfaceNumber) = 0;
  virtual int SetAltInterface(DaxUSBDevice* device, int interfaceNumber, int alternate) = 0;
  /// 1 when a kernel driver holds the interface, 0 when none, else an error.
  virtual int KernelDriverActive(DaxUSBDevice* device, int interfaceNumber) = 0;
  virtual int DetachKernelDriver(DaxUSBDevice* device, int interfaceNumber) = 0;

  /// Largest bulk transfer in one call (the option usb.max_transfer_size;
  /// 0 means none is stated).
  virtual int GetMaxTransferSize(DaxUSBDevice* device) = 0;
  /// Bulk and interrupt transfers (timeoutMs 0: no limit): bytes moved or an error.
  virtual int BulkWrite(DaxUSBDevice* device, uint8_t endpoint, const uint8_t* data, int length,
                        unsigned timeoutMs) = 0;
  virtual int BulkRead(DaxUSBDevice* device, uint8_t endpoint, uint8_t* data, int length, unsigned timeoutMs) = 0;
  virtual int InterruptRead(DaxUSBDevice* device, uint8_t endpoint, uint8_t* data, int length, unsigned timeoutMs) = 0;
  /// A control transfer (direction from bit 7 of requestType): bytes moved or an error.
  virtual int ControlTransfer(DaxUSBDevice* device, uint8_t requestType, uint8_t request, uint16_t value,
                              uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs) = 0;
  /// CLEAR_FEATURE(ENDPOINT_HALT) of endpoint: 0 or an error.
  virtual int ClearHalt(DaxUSBDevice* device, uint8_t endpoint) = 0;
  /// Resets the endpoint's state on the device: 0 or an error.
  virtual int ResetEndpoint(DaxUSBDevice* device, uint8_t endpoint) = 0;
  /// Resets the device (port reset): 0 or an error.
  virtual int ResetDevice(DaxUSBDevice* device) = 0;
  /// Ends the device's waiting bulk transfers with -10 (interrupt reads go on).
  virtual int CancelTransfers(DaxUSBDevice* device) = 0;
  /// Ends every waiting and later transfer of the device, interrupt
  /// included, with -10 (within 50 ms). The result carries no meaning.
  virtual int Stop(DaxUSBDevice* device) = 0;

 protected:
  ~IDaxUSBLib() {}
};

/// Where the engine makes its USB library objects.
class DAX_API DaxUSBLibFactory {
 public:
  /// A test's own library maker, asked first by every CreateUSBLib: 0 with
  /// *out, or 23 to leave the request to the stand-in's library.
  typedef VelmoraError (*CreateHook)(void* context, IDaxUSBLib** out);
  /// Installs hook (null: none) for every later CreateUSBLib of the process. Meant for tests.
  static void SetCreateHook(CreateHook hook, void* context);
};

#endif  // IDAX_USB_LIB_H
