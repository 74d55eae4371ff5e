#ifndef DAX_TRANSPORT_H
#define DAX_TRANSPORT_H

// The engine's transport library: one byte stream per accessory port (the
// iAP interface of an Apple device on USB, its Bluetooth channel, or its
// Wi-Fi connection), created by DaxTransportFactory from the port's URL.
// Plug-ins use it without the C++ runtime: the classes below are interfaces
// and plain records.

#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxTypes.h"

/// Parameter ids of DaxTransport::GetParam.
enum CTLI_PARAM : uint32_t {
  CTLI_PARAM_PROTOCOL = 0,                 ///< u32: CTLI_PROTOCOL_*
  CTLI_PARAM_STATE = 1,                    ///< u32: connection state (USB only)
  CTLI_PARAM_DEVICE_VID = 2,               ///< u16: USB vendor id
  CTLI_PARAM_DEVICE_PID = 3,               ///< u16: USB product id
  CTLI_PARAM_DEVICE_MANUFACTURER = 4,      ///< text: USB manufacturer
  CTLI_PARAM_DEVICE_PRODUCT = 5,           ///< text: USB product
  CTLI_PARAM_DEVICE_SERIALNO = 6,          ///< text: USB serial number
  CTLI_PARAM_NCM_IF_NUM = 7,               ///< u8: USB NCM interface number
  CTLI_PARAM_BLUETOOTH_BT_ADDRESS = 8,     ///< 6 bytes: Bluetooth device address
  CTLI_PARAM_BLUETOOTH_ADAPTER_NAME = 9,   ///< text: local Bluetooth adapter name
};

/// Values of CTLI_PARAM_PROTOCOL.
enum : uint32_t {
  CTLI_PROTOCOL_NONE = 0,
  CTLI_PROTOCOL_USB = 1,
  CTLI_PROTOCOL_BLUETOOTH = 2,
  CTLI_PROTOCOL_WIFI = 3,
};

/// Values of CTLI_PARAM_STATE on USB: 1 and 2 are the two roles of a
/// connected device (the stand-in reads them from the port's "iap_state"
/// attribute, 2 when it has none), 3 a device that has left.
enum : uint32_t {
  CTLI_STATE_UNKNOWN = 0,
  CTLI_STATE_DISCONNECTED = 3,
};

/// Size of the parameter record.
constexpr size_t kCtliParamsSize = 256;

/// The 256-byte parameter record GetParam fills; the value starts at byte 0.
/// Texts are NUL-terminated within the record (cut to 255 bytes).
union ctli_params {
  uint32_t u32;
  uint16_t u16;
  uint8_t u8;
  uint8_t bytes[kCtliParamsSize];
  char text[kCtliParamsSize];
};

/// One HID report descriptor handed to the transport with a native HID data port.
struct ctli_hid_descriptor {
  uint64_t length;
  const uint8_t* bytes;
};

/// What a transport is created from.
struct ctli_create_params {
  /// The port's URL, without "?" parameters: "usb://<sysfs name>",
  /// "bluetooth://<address>" or "wifi://<name>".
  const char* url;
  /// Options in URL-parameter form ("enable_carplay=1&bt_socket=..."); see
  /// the README for the keys the stand-in reads. May be null.
  const char* options;
  /// Comma-separated native data ports ("nhid:2,neap:com.x"); may be null.
  const char* dataports;
  /// One descriptor per "nhid" data port, in order; null when none.
  const ctli_hid_descriptor* hid_descriptors;
  uint32_t hid_descriptor_count;
};

/// State change of a data port, the element of DataPort_Select.
struct ctli_dataport_transit {
  uint16_t port;        ///< data-port id
  uint8_t changed;      ///< set by the transport when the port changed
  uint8_t reserved;
  uint32_t transition;  ///< CTLI_DATAPORT_ONLINE or CTLI_DATAPORT_OFFLINE
};

enum : uint32_t {
  CTLI_DATAPORT_ONLINE = 1,
  CTLI_DATAPORT_OFFLINE = 2,
};

/// One open accessory stream. Send, Recv, Abort and GetParam may be called
/// from different threads at the same time; Abort releases a blocked Recv.
/// Destroyed by whoever the factory handed it to.
class DaxTransport {
 public:
  virtual ~DaxTransport() {}
  /// Sends up to size bytes: 0 with *sent the count moved (at least one,
  /// never more than size); 30 when the connection has ended; 14 after
  /// Abort; 11 for a null argument.
  virtual VelmoraError Send(const uint8_t* data, size_t size, size_t* sent) = 0;
  /// Waits until bytes arrive and stores them in chunk (its old contents
  /// replaced): 0; 14 once Abort was called (also from another thread,
  /// within 50 ms); 30 at the end of the connection (peer closed, hang-up).
  virtual VelmoraError Recv(DaxArray<uint8_t>& chunk) = 0;
  /// Ends every waiting and later Recv and Send with 14. 0.
  virtual VelmoraError Abort() = 0;
  /// Fills the zeroed record *value with parameter id: 0; 16 when this
  /// transport has no such parameter; 11 for a null record.
  virtual VelmoraError GetParam(CTLI_PARAM id, ctli_params* value) = 0;
  /// Waits until a listed data port changes state. 16: this transport has
  /// no data ports.
  virtual VelmoraError DataPort_Select(ctli_dataport_transit* entries, uint32_t count) {
    (void)entries;
    (void)count;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Sends on a data port. 16: no data ports.
  virtual VelmoraError DataPort_Send(uint16_t port, const void* data, size_t size, size_t* sent) {
    (void)port;
    (void)data;
    (void)size;
    (void)sent;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Receives from a data port. 16: no data ports.
  virtual VelmoraError DataPort_Recv(uint16_t port, void* buffer, size_t size, size_t* received) {
    (void)port;
    (void)buffer;
    (void)size;
    (void)received;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Ends a blocked data-port call. 16: no data ports.
  virtual VelmoraError DataPort_Cancel(uint16_t port) {
    (void)port;
    return DAXERR_NOT_IMPLEMENTED;
  }
  /// Accepts data-port calls again after DataPort_Cancel. 16: no data ports.
  virtual VelmoraError DataPort_Enable(uint16_t port) {
    (void)port;
    return DAXERR_NOT_IMPLEMENTED;
  }
};

/// What an audio channel is opened on: the transport itself.
typedef DaxTransport ctli_context;

/// The audio channel of a transport. Not offered by the stand-in yet:
/// Create answers 16.
class DAX_API DaxTransportAudio {
 public:
  DaxTransportAudio() : m_context(nullptr) {}
  virtual ~DaxTransportAudio() {}
  /// Opens the audio channel of context: 0, or 16 when it has none.
  virtual VelmoraError Create(ctli_context* context);
  /// Closes the channel. 0.
  virtual VelmoraError Delete();
  /// Ends a blocked read. 0.
  virtual VelmoraError Abort();

 private:
  ctli_context* m_context;
};

/// Makes the transport of a port. Stateless: plug-ins make one on the stack.
class DaxTransportFactory {
 public:
  /// Creates the transport of params->url: 0 with *out (the caller owns and
  /// deletes it); 11 for missing arguments or a malformed URL or options;
  /// 23 for a URL of no known form; 30 when the port has no device (any
  /// more) or its endpoint cannot be reached; 12 no memory. first_text and
  /// second_text are the engine options' two transport texts, handed to
  /// the create hook (the stand-in's own transports do not use them).
  DAX_API VelmoraError CreateTransport(const ctli_create_params* params, const char* first_text,
                                       const char* second_text, DaxTransport** out);

  /// A test's own transport maker, asked first for every port: it answers
  /// 23 to leave a port to the stand-in's transports.
  typedef VelmoraError (*CreateHook)(void* context, const ctli_create_params* params, const char* first_text,
                                     const char* second_text, DaxTransport** out);
  /// Installs hook (null: none) for every later CreateTransport of the
  /// process. Meant for tests.
  DAX_API static void SetCreateHook(CreateHook hook, void* context);
};

#endif  // DAX_TRANSPORT_H
